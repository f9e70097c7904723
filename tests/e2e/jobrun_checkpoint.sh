#!/usr/bin/env bash
# Checkpoint and restart under the checkpoint product's stand-ins: jobrun as
# the test user, real daemons as root, 4 tasks on 2 nodes.  The job starts
# under the product's command and comes back through the glue program and
# the environment script, reaching its daemons at the virtual addresses the
# product gave; a checkpoint (SIGVTALRM to jobrun and every daemon, as the
# product sends it) copies the restart files and tells every task to go
# ahead and then to carry on; a failed task handler, a task that stops
# reading its daemon, tasks without a checkpoint thread, a standard input
# pipe and a restart on other hosts take their own ways; so does a restart
# with switch windows, whose daemons each get the job key and read their
# tasks' windows from the network services.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
source "$PM_SOURCE_DIR/tests/rig/fabricd.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
fabricd_install
job_dir

cache() { sed -n "s/^$1:[A-Z]*=//p" "$PM_BUILD_DIR/CMakeCache.txt"; }
FAKES=$PM_BUILD_DIR/tests/fakes/revive
CTL=$(cache FAKE_REVIVE_DIR)
CKX_AT=$(cache PM_CKX_LIB) REVIVE_AT=$(cache PM_REVIVE_LIB) GLUE_AT=$(cache PM_REVIVE_GLUE)
# The stand-ins where the programs look for the product.
for f in "$CKX_AT" "$REVIVE_AT" "$GLUE_AT"; do keep_fixed_file "$f"; done
[ -d "$(dirname "$GLUE_AT")" ] || { mkdir -p "$(dirname "$GLUE_AT")"; rig_cleanup "rmdir -p --ignore-fail-on-non-empty '$(dirname "$GLUE_AT")'"; }
install -m 0755 "$FAKES/libckx.so" "$CKX_AT"
install -m 0755 "$FAKES/librevive.so" "$REVIVE_AT"
install -m 0755 "$FAKES/jobrun_revive_glue" "$GLUE_AT"
[ -d "$CTL" ] && fail "$CTL exists: another run of this test?"
mkdir -m 0755 "$CTL"
rig_cleanup "rm -rf '$CTL'"
LOG=$CTL/log

# The daemons listen only on node5's and node6's addresses: the job reaches
# them only through the virtual addresses the product gives its node1 and
# node2.
RIG_ADDR=127.0.2.5 spawner_start v1 16134 "$JOBD"
RIG_ADDR=127.0.2.6 spawner_start v2 16134 "$JOBD"
printf '127.0.2.5\n127.0.2.6\n' >"$CTL/vnodes"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/|pm_test_task' | xargs -r kill -KILL"
mkdir "$JOB/ck"
chown "$RIG_USER" "$JOB/ck"

# start [NAME=VALUE...] -- ARGS...: a fresh log, then jobrun in the background
# as the test user under the product (standard input from $IN, /dev/null by
# default); output in $OUT and $ERR, status in $RIG_TMP/rc.
start() {
  local envs=(MP_JOBDSUFFIX=t11 "MP_HOSTFILE=$RIG_TMP/h4" MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_I_CHECKPOINT=yes
              MP_CKPTDIR=ck "PATH=$FAKES/bin:$PATH" "NLSPATH=$NLSPATH" "LANG=$LANG")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  : >"$LOG"
  chmod 0666 "$LOG"
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err
  rm -f "$RIG_TMP/rc"
  (RC=0; runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 120 "$JOBRUN" "$@" <"${IN:-/dev/null}" >"$OUT" 2>"$ERR" || RC=$?
   echo "$RC" >"$RIG_TMP/rc") &
}
# Waits for the job's end; the restart files of the run and the product's
# virtual node file are removed (they stay by design).
finish() {
  wait_for 60 test -s "$RIG_TMP/rc" || fail "$1: the job did not end: $(tail -c 2000 "$ERR")"
  RC=$(cat "$RIG_TMP/rc")
  local p v
  p=$(sed -n 's|^revive .* --nodefile /tmp/\.jobrun\.\([0-9]*\)\.nodes .*|\1|p' "$LOG")
  v=$(sed -n 's|^glue .* vnodefile=\([^ ]*\) .*|\1|p' "$LOG")
  rig_cleanup "rm -f /tmp/.jobrun.$p.* '$v'"
}
count() { grep -c -E "$1" "$2" || true; }
# The process ids that made a call: "jobrun" or "jobd".
callers() { awk -v p="$1" -v c="$2" '$1 == p && $3 == c { print $2 }' "$LOG" | sort -u; }
# Waits until jobrun and both daemons know the notification signal.
armed() { [ "$(callers jobrun ckx_init | wc -l)" = 1 ] && [ "$(callers jobd ckx_init | wc -l)" = 2 ]; }
wait_armed() { wait_for 30 armed || fail "$1: not every process called ckx_init: $(cat "$LOG") $(tail -c 1500 "$ERR")"; }
signal_all() { kill -VTALRM $(callers jobd ckx_init) $(callers jobrun ckx_init); }
lines() { wait_for 30 bash -c "[ \$(grep -c -E '$1' '$OUT') -ge $2 ]" || fail "$3: no $2 lines '$1': $(cat "$OUT") $(tail -c 1500 "$ERR")"; }

# --- the start under the product and one checkpoint ----------------------------------
start -- "$TASK" ckpt 0 -procs 4
wait_armed "start"
lines '^ckpt ready$' 4 "start"
pid=$(sed -n 's|^revive .* --nodefile /tmp/\.jobrun\.\([0-9]*\)\.nodes .*|\1|p' "$LOG")
[ -n "$pid" ] || fail "revive was not run: $(cat "$LOG") $(cat "$ERR")"
grep -qE "^revive [0-9]+ command --execute --nodefile /tmp/\.jobrun\.$pid\.nodes --jobid ([0-9]+) --cooperate -- $GLUE_AT\$" "$LOG" ||
  fail "revive's arguments: $(cat "$LOG")"
jobid=$(sed -n 's/^revive .* --jobid \([0-9]*\) .*/\1/p' "$LOG")
[ $((jobid >> 16)) = $((pid % 32768)) ] || fail "job id $jobid of process $pid"
grep -qE "^glue [0-9]+ command  vnodefile=/tmp/revive-vnodes\.[^ ]+ jobid=$jobid\$" "$LOG" || fail "the glue: $(cat "$LOG")"
[ "$(cat "/tmp/.jobrun.$pid.nodes")" = "$(hostname)"$'\nnode1\nnode2' ] || fail "node file: $(cat "/tmp/.jobrun.$pid.nodes")"
[ "$(cat "/tmp/.jobrun.$pid.map")" = $'2 0 1\n2 2 3' ] || fail "map file: $(cat "/tmp/.jobrun.$pid.map")"
[ "$(stat -c %a "/tmp/.jobrun.$pid.map")" = 600 ] || fail "map file mode"
signal_all
finish "checkpoint"
[ "$RC" = 0 ] || fail "checkpoint: status $RC: $(tail -c 2000 "$ERR")"
[ "$(count '^ckpt go$' "$OUT")" = 4 ] && [ "$(count '^ckpt req$' "$OUT")" = 4 ] || fail "checkpoint: tasks: $(cat "$OUT")"
[ "$(awk '$3 == "ready"' "$LOG" | awk '{print $1, $4}' | sort | uniq -c | tr -s ' ')" = " 2 jobd 0"$'\n'" 1 jobrun 0" ] ||
  fail "checkpoint: readiness calls: $(cat "$LOG")"
for f in .jobrun.rstdat ".jobrun.$pid.map" ".jobrun.$pid.hosts" ".jobrun.$pid.env"; do
  [ -f "$JOB/ck/$f" ] && [ "$(stat -c %U "$JOB/ck/$f")" = "$RIG_USER" ] || fail "checkpoint: no copy $f: $(ls -la "$JOB/ck")"
done
cmp -s "/tmp/.jobrun.$pid.hosts" "$JOB/ck/.jobrun.$pid.hosts" || fail "checkpoint: the hosts copy differs"

# --- one task's handlers fail: its daemon refuses, its other task carries on -------------
# (Task 1 reports its success without the text's NUL.)
script answer 'case $MP_CHILD in 1) exec ./pm_test_task ckptbare 0 ;; 3) exec ./pm_test_task ckpt 1 ;; esac
exec ./pm_test_task ckpt 0'
start -- ./answer -procs 4
wait_armed "failure"
lines '^ckpt ready$' 4 "failure"
signal_all
lines '^ckpt req$' 3 "failure"
wait_for 10 grep -q '^jobd [0-9]* ready 1 ' "$LOG" || fail "failure: no refusal: $(cat "$LOG")"
[ "$(count '^jobd [0-9]+ ready 0 ' "$LOG")" = 1 ] || fail "failure: the other daemon: $(cat "$LOG")"
pkill -u "$RIG_USER" -f 'pm_test_task ckpt 1' || true
finish "failure"
[ "$(count '^ckpt req$' "$OUT")" = 3 ] || fail "failure: tasks: $(cat "$OUT")"
grep -q '^jobrun [0-9]* ready' "$LOG" && fail "failure: jobrun took a checkpoint: $(cat "$LOG")"

# --- a ready task that no longer reads: its daemon refuses the checkpoint, then ends ------
script deaf 'if [ "$MP_CHILD" = 2 ]; then exec ./pm_test_task ckptdeaf sleep 6000; fi; exec ./pm_test_task ckpt 0 sleep 6000'
start -- ./deaf -procs 4
wait_armed "deaf task"
lines '^ckpt ready$' 4 "deaf task"
signal_all
finish "deaf task"
[ "$RC" != 0 ] || fail "deaf task: status 0: $(tail -c 2000 "$ERR")"
grep -q '4163-674' "$ERR" || fail "deaf task: no message 606: $(tail -c 2000 "$ERR")"
deaf=$(awk '$1 == "jobd" && $3 == "ready" && $4 == 1 { print $2 }' "$LOG")
[ -n "$deaf" ] || fail "deaf task: the library did not hear of the failure: $(cat "$LOG")"
[ "$(awk -v p="$deaf" '$2 == p && $3 == "ready" && $4 == 0' "$LOG")" = "" ] || fail "deaf task: $(cat "$LOG")"

# --- no task has a checkpoint thread: the daemons are ready at once ------------------------
script idle 'exec ./pm_test_task sleep 6000'
start -- ./idle -procs 4
wait_armed "idle"
kill -VTALRM $(callers jobd ckx_init)
wait_for 10 bash -c "[ \$(grep -c '^jobd [0-9]* ready 0 ' '$LOG') = 2 ]" || fail "idle: daemons: $(cat "$LOG")"
kill -VTALRM $(callers jobrun ckx_init)
wait_for 10 grep -q '^jobrun [0-9]* ready 0 ' "$LOG" || fail "idle: jobrun: $(cat "$LOG") $(cat "$ERR")"
grep -q "JOBRUN rec'd ckpt_sig, ckpt_dones were already rec'd" "$ERR" || fail "idle: the rendezvous: $(cat "$ERR")"
finish "idle"
[ "$RC" = 0 ] || fail "idle: status $RC"

# --- standard input a pipe: the checkpoint is refused -------------------------------------
mkfifo "$RIG_TMP/in"
IN=$RIG_TMP/in start -- "$TASK" echo -procs 4
exec 7>"$RIG_TMP/in"  # the only writer: jobrun's standard input ends when it is closed
wait_armed "pipe"
signal_all
wait_for 10 grep -q '^jobrun [0-9]* ready 1 ' "$LOG" || fail "pipe: no refusal: $(cat "$LOG") $(cat "$ERR")"
grep -q '4163-189' "$ERR" || fail "pipe: message 190: $(cat "$ERR")"
echo line >&7
exec 7>&-
finish "pipe"
[ "$RC" = 0 ] && [ "$(count '^line$' "$OUT")" = 4 ] || fail "pipe: status $RC: $(cat "$OUT")"

# --- a restart on two other hosts, without windows ------------------------------------------
printf 'jobrun\njobd\n' >"$CTL/restart"
printf '%s\n' "$(hostname)" node3 node4 >"$CTL/hosts"
printf 'REVIVE_JOBID=4242\n' >"$CTL/env"
script restart 'exec ./pm_test_task ckpt 0 sleep 6000'
start -- ./restart -procs 4
wait_armed "restart"
lines '^ckpt ready$' 4 "restart"
signal_all
lines '^ckpt netinfo 0 $' 4 "restart"
marker=/tmp/.jobrun.4242.no_dk attach=/tmp/.qvx.4242.attach.cfg
[ "$(cat "$marker")" = "$JOB/ck" ] || fail "restart: marker: $(cat "$marker" 2>&1)"
[ "$(stat -c '%U %a' "$marker")" = "$RIG_USER 600" ] || fail "restart: marker owner and mode"
[ "$(stat -c %a "$attach")" = 444 ] || fail "restart: attach file mode"
[ "$(awk 'NR > 2 { print $1, $4 }' "$attach" | tr '\n' ' ')" = "0 node3 1 node3 2 node4 3 node4 " ] ||
  fail "restart: attach file: $(cat "$attach")"
[ "$(count '^(jobd|jobrun) [0-9]+ restart 3$' "$LOG")" = 3 ] || fail "restart: callbacks: $(cat "$LOG")"
finish "restart"
[ "$RC" = 0 ] || fail "restart: status $RC: $(tail -c 2000 "$ERR")"
grep -q '^ckpt req$' "$OUT" && fail "restart: a task was told to carry on: $(cat "$OUT")"
[ -e "$marker" ] || [ -e "$attach" ] && fail "restart: the marker or attach file was left"
rm -f "$CTL/restart" "$CTL/env"

# --- a restart on two other hosts with switch windows ----------------------------------------
# Each daemon reads the job key from jobrun, asks the network services for
# its tasks' windows and gives every task its text.
fabricd_control
rm -f "$CTL/restart" "$CTL/env"
script windowed 'echo "net $MP_CHILD $MP_MPI_NETWORK"; exec ./pm_test_task ckpt 0 sleep 6000'
start MP_DEVTYPE=vrax MP_RESD=no MP_CNXLIB=us MP_MSG_API=mpi -- ./windowed -procs 4
wait_armed "windows"
lines '^ckpt ready$' 4 "windows"
key=$(fabricd_calls reserve_any_window | sed -n 's/.* key=\([0-9]*\) .*/\1/p' | head -n 1)
[ -n "$key" ] || fail "windows: no reservation: $(cat "$FABRICD_DIR/calls.log" 2>&1)"
printf 'jobrun\njobd\n' >"$CTL/restart"
printf 'REVIVE_JOBID=4343\nMP_I_RESTART_JOB_KEY=%s\n' "$key" >"$CTL/env"
signal_all
lines '^ckpt netinfo ' 4 "windows"
for t in 0 1 2 3; do
  net=$(sed -n "s/^net $t //p" "$OUT")
  want="MP_PARTITION $key MP_MPI_NETWORK $net"
  grep -qx "ckpt netinfo $((${#want} + 1)) $want" "$OUT" || fail "windows: task $t: want '$want': $(cat "$OUT")"
done
[ "$(fabricd_calls get_pair_info | grep -c " key=$key .*rc=0")" = 2 ] || fail "windows: pair requests: $(fabricd_calls get_pair_info)"
[ "$(awk 'NR > 2 { print $4 }' /tmp/.qvx.4343.attach.cfg | tr '\n' ' ')" = "node3 node3 node4 node4 " ] || fail "windows: attach file"
finish "windows"
[ "$RC" = 0 ] || fail "windows: status $RC: $(tail -c 2000 "$ERR")"
rm -f "$CTL/restart" "$CTL/env"

# --- product job ids that would name other files are refused --------------------------------
for id in '1/../x' '' 12345678901234567890123456789012 ' 12'; do
  RC=0
  runuser -u "$RIG_USER" -- env MP_I_CHECKPOINT=yes "REVIVE_JOBID=$id" "MP_HOSTFILE=$RIG_TMP/h4" "NLSPATH=$NLSPATH" \
    "$JOBRUN" "$TASK" -procs 4 </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || RC=$?
  [ "$RC" = 1 ] && grep -q '4163-848' "$RIG_TMP/err" || fail "job id '$id': status $RC: $(cat "$RIG_TMP/err")"
done
echo "checkpoint: all cases passed"
