#!/usr/bin/env python3
"""Times `tqser serve` beside one `tqser bridge` and beside ser2net serving
the same lines from its YAML file. Each line is a pseudo-terminal whose far
end echoes, each with one TCP client on loopback.

As root, in a private mount and network namespace of its own: 30 lines, ten
of each serial family the module tells apart (/dev/ttyS0-9, /dev/ESL0-9,
/dev/ttyUSB0-9), each the character node of a pseudo-terminal slave the
script opened, bind-mounted onto the name on a tmpfs over /dev. Elsewhere
(not root, or no namespace): ten pseudo-terminals named pts/N whose numbers
end in different digits, the most one manager tells apart by name alone.

Measured: the round trip of an 8-byte request on every line in turn (median
over the turns; the median of the lines and the slowest line), each turn
beside one of a `tqser bridge` serving a line of its own in the same
moment, so that the ratio slowest line / one bridge sees the same machine
(and the median of every line's ratio, which the noise of one line moves
less);
the idle wake-ups per second (voluntary context switches of all threads)
with every client connected; the CPU seconds per MiB and the largest RSS
while data goes through every line at once. ser2net is optional. Then the
same serve with --http: its idle wake-ups with no browser connected (after
one scrape of /metrics), and the round trip of a console's WebSocket (a
client of the console as a browser is one: python3-websocket, optional)
beside a TCP client of another line of the same serve.
usage: scripts/measure-serve.py [BUILD_DIR] [--quick]   (default build/host)"""
import fcntl, os, shutil, socket, statistics, struct, subprocess, sys, tempfile, threading, time, tty

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
QUICK = "--quick" in sys.argv
BUILD = ARGS[0] if ARGS else "build/host"
TQSER = os.path.abspath(os.path.join(BUILD, "tqser"))
TURNS = 50 if QUICK else 500                  # round trips a line
LINE_BUDGET_S = 3 if QUICK else 20            # at most this long for one line's turns
VOLUME = (64 << 10) if QUICK else (1 << 20)   # bytes through each line at once
VOLUME_BUDGET_S = 30 if QUICK else 120
IDLE_S = 1 if QUICK else 3
REQUEST = bytes([1, 3, 0, 0, 0, 10, 0xC5, 0xCD])  # a Modbus RTU read request
INSIDE = "TQSER_MEASURE_SERVE_NS"                 # set in the namespace's run
FAMILIES = ("ttyS", "ESL", "ttyUSB")              # plain, RS-485, USB
BRIDGE_NODE = "ttyAMA0"                           # the bridge's own line


def ser2net_path():
    return shutil.which("ser2net") or ("/usr/sbin/ser2net" if os.path.exists("/usr/sbin/ser2net") else None)


# --- the namespace: a tmpfs over /dev with the nodes the programs need ---------------------------

def run(*command):
    """Output to pipes: /dev/null may be missing while /dev is being made."""
    return subprocess.run(command, capture_output=True)


def must(*command):
    done = run(*command)
    if done.returncode:
        raise OSError("%s: %s" % (" ".join(command), done.stderr.decode(errors="replace").strip()))


def loopback_up():
    """`ip link set lo up` without iproute2 (SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP), and
    a documentation address (192.0.2.1) beside 127.0.0.1 (SIOCSIFADDR on lo:1): ser2net looks
    its accepter's 127.0.0.1 up with AI_ADDRCONFIG, which finds no IPv4 where loopback's is
    the only address, and refuses the port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, req)[:18])[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))
        address = struct.pack("=H2s4s8s", socket.AF_INET, b"", socket.inet_aton("192.0.2.1"), b"")
        fcntl.ioctl(s, 0x8916, struct.pack("16s16s", b"lo:1", address))


def private_dev():
    """Covers /dev (in this mount namespace only) with a tmpfs holding null, zero, random,
    urandom, tty and the pseudo-terminals of the old /dev/pts; ptmx is pts/ptmx, so that
    new pairs come from that instance. /run/lock (ser2net's UUCP locks) gets a tmpfs too."""
    old = tempfile.mkdtemp(prefix="tqser-measure-dev-")
    try:
        must("mount", "--rbind", "/dev", old)
        must("mount", "-t", "tmpfs", "-o", "mode=755,size=1m", "tqser-measure", "/dev")
        for name in ("null", "zero", "random", "urandom", "tty"):
            open("/dev/" + name, "w").close()
            must("mount", "--bind", os.path.join(old, name), "/dev/" + name)
        os.mkdir("/dev/pts")
        must("mount", "--bind", os.path.join(old, "pts"), "/dev/pts")
        os.symlink("pts/ptmx", "/dev/ptmx")
    finally:
        run("umount", "-l", old)
        os.rmdir(old)
    if os.path.isdir("/run/lock"):
        must("mount", "-t", "tmpfs", "-o", "mode=1777,size=1m", "tqser-measure-lock", "/run/lock")


def raw_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    return master, slave, os.ttyname(slave)


def node_lines():
    """Ten lines of each family, /dev/NAME<digit>, and the bridge's line: each a pseudo-terminal
    slave bound onto the name. (A node made with mknod for the slave's number does not open:
    the kernel opens a slave only through its own devpts instance, EIO otherwise.)
    Each: (master, slave, node, name as a definition takes it)."""
    lines = []
    for family in FAMILIES:
        for digit in range(10):
            lines.append(family + str(digit))
    made = []
    for name in lines + [BRIDGE_NODE]:
        master, slave, path = raw_pty()
        node = "/dev/" + name
        open(node, "w").close()
        must("mount", "--bind", path, node)
        if os.stat(node).st_rdev != os.stat(path).st_rdev:
            raise OSError("%s is not the node of %s" % (node, path))
        made.append((master, slave, node, name))
    return made[:-1], made[-1]


def distinct_ptys(count):
    """`count` pseudo-terminals whose numbers end in different digits, and one more."""
    kept, spare, digits, extra = [], [], set(), None
    for _ in range(100):
        if len(kept) == count and extra:
            break
        master, slave, path = raw_pty()
        line = (master, slave, path, path[len("/dev/"):])
        if path[-1] not in digits and len(kept) < count:
            kept.append(line)
            digits.add(path[-1])
        elif extra is None:
            extra = line
        else:
            spare.append(line)
    for master, slave, _, _ in spare:
        os.close(master)
        os.close(slave)
    return kept, extra


# --- traffic ------------------------------------------------------------------------------------

def echo(master):
    while True:
        try:
            data = os.read(master, 65536)
            while data:
                data = data[os.write(master, data):]
        except OSError:
            return


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port):
    for _ in range(200):
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=5)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return conn
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)


def receive(conn, n):
    got = b""
    while len(got) < n:
        chunk = conn.recv(n - len(got))
        if not chunk:
            raise RuntimeError("connection closed")
        got += chunk
    return got


def turn(conn):
    start = time.perf_counter()
    conn.sendall(REQUEST)
    if receive(conn, len(REQUEST)) != REQUEST:
        raise RuntimeError("the echo came back changed")
    return time.perf_counter() - start


def round_trips(conn, beside):
    """TURNS round trips on `conn`, each next to one on `beside` (the order swapping every
    turn), within LINE_BUDGET_S: the two medians in ms."""
    mine, theirs = [], []
    deadline = time.monotonic() + LINE_BUDGET_S
    for k in range(TURNS):
        if time.monotonic() > deadline:
            break
        if k % 2:
            theirs.append(turn(beside))
            mine.append(turn(conn))
        else:
            mine.append(turn(conn))
            theirs.append(turn(beside))
    return statistics.median(mine) * 1000, statistics.median(theirs) * 1000, len(mine)


def cpu_s(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status(path, key):
    try:
        for row in open(path):
            if row.startswith(key + ":"):
                return int(row.split()[1])
    except OSError:  # a thread that ended meanwhile
        pass
    return 0


def switches(pid):
    """Voluntary context switches of every thread: each is a sleep that something woke."""
    tasks = os.listdir("/proc/%d/task" % pid)
    return sum(status("/proc/%d/task/%s/status" % (pid, t), "voluntary_ctxt_switches") for t in tasks)


def wakeups_per_s(pids, seconds):
    before = [switches(p) for p in pids]
    time.sleep(seconds)
    return [(switches(p) - b) / seconds for p, b in zip(pids, before)]


def volume(pid, conns, each=VOLUME):
    """`each` bytes through every connection at once, each block read back before the next:
    CPU s per MiB (one way) and the largest RSS (KiB) seen meanwhile."""
    block = bytes(range(256)) * 16
    moved = [0] * len(conns)
    deadline = time.monotonic() + VOLUME_BUDGET_S
    def one(i, conn):
        while moved[i] < each and time.monotonic() < deadline:
            conn.sendall(block)
            receive(conn, len(block))
            moved[i] += len(block)
    threads = [threading.Thread(target=one, args=(i, c)) for i, c in enumerate(conns)]
    cpu = cpu_s(pid)
    rss = status("/proc/%d/status" % pid, "VmRSS")
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        rss = max(rss, status("/proc/%d/status" % pid, "VmRSS"))
        time.sleep(0.02)
    for t in threads:
        t.join()
    return (cpu_s(pid) - cpu) / (sum(moved) / (1 << 20)), rss


class Program:
    """A server under test, its standard error kept for the case that it fails."""
    def __init__(self, command, tmp, label):
        self.log = open(os.path.join(tmp, label + ".log"), "w+")
        self.label = label
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)

    def clients(self, ports):
        try:
            conns = [connect(p) for p in ports]
            for c in conns:
                turn(c)
            return conns
        except (OSError, RuntimeError) as e:
            self.log.seek(0)
            raise RuntimeError("%s: %s\n%s" % (self.label, e, self.log.read()[-2000:]))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Console:
    """A line's console over its WebSocket, read and written as a socket."""
    def __init__(self, port, name):
        import urllib.parse
        import websocket
        origin = "http://127.0.0.1:%d" % port
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/ws/console/%s" % (port, urllib.parse.quote(name, safe="")),
                                              origin=origin, timeout=5)
        self.ws.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ws.recv()  # what the line is, first
        self.held = b""

    def sendall(self, data):
        self.ws.send_binary(data)

    def recv(self, n):
        while not self.held:
            self.held = self.ws.recv()
        got, self.held = self.held[:n], self.held[n:]
        return got

    def close(self):
        self.ws.close()


def measure_web(conf, lines, ports, tmp):
    """serve --http: idle wake-ups with no browser, a console's round trip beside a TCP client's."""
    import urllib.request
    http = free_port()
    program = Program([TQSER, "serve", conf, "--http", "127.0.0.1:%d" % http], tmp, "serve-http")
    try:
        tcp = program.clients(ports[1:2])[0]
        urllib.request.urlopen("http://127.0.0.1:%d/metrics" % http, timeout=5).read()
        time.sleep(0.3)
        wake = wakeups_per_s([program.proc.pid], IDLE_S)[0]
        try:
            console = Console(http, conf + ":1")
        except ImportError:
            return {"wake": wake}
        turn(console)
        web, theirs, _ = round_trips(console, tcp)
        console.close()
        tcp.close()
    finally:
        program.stop()
    return {"wake": wake, "web": web, "tcp": theirs}


def measure(program, lines, ports, bridge, bridge_conn):
    """One server with every line's client: idle wake-ups (and the bridge's), round trips
    beside the bridge's, then data through every line at once."""
    try:
        conns = program.clients(ports)
        time.sleep(0.3)
        wake, bridge_wake = wakeups_per_s([program.proc.pid, bridge.proc.pid], IDLE_S)
        trips = []
        for (_, _, _, name), conn in zip(lines, conns):
            trips.append((name,) + round_trips(conn, bridge_conn))
        cpu, rss = volume(program.proc.pid, conns)
        for c in conns:
            c.close()
    finally:
        program.stop()
    slowest = max(trips, key=lambda t: t[1])
    return {"lines": len(lines), "trip": statistics.median(t[1] for t in trips), "slowest": slowest,
            "ratio": slowest[1] / slowest[2], "ratios": statistics.median(t[1] / t[2] for t in trips),
            "bridge": statistics.median(t[2] for t in trips),
            "turns": min(t[3] for t in trips), "cpu": cpu, "rss": rss, "wake": wake, "bridge_wake": bridge_wake}


def ser2net_yaml(path, lines, ports):
    """The file as ser2net's users write it for a raw TCP port (the packaged example's
    form, less its banner and Telnet option, which a raw client would read as data)."""
    with open(path, "w") as f:
        f.write("%YAML 1.1\n---\n")
        for (_, _, node, name), port in zip(lines, ports):
            f.write("connection: &%s\n"
                    "    accepter: tcp,127.0.0.1,%d\n"
                    "    enable: on\n"
                    "    options:\n"
                    "      kickolduser: true\n"
                    "    connector: serialdev,\n"
                    "              %s,\n"
                    "              115200n81,local\n" % (name.replace("/", "_"), port, node))


def check_identifiers(defs):
    """The module must tell the lines apart: `tqser id` lists definitions that share one."""
    out = subprocess.run([TQSER, "id", "--quiet"] + defs, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, check=True).stdout
    shared = [row for row in out.splitlines() if row.startswith("same identifier")]
    if shared:
        raise SystemExit("measure-serve: the module does not tell these lines apart:\n" + "\n".join(shared))


def main(form, lines, bridge_line):
    for master, _, _, _ in lines + [bridge_line]:
        threading.Thread(target=echo, args=(master,), daemon=True).start()
    ports = [free_port() for _ in lines]
    bridge_port = free_port()
    defs = ["%s:115200,N,8,1" % name for _, _, _, name in lines]
    check_identifiers(defs)
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "tqser.conf")
        with open(conf, "w") as f:
            for d, port in zip(defs, ports):
                f.write("%s --listen 127.0.0.1:%d\n" % (d, port))
        bridge = Program([TQSER, "bridge", bridge_line[3] + ":115200,N,8,1", "--listen", "127.0.0.1:%d" % bridge_port],
                         tmp, "bridge")
        try:
            bridge_conn = bridge.clients([bridge_port])[0]
            rows["serve"] = measure(Program([TQSER, "serve", conf], tmp, "serve"), lines, ports, bridge, bridge_conn)
            ser2net = ser2net_path()
            if ser2net:
                yaml = os.path.join(tmp, "ser2net.yaml")
                ser2net_yaml(yaml, lines, ports)
                # As the packaged unit runs it: in the foreground, the file, a pid file.
                command = [ser2net, "-n", "-c", yaml, "-P", os.path.join(tmp, "ser2net.pid")]
                rows["ser2net"] = measure(Program(command, tmp, "ser2net"), lines, ports, bridge, bridge_conn)
            cpu, rss = volume(bridge.proc.pid, [bridge_conn], len(lines) * VOLUME)
            bridge_conn.close()
            web = measure_web(conf, lines, ports, tmp)
        finally:
            bridge.stop()
    serve = rows["serve"]
    print("measure-serve: %s" % form)
    print("%d lines in one serve, each with a client; %d round trips of %d bytes a line, each beside one of a"
          " bridge on a line of its own; %d KiB through each line at once; idle over %d s"
          % (len(lines), serve["turns"], len(REQUEST), VOLUME >> 10, IDLE_S))
    print("| program | lines | round trip, median of lines | slowest line | slowest / one bridge"
          " | median of line / bridge | CPU s per MiB | RSS (largest) | idle wake-ups/s |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for key, r in rows.items():
        print("| %s | %d | %.3f ms | %.3f ms (%s) | %.2fx | %.2fx | %.3f | %.1f MiB | %.1f |"
              % (key, r["lines"], r["trip"], r["slowest"][1], r["slowest"][0], r["ratio"], r["ratios"], r["cpu"],
                 r["rss"] / 1024, r["wake"]))
    print("| one bridge | 1 | %.3f ms | | | | %.3f | %.1f MiB | %.1f |"
          % (serve["bridge"], cpu, rss / 1024, serve["bridge_wake"]))
    if "ser2net" not in rows:
        print("(ser2net is not installed: its row is left out)")
    print("serve --http: %.1f idle wake-ups/s with no browser connected" % web["wake"])
    if "web" in web:
        print("a console's round trip over its WebSocket %.3f ms, a TCP client's beside it %.3f ms (%.2fx)"
              % (web["web"], web["tcp"], web["web"] / web["tcp"]))
    else:
        print("(python3-websocket is not installed: the console's round trip is left out)")


def fallback(reason):
    lines, extra = distinct_ptys(10)
    main("ten pseudo-terminals named pts/N (%s)" % reason, lines, extra)


def entry():
    if not os.path.exists(TQSER):
        raise SystemExit("measure-serve: no %s (build first: cmake --build --preset host)" % TQSER)
    if os.environ.get(INSIDE):
        loopback_up()  # without it nothing can be measured here: let its error show
        try:
            private_dev()
            lines, bridge_line = node_lines()
        except OSError as e:
            run("umount", "-l", "/dev")
            return fallback("a private /dev did not work: %s" % e)
        return main("30 lines, ten of each family (%s), pseudo-terminal slaves bound onto the names on a private /dev;"
                    " loopback of a network namespace of its own" % ", ".join(f + "0-9" for f in FAMILIES),
                    lines, bridge_line)
    unshare = ["unshare", "--mount", "--propagation", "private", "--net"]
    if os.geteuid() != 0:
        return fallback("not root: no private /dev for nodes of the three families")
    if not shutil.which("unshare") or subprocess.run(unshare + ["true"], stderr=subprocess.DEVNULL).returncode:
        return fallback("no private mount and network namespace")
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.run(unshare + ["--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                            env=env).returncode)


if __name__ == "__main__":
    entry()
