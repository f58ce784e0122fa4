#!/usr/bin/env python3
"""The web page in headless Chromium against the stub site (stub_site.py):
the status page fills and follows pushed changes without a reload, shows a
lost connection and comes back; a console round-trips typed keys as UTF-8
bytes; a read-only console sends nothing. The page's console stays free of
errors throughout, but where the stub is stopped on purpose.

Runs itself again in a private network namespace (exit 77, skipped, where
none can be made or the browser is missing).

    page_test.py WEB_DIR
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from browser import IN_NETNS, SKIP, Browser, WaitTimeout, in_private_netns, missing  # noqa: E402
from checks import check, failed, no_errors, waited  # noqa: E402



class Stub:
    """stub_site.py on this namespace's loopback; the same port again after
    a restart."""

    def __init__(self, web_dir, *flags, port=0):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "stub_site.py"), web_dir,
                                      "--port", str(port), "--seconds", "240", *flags],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()  # the stub prints it at once, or dies
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("stub_site.py did not start: " + line)
        self.base = "http://" + line.split()[-1]
        self.port = int(self.base.rsplit(":", 1)[1])

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=5) as reply:
            return reply.read().decode()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()



def state_of(b, name):
    return b.js("const r = document.querySelector(`tr[data-name='${arguments[0]}'] .state`);"
                " return r ? r.textContent : null;", name)


def status_page(b, web_dir):
    stub = Stub(web_dir)
    try:
        b.open(stub.base + "/")
        waited("both lines appear", lambda: b.wait("two rows", lambda: len(
            b.js("return document.querySelectorAll('#lines tbody tr')")) == 2))
        check("the serving line shows serving", "serving" in (state_of(b, "bench") or ""), state_of(b, "bench"))
        check("the waiting line shows waiting", "waiting" in (state_of(b, "lab/modem") or ""),
              state_of(b, "lab/modem"))
        row = b.text("tr[data-name='bench']")
        check("a client with its address and kind", "127.0.0.1:40100 (tcp)" in row, row)
        check("bytes each way, in units", "1.5 KiB" in row and "20 KiB" in row, row)
        href = b.js("return document.querySelector(\"tr[data-name='lab/modem'] a\").getAttribute('href')")
        check("a name links to its console, percent-encoded", href == "/console/lab%2Fmodem", href)
        waited("the link is shown live", lambda: b.wait_text("Live", "#link"))

        b.js("window.notReloaded = true")
        time.sleep(2)  # a quiet while, in which a polling page would ask again
        stub.get("/_stub/set?" + "name=lab%2Fmodem&state=failed&event=node+gone")
        waited("a pushed change appears", lambda: b.wait(
            "failed state", lambda: "failed" in (state_of(b, "lab/modem") or "")))
        waited("with its event", lambda: b.wait_text("node gone", "tr[data-name='lab/modem']"))
        check("without a reload", b.js("return window.notReloaded === true"))
        asked = json.loads(stub.get("/_stub/requests"))
        check("the page asked once and never polled",
              asked.get("/") == 1 and asked.get("/ws/status") == 1 and "/status.json" not in asked, asked)
        no_errors(b, "status page")

        port = stub.port
        stub.stop()
        waited("a lost connection is shown", lambda: b.wait_text("Disconnected", "#link"))
        stub = Stub(web_dir, port=port)
        waited("the page comes back by itself", lambda: b.wait_text("Live", "#link", seconds=15))
        waited("with the server's state again", lambda: b.wait(
            "waiting state", lambda: "waiting" in (state_of(b, "lab/modem") or "")))
        check("still without a reload", b.js("return window.notReloaded === true"))
        b.forget_console()  # the refused reconnections were errors, rightly
    finally:
        stub.stop()


def console_page(b, web_dir):
    stub = Stub(web_dir)
    try:
        b.open(stub.base + "/")
        b.wait("the console link", lambda: b.js("return document.querySelector(\"tr[data-name='lab/modem'] a\")"))
        b.js("document.querySelector(\"tr[data-name='lab/modem'] a\").click()")
        waited("the console opens from the status page", lambda: b.wait_text("Console of lab/modem", "h1"))
        waited("the line's settings are shown", lambda: b.wait_text("9600 7E1", "#runs"))
        check("read and write access shown", "read and write" in b.text("#access"), b.text("#access"))
        waited("bytes in reach the terminal, a character split across frames",
               lambda: b.wait_terminal("line lab/modem ready °C"))
        b.type_terminal("hello é")
        waited("typed keys come back through the line", lambda: b.wait_terminal("HELLO é"))
        waited("the terminal's text is in the page", lambda: b.wait_text("HELLO é"))
        got = json.loads(stub.get("/_stub/received"))
        check("keys went as binary frames of UTF-8", got["text"] == 0 and got["bytes"] == len("hello é".encode()),
              got)
        no_errors(b, "console")
    finally:
        stub.stop()


def read_only_console(b, web_dir):
    stub = Stub(web_dir, "--read-only")
    try:
        b.open(stub.base + "/console/bench")
        waited("read-only is said", lambda: b.wait_text("read-only: your keys reach nothing", "#access"))
        waited("bytes in still reach the terminal", lambda: b.wait_terminal("line bench ready"))
        b.type_terminal("abc")
        time.sleep(1)  # what the page would send has long arrived by then
        got = json.loads(stub.get("/_stub/received"))
        check("a read-only console sends nothing", got == {"binary": 0, "bytes": 0, "text": 0}, got)
        no_errors(b, "read-only console")
    finally:
        stub.stop()


def unknown_console(b, web_dir):
    stub = Stub(web_dir)
    try:
        try:
            stub.get("/console/nobody")
            check("an unknown line's console is 404", False)
        except urllib.error.HTTPError as e:
            check("an unknown line's console is 404", e.code == 404, e.code)
    finally:
        stub.stop()


def narrow(web_dir):
    stub = Stub(web_dir)
    try:
        with Browser(width=360, height=740) as b:
            b.open(stub.base + "/")
            b.wait_text("bench", "#lines")
            wide = b.js("return document.documentElement.scrollWidth > window.innerWidth + 1")
            check("the status page fits a narrow screen", not wide)
            label = b.js("const c = document.querySelector(\"tr[data-name='bench'] td[data-label='State']\");"
                         " return getComputedStyle(c, '::before').content;")
            check("with each field labelled", label not in (None, "", "none", "normal"), label)
            no_errors(b, "narrow")
    finally:
        stub.stop()


def main():
    if len(sys.argv) < 2 or sys.argv[1] != IN_NETNS:
        why = missing()
        if why:
            print("skipped: " + why)
            return SKIP
        return in_private_netns(os.path.abspath(__file__), sys.argv[1:])
    web_dir = sys.argv[2]
    if not os.path.exists(os.path.join(web_dir, "xterm.js")):
        print(f"skipped: {web_dir} has no xterm.js (the build bundles it with esbuild from node-xterm)")
        return SKIP
    with Browser() as b:
        for part in (status_page, console_page, read_only_console):
            try:
                part(b, web_dir)
            except WaitTimeout as e:
                check(part.__name__ + " ran to its end", False, str(e))
    unknown_console(None, web_dir)
    narrow(web_dir)
    return 1 if failed() else 0


if __name__ == "__main__":
    sys.exit(main())
