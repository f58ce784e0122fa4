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
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rfc2217_peers import IN_NETNS, SKIP, EchoLine, check, free_port, in_private_netns, stop, summary, wait_listening  # noqa: E402

try:
    import gensio
except ImportError:
    gensio = None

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
        stop(proc, line)
    return summary([proc])


def main():
    if gensio is None:
        print("skipped: python3-gensio is not installed")
        return SKIP
    if sys.argv[1:2] == [IN_NETNS]:
        return run(sys.argv[2:])
    return in_private_netns(__file__, "ip link set lo up && ip addr add 127.0.0.2/32 dev lo")


if __name__ == "__main__":
    sys.exit(main())
