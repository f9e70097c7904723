#!/bin/bash
# The root agent serving stand-in consoles over a real tree: three hosts
# through ssh at fan-out 2 (a relay on herd-h1 above the leaves of herd-h1
# and herd-h2, the leaf of herd-h3 below the root), bash and dash clients.
# The handshake, the command queue, the reports to the consoles, "Z",
# broken consoles, losses of clients and the end with the last child.
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

for sh in bash dash; do
  case $sh in
    bash) run="exec bash --norc --noprofile --noediting -i" ;;
    dash) run="exec dash -i" ;;
  esac
  printf '#!/bin/sh\n%s\n' "$run" >"$HERD_BIN/h$sh"
  chmod 0755 "$HERD_BIN/h$sh"
done
cat >"$RIG_TMP/herd.cfg" <<'EOF2'
client = env PS1=HERD> %sh
client_prompt = HERD>
interrupt_command = kill -INT %child_pid
EOF2
cat >"$RIG_TMP/instances" <<'EOF2'
host    sh
herd-h1 hbash
herd-h1 hdash
herd-h2 hdash
herd-h2 hbash
herd-h3 hbash
herd-h3 hdash
EOF2
chown -R "$RIG_USER" "$RIG_TMP"

herd_root -c herd.cfg -I instances -f 2 -i 2
herd_wait_log 0 "Console command handler was started in the main thread." 60 ||
  fail "root did not start: $(cat "$(herd_log 0)" "$RIG_TMP"/root.*)"
sock=/tmp/.herdsock.$HERD_SESSION
[ "$(stat -c '%a %U %F' "$sock")" = "600 $RIG_USER socket" ] || fail "socket: $(stat -c '%a %U %F' "$sock")"

(herd_as_user RIG_DIR="$RIG_DIR" RIG_TMP="$RIG_TMP" HERD_KEY="$HERD_KEY" HERD_SESSION="$HERD_SESSION" \
  python3 "$RIG_DIR/../e2e/herd_root_scenario.py") ||
  { tail -n 60 "$(herd_log 0)"; fail "scenario"; }

# The scenario's last case took the root's last child: the root ends and
# removes its socket file.
wait "$HERD_ROOT_PID"; status=$?
[ "$status" = 0 ] || fail "root status $status"
[ ! -e "$sock" ] || fail "socket file left"
grep -q "No child agents were connected any more." "$(herd_log 0)" || fail "root log: no last-child line"
tail -n 1 "$(herd_log 0)" | grep -q "bye\.$" || fail "root log does not end with bye."
wait_for 15 herd_no_agents || fail "agents left: $(herd_agents)"
echo "herd_root: ok"
