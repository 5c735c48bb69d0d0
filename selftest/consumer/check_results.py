#!/usr/bin/env python3
"""Checks CTest's JUnit report of the consumer project against what its yurn must give.

Usage: check_results.py JUNIT_XML correct|broken
"""
import sys
import xml.etree.ElementTree as ET

ENVELOPE = ('{"hookSpecificOutput":{"hookEventName":"SessionStart",'
            '"additionalContext":"<vtl-live-auto-pick>"}}\n')
CASES = [
    "coexists_with_vantrel_reorientation_on_clear",
    "emits_auto_pick_on_clean_startup",
    "rejects_orlume_wrapper_agent_type",
    "rejects_silently_when_handoff_child",
]
# The broken yurn answers every event with the auto-pick envelope: each refusal case fails on
# standard output, with the tool's whole output in its message.
BROKEN_FAILURES = {
    "coexists_with_vantrel_reorientation_on_clear":
        "source=clear must NOT emit <vtl-live-auto-pick> (disjointness with reorientation "
        "path); got stdout:\n" + ENVELOPE,
    "rejects_orlume_wrapper_agent_type":
        "orlume-wrapper session must NOT emit <vtl-live-auto-pick>; got stdout:\n" + ENVELOPE,
    "rejects_silently_when_handoff_child":
        "YURN_HANDOFF_CHILD=1 must reject <vtl-live-auto-pick> emission; got stdout:\n" +
        ENVELOPE,
}


def main():
    report, tool = sys.argv[1], sys.argv[2]
    expected_failures = BROKEN_FAILURES if tool == "broken" else {}
    problems = []
    tests = {case.get("name"): case for case in ET.parse(report).getroot().iter("testcase")}
    if sorted(tests) != CASES:
        problems.append(f"CTest ran {sorted(tests)}, not exactly the four cases")
    for name in CASES:
        case = tests.get(name)
        if case is None:
            continue
        failed = case.get("status") != "run"
        output = case.findtext("system-out") or ""
        if name not in expected_failures:
            if failed:
                problems.append(f"{name} should pass but {case.get('status')}:\n{output}")
            continue
        block = f"---- {name} ----\n{expected_failures[name]}\n\n"
        if not failed:
            problems.append(f"{name} should fail but passed")
        elif block not in output:
            problems.append(f"{name} did not fail with\n{block!r}\ngot:\n{output!r}")
    for problem in problems:
        print("test-consumer:", problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
