#!/usr/bin/env bash
# The distributed shell beside clush and pdsh: one command through a real
# console `herd` on a pseudo-terminal to N bash clients spread over the 8
# loopback hosts herd-h1..herd-h8, on a warm session, timed from Enter until
# the merged output is printed and until the prompt is back; the same command
# through `clush -b -f N` and `pdsh -R ssh -f N | dshbak -c` over N ssh
# connections to the rig's ssh server; the floor, N `bash --norc --noprofile
# -c CMD` started at once; the session's start-up; the agents' CPU time per
# command.  The shell runs as built, without its tuning setting.  Prints one
# table of medians and 95th percentiles, and the ratios.
#
# Run as root on a machine set up for the tests; installs clustershell and
# pdsh (apt-get) when they are missing, sets up the shell's rig
# (tests/rig/shell-setup) and builds herda and herd when needed.  Everything
# measured runs as the test user jobtest.  Each size holds the machine-wide
# lock of the end-to-end tests while it runs, so that no test shares the
# machine with it (and none changes the test user's ssh files meanwhile).
#
#   BENCH_REPS=N             runs of each command per size (default 20)
#   BENCH_START_REPS=N       session start-ups per size (default 5)
#   BENCH_HERD_SIZES="..."   client counts (default "8 64 256")
#   BENCH_HERD_LABEL=TEXT    the run's label in the table (default the commit)
#   BENCH_HERD_CONSOLE=0     measures clush, pdsh and the floor alone
#   BENCH_BUILD=DIR          the build directory (default build)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REPS=${BENCH_REPS:-20}
START_REPS=${BENCH_START_REPS:-5}
SIZES=${BENCH_HERD_SIZES:-"8 64 256"}
CONSOLE=${BENCH_HERD_CONSOLE:-1}
RIG=$ROOT/tests/rig
MAX_ALIASES=1024

for n in $SIZES; do
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le "$MAX_ALIASES" ] || bench_die "bad size $n"
done

install_tools() {
  command -v clush >/dev/null && command -v pdsh >/dev/null && command -v dshbak >/dev/null && return
  echo "installing clustershell and pdsh ..."
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends clustershell pdsh >/dev/null ||
    { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends clustershell pdsh >/dev/null; } ||
    bench_die "cannot install clustershell and pdsh"
}

build_shell() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" --target herda herd >/dev/null || bench_die "the build in $BUILD failed"
}

# The lock of the end-to-end tests, taken once per size.
source "$RIG/lock.sh"
lock_rig() { rig_lock_take; }

unlock_rig() {
  [ "$(cat "$RIG_LOCK_DIR/pid" 2>/dev/null)" = "$$" ] && rm -rf "$RIG_LOCK_DIR"
  return 0
}

# The benchmark's ssh configuration, the test user's own: the shell's hosts
# herd-h1..8 and the aliases herdb-1..herdb-MAX, all leading to the rig's ssh
# server over loopback with the rig's key (tests/rig/shell-setup).  clush,
# pdsh and the agents' remote shell use it with -F.
write_ssh_config() {
  local home=$1 i
  {
    echo "# The benchmark's loopback hosts (written by bench/herd.sh)."
    printf 'Host'
    for i in $(seq 1 8); do printf ' herd-h%d' "$i"; done
    for i in $(seq 1 "$MAX_ALIASES"); do printf ' herdb-%d' "$i"; done
    echo
    sed -n '/^Host /,$p' "$home/.ssh/config" | tail -n +2
  } >"$WORK/ssh_config"
  grep -q "HostKeyAlias" "$WORK/ssh_config" || bench_die "unexpected $home/.ssh/config"
}

prepare() {
  install_tools
  build_shell
  getent passwd "$BENCH_USER" >/dev/null || "$RIG/node-setup" --test "$BUILD" >/dev/null
  WORK=$(mktemp -d /tmp/herd-bench.XXXXXX)
  BENCH_CLEANUPS+=("rm -rf '$WORK'")
  chmod 0755 "$WORK"
  mkdir "$WORK/bin" "$WORK/results"
  cp "$BUILD/herd/herda" "$BUILD/herd/herd" "$WORK/bin/"
  install -m 0755 "$BENCH_DIR/herd-rsh" "$WORK/bin/herd-rsh"
  c++ -O2 -Wall -Wextra -Werror -std=c++20 -o "$WORK/bin/forkexec" "$BENCH_DIR/floor/forkexec.cpp" ||
    bench_die "cannot compile bench/floor/forkexec.cpp"
  cat >"$WORK/herd.cfg" <<'EOF'
client = /usr/bin/env PS1=HERD> /bin/bash --norc --noprofile --noediting -i
client_prompt = HERD>
interrupt_command = kill -INT %child_pid
EOF
  lock_rig
  "$RIG/shell-setup" >/dev/null || bench_die "tests/rig/shell-setup failed"
  unlock_rig
  HOME_DIR=$(getent passwd "$BENCH_USER" | cut -d: -f6)
  write_ssh_config "$HOME_DIR"
  chown -R "$BENCH_USER:" "$WORK"
  chmod 0600 "$WORK/ssh_config"
}

# Runs the measuring program as the test user, with room for the
# descriptors of 256 ssh connections.
as_bench_user() {
  (
    ulimit -n 8192
    cd "$WORK" && setpriv --reuid="$BENCH_USER" --regid="$(id -g "$BENCH_USER")" --init-groups \
      env -i HOME="$HOME_DIR" USER="$BENCH_USER" LOGNAME="$BENCH_USER" PATH=/usr/bin:/bin \
      LANG=C.UTF-8 python3 "$BENCH_DIR/herd-bench.py" "$@"
  )
}

prepare
BENCH_CLEANUPS+=(unlock_rig)
echo "machine: $(nproc) CPUs, $(uname -sr), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
echo "herd: $BUILD/herd ($(git -C "$ROOT" log -1 --format=%h 2>/dev/null || echo unknown)); $(clush --version 2>&1 | head -n 1); pdsh $(pdsh -V 2>&1 | head -n 1 | awk '{print $1}')"
label=${BENCH_HERD_LABEL:-$(git -C "$ROOT" log -1 --format=%h 2>/dev/null || echo herd)}
[[ $label =~ ^[A-Za-z0-9._-]{1,8}$ ]] || bench_die "bad BENCH_HERD_LABEL $label (up to 8 letters, digits, . _ -)"
session=$((30000 + ($$ % 300) * 100))
files=()
console_opt=()
[ "$CONSOLE" != 0 ] || console_opt=(--no-herd)
for n in $SIZES; do
  echo "measuring: $n clients ..." >&2
  lock_rig
  file=$WORK/results/$n.json
  as_bench_user measure --work "$WORK" --size "$n" --reps "$REPS" --start-reps "$START_REPS" \
    --label "$label" --session "$session" --out "$file" "${console_opt[@]}" ||
    echo "measuring with $n clients failed" >&2
  unlock_rig
  session=$((session + 10))
  [ -f "$file" ] && files+=("$file")
done
echo
as_bench_user table "${files[@]}"
