#!/usr/bin/env bash
# The node sweep's batch script on the Slurm cluster of three hosts
# (cluster.sh, slurm.sh), each host's slurmd on CPUs of its own, node03's
# slowed on purpose by CPU hogs pinned on its CPUs: the sweep ends with
# status 2 and names node03 alone. Judged on the default blocks, whose
# figures do not hang on a short block sweep; the nodes share this machine
# with whatever else runs, so the run without hogs is only shown.
#
#   slurm_sweep.sh SWEEP_SCRIPT VANTOR_BENCH VANTOR_COMPARE
#
# Exits 0 when both sweeps end as they should, 1 otherwise, 77 when the
# cluster cannot be made or the machine has fewer than 3 CPUs to share out.
set -euo pipefail

sweep=${1:?usage: slurm_sweep.sh SWEEP_SCRIPT VANTOR_BENCH VANTOR_COMPARE}
exe=${2:?usage: slurm_sweep.sh SWEEP_SCRIPT VANTOR_BENCH VANTOR_COMPARE}
compare=${3:?usage: slurm_sweep.sh SWEEP_SCRIPT VANTOR_BENCH VANTOR_COMPARE}
mpirun=true
others=("$compare" "$sweep")
cluster_hosts=3
source "$(dirname "$0")/cluster.sh"
compare=${others[0]}
sweep=${others[1]}

# This process's CPUs, shared out: the same count to each host.
mapfile -t cpus < <(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status | tr ',' '\n' |
                    awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}')
each=$((${#cpus[@]} / 3 > 2 ? 2 : ${#cpus[@]} / 3))
[ "$each" -ge 1 ] || skip "three hosts of CPUs of their own need 3 CPUs, this process has ${#cpus[@]}"
declare -A slurmd_cpus
for i in 0 1 2; do
  slurmd_cpus[node0$((i + 1))]=$(IFS=,; echo "${cpus[*]:i * each:each}")
done
source "$(dirname "$0")/slurm.sh"

# The sweep as a site submits it; its status in $status, its output in
# $work/out, the result files in $work/sweep.
run_sweep() {
  rm -rf "$work/sweep"
  status=0
  on_login env VANTOR_BENCH="$exe" VANTOR_COMPARE="$compare" VANTOR_SWEEP_TOLERANCE=30 \
    sbatch --wait -N 3 -o "$work/out" "$sweep" "$work/sweep" \
    --grid 64x64x64 --steps 20 --repeats 3 --sweep-steps 2 >/dev/null 2>"$work/err" || status=$?
}
# Each node's verdict on the default blocks, in node order.
verdicts() {
  awk '/^[A-C] node0[1-3] +vantor, default blocks +[0-9]/ {print $2 "=" $NF}' "$work/out" |
    tr '\n' ' '
}

run_sweep
echo "cluster: sweep, no node slowed: status $status; default blocks: $(verdicts)"
if [ "$status" != 0 ] && [ "$status" != 2 ] || [ "$(verdicts | wc -w)" != 3 ]; then
  fail "sweep, no node slowed: status $status"; cat "$work/out" "$work/err"
fi

# Four hogs on each of node03's CPUs, each in a session of its own (the
# scheduler shares a CPU among sessions first): its benchmark gets a fifth.
IFS=, read -ra slowed <<<"${slurmd_cpus[node03]}"
for c in "${slowed[@]}" "${slowed[@]}" "${slowed[@]}" "${slowed[@]}"; do
  "$work/on" node03 setsid taskset -c "$c" sh -c 'while :; do :; done' &
done
# Twice at most: a burst of load elsewhere on the machine can slow another
# host for a moment, but not make the sweep name node03 alone.
for attempt in 1 2; do
  run_sweep
  echo "cluster: sweep, node03 slowed: status $status; default blocks: $(verdicts);" \
       "$(grep '^fleet:' "$work/out" || true)"
  [ "$status" != 2 ] || [ "$(verdicts)" != "node01=within node02=within node03=slower " ] ||
    ! grep -q '^fleet: failed: 1 of 3 nodes .*: C node03$' "$work/out" || break
  [ "$attempt" = 1 ] || { fail "sweep, node03 slowed: status $status"; cat "$work/out" "$work/err"; }
done
[ "$(ls "$work/sweep" | tr '\n' ' ')" = "node01.json node01.txt node02.json node02.txt node03.json node03.txt " ] ||
  fail "the sweep's folder holds $(ls "$work/sweep" | tr '\n' ' ')"

echo "cluster: sweep: $failures failed"
[ "$failures" -eq 0 ]
