#!/usr/bin/env bash
# Standard-input throughput: BENCH_STDIN_BYTES (default 100M) of input to one
# task through jobrun, beside the same bytes through a plain pipe and through
# mpirun; then the input to each of 4 tasks on 2 nodes (jobrun sends it to
# every task; mpirun --stdin all), beside one pipe per reader.  Each task
# counts what it read (wc -c).  Medians of BENCH_REPS runs (default 5).  Run
# as root.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -n "${WORK:-}" ] || bench_setup

IN_BYTES=${BENCH_STDIN_BYTES:-100M}
total=$(numfmt --from=iec "$IN_BYTES")
head -c "$total" /dev/zero | tr '\0' 'x' >"$WORK/input"
chown "$BENCH_USER:" "$WORK/input"
hosts h1.1 1 1
hosts h2.4 4 2
printf '%s\n' "node1 slots=2" "node2 slots=2" >"$WORK/mpi2.4"
chown "$BENCH_USER:" "$WORK/mpi2.4"
srate() {  # BYTES SECONDS -> MB/s
  [[ $2 =~ ^[0-9.]+$ ]] || { echo "$2"; return; }
  awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f\n", b / s / 1e6 }'
}

echo "standard input: $IN_BYTES to each reading task (wc -c), median of $REPS runs, MB/s per task (10^6 bytes)"
if ! have_mpirun; then echo "mpirun: not installed"; fi
fmt='%-42s %8s %8s %8s | %11s %10s\n'
printf "$fmt" case pipe jobrun mpirun "jobrun/pipe" "jobrun/mpi"

stdin_case() {  # TITLE PIPE_CMD JOBRUN_ARGS MPIRUN_ARGS
  local title=$1 pipe_cmd=$2 jr_args=$3 mpi_args=$4 p=() j=() m=() r P J M
  for ((r = 0; r < REPS; r++)); do
    p+=("$(time_user bash -c "$pipe_cmd")")
    j+=("$(time_user bash -c "\"$BUILD/jobrun\" $jr_args <input")")
    if have_mpirun; then m+=("$(time_user bash -c "$(mpirun_cmd) $mpi_args <input")"); fi
  done
  P=$(median "${p[@]}") J=$(median "${j[@]}") M=-
  if have_mpirun; then M=$(median "${m[@]}"); fi
  local rp rj rm
  rp=$(srate "$total" "$P") rj=$(srate "$total" "$J") rm=$(srate "$total" "$M")
  printf "$fmt" "$title" "$rp" "$rj" "$rm" "$(ratio "$rj" "$rp")" "$(ratio "$rj" "$rm")"
}

stdin_case "1 task, $IN_BYTES" "cat input | wc -c" "wc -c -procs 1 -hostfile h1.1" "-np 1 wc -c"
stdin_case "4 tasks on 2 nodes, $IN_BYTES each" "for i in 1 2 3 4; do cat input | wc -c & done; wait" \
  "wc -c -procs 4 -hostfile h2.4" "--hostfile mpi2.4 --map-by node -np 4 --stdin all wc -c"
