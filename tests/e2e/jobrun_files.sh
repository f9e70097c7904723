#!/usr/bin/env bash
# Files and time values of jobrun as the test user against real daemons:
# the attach file (read-only for all under any umask, its lines in task
# order, removed at the end), the saved host list (never written through a
# link planted at its name), and the largest MP_TIMEOUT and MP_PULSE.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir

RIG_ADDR=0.0.0.0 spawner_start all 16128 "$JOBD"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
# Tasks 0 and 2 on node2, task 1 on node1: the daemons' order is not the tasks'.
printf '%s\n' node2 node1 node2 >"$RIG_TMP/h3"

# job [NAME=VALUE...] -- ARGS...: jobrun as the test user under umask 077;
# output in $OUT and $ERR, status in $RC.
job() {
  local envs=(MP_JOBDSUFFIX=t5 "MP_HOSTFILE=$RIG_TMP/h3" MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  runuser -u "$RIG_USER" -- env "${envs[@]}" sh -c 'umask 077; exec timeout 120 "$0" "$@"' "$JOBRUN" "$@" \
    </dev/null >"$OUT" 2>"$ERR" || RC=$?
  echo "$RC" >"$RIG_TMP/rc"
}
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 2000 "$ERR")"; }

# --- the attach file while the tasks run ------------------------------------------
script hold 'while [ ! -e go ]; do sleep 0.05; done'
rm -f "$JOB/go"
rig_cleanup "touch '$JOB/go'"
job -- "$JOB/hold" -procs 3 &
bg=$!
wait_for 20 pgrep -u "$RIG_USER" -f "^/bin/sh $JOB/hold" >/dev/null || fail "attach: the tasks did not start"
jpid=$(pgrep -u "$RIG_USER" -x -f "$JOBRUN $JOB/hold -procs 3" | head -n 1)
file=/tmp/.qvx.$jpid.attach.cfg
wait_for 10 grep -q '^3 ;$' "$file" || fail "attach: no complete file $file"
[ "$(stat -c %a "$file")" = 444 ] || fail "attach: mode $(stat -c %a "$file") under umask 077"
[ "$(sed -n '1p' "$file")" = "5100 ;" ] || fail "attach: version line: $(cat "$file")"
[ "$(sed -n '3,$p' "$file" | awk '{print $1, $4}' | tr '\n' ' ')" = "0 node2 1 node1 2 node2 " ] ||
  fail "attach: task lines: $(cat "$file")"
[ "$(grep -c ' ;$' "$file")" = 5 ] || fail "attach: line ends: $(cat -A "$file")"
for t in 0 1 2; do
  pid=$(awk -v t="$t" 'NR > 2 && $1 == t {print $5}' "$file")
  [ "$(stat -c %U "/proc/$pid" 2>/dev/null)" = "$RIG_USER" ] || fail "attach: task $t's pid $pid is no task"
done
touch "$JOB/go"
wait "$bg" || true
RC=$(cat "$RIG_TMP/rc")
expect_rc 0 "attach"
[ ! -e "$file" ] || fail "attach: $file left behind"

# --- the saved host list is not written through a link --------------------------
echo keep >"$RIG_TMP/victim"
chmod 0666 "$RIG_TMP/victim"
ln -s "$RIG_TMP/victim" "$JOB/saved"
job "MP_SAVEHOSTFILE=$JOB/saved" -- "$TASK" -procs 1
expect_rc 1 "saved host list behind a link (an error, not a success)"
[ "$(cat "$RIG_TMP/victim")" = keep ] || fail "saved host list: written through the link"
grep -q '4163-609' "$ERR" || fail "saved host list: no message 541: $(cat "$ERR")"
rm -f "$JOB/saved"
job "MP_SAVEHOSTFILE=$JOB/saved" -- "$TASK" -procs 1
expect_rc 0 "saved host list"
[ "$(stat -c %a "$JOB/saved")" = 600 ] || fail "saved host list: mode $(stat -c %a "$JOB/saved") under umask 077"
grep -q '^  node2' "$JOB/saved" || fail "saved host list: $(cat "$JOB/saved")"

# --- the largest time values mean a long wait, not a short or broken one --------
job MP_TIMEOUT=2147483647 MP_PULSE=2147483647 -- "$TASK" print fine -procs 3
expect_rc 0 "largest time values"
[ "$(grep -c '^fine$' "$OUT")" = 3 ] || fail "largest time values: $(cat "$OUT" "$ERR")"

echo ok
