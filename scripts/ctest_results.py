#!/usr/bin/env python3
"""Reads the JUnit file of a ctest run (ctest --output-junit) for scripts/test.

  ctest_results.py FILE counts     the line "TOTAL FAILED SKIPPED", then each
                                   skipped test's name, a TAB and the reason
                                   it gave (GTEST_SKIP's message), one a line
  ctest_results.py FILE failures   each failed test's name and output, at
                                   most 200 lines

A test skips by GTEST_SKIP (the skip pattern that gtest_discover_tests sets)
or by a skip return code; any other test that did not run and pass failed,
a test that ctest could not start among them.
"""
import sys
import xml.etree.ElementTree as ET

SKIP_MESSAGES = ("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE")


def outcome(case):
    status = case.get("status")
    if status == "run":
        return "passed"
    skipped = case.find("skipped")
    if status == "notrun" and skipped is not None and \
            skipped.get("message", "").startswith(SKIP_MESSAGES):
        return "skipped"
    return "failed"


def skip_reason(text):
    """The first line of the message after gtest's "FILE:LINE: Skipped"."""
    lines = text.split("\n")
    for at, line in enumerate(lines):
        if line.endswith(": Skipped") and at + 1 < len(lines) and lines[at + 1].strip():
            return lines[at + 1].strip()
    return "no reason given"


def main():
    path, what = sys.argv[1:3]
    cases = ET.parse(path).getroot().iter("testcase")
    results = [(case.get("name"), outcome(case), case.findtext("system-out") or "")
               for case in cases]
    if what == "counts":
        failed = sum(1 for _, o, _ in results if o == "failed")
        skipped = [(name, skip_reason(text)) for name, o, text in results if o == "skipped"]
        print(len(results), failed, len(skipped))
        for name, reason in skipped:
            print("%s\t%s" % (name, reason))
    else:
        lines = []
        for name, o, text in results:
            if o == "failed":
                lines.append("--- %s: failed" % name)
                lines.extend(text.rstrip("\n").split("\n"))
        print("\n".join(lines[:200]))


if __name__ == "__main__":
    main()
