#!/bin/bash
# The root agent's session from start to end with stand-in consoles over a
# real two-host tree: a console of another user is refused, a second root
# with the same session number ends in order while the first keeps serving,
# "Q" ends the tree, the last console's departure ends it too, and a dead
# root's leftover socket is replaced.
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

cat >"$RIG_TMP/herd.cfg" <<'EOF2'
client = env PS1=HERD> dash -i
client_prompt = HERD>
EOF2
printf 'host\nherd-h1\nherd-h2\n' >"$RIG_TMP/instances"
chown -R "$RIG_USER" "$RIG_TMP"
sock=/tmp/.herdsock.$HERD_SESSION

console() {  # PYTHON-CODE run with a console module and the session's numbers
  (herd_as_user RIG_DIR="$RIG_DIR" HERD_KEY="$HERD_KEY" HERD_SESSION="$HERD_SESSION" python3 -c "
import os, sys, subprocess, time
sys.path.insert(0, os.environ['RIG_DIR'])
from herd_consoles import Console, output
from herd_parent import check, verdict
key, session = int(os.environ['HERD_KEY']), int(os.environ['HERD_SESSION'])
$1
sys.exit(verdict())")
}

start_root() {
  herd_root -c herd.cfg -I instances -i 2
  herd_wait_log 0 "Console command handler was started in the main thread." 60 ||
    fail "root did not start: $(cat "$(herd_log 0)" "$RIG_TMP"/root.*)"
}

no_clients() { ! pgrep -u "$RIG_USER" -x dash >/dev/null; }

ended_cleanly() {
  wait "$HERD_ROOT_PID"; local status=$?
  [ "$status" = 0 ] || fail "root status $status"
  wait_for 15 herd_no_agents || fail "agents left: $(herd_agents)"
  wait_for 10 no_clients || fail "clients left: $(pgrep -a -u "$RIG_USER" -x dash)"
  [ ! -e "$sock" ] || fail "socket file left"
  local id
  for id in 0 1 2; do
    tail -n 1 "$(herd_log $id)" | grep -q "bye\.$" || fail "log $id does not end with bye.: $(tail -n 5 "$(herd_log $id)")"
  done
}

# --- another user, a second root, and Q ----------------------------------------------
start_root
chmod 0666 "$sock"
out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups env RIG_DIR="$RIG_DIR" python3 -c "
import os, sys
sys.path.insert(0, os.environ['RIG_DIR'])
from herd_consoles import Console
c = Console($HERD_SESSION, $HERD_KEY)
print(c.reply, c.sock.recv(10))") || fail "console of nobody: $out"
[ "$out" = "-1 b''" ] || fail "a console of another user: $out"
chmod 0600 "$sock"
grep -q "A console of user $(id -u nobody) was refused." "$(herd_log 0)" || fail "no refusal in the log"

console '
c = Console(session, key)
check("the first console gets 0", c.reply == 0, c.reply)
second = subprocess.run(["herda", "-a", "0", "-c", "herd.cfg", "-I", "instances", "-s", str(session),
                         "-k", str(key + 1), "-i", "2"], capture_output=True, text=True, timeout=60)
check("a second root with the session number ends with status 1", second.returncode == 1, second)
why = open("/tmp/.herda.0.log.%d.%d" % (session, key + 1)).read()
check("... and shows why in its log",
      "Session %d is in use: /tmp/.herdsock.%d belongs to user " % (session, session) in why, why[-500:])
pattern = "herda .*-k %d -s %d( |$)" % (key + 1, session)
for _ in range(100):
    if not subprocess.run(["pgrep", "-f", pattern], capture_output=True).stdout:
        break
    time.sleep(0.1)
check("... and its tree with it", not subprocess.run(["pgrep", "-f", pattern], capture_output=True).stdout)
c.run("all", "echo still")
check("the first root still serves", output(c.until_r(0, 20)).get("still\n") == [0, 1])
c.quit()
rest = c.closed(20)
check("Q: the console gets Q for -1, then the close", rest is not None and rest[-1:] == [("Q", -1)], rest)
' || fail "second root and Q"
ended_cleanly
grep -q "AGENT 1: Got a command \[Q\] from console 0 on group all." "$(herd_log 1)" || fail "agent 1 got no Q"
rm -f /tmp/.herda.*.log."$HERD_SESSION".*

# --- the last console gone ends the tree -------------------------------------------------
start_root
console '
c = Console(session, -1)
c.run("all", "echo once")
check("a command runs", output(c.until_r(0, 20)).get("once\n") == [0, 1])
c.close()
' || fail "last console"
ended_cleanly
grep -q "No consoles were connected any more." "$(herd_log 0)" || fail "root log: no last-console line"
rm -f /tmp/.herda.*.log."$HERD_SESSION".*

# --- a dead root's socket is replaced ------------------------------------------------------
start_root
kill -KILL "$HERD_ROOT_PID"
wait "$HERD_ROOT_PID" 2>/dev/null || true
[ -S "$sock" ] || fail "the killed root left no socket"
wait_for 15 herd_no_agents || fail "agents left after the root was killed: $(herd_agents)"
rm -f /tmp/.herda.*.log."$HERD_SESSION".*
start_root
console '
c = Console(session, key)
check("a new root over the leftover socket serves", c.reply == 0, c.reply)
c.quit()
c.closed(20)
' || fail "leftover socket"
ended_cleanly
echo "herd_root_session: ok"
