#!/usr/bin/env bash
# vantor-mpi's faults on the two-host cluster of cluster.sh: the link between
# the hosts down for good and for 5 s, a rank stopped past the halo deadline,
# a rank killed, a rank held in each phase outside the steps (with STOP_LIB,
# the tests' library that stops a rank in a chosen MPI call). Each trial has
# a time limit and leaves no process behind, whatever its outcome; each
# prints the time from the fault to mpirun's exit, the status and the
# watchdog's line.
#
#   faults.sh VANTOR_MPI [MPIRUN [STOP_LIB]]
#
# Exits 0 when every trial ends as it should, 1 otherwise, 77 where the
# cluster cannot be made.
set -euo pipefail

exe=${1:?usage: faults.sh VANTOR_MPI [MPIRUN [STOP_LIB]]}
mpirun=${2:-mpirun}
stop_lib=${3:-}
others=()
source "$(dirname "$0")/cluster.sh"
[ -z "$stop_lib" ] || stop_lib=$(absolute "$stop_lib")
# Whatever a command here writes by a relative name lands in the cluster's
# scratch directory, which goes when the script ends, not where it was
# started (the source tree, the test's build directory).
[[ $mpirun == */* ]] && mpirun=$(absolute "$mpirun")
cd "$work"

# mpirun's keepalive (cluster.sh): 30 s idle, then 4 probes 5 s apart.
keepalive=50
# 4 ranks on the process grid 2x2, dealt to the hosts in turn: every rank
# has a neighbour on the other host.
job=(-np 4 --hostfile hostfile --map-by node --bind-to none -x VANTOR_MPI_DIMS=2x2)
grid=(32 48 72 1)
endless=1000000   # steps of a run that only a fault ends

# The pids of the processes named $2 on host $1.
host_pids() {
  local pid
  for pid in $(ip netns pids "${ns[$1]}" 2>/dev/null); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]; then echo "$pid"; fi
  done
}

# Ends whatever the last job left on the hosts.
clear_hosts() {
  local host pid
  for host in node01 node02; do
    for pid in $(ip netns pids "${ns[$host]}" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
}

# mpirun on node01 in the background, with the cluster's settings; its pid
# in $pid_job, its output in $work/out and $work/err.
start_job() {
  (cd "$work" && exec env OMP_NUM_THREADS=1 "$work/on" node01 "$mpirun" "${mca_args[@]}" "$@") \
    >"$work/out" 2>"$work/err" &
  pid_job=$!
  since=$(date +%s%N)
}
elapsed_ms() { echo $((($(date +%s%N) - since) / 1000000)); }

# Waits until a rank on node02 has computed for a second, so the run is in
# its steps (at most 30 s); that rank's pid in $victim, its rank in $victim_rank.
wait_for_steps() {
  local tries pid
  for ((tries = 0; tries < 300; tries++)); do
    for pid in $(host_pids node02 vantor-mpi); do
      if [ "$(awk '{print $14}' "/proc/$pid/stat" 2>/dev/null || echo 0)" -ge 100 ]; then
        victim=$pid
        victim_rank=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^OMPI_COMM_WORLD_RANK=//p')
        return 0
      fi
    done
    kill -0 "$pid_job" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# From now on, the job has $1 seconds to end: its status in $status ("none"
# when it had to be ended), the seconds from now to its exit in $took.
finish_job() {
  since=$(date +%s%N)
  while kill -0 "$pid_job" 2>/dev/null && [ "$(elapsed_ms)" -lt $(($1 * 1000)) ]; do sleep 0.1; done
  took=$(awk -v ms="$(elapsed_ms)" 'BEGIN {printf "%.1f", ms / 1000}')
  if kill -0 "$pid_job" 2>/dev/null; then
    status=none
    clear_hosts
    wait "$pid_job" 2>/dev/null || true
  else
    status=0
    wait "$pid_job" || status=$?
  fi
}

# The link between the hosts: node02's port leaves the bridge, so neither
# host sees its interface go down, as when a switch between them dies.
cut_link() { ip -n "$switch" link set port-node02 nomaster; }
mend_link() { ip -n "$switch" link set port-node02 master br0; }

# The first watchdog line that matches $1, else Open MPI's account.
message() {
  grep -m1 "^vantor-mpi: rank .* waited .*${1:-}" "$work/err" ||
    grep -m1 -E 'noticed that process|lost communication' "$work/err" || echo "(no message)"
}
report() { echo "cluster: $1: exit ${took} s after the fault, status $status; $(message "${2:-}")"; }
show() { sed 's/^/    /' "$work/out" "$work/err" | tail -n 30; }
trial_failed() { fail "$1"; show; }

# 1. The link down for good: mpirun's keepalive finds it (the OOB links are
# idle) and ends the job on both hosts; 10 s later nothing of the job runs on
# either. The deadline lies above the keepalive's time: a rank that gave up
# first would have mpirun send the end of the job into the dead link, where
# TCP retransmits for many minutes and no keepalive probes.
deadline=60
start_job "${job[@]}" -x VANTOR_MPI_TIMEOUT=$deadline "$exe" "${grid[@]}" $endless
if ! wait_for_steps; then
  trial_failed "link down: the run never got going"
else
  cut_link
  finish_job $((deadline + keepalive + 15))
  lost=$(grep -o 'on node [^ ]*' "$work/err" | sort -u | tr '\n' ' ')
  echo "cluster: link down for good, VANTOR_MPI_TIMEOUT=$deadline: exit $took s after the fault," \
       "status $status; $(grep -m1 -o 'ORTE has lost communication[^.]*' "$work/err" || true): $lost"
  if [ "$status" = none ] || [ "$status" = 0 ]; then
    trial_failed "link down for good: status $status after $took s"
  elif [ "$lost" != "on node node01 on node node02 " ]; then
    trial_failed "link down for good: the message does not name both hosts"
  fi
  sleep 10
  left="$(host_pids node01 vantor-mpi) $(host_pids node02 vantor-mpi) $(host_pids node02 orted)"
  if [ -n "${left// /}" ]; then
    fail "link down for good: 10 s after the exit still running: $(ps -o pid=,comm= -p "$(echo $left | tr ' ' ',')" | tr '\n' ' ')"
  fi
fi
clear_hosts
mend_link

# 2. The link down for 5 s under a deadline well above it: the run finishes
# with one process's bits, the stall in its time not overlapped.
# The run must outlast the cut however fast the machine is at that moment:
# its steps are sized to about 15 s from a short run of the same job, and a
# run that still ends before the cut is tried again, 4 times as long.
probe=4000
start_job "${job[@]}" "$exe" "${grid[@]}" $probe
finish_job 60
steps=$(awk -v n=$probe '/^time:/ && $2 > 0 {s = int(15 * n / $2 / 2) * 2} END {print s + 0}' \
        "$work/out")
# Bounded in the shell: in awk, "print s > 4000000" writes a file of that name.
# No floor above the probe's own steps: on a loaded machine a fixed one
# outlasted the trial's limit, and a run that ends before the cut is tried
# again longer anyway.
steps=$((steps < probe ? probe : steps > 4000000 ? 4000000 : steps))
going=false
for attempt in 1 2 3; do
  start_job "${job[@]}" -x VANTOR_MPI_TIMEOUT=60 -x VANTOR_MPI_DUMP="$work/many" "$exe" "${grid[@]}" $steps
  if wait_for_steps && kill -0 "$pid_job" 2>/dev/null; then
    going=true
    break
  fi
  finish_job 30
  clear_hosts
  steps=$((steps * 4))
done
if [ "$going" != true ]; then
  trial_failed "5 s cut: three runs, the last of $steps steps, ended before the cut"
else
  cut_link
  sleep 5
  mend_link
  finish_job 150
  took=$(awk -v t="$took" 'BEGIN {printf "%.1f", t + 5}')   # from the cut
  report "link down for 5 s, $steps steps, VANTOR_MPI_TIMEOUT=60"
  stall=$(sed -n 's/.*(\([0-9.]*\) sec not overlapped).*/\1/p' "$work/out")
  cp "$work/out" "$work/out.cut"
  cp "$work/err" "$work/err.cut"
  # The same field from one process, with as many threads as the job has ranks.
  if ! cluster_mpirun -np 1 --host node01 -x VANTOR_MPI_DUMP="$work/one" "$exe" 32 48 72 4 $steps; then
    trial_failed "one process failed"
  elif [ "$status" != 0 ]; then
    trial_failed "5 s cut: status $status after $took s"
  elif ! cmp -s "$work/one" "$work/many"; then
    trial_failed "5 s cut: fields differ from one process"
  elif ! awk -v t="${stall:-0}" 'BEGIN {exit !(t >= 4.5)}'; then
    trial_failed "5 s cut: only ${stall:-no} s not overlapped"
  elif ! grep -q '^vantor-mpi: warning: a halo wait of .* a rank or a link stalled' "$work/err.cut"; then
    trial_failed "5 s cut: no warning of the stall"
  elif grep -q 'keepalive' "$work/err.cut"; then
    trial_failed "5 s cut: a keepalive warning, with the keepalive and a deadline above it"
  else
    echo "cluster: 5 s cut: same bits as one process; $(grep -o 'halo exchange:.*' "$work/out.cut");" \
         "$(grep '^halo waits:' "$work/out.cut")"
  fi
fi
clear_hosts

# 3. A rank stopped past the deadline: its neighbours name it and end the job.
deadline=3
start_job "${job[@]}" -x VANTOR_MPI_TIMEOUT=$deadline "$exe" "${grid[@]}" $endless
if ! wait_for_steps; then
  trial_failed "stopped rank: the run never got going"
else
  kill -STOP "$victim"
  finish_job $((deadline + 15))
  report "rank $victim_rank (node02) stopped, VANTOR_MPI_TIMEOUT=$deadline" "rank $victim_rank (node02)"
  if [ "$status" = none ] || [ "$status" = 0 ]; then
    trial_failed "stopped rank: status $status after $took s"
  elif ! grep -q "^vantor-mpi: rank .* waited .* from [^;]*rank $victim_rank (node02)" "$work/err"; then
    trial_failed "stopped rank: no watchdog line naming rank $victim_rank (node02)"
  elif grep "^vantor-mpi: rank .* waited .* for the halo from" "$work/err" |
       grep -v "from rank $victim_rank (node02) in step" | grep -qv "itself waiting"; then
    trial_failed "stopped rank: a line blames a rank that was only waiting"
  elif ! grep -q "^vantor-mpi: warning: mpirun's keepalive finds a dead link to another host after 50 s, not before VANTOR_MPI_TIMEOUT=3, .*; raise VANTOR_MPI_TIMEOUT above 50\$" "$work/err" ||
       ! grep -q "^vantor-mpi: mpirun may stay behind: " "$work/err"; then
    trial_failed "stopped rank: no word of the keepalive that outlasts the deadline"
  fi
fi
clear_hosts

# 4. A rank killed: Open MPI ends the job.
start_job "${job[@]}" "$exe" "${grid[@]}" $endless
if ! wait_for_steps; then
  trial_failed "killed rank: the run never got going"
else
  kill -KILL "$victim"
  finish_job 15
  report "rank $victim_rank (node02) killed"
  if [ "$status" = none ] || [ "$status" = 0 ]; then
    trial_failed "killed rank: status $status after $took s"
  fi
fi
clear_hosts

# 5. Without mpirun's keepalive, a job across hosts is warned before it runs,
# with the options to add.
plain=()
for ((i = 0; i < ${#mca_args[@]}; i++)); do
  if [[ ${mca_args[i]} == --mca && ${mca_args[i + 1]} == oob_tcp_keepalive_* ]]; then
    i=$((i + 2))
  else
    plain+=("${mca_args[i]}")
  fi
done
(cd "$work" && exec env OMP_NUM_THREADS=1 "$work/on" node01 "$mpirun" "${plain[@]}" "${job[@]}" \
   "$exe" "${grid[@]}" 2) >"$work/out" 2>"$work/err" &
pid_job=$!
finish_job 60
advice="add --mca oob_tcp_keepalive_time 30 --mca oob_tcp_keepalive_intvl 5 --mca oob_tcp_keepalive_probes 4 to mpirun's command line"
if [ "$status" != 0 ]; then
  trial_failed "no keepalive: status $status"
elif ! grep -q "^vantor-mpi: warning: the job spans hosts and mpirun has no keepalive .*; $advice\$" "$work/err"; then
  trial_failed "no keepalive: no warning with the options to add"
else
  echo "cluster: no keepalive: $(grep -m1 -o 'warning: the job spans hosts[^(]*' "$work/err")..."
fi
clear_hosts

# 6. A rank on node02 held in an MPI call outside the steps: the job ends at
# the deadline with the line of a rank that waits for it, naming the phase
# and, where it knows, the rank held.
# rank|call [N]|the line's regex
held=(
  "3|MPI_Init_thread|rank [0-2] \(node0[12]\) waited [0-9.]+ s in MPI_Init"
  "1|MPI_Ibarrier|rank [023] \(node0[12]\) waited [0-9.]+ s for rank 1 \(node02\) in the barrier before the timed steps"
  "3|MPI_Ireduce|rank [0-2] \(node0[12]\) waited [0-9.]+ s for rank 3 \(node02\) in the final reductions"
  "1|MPI_Ibcast 4|rank 0 \(node01\) waited [0-9.]+ s for the fields from rank 1 \(node02\) in the dump"
  "1|MPI_Finalize|rank [023] \(node0[12]\) waited [0-9.]+ s in MPI_Finalize"
)
deadline=5
if [ -z "$stop_lib" ]; then
  echo "cluster: a rank held in each phase: skipped, no STOP_LIB"
else
  for h in "${held[@]}"; do
    IFS='|' read -r rank call line <<<"$h"
    start_job "${job[@]}" -x VANTOR_MPI_TIMEOUT=$deadline -x VANTOR_MPI_DUMP="$work/many" \
      -x LD_PRELOAD="$stop_lib" -x VANTOR_TEST_STOP="$rank $call" "$exe" "${grid[@]}" 2
    finish_job $((deadline + 30))
    echo "cluster: rank $rank (node02) held in $call, VANTOR_MPI_TIMEOUT=$deadline: exit $took s" \
         "after the start, status $status; $(message)"
    if [ "$status" != "$((124))" ]; then
      trial_failed "held in $call: status $status after $took s"
    elif ! grep -m1 '^vantor-mpi: rank .* waited ' "$work/err" | grep -qE "^vantor-mpi: $line, VANTOR_MPI_TIMEOUT=$deadline; ending the job\$"; then
      trial_failed "held in $call: the first line is not /$line/"
    elif ! grep -q "^vantor-mpi: mpirun may stay behind: mpirun's keepalive finds a dead link" "$work/err"; then
      trial_failed "held in $call: the line does not say mpirun may stay behind"
    fi
    clear_hosts
  done
fi

echo "cluster: faults: $failures failed"
[ "$failures" -eq 0 ]
