#!/usr/bin/env bash
# jobrun stops after parsing when a value is bad, with the parser's status,
# and "-v" runs the companion program directly.
set -u
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
JOBRUN=$PM_BUILD_DIR/jobrun
rig_tmpdir
cd "$RIG_TMP"

# A bad value is reported and counted; jobrun ends after parsing with 255
# (status -1) and contacts nobody.
out=$(env -i PATH=/usr/bin:/bin "LANG=$LANG" NLSPATH="$NLSPATH" "$JOBRUN" /bin/true -procs 0 -labelio maybe 2>&1)
rc=$?
[ "$rc" = 255 ] || fail "bad values: status $rc, expected 255: $out"
grep -q '4163-071' <<<"$out" || fail "bad -procs not reported: $out"
grep -q '4163-135' <<<"$out" || fail "bad -labelio not reported: $out"

# A bad -clock_source stops parsing at once with status 1.
out=$(env -i PATH=/usr/bin:/bin "LANG=$LANG" NLSPATH="$NLSPATH" "$JOBRUN" /bin/true -clock_source sundial 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "bad -clock_source: status $rc, expected 1: $out"

# A bad MP_ variable counts like a bad flag.
out=$(env -i PATH=/usr/bin:/bin "LANG=$LANG" NLSPATH="$NLSPATH" MP_PROCS=-3 "$JOBRUN" /bin/true 2>&1)
rc=$?
[ "$rc" = 255 ] || fail "bad MP_PROCS: status $rc: $out"
grep -q '4163-092' <<<"$out" || fail "bad MP_PROCS not reported as 93: $out"

# "-v" runs the companion program, without a shell, and exits 0.
need_root
companion=$(sed -n 's/^#define PM_COMPANION "\(.*\)"$/\1/p' "$PM_BUILD_DIR/generated/pm_paths.h")
[ -n "$companion" ] || fail "no PM_COMPANION in pm_paths.h"
[ ! -e "$companion" ] || { echo "skipped: a companion program is installed"; exit 77; }
dir=$(dirname "$companion")
made=$dir
while [ ! -d "$(dirname "$made")" ]; do made=$(dirname "$made"); done
mkdir -p "$dir"
rig_cleanup "rm -f '$companion'; rm -rf '$made'"
printf '#!/bin/sh\necho "companion $#" > %s/ran\nexit 3\n' "$RIG_TMP" > "$companion"
chmod 0755 "$companion"
"$JOBRUN" -v >/dev/null 2>&1
rc=$?
[ "$rc" = 0 ] || fail "-v: status $rc, expected 0"
[ "$(cat "$RIG_TMP/ran" 2>/dev/null)" = "companion 0" ] || fail "-v did not run the companion without arguments"
echo "ok"
