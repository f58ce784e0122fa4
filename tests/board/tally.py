#!/usr/bin/env python3
"""Counts what the board reported, as board.sh prints it.

  tally.py OUT PLAN_LIST BOARD_LIST

Prints one line per result in OUT/lane1, OUT/lane2 and OUT/board ("ok NAME ...", "FAILED NAME ...", "skipped NAME ..."), a
failed test's log after it, then the proof that the tests ran: a list that
is missing or empty fails, and so does each test a list names that has no
result. The last line is "tally: N passed, N failed, N skipped".
"""
import os
import sys

out, plan_list, board_list = sys.argv[1:4]
passed = failed = skipped = 0


def show(result, name, rest=""):
    print(f"  {result:<7} {name:<34} {rest}".rstrip())


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.split() for line in f if line.strip()]
    except OSError:
        return None


reported = set()
for lane in ("lane1", "lane2", "board"):
    for fields in read(os.path.join(out, lane)) or []:
        result, name, rest = fields[0], fields[1] if len(fields) > 1 else "?", " ".join(fields[2:])
        reported.add(name)
        show(result, name, rest)
        if result == "ok":
            passed += 1
        elif result == "skipped":
            skipped += 1
        else:
            failed += 1
            log = os.path.join(out, "logs", name + ".log")
            if os.path.isfile(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    for line in f.read().splitlines()[-60:]:
                        print("  | " + line)

# The plan names a test as "NNN TIMEOUT NAME" or "skip NAME REASON"; the
# board's own list one name a line.
for path, name_of in ((plan_list, lambda f: f[1] if f[0] == "skip" else f[2]), (board_list, lambda f: f[0])):
    names = read(path)
    if not names:
        show("FAILED", os.path.basename(path), "the list of tests is missing or empty")
        failed += 1
        continue
    for fields in names:
        try:
            name = name_of(fields)
        except IndexError:
            name = fields[-1]
        if name not in reported:
            show("FAILED", name, "listed but never reported")
            failed += 1

print(f"tally: {passed} passed, {failed} failed, {skipped} skipped")
