#!/usr/bin/env python3
"""A TLS client for the bridge's tests, Python's own (OpenSSL underneath):
  tool_tls_peer.py PORT CAFILE [CERT KEY]
sends standard input, then prints what comes back within 3 s; status 0 when
the handshake held, 1 when the server refused or closed."""
import socket, ssl, sys

port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
ctx.check_hostname = False
if len(sys.argv) > 4:
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
data = sys.stdin.buffer.read()
try:
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(data)
            tls.settimeout(3)
            got = b""
            try:
                while len(got) < len(data):
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except (socket.timeout, TimeoutError):
                pass
            sys.stdout.buffer.write(got)
            sys.exit(0 if got else 1)
except (ssl.SSLError, ConnectionError, OSError) as e:
    print("refused:", e, file=sys.stderr)
    sys.exit(1)
