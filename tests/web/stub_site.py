#!/usr/bin/env python3
"""A stand-in for `tqser serve --http` that speaks the page's contract, so
that the page and the browser harness can be tried without the tool.

Two fake lines: "bench" serving with one TCP client, "lab/modem" waiting for
its node (a name that must be percent-encoded). A console's WebSocket
greets, sends a ready line (one character split across two frames), then
echoes the bytes it gets upper-cased; with --read-only the greeting says
"ro" and what comes in is dropped. The test's own requests:
  GET /_stub/set?name=N&state=S&event=E   changes a line and pushes a snapshot
  GET /_stub/received                     {"binary":frames,"bytes":n,"text":frames}
  GET /_stub/requests                     {path: count} of every other request
Listens on 127.0.0.1 only and ends by itself after --seconds.

    stub_site.py WEB_DIR [--port P] [--read-only] [--seconds S]
"""
import argparse
import asyncio
import http
import json
import os
import time
import urllib.parse

import websockets

ASSETS = {
    "status.js": "text/javascript",
    "console.js": "text/javascript",
    "style.css": "text/css",
    "xterm.js": "text/javascript",
    "xterm.css": "text/css",
}


def now_ms():
    return int(time.time() * 1000)


class Site:
    def __init__(self, web_dir, read_only):
        self.web_dir = web_dir
        self.read_only = read_only
        self.watchers = set()
        self.received = {"binary": 0, "bytes": 0, "text": 0}
        self.requests = {}
        start = now_ms()
        self.lines = [
            {"name": "bench", "def": "ttyS0:115200", "runs": "115200 8N1 --listen 7000",
             "state": "serving", "event": "client 127.0.0.1:40100 came", "eventTime": start,
             "toLine": 1536, "fromLine": 20480,
             "clients": [{"address": "127.0.0.1:40100", "since": start, "toLine": 1536,
                          "fromLine": 20480, "kind": "tcp"}]},
            {"name": "lab/modem", "def": "ttyUSB3:9600", "runs": "9600 7E1 --listen 7001",
             "state": "waiting", "event": "waiting for /dev/ttyUSB3", "eventTime": start,
             "toLine": 0, "fromLine": 0, "clients": []},
        ]

    def line(self, name):
        return next((line for line in self.lines if line["name"] == name), None)

    def snapshot(self):
        return json.dumps({"time": now_ms(), "lines": self.lines})

    def file(self, name, kind):
        with open(os.path.join(self.web_dir, name), "rb") as f:
            body = f.read()
        return http.HTTPStatus.OK, [("Content-Type", kind), ("Cache-Control", "no-store")], body

    def control(self, query):
        q = dict(urllib.parse.parse_qsl(query))
        line = self.line(q.get("name", ""))
        if not line:
            return None
        for key in ("state", "event"):
            if key in q:
                line[key] = q[key]
        line["eventTime"] = now_ms()
        asyncio.get_running_loop().create_task(self.push())
        return "ok"

    async def push(self):
        text = self.snapshot()
        for ws in list(self.watchers):
            try:
                await ws.send(text)
            except websockets.ConnectionClosed:
                pass

    async def process_request(self, path, headers):
        """Plain HTTP answered here; None lets the WebSocket upgrade go on."""
        url = urllib.parse.urlsplit(path)
        p = url.path
        if not p.startswith("/_stub/"):
            self.requests[p] = self.requests.get(p, 0) + 1
        if p == "/ws/status":
            return None
        if p.startswith("/ws/console/"):
            return None if self.line(urllib.parse.unquote(p[len("/ws/console/"):])) else not_found()
        if p == "/":
            return self.file("index.html", "text/html; charset=utf-8")
        if p.startswith("/console/") and self.line(urllib.parse.unquote(p[len("/console/"):])):
            return self.file("console.html", "text/html; charset=utf-8")
        if p.startswith("/assets/") and p[len("/assets/"):] in ASSETS:
            name = p[len("/assets/"):]
            if os.path.exists(os.path.join(self.web_dir, name)):
                return self.file(name, ASSETS[name])
        if p == "/status.json":
            return text_reply(self.snapshot(), "application/json")
        if p == "/_stub/set":
            done = self.control(url.query)
            return text_reply(done, "text/plain") if done else not_found()
        if p == "/_stub/received":
            return text_reply(json.dumps(self.received), "application/json")
        if p == "/_stub/requests":
            return text_reply(json.dumps(self.requests), "application/json")
        return not_found()

    async def serve(self, ws, path):
        if path == "/ws/status":
            await self.status(ws)
        else:
            await self.console(ws, self.line(urllib.parse.unquote(path[len("/ws/console/"):])))

    async def status(self, ws):
        self.watchers.add(ws)
        try:
            await ws.send(self.snapshot())
            await ws.wait_closed()
        finally:
            self.watchers.discard(ws)

    async def console(self, ws, line):
        access = "ro" if self.read_only else "rw"
        await ws.send(json.dumps({"name": line["name"], "access": access, "runs": line["runs"]}))
        await ws.send(b"line " + line["name"].encode() + b" ready \xc2")
        await ws.send(b"\xb0C\r\n")
        async for frame in ws:
            if isinstance(frame, str):
                self.received["text"] += 1
                continue
            self.received["binary"] += 1
            self.received["bytes"] += len(frame)
            if not self.read_only:
                await ws.send(frame.upper())


def text_reply(text, kind):
    return http.HTTPStatus.OK, [("Content-Type", kind)], text.encode()


def not_found():
    return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("web_dir")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--read-only", action="store_true")
    parser.add_argument("--seconds", type=float, default=300)
    args = parser.parse_args()
    site = Site(args.web_dir, args.read_only)
    async with websockets.serve(site.serve, "127.0.0.1", args.port,
                                process_request=site.process_request) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"listening on 127.0.0.1:{port}", flush=True)
        await asyncio.sleep(args.seconds)


if __name__ == "__main__":
    asyncio.run(main())
