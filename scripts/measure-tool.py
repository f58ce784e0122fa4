#!/usr/bin/env python3
"""Times the tool beside socat in the same wiring, over pseudo-terminals:
one-way 1 MiB through `tqser cat` each way, request/response round trips
through `tqser cat` and through `tqser bridge --pty`, and the CPU time a
bridge spends on 4 MiB echoed through it for a TCP client. socat is
optional.
usage: scripts/measure-tool.py [BUILD_DIR]   (default build/host)"""
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time, tty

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


def line_to_stdout(command):
    """1 MiB written to the line's far end, read from the program's output."""
    master, slave, path = line()
    data = os.urandom(MIB)
    proc = subprocess.Popen(command(path), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    time.sleep(0.3)
    start = time.monotonic()
    feeder = threading.Thread(target=write_all, args=(master, data))
    feeder.start()
    got = read_exactly(proc.stdout.fileno(), MIB)
    took = time.monotonic() - start
    feeder.join()
    proc.terminate()
    proc.wait()
    os.close(master)
    os.close(slave)
    assert got == data, "bytes lost"
    return took


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_soon(port):
    """A client of the program's port on loopback, once it listens (None after 5 s)."""
    for _ in range(100):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            time.sleep(0.05)
    return None


def bridge_cpu(command, size=4 * MIB):
    """CPU milliseconds per MiB of a bridge that a TCP client on loopback
    sends `size` bytes through, echoed by the line's far end and read back."""
    master, slave, path = line()
    stop = threading.Event()
    threading.Thread(target=echo, args=(master, stop), daemon=True).start()
    port = free_port()
    proc = subprocess.Popen(command(path, port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = connect_soon(port)
    # A piece at a time, each echoed before the next: socat writes the
    # line blocking, and with more in flight it and the echo would wait
    # on each other.
    piece = os.urandom(1024)
    got = 0
    for _ in range(size // len(piece)):
        sock.sendall(piece)
        back = 0
        while back < len(piece):
            chunk = sock.recv(65536)
            if not chunk:
                break
            back += len(chunk)
        got += back
    sock.close()
    proc.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    stop.set()
    os.close(slave)
    assert got == size, "bytes lost"
    return (usage.ru_utime + usage.ru_stime) / (size / MIB) * 1000


def segments_out(port):
    """TCP segments sent so far by the server end of the one connection on `port`."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    for word in out.split():
        if word.startswith("segs_out:"):
            return int(word.split(":")[1])
    return None


def bridge_bulk(command, size=8 * MIB):
    """A bridge handing `size` bytes written to the line's far end to a TCP
    client: (CPU milliseconds per MiB, TCP segments per MiB)."""
    master, slave, path = line()
    port = free_port()
    proc = subprocess.Popen(command(path, port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = connect_soon(port)
    time.sleep(0.3)
    before = segments_out(port) or 0
    feeder = threading.Thread(target=write_all, args=(master, os.urandom(size)))
    feeder.start()
    got = 0
    while got < size:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    feeder.join()
    segments = segments_out(port)
    sock.close()
    proc.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    os.close(master)
    os.close(slave)
    assert got == size, "bytes lost"
    cpu = (usage.ru_utime + usage.ru_stime) / (size / MIB) * 1000
    return cpu, (segments - before) / (size / MIB) if segments is not None else float("nan")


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
    rows.append(("one-way 1 MiB, the line to stdout (s, median of 3)",
                 median_of(3, lambda: line_to_stdout(lambda p: [TQSER, "--quiet", "cat", definition(p)])),
                 socat and median_of(3, lambda: line_to_stdout(lambda p: [socat, "-u", "FILE:%s,raw,echo=0,b230400" % p,
                                                                          "STDOUT"]))))
    rows.append(("round trip through cat, 8-byte request (ms, median)",
                 through_stdio(lambda p: [TQSER, "--quiet", "cat", definition(p)]),
                 socat and through_stdio(lambda p: [socat, "STDIO", "FILE:%s,raw,echo=0,b230400" % p])))
    direct = through_link(None)
    rows.append(("round trip on the line itself (ms, median)", direct, direct))
    rows.append(("round trip through a pty link (ms, median)",
                 through_link(lambda p, l: [TQSER, "--quiet", "bridge", definition(p), "--pty", l]),
                 socat and through_link(lambda p, l: [socat, "PTY,link=%s,raw,echo=0" % l,
                                                      "FILE:%s,raw,echo=0,b230400" % p])))
    rows.append(("bridge CPU per MiB, TCP client echoed by the line (ms, median of 3)",
                 median_of(3, lambda: bridge_cpu(lambda p, port: [TQSER, "--quiet", "bridge", definition(p), "--listen",
                                                                  "127.0.0.1:%d" % port])),
                 socat and median_of(3, lambda: bridge_cpu(lambda p, port: [
                     socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port, "FILE:%s,raw,echo=0,b230400" % p]))))
    ours = [bridge_bulk(lambda p, port: [TQSER, "--quiet", "bridge", definition(p), "--listen",
                                         "127.0.0.1:%d" % port]) for _ in range(3)]
    theirs = socat and [bridge_bulk(lambda p, port: [socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                                                     "FILE:%s,raw,echo=0,b230400" % p]) for _ in range(3)]
    rows.append(("bridge CPU per MiB, the line to a TCP client in bulk (ms, median of 3)",
                 statistics.median(c for c, _ in ours), socat and statistics.median(c for c, _ in theirs)))
    rows.append(("TCP segments per MiB, the line to a TCP client in bulk (median of 3)",
                 statistics.median(n for _, n in ours), socat and statistics.median(n for _, n in theirs)))
    print("| measure | tqser | socat |\n| --- | ---: | ---: |")
    for name, ours, theirs in rows:
        print("| %s | %.3f | %s |" % (name, ours, "%.3f" % theirs if theirs else "-"))


main()
