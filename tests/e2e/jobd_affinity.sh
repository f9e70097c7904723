#!/usr/bin/env bash
# Task affinity on real daemons (root, through the spawner) for jobs of the
# test user: 3 tasks on one node and 4 on two nodes, for each form of
# MP_TASK_AFFINITY.  The binding forms run the affinity program the node
# set-up installed; the forms that must not run it, and a program that
# fails, use the recording stand-in at the same path.  Expected placements
# follow this machine's topology (single-node machines with CPUs 0 to N).
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
PROGRAM=$(sed -n 's/^#define PM_AFFINITY_PROGRAM "\(.*\)"$/\1/p' "$PM_BUILD_DIR/generated/pm_paths.h")
[ -n "$PROGRAM" ] || fail "no PM_AFFINITY_PROGRAM in pm_paths.h"
RECORDER=$PM_SOURCE_DIR/tests/fakes/affinity/pm_set_affinity_recorder
# The real program goes back in place whatever happens here.
rig_cleanup "'$NODE_SETUP' --affinity '$PM_BUILD_DIR'"
job_dir
mkdir "$JOB/logs"
chown "$RIG_USER" "$JOB/logs"

# expand LIST: "0-2,5" as "0,1,2,5".
expand() {
  local out="" part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      out+=$(seq -s, "${part%-*}" "${part#*-}"),
    else
      out+=$part,
    fi
  done
  echo "${out%,}"
}

ALLOWED=$(expand "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)")
LAST=${ALLOWED##*,}
NODES=$(ls -d /sys/devices/system/node/node[0-9]* | wc -l)
NODE0=$(expand "$(cat /sys/devices/system/node/node0/cpulist)")
ONLINE=$(expand "$(cat /sys/devices/system/cpu/online)")
# The CPU and CORE walks are checked where the node's CPUs are 0 to N, all
# usable, with N of 5 or more (three tasks on three cores of two CPUs).
SIMPLE=0
if [ "$NODES" = 1 ] && [ "$NODE0" = "$ONLINE" ] && [ "$NODE0" = "$ALLOWED" ] &&
  [ "$NODE0" = "$(seq -s, 0 "$LAST")" ] && [ "$LAST" -ge 5 ]; then SIMPLE=1; fi
[ "$SIMPLE" = 1 ] || echo "note: CPU and CORE placements not checked on this topology ($NODES nodes, CPUs $ONLINE)"

# Daemons that run bound to one CPU, so that a binding shows; and daemons
# with the full mask.
RIG_ADDR=0.0.0.0 spawner_start bound 16137 /usr/bin/taskset -c "$LAST" "$JOBD"
RIG_ADDR=0.0.0.0 spawner_start free 16138 "$JOBD"
rig_cleanup "rm -f /tmp/zeruv.* 2>/dev/null"
printf '%s\n' node1 node1 node1 >"$RIG_TMP/h3"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"

# Each task shows its pid, its mask (from /proc and from taskset) and its
# thread variables.
script show 'echo "task $MP_CHILD pid=$$ allowed=$(sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" /proc/$$/status)" \
"taskset=$(taskset -cp $$ | sed "s/.*: //") omp=${OMP_NUM_THREADS-unset} qz=${QZSMPOPTS-unset}"'

# job SUFFIX LAYOUT AFFINITY [NAME=VALUE...]: the show task on h3 or h4
# (an empty AFFINITY leaves MP_TASK_AFFINITY unset).
job() {
  local suffix=$1 layout=$2 affinity=$3
  shift 3
  local n=${layout#h}
  rm -f "$JOB/calls" "$JOB"/logs/*
  RC=0
  runuser -u "$RIG_USER" -- env -u MP_TASK_AFFINITY MP_JOBDSUFFIX="$suffix" "MP_HOSTFILE=$RIG_TMP/$layout" MP_S_SKIP_JOBDEXIT_SLEEP=1 \
    "NLSPATH=$NLSPATH" LANG=C PATH=/usr/bin:/bin "PM_FAKE_AFFINITY_LOG=$JOB/calls" MP_JOBDLOG=yes \
    "MP_JOBDLOG_DIR=$JOB/logs" ${affinity:+MP_TASK_AFFINITY="$affinity"} "$@" timeout 60 "$JOBRUN" "$JOB/show" -procs "$n" \
    </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || RC=$?
  [ "$RC" = 0 ] || fail "$affinity on $layout: status $RC: $(cat "$RIG_TMP/err")"
  [ "$(grep -c '^task ' "$RIG_TMP/out")" = "$n" ] || fail "$affinity on $layout: not every task ran: $(cat "$RIG_TMP/out")"
}
field() { sed -n "s/^task $1 .*$2=\([^ ]*\).*/\1/p" "$RIG_TMP/out"; }
# mask_is TASK LIST WHAT: both views of the task's mask are LIST.
mask_is() {
  local a t
  a=$(expand "$(field "$1" allowed)")
  t=$(expand "$(field "$1" taskset)")
  [ "$a" = "$2" ] && [ "$t" = "$2" ] || fail "$3, task $1: mask $a (taskset $t), not $2"
}
rank() { if [ "$1" = h3 ]; then echo "$2"; else echo $(($2 % 2)); fi; }
tasks() { seq 0 $((${1#h} - 1)); }

# --- the real program: MCM, CPU and CORE ----------------------------------------------
for layout in h3 h4; do
  job t14 "$layout" MCM
  for t in $(tasks "$layout"); do
    a=$(expand "$(field "$t" allowed)")
    ok=0
    for nd in /sys/devices/system/node/node[0-9]*; do [ "$a" = "$(expand "$(cat "$nd/cpulist")")" ] && ok=1; done
    [ "$ok" = 1 ] || fail "MCM on $layout, task $t: mask $a is no node's CPU list"
    [ "$NODES" != 1 ] || mask_is "$t" "$NODE0" "MCM on $layout"
  done
  [ "$SIMPLE" = 1 ] || continue
  job t14 "$layout" CPU
  for t in $(tasks "$layout"); do mask_is "$t" "$(rank "$layout" "$t")" "CPU on $layout"; done
  job t14 "$layout" core
  for t in $(tasks "$layout"); do
    r=$(rank "$layout" "$t")
    mask_is "$t" "$((2 * r)),$((2 * r + 1))" "CORE on $layout"
  done
done

# --- the stand-in: forms that must not run it, and a failing program ------------------
install -m 0755 "$RECORDER" "$PROGRAM"
for layout in h3 h4; do
  # The default, and the value the launcher exports for it.
  if [ "$layout" = h3 ]; then job t15 "$layout" ""; else job t15 "$layout" -1; fi
  [ ! -s "$JOB/calls" ] || fail "-1 on $layout: the program ran: $(cat "$JOB/calls")"
  for t in $(tasks "$layout"); do mask_is "$t" "$ALLOWED" "-1 on $layout"; done

  # No physical_id files here: a thread count, no list, and the task runs.
  job t14 "$layout" CPU:2
  [ ! -s "$JOB/calls" ] || fail "CPU:2 on $layout: the program ran: $(cat "$JOB/calls")"
  for t in $(tasks "$layout"); do
    [ "$(field "$t" omp)" = 2 ] || fail "CPU:2 on $layout, task $t: OMP_NUM_THREADS $(field "$t" omp)"
    if ! ls /sys/devices/system/cpu/cpu*/physical_id >/dev/null 2>&1; then
      [ "$(field "$t" qz)" = unset ] || fail "CPU:2 on $layout, task $t: QZSMPOPTS $(field "$t" qz)"
    fi
    mask_is "$t" "$LAST" "CPU:2 on $layout"
  done

  job t14 "$layout" ZAD
  [ ! -s "$JOB/calls" ] || fail "ZAD on $layout: the program ran: $(cat "$JOB/calls")"
  grep -q 'No valid device name found in network string -- was: <>' "$JOB"/logs/* ||
    fail "ZAD on $layout: no device name line"
  for t in $(tasks "$layout"); do mask_is "$t" "$LAST" "ZAD on $layout"; done
  [ "$(cat "$JOB"/logs/* | grep -c 'adapter(ZAD) Affinity is not possible under IP. Job will run without adapter affinity.')" = "${layout#h}" ] ||
    fail "ZAD on $layout: log lines: $(cat "$JOB"/logs/* | grep -i -e adapter -e network)"

  job t14 "$layout" MCM PM_FAKE_AFFINITY_STATUS=3
  for t in $(tasks "$layout"); do
    pid=$(field "$t" pid)
    grep -qEx "$pid -m [0-9]+" "$JOB/calls" || fail "MCM with a failing program, task $t: calls $(cat "$JOB/calls")"
    mask_is "$t" "$LAST" "MCM with a failing program"
  done
  others=$(grep -Evx -e '[0-9]+ -m [0-9]+' -e '[0-9]+ -s [0-9]*[13579]' "$JOB/calls" || true)
  [ -z "$others" ] || fail "MCM with a failing program: unexpected calls: $others"
  ! grep -q 'pm_set_affinity rc = ' "$JOB"/logs/* || fail "exit status 3 logged as a signal: $(grep 'rc = ' "$JOB"/logs/*)"
done
echo "ok"
