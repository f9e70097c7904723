#!/usr/bin/env bash
# jobd's start-up: its log, its checks of descriptor 0, and a daemon started
# by the spawner on a loopback connection, over IPv4 and IPv6.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
rig_tmpdir
[ -x "$JOBD" ] || fail "no jobd at $JOBD"
export MP_S_SKIP_JOBDEXIT_SLEEP=1

# --- descriptor 0 is not a socket: message 201 into the log, exit 255 ------
rc=0
"$JOBD" < <(true) >"$RIG_TMP/out" 2>"$RIG_TMP/err" &
pid=$!
wait "$pid" || rc=$?
log=/tmp/zeruv.$pid
rig_cleanup "rm -f '$log'"
[ "$rc" = 255 ] || fail "jobd on a pipe ended with $rc, not 255"
[ -f "$log" ] || fail "no log $log"
[ "$(stat -c %a "$log")" = 600 ] || fail "log mode is $(stat -c %a "$log"), not 600"
grep -q "^The ID of this process is $pid\$" "$log" || fail "no banner in $log"
grep -q "ERROR: 4163-200 " "$log" || fail "no message 201 in $log: $(cat "$log")"
grep -q "^jobd_exit reached!, exit code is 1\$" "$log" || fail "no exit line in $log"
[ ! -s "$RIG_TMP/out" ] && [ ! -s "$RIG_TMP/err" ] || fail "printed outside the log: $(cat "$RIG_TMP/out" "$RIG_TMP/err")"

# --- no writable /tmp: no log, the message goes to descriptor 2 as text ------
rc=0
unshare -m --propagation private bash -c 'mount -o bind,ro /tmp /tmp && exec "$0" < <(true)' "$JOBD" \
  >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
if grep -q "mount\|unshare" "$RIG_TMP/err"; then
  echo "note: no private mount namespace here; read-only /tmp case not run"
else
  [ "$rc" = 255 ] || fail "jobd without a log ended with $rc: $(cat "$RIG_TMP/err")"
  grep -q "^ERROR: 4163-200 " "$RIG_TMP/err" || fail "message 201 not on descriptor 2: $(cat "$RIG_TMP/err")"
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
  # Only the connection (0-2) and the daemon's own log are open.
  wait_for 5 test -e "/proc/$child/fd/3" || fail "$addr: daemon has no log descriptor"
  fds=$(cd "/proc/$child/fd" && for f in *; do echo "$f $(readlink "$f")"; done)
  sock=$(readlink "/proc/$child/fd/0")
  [ "$(echo "$fds" | wc -l)" = 4 ] || fail "$addr: daemon descriptors: $fds"
  [[ $sock == socket:* ]] || fail "$addr: descriptor 0 is $sock"
  for fd in 1 2; do [ "$(readlink "/proc/$child/fd/$fd")" = "$sock" ] || fail "$addr: descriptor $fd: $fds"; done
  [ "$(readlink "/proc/$child/fd/3")" = "$log" ] || fail "$addr: descriptor 3: $fds"

  rc=0
  wait "$fl" || rc=$?
  [ "$rc" = 0 ] || fail "$addr: fake launcher ended with $rc: $(cat "$RIG_TMP/fl.$name" "$RIG_TMP/frames.$name")"
  grep -q '^16 3 -1 [0-9]* ERROR: .*\\0$' "$RIG_TMP/frames.$name" \
    || fail "$addr: no error report from task 3: $(cat "$RIG_TMP/frames.$name")"
  [ "$(tail -n 1 "$RIG_TMP/frames.$name")" = EOF ] || fail "$addr: connection did not end"
  [ "$(spawner_status "$name" "$child")" = "exit 255" ] || fail "$addr: daemon status $(spawner_status "$name" "$child")"

  grep -q "^The hostname of this node is $host\$" "$log" || fail "$addr: no host name in $log"
  grep -q "^The short hostname of this node is ${host%%.*}\$" "$log" || fail "$addr: no short name in $log"
  grep -q "^The taskid of this task is 3\$" "$log" || fail "$addr: no task id in $log"
  grep -q "^The version of this jobd for version checking is 5100\$" "$log" || fail "$addr: no version in $log"
  spawner_stop "$name"
done
echo "ok"
