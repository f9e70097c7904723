#!/usr/bin/env bash
# Jobs whose nodes come from the batch scheduler, with the scheduler library
# of tests/fakes/dkapi: jobrun as the test user and no host list; the
# library starts the daemons ("/etc/jobdv5" + suffix, installed here as a
# link to the built jobd) as the user on the described loopback hosts.
# Interactive pool and batch jobs, the passes of a step that waits, a
# smaller grant, the scheduler's placement variables, the library's
# failures, and the library at its fixed path with a dotted version.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
paths=$PM_BUILD_DIR/generated/pm_paths.h
DKLIB=$(sed -n 's/^#define PM_DKAPI_LIB "\(.*\)"$/\1/p' "$paths")
JOBD_PROGRAM=$(sed -n 's/^#define PM_JOBD_PROGRAM "\(.*\)"$/\1/p' "$paths")
AFFINITY=$(sed -n 's/^#define PM_AFFINITY_PROGRAM "\(.*\)"$/\1/p' "$paths")
[ -n "$DKLIB" ] && [ -n "$JOBD_PROGRAM" ] && [ -n "$AFFINITY" ] || fail "paths missing in pm_paths.h"
job_dir
FAKES=$RIG_TMP/fakes
mkdir "$FAKES"
cp "$PM_BUILD_DIR"/tests/fakes/dkapi/libdkapi*.so "$JOBD" "$FAKES/"
chmod 0755 "$FAKES" "$FAKES"/*
FAKE=$FAKES/libdkapi.so

# The daemon program the scheduler starts, and (for the dotted versions)
# the library at its fixed path: machine-wide, so only while this test
# holds the rig lock, and removed at its end.
SUFFIX=sched
keep_fixed_file "$JOBD_PROGRAM$SUFFIX"
ln -sfn "$FAKES/jobd" "$JOBD_PROGRAM$SUFFIX"
keep_fixed_file "$DKLIB"
rm -f "$DKLIB"
# The recording stand-in of the affinity program shows that it is not run.
rig_cleanup "'$NODE_SETUP' --affinity '$PM_BUILD_DIR' >/dev/null"
install -m 0755 "$PM_SOURCE_DIR/tests/fakes/affinity/pm_set_affinity_recorder" "$AFFINITY"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"

LOG=$JOB/dk.log
DESC=$JOB/alloc
# The task: its id, pid, its daemon's owner and the scheduler's placement.
script show 'echo "task $MP_CHILD pid=$$ daemon=$(stat -c %U /proc/$PPID) qz=${QZSMPOPTS-unset} omp=${OMP_NUM_THREADS-unset}"
[ "$MP_CHILD" != 2 ] || exit 3'

# describe LINE...: the allocation description.
describe() { printf '%s\n' "$@" >"$DESC"; chmod 0644 "$DESC"; }
# sjob [NAME=VALUE...] -- ARGS...: jobrun as the test user under the
# scheduler library; output in $OUT and $ERR, status in $RC.
sjob() {
  local envs=("MP_JOBDSUFFIX=$SUFFIX" MP_HOSTFILE=NULL "DKFAKE_ALLOCATION=$DESC" "DKFAKE_LOG=$LOG"
    MP_S_SKIP_JOBDEXIT_SLEEP=1 MP_S_SPAWN_PAUSE_MS=10 "PM_FAKE_AFFINITY_LOG=$JOB/affinity.log" MP_TASK_AFFINITY=MCM
    "NLSPATH=$NLSPATH" "LANG=$LANG") rmlib="MP_RMLIB=$FAKE"
  # MP_RMLIB= (empty) leaves the variable unset: the library's fixed path.
  while [ "$1" != -- ]; do
    case $1 in MP_RMLIB=*) rmlib=$1 ;; *) envs+=("$1") ;; esac
    shift
  done
  shift
  [ "$rmlib" = MP_RMLIB= ] || envs+=("$rmlib")
  OUT=$RIG_TMP/out ERR=$RIG_TMP/err RC=0
  rm -f "$LOG" "$JOB/affinity.log"
  runuser -u "$RIG_USER" -- env "${envs[@]}" timeout 60 "$JOBRUN" "$@" </dev/null >"$OUT" 2>"$ERR" || RC=$?
}
expect_rc() { [ "$RC" = "$1" ] || fail "$2: status $RC, not $1: $(head -c 3000 "$ERR")"; }
expect_err() { grep -q -- "$1" "$ERR" || fail "$2: no $1: $(head -c 3000 "$ERR")"; }
# The job text the library was given.
job_text() { sed -n '/^JOB TEXT BEGIN$/,/^JOB TEXT END$/p' "$LOG" | sed '1d;$d'; }

HOSTS2=("host node1 127.0.2.1 0,1" "host node2 127.0.2.2 2,3")
PLACEMENT=("env OMP_NUM_THREADS=2" "env SMPOPTSTASK1=procs=0" "env SMPOPTSTASK2=procs=1")

# --- an interactive pool job: 4 tasks on the two described hosts -----------------
describe "${HOSTS2[@]}" "${PLACEMENT[@]}"
sjob MP_RMPOOL=1 -- ./show -procs 4 -nodes 2
expect_rc 3 "pool job"
[ "$(grep -c '^task ' "$OUT")" = 4 ] || fail "pool job output: $(cat "$OUT") $(cat "$ERR")"
for t in 0 1 2 3; do
  k=$((t % 2))
  grep -q "^task $t pid=[0-9]* daemon=$RIG_USER qz=procs=$k omp=2\$" "$OUT" ||
    fail "pool job: task $t: $(cat "$OUT")"
done
want=$(printf '%s\n' '#@ job_type = parallel' '#@ environment = COPY_ALL' '#@ requirements = (Pool == 1)' \
  '#@ node = 2' '#@ total_tasks = 4' '#@ node_usage = shared' '#@ bulkxfer = NO' '#@ RSET = RSET_MCM_AFFINITY' \
  '#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_ZAD_NONE MCM_DISTRIBUTE' '#@ class = interactive' '#@ queue')
[ "$(job_text)" = "$want" ] || fail "pool job text: $(job_text)"
# Each daemon reports its tasks' pids in task order; the job is closed last.
for pair in "0 1" "2 3"; do
  read -r a b <<<"$pair"
  pa=$(sed -n "s/^task $a pid=\([0-9]*\) .*/\1/p" "$OUT")
  pb=$(sed -n "s/^task $b pid=\([0-9]*\) .*/\1/p" "$OUT")
  grep -q "dk_task_inst_pid_update 2 $pa,$pb -> 0" "$LOG" || fail "pid update of $a,$b ($pa,$pb): $(grep pid_update "$LOG")"
done
[ "$(grep -c 'dk_spawn_connect 340 node[12] /etc/' "$LOG")" = 2 ] || fail "two spawns: $(grep spawn "$LOG")"
[ "$(grep -v ' dk_deallocate_job$' "$LOG" | tail -n 1 | cut -d' ' -f2-)" = "dk_close -> 0" ] ||
  fail "dk_close is not the last call: $(tail -n 3 "$LOG")"
[ ! -s "$JOB/affinity.log" ] || fail "the affinity program ran: $(cat "$JOB/affinity.log")"

# --- a batch job runs on the allocation it is given ------------------------------------
describe "host node3 127.0.2.3 0" "host node4 127.0.2.4 1"
sjob DOCKHBATCH=yes -- ./show -procs 2
expect_rc 0 "batch job"
[ "$(grep -c '^task [01] .*daemon=jobtest' "$OUT")" = 2 ] || fail "batch job output: $(cat "$OUT") $(cat "$ERR")"
grep -q 'dk_spawn_connect 340 node3 ' "$LOG" && grep -q 'dk_spawn_connect 340 node4 ' "$LOG" || fail "batch spawns: $(cat "$LOG")"
! grep -q 'dk_parse_string\|dk_request' "$LOG" || fail "a batch job submitted a job: $(cat "$LOG")"

# --- a step that waits: states 13, 13, 3 -------------------------------------------------
describe "${HOSTS2[@]}" "state 13 13 3"
sjob MP_RMPOOL=1 MP_RETRY=1 MP_RETRYCOUNT=4 -- ./show -procs 4 -nodes 2
expect_rc 3 "waiting step"
[ "$(grep -c '4163-123' "$ERR")" = 2 ] || fail "waiting step: not two messages 124: $(cat "$ERR")"
[ "$(grep -c '^task ' "$OUT")" = 4 ] || fail "waiting step output: $(cat "$OUT")"
describe "${HOSTS2[@]}" "state 13" "reason the pool is busy"
sjob MP_RMPOOL=1 MP_RETRY=0 -- ./show -procs 4 -nodes 2
[ "$RC" != 0 ] || fail "a step that never runs: status 0"
expect_err '4163-365.*the pool is busy' "a step that never runs"
[ "$(grep -c 'dk_request' "$LOG")" = 1 ] || fail "MP_RETRY 0 made more than one pass: $(grep dk_request "$LOG")"

# --- the scheduler grants 3 of 4 tasks ---------------------------------------------------
describe "host node1 127.0.2.1 0,1" "host node2 127.0.2.2 2"
sjob MP_RMPOOL=1 -- ./show -procs 4 -nodes 2
expect_err '4163-408' "a smaller grant"
[ "$(grep -c '^task ' "$OUT")" = 3 ] || fail "a smaller grant: $(cat "$OUT") $(cat "$ERR")"
expect_rc 3 "a smaller grant"
# A task number the allocation names twice is refused.
describe "host node1 127.0.2.1 0,1" "host node2 127.0.2.2 1"
sjob MP_RMPOOL=1 -- ./show -procs 3 -nodes 2
expect_err '4163-370' "a task named twice"
[ "$RC" != 0 ] && [ ! -s "$OUT" ] || fail "a task named twice ran: $RC $(cat "$OUT")"

# --- the library's failures ----------------------------------------------------------------
describe "${HOSTS2[@]}"
sjob MP_RMPOOL=1 "MP_RMLIB=$FAKES/libdkapi_no_job_info.so" -- ./show -procs 4 -nodes 2
expect_err '4163-010.*dk_get_job_info' "a missing entry point"
[ "$RC" != 0 ] || fail "a missing entry point: status 0"
sjob MP_RMPOOL=1 "MP_RMLIB=$FAKES/libdkapi_no_pid_update.so" -- ./show -procs 4 -nodes 2
expect_err '4163-010.*dk_task_inst_pid_update' "the daemon's missing entry point"
[ "$RC" != 0 ] && [ ! -s "$OUT" ] || fail "the daemon's missing entry point: $RC $(cat "$OUT")"
describe "${HOSTS2[@]}" "result dk_fetch 0"
sjob MP_RMPOOL=1 -- ./show -procs 4 -nodes 2
expect_err '4163-413' "dk_fetch not -2"
describe "${HOSTS2[@]}" "version 3.4.0"
sjob MP_RMPOOL=1 -- ./show -procs 4 -nodes 2
expect_err '4163-413' "an MP_RMLIB library of a dotted version"
# One level under MP_RMLIB: the first failed spawn ends the contact.
describe "${HOSTS2[@]}" "result dk_spawn_connect -3"
sjob MP_RMPOOL=1 -- ./show -procs 4 -nodes 2
expect_err '4163-463' "a failed spawn"
[ "$(grep -c 'dk_spawn_connect 340' "$LOG")" = 1 ] || fail "a failed spawn was retried: $(grep spawn "$LOG")"
sjob MP_RMPOOL=1 "MP_RMLIB=$FAKES/none.so" -- ./show -procs 4 -nodes 2
expect_err '4163-149' "no library"
sjob MP_RMPOOL=1 MP_RMLIB= -- ./show -procs 4 -nodes 2
expect_err '4163-149.*Dockhand' "no library at the fixed path"
# A host-list job does not need the library.
RIG_ADDR=0.0.0.0 spawner_start hl 16130 "$JOBD"
printf '%s\n' node1 node2 >"$RIG_TMP/h2"
sjob MP_RMLIB= MP_JOBDSUFFIX=t7 "MP_HOSTFILE=$RIG_TMP/h2" -- ./show -procs 2
expect_rc 0 "a host-list job without the library"
[ "$(grep -c '^task ' "$OUT")" = 2 ] || fail "host-list job: $(cat "$OUT") $(cat "$ERR")"

# A root daemon logs MP_RMLIB of a job but loads no library.
rm -f "$LOG"
"$PM_BUILD_DIR/tests/rig/start_block/pm_start_block" -u "$RIG_USER" -j 4241 -l 1 -e "MP_RMLIB=$FAKE" \
  -e "DKFAKE_LOG=$LOG" -e MP_S_SKIP_JOBDEXIT_SLEEP=1 >"$RIG_TMP/root-block"
rig_cleanup "rm -f /tmp/zeruv.4241.*"
rc=0
"$PM_BUILD_DIR/tests/rig/fake_launcher/pm_fake_launcher" -h 127.0.2.1 -p rur5t7 -b "$RIG_TMP/root-block" -d 0 -t 30 \
  expect:3 send:18:0: eof >"$RIG_TMP/frames" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "root daemon with MP_RMLIB: $rc $(cat "$RIG_TMP/frames")"
grep -qxF "Using $FAKE for resource manager library" /tmp/zeruv.4241.0 || fail "root daemon: MP_RMLIB not logged"
! grep -q 'Loading libdkapi' /tmp/zeruv.4241.0 && [ ! -e "$LOG" ] || fail "root daemon loaded the library"

# --- a daemon tree of a scheduler job: the children through the scheduler -------------
# (jobrun builds one level for scheduler jobs; a fake launcher sends the
# tree.)  The first daemon runs as the user, as the scheduler starts it;
# it starts its child with its own program name on the child's host.
BLOCK=$PM_BUILD_DIR/tests/rig/start_block/pm_start_block
describe "${HOSTS2[@]}"
rm -f "$LOG"
addr_word() { printf '%x' $((($1 << 24) | (2 << 16) | 127)); }  # 127.0.2.N as the tree writes it
segment() { echo "$1!$2!$(addr_word "$3")!$4!1:$2*TASK_ENV $2:1 A=$2 "; }
"$BLOCK" -u "$RIG_USER" -j 4242 -n 2 -m 2 -t "2!2!1+$(segment 1 0 1 1)+$(segment 2 1 2 0)" -E - \
  -e "MP_RMLIB=$FAKE" -e MP_S_RMLIB_VER=1 -e DOCKH_STEP_ID=fake.7.0 -e MP_S_SKIP_JOBDEXIT_SLEEP=1 \
  -e "NLSPATH=$NLSPATH" -e "LANG=$LANG" >"$RIG_TMP/tree"
RIG_ADDR=127.0.2.1 spawner_start tree 0 /usr/sbin/runuser -u "$RIG_USER" -- \
  env "DKFAKE_ALLOCATION=$DESC" "DKFAKE_LOG=$LOG" "$FAKES/jobd"
rc=0
"$PM_BUILD_DIR/tests/rig/fake_launcher/pm_fake_launcher" -h 127.0.2.1 -p "$SPAWNER_PORT_tree" -b "$RIG_TMP/tree" \
  -d 0 -t 30 expect:3 send:18:0: eof >"$RIG_TMP/frames" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "scheduler tree: fake launcher ended with $rc: $(cat "$RIG_TMP/frames")"
grep -q '^3 0 -1 12 2\\n' "$RIG_TMP/frames" || fail "scheduler tree: no acknowledgement: $(cat "$RIG_TMP/frames")"
grep -q "dk_spawn_connect_ext 340 fake.7.0 node2 $FAKES/jobd -> [0-9]" "$LOG" ||
  fail "scheduler tree: the child was not started through the scheduler: $(cat "$LOG" 2>/dev/null)"
spawner_stop tree

# --- the library at its fixed path, with a dotted version ------------------------------------
install -m 0755 "$FAKE" "$DKLIB"
describe "${HOSTS2[@]}" "version 3.4.3" "rset rset_mcm_affinity"
sjob MP_RMPOOL=1 MP_RMLIB= -- ./show -procs 4 -nodes 2
expect_rc 3 "version 3.4.3"
[ "$(grep -c '^task ' "$OUT")" = 4 ] || fail "version 3.4.3: $(cat "$OUT") $(cat "$ERR")"
grep -q 'dk_get_data 545 -> 0' "$LOG" || fail "version 3.4.3: the resource set was not read"
[ "$(grep -c 'dk_task_inst_pid_update' "$LOG")" = 2 ] || fail "version 3.4.3: no pid updates: $(cat "$LOG")"
# Below 3.3.1 the daemons place the tasks themselves.
describe "${HOSTS2[@]}" "version 3.3.0"
sjob MP_RMPOOL=1 MP_RMLIB= -- ./show -procs 4 -nodes 2
expect_rc 3 "version 3.3.0"
! grep -q 'dk_task_inst_pid_update' "$LOG" || fail "version 3.3.0: pid updates: $(cat "$LOG")"
[ -s "$JOB/affinity.log" ] || fail "version 3.3.0: the daemons did not place the tasks"
describe "${HOSTS2[@]}" "version 2.1.9"
sjob MP_RMPOOL=1 MP_RMLIB= -- ./show -procs 4 -nodes 2
expect_err '4163-413' "version 2.1.9"
echo "ok"
