#!/usr/bin/env python3
"""tqser bridge --rfc2217 against a second, independent RFC 2217 client:
gensio's (python3-gensio), changing the settings of the live line.

Runs itself again inside a private network namespace of its own (exit 77,
skipped, where none can be made or gensio is missing). gensio's address
look-up finds nothing where 127.0.0.1 is the only address, so 127.0.0.2/32
is added to lo there. gensio parses the server's answers only while its
reading is enabled. Every wait is bounded.

    tool_rfc2217_gensio.py [EMULATOR...] TOOL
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

SKIP = 77
IN_NETNS = "--in-private-netns"

try:
    import gensio
except ImportError:
    gensio = None

CHECKS = []


def check(what, ok, detail=""):
    CHECKS.append((what, bool(ok)))
    print(("ok     " if ok else "FAILED ") + what + (f" ({detail})" if detail and not ok else ""), flush=True)


class Logger:
    def gensio_log(self, level, log):
        print("gensio:", level, log, flush=True)


class Reader:
    """What the line sends back, gathered by gensio's read callback."""

    def __init__(self):
        self.got = b""

    def read_callback(self, io, err, buf, auxdata):
        if buf:
            self.got += buf
        return len(buf) if buf else 0

    def write_callback(self, io):
        pass


class EchoLine:
    """A pty whose master echoes all it reads."""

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


def echoed(o, g, reader, data, seconds=5):
    waiter = gensio.waiter(o)
    reader.got = b""
    sent = 0
    end = time.monotonic() + seconds
    while len(reader.got) < len(data) and time.monotonic() < end:
        if sent < len(data):
            sent += g.write(data[sent:], None)
        waiter.service(100)
    return reader.got == data


def run(tool):
    line = EchoLine()
    port = free_port()
    cmd = tool + ["bridge", line.path[len("/dev/"):] + ":115200,N,8,1", "--listen", f"127.0.0.1:{port}",
                  "--rfc2217"]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        check("bridge listens", wait_listening(port, proc))
        o = gensio.alloc_gensio_selector(Logger())
        reader = Reader()
        g = gensio.gensio(o, f"telnet(rfc2217),tcp,127.0.0.1,{port}", reader)
        g.open_s()
        g.read_cb_enable(True)
        sg = g.cast_to_sergensio()
        try:
            # Each call waits for the bridge's answer: what the line runs.
            answers = (sg.sg_baud_s(19200), sg.sg_datasize_s(7), sg.sg_parity_s(gensio.SERGENSIO_PARITY_EVEN),
                       sg.sg_stopbits_s(2))
            check("every setting answered as asked", answers == (19200, 7, gensio.SERGENSIO_PARITY_EVEN, 2),
                  repr(answers))
            attrs = termios.tcgetattr(line.slave)
            check("the speed reaches the line", attrs[5] == termios.B19200, f"ospeed {attrs[5]}")
            check("two stop bits reach the line", attrs[2] & termios.CSTOPB)
            flow = sg.sg_flowcontrol_s(gensio.SERGENSIO_FLOWCONTROL_RTS_CTS)
            check("RTS/CTS answered and on the line",
                  flow == gensio.SERGENSIO_FLOWCONTROL_RTS_CTS and termios.tcgetattr(line.slave)[2] & termios.CRTSCTS,
                  f"answer {flow}")
            back = (sg.sg_flowcontrol_s(gensio.SERGENSIO_FLOWCONTROL_NONE), sg.sg_datasize_s(8),
                    sg.sg_parity_s(gensio.SERGENSIO_PARITY_NONE), sg.sg_stopbits_s(1), sg.sg_baud_s(115200))
            check("back to 115200 8N1 without flow control",
                  back == (gensio.SERGENSIO_FLOWCONTROL_NONE, 8, gensio.SERGENSIO_PARITY_NONE, 1, 115200), repr(back))
        except Exception as e:  # a time-out of gensio's wait is an exception
            check("settings through gensio", False, str(e))
        check("data both ways after the changes", echoed(o, g, reader, bytes(range(256))), f"{len(reader.got)} back")
        g.close_s()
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


def main():
    if gensio is None:
        print("skipped: python3-gensio is not installed")
        return SKIP
    if sys.argv[1:2] == [IN_NETNS]:
        return run(sys.argv[2:])
    probe = subprocess.run(["unshare", "-n", "true"], stderr=subprocess.PIPE)
    if probe.returncode != 0:
        print("skipped: no private network namespace (" + probe.stderr.decode().strip() + "); it needs root")
        return SKIP
    script = "ip link set lo up && ip addr add 127.0.0.2/32 dev lo && exec \"$0\" \"$@\""
    return subprocess.run(["unshare", "-n", "sh", "-c", script, sys.executable, __file__, IN_NETNS]
                          + sys.argv[1:]).returncode


if __name__ == "__main__":
    sys.exit(main())
