#!/usr/bin/env bash
# jobd's start-up: its log, its checks of descriptor 0, and a daemon started
# by the spawner on a loopback connection, over IPv4 and IPv6.  A connection
# that never passed the checks leaves no log behind, and nothing unframed
# reaches the connection.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
rig_tmpdir
[ -x "$JOBD" ] || fail "no jobd at $JOBD"
export MP_S_SKIP_JOBDEXIT_SLEEP=1

# --- descriptor 0 is not a socket: exit 255, no log left, nothing printed ----
rc=0
"$JOBD" < <(true) >"$RIG_TMP/out" 2>"$RIG_TMP/err" &
pid=$!
wait "$pid" || rc=$?
log=/tmp/zeruv.$pid
rig_cleanup "rm -f '$log'"
[ "$rc" = 255 ] || fail "jobd on a pipe ended with $rc, not 255"
[ ! -e "$log" ] || fail "the log of a refused connection stayed: $(cat "$log")"
[ ! -s "$RIG_TMP/out" ] && [ ! -s "$RIG_TMP/err" ] || fail "printed outside the log: $(cat "$RIG_TMP/out" "$RIG_TMP/err")"

# --- no writable /tmp: no log, and still nothing unframed on descriptor 2 ----
rc=0
unshare -m --propagation private bash -c 'mount -o bind,ro /tmp /tmp && exec "$0" < <(true)' "$JOBD" \
  >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
if grep -q "mount\|unshare" "$RIG_TMP/err"; then
  echo "note: no private mount namespace here; read-only /tmp case not run"
else
  [ "$rc" = 255 ] || fail "jobd without a log ended with $rc: $(cat "$RIG_TMP/err")"
  [ ! -s "$RIG_TMP/err" ] || fail "text on descriptor 2: $(cat "$RIG_TMP/err")"
fi

# --- started by the spawner on a real connection ----------------------------
# A start block that the reader refuses, after its log was asked for.
printf 'HOMENAME node1\nUSERID 1000\nNPROCS 1\nJOBDLOG 1\nMASTERS 1\nTASKS 0\n' >"$RIG_TMP/block"
host=$(hostname)
n=0
for addr in 127.0.0.1 ::1; do
  if ! "$SPAWNER" -a "$addr" -p 0 -t 0 -- /bin/true 2>/dev/null; then
    echo "note: cannot listen on $addr here; not run"
    continue
  fi
  name=s$((++n))
  RIG_ADDR=$addr spawner_start "$name" 0 "$JOBD"
  pvar=SPAWNER_PORT_$name
  port=${!pvar}
  # The launcher waits before it sends the start block, so that the daemon's
  # descriptors can be looked at while it reads.
  "$FAKE_LAUNCHER" -h "$addr" -p "$port" -t 20 sleep:1500 "send:2:3:$(cat "$RIG_TMP/block")" expect:16 eof \
    >"$RIG_TMP/frames.$name" 2>"$RIG_TMP/fl.$name" &
  fl=$!
  child=$(spawner_first_child "$name") || fail "$addr: no daemon started"
  log=/tmp/zeruv.$child
  rig_cleanup "rm -f '$log'"
  # Only the connection (0, 1 and the daemon's private copy), the daemon's
  # own log and /dev/null on 2 are open.
  wait_for 5 test -e "/proc/$child/fd/4" || fail "$addr: daemon has no copy of the connection"
  fds=$(cd "/proc/$child/fd" && for f in *; do echo "$f $(readlink "$f")"; done)
  sock=$(readlink "/proc/$child/fd/0")
  [ "$(echo "$fds" | wc -l)" = 5 ] || fail "$addr: daemon descriptors: $fds"
  [[ $sock == socket:* ]] || fail "$addr: descriptor 0 is $sock"
  for fd in 1 4; do [ "$(readlink "/proc/$child/fd/$fd")" = "$sock" ] || fail "$addr: descriptor $fd: $fds"; done
  [ "$(readlink "/proc/$child/fd/2")" = /dev/null ] || fail "$addr: descriptor 2: $fds"
  [ "$(readlink "/proc/$child/fd/3")" = "$log" ] || fail "$addr: descriptor 3: $fds"
  grep -q "^The version of this jobd for version checking is 5100\$" "$log" || fail "$addr: no version in $log"
  grep -q "^The hostname of this node is $host\$" "$log" || fail "$addr: no host name in $log"

  rc=0
  wait "$fl" || rc=$?
  [ "$rc" = 0 ] || fail "$addr: fake launcher ended with $rc: $(cat "$RIG_TMP/fl.$name" "$RIG_TMP/frames.$name")"
  grep -q '^16 3 -1 [0-9]* ERROR: .*\\0$' "$RIG_TMP/frames.$name" \
    || fail "$addr: no error report from task 3: $(cat "$RIG_TMP/frames.$name")"
  [ "$(tail -n 1 "$RIG_TMP/frames.$name")" = EOF ] || fail "$addr: connection did not end"
  [ "$(spawner_status "$name" "$child")" = "exit 255" ] || fail "$addr: daemon status $(spawner_status "$name" "$child")"

  # JOBDLOG of a block that was never checked keeps nothing.
  [ ! -e "$log" ] || fail "$addr: the log of a refused block stayed: $(cat "$log")"
  spawner_stop "$name"
done
echo "ok"
