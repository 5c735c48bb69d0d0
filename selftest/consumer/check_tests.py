#!/usr/bin/env python3
"""Checks the tests that CTest would run (`ctest --show-only=json-v1`) against what a row wants.

Usage: check_tests.py TESTS_JSON PREFIX WHAT=JSON...

Every test whose name starts with PREFIX (there must be four, one per case) must have each WHAT
as the JSON value given: WHAT is a test property (LABELS and RESOURCE_LOCK are compared as sets),
`args` (the suite's arguments after the executable, `<case>` standing for the case's name, and
`<test>` for the test's) or `environment+` (entries that ENVIRONMENT holds, beside others).
"""
import json
import sys

UNORDERED = {"LABELS", "RESOURCE_LOCK"}


def main():
    info, prefix, wants = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3:]
    tests = [t for t in info["tests"] if t["name"].startswith(prefix)]
    problems = [] if len(tests) == 4 else [f"{len(tests)} tests start with {prefix!r}, not 4"]
    for test in tests:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        case = test["name"][len(prefix):]
        for want in wants:
            what, text = want.split("=", 1)
            expected = json.loads(text.replace("<case>", case).replace("<test>", test["name"]))
            if what == "args":
                got = test["command"][1:]
            elif what == "environment+":
                got = [e for e in props.get("ENVIRONMENT", []) if e in expected]
            else:
                got = props.get(what)
            if what in UNORDERED and isinstance(got, list) and isinstance(expected, list):
                got, expected = sorted(got), sorted(expected)
            if got != expected:
                problems.append(f"{test['name']}: {what} is {got!r}, not {expected!r}")
    for problem in problems:
        print("test-consumer:", problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
