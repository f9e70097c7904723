#!/usr/bin/env bash
# The priority adjuster on its own, started the way the node daemon starts
# it (pm_cadence_starter) and switching sleeping processes of the test user:
# the duty cycle on the wall clock, every exit code it can reach, and the
# safety cases (log, owner checks, records naming foreign processes).
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
rig_tmpdir
CADENCE=$PM_BUILD_DIR/cadence/cadence
STARTER=$PM_BUILD_DIR/tests/fakes/cadence_starter/pm_cadence_starter
CLASSES=/etc/jobrun.priority
keep_fixed_file "$CLASSES"
rig_cleanup "pkill -KILL -u '$RIG_USER' -x sleep || true"

# classes TEXT [MODE]: the class file.
classes() {
  printf '%b' "$1" >"$CLASSES"
  chown root:root "$CLASSES"
  chmod "${2:-0644}" "$CLASSES"
}
# target: a sleeping process of the test user; its pid in $T.
target() {
  setpriv --reuid="$RIG_USER" --regid="$RIG_USER" --clear-groups sleep 120 7>&- &
  T=$!
}
# sched PID: "POLICY PRIORITY NICE".
sched() {
  local out
  out=$(chrt -p "$1" 2>/dev/null) || return 1
  echo "$(sed -n 's/.*policy: //p' <<<"$out") $(sed -n 's/.*priority: //p' <<<"$out") $(awk '{print $19}' "/proc/$1/stat")"
}
expect_sched() {
  local got
  got=$(sched "$1")
  [ "$got" = "$2" ] || fail "$3: process $1 is '$got', not '$2'"
}
# run NAME [STARTER OPTIONS] -- ARGS...: cadence through the starter, its
# commands from $IN (none by default); the exit status in $ST.
run() {
  local name=$1
  shift
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  "$STARTER" "${opts[@]}" -- "$CADENCE" "$@" <"${IN:-/dev/null}" >"$RIG_TMP/$name.out" 2>&1 || true
  ST=$(sed -n 's/^status //p' "$RIG_TMP/$name.out")
}
# start NAME [STARTER OPTIONS] -- ARGS...: the same in the background, the
# pid of cadence in $CAD.
start() {
  local name=$1
  shift
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  "$STARTER" "${opts[@]}" -- "$CADENCE" "$@" <"${IN:-/dev/null}" >"$RIG_TMP/$name.out" 2>&1 &
  rig_cleanup "kill $! 2>/dev/null"
  wait_for 5 grep -q '^child ' "$RIG_TMP/$name.out" || fail "$name: not started"
  CAD=$(sed -n 's/^child //p' "$RIG_TMP/$name.out")
}
# start_fed NAME ARGS...: start with the commands from a pipe that this
# shell holds open on descriptor 7 (closing 7 ends the control pipe).
start_fed() {
  local name=$1
  shift
  mkfifo "$RIG_TMP/$name.in"
  exec 7<>"$RIG_TMP/$name.in"
  IN=$RIG_TMP/$name.in start "$name" -- "$@"
}
status_of() {
  wait_for 15 grep -q '^status ' "$RIG_TMP/$1.out" || fail "$1: cadence did not end"
  sed -n 's/^status //p' "$RIG_TMP/$1.out"
}
now_ms() { date +%s%3N; }
# Waits until the wall clock is between FROM and TO milliseconds into a second.
wait_phase() {
  local m
  for _ in $(seq 200); do
    m=$(($(now_ms) % 1000))
    [ "$m" -ge "$1" ] && [ "$m" -lt "$2" ] && return 0
    sleep 0.01
  done
  fail "clock never reached $1-$2 ms"
}

# --- the duty cycle: hipri 10, 50 per cent, a period of one second ------------
classes '# test classes\n* fast 10 0 50 1\n'
target
A=$T
target
B=$T
start_fed cycle "$RIG_USER" fast "$A"
echo "rec $B" >&7
# The first cycle starts wherever the clock is; sample from the second on.
sleep 1.2
expect_sched "$CAD" "SCHED_RR 31 0" "cadence itself"
end=$(($(now_ms) + 3500))
: >"$RIG_TMP/samples"
while [ "$(now_ms)" -lt "$end" ]; do
  for p in "$A" "$B"; do echo "$(now_ms) $p $(sched "$p")" >>"$RIG_TMP/samples"; done
  sleep 0.05
done
# Low phase from each whole second to its half, high phase from the half to
# the next second; samples within 100 ms of a boundary may show either.
bad=$(awk '
  $3 == "SCHED_FIFO" || ($4 != 0 && $4 != 10) { print "never allowed:", $0; next }
  { m = $1 % 1000 }
  m >= 100 && m < 400 && !($3 == "SCHED_OTHER" && $4 == 0 && $5 == 19) { print "low phase:", $0 }
  m >= 600 && m < 900 && !($3 == "SCHED_RR" && $4 == 10) { print "high phase:", $0 }' "$RIG_TMP/samples")
[ -z "$bad" ] || fail "duty cycle: $bad"
[ "$(wc -l <"$RIG_TMP/samples")" -ge 40 ] || fail "too few samples: $(cat "$RIG_TMP/samples")"
# A record in the low phase raises its process (and the others) at once.
target
C=$T
wait_phase 150 250
expect_sched "$C" "SCHED_OTHER 0 0" "new target before its record"
echo "rec $C" >&7
sleep 0.05
m=$(($(now_ms) % 1000))
[ "$m" -lt 450 ] || fail "the check came too late ($m ms)"
expect_sched "$C" "SCHED_RR 10 0" "record in the low phase"
expect_sched "$A" "SCHED_RR 10 19" "first target after a record in the low phase"
exec 7>&-
[ "$(status_of cycle)" = 18 ] || fail "closing the pipe: status $(status_of cycle)"
for p in "$A" "$B" "$C"; do expect_sched "$p" "SCHED_OTHER 0 19" "after the end of the pipe"; done
kill "$A" "$B" "$C"
IN=

# --- exit codes ------------------------------------------------------------------
target
GONE=$(
  sleep 0 &
  echo $!
)
wait_for 5 test ! -e "/proc/$GONE" || fail "pid $GONE still there"
# Each row: expected status, class file, its mode, starter options,
# arguments.  Under a UTF-8 locale: numbers with a decimal point still read.
export LC_ALL=C.UTF-8
while IFS='|' read -r want text mode opts args; do
  [ -n "$want" ] || continue
  classes "$text" "$mode"
  [ "$text" != none ] || rm -f "$CLASSES"
  # shellcheck disable=SC2086
  eval run code $opts -- $args
  [ "$ST" = "$want" ] || fail "exit code row '$want|$text|$mode|$opts|$args': status $ST: $(cat "$RIG_TMP/code.out")"
done <<EOF
1|* fast 10 0 50 1\n|0644||$RIG_USER fast
1|* fast 10 0 50 1\n|0644||$RIG_USER fast $T 4
2|* fast 10 0 50 1\n|0644||$RIG_USER fast 0
2|* fast 10 0 50 1\n|0644||$RIG_USER fast abc
4|* fast 10 0 50 1\n|0660||$RIG_USER fast $T
4|* fast 10 0 50 1\n|0646||$RIG_USER fast $T
4|* fast 10 0 50 1\n|0750||$RIG_USER fast $T
12|* fast 10 0 50 1\n|0640|-x|$RIG_USER fast $T
5|none|0644||$RIG_USER fast $T
6|* slow 10 0 50 1\n$RIG_USER fast2 10 0 50 1\n|0644||$RIG_USER fast $T
6|* MAXIMUM 40 0 95 60\n|0644||$RIG_USER nosuch $T
7|* fast 99 0 50 1\n|0644||$RIG_USER fast $T
7|* MINIMUM 1 0 0 1\n|0644|-x|$RIG_USER 99:0:50:1 $T
12|* MINIMUM 10 0 50 1\n* MAXIMUM 40 0 95 60\n|0644|-x|$RIG_USER 50:0:99:5 $T
12|* fast 10 0 50 1\n|0644|-x|$RIG_USER fast $T
19|* fast 10 0 50 1\n|0644|-b|$RIG_USER fast $T
116|* fast 10 0 50 1\n|0644||$RIG_USER fast 1
117|* fast 10 0 50 1\n|0644||$RIG_USER fast $GONE
116|* fast 10 0 50 1\n|0644||nosuchuser fast $T
12|* MINIMUM 1 0 0 0.5\n* MAXIMUM 40 0 95 60\n|0644|-x|$RIG_USER 10:0:50.5:1.5 $T
EOF
unset LC_ALL

# 15: a signal lowers every process first (100 per cent: always high).
classes '* full 10 0 100 1\n'
start sig -w -- "$RIG_USER" full "$T"
wait_for 5 bash -c "[ \"\$(chrt -p $T | sed -n 's/.*policy: //p')\" = SCHED_RR ]" || fail "signal case: never raised"
kill -TERM "$CAD"
[ "$(status_of sig)" = 15 ] || fail "SIGTERM: status $(status_of sig)"
expect_sched "$T" "SCHED_OTHER 0 19" "after SIGTERM"

# 18 with the target raised until the pipe closes.
mkfifo "$RIG_TMP/eof.in"
(sleep 1.5) >"$RIG_TMP/eof.in" &
IN=$RIG_TMP/eof.in start eof -- "$RIG_USER" full "$T"
sleep 0.7
expect_sched "$T" "SCHED_RR 10 19" "before the end of the pipe"
[ "$(status_of eof)" = 18 ] || fail "end of pipe: status $(status_of eof)"
expect_sched "$T" "SCHED_OTHER 0 19" "after the end of the pipe"
IN=

# 0: the first of three targets ends; the run ends after that cycle, and the
# lower pass still lowers the other two (100 per cent: high until then).
classes '* full 10 0 100 1\n'
target
U=$T
target
V=$T
target
W=$T
start_fed gone "$RIG_USER" full "$U"
echo "rec $V" >&7
echo "rec $W" >&7
for p in "$U" "$V" "$W"; do
  wait_for 5 bash -c "[ \"\$(chrt -p $p | sed -n 's/.*policy: //p')\" = SCHED_RR ]" || fail "three targets: $p never raised"
done
kill "$U"
# The starter reports the status once its input ends: first cadence's end.
ended() { [[ $(ps -o stat= -p "$CAD" || true) =~ ^(Z.*)?$ ]]; }
wait_for 15 ended || fail "a target ended: cadence runs on"
exec 7>&-
[ "$(status_of gone)" = 0 ] || fail "a target ended: status $(status_of gone)"
for p in "$V" "$W"; do expect_sched "$p" "SCHED_OTHER 0 19" "the others after the first ended"; done
kill "$V" "$W"
IN=

# 6 at once, with the control pipe held open: a period below 10 ms, which
# the cycle cannot keep, or one whose phases overflow 64-bit milliseconds,
# from a class row or the explicit form under a bound on the other side.
# cadence ends before it sets anything up: the target is never raised.
mkdir "$RIG_TMP/range"
chown "$RIG_USER" "$RIG_TMP/range"
target
while IFS='|' read -r text value; do
  classes "$text"
  log=$RIG_TMP/range/$value.log
  MP_PRIORITY_LOG=yes MP_CADENCE_LOG_FILE=$log start range -w -- "$RIG_USER" "$value" "$T"
  rig_cleanup "kill -KILL $CAD 2>/dev/null"
  st=$(status_of range)
  [ "$st" = 6 ] || fail "period row '$text' value $value: status $st: $(cat "$log")"
  grep -q "^cadence: priority values for name $RIG_USER and class $value are out of range$" "$log" ||
    fail "period row '$text' value $value: log: $(cat "$log")"
  ! grep -q 'dispatching' "$log" || fail "period row '$text' value $value: the cycle was set up: $(cat "$log")"
  expect_sched "$T" "SCHED_OTHER 0 0" "period row '$text' value $value"
done <<EOF
* tiny 10 0 50 0.0001\n|tiny
* huge 10 0 50 1e30\n|huge
* MAXIMUM 40 0 95 60\n|10:0:50:0.0001
* MINIMUM 1 0 0 1\n|10:0:50:1e30
EOF

# --- a set-user-id copy run by the test user -------------------------------------
SUID=$RIG_TMP/cadence-suid
install -o root -g root -m 4755 "$CADENCE" "$SUID"
as_user_run() {
  local name=$1
  shift
  setpriv --reuid="$RIG_USER" --regid="$RIG_USER" --clear-groups "$STARTER" "$@" >"$RIG_TMP/$name.out" 2>&1 </dev/null || true
  sed -n 's/^status //p' "$RIG_TMP/$name.out"
}
[ "$(as_user_run own -x -- "$SUID" "$RIG_USER" fast "$T")" = 12 ] || fail "set-user-id copy: $(cat "$RIG_TMP/own.out")"
[ "$(as_user_run pid1 -x -- "$SUID" "$RIG_USER" fast 1)" = 116 ] || fail "set-user-id copy, pid 1: $(cat "$RIG_TMP/pid1.out")"
[ "$(as_user_run none -x -- "$SUID" "$RIG_USER" fast "$GONE")" = 117 ] || fail "set-user-id copy, no such pid"
[ "$(as_user_run root -x -- "$SUID" root fast "$T")" = 116 ] || fail "set-user-id copy naming root: $(cat "$RIG_TMP/root.out")"
# Without the set-user-id bit the test user cannot become root.
[ "$(as_user_run plain -x -- "$CADENCE" "$RIG_USER" fast "$T")" = 3 ] || fail "plain copy as user: $(cat "$RIG_TMP/plain.out")"

# --- safety --------------------------------------------------------------------------
# A log name that is a link to a root file leaves that file alone.
printf 'keep\n' >"$RIG_TMP/victim"
chmod 0644 "$RIG_TMP/victim"
ln -s "$RIG_TMP/victim" "$RIG_TMP/link"
MP_PRIORITY_LOG=yes MP_CADENCE_LOG_FILE=$RIG_TMP/link run link -x -- "$RIG_USER" fast "$T"
[ "$ST" = 12 ] || fail "log link: status $ST"
[ "$(cat "$RIG_TMP/victim")" = keep ] && [ "$(stat -c '%U %a' "$RIG_TMP/victim")" = "root 644" ] ||
  fail "the linked file changed: $(stat -c '%U %a' "$RIG_TMP/victim"): $(head -c 200 "$RIG_TMP/victim")"
# The log belongs to the user, mode 0600, even with a root caller.
mkdir "$RIG_TMP/u"
chown "$RIG_USER" "$RIG_TMP/u"
MP_PRIORITY_LOG=YeS MP_CADENCE_LOG_FILE=$RIG_TMP/u/log run log -x -- "$RIG_USER" fast "$T"
[ "$(stat -c '%U %a' "$RIG_TMP/u/log")" = "$RIG_USER 600" ] || fail "log owner: $(stat -c '%U %a' "$RIG_TMP/u/log")"
grep -q '^in do_exit code=12$' "$RIG_TMP/u/log" || fail "log: $(cat "$RIG_TMP/u/log")"
# A directory the user cannot write gets no log, also under a root caller.
MP_PRIORITY_LOG=yes MP_CADENCE_LOG_FILE=/etc/cadence-test.log run nolog -x -- "$RIG_USER" fast "$T"
[ ! -e /etc/cadence-test.log ] || { rm -f /etc/cadence-test.log; fail "log created in /etc"; }
# Records naming pid 1 or a process of another user are refused and leave
# it untouched; a record "0" is ignored.
sleep 120 &
ROOTP=$!
rig_cleanup "kill $ROOTP"
for victim in 1 "$ROOTP"; do
  before=$(sched "$victim")
  printf 'rec %s\n' "$victim" >"$RIG_TMP/rec.in"
  IN=$RIG_TMP/rec.in run rec -- "$RIG_USER" fast "$T"
  [ "$ST" = 116 ] || fail "record naming $victim: status $ST"
  [ "$(sched "$victim")" = "$before" ] || fail "process $victim changed: $(sched "$victim")"
done
start_fed zero "$RIG_USER" fast "$T"
echo "rec 0" >&7
echo "rec 0 -1" >&7
sleep 0.3
expect_sched "$CAD" "SCHED_RR 31 0" "cadence after a record 0"
exec 7>&-
[ "$(status_of zero)" = 18 ] || fail "record 0: status $(status_of zero)"
echo "cadence: all cases passed"
