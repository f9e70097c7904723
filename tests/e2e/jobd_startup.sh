#!/usr/bin/env bash
# jobd's start-up: its log, its checks of descriptor 0, and a daemon started
# by the spawner on a loopback connection, over IPv4 and IPv6.  A connection
# that never passed the checks leaves no log behind, and nothing unframed
# reaches the connection.  A log name taken by someone else is reported as
# such.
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

# --- a log name taken by another user: the job runs, and says why there is no log ----
# In a PID namespace of its own the daemon's process id, and so its log
# name, is known in advance: another user's files wait at those names.
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "note: no PID namespace here; taken log name case not run"
else
  taken=()
  for n in 2 3 4 5 6 7 8 9; do
    f=/tmp/zeruv.$n
    rm -f "$f"
    echo "not a daemon log" >"$f"
    chown jobtest2 "$f"
    taken+=("$f")
    rig_cleanup "rm -f '$f'"
  done
  unshare --pid --fork --kill-child --mount-proc "$SPAWNER" -a 127.0.2.3 -p 16132 -s "$RIG_TMP/ns.status" \
    -r "$RIG_TMP/ns.port" -t 300 -- "$JOBD" 2>"$RIG_TMP/ns.err" &
  nspid=$!
  # unshare ignores SIGTERM while it waits; its SIGKILL ends the namespace.
  rig_cleanup "kill -KILL $nspid 2>/dev/null || true"
  wait_for 10 test -s "$RIG_TMP/ns.port" || fail "taken log name: no spawner: $(cat "$RIG_TMP/ns.err")"
  echo node3 >"$RIG_TMP/h1"
  rc=0
  runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX=t9 "MP_HOSTFILE=$RIG_TMP/h1" MP_S_SKIP_JOBDEXIT_SLEEP=1 \
    "NLSPATH=$NLSPATH" "LANG=$LANG" timeout 60 "$JOBRUN" "$TASK" print ran -procs 1 </dev/null \
    >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
  [ "$rc" = 0 ] && [ "$(cat "$RIG_TMP/out")" = ran ] || fail "taken log name: status $rc: $(cat "$RIG_TMP/out" "$RIG_TMP/err")"
  grep -q "ATTENTION: 4163-737  The jobd log file name /tmp/zeruv.[2-9] on node .* is already taken by another file" \
    "$RIG_TMP/err" || fail "taken log name: $(cat "$RIG_TMP/err")"
  ! grep -q '4163-736' "$RIG_TMP/err" || fail "taken log name: reported as out of space: $(cat "$RIG_TMP/err")"
  for f in "${taken[@]}"; do
    [ "$(stat -c %U "$f")" = jobtest2 ] && [ "$(cat "$f")" = "not a daemon log" ] || fail "taken log name: $f was touched"
  done
  kill -KILL "$nspid" 2>/dev/null || true
  wait "$nspid" 2>/dev/null || true
fi
echo "ok"
