# Sourced (`. scripts/lib/steps.sh`) by .ci/run and the scripts of its sections: the lines that
# say what runs and how long it took.
#
#   step NAME...      prints "== NAME..." and starts timing a step;
#   took              prints the time since the last step began, "   (N s)";
#   section NAME      ends the section before (its time is noted) and prints "== NAME"; an empty
#                     NAME only ends the one before;
#   section_times     prints each ended section's time, "  N s  NAME", one a line.

step_start=$SECONDS
step() {
  step_start=$SECONDS
  echo "== $*"
}
took() {
  echo "   ($((SECONDS - step_start)) s)"
}

section_name=""
section_start=$SECONDS
section_timings=""
section() {
  if [ -n "$section_name" ]; then
    section_timings+="  $((SECONDS - section_start)) s  $section_name"$'\n'
  fi
  section_name="$1"
  section_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}
section_times() {
  printf '%s' "$section_timings"
}
