#!/usr/bin/env bash
# Faults during real jobs: a daemon or jobrun killed, a silent launcher, a
# full log file system, flooding tasks with a
# slow reader, and hostile frames to a daemon and to jobrun.  Every case ends
# within a bounded time and leaves no process of the job behind.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
FAKE_DAEMON=$PM_SOURCE_DIR/tests/rig/fake_daemon/fake_daemon.py
START_BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
job_dir

# One spawner for every node address on the service of suffix t10.
RIG_ADDR=0.0.0.0 spawner_start all 16133 "$JOBD"
rig_cleanup "rm -f /tmp/zeruv.* 2>/dev/null"
rig_cleanup "pkill -KILL -u '$RIG_USER' -f '$JOB/' || true"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
printf '%s\n' node1 node2 node3 node4 node5 node6 node7 node8 node9 node10 >"$RIG_TMP/h10"
printf '%s\n' node5 >"$RIG_TMP/h5"

# A task that records its pid and lingers.
script linger 'echo $$ >"'"$JOB"'/pid.$MP_CHILD"; echo up; exec sleep 600'

# job_bg [NAME=VALUE...] -- ARGS...: jobrun as the test user in the
# background (standard output to $OUT unless OUTCMD names a reader).
job_bg() {
  local envs=(MP_JOBDSUFFIX=t10 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err
  rm -f "$RIG_TMP/rc" "$JOB"/pid.*
  (
    rc=0
    runuser -u "$RIG_USER" -- env "${envs[@]}" timeout -k 5 90 "$JOBRUN" "$@" </dev/null >"$OUT" 2>"$ERR" || rc=$?
    echo "$rc" >"$RIG_TMP/rc"
  ) &
  BGPID=$!
  started() { pgrep -u "$RIG_USER" -f "^$JOBRUN " >/dev/null || test -s "$RIG_TMP/rc"; }
  wait_for 10 started || fail "jobrun did not start"
  JPID=$(pgrep -u "$RIG_USER" -f "^$JOBRUN " | head -n 1 || true)
}
job_end() {
  wait_for "$1" test -s "$RIG_TMP/rc" || fail "$2: jobrun did not end within $1 s: $(tail -c 2000 "$ERR")"
  wait "$BGPID" || true
  RC=$(cat "$RIG_TMP/rc")
}
job() {
  job_bg "$@"
  job_end 60 "job $*"
}
tasks_up() { [ "$(ls "$JOB"/pid.* 2>/dev/null | wc -l)" = "$1" ]; }
live() { ps -u "$RIG_USER" -o stat=,args= | awk '$1 !~ /^Z/' | grep -F -e "$JOB/" -e "sleep 600" -e "$JOBRUN" || true; }
none_left() { [ -z "$(live)" ]; }
no_job_left() { wait_for 15 none_left || fail "$1: processes left: $(live)"; }
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(tail -c 2000 "$ERR")"; }
daemon_of() { ps -o ppid= -p "$(cat "$JOB/pid.$1")" | tr -d ' '; }

# --- a daemon killed with SIGKILL mid-job: 255 promptly, nothing survives -------------
job_bg -- "$JOB/linger" -procs 4
wait_for 20 tasks_up 4 || fail "daemon kill: tasks did not start: $(cat "$ERR")"
kill -KILL "$(daemon_of 2)"
start=$SECONDS
job_end 20 "daemon kill"
expect_rc 255 "daemon kill"
[ $((SECONDS - start)) -lt 10 ] || fail "daemon kill: jobrun took $((SECONDS - start)) s"
no_job_left "daemon kill"

# --- a second-level daemon of a tree killed with SIGKILL: the branch is lost ------------
# Its parent daemon reports the child's tasks that never ended and ends, so
# jobrun counts the whole branch: 255 promptly, nothing survives anywhere.
# A second-level daemon is one whose connection on the service port comes
# from another daemon.
second_level() {
  ss -tnpH state established | awk '
    { own = ($0 ~ /"jobd"/) ? "jobd" : "other"; split($0, a, "pid="); split(a[2], b, ",")
      loc[NR] = $3; peer[NR] = $4; pid[NR] = b[1]; by_end[$3] = own }
    END { for (i = 1; i <= NR; i++) if (loc[i] ~ /:16133$/ && by_end[peer[i]] == "jobd") print pid[i] }' | sort -u
}
job_bg MP_I_HOPS=2 "MP_HOSTFILE=$RIG_TMP/h10" -- "$JOB/linger" -procs 10
wait_for 20 tasks_up 10 || fail "tree daemon kill: tasks did not start: $(cat "$ERR")"
d=$(second_level | head -n 1)
[ -n "$d" ] || fail "tree daemon kill: no second-level daemon found"
kill -KILL "$d"
start=$SECONDS
job_end 20 "tree daemon kill"
expect_rc 255 "tree daemon kill"
[ $((SECONDS - start)) -lt 10 ] || fail "tree daemon kill: jobrun took $((SECONDS - start)) s"
grep -q 'connection to the child daemon of task [0-9]* ended before' "$ERR" || fail "tree daemon kill: no report: $(cat "$ERR")"
no_job_left "tree daemon kill"

# --- a second-level daemon that stops reading: its parent daemon queues the input
# --- for it, and the input and output of the other tasks still flow ------------------------
# 40 MiB of input to four tasks on four nodes (a tree: two daemons on each
# level); the input is let in once one second-level daemon is stopped.
printf '%s\n' node1 node2 node3 node4 >"$RIG_TMP/h4n"
script count 'echo $$ >"'"$JOB"'/pid.$MP_CHILD"; echo "task $MP_CHILD read $(wc -c)"'
rm -f "$RIG_TMP/go" "$RIG_TMP/rc" "$JOB"/pid.*
(
  wait_for 30 test -e "$RIG_TMP/go" && head -c $((40 << 20)) /dev/zero
) | runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX=t10 MP_I_HOPS=2 "MP_HOSTFILE=$RIG_TMP/h4n" MP_S_SKIP_JOBDEXIT_SLEEP=1 \
  "NLSPATH=$NLSPATH" "LANG=$LANG" timeout -k 5 90 "$JOBRUN" "$JOB/count" -procs 4 >"$RIG_TMP/out" 2>"$RIG_TMP/err" &
BGPID=$!
wait_for 20 tasks_up 4 || fail "stopped child daemon: tasks did not start: $(cat "$RIG_TMP/err")"
d=$(second_level | head -n 1)
[ -n "$d" ] || fail "stopped child daemon: no second-level daemon found"
kill -STOP "$d"
rig_cleanup "kill -CONT $d 2>/dev/null || true"
touch "$RIG_TMP/go"
read_all() { [ "$(grep -c "^task [0-3] read $((40 << 20))\$" "$RIG_TMP/out")" = "$1" ]; }
wait_for 60 read_all 3 || fail "stopped child daemon: its parent froze: $(cat "$RIG_TMP/out") $(head -c 2000 "$RIG_TMP/err")"
kill -CONT "$d"
wait_for 60 read_all 4 || fail "stopped child daemon: its tasks did not get their input: $(cat "$RIG_TMP/out")"
wait "$BGPID" || fail "stopped child daemon: status $?: $(head -c 2000 "$RIG_TMP/err")"
no_job_left "stopped child daemon"

# --- jobrun killed with SIGKILL: every daemon ends its tasks and exits ------------------
job_bg -- "$JOB/linger" -procs 4
wait_for 20 tasks_up 4 || fail "jobrun kill: tasks did not start"
d0=$(daemon_of 0) d2=$(daemon_of 2)
kill -KILL "$JPID"
job_end 10 "jobrun kill"
no_job_left "jobrun kill"
wait_for 10 bash -c "! kill -0 $d0 2>/dev/null && ! kill -0 $d2 2>/dev/null" || fail "jobrun kill: daemons left"

# --- a silent launcher: the daemons give up on it and end their tasks -------------------
job_bg MP_PULSE=1 -- "$JOB/linger" -procs 4
wait_for 20 tasks_up 4 || fail "silent launcher: tasks did not start"
d0=$(daemon_of 0) d2=$(daemon_of 2)
kill -STOP "$JPID"
wait_for 30 bash -c "! kill -0 $d0 2>/dev/null && ! kill -0 $d2 2>/dev/null" || {
  kill -CONT "$JPID"
  fail "silent launcher: the daemons did not give up"
}
wait_for 10 bash -c "! pgrep -u '$RIG_USER' -f '^sleep 600' >/dev/null" || {
  kill -CONT "$JPID"
  fail "silent launcher: tasks left: $(live)"
}
kill -CONT "$JPID"
job_end 30 "silent launcher"
[ "$RC" != 0 ] || fail "silent launcher: jobrun reported success"
no_job_left "silent launcher"

# --- a full file system under the daemon log: one message 668, the job completes ----------
# One daemon; 16 KiB are left: room for the log of the start-up (about 4 KiB)
# when it moves there, so that the log runs out while the tasks write (each
# piece of output is logged).  Once out of space the log stays off, so the
# message comes once and not for every later line.
LOGFS=$RIG_TMP/logfs
mkdir "$LOGFS"
if mount -t tmpfs -o size=64k,mode=1777 tmpfs "$LOGFS" 2>/dev/null; then
  rig_cleanup "umount -l '$LOGFS' 2>/dev/null || true"
  head -c 49152 /dev/zero >"$LOGFS/fill" 2>/dev/null || true
  printf '%s\n' node1 node1 >"$RIG_TMP/h2"
  job MP_JOBDLOG=yes "MP_JOBDLOG_DIR=$LOGFS" "MP_HOSTFILE=$RIG_TMP/h2" MP_INFOLEVEL=2 -- "$TASK" out 20000 print done -procs 2
  expect_rc 0 "full log"
  [ "$(grep -c 'done$' "$OUT")" = 2 ] || fail "full log: output: $(tail -c 300 "$OUT")"
  ls "$LOGFS"/zeruv.* >/dev/null 2>&1 || fail "full log: the log did not move to the full file system"
  n=$(grep -c '4163-736' "$ERR" || true)
  [ "$n" = 1 ] || fail "full log: message 668 $n times, not once: $(tail -c 1000 "$ERR")"
else
  echo "note: tmpfs mount not allowed here; full-log case skipped"
fi

# --- flooding tasks and a slow reader: nothing lost, memory bounded ----------------------
# Tasks 0 and 2 write 8 MiB to standard output, 1 and 3 to standard error.
script flood 'if [ $((MP_CHILD % 2)) = 0 ]; then exec head -c 8388608 /dev/zero; else exec head -c 8388608 /dev/zero >&2; fi'
cat >"$RIG_TMP/slow.py" <<'EOF'
import os, sys, time
total = 0
while True:
    b = os.read(0, 4096)
    if not b:
        break
    total += len(b)
    time.sleep(0.0005)
open(sys.argv[1], "w").write(str(total))
EOF
mkfifo "$RIG_TMP/pipe"
chmod 0666 "$RIG_TMP/pipe"
python3 "$RIG_TMP/slow.py" "$RIG_TMP/count" <"$RIG_TMP/pipe" &
READER=$!
rig_cleanup "kill $READER 2>/dev/null || true"
(
  rc=0
  runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX=t10 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 \
    "NLSPATH=$NLSPATH" "LANG=$LANG" timeout -k 5 150 "$JOBRUN" "$JOB/flood" -procs 4 </dev/null >"$RIG_TMP/pipe" \
    2>"$RIG_TMP/floodErr" || rc=$?
  echo "$rc" >"$RIG_TMP/rc"
) &
BGPID=$!
hwm=0
rm -f "$RIG_TMP/rc"
until [ -s "$RIG_TMP/rc" ]; do
  p=$(pgrep -u "$RIG_USER" -f "^$JOBRUN $JOB/flood" | head -n 1 || true)
  if [ -n "$p" ]; then
    v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$p/status" 2>/dev/null || true)
    [ -n "$v" ] && [ "$v" -gt "$hwm" ] && hwm=$v
  fi
  sleep 0.2
  [ $SECONDS -lt 400 ] || fail "flood: no end"
done
wait "$BGPID" || true
wait "$READER" || true
RC=$(cat "$RIG_TMP/rc")
expect_rc 0 "flood"
[ "$(cat "$RIG_TMP/count")" = $((2 * 8388608)) ] || fail "flood: standard output has $(cat "$RIG_TMP/count") bytes"
[ "$(stat -c %s "$RIG_TMP/floodErr")" = $((2 * 8388608)) ] || fail "flood: standard error has $(stat -c %s "$RIG_TMP/floodErr") bytes"
[ "$hwm" -gt 0 ] && [ "$hwm" -lt 65536 ] || fail "flood: jobrun's peak memory $hwm kB"
no_job_left "flood"

# --- hostile frames to a real daemon, before and after authentication --------------------
# Raw bytes to the daemon port: garbage in place of a start block, a header
# claiming 2 GiB, and, after a good start block, garbage in place of the command.
"$START_BLOCK" -u "$RIG_USER" -H node1 -j 4711 -d "$JOB" -e PATH=/usr/bin:/bin -e "NLSPATH=$NLSPATH" -e "LANG=$LANG" \
  -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e MP_PULSE=0 -n 1 -t '1!1:0' >"$RIG_TMP/block"
cat >"$RIG_TMP/hostile.py" <<'EOF'
import socket, struct, sys
case, block = sys.argv[1], open(sys.argv[2], "rb").read()
c = socket.create_connection(("127.0.2.1", 16133), timeout=20, source_address=("127.0.2.1", 0))
def frame(t, src, dest, payload=b"", length=None):
    return struct.pack("<ihhh2x", 12 + len(payload) if length is None else length, t, src, dest) + payload
if case == "garbage":
    c.sendall(b"\xff" * 64)
elif case == "huge":
    c.sendall(frame(2, -1, 0, b"", length=0x7FFFFFFF) + b"x" * 100)
elif case == "short":
    c.sendall(frame(2, -1, 0, b"", length=5))
else:
    c.sendall(frame(2, -1, 0, block))
    h = c.recv(12)
    if case == "after-huge":
        c.sendall(frame(13, -1, 0, b"", length=0x7FFFFFF0))
    elif case == "after-short":
        c.sendall(frame(13, -1, 0, b"", length=3))
    else:
        c.sendall(frame(99, -1, 0, b"zz") + frame(13, -1, -77, b"x\0"))
c.shutdown(socket.SHUT_WR)
c.settimeout(20)
try:
    while c.recv(4096):
        pass
except Exception as e:
    print("no end:", e); sys.exit(3)
EOF
for case in garbage huge short after-huge after-short after-type; do
  n=$(spawner_children all | wc -l)
  timeout 30 python3 "$RIG_TMP/hostile.py" "$case" "$RIG_TMP/block" || fail "hostile $case: the daemon did not end the connection"
  wait_for 10 bash -c "[ \$(sed -n 's/^pm_spawner: started //p' '$RIG_TMP/spawner-all.err' | wc -l) -gt $n ]" || true
  d=$(spawner_children all | tail -n 1)
  st=$(spawner_status all "$d") || fail "hostile $case: daemon $d did not end"
  case $st in "exit "*) ;; *) fail "hostile $case: daemon ended by $st" ;; esac
done
no_job_left "hostile frames"

# --- hostile frames to jobrun from a fake daemon ---------------------------------------------
for mode in wrongtype hugelen shortlen badack runloop; do
  rm -f "$RIG_TMP/fd.ready"
  timeout 40 python3 "$FAKE_DAEMON" "$mode" 127.0.2.5 16135 "$RIG_TMP/fd.ready" &
  FD=$!
  wait_for 10 test -s "$RIG_TMP/fd.ready" || fail "fake daemon $mode did not start"
  job MP_JOBDSUFFIX=t12 "MP_HOSTFILE=$RIG_TMP/h5" MP_TIMEOUT=5 -- "$TASK" print x -procs 1
  wait "$FD" || true
  [ "$RC" != 0 ] || fail "fake daemon $mode: jobrun reported success"
  [ "$RC" -lt 128 ] || [ "$RC" = 255 ] || fail "fake daemon $mode: jobrun ended by a signal ($RC)"
  if [ "$mode" = runloop ]; then
    grep -qx hello "$OUT" || fail "fake daemon runloop: output lost: $(cat "$OUT")"
  fi
done
no_job_left "fake daemon"

# --- an interrupt while jobrun waits for attach data that never comes ------------------
# The interrupt is handled at once: its message, its forwarding to the daemon
# (SSM_SIG_NOACK, 27), and the wait gives up without its time-out.
rm -f "$RIG_TMP/fd.ready" "$RIG_TMP/fd.ready.held" "$RIG_TMP/fd.ready.frames"
timeout 60 python3 "$FAKE_DAEMON" noattach 127.0.2.5 16135 "$RIG_TMP/fd.ready" &
FD=$!
wait_for 10 test -s "$RIG_TMP/fd.ready" || fail "fake daemon noattach did not start"
job_bg MP_JOBDSUFFIX=t12 "MP_HOSTFILE=$RIG_TMP/h5" MP_TIMEOUT=60 MP_INFOLEVEL=2 -- "$TASK" print x -procs 1
wait_for 20 test -s "$RIG_TMP/fd.ready.held" || fail "attach wait: jobrun did not get there: $(cat "$ERR")"
kill -INT "$JPID"
job_end 10 "interrupt in the attach wait"
wait "$FD" || true
[ "$RC" != 0 ] || fail "attach wait: jobrun reported success after the interrupt"
grep -q '4163-029  jobrun received signal 2' "$ERR" || fail "attach wait: no message for the interrupt: $(cat "$ERR")"
[ "$(cat "$RIG_TMP/fd.ready.frames" 2>/dev/null)" = 27 ] || fail "attach wait: the interrupt was not passed on"

# --- a connection that breaks during the attach wait names the missing tasks ----------
rm -f "$RIG_TMP/fd.ready"
timeout 40 python3 "$FAKE_DAEMON" dropattach 127.0.2.5 16135 "$RIG_TMP/fd.ready" &
FD=$!
wait_for 10 test -s "$RIG_TMP/fd.ready" || fail "fake daemon dropattach did not start"
job MP_JOBDSUFFIX=t12 "MP_HOSTFILE=$RIG_TMP/h5" MP_TIMEOUT=60 -- "$TASK" print x -procs 1
wait "$FD" || true
[ "$RC" != 0 ] || fail "broken attach wait: jobrun reported success"
grep -q '4163-618' "$ERR" && grep -q '4163-623  task 0 on node5' "$ERR" ||
  fail "broken attach wait: the missing task is not named: $(cat "$ERR")"

# --- a daemon that stops in the middle of a frame, in a frame larger than a ---------------
# --- receive low-water mark can wait for, or after plain text --------------------------------
# jobrun goes on serving signals: the interrupt is passed on (27), SIGTERM
# with acknowledgement (4), the fourth interrupt after it kills the job and
# tells the daemon to exit (18), the fifth ends jobrun at once with 255.
# The plain text (12 bytes, the rest only once jobrun has passed the
# interrupt on) is shown as task 0's standard error.
for mode in halfframe bigframe plaintext; do
  rm -f "$RIG_TMP/fd.ready" "$RIG_TMP/fd.ready.held" "$RIG_TMP/fd.ready.frames"
  timeout 60 python3 "$FAKE_DAEMON" "$mode" 127.0.2.5 16135 "$RIG_TMP/fd.ready" &
  FD=$!
  wait_for 10 test -s "$RIG_TMP/fd.ready" || fail "fake daemon $mode did not start"
  job_bg MP_JOBDSUFFIX=t12 "MP_HOSTFILE=$RIG_TMP/h5" MP_INFOLEVEL=2 -- "$TASK" print x -procs 1
  wait_for 20 test -s "$RIG_TMP/fd.ready.held" || fail "$mode: jobrun did not get there: $(cat "$ERR")"
  frames() { tr '\n' ' ' <"$RIG_TMP/fd.ready.frames" 2>/dev/null || true; }
  kill -INT "$JPID"
  wait_for 10 grep -qx 27 "$RIG_TMP/fd.ready.frames" || fail "$mode: SIGINT not passed on: $(cat "$ERR")"
  kill -TERM "$JPID"
  wait_for 10 grep -qx 4 "$RIG_TMP/fd.ready.frames" || fail "$mode: SIGTERM not passed on: $(frames)"
  for _ in 1 2 3 4; do kill -INT "$JPID"; sleep 0.3; done
  wait_for 10 grep -qx 18 "$RIG_TMP/fd.ready.frames" || fail "$mode: no exit request after four interrupts: $(frames)"
  kill -INT "$JPID" 2>/dev/null || true
  job_end 10 "$mode"
  expect_rc 255 "$mode"
  wait "$FD" || true
  grep -q 'Partition manager received unexpected signal 9' "$ERR" || fail "$mode: no fatal text: $(cat "$ERR")"
  [ "$mode" != plaintext ] || grep -q 'plain text!! and the rest' "$ERR" || fail "plain text not shown: $(cat "$ERR")"
done

# The heartbeat watch goes on too: beside a real daemon that sends its
# pulses, the one stopped in the middle of a frame or after plain text is
# given up (message 792).
RIG_ADDR=127.0.2.1 spawner_start n1 16135 "$JOBD"
printf '%s\n' node1 node5 >"$RIG_TMP/h15"
for mode in halfframe plaintext; do
  rm -f "$RIG_TMP/fd.ready" "$RIG_TMP/fd.ready.held" "$RIG_TMP/fd.ready.frames"
  FAKE_TASK=1 timeout 60 python3 "$FAKE_DAEMON" "$mode" 127.0.2.5 16135 "$RIG_TMP/fd.ready" &
  FD=$!
  wait_for 10 test -s "$RIG_TMP/fd.ready" || fail "fake daemon $mode (task 1) did not start"
  job MP_JOBDSUFFIX=t12 "MP_HOSTFILE=$RIG_TMP/h15" MP_PULSE=1 -- "$TASK" sleep 60000 -procs 2
  wait "$FD" || true
  expect_rc 1 "$mode and heartbeat"
  grep -q '4163-909' "$ERR" || fail "$mode: the silent daemon was not given up: $(cat "$ERR")"
  no_job_left "$mode and heartbeat"
done

echo ok
