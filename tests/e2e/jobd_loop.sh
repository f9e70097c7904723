#!/usr/bin/env bash
# The daemon's loop cannot be blocked: a stopped launcher with chatty tasks
# does not stop a SIGTERM to a daemon, a task that never reads its input
# does not hold up the others, nor one that never reads its control pipe,
# input larger than the launcher reads at once reaches every task whole,
# tasks failing on two nodes lose no output while the launcher is slow to
# read, a task signalled during its set-up acts on the signal, and the
# daemon's termination never reaches a process group whose leader it
# already reaped (pid cycling).
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir
RIG_ADDR=127.0.2.1 spawner_start n1 16130 "$JOBD"
RIG_ADDR=127.0.2.2 spawner_start n2 16130 "$JOBD"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
printf '%s\n' node1 node1 >"$RIG_TMP/h11"

# job [NAME=VALUE...] -- ARGS...: jobrun as the test user on the t7 daemons
# (standard input from $IN); status in $RC.
job() {
  local envs=(MP_JOBDSUFFIX=t7 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" LANG=C)
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  RC=0
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" <"${IN:-/dev/null}" >"$RIG_TMP/out" 2>"$RIG_TMP/err" || RC=$?
}
# tasks_of PID: the tasks a daemon forked.
tasks_of() { pgrep -P "$1" || true; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# --- the launcher stopped, four tasks writing without pause: SIGTERM to a
# --- daemon ends it and its tasks within seconds ------------------------------------
script chatty 'exec yes "task $MP_CHILD says something to fill the pipes"'
job -- ./chatty -procs 4 &
jobpid=$!
wait_for 20 bash -c "[ \$(pgrep -u $RIG_USER -f '^/bin/sh $JOB/chatty|^yes task' | wc -l) -ge 4 ]" || fail "chatty: not started"
launcher=$(pgrep -u "$RIG_USER" -x jobrun | head -n 1)
kill -STOP "$launcher"
rig_cleanup "kill -CONT $launcher 2>/dev/null || true"
daemon=$(spawner_children n2 | tail -n 1)
tasks=$(tasks_of "$daemon")
[ -n "$tasks" ] || fail "chatty: the daemon on node2 has no tasks"
# blocked PID: the task waits for room in its output pipe (the daemon, whose
# queue to the stopped launcher is full, no longer reads it).
blocked() { grep -q pipe_write "/proc/$1/wchan" 2>/dev/null; }
for t in $tasks; do wait_for 30 blocked "$t" || fail "chatty: task $t never waited for its pipe"; done
kill -TERM "$daemon"
wait_for 10 gone "$daemon" || fail "chatty: the daemon ignored SIGTERM while its launcher was stopped"
for t in $tasks; do wait_for 5 gone "$t" || fail "chatty: task $t survived its daemon"; done
kill -CONT "$launcher"
kill -TERM "$launcher" 2>/dev/null || true
wait "$jobpid" || true

# --- a task that never reads its input: the others get all 10 MiB, and the
# --- job ends when the input ends ----------------------------------------------------
head -c $((10 * 1024 * 1024)) /dev/zero | tr '\0' 'x' >"$RIG_TMP/input"
chmod 0644 "$RIG_TMP/input"
script deaf 'if [ "$MP_CHILD" = 0 ]; then sleep 3; exit 0; fi; wc -c'
IN=$RIG_TMP/input job -- ./deaf -procs 4
[ "$RC" = 0 ] || fail "deaf task: status $RC: $(head -c 2000 "$RIG_TMP/err")"
[ "$(grep -c '^10485760$' "$RIG_TMP/out")" = 3 ] || fail "deaf task: the others got: $(cat "$RIG_TMP/out")"

# --- input larger than one read of the launcher reaches every task whole and in order ---
seq 1 200000 >"$JOB/lines"
chmod 0644 "$JOB/lines"
script same 'cmp - "'"$JOB"'/lines" && echo "task $MP_CHILD same"'
IN=$JOB/lines job -- ./same -procs 4
[ "$RC" = 0 ] || fail "large input: status $RC: $(head -c 2000 "$RIG_TMP/err")"
[ "$(grep -c '^task [0-3] same$' "$RIG_TMP/out")" = 4 ] || fail "large input: $(cat "$RIG_TMP/out")"

# --- tasks failing on two nodes while the launcher does not read: when they have
# --- ended, their daemons keep what the launcher has not read yet until it has, so
# --- every line reaches the user and no connection counts as lost (161, 162) ------------
# (A small send buffer keeps most of the output in the daemons.)
script failing 'echo $$ >"'"$JOB"'/pid.$MP_CHILD"; while [ ! -e "'"$JOB"'/go" ]; do sleep 0.05; done
seq 1 80000 | sed "s/^/task $MP_CHILD line /"; exit 1'
rm -f "$JOB"/pid.* "$JOB/go" "$RIG_TMP/rc"
(
  job MP_SNDBUF=65536 -- ./failing -procs 4
  echo "$RC" >"$RIG_TMP/rc"
) &
jobpid=$!
running() {
  local n=0 f
  for f in "$JOB"/pid.*; do [ -e "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null && n=$((n + 1)); done
  [ "$n" = "$1" ]
}
wait_for 20 running 4 || fail "failing tasks: not started: $(cat "$RIG_TMP/err")"
launcher=$(pgrep -u "$RIG_USER" -x jobrun | head -n 1)
daemons="$(spawner_children n1 | tail -n 1) $(spawner_children n2 | tail -n 1)"
kill -STOP "$launcher"
touch "$JOB/go"
wait_for 30 running 0 || { kill -CONT "$launcher"; fail "failing tasks: the tasks did not end"; }
# The daemons once gave up on a launcher that had not read their output 2 s
# after their end; 3 s later they still wait for it.
sleep 3
for d in $daemons; do
  kill -0 "$d" 2>/dev/null || { kill -CONT "$launcher"; fail "failing tasks: daemon $d ended before the launcher had read it"; }
done
kill -CONT "$launcher"
wait "$jobpid" || true
RC=$(cat "$RIG_TMP/rc")
[ "$RC" = 1 ] || fail "failing tasks: status $RC: $(head -c 2000 "$RIG_TMP/err")"
for t in 0 1 2 3; do
  n=$(grep -c "^task $t line " "$RIG_TMP/out" || true)
  [ "$n" = 80000 ] || fail "failing tasks: task $t: $n of 80000 lines: $(head -c 2000 "$RIG_TMP/err")"
done
! grep -q -e '4163-160' -e '4163-161' "$RIG_TMP/err" || fail "failing tasks: a connection counted as lost: $(cat "$RIG_TMP/err")"

# --- a task that stops reading its control pipe: the answers to its 4000 requests
# --- wait in its daemon, and the other task's output still flows -------------------------
for _ in $(seq 4000); do printf 'send 5 -1 12 '; done >"$JOB/requests"
script flood 'if [ "$MP_CHILD" = 0 ]; then "'"$TASK"'" $(cat "'"$JOB"'/requests"); touch "'"$JOB"'/flooded"; exec sleep 600; fi
while [ ! -e "'"$JOB"'/flooded" ]; do sleep 0.1; done; echo "task 1 after the flood"; exec sleep 600'
job MP_HOSTFILE="$RIG_TMP/h11" -- ./flood -procs 2 &
jobpid=$!
wait_for 60 grep -q '^task 1 after the flood$' "$RIG_TMP/out" ||
  fail "control pipe: the daemon froze: $(head -c 2000 "$RIG_TMP/err")"
kill -TERM "$(pgrep -u "$RIG_USER" -x jobrun | head -n 1)" || true
wait "$jobpid" || true

# --- pid cycling: a process of another user that takes the process id (and
# --- group id) of a task the daemon reaped is not signalled by the daemon's end --------
script early 'if [ "$MP_CHILD" = 0 ]; then echo "pid $$"; exit 0; fi; exec sleep 60'
job MP_HOSTFILE="$RIG_TMP/h11" -- ./early -procs 2 &
jobpid=$!
wait_for 20 grep -q '^pid ' "$RIG_TMP/out" || fail "pid cycling: task 0 did not start"
reaped=$(sed -n 's/^pid //p' "$RIG_TMP/out")
wait_for 10 gone "$reaped" || fail "pid cycling: task 0 still runs"
daemon=$(spawner_children n1 | tail -n 1)
victim=""
for _ in $(seq 200); do
  echo $((reaped - 1)) >/proc/sys/kernel/ns_last_pid
  (exec setpriv --reuid=nobody --regid=nogroup --clear-groups setsid sleep 60) &
  if [ "$!" = "$reaped" ]; then victim=$!; break; fi
  kill "$!" 2>/dev/null || true
done
if [ -z "$victim" ]; then
  echo "note: could not take process id $reaped; pid cycling case not run"
else
  rig_cleanup "kill -KILL $victim 2>/dev/null || true"
  sleep 0.2
  [ "$(ps -o pgid= -p "$victim" | tr -d ' ')" = "$reaped" ] || fail "pid cycling: the stand-in does not lead its group"
  kill -TERM "$daemon"
  wait_for 10 gone "$daemon" || fail "pid cycling: the daemon did not end"
  kill -0 "$victim" 2>/dev/null || fail "pid cycling: the daemon's termination reached another user's process group"
fi
wait "$jobpid" || true

# --- SIGTERM to a task during its set-up (made slow by a busy network-services
# --- library) ends that task at once --------------------------------------------------
source "$PM_SOURCE_DIR/tests/rig/fabricd.sh"
FABRICD_LIB=$(sed -n 's/^#define PM_FABRICD_LIB "\(.*\)"$/\1/p' "$PM_BUILD_DIR/generated/pm_paths.h")
if [ -n "$FABRICD_LIB" ] && [ ! -e "$FABRICD_LIB" ]; then
  fabricd_install
  fabricd_control "busy get_devtype 60"
  RIG_ADDR=127.0.2.3 spawner_start slow 16130 /usr/bin/env MP_S_FABRICD_RETRY_PAUSE=1000000 "$JOBD"
  printf '%s\n' node3 >"$RIG_TMP/h3"
  start=$SECONDS
  job MP_HOSTFILE="$RIG_TMP/h3" MP_DEVNUM=7 -- /bin/true -procs 1 &
  jobpid=$!
  wait_for 20 bash -c "[ -n \"\$(pgrep -P \$(tail -n 1 <(sed -n 's/^pm_spawner: started //p' '$RIG_TMP/spawner-slow.err')) 2>/dev/null)\" ]" ||
    fail "slow set-up: no task"
  daemon=$(spawner_children slow | tail -n 1)
  task=$(tasks_of "$daemon")
  kill -TERM "$task"
  wait_for 10 gone "$task" || fail "slow set-up: the task ignored SIGTERM during its set-up"
  wait "$jobpid" || true
  [ $((SECONDS - start)) -lt 30 ] || fail "slow set-up: the job took $((SECONDS - start)) s"
else
  echo "note: a network-services library is installed at $FABRICD_LIB; slow set-up case not run"
fi
echo ok
