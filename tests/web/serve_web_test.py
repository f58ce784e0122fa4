#!/usr/bin/env python3
"""tqser serve --http as its users meet it: headless Chromium opens the
status page (no error in its console, every line's state), a line's
console carries keys to the line's far end and the far end's bytes into the
page, a read-only user's keys reach nothing, a reload of the file shows in
the open page; a WebSocket from another origin is refused; promtool finds
nothing to say of /metrics, and Debian's Prometheus, scraping every second,
answers a line's byte counter after traffic; bridge --http shows its one
line and carries its console.

Runs itself again in a private network namespace (exit 77, skipped, where
none can be made or the browser is missing).

    serve_web_test.py WEB_DIR [EMULATOR...] TOOL
"""
import base64
import json
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from browser import IN_NETNS, SKIP, Browser, WaitTimeout, in_private_netns, missing  # noqa: E402
from checks import check, failed, no_errors, waited  # noqa: E402

PASSWORD = "line-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FarEnd:
    """The line's far end: a pty whose master keeps what it reads."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.got = b""
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    self.got += os.read(self.master, 4096)
                except OSError:
                    return

    def write(self, data):
        os.write(self.master, data)


class Serve:
    """tqser serve with --http on this namespace's loopback."""

    def __init__(self, tool, web_dir, work, lines, users):
        self.conf = os.path.join(work, "tqser.conf")
        self.write(lines)
        self.port = free_port()
        self.err = open(os.path.join(work, "serve.err"), "w+b")
        env = dict(os.environ, TQSER_WEB_DIR=web_dir)
        self.proc = subprocess.Popen(tool + ["serve", self.conf, "--http", str(self.port), "--http-users", users],
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        self.base = f"http://127.0.0.1:{self.port}"
        end = time.monotonic() + 10
        while time.monotonic() < end and self.proc.poll() is None:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)

    def write(self, lines):
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def get(self, path, user="admin"):
        request = urllib.request.Request(self.base + path)
        request.add_header("Authorization", "Basic " + base64.b64encode(f"{user}:{PASSWORD}".encode()).decode())
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.read().decode()

    def url(self, path, user):
        return f"http://{user}:{PASSWORD}@127.0.0.1:{self.port}{path}"

    def said(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -1



def state_of(b, name):
    return b.js("const r = document.querySelector(`tr[data-name='${arguments[0]}'] .state`);"
                " return r ? r.textContent : null;", name) or ""


def status_page(b, serve, lines):
    b.open(serve.url("/", "admin"))
    waited("the serving line shows serving", lambda: b.wait("serving", lambda: "serving" in state_of(b, "plc")))
    waited("the line without its node shows waiting",
           lambda: b.wait("waiting", lambda: "waiting" in state_of(b, "modem")))
    waited("with the reason", lambda: b.wait_text("no such node", "tr[data-name='modem']"))
    no_errors(b, "status page")
    b.js("window.notReloaded = true")
    serve.write(lines + ["ttyNOPE%d --listen %d --name spare" % (other_digit(lines, 2), free_port())])
    serve.proc.send_signal(signal.SIGHUP)
    waited("a reload of the file shows in the open page",
           lambda: b.wait("the new line", lambda: "waiting" in state_of(b, "spare")))
    check("without a reload of the page", b.js("return window.notReloaded === true"))


def console(b, serve, far):
    b.open(serve.url("/console/plc", "admin"))
    waited("the console says it may type", lambda: b.wait_text("read and write", "#access"))
    b.type_terminal("hello line")
    try:
        b.wait("the far end's bytes", lambda: b"hello line" in far.got)
        check("typed keys reach the line's far end", True)
    except WaitTimeout as e:
        check("typed keys reach the line's far end", False, f"{e}; {serve.said()[-1500:]}")
    far.write(b"reply from the far end\r\n")
    waited("the far end's bytes appear in the page", lambda: b.wait_text("reply from the far end"))
    status = json.loads(serve.get("/status.json"))
    plc = [line for line in status["lines"] if line["name"] == "plc"][0]
    check("the browser is one more client of the line", [c["kind"] for c in plc["clients"]] == ["web"],
          plc["clients"])
    check("named with its user", "(admin)" in plc["clients"][0]["address"] if plc["clients"] else False)
    no_errors(b, "console")


def read_only(b, serve, far):
    b.open(serve.url("/console/plc", "viewer"))
    waited("read-only is said", lambda: b.wait_text("read-only", "#access"))
    far.write(b"for every watcher\r\n")
    waited("a reader sees the line", lambda: b.wait_text("for every watcher"))
    before = far.got
    b.type_terminal("rm -rf")
    time.sleep(1)  # what the page would send has long arrived by then
    check("a read-only user's keys reach nothing", far.got == before, far.got[len(before):])
    no_errors(b, "read-only console")


def cross_origin(serve):
    import websocket

    ws = websocket.WebSocket()
    try:
        ws.connect(f"ws://127.0.0.1:{serve.port}/ws/console/plc", origin="http://elsewhere.example", timeout=5,
                   header=["Authorization: Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()])
        check("a WebSocket from another origin is refused", False, "it was let in")
        ws.close()
    except websocket.WebSocketBadStatusException as e:
        check("a WebSocket from another origin is refused", e.status_code == 403, e.status_code)


def metrics(serve, work):
    text = serve.get("/metrics")
    path = os.path.join(work, "metrics.txt")
    with open(path, "w") as f:
        f.write(text)
    lint = subprocess.run(["promtool", "check", "metrics"], stdin=open(path), capture_output=True, text=True)
    check("promtool finds nothing to say of /metrics", lint.returncode == 0 and not (lint.stdout + lint.stderr),
          lint.stdout + lint.stderr)
    port = free_port()
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tqser
    basic_auth: {{username: admin, password: {PASSWORD}}}
    static_configs: [{{targets: ['127.0.0.1:{serve.port}']}}]
""")
    prom = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
                             "--web.listen-address=127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    query = urllib.request.quote('tqser_line_bytes_total{line="plc",direction="to_line"}')
    value = None
    end = time.monotonic() + 40
    try:
        while time.monotonic() < end and prom.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?query={query}", timeout=5) as r:
                    result = json.loads(r.read())["data"]["result"]
                if result:
                    value = float(result[0]["value"][1])
                    if value > 0:
                        break
            except (urllib.error.URLError, OSError, KeyError, ValueError):
                pass
            time.sleep(0.5)
    finally:
        prom.terminate()
        try:
            prom.wait(10)
        except subprocess.TimeoutExpired:
            prom.kill()
    check("Prometheus scrapes the line's byte counter after traffic", value is not None and value > 0, value)


def bridge_web(tool, web_dir, work):
    """bridge --http: the same web side over the bridge's one line."""
    import websocket

    far = FarEnd()
    port, http = free_port(), free_port()
    err = open(os.path.join(work, "bridge.err"), "w+b")
    bridge = subprocess.Popen(tool + ["bridge", far.path[len("/dev/"):] + ":115200", "--listen", str(port),
                                      "--name", "bench", "--http", str(http)],
                              stdout=subprocess.DEVNULL, stderr=err, env=dict(os.environ, TQSER_WEB_DIR=web_dir))
    try:
        status = None
        end = time.monotonic() + 10
        while status is None and time.monotonic() < end:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{http}/status.json", timeout=5) as r:
                    status = json.loads(r.read())
            except (urllib.error.URLError, OSError):
                time.sleep(0.1)
        line = status["lines"][0] if status and status["lines"] else {}
        check("bridge --http shows its line serving", (line.get("name"), line.get("state")) == ("bench", "serving"),
              line)
        ws = websocket.create_connection(f"ws://127.0.0.1:{http}/ws/console/bench", origin=f"http://127.0.0.1:{http}",
                                         timeout=5)
        ws.recv()
        ws.send_binary(b"to the bench")
        deadline = time.monotonic() + 5
        while b"to the bench" not in far.got and time.monotonic() < deadline:
            time.sleep(0.05)
        check("and its console reaches the line", b"to the bench" in far.got, far.got)
        far.write(b"bench says hi")
        got = b""
        while b"bench says hi" not in got and time.monotonic() < deadline + 5:
            got += ws.recv()
        check("and the line reaches its console", b"bench says hi" in got, got)
        ws.close()
    finally:
        bridge.send_signal(signal.SIGTERM)
        try:
            code = bridge.wait(10)
        except subprocess.TimeoutExpired:
            bridge.kill()
            code = -1
        err.seek(0)
        check("the bridge ends cleanly", code == 0, err.read().decode(errors="replace")[-1500:])
        far.stop = True


def other_digit(names, step):
    """A port digit apart from the pty's: the module tells lines apart by it,
    and lines it cannot tell apart are served by a worker, not on the page."""
    return (int(names[0].split()[0].split(":")[0][-1]) + step) % 10


def hashed(password):
    return subprocess.run(["openssl", "passwd", "-6", password], capture_output=True, text=True, check=True).stdout.strip()


def run(web_dir, tool):
    work = tempfile.mkdtemp(prefix="tqser-web-")
    far = FarEnd()
    users = os.path.join(work, "users")
    with open(users, "w") as f:
        f.write(f"admin:{hashed(PASSWORD)}:rw\nviewer:{hashed(PASSWORD)}:ro\n")
    lines = [f"{far.path[len('/dev/'):]}:115200 --listen {free_port()} --name plc --clients 3",
             f"ttyNOPE{other_digit([far.path], 1)} --listen {free_port()} --name modem"]
    serve = Serve(tool, web_dir, work, lines, users)
    try:
        with Browser() as admin:
            for part in (lambda: status_page(admin, serve, lines), lambda: console(admin, serve, far)):
                try:
                    part()
                except WaitTimeout as e:
                    check("the admin's pages ran to their end", False, str(e))
            with Browser() as viewer:
                try:
                    read_only(viewer, serve, far)
                except WaitTimeout as e:
                    check("the reader's console ran to its end", False, str(e))
        cross_origin(serve)
        if shutil.which("prometheus") and shutil.which("promtool"):
            metrics(serve, work)
        else:
            print("Prometheus is not installed: its part is left out")
        check("serve ends cleanly", serve.end() == 0, serve.said()[-1500:])
        bridge_web(tool, web_dir, work)
    finally:
        if serve.proc.poll() is None:
            serve.end()
        far.stop = True
        shutil.rmtree(work, ignore_errors=True)
    bad = failed()
    if bad:
        print(serve.said()[-3000:])
    return 1 if bad else 0


def main():
    if len(sys.argv) < 2 or sys.argv[1] != IN_NETNS:
        why = missing()
        if why:
            print("skipped: " + why)
            return SKIP
        return in_private_netns(os.path.abspath(__file__), sys.argv[1:])
    web_dir, tool = sys.argv[2], sys.argv[3:]
    if not os.path.exists(os.path.join(web_dir, "xterm.js")):
        print(f"skipped: {web_dir} has no xterm.js (the build bundles it with esbuild from node-xterm)")
        return SKIP
    return run(web_dir, tool)


if __name__ == "__main__":
    sys.exit(main())
