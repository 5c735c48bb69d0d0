#!/usr/bin/env bash
# The per-run comparison of compare.sh on Windows, under wine: the suite built for Windows
# (MinGW-w64) against the plain Win32 floor (bench/floor_win32.c: C, CreateProcessW, one reading
# thread per output, ReadFile into a growing buffer), both making the four tool runs against the
# fast stand-in tool. bench/time_win32.c times every program from inside wine, the order rotated
# each round, so that wine's own start from the Linux side is in neither figure.
#
# Usage: bash bench/compare-wine.sh [BUILD_DIR]   (default build-windows-bench; ROUNDS overrides)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows-bench}")
rounds=${ROUNDS:-15}

bash "$root/scripts/install-windows-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DAPICK_BUILD_BENCHMARKS=ON -DAPICK_BUILD_SELFTESTS=OFF >/dev/null
cmake --build "$build" -j2 --target auto_pick_integration bench_floor_win32 bench_time_win32 \
  bench_fast_tool

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -d "$WINEPREFIX" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi
# One server for the whole comparison, stopped on the way out.
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1

windows_path() {
  printf 'Z:%s' "${1//\//\\}"
}
suite=$(windows_path "$build/auto_pick_integration.exe")
floor=$(windows_path "$build/bench_floor_win32.exe")
tool=$(windows_path "$build/bench_fast_tool.exe")

echo "under wine: rounds=$rounds load before: $(cut -d' ' -f1-3 /proc/loadavg)"
results=$(BUILD_EXE_yurn="$tool" "$wine" "$(windows_path "$build/bench_time_win32.exe")" \
  "$rounds" plain "$floor $tool" plain_nocon "$floor $tool --no-console" \
  suite "$suite --quiet" \
  suite_t1 "$suite --quiet --test-threads 1" suite_t2 "$suite --quiet --test-threads 2" |
  tr -d '\r')
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
while read -r name seconds; do
  printf "  %-10s %.4f s\n" "$name" "$seconds"
done <<<"$results"
median_of() {
  awk -v n="$1" '$1 == n { print $2 }' <<<"$results"
}
plain=$(median_of plain)
for which in suite suite_t1 suite_t2; do
  awk -v what="$which" -v v="$(median_of "$which")" -v p="$plain" 'BEGIN {
    r = v / p
    printf "  %-58s %7.3f   target <= 1.2   %s\n", "four cases under wine, " what " / plain Win32 floor", r,
      r <= 1.2 ? "met" : "NOT MET" }'
done
# Both floors make the same four runs; they differ only in the tool's console (a hidden one of
# its own, as the suite gives it, or none).
awk -v with="$plain" -v without="$(median_of plain_nocon)" 'BEGIN {
  printf "  %-58s %7.1f ms\n", "the tool'"'"'s own hidden console, per tool run", (with - without) / 4 * 1000 }'
