#!/usr/bin/env bash
# node-setup registers jobd with the super-server on a test service below
# 1024, listening on IPv4 and IPv6 alike with limits per source and in all,
# and a connection to that service over either family reaches a jobd the
# super-server started.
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
for line in "flags.*= IPv6" "per_source.*= [0-9]" "instances.*= [0-9]"; do
  grep -q "$line" /etc/xinetd.d/rur5x1 || fail "entry without $line: $(cat /etc/xinetd.d/rur5x1)"
done
port=$(getent services rur5x1/tcp | awk '{split($2, a, "/"); print a[1]}')
[ "$port" -lt 1024 ] || fail "the service's port $port is one any user may take"
[ "$(getent services rur5/tcp | awk '{split($2, a, "/"); print a[1]}')" -lt 1024 ] || fail "rur5 is not below 1024"
[ "$(stat -c '%U %a' /etc/jobrun.keys)" = "root 644" ] || fail "/etc/jobrun.keys is $(stat -c '%U %a' /etc/jobrun.keys)"
# Running it again changes nothing.
cp /etc/services "$RIG_TMP/services"
"$NODE_SETUP" --test "$PM_BUILD_DIR"
cmp -s /etc/services "$RIG_TMP/services" || fail "node-setup added to /etc/services again"

# A start block that the reader refuses.
printf 'HOMENAME node1\nUSERID 1000\nNPROCS 1\nJOBDLOG 1\nMASTERS 1\nTASKS 0\n' >"$RIG_TMP/block"
for host in 127.0.0.1 ::1; do
  # The super-server listens once it has read its configuration.
  for _ in $(seq 100); do
    rc=0
    "$FAKE_LAUNCHER" -h "$host" -p rur5x1 -b "$RIG_TMP/block" -d 5 -t 20 expect:16 eof >"$RIG_TMP/frames" 2>"$RIG_TMP/err" || rc=$?
    grep -q "cannot connect" "$RIG_TMP/err" || break
    sleep 0.1
  done
  [ "$rc" = 0 ] || fail "$host: fake launcher ended with $rc: $(cat "$RIG_TMP/err" "$RIG_TMP/frames")"
  grep -q '^16 5 -1 [0-9]* ERROR: .*\\0$' "$RIG_TMP/frames" \
    || fail "$host: no error report from the daemon: $(cat "$RIG_TMP/frames")"
done
echo "ok"
