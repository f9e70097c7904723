#!/usr/bin/env bash
# jobrun's start-up: "-h" and its pager (run directly, never through a
# shell), the saved command line, the checkpoint and batch modes and the
# environment script of a checkpointed run.  The pager is a recorder that
# keeps its arguments and its environment, which is jobrun's own at that
# point of the start-up.
set -u
JOBRUN=$PM_BUILD_DIR/jobrun
page=$(sed -n 's/^#define PM_MANPAGE "\(.*\)"$/\1/p' "$PM_BUILD_DIR/generated/pm_paths.h")
[ -n "$page" ] || { echo "no PM_MANPAGE in pm_paths.h"; exit 1; }
# The manual page is a system file: only root may put a test page there.
[ "$(id -u)" = 0 ] || { echo "skipped: needs root to install a test manual page"; exit 77; }

work=$(mktemp -d)
backup=""
made_dir=""
scripts=()
cleanup() {
  rm -f "$page"
  [ -n "$backup" ] && mv -f "$backup" "$page"
  [ -n "$made_dir" ] && rmdir "$made_dir" 2>/dev/null
  for s in "${scripts[@]}"; do rm -f "$s" "${s%.env}".{rstdat,map,hosts,jcf}; done
  rm -rf "$work"
}
trap cleanup EXIT
if [ -e "$page" ]; then backup="$work/page.orig"; mv "$page" "$backup"; fi
if [ ! -d "$(dirname "$page")" ]; then made_dir=$(dirname "$page"); mkdir -p "$made_dir"; fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rec=$work/rec
cat > "$work/rec.sh" <<'EOF'
#!/bin/sh
printf '%s\n' "$@" > "$REC_OUT.args"
env -0 > "$REC_OUT.env"
EOF
chmod +x "$work/rec.sh"

# jobrun with a clean environment plus the given NAME=value words; its
# standard output and error go to $work/out and $work/err.
run() {
  rm -f "$rec.args" "$rec.env"
  env -i PATH=/usr/bin:/bin REC_OUT="$rec" "$@" >"$work/out" 2>"$work/err" </dev/null
}
# The value of a variable in the recorded environment.
recorded() {
  local e
  while IFS= read -r -d '' e; do
    [ "${e%%=*}" = "$1" ] && { printf '%s' "${e#*=}"; return 0; }
  done < "$rec.env"
  return 1
}
# Remember the restart files a run named, for the clean-up.
note_scripts() {
  local s
  s=$(recorded MP_I_SAVED_ENV) && [ -n "$s" ] && scripts+=("$s")
}

# ---- -h without the manual page: message 2, status 1 -------------------------
run PAGER="$work/rec.sh" "$JOBRUN" -h
rc=$?
[ $rc = 1 ] || fail "-h without page: status $rc"
grep -q '4163-001' "$work/err" || fail "-h without page: no message 2: $(cat "$work/err")"
[ -e "$rec.args" ] && fail "-h without page: the pager ran"

printf 'JOBRUN(1) test page\nline two\n' > "$page"

# ---- -h with the page: the pager gets the page path last, status 0 ---------------
run PAGER=/bin/cat "$JOBRUN" -h
rc=$?
[ $rc = 0 ] || fail "-h with cat: status $rc"
cmp -s "$work/out" "$page" || fail "-h with cat: output differs: $(cat "$work/out")"

# PAGER is split at blanks, nothing else: quotes stay, ";" starts no command.
cases=(
  "$work/rec.sh|$page"
  "$work/rec.sh -x 'y'|-x 'y' $page"
  "$work/rec.sh	-x  -y |-x -y $page"
  "$work/rec.sh ;touch $work/marker|;touch $work/marker $page"
  "$work/rec.sh \$(touch $work/marker)|\$(touch $work/marker) $page"
)
for c in "${cases[@]}"; do
  pager=${c%%|*}
  want=${c#*|}
  run PAGER="$pager" "$JOBRUN" -h
  rc=$?
  [ $rc = 0 ] || fail "PAGER '$pager': status $rc"
  got=$(tr '\n' ' ' < "$rec.args" 2>/dev/null)
  [ "$got" = "$want " ] || fail "PAGER '$pager': arguments '$got', want '$want '"
  [ -e "$work/marker" ] && { fail "PAGER '$pager' ran a shell command"; rm -f "$work/marker"; }
done

# A pager that cannot be started, or that fails, still gives status 0.
run PAGER="$work/no-such-pager" "$JOBRUN" -h
rc=$?
[ $rc = 0 ] || fail "missing pager: status $rc"
run PAGER=/bin/false "$JOBRUN" -h
rc=$?
[ $rc = 0 ] || fail "failing pager: status $rc"

# Without PAGER the default pager shows the page.
if [ -x /usr/bin/more ]; then
  run "$JOBRUN" -h
  rc=$?
  [ $rc = 0 ] || fail "default pager: status $rc"
  grep -q 'line two' "$work/out" || fail "default pager: page not shown"
fi

# ---- "-hx" or a later "-h" is not the help request -----------------------------
for args in "-hx" "$work/prog -h" "-procs 2 -h"; do
  # shellcheck disable=SC2086
  (cd "$work" && run PAGER="$work/rec.sh" timeout 60 "$JOBRUN" $args)
  [ -e "$rec.args" ] && fail "'jobrun $args' ran the pager"
  grep -q 'line two' "$work/out" && fail "'jobrun $args' showed the page"
done

# ---- MP_I_SAVED_ARGV holds every argument as typed ---------------------------------
run PAGER="$work/rec.sh" "$JOBRUN" -h 'a b' "c'd" '$x' '' -procs 4
got=$(recorded MP_I_SAVED_ARGV)
[ "$got" = "$JOBRUN -h a b c'd \$x  -procs 4" ] || fail "MP_I_SAVED_ARGV is '$got'"
got=$(recorded MP_I_SAVED_ENV)
[ $? = 0 ] && [ -z "$got" ] || fail "MP_I_SAVED_ENV without checkpointing is '$got'"
recorded MP_I_JOBRUN_ENVFILE >/dev/null && fail "restart files named without checkpointing"

# ---- checkpoint and batch modes -------------------------------------------------------
# fields: environment words | CHECKPOINT wanted ("-" unset) | restart files named
modes=(
  "CHECKPOINT=yes|no|0"
  "CHECKPOINT=Yes MP_S_ALLOW_HIVEFOLD=1|Yes|0"
  "MP_I_CHECKPOINT=yes DOCKHBATCH=yes|no|0"
  "MP_I_CHECKPOINT=YES DOCKHBATCH=y|no|0"
  "MP_I_CHECKPOINT=yes DOCKHBATCH=no|-|1"
  "MP_I_CHECKPOINT=yes DOCKHBATCH=yes REVIVE_JOBID=77|-|0"
  "MP_I_CHECKPOINT=yes|-|1"
)
for m in "${modes[@]}"; do
  IFS='|' read -r words want named <<< "$m"
  # shellcheck disable=SC2086
  run PAGER="$work/rec.sh" $words "$JOBRUN" -h
  note_scripts
  got=$(recorded CHECKPOINT || echo -)
  [ "$got" = "$want" ] || fail "$words: CHECKPOINT '$got', want '$want'"
  env=$(recorded MP_I_SAVED_ENV)
  if [ "$named" = 1 ]; then
    pid=${env#/tmp/.jobrun.}; pid=${pid%.env}
    [ "$env" = "/tmp/.jobrun.$pid.env" ] && [ -n "$pid" ] || fail "$words: MP_I_SAVED_ENV '$env'"
    for f in DATFILE:rstdat MAPFILE:map HFILE:hosts JCFFILE:jcf ENVFILE:env; do
      got=$(recorded "MP_I_JOBRUN_${f%%:*}")
      [ "$got" = "/tmp/.jobrun.$pid.${f#*:}" ] || fail "$words: MP_I_JOBRUN_${f%%:*} '$got'"
    done
  else
    [ -z "$env" ] || fail "$words: a restart script was named: '$env'"
    recorded MP_I_JOBRUN_DATFILE >/dev/null && fail "$words: restart files named"
  fi
done

# ---- the environment script restores the environment and the directory ---------------
nl=$'\n'
dir="$work/it's a \$dir"
mkdir -p "$dir"
weird="it's \$HOME \"q\" \\back \`cmd\` *${nl}second line '' end'"
(cd "$dir" && run PAGER="$work/rec.sh" MP_I_CHECKPOINT=yes WEIRD="$weird" EMPTY= \
   'BASH_FUNC_f%%=() {  echo function; }' "$JOBRUN" -h x)
rc=$?
[ $rc = 0 ] || fail "checkpointed -h: status $rc"
note_scripts
script=$(recorded MP_I_SAVED_ENV)
if [ -z "$script" ] || [ ! -f "$script" ]; then
  fail "no environment script: '$script'"
else
  [ "$(stat -c %a "$script")" = 700 ] || fail "script mode $(stat -c %a "$script")"
  [ "$(head -n 1 "$script")" = '#!/bin/ksh' ] || fail "script first line: $(head -n 1 "$script")"
  [ "$(tail -n 1 "$script")" = '"$@"' ] || fail "script last line: $(tail -n 1 "$script")"
  shells=()
  for sh in bash dash ksh; do command -v "$sh" >/dev/null && shells+=("$(command -v "$sh")"); done
  # The script run by its own interpreter line when that exists.
  [ -x /bin/ksh ] && shells+=("")
  for sh in "${shells[@]}"; do
    name=${sh:-"(#!/bin/ksh)"}
    got=$(cd / && env -i $sh "$script" pwd)
    [ "$got" = "$dir" ] || fail "$name: the script went to '$got'"
    got=$(cd / && env -i $sh "$script" printenv WEIRD; echo .)
    [ "$got" = "$weird$nl." ] || fail "$name: WEIRD came back as '$got'"
    # Every string jobrun had when it wrote the script comes back unchanged
    # (a name a shell cannot export is left out; the two saved values are
    # exported after the script is written).
    (cd / && env -i $sh "$script" env -0) > "$work/restored"
    declare -A have=()
    while IFS= read -r -d '' e; do have["$e"]=1; done < "$work/restored"
    while IFS= read -r -d '' e; do
      n=${e%%=*}
      case $n in MP_I_SAVED_ENV | MP_I_SAVED_ARGV | PWD | OLDPWD | SHLVL | _) continue ;; esac
      [[ $n =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || continue
      [ -n "${have["$e"]+x}" ] || fail "$name: '$e' not restored"
    done < "$rec.env"
    unset have
    # Arguments keep their words.
    got=$(cd / && env -i $sh "$script" printf '<%s>' 'a b' '*' '$HOME')
    [ "$got" = '<a b><*><$HOME>' ] || fail "$name: arguments came back as '$got'"
  done
fi

# ---- a symbolic link planted at the script's name is not followed ---------------------
# The name holds jobrun's process id; start jobrun paused by MP_JOBRUN_SLEEP
# (before the script is written), plant the link, then let it go on.
target=$work/victim
echo keep > "$target"
rm -f "$rec.args" "$rec.env"
env -i PATH=/usr/bin:/bin REC_OUT="$rec" PAGER="$work/rec.sh" MP_I_CHECKPOINT=yes MP_JOBRUN_SLEEP=2 \
  "$JOBRUN" -h >"$work/out" 2>"$work/err" </dev/null &
pid=$!
ln -s "$target" "/tmp/.jobrun.$pid.env"
wait $pid
rc=$?
if [ -L "/tmp/.jobrun.$pid.env" ]; then
  # Only possible when the link could not be removed (it is ours here, so
  # jobrun removes it): then jobrun must refuse with message 768.
  grep -q '4163-836' "$work/err" || fail "planted link: no message 768"
  rm -f "/tmp/.jobrun.$pid.env"
fi
scripts+=("/tmp/.jobrun.$pid.env")
[ "$(cat "$target")" = keep ] || fail "planted link: the target was overwritten"
[ $rc = 0 ] || [ $rc = 1 ] || fail "planted link: status $rc"

[ $failures = 0 ] && echo "all jobrun start-up checks passed"
[ $failures = 0 ]
