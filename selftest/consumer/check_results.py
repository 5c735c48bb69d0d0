#!/usr/bin/env python3
"""Checks CTest's JUnit report of the consumer project against what its yurns must give.

Usage: check_results.py JUNIT_XML PREFIX*SUFFIX=KIND...

Each PREFIX*SUFFIX=KIND says that the four cases ran as tests named PREFIX<case>SUFFIX against a
yurn of that KIND: correct (four passes), broken (three exact failures) or hanging:SECS (four
failures by --hook-timeout SECS). The report must hold exactly those tests.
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


def expected_failures(kind):
    """Case name -> the start of its failure message, for a yurn of KIND."""
    if kind == "correct":
        return {}
    if kind == "broken":
        return {name: text + "\n" for name, text in BROKEN_FAILURES.items()}
    if kind.startswith("hanging:"):
        seconds = kind.split(":", 1)[1]
        return {name: f"yurn plugin-session-start did not finish within {seconds}s "
                      "(--hook-timeout); got stdout:\n" for name in CASES}
    raise SystemExit(f"check_results.py: unknown kind {kind!r}")


def main():
    report, specs = sys.argv[1], sys.argv[2:]
    problems = []
    tests = {case.get("name"): case for case in ET.parse(report).getroot().iter("testcase")}
    expected_names = []
    for spec in specs:
        pattern, kind = spec.rsplit("=", 1)
        prefix, suffix = pattern.split("*")
        failures = expected_failures(kind)
        for name in CASES:
            test_name = prefix + name + suffix
            expected_names.append(test_name)
            case = tests.get(test_name)
            if case is None:
                continue
            failed = case.get("status") != "run"
            output = case.findtext("system-out") or ""
            if name not in failures:
                if failed:
                    problems.append(f"{test_name} should pass but {case.get('status')}:\n{output}")
                continue
            block = f"---- {name} ----\n{failures[name]}"
            if not failed:
                problems.append(f"{test_name} should fail but passed")
            elif block not in output:
                problems.append(f"{test_name} did not fail with\n{block!r}\ngot:\n{output!r}")
    if sorted(tests) != sorted(expected_names):
        problems.append(f"CTest ran {sorted(tests)}, not exactly {sorted(expected_names)}")
    for problem in problems:
        print("test-consumer:", problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
