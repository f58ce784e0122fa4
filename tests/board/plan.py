#!/usr/bin/env python3
"""Turns the armhf build's test list into scripts the board can run.

  plan.py CTEST_JSON OUTDIR SOURCE_DIR

The board has no CTest: each test becomes OUTDIR/NNN.sh, its command
without the emulator prefix (the board runs ARM code itself), run in the
test's directory with its environment, exiting 0 when the test passed.
OUTDIR/list has one line per test, "NNN TIMEOUT NAME", or
"skip NAME REASON" for a test that needs a program of the build machine.
"""
import json
import os
import shlex
import sys

tests = json.load(open(sys.argv[1]))["tests"]
out = sys.argv[2]
tree = os.path.join(os.path.realpath(sys.argv[3]), "")
os.makedirs(out, exist_ok=True)


def without_emulator(command):
    args = []
    i = 0
    while i < len(command):
        if os.path.basename(command[i]) == "qemu-arm" and command[i + 1 : i + 2] == ["-L"]:
            i += 3
            continue
        args.append(command[i])
        i += 1
    return args


def host_program(args):
    """The build machine's program a test needs, or None."""
    for a in args:
        if a.startswith(tree):
            continue
        if a.startswith(("/usr/", "/bin/", "/sbin/")) and os.access(a, os.X_OK):
            if os.path.basename(a) != "sh":
                return os.path.basename(a)
    return None


lines = []
for n, t in enumerate(tests, 1):
    name = t["name"]
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    args = without_emulator(t.get("command", []))
    if args and os.path.basename(args[0]) == "sh":
        args[0] = "sh"
    needs = host_program(args)
    if not args:
        lines.append(f"skip {name} no command")
        continue
    if needs:
        lines.append(f"skip {name} needs {needs} of the build machine")
        continue
    env = [f"{k}={v}" for k, v in (e.split("=", 1) for e in props.get("ENVIRONMENT", []))]
    run = " ".join(shlex.quote(a) for a in (["env"] + env if env else []) + args)
    body = ["cd " + shlex.quote(props.get("WORKING_DIRECTORY", os.path.dirname(args[0])))]
    passes = props.get("PASS_REGULAR_EXPRESSION")
    if passes:
        body.append(f"out=$({run} 2>&1); printf '%s\\n' \"$out\"")
        body.append("printf '%s\\n' \"$out\" | grep -Eq " + shlex.quote("|".join(passes)))
    else:
        body.append(run)
    if props.get("WILL_FAIL"):
        body[-1] = "! " + body[-1]
    script = f"{n:03d}.sh"
    with open(os.path.join(out, script), "w") as f:
        f.write("\n".join(["set -e"] + body) + "\n")
    lines.append(f"{n:03d} {int(float(props.get('TIMEOUT', 300)))} {name}")

with open(os.path.join(out, "list"), "w") as f:
    f.writelines(line + "\n" for line in lines)
