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
# A launcher killed by the test leaves its attach file.
rig_cleanup "find /tmp -maxdepth 1 -name '.qvx.*.attach.cfg' -user '$RIG_USER' -delete"
printf '%s\n' node2 node1 node2 >"$RIG_TMP/h3"
printf '%s\n' node1 node2 node3 node4 node5 node6 node7 node8 node9 node10 >"$RIG_TMP/h10"
ENVS=(MP_JOBDSUFFIX=t15 MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")

# A task that records its pid once it runs, prints a line and ends with 0.
script hello 'echo $$ >"'"$JOB"'/ran.$MP_CHILD"; echo "hello $MP_CHILD"'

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
# The tasks stop and stay stopped until SIGCONT; with MP_S_NOCLDSTOP the
# daemons find the stops without stop notifications.
# The complete attach file of the test user's job of COUNT tasks ($AF),
# written after $RIG_TMP/job.start.
attach_found() {
  local f
  AF=
  for f in /tmp/.qvx.*.attach.cfg; do
    [ -f "$f" ] && [ "$f" -nt "$RIG_TMP/job.start" ] && [ "$(stat -c %U "$f")" = "$RIG_USER" ] &&
      [ "$(sed -n 2p "$f")" = "$1 ;" ] && AF=$f && return 0
  done
  return 1
}
all_stopped() { local p; for p in $pids; do [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = T ] || return 1; done; }
for variant in MP_S_DEFAULT=1 MP_S_NOCLDSTOP=1; do
  rm -f "$JOB"/ran.*
  touch "$RIG_TMP/job.start"
  sleep 0.01
  (
    rc=0
    runuser -u "$RIG_USER" -- env "${ENVS[@]}" "MP_HOSTFILE=$RIG_TMP/h3" _MP_DBG_STOPTASK=1 "$variant" \
      timeout -k 5 90 "$JOBRUN" ./hello -procs 3 </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
    echo "$rc" >"$RIG_TMP/rc"
  ) &
  JPID=$!
  wait_for 30 attach_found 3 || fail "environment stop ($variant): no attach file: $(cat "$RIG_TMP/err")"
  pids=$(attach_pids "$AF")
  [ "$(echo "$pids" | wc -l)" = 3 ] || fail "environment stop ($variant): attach file $(cat "$AF")"
  wait_for 20 all_stopped || fail "environment stop ($variant): tasks not stopped: $(for p in $pids; do cat /proc/$p/stat; done)"
  sleep 0.5  # a task that was not stopped would have run by now
  [ -z "$(ls "$JOB"/ran.* 2>/dev/null)" ] || fail "environment stop ($variant): a task ran before it was continued"
  for p in $pids; do kill -CONT "$p"; done
  wait "$JPID"
  [ "$(cat "$RIG_TMP/rc")" = 0 ] || fail "environment stop ($variant): status $(cat "$RIG_TMP/rc"): $(cat "$RIG_TMP/err")"
  [ "$(grep -c '^hello ' "$RIG_TMP/out")" = 3 ] || fail "environment stop ($variant): output $(cat "$RIG_TMP/out")"
  no_job_left "environment stop ($variant)"
done
echo "ok environment stop"

# ---- the gdb driver --------------------------------------------------------------
# The attaching gdb runs as the job user unless the machine forbids it; then
# the driver asks this script, as root, to attach.
ATTACH_VIA=
scope=$(cat /proc/sys/kernel/yama/ptrace_scope 2>/dev/null || echo 0)
if [ "$scope" != 0 ]; then
  ATTACH_VIA=$JOB/attach
  mkdir "$ATTACH_VIA" && chown "$RIG_USER" "$ATTACH_VIA"
fi
attach_server() {
  [ -n "$ATTACH_VIA" ] || return 0
  (
    wait_for 120 test -s "$ATTACH_VIA/request" || exit 0
    gdb -nx -batch -p "$(cat "$ATTACH_VIA/request")" -ex 'p/x $pc' -ex bt -ex detach >"$ATTACH_VIA/done.tmp" 2>&1 || true
    chmod 0644 "$ATTACH_VIA/done.tmp" && mv "$ATTACH_VIA/done.tmp" "$ATTACH_VIA/done"
  ) &
}

# drive STOP_STEPS FINDINGS [jobrun arguments]: jobrun under the driver, as
# the job user; RC is gdb's status.
drive() {
  local steps=$1 findings=$2
  shift 2
  rm -f "$JOB"/ran.* "$findings"
  [ -z "$ATTACH_VIA" ] || rm -f "$ATTACH_VIA"/*
  attach_server
  RC=0
  runuser -u "$RIG_USER" -- env "${ENVS[@]}" "MP_HOSTFILE=${HOSTS:-$RIG_TMP/h3}" "DRIVE_OUT=$findings" \
    "${DRIVE_ENV[@]}" "DRIVE_STOP_STEPS=$steps" "DRIVE_RAN_GLOB=$JOB/ran.*" "DRIVE_ATTACH_VIA=$ATTACH_VIA" \
    timeout -k 5 120 gdb -nx -batch -x "$DRIVE" --args "$JOBRUN" "$@" \
    </dev/null >"$RIG_TMP/gdb.out" 2>"$RIG_TMP/gdb.err" || RC=$?
  [ -s "$findings" ] || fail "driver: no findings (status $RC): $(tail -c 3000 "$RIG_TMP/gdb.out" "$RIG_TMP/gdb.err")"
}

# Reads a value of the findings: jq-like PATH in Python syntax.
finding() { python3 -c 'import json,sys; f=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }

F=$JOB/findings.json
DRIVE_ENV=()
drive all "$F" ./hello -procs 3
[ "$(finding "$F" 'f["exit_code"]')" = 0 ] || fail "driver: jobrun status $(finding "$F" 'f["exit_code"]'): $(tail -c 2000 "$RIG_TMP/gdb.out")"
[ "$(grep -c '^hello ' "$RIG_TMP/gdb.out")" = 3 ] || fail "driver: job output $(cat "$RIG_TMP/gdb.out")"
[ "$(finding "$F" '[e["event"] for e in f["events"]]')" = "[1, 2]" ] || fail "driver: events $(cat "$F")"
E='f["events"][1]'
[ "$(finding "$F" "$E[\"count\"]")" = 3 ] && [ "$(finding "$F" "$E[\"pids_valid\"]")" = 1 ] ||
  fail "driver: tables $(cat "$F")"
[ "$(finding "$F" "''.join($E[\"states\"])")" = TTT ] || fail "driver: task states at event 2: $(cat "$F")"
[ "$(finding "$F" "$E[\"ran_before\"]")" = "[]" ] || fail "driver: a task ran before event 2: $(cat "$F")"
# The tables' pids are the attach file's and the tasks' own.
file_pids=$(finding "$F" "' '.join(l.split()[4] for l in $E[\"attach_file\"].splitlines()[2:])")
table_pids=$(finding "$F" "' '.join(map(str, $E[\"pids\"]))")
real_pids=$(cat "$JOB/ran.0" "$JOB/ran.1" "$JOB/ran.2" | tr '\n' ' ' | sed 's/ $//')
[ "$file_pids" = "$table_pids" ] && [ "$table_pids" = "$real_pids" ] ||
  fail "driver: pids: tables $table_pids, attach file $file_pids, tasks $real_pids"
# Each task's own node: the host list is node2 node1 node2.
[ "$(finding "$F" "' '.join($E[\"hosts\"])")" = "127.0.2.2 127.0.2.1 127.0.2.2" ] ||
  fail "driver: hosts $(finding "$F" "$E[\"hosts\"]")"
# The attached gdb found the task in the program loader, before main.
finding "$F" "$E[\"attach_gdb\"]" >"$RIG_TMP/attach.txt"
mapping=$(finding "$F" "$E[\"attach_pc_mapping\"]")
case "$mapping" in */ld-linux*|*/ld-*.so*) ;; *) fail "driver: task not in the loader ($mapping): $(cat "$RIG_TMP/attach.txt")" ;; esac
! grep -qE '(^| )main ' "$RIG_TMP/attach.txt" || fail "driver: the task reached main: $(cat "$RIG_TMP/attach.txt")"
no_job_left "driver"

echo "ok driver"

# Two job steps: the first starts stopped, the second not.
printf '%s\n' ./hello ./hello >"$JOB/cmds"
chmod 0644 "$JOB/cmds"
drive 1 "$F" -procs 3 -newjob yes -cmdfile "$JOB/cmds"
[ "$(finding "$F" '[(e["event"], e["step"]) for e in f["events"]]')" = "[(1, 1), (2, 1), (1, 2)]" ] ||
  fail "two steps: events $(cat "$F")"
[ "$(finding "$F" 'f["exit_code"]')" = 0 ] && [ "$(grep -c '^hello ' "$RIG_TMP/gdb.out")" = 6 ] ||
  fail "two steps: status $(finding "$F" 'f["exit_code"]'), output $(cat "$RIG_TMP/gdb.out")"
no_job_left "two steps"
echo "ok two steps"

# ---- a tree ------------------------------------------------------------------
# Two levels over 10 nodes: the tasks of the second level are stopped too
# before jobrun reaches its second stop point.
HOSTS=$RIG_TMP/h10
DRIVE_ENV=(MP_I_HOPS=2)
drive all "$F" ./hello -procs 10
unset HOSTS
DRIVE_ENV=()
[ "$(finding "$F" '[e["event"] for e in f["events"]]')" = "[1, 2]" ] || fail "tree: events $(cat "$F")"
[ "$(finding "$F" "''.join(f['events'][1]['states'])")" = TTTTTTTTTT ] || fail "tree: task states $(cat "$F")"
[ "$(finding "$F" "f['events'][1]['ran_before']")" = "[]" ] || fail "tree: a task ran before event 2"
[ "$(finding "$F" 'f["exit_code"]')" = 0 ] && [ "$(grep -c '^hello ' "$RIG_TMP/gdb.out")" = 10 ] ||
  fail "tree: status $(finding "$F" 'f["exit_code"]'), output $(cat "$RIG_TMP/gdb.out")"
no_job_left "tree"
echo "ok tree"

# ---- failures ---------------------------------------------------------------------
# job_bg [NAME=VALUE...] -- ARGS...: jobrun as the test user in the background;
# JPID, and its status in $RIG_TMP/rc once it ends.
job_bg() {
  local envs=("${ENVS[@]}")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  rm -f "$RIG_TMP/rc" "$JOB"/ran.*
  (
    rc=0
    runuser -u "$RIG_USER" -- env "${envs[@]}" timeout -k 5 90 "$JOBRUN" "$@" \
      </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
    echo "$rc" >"$RIG_TMP/rc"
  ) &
  JPID=$!
}

# A missing program: the task's messages, 999 ends its daemon, jobrun fails.
spawner_stop all
RIG_ADDR=0.0.0.0 spawner_start all 16138 "$JOBD"
job_bg "MP_HOSTFILE=$RIG_TMP/h3" _MP_DBG_STOPTASK=1 -- ./nosuch -procs 1
wait "$JPID"
rc=$(cat "$RIG_TMP/rc")
[ "$rc" != 0 ] && [ "$rc" != 124 ] && [ "$rc" != 137 ] || fail "missing program: status $rc: $(cat "$RIG_TMP/err")"
grep -q 'The program ./nosuch could not be started, errno = 2' "$RIG_TMP/err" &&
  grep -q 'execvp error: No such file or directory' "$RIG_TMP/err" ||
  fail "missing program: messages $(cat "$RIG_TMP/err")"
daemons_ended "missing program"
for child in $(spawner_children all); do
  [ "$(spawner_status all "$child")" = "exit 255" ] || fail "missing program: daemon $child: $(spawner_status all "$child")"
done
no_job_left "missing program"
echo "ok missing program"

# jobrun killed while the tasks are stopped: every daemon ends its tasks.
spawner_stop all
RIG_ADDR=0.0.0.0 spawner_start all 16138 "$JOBD"
touch "$RIG_TMP/job.start"
sleep 0.01
job_bg "MP_HOSTFILE=$RIG_TMP/h3" _MP_DBG_STOPTASK=1 -- ./hello -procs 3
wait_for 30 attach_found 3 || fail "killed launcher: no attach file: $(cat "$RIG_TMP/err")"
pids=$(attach_pids "$AF")
wait_for 20 all_stopped || fail "killed launcher: tasks not stopped"
pkill -KILL -u "$RIG_USER" -x jobrun
wait "$JPID" || true
no_job_left "killed launcher"
daemons_ended "killed launcher"
[ -z "$(ls "$JOB"/ran.* 2>/dev/null)" ] || fail "killed launcher: a task ran"
echo "ok killed launcher"

# An interrupt of jobrun reaches the stopped tasks, which end for real.
touch "$RIG_TMP/job.start"
sleep 0.01
job_bg "MP_HOSTFILE=$RIG_TMP/h3" _MP_DBG_STOPTASK=1 -- ./hello -procs 3
wait_for 30 attach_found 3 || fail "interrupt: no attach file: $(cat "$RIG_TMP/err")"
pids=$(attach_pids "$AF")
wait_for 20 all_stopped || fail "interrupt: tasks not stopped"
pkill -INT -u "$RIG_USER" -x jobrun
wait_for 30 test -s "$RIG_TMP/rc" || fail "interrupt: jobrun did not end: $(cat "$RIG_TMP/err")"
wait "$JPID" || true
[ "$(cat "$RIG_TMP/rc")" != 0 ] || fail "interrupt: jobrun reported success"
no_job_left "interrupt"
daemons_ended "interrupt"
echo "ok interrupt"
spawner_stop all

# A node whose daemon never reports its tasks stopped: jobrun gives up after
# MP_TIMEOUT with status 1 and the real daemon ends its stopped tasks.  The
# fake daemon records what it gets; without a stop there is no 50 and no 49.
printf '%s\n' node2 node1 >"$RIG_TMP/h2"
RIG_ADDR=127.0.2.1 spawner_start one 16139 "$JOBD"
fake() {
  rm -f "$RIG_TMP/fd.ready"*
  timeout 60 python3 "$FAKE_DAEMON" "$1" 127.0.2.2 16139 "$RIG_TMP/fd.ready" &
  FD=$!
  wait_for 10 test -s "$RIG_TMP/fd.ready" || fail "fake daemon $1 did not start"
}
frames() { tr '\n' ' ' <"$RIG_TMP/fd.ready.frames" 2>/dev/null || true; }
# A daemon that answers with other frames (a heartbeat, a stop report in
# another task's name) has not answered either: each frame is reported.
for mode in deaf chatty; do
  fake "$mode"
  start=$SECONDS
  job_bg MP_JOBDSUFFIX=t16 "MP_HOSTFILE=$RIG_TMP/h2" MP_TIMEOUT=2 _MP_DBG_STOPTASK=1 -- ./hello -procs 2
  wait "$JPID"
  took=$((SECONDS - start))
  wait "$FD" || true
  [ "$(cat "$RIG_TMP/rc")" = 1 ] || fail "$mode daemon: status $(cat "$RIG_TMP/rc"): $(cat "$RIG_TMP/err")"
  [ "$took" -ge 2 ] && [ "$took" -le 10 ] || fail "$mode daemon: jobrun took $took s"
  grep -q '4163-630  Timed out waiting for the daemons of a 2-task job' "$RIG_TMP/err" &&
    grep -q '4163-623  task 0 on node2' "$RIG_TMP/err" && ! grep -q '4163-623  task 1 on node1' "$RIG_TMP/err" ||
    fail "$mode daemon: time-out report $(cat "$RIG_TMP/err")"
  if [ "$mode" = chatty ]; then
    grep -q '4163-622  Unexpected message from 0, type 34' "$RIG_TMP/err" &&
      grep -q '4163-622  Unexpected message from 1, type 49' "$RIG_TMP/err" ||
      fail "$mode daemon: the other frames were not reported: $(cat "$RIG_TMP/err")"
  fi
  case " $(frames)" in *" 45 "*"25 "*"50 "*) ;; *) fail "$mode daemon: frames received: $(frames)" ;; esac
  SPAWNER_STATUS_all=$SPAWNER_STATUS_one
  for child in $(spawner_children one); do
    spawner_status one "$child" >/dev/null || fail "$mode daemon: daemon $child did not end"
  done
  no_job_left "$mode daemon"
  [ -z "$(ls "$JOB"/ran.* 2>/dev/null)" ] || fail "$mode daemon: a task ran"
  echo "ok $mode daemon"
done

fake record
printf '%s\n' node2 >"$RIG_TMP/h1"
job_bg MP_JOBDSUFFIX=t16 "MP_HOSTFILE=$RIG_TMP/h1" MP_TIMEOUT=10 -- ./hello -procs 1
wait "$JPID"
wait "$FD" || true
case " $(frames)" in *" 46 "*"25 "*) ;; *) fail "no stop: frames received: $(frames)" ;; esac
case " $(frames)" in *" 45 "* | *" 50 "*) fail "no stop: stop frames sent: $(frames)" ;; esac
echo "ok no stop"
echo ok
