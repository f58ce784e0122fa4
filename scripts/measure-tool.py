#!/usr/bin/env python3
"""Times the tool beside socat in the same wiring, over pseudo-terminals:
one-way 1 MiB through `tqser cat`, request/response round trips through
`tqser cat` and through `tqser bridge --pty`. socat is optional.
usage: scripts/measure-tool.py [BUILD_DIR]   (default build/host)"""
import os, shutil, statistics, subprocess, sys, tempfile, threading, time, tty

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/host"
TQSER = os.path.join(BUILD, "tqser")
MIB = 1 << 20
TURNS = 1000
REQUEST = bytes([1, 3, 0, 0, 0, 10, 0xC5, 0xCD])  # a Modbus RTU read request


def line():
    """A pseudo-terminal pair standing in for a serial line: (master, slave path)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def definition(path):
    return path[len("/dev/"):] + ":230400,N,8,1"


def echo(master, stop):
    while not stop.is_set():
        try:
            data = os.read(master, 4096)
        except OSError:
            return
        os.write(master, data)


def read_exactly(fd, n):
    got = b""
    while len(got) < n:
        chunk = os.read(fd, n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def one_way(command):
    master, slave, path = line()
    data = os.urandom(MIB)
    start = time.monotonic()
    proc = subprocess.Popen(command(path), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    feeder = threading.Thread(target=lambda: (proc.stdin.write(data), proc.stdin.close()))
    feeder.start()
    got = read_exactly(master, MIB)
    took = time.monotonic() - start
    feeder.join()
    proc.wait()
    os.close(master)
    os.close(slave)
    assert got == data, "bytes lost"
    return took


def median_of(runs, measure):
    return statistics.median(measure() for _ in range(runs))


def round_trips(write, read):
    times = []
    for _ in range(TURNS):
        start = time.perf_counter()
        write(REQUEST)
        assert read(len(REQUEST)) == REQUEST
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def through_stdio(command):
    master, slave, path = line()
    stop = threading.Event()
    threading.Thread(target=echo, args=(master, stop), daemon=True).start()
    proc = subprocess.Popen(command(path), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            bufsize=0)
    time.sleep(0.5)
    ms = round_trips(lambda b: proc.stdin.write(b), lambda n: read_exactly(proc.stdout.fileno(), n))
    proc.terminate()
    proc.wait()
    stop.set()
    os.close(slave)
    return ms


def through_link(command):
    master, slave, path = line()
    stop = threading.Event()
    threading.Thread(target=echo, args=(master, stop), daemon=True).start()
    if command is None:
        link, proc = path, None
    else:
        link = os.path.join(tempfile.mkdtemp(), "ttyBRIDGE")
        proc = subprocess.Popen(command(path, link), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(link):
                break
            time.sleep(0.05)
        time.sleep(0.3)
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    ms = round_trips(lambda b: os.write(fd, b), lambda n: read_exactly(fd, n))
    os.close(fd)
    if proc:
        proc.terminate()
        proc.wait()
    stop.set()
    os.close(slave)
    return ms


def main():
    socat = shutil.which("socat")
    rows = []
    # The median of three runs: the first run of a program pays for cold caches.
    rows.append(("one-way 1 MiB, stdin to the line (s, median of 3)",
                 median_of(3, lambda: one_way(lambda p: [TQSER, "--quiet", "cat", definition(p), "--timeout", "0"])),
                 socat and median_of(3, lambda: one_way(lambda p: [socat, "-u", "STDIN", "FILE:%s,raw,b230400" % p]))))
    rows.append(("round trip through cat, 8-byte request (ms, median)",
                 through_stdio(lambda p: [TQSER, "--quiet", "cat", definition(p)]),
                 socat and through_stdio(lambda p: [socat, "STDIO", "FILE:%s,raw,echo=0,b230400" % p])))
    direct = through_link(None)
    rows.append(("round trip on the line itself (ms, median)", direct, direct))
    rows.append(("round trip through a pty link (ms, median)",
                 through_link(lambda p, l: [TQSER, "--quiet", "bridge", definition(p), "--pty", l]),
                 socat and through_link(lambda p, l: [socat, "PTY,link=%s,raw,echo=0" % l,
                                                      "FILE:%s,raw,echo=0,b230400" % p])))
    print("| measure | tqser | socat |\n| --- | ---: | ---: |")
    for name, ours, theirs in rows:
        print("| %s | %.3f | %s |" % (name, ours, "%.3f" % theirs if theirs else "-"))


main()
