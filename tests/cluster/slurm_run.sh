#!/usr/bin/env bash
# vantor-mpi under Slurm on the namespace cluster (cluster.sh, slurm.sh):
# both launch forms, srun --mpi=pmix and mpirun inside an sbatch
# allocation, give one process's fields bit for bit, srun's and sbatch's
# statuses carry vantor-mpi's, and the binding check speaks of what Slurm
# gave the tasks.
#
#   slurm_run.sh VANTOR_MPI [MPIRUN [STOP_LIB]]
#
# Then the faults, each ended by Slurm's own means with vantor-mpi's line,
# leaving no task or srun behind: the job cancelled (as at its time limit:
# SIGTERM, then SIGKILL after KillWait), a rank held in the barrier
# (STOP_LIB, the tests' library that stops a rank in a chosen MPI call),
# a rank killed.
#
# Exits 0 when every check passes, 1 on a failure, 77 when the machine
# cannot make the cluster or start Slurm's daemons.
set -euo pipefail

exe=${1:?usage: slurm_run.sh VANTOR_MPI [MPIRUN [STOP_LIB]]}
mpirun=${2:-mpirun}
stop_lib=${3:-}
others=()
cluster_hosts=3
source "$(dirname "$0")/cluster.sh"
source "$(dirname "$0")/slurm.sh"
[ -z "$stop_lib" ] || stop_lib=$(absolute "$stop_lib")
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

# The processes named $1 on any host.
left_behind() {
  local host pid
  for host in "${hosts[@]}"; do
    for pid in $(ip netns pids "${ns[$host]}" 2>/dev/null); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$1" ] || echo "$pid"
    done
  done
}
# srun in the background; its pid in $pid_job.
start_srun() {
  (on_login "$@" >"$work/out" 2>"$work/err") &
  pid_job=$!
}
# Waits until a task on node02 has computed for a second (at most 30 s).
wait_for_steps() {
  local tries pid
  for ((tries = 0; tries < 300; tries++)); do
    for pid in $(left_behind vantor-mpi); do
      if [ "$(awk '{print $14}' "/proc/$pid/stat" 2>/dev/null || echo 0)" -ge 100 ] &&
         grep -qx 'SLURMD_NODENAME=node02' <(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null); then
        victim=$pid
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}
# The job's end within $1 s: its status in $status ("none": it had to be
# ended), the seconds it took in $took; then nothing of it may be left.
finish() {
  local start=$SECONDS
  while kill -0 "$pid_job" 2>/dev/null && [ $((SECONDS - start)) -lt "$1" ]; do sleep 0.1; done
  took=$((SECONDS - start))
  status=0
  if kill -0 "$pid_job" 2>/dev/null; then
    status=none
    on_login scancel --full --signal=KILL --jobname=vantor-fault >/dev/null 2>&1 || true
  fi
  wait "$pid_job" || status=$?
  sleep 1
  local left
  left=$(left_behind vantor-mpi; left_behind srun)
  [ -z "$left" ] || { fail "$2: left running: $left"; kill -KILL $left 2>/dev/null || true; }
}
endless=1000000
fault_job=(srun --mpi=pmix -J vantor-fault -N 2 --ntasks-per-node=2 -c 1)

# Cancelled, as at the time limit: rank 0 says where the run was; the
# result file is not there under its name, the earlier one is kept.
echo "an earlier run's results" >"$work/results.json"
start_srun env VANTOR_MPI_JSON="$work/results.json" "${fault_job[@]}" "$exe" 32 48 72 1 $endless
if ! wait_for_steps; then
  fail "cancelled: the run never got going"; finish 10 cancelled
else
  on_login scancel --jobname=vantor-fault
  finish 15 cancelled
  line=$(grep -m1 '^vantor-mpi: stopped' "$work/err" || true)
  echo "cluster: job cancelled: srun's status $status after $took s; $line"
  if [ "$status" != 143 ] ||
     ! [[ $line =~ ^vantor-mpi:\ stopped\ by\ the\ scheduler\ after\ step\ [0-9]+\ of\ $((endless + 2))$ ]]; then
    fail "cancelled: status $status, line '$line'"; show
  elif [ "$(cat "$work/results.json")" != "an earlier run's results" ] ||
       [ -n "$(find "$work" -maxdepth 1 -name 'results.json?*')" ]; then
    fail "cancelled: the earlier result file changed, or a temporary stayed"
  fi
fi

# A rank that stops: held, the ranks that wait for it name it at the
# deadline and srun's status is the watchdog's; killed, srun ends the step
# first, with the killed task's status.
# rank|how|VANTOR_MPI_TIMEOUT|status|a line of stderr (a regex)
faults=(
  "1|held in MPI_Ibarrier|2|124|vantor-mpi: rank [023] \(node0[12]\) waited [0-9.]+ s for rank 1 \(node01\) in the barrier before the timed steps, VANTOR_MPI_TIMEOUT=2; ending the job"
  "3|killed||137|srun: error: node02: task 3: Killed"
)
for f in "${faults[@]}"; do
  IFS='|' read -r rank how deadline want regex <<<"$f"
  if [[ $how == held* ]]; then
    [ -n "$stop_lib" ] || { echo "cluster: a rank $how: skipped, no STOP_LIB"; continue; }
    start_srun env VANTOR_MPI_TIMEOUT="$deadline" LD_PRELOAD="$stop_lib" \
      VANTOR_TEST_STOP="$rank ${how#held in }" "${fault_job[@]}" "$exe" 32 48 72 1 2
  else
    start_srun env VANTOR_MPI_TIMEOUT="$deadline" "${fault_job[@]}" "$exe" 32 48 72 1 $endless
    wait_for_steps || { fail "rank $rank $how: the run never got going"; finish 10 "$how"; continue; }
    for pid in $(left_behind vantor-mpi); do
      if grep -qx "SLURM_PROCID=$rank" <(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null); then
        kill -KILL "$pid"
      fi
    done
  fi
  finish 20 "rank $rank $how"
  line=$(grep -m1 -E "^$regex\$" "$work/err" || true)
  echo "cluster: rank $rank $how${deadline:+, VANTOR_MPI_TIMEOUT=$deadline}: srun's status $status after $took s; $line"
  if [ "$status" != "$want" ] || [ -z "$line" ]; then
    fail "rank $rank $how: status $status, not $want, or no line /$regex/"; show
  elif grep -q 'mpirun' "$work/err"; then
    fail "rank $rank $how: a word of mpirun under srun"; show
  fi
done

echo "cluster: slurm: $failures failed"
[ "$failures" -eq 0 ]
