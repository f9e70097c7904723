# Shared part of the benchmarks (bash; source this file, as root).
#
#   bench_setup          takes the test rig's machine-wide lock, builds what
#                        the jobs and the node set-up need (BENCH_BUILD, by
#                        default build), sets the node up (node-setup --test,
#                        and BENCH_NODES loopback nodes, by default 64),
#                        compiles the helper programs into a private working
#                        directory owned by the test user ($WORK), and starts
#                        one daemon spawner on every loopback address (the
#                        service rur5t16, so jobs use MP_JOBDSUFFIX=t16)
#   hosts FILE N NODES   a host list of N tasks spread round-robin on node1 ..
#                        node<NODES>
#   run_user CMD...      runs CMD as the test user in $WORK with a clean job
#                        environment; standard output to /dev/null
#   time_user CMD...     like run_user and prints the wall seconds it took,
#                        or "fail" (its standard error is in $WORK/last.err)
#   median V...          the median of the numbers (non-numbers are ignored;
#                        "fail" when none is left)
#   ratio A B            A / B with two decimals, or "-"
#   have_mpirun          true when Open MPI's mpirun is installed (and
#                        BENCH_MPIRUN is not no)
#   mpirun_user ARGS...  mpirun as the test user, loopback nodes reached by a
#                        local remote shell (bench/local-rsh)
#
# BENCH_REPS (default 5) is the number of runs per cell.
set -euo pipefail
# run-all sources the benchmarks after setting up once.
[ -z "${BENCH_LIB_LOADED:-}" ] || return 0
BENCH_LIB_LOADED=1

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build}
REPS=${BENCH_REPS:-5}
NODES=${BENCH_NODES:-64}
DAEMON_NOFILE_HARD=524288
BENCH_USER=jobtest
SUFFIX=t16

bench_die() {
  echo "bench: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || bench_die "must run as root (the daemons run as root; jobs as $BENCH_USER)"

BENCH_CLEANUPS=()
bench_on_exit() {
  local i
  for ((i = ${#BENCH_CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${BENCH_CLEANUPS[i]}" || true; done
}
trap bench_on_exit EXIT

bench_build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
  fi
  cmake --build "$BUILD" --target jobrun jobd catalog pm_spawner pm_set_affinity >/dev/null ||
    bench_die "the build in $BUILD failed"
}

# The end-to-end tests' lock: no test shares the loopback nodes, their
# ports and the installed catalog with a benchmark.
# shellcheck source=../tests/rig/lock.sh
source "$ROOT/tests/rig/lock.sh"
bench_lock() {
  [ -z "${RIG_LOCKED:-}" ] || return 0
  rig_lock_take
  BENCH_CLEANUPS+=("rm -rf '$RIG_LOCK_DIR'")
}

bench_setup() {
  bench_lock
  bench_build
  "$ROOT/tests/rig/node-setup" --test "$BUILD" >/dev/null
  "$ROOT/tests/rig/node-setup" --nodes "$NODES" >/dev/null
  WORK=$(mktemp -d /tmp/jobrun-bench.XXXXXX)
  BENCH_CLEANUPS+=("rm -rf '$WORK'")
  chmod 0755 "$WORK"
  local p
  for p in forkexec writer; do
    c++ -O2 -Wall -Wextra -Werror -std=c++20 -o "$WORK/$p" "$BENCH_DIR/floor/$p.cpp" ||
      bench_die "cannot compile bench/floor/$p.cpp"
  done
  install -m 0755 "$BENCH_DIR/local-rsh" "$WORK/local-rsh"
  chown -R "$BENCH_USER:" "$WORK"
  local ready=$WORK/spawner.port
  # The daemons may raise their open-file limit up to the hard one: room
  # for the scale case's tasks on one node (a system's default of 524288).
  (ulimit -Hn "$DAEMON_NOFILE_HARD" 2>/dev/null || true
    exec "$BUILD/tests/rig/spawner/pm_spawner" -a 0.0.0.0 -p "rur5$SUFFIX" -r "$ready" -t 3600 -- "$BUILD/jobd") \
    2>"$WORK/spawner.err" &
  SPAWNER_PID=$!
  BENCH_CLEANUPS+=("kill $SPAWNER_PID 2>/dev/null; wait $SPAWNER_PID 2>/dev/null")
  local i
  for i in $(seq 100); do
    [ -s "$ready" ] && break
    kill -0 "$SPAWNER_PID" 2>/dev/null || bench_die "no daemon spawner: $(cat "$WORK/spawner.err")"
    sleep 0.05
  done
  [ -s "$ready" ] || bench_die "the daemon spawner did not start"
}

hosts() {
  local file=$1 n=$2 nodes=$3 i
  for ((i = 0; i < n; i++)); do echo "node$((i % nodes + 1))"; done >"$WORK/$file"
  chown "$BENCH_USER:" "$WORK/$file"
}

# The job's environment: the daemons on the benchmark's service, the built
# catalog, and daemons that end as soon as their tasks did (they would
# otherwise linger 5 seconds after each job, which jobrun does not wait for).
JOB_ENV=(PATH=/usr/bin:/bin LANG=C MP_JOBDSUFFIX=$SUFFIX MP_S_SKIP_JOBDEXIT_SLEEP=1)

run_user() {
  (cd "$WORK" && runuser -u "$BENCH_USER" -- env -i HOME="$WORK" "${JOB_ENV[@]}" \
    NLSPATH="$BUILD/share/locale/%L/%N" "$@") </dev/null >/dev/null 2>"$WORK/last.err"
}

# The clock is read inside the user's shell, so that runuser's own start is
# not measured.
time_user() {
  local out
  if out=$(cd "$WORK" && runuser -u "$BENCH_USER" -- env -i HOME="$WORK" "${JOB_ENV[@]}" \
    NLSPATH="$BUILD/share/locale/%L/%N" bash -c 's=$EPOCHREALTIME; "$@" >/dev/null || exit 1; e=$EPOCHREALTIME
      echo "${e/./} - ${s/./}" | bc' timed "$@" </dev/null 2>"$WORK/last.err"); then
    printf '%d.%06d\n' $((out / 1000000)) $((out % 1000000))
  else
    echo fail
  fi
}

median() {
  local v=() x
  for x in "$@"; do [[ $x =~ ^[0-9.]+$ ]] && v+=("$x"); done
  [ "${#v[@]}" -gt 0 ] || { echo fail; return; }
  printf '%s\n' "${v[@]}" | sort -g | awk '{a[NR] = $1} END {
    if (NR % 2) printf "%.4f\n", a[(NR + 1) / 2]; else printf "%.4f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

ratio() {
  [[ $1 =~ ^[0-9.]+$ && $2 =~ ^[0-9.]+$ ]] || { echo -; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "-" }'
}

have_mpirun() { [ "${BENCH_MPIRUN:-yes}" != no ] && command -v mpirun >/dev/null; }

# Open MPI reaches "remote" hosts through a remote shell; on loopback nodes a
# local one stands in, so that mpirun starts one daemon per node as it would
# on a cluster.  Its shared-memory store is off: the daemons of one machine
# would share its files.
mpirun_cmd() {
  echo env OMPI_MCA_plm_rsh_agent="$WORK/local-rsh" PMIX_MCA_gds=hash mpirun --oversubscribe --bind-to none
}
