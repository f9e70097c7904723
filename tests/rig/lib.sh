# Helpers of the end-to-end tests (bash; source this file).
#
#   need_root                     exit 77 (skipped) unless running as root
#   rig_tmpdir                    a private directory, removed at exit ($RIG_TMP)
#   spawner_start NAME PORT PROG [ARG...]
#                                 starts pm_spawner on 127.0.0.1 (RIG_ADDR)
#                                 PORT (a number, a service or 0 for any free
#                                 port); sets SPAWNER_PID_<NAME>,
#                                 SPAWNER_PORT_<NAME>, SPAWNER_STATUS_<NAME>
#                                 (its status file); extra spawner options in
#                                 RIG_SPAWNER_OPTS
#   spawner_stop NAME             stops it and waits for it
#   spawner_status NAME PID       the recorded end of a child ("exit 255")
#   spawner_children NAME         the process ids it started, in order
#   spawner_first_child NAME [SECONDS]
#                                 waits for its first child and prints its id
#   wait_for SECONDS COMMAND...   runs COMMAND until it succeeds; 1 on time-out
#   as_test_user COMMAND...       runs COMMAND as the test user (jobtest)
#   fail MESSAGE                  prints MESSAGE and exits 1
#   keep_fixed_file PATH          PATH (a fixed system file the test writes)
#                                 is put back as it was when the test ends
#   check_task_descriptors FILE TASK
#                                 the report FILE of pm_test_task shows only
#                                 descriptors 0-2, the task's five pipe ends
#                                 and the report file itself
#
# Programs: PM_BUILD_DIR locates $JOBD, $SPAWNER and $FAKE_LAUNCHER.

RIG_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${PM_BUILD_DIR:?PM_BUILD_DIR must name the build directory}"
JOBD=$PM_BUILD_DIR/jobd
SPAWNER=$PM_BUILD_DIR/tests/rig/spawner/pm_spawner
FAKE_LAUNCHER=$PM_BUILD_DIR/tests/rig/fake_launcher/pm_fake_launcher
NODE_SETUP=$RIG_DIR/node-setup
RIG_USER=jobtest
RIG_ADDR=${RIG_ADDR:-127.0.0.1}
# The programs run under the caller's language (C.UTF-8 when there is none).
export LANG=${LANG:-C.UTF-8}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root"
    exit 77
  fi
}

RIG_CLEANUPS=()
rig_on_exit() {
  local i
  for ((i = ${#RIG_CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${RIG_CLEANUPS[i]}" || true; done
}
trap rig_on_exit EXIT
# Registers a command to run when the test ends (last registered runs first).
rig_cleanup() { RIG_CLEANUPS+=("$*"); }

# One end-to-end test at a time on this machine (tests/rig/lock.sh).
# shellcheck source=lock.sh
source "$(dirname "${BASH_SOURCE[0]}")/lock.sh"
rig_lock() {
  rig_lock_take
  rig_cleanup "rm -rf '$RIG_LOCK_DIR'"
}
[ -n "${RIG_LOCKED:-}" ] || [ "$(id -u)" != 0 ] || rig_lock

keep_fixed_file() {
  local path=$1 saved
  [ -n "${RIG_TMP:-}" ] || rig_tmpdir
  saved=$RIG_TMP/saved.$(echo "$path" | tr / _)
  if [ -e "$path" ] || [ -L "$path" ]; then
    cp -a "$path" "$saved"
    rig_cleanup "cp -a '$saved' '$path'.pm-restore && mv -f '$path'.pm-restore '$path'"
  else
    rig_cleanup "rm -f '$path'"
  fi
}

rig_tmpdir() {
  RIG_TMP=$(mktemp -d /tmp/pm-e2e.XXXXXX)
  chmod 0755 "$RIG_TMP"
  rig_cleanup "rm -rf '$RIG_TMP'"
}

wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

spawner_start() {
  local name=$1 port=$2
  shift 2
  [ -n "${RIG_TMP:-}" ] || rig_tmpdir
  local status=$RIG_TMP/spawner-$name.status ready=$RIG_TMP/spawner-$name.port
  rm -f "$ready"
  # shellcheck disable=SC2086
  "$SPAWNER" -a "$RIG_ADDR" -p "$port" -s "$status" -r "$ready" -t 300 ${RIG_SPAWNER_OPTS:-} -- "$@" \
    2>"$RIG_TMP/spawner-$name.err" &
  local pid=$!
  printf -v "SPAWNER_PID_$name" '%s' "$pid"
  printf -v "SPAWNER_STATUS_$name" '%s' "$status"
  rig_cleanup "spawner_stop '$name'"
  wait_for 10 test -s "$ready" || fail "spawner $name did not start: $(cat "$RIG_TMP/spawner-$name.err")"
  printf -v "SPAWNER_PORT_$name" '%s' "$(cat "$ready")"
}

spawner_stop() {
  local var=SPAWNER_PID_$1
  local pid=${!var:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf -v "$var" '%s' ""
}

# Prints the recorded end ("exit N" or "signal N") of child PID, waiting up
# to 15 seconds for it; prints nothing when there is none.
spawner_status() {
  local var=SPAWNER_STATUS_$1 pid=$2
  local file=${!var}
  wait_for 15 grep -q "^$pid " "$file" 2>/dev/null || return 1
  sed -n "s/^$pid //p" "$file" | head -n 1
}

# The process ids the spawner started, in order.
spawner_children() {
  sed -n 's/^pm_spawner: started //p' "$RIG_TMP/spawner-$1.err"
}

# Waits up to SECONDS for the spawner's first child and prints its id.
spawner_first_child() {
  local name=$1 seconds=${2:-10}
  wait_for "$seconds" grep -q '^pm_spawner: started ' "$RIG_TMP/spawner-$name.err" || return 1
  spawner_children "$name" | head -n 1
}

as_test_user() {
  runuser -u "$RIG_USER" -- "$@"
}

# job_dir: a job directory of the test user ($JOB) holding the test task
# program ($TASK), made the current directory.  Sets JOBRUN too.
job_dir() {
  [ -n "${RIG_TMP:-}" ] || rig_tmpdir
  JOBRUN=$PM_BUILD_DIR/jobrun
  JOB=$RIG_TMP/job
  mkdir "$JOB"
  cp "$PM_BUILD_DIR/tests/rig/task/pm_test_task" "$JOB/"
  chmod 0755 "$JOB" "$JOB/pm_test_task"
  chown "$RIG_USER" "$JOB"
  TASK=$JOB/pm_test_task
  cd "$JOB"
}

check_task_descriptors() {
  local f=$1 t=$2 var fd others
  for var in MP_PIPE_IN MP_PIPE_OUT MP_STDIN_DESC MP_STDOUT_DESC MP_STDERR_DESC; do
    fd=$(sed -n "s/^$var=//p" "$f")
    [ -n "$fd" ] || fail "task $t: no $var"
    grep -q "^fd $fd pipe:" "$f" || fail "task $t: $var=$fd is not an open pipe"
  done
  others=$(grep '^fd ' "$f" | grep -v ' pipe:' | grep -v " $f\$" || true)
  [ -z "$others" ] || fail "task $t inherited descriptors: $others"
  [ "$(grep -c '^fd .* pipe:' "$f")" = 8 ] || fail "task $t pipes: $(grep '^fd ' "$f")"
}

# script NAME BODY: a small shell program in the job directory.
script() {
  printf '#!/bin/sh\n%s\n' "$2" >"$JOB/$1"
  chmod 0755 "$JOB/$1"
}
