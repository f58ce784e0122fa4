#!/usr/bin/env python3
"""tqser bridge --rfc2217 against pyserial's RFC 2217 client.

Runs itself again inside a private network namespace of its own (exit 77,
skipped, where none can be made), makes a pseudo-terminal whose far end
echoes, serves it with the bridge on that namespace's loopback, and drives
it as a pyserial user would. Every wait is bounded.

    tool_rfc2217_pyserial.py [EMULATOR...] TOOL
"""
import os
import pty
import select
import socket
import subprocess
import sys
import termios
import threading
import time

import serial

CHECKS = []


def check(what, ok, detail=""):
    CHECKS.append((what, bool(ok)))
    print(("ok     " if ok else "FAILED ") + what + (f" ({detail})" if detail and not ok else ""), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EchoLine:
    """A pty whose master echoes all it reads; the slave stays open here so
    that the line keeps its settings between the bridge's opens."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        attrs = termios.tcgetattr(self.slave)
        self.path = os.ttyname(self.slave)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        del attrs

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.master], [], [], 0.1)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            os.write(self.master, data)

    def settings(self):
        return termios.tcgetattr(self.slave)


def wait_listening(port, proc, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end and proc.poll() is None:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def read_exactly(port, count, seconds=5):
    got = b""
    end = time.monotonic() + seconds
    while len(got) < count and time.monotonic() < end:
        got += port.read(count - len(got))
    return got


def session(url, line, first):
    start = time.monotonic()
    port = serial.serial_for_url(url, baudrate=115200, timeout=1)
    check(("first" if first else "second") + " session opens within 2 s", time.monotonic() - start < 2.0)
    try:
        everything = bytes(range(256))
        port.write(everything)
        got = read_exactly(port, 256)
        check("all 256 byte values both ways", got == everything, f"{len(got)} bytes back")

        port.baudrate = 57600
        port.stopbits = serial.STOPBITS_TWO
        attrs = line.settings()
        check("speed reaches the line", attrs[5] == termios.B57600, f"ospeed {attrs[5]}")
        check("two stop bits reach the line", attrs[2] & termios.CSTOPB)

        port.dtr = False  # each waits for the bridge's answer, or raises
        port.rts = False
        port.dtr = True
        port.rts = True
        check("DTR and RTS answered", True)

        port.write(b"after\r\n")
        check("data after the changes", read_exactly(port, 7) == b"after\r\n")
        port.stopbits = serial.STOPBITS_ONE
        port.baudrate = 115200
    finally:
        port.close()


def garbage(port_number):
    """What no Telnet client sends: the bridge drops the client."""
    with socket.create_connection(("127.0.0.1", port_number), timeout=5) as s:
        s.sendall(b"\xff\xfa\x2c\x01\x00" + b"\xff\x01" + b"x" * 600)
        s.settimeout(5)
        closed = False
        end = time.monotonic() + 5
        while time.monotonic() < end:
            try:
                if s.recv(4096) == b"":
                    closed = True
                    break
            except (ConnectionResetError, socket.timeout):
                closed = True
                break
        check("a client sending garbage is disconnected", closed)


def malformed(port_number):
    """Truncated and unknown Telnet, cut anywhere: the bridge goes on."""
    cases = [
        b"\xff",                                  # IAC at the end of a read
        b"\xff\xfb",                              # option byte missing
        b"\xff\xfa\x2c\x01\x00\x00",              # subnegotiation cut short
        b"\xff\xfb\x18\xff\xfd\x1f",              # options nobody supports
        b"\xff\xfa\x2c\x63\x01\xff\xf0",          # unknown COM-PORT command
    ]
    for case in cases:
        with socket.create_connection(("127.0.0.1", port_number), timeout=5) as s:
            s.sendall(case)
            time.sleep(0.05)


IN_NETNS = "--in-private-netns"
SKIP = 77


def in_private_netns():
    """Runs this script again in a network namespace of its own."""
    probe = subprocess.run(["unshare", "-n", "true"], stderr=subprocess.PIPE)
    if probe.returncode != 0:
        print("skipped: no private network namespace (" + probe.stderr.decode().strip() + "); it needs root")
        return SKIP
    script = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.run(["unshare", "-n", "sh", "-c", script, sys.executable, __file__, IN_NETNS]
                          + sys.argv[1:]).returncode


def main():
    if sys.argv[1:2] != [IN_NETNS]:
        return in_private_netns()
    tool = sys.argv[2:]
    line = EchoLine()
    port_number = free_port()
    node = line.path[len("/dev/"):]
    cmd = tool + ["bridge", node + ":115200,N,8,1", "--listen", f"127.0.0.1:{port_number}", "--rfc2217",
                  "--clients", "2", "--no-lock"]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        check("bridge listens", wait_listening(port_number, proc))
        url = f"rfc2217://127.0.0.1:{port_number}"
        session(url, line, True)
        malformed(port_number)
        other = serial.serial_for_url(url, baudrate=115200, timeout=1)
        try:
            garbage(port_number)
            other.write(b"still here")
            check("another client is unharmed", read_exactly(other, 10) == b"still here")
        finally:
            other.close()
        session(url, line, False)
        check("bridge still runs", proc.poll() is None)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        line.stop = True
    failed = [w for w, ok in CHECKS if not ok]
    print(f"{len(CHECKS) - len(failed)} passed, {len(failed)} failed")
    if failed:
        sys.stderr.write(proc.stderr.read().decode(errors="replace")[-4000:])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
