"""What the RFC 2217 scripts (tool_rfc2217_*.py) share: the checks they
count, a pseudo-terminal whose far end echoes, the bridge's port, and the
private network namespace each runs itself again in."""
import os
import pty
import select
import socket
import subprocess
import sys
import termios
import threading
import time

SKIP = 77
IN_NETNS = "--in-private-netns"
CHECKS = []


def check(what, ok, detail=""):
    CHECKS.append((what, bool(ok)))
    print(("ok     " if ok else "FAILED ") + what + (f" ({detail})" if detail and not ok else ""), flush=True)


class EchoLine:
    """A pty whose master echoes all it reads; the slave stays open here so
    that the line keeps its settings between the bridge's opens."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop:
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                os.write(self.master, os.read(self.master, 4096))
            except OSError:
                return

    def settings(self):
        return termios.tcgetattr(self.slave)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end and proc.poll() is None:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def stop(proc, line):
    """Ends the bridge (killed after 10 s) and the line's echo."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    line.stop = True


def summary(procs):
    """Prints the count; on a failure, the tail of each bridge's errors."""
    failed = [w for w, ok in CHECKS if not ok]
    print(f"{len(CHECKS) - len(failed)} passed, {len(failed)} failed")
    if failed:
        for proc in procs:
            sys.stderr.write(proc.stderr.read().decode(errors="replace")[-4000:])
    return 1 if failed else 0


def in_private_netns(script, setup="ip link set lo up", mounts=False):
    """Runs `script` again, marked IN_NETNS, in a network namespace of its
    own (and a mount namespace, with `mounts`) after `setup`; SKIP where
    none can be made."""
    unshare = ["unshare", "-n"] + (["-m"] if mounts else [])
    probe = subprocess.run(unshare + ["true"], stderr=subprocess.PIPE)
    if probe.returncode != 0:
        print("skipped: no private network namespace (" + probe.stderr.decode().strip() + "); it needs root")
        return SKIP
    shell = setup + " && exec \"$0\" \"$@\""
    return subprocess.run(unshare + ["sh", "-c", shell, sys.executable, script, IN_NETNS]
                          + sys.argv[1:]).returncode
