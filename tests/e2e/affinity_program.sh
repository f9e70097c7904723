#!/usr/bin/env bash
# The affinity program on its own, run as the test user like the task child
# runs it: each call form binds a process of that user as it says, the probe
# answers from the node's CPUs, malformed arguments give 2 with a reason,
# and another user's process is refused.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
PROG=$PM_BUILD_DIR/pm_set_affinity
rig_tmpdir

expand() {
  local out="" part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=$(seq -s, "${part%-*}" "${part#*-}"),; else out+=$part,; fi
  done
  echo "${out%,}"
}
mask() { expand "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$1/status")"; }
ONLINE=$(expand "$(cat /sys/devices/system/cpu/online)")
NODE0=$(expand "$(cat /sys/devices/system/node/node0/cpulist)")
FIRST=${NODE0%%,*}
LAST=${ONLINE##*,}

runuser -u "$RIG_USER" -- sleep 300 &
SLEEPER=$!
rig_cleanup "kill $SLEEPER 2>/dev/null || true"
# runuser may fork: the sleeper is then its child.
sleeper() { pgrep -P "$SLEEPER" -x sleep || { grep -qx sleep "/proc/$SLEEPER/comm" && echo "$SLEEPER"; }; }
wait_for 5 sleeper >/dev/null || fail "no sleeper"
TARGET=$(sleeper)
[ "$(stat -c %U "/proc/$TARGET")" = "$RIG_USER" ] || fail "the sleeper is not the test user's"
rig_cleanup "kill $TARGET 2>/dev/null || true"

# call EXPECTED_STATUS ARGS...: the program as the test user.
call() {
  local want=$1 rc=0
  shift
  as_test_user "$PROG" "$@" 2>"$RIG_TMP/err" || rc=$?
  [ "$rc" = "$want" ] || fail "pm_set_affinity $*: status $rc, not $want: $(cat "$RIG_TMP/err")"
}
reset() { taskset -cp "$LAST" "$TARGET" >/dev/null; }

reset
call 0 "$TARGET" -m 0
[ "$(mask "$TARGET")" = "$NODE0" ] || fail "-m 0: mask $(mask "$TARGET"), node 0 has $NODE0"
call 0 "$TARGET" -p "$FIRST"
[ "$(mask "$TARGET")" = "$FIRST" ] || fail "-p $FIRST: mask $(mask "$TARGET")"
# Core 0 is CPUs 0 and 1, where online.
reset
call 0 "$TARGET" -c 0
want=$(for c in 0 1; do [[ ",$ONLINE," == *",$c,"* ]] && echo "$c"; done | paste -sd,)
[ "$(mask "$TARGET")" = "$want" ] || fail "-c 0: mask $(mask "$TARGET"), not $want"

# Refusals that change nothing: no switch adapter, no such node or CPU.
reset
call 1 "$TARGET" nuvo0
call 1 "$TARGET" -m 99999
call 1 "$TARGET" -p $((LAST + 1))
[ "$(mask "$TARGET")" = "$LAST" ] || fail "a refused call changed the mask: $(mask "$TARGET")"

# The probe: 1 for an online CPU of the node, else 0.
call 1 0 -s "$FIRST"
call 0 0 -s 99999
call 0 99999 -s "$FIRST"

# Malformed arguments.
for args in "" "$TARGET" "x -m 0" "$TARGET -q 0" "$TARGET -m x" "$TARGET -m -1" "$TARGET -m 1x" \
  "$TARGET -m 0 extra" "$TARGET -m" "0 -p 0" "-1 -p 0" "$TARGET -"; do
  # shellcheck disable=SC2086
  call 2 $args
  [ -s "$RIG_TMP/err" ] || fail "pm_set_affinity $args: no reason given"
done

# Another user's process: the kernel refuses, the mask stays.
sleep 300 &
ROOTS=$!
rig_cleanup "kill $ROOTS 2>/dev/null || true"
before=$(mask "$ROOTS")
call 1 "$ROOTS" -p "$FIRST"
grep -q "not permitted" "$RIG_TMP/err" || fail "refusal not named: $(cat "$RIG_TMP/err")"
[ "$(mask "$ROOTS")" = "$before" ] || fail "another user's process was bound"
echo "ok"
