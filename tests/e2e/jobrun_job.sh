#!/usr/bin/env bash
# Whole jobs: jobrun as the test user, real daemons as root through the
# spawner on the loopback node names.  Standard input reaches every task,
# output arrives whole, labelled and in the chosen order, the exit code
# follows the tasks, barriers and stop-all work, trees work end to end, and
# lost or silent daemons end the job without leaving tasks behind.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir

# Daemons: one spawner for every node address on the service of suffix t5,
# and one per node on the suffix t6 for the cases that stop or kill one.
RIG_ADDR=0.0.0.0 spawner_start all 16128 "$JOBD"
RIG_ADDR=127.0.2.1 spawner_start n1 16129 "$JOBD"
RIG_ADDR=127.0.2.2 spawner_start n2 16129 "$JOBD"
# Whatever a failed case left behind of this test's tasks (programs of its
# own job directory only).
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"

# hosts FILE NODE...: a host list, one line per task.
hosts() {
  local f=$1
  shift
  printf '%s\n' "$@" >"$f"
}
hosts "$RIG_TMP/h4" node1 node1 node2 node2
hosts "$RIG_TMP/h10" node1 node2 node3 node4 node5 node6 node7 node8 node9 node10


# job [NAME=VALUE...] -- ARGS...: jobrun as the test user on the t5 daemons
# (standard input from $IN, /dev/null by default); output in $OUT and $ERR,
# status in $RC, seconds in $TOOK.
job() {
  local envs=(MP_JOBDSUFFIX=t5 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  local start=$SECONDS
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" <"${IN:-/dev/null}" >"$OUT" 2>"$ERR" || RC=$?
  TOOK=$((SECONDS - start))
  echo "$RC $TOOK" >"$RIG_TMP/rc"
}
# The results of a job run in the background.
job_results() { read -r RC TOOK <"$RIG_TMP/rc"; }
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 2000 "$ERR")"; }
# started COUNT PATTERN: node2's spawner has started a daemon after COUNT
# and the job's 4 tasks (matching PATTERN) run.
started() {
  [ "$(spawner_children n2 | wc -l)" -gt "$1" ] && [ "$(pgrep -u "$RIG_USER" -f "^$2" | wc -l)" = 4 ]
}
no_tasks_left() {
  wait_for 10 bash -c "! pgrep -u '$RIG_USER' -f '^$JOB/' >/dev/null" || fail "$1: tasks left: $(pgrep -a -u "$RIG_USER" -f "$JOB/")"
}

job -- "$TASK" -procs 1
expect_rc 0 "one task"

# --- standard input to every task, labels, ordered output ----------------------
printf 'a\nb\n' >"$RIG_TMP/ab"
IN=$RIG_TMP/ab job -- cat -procs 4
expect_rc 0 "cat"
[ "$(sort "$OUT" | tr -d '\n')" = aaaabbbb ] || fail "cat: $(cat "$OUT")"
IN=$RIG_TMP/ab job -- cat -procs 4 -labelio yes
for t in 0 1 2 3; do
  [ "$(grep "^   $t:" "$OUT" | tr -d '\n')" = "   $t:a   $t:b" ] || fail "labels of task $t: $(cat "$OUT")"
done
[ "$(wc -l <"$OUT")" = 8 ] || fail "labelled cat: $(cat "$OUT")"
script slow 'sleep "0.$((3 - MP_CHILD))"; echo one; sleep 0.2; echo two'
job MP_STDOUTMODE=ordered -- ./slow -procs 4 -labelio yes
printf -v want '   %d:one\n   %d:two\n' 0 0 1 1 2 2 3 3
[ "$(cat "$OUT")" = "${want%$'\n'}" ] || fail "ordered: $(cat "$OUT")"
job -- ./slow -procs 4 -stdoutmode 2
[ "$(cat "$OUT")" = $'one\ntwo' ] || fail "task 2 only: $(cat "$OUT")"

# --- exit codes -----------------------------------------------------------------------
script code 'if [ "$MP_CHILD" = 2 ]; then exit "$1"; fi; exit 0'
script killer 'if [ "$MP_CHILD" = 1 ]; then kill -9 $$; fi; exec sleep 60'
while read -r want what args; do
  # shellcheck disable=SC2086
  job -- $args -procs 4
  expect_rc "$want" "$what"
done <<EOF
0   all-zero   ./code 0
3   exit-3     ./code 3
200 exit-200   ./code 200
1   exit-1     ./code 1
EOF
# Standard input that fails to read (a directory): message 584, the tasks
# run to their end, and the job is no success.
IN=/ job -- "$TASK" print ran -procs 4
expect_rc 1 "standard input error"
grep -q '4163-652  Reading standard input failed, errno = 21' "$ERR" || fail "standard input error: $(cat "$ERR")"
[ "$(grep -c '^ran$' "$OUT")" = 4 ] || fail "standard input error: output: $(cat "$OUT")"
job -- ./killer -procs 4
expect_rc 137 "SIGKILL"
[ "$TOOK" -lt 30 ] || fail "SIGKILL: the other tasks were not ended ($TOOK s)"
no_tasks_left "SIGKILL"

# --- a lost daemon with tasks that have not reported --------------------------------
# The tasks wait on standard input; the daemon of node2 is killed.
mkfifo "$RIG_TMP/fifo"
chmod 0644 "$RIG_TMP/fifo"
exec 7<>"$RIG_TMP/fifo"
before=$(spawner_children n2 | wc -l)
IN=$RIG_TMP/fifo job MP_JOBDSUFFIX=t6 -- "$TASK" echo -procs 4 &
jobpid=$!
wait_for 20 started "$before" "$TASK echo" || fail "lost daemon: the job did not start"
kill -KILL "$(spawner_children n2 | tail -n 1)"
wait "$jobpid" || true
exec 7>&-
job_results
expect_rc 255 "lost daemon"
[ "$TOOK" -lt 20 ] || fail "lost daemon: the job ended after $TOOK s"
grep -q '4163-161' "$ERR" || fail "lost daemon: no message 162: $(cat "$ERR")"
no_tasks_left "lost daemon"

# --- 64 MiB from each of 4 tasks, intact and in order ------------------------------
script big 'exec awk -v t="$MP_CHILD" "BEGIN { for (i = 0; i < 1300000; i++) printf \"%07d task %d abcdefghijklmnopqrstuvwxyz0123456789\\n\", i, t }"'
job -- ./big -procs 4 -labelio yes
expect_rc 0 "64 MiB"
for t in 0 1 2 3; do
  got=$(grep "^   $t:" "$OUT" | cut -c6- | md5sum)
  want=$(MP_CHILD=$t "$JOB/big" | md5sum)
  [ "$got" = "$want" ] || fail "64 MiB: task $t's stream differs"
done
[ "$(stat -c %s "$OUT")" -ge $((4 * 64 * 1024 * 1024)) ] || fail "64 MiB: only $(stat -c %s "$OUT") bytes"

# --- output just before the exit, and a last line without newline -------------------
job -- "$TASK" out 100000 print last -procs 4
expect_rc 0 "output before exit"
[ "$(grep -c 'x*last$' "$OUT")" = 4 ] || fail "output before exit: $(grep -c last "$OUT") last lines"
[ "$(tr -cd x <"$OUT" | wc -c)" = 400000 ] || fail "output before exit: bytes lost"
job -- "$TASK" print whole out 3 -procs 1
[ "$(cat "$OUT"; echo .)" = $'whole\nxxx.' ] || fail "last line without newline: $(od -c "$OUT")"

# --- the barrier passes only when every task reached it ---------------------------------
# Each task leaves a mark before the barrier (the last one after 0.9 s) and
# counts the marks after it.
script bar 'sleep "0.$((MP_CHILD * 3))"; : >"bar.$MP_CHILD"; ./pm_test_task barrier || exit 9; echo "saw $(ls bar.* | wc -l)"'
job -- ./bar -procs 4
expect_rc 0 "barrier"
[ "$(cat "$OUT")" = $'saw 4\nsaw 4\nsaw 4\nsaw 4' ] || fail "barrier: $(cat "$OUT")"

# --- stop-all ends every task with its value -------------------------------------------
script stop 'if [ "$MP_CHILD" = 1 ]; then exec ./pm_test_task sleep 300 stopall 5 sleep 60000; fi; exec sleep 60'
job -- ./stop -procs 4
expect_rc 5 "stop-all"
[ "$TOOK" -lt 30 ] || fail "stop-all took $TOOK s"
no_tasks_left "stop-all"

# --- a two-level tree of 10 daemons ------------------------------------------------------
script tree 'echo "task $MP_CHILD here"; [ "$MP_CHILD" = 7 ] && exit 4; exit 0'
job MP_I_HOPS=2 "MP_HOSTFILE=$RIG_TMP/h10" -- ./tree -procs 10 -labelio yes
expect_rc 4 "tree"
for t in 0 1 2 3 4 5 6 7 8 9; do
  grep -qx "$(printf '%4d:task %d here' "$t" "$t")" "$OUT" || fail "tree: no line of task $t: $(cat "$OUT")"
done
IN=$RIG_TMP/ab job MP_I_HOPS=2 "MP_HOSTFILE=$RIG_TMP/h10" -- cat -procs 10
[ "$(grep -c '^a$' "$OUT")" = 10 ] || fail "tree: standard input: $(cat "$OUT")"

# --- heartbeat: early-ending nodes are not given up; a silent daemon is ---------------
script uneven 'if [ "$MP_CHILD" -lt 2 ]; then exit 0; fi; sleep 5'
job MP_PULSE=1 -- ./uneven -procs 4
expect_rc 0 "uneven job"
grep -q '4163-909' "$ERR" && fail "uneven job: daemon given up: $(cat "$ERR")"
before=$(spawner_children n2 | wc -l)
job MP_PULSE=1 MP_JOBDSUFFIX=t6 -- "$TASK" sleep 60000 -procs 4 &
jobpid=$!
wait_for 20 started "$before" "$TASK sleep" || fail "silent daemon: the job did not start"
silent=$(spawner_children n2 | tail -n 1)
rig_cleanup "kill -CONT $silent 2>/dev/null || true"
kill -STOP "$silent"
start=$SECONDS
wait "$jobpid" || true
kill -CONT "$silent"
job_results
expect_rc 1 "silent daemon"
grep -q '4163-909' "$ERR" || fail "silent daemon: no message 792: $(cat "$ERR")"
[ $((SECONDS - start)) -lt 30 ] || fail "silent daemon: given up after $((SECONDS - start)) s"
no_tasks_left "silent daemon"

# --- two job steps: the job code is the highest step code --------------------------------
printf '%s\n' "$TASK print step1 exit 3" "$TASK print step2 exit 2" >"$JOB/steps"
chmod 0644 "$JOB/steps"
job MP_NEWJOB=yes "MP_CMDFILE=$JOB/steps" -- -procs 2
expect_rc 3 "two steps"
[ "$(grep -c '^step1$' "$OUT"):$(grep -c '^step2$' "$OUT")" = 2:2 ] || fail "two steps: $(cat "$OUT")"

echo ok
