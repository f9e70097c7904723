#!/usr/bin/env bash
# Job steps on real daemons: the command line, task creation and the task
# set-up.  Daemons run as root through the spawner; the job belongs to the
# test user.  Each task is pm_test_task, which writes what it sees (identity,
# directory, environment, limits, descriptors) into a file.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
rig_tmpdir
START_BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
# The job's directory and program, where the test user may work.
JOB=$RIG_TMP/job
mkdir "$JOB"
cp "$PM_BUILD_DIR/tests/rig/task/pm_test_task" "$JOB/"
chmod 0755 "$JOB" "$JOB/pm_test_task"
chown "$RIG_USER" "$JOB"
TASK=$JOB/pm_test_task
UID_T=$(id -u "$RIG_USER")
# Limits the daemons inherit: the tasks get the stack soft limit times 1024
# and a core limit of 1073740800 in place of 0.
ulimit -H -s unlimited
ulimit -S -s 8192
ulimit -H -c unlimited
ulimit -S -c 0

JOBID=$((7000 + $$ % 1000))
rig_cleanup "rm -f /tmp/zeruv.$JOBID.* /tmp/zeruv.$((JOBID + 1)).* /tmp/zeruv.$((JOBID + 2)).* /tmp/zeruv.$((JOBID + 3)).*"

# block FILE JOBID [pm_start_block options]: a start block for the test user.
block() {
  local file=$1 jobid=$2
  shift 2
  "$START_BLOCK" -u "$RIG_USER" -H node1 -j "$jobid" -d "$JOB" -e PATH=/usr/bin:/bin -e "NLSPATH=$NLSPATH" -e "LANG=$LANG" \
    -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e MP_PULSE=0 "$@" >"$file"
}

# launcher NAME HOSTADDR PORT DEST BLOCK STEP...: runs the fake launcher in
# the background (frames into $RIG_TMP/NAME.frames), its pid in LPID_NAME.
launcher() {
  local name=$1 addr=$2 port=$3 dest=$4 blockfile=$5
  shift 5
  "$FAKE_LAUNCHER" -h "$addr" -p "$port" -l 127.0.2.1 -b "$blockfile" -d "$dest" -t 20 "$@" \
    >"$RIG_TMP/$name.frames" 2>"$RIG_TMP/$name.err" &
  printf -v "LPID_$name" '%s' "$!"
}
launcher_wait() {
  local var=LPID_$1 rc=0
  wait "${!var}" || rc=$?
  [ "$rc" = 0 ] || fail "$1: fake launcher ended with $rc: $(cat "$RIG_TMP/$1.err" "$RIG_TMP/$1.frames")"
}
frames() { cat "$RIG_TMP/$1.frames"; }
port_of() { local v=SPAWNER_PORT_$1; echo "${!v}"; }

# check_report TASK COMMON: the task's report file shows the job's user,
# directory, environment, limits and only its own descriptors.
check_report() {
  local t=$1 common=$2 jobid=$3 f=$JOB/r.$1
  [ -f "$f" ] || fail "task $t wrote no report"
  grep -q "^uid=$UID_T gid=[0-9]* groups=.*jobtestg" "$f" || fail "task $t identity: $(head -n 1 "$f")"
  grep -qx "cwd=$JOB" "$f" || fail "task $t directory: $(grep cwd= "$f")"
  grep -qx "MP_CHILD=$t" "$f" || fail "task $t: MP_CHILD wrong"
  grep -qx "MP_COMMON_TASKS=$common" "$f" || fail "task $t: $(grep MP_COMMON_TASKS "$f")"
  grep -qx "MP_PARTITION=$jobid" "$f" || fail "task $t: $(grep MP_PARTITION "$f")"
  grep -qx "MP_TE=v$t" "$f" || fail "task $t: TASK_ENV item missing: $(grep MP_TE "$f" || true)"
  grep -qx "limit stack 8589934592 unlimited" "$f" || fail "task $t: $(grep 'limit stack' "$f")"
  grep -qx "limit core 1073740800 unlimited" "$f" || fail "task $t: $(grep 'limit core' "$f")"
  check_task_descriptors "$f" "$t"
}

# --- four tasks on two nodes --------------------------------------------------
RIG_ADDR=127.0.2.1 spawner_start a 0 "$JOBD"
RIG_ADDR=127.0.2.2 spawner_start b 0 "$JOBD"
block "$RIG_TMP/a.block" "$JOBID" -n 4 -m 2 -t '1!2:0:1' -E '0:1 MP_TE=v0 1:1 MP_TE=v1'
block "$RIG_TMP/b.block" "$JOBID" -n 4 -m 2 -t '1!2:2:3' -E '2:1 MP_TE=v2 3:1 MP_TE=v3'
cmd="$TASK report $JOB/r.%t"
launcher a 127.0.2.1 "$(port_of a)" 0 "$RIG_TMP/a.block" expect:3 "send:13:0:$cmd\\0" send:46:0: expect:35 expect:35 send:25:0: eof
launcher b 127.0.2.2 "$(port_of b)" 2 "$RIG_TMP/b.block" expect:3 "send:13:2:$cmd\\0" send:46:2: expect:35 expect:35 send:25:2: eof
launcher_wait a
launcher_wait b
for n in a b; do
  daemon=$(spawner_first_child "$n")
  [ "$(spawner_status "$n" "$daemon")" = "exit 0" ] || fail "daemon $n: $(spawner_status "$n" "$daemon")"
  # Attach data per task: task id, pid, the (root) daemon's pid, the command.
  [ "$(frames "$n" | grep -c '^35 ')" = 2 ] || fail "$n: attach data: $(frames "$n")"
  frames "$n" | grep '^35 ' | while read -r _ src _ _ payload; do
    [[ $payload =~ ^$src\\n[0-9]+\\n$daemon\\n${cmd//./\\.}\\n\\0$ ]] || fail "$n: attach data of task $src: $payload"
  done
done
for t in 0 1 2 3; do
  grep -q "^1 $t -1 [0-9]* 0\\\\0\$" "$RIG_TMP/$([ $t -lt 2 ] && echo a || echo b).frames" || fail "task $t: no exit code 0"
done
check_report 0 1:1 "$JOBID"
check_report 1 1:0 "$JOBID"
check_report 2 1:3 "$JOBID"
check_report 3 1:2 "$JOBID"
spawner_stop a
spawner_stop b

# --- a program that cannot be executed: messages on its standard error, -127 --
RIG_ADDR=127.0.2.1 spawner_start c 0 "$JOBD"
block "$RIG_TMP/c.block" $((JOBID + 1)) -n 1 -t '1!1:0'
launcher c 127.0.2.1 "$(port_of c)" 0 "$RIG_TMP/c.block" expect:3 "send:13:0:$JOB/no-such-program x\\0" send:46:0: \
  expect:35 send:25:0: eof
launcher_wait c
frames c | grep -q '^1 0 -1 [0-9]* -127\\0$' || fail "exec failure not reported as -127: $(frames c)"
frames c | grep '^21 0 ' | grep -q '4163-725' || fail "no message 657 on the task's standard error: $(frames c)"
frames c | grep '^21 0 ' | grep -q '4163-619  execvp error: No such file' || fail "no message 551: $(frames c)"

# --- a stopped start whose launcher goes away before the go-ahead -------------
# The task, traced and stopped at its exec, is ended with the daemon.
launcher d 127.0.2.1 "$(port_of c)" 0 "$RIG_TMP/c.block" expect:3 "send:13:0:$TASK\\0" send:45:0: expect:35 shutdown eof
launcher_wait d
frames d | grep -q '^35 ' || fail "stopped start created no task: $(frames d)"
wait_for 15 sh -c "! pgrep -u '$RIG_USER' -f '^$TASK' >/dev/null" || fail "stopped task left: $(pgrep -a -u "$RIG_USER" -f "^$TASK")"
spawner_stop c

# --- a multiple-program step: one line per task, in any order -----------------
RIG_ADDR=127.0.2.1 spawner_start m 0 "$JOBD"
block "$RIG_TMP/m.block" $((JOBID + 2)) -n 2 -t '1!2:0:1' -e MP_PGMMODEL=MPMD
launcher m 127.0.2.1 "$(port_of m)" 0 "$RIG_TMP/m.block" expect:3 \
  "send:13:0:TASKID 1 $TASK to $JOB/m.%t print one\\0" "send:13:0:TASKID 0 $TASK to $JOB/m.%t print zero\\0" \
  send:46:0: expect:35 expect:35 send:25:0: eof
launcher_wait m
[ "$(cat "$JOB/m.0" 2>/dev/null)" = zero ] || fail "MPMD task 0 wrote: $(cat "$JOB/m.0" 2>&1)"
[ "$(cat "$JOB/m.1" 2>/dev/null)" = one ] || fail "MPMD task 1 wrote: $(cat "$JOB/m.1" 2>&1)"
frames m | grep -q "^35 1 -1 [0-9]* 1\\\\n[0-9]*\\\\n[0-9]*\\\\n$TASK to $JOB/m.%t print one\\\\n" \
  || fail "MPMD attach data: $(frames m)"
spawner_stop m

# --- two job steps (NEWJOB): the second re-reads command and debugger choice --
RIG_ADDR=127.0.2.1 spawner_start n 0 "$JOBD"
block "$RIG_TMP/n.block" $((JOBID + 3)) -n 1 -t '1!1:0' -N 1
launcher n 127.0.2.1 "$(port_of n)" 0 "$RIG_TMP/n.block" expect:3 \
  "send:13:0:$TASK to $JOB/s1.%t print first\\0" send:46:0: expect:35 send:25:0: expect:1 \
  "send:13:0:$TASK to $JOB/s2.%t print second\\0" send:34:0: send:46:0: expect:35 send:25:0: expect:1 \
  send:18:0: eof
launcher_wait n
[ "$(cat "$JOB/s1.0" 2>/dev/null)" = first ] || fail "step 1 wrote: $(cat "$JOB/s1.0" 2>&1)"
[ "$(cat "$JOB/s2.0" 2>/dev/null)" = second ] || fail "step 2 wrote: $(cat "$JOB/s2.0" 2>&1)"
[ "$(frames n | grep -c '^35 0 ')" = 2 ] || fail "two steps: $(frames n)"
[ "$(frames n | grep '^35 0 ' | cut -d' ' -f5 | sort -u | wc -l)" = 2 ] || fail "one process for both steps"
daemon=$(spawner_first_child n)
[ "$(spawner_status n "$daemon")" = "exit 255" ] || fail "daemon after SSM_JOBD_EXIT: $(spawner_status n "$daemon")"
spawner_stop n
echo ok
