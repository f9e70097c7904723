# Helpers of the shell's tmux tests (bash; source after nothing else; it
# sources herd-lib.sh).  The consoles run as the test user in a private
# tmux server; each session gets its own number.
#
#   tmux_rig                     herd_rig, tmux and the console on the test
#                                user's path, the directories w0 ... w4
#   tmux_root NAME CLIENT PROMPT [ARG...]
#                                a session numbered afresh: the client
#                                configuration, five clients on herd-h1 (2),
#                                herd-h2 (2), herd-h3 (1), the root at -f 2
#                                (a relay above herd-h1 and herd-h2); waits
#                                until it serves consoles; records the
#                                agents' pids in $RIG_TMP/NAME.agents
#   tmux_scenario NAME MODE [VAR=VALUE...]
#                                runs herd_tmux_scenario.py MODE as the
#                                test user against that session
#   tmux_check_agents_gone NAME  the session's agents, clients, consoles and
#                                tmux are gone
#   tmux_check_gone NAME         the session's agents, clients (pids the
#                                scenario recorded), consoles and tmux are
#                                gone, no socket or leaf file is left, and
#                                every agent's log ends with "bye."

source "$(dirname "${BASH_SOURCE[0]}")/herd-lib.sh"

tmux_rig() {
  herd_rig
  command -v tmux >/dev/null || fail "tmux is missing (scripts/install-deps)"
  cp "$PM_BUILD_DIR/herd/herd" "$HERD_BIN/herd"
  chmod 0755 "$HERD_BIN/herd"
  local i
  for i in 0 1 2 3 4; do mkdir -p "$RIG_TMP/w$i"; done
  chown -R "$RIG_USER" "$RIG_TMP"
  TMUX_FIRST_SESSION=$HERD_SESSION
  TMUX_SESSIONS=0
  rig_cleanup tmux_cleanup
}

tmux_cleanup() {
  local f pid
  for f in "$RIG_TMP"/*.pids "$RIG_TMP"/*.agents; do
    [ -e "$f" ] || continue
    for pid in $(cat "$f"); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  rm -f /tmp/.herda.*.log."$TMUX_FIRST_SESSION".* /tmp/.herdsock."$TMUX_FIRST_SESSION"
  local s
  for s in $(seq 1 "$TMUX_SESSIONS"); do
    rm -f /tmp/.herda.*.log.$((TMUX_FIRST_SESSION + s)).* /tmp/.herdsock.$((TMUX_FIRST_SESSION + s))
  done
}

tmux_root() {
  local name=$1 client=$2 prompt=$3
  shift 3
  TMUX_SESSIONS=$((TMUX_SESSIONS + 1))
  HERD_SESSION=$((TMUX_FIRST_SESSION + TMUX_SESSIONS))
  HERD_TAG=$(python3 "$HERD_PEER" tag "$HERD_KEY" "$HERD_SESSION")
  printf 'client = %s\nclient_prompt = %s\ninterrupt_command = kill -INT %%child_pid\n' \
    "$client" "$prompt" >"$RIG_TMP/$name.cfg"
  {
    echo "host dir"
    local h i=0
    for h in herd-h1 herd-h1 herd-h2 herd-h2 herd-h3; do echo "$h $RIG_TMP/w$i"; i=$((i + 1)); done
  } >"$RIG_TMP/$name.instances"
  chown "$RIG_USER" "$RIG_TMP/$name.cfg" "$RIG_TMP/$name.instances"
  herd_root -c "$name.cfg" -I "$name.instances" -f 2 -i 2 "$@"
  echo "$HERD_ROOT_PID" >"$RIG_TMP/$name.root"
  herd_wait_log 0 "Console command handler was started in the main thread." 60 ||
    fail "$name: the root did not start: $(cat "$(herd_log 0)" "$RIG_TMP"/root.*)"
  # The root serves consoles once its own children are there; the relay's
  # may come a moment later.
  wait_for 30 tmux_five_agents ||
    fail "$name: agents: $(herd_agents) $(tail -n 5 /tmp/.herda.*.log."$HERD_SESSION"."$HERD_TAG")"
  herd_agents >"$RIG_TMP/$name.agents"
  # The agents' children so far: their clients and remote shells.
  local p
  for p in $(cat "$RIG_TMP/$name.agents"); do pgrep -P "$p" || true; done >"$RIG_TMP/$name.pids"
  chown "$RIG_USER" "$RIG_TMP/$name.pids"
}

tmux_five_agents() { [ "$(herd_agents | wc -l)" = 5 ]; }

tmux_scenario() {
  local name=$1 mode=$2
  shift 2
  (herd_as_user RIG_DIR="$RIG_DIR" RIG_TMP="$RIG_TMP" HERD_KEY="$HERD_KEY" HERD_SESSION="$HERD_SESSION" \
    TMUX_NAME="$name" "$@" python3 "$RIG_DIR/../e2e/herd_tmux_scenario.py" "$mode") ||
    { tail -n 40 "$(herd_log 0)"; fail "$name: scenario $mode"; }
}

tmux_no_pids() {
  local pid
  for pid in $(cat "$@"); do
    ! kill -0 "$pid" 2>/dev/null || return 1
  done
}

tmux_check_agents_gone() {
  local name=$1
  wait_for 20 tmux_no_pids "$RIG_TMP/$name.agents" "$RIG_TMP/$name.pids" ||
    fail "$name: processes left: $(for p in $(cat "$RIG_TMP/$name.agents" "$RIG_TMP/$name.pids"); do
      ps -o pid=,args= -p "$p"; done)"
  wait "$(cat "$RIG_TMP/$name.root")" 2>/dev/null || true
  herd_no_agents || fail "$name: agents left: $(herd_agents)"
  # The remote shells that started agents on the other hosts.
  wait_for 10 tmux_no_remote_starts || fail "$name: remote shells left: $(tmux_remote_starts)"
}

tmux_remote_starts() { pgrep -u "$RIG_USER" -f -- "'-K' '-s' '$HERD_SESSION'" || true; }
tmux_no_remote_starts() { [ -z "$(tmux_remote_starts)" ]; }

tmux_check_gone() {
  local name=$1 id
  tmux_check_agents_gone "$name"
  [ ! -e "/tmp/.herdsock.$HERD_SESSION" ] || fail "$name: socket file left"
  ! ls /tmp/.herda.*.cfg."$HERD_SESSION".* >/dev/null 2>&1 || fail "$name: leaf files left"
  for id in 0 1 2 3 4; do
    tail -n 1 "$(herd_log "$id")" | grep -q "bye\.$" ||
      fail "$name: log of agent $id does not end with bye.: $(tail -n 3 "$(herd_log "$id")")"
  done
}
