#!/bin/bash
# The node sweep: vantor-bench once on every node of the allocation, one
# task a node with all of the node's CPUs, one result file a node, then
# vantor-compare --fleet over them, each node against the median of the
# others. A site runs it to find a degraded node:
#
#   sbatch -N 16 vantor-node-sweep.sbatch [DIR [VANTOR-BENCH OPTIONS]]
#
# DIR (default vantor-sweep-JOBID) gets NODE.json and NODE.txt (the run's
# report) for each node. VANTOR_SWEEP_TOLERANCE is the per cent a node may
# be slower than the others' median (default 5). The job's status: 0 when
# no node is slower beyond it, 2 when one is or wrote no result (all named
# on standard output), 1 when the nodes do not compare (another grid,
# kernel target or thread count: the lines say which).
#SBATCH --job-name=vantor-node-sweep
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
set -uo pipefail
[ -n "${SLURM_JOB_ID:-}" ] || { echo "vantor-node-sweep: not a Slurm job: submit it with sbatch" >&2; exit 1; }
dir=${1:-vantor-sweep-$SLURM_JOB_ID}
[ $# -eq 0 ] || shift
bench=${VANTOR_BENCH:-vantor-bench}
compare=${VANTOR_COMPARE:-vantor-compare}
mkdir -p "$dir" || exit 1

# One task a node, with every CPU of the node (--exclusive) and its mask left
# as Slurm gave it (--cpu-bind=none): vantor-bench's default thread count is
# then the node's CPUs. Files named by Slurm's node names.
srun --ntasks-per-node=1 --cpus-per-task="$SLURM_CPUS_ON_NODE" --cpu-bind=none \
  sh -c 'b=$0 d=$1; shift; exec "$b" --json "$d/$SLURMD_NODENAME.json" "$@" >"$d/$SLURMD_NODENAME.txt" 2>&1' \
  "$bench" "$dir" "$@"
ran=$?

status=0
for node in $(scontrol show hostnames "$SLURM_JOB_NODELIST"); do
  if [ ! -s "$dir/$node.json" ]; then
    echo "vantor-node-sweep: $node wrote no result; its report: $dir/$node.txt"
    status=2
  fi
done
[ "$ran" -eq 0 ] || echo "vantor-node-sweep: srun ended with status $ran"
"$compare" --fleet --tolerance "${VANTOR_SWEEP_TOLERANCE:-5}" "$dir"
compared=$?
[ "$compared" -le "$status" ] || status=$compared
exit "$status"
