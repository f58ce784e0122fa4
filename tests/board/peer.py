#!/usr/bin/env python3
"""The far ends of the board's lines, on the emulator's chardev sockets.

  peer.py RUNDIR SECONDS

RUNDIR holds the emulator's sockets: uart0.sock (ttyS0) and usb.sock (the
converter, ttyUSB0) are echoed byte for byte; uart1.sock (ttyS1) is the
control line on which the guest asks for the converter to be pulled out
("unplug") or put back ("plug"), done through the monitor socket qmp.sock.
Each request is answered with one line: "unplugged", "plugged" or
"error ...". Ends when the emulator closes the sockets or after SECONDS.
"""
import json
import os
import socket
import sys
import threading
import time

RUNDIR = sys.argv[1]
DEADLINE = time.monotonic() + float(sys.argv[2])
CONVERTER = {"driver": "usb-serial", "id": "converter", "chardev": "usb"}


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


def echo(sock, name):
    total = 0
    while time.monotonic() < DEADLINE:
        try:
            data = sock.recv(4096)
        except OSError:
            break
        if not data:
            break
        sock.sendall(data)
        total += len(data)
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
        threading.Thread(target=echo, args=(connect("uart0.sock"), "ttyS0"), daemon=True),
        threading.Thread(target=echo, args=(connect("usb.sock"), "ttyUSB0"), daemon=True),
        threading.Thread(target=control, args=(connect("uart1.sock"), monitor), daemon=True),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, DEADLINE - time.monotonic()))


if __name__ == "__main__":
    main()
