#!/usr/bin/env python3
"""The far ends of the board's lines, on the emulator's chardev sockets.

  peer.py RUNDIR SECONDS TRACE

RUNDIR holds the emulator's sockets: uart0.sock (ttyS0) and usb.sock (the
converter, ttyUSB0) are echoed; uart1.sock (ttyS1) is the control line on
which the guest asks for the converter to be pulled out ("unplug") or put
back ("plug"), done through the monitor socket qmp.sock, or for what the
emulated UART and converter run ("registers"), for ttyS0's line-control
register itself ("line-control"), or for the next N bytes of ttyS0 to be
read slowly ("slow N": a far end slower than the line). Each request is
answered with one line: "unplugged", "plugged", "registers uart BAUD
PARITY BITS STOP usb BAUD PARITY BITS STOP FLOW", "lcr 0xNN", "slow N" or
"error ...". Ends when the
emulator closes the sockets or after SECONDS.

TRACE is the emulator's trace log: what the driver programmed into the
16550's divisor and line-control register (serial_update_parameters, for
both UARTs) and what ftdi_sio told the converter (usb_serial_set_*). The
control line runs at CONTROL_BAUD, which no test asks of ttyS0, so its
events tell the UARTs apart. Both lines are echoed as their frames carry the
bytes: the low bits only below 8 data bits, as real hardware sends them
(the emulator sends whole bytes whatever the frame).
"""
import json
import os
import re
import socket
import sys
import threading
import time

RUNDIR = sys.argv[1]
DEADLINE = time.monotonic() + float(sys.argv[2])
TRACE = sys.argv[3]
CONVERTER = {"driver": "usb-serial", "id": "converter", "chardev": "usb"}
CONTROL_BAUD = 38400


def log(text):
    # One write per line: the threads share standard output.
    sys.stdout.write(f"peer: {text}\n")
    sys.stdout.flush()


def connect(name):
    path = os.path.join(RUNDIR, name)
    while time.monotonic() < DEADLINE:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            s.close()
            time.sleep(0.05)
    raise SystemExit(f"peer: no socket {path}")


class Registers:
    """What the trace log says the UART of ttyS0 and the converter run."""

    UART = re.compile(r"serial_update_parameters baudrate=(\d+) parity='?(\w)'? data=(\d+) stop=(\d+)")
    BAUD = re.compile(r"usb_serial_set_baud .*baud rate (\d+)")
    DATA = re.compile(r"usb_serial_set_data .*parity (\w),? data bits (\d+),? stop bits (\d+)")
    FLOW = re.compile(r"usb_serial_set_flow_control .*flow control (\d+)")

    def __init__(self):
        self.lock = threading.Lock()
        self.offset = 0
        self.rest = b""
        self.uart = None
        self.control_last = False
        self.usb_baud = self.usb_data = None
        self.usb_flow = 0

    def update(self):
        """Reads what the log gained; True when its last UART event was the
        control line's."""
        with self.lock:
            try:
                with open(TRACE, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
            except OSError:
                return False
            self.offset += len(data)
            lines = (self.rest + data).split(b"\n")
            self.rest = lines.pop()
            for raw in lines:
                line = raw.decode(errors="replace")
                m = self.UART.search(line)
                if m:
                    baud, parity, bits, stop = int(m[1]), m[2], int(m[3]), int(m[4])
                    self.control_last = (baud, parity, bits, stop) == (CONTROL_BAUD, "N", 8, 1)
                    if not self.control_last:
                        self.uart = (baud, parity, bits, stop)
                    continue
                m = self.BAUD.search(line)
                if m:
                    self.usb_baud = int(m[1])
                    continue
                m = self.DATA.search(line)
                if m:
                    self.usb_data = (m[1], int(m[2]), int(m[3]))
                    continue
                m = self.FLOW.search(line)
                if m:
                    self.usb_flow = int(m[1])
            return self.control_last

    def answer(self):
        # The control line's own settings come after those of the test's
        # Open; waiting for them means the log holds the test's.
        end = time.monotonic() + 2
        while not self.update() and time.monotonic() < end:
            time.sleep(0.02)
        if self.uart is None:
            return "error no UART settings in the trace"
        usb = "- - - -"
        if self.usb_baud is not None and self.usb_data is not None:
            usb = f"{self.usb_baud} {self.usb_data[0]} {self.usb_data[1]} {self.usb_data[2]}"
        u = self.uart
        return f"registers uart {u[0]} {u[1]} {u[2]} {u[3]} usb {usb} {self.usb_flow}"

    def uart_bits(self):
        self.update()
        return self.uart[2] if self.uart else 8

    def usb_bits(self):
        self.update()
        return self.usb_data[1] if self.usb_data else 8


REGISTERS = Registers()


class Slow:
    """How many of ttyS0's next bytes are read slowly: PIECE bytes every
    PAUSE seconds, about 24 KiB/s."""

    PIECE = 1024
    PAUSE = 0.04

    def __init__(self):
        self.lock = threading.Lock()
        self.left = 0

    def set(self, count):
        with self.lock:
            self.left = count

    def piece(self):
        """How much the next read takes, and whether to pause after it."""
        with self.lock:
            if self.left <= 0:
                return 4096, False
            return min(self.PIECE, self.left), True

    def took(self, count):
        with self.lock:
            self.left = max(0, self.left - count)


SLOW = Slow()


def echo(sock, name, bits_now=None, slow=None):
    total = 0
    while time.monotonic() < DEADLINE:
        size, pause = slow.piece() if slow else (4096, False)
        try:
            data = sock.recv(size)
        except OSError:
            break
        if not data:
            break
        if bits_now:
            bits = bits_now()
            if bits < 8:
                mask = (1 << bits) - 1
                data = bytes(b & mask for b in data)
        sock.sendall(data)
        total += len(data)
        if pause:
            slow.took(len(data))
            time.sleep(slow.PAUSE)
    log(f"{name}: {total} bytes echoed")


class Monitor:
    def __init__(self, sock):
        self.events = []
        self.file = sock.makefile("rw", encoding="utf-8", newline="\n")
        self.file.readline()  # greeting
        self.call("qmp_capabilities")

    def call(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "event" in reply:
                self.events.append(reply["event"])
                continue
            if "error" in reply:
                raise RuntimeError(reply["error"].get("desc", str(reply)))
            return reply.get("return")

    def wait_event(self, name, seconds):
        end = time.monotonic() + seconds
        while name not in self.events:
            if time.monotonic() > end:
                raise RuntimeError(f"no {name} event")
            # A harmless command lets events arrive in order with replies.
            self.call("query-status")
            time.sleep(0.02)
        self.events.remove(name)


# The virt board's window onto the PCI I/O space, and ttyS0's UART on it.
PCI_IO_WINDOW = 0x3EFF0000
UART0_ID = "uart0dev"
UART_LCR = 3


def line_control(monitor):
    """The line-control register of ttyS0's 16550 as the driver left it,
    read through the emulator (the trace's parameters cannot tell mark and
    space parity or 1.5 stop bits from odd, even and 2): "lcr 0xNN"."""
    base = None
    for bus in monitor.call("query-pci"):
        for device in bus.get("devices", []):
            if device.get("qdev_id") == UART0_ID:
                bars = [b for b in device.get("regions", []) if b.get("type") == "io"]
                base = bars[0]["address"] if bars else None
    if base is None:
        return "error no I/O region of ttyS0's UART"
    out = monitor.call("human-monitor-command", **{"command-line": "xp /1bx 0x%x" % (PCI_IO_WINDOW + base + UART_LCR)})
    m = re.search(r":\s*0x([0-9a-fA-F]+)", out or "")
    return "lcr 0x%02x" % int(m[1], 16) if m else "error no register in " + repr(out)


def control(sock, monitor):
    f = sock.makefile("rwb", buffering=0)
    while time.monotonic() < DEADLINE:
        line = f.readline()
        if not line:
            break
        request = line.strip().decode(errors="replace")
        try:
            if request == "unplug":
                monitor.call("device_del", id="converter")
                monitor.wait_event("DEVICE_DELETED", 10)
                answer = "unplugged"
            elif request == "plug":
                monitor.call("device_add", **CONVERTER)
                answer = "plugged"
            elif request == "registers":
                answer = REGISTERS.answer()
            elif request == "line-control":
                answer = line_control(monitor)
            elif request.startswith("slow "):
                SLOW.set(int(request.split()[1]))
                answer = request
            elif request == "":
                continue
            else:
                answer = f"error unknown request {request}"
        except (RuntimeError, OSError, ValueError) as e:
            answer = f"error {e}"
        log(f"{request}: {answer}")
        f.write((answer + "\n").encode())


def main():
    monitor = Monitor(connect("qmp.sock"))
    threads = [
        threading.Thread(target=echo, args=(connect("uart0.sock"), "ttyS0", REGISTERS.uart_bits, SLOW), daemon=True),
        threading.Thread(target=echo, args=(connect("usb.sock"), "ttyUSB0", REGISTERS.usb_bits), daemon=True),
        threading.Thread(target=control, args=(connect("uart1.sock"), monitor), daemon=True),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, DEADLINE - time.monotonic()))


if __name__ == "__main__":
    main()
