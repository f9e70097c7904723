#!/usr/bin/env bash
# A task whose job gives MP_DEVNUM and no MP_DEVTYPE gets the device type
# that the network-services library names for that number; a busy library
# is asked again, a failing one ends the task with message 220 and the
# task is reported with -127.  The test library is put where the daemon
# looks for the real one; it runs in the task's set-up as root and is
# scripted through its own test directory only.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
source "$PM_SOURCE_DIR/tests/rig/fabricd.sh"
fabricd_install

job_dir
RIG_ADDR=127.0.2.1 spawner_start n1 16136 /usr/bin/env MP_S_FABRICD_RETRY_PAUSE=1000 "$JOBD"
rig_cleanup "rm -f /tmp/zeruv.* 2>/dev/null"
printf '%s\n' node1 >"$RIG_TMP/h1"

# job NAME=VALUE...: /usr/bin/env as a one-task job of the test user.
job() {
  RC=0
  runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX=t13 "MP_HOSTFILE=$RIG_TMP/h1" MP_S_SKIP_JOBDEXIT_SLEEP=1 \
    "NLSPATH=$NLSPATH" "LANG=$LANG" "$@" timeout 60 "$JOBRUN" /usr/bin/env -procs 1 \
    </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || RC=$?
}

job MP_DEVNUM=7
[ "$RC" = 0 ] || fail "device number 7: status $RC: $(cat "$RIG_TMP/err")"
grep -qx 'MP_DEVTYPE=DEV7' "$RIG_TMP/out" || fail "no device type: $(grep MP_DEV "$RIG_TMP/out")"

fabricd_control "busy get_devtype 3"
job MP_DEVNUM=9
[ "$RC" = 0 ] || fail "busy library: status $RC: $(cat "$RIG_TMP/err")"
grep -qx 'MP_DEVTYPE=DEV9' "$RIG_TMP/out" || fail "busy library: $(grep MP_DEV "$RIG_TMP/out")"

[ "$(fabricd_calls get_devtype | wc -l)" = 4 ] || fail "busy library: $(cat "$FABRICD_DIR/calls.log")"
fabricd_control
job MP_DEVNUM=0
grep -q '^MP_DEVTYPE=' "$RIG_TMP/out" && fail "device number 0 set a device type"

fabricd_control "fail get_devtype 5"
job MP_DEVNUM=7
[ "$RC" != 0 ] || fail "failing library: status 0"
grep -q '4163-219.*fabricd_api_get_devtype.*5' "$RIG_TMP/out" "$RIG_TMP/err" ||
  fail "failing library: no message 220: $(cat "$RIG_TMP/out" "$RIG_TMP/err")"
grep -q '^MP_DEVTYPE=' "$RIG_TMP/out" && fail "failing library: the task ran"
# The task is reported with -127: the step's code is 128 + 127.
[ "$RC" = 255 ] || fail "failing library: status $RC, not 255"
echo "ok"
