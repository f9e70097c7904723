#!/usr/bin/env bash
# Priority adjustment through real daemons: jobrun as the test user, root
# daemons through the spawner, four tasks on two nodes that report their
# pids.  The daemon starts one cadence per node for a job with a class the
# class file allows, feeds it the other pids, starts none for a later step,
# refuses a missing file or record per report, and hands over only pids of
# the task's own process group; cadence gets a clean environment and only
# its pipes.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir
CLASSES=/etc/jobrun.priority
CADENCE_AT=$(sed -n 's/^PM_CADENCE:[A-Z]*=//p' "$PM_BUILD_DIR/CMakeCache.txt")
keep_fixed_file "$CLASSES"
keep_fixed_file "$CADENCE_AT"
"$NODE_SETUP" --cadence "$PM_BUILD_DIR"
[ "$(stat -c '%U %a' "$CADENCE_AT")" = "root 755" ] || fail "installed cadence: $(stat -c '%U %a' "$CADENCE_AT")"

RIG_ADDR=0.0.0.0 spawner_start all 16130 "$JOBD"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
rig_cleanup "pkill -KILL -u '$RIG_USER' -x sleep || true"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
LOGS=$RIG_TMP/logs
mkdir "$LOGS"
chown "$RIG_USER" "$LOGS"

classes() {
  printf '%b' "$1" >"$CLASSES"
  chmod 0644 "$CLASSES"
}
# job [NAME=VALUE...] -- ARGS...: jobrun as the test user on the t7 daemons,
# with their logs in $LOGS (in their default place with DEFAULT_LOG set);
# output in $OUT and $ERR, status in $RC.
job() {
  local envs=(MP_JOBDSUFFIX=t7 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" LANG=C
    MP_JOBDLOG=yes)
  [ -n "${DEFAULT_LOG:-}" ] || envs+=("MP_JOBDLOG_DIR=$LOGS")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  rm -f "$LOGS"/*
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" </dev/null >"$OUT" 2>"$ERR" || RC=$?
  echo "$RC" >"$RIG_TMP/rc"
}
# Waits for the job started in the background as $jp; its status in $RC.
job_wait() {
  wait "$jp" || true
  RC=$(cat "$RIG_TMP/rc")
}
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 2000 "$ERR")"; }
# The cadence processes started by a daemon.
cadences() {
  local p
  for p in $(pgrep -x cadence); do
    [ "$(cat "/proc/$(ps -o ppid= -p "$p" | tr -d ' ')/comm" 2>/dev/null)" = jobd ] && echo "$p"
  done
  true
}
two_cadences() { [ "$(cadences | wc -l)" = 2 ]; }
four_tasks() { [ "$(pgrep -u "$RIG_USER" -f "^$TASK pid" | wc -l)" = 4 ]; }
daemon_logs() { cat "$LOGS"/* 2>/dev/null || true; }
policy() { chrt -p "$1" 2>/dev/null | sed -n 's/.*policy: //p'; }

# --- MP_PRIORITY unset: reports only set the pids -------------------------------------
classes '* fast 10 0 50 1\n'
job -- "$TASK" pid %p sleep 1500 -procs 4 &
jp=$!
wait_for 20 four_tasks || fail "unset: tasks did not start"
sleep 0.5
[ -z "$(cadences)" ] || fail "unset: cadence started: $(cadences)"
job_wait
expect_rc 0 "unset"
[ "$(daemon_logs | grep -c 'parent: SSM_CHILD_PID: ')" = 4 ] || fail "unset: reports: $(daemon_logs | grep SSM_CHILD_PID)"
daemon_logs | grep -q 'priority fork' && fail "unset: a start was logged"

# --- a class with a record: one cadence per node, all four tasks switch ----------------
job MP_PRIORITY=fast MP_PRIORITY_LOG=yes LD_LIBRARY_PATH=/nonexistent -- "$TASK" pid %p sleep 4000 -procs 4 &
jp=$!
wait_for 20 two_cadences || fail "class: cadences: $(cadences)"
wait_for 20 four_tasks || fail "class: tasks did not start"
mapfile -t tasks < <(pgrep -u "$RIG_USER" -f "^$TASK pid")
mapfile -t cads < <(cadences)
for c in "${cads[@]}"; do
  env_of=$(tr '\0' '\n' <"/proc/$c/environ")
  grep -q '^LD_' <<<"$env_of" && fail "cadence $c has LD_ settings: $env_of"
  names=$(sed 's/=.*//' <<<"$env_of" | sort | tr '\n' ' ')
  [ "$names" = "LANG MP_PIPE_IN_PRI MP_PIPE_OUT_PRI MP_PRIORITY_LOG PATH " ] || fail "cadence $c environment: $names"
  # Inherited: /dev/null on 0-2 and the two pipe ends; its own: the log and
  # the two ends of one signal pipe.
  fds=$(for f in /proc/"$c"/fd/*; do echo "${f##*/} $(readlink "$f")"; done | sort -n)
  first=$(head -n 5 <<<"$fds" | sed 's/pipe:.*/pipe/' | tr '\n' ',')
  [ "$first" = "0 /dev/null,1 /dev/null,2 /dev/null,3 pipe,4 pipe," ] || fail "cadence $c descriptors: $fds"
  own=$(tail -n +6 <<<"$fds" | cut -d' ' -f2 | sort | uniq -c | sed 's/^ *//' | tr '\n' ',')
  [[ $own =~ ^1\ /tmp/cadence\.$c\.log,2\ pipe:\[[0-9]+\],$ ]] || fail "cadence $c descriptors: $fds"
  [ "$(stat -c %U "/proc/$c")" = root ] || fail "cadence $c does not run as root"
done
seen=$RIG_TMP/seen
: >"$seen"
end=$((SECONDS + 2))
while [ "$SECONDS" -le "$end" ]; do
  for p in "${tasks[@]}"; do echo "$p $(policy "$p")" >>"$seen"; done
  sleep 0.05
done
for p in "${tasks[@]}"; do
  grep -qx "$p SCHED_RR" "$seen" && grep -qx "$p SCHED_OTHER" "$seen" || fail "task $p did not switch: $(grep "^$p " "$seen" | sort | uniq -c)"
done
job_wait
expect_rc 0 "class"
[ "$(daemon_logs | grep -c 'priority fork completed')" = 2 ] || fail "class: starts: $(daemon_logs | grep -c 'priority fork')"
for c in "${cads[@]}"; do
  log=/tmp/cadence.$c.log
  rig_cleanup "rm -f '$log'"
  # The job's end reaches the adjuster as the end of its pipe (code 18), or,
  # when a pass finds a task already gone first, as the end after that
  # cycle (code 0).
  wait_for 10 grep -qE '^in do_exit code=(18|0)$' "$log" || fail "cadence $c log: $(cat "$log" 2>&1)"
  if grep -q '^in do_exit code=18$' "$log"; then
    grep -q 'EOF from jobd' "$log" || fail "cadence $c log: no end of file"
  else
    grep -q 'sched_getparam(pid = [0-9]*) failed' "$log" || fail "cadence $c log: ended 0 with every task there"
  fi
  [ "$(stat -c '%U %a' "$log")" = "$RIG_USER 600" ] || fail "cadence $c log: $(stat -c '%U %a' "$log")"
done

# --- the default log (on descriptor 3, where the adjuster's pipe end goes)
# names the start, with the pid of the task that reported first -------------
stamp=$RIG_TMP/stamp
touch "$stamp"
DEFAULT_LOG=1 job MP_PRIORITY=fast -- "$TASK" pid %p sleep 300 -procs 4
expect_rc 0 "default log"
mapfile -t dlogs < <(find /tmp -maxdepth 1 -name 'zeruv.*' -user "$RIG_USER" -newer "$stamp")
for l in "${dlogs[@]}"; do rig_cleanup "rm -f '$l'"; done
[ "${#dlogs[@]}" = 2 ] || fail "default log: logs: ${dlogs[*]}"
for l in "${dlogs[@]}"; do
  first=$(sed -n 's/^parent: SSM_CHILD_PID: //p' "$l" | head -n 1)
  [ -n "$first" ] && grep -qx "invoking priority adjustment for class fast, pid $first" "$l" ||
    fail "default log $l: $(grep -i 'priority\|SSM_CHILD_PID' "$l")"
done

# --- two job steps: the second starts no second cadence -------------------------------
# The tasks of the second step, forked once cadence runs, do not hold its
# pipe: they have as many descriptors as those of the first.
printf '%s\n' "$TASK pid %p to $JOB/fds1.%t fds sleep 300" "$TASK pid %p to $JOB/fds2.%t fds" >"$JOB/steps"
chmod 0644 "$JOB/steps"
job MP_PRIORITY=fast MP_NEWJOB=yes "MP_CMDFILE=$JOB/steps" -- -procs 4
expect_rc 0 "two steps"
[ "$(daemon_logs | grep -c 'priority fork completed')" = 2 ] || fail "two steps: starts: $(daemon_logs | grep -c 'priority fork')"
for t in 0 1 2 3; do
  [ "$(wc -l <"$JOB/fds2.$t")" = "$(wc -l <"$JOB/fds1.$t")" ] ||
    fail "two steps: task $t descriptors: $(cat "$JOB/fds1.$t") / $(cat "$JOB/fds2.$t")"
done

# --- refusals, per report (a task lingers, so that its report is read while
# its process is there: the pid of a task that has ended counts for nothing) --------
rm -f "$CLASSES"
job MP_PRIORITY=10:0:50:1 -- "$TASK" pid %p sleep 300 -procs 4
expect_rc 0 "no class file"
[ "$(grep -c '4163-259' "$ERR")" = 4 ] || fail "no class file: $(cat "$ERR")"
classes 'nobody fast 10 0 50 1\n* slow 10 0 50 1\n'
job MP_PRIORITY=fast -- "$TASK" pid %p sleep 300 -procs 4
expect_rc 0 "no record"
[ "$(grep -c '4163-260' "$ERR")" = 4 ] || fail "no record: $(cat "$ERR")"
[ -z "$(cadences)" ] || fail "a refused start left cadence: $(cadences)"
classes "$RIG_USER fast 10 0 50 1\n"
job MP_PRIORITY=fast -- "$TASK" pid %p sleep 300 -procs 4
expect_rc 0 "user record"
daemon_logs | grep -q "Found record for user $RIG_USER class fast" || fail "user record not logged"

# --- a cadence that ends by itself is logged; the job goes on --------------------------
classes '* top 99 0 50 1\n'
job MP_PRIORITY=top -- "$TASK" pid %p sleep 500 pid %p -procs 4
expect_rc 0 "cadence ends at once"
[ "$(daemon_logs | grep -c 'exit status from priority daemon is 7$')" = 2 ] ||
  fail "cadence's end not logged: $(daemon_logs | grep -i 'priority' | tail -n 5)"
# A cadence that cannot be executed: message 254 once per node.
rm -f "$CADENCE_AT"
job MP_PRIORITY=top -- "$TASK" pid %p sleep 500 -procs 4
expect_rc 0 "no cadence program"
[ "$(grep -c '4163-253' "$ERR")" = 2 ] || fail "no cadence program: $(cat "$ERR")"
"$NODE_SETUP" --cadence "$PM_BUILD_DIR"

# --- a pid outside the task's process group is neither fed nor signalled ----------------
classes '* fast 10 0 100 1\n'
setpriv --reuid="$RIG_USER" --regid="$RIG_USER" --clear-groups sleep 60 &
outside=$!
job MP_PRIORITY=fast -- "$TASK" pid "$outside" pid %p sleep 1500 -procs 4 &
jp=$!
wait_for 20 two_cadences || fail "outside: cadences: $(cadences)"
for _ in $(seq 10); do
  [ "$(policy "$outside")" = SCHED_OTHER ] || fail "the outside process was raised"
  sleep 0.1
done
job_wait
expect_rc 0 "outside"
[ "$(daemon_logs | grep -c "SSM_CHILD_PID <$outside> of task .* not a process of the task")" = 4 ] ||
  fail "outside: $(daemon_logs | grep SSM_CHILD_PID)"
kill "$outside"
for p in 0 1; do
  job MP_PRIORITY=fast -- "$TASK" pid "$p" -procs 4
  expect_rc 0 "pid $p"
  [ "$(daemon_logs | grep -c "SSM_CHILD_PID <$p> of task .* not a process of the task")" = 4 ] || fail "pid $p accepted"
done
echo "jobd priority: all cases passed"
