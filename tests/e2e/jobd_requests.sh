#!/usr/bin/env bash
# The daemon's side of the tasks' requests, against the fake launcher: no
# table reaches a waiting task after signal 15, queue-pair data for the
# wrong task count or without records ends the daemon cleanly, a task that
# reported its version spares the daemon its pause, and the restart
# handler's end is relayed up.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir
START_BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
JOBID=$((30000 + $$ % 1000))
rig_cleanup "rm -f /tmp/zeruv.$JOBID.* /tmp/zeruv.$((JOBID + 1)).*"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
RIG_ADDR=127.0.2.1 spawner_start a 0 "$JOBD"
PORT=$SPAWNER_PORT_a

# block FILE [pm_start_block options]: a one-task start block for the test user.
block() {
  local file=$1
  shift
  "$START_BLOCK" -u "$RIG_USER" -H node1 -j "$JOBID" -d "$JOB" -e PATH=/usr/bin:/bin -e "NLSPATH=$NLSPATH" \
    -e "LANG=$LANG" -e MP_PULSE=0 -t '1!1:0' "$@" >"$file"
}
# launcher NAME BLOCK COMMAND STEP...: the fake launcher starts COMMAND as
# task 0 and runs the steps; frames in $RIG_TMP/NAME.frames.
launcher() {
  local name=$1 blockfile=$2 cmd=$3 rc=0
  shift 3
  "$FAKE_LAUNCHER" -h 127.0.2.1 -p "$PORT" -l 127.0.2.1 -b "$blockfile" -d 0 -t 20 expect:3 "send:13:0:$cmd\\0" \
    send:46:0: expect:35 send:25:0: "$@" >"$RIG_TMP/$name.frames" 2>"$RIG_TMP/$name.err" || rc=$?
  [ "$rc" = 0 ] || fail "$name: fake launcher ended with $rc: $(cat "$RIG_TMP/$name.err" "$RIG_TMP/$name.frames")"
}
frames() { cat "$RIG_TMP/$1.frames"; }
last_daemon() { spawner_children a | tail -n 1; }
no_task_left() {
  wait_for 10 bash -c "! pgrep -u '$RIG_USER' -f '^$TASK' >/dev/null" || fail "$1: task left: $(pgrep -a -u "$RIG_USER" -f "^$TASK")"
}

# --- signal 15 while a task waits for the table: the table is not written ---------------
block "$RIG_TMP/plain" -e MP_S_SKIP_JOBDEXIT_SLEEP=1
launcher sig "$RIG_TMP/plain" "$TASK ignore 15 send 88 -2 x wait -1 1500" \
  expect:88 'send:4:-5:15\n' expect:3 'send:88:0:1;0,127.0.2.1,0;\0' expect:1 eof
frames sig | grep -q '^88 0 -1 0 $' || fail "signal 15: the daemon's request: $(frames sig)"
frames sig | grep -q '^20 0 -1 [0-9]* no frame\\n' || fail "signal 15: the task got a table: $(frames sig)"

# --- queue-pair data for 7 tasks in a job of 8: message 659, the daemon ends -------------
block "$RIG_TMP/ib" -n 8 -i 2 -e MP_S_SKIP_JOBDEXIT_SLEEP=1
launcher count "$RIG_TMP/ib" "$TASK sleep 60000" 'send:100:-5:5;7;\x00\x00\x01\x00x' eof
frames count | grep -q '^16 0 -1 .*4163-727' || fail "task count: no message 659: $(frames count)"
[ "$(spawner_status a "$(last_daemon)")" = "exit 255" ] || fail "task count: daemon: $(spawner_status a "$(last_daemon)")"
no_task_left "task count"

# --- a header that is not "handle;count;" in its first 8 bytes ---------------------------
launcher header "$RIG_TMP/ib" "$TASK sleep 60000" 'send:100:-5:123456789;8;' eof
frames header | grep -q '^16 0 -1 .*4163-619.*handle;count;' || fail "bad header: $(frames header)"
[ "$(spawner_status a "$(last_daemon)")" = "exit 255" ] || fail "bad header: $(spawner_status a "$(last_daemon)")"
no_task_left "bad header"

# --- a queue-pair request without IB_INSTANCES: an error report, no crash ----------------
# (An empty resend before it is dropped.)
launcher norec "$RIG_TMP/plain" "$TASK empty 95 -2 send 99 -2 1:-1 sleep 60000" eof
frames norec | grep -q '^16 0 -1 .*4163-619.*no free queue-pair record' || fail "no records: $(frames norec)"
[ "$(spawner_status a "$(last_daemon)")" = "exit 255" ] || fail "no records: $(spawner_status a "$(last_daemon)")"
no_task_left "no records"

# --- the version report spares the daemon its pause after 18; 87 goes up ----------------
block "$RIG_TMP/pause"
for v in with without; do
  if [ "$v" = with ]; then cmd="$TASK version 5100 restartdone sleep 60000"; else cmd="$TASK sleep 60000"; fi
  start=$(date +%s%N)
  launcher "pause-$v" "$RIG_TMP/pause" "$cmd" sleep:500 send:18:0: eof
  took=$((($(date +%s%N) - start) / 1000000))
  if [ "$v" = with ]; then
    [ "$took" -lt 4000 ] || fail "version reported: the daemon took $took ms to end"
    frames pause-with | grep -q '^87 0 -1 0 $' || fail "restart handler: not relayed: $(frames pause-with)"
  else
    [ "$took" -ge 5000 ] || fail "no version: the daemon ended after $took ms, without its pause"
  fi
  no_task_left "pause $v"
done

echo ok
