"""The test command's figures, for scripts/steps.sh:
    steps.py counts FOLDER   "PASSED FAILED SKIPPED" over the JUnit XML files
                             in FOLDER (pytest's and ctest's)
    steps.py table FILE      the steps' table from FILE's rows (tab-separated:
                             name, status, passed, failed, skipped, seconds, note)
"""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def counts(folder):
    passed = failed = skipped = 0
    for report in sorted(Path(folder).glob("*.xml")):
        try:
            root = ET.parse(report).getroot()
        except ET.ParseError:
            continue  # a run cut short; its step fails by its exit status
        for suite in root.iter("testsuite"):
            tests = int(suite.get("tests", 0))
            bad = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
            # ctest calls a test it did not run "disabled" or "skipped".
            skip = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
            passed += tests - bad - skip
            failed += bad
            skipped += skip
    print(passed, failed, skipped)


def duration(seconds):
    if seconds == "-":
        return "-"
    minutes, seconds = divmod(int(seconds), 60)
    return f"{minutes}m{seconds:02d}s" if minutes else f"{seconds}s"


def table(path):
    rows = [line.rstrip("\n").split("\t") for line in Path(path).read_text(encoding="utf-8").splitlines() if line]
    steps = [row for row in rows if row[1] != "not-found"]
    missing = [row[6] for row in rows if row[1] == "not-found"]
    heading = ("step", "result", "passed", "failed", "skipped", "time")
    width = max([len(heading[0])] + [len(row[0]) for row in steps])
    print("\n== summary")
    print(f"{heading[0]:<{width}}  {heading[1]:<7}  {heading[2]:>6}  {heading[3]:>6}  {heading[4]:>7}  "
          f"{heading[5]:>7}")
    for name, status, passed, failed, skipped, seconds, note in steps:
        line = (f"{name:<{width}}  {status:<7}  {passed:>6}  {failed:>6}  {skipped:>7}  "
                f"{duration(seconds):>7}")
        print(line + (f"  {note}" if note else ""))
    total = {status: sum(row[1] == status for row in steps) for status in ("passed", "failed", "skipped")}
    tests = [sum(int(row[i]) for row in steps if row[i] != "-") for i in (2, 3, 4)]
    print(f"{len(steps)} steps: {total['passed']} passed, {total['failed']} failed, {total['skipped']} skipped; "
          f"tests: {tests[0]} passed, {tests[1]} failed, {tests[2]} skipped")
    for what in missing:
        print(f"not found: {what}")


if __name__ == "__main__":
    {"counts": counts, "table": table}[sys.argv[1]](sys.argv[2])
