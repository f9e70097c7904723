#!/usr/bin/env bash
# Job steps on a tree of daemons: with -newjob yes and a two-level tree over
# 10 nodes, every step's command reaches every daemon and task, and every
# step's output and exit codes come back.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir
RIG_ADDR=0.0.0.0 spawner_start all 16137 "$JOBD"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node2 node3 node4 node5 node6 node7 node8 node9 node10 >"$RIG_TMP/h10"

script step 'echo "step $1 task $MP_CHILD"; exit 0'
printf '%s\n' "./step 1" "./step 2" "./step 3" >"$RIG_TMP/cmds"
chmod 0644 "$RIG_TMP/cmds"
rc=0
runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX=t14 "MP_HOSTFILE=$RIG_TMP/h10" MP_I_HOPS=2 MP_S_SKIP_JOBDEXIT_SLEEP=1 \
  "NLSPATH=$NLSPATH" LANG=C timeout 60 "$JOBRUN" -procs 10 -newjob yes -cmdfile "$RIG_TMP/cmds" \
  </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
[ "$rc" = 0 ] || fail "three steps on a tree: status $rc: $(cat "$RIG_TMP/err" "$RIG_TMP/out" | head -c 3000)"
for s in 1 2 3; do
  n=$(grep -c "^step $s task " "$RIG_TMP/out" || true)
  [ "$n" = 10 ] || fail "step $s reached $n of 10 tasks: $(cat "$RIG_TMP/out")"
done
# One daemon per node served all three steps, and each ended with the job.
[ "$(spawner_children all | wc -l)" = 10 ] || fail "daemons started: $(spawner_children all | wc -l)"
for child in $(spawner_children all); do
  spawner_status all "$child" >/dev/null || fail "daemon $child did not end"
done
echo ok
