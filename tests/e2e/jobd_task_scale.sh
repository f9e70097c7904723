#!/usr/bin/env bash
# Large jobs on one node: jobrun as the test user, real daemons as root
# through the spawner.  The first and the last task of a 256-task job get
# the same set-up as a task of a one-task job (user, groups, limits,
# environment, only their own descriptors, default signals, directory,
# priority, CPUs); 4096 tasks run on one node; a daemon whose hard limit of
# open files cannot hold the job's pipes refuses it before any task starts.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
UID_T=$(id -u "$RIG_USER")
PRLIMIT=$(command -v prlimit) || fail "no prlimit (util-linux)"

# Limits the daemons inherit: stack and core change in the tasks (times
# 1024; 0 becomes 1073740800), open files stay the daemon's soft limit even
# where the daemon raises its own for the pipes.
ulimit -H -s unlimited
ulimit -S -s 8192
ulimit -H -c unlimited
ulimit -S -c 0
# The hard limit stays the machine's (raising it takes a capability that a
# container may lack); 4096 tasks need about 7 descriptors each in jobd.
HARD=$(ulimit -Hn)
[ "$HARD" = unlimited ] && HARD=1048576
RIG_ADDR=127.0.2.1 spawner_start big 16132 "$PRLIMIT" --nofile=1024:"$HARD" "$JOBD"
RIG_ADDR=127.0.2.1 spawner_start small 16133 "$PRLIMIT" --nofile=256:256 "$JOBD"

# job SUFFIX TASKS -- ARGS...: jobrun as the test user with TASKS tasks on
# node1; output in $OUT and $ERR, status in $RC.
job() {
  local suffix=$1 n=$2 i
  shift 3
  for ((i = 0; i < n; i++)); do echo node1; done >"$RIG_TMP/hosts.$n"
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX="$suffix" MP_HOSTFILE="$RIG_TMP/hosts.$n" MP_PROCS="$n" \
    MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG" timeout 200 "$JOBRUN" "$@" \
    </dev/null >"$OUT" 2>"$ERR" || RC=$?
}

# The lines of a report that are the same for every task of every job: the
# per-task values (the task id, the other tasks, the descriptor numbers), the
# job's (its key, size, host list and command) and the descriptors are left out.
common_part() {
  grep -Ev '^(MP_CHILD|MP_COMMON_TASKS|MP_PIPE_IN|MP_PIPE_OUT|MP_STDIN_DESC|MP_STDOUT_DESC|MP_STDERR_DESC|MP_PARTITION|MP_PROCS|MP_HOSTFILE|MP_I_SAVED_ARGV)=|^fd ' "$1"
}

# check_task FILE TASK COMMON: the report of one task.
check_task() {
  local f=$1 t=$2 common=$3
  [ -f "$f" ] || fail "task $t wrote no report"
  grep -q "^uid=$UID_T gid=[0-9]* groups=.*jobtestg" "$f" || fail "task $t identity: $(head -n 1 "$f")"
  grep -qx "cwd=$JOB" "$f" || fail "task $t directory: $(grep cwd= "$f")"
  grep -qx "MP_CHILD=$t" "$f" || fail "task $t: $(grep MP_CHILD "$f")"
  grep -qx "MP_COMMON_TASKS=$common" "$f" || fail "task $t: other tasks $(grep MP_COMMON_TASKS "$f" | head -c 200)"
  grep -qx "limit stack 8589934592 unlimited" "$f" || fail "task $t: $(grep 'limit stack' "$f")"
  grep -qx "limit core 1073740800 unlimited" "$f" || fail "task $t: $(grep 'limit core' "$f")"
  grep -qx "limit nofile 1024 $HARD" "$f" || fail "task $t: $(grep 'limit nofile' "$f")"
  grep -qx "SigBlk:	0000000000000000" "$f" || fail "task $t blocked signals: $(grep SigBlk "$f")"
  grep -qx "SigIgn:	0000000000000000" "$f" || fail "task $t ignored signals: $(grep SigIgn "$f")"
  check_task_descriptors "$f" "$t"
}

# --- one task: the reference ------------------------------------------------
job t9 1 -- "$TASK" report "$JOB/one.%t"
[ "$RC" = 0 ] || fail "one task: status $RC: $(head -c 2000 "$ERR")"
check_task "$JOB/one.0" 0 0

# --- 256 tasks: the first and the last are set up as the one ------------------
job t9 256 -- "$TASK" report "$JOB/r.%t"
[ "$RC" = 0 ] || fail "256 tasks: status $RC: $(head -c 2000 "$ERR")"
check_task "$JOB/r.0" 0 "255:$(seq -s: 1 255)"
check_task "$JOB/r.255" 255 "255:$(seq -s: 0 254)"
for t in 0 255; do
  diff <(common_part "$JOB/one.0") <(common_part "$JOB/r.$t") >"$RIG_TMP/diff" ||
    fail "task $t of 256 differs from a one-task job: $(cat "$RIG_TMP/diff")"
done
[ "$(find "$JOB" -name 'r.*' | wc -l)" = 256 ] || fail "256 tasks: $(find "$JOB" -name 'r.*' | wc -l) reports"

# --- 4096 tasks on one node ----------------------------------------------------
job t9 4096 -- "$TASK" getenv MP_CHILD
if [ "$HARD" -ge 30000 ]; then
  [ "$RC" = 0 ] || fail "4096 tasks: status $RC: $(head -c 2000 "$ERR")"
  [ "$(sort -u "$OUT" | wc -l)" = 4096 ] || fail "4096 tasks: $(sort -u "$OUT" | wc -l) distinct lines"
  grep -qx "MP_CHILD=4095" "$OUT" || fail "4096 tasks: no output of the last task"
else
  # Below what they need the job is refused whole, naming the limit.
  echo "note: hard limit of open files $HARD: 4096 tasks on one node are refused" >&2
  [ "$RC" != 0 ] && [ ! -s "$OUT" ] || fail "4096 tasks under a hard limit of $HARD: status $RC, output $(head -c 200 "$OUT")"
  grep -q "4163-731  The 4096 tasks on node .*(nofile, $HARD)" "$ERR" || fail "4096 tasks: $(head -c 2000 "$ERR")"
fi

# --- a hard limit too low for the pipes: refused before any task starts -------
job t10 64 -- "$TASK" report "$JOB/low.%t"
[ "$RC" != 0 ] || fail "64 tasks under a hard limit of 256 open files ran"
grep -q "4163-731  The 64 tasks on node .* need [0-9]* open files, more than jobd's hard limit of open files (nofile, 256)" \
  "$ERR" || fail "no message naming the limit: $(head -c 2000 "$ERR")"
[ -z "$(find "$JOB" -name 'low.*')" ] || fail "a task started under the low limit"
echo ok
