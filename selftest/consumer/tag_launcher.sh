#!/bin/sh
# A launcher that runs the tool and then adds an auto-pick envelope of its own: with it, even a
# correct yurn fails the refusal cases, which shows that the cases start the tool through it.
"$@" || exit
echo '{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>"}}'
