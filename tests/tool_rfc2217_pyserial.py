#!/usr/bin/env python3
"""tqser bridge --rfc2217 against pyserial's RFC 2217 client.

Runs itself again inside a private network namespace of its own (exit 77,
skipped, where none can be made), makes a pseudo-terminal whose far end
echoes, serves it with the bridge on that namespace's loopback, and drives
it as a pyserial user would. Every wait is bounded.

    tool_rfc2217_pyserial.py [EMULATOR...] TOOL
"""
import fcntl
import hashlib
import os
import struct
import socket
import subprocess
import sys
import termios
import threading
import time

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rfc2217_peers import IN_NETNS, EchoLine, check, free_port, in_private_netns, stop, summary, wait_listening  # noqa: E402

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


def modem_lines(url, opens=8):
    """The plain URL: pyserial reads the modem lines from the notifications
    alone and raises when none came during its open. It may take the
    bridge's DO COM-PORT-OPTION for the answer to its own WILL and never
    send that WILL; each open is a new try of that race."""
    errors = []
    states = set()
    for _ in range(opens):
        port = serial.serial_for_url(url, baudrate=115200, timeout=1)
        try:
            states.add((port.cts, port.dsr, port.ri, port.cd))
        except serial.SerialException as e:
            errors.append(str(e))
        finally:
            port.close()
    check("modem lines read with the plain URL after every open", not errors, "; ".join(errors[:2]))
    check("a pty has no modem lines: all off", states <= {(False, False, False, False)}, repr(states))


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


def escaped_iacs(port_number):
    """A subnegotiation of escaped IACs that never ends: every byte counts
    against its bound, and the client is cut."""
    with socket.create_connection(("127.0.0.1", port_number), timeout=5) as s:
        closed = False
        end = time.monotonic() + 10
        try:
            s.sendall(b"\xff\xfa\x2c\x00")
            while time.monotonic() < end:
                s.sendall(b"\xff" * 65536)
        except OSError:
            closed = True
        check("a subnegotiation of escaped IACs is cut", closed)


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


TCGETS2 = 0x802C542A
TIOCGEXCL = 0x80045440


def line_speed(fd):
    """The output rate the kernel's termios2 holds: any rate, not only the
    constants of the termios module."""
    raw = fcntl.ioctl(fd, TCGETS2, bytes(44))
    return struct.unpack_from("I", raw, 40)[0]


class Intruder:
    """A second program that tries to take the line again and again: the
    bridge's flock must refuse it, its TIOCEXCL must stay set (root opens
    past it, so the flag is read)."""

    def __init__(self, path):
        self.path = path
        self.tries = 0
        self.taken = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        end = time.monotonic() + 120
        while not self.stop and time.monotonic() < end:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            except OSError:
                self.tries += 1
                continue
            try:
                self.tries += 1
                excl = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, bytes(4)))[0]
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.taken += 1
            except OSError:
                excl = 1
            finally:
                os.close(fd)
            if not excl:
                self.taken += 1
            time.sleep(0.002)

    def finish(self):
        self.stop = True
        self.thread.join(10)


def com_port_query(port_number, command, value):
    """One COM-PORT request from a raw Telnet client; the value answered."""
    with socket.create_connection(("127.0.0.1", port_number), timeout=5) as s:
        s.sendall(bytes([255, 250, 44, command, value, 255, 240]))
        got = b""
        end = time.monotonic() + 5
        want = bytes([255, 250, 44, command + 100])
        while time.monotonic() < end:
            at = got.find(want)
            if at >= 0 and len(got) > at + 4:
                return got[at + 4]
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
    return None


def live_line(tool):
    """The line stays open while clients change it: nothing lost, nobody
    else gets in, and every answer is what the line runs."""
    line = EchoLine()
    port_number = free_port()
    cmd = tool + ["bridge", line.path[len("/dev/"):] + ":115200,N,8,1", "--listen", f"127.0.0.1:{port_number}",
                  "--rfc2217", "--clients", "2"]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        check("live: bridge listens", wait_listening(port_number, proc))
        url = f"rfc2217://127.0.0.1:{port_number}"
        port = serial.serial_for_url(url, baudrate=115200, timeout=1)
        try:
            intruder = Intruder(line.path)
            sent = hashlib.sha256()
            got = hashlib.sha256()
            rounds = 120
            chunk = bytes((i * 7 + 3) % 256 for i in range(4096))
            total = [rounds * len(chunk), 0]

            def reader():
                end = time.monotonic() + 60
                while total[1] < total[0] and time.monotonic() < end:
                    data = port.read(65536)
                    got.update(data)
                    total[1] += len(data)

            thread = threading.Thread(target=reader, daemon=True)
            thread.start()
            # The ARM emulator translates no termios2: rates with a constant
            # of their own only, up to 460800.
            emulated = len(tool) > 1
            speeds = [9600, 57600, 230400, 460800] + ([] if emulated else [250000]) + [115200]
            errors = []
            for i in range(rounds):
                port.write(chunk)
                sent.update(chunk)
                try:
                    port.baudrate = speeds[i % len(speeds)]
                except serial.SerialException as e:
                    errors.append(str(e))
            thread.join(60)
            check("live: every speed answered as asked", not errors, "; ".join(errors[:3]))
            check("live: nothing lost while the speed changed", got.digest() == sent.digest(),
                  f"{total[1]} of {total[0]} bytes back")
            if not emulated:
                check("live: a custom rate runs on the line", line_speed(line.slave) == 115200 and
                      (setattr(port, "baudrate", 250000) or line_speed(line.slave) == 250000),
                      f"speed {line_speed(line.slave)}")
                port.baudrate = 115200

            port.parity = serial.PARITY_EVEN
            port.bytesize = serial.SEVENBITS
            port.bytesize = serial.EIGHTBITS
            port.parity = serial.PARITY_NONE
            port.write(b"framing")
            back = read_exactly(port, 7)
            check("live: even parity, 7 then 8 data bits keep the bridge up",
                  back == b"framing" and proc.poll() is None, repr(back))

            rejected = False
            try:
                port.baudrate = 0xFFFFFFFF
            except (serial.SerialException, ValueError):
                rejected = True
            check("live: a speed the line lacks is refused and the line keeps its speed",
                  rejected and line_speed(line.slave) == 115200, f"speed {line_speed(line.slave)}")
            port.baudrate = 115200

            port.rtscts = True
            rtscts = termios.tcgetattr(line.slave)[2] & termios.CRTSCTS
            check("live: RTS/CTS flow control reaches the line and is answered",
                  rtscts and com_port_query(port_number, 5, 0) == 3)
            port.rtscts = False
            port.xonxoff = True
            iflag = termios.tcgetattr(line.slave)[0]
            check("live: XON/XOFF flow control reaches the line and is answered",
                  iflag & termios.IXON and iflag & termios.IXOFF and com_port_query(port_number, 5, 0) == 2)
            port.xonxoff = False
            check("live: no flow control", com_port_query(port_number, 5, 0) == 1)

            intruder.finish()
            check("live: a second program is refused throughout",
                  intruder.tries > 10 and intruder.taken == 0, f"{intruder.taken} of {intruder.tries} got in")
        finally:
            port.close()
        check("live: bridge still runs", proc.poll() is None)
    finally:
        stop(proc, line)
    return proc


def main():
    if sys.argv[1:2] != [IN_NETNS]:
        return in_private_netns(__file__)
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
        modem_lines(url)
        malformed(port_number)
        other = serial.serial_for_url(url, baudrate=115200, timeout=1)
        try:
            garbage(port_number)
            other.write(b"still here")
            check("another client is unharmed", read_exactly(other, 10) == b"still here")
        finally:
            other.close()
        session(url, line, False)
        escaped_iacs(port_number)
        check("bridge still runs", proc.poll() is None)
    finally:
        stop(proc, line)
    live = live_line(tool)
    return summary([proc, live])


if __name__ == "__main__":
    sys.exit(main())
