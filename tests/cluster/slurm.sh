# Sourced after cluster.sh: a Slurm cluster on its hosts, as a site would
# run one, without systemd: munged and slurmctld on node01, a slurmd on each
# host, from a slurm.conf made here, with a munge key of this run's own, a
# spool and a log folder a host, all in the cluster's scratch directory
# (which goes, daemons and all, when the script ends). Exits 77 when the
# machine lacks Slurm or munge, or the daemons do not start.
#
# A host's slurmd runs on the CPUs slurmd_cpus[HOST] lists (taskset's
# list), where the script set that; a task that Slurm does not bind
# (--cpu-bind=none) keeps them.
#
# Sets slurm_cpus (the CPUs each host offers) and defines on_login, which
# runs a command on node01 as a user there would: SLURM_CONF set, Open MPI
# told to talk over the cluster's subnet (and mpirun to keep its links
# alive), but not how to start its daemons: inside an allocation that is
# Slurm's.

for tool in munged slurmctld slurmd srun sbatch salloc scontrol; do
  command -v "$tool" >/dev/null || skip "$tool not found"
done
plugins=$(dirname "$(find /usr/lib -name mpi_pmix_v4.so -path '*slurm*' -print -quit 2>/dev/null)")
[ "$plugins" != . ] || skip "Slurm's mpi_pmix_v4 plugin not found"

slurm=$work/slurm
mkdir -p "$slurm/munge" "$slurm/ctld"
chmod 700 "$slurm/munge"
# Every host has all of the machine's CPUs the tests may use: the hosts share
# them, as the namespace cluster's ranks always have.
slurm_cpus=$(nproc)
[ "$slurm_cpus" -le 6 ] || slurm_cpus=6

dd if=/dev/urandom of="$slurm/munge/key" bs=1024 count=1 status=none
chmod 400 "$slurm/munge/key"
socket=$slurm/munge/socket
cat >"$slurm/slurm.conf" <<EOF
ClusterName=vantor
SlurmctldHost=node01(${addr[node01]})
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
PluginDir=$plugins
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
StateSaveLocation=$slurm/ctld
SlurmctldPidFile=$slurm/ctld/pid
SlurmctldLogFile=$slurm/ctld/log
SlurmdSpoolDir=$slurm/%n
SlurmdPidFile=$slurm/%n/pid
SlurmdLogFile=$slurm/%n/log
SlurmdParameters=config_overrides
ReturnToService=2
# A job past its time limit gets SIGTERM, then SIGKILL 2 s later.
KillWait=2
OverTimeLimit=0
MinJobAge=2
InactiveLimit=0
MessageTimeout=5
SlurmdTimeout=10
$(for host in "${hosts[@]}"; do
  echo "NodeName=$host NodeAddr=${addr[$host]} CPUs=$slurm_cpus Sockets=1" \
       "CoresPerSocket=$slurm_cpus ThreadsPerCore=1 RealMemory=1000 State=UNKNOWN"
done)
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
# slurmd starts a cgroup plugin whatever the tracking: the machine's kind,
# which it does not always tell by itself, and no systemd to ask for a scope.
if [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then
  printf 'CgroupPlugin=cgroup/v2\nIgnoreSystemd=yes\n' >"$slurm/cgroup.conf"
else
  printf 'CgroupPlugin=cgroup/v1\n' >"$slurm/cgroup.conf"
fi
export SLURM_CONF=$slurm/slurm.conf

"$work/on" node01 munged --force --key-file="$slurm/munge/key" --socket="$socket" \
  --pid-file="$slurm/munge/pid" --log-file="$slurm/munge/log" --seed-file="$slurm/munge/seed" ||
  skip "munged did not start: $(tail -n 1 "$slurm/munge/log" 2>/dev/null)"
for host in "${hosts[@]}"; do mkdir -p "$slurm/$host"; done
"$work/on" node01 slurmctld -f "$SLURM_CONF" ||
  skip "slurmctld did not start: $(tail -n 1 "$slurm/ctld/log" 2>/dev/null)"
declare -p slurmd_cpus >/dev/null 2>&1 || declare -A slurmd_cpus=()
for host in "${hosts[@]}"; do
  pin=()
  [ -z "${slurmd_cpus[$host]:-}" ] || pin=(taskset -c "${slurmd_cpus[$host]}")
  "$work/on" "$host" "${pin[@]}" slurmd -f "$SLURM_CONF" -N "$host" ||
    skip "slurmd did not start on $host: $(tail -n 1 "$slurm/$host/log" 2>/dev/null)"
done

slurm_env=(SLURM_CONF="$SLURM_CONF")
for setting in "${mpi_env[@]}"; do
  [[ $setting == OMPI_MCA_plm_* || $setting == OMP_NUM_THREADS=* ]] || slurm_env+=("$setting")
done
on_login() {
  (cd "$work" && env "${slurm_env[@]}" "$work/on" node01 "$@")
}

# Every host idle within 30 s, or the daemons did not come up.
for ((tries = 0; ; tries++)); do
  idle=$(on_login sinfo -h -N -t idle -o %N 2>/dev/null | sort -u | wc -l)
  [ "$idle" -lt "${#hosts[@]}" ] || break
  [ "$tries" -lt 300 ] ||
    skip "the Slurm hosts did not come up: $(on_login sinfo -h -N -o '%N %T' 2>&1 | tr '\n' ' ')"
  sleep 0.1
done
