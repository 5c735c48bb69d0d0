#!/bin/sh
# A launcher for a tool that must run alone: it holds the folder $APICK_CONSUMER_LOCK while the
# tool runs (2 seconds at least, so that tools started together meet), and when another tool
# holds it, answers with an auto-pick envelope and exit status 3, which fails every case.
if ! mkdir "$APICK_CONSUMER_LOCK" 2>/dev/null; then
  echo '{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>"}}'
  echo "another tool holds $APICK_CONSUMER_LOCK" >&2
  exit 3
fi
"$@"
status=$?
sleep 2
rmdir "$APICK_CONSUMER_LOCK"
exit "$status"
