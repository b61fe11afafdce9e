#!/usr/bin/env python3
"""Prints where the test command's time went: the wall time of each step
(from the step file that scripts/test.sh writes, "name seconds" a line) and,
from CTest's JUnit report, the summed run time of the test groups that wait
on real servers and windows."""
import re
import sys
import xml.etree.ElementTree as ET

GROUPS = [
    ("window tests", re.compile(r"Window\.|Screenshot|DialogScreenshots|SoloWindow")),
    ("sound-server tests", re.compile(r"PulseNull|AlsaNull|NoSoundOutput")),
    ("fuzz corpus replays", re.compile(r"^fuzz_")),
]


def main(steps_path, junit_path):
    parts = []
    with open(steps_path, encoding="utf-8") as steps:
        for line in steps:
            name, _, seconds = line.rpartition(" ")
            if name:
                parts.append(f"{name} {int(seconds) // 60}:{int(seconds) % 60:02d}")
    print("time: " + ", ".join(parts))
    try:
        cases = ET.parse(junit_path).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        return 0
    sums = {name: [0.0, 0] for name, _ in GROUPS}
    total = 0.0
    for case in cases:
        seconds = float(case.get("time") or 0.0)
        total += seconds
        for name, pattern in GROUPS:
            if pattern.search(case.get("name", "")):
                sums[name][0] += seconds
                sums[name][1] += 1
                break
    groups = ", ".join(f"{name} {s:.0f} s ({n})" for name, (s, n) in sums.items())
    print(f"time: test run time summed over tests {total:.0f} s, of it {groups}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
