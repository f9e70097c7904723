#!/usr/bin/env bash
# The QSSEC method with the security library pair on the local credential
# service (munged): jobs on three nodes and on a two-level tree authenticate
# the user by credential (the second level by its parent daemon's proof of
# root), and every forgery is refused by the side that sees it, with its
# message and no task started.  The node set-up script
# switches this machine to QSSEC for the test; the method file, the
# libraries at their fixed paths and the administrator setting are put
# back as they were at the end.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
if [ ! -f "$PM_BUILD_DIR/qssec/libqs_sec.so" ] || ! command -v munged >/dev/null; then
  echo "skipped: the security libraries or the credential service are not there (libmunge-dev, munge)"
  exit 77
fi
rig_tmpdir
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null

# --- this machine's files, restored at the end -----------------------------------
mkdir "$RIG_TMP/saved"
keep() {
  local f=$1 copy=$RIG_TMP/saved/${1//\//_}
  if [ -e "$f" ]; then
    cp -a "$f" "$copy"
    rig_cleanup "cp -a '$copy' '$f.restore' && mv -f '$f.restore' '$f'"
  else
    rig_cleanup "rm -f '$f'"
  fi
}
for f in /etc/jobrun.security /etc/jobrun.qssec /usr/lib/libqs_sec.so /usr/lib/libqs_cu.so; do keep "$f"; done
"$NODE_SETUP" --security QSSEC "$PM_BUILD_DIR" >/dev/null
[ "$(cat /etc/jobrun.security)" = QSSEC ] || fail "node-setup did not write QSSEC"
cmp -s "$PM_BUILD_DIR/qssec/libqs_sec.so" /usr/lib/libqs_sec.so || fail "node-setup did not install the pair"
munge -n >/dev/null || fail "munged does not answer after node-setup"
# Whatever a case does to munged, it runs again afterwards.
rig_cleanup "'$NODE_SETUP' --munge >/dev/null"

export MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_S_JOBD_RETRY_PAUSE=0
job_dir
LOGS=$JOB/logs
mkdir "$LOGS" && chown "$RIG_USER:" "$LOGS"
RIG_ADDR=0.0.0.0 spawner_start all 16137 "$JOBD"   # suffix t14, every node address
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
hosts() {
  local f=$1
  shift
  printf '%s\n' "$@" >"$f"
}
hosts "$RIG_TMP/h3" node1 node2 node3
hosts "$RIG_TMP/h10" node1 node2 node3 node4 node5 node6 node7 node8 node9 node10

# job [NAME=VALUE...] -- ARGS...: jobrun as the test user; $OUT, $ERR, $RC.
job() {
  local envs=(MP_JOBDSUFFIX=t14 "MP_HOSTFILE=$RIG_TMP/h3" MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_JOBDLOG=yes "MP_JOBDLOG_DIR=$LOGS" MP_INFOLEVEL=4
    MP_TIMEOUT=30 "NLSPATH=$NLSPATH" LANG=C)
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  rm -f "$LOGS"/*
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" </dev/null >"$OUT" 2>"$ERR" || RC=$?
}
# authenticated COUNT WHAT: COUNT daemons ran the exchange and answered 92
# (jobrun says nothing of another answer), the rest the host-based check.
authenticated() {
  local n
  n=$(grep -c 'Transmission of QSSec security context buffer complete' "$ERR" || true)
  [ "$n" = "$1" ] || fail "$2: $n exchanges completed, not $1: $(head -c 3000 "$ERR")"
  ! grep -q '4163-025 ' "$ERR" || fail "$2: a daemon did not answer 92: $(grep 4163-025 "$ERR")"
  n=$(grep -l 'QSSec security authorization complete' "$LOGS"/* | wc -l)
  [ "$n" = "$1" ] || fail "$2: $n daemon logs show the credential check, not $1"
}

# --- jobs authenticated by credential ------------------------------------------------
job -- "$TASK" id -procs 3
[ "$RC" = 0 ] || fail "3 nodes: status $RC: $(head -c 3000 "$ERR")"
[ "$(grep -c "^uid=$(id -u "$RIG_USER") " "$OUT")" = 3 ] || fail "3 nodes: $(cat "$OUT")"
authenticated 3 "3 nodes"

# (under C.UTF-8, as users run it)
job MP_I_HOPS=2 "MP_HOSTFILE=$RIG_TMP/h10" LANG=C.UTF-8 -- "$TASK" id -procs 10
[ "$RC" = 0 ] || fail "tree: status $RC: $(head -c 3000 "$ERR")"
[ "$(grep -c "^uid=" "$OUT")" = 10 ] || fail "tree: $(cat "$OUT")"
first=$(grep -c 'Transmission of QSSec security context buffer complete' "$ERR" || true)
[ "$first" -ge 2 ] && [ "$first" -lt 10 ] || fail "tree: $first first-level daemons"
# Every daemon ran the exchange: the first level with jobrun, the second
# with its parent daemon, whose credential proved root.
[ "$(grep -l 'QSSec security authorization complete' "$LOGS"/* | wc -l)" = 10 ] ||
  fail "tree: not every daemon ran the credential check: $(grep -L 'QSSec security authorization complete' "$LOGS"/*)"
[ "$(grep -l 'proved to be a root daemon of the cluster (this daemon is at level 2)' "$LOGS"/* | wc -l)" = $((10 - first)) ] ||
  fail "tree: the second-level daemons did not see a root daemon's proof"

# --- refusals by a daemon: the fake launcher runs as the test user ------------------
BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
catalog="NLSPATH=$PM_BUILD_DIR/share/locale/%L/%N"
block() {
  local file=$1
  shift
  "$BLOCK" -j 4242 -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e "$catalog" -e LANG=C "$@" >"$file"
  chmod 0644 "$file"
}
block "$RIG_TMP/b-ok" -u "$RIG_USER" -s
block "$RIG_TMP/b-user2" -u jobtest2 -s
block "$RIG_TMP/b-compat" -u "$RIG_USER"
cred=$JOB/captured.cred

# A good exchange first, keeping the credential it sent.
frames=$RIG_TMP/frames
as_test_user "$FAKE_LAUNCHER" -h 127.0.2.1 -p 16137 -b "$RIG_TMP/b-ok" -t 30 "sec:node1:$cred" expect:3 \
  send:18:0: eof >"$frames" 2>&1 || fail "fake launcher exchange: $(cat "$frames")"
grep -q '^3 0 -1 12 92\\n' "$frames" || fail "fake launcher exchange: no 92: $(cat "$frames")"

# NAME | HOST | BLOCK | STEPS | the daemon's reports (extended regular expressions)
while IFS='|' read -r name host blk steps want; do
  [ -n "$name" ] || continue
  before=$(spawner_children all | wc -l)
  fl_rc=0
  # shellcheck disable=SC2086
  as_test_user "$FAKE_LAUNCHER" -h "$host" -p 16137 -b "$RIG_TMP/$blk" -t 30 $steps >"$frames" 2>&1 || fl_rc=$?
  wait_for 10 test "$(spawner_children all | wc -l)" -gt "$before" || fail "$name: no daemon started"
  child=$(spawner_children all | tail -n 1)
  status=$(spawner_status all "$child" || true)
  for w in $want; do
    grep -Eq "^16 0 -1 [0-9]+ .*${w//_/ +}" "$frames" || fail "$name: no report /$w/: $(cat "$frames")"
  done
  ! grep -q '^3 ' "$frames" || fail "$name: acknowledged: $(cat "$frames")"
  [ "$status" = "exit 255" ] || fail "$name: daemon status \"$status\", fake launcher $fl_rc"
done <<EOF
second user|127.0.2.1|b-user2|sec:node1 eof|ERROR:_4163-451_User_jobtest2 4163-448_.*proves_the_uid_$(id -u "$RIG_USER"),_but_the_user_jobtest2
replayed credential|127.0.2.1|b-ok|send:91:0:unix\\0 expect:91 sendfile:90:0:$cred eof|ERROR:_4163-449_ 4163-448_.*[Rr]eplayed
made for another host|127.0.2.3|b-ok|sec:node2 eof|ERROR:_4163-449_ 4163-448_.*made_for_the_host_node2
no SECONHOME|127.0.2.1|b-compat|eof|security_method_of_this_node_is_QSSEC.*refused
EOF

# The administrator's setting lets a launcher without the method in, with
# the host-based check alone and the answer 2.
"$NODE_SETUP" --qssec-accept-compat yes
as_test_user "$FAKE_LAUNCHER" -h 127.0.2.1 -p 16137 -b "$RIG_TMP/b-compat" -t 30 expect:3 send:18:0: eof \
  >"$frames" 2>&1 || fail "accepted COMPAT launcher: $(cat "$frames")"
grep -q '^3 0 -1 12 2\\n' "$frames" || fail "accepted COMPAT launcher: no answer 2: $(cat "$frames")"
"$NODE_SETUP" --qssec-accept-compat no

# --- a block that places the daemon below the first level ----------------------------
# Only a parent daemon sends one, and it proves by its credential that it
# runs as root.  The test user claims the second test user in a block whose
# own segment is at level 2: refused whether it runs the exchange with its
# own credential or none, and the task it asks for never runs.  The same
# block for the test user from root (as a parent daemon's credential) runs.
marks=$RIG_TMP/marks
mkdir "$marks" && chmod 1777 "$marks"
script mark2 "id -un >'$marks/ran.'\$\$"
hop2() {
  block "$1" -u "$2" -s -e PATH=/usr/bin:/bin -e MP_JOBDSUFFIX=t14 \
    -t '2!4!0+2!0!102007f!0!1:0*TASK_ENV 0:1 A=1' -E -
}
hop2 "$RIG_TMP/b-hop2-user2" jobtest2
hop2 "$RIG_TMP/b-hop2" "$RIG_USER"
run_task="expect:3 send:13:0:$JOB/mark2\\0 send:46:0: expect:35 send:25:0: eof"
# NAME | RUN AS | BLOCK | STEPS | the daemon's report, or "accepted"
while IFS='|' read -r name who blk steps want; do
  [ -n "$name" ] || continue
  before=$(spawner_children all | wc -l)
  fl_rc=0
  # shellcheck disable=SC2086
  runuser -u "$who" -- "$FAKE_LAUNCHER" -h 127.0.2.1 -p 16137 -b "$RIG_TMP/$blk" -t 30 $steps >"$frames" 2>&1 ||
    fl_rc=$?
  wait_for 10 test "$(spawner_children all | wc -l)" -gt "$before" || fail "$name: no daemon started"
  status=$(spawner_status all "$(spawner_children all | tail -n 1)" || true)
  if [ "$want" = accepted ]; then
    [ "$fl_rc" = 0 ] && grep -q '^3 0 -1 12 92\\n' "$frames" || fail "$name: not accepted ($fl_rc): $(cat "$frames")"
    wait_for 10 test -n "$(ls "$marks")" || fail "$name: the task did not run"
    [ "$(cat "$marks"/ran.*)" = "$RIG_USER" ] || fail "$name: the task ran as $(cat "$marks"/ran.*)"
    rm -f "$marks"/ran.*
  else
    grep -Eq "^16 0 -1 [0-9]+ .*${want//_/ +}" "$frames" || fail "$name: no report /$want/: $(cat "$frames")"
    ! grep -q '^3 ' "$frames" || fail "$name: acknowledged: $(cat "$frames")"
    [ "$status" = "exit 255" ] || fail "$name: daemon status \"$status\", fake launcher $fl_rc"
    [ -z "$(ls "$marks")" ] || fail "$name: a task ran: $(cat "$marks"/*)"
  fi
done <<EOF
forged level 2, own credential|$RIG_USER|b-hop2-user2|sec:node1 $run_task|places_this_daemon_at_level_2.*does_not_prove_root.*proves_the_uid_$(id -u "$RIG_USER")
forged level 2, no exchange|$RIG_USER|b-hop2-user2|send:13:0:$JOB/mark2\\0 send:46:0: send:25:0: eof|ERROR:_4163-748_
level 2 from root|root|b-hop2|sec:node1 $run_task|accepted
EOF

# --- refusals by the launcher ---------------------------------------------------------
# jobrun's message, and no task ran (the task would leave a file).
script mark "touch '$JOB/ran.\$MP_CHILD'"
launcher_refused() {
  [ "$RC" != 0 ] || fail "$1: jobrun succeeded"
  grep -Eq "$2" "$ERR" || fail "$1: no /$2/: $(head -c 3000 "$ERR")"
  [ -z "$(ls "$JOB"/ran.* 2>/dev/null)" ] || fail "$1: a task ran"
}
# A daemon that is not root: its credential names its own user.
hosts "$RIG_TMP/h7" node7
mkdir "$RIG_TMP/fd" && chown jobtest2: "$RIG_TMP/fd"
runuser -u jobtest2 -- python3 "$PM_SOURCE_DIR/tests/rig/fake_daemon/fake_daemon.py" sec-notroot 127.0.2.7 16138 \
  "$RIG_TMP/fd/ready" 2>"$RIG_TMP/fd.err" &
fd_pid=$!
rig_cleanup "kill $fd_pid 2>/dev/null || true"
wait_for 10 test -s "$RIG_TMP/fd/ready" || fail "fake daemon did not start: $(cat "$RIG_TMP/fd.err")"
job MP_JOBDSUFFIX=t15 "MP_HOSTFILE=$RIG_TMP/h7" -- ./mark -procs 1
launcher_refused "daemon not root" "4163-446 .*node7.*"
grep -q "4163-448 .*made by uid $(id -u jobtest2), not by root" "$ERR" || fail "daemon not root: $(cat "$ERR")"

# The credential service stopped: the daemon cannot log in as the service.
kill "$(cat /run/munge/munged.pid)"
wait_for 10 bash -c '! munge -n >/dev/null 2>&1' || fail "munged did not stop"
job -- ./mark -procs 3
launcher_refused "munged stopped" "4163-447 |4163-446 "
grep -Eq "4163-448 .*munge" "$ERR" || fail "munged stopped: no text of the credential service: $(cat "$ERR")"
"$NODE_SETUP" --munge
echo ok
