#!/usr/bin/env bash
# Scale: `jobrun /bin/true` for 1024 and 4096 tasks spread round-robin over
# BENCH_NODES loopback nodes (default 64, one jobd per node started per
# connection by the super-server) and on one node, beside the sequential
# floor (one process forking, executing and reaping as many /bin/true).
# Prints the medians of BENCH_REPS runs (default 5), in milliseconds, and
# the ratios.  Run as root.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -n "${WORK:-}" ] || bench_setup

SIZES=${BENCH_SCALE_SIZES:-"1024 4096"}
ms() { [[ $1 =~ ^[0-9.]+$ ]] && awk -v s="$1" 'BEGIN { printf "%.1f\n", s * 1000 }' || echo "$1"; }

echo "scale: /bin/true, median of $REPS runs, milliseconds (jobrun: one jobd per node and job on"
echo "node1..node$NODES, and all tasks on node1; floor: one process forks them one after the other)"
fmt='%6s %8s %10s %9s | %10s %9s\n'
printf "$fmt" tasks floor "jobrun ${NODES}n" "jobrun 1n" "jr${NODES}/floor" "jr1/floor"
for n in $SIZES; do
  hosts "hs.$n" "$n" "$NODES"
  hosts "h1.$n" "$n" 1
  f=() jn=() j1=()
  for ((r = 0; r < REPS; r++)); do
    f+=("$(time_user ./forkexec "$n" /bin/true)")
    jn+=("$(time_user "$BUILD/jobrun" /bin/true -procs "$n" -hostfile "hs.$n")")
    j1+=("$(time_user "$BUILD/jobrun" /bin/true -procs "$n" -hostfile "h1.$n")")
  done
  F=$(median "${f[@]}") JN=$(median "${jn[@]}") J1=$(median "${j1[@]}")
  printf "$fmt" "$n" "$(ms "$F")" "$(ms "$JN")" "$(ms "$J1")" "$(ratio "$JN" "$F")" "$(ratio "$J1" "$F")"
done
