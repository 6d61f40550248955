#!/usr/bin/env python3
"""Tells whether every test of the last CTest run that failed under Wine
failed through Wine itself rather than through the program.

A Windows program under Wine talks to the wine server over a socket; when
that link breaks (a busy machine, the server going down), Wine prints its
own message and the program dies, whatever the program was doing.  Such a
failure says nothing about the program.  A test counts as failed through
Wine only when its output holds one of Wine's own messages below and no
failed assertion of GoogleTest; a time-out, a crash of the program, a wrong
answer or a test without output never does.

    own_errors.py BUILD_DIR

Prints one line per failed test (its name and the reason) and exits 0 when
every failed test failed through Wine, 1 when any did not (or nothing says
which tests failed)."""
import re
import sys
from pathlib import Path

# Messages that only Wine's own loader and server link print.
WINE_OWN = re.compile(r"^(wine client error:|wine: could not connect to the server|"
                      r"wine: (?:the )?wineserver .*(?:died|exited|not running))", re.M)
# GoogleTest's line for a failed assertion: "file:line: Failure".
ASSERTION = re.compile(r"^.*:\d+: Failure$|^unknown file: Failure$", re.M)


def outputs(log_text):
    """The output of each test in CTest's LastTest.log, by test name."""
    found = {}
    for m in re.finditer(r'^\d+/\d+ Test: (.+?)\n.*?^Output:\n-+\n(.*?)^<end of output>$',
                         log_text, re.M | re.S):
        found[m.group(1)] = m.group(2)
    return found


def main():
    tmp = Path(sys.argv[1]) / "Testing" / "Temporary"
    try:
        failed = [line.split(":", 1)[1].strip()
                  for line in (tmp / "LastTestsFailed.log").read_text().splitlines() if ":" in line]
        out = outputs((tmp / "LastTest.log").read_text(errors="replace"))
    except OSError as e:
        print(f"  no record of the failed tests: {e}")
        return 1
    if not failed:
        print("  no failed test recorded")
        return 1
    all_wine = True
    for name in failed:
        text = out.get(name)
        wine = WINE_OWN.search(text) if text else None
        if text is None:
            reason, ok = "no output recorded", False
        elif ASSERTION.search(text):
            reason, ok = "an assertion failed", False
        elif wine:
            line = text[wine.start():].splitlines()[0]
            reason, ok = f"Wine's own error: {line}", True
        else:
            reason, ok = "not through Wine", False
        all_wine = all_wine and ok
        print(f"  {name}: {reason}")
    return 0 if all_wine else 1


if __name__ == "__main__":
    sys.exit(main())
