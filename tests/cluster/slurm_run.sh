#!/usr/bin/env bash
# vantor-mpi under Slurm on the namespace cluster (cluster.sh, slurm.sh):
# both launch forms, srun --mpi=pmix and mpirun inside an sbatch
# allocation, give one process's fields bit for bit, srun's and sbatch's
# statuses carry vantor-mpi's, and the binding check speaks of what Slurm
# gave the tasks.
#
#   slurm_run.sh VANTOR_MPI [MPIRUN]
#
# Exits 0 when every check passes, 1 on a failure, 77 when the machine
# cannot make the cluster or start Slurm's daemons.
set -euo pipefail

exe=${1:?usage: slurm_run.sh VANTOR_MPI [MPIRUN]}
mpirun=${2:-mpirun}
others=()
cluster_hosts=3
source "$(dirname "$0")/cluster.sh"
source "$(dirname "$0")/slurm.sh"
# Two tasks a host, as many CPUs each as the hosts have for them (3 at most).
c=$((slurm_cpus / 2 > 3 ? 3 : slurm_cpus / 2))
[ "$c" -ge 1 ] || skip "two tasks a host need 2 CPUs, the machine has $slurm_cpus"
grid=(32 48 72 "$c" 6)
# Runs a command on the login host; its status in $status, its output in
# $work/out and $work/err.
login() {
  status=0
  on_login "$@" >"$work/out" 2>"$work/err" || status=$?
}
show() { sed 's/^/    /' "$work/out" "$work/err" | tail -n 30; }

# The fields every launch must reproduce: one task, one host.
login env VANTOR_MPI_DUMP="$work/one" srun --mpi=pmix -n 1 -c "$c" "$exe" "${grid[@]}"
[ "$status" = 0 ] || { show; echo "cluster: one task failed, status $status"; exit 1; }

# The report's lines that must not differ between the forms.
report() { grep -E '^(processes|binding):' "$work/out" | sed 's/halo exchange:.*//'; }
want_report="processes: 4 x 1 (z x y), 
binding: $c thread$([ "$c" = 1 ] || echo s) and $c CPU$([ "$c" = 1 ] || echo s) per process, a CPU for every thread"

# mpirun inside an allocation: the batch script's output in $work/out and
# $work/err, sbatch's status (the script's) in $status.
batch() {
  rm -f "$work"/job.*
  login env "$@"
  cat "$work/job.out" >"$work/out" 2>/dev/null || true
  cat "$work/job.err" >>"$work/err" 2>/dev/null || true
}
sbatch_args=(sbatch --wait -N 2 -n 4 -c "$c" -o "$work/job.out" -e "$work/job.err")
for form in srun "mpirun in sbatch"; do
  rm -f "$work/many"
  if [[ $form == srun ]]; then
    login env VANTOR_MPI_DUMP="$work/many" srun --mpi=pmix -N 2 -n 4 -c "$c" --cpu-bind=cores \
      "$exe" "${grid[@]}"
  else
    batch VANTOR_MPI_DUMP="$work/many" "${sbatch_args[@]}" \
      --wrap="$mpirun --map-by slot:PE=$c --bind-to core $exe ${grid[*]}"
  fi
  if [ "$status" != 0 ]; then
    fail "$form: status $status"; show; continue
  fi
  if ! cmp -s "$work/one" "$work/many"; then
    fail "$form: fields differ from one process"; continue
  fi
  if [ "$(report)" != "$want_report" ]; then
    fail "$form: the report says"; show; continue
  fi
  echo "cluster: $form: 4 tasks on node01 and node02, same bits as one task;" \
       "$(grep -o 'halo exchange:.*' "$work/out")"
done

# srun's status is vantor-mpi's, with vantor-mpi's one message.
# arguments|status|stdout
statuses=(
  "100 32 32 1 2|1|Parameter n1=100 must be a multiple of 16"
)
for s in "${statuses[@]}"; do
  IFS='|' read -r args want expected <<<"$s"
  # shellcheck disable=SC2086 # the arguments are words
  login srun --mpi=pmix -N 2 -n 4 "$exe" $args
  if [ "$status" != "$want" ] || [ "$(cat "$work/out")" != "$expected" ]; then
    fail "srun '$args': status $status, not $want"; show; continue
  fi
  echo "cluster: srun '$args': status $status, one message"
done

# What Slurm gave the tasks, and the advice in its words: 2 threads a task.
# srun's options|the report's binding line|lines on stderr (a regex each, @-separated)
cpus='[0-9]+ CPUs'
bindings=(
  "-N 1 -n 2 -c 1 --cpu-bind=cores|binding: 2 threads and 1 CPU per process, fewer CPUs than threads on 2 of 2 processes|rank [01] \(node01\): 2 threads but the affinity mask allows 1 of this machine's $cpus, so threads share CPUs; start the tasks with --cpus-per-task=2 --cpu-bind=cores@2 threads a process, but the allocation's --cpus-per-task is 1 \(SLURM_CPUS_PER_TASK\): run 1 thread a process, or ask for --cpus-per-task=2"
  "-N 1 -n 2 -c 1 --overcommit --cpu-bind=cores|binding: 2 threads and 1 CPU per process, fewer CPUs than threads on 2 of 2 processes and on 1 of 1 host|node01: 2 processes with 4 threads in all share 1 CPU; start at most 1 task there, --ntasks-per-node=1 --cpus-per-task=2 --cpu-bind=cores"
)
for b in "${bindings[@]}"; do
  IFS='|' read -r options line lines <<<"$b"
  # shellcheck disable=SC2086 # the options are words
  login srun --mpi=pmix $options "$exe" 32 48 72 2 2
  if [ "$status" != 0 ] || [ "$(grep '^binding:' "$work/out")" != "$line" ]; then
    fail "srun $options: status $status"; show; continue
  fi
  IFS='@' read -ra wanted <<<"$lines"
  for w in "${wanted[@]}"; do
    grep -qE "^vantor-mpi: warning: $w\$" "$work/err" || { fail "srun $options: no line /$w/"; show; }
  done
  echo "cluster: srun $options: $line"
done

echo "cluster: slurm: $failures failed"
[ "$failures" -eq 0 ]
