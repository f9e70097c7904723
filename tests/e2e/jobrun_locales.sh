#!/usr/bin/env bash
# Messages under the language settings people have: jobrun and jobd print
# the texts of the installed catalog (found through the default NLSPATH)
# with no catalog-failure block, whatever LANG, LC_ALL or LC_MESSAGES hold.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
job_dir

want='ERROR: 4163-071 The value of -procs, "0", is not a valid number of tasks: give a whole number from 1 to 2147483647.'
for var in LANG LC_ALL LC_MESSAGES; do
  for value in unset C POSIX C.UTF-8 en_US.UTF-8 de_DE.UTF-8; do
    setting=()
    [ "$value" = unset ] || setting=("$var=$value")
    rc=0
    out=$(env -i PATH=/usr/bin:/bin "${setting[@]}" "$JOBRUN" /bin/true -procs 0 2>&1) || rc=$?
    [ "$rc" = 255 ] || fail "$var=$value: status $rc: $out"
    [ "$out" = "$want" ] || fail "$var=$value: printed: $out"
  done
done

# A daemon's error report (a program that cannot be started) reaches the
# user as text, with jobrun and the daemons under C.UTF-8.
printf '%s\n' node1 >"$RIG_TMP/h1"
LANG=C.UTF-8 RIG_ADDR=0.0.0.0 spawner_start all 16128 "$JOBD"
rc=0
runuser -u "$RIG_USER" -- env -i PATH=/usr/bin:/bin LANG=C.UTF-8 MP_JOBDSUFFIX=t5 "MP_HOSTFILE=$RIG_TMP/h1" \
  MP_S_SKIP_JOBDEXIT_SLEEP=1 timeout 60 "$JOBRUN" "$JOB/no-such-program" -procs 1 </dev/null >"$RIG_TMP/out" 2>"$RIG_TMP/err" || rc=$?
[ "$rc" != 0 ] || fail "a program that cannot start: status 0"
grep -q '4163-619  execvp error: No such file' "$RIG_TMP/err" || fail "no daemon text: $(cat "$RIG_TMP/err")"
if grep -qi 'catalog' "$RIG_TMP/err"; then fail "catalog failure: $(cat "$RIG_TMP/err")"; fi

echo ok
