#!/usr/bin/env bash
# The root daemon's trust boundary, tried as an attacker would: nothing the
# start block asks happens before the checks (no child daemon, no log kept,
# no pause), the job's environment never reaches what the root process
# opens, and a peer that sends nothing, half a block or a huge one cannot
# hold the daemon.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
command -v strace >/dev/null || { echo "skipped: strace is not installed (scripts/install-deps)"; exit 77; }
job_dir
BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
export MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_S_JOBD_RETRY_PAUSE=0
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node2 node3 node4 node5 node6 node7 node8 node9 node10 >"$RIG_TMP/h10"
printf '%s\n' node1 node2 >"$RIG_TMP/h2"

# job SUFFIX HOSTFILE NAME=VALUE... -- ARGS...: jobrun as the test user.
job() {
  local envs=(MP_JOBDSUFFIX=$1 "MP_HOSTFILE=$2" MP_S_SKIP_JOBDEXIT_SLEEP=1)
  shift 2
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  RC=0
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 60 "$JOBRUN" "$@" </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || RC=$?
}

# --- a node that trusts no host: the tree's first daemon refuses, and no
# --- daemon below it is ever started ---------------------------------------------
: >"$RIG_TMP/empty-equiv"
cat >"$RIG_TMP/ns-spawner" <<EOS
#!/bin/bash
exec unshare -m --propagation private bash -c 'mount --bind "$RIG_TMP/empty-equiv" /etc/hosts.equiv && exec "\$0" "\$@"' "$SPAWNER" "\$@"
EOS
chmod +x "$RIG_TMP/ns-spawner"
if unshare -m --propagation private true 2>/dev/null; then
  SPAWNER=$RIG_TMP/ns-spawner RIG_ADDR=0.0.0.0 spawner_start untrusted 16126 "$JOBD"
  job t3 "$RIG_TMP/h10" MP_I_HOPS=2 "NLSPATH=$NLSPATH" LANG=C -- "$TASK" -procs 10
  [ "$RC" != 0 ] || fail "untrusted tree: the job ran"
  grep -q "4163-212 " "$RIG_TMP/err" || fail "untrusted tree: no refusal: $(cat "$RIG_TMP/err")"
  started=$(spawner_children untrusted | wc -l)
  # Only the daemons the launcher contacts itself; none below them.
  [ "$started" -ge 1 ] && [ "$started" -le 4 ] || fail "untrusted tree: $started daemons were started"
  spawner_stop untrusted
else
  echo "note: no private mount namespace here; untrusted tree case not run"
fi

# --- the job's environment names files only root could read: the daemon
# --- opens none of them, and the tasks still get the variables ---------------------
secret=$RIG_TMP/root-only
mkdir -m 0700 "$secret" "$secret/loc" "$secret/gconv"
printf 'TZif' >"$secret/tz"
printf 'node1 127.0.0.1\n' >"$secret/hosts"
printf 'module INTERNAL EVIL// evil 1\n' >"$secret/gconv/gconv-modules"
# Every daemon (and what it forks) is traced, one file per process.
RIG_ADDR=0.0.0.0 spawner_start traced 16138 "$(command -v strace)" -ff -qq -e trace=open,openat,execve \
  -o "$RIG_TMP/trace" "$JOBD"
job t15 "$RIG_TMP/h2" "NLSPATH=$NLSPATH" "TZ=$secret/tz" "LOCPATH=$secret/loc" "GCONV_PATH=$secret/gconv" \
  "HOSTALIASES=$secret/hosts" LOCALDOMAIN=evil.example "NLSPATH=$secret/%L/%N" LANG=xx_YY.EVIL LANGUAGE=xx \
  -- /usr/bin/env -procs 2
[ "$RC" = 0 ] || fail "job with hostile paths: status $RC: $(cat "$RIG_TMP/err")"
for v in "TZ=$secret/tz" "GCONV_PATH=$secret/gconv" "HOSTALIASES=$secret/hosts" LOCALDOMAIN=evil.example; do
  [ "$(grep -cx "$v" "$RIG_TMP/out")" = 2 ] || fail "the tasks did not get $v: $(cat "$RIG_TMP/out")"
done
spawner_stop traced
# Only root can open anything there: a successful open is the daemon's.
ls "$RIG_TMP"/trace.* >/dev/null 2>&1 || fail "no trace of the daemons"
opened=$(cat "$RIG_TMP"/trace.* | grep -E "open(at)?\(.*\"$secret[^\"]*\".* = [0-9]+" || true)
[ -z "$opened" ] || fail "the root daemon opened paths of the job's environment: $opened"
cat "$RIG_TMP"/trace.* | grep -q "\"$secret" && echo "note: the tasks looked at the paths as the user (refused)"

# --- peers that hold the connection, or send too much ---------------------------------
MP_S_JOBD_BLOCK_WAIT=2 spawner_start raw 0 /usr/bin/env MP_S_JOBD_BLOCK_WAIT=2 "$JOBD"
port=$SPAWNER_PORT_raw
# raw SECONDS HEX: connects, sends the bytes, keeps the connection open for
# SECONDS and prints what came back (hex).
raw() {
  python3 - "$port" "$1" "$2" <<'EOP'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(bytes.fromhex(sys.argv[3]))
s.settimeout(float(sys.argv[2]))
got = b""
end = time.time() + float(sys.argv[2])
try:
    while time.time() < end:
        b = s.recv(65536)
        if not b:
            break
        got += b
except socket.timeout:
    pass
print(got.hex())
EOP
}
more_children() { [ "$(spawner_children "$1" | wc -l)" -gt "$2" ]; }
# ended_within NAME SECONDS: the spawner's last daemon ended within SECONDS.
ended_within() {
  local child
  wait_for 5 more_children "$1" "$before" || fail "$3: no daemon started"
  before=$(spawner_children "$1" | wc -l)
  child=$(spawner_children "$1" | tail -n 1)
  wait_for "$2" grep -q "^$child " "$(eval echo "\$SPAWNER_STATUS_$1")" || fail "$3: daemon $child still runs"
  [ ! -e "/tmp/zeruv.$child" ] || fail "$3: log /tmp/zeruv.$child left"
}
before=0
start=$SECONDS
raw 8 "" >/dev/null &
peer=$!
ended_within raw 6 "silent peer"
wait "$peer"
# Half a block: the header announces 1000 bytes, ten come.
raw 8 "f403000002000000000000000001020304050607080900" >/dev/null &
peer=$!
ended_within raw 6 "half a block"
wait "$peer"
# A 20 MiB block is refused from its header, with a clear report.
resp=$(raw 5 "0c00400102000000000000004142434445")
text=$(python3 -c 'import sys; print(bytes.fromhex(sys.argv[1]).replace(b"\0", b"").decode("latin-1"))' "$resp")
[[ $text == *"larger than"* ]] || fail "20 MiB block: no refusal: $text"
ended_within raw 5 "20 MiB block"
[ $((SECONDS - start)) -lt 30 ] || fail "the peers held the daemon for $((SECONDS - start)) s"

# An unauthenticated block (from an address no host-equivalence entry names)
# that asks for a pause and a kept log: neither happens.
"$BLOCK" -u "$RIG_USER" -l 1 -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e MP_JOBD_SLEEP=20 >"$RIG_TMP/sleepy"
start=$SECONDS
"$FAKE_LAUNCHER" -p "$port" -l 127.0.3.1 -b "$RIG_TMP/sleepy" -t 30 eof >"$RIG_TMP/frames" 2>&1 || true
grep -q "4163-212 " "$RIG_TMP/frames" || fail "unauthenticated block: no refusal: $(cat "$RIG_TMP/frames")"
[ $((SECONDS - start)) -lt 10 ] || fail "unauthenticated block: the daemon paused ($((SECONDS - start)) s)"
ended_within raw 5 "unauthenticated block"
child=$(spawner_children raw | tail -n 1)
[ -z "$(ls /tmp/zeruv.*."$child" /tmp/zeruv.0.0 2>/dev/null | xargs -r grep -l "ID of this process is $child" 2>/dev/null)" ] ||
  fail "unauthenticated block: its log was kept"
echo ok
