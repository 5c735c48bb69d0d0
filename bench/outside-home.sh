#!/usr/bin/env bash
# Times the four cases against our reference yurn with --outside-home off and with report, side
# by side in one run: the two alternated round by round, the order swapped each round, so that
# both see the machine alike. Prints the median wall time of each, the ratio report / off beside
# its target (at most 1.3), and the load average before and after.
#
# Usage: bash bench/outside-home.sh [BUILD_DIR]   (default build-bench; ROUNDS overrides the 31
#   rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
rounds=${ROUNDS:-31}

if [ ! -x "$build/auto_pick_integration" ] || [ ! -x "$build/yurn" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPICK_BUILD_BENCHMARKS=ON \
    -DAPICK_BUILD_SELFTESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target auto_pick_integration yurn
fi
suite="$build/auto_pick_integration"
export BUILD_EXE_yurn="$build/yurn"

# A mode the suite cannot watch in stops here, with the suite's own error, not with a figure.
if ! "$suite" --quiet --outside-home report >/dev/null; then
  echo "outside-home: the suite does not run with --outside-home report here" >&2
  exit 1
fi

samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT

# Appends the seconds that one run of the suite with --outside-home $2 took to the file $1.
measure() {
  local start end
  start=$(date +%s%N)
  "$suite" --quiet --outside-home "$2" >/dev/null
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 ))e-6" >>"$1"
}

median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.4f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 0; round < rounds; ++round)); do
  if ((round % 2 == 0)); then order=(off report); else order=(report off); fi
  for mode in "${order[@]}"; do
    measure "$samples/$mode" "$mode"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
off=$(median "$samples/off")
report=$(median "$samples/report")
echo "four cases, median wall over $rounds rounds: off ${off}s, report ${report}s"
awk -v a="$report" -v b="$off" 'BEGIN { printf "report / off: %.3f (target: <= 1.3)\n", a / b }'
