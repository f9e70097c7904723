#!/usr/bin/env bash
# Real agent trees as the test user over the loopback hosts, started through
# real ssh: a flat tree, a tree with relay agents, the root's own host
# started locally; the start commands as recorded, the standard streams of
# the agents, and the end of the tree when the root is killed.
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

cat >"$RIG_TMP/herd.cfg" <<'EOF'
client = /bin/sh -i
client_prompt = $
EOF
chown "$RIG_USER" "$RIG_TMP/herd.cfg"

instances() {
  local h
  { echo "host dir"; for h in "$@"; do echo "$h /w/$h"; done; } >"$RIG_TMP/instances"
  chown "$RIG_USER" "$RIG_TMP/instances"
}

# The agent's pid from the agents of this session by agent id.
agent_pid() {
  local p
  for p in $(herd_agents); do
    if tr '\0' ' ' <"/proc/$p/cmdline" | grep -qE -- "-a $1 "; then echo "$p"; return; fi
  done
}

have_agent() { [ -n "$(agent_pid "$1")" ]; }
# At -i 0 an agent's standard error becomes /dev/null after its handshake.
quiet_stderr() { [ "$(readlink "/proc/$1/fd/2")" = /dev/null ]; }
no_zombie_agents() { ! ps -eo stat,comm | grep -qE '^Z.*herda'; }

check_no_leftovers() {
  wait_for 15 herd_no_agents || fail "agents left after the root ended: $(herd_agents)"
  # An ended agent is reaped by whoever adopted it, at once or a moment later.
  wait_for 15 no_zombie_agents || fail "zombie agents left: $(ps -eo pid,ppid,stat,args | awk '$3 ~ /^Z/')"
}

# --- four hosts, the default fan-out, through the recording ssh -------------
instances herd-h1 herd-h2 herd-h3 herd-h4
herd_root -c herd.cfg -I instances -i 2 -r "record-ssh -o BatchMode=yes"
herd_wait_log 0 "Broadcasting client's configuration" || fail "root did not finish its start: $(cat "$(herd_log 0)" "$RIG_TMP/root.out" "$RIG_TMP/root.err")"
for id in 1 2 3 4; do
  herd_wait_log "$id" "Got the client's configuration" 10 || fail "agent $id got no configuration: $(cat "$(herd_log "$id")" "$(herd_log 0)" 2>&1 | tail -n 40)"
  grep -q "I am a leaf agent." "$(herd_log "$id")" || fail "agent $id is not a leaf"
done
grep -q "    host = herd-h3" "$(herd_log 0)" || fail "root log shows no layout"
grep -q "^agent_id = 3" "$(herd_log 3)" || fail "agent 3 log shows no layout"
[ "$(grep -c 'AGENT 0: record-ssh -o BatchMode=yes herd-h' "$(herd_log 0)")" = 4 ] || fail "four starts expected"

# Every recorded call: the wrapper's options, the host, one command that
# gives the agent its arguments when a POSIX shell reads it; the key is
# none of them.
port=$(sed -n 's/.*Binding host .* at port \([0-9]*\).*/\1/p' "$(herd_log 0)")
calls=$(herd_calls)
[ "$(echo "$calls" | wc -l)" = 4 ] || fail "recorded calls: $calls"
for id in 1 2 3 4; do
  line=$(echo "$calls" | grep " | herd-h$id | ") || fail "no call for herd-h$id"
  cmd=${line##* | herd-h$id | }
  [ "${line%% | herd-h$id | *}" = "record-ssh | -o | BatchMode=yes" ] || fail "call: $line"
  case $cmd in "{ "*" 0<&3 3<&- >/dev/null & } 3<&0") ;; *) fail "redirections at -i 2: $cmd" ;; esac
  words=$(sh -c 'c=${1#\{ }; eval "set -- ${c% 0<&3 3<&- >/dev/null & \} 3<&0}"; printf "%s|" "$@"' sh "$cmd")
  [ "$words" = "$HERD_BIN/herda|-H|$(hostname)|-p|$port|-a|$id|-K|-s|$HERD_SESSION|-i|2|" ] ||
    fail "words of the start command: $words"
done

# At -i 2 a remote agent's standard error reaches the root's.
leaf=$(agent_pid 2)
[ -n "$leaf" ] || fail "agent 2 not found"
[ "$(readlink "/proc/$leaf/fd/0")" = /dev/null ] || fail "agent 2 input is not /dev/null"
[ "$(readlink "/proc/$leaf/fd/1")" = /dev/null ] || fail "agent 2 output is not /dev/null"
echo "stderr-marker-$$" >"/proc/$leaf/fd/2"
wait_for 10 grep -q "stderr-marker-$$" "$RIG_TMP/root.err" || fail "agent 2 standard error does not reach the root's"

kill -KILL "$HERD_ROOT_PID"
wait "$HERD_ROOT_PID" 2>/dev/null || true
check_no_leftovers
rm -f "$HERD_RECORD"/call.* /tmp/.herda.*.log."$HERD_SESSION".*

# --- seven hosts at fan-out 3: relay agents on herd-h1 and herd-h4 ------------
instances herd-h1 herd-h2 herd-h3 herd-h4 herd-h5 herd-h6 herd-h7
herd_root -c herd.cfg -I instances -f 3 -i 2 -r "record-ssh -o BatchMode=yes"
herd_wait_log 0 "Broadcasting client's configuration" 40 || fail "root did not finish its start: $(cat "$(herd_log 0)" "$RIG_TMP/root.out" "$RIG_TMP/root.err")"
for id in 1 5; do
  herd_wait_log "$id" "I am a middle agent." 10 || fail "agent $id is not a middle agent"
done
herd_wait_log 1 "Binding host herd-h1 at port" 10 || fail "relay 1 not on herd-h1"
herd_wait_log 5 "Binding host herd-h4 at port" 10 || fail "relay 5 not on herd-h4"
for id in 2 3 4 6 7 8 9; do
  herd_wait_log "$id" "Got the client's configuration" 10 || fail "agent $id got no configuration"
  grep -q "I am a leaf agent." "$(herd_log "$id")" || fail "agent $id is not a leaf"
done
# Relay 1 starts agent 2 on its own host directly, 3 and 4 through the
# remote shell (its default "rsh").
grep -q "AGENT 1: $HERD_BIN/herda -H herd-h1 -p [0-9]* -a 2 " "$(herd_log 1)" || fail "agent 2 not started locally"
calls=$(herd_calls)
echo "$calls" | grep -q "^rsh | herd-h3 | { " || fail "agent 4 not started through rsh: $calls"
[ "$(echo "$calls" | grep -c '^rsh | ')" = 4 ] || fail "relays' calls: $calls"
kill -KILL "$HERD_ROOT_PID"
wait "$HERD_ROOT_PID" 2>/dev/null || true
check_no_leftovers
rm -f "$HERD_RECORD"/call.* /tmp/.herda.*.log."$HERD_SESSION".*

# --- the root's own host is started locally; at -i 0 -------------------------
instances "$(hostname)" herd-h2
herd_root -c herd.cfg -I instances -r "record-ssh -o BatchMode=yes"
wait_for 20 have_agent 2 || fail "agent 2 did not start"
wait_for 20 have_agent 1 || fail "agent 1 did not start"
local_agent=$(agent_pid 1)
tr '\0' ' ' <"/proc/$local_agent/cmdline" | grep -q "^$HERD_BIN/herda -H $(hostname) -p [0-9]* -a 1 -K -s $HERD_SESSION -i 0 $" ||
  fail "agent 1: $(tr '\0' ' ' <"/proc/$local_agent/cmdline")"
[ "$(herd_calls | wc -l)" = 1 ] || fail "only herd-h2 goes through the remote shell: $(herd_calls)"
herd_calls | grep -q "^record-ssh | -o | BatchMode=yes | herd-h2 | { .* 0<&3 3<&- >/dev/null 2>/dev/null & } 3<&0$" ||
  fail "at -i 0 standard error is redirected too: $(herd_calls)"
# The local agent is no child of the root; the standard streams of both
# agents are /dev/null.
[ "$(awk '{print $4}' "/proc/$local_agent/stat")" != "$HERD_ROOT_PID" ] || fail "local agent is the root's child"
for id in 1 2; do
  pid=$(agent_pid "$id")
  wait_for 10 quiet_stderr "$pid" || fail "agent $id standard error is $(readlink "/proc/$pid/fd/2")"
  for fd in 0 1; do
    [ "$(readlink "/proc/$pid/fd/$fd")" = /dev/null ] || fail "agent $id descriptor $fd is $(readlink "/proc/$pid/fd/$fd")"
  done
done
kill -TERM "$HERD_ROOT_PID"
wait "$HERD_ROOT_PID" 2>/dev/null || true
check_no_leftovers
echo "PASS"
