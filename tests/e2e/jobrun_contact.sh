#!/usr/bin/env bash
# Reaching the daemons: a first-level jobd contacts its child daemons on
# loopback nodes and every acknowledgement arrives; a child that cannot be
# reached ends the job visibly; a daemon started by the super-server
# acknowledges; and jobrun itself contacts 1, 3 and 10 daemons (two levels
# with MP_I_HOPS=2), each of which receives the block jobrun built.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
rig_tmpdir
[ -x "$JOBD" ] || fail "no jobd at $JOBD"
BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
JOBRUN=$PM_BUILD_DIR/jobrun
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
export MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_S_JOBD_RETRY_PAUSE=0
SUFFIX=t11  # service rur5t11
catalog="NLSPATH=$PM_BUILD_DIR/share/locale/%L/%N"
JOB=$((RANDOM % 10000 + 30000))
rig_cleanup "rm -f /tmp/zeruv.$JOB.* /tmp/zeruv.$((JOB + 1)).*"
ack_line='^3 0 -1 12 2\\n\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0$'
# An environment value with an inner newline and the text TASKS in it: the
# children must get the environment records exactly as the parent did.
marker=$'PM_MARK=a TASKS b\nTASKS 1!1:0'

addr_word() { printf '%x' $((($1 << 24) | (2 << 16) | 127)); }  # 127.0.2.N as the tree writes it
segment() {  # level id node below
  echo "$1!$2!$(addr_word "$3")!$4!1:$2*TASK_ENV $2:1 A=$2 "
}
# One spawner per node address, so that an address without one refuses.
for i in 1 2 3; do RIG_ADDR=127.0.2.$i spawner_start "n$i" "rur5$SUFFIX" "$JOBD"; done

# --- a two-level tree: node1 contacts node2 and node3 ------------------------
tasks="2!2!0+$(segment 1 0 1 2)+$(segment 2 1 2 0)+$(segment 2 2 3 0)"
"$BLOCK" -u "$RIG_USER" -j "$JOB" -l 1 -n 3 -m 3 -t "$tasks" -E - -e MP_S_SKIP_JOBDEXIT_SLEEP=1 \
  -e "$catalog" -e "LANG=$LANG" -e MP_JOBDSUFFIX=$SUFFIX -e "$marker" >"$RIG_TMP/tree"
rc=0
"$FAKE_LAUNCHER" -h 127.0.2.1 -p "rur5$SUFFIX" -b "$RIG_TMP/tree" -d 0 -t 30 expect:3 send:18:0: eof \
  >"$RIG_TMP/frames" 2>"$RIG_TMP/fl.err" || rc=$?
[ "$rc" = 0 ] || fail "tree: fake launcher ended with $rc: $(cat "$RIG_TMP/frames" "$RIG_TMP/fl.err")"
grep -q "$ack_line" "$RIG_TMP/frames" || fail "tree: no acknowledgement: $(cat "$RIG_TMP/frames")"
for i in 1 2 3; do
  child=$(spawner_first_child "n$i") || fail "tree: no daemon on node$i"
  [ -n "$(spawner_status "n$i" "$child")" ] || fail "tree: the daemon on node$i did not end"
  log=/tmp/zeruv.$JOB.$((i - 1))
  [ -f "$log" ] || fail "tree: no log of task $((i - 1))"
  grep -q "^task information parsed$" "$log" || fail "tree: task $((i - 1)) did not answer: $(cat "$log")"
  grep -q "^Task id for task 1 is $((i - 1)) $" "$log" || fail "tree: task $((i - 1)) serves the wrong task"
  grep -q "^env\[[0-9]*\] = PM_MARK=a TASKS b$" "$log" && grep -q "^TASKS 1!1:0$" "$log" ||
    fail "tree: task $((i - 1)) did not get the environment records"
done
grep -q "^Retrun from next pm_contact, rc=0$" "/tmp/zeruv.$JOB.0" || fail "tree: contact result not 0"
grep -qxF "TASKS argu=2!2!0+$(segment 2 1 2 0)." "/tmp/zeruv.$JOB.1" || fail "tree: node2's TASKS text"
rm -f /tmp/zeruv.$JOB.*

# --- a child that cannot be reached: reported, no answer, the job ends -------
tasks="2!2!0+$(segment 1 0 1 2)+$(segment 2 1 2 0)+$(segment 2 3 4 0)"  # nothing listens on node4
"$BLOCK" -u "$RIG_USER" -j "$((JOB + 1))" -n 4 -m 3 -t "$tasks" -E - -e MP_S_SKIP_JOBDEXIT_SLEEP=1 \
  -e "$catalog" -e "LANG=$LANG" -e MP_JOBDSUFFIX=$SUFFIX >"$RIG_TMP/tree-lost"
rc=0
"$FAKE_LAUNCHER" -h 127.0.2.1 -p "rur5$SUFFIX" -b "$RIG_TMP/tree-lost" -d 0 -t 30 eof \
  >"$RIG_TMP/frames" 2>"$RIG_TMP/fl.err" || rc=$?
[ "$rc" = 0 ] || fail "lost child: fake launcher ended with $rc: $(cat "$RIG_TMP/frames" "$RIG_TMP/fl.err")"
grep -q "^16 0 -1 [0-9]* ERROR: jobd on .* (task 0) could not start the daemons below it" "$RIG_TMP/frames" ||
  fail "lost child: no report: $(cat "$RIG_TMP/frames")"
! grep -q '^3 ' "$RIG_TMP/frames" || fail "lost child: acknowledged"
parent=$(spawner_children n1 | tail -n 1)
[ "$(spawner_status n1 "$parent")" = "exit 255" ] || fail "lost child: parent status $(spawner_status n1 "$parent")"
other=$(spawner_children n2 | tail -n 1)
[ -n "$(spawner_status n2 "$other")" ] || fail "lost child: the reached child did not end"
[ -z "$(ls /tmp/zeruv.$((JOB + 1)).* 2>/dev/null)" ] || fail "lost child: logs left behind"
for i in 1 2 3; do spawner_stop "n$i"; done

# --- a daemon started by the super-server acknowledges -----------------------
if command -v xinetd >/dev/null; then
  pid=$(cat /run/pm-xinetd.pid 2>/dev/null || true)
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then rig_cleanup "'$NODE_SETUP' --xinetd-stop"; fi
  rig_cleanup "'$NODE_SETUP' --xinetd-remove rur5x2"
  "$NODE_SETUP" --xinetd "$JOBD" rur5x2 MP_S_SKIP_JOBDEXIT_SLEEP=1 >/dev/null
  "$BLOCK" -u "$RIG_USER" -j "$JOB" -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e "$catalog" -e "LANG=$LANG" >"$RIG_TMP/one"
  for _ in $(seq 100); do
    rc=0
    "$FAKE_LAUNCHER" -p rur5x2 -b "$RIG_TMP/one" -t 20 expect:3 send:18:0: eof >"$RIG_TMP/frames" 2>"$RIG_TMP/fl.err" || rc=$?
    grep -q "cannot connect" "$RIG_TMP/fl.err" || break
    sleep 0.1
  done
  [ "$rc" = 0 ] || fail "xinetd: fake launcher ended with $rc: $(cat "$RIG_TMP/fl.err" "$RIG_TMP/frames")"
  grep -q "$ack_line" "$RIG_TMP/frames" || fail "xinetd: no acknowledgement: $(cat "$RIG_TMP/frames")"
else
  echo "note: xinetd is not installed; super-server case not run"
fi

# --- jobrun contacts 1, 3 and 10 daemons --------------------------------------
RIG_ADDR=0.0.0.0 spawner_start all "rur5$SUFFIX" "$JOBD"
work=$RIG_TMP/work
mkdir -p "$work" && chown "$RIG_USER:" "$work"
# jobrun_run NODES [NAME=VALUE...]: jobrun as the test user on node1..NODES,
# one task each, the daemon logs kept.
jobrun_run() {
  local n=$1
  shift
  seq -f 'node%g' 1 "$n" >"$work/host.list"
  rc=0
  (cd "$work" && timeout 120 runuser -u "$RIG_USER" -- env -i PATH=/usr/bin:/bin HOME="$work" "LANG=$LANG" "$catalog" \
    MP_JOBDSUFFIX=$SUFFIX MP_JOBDLOG=yes MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_TIMEOUT=30 "$marker" "$@" \
    "$JOBRUN" -procs "$n" -hostfile host.list /bin/true) >"$RIG_TMP/jr.out" 2>"$RIG_TMP/jr.err" || rc=$?
}
stamp=$RIG_TMP/stamp
before=0
for case in "1" "3" "10" "10 MP_I_HOPS=2"; do
  set -- $case
  n=$1
  shift
  touch "$stamp"
  sleep 1  # the logs of this run are newer than the stamp
  jobrun_run "$n" "$@"
  # Every daemon answered: its log says so once the answer went out.
  wait_for 30 test "$(spawner_children all | wc -l)" -ge $((before + n)) || fail "$case: $(spawner_children all | wc -l) daemons"
  for pid in $(spawner_children all | tail -n "$n"); do
    spawner_status all "$pid" >/dev/null || fail "$case: daemon $pid did not end"
  done
  for t in $(seq 0 $((n - 1))); do
    # Other tests' files can vanish under the scan: its complaints are no fault.
    log=$(find /tmp -maxdepth 1 -name "zeruv.*.$t" -newer "$stamp" 2>/dev/null | head -n 1 || true)
    [ -n "$log" ] || fail "$case: no log of task $t: $(cat "$RIG_TMP/jr.err")"
    rig_cleanup "rm -f '$log'"
    grep -q "^task information parsed$" "$log" || fail "$case: task $t did not answer: $(cat "$log" "$RIG_TMP/jr.err")"
    grep -q "^USERNAME: $RIG_USER$" "$log" && grep -q "^PWD: $work$" "$log" && grep -q "^NPROCS: $n$" "$log" ||
      fail "$case: task $t got another block: $(cat "$log")"
    grep -q "^env\[[0-9]*\] = PM_MARK=a TASKS b$" "$log" || fail "$case: task $t lacks the environment records"
    if [ $# -gt 0 ] && [ "$t" = 0 ]; then
      grep -q "^Hop count=2, br_factor=4" "$log" || fail "$case: no tree: $(cat "$log")"
    fi
  done
  before=$((before + n))
done
echo ok
