#!/usr/bin/env bash
# Command input of jobrun as the test user against real daemons: input that
# ends at once, commands and "quit" from standard input, multiple-program
# steps with empty lines (a task without a line is not live), an interrupt
# or termination at the "N:host> " prompt of a terminal, and a jobrun in
# the background of its terminal.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir

RIG_ADDR=0.0.0.0 spawner_start all 16128 "$JOBD"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
PTY=$PM_SOURCE_DIR/tests/rig/pty/pty_drive.py

# job [NAME=VALUE...] -- ARGS...: as in the other tests; standard input
# from $IN.  Output in $OUT and $ERR, status in $RC, seconds in $TOOK.
job() {
  local envs=(MP_JOBDSUFFIX=t5 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  local start=$SECONDS
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" <"${IN:-/dev/null}" >"$OUT" 2>"$ERR" || RC=$?
  TOOK=$((SECONDS - start))
}
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 2000 "$ERR")"; }
no_tasks_left() {
  wait_for 10 bash -c "! pgrep -u '$RIG_USER' -f '^$JOB/' >/dev/null" || fail "$1: tasks left: $(pgrep -a -u "$RIG_USER" -f "$JOB/")"
}
infile() { printf '%s\n' "$@" >"$JOB/in"; chmod 0644 "$JOB/in"; }

# --- the command input ends before any line: message 568 at ERROR, status 1 ------
for model in spmd mpmd; do
  job -- -procs 2 -pgmmodel "$model"
  expect_rc 1 "empty input ($model)"
  grep -q '^ERROR: 4163-636 .*status 2' "$ERR" || fail "empty input ($model): no message 568: $(cat "$ERR")"
done
# An input that ends partway through the tasks of a multiple-program step.
infile "$TASK print zero"
IN=$JOB/in job -- -procs 2 -pgmmodel mpmd
expect_rc 1 "input ends within a step"
no_tasks_left "input ends within a step"

# --- commands from standard input, then "quit" ----------------------------------
infile "$TASK print first exit 3" quit "$TASK print never"
IN=$JOB/in job MP_NEWJOB=yes MP_INFOLEVEL=2 -- -procs 2
expect_rc 3 "quit"
[ "$(grep -c '^first$' "$OUT"):$(grep -c never "$OUT")" = 2:0 ] || fail "quit: $(cat "$OUT")"
grep -q '^INFO: 4163-636 .*status 1' "$ERR" || fail "quit: no message 568: $(cat "$ERR")"

# --- multiple-program steps with empty lines --------------------------------------
# lines (one per task; "-" is an empty line) | the tasks that print.  Tasks 0
# and 1 run on node1, 2 and 3 on node2; in the last case node2's daemon has
# no live task at all.
while read -r lines want; do
  for l in ${lines//,/ }; do
    if [ "$l" = - ]; then echo; else echo "$TASK print task$l"; fi
  done >"$JOB/in"
  job "MP_CMDFILE=$JOB/in" -- -procs 4 -pgmmodel mpmd -labelio yes
  expect_rc 0 "mpmd $lines"
  got=$(sed -n 's/^ *\([0-9]*\):task\([0-9]*\)$/\1\2/p' "$OUT" | sort | tr '\n' ' ')
  [ "$got" = "$want " ] || fail "mpmd $lines: printed '$got', not '$want': $(cat "$OUT" "$ERR")"
  [ "$TOOK" -lt 20 ] || fail "mpmd $lines: took $TOOK s (a wait for a task without a line)"
  no_tasks_left "mpmd $lines"
done <<'CASES'
0,-,2,3   00 22 33
-,1,-,-   11
0,1,-,-   00 11
CASES

# --- an interrupt or a termination at the prompt of a terminal ------------------
# jobrun waits at "0:node1> "; the signal gets its message at once and the
# job, which has no task yet, ends with the status of an interrupted set-up.
for how in "send \\x03" "signal TERM"; do
  start=$SECONDS
  rc=0
  # shellcheck disable=SC2086
  python3 "$PTY" expect '0:node1> ' $how -- setpriv --reuid="$RIG_USER" --regid="$RIG_USER" --init-groups \
    env MP_JOBDSUFFIX=t5 MP_INFOLEVEL=2 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG" \
    "$JOBRUN" -procs 2 -pgmmodel mpmd >"$RIG_TMP/pty.out" 2>&1 || rc=$?
  [ "$rc" = 255 ] || fail "prompt, $how: status $rc: $(cat "$RIG_TMP/pty.out")"
  grep -q '4163-029' "$RIG_TMP/pty.out" || fail "prompt, $how: no message 30: $(cat "$RIG_TMP/pty.out")"
  [ $((SECONDS - start)) -lt 20 ] || fail "prompt, $how: took $((SECONDS - start)) s"
done
no_tasks_left "prompt"

# --- in the background of its terminal with input pending: no spinning ----------
# The terminal's input waits until jobrun is brought to the foreground; it
# then reaches both tasks.
script upcat 'echo up; exec cat'
res=$(python3 "$PM_SOURCE_DIR/tests/rig/pty/background.py" "$RIG_TMP/bg.out" -- \
  setpriv --reuid="$RIG_USER" --regid="$RIG_USER" --init-groups \
  env MP_JOBDSUFFIX=t5 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG" \
  "$JOBRUN" "$JOB/upcat" -procs 2)
cpu=${res#cpu_ms=}
cpu=${cpu%% *}
[ "${res##*status=}" = 0 ] || fail "background: $res: $(cat "$RIG_TMP/bg.out")"
[ "$cpu" -lt 500 ] || fail "background: jobrun used $cpu ms of processor time in 2 s"
[ "$(grep -c '^hello' "$RIG_TMP/bg.out")" = 2 ] || fail "background: input lost: $(cat "$RIG_TMP/bg.out")"
no_tasks_left "background"

echo ok
