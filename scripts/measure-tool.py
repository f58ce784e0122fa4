#!/usr/bin/env python3
"""Times the tool beside socat in the same wiring, over pseudo-terminals:
one-way 1 MiB through `tqser cat` each way, request/response round trips
through `tqser cat` and through `tqser bridge --pty`, and the CPU time a
bridge spends on 4 MiB echoed through it for a TCP client; the same
bridge over TLS beside `socat openssl-listen` (throughput, CPU per MiB, the
round trip TLS adds), with certificates openssl makes here. socat is
optional.
usage: scripts/measure-tool.py [BUILD_DIR]   (default build/host)"""
import os, shutil, signal, socket, ssl, statistics, subprocess, sys, tempfile, threading, time, tty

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


def connect_soon(port, wrap=None):
    """A client of the program's port on loopback, once it listens (None
    after 5 s); `wrap` makes it a TLS client."""
    for _ in range(100):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            return wrap(sock) if wrap else sock
        except OSError:
            time.sleep(0.05)
    return None


class Tls:
    """A server certificate for 127.0.0.1 and a client that trusts it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="measure-tls-")
        self.cert, self.key = os.path.join(self.dir, "server.crt"), os.path.join(self.dir, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.context = ssl.create_default_context(cafile=self.cert)

    def wrap(self, sock):
        return self.context.wrap_socket(sock, server_hostname="127.0.0.1")

    def ours(self, path, port):
        return [TQSER, "--quiet", "bridge", definition(path), "--listen", "127.0.0.1:%d" % port,
                "--tls-cert", self.cert, "--tls-key", self.key]

    def socats(self, socat):
        return lambda path, port: [socat, "OPENSSL-LISTEN:%d,bind=127.0.0.1,reuseaddr,verify=0,cert=%s,key=%s"
                                   % (port, self.cert, self.key), "FILE:%s,raw,echo=0,b230400" % path]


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


def bridge_bulk(command, size=8 * MIB, wrap=None):
    """A bridge handing `size` bytes written to the line's far end to a TCP
    client (TLS with `wrap`): (CPU milliseconds per MiB, TCP segments per
    MiB, MiB per second)."""
    master, slave, path = line()
    port = free_port()
    proc = subprocess.Popen(command(path, port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = connect_soon(port, wrap)
    time.sleep(0.3)
    before = segments_out(port) or 0
    feeder = threading.Thread(target=write_all, args=(master, os.urandom(size)))
    start = time.monotonic()
    feeder.start()
    got = 0
    while got < size:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    took = time.monotonic() - start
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
    per_mib = (segments - before) / (size / MIB) if segments is not None else float("nan")
    return cpu, per_mib, size / MIB / took


def client_round_trip(command, wrap=None):
    """Round trips of a (TLS) client of a bridge whose line echoes (ms, median)."""
    master, slave, path = line()
    stop = threading.Event()
    threading.Thread(target=echo, args=(master, stop), daemon=True).start()
    port = free_port()
    proc = subprocess.Popen(command(path, port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = connect_soon(port, wrap)

    def read(n):
        got = b""
        while len(got) < n:
            chunk = sock.recv(n - len(got))
            if not chunk:
                break
            got += chunk
        return got

    ms = round_trips(sock.sendall, read)
    sock.close()
    proc.terminate()
    proc.wait()
    stop.set()
    os.close(slave)
    return ms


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


def tls_rows(socat):
    """The bridge over TLS beside socat's OPENSSL-LISTEN on the same line."""
    tls = Tls()
    theirs_of = socat and tls.socats(socat)
    ours = [bridge_bulk(tls.ours, wrap=tls.wrap) for _ in range(3)]
    theirs = socat and [bridge_bulk(theirs_of, wrap=tls.wrap) for _ in range(3)]
    plain = client_round_trip(lambda p, port: [TQSER, "--quiet", "bridge", definition(p), "--listen",
                                               "127.0.0.1:%d" % port])
    plain_socat = socat and client_round_trip(lambda p, port: [socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                                                               "FILE:%s,raw,echo=0,b230400" % p])
    over_tls = client_round_trip(tls.ours, tls.wrap)
    over_tls_socat = socat and client_round_trip(theirs_of, tls.wrap)
    shutil.rmtree(tls.dir, ignore_errors=True)
    return [("TLS: the line to a TLS client in bulk (MiB/s, median of 3)",
             statistics.median(r for _, _, r in ours), socat and statistics.median(r for _, _, r in theirs)),
            ("TLS: bridge CPU per MiB, the line to a TLS client in bulk (ms, median of 3)",
             statistics.median(c for c, _, _ in ours), socat and statistics.median(c for c, _, _ in theirs)),
            ("round trip of a TCP client, the line echoing (ms, median)", plain, plain_socat),
            ("round trip of a TLS client, the line echoing (ms, median)", over_tls, over_tls_socat),
            ("round trip TLS adds (ms)", over_tls - plain, socat and over_tls_socat - plain_socat)]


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
                 statistics.median(c for c, _, _ in ours), socat and statistics.median(c for c, _, _ in theirs)))
    rows.append(("TCP segments per MiB, the line to a TCP client in bulk (median of 3)",
                 statistics.median(n for _, n, _ in ours), socat and statistics.median(n for _, n, _ in theirs)))
    if shutil.which("openssl"):
        rows += tls_rows(socat)
    print("| measure | tqser | socat |\n| --- | ---: | ---: |")
    for name, ours, theirs in rows:
        print("| %s | %.3f | %s |" % (name, ours, "%.3f" % theirs if theirs else "-"))


main()
