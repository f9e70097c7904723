#!/usr/bin/env bash
# Jobs with switch windows (MP_DEVTYPE vrax, MP_RESD no, MP_CNXLIB us): every
# daemon reserves windows through the network-services library, the
# launcher gathers the lists and sends the global window table back, each
# daemon loads one table per window slot and closes the library at its
# end, and every task finds its own windows in MP_MPI_NETWORK /
# MP_QMSG_NETWORK.  4 tasks on 2 nodes for each MP_MSG_API value, then 10
# nodes with MP_I_HOPS=2, which still run on one level of daemons.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
source "$PM_SOURCE_DIR/tests/rig/fabricd.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
fabricd_install
job_dir
RIG_ADDR=0.0.0.0 spawner_start all 16136 "$JOBD"
rig_cleanup "rm -f /tmp/zeruv.* 2>/dev/null"
rig_cleanup "pgrep -u '$RIG_USER' -f '^$JOB/' | xargs -r kill -KILL"
printf '%s\n' node1 node1 node2 node2 >"$RIG_TMP/h4"
printf '%s\n' node1 node2 node3 node4 node5 node6 node7 node8 node9 node10 >"$RIG_TMP/h10"
script show 'echo "task $MP_CHILD mpi=${MP_MPI_NETWORK-unset} qmsg=${MP_QMSG_NETWORK-unset}"'

# windowed_job HOSTS PROCS NAME=VALUE...: the job "show" (or the words of
# PROGRAM) with switch windows.
PROGRAM=(./show)
windowed_job() {
  local hosts=$1 procs=$2
  shift 2
  RC=0
  runuser -u "$RIG_USER" -- env MP_JOBDSUFFIX=t13 "MP_HOSTFILE=$hosts" MP_DEVTYPE=vrax MP_RESD=no MP_CNXLIB=us \
    MP_S_SKIP_JOBDEXIT_SLEEP=1 "NLSPATH=$NLSPATH" "LANG=$LANG" "$@" timeout 60 "$JOBRUN" "${PROGRAM[@]}" -procs "$procs" \
    </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || RC=$?
}

# expect_network TASK NODE INDEX LAYERS...: the task's variables.  A layer is
# "-" (none) or "R" (the windows of the node's reservation R).
expect_network() {
  local task=$1 node=$2 index=$3 mpi=$4 qmsg=$5 want
  want="task $task mpi=$(net "$mpi") qmsg=$(net "$qmsg")"
  grep -qx "$want" "$RIG_TMP/out" || fail "$label: want '$want': $(cat "$RIG_TMP/out")"
}
net() { if [ "$1" = - ]; then echo unset; else echo "@1:$((node * 1000 + $1 * 500 + index)),fab$1"; fi; }

# Every daemon closed the handle it opened.
expect_closed() {
  local n=$1 opens closes
  opens=$(fabricd_calls open | grep -c 'rc=0' || true)
  closes=$(fabricd_calls close | grep -c 'rc=0' || true)
  [ "$opens" = "$n" ] && [ "$closes" = "$n" ] || fail "$label: $opens opened, $closes closed: $(cat "$FABRICD_DIR/calls.log")"
}

job_key() { fabricd_calls reserve_any_window | sed -n 's/.* key=\([0-9]*\) .*/\1/p' | head -n 1; }

# MP_MSG_API: which layers a task has (reservation of MPI, of the second layer).
for row in "1 mpi 0 -" "2 qmsg - 0" "3 mpi,qmsg 0 1" "4 mpi_qmsg - 0"; do
  read -r value api mpi qmsg <<<"$row"
  label="MP_MSG_API $api"
  fabricd_control
  windowed_job "$RIG_TMP/h4" 4 "MP_MSG_API=$api"
  [ "$RC" = 0 ] || fail "$label: status $RC: $(cat "$RIG_TMP/err")"
  for t in 0 1 2 3; do
    node=$((t / 2 + 1)) index=$((t % 2))
    expect_network "$t" "$node" "$index" "$mpi" "$qmsg"
  done
  # One reservation per layer and node, the device type's open flags.
  n=$(fabricd_calls reserve_any_window | grep -c 'rc=0' || true)
  layers=$(( (value == 3) + 1 ))
  [ "$n" = $((2 * layers)) ] || fail "$label: $n reservations"
  fabricd_calls open | grep -qv 'flags=0x80100' && fail "$label: open flags: $(fabricd_calls open)"
  fabricd_table_check "$(job_key)" || fail "$label: window tables"
  expect_closed 2
done

# A task's binary MPI table from the launcher holds every task's reserved
# window (its low byte), address and network number.
label="binary MPI table"
probe=$("$TASK" table mpi bin </dev/null 2>&1 || true)
if [[ "$probe" == *"bad command"* ]]; then
  echo "note: the test task asks for no global tables in this tree; $label not shown"
else
  fabricd_control
  PROGRAM=("$TASK" table mpi bin)
  windowed_job "$RIG_TMP/h4" 4 MP_MSG_API=mpi
  PROGRAM=(./show)
  [ "$RC" = 0 ] || fail "$label: status $RC: $(cat "$RIG_TMP/err")"
  want=01
  for t in 0 1 2 3; do
    node=$((t / 2 + 1)) w=$(( (t / 2 + 1) * 1000 + t % 2 ))
    want+=$(printf '%02x7f0002%02x00' $((w & 255)) "$node")
  done
  n=$(grep -c "table mpi bin 96: $want\$" "$RIG_TMP/out" || true)
  [ "$n" = 4 ] || fail "$label: want $want: $(cat "$RIG_TMP/out")"
fi

# Ten nodes and MP_I_HOPS=2: still one level (every daemon talks to the
# launcher itself), each node's windows and tables.
label="10 nodes"
fabricd_control
windowed_job "$RIG_TMP/h10" 10 MP_MSG_API=mpi,qmsg MP_I_HOPS=2 MP_JOBDLOG=yes MP_S_WTAB_DEBUG=1 MP_INFOLEVEL=3
[ "$RC" = 0 ] || fail "$label: status $RC: $(cat "$RIG_TMP/err")"
# The debug lines of the lists (launcher) and of the loaded tables (daemon).
grep -qF "WTAB info from node10: nodenum=10, MPI device=fab0, MPI netid=4294967303, MPI windows=10000  QMSG device=fab1, QMSG netid=4294967304, QMSG windows=10500 " \
  "$RIG_TMP/err" || fail "$label: no list debug line: $(grep -m3 WTAB "$RIG_TMP/err")"
for t in 0 1 2 3 4 5 6 7 8 9; do
  node=$((t + 1)) index=0
  expect_network "$t" "$node" 0 0 1
done
key=$(job_key)
fabricd_table_check "$key" || fail "$label: window tables"
expect_closed 10
log=$(ls /tmp/zeruv."$key".* | head -n 1)
grep -q '^TASK INFO FOR WTAB 1:$' "$log" && grep -qP '^9\t 10500\t 10\t fab1$' "$log" ||
  fail "$label: no table debug lines in $log"
one=$(grep -l '^TASKS argu=1!' /tmp/zeruv."$key".* 2>/dev/null | wc -l)
[ "$one" = 10 ] || fail "$label: $one of 10 daemons on one level: $(grep -h '^TASKS argu' /tmp/zeruv."$key".* 2>/dev/null)"
echo ok
