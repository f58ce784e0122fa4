#!/usr/bin/env python3
"""Times `tqser serve` beside ser2net serving the same lines from its YAML
file, each line a pseudo-terminal whose far end echoes, each with one TCP
client: the round trip of an 8-byte request on every line (median, beside
one `tqser bridge`), 1 MiB through every line (CPU seconds per MiB, RSS),
and the idle wake-ups per second of serve (voluntary context switches).
The module tells pseudo-terminals apart by their number's last digit: ten
lines at most. ser2net is optional.
usage: scripts/measure-serve.py [BUILD_DIR] [--quick]   (default build/host)"""
import os, shutil, socket, statistics, subprocess, sys, tempfile, threading, time, tty

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
QUICK = "--quick" in sys.argv
BUILD = ARGS[0] if ARGS else "build/host"
TQSER = os.path.join(BUILD, "tqser")
TURNS = 100 if QUICK else 1000
VOLUME = (64 << 10) if QUICK else (1 << 20)
REQUEST = bytes([1, 3, 0, 0, 0, 10, 0xC5, 0xCD])  # a Modbus RTU read request


def distinct_ptys(count):
    """`count` pseudo-terminals whose numbers end in different digits."""
    kept, spare, digits = [], [], set()
    for _ in range(100):
        if len(kept) == count:
            break
        master, slave = os.openpty()
        tty.setraw(slave)
        tty.setraw(master)
        name = os.ttyname(slave)
        (kept if name[-1] not in digits else spare).append((master, slave, name))
        digits.add(name[-1])
    for master, slave, _ in spare:
        os.close(master)
        os.close(slave)
    return kept


def echo(master, stop):
    while not stop.is_set():
        try:
            os.write(master, os.read(master, 65536))
        except OSError:
            return


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port):
    for _ in range(100):
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=5)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return conn
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def receive(conn, n):
    got = b""
    while len(got) < n:
        chunk = conn.recv(n - len(got))
        if not chunk:
            raise RuntimeError("connection closed")
        got += chunk
    return got


def round_trip_ms(conn):
    times = []
    for _ in range(TURNS):
        start = time.perf_counter()
        conn.sendall(REQUEST)
        receive(conn, len(REQUEST))
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def volume(conns):
    """VOLUME bytes through every connection at once, each read back."""
    block = bytes(range(256)) * 16
    def one(conn):
        sent = 0
        while sent < VOLUME:
            conn.sendall(block)
            receive(conn, len(block))
            sent += len(block)
    threads = [threading.Thread(target=one, args=(c,)) for c in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def cpu_s(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status(pid, key):
    for row in open("/proc/%d/status" % pid):
        if row.startswith(key + ":"):
            return int(row.split()[1])
    return 0


def wakeups_per_s(pid, seconds):
    before = status(pid, "voluntary_ctxt_switches")
    time.sleep(seconds)
    return (status(pid, "voluntary_ctxt_switches") - before) / seconds


def measure(command, ports, idle):
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conns = [connect(p) for p in ports]
        for c in conns:
            c.sendall(REQUEST)
            receive(c, len(REQUEST))
        time.sleep(0.3)
        wake = wakeups_per_s(proc.pid, 1 if QUICK else 3) if idle else None
        trips = [round_trip_ms(c) for c in conns]
        cpu = cpu_s(proc.pid)
        volume(conns)
        cpu_per_mib = (cpu_s(proc.pid) - cpu) / (VOLUME * len(conns) / (1 << 20))
        rss = status(proc.pid, "VmRSS")
        for c in conns:
            c.close()
        return {"trip": statistics.median(trips), "worst": max(trips), "cpu": cpu_per_mib, "rss": rss, "wake": wake}
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    ptys = distinct_ptys(10)
    stop = threading.Event()
    for master, _, _ in ptys:
        threading.Thread(target=echo, args=(master, stop), daemon=True).start()
    ports = [free_port() for _ in ptys]
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "tqser.conf")
        with open(conf, "w") as f:
            for (_, _, name), port in zip(ptys, ports):
                f.write("%s:115200,N,8,1 --listen %d\n" % (name[len("/dev/"):], port))
        rows = {"serve": measure([TQSER, "serve", conf, "--quiet"], ports, True)}
        name = ptys[0][2][len("/dev/"):]
        rows["bridge"] = measure([TQSER, "bridge", name + ":115200,N,8,1", "--listen", str(ports[0]), "--quiet"],
                                 ports[:1], False)
        ser2net = shutil.which("ser2net") or (os.path.exists("/usr/sbin/ser2net") and "/usr/sbin/ser2net")
        if ser2net:
            yaml = os.path.join(tmp, "ser2net.yaml")
            with open(yaml, "w") as f:
                for i, ((_, _, dev), port) in enumerate(zip(ptys, ports)):
                    f.write("connection: &line%d\n  accepter: tcp,127.0.0.1,%d\n"
                            "  connector: serialdev,%s,115200n81,local\n  options:\n    kickolduser: true\n\n"
                            % (i, port, dev))
            rows["ser2net"] = measure([ser2net, "-n", "-d", "-c", yaml, "-P", os.path.join(tmp, "pid")], ports, True)
    stop.set()
    print("%d lines, each with a client; %d round trips of %d bytes a line, %d KiB through each line"
          % (len(ptys), TURNS, len(REQUEST), VOLUME >> 10))
    print("| program | round trip, median of lines | slowest line | CPU s per MiB | RSS | idle wake-ups/s |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for key, r in rows.items():
        print("| %s | %.3f ms | %.3f ms | %.3f | %d KiB | %s |" % (key, r["trip"], r["worst"], r["cpu"], r["rss"],
                                                              "-" if r["wake"] is None else "%.1f" % r["wake"]))
    ratio = rows["serve"]["worst"] / rows["bridge"]["trip"]
    print("serve's slowest line / one bridge: %.3fx" % ratio)


if __name__ == "__main__":
    main()
