#!/bin/bash
# -n: the leaf agents are started by an outside launcher.  Two hosts with
# two clients each make two relays (herd-h1, herd-h2) that write one leaf
# file per client; the one client of herd-h3 has its leaf below the root,
# which writes that leaf's file itself.  The leaves are started once by a plain loop and once by
# the project's own jobrun on the loopback nodes, each told its client by
# MP_CHILD and given the key in HERD_SESSION_KEY, never on their command
# lines.  Commands run through the whole tree, and the leaf files are gone
# once the leaves have read them.
# The agents wait for children that an outside launcher starts: a quarter
# of the fixed waits leaves room for the launcher.
HERD_WAIT_PERCENT=25
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

cat >"$RIG_TMP/herd.cfg" <<'EOF2'
client = env PS1=HERD> dash -i
client_prompt = HERD>
EOF2
printf 'host\nherd-h1\nherd-h1\nherd-h2\nherd-h2\nherd-h3\n' >"$RIG_TMP/instances"
chown -R "$RIG_USER" "$RIG_TMP"
leaf_files() { ls /tmp/.herda.[0-4].cfg."$HERD_SESSION"."$HERD_TAG" 2>/dev/null; }
five_files() { [ "$(leaf_files | wc -l)" = 5 ]; }
no_leaf_files() { [ -z "$(leaf_files)" ]; }
rig_cleanup "rm -f /tmp/.herda.[0-4].cfg.$HERD_SESSION.$HERD_TAG"

scenario() {
  (herd_as_user RIG_DIR="$RIG_DIR" HERD_KEY="$HERD_KEY" HERD_SESSION="$HERD_SESSION" python3 -c "
import os, sys
sys.path.insert(0, os.environ['RIG_DIR'])
from herd_consoles import Console, output
from herd_parent import check, verdict
c = Console(int(os.environ['HERD_SESSION']), int(os.environ['HERD_KEY']))
check('the console sees five clients', c.all == [(0, 5)], c.all)
c.run('all', 'echo leaf %id')
out = output(c.until_r(0, 60))
check('every client answers through its own leaf', all(out.get('leaf %d\n' % i) == [i] for i in range(5)), out)
c.group('odd', [(1, 2), (3, 4)])
c.run('odd', 'echo odd')
check('a group across both relays', output(c.until_r(0, 30)).get('odd\n') == [1, 3])
c.quit()
check('Q ends the session', (c.closed(30) or [None])[-1] == ('Q', -1))
sys.exit(verdict())")
}

start_root() {
  herd_root -c herd.cfg -I instances -n -i 2
}

# The leaf files, private to the user, before any leaf has read them.
check_files() {
  wait_for 20 five_files || fail "leaf files: $(leaf_files); $(tail -n 20 "$(herd_log 0)")"
  local f
  for f in $(leaf_files); do
    [ "$(stat -c '%a %U' "$f")" = "600 $RIG_USER" ] || fail "$f: $(stat -c '%a %U' "$f")"
  done
  grep -q "This child will be launched by an external launcher." "$(herd_log 0)" ||
    fail "the root wrote no leaf file"
  grep -q "^agent_id = " "$(leaf_files | head -n 1)" || fail "leaf file: $(cat "$(leaf_files | head -n 1)")"
}

ended() {
  wait "$HERD_ROOT_PID"; local status=$?
  [ "$status" = 0 ] || fail "root status $status"
  [ -z "$(leaf_files)" ] || fail "leaf files left: $(leaf_files)"
  wait_for 15 herd_no_agents || fail "agents left: $(herd_agents)"
  ! pgrep -u "$RIG_USER" -x dash >/dev/null || fail "clients left"
}

# --- a plain loop as the outside launcher ----------------------------------------------
start_root
check_files
(herd_as_user HERD_SESSION_KEY="$HERD_KEY" sh -c "for i in 0 1 2 3 4; do MP_CHILD=\$i herda -e -t MP_CHILD -s $HERD_SESSION & done; wait") &
loop=$!
herd_wait_log 0 "Console command handler was started in the main thread." 60 ||
  fail "root did not start: $(tail -n 20 "$(herd_log 0)")"
# The relays take their leaves after the root's wait has ended.
wait_for 20 no_leaf_files || fail "leaf files not removed: $(leaf_files)"
scenario || fail "scenario with the loop"
wait "$loop"
ended
rm -f /tmp/.herda.*.log."$HERD_SESSION".*

# --- jobrun as the outside launcher -------------------------------------------------------
job_dir
RIG_ADDR=0.0.0.0 spawner_start all 16131 "$JOBD"
printf 'node1\nnode1\nnode2\nnode2\nnode3\n' >"$RIG_TMP/hosts"
chmod 0644 "$RIG_TMP/hosts"
start_root
(cd "$RIG_TMP" && runuser -u "$RIG_USER" -- env -i HOME="$HERD_HOME" PATH="$HERD_PATH" \
  HERD_S_WAIT_PERCENT="$HERD_WAIT_PERCENT" MP_JOBDSUFFIX=t8 MP_HOSTFILE="$RIG_TMP/hosts" LANG=C.UTF-8 \
  NLSPATH="${NLSPATH:-}" HERD_SESSION_KEY="$HERD_KEY" timeout 120 "$JOBRUN" "$HERD_BIN/herda" -procs 5 -e -t MP_CHILD \
  -s "$HERD_SESSION" >"$RIG_TMP/job.out" 2>"$RIG_TMP/job.err"; echo $? >"$RIG_TMP/job.rc") &
job=$!
if ! herd_wait_log 0 "Console command handler was started in the main thread." 60; then
  fail "root did not start with jobrun: $(cat "$RIG_TMP"/job.*; tail -n 20 "$(herd_log 0)")"
fi
scenario || fail "scenario with jobrun"
wait "$job"
[ "$(cat "$RIG_TMP/job.rc")" = 0 ] || fail "jobrun status $(cat "$RIG_TMP/job.rc"): $(cat "$RIG_TMP/job.err")"
ended
echo "herd_root_external: ok"
