#!/usr/bin/env bash
# Builds (Release) and runs the decoding and searching benchmarks, then compare.sh.
# Usage: bash bench/run-all.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
bash "$root/scripts/install-bench-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPICK_BUILD_BENCHMARKS=ON \
  -DAPICK_BUILD_SELFTESTS=OFF >/dev/null
cmake --build "$build" -j2 --target decode_bench search_bench auto_pick_integration bench_floor \
  bench_fast_tool
"$build/decode_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
"$build/search_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
bash "$root/bench/compare.sh" "$build"
