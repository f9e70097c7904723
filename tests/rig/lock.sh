# The machine-wide lock of the loopback nodes (bash; source this file).
# One end-to-end test or benchmark at a time on this machine, whichever
# checkout runs it: the loopback nodes, their service ports, the
# super-server and the installed catalog are shared.  A directory, not a
# locked descriptor, so that daemons left running (the super-server) do not
# inherit the lock; a lock whose owner is gone is taken over.
RIG_LOCK_DIR=/run/pm-loopback-nodes.lock

# Waits for the lock and takes it for this shell ($$, exported as
# RIG_LOCKED, so that scripts run from here do not wait for it); the caller
# removes $RIG_LOCK_DIR when it ends.
rig_lock_take() {
  local owner
  until mkdir "$RIG_LOCK_DIR" 2>/dev/null; do
    owner=$(cat "$RIG_LOCK_DIR/pid" 2>/dev/null || true)
    if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
      rm -rf "$RIG_LOCK_DIR"
      continue
    fi
    sleep 0.2
  done
  echo "$$" >"$RIG_LOCK_DIR/pid"
  export RIG_LOCKED=$$
}
