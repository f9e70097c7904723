#!/usr/bin/env bash
# Faults of the agent tree with the real programs: an instances host that
# does not resolve, herda missing on the remote host, no configuration, an
# agent with nothing to connect to, signals, and the session key default.
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

cat >"$RIG_TMP/herd.cfg" <<'EOF'
client = /bin/sh -i
client_prompt = $
EOF
chown -R "$RIG_USER" "$RIG_TMP"
instances() {
  printf '%s\n' "$@" >"$RIG_TMP/instances"
  chown "$RIG_USER" "$RIG_TMP/instances"
}
# The root's exit status, when it has ended.
root_status() {
  local status=0
  wait "$HERD_ROOT_PID" || status=$?
  [ "$status" = "$1" ] || fail "root status $status, $1 expected: $(cat "$(herd_log 0)" "$RIG_TMP"/root.*)"
}

# --- a host that does not resolve: 115, nothing launched, status 1 -----------
instances "host" "herd-h1" "no-such-host.invalid"
herd_root -c herd.cfg -I instances -r "record-ssh -o BatchMode=yes"
root_status 1
grep -q "5270-115  Host 'no-such-host.invalid' is listed in the instance file 'instances' but could not be resolved." \
  "$(herd_log 0)" || fail "no 115: $(cat "$(herd_log 0)")"
[ -z "$(herd_calls)" ] || fail "something was launched: $(herd_calls)"

# --- herda missing on the remote host: 130 after the children's limit (6 s
# here), the ids that did not connect, nothing left -----------------------------
cat >"$HERD_BIN/missing-ssh" <<'EOF'
#!/bin/bash
# ssh, but the remote command names a program that is not there.
cmd=${!#}
exec ssh "${@:1:$#-1}" "${cmd/\/herda\'/\/no-herda\'}"
EOF
chmod 0755 "$HERD_BIN/missing-ssh"
instances "host" "herd-h1" "herd-h2"
rm -f "$(herd_log 0)"
start=$SECONDS
herd_root -c herd.cfg -I instances -r "missing-ssh -o BatchMode=yes"
root_status 1
[ $((SECONDS - start)) -ge 5 ] || fail "the children's wait ended early"
for id in 1 2; do
  grep -q "AGENT 0: Agent $id did not connect." "$(herd_log 0)" || fail "id $id not logged: $(cat "$(herd_log 0)")"
done
grep -q "5270-130  Connection time-out after 6 seconds." "$(herd_log 0)" || fail "no 130"
herd_no_agents || fail "agents left: $(herd_agents)"

# --- no -c and no ~/.herd: 170, status 1; with ~/.herd the root reads it -----
rm -f "$HERD_HOME/.herd" "$(herd_log 0)"
instances "host"
herd_root -I instances
root_status 1
grep -q "5270-170  Cannot find configuration file '$HERD_HOME/.herd'." "$(herd_log 0)" || fail "no 170: $(cat "$(herd_log 0)")"
rm -f "$(herd_log 0)"
install -o "$RIG_USER" -m 0600 "$RIG_TMP/herd.cfg" "$HERD_HOME/.herd"
rig_cleanup "rm -f '$HERD_HOME/.herd'"
herd_root -I instances -i 2
herd_wait_log 0 "client_prompt=\$" 10 || fail "~/.herd not read: $(cat "$(herd_log 0)")"
kill "$HERD_ROOT_PID"
wait "$HERD_ROOT_PID" 2>/dev/null || true
rm -f "$HERD_HOME/.herd" "$(herd_log 0)"

# --- no options: a non-root agent that finds no parent logs 130 after its
# connection limit (3 attempts here) and exits 0 --------------------------------
marker=$RIG_TMP/marker
touch "$marker"
sleep 1
(herd_as_user herda) && status=0 || status=$?
[ "$status" = 0 ] || fail "status $status without options"
log=$(find /tmp -maxdepth 1 -name '.herda.-1.log.1.*' -user "$RIG_USER" -newer "$marker" | head -n 1)
[ -n "$log" ] || fail "no log of agent -1"
rig_cleanup "rm -f '$log'"
grep -q "AGENT -1: 5270-130  Connection time-out after 3 seconds." "$log" || fail "no 130: $(cat "$log")"

# --- SIGINT leaves the root running, SIGPIPE ends no agent -------------------
instances "host" "herd-h1"
herd_root -c herd.cfg -I instances -i 2 -r "record-ssh -o BatchMode=yes"
herd_wait_log 1 "Got the client's configuration" 20 || fail "tree did not start"
leaf=$(herd_agents | grep -vx "$HERD_ROOT_PID" | head -n 1)
kill -INT "$HERD_ROOT_PID"
kill -PIPE "$HERD_ROOT_PID" "$leaf"
sleep 1
kill -0 "$HERD_ROOT_PID" || fail "SIGINT or SIGPIPE ended the root"
kill -0 "$leaf" || fail "SIGPIPE ended the leaf"
kill "$HERD_ROOT_PID"
wait "$HERD_ROOT_PID" 2>/dev/null || true
wait_for 10 herd_no_agents || fail "agents left: $(herd_agents)"

# --- roots without -k get different keys ---------------------------------------
instances "host"
session=$((HERD_SESSION + 1))
pids=()
for _ in 1 2; do
  (herd_as_user herda -a 0 -c herd.cfg -I instances -s "$session" -i 2 >/dev/null 2>&1) &
  pids+=($!)
done
rig_cleanup "rm -f /tmp/.herda.0.log.$session.*"
two_logs() { [ "$(ls /tmp/.herda.0.log."$session".* 2>/dev/null | wc -l)" -ge 2 ]; }
wait_for 10 two_logs || true
keys=$(ls /tmp/.herda.0.log."$session".* 2>/dev/null | sed 's/.*\.//' | sort -u)
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
[ "$(echo "$keys" | wc -w)" = 2 ] || fail "keys of two roots: $keys"
echo "PASS"
