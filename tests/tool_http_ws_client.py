#!/usr/bin/env python3
"""A WebSocket client for the web side's tests, websocket-client's (Debian's
python3-websocket):
  tool_http_ws_client.py URL ORIGIN [--ca CA] [--cert CERT KEY] [--auth USER:PASS] [--big BYTES]
prints the server's first message, then the echoes of a text, a binary
message (and a text behind it), a text in two fragments and a ping, then how it closed; a refused
handshake prints "status CODE" and exits 2."""
import base64, ssl, sys
import websocket
from websocket import ABNF

args = sys.argv[1:]
url, origin = args[0], args[1]
opts = {}
i = 2
while i < len(args):
    if args[i] == "--cert":
        opts["cert"] = (args[i + 1], args[i + 2]); i += 3
    else:
        opts[args[i][2:]] = args[i + 1]; i += 2
sslopt = {}
if "ca" in opts:
    sslopt = {"ca_certs": opts["ca"], "check_hostname": False}
    if "cert" in opts:
        sslopt["certfile"], sslopt["keyfile"] = opts["cert"]
header = []
if "auth" in opts:
    header.append("Authorization: Basic " + base64.b64encode(opts["auth"].encode()).decode())
try:
    ws = websocket.create_connection(url, timeout=10, origin=origin if origin != "-" else None,
                                     suppress_origin=origin == "-", header=header, sslopt=sslopt)
except websocket.WebSocketBadStatusException as e:
    print("status", e.status_code)
    sys.exit(2)
print("first", ws.recv())
ws.send("hello")
print("text", ws.recv())
ws.send_binary(b"\x00\xff\x10")
ws.send("after")  # a read-only user's binary message is dropped: this comes first
while True:
    op, data = ws.recv_data(control_frame=False)
    if op == ABNF.OPCODE_TEXT:
        print("text", data.decode())
        break
    print("binary", data.hex())
ws.send_frame(ABNF.create_frame("Hel", ABNF.OPCODE_TEXT, 0))
ws.send_frame(ABNF.create_frame("lo", ABNF.OPCODE_CONT, 1))
print("joined", ws.recv())
ws.ping("are you there")
op, frame = ws.recv_data_frame(control_frame=True)
print("pong" if op == ABNF.OPCODE_PONG else op, frame.data.decode())
if "big" in opts:
    ws.send_binary(b"x" * int(opts["big"]))
    op, frame = ws.recv_data_frame(control_frame=True)
    print("close" if op == ABNF.OPCODE_CLOSE else op, int.from_bytes(frame.data[:2], "big"))
    sys.exit(0)
ws.close()
print("closed", ws.status if hasattr(ws, "status") else "")
