#!/bin/sh
# Runs a test program through its emulator, as CTest would without it:
#   sh retry-listing.sh EMULATOR... PROGRAM ARGS...
# Our tests' CROSSCOMPILING_EMULATOR when cross-compiling (wine for Windows). A run that lists
# the program's tests (--gtest_list_tests, or the suite's --list) and fails is run once more,
# saying so on standard error, which CTest's output shows: wine has failed to start a program
# (exit status 1, nothing printed) while others ran beside it, and a failed listing when CTest
# loads the tests stops CTest as a whole, so that chance would decide the run. Any other run,
# that is every test itself, is the program's own run, never repeated: a test that fails, fails.
listing=0
for arg in "$@"; do
  case $arg in
    --gtest_list_tests | --list) listing=1 ;;
  esac
done
if [ "$listing" = 0 ]; then
  exec "$@"
fi

# The first attempt's output is passed on only when it succeeds, so that a failed start's
# partial output never mixes with the second's. A TMPDIR that cannot hold it (relative to a
# folder that lacks it, say) leaves /tmp.
first=$(mktemp "${TMPDIR:-/tmp}/listing.XXXXXX" 2>/dev/null || mktemp /tmp/listing.XXXXXX) || {
  echo "retry-listing.sh: cannot make a temporary file, so the listing runs once: $*" >&2
  exec "$@"
}
"$@" >"$first"
status=$?
if [ "$status" = 0 ]; then
  cat "$first"
  status=$?
  rm -f "$first"
  exit "$status"
fi
printed=$(wc -c <"$first" | tr -d ' ')
rm -f "$first"
echo "retry-listing.sh: the listing failed with exit status $status after printing $printed bytes; listing once more: $*" >&2
exec "$@"
