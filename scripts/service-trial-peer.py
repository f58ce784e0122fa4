#!/usr/bin/env python3
"""The peers of scripts/service-trial.sh, run inside its container:
  echo PORT       echoes every connection on 0.0.0.0:PORT
  talk PORT N     N requests a second apart through 127.0.0.1:PORT; status 1
                  when one is not answered with itself"""
import socket, sys, threading, time


def echo(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(8)

    def serve(conn):
        while True:
            data = conn.recv(4096)
            if not data:
                return
            conn.sendall(data)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def talk(port, count):
    conn = socket.create_connection(("127.0.0.1", port), timeout=5)
    for i in range(count):
        request = b"request %d\n" % i
        conn.sendall(request)
        got = b""
        while len(got) < len(request):
            chunk = conn.recv(100)
            if not chunk:
                return 1
            got += chunk
        if got != request:
            return 1
        if i + 1 < count:
            time.sleep(1)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "echo":
        echo(int(sys.argv[2]))
    else:
        sys.exit(talk(int(sys.argv[2]), int(sys.argv[3])))
