#!/usr/bin/env bash
# An interactive scheduler job under the checkpoint product's stand-ins:
# jobrun hands the product's execute call the job id, network and addresses
# the scheduler gave, and exits with 255; its child takes the product's
# command from the init callback and runs jobrun again inside it, through
# the environment script, with the arguments as typed; a start that fails
# runs nothing.  The scheduler is the library of tests/fakes/dkapi, which
# starts the daemons as the user.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir

cache() { sed -n "s/^$1:[A-Z]*=//p" "$PM_BUILD_DIR/CMakeCache.txt"; }
CTL=$(cache FAKE_REVIVE_DIR)
CKX_AT=$(cache PM_CKX_LIB) REVIVE_AT=$(cache PM_REVIVE_LIB) JOBD_PROGRAM=$(cache PM_JOBD_PROGRAM)
for f in "$CKX_AT" "$REVIVE_AT"; do keep_fixed_file "$f"; done
install -m 0755 "$PM_BUILD_DIR/tests/fakes/revive/libckx.so" "$CKX_AT"
install -m 0755 "$PM_BUILD_DIR/tests/fakes/revive/librevive.so" "$REVIVE_AT"
[ -d "$CTL" ] && fail "$CTL exists: another run of a checkpoint test?"
mkdir -m 0755 "$CTL"
rig_cleanup "rm -rf '$CTL'"
LOG=$CTL/log
: >"$LOG"
chmod 0666 "$LOG"

FAKES=$RIG_TMP/fakes
mkdir "$FAKES"
cp "$PM_BUILD_DIR"/tests/fakes/dkapi/libdkapi.so "$JOBD" "$FAKES/"
chmod 0755 "$FAKES" "$FAKES"/*
SUFFIX=ckdk
keep_fixed_file "$JOBD_PROGRAM$SUFFIX"
ln -sfn "$FAKES/jobd" "$JOBD_PROGRAM$SUFFIX"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"

printf '%s\n' "host node1 127.0.2.1 0,1" "host node2 127.0.2.2 2,3" "ckpt 777 10.1.0.9 255.255.0.0 net7 $JOB/ck" >"$JOB/alloc"
chmod 0644 "$JOB/alloc"
# The product's command: a program that marks the environment and runs the
# rest of its arguments.
printf '/usr/bin/env\nPM_UNDER_PRODUCT=yes\n' >"$CTL/command"
mkdir "$JOB/ck" && chown "$RIG_USER" "$JOB/ck"

OUT=$RIG_TMP/out ERR=$RIG_TMP/err
# The job as the test user; its status in $RC.
ckjob() {
  RC=0
  runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX=$SUFFIX MP_HOSTFILE=NULL "DKFAKE_ALLOCATION=$JOB/alloc" \
    "DKFAKE_LOG=$JOB/dk.log" MP_RMLIB="$FAKES/libdkapi.so" MP_RMPOOL=1 MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_S_SPAWN_PAUSE_MS=10 \
    MP_I_CHECKPOINT=yes REVIVE_LOG_FILE=/x/log "NLSPATH=$NLSPATH" "LANG=$LANG" \
    timeout 60 "$JOBRUN" "$TASK" getenv PM_UNDER_PRODUCT getenv REVIVE_JOBID -procs 4 -nodes 2 </dev/null >"$OUT" 2>"$ERR" || RC=$?
}

# This build's jobrun processes of the test user, ended ones not yet reaped
# included (other checkouts may run theirs meanwhile).
ours() {
  local p exe
  for p in $(pgrep -u "$RIG_USER" -x jobrun); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null || true)
    if [ "$exe" = "$(readlink -f "$JOBRUN")" ] || [[ $(ps -o stat= -p "$p") == Z* ]]; then echo "$p"; fi
  done
  true
}
none_left() { [ -z "$(ours)" ]; }

# A start that fails under the product runs nothing: the execute call fails
# (after its init callback has handed over the command) or the product's
# library is missing.  jobrun reports it; its child, which holds the
# command, ends without running it: no second jobrun, no task.
while IFS='|' read -r what message; do
  : >"$LOG"
  rm -f "$CTL/execute_error"
  install -m 0755 "$PM_BUILD_DIR/tests/fakes/revive/librevive.so" "$REVIVE_AT"
  case $what in
    execute) echo 9 >"$CTL/execute_error" ;;
    library) rm -f "$REVIVE_AT" ;;
  esac
  ckjob
  [ "$RC" != 0 ] || fail "$what: jobrun succeeded: $(cat "$ERR")"
  grep -qE "$message" "$ERR" || fail "$what: no report of the failure: $(cat "$ERR")"
  left=$(ours)
  [ -z "$left" ] || fail "$what: a jobrun is left: $(ps -o pid,args -p "$left")"
  [ "$(grep -c ' execute ' "$LOG")" = "$([ "$what" = execute ] && echo 1 || echo 0)" ] || fail "$what: calls: $(cat "$LOG")"
  grep -q ckx_init "$LOG" && fail "$what: jobrun ran again under the product: $(cat "$LOG")"
  grep -q PM_UNDER_PRODUCT "$OUT" && fail "$what: a task ran: $(cat "$OUT")"
  pgrep -u "$RIG_USER" -f "^$TASK" >/dev/null && fail "$what: a task runs"
done <<'EOF'
execute|4163-845  The checkpoint product's execute call failed with code 9\.
library|4163-619 .*librevive
EOF
rm -f "$CTL/execute_error"
install -m 0755 "$PM_BUILD_DIR/tests/fakes/revive/librevive.so" "$REVIVE_AT"
: >"$LOG"

ckjob
[ "$RC" = 255 ] || fail "the launcher's status after the execute call: $RC: $(cat "$ERR")"
grep -qE '^jobrun [0-9]+ execute "777" "net7" 0 0 3 \["[^"]+","node1","node2"\] "255.255.0.0" \["10.1.0.9","127.0.2.1","127.0.2.2"\] \{"/x/log",null,0,0,null\} initcb 0 execcb 0 0 0$' "$LOG" ||
  fail "the execute call's arguments: $(cat "$LOG")"
# The child runs the job again inside the product's command.
wait_for 60 bash -c "[ \$(grep -c '^PM_UNDER_PRODUCT=yes\$' '$OUT') = 4 ]" || fail "the re-executed job: $(cat "$OUT") $(cat "$ERR")"
wait_for 30 none_left || fail "the re-executed jobrun did not end"
[ "$(grep -c '^REVIVE_JOBID=777$' "$OUT")" = 4 ] || fail "job id of the tasks: $(cat "$OUT")"
grep -qE '^jobrun [0-9]+ ckx_init 0 26$' "$LOG" || fail "the re-executed jobrun is not under the product: $(cat "$LOG") $(cat "$ERR")"
echo "checkpoint under the scheduler: passed"
