#!/usr/bin/env bash
# Jobs with switch windows that cannot get them end cleanly with their
# message: another network id on the second node (148), the library missing
# (223, 224) or without an entry point (222), a failing call (220), a busy
# library for ever (220 after exactly 61 calls), a device name too long for
# the window list (554), a global table that leaves a task without its
# entry (221).  A library busy three times costs three real
# one-second pauses and then works.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
source "$PM_SOURCE_DIR/tests/rig/fabricd.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
fabricd_install
job_dir
# One super-server with the fixed one-second pause, one with a short one.
RIG_ADDR=0.0.0.0 spawner_start plain 16136 "$JOBD"
RIG_ADDR=0.0.0.0 spawner_start quick 16135 /usr/bin/env MP_S_FABRICD_RETRY_PAUSE=1000 "$JOBD"
rig_cleanup "rm -f /tmp/zeruv.* 2>/dev/null"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
script show 'echo "task $MP_CHILD mpi=${MP_MPI_NETWORK-unset}"'

# windowed_job SUFFIX: 4 tasks on 2 nodes with MPI windows.
windowed_job() {
  local suffix=$1
  shift
  RC=0
  local start=$SECONDS
  runuser -u "$RIG_USER" -- env "MP_JOBDSUFFIX=$suffix" "MP_HOSTFILE=$RIG_TMP/h4" MP_DEVTYPE=zefa MP_RESD=no \
    MP_CNXLIB=us MP_MSG_API=mpi MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG" "$@" \
    timeout 120 "$JOBRUN" ./show -procs 4 </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || RC=$?
  ELAPSED=$((SECONDS - start))
}

# fails_cleanly SPAWNER TEXT...: the job failed (not by the time limit)
# with each TEXT on its standard error, no task ran, and both daemons of
# the job have ended.
before_plain=0 before_quick=0
fails_cleanly() {
  local sp=$1 t pid n=0 var=before_$1
  shift
  [ "$RC" != 0 ] && [ "$RC" != 124 ] || fail "$label: status $RC: $(cat "$RIG_TMP/err")"
  for t in "$@"; do grep -qF -- "$t" "$RIG_TMP/err" || fail "$label: no '$t': $(cat "$RIG_TMP/err")"; done
  grep -q '^task ' "$RIG_TMP/out" && fail "$label: a task ran"
  for pid in $(spawner_children "$sp" | tail -n +$((${!var} + 1))); do
    n=$((n + 1))
    [ "$(spawner_status "$sp" "$pid")" = "exit 255" ] || fail "$label: daemon $pid: $(spawner_status "$sp" "$pid")"
  done
  [ "$n" = 2 ] || fail "$label: $n daemons"
  printf -v "$var" '%s' "$(spawner_children "$sp" | wc -l)"
}
opened_were_closed() {
  local opens closes
  opens=$(fabricd_calls open | grep -c 'rc=0' || true)
  closes=$(fabricd_calls close | grep -c 'rc=0' || true)
  [ "$opens" = "$closes" ] || fail "$label: $opens opened, $closes closed"
}

label="another network id"
fabricd_control "netid 2 777" "busy reserve_any_window 1 2"
windowed_job t13
fails_cleanly plain "4163-147" "on node2"
opened_were_closed

label="no library"
fabricd_control
fabricd_uninstall
windowed_job t13
fails_cleanly plain "4163-222  The network services library $FABRICD_LIB could not be loaded." "4163-223"

label="an entry point missing"
fabricd_install "$PM_BUILD_DIR/tests/fakes/fabricd/libfabricd_partial.so"
windowed_job t13
fails_cleanly plain "4163-221  The entry point fabricd_api_get_pair_info was not found" "4163-223"
fabricd_install

label="a failing call"
fabricd_control "fail reserve_any_window 5 2"
windowed_job t13
fails_cleanly plain "4163-219  The call fabricd_api_reserve_any_window failed with result 5."
opened_were_closed

label="a device name of 32 bytes"
fabricd_control "device 0 $(printf 'd%.0s' {1..32})"
windowed_job t13
fails_cleanly plain "4163-622  Unexpected message from 0, type 101: 1 $(printf 'd%.0s' {1..32}) "

label="busy for ever"
fabricd_control "busy load_wtab -1"
windowed_job t12
fails_cleanly quick "4163-219  The call fabricd_api_load_wtab failed with result 22."
for pid in $(fabricd_calls load_wtab | sed 's/ .*//' | sort -u); do
  n=$(fabricd_calls load_wtab | grep -c "^$pid " || true)
  [ "$n" = 61 ] || fail "$label: $pid made $n calls, not 61"
done
[ "$(fabricd_calls load_wtab | sed 's/ .*//' | sort -u | wc -l)" = 2 ] || fail "$label: not both daemons"
opened_were_closed

# A start block whose job key does not fit the windows' 16 bits is refused
# after the answer, before the library is loaded.
label="a job key above 16 bits"
fabricd_control
"$PM_BUILD_DIR/tests/rig/start_block/pm_start_block" -u "$RIG_USER" -H node1 -j 70000 -d "$JOB" \
  -e PATH=/usr/bin:/bin -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e MP_DEVTYPE=vrax | sed 's/^JOBID /LOAD_WTAB 1\n0\nJOBID /' \
  >"$RIG_TMP/block"
grep -q '^LOAD_WTAB 1$' "$RIG_TMP/block" || fail "$label: no LOAD_WTAB record"
rig_cleanup "rm -f /tmp/zeruv.70000.*"
"$FAKE_LAUNCHER" -h 127.0.2.1 -p 16136 -l 127.0.2.1 -b "$RIG_TMP/block" -t 20 expect:3 eof \
  >"$RIG_TMP/frames" 2>&1 || fail "$label: fake launcher: $(cat "$RIG_TMP/frames")"
grep -q '^16 0 -1 .*switch windows: the job key does not fit in 16 bits' "$RIG_TMP/frames" ||
  fail "$label: $(cat "$RIG_TMP/frames")"
[ ! -s "$FABRICD_DIR/calls.log" ] || fail "$label: the library was called: $(cat "$FABRICD_DIR/calls.log")"
pid=$(spawner_children plain | tail -n 1)
[ "$(spawner_status plain "$pid")" = "exit 255" ] || fail "$label: daemon $pid: $(spawner_status plain "$pid")"
before_plain=$(spawner_children plain | wc -l)

# A daemon below the first level of a tree refuses switch windows: its
# windows would never reach the launcher's table.
label="windows in a tree"
"$PM_BUILD_DIR/tests/rig/start_block/pm_start_block" -u "$RIG_USER" -H node1 -j 7001 -d "$JOB" \
  -e PATH=/usr/bin:/bin -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e MP_DEVTYPE=vrax -e MP_JOBDSUFFIX=t13 \
  -t '2!2!0+2!0!102007f!0!1:0*TASK_ENV 0:1 A=1 ' -E - | sed 's/^JOBID /LOAD_WTAB 1\n0\nJOBID /' >"$RIG_TMP/block"
rig_cleanup "rm -f /tmp/zeruv.7001.*"
"$FAKE_LAUNCHER" -h 127.0.2.1 -p 16136 -l 127.0.2.1 -b "$RIG_TMP/block" -t 20 expect:3 eof \
  >"$RIG_TMP/frames" 2>&1 || fail "$label: fake launcher: $(cat "$RIG_TMP/frames")"
grep -q '^16 0 -1 .*switch windows: a job with switch windows runs on one level of daemons' "$RIG_TMP/frames" ||
  fail "$label: $(cat "$RIG_TMP/frames")"
[ ! -s "$FABRICD_DIR/calls.log" ] || fail "$label: the library was called: $(cat "$FABRICD_DIR/calls.log")"
before_plain=$(spawner_children plain | wc -l)

# A global table that leaves a task without its entry (here a record of no
# tasks for a one-task job) is refused with 221; no window table is loaded.
label="a short global table"
fabricd_control
"$PM_BUILD_DIR/tests/rig/start_block/pm_start_block" -u "$RIG_USER" -H node1 -j 7002 -d "$JOB" \
  -e PATH=/usr/bin:/bin -e MP_S_SKIP_JOBDEXIT_SLEEP=1 -e MP_DEVTYPE=vrax | sed 's/^JOBID /LOAD_WTAB 1\n0\nJOBID /' \
  >"$RIG_TMP/block"
rig_cleanup "rm -f /tmp/zeruv.7002.*"
"$FAKE_LAUNCHER" -h 127.0.2.1 -p 16136 -l 127.0.2.1 -b "$RIG_TMP/block" -t 20 expect:3 expect:101 \
  'send:102:0:\x01\0\0\0\x01x\0\0' eof >"$RIG_TMP/frames" 2>&1 || fail "$label: fake launcher: $(cat "$RIG_TMP/frames")"
grep -q '^16 0 -1 .*4163-220  jobd (task 0) did not receive a usable global window table' "$RIG_TMP/frames" ||
  fail "$label: $(cat "$RIG_TMP/frames")"
[ -z "$(fabricd_calls load_wtab)" ] || fail "$label: a table was loaded: $(fabricd_calls load_wtab)"
pid=$(spawner_children plain | tail -n 1)
[ "$(spawner_status plain "$pid")" = "exit 255" ] || fail "$label: daemon $pid: $(spawner_status plain "$pid")"
before_plain=$(spawner_children plain | wc -l)

# Three busy answers cost three pauses of a second, then the job runs; a
# device name of 31 bytes reaches the tasks whole.
label="busy three times"
dev31=$(printf 'e%.0s' {1..31})
fabricd_control "busy reserve_any_window 3" "device 0 $dev31"
windowed_job t13
[ "$RC" = 0 ] || fail "$label: status $RC: $(cat "$RIG_TMP/err")"
[ "$ELAPSED" -ge 3 ] && [ "$ELAPSED" -lt 30 ] || fail "$label: the job took $ELAPSED s"
grep -qx "task 3 mpi=@1:2001,$dev31" "$RIG_TMP/out" || fail "$label: $(cat "$RIG_TMP/out")"
[ "$(fabricd_calls reserve_any_window | wc -l)" = 8 ] || fail "$label: $(fabricd_calls reserve_any_window)"
# MP_DEVTYPE zefa opens with its own flag.
[ "$(fabricd_calls open | grep -c 'flags=0x40100 ')" = 2 ] || fail "$label: open flags: $(fabricd_calls open)"
echo ok
