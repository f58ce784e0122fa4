#!/usr/bin/env python3
"""The peers of scripts/service-trial.sh, run inside its container:
  echo PORT [COUNT]  echoes every connection on 0.0.0.0:PORT (and the
                     COUNT-1 ports after it)
  talk PORT N        N requests a second apart through 127.0.0.1:PORT;
                     status 1 when one is not answered with itself
  pty-echo N FILE    opens N pseudo-terminals that echo what their slave
                     side writes, and lists their slaves in FILE
  talk-node PATH N   as talk, through the terminal node PATH"""
import os, socket, sys, threading, time, tty, pty, select


def echo(port, count=1):
    def serve(conn):
        while True:
            data = conn.recv(4096)
            if not data:
                return
            conn.sendall(data)

    def accept(server):
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    for p in range(port, port + count):
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("0.0.0.0", p))
        server.listen(8)
        threading.Thread(target=accept, args=(server,), daemon=True).start()
    while True:
        time.sleep(3600)


def exchange(send, recv, count):
    for i in range(count):
        request = b"request %d\n" % i
        send(request)
        got = b""
        while len(got) < len(request):
            chunk = recv(100)
            if not chunk:
                return 1
            got += chunk
        if got != request:
            return 1
        if i + 1 < count:
            time.sleep(1)
    return 0


def talk(port, count):
    conn = socket.create_connection(("127.0.0.1", port), timeout=5)
    return exchange(conn.sendall, conn.recv, count)


def pty_echo(count, listing):
    masters = []
    with open(listing + ".new", "w") as out:
        for _ in range(count):
            master, slave = pty.openpty()
            tty.setraw(slave)
            out.write(os.ttyname(slave) + "\n")
            masters.append(master)
    os.rename(listing + ".new", listing)
    while True:
        ready, _, _ = select.select(masters, [], [], 3600)
        for master in ready:
            try:
                os.write(master, os.read(master, 4096))
            except OSError:
                pass


def talk_node(path, count):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)

    def recv(size):
        ready, _, _ = select.select([fd], [], [], 5)
        return os.read(fd, size) if ready else b""
    return exchange(lambda data: os.write(fd, data), recv, count)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "echo":
        echo(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    elif what == "pty-echo":
        pty_echo(int(sys.argv[2]), sys.argv[3])
    elif what == "talk-node":
        sys.exit(talk_node(sys.argv[2], int(sys.argv[3])))
    else:
        sys.exit(talk(int(sys.argv[2]), int(sys.argv[3])))
