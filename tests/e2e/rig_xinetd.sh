#!/usr/bin/env bash
# node-setup registers jobd with the super-server on a test service, and a
# connection to that service reaches a jobd the super-server started.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
command -v xinetd >/dev/null || { echo "skipped: xinetd is not installed"; exit 77; }
rig_tmpdir
[ -x "$JOBD" ] || fail "no jobd at $JOBD"

"$NODE_SETUP" --test "$PM_BUILD_DIR"
running_before=no
pid=$(cat /run/pm-xinetd.pid 2>/dev/null || true)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then running_before=yes; fi
[ "$running_before" = yes ] || rig_cleanup "'$NODE_SETUP' --xinetd-stop"
rig_cleanup "'$NODE_SETUP' --xinetd-remove rur5x1"
"$NODE_SETUP" --xinetd "$JOBD" rur5x1 MP_S_SKIP_JOBDEXIT_SLEEP=1
grep -q "server.*= $(readlink -f "$JOBD")\$" /etc/xinetd.d/rur5x1 || fail "no entry: $(cat /etc/xinetd.d/rur5x1)"
# Running it again changes nothing.
cp /etc/services "$RIG_TMP/services"
"$NODE_SETUP" --test "$PM_BUILD_DIR"
cmp -s /etc/services "$RIG_TMP/services" || fail "node-setup added to /etc/services again"

touch "$RIG_TMP/marker"
# A start block that the reader refuses, after its log was asked for.
printf 'HOMENAME node1\nUSERID 1000\nNPROCS 1\nJOBDLOG 1\nMASTERS 1\nTASKS 0\n' >"$RIG_TMP/block"
# The super-server listens once it has read its configuration.
for _ in $(seq 100); do
  rc=0
  "$FAKE_LAUNCHER" -p rur5x1 -b "$RIG_TMP/block" -d 5 -t 20 expect:16 eof >"$RIG_TMP/frames" 2>"$RIG_TMP/err" || rc=$?
  grep -q "cannot connect" "$RIG_TMP/err" || break
  sleep 0.1
done
[ "$rc" = 0 ] || fail "fake launcher ended with $rc: $(cat "$RIG_TMP/err" "$RIG_TMP/frames")"
grep -q '^16 5 -1 [0-9]* ERROR: .*\\0$' "$RIG_TMP/frames" \
  || fail "no error report from the daemon: $(cat "$RIG_TMP/frames")"
# The daemon the super-server started ran as root and wrote its log.
log=$(grep -l '^The taskid of this task is 5$' $(find /tmp -maxdepth 1 -name 'zeruv.*' -newer "$RIG_TMP/marker") \
  /dev/null | head -n 1)
[ -n "$log" ] || fail "no log of the daemon"
rig_cleanup "rm -f '$log'"
[ "$(stat -c %U "$log")" = root ] || fail "daemon log $log belongs to $(stat -c %U "$log")"
echo "ok"
