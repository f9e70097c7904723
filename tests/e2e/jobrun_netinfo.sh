#!/usr/bin/env bash
# The tasks' network information requests through real daemons: UDP address
# texts, the global window tables (asked of the daemon, fetched once from
# jobrun), host names, handle data with and without MP_SYNC_QP, on one
# level and as a tree; a task asking again before the answer, a malformed
# UDP request, the resend, and a task whose program failed.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir
RIG_ADDR=0.0.0.0 spawner_start all 16134 "$JOBD"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
printf 'node%d\n' 1 2 3 4 5 6 7 8 9 10 >"$RIG_TMP/h10"
mkdir "$JOB/logs"
chown "$RIG_USER" "$JOB/logs"

# job [NAME=VALUE...] -- ARGS...: jobrun as the test user on the t11 daemons;
# output in $OUT and $ERR, status in $RC.
job() {
  local envs=(MP_JOBDSUFFIX=t11 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG"
    MP_JOBDLOG=yes "MP_JOBDLOG_DIR=$JOB/logs")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  rm -f "$JOB"/logs/* "$JOB"/ready.* "$JOB/go"
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" -labelio yes <"${IN:-/dev/null}" \
    >"$OUT" 2>"$ERR" || RC=$?
}
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 3000 "$ERR")"; }
# said TASK LINE: task TASK printed LINE.
said() { grep -qxF "$(printf '%4d:%s' "$1" "$2")" "$OUT"; }
expect_said() { said "$1" "$2" || fail "$3: task $1 did not print '$2': $(cat "$OUT" "$ERR")"; }
no_tasks_left() {
  wait_for 10 bash -c "! pgrep -u '$RIG_USER' -f '^$JOB/' >/dev/null" || fail "$1: tasks left: $(pgrep -a -u "$RIG_USER" -f "$JOB/")"
}
# The text table of a host list, NUL shown as ".": one IP adapter per task.
text_table() {
  local t="1;" h
  for h in "$@"; do t+="0,127.0.2.${h#node},0;"; done
  echo "$t."
}

# --- UDP texts of all tasks, the binary MPI table, the host name -------------------------
script udp './pm_test_task udp 1 "addr-$MP_CHILD" barrier udpget 1 -1 udpget 1 2 udpget 9 -1 table mpi bin host table qmsg text table qmsg bin'
job -- ./udp -procs 4
expect_rc 0 "udp"
bin=01007f00020100007f00020100007f00020200007f00020200
for t in 0 1 2 3; do
  expect_said "$t" "udp 1 -1: 1;4;0:addr-0;1:addr-1;2:addr-2;3:addr-3;" "udp all"
  expect_said "$t" "udp 1 2: 1;1;2:addr-2;" "udp task 2"
  expect_said "$t" "udp 9 -1: 9;0;" "udp unknown instance"
  expect_said "$t" "table mpi bin 96: $bin" "binary table"
  expect_said "$t" "host node$((t / 2 + 1))" "host name"
  # A binary request after the text form arrived is answered too (the
  # second layer has no instances here).
  expect_said "$t" "table qmsg bin 97: 00" "binary after text"
done

# --- two tasks of a daemon wait for the table: one request to jobrun, served
# --- in the order they asked; a task of the next step gets the copy at once ------------
# Each task waits until the test has stopped the launcher, then asks; the
# launcher goes on once the daemon of node1 has both tasks waiting.
script ask 'touch ready.$MP_CHILD; while [ ! -e go ]; do sleep 0.05; done; exec ./pm_test_task table mpi text'
printf '%s\n' "$JOB/ask" "$JOB/pm_test_task table mpi text" >"$JOB/steps"
chmod 0644 "$JOB/steps"
job MP_NEWJOB=yes "MP_CMDFILE=$JOB/steps" -- -procs 4 &
jobpid=$!
wait_for 20 bash -c "[ \$(ls '$JOB'/ready.* 2>/dev/null | wc -l) = 4 ]" || fail "waiters: the tasks did not start"
launcher=$(pgrep -u "$RIG_USER" -x jobrun | head -n 1)
rig_cleanup "kill -CONT $launcher 2>/dev/null || true"
kill -STOP "$launcher"
touch "$JOB/go"
waiting() { [ "$(cat "$JOB"/logs/zeruv.*.0 2>/dev/null | grep -c 'to mpi global waiters')" = 2 ]; }
wait_for 20 waiting || fail "waiters: node1's tasks are not both waiting: $(cat "$JOB"/logs/zeruv.*.0)"
kill -CONT "$launcher"
wait "$jobpid" || true
expect_rc 0 "waiters"
table=$(text_table node1 node1 node2 node2)
for t in 0 1 2 3; do
  [ "$(grep -cxF "$(printf '%4d:table mpi text 88: %s' "$t" "$table")" "$OUT")" = 2 ] ||
    fail "waiters: task $t did not get the table in both steps: $(cat "$OUT" "$ERR")"
done
log=$(cat "$JOB"/logs/zeruv.*.0)
[ "$(grep -c 'Requesting mpi global info from JOBRUN' <<<"$log")" = 1 ] || fail "waiters: requests: $log"
grep -q 'Received mpi global info from jobrun, found 2 waiters' <<<"$log" || fail "waiters: $log"
added=$(sed -n 's/^Adding task \([0-9]*\) to mpi global waiters$/\1/p' <<<"$log" | tr '\n' ' ')
served=$(sed -n 's/^Sending mpi global info to waiting task \([0-9]*\)$/\1/p' <<<"$log" | tr '\n' ' ')
[ -n "$added" ] && [ "$added" = "$served" ] || fail "waiters: asked in the order '$added', served '$served'"
[ "$(grep -c '^Sending mpi global info to task [01]$' <<<"$log")" = 2 ] || fail "waiters: second step: $log"

# --- the same through a tree: every task of both levels gets the table ------------------
table=$(text_table node1 node2 node3 node4 node5 node6 node7 node8 node9 node10)
job MP_I_HOPS=2 "MP_HOSTFILE=$RIG_TMP/h10" -- "$TASK" table mpi text table mpi text host -procs 10
expect_rc 0 "tree table"
for t in 0 1 2 3 4 5 6 7 8 9; do
  [ "$(grep -cxF "$(printf '%4d:table mpi text 88: %s' "$t" "$table")" "$OUT")" = 2 ] ||
    fail "tree table: task $t: $(cat "$OUT" "$ERR")"
  expect_said "$t" "host node$((t + 1))" "tree host name"
done
deep=$(grep -l 'Received mpi global info from jobrun' "$JOB"/logs/zeruv.* | wc -l)
[ "$deep" = 10 ] || fail "tree table: only $deep daemons received the table: $(ls "$JOB/logs")"

# --- a task that asks again before the answer: the text form, then the binary form
# --- twice: one answer per form, and the daemon and the job go on ----------------------
job -- "$TASK" empty 88 -2 empty 96 -2 empty 96 -2 wait -1 5000 wait -1 5000 wait -1 500 print alive -procs 1
expect_rc 0 "asked again"
[ "$(sed 's/^\( *0:got [0-9]* [0-9]*\) .*/\1/' "$OUT" | tr '\n' '|')" = "   0:got 88 17|   0:got 96 7|   0:no frame|   0:alive|" ] ||
  fail "asked again: $(cat "$OUT" "$ERR")"
# A text request that jobrun answers in the binary form (another task asked
# for that form first) serves the daemon's text waiters.
script cross 'if [ "$MP_CHILD" = 2 ]; then exec ./pm_test_task table mpi bin barrier; fi
exec ./pm_test_task barrier table mpi text'
job -- ./cross -procs 4
expect_rc 0 "text answered in binary"
shown='\x01.\x7f.\x02\x01..\x7f.\x02\x01..\x7f.\x02\x02..\x7f.\x02\x02.'  # $bin as a text answer shows it
for t in 0 1 3; do expect_said "$t" "table mpi text 96: $shown" "text answered in binary"; done
expect_said 2 "table mpi bin 96: $bin" "text answered in binary"

# --- a malformed UDP request: answered as an instance nobody published; the job goes
# --- on, and ends with the error's status ------------------------------------------------
job -- "$TASK" send 93 -1 junk wait 94 5000 print alive -procs 1
expect_rc 1 "malformed UDP request"
[ "$(cat "$OUT")" = "$(printf '   0:got 94 5 -1;0;\n   0:alive')" ] || fail "malformed UDP request: $(cat "$OUT" "$ERR")"
grep -q 'a UDP information request that is not "instance:task"' "$ERR" || fail "malformed UDP request: $(cat "$ERR")"

# --- handle data without MP_SYNC_QP: the launcher answers each request ----------------
script qv './pm_test_task qvput 5 "v$MP_CHILD" barrier qvget 5 -1 qvget 5 2 qvget 6 -1'
job MP_SYNC_QP=no -- ./qv -procs 4
expect_rc 0 "handle data"
for t in 0 1 2 3; do
  expect_said "$t" "qv 5 -1: 5;4; 0=v0 1=v1 2=v2 3=v3" "handle data of all"
  expect_said "$t" "qv 5 2: 5;1; 2=v2" "handle data of task 2"
  expect_said "$t" "qv 6 -1: none" "unknown handle"
done

# --- MP_SYNC_QP with two handles: each task gets each complete entry once -------------
script sync './pm_test_task qvput 11 "a$MP_CHILD" qvput 12 "b$MP_CHILD" qvget 11 -1 qvget 12 -1 wait 100 500'
check_sync() {
  local n=$1 what=$2 t h k line
  for ((t = 0; t < n; t++)); do
    for h in 11 12; do
      line=$(grep "^ *$t:qv $h -1: $h;$n; " "$OUT") || fail "$what: task $t got no entry of handle $h: $(cat "$OUT" "$ERR")"
      [ "$(wc -l <<<"$line")" = 1 ] || fail "$what: task $t: $line"
      for ((k = 0; k < n; k++)); do
        [ "$h" = 11 ] && v=a$k || v=b$k
        grep -q " $k=$v\( \|$\)" <<<"$line" || fail "$what: task $t, handle $h lacks task $k: $line"
      done
    done
    expect_said "$t" "no frame" "$what: a second entry"
  done
}
job MP_SYNC_QP=yes QWN_WINDOW_COUNT=2 -- ./sync -procs 4
expect_rc 0 "sync"
check_sync 4 "sync"
job MP_SYNC_QP=yes QWN_WINDOW_COUNT=2 MP_I_HOPS=2 "MP_HOSTFILE=$RIG_TMP/h10" -- ./sync -procs 10
expect_rc 0 "sync tree"
check_sync 10 "sync tree"

# --- a resend for a task already reaped: type 88 dropped, type 50 written -------------
script resend '( ./pm_test_task sleep 300 resend 88 abc resend 50 xyz wait -1 1000 wait -1 1000 ) & exit 0'
job -- ./resend -procs 1
expect_rc 0 "resend"
[ "$(cat "$OUT")" = "$(printf '   0:got 50 3 xyz\n   0:no frame')" ] || fail "resend: $(cat "$OUT" "$ERR")"
grep -q 'Resend of message type 88 to task 0 dropped' "$JOB"/logs/zeruv.*.0 || fail "resend: $(cat "$JOB"/logs/*)"

# --- bad numbers from a task end the job with a clear error, never a crash -------------
while read -r what sync payload want; do
  job "MP_SYNC_QP=$sync" -- "$TASK" send 98 -1 "$payload" sleep 60000 -procs 2
  expect_rc 1 "$what"
  grep -q "$want" "$ERR" || fail "$what: $(cat "$ERR")"
  no_tasks_left "$what"
done <<'EOF2'
length-past-payload  no  7:999:abc  declared length passes its payload
length-past-payload  yes 7:999:abc  declared length passes its payload
no-numbers           yes junk       not "handle:length:data"
EOF2

# --- the restart handler's end reaches jobrun through the daemon ------------------------
job MP_INFOLEVEL=6 -- "$TASK" restartdone -procs 1
expect_rc 0 "restart handler"
grep -q 'message type 87 from 0' "$ERR" || fail "restart handler: 87 did not reach jobrun: $(grep -c . "$ERR") lines"

# --- SSM_EXECVP_FAILED from a task: its daemon ends, the job ends, no task is left ----
script execfail 'if [ "$MP_CHILD" = 0 ]; then exec ./pm_test_task send 999 -2 x sleep 60000; fi; exec sleep 60'
start=$SECONDS
job -- ./execfail -procs 4
[ "$RC" != 0 ] || fail "execution failure: status 0"
[ $((SECONDS - start)) -lt 30 ] || fail "execution failure: the job took $((SECONDS - start)) s"
grep -q 'parent: Read SSM_EXECVP_FAILED' "$JOB"/logs/zeruv.*.0 || fail "execution failure: $(cat "$JOB"/logs/*)"
no_tasks_left "execution failure"

echo ok
