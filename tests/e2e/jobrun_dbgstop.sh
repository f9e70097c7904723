#!/usr/bin/env bash
# Starting the tasks stopped for a debugger: a gdb driver that sets the stop
# at the first stop point and inspects the tasks at the second, the stop
# asked for through the environment, a tree of daemons, and the failures of
# a stopped start, each ending with no process of the job left.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
command -v gdb >/dev/null || fail "gdb is not installed (scripts/install-deps installs it)"
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
DRIVE=$PM_SOURCE_DIR/tests/rig/dbg/drive.py
FAKE_DAEMON=$PM_SOURCE_DIR/tests/rig/fake_daemon/fake_daemon.py
job_dir
RIG_ADDR=0.0.0.0 spawner_start all 16138 "$JOBD"
rig_cleanup "pkill -KILL -u '$RIG_USER' -f '^$JOB/' || true"
printf '%s\n' node1 node2 node1 >"$RIG_TMP/h3"
printf '%s\n' node1 node2 node3 node4 node5 node6 node7 node8 node9 node10 >"$RIG_TMP/h10"
ENVS=(MP_JOBDSUFFIX=t15 MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")

# A task that marks that it ran, prints a line and ends with code 0.
script hello 'touch "'"$JOB"'/ran.$MP_CHILD"; echo "hello $MP_CHILD"'

# No process of the test user's job is left, stopped or running.
no_job_left() {
  local left
  wait_for 15 sh -c "! pgrep -u '$RIG_USER' -f '^$JOB/|^/bin/sh $JOB/' >/dev/null" && return 0
  left=$(pgrep -a -u "$RIG_USER" -f "^$JOB/|^/bin/sh $JOB/" || true)
  fail "$1: processes of the job left: $left"
}

# Every daemon the spawner started has ended.
daemons_ended() {
  local child
  for child in $(spawner_children all); do
    spawner_status all "$child" >/dev/null || fail "$1: daemon $child did not end"
  done
}

# The pids of the attach file's task lines, in task order.
attach_pids() { sed -n '3,$p' "$1" | awk '{print $5}'; }

# ---- _MP_DBG_STOPTASK without a debugger ------------------------------------
rm -f "$JOB"/ran.*
(
  rc=0
  runuser -u "$RIG_USER" -- env "${ENVS[@]}" "MP_HOSTFILE=$RIG_TMP/h3" _MP_DBG_STOPTASK=1 MP_INFOLEVEL=2 \
    timeout -k 5 90 "$JOBRUN" ./hello -procs 3 </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
  echo "$rc" >"$RIG_TMP/rc"
) &
JPID=$!
# The complete attach file of the test user's job of COUNT tasks ($AF).
attach_found() {
  local f
  AF=
  for f in /tmp/.qvx.*.attach.cfg; do
    [ -f "$f" ] && [ "$(stat -c %U "$f")" = "$RIG_USER" ] && [ "$(sed -n 2p "$f")" = "$1 ;" ] && AF=$f && return 0
  done
  return 1
}
wait_for 30 attach_found 3 || fail "environment stop: no attach file: $(cat "$RIG_TMP/err")"
pids=$(attach_pids "$AF")
[ "$(echo "$pids" | wc -l)" = 3 ] || fail "environment stop: attach file $(cat "$AF")"
all_stopped() { local p; for p in $pids; do [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = T ] || return 1; done; }
wait_for 20 all_stopped || fail "environment stop: tasks not stopped: $(for p in $pids; do cat /proc/$p/stat; done)"
sleep 0.5  # a task that was not stopped would have run by now
[ -z "$(ls "$JOB"/ran.* 2>/dev/null)" ] || fail "environment stop: a task ran before it was continued"
for p in $pids; do kill -CONT "$p"; done
wait "$JPID"
[ "$(cat "$RIG_TMP/rc")" = 0 ] || fail "environment stop: status $(cat "$RIG_TMP/rc"): $(cat "$RIG_TMP/err")"
[ "$(grep -c '^hello ' "$RIG_TMP/out")" = 3 ] || fail "environment stop: output $(cat "$RIG_TMP/out")"
no_job_left "environment stop"
echo "ok environment stop"
