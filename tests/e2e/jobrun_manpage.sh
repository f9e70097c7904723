#!/usr/bin/env bash
# jobrun's manual page on a node that the set-up installed: "jobrun -h", as
# a new user tries it, shows the formatted page through a pager that does
# not wait (PAGER=cat) and ends with 0; man finds the page as well.
set -euo pipefail
source "$PM_SOURCE_DIR/tests/rig/lib.sh"
need_root
"$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
rig_tmpdir
page=$(sed -n 's/^#define PM_MANPAGE "\(.*\)"$/\1/p' "$PM_BUILD_DIR/generated/pm_paths.h")
[ -n "$page" ] || fail "no PM_MANPAGE in pm_paths.h"
cmp -s "$page" "$PM_BUILD_DIR/share/man/cat1/jobrun.1" || fail "the set-up did not install the built page at $page"

rc=0
as_test_user env -i PATH=/usr/bin:/bin LANG=C.UTF-8 PAGER=cat "$PM_BUILD_DIR/jobrun" -h \
  </dev/null >"$RIG_TMP/h.out" 2>"$RIG_TMP/h.err" || rc=$?
[ "$rc" = 0 ] || fail "jobrun -h: status $rc: $(cat "$RIG_TMP/h.err")"
[ ! -s "$RIG_TMP/h.err" ] || fail "jobrun -h: $(cat "$RIG_TMP/h.err")"
cmp -s "$RIG_TMP/h.out" "$page" || fail "jobrun -h printed another text: $(head -c 500 "$RIG_TMP/h.out")"
# The page itself (its bold and underlined words are overstruck).
col -b <"$RIG_TMP/h.out" >"$RIG_TMP/h.txt"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "HOST LIST" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$heading" "$RIG_TMP/h.txt" || fail "the page has no section $heading"
done
grep -qE '^ +jobrun +- run a parallel program' "$RIG_TMP/h.txt" || fail "the page's name line: $(head -n 8 "$RIG_TMP/h.txt")"
grep -qE '^ +-procs n, MP_PROCS$' "$RIG_TMP/h.txt" && grep -qE 'Default: 1\.$' "$RIG_TMP/h.txt" ||
  fail "the page does not describe -procs"

# man finds the page's source beside it.
out=$(as_test_user env -i PATH=/usr/bin:/bin LANG=C.UTF-8 MANPAGER=cat MANWIDTH=80 man jobrun 2>&1 </dev/null) ||
  fail "man jobrun: $out"
grep -q 'MP_PROCS' <<<"$(col -b <<<"$out")" || fail "man jobrun shows another page: $(head -c 500 <<<"$out")"
echo "jobrun manual page: all cases passed"
