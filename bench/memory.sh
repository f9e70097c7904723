#!/usr/bin/env bash
# Memory: the peak resident size (VmHWM) of jobrun and of the largest jobd
# for 1024 tasks on 8 loopback nodes (128 tasks per daemon), each task
# sleeping 2 seconds; beside mpirun and its largest per-node daemon for the
# same job when mpirun is installed.  Medians of BENCH_REPS runs (default 5).
# Run as root.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -n "${WORK:-}" ] || bench_setup

TASKS=${BENCH_MEM_TASKS:-1024}
hosts "h8.$TASKS" "$TASKS" 8
seq -f 'node%g' 1 8 | sed "s/\$/ slots=$(((TASKS + 7) / 8))/" >"$WORK/mpi8.$TASKS"
chown "$BENCH_USER:" "$WORK/mpi8.$TASKS"

hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || true; }

# peak LAUNCHER_NAME DAEMON_NAME CMD...: runs CMD as the test user in the
# background and samples the peak resident sizes (KiB) of the launcher (the
# program runuser runs) and of the benchmark's processes named DAEMON_NAME until it ends;
# prints "LAUNCHER_KB MAX_DAEMON_KB", or "fail fail".
peak() {
  local lname=$1 dname=$2
  shift 2
  (cd "$WORK" && exec runuser -u "$BENCH_USER" -- env -i HOME="$WORK" "${JOB_ENV[@]}" \
    NLSPATH="$BUILD/share/locale/%L/%N" "$@") </dev/null >/dev/null 2>"$WORK/last.err" &
  local rpid=$! lmax=0 dmax=0 p v
  while kill -0 "$rpid" 2>/dev/null; do
    for p in $(pgrep -P "$rpid" -x "$lname" 2>/dev/null); do
      v=$(hwm "$p"); [ -n "$v" ] && [ "$v" -gt "$lmax" ] && lmax=$v
    done
    # The daemons of this benchmark only: jobd as the spawner's children,
    # the per-node daemons of mpirun as the test user's.
    local daemons
    if [ "$dname" = jobd ]; then daemons=$(pgrep -P "$SPAWNER_PID" -x jobd || true)
    else daemons=$(pgrep -u "$BENCH_USER" -x "$dname" || true); fi
    for p in $daemons; do
      v=$(hwm "$p"); [ -n "$v" ] && [ "$v" -gt "$dmax" ] && dmax=$v
    done
    sleep 0.05
  done
  if wait "$rpid" && [ "$lmax" -gt 0 ]; then echo "$lmax $dmax"; else echo "fail fail"; fi
}

mib() { [[ $1 =~ ^[0-9.]+$ ]] && awk -v k="$1" 'BEGIN { printf "%.1f\n", k / 1024 }' || echo "$1"; }

echo "memory: $TASKS tasks (/bin/sleep 2) on 8 nodes, peak resident size, median of $REPS runs, MiB"
if ! have_mpirun; then echo "mpirun: not installed"; fi
jl=() jd=() ml=() md=()
for ((r = 0; r < REPS; r++)); do
  read -r a b < <(peak jobrun jobd "$BUILD/jobrun" /bin/sleep 2 -procs "$TASKS" -hostfile "h8.$TASKS")
  jl+=("$a") jd+=("$b")
  if have_mpirun; then
    read -r a b < <(peak mpirun orted $(mpirun_cmd) --hostfile "mpi8.$TASKS" --map-by node -np "$TASKS" /bin/sleep 2)
    ml+=("$a") md+=("$b")
  fi
done
fmt='%-10s %14s %18s\n'
printf "$fmt" "" launcher "largest daemon"
printf "$fmt" jobrun "$(mib "$(median "${jl[@]}")")" "$(mib "$(median "${jd[@]}")")"
if have_mpirun; then
  printf "$fmt" mpirun "$(mib "$(median "${ml[@]}")")" "$(mib "$(median "${md[@]}")")"
fi
