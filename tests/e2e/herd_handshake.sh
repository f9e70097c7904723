#!/usr/bin/env bash
# The parent's side of the agent handshake, with the protocol peer as the
# children of a real root agent: a child that does not prove the key gets
# no proof, an id that is no child's gets no byte, silent and closed
# connections are dropped alone, the right child gets the root's proof, its
# exact subtree, the flag and the clients' configuration.
HERD_WAIT_PERCENT=25  # handshake limit 2 s, children limit 30 s
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig
python3 "$HERD_PEER" selftest >/dev/null || fail "the peer's encoder does not match the protocol's byte examples"

cat >"$RIG_TMP/herd.cfg" <<'EOF'
client = /bin/sh -i
client_prompt = $
EOF
# Root 0; relay 1 on herd-h1 above 2 (herd-h1) and 3 (herd-h2); 4 (herd-h3).
printf 'host dir\nherd-h1 a\nherd-h2 b\nherd-h3 c\n' >"$RIG_TMP/instances"
# A remote shell that starts nothing: the peer plays the children.
printf '#!/bin/sh\nexit 0\n' >"$HERD_BIN/nostart"
chmod 0755 "$HERD_BIN/nostart"
chown -R "$RIG_USER" "$RIG_TMP"

herd_root -c herd.cfg -I instances -f 2 -i 2 -r nostart
herd_wait_log 0 "Launching my child agents" || fail "root did not start: $(cat "$RIG_TMP"/root.*)"
port=$(sed -n 's/.*Binding host .* at port \([0-9]*\).*/\1/p' "$(herd_log 0)")
host=$(hostname)
peer() { python3 "$HERD_PEER" child "$host" "$port" "$1" "$2" "$HERD_SESSION" "${@:3}"; }
log=$(herd_log 0)

# A flood of connections ends the oldest of them, never the agent.
python3 - "$host" "$port" <<'EOF' &
import socket, sys, time
conns = [socket.create_connection((sys.argv[1], int(sys.argv[2]))) for _ in range(300)]
time.sleep(3)
EOF
flood=$!
herd_wait_log 0 "Too many agent connections at once: the oldest was dropped." 10 || fail "no limit on handshakes"
wait "$flood"

peer 1 "$HERD_KEY" --timeout 20 >"$RIG_TMP/child1" &
child1=$!
herd_wait_log 0 "Agent 1 was connected." 10 || fail "child 1 not registered"

# A second handshake for agent 1 and a wrong key: the challenge, then no
# proof and no further byte; a grandchild's id: no byte at all.
for args in "1 $HERD_KEY" "4 $((HERD_KEY + 1))"; do
  # shellcheck disable=SC2086
  out=$(peer $args --timeout 3)
  [ "$out" = "challenge
bytes 0 " ] || fail "peer $args got: $out"
done
out=$(peer 2 "$HERD_KEY" --timeout 3)
[ "$out" = "bytes 0 " ] || fail "grandchild got: $out"
grep -q "5270-101  Duplicated connection from agent 1." "$log" || fail "no 101 in the log"
grep -q "Agent 4 did not prove the session key." "$log" || fail "wrong key not logged"
grep -q "Agent 2 is not my son." "$log" || fail "grandchild not logged"

# Connect and close, then a silent connection: both dropped, not counted.
[ "$(peer 4 "$HERD_KEY" --close)" = closed ] || fail "connect and close"
out=$(peer 4 "$HERD_KEY" --silent 4 --timeout 1)
case $out in *"bytes 0 "*) ;; *) fail "silent peer got: $out" ;; esac
grep -q "did not finish its handshake within 2 seconds" "$log" || fail "silent connection not dropped"
! grep -q "All child agents were connected." "$log" || fail "a refused connection was counted"

# The last child: accepted after all of that; both get the configuration.
# Its upward frame of an unknown type ("X") breaks its connection alone.
peer 4 "$HERD_KEY" --timeout 5 --then 580a >"$RIG_TMP/child4"
wait "$child1"
grep -q "^frame all 0 C " "$RIG_TMP/child4" || fail "child 4: $(cat "$RIG_TMP/child4")"
[ "$(grep -c "was connected." "$log")" = 2 ] || fail "connections counted: $(grep 'was connected' "$log")"
herd_wait_log 0 "Connection to agent 4 is broken." 5 || fail "unknown frame type did not break the stream"
# The root went on: it handled child 1's end afterwards, and that last
# child's end ended it in order.
herd_wait_log 0 "Connection to agent 1 is broken." 10 || fail "an unknown frame type ended the root"
herd_wait_log 0 "No child agents were connected any more." 5 || fail "the last child's end was not handled"

# Child 1's bytes, exactly: its subtree, 0A, flag 1, 0A, then the "C" frame
# with the group "all" and console 0.
expected=$(python3 - "$RIG_DIR" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from herd_peer import enc_layout, enc_int, enc_str, enc_char, enc_config
nl = b"\n"
layout = enc_layout([
    (0, -1, [{"agent_id": "1", "host": "herd-h1"}]),
    (1, 0, [{"agent_id": "2", "dir": "a", "host": "herd-h1", "id": "0"}]),
    (2, 0, [{"agent_id": "3", "dir": "b", "host": "herd-h2", "id": "1"}]),
])
config = {"client": "/bin/sh -i", "client_prompt": "$", "interrupt_command": "kill -INT %client_pid"}
data = layout + nl + enc_int(1) + nl + enc_str("all") + enc_int(0) + enc_char("C") + enc_config(config) + nl
print("bytes %d %s" % (len(data), data.hex()))
EOF
)
[ "$(head -n 2 "$RIG_TMP/child1")" = "challenge
parent proof ok" ] || fail "child 1 handshake: $(cat "$RIG_TMP/child1")"
[ "$(sed -n 3p "$RIG_TMP/child1")" = "$expected" ] || fail "child 1 bytes:
$(cat "$RIG_TMP/child1")
expected:
$expected"
grep -q "^bytes [0-9]* 00000000ffffffff" "$RIG_TMP/child1" || fail "layout does not begin 0, -1"
echo "PASS"
