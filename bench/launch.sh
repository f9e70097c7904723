#!/usr/bin/env bash
# Launch time: `jobrun /bin/true` for 1, 16, 64, 256 and 1024 tasks on 1 and on 8
# loopback nodes, beside a plain fork-exec-wait of as many /bin/true (the
# floor) and beside Open MPI's mpirun when it is installed.  Prints the
# medians of BENCH_REPS runs (default 5), in milliseconds, and the ratios.
# Run as root.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -n "${WORK:-}" ] || bench_setup

SIZES=${BENCH_LAUNCH_SIZES:-"1 16 64 256 1024"}
# A run of mpirun that takes longer (1024 tasks on one node may not end)
# counts as failed.
MPIRUN_TIMEOUT=60
ms() { [[ $1 =~ ^[0-9.]+$ ]] && awk -v s="$1" 'BEGIN { printf "%.1f\n", s * 1000 }' || echo "$1"; }

echo "launch: /bin/true, median of $REPS runs, milliseconds (jobrun: one jobd per node and job, started"
echo "per connection on node1..node8; mpirun: one daemon per node through a local remote shell)"
if ! have_mpirun; then echo "mpirun: not installed"; fi
fmt='%6s %8s %9s %9s %9s %9s | %9s %9s %9s %9s\n'
printf "$fmt" tasks floor "jobrun 1n" "jobrun 8n" "mpirun 1n" "mpirun 8n" "jr1/floor" "jr8/floor" "mpi1/jr1" "mpi8/jr8"
for n in $SIZES; do
  hosts "h1.$n" "$n" 1
  hosts "h8.$n" "$n" 8
  per=$(((n + 7) / 8))
  seq -f 'node%g' 1 8 | sed "s/\$/ slots=$per/" >"$WORK/mpi8.$n"
  chown "$BENCH_USER:" "$WORK/mpi8.$n"
  f=() j1=() j8=() m1=() m8=()
  for ((r = 0; r < REPS; r++)); do
    # One run of each, in turn, so that a slow moment of the machine falls
    # on all of them alike.
    f+=("$(time_user ./forkexec "$n" /bin/true)")
    j1+=("$(time_user "$BUILD/jobrun" /bin/true -procs "$n" -hostfile "h1.$n")")
    j8+=("$(time_user "$BUILD/jobrun" /bin/true -procs "$n" -hostfile "h8.$n")")
    if have_mpirun; then
      m1+=("$(time_user timeout "$MPIRUN_TIMEOUT" $(mpirun_cmd) -np "$n" /bin/true)")
      m8+=("$(time_user timeout "$MPIRUN_TIMEOUT" $(mpirun_cmd) --hostfile "mpi8.$n" --map-by node -np "$n" /bin/true)")
    fi
  done
  F=$(median "${f[@]}") J1=$(median "${j1[@]}") J8=$(median "${j8[@]}")
  M1=- M8=-
  if have_mpirun; then M1=$(median "${m1[@]}") M8=$(median "${m8[@]}"); fi
  printf "$fmt" "$n" "$(ms "$F")" "$(ms "$J1")" "$(ms "$J8")" "$(ms "$M1")" "$(ms "$M8")" \
    "$(ratio "$J1" "$F")" "$(ratio "$J8" "$F")" "$(ratio "$M1" "$J1")" "$(ratio "$M8" "$J8")"
done
