#!/usr/bin/env bash
# Builds (Release) and runs the decoding and searching benchmarks, prints the decoding figures
# beside their targets, then runs compare.sh for the whole-process figures, and compare-wine.sh
# for the Windows build under wine.
# Usage: bash bench/run-all.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
bash "$root/scripts/install-bench-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPICK_BUILD_BENCHMARKS=ON \
  -DAPICK_BUILD_SELFTESTS=OFF >/dev/null
cmake --build "$build" -j2 --target decode_bench search_bench auto_pick_integration \
  bench_floor_plain bench_floor bench_fast_tool
results=$(mktemp)
trap 'rm -f "$results"' EXIT
"$build/decode_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=csv
"$build/search_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

# Ratios of median CPU times, which a loaded machine disturbs less than wall times.
echo "decoding (load $(cut -d' ' -f1-3 /proc/loadavg)):"
awk -F, '
  $1 ~ /_median"$/ { name = $1; gsub(/"|_median/, "", name); t[name] = $4 }
  function figure(what, v, op, target) {
    met = (op == "<=") ? (v <= target) : (v >= target)
    printf "  %-58s %7.3f   target %s %s   %s\n", what, v, op, target, met ? "met" : "NOT MET"
  }
  END {
    figure("valid ASCII, decoding time / memchr time", t["BM_DecodeOwned/0"] / t["BM_Memchr/0"], "<=", 2)
    figure("mixed multilingual text, decoding speed / memchr speed",
           t["BM_Memchr/1"] / t["BM_DecodeOwned/1"], ">=", 0.05)
    figure("invalid byte every 4 KiB, speed / same text valid",
           t["BM_DecodeOwned/1"] / t["BM_DecodeOwned/2"], ">=", 0.5)
    figure("invalid byte every 64 bytes, speed / same text valid",
           t["BM_DecodeOwned/1"] / t["BM_DecodeOwned/3"], ">=", 0.5)
  }' "$results"
bash "$root/bench/compare.sh" "$build"
# What --outside-home report costs beside off.
bash "$root/bench/outside-home.sh" "$build"
# The same per-run comparison for the Windows build, under wine; WINDOWS=0 leaves it out.
if [ "${WINDOWS:-1}" != 0 ]; then
  bash "$root/bench/compare-wine.sh"
fi
