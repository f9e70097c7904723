#!/usr/bin/env bash
# The run loop's core paths through real daemons, on one node, across two
# nodes and in a two-level tree: the connect, synchronisation, flush, exit
# and finalize barriers, the output mode commands and query, a task
# addressing another task; then SIGTERM to a daemon during a step, and the
# removal of the job's shared-memory segments (only the job user's).
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir

RIG_ADDR=0.0.0.0 spawner_start all 16128 "$JOBD"
RIG_ADDR=127.0.2.1 spawner_start n1 16129 "$JOBD"
RIG_ADDR=127.0.2.2 spawner_start n2 16129 "$JOBD"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node1 node1 node1 >"$RIG_TMP/one"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/two"
printf '%s\n' node1 node2 node3 node4 node5 node6 node7 node8 node9 node10 >"$RIG_TMP/tree"

# job [NAME=VALUE...] -- ARGS...: jobrun as the test user; output in $OUT
# and $ERR, status in $RC (also in $RIG_TMP/rc).
job() {
  local envs=(MP_JOBDSUFFIX=t5 MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" </dev/null >"$OUT" 2>"$ERR" || RC=$?
  echo "$RC" >"$RIG_TMP/rc"
}
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 2000 "$ERR")"; }
no_tasks_left() {
  wait_for 10 bash -c "! pgrep -u '$RIG_USER' -f '^$JOB/' >/dev/null" || fail "$1: tasks left: $(pgrep -a -u "$RIG_USER" -f "$JOB/")"
}

# --- barriers and output modes, by layout -------------------------------------------
# Task 0 asks for task 1's output only, so only "after 1" is printed; then
# for the unordered mode again, so every task's "end" line is.  Task 0 also
# addresses task 1 directly, which the daemon refuses with a text.
script paths 'T=./pm_test_task
$T connect query 1 barrier
[ "$MP_CHILD" = 0 ] && $T outmode 1 send 20 1 hi
$T barrier
echo "after $MP_CHILD"
$T flush
[ "$MP_CHILD" = 0 ] && $T outmode unordered
$T barrier
echo "end $MP_CHILD"
exec $T exitbar finalize'
while read -r layout procs extra; do
  # shellcheck disable=SC2086
  job "MP_HOSTFILE=$RIG_TMP/$layout" $extra -- "$JOB/paths" -procs "$procs"
  expect_rc 0 "$layout"
  [ "$(grep -c '^mode 1 ' "$OUT")" = "$procs" ] || fail "$layout: mode queries: $(cat "$OUT")"
  [ "$(grep '^after' "$OUT")" = "after 1" ] || fail "$layout: single-task output: $(cat "$OUT")"
  [ "$(grep -c '^end ' "$OUT")" = "$procs" ] || fail "$layout: end lines: $(cat "$OUT")"
  grep -q 'Bad destination: 1' "$ERR" || fail "$layout: no refusal of a task's direct message: $(cat "$ERR")"
  no_tasks_left "$layout"
done <<'CASES'
one  4
two  4
tree 10 MP_I_HOPS=2
CASES

# --- SIGTERM to a daemon during a step ------------------------------------------------
# node2's daemon passes SIGTERM to its tasks and ends; the job ends with
# 128 + 15 and no task is left anywhere.
script linger 'echo up; exec sleep 600'
before=$(spawner_children n2 | wc -l)
job MP_JOBDSUFFIX=t6 "MP_HOSTFILE=$RIG_TMP/two" -- "$JOB/linger" -procs 4 &
bg=$!
wait_for 20 bash -c "[ \"\$(pgrep -u $RIG_USER -f '^sleep 600' | wc -l)\" = 4 ]" || fail "SIGTERM: tasks did not start"
daemon=$(spawner_children n2 | sed -n "$((before + 1))p")
kill -TERM "$daemon"
wait "$bg" || true
RC=$(cat "$RIG_TMP/rc")
expect_rc 143 "SIGTERM to a daemon"
st=$(spawner_status n2 "$daemon") || fail "SIGTERM: the daemon did not end"
[ "$st" = "exit 0" ] || fail "SIGTERM: the daemon ended by $st"
no_tasks_left "SIGTERM to a daemon"
wait_for 10 bash -c "! pgrep -u $RIG_USER -f '^sleep 600' >/dev/null" || fail "SIGTERM: sleeps left"

# --- shared memory: root removes only the job user's segments ---------------------------
# With MP_SHARED_MEMORY=yes the daemon removes the segments of the job's
# keys at its end.  The task makes its own at the collective key; a segment
# of another user at the job key must survive.
shm() { # shm create|exists KEY: a System V segment by key (ctypes)
  python3 - "$@" <<'PY'
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
k = int(sys.argv[2]) & 0xffffffff
k = k - 2**32 if k >= 2**31 else k
if sys.argv[1] == "create":
    sys.exit(0 if libc.shmget(ctypes.c_int(k), 4096, 0o1600) >= 0 else 1)
sys.exit(0 if libc.shmget(ctypes.c_int(k), 0, 0) >= 0 else 1)
PY
}
cckey() { echo $(($1 * 65536 + 0xFDBC)); }
script shmtask 'echo "key $MP_PARTITION"
python3 -c "import ctypes,sys; k=($MP_PARTITION*65536+0xFDBC)&0xffffffff; k=k-2**32 if k>=2**31 else k; sys.exit(ctypes.CDLL(None).shmget(ctypes.c_int(k),4096,0o1600)<0)" || echo "shmget failed"
while [ ! -e go ]; do sleep 0.05; done'
rm -f "$JOB/go"
rig_cleanup "touch '$JOB/go'"
job MP_SHARED_MEMORY=yes "MP_HOSTFILE=$RIG_TMP/one" -- "$JOB/shmtask" -procs 1 &
bg=$!
wait_for 20 grep -q '^key ' "$OUT" || fail "shm: the task did not start"
jobid=$(sed -n 's/^key //p' "$OUT")
rig_cleanup "ipcrm -M $jobid 2>/dev/null || true; ipcrm -M $(cckey "$jobid") 2>/dev/null || true"
setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c "$(declare -f shm); shm create $jobid" ||
  fail "shm: no segment of another user"
wait_for 10 shm exists "$(cckey "$jobid")" || fail "shm: the task made no segment: $(cat "$OUT")"
touch "$JOB/go"
wait "$bg" || true
RC=$(cat "$RIG_TMP/rc")
expect_rc 0 "shm"
wait_for 10 bash -c "$(declare -f shm); ! shm exists $(cckey "$jobid")" || fail "shm: the job user's segment is left"
shm exists "$jobid" || fail "shm: another user's segment was removed"

echo ok
