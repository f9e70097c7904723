# Helpers of the distributed shell's end-to-end tests (bash; source this
# file after nothing else; it sources lib.sh).
#
#   herd_rig                  root check, the shell's rig (tests/rig/shell-setup),
#                             a private directory with herda and the remote
#                             shell wrapper on the test user's search path,
#                             local and through ssh; sets HERD_BIN, HERD_SESSION,
#                             HERD_KEY, HERD_TAG (the number that stands for the
#                             key in file names), HERD_RECORD (recorded
#                             remote-shell calls)
#   herd_env NAME=VALUE...    settings the remote agents get (with the path
#                             and the wait setting)
#   herd_root ARG...          starts the root agent as the test user in
#                             $RIG_TMP (-a 0 -s -k added); sets HERD_ROOT_PID
#   herd_log ID               the log file of agent ID of this session
#   herd_wait_log ID TEXT [SECONDS]
#                             waits until that log holds TEXT
#   herd_agents               the pids of this session's agents
#   herd_no_agents            true when no agent of this session runs
#   herd_stop                 ends this session's agents (by pid) and waits
#   herd_calls                prints the recorded remote-shell calls, one per
#                             line, arguments separated by " | "
# HERD_WAIT_PERCENT (default 5) shortens the agents' fixed waits.

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

HERD_WAIT_PERCENT=${HERD_WAIT_PERCENT:-5}
HERD_PEER=$RIG_DIR/herd_peer.py

herd_rig() {
  need_root
  getent passwd "$RIG_USER" >/dev/null || "$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
  "$RIG_DIR/shell-setup" || fail "shell-setup failed"
  rig_tmpdir
  HERD_BIN=$RIG_TMP/bin
  HERD_RECORD=$RIG_TMP/calls
  mkdir -p "$HERD_BIN" "$HERD_RECORD"
  cp "$PM_BUILD_DIR/herd/herda" "$HERD_BIN/herda"
  cp "$RIG_DIR/herd-rsh" "$HERD_BIN/rsh"
  cp "$RIG_DIR/herd-rsh" "$HERD_BIN/record-ssh"
  chmod 0755 "$HERD_BIN" "$HERD_BIN"/*
  chown -R "$RIG_USER" "$RIG_TMP"
  HERD_SESSION=$(( ($$ % 8000) + 1000 ))
  HERD_KEY=$(( ($$ * 7919) % 1000000 + 17 ))
  HERD_TAG=$(python3 "$HERD_PEER" tag "$HERD_KEY" "$HERD_SESSION")
  HERD_HOME=$(getent passwd "$RIG_USER" | cut -d: -f6)
  HERD_PATH=$HERD_BIN:/usr/bin:/bin
  herd_env
  rig_cleanup herd_stop
  rig_cleanup ": > '$HERD_HOME/.ssh/environment'"
  rig_cleanup "rm -f /tmp/.herda.*.log.$HERD_SESSION.* /tmp/.herdsock.$HERD_SESSION"
}

herd_env() {
  {
    echo "PATH=$HERD_PATH"
    echo "HERD_S_WAIT_PERCENT=$HERD_WAIT_PERCENT"
    echo "HERD_RSH_RECORD=$HERD_RECORD"
    local kv
    for kv in "$@"; do echo "$kv"; done
  } >"$HERD_HOME/.ssh/environment"
}

# Runs COMMAND as the test user with the agents' environment, in $RIG_TMP;
# the command takes this shell's process (exec), so that $! of a background
# call is its pid.
herd_as_user() {
  cd "$RIG_TMP" && exec setpriv --reuid="$RIG_USER" --regid="$(id -g "$RIG_USER")" --init-groups \
    env -i HOME="$HERD_HOME" PATH="$HERD_PATH" HERD_S_WAIT_PERCENT="$HERD_WAIT_PERCENT" \
    HERD_RSH_RECORD="$HERD_RECORD" LANG=C.UTF-8 "$@"
}

herd_root() {
  (herd_as_user herda -a 0 -s "$HERD_SESSION" -k "$HERD_KEY" "$@" \
    >"$RIG_TMP/root.out" 2>"$RIG_TMP/root.err") &
  HERD_ROOT_PID=$!
}

herd_log() { echo "/tmp/.herda.$1.log.$HERD_SESSION.$HERD_TAG"; }

herd_wait_log() {
  local file
  file=$(herd_log "$1")
  wait_for "${3:-30}" grep -qF -- "$2" "$file" 2>/dev/null
}

# Agents of this session: herda processes whose arguments carry its
# session number.
herd_agents() {
  pgrep -u "$RIG_USER" -f -- "herda (.* )?-s $HERD_SESSION( |\$)" || true
}

herd_no_agents() { [ -z "$(herd_agents)" ]; }

herd_stop() {
  local pids
  pids=$(herd_agents)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  wait_for 10 herd_no_agents || true
  [ -z "${HERD_ROOT_PID:-}" ] || wait "$HERD_ROOT_PID" 2>/dev/null || true
}

herd_calls() {
  local f
  for f in "$HERD_RECORD"/call.*; do
    [ -e "$f" ] || continue
    python3 -c 'import sys; print(" | ".join(a.decode() for a in open(sys.argv[1], "rb").read().split(b"\0")[:-1]))' "$f"
  done
}
