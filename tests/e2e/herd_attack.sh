#!/bin/bash
# A second local user against a running session, with what it can read
# (process list, /proc/net/tcp, names under /tmp): the key is in no
# process's arguments, no name and no log line; connections to the root's
# children port that stay silent, send the old handshake or prove a guessed
# key register nobody, get nothing but a challenge and hold up no real
# child; and an agent whose parent's port the attacker holds refuses it and
# goes on to its real parent.
source "$(dirname "$0")/../rig/herd-lib.sh"
# The fixed waits as they are: a silent connection is dropped after 10 s.
HERD_WAIT_PERCENT=100
herd_rig
ATTACKER=jobtest2
getent passwd "$ATTACKER" >/dev/null || "$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
# A key of ten digits, so that no other text holds it by chance.
HERD_KEY=$(( 1000000000 + ((RANDOM << 15) | RANDOM) ))
HERD_TAG=$(python3 "$HERD_PEER" tag "$HERD_KEY" "$HERD_SESSION")
ATTACK=$RIG_DIR/herd_attacker.py
as_attacker() {
  setpriv --reuid="$ATTACKER" --regid="$(id -g "$ATTACKER")" --init-groups \
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}

cat >"$RIG_TMP/herd.cfg" <<'EOF2'
client = env PS1=HERD> dash -i
client_prompt = HERD>
EOF2
# Root 0; relay 1 on herd-h1 above 2 (herd-h1) and 3 (herd-h2); 4 (herd-h3).
printf 'host\nherd-h1\nherd-h2\nherd-h3\n' >"$RIG_TMP/instances"
# The root's starts wait until the attacker's connections are in.
printf '#!/bin/sh\nwhile [ ! -e %s/go ]; do sleep 0.1; done\nexec ssh "$@"\n' "$RIG_TMP" >"$HERD_BIN/gated-ssh"
chmod 0755 "$HERD_BIN/gated-ssh"
chown -R "$RIG_USER" "$RIG_TMP"
log=$(herd_log 0)

# --- the session, its key given in the environment alone ---------------------
(herd_as_user HERD_SESSION_KEY="$HERD_KEY" herda -a 0 -s "$HERD_SESSION" -c herd.cfg -I instances \
  -f 2 -i 2 -r gated-ssh >"$RIG_TMP/root.out" 2>"$RIG_TMP/root.err") &
HERD_ROOT_PID=$!
herd_wait_log 0 "Launching my child agents" 30 || fail "root did not start: $(cat "$RIG_TMP"/root.*)"

(as_attacker python3 "$ATTACK" children "$(id -u "$RIG_USER")" 20 >"$RIG_TMP/attack.out") &
attacker=$!
wait_for 30 grep -q '^ready$' "$RIG_TMP/attack.out" || fail "attacker not ready"
herd_wait_log 0 "Agent 8 is not my son." 10 || fail "the root did not take the attacker's handshakes"
two_refused() { [ "$(grep -c 'did not prove the session key' "$log")" -ge 2 ]; }
wait_for 10 two_refused ||
  fail "proofs of a guessed key not refused: $(grep -c 'did not prove' "$log")"
touch "$RIG_TMP/go"
herd_wait_log 0 "All child agents were connected." 60 || fail "start-up failed: $(tail -n 30 "$log")"
wait "$attacker"
cat "$RIG_TMP/attack.out"
# The real children were in while every silent connection was still
# pending; those were dropped when the wait ended.
first_drop=$(grep -n "did not finish its handshake" "$log" | head -n 1 | cut -d: -f1)
all_in=$(grep -n "All child agents were connected." "$log" | cut -d: -f1)
[ -z "$first_drop" ] || [ "$first_drop" -gt "$all_in" ] || fail "the children waited for the silent connections"
grep -q "^silent open 0 bytes 0$" "$RIG_TMP/attack.out" || fail "silent connections: $(cat "$RIG_TMP/attack.out")"
grep -q "^old open 0 bytes 0$" "$RIG_TMP/attack.out" || fail "old handshakes: $(cat "$RIG_TMP/attack.out")"
# Ids 1 and 4 of the root's children got the challenge, nothing after it.
grep -q "^proof open 0 bytes 0$" "$RIG_TMP/attack.out" || fail "guessed proofs: $(cat "$RIG_TMP/attack.out")"
grep -q "^challenged 2$" "$RIG_TMP/attack.out" || fail "challenges: $(cat "$RIG_TMP/attack.out")"
[ "$(grep -c "was connected." "$log")" = 2 ] || fail "registered: $(grep 'was connected' "$log")"

cat >"$RIG_TMP/console.py" <<'PY'
import os, sys
sys.path.insert(0, os.environ["RIG_DIR"])
from herd_consoles import Console, output
from herd_parent import check, verdict
c = Console(int(os.environ["HERD_SESSION"]), int(os.environ["HERD_KEY"]))
check("the console sees three clients", c.all == [(0, 3)], c.all)
c.run("all", "echo from-the-console")
out = output(c.until_r(0, 60))
check("every client answers", out.get("from-the-console\n") == [0, 1, 2], out)
PY
chown "$RIG_USER" "$RIG_TMP/console.py"
(herd_as_user RIG_DIR="$RIG_DIR" HERD_KEY="$HERD_KEY" HERD_SESSION="$HERD_SESSION" \
  python3 "$RIG_TMP/console.py") || fail "the session does not serve: $(tail -n 20 "$log")"

# While the session runs: the key in no process's arguments and no name
# under /tmp, as the attacker sees them; in no log line of any agent.
found=$(as_attacker python3 "$ATTACK" scan <<<"$HERD_KEY")
[ -z "$found" ] || fail "the key shows: $found"
for id in 0 1 2 3 4; do
  [ -s "$(herd_log "$id")" ] || fail "no log of agent $id"
  ! grep -qF -f <(echo "$HERD_KEY") "$(herd_log "$id")" || fail "the key is in the log of agent $id"
done
herd_stop

# --- a false parent at the port an agent is told to connect to ---------------
rm -f "$RIG_TMP/fake.out"
(as_attacker python3 "$ATTACK" parent "$RIG_TMP/pwned" >"$RIG_TMP/fake.out") &
wait_for 10 [ -s "$RIG_TMP/fake.out" ] || fail "false parent did not listen"
port=$(head -n 1 "$RIG_TMP/fake.out")
(herd_as_user herda -H 127.0.0.1 -p "$port" -a 7 -K -s "$HERD_SESSION" -i 2 <<<"$HERD_KEY" \
  >"$RIG_TMP/child.out" 2>&1) &
wait_for 30 grep -q '^done$' "$RIG_TMP/fake.out" || fail "the agent did not meet the false parent"
cat >"$RIG_TMP/parent.py" <<'PY'
import os, sys
sys.path.insert(0, os.environ["RIG_DIR"])
from herd_parent import Parent, clients, output, check, key_and_session, verdict
key, session = key_and_session()
p = Parent(key, port=int(os.environ["PORT"]))
p.accept(7, [(0, -1, clients(7, "herd-h1", 0, 0))])
p.config({"client": "env PS1=HERD> dash -i", "client_prompt": "HERD>"})
p.command(0, "all", "echo real-parent")
check("the agent serves its real parent", output(p.until_ready([0])).get("real-parent\n") == [0])
p.quit()
sys.exit(verdict())
PY
chown "$RIG_USER" "$RIG_TMP/parent.py"
(herd_as_user RIG_DIR="$RIG_DIR" HERD_KEY="$HERD_KEY" HERD_SESSION="$HERD_SESSION" PORT="$port" \
  python3 "$RIG_TMP/parent.py") || fail "real parent: $(cat "$RIG_TMP/child.out"; tail -n 20 "$(herd_log 7)")"
child_log=$(herd_log 7)
grep -q "is not my parent: it sent a malformed challenge." "$child_log" || fail "old-style parent: $(cat "$child_log")"
grep -q "is not my parent: its proof of the session key was wrong." "$child_log" || fail "false proof: $(cat "$child_log")"
[ ! -e "$RIG_TMP/pwned" ] || fail "the false parent ran a program"
echo "PASS"
