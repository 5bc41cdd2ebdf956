# Sourced by the cluster's scripts: makes a cluster of hosts on this
# machine, network namespaces node01, node02 (and node03 when the script set
# cluster_hosts=3 first), each with its own address and host name, joined by
# a bridge in a namespace of its own, and removes it all
# again when the script ends, however it ends. mpirun starts the remote ranks
# through an agent that enters the other host in place of ssh, and the ranks
# talk over TCP alone. Expects $exe (vantor-mpi), $mpirun and the array
# $others set; exits 77 when the machine lacks what the cluster needs (root,
# iproute2, util-linux, vde2, ping, Open MPI).

skip() { echo "cluster: skipped: $*"; exit 77; }
[ "$EUID" -eq 0 ] || skip "needs root to make network namespaces"
for tool in ip unshare vde_switch wirefilter ping "$mpirun"; do
  command -v "$tool" >/dev/null || skip "$tool not found"
done
absolute() {
  [ -x "$1" ] || { echo "cluster: $1 is not a program"; exit 1; }
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}
exe=$(absolute "$exe")
for i in "${!others[@]}"; do others[i]=$(absolute "${others[i]}"); done

# Names carry this script's process id, so a run never meets another's, and
# whatever a killed run left behind is recognised and removed.
prefix=vcl
tag=$prefix$$
switch=${tag}s
hosts=()
declare -A ns addr
letters=(a b c)
for ((i = 1; i <= ${cluster_hosts:-2}; i++)); do
  hosts+=("node0$i")
  ns[node0$i]=$tag${letters[i - 1]}
  addr[node0$i]=10.213.7.$i
done
subnet=10.213.7.0/24
# Outside /tmp: each host has a /tmp of its own in there, as hosts do (Slurm's
# PMIx plugin makes the same folder on every host of a step).
work=$(mktemp -d "/var/tmp/vantor-cluster-$tag.XXXXXX")
touch "$work/started"

remove_namespace() {
  local name=$1 pid
  for pid in $(ip netns pids "$name" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns delete "$name" 2>/dev/null || true
}

# LLVM's OpenMP runtime registers each process in /dev/shm and leaves the
# file behind when the process is killed, as the faults and the teardown
# kill ranks: those made since the cluster started, of processes now gone.
remove_stale_registrations() {
  local f pid
  for f in /dev/shm/__KMP_REGISTERED_LIB_*_"$(id -u)"; do
    [ "$f" -nt "$work/started" ] || continue
    pid=${f#/dev/shm/__KMP_REGISTERED_LIB_}
    pid=${pid%%_*}
    [ -d "/proc/$pid" ] || rm -f -- "$f"
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for name in "$switch" "${ns[@]}"; do remove_namespace "$name"; done
  remove_stale_registrations
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

running() {   # a process that has not ended (a zombie has)
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ "$state" != Z ]
}
for name in $(ip netns list 2>/dev/null | awk '{print $1}'); do
  if [[ $name =~ ^$prefix([0-9]+)[sabc]$ ]] && ! running "${BASH_REMATCH[1]}"; then
    echo "cluster: removing $name, left by an earlier run"
    remove_namespace "$name"
  fi
done
for dir in /var/tmp/vantor-cluster-"$prefix"*; do
  if [[ $dir =~ ^/var/tmp/vantor-cluster-$prefix([0-9]+)\. ]] && ! running "${BASH_REMATCH[1]}"; then
    rm -rf "$dir"
  fi
done

ip netns add "$switch" 2>/dev/null || skip "cannot make network namespaces here"
ip -n "$switch" link set lo up
ip -n "$switch" link add br0 type bridge
ip -n "$switch" link set br0 up
for host in "${hosts[@]}"; do
  ip netns add "${ns[$host]}"
  ip -n "$switch" link add "port-$host" type veth peer name eth0 netns "${ns[$host]}"
  ip -n "$switch" link set "port-$host" master br0 up
  ip -n "${ns[$host]}" link set lo up
  ip -n "${ns[$host]}" addr add "${addr[$host]}/24" dev eth0
  ip -n "${ns[$host]}" link set eth0 up
  echo "${addr[$host]} $host" >>"$work/etc-hosts"
  mkdir -m 1777 "$work/tmp-$host"
done

# Runs a command on a host: its network, its host name, its /tmp, and
# /etc/hosts naming every host (private mounts, so the machine's files stay
# as they are).
cat >"$work/on" <<EOF
#!/bin/sh
host=\$1; shift
case \$host in
$(for host in "${hosts[@]}"; do echo "  $host) name=${ns[$host]} ;;"; done)
  *) echo "no host \$host on this cluster" >&2; exit 255 ;;
esac
exec ip netns exec "\$name" unshare --uts --mount sh -c \
  'hostname "\$1" && mount --bind "$work/etc-hosts" /etc/hosts &&
   mount --bind "$work/tmp-\$1" /tmp && shift && exec "\$@"' sh "\$host" "\$@"
EOF
# ssh's stand-in for mpirun: like ssh, it hands its words to a shell.
cat >"$work/agent" <<EOF
#!/bin/sh
host=\$1; shift
exec "$work/on" "\$host" sh -c "\$*"
EOF
chmod +x "$work/on" "$work/agent"
printf 'node01 slots=2\nnode02 slots=2\n' >"$work/hostfile"

# TCP between the hosts on their subnet alone, the launch through the agent:
# on mpirun's command line for the checks, from the environment for the
# recipe, whose command line is the page's.
# The keepalive of mpirun's links to the other host's daemon, the MPI
# page's: a dead link found within a minute (30 s idle, then 4 probes 5 s
# apart), a 5 s blip survived.
settings=(plm_rsh_agent="$work/agent" pml=ob1 btl=tcp,self
          btl_tcp_if_include="$subnet" oob_tcp_if_include="$subnet"
          oob_tcp_keepalive_time=30 oob_tcp_keepalive_intvl=5 oob_tcp_keepalive_probes=4)
mca_args=(--allow-run-as-root)
mpi_env=(OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMP_NUM_THREADS=2)
for setting in "${settings[@]}"; do
  mca_args+=(--mca "${setting%%=*}" "${setting#*=}")
  mpi_env+=("OMPI_MCA_$setting")
done

# mpirun on node01 with these arguments; its stdout in $work/out.
cluster_mpirun() {
  (cd "$work" && env OMP_NUM_THREADS=2 "$work/on" node01 "$mpirun" "${mca_args[@]}" "$@") \
    >"$work/out" 2>"$work/err"
}

failures=0
fail() { echo "cluster: FAILED: $*"; failures=$((failures + 1)); }

"$work/on" node01 ping -c 3 -i 0.2 -w 5 node02 >/dev/null ||
  { echo "cluster: node02 unreachable from node01"; exit 1; }

# A one-way delay between the hosts: node02's port leaves the bridge for a
# bridge of its own with a tap, which a vde hub joins to a wirefilter, which
# delays both ways into a second tap on the bridge. 0 takes the filter out.
filter_group=""
set_delay() {
  local ms=$1
  if [ -n "$filter_group" ]; then
    kill -TERM -- "-$filter_group" 2>/dev/null || true
    filter_group=""
  fi
  if [ "$ms" = 0 ]; then
    ip -n "$switch" link set port-node02 master br0
    return
  fi
  if ! ip -n "$switch" link show tap-hub >/dev/null 2>&1; then
    ip -n "$switch" link add br-node02 type bridge
    ip -n "$switch" link set br-node02 up
    ip -n "$switch" tuntap add dev tap-hub mode tap
    ip -n "$switch" tuntap add dev tap-wire mode tap
    ip -n "$switch" link set tap-hub master br-node02 up
    ip -n "$switch" link set tap-wire master br0 up
    ip netns exec "$switch" vde_switch --daemon --hub --tap tap-hub --sock "$work/hub" \
      </dev/null >"$work/hub.log" 2>&1
  fi
  ip -n "$switch" link set port-node02 master br-node02
  # wirefilter wants a standard input that stays open; its own session, so
  # that it and its feeder end together.
  ip netns exec "$switch" setsid -f sh -c \
    "echo \$\$ >'$work/filter.pid'; sleep infinity | exec wirefilter -v '$work/hub:tap://tap-wire' -d $ms" \
    </dev/null >"$work/filter.log" 2>&1
  local tries=0
  until [ -s "$work/filter.pid" ] || [ $tries -ge 50 ]; do sleep 0.1; tries=$((tries + 1)); done
  filter_group=$(cat "$work/filter.pid")
  rm -f "$work/filter.pid"
}

# The round trip between the hosts, in ms.
round_trip() {
  "$work/on" node01 ping -c 5 -i 0.2 -W 2 node02 | awk -F/ '/^rtt/ {print $5}'
}

# Bytes node02 sent and received.
wire_bytes() {
  local rx tx
  ip netns exec "${ns[node02]}" cat /sys/class/net/eth0/statistics/rx_bytes \
    /sys/class/net/eth0/statistics/tx_bytes | { read -r rx; read -r tx; echo $((rx + tx)); }
}

