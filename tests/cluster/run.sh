#!/usr/bin/env bash
# vantor-mpi on a two-host cluster made here: network namespaces node01 and
# node02, each with its own address and host name, joined by a bridge in a
# third namespace; mpirun starts the remote ranks through an agent that
# enters the other host in place of ssh, and the ranks talk over TCP alone.
# Checks the gathered fields against one process, rejections, the same with
# a delay between the hosts, and the MPI page's cluster recipe.
#
#   run.sh VANTOR_MPI [MPIRUN [OTHER_VANTOR_MPI...]]
#
# Exits 0 when every check passes, 1 on a failure, 77 when the machine lacks
# what the cluster needs (root, iproute2, util-linux, vde2, ping, Open MPI).
# With VANTOR_CLUSTER_TABLE="n1 n2 n3 threads nreps" it checks nothing and
# instead times that run of each program on the process grid
# VANTOR_CLUSTER_DIMS (2x2 unless set), the ranks dealt to the hosts in
# turn and bound to no core (both hosts share this machine's cores), with no
# delay, 1 ms and 5 ms, and prints each run's last three lines.
set -euo pipefail

exe=${1:?usage: run.sh VANTOR_MPI [MPIRUN [OTHER_VANTOR_MPI...]]}
mpirun=${2:-mpirun}
others=("${@:3}")
source "$(dirname "$0")/cluster.sh"

# Where each rank runs: both hosts, two ranks each.
cluster_mpirun -np 4 --hostfile hostfile hostname || { cat "$work/err"; exit 1; }
if [ "$(sort "$work/out" | tr '\n' ' ')" != "node01 node01 node02 node02 " ]; then
  fail "4 ranks ran on $(sort "$work/out" | tr '\n' ' '), not twice on each host"
fi

if [ -n "${VANTOR_CLUSTER_TABLE:-}" ]; then
  dims=${VANTOR_CLUSTER_DIMS:-2x2}
  [[ $dims =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "cluster: VANTOR_CLUSTER_DIMS=$dims is not PZxPY"; exit 1; }
  np=$((BASH_REMATCH[1] * BASH_REMATCH[2]))
  for ms in 0 1 5; do
    set_delay "$ms"
    echo "cluster: delay $ms ms each way, round trip $(round_trip || true) ms"
    for program in "$exe" "${others[@]}"; do
      # shellcheck disable=SC2086 # the arguments are words
      cluster_mpirun -np "$np" --hostfile hostfile --map-by node --bind-to none \
        -x VANTOR_MPI_DIMS="$dims" \
        "$program" $VANTOR_CLUSTER_TABLE ||
        { cat "$work/out" "$work/err"; exit 1; }
      echo "cluster: $program"
      tail -n 3 "$work/out"
    done
  done
  exit 0
fi

grid=(32 48 72 2 6)
# Any split sends at least one face, 8 layers of 32 x 48 or 32 x 72 points,
# one way or the other in each of the 8 steps (2 warm-up): far more than a
# launch sends.
halo_bytes=$((8 * 8 * 32 * 48 * 4))
# One process on node01: the fields every split must reproduce.
before=$(wire_bytes)
if ! cluster_mpirun -np 1 --host node01 -x VANTOR_MPI_DUMP="$work/one" "$exe" "${grid[@]}"; then
  cat "$work/out" "$work/err"; echo "cluster: one process failed"; exit 1
fi
echo "cluster: one process on node01, $(( $(wire_bytes) - before )) bytes between the hosts"

# np, process grid, mapping
splits=("2 2x1 node" "2 1x2 node" "4 4x1 slot" "4 2x2 node" "4 1x4 slot")
check_splits() {
  local label=$1 np dims map
  for s in "${splits[@]}"; do
    read -r np dims map <<<"$s"
    rm -f "$work/many"
    local before status=0; before=$(wire_bytes)
    cluster_mpirun -np "$np" --hostfile hostfile --map-by "$map" -x VANTOR_MPI_DIMS="$dims" \
      -x VANTOR_MPI_DUMP="$work/many" "$exe" "${grid[@]}" || status=$?
    if [ "$status" != 0 ]; then
      fail "$label: $np processes $dims: status $status"; cat "$work/out" "$work/err"; continue
    fi
    if ! cmp -s "$work/one" "$work/many"; then
      fail "$label: $np processes $dims: fields differ from one process"; continue
    fi
    local crossed=$(( $(wire_bytes) - before ))
    if [ "$crossed" -lt "$halo_bytes" ]; then
      fail "$label: $np processes $dims: only $crossed bytes went between the hosts"; continue
    fi
    echo "cluster: $label: $np processes $dims over two hosts, $crossed bytes between them, same bits;" \
         "$(grep -o 'halo exchange:.*' "$work/out")"
  done
}
check_splits "no delay"

# Each rank's host and own status, in a file of its own.
cat >"$work/rank" <<'EOF'
#!/bin/sh
statuses=$1; shift
"$@"
status=$?
echo "$(hostname) $status" >"$statuses.$OMPI_COMM_WORLD_RANK"
exit $status
EOF
chmod +x "$work/rank"

# np|NAME=value for every rank|arguments|status|all of stdout
rejections=(
  "4||100 32 32|1|Parameter n1=100 must be a multiple of 16"
  "4|VANTOR_MPI_DIMS=3x1|32 48 72 1 2|1|VANTOR_MPI_DIMS=\"3x1\" must be PZxPY, two positive counts whose product is the number of processes (4)"
  "4|VANTOR_MPI_DIMS=1x4|32 40 72 1 2|1|Process grid 1x4 leaves 6 rows along y to a process; each process needs at least 8"
  "4|VANTOR_MPI_TIMEOUT=5s|32 48 72 1 2|1|rank 0 (node01): VANTOR_MPI_TIMEOUT=\"5s\" must be a whole number of seconds from 0 (no deadline) to 1000000 (and on 3 more processes)"
)
for r in "${rejections[@]}"; do
  IFS='|' read -r np setting args status expected <<<"$r"
  setting_env=()
  [ -n "$setting" ] && setting_env=(-x "$setting")
  # As a user runs it: mpirun's status and everything on stdout.
  got=0
  # shellcheck disable=SC2086 # the arguments are words
  cluster_mpirun -np "$np" --hostfile hostfile --map-by node "${setting_env[@]}" "$exe" $args ||
    got=$?
  if [ "$got" != "$status" ] || [ "$(cat "$work/out")" != "$expected" ]; then
    fail "'$args', '$setting': status $got, stdout:"
    cat "$work/out"
    continue
  fi
  # Each rank's own status: mpirun would end the others once the first has
  # failed, so here it lets them all end by themselves.
  rm -f "$work"/status.*
  # shellcheck disable=SC2086
  cluster_mpirun -np "$np" --hostfile hostfile --map-by node "${setting_env[@]}" \
    --mca orte_abort_on_non_zero_status 0 "$work/rank" "$work/status" "$exe" $args || true
  ranks=$(cat "$work"/status.* 2>/dev/null | sort | tr '\n' ' ')
  want=""
  for ((i = 0; i < np / 2; i++)); do want+="node01 $status "; done
  for ((i = 0; i < np / 2; i++)); do want+="node02 $status "; done
  if [ "$ranks" != "$want" ]; then
    fail "'$args', '$setting': ranks (host status) $ranks, not $want"
    continue
  fi
  echo "cluster: '$args', '$setting': status $status on every rank of both hosts, one message"
done

# The MPI page's cluster recipe as written there, on these two hosts: the
# hostfile after "$ cat hosts", the command from "$ mpirun" to its last
# continued line. The launch and transport settings come from the
# environment, so the command line is the page's.
page=$(dirname "$0")/../../docs/mpi.md
[ -f "$page" ] || page=$(dirname "$0")/../../README.md
awk '/^    \$ cat hosts$/ {h = 1; next}
     h && /^    \$ / {h = 0}
     h {sub(/^    /, ""); print}' "$page" >"$work/hosts"
awk '/^    \$ mpirun .*--hostfile hosts/ {m = 1}
     m {line = $0; sub(/^ *(\$ )?/, "", line); more = sub(/\\$/, "", line);
        printf "%s ", line; if (!more) exit}' "$page" >"$work/recipe"
if [ ! -s "$work/recipe" ] || [ ! -s "$work/hosts" ]; then
  fail "$page has no cluster recipe: a '\$ cat hosts' block and a '\$ mpirun ... --hostfile hosts' line"
else
  ln -sf "$exe" "$work/vantor-mpi"
  echo "cluster: recipe from $(basename "$page"): $(cat "$work/recipe")"
  # The page's command with the hostfile in $work/hosts; fails unless the run
  # reports $1 processes, each with a CPU per thread.
  run_recipe() {
    status=0
    (cd "$work" && env "${mpi_env[@]}" "$work/on" node01 sh -c "$(cat "$work/recipe")") \
      >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != 0 ] || ! grep -q "^processes: $1 x 1 " "$work/out"; then
      fail "the recipe ended with status $status"
      cat "$work/out" "$work/err"
      return 1
    elif ! grep -q '^binding: .* per process, a CPU for every thread$' "$work/out"; then
      fail "the recipe's processes are short of CPUs: $(grep '^binding:' "$work/out")"
      return 1
    fi
  }
  before=$(wire_bytes)
  if run_recipe 2; then
    crossed=$(( $(wire_bytes) - before ))
    if [ "$crossed" -lt "$halo_bytes" ]; then
      fail "the recipe's run sent only $crossed bytes between the hosts"
    else
      grep -E '^(per process|throughput|processes|binding):' "$work/out" |
        sed 's/^/cluster: recipe: /'
    fi
  fi
  # The same command on one host of one memory node, two slots: the mapping
  # must not ask for a memory node per process.
  if [ "$(nproc)" -lt 8 ]; then
    echo "cluster: recipe on one host: skipped, its 2 processes of 4 cores need 8 cores"
  else
    printf 'node01 slots=2\n' >"$work/hosts"
    if run_recipe 2; then
      echo "cluster: recipe on one host, two slots: $(grep '^binding:' "$work/out")"
    fi
  fi
fi

set_delay 1
rtt=$(round_trip || true)
echo "cluster: 1 ms each way: round trip ${rtt:-lost} ms"
if [ -z "$rtt" ] || ! awk -v t="$rtt" 'BEGIN {exit !(t >= 2.0)}'; then
  fail "the delay did not take: round trip ${rtt:-lost} ms"
fi
check_splits "1 ms"
set_delay 0

echo "cluster: $failures failed"
[ "$failures" -eq 0 ]
