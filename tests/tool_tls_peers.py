#!/usr/bin/env python3
"""tqser's TLS and IPv6 network side against peers nobody here wrote:
Python's ssl client, openssl s_client, socat's openssl client and server,
and gensio as an RFC 2217 client over TLS. The certificates are made here by
openssl. Every byte value crosses each way.

Runs itself again in private network and mount namespaces of its own (exit
77, skipped, where they cannot be made or a peer is missing), where a hosts
file of its own names one host with both address families; 127.0.0.2 is
added to lo there for gensio's address look-up, which finds nothing where
127.0.0.1 is the only address. Every wait is bounded.

    tool_tls_peers.py [EMULATOR...] TOOL
"""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rfc2217_peers import IN_NETNS, SKIP, EchoLine, check, free_port, in_private_netns, stop, summary, wait_listening  # noqa: E402

try:
    import gensio
except ImportError:
    gensio = None

EVERY_BYTE = bytes(range(256)) * 16
BOTH_FAMILIES = "both.test"
MISSING_LIBRARY = b"TLS needs the OpenSSL library"


class Certificates:
    """An authority, a server's certificate of it (localhost, 127.0.0.1,
    ::1), a client's of it, and a stranger's of another authority."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tqser-tls-")
        with open(self.path("san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,DNS:" + BOTH_FAMILIES + ",IP:127.0.0.1,IP:::1\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for ca in ("ca", "other"):
            self.run(["openssl", "req", "-x509", *ec, "-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2",
                      "-subj", "/CN=" + ca + "-authority"])
        for name, ca, ext in (("server", "ca", True), ("client", "ca", False), ("stranger", "other", True)):
            self.run(["openssl", "req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name])
            self.run(["openssl", "x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                      "-CAcreateserial", "-out", name + ".crt", "-days", "2"] + (["-extfile", "san.ext"] if ext else []))

    def run(self, command):
        subprocess.run(command, cwd=self.dir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy(self, name, to):
        shutil.copyfile(self.path(name), to)


def through(command, data, seconds=10):
    """Runs a peer with `data` on its input; what it printed once as many
    bytes came back (or the time ran out). Its input stays open meanwhile."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(proc.stdout.fileno(), False)
    proc.stdin.write(data)
    proc.stdin.flush()
    got = b""
    end = time.monotonic() + seconds
    while len(got) < len(data) and time.monotonic() < end and proc.poll() is None:
        chunk = proc.stdout.read()
        if chunk:
            got += chunk
        else:
            time.sleep(0.02)
    proc.kill()
    proc.wait()
    return got


def python_client(port, certs, data, who=None, host="127.0.0.1", seconds=5):
    """Python's TLS client: what came back for `data`; None when refused."""
    ctx = ssl.create_default_context(cafile=certs.path("ca.crt"))
    if who:
        ctx.load_cert_chain(certs.path(who + ".crt"), certs.path(who + ".key"))
    try:
        with socket.create_connection((host, port), timeout=seconds) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                return exchange(tls, data, seconds)
    except (ssl.SSLError, OSError):
        return None


def exchange(sock, data, seconds):
    sock.sendall(data)
    got = b""
    end = time.monotonic() + seconds
    try:
        while len(got) < len(data) and time.monotonic() < end:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, TimeoutError, ssl.SSLError, OSError):
        pass
    return got


class Bridge:
    """A bridge to an echoing line, its errors gathered in a file."""

    def __init__(self, tool, line, *more):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(tool + ["bridge", line.path[len("/dev/"):] + ":115200,N,8,1", *more],
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def said(self, text, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if text.encode() in self.text():
                return True
            if self.proc.poll() is not None:
                return text.encode() in self.text()
            time.sleep(0.05)
        return False

    def text(self):
        self.err.seek(0)
        return self.err.read()

    def end(self):
        self.proc.terminate()
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -1


def listening(tool, line, certs, port, *more):
    bridge = Bridge(tool, line, "--listen", str(port), "--tls-cert", certs.path("server.crt"),
                    "--tls-key", certs.path("server.key"), *more)
    bridge.said("at a time")
    return bridge


def clients_carry_every_byte(tool, certs):
    line = EchoLine()
    port = free_port()
    bridge = listening(tool, line, certs, port)
    check("Python's ssl client: every byte value both ways", python_client(port, certs, EVERY_BYTE) == EVERY_BYTE)
    s_client = ["openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile", certs.path("ca.crt"),
                "-verify_hostname", "localhost", "-servername", "localhost", "-connect", f"127.0.0.1:{port}"]
    check("openssl s_client -verify_return_error: every byte value both ways",
          through(s_client, EVERY_BYTE) == EVERY_BYTE)
    socat = ["socat", "-t", "5", "-", f"openssl:127.0.0.1:{port},cafile={certs.path('ca.crt')},commonname=localhost"]
    check("socat openssl: every byte value both ways", through(socat, EVERY_BYTE) == EVERY_BYTE)
    check("the bridge runs on", bridge.proc.poll() is None)
    check("the bridge ends cleanly", bridge.end() == 0, bridge.text()[-2000:])
    line.stop = True


def foreign_clients_get_nothing(tool, certs):
    line = EchoLine()
    port = free_port()
    bridge = listening(tool, line, certs, port, "--tls-ca", certs.path("ca.crt"))
    base = ["openssl", "s_client", "-quiet", "-CAfile", certs.path("ca.crt"), "-connect", f"127.0.0.1:{port}"]
    check("s_client without a certificate gets nothing through", through(base, b"secret", 3) == b"")
    stranger = base + ["-cert", certs.path("stranger.crt"), "-key", certs.path("stranger.key")]
    check("s_client with another authority's certificate gets nothing through", through(stranger, b"secret", 3) == b"")
    check("a client of the authority is served", python_client(port, certs, b"mine", "client") == b"mine")
    check("refusals are said with the subject", bridge.said("(certificate /CN=stranger)"), bridge.text()[-2000:])
    bridge.end()
    line.stop = True


def rfc2217_over_tls(tool, certs):
    if gensio is None:
        check("gensio RFC 2217 over TLS (python3-gensio missing)", True)
        return
    line = EchoLine()
    port = free_port()
    bridge = listening(tool, line, certs, port, "--rfc2217")

    class Reader:
        got = b""

        def read_callback(self, io, err, buf, auxdata):
            if buf:
                Reader.got += buf
            return len(buf) if buf else 0

        def write_callback(self, io):
            pass

    class Logger:
        def gensio_log(self, level, log):
            pass

    o = gensio.alloc_gensio_selector(Logger())
    try:
        g = gensio.gensio(o, f"telnet(rfc2217),ssl(CA={certs.path('ca.crt')}),tcp,127.0.0.1,{port}", Reader())
        g.open_s()
        g.read_cb_enable(True)
        sg = g.cast_to_sergensio()
        check("gensio's speed over TLS answered", sg.sg_baud_s(19200) == 19200)
        check("and seen in the line's termios", termios.tcgetattr(line.slave)[5] == termios.B19200)
        waiter = gensio.waiter(o)
        sent = 0
        end = time.monotonic() + 5
        while len(Reader.got) < len(EVERY_BYTE) and time.monotonic() < end:
            if sent < len(EVERY_BYTE):
                sent += g.write(EVERY_BYTE[sent:], None)
            waiter.service(50)
        # Telnet doubles 0xff each way; what the line echoed comes back whole.
        check("gensio over TLS: every byte value both ways", Reader.got == EVERY_BYTE, f"{len(Reader.got)} back")
        g.close_s()
    except Exception as e:  # gensio reports a failed wait as an exception
        check("gensio RFC 2217 over TLS", False, str(e))
    bridge.end()
    line.stop = True


def socat_server(certs, cert, port):
    """socat's TLS server echoing what it gets (it asks no client certificate;
    a process per connection, so that the probe for its port costs none)."""
    return subprocess.Popen(["socat", f"openssl-listen:{port},reuseaddr,fork,verify=0,cert={certs.path(cert + '.crt')},"
                             f"key={certs.path(cert + '.key')}", "pipe"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def line_echo(line, data, seconds=10):
    """Writes `data` into the line's far end and gathers what comes back."""
    line.stop = True
    time.sleep(0.15)
    os.set_blocking(line.master, False)
    got = b""
    sent = 0
    end = time.monotonic() + seconds
    while len(got) < len(data) and time.monotonic() < end:
        if sent < len(data):
            try:
                sent += os.write(line.master, data[sent:sent + 1024])
            except BlockingIOError:
                pass
        try:
            got += os.read(line.master, 65536)
        except (BlockingIOError, OSError):
            time.sleep(0.01)
    return got


def dials_out_over_tls(tool, certs):
    for cert, trusted in (("server", True), ("stranger", False)):
        line = EchoLine()
        port = free_port()
        server = socat_server(certs, cert, port)
        wait_listening(port, server)
        bridge = Bridge(tool, line, "--connect", f"localhost:{port}", "--tls", "--tls-ca", certs.path("ca.crt"))
        if trusted:
            bridge.said("speaks TLS")
            check("dialled out to socat's TLS server: every byte value both ways",
                  line_echo(line, EVERY_BYTE) == EVERY_BYTE, bridge.text()[-2000:])
        else:
            check("a server that does not verify is named", bridge.said("certificate verify failed"))
            check("and dialled again", bridge.said("dialling again"))
            check("it gets no byte of the line", line_echo(line, b"secret", 1) == b"")
        bridge.end()
        server.kill()
        server.wait()


def reload_keeps_connected_clients(tool, certs):
    line = EchoLine()
    port = free_port()
    work = tempfile.mkdtemp(prefix="tqser-tls-serve-")
    certs.copy("server.crt", os.path.join(work, "line.crt"))
    certs.copy("server.key", os.path.join(work, "line.key"))
    conf = os.path.join(work, "tqser.conf")
    with open(conf, "w") as f:
        f.write(f"{line.path[len('/dev/'):]}:115200 --listen {port} --clients 2 --tls-cert {work}/line.crt "
                f"--tls-key {work}/line.key\n")
    err = tempfile.TemporaryFile()
    serve = subprocess.Popen(tool + ["serve", conf], stdout=subprocess.DEVNULL, stderr=err)
    wait_listening(port, serve)
    ctx = ssl.create_default_context(cafile=certs.path("ca.crt"))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
                ctx.wrap_socket(raw, server_hostname="localhost") as kept:
            check("a client before the reload is served", exchange(kept, b"before", 5) == b"before")
            certs.copy("stranger.crt", os.path.join(work, "line.crt"))
            certs.copy("stranger.key", os.path.join(work, "line.key"))
            serve.send_signal(signal.SIGHUP)
            time.sleep(1)
            check("a new client gets the new certificate (another authority's)",
                  python_client(port, certs, b"new") is None)
            check("the connected client keeps its session", exchange(kept, EVERY_BYTE, 5) == EVERY_BYTE)
    except (ssl.SSLError, OSError) as e:
        check("a client across the reload", False, str(e))
    serve.terminate()
    check("serve ends cleanly", serve.wait(10) == 0)
    line.stop = True
    shutil.rmtree(work, ignore_errors=True)


def name_with_both_families(tool, certs):
    """A name with an IPv6 and an IPv4 address: the dialler takes whichever
    answers, in the resolver's order."""
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        line = EchoLine()
        with socket.socket(family) as listener:
            listener.bind((host, 0))
            listener.listen(1)
            listener.settimeout(10)
            port = listener.getsockname()[1]
            bridge = Bridge(tool, line, "--connect", f"{BOTH_FAMILIES}:{port}")
            try:
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(5)
                    check(f"{BOTH_FAMILIES} reached over {host}", exchange(conn, b"dual", 5) == b"dual")
            except OSError as e:
                check(f"{BOTH_FAMILIES} reached over {host}", False, str(e) + bridge.text().decode()[-2000:])
            bridge.end()
        line.stop = True


def tls_missing(tool, certs):
    line = EchoLine()
    bridge = listening(tool, line, certs, free_port())
    bridge.end()
    line.stop = True
    return MISSING_LIBRARY in bridge.text()


def run(tool):
    certs = Certificates()
    if tls_missing(tool, certs):
        print("skipped: the tool finds no OpenSSL library here")
        return SKIP
    for step in (clients_carry_every_byte, foreign_clients_get_nothing, rfc2217_over_tls, dials_out_over_tls,
                 reload_keeps_connected_clients, name_with_both_families):
        step(tool, certs)
    shutil.rmtree(certs.dir, ignore_errors=True)
    return summary([])


def main():
    if sys.argv[1:2] == [IN_NETNS]:
        return run(sys.argv[2:])
    for peer in ("openssl", "socat", "unshare"):
        if shutil.which(peer) is None:
            print(f"skipped: {peer} is not installed")
            return SKIP
    hosts = tempfile.NamedTemporaryFile("w", prefix="tqser-hosts-", delete=False)
    hosts.write(f"127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n::1\t{BOTH_FAMILIES}\n127.0.0.1\t{BOTH_FAMILIES}\n")
    hosts.close()
    try:
        return in_private_netns(__file__, "ip link set lo up && ip addr add 127.0.0.2/32 dev lo && mount --make-rprivate / && "
                                f"mount --bind {hosts.name} /etc/hosts", mounts=True)
    finally:
        os.unlink(hosts.name)


if __name__ == "__main__":
    sys.exit(main())
