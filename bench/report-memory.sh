#!/usr/bin/env bash
# Peak memory of the suite by report format, side by side, for a tool whose every answer carries
# a large output (so that the failing cases' messages hold it): the JUnit report should stay
# within twice the pretty report's peak. Prints the peak RSS of each run and its ratio to pretty.
#
#   bench/report-memory.sh BUILD_DIR [BYTES_PER_ANSWER] [ROUNDS] [EVENTS]
#
# Defaults: 10 MiB per answer, 10 rounds, EVENTS "ORLUME HANDOFF CLEAR" (three cases fail with the
# output in each round). One failing answer of 1 GiB:
#   bench/report-memory.sh build $((1 << 30)) 1 ORLUME
# (needs some GiB of memory and of free space in the temporary folder).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [BYTES_PER_ANSWER] [ROUNDS]}
bytes=${2:-$((10 << 20))}
rounds=${3:-10}
events=${4:-ORLUME HANDOFF CLEAR}
suite=$build/auto_pick_integration
fake=$build/selftest/fake_yurn
for file in "$suite" "$fake" /usr/bin/time; do
  [[ -x $file ]] || { echo "missing: $file" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The EVENTS, which must not emit the tag, print BYTES of 'x' and then the tag, so that each of
# their cases fails with the whole output in its message.
export BUILD_EXE_yurn=$fake
unset BUILD_TARGET_RUNNER APICK_FAKE_EACH APICK_FAKE_STARTUP APICK_FAKE_ORLUME APICK_FAKE_HANDOFF \
  APICK_FAKE_CLEAR
script="fill out $bytes x
out <vtl-live-auto-pick>"
for event in $events; do
  export "APICK_FAKE_$event=$script"
done

# Runs the suite with the given arguments; prints the peak RSS in KiB.
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/time" "$suite" --test-threads 1 --repeat "$rounds" "$@" \
    >"$work/out" 2>"$work/err" || true
  tail -n 1 "$work/time"
}

pretty=$(peak_kib --format pretty)
printf '%-28s %10s KiB  (report %s bytes)\n' "pretty" "$pretty" "$(stat -c %s "$work/out")"
for args in "--format junit" "--format terse" "--format json" "-q --junit $work/report.xml"; do
  # shellcheck disable=SC2086 # the arguments are split on purpose
  peak=$(peak_kib $args)
  printf '%-28s %10s KiB  ratio %s\n' "${args/$work\//}" "$peak" \
    "$(awk -v a="$peak" -v b="$pretty" 'BEGIN { printf "%.2f", a / b }')"
done
