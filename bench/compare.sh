#!/usr/bin/env bash
# Times the suite against the floor program (bench/floor.cpp), both as whole processes and
# alternated round by round, with the fast stand-in tool (bench/fast_tool.cpp) as yurn:
#   overhead: the four cases, tool answers at once;
#   capture:  the four cases, tool first writes FLOOD_MIB MiB to each output.
# Prints the median wall time and max RSS of each and the ratios suite/floor.
#
# Usage: bash bench/compare.sh [BUILD_DIR]   (default build-bench; ROUNDS, FLOOD_MIB override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
rounds=${ROUNDS:-15}
flood_mib=${FLOOD_MIB:-256}

bash "$root/scripts/install-bench-deps"
if [ ! -x "$build/bench_floor" ] || [ ! -x "$build/bench_fast_tool" ] ||
   [ ! -x "$build/auto_pick_integration" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPICK_BUILD_BENCHMARKS=ON \
    -DAPICK_BUILD_SELFTESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target auto_pick_integration bench_floor bench_fast_tool
fi

suite="$build/auto_pick_integration"
floor="$build/bench_floor"
tool="$build/bench_fast_tool"
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT

# Appends "seconds max_rss_kib" of one run of the command to the file $1.
measure() {
  local file=$1
  shift
  # /usr/bin/time counts wall time in hundredths only; bash's clock is finer.
  local start end
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f "%M" -o "$samples/last" "$@" >"$samples/out" 2>&1; then
    echo "failed: $*" >&2
    tail -20 "$samples/out" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }') $(cat "$samples/last")" >>"$file"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

scenario() {
  local name=$1 flood=$2
  : >"$samples/$name.suite"
  : >"$samples/$name.floor"
  for ((i = 0; i < rounds; i++)); do
    APICK_BENCH_FLOOD_MIB=$flood BUILD_EXE_yurn="$tool" measure "$samples/$name.suite" "$suite" --quiet
    APICK_BENCH_FLOOD_MIB=$flood measure "$samples/$name.floor" "$floor" "$tool"
  done
  local st sm ft fm
  st=$(cut -d' ' -f1 "$samples/$name.suite" | median)
  sm=$(cut -d' ' -f2 "$samples/$name.suite" | median)
  ft=$(cut -d' ' -f1 "$samples/$name.floor" | median)
  fm=$(cut -d' ' -f2 "$samples/$name.floor" | median)
  awk -v n="$name" -v r="$rounds" -v st="$st" -v sm="$sm" -v ft="$ft" -v fm="$fm" 'BEGIN {
    printf "%-8s rounds=%d  suite: %.3f s %d KiB   floor: %.3f s %d KiB   wall ratio %.3f   rss ratio %.3f\n",
      n, r, st, sm, ft, fm, (ft > 0 ? st / ft : 0), (fm > 0 ? sm / fm : 0) }'
}

scenario overhead 0
scenario capture "$flood_mib"
