#!/usr/bin/env bash
# Signals sent to jobrun during a real job: the interrupt ladder (SIGINT to
# the tasks, then SIGTERM with acknowledgement, then the kill), five quick
# interrupts, SIGQUIT after an interrupt, SIGTERM, SIGUSR1, SIGHUP, the stop
# and continue of the whole job, and an interrupt before the daemons answer.
# The five interrupts and SIGHUP end jobrun at once, its attach file removed.
# Daemons run as root through the spawner; jobrun runs as the test user.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir

# Daemons of node1 and node2 on the service of suffix t9; node3 answers the
# connection but never the start block.
RIG_ADDR=127.0.2.1 spawner_start n1 16132 "$JOBD"
RIG_ADDR=127.0.2.2 spawner_start n2 16132 "$JOBD"
rig_cleanup "rm -f /tmp/zeruv.* 2>/dev/null"
rig_cleanup "pkill -KILL -u '$RIG_USER' -f '$JOB/' || true"
printf '%s\n' node1 node2 >"$RIG_TMP/h2"
printf '%s\n' node1 node3 >"$RIG_TMP/h13"

# Each task says which signal it caught; it ignores SIGINT and SIGTERM.
script catch 'for s in INT TERM USR1; do trap "echo $s $MP_CHILD" $s; done
echo up $MP_CHILD
while :; do sleep 0.1; done'

# job_bg [NAME=VALUE...] -- ARGS...: jobrun as the test user in the
# background; JPID is jobrun's process id, its status goes to $RIG_TMP/rc.
job_bg() {
  local envs=(MP_JOBDSUFFIX=t9 MP_INFOLEVEL=2 "MP_HOSTFILE=$RIG_TMP/h2" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err
  rm -f "$RIG_TMP/rc"
  (
    rc=0
    runuser -u "$RIG_USER" -- env "${envs[@]}" timeout -k 5 60 "$JOBRUN" "$@" </dev/null >"$OUT" 2>"$ERR" || rc=$?
    echo "$rc" >"$RIG_TMP/rc"
  ) &
  BGPID=$!
  wait_for 10 pgrep -u "$RIG_USER" -f "^$JOBRUN $JOB/" >/dev/null || fail "jobrun did not start"
  JPID=$(pgrep -u "$RIG_USER" -f "^$JOBRUN $JOB/")
}
# job_end SECONDS: waits for the background job; RC is jobrun's status.
job_end() {
  wait_for "$1" test -s "$RIG_TMP/rc" || fail "jobrun did not end within $1 s: $(cat "$ERR")"
  wait "$BGPID" || true
  RC=$(cat "$RIG_TMP/rc")
}
lines() { grep -c "^$1 [01]\$" "$OUT" || true; }
saw() { [ "$(lines "$1")" -ge "$2" ]; }
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 2000 "$ERR")"; }
# Processes of this job that are still alive (zombies excluded): jobrun and
# the tasks name the job's directory.
live() { ps -u "$RIG_USER" -o stat=,args= | awk '$1 !~ /^Z/' | grep -F "$JOB/" || true; }
none_left() { [ -z "$(live)" ]; }
no_tasks_left() { wait_for 10 none_left || fail "$1: processes left: $(live)"; }
# state PID: the process state letter from /proc/PID/stat.
state() { sed 's/^.*) //' "/proc/$1/stat" | cut -c1; }
tasks_in_state() {
  local p n=0
  for p in $(pgrep -u "$RIG_USER" -f "^/bin/sh $JOB/$2"); do
    [ "$(state "$p")" = "$1" ] || return 1
    n=$((n + 1))
  done
  [ "$n" = 2 ]
}

# --- the interrupt ladder ---------------------------------------------------------
# 1st: SIGINT to every task; 2nd and 3rd: SIGTERM, each after the daemons
# acknowledged the one before; 4th: the tasks are killed, the daemons told
# to end, the job ends with 255 (its daemons are gone).
job_bg -- "$JOB/catch" -procs 2
wait_for 10 saw up 2 || fail "ladder: tasks did not start: $(cat "$ERR")"
kill -INT "$JPID"
wait_for 10 saw INT 2 || fail "ladder: SIGINT not passed on: $(cat "$OUT")"
[ "$(lines TERM)" = 0 ] || fail "ladder: the first interrupt sent SIGTERM"
grep -q '4163-029  jobrun received signal 2' "$ERR" || fail "ladder: no message 30: $(cat "$ERR")"
kill -INT "$JPID"
wait_for 10 saw TERM 2 || fail "ladder: second interrupt: $(cat "$OUT")"
kill -INT "$JPID"
wait_for 10 saw TERM 4 || grep -q '4163-626' "$ERR" || fail "ladder: third interrupt: $(cat "$OUT")"
kill -INT "$JPID"
job_end 20
[ "$RC" = 255 ] || [ "$RC" = 137 ] || fail "ladder: status $RC: $(cat "$ERR")"
grep -q 'Partition manager received unexpected signal 9' "$ERR" || fail "ladder: no fatal text: $(cat "$ERR")"
no_tasks_left "ladder"

# --- five quick interrupts: jobrun ends at once with 255 -----------------------------
job_bg -- "$JOB/catch" -procs 2
wait_for 10 saw up 2 || fail "five: tasks did not start"
# (Apart, since one signal that is still pending absorbs the next.)
for _ in 1 2 3 4 5; do
  kill -INT "$JPID" 2>/dev/null || true
  sleep 0.1
done
job_end 10
expect_rc 255 "five interrupts"
no_tasks_left "five interrupts"
[ ! -e "/tmp/.qvx.$JPID.attach.cfg" ] || fail "five interrupts: the attach file is left"

# --- SIGQUIT after an interrupt: 255 through the normal exit ---------------------------
job_bg -- "$JOB/catch" -procs 2
wait_for 10 saw up 2 || fail "quit: tasks did not start"
kill -INT "$JPID"
wait_for 10 saw INT 2 || fail "quit: SIGINT not passed on"
kill -QUIT "$JPID"
job_end 10
expect_rc 255 "SIGQUIT after SIGINT"
no_tasks_left "SIGQUIT after SIGINT"

# --- one interrupt to tasks that do not catch it: 128 + 2 ------------------------------
job_bg -- "$JOB/pm_test_task" print up sleep 60000 -procs 2
wait_for 10 grep -qc up "$OUT" || fail "interrupt: tasks did not start"
kill -INT "$JPID"
job_end 15
expect_rc 130 "one interrupt"
grep -q '4163-250  Task [01] was killed by a signal: Interrupt' "$ERR" || fail "interrupt: $(cat "$ERR")"
no_tasks_left "one interrupt"

# --- SIGTERM: acknowledged SIGTERM to the tasks, 128 + 15 --------------------------------
job_bg -- "$JOB/pm_test_task" print up sleep 60000 -procs 2
wait_for 10 grep -qc up "$OUT" || fail "SIGTERM: tasks did not start"
kill -TERM "$JPID"
job_end 15
expect_rc 143 "SIGTERM"
no_tasks_left "SIGTERM"

# --- SIGUSR1 is passed on without acknowledgement; the job goes on -----------------------
job_bg -- "$JOB/catch" -procs 2
wait_for 10 saw up 2 || fail "USR1: tasks did not start"
kill -USR1 "$JPID"
wait_for 10 saw USR1 2 || fail "USR1 not passed on: $(cat "$OUT")"
kill -USR1 "$JPID"
wait_for 10 saw USR1 4 || fail "second USR1 not passed on: $(cat "$OUT")"
kill -TERM "$JPID"
wait_for 10 saw TERM 2 || fail "USR1: SIGTERM afterwards: $(cat "$OUT")"
for _ in 1 2 3 4; do kill -INT "$JPID" 2>/dev/null || true; sleep 0.3; done
job_end 20
no_tasks_left "USR1"

# --- SIGHUP: the default action ends jobrun; the daemons end the tasks ------------------
job_bg -- "$JOB/catch" -procs 2
wait_for 10 saw up 2 || fail "HUP: tasks did not start"
[ -e "/tmp/.qvx.$JPID.attach.cfg" ] || fail "HUP: no attach file"
kill -HUP "$JPID"
job_end 10
expect_rc 129 "SIGHUP"
no_tasks_left "SIGHUP"
[ ! -e "/tmp/.qvx.$JPID.attach.cfg" ] || fail "SIGHUP: the attach file is left"

# --- stop and continue: the tasks stop first, then jobrun; SIGCONT continues all ----------
job_bg -- "$JOB/catch" -procs 2
wait_for 10 saw up 2 || fail "stop: tasks did not start"
kill -TSTP "$JPID"
wait_for 10 tasks_in_state T catch || fail "stop: the tasks are not stopped"
wait_for 10 bash -c "[ \"\$(sed 's/^.*) //' /proc/$JPID/stat | cut -c1)\" = T ]" || fail "stop: jobrun is not stopped"
grep -q '4163-113' "$ERR" || fail "stop: no message 114: $(cat "$ERR")"
grep -q '4163-660' "$ERR" || fail "stop: no message 592: $(cat "$ERR")"
kill -CONT "$JPID"
wait_for 10 tasks_in_state S catch || fail "continue: the tasks were not continued"
[ "$(state "$JPID")" != T ] || fail "continue: jobrun still stopped"
kill -USR1 "$JPID"
wait_for 10 saw USR1 2 || fail "continue: the job does not react: $(cat "$OUT")"
# A second stop works as the first.
kill -TSTP "$JPID"
wait_for 10 tasks_in_state T catch || fail "second stop: the tasks are not stopped"
kill -CONT "$JPID"
wait_for 10 tasks_in_state S catch || fail "second continue: the tasks were not continued"
for _ in 1 2 3 4; do kill -INT "$JPID" 2>/dev/null || true; sleep 0.3; done
job_end 20
no_tasks_left "stop"

# --- an interrupt before the daemons answer: the start-up gives up with 255 ---------------
# node3 accepts the connection and never answers the start block.
python3 - 127.0.2.3 16132 "$RIG_TMP/silent.ready" <<'EOF' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(8)
open(sys.argv[3], "w").write("1")
s.settimeout(60)
conns = []
try:
    while True:
        c, _ = s.accept(); conns.append(c)
except Exception:
    pass
EOF
SILENT=$!
rig_cleanup "kill $SILENT 2>/dev/null || true"
wait_for 10 test -s "$RIG_TMP/silent.ready" || fail "silent listener did not start"
job_bg "MP_HOSTFILE=$RIG_TMP/h13" MP_TIMEOUT=100 -- "$JOB/pm_test_task" print up -procs 2
sleep 1
kill -INT "$JPID"
job_end 10
expect_rc 255 "interrupt during the contact"
no_tasks_left "interrupt during the contact"

echo ok
