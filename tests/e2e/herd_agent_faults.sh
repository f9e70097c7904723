#!/bin/bash
# Faults at the root of a real two-host tree (client 0 on herd-h1 below
# agent 1, client 1 on herd-h2 below agent 2): a child's frame that names a
# client of another subtree drops that child; a console socket name held by
# another user or by a live session ends a new root with 1 before any child
# starts; a child lost while the root waits for the others leaves the other
# subtree serving.
HERD_WAIT_PERCENT=${HERD_WAIT_PERCENT:-20}
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

cat >"$RIG_TMP/herd.cfg" <<'EOF'
client = env PS1=HERD> bash --norc --noprofile --noediting -i
client_prompt = HERD>
EOF
printf 'host\nherd-h1\nherd-h2\n' >"$RIG_TMP/instances"
sock=/tmp/.herdsock.$HERD_SESSION

# The root's remote shell: ssh, with the start of agent 2 on herd-h2 held
# until the gate file exists ("gate"), or led through a relay that can add
# frames of its own ("relay").
cat >"$HERD_BIN/fault-ssh" <<EOF
#!/bin/bash
host=\${@: -2:1}  # the host stands just before the remote command
cmd=\${!#}
if [ "\$host" = herd-h2 ]; then
  case \$(cat "$RIG_TMP/mode") in
    gate) while [ ! -e "$RIG_TMP/gate" ]; do sleep 0.1; done ;;
    relay) cmd=\$(python3 "$RIG_DIR/herd_relay.py" start "\$cmd" "$RIG_TMP/inject" "$RIG_TMP/relay.pid") || exit 1 ;;
  esac
fi
exec ssh "\${@:1:\$#-1}" "\$cmd"
EOF
chmod 0755 "$HERD_BIN/fault-ssh"
chown -R "$RIG_USER" "$RIG_TMP"
rig_cleanup '[ ! -s "$RIG_TMP/relay.pid" ] || kill "$(cat "$RIG_TMP/relay.pid")" 2>/dev/null || true'

console() {  # PYTHON-CODE run with a console module and the session's numbers
  (herd_as_user RIG_DIR="$RIG_DIR" HERD_KEY="$HERD_KEY" HERD_SESSION="$HERD_SESSION" python3 -c "
import os, sys
sys.path.insert(0, os.environ['RIG_DIR'])
from herd_consoles import Console, output
from herd_parent import check, verdict
key, session = int(os.environ['HERD_KEY']), int(os.environ['HERD_SESSION'])
$1
sys.exit(verdict())")
}

start_root() {  # MODE [REMOTE-SHELL]
  echo "$1" >"$RIG_TMP/mode"
  rm -f "$RIG_TMP/gate" "$RIG_TMP/inject" "$RIG_TMP/relay.pid" "$HERD_RECORD"/call.* \
    /tmp/.herda.*.log."$HERD_SESSION".*
  herd_root -c herd.cfg -I instances -i 2 -r "${2:-fault-ssh} -o BatchMode=yes"
}

session_up() {
  herd_wait_log 0 "Console command handler was started in the main thread." 60 ||
    fail "root did not start: $(cat "$(herd_log 0)" "$RIG_TMP"/root.*)"
}

# A console finds CLIENT alone in the session, and that client answers.
serves_alone() {
  console "
c = Console(session, key)
check('the console knows client $1 alone', c.all == [($1, $1 + 1)], c.all)
c.run('all', 'echo served')
check('client $1 serves', output(c.until_r(0, 20)).get('served\\n') == [$1])
"
}

agent_pid() { pgrep -u "$RIG_USER" -f -- "herda -H .* -a $1 " || true; }
agent_gone() { [ -z "$(agent_pid "$1")" ]; }

end_session() {
  herd_stop
  wait_for 10 herd_no_agents || fail "agents left: $(herd_agents)"
}

# --- a child's frame for another subtree's client drops that child -------------------
start_root relay
session_up
herd_wait_log 2 "Got the client's configuration" 30 || fail "agent 2 did not start: $(cat "$(herd_log 2)")"
# "R" for client 0, which agent 1 serves, as if agent 2 sent it.
echo 52000000000a >"$RIG_TMP/inject"
chown "$RIG_USER" "$RIG_TMP/inject"
herd_wait_log 0 "Agent 2 sent a 'R' frame for clients 0 outside its subtree; its connection is dropped." 20 ||
  fail "the forged frame was not refused: $(tail -n 20 "$(herd_log 0)")"
grep -q "Connection to agent 2 is broken." "$(herd_log 0)" || fail "agent 2 was not dropped"
serves_alone 0 || fail "after the forged frame"
wait_for 15 agent_gone 2 || fail "agent 2 still runs"
end_session

# --- a console socket name that is taken: status 1 before any child ------------------
python3 -c "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" "$sock"
chown nobody "$sock"
rig_cleanup "rm -f '$sock'"
start_root none record-ssh
wait "$HERD_ROOT_PID" && status=0 || status=$?
[ "$status" = 1 ] || fail "root status $status with another user's socket: $(cat "$(herd_log 0)")"
grep -q "Session $HERD_SESSION is in use: $sock belongs to user nobody." "$(herd_log 0)" ||
  fail "no message naming the session and its owner: $(cat "$(herd_log 0)")"
[ -z "$(herd_calls)" ] || fail "a child was started: $(herd_calls)"
grep -q "Launching my child agents" "$(herd_log 0)" && fail "the root went on to its children"
[ "$(stat -c %U "$sock")" = nobody ] || fail "the other user's socket was touched"
rm -f "$sock"

# A live session of the same user: the second root ends, the first serves on.
start_root none record-ssh
session_up
first=$HERD_ROOT_PID
console '
import subprocess
second = subprocess.run(["herda", "-a", "0", "-c", "herd.cfg", "-I", "instances", "-s", str(session),
                         "-i", "2", "-r", "record-ssh -o BatchMode=yes"], capture_output=True, text=True, timeout=30)
check("a second root of the same session ends with 1", second.returncode == 1, second)
c = Console(session, key)
c.run("all", "echo first")
check("the first session still serves", output(c.until_r(0, 20)).get("first\n") == [0, 1])
' || fail "second root"
[ "$(herd_calls | grep -c .)" = 2 ] || fail "the second root started children: $(herd_calls)"
grep -lq "Session $HERD_SESSION is in use: $sock belongs to user $RIG_USER." /tmp/.herda.0.log."$HERD_SESSION".* ||
  fail "the second root did not name the session and its owner"
HERD_ROOT_PID=$first
end_session

# --- a child lost during the children wait leaves the other subtree serving ------------
start_root gate
herd_wait_log 0 "Agent 1 was connected." 30 || fail "agent 1 did not connect: $(cat "$(herd_log 0)")"
kill "$(agent_pid 1)"
herd_wait_log 0 "Connection to agent 1 is broken." 20 || fail "the loss of agent 1 was not seen"
touch "$RIG_TMP/gate"
session_up
serves_alone 1 || fail "after a child lost during the wait"
kill -0 "$HERD_ROOT_PID" || fail "the root ended"
end_session
echo "herd_agent_faults: ok"
