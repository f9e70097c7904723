#!/usr/bin/env bash
# Output throughput: one task writing 1 GiB to standard output through
# jobrun to /dev/null, beside the same bytes through a plain pipe and through
# mpirun; then 16 tasks on 8 nodes writing 64 MiB each, labelled (jobrun
# -labelio yes, mpirun --tag-output), beside 16 writers sharing one pipe.
# Text lines of BENCH_LINE bytes (default 128).  Medians of BENCH_REPS runs
# (default 5).  Run as root.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -n "${WORK:-}" ] || bench_setup

LINE=${BENCH_LINE:-128}
ONE=${BENCH_ONE_BYTES:-1G}
EACH=${BENCH_EACH_BYTES:-64M}
bytes() { numfmt --from=iec "$1"; }
rate() {  # BYTES SECONDS -> MB/s
  [[ $2 =~ ^[0-9.]+$ ]] || { echo "$2"; return; }
  awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f\n", b / s / 1e6 }'
}
hosts h1.1 1 1
hosts h8.16 16 8
seq -f 'node%g' 1 8 | sed 's/$/ slots=2/' >"$WORK/mpi8.16"
chown "$BENCH_USER:" "$WORK/mpi8.16"

echo "throughput: text lines of $LINE bytes to /dev/null, median of $REPS runs, MB/s (10^6 bytes)"
if ! have_mpirun; then echo "mpirun: not installed"; fi
fmt='%-42s %8s %8s %8s | %11s %10s\n'
printf "$fmt" case pipe jobrun mpirun "jobrun/pipe" "jobrun/mpi"

one_case() {  # TITLE TOTAL_BYTES PIPE_CMD JOBRUN_ARGS MPIRUN_ARGS
  local title=$1 total=$2 pipe_cmd=$3 jr_args=$4 mpi_args=$5 p=() j=() m=() r P J M
  for ((r = 0; r < REPS; r++)); do
    p+=("$(time_user bash -c "$pipe_cmd")")
    # shellcheck disable=SC2086
    j+=("$(time_user "$BUILD/jobrun" $jr_args)")
    # shellcheck disable=SC2086
    if have_mpirun; then m+=("$(time_user $(mpirun_cmd) $mpi_args)"); fi
  done
  P=$(median "${p[@]}") J=$(median "${j[@]}") M=-
  if have_mpirun; then M=$(median "${m[@]}"); fi
  local rp rj rm
  rp=$(rate "$total" "$P") rj=$(rate "$total" "$J") rm=$(rate "$total" "$M")
  printf "$fmt" "$title" "$rp" "$rj" "$rm" "$(ratio "$rj" "$rp")" "$(ratio "$rj" "$rm")"
}

one_case "1 task, $ONE" "$(bytes "$ONE")" "./writer $ONE $LINE | cat" \
  "./writer $ONE $LINE -procs 1 -hostfile h1.1" "-np 1 ./writer $ONE $LINE"
one_case "16 tasks on 8 nodes, $EACH each, labelled" "$((16 * $(bytes "$EACH")))" \
  "for i in \$(seq 16); do ./writer $EACH $LINE & done | cat" \
  "./writer $EACH $LINE -procs 16 -hostfile h8.16 -labelio yes" \
  "--hostfile mpi8.16 --map-by node -np 16 --tag-output ./writer $EACH $LINE"
