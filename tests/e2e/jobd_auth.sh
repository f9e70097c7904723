#!/usr/bin/env bash
# A root jobd reads the start block, checks the user and the connection's
# host, answers with the acknowledgement and keeps, removes or moves its
# log; every refusal gets its message and the exit status 255.  The daemons
# are started by the spawner as root; the fake launcher plays the parent.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
rig_tmpdir
[ -x "$JOBD" ] || fail "no jobd at $JOBD"
BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
export MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_S_JOBD_RETRY_PAUSE=0
uid=$(id -u "$RIG_USER")
gid=$(id -g "$RIG_USER")
catalog="NLSPATH=$PM_BUILD_DIR/share/locale/%L/%N"
JOB=$((RANDOM % 10000 + 20000))  # job ids of this run: their logs are /tmp/zeruv.<id>.*
rig_cleanup "rm -rf /tmp/zeruv.$JOB* /tmp/zeruv.$((JOB + 1))* /tmp/zeruv.$((JOB + 2))*"

# block FILE [pm_start_block options]: a block for the test user, with the
# settings every daemon of these tests needs in the job's environment.
block() {
  local file=$1
  shift
  "$BLOCK" -u "$RIG_USER" -j "$JOB" -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e "$catalog" -e "LANG=$LANG" "$@" >"$file"
}

# run NAME BLOCKFILE STEP...: one connection of the fake launcher to the
# spawner NAME; sets $frames (its output), $fl_rc, $child and $status.
run() {
  local name=$1 blk=$2
  shift 2
  local pvar=SPAWNER_PORT_$name
  frames=$RIG_TMP/frames.$((++runs))
  fl_rc=0
  "$FAKE_LAUNCHER" -p "${!pvar}" -b "$blk" -t 30 ${FL_OPTS:-} "$@" >"$frames" 2>"$frames.err" || fl_rc=$?
  child=$(spawner_children "$name" | tail -n 1)
  status=$(spawner_status "$name" "$child" || true)
}
runs=0
ack_line='^3 0 -1 12 2\\n\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0$'

# refused WHAT TEXT: the daemon reported TEXT, sent no acknowledgement and
# ended with 255.
refused() {
  grep -q "^16 0 -1 [0-9]* .*$2" "$frames" || fail "$1: no report \"$2\": $(cat "$frames" "$frames.err")"
  ! grep -q '^3 ' "$frames" || fail "$1: acknowledged: $(cat "$frames")"
  [ "$status" = "exit 255" ] || fail "$1: daemon status \"$status\""
}

spawner_start d 0 "$JOBD"

# --- accepted: the 12-byte answer, and the log is gone (JOBDLOG 0) -----------
block "$RIG_TMP/ok"
run d "$RIG_TMP/ok" expect:3 send:18:0: eof
grep -q "$ack_line" "$frames" || fail "no acknowledgement: $(cat "$frames" "$frames.err")"
[ ! -e "/tmp/zeruv.$JOB.0" ] && [ ! -e "/tmp/zeruv.$child" ] || fail "log kept without JOBDLOG"

# --- refusals before the answer ------------------------------------------------
block "$RIG_TMP/root" -u root
run d "$RIG_TMP/root" eof
refused "root user" "4163-215 "
# The name root with the test user's id: the tasks would run as root.
"$BLOCK" -u root -U "$uid" -G "$gid" -j "$JOB" -e "$catalog" -e "LANG=$LANG" -e MP_S_SKIP_JOBDEXIT_SLEEP=1 >"$RIG_TMP/forged"
run d "$RIG_TMP/forged" eof
refused "root name with a user id" "4163-215 "
block "$RIG_TMP/mismatch" -U $((uid + 1))
run d "$RIG_TMP/mismatch" eof
refused "name and id disagree" "does not have the user id $((uid + 1))"
block "$RIG_TMP/nouser" -u pm-no-such-user -U 4242 -G 4242 -g nogroup
run d "$RIG_TMP/nouser" eof
refused "unknown user" "4163-254 "
# A peer address no host-equivalence entry names, whatever HOMENAME says.
FL_OPTS="-l 127.0.3.1" run d "$RIG_TMP/ok" eof
refused "untrusted host" "4163-212 .*$RIG_USER"
# Malformed blocks: the reader's message, no answer.
sed 's/^NPROCS 1$/NPROCS 16385/' "$RIG_TMP/ok" >"$RIG_TMP/bad"
run d "$RIG_TMP/bad" eof
refused "NPROCS out of range" "4163-703 "
sed 's/^TASKS 1!1:0$/TASKS 1!1:7/' "$RIG_TMP/ok" >"$RIG_TMP/bad"
run d "$RIG_TMP/bad" eof
refused "task outside the job" "task list of the start block"

# --- the launcher goes away before the answer: 255, and no log unless asked ---
# (SECONHOME makes the daemon wait for the security exchange; see below.)

# --- the log: kept with JOBDLOG 1, moved into the user's directory ------------
mine=$RIG_TMP/logs-user
mkdir "$mine" && chown "$RIG_USER:" "$mine" && chmod 0700 "$mine"
block "$RIG_TMP/keep" -l 1 -e "MP_JOBDLOG_DIR=$mine"
run d "$RIG_TMP/keep" expect:3 send:18:0: eof
grep -q "$ack_line" "$frames" || fail "keep: no acknowledgement: $(cat "$frames")"
log=$mine/zeruv.$JOB.0
[ -f "$log" ] || fail "no log in MP_JOBDLOG_DIR: $(ls -la "$mine" /tmp/zeruv.$JOB* 2>&1)"
[ "$(stat -c '%U %a' "$log")" = "$RIG_USER 600" ] || fail "moved log is $(stat -c '%U %a' "$log")"
grep -q "^task information parsed$" "$log" || fail "moved log lacks the early lines"
grep -q "^jobd_exit reached!" "$log" || fail "moved log was not written on"
[ ! -e "/tmp/zeruv.$JOB.0" ] || fail "the /tmp log was left behind"
rm -f "$log"

# JOBDLOG 1 without a directory: the log stays in /tmp and is the user's.
block "$RIG_TMP/keep-tmp" -l 1
run d "$RIG_TMP/keep-tmp" expect:3 send:18:0: eof
[ "$(stat -c %U "/tmp/zeruv.$JOB.0" 2>&1)" = "$RIG_USER" ] || fail "kept /tmp log: $(ls -la /tmp/zeruv.$JOB* 2>&1)"
rm -f "/tmp/zeruv.$JOB.0"

# A directory the user may not write, or a file: the log disappears.
foreign=$RIG_TMP/logs-root
mkdir "$foreign" && chmod 0755 "$foreign"
for dir in "$foreign" "$RIG_TMP/ok"; do
  block "$RIG_TMP/keep-bad" -l 1 -e "MP_JOBDLOG_DIR=$dir"
  run d "$RIG_TMP/keep-bad" expect:3 send:18:0: eof
  grep -q "$ack_line" "$frames" || fail "$dir: no acknowledgement"
  [ ! -e "/tmp/zeruv.$JOB.0" ] && [ ! -e "$foreign/zeruv.$JOB.0" ] || fail "$dir: log kept"
done

# Planted links are never followed: in the user's directory (the log stays
# in /tmp), and at the log's job name in /tmp (the log keeps its first name).
victim=$RIG_TMP/victim
echo original >"$victim"
ln -s "$victim" "$mine/zeruv.$JOB.0"
block "$RIG_TMP/keep" -l 1 -e "MP_JOBDLOG_DIR=$mine"
run d "$RIG_TMP/keep" expect:3 send:18:0: eof
[ "$(cat "$victim")" = original ] && [ -L "$mine/zeruv.$JOB.0" ] || fail "link in the log directory followed"
[ -f "/tmp/zeruv.$JOB.0" ] || fail "log not kept in /tmp after a failed move"
grep -q "^mv of /tmp/zeruv.$JOB.0 to $mine failed" "/tmp/zeruv.$JOB.0" || fail "no move failure line"
rm -f "/tmp/zeruv.$JOB.0" "$mine/zeruv.$JOB.0"
ln -s "$victim" "/tmp/zeruv.$JOB.0"
block "$RIG_TMP/keep-tmp" -l 1
run d "$RIG_TMP/keep-tmp" expect:3 send:18:0: eof
[ "$(cat "$victim")" = original ] && [ -L "/tmp/zeruv.$JOB.0" ] || fail "link at the log's name followed"
[ -f "/tmp/zeruv.$child" ] || fail "log did not keep its first name"
grep -q "^Unable to rename jobd log file" "/tmp/zeruv.$child" || fail "no rename failure line"
rm -f "/tmp/zeruv.$JOB.0" "/tmp/zeruv.$child"
spawner_stop d

# --- security method file and the cluster security exchange -------------------
# Each spawner runs in its own mount namespace, where /etc and /usr/lib have
# a layer with this test's method file and the test security libraries.
ns_spawner() {
  local layer=$1 libs=$2
  cat >"$RIG_TMP/ns-spawner" <<EOF
#!/bin/bash
exec unshare -m --propagation private bash -c 'mount -t overlay overlay -o lowerdir=$layer:/etc /etc && { [ -z "$libs" ] || mount -t overlay overlay -o lowerdir=$libs:/usr/lib /usr/lib; } && exec "\$0" "\$@"' "$SPAWNER" "\$@"
EOF
  chmod +x "$RIG_TMP/ns-spawner"
  SPAWNER=$RIG_TMP/ns-spawner
}
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "note: no private mount namespace here; security method cases not run"
  echo ok
  exit 0
fi
real_spawner=$SPAWNER
libs=$RIG_TMP/libs
mkdir -p "$libs"
cp "$PM_BUILD_DIR/tests/fakes/qssec/libqs_sec.so" "$PM_BUILD_DIR/tests/fakes/qssec/libqs_cu.so" "$libs/"
n=0
# method LAYER-CONTENT LIBS [QSSEC-SETTINGS]: a spawner "m<n>" with that
# method file ("-": no file at all) and administrator settings of QSSEC.
method() {
  local layer=$RIG_TMP/etc$((++n))
  mkdir -p "$layer"
  if [ "$1" = - ]; then mknod "$layer/jobrun.security" c 0 0; else printf '%s\n' "$1" >"$layer/jobrun.security"; fi
  if [ -n "${3:-}" ]; then printf '%s\n' "$3" >"$layer/jobrun.qssec"; else mknod "$layer/jobrun.qssec" c 0 0; fi
  SPAWNER=$real_spawner
  ns_spawner "$layer" "$2"
  spawner_start "m$n" 0 "$JOBD"
  SPAWNER=$real_spawner
}

method - ""
run "m$n" "$RIG_TMP/ok" eof
refused "no method file" "4163-452 "
method BOGUS ""
run "m$n" "$RIG_TMP/ok" eof
refused "bad method file" "4163-439 "
method QSSEC ""
run "m$n" "$RIG_TMP/ok" eof
refused "QSSEC without its libraries" "4163-440 "

# A launcher without the method: refused, since leaving the record out would
# skip the credential; with the administrator's setting, the host-based
# check alone and the answer 2.
method QSSEC "$libs" "ACCEPT_COMPAT_LAUNCHERS yes"
run "m$n" "$RIG_TMP/ok" expect:3 send:18:0: eof
grep -q "$ack_line" "$frames" || fail "QSSEC, no SECONHOME, accepted: $(cat "$frames" "$frames.err")"
spawner_stop "m$n"
method QSSEC "$libs"
run "m$n" "$RIG_TMP/ok" eof
refused "QSSEC, no SECONHOME" "security method of this node is QSSEC, but the launcher does not use it"
# A launcher with it: mechanisms, one context round, answer 92.
block "$RIG_TMP/sec" -s
run "m$n" "$RIG_TMP/sec" 'send:91:0:unix\0' expect:91 send:90:0:QSCTX\ 1/1 expect:92 expect:3 send:18:0: eof
grep -q '^91 0 -1 4 unix$' "$frames" || fail "no reconciled mechanisms: $(cat "$frames" "$frames.err")"
grep -q '^92 0 -1 8 QSDONE 1$' "$frames" || fail "no final context: $(cat "$frames")"
grep -q '^3 0 -1 12 92\\n\\0' "$frames" || fail "QSSEC answer: $(cat "$frames")"
# A failing exchange: the library refuses the user.
block "$RIG_TMP/sec-fail" -s -e FAKE_QSSEC_SCRIPT=fail_at=sec_user_valid
run "m$n" "$RIG_TMP/sec-fail" 'send:91:0:unix\0' expect:91 send:90:0:QSCTX\ 1/1 eof
refused "sec_user_valid" "4163-451 "
grep -q "^16 0 -1 [0-9]* ERROR: 4163-448 .*sec_user_valid" "$frames" || fail "no library error text: $(cat "$frames")"
# The launcher goes away before the exchange: 255, no log unless asked.
JOB=$((JOB + 1)) block "$RIG_TMP/gone" -s
run "m$n" "$RIG_TMP/gone" close
status=$(spawner_status "m$n" "$child")
[ "$status" = "exit 255" ] || fail "lost launcher: daemon status $status"
[ -z "$(ls /tmp/zeruv.$((JOB + 1)).* "/tmp/zeruv.$child" 2>/dev/null)" ] || fail "lost launcher: log left behind"
JOB=$((JOB + 2)) block "$RIG_TMP/gone-log" -s -l 1
run "m$n" "$RIG_TMP/gone-log" close
status=$(spawner_status "m$n" "$child")
[ "$status" = "exit 255" ] || fail "lost launcher, JOBDLOG 1: daemon status $status"
grep -q "4163-748 " "/tmp/zeruv.$((JOB + 2)).0" || fail "lost launcher, JOBDLOG 1: no kept log with message 680"

# --- one refusal with the real pauses of the host-based check (about 10 s) -----
spawner_stop "m$n"
unset MP_S_JOBD_RETRY_PAUSE
spawner_start slow 0 "$JOBD"
start=$SECONDS
FL_OPTS="-l 127.0.3.1" run slow "$RIG_TMP/ok" eof
refused "untrusted host, real pauses" "4163-212 "
[ $((SECONDS - start)) -ge 10 ] || fail "the host-based check gave up after $((SECONDS - start)) s"
echo ok
