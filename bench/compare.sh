#!/usr/bin/env bash
# Times the suite against two floors, with the fast stand-in tool (bench/fast_tool.cpp) as yurn:
#   plain floor (bench/floor_plain.c): C and libc only, default pipes, realloc buffers; the
#     figures' yardstick;
#   suite-way floor (bench/floor.cpp): the same runs made with the suite's own buffer and pipe
#     sizes, as a second reference.
# Two scenarios, every program alternated round by round, the order rotated each round:
#   overhead: the four cases, tool answers at once; the suite with its default threads and with
#             --test-threads 1 and 2;
#   capture:  the four cases, tool first writes FLOOD_MIB MiB to each output.
# Prints medians of wall time (and of peak RSS for the capture), each ratio against the plain
# floor beside its target, and the load average before and after each scenario.
#
# Usage: bash bench/compare.sh [BUILD_DIR]   (default build-bench; ROUNDS, FLOOD_MIB override;
#   BASELINE_SUITE=PATH also times another build of the suite, to set a change's figures beside
#   the ones before it in one run; CAPTURE=0 leaves out the capture scenario)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
rounds=${ROUNDS:-15}
flood_mib=${FLOOD_MIB:-256}

bash "$root/scripts/install-bench-deps"
if [ ! -x "$build/bench_floor_plain" ] || [ ! -x "$build/bench_floor" ] ||
   [ ! -x "$build/bench_fast_tool" ] || [ ! -x "$build/auto_pick_integration" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPICK_BUILD_BENCHMARKS=ON \
    -DAPICK_BUILD_SELFTESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target auto_pick_integration bench_floor_plain bench_floor \
    bench_fast_tool
fi

suite="$build/auto_pick_integration"
tool="$build/bench_fast_tool"
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT

# The programs timed, by name.
declare -A command=(
  [plain]="$build/bench_floor_plain $tool"
  [suite_way]="$build/bench_floor $tool"
  [suite]="$suite --quiet"
  [suite_t1]="$suite --quiet --test-threads 1"
  [suite_t2]="$suite --quiet --test-threads 2"
)
baseline=()
if [ -n "${BASELINE_SUITE:-}" ]; then
  command[baseline]="$BASELINE_SUITE --quiet"
  baseline=(baseline)
fi

load() {
  cut -d' ' -f1-3 /proc/loadavg
}

# Appends "seconds max_rss_kib" of one run of program $2 to the file $1; with $3 = rss, under
# /usr/bin/time for the peak RSS, else timed by bash alone, since starting /usr/bin/time as well
# adds the same fixed cost to both sides of a ratio and so draws it towards 1.
measure() {
  local file=$1 name=$2 how=$3
  local start end rss=0
  # The commands are split into words on purpose.
  start=$EPOCHREALTIME
  if [ "$how" = rss ]; then
    if ! BUILD_EXE_yurn="$tool" /usr/bin/time -f "%M" -o "$samples/last" ${command[$name]} \
      >"$samples/out" 2>&1; then
      echo "failed: ${command[$name]}" >&2
      tail -20 "$samples/out" >&2
      exit 1
    fi
    end=$EPOCHREALTIME
    rss=$(cat "$samples/last")
  else
    if ! BUILD_EXE_yurn="$tool" ${command[$name]} >"$samples/out" 2>&1; then
      echo "failed: ${command[$name]}" >&2
      tail -20 "$samples/out" >&2
      exit 1
    fi
    end=$EPOCHREALTIME
  fi
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }') $rss" >>"$file"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Median of column $2 (1 seconds, 2 KiB) of program $1's samples in scenario $3.
med() {
  cut -d' ' -f"$2" "$samples/$3.$1" | median
}

# Prints one figure: what, value, target ("<= 1.15" or ">= 0.5"), and whether it is met.
figure() {
  awk -v what="$1" -v v="$2" -v op="$3" -v t="$4" 'BEGIN {
    met = (op == "<=") ? (v <= t) : (v >= t)
    printf "  %-58s %7.3f   target %s %s   %s\n", what, v, op, t, met ? "met" : "NOT MET" }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'
}

# Runs scenario $1 with flood $2 and RSS mode $3 over the programs named after them.
scenario() {
  local name=$1 flood=$2 how=$3
  shift 3
  local program
  for program in "$@"; do
    : >"$samples/$name.$program"
  done
  local before
  before=$(load)
  # Each round starts one program later than the one before, so that every program runs in
  # every position equally often and none always follows the same one (right after a program
  # that frees hundreds of MiB, say).
  local programs=("$@")
  local count=${#programs[@]}
  for ((i = 0; i < rounds; i++)); do
    for ((j = 0; j < count; j++)); do
      program=${programs[(i + j) % count]}
      APICK_BENCH_FLOOD_MIB=$flood measure "$samples/$name.$program" "$program" "$how"
    done
  done
  echo "$name: rounds=$rounds flood=${flood} MiB load before: $before after: $(load)"
  for program in "$@"; do
    if [ "$how" = rss ]; then
      printf "  %-10s %.4f s  %d KiB\n" "$program" "$(med "$program" 1 "$name")" "$(med "$program" 2 "$name")"
    else
      printf "  %-10s %.4f s\n" "$program" "$(med "$program" 1 "$name")"
    fi
  done
}

scenario overhead 0 time plain suite suite_t1 suite_t2 suite_way "${baseline[@]}"
plain=$(med plain 1 overhead)
figure "four cases, wall, suite / plain floor" "$(ratio "$(med suite 1 overhead)" "$plain")" "<=" 1.15
figure "four cases, wall, suite --test-threads 1 / plain floor" \
  "$(ratio "$(med suite_t1 1 overhead)" "$plain")" "<=" 1.15
figure "four cases, wall, suite --test-threads 2 / plain floor" \
  "$(ratio "$(med suite_t2 1 overhead)" "$plain")" "<=" 1.15
printf "  %-58s %7.3f   (reference)\n" "four cases, wall, suite / suite-way floor" \
  "$(ratio "$(med suite 1 overhead)" "$(med suite_way 1 overhead)")"
if [ -n "${BASELINE_SUITE:-}" ]; then
  figure "four cases, wall, baseline suite / plain floor" \
    "$(ratio "$(med baseline 1 overhead)" "$plain")" "<=" 1.15
fi
if [ "${CAPTURE:-1}" = 0 ]; then
  exit 0
fi

scenario capture "$flood_mib" rss plain suite suite_way "${baseline[@]}"
figure "${flood_mib} MiB to each output, wall, suite / plain floor" \
  "$(ratio "$(med suite 1 capture)" "$(med plain 1 capture)")" "<=" 0.5
figure "${flood_mib} MiB to each output, peak RSS, suite / plain floor" \
  "$(ratio "$(med suite 2 capture)" "$(med plain 2 capture)")" "<=" 1.05
printf "  %-58s %7.3f   (reference)\n" "${flood_mib} MiB to each output, wall, suite / suite-way floor" \
  "$(ratio "$(med suite 1 capture)" "$(med suite_way 1 capture)")"
printf "  %-58s %7.3f   (reference)\n" "${flood_mib} MiB to each output, RSS, suite / suite-way floor" \
  "$(ratio "$(med suite 2 capture)" "$(med suite_way 2 capture)")"
if [ -n "${BASELINE_SUITE:-}" ]; then
  figure "${flood_mib} MiB to each output, wall, baseline suite / plain floor" \
    "$(ratio "$(med baseline 1 capture)" "$(med plain 1 capture)")" "<=" 0.5
  figure "${flood_mib} MiB to each output, peak RSS, baseline suite / plain floor" \
    "$(ratio "$(med baseline 2 capture)" "$(med plain 2 capture)")" "<=" 1.05
fi
