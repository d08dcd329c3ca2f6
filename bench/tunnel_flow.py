#!/usr/bin/env python3
"""Byte source/sink and client for bench/tunnel.sh.

  tunnel_flow.py serve HOST PORT
      On each connection reads one line, "GET N" or "PUT N": sends N bytes,
      or reads N bytes and answers "OK N". Then closes.
      "HOLD": answers "ok" and waits for the end of the stream.
  tunnel_flow.py hold HOST PORT N [--connect PROXY_HOST:PORT]
      Opens N connections that each get their "ok", prints "ready" and holds
      them open until standard input ends.
  tunnel_flow.py get|put HOST PORT SIZE [--connect PROXY_HOST:PORT]
      Moves SIZE bytes (through an HTTP CONNECT proxy when asked) and prints
      the seconds from connecting to the last byte (for put: to the answer,
      which comes after the server has read every byte).
"""
import socket
import sys
import threading
import time

CHUNK = 1 << 20
BLOCK = bytes((i * 131 + 7) & 0xFF for i in range(CHUNK))


def serve_one(c):
    try:
        line = b""
        while not line.endswith(b"\n"):
            b = c.recv(1)
            if not b:
                return
            line += b
        verb, n = line.split()
        n = int(n)
        if verb == b"HOLD":
            c.sendall(b"ok\n")
            while c.recv(65536):
                pass
        elif verb == b"GET":
            view = memoryview(BLOCK)
            while n > 0:
                k = c.send(view[: min(n, CHUNK)])
                n -= k
            c.shutdown(socket.SHUT_WR)
            while c.recv(65536):
                pass
        else:
            buf = bytearray(CHUNK)
            got = 0
            while got < n:
                k = c.recv_into(buf)
                if not k:
                    break
                got += k
            c.sendall(b"OK %d\n" % got)
    finally:
        c.close()


def serve(host, port):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, int(port)))
    ls.listen(64)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve_one, args=(c,), daemon=True).start()


def connect(host, port, proxy):
    if not proxy:
        return socket.create_connection((host, int(port)))
    ph, pp = proxy.rsplit(":", 1)
    s = socket.create_connection((ph, int(pp)))
    s.sendall(b"CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (host.encode(), port.encode(),
                                                                  host.encode(), port.encode()))
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(1)
        if not b:
            raise SystemExit("proxy closed")
        head += b
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise SystemExit("proxy refused: %r" % head)
    return s


def hold(host, port, n, proxy):
    conns = []
    for _ in range(int(n)):
        s = connect(host, port, proxy)
        s.sendall(b"HOLD 0\n")
        got = b""
        while not got.endswith(b"\n"):
            b = s.recv(16)
            if not b:
                raise SystemExit("closed before ok")
            got += b
        conns.append(s)
    print("ready", flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()


def client(verb, host, port, size, proxy):
    size = int(size)
    start = time.monotonic()
    s = connect(host, port, proxy)
    s.sendall(b"%s %d\n" % (verb.upper().encode(), size))
    if verb == "get":
        buf = bytearray(CHUNK)
        got = 0
        while True:
            k = s.recv_into(buf)
            if not k:
                break
            got += k
        if got != size:
            raise SystemExit("short download: %d of %d" % (got, size))
    else:
        view = memoryview(BLOCK)
        left = size
        while left > 0:
            k = s.send(view[: min(left, CHUNK)])
            left -= k
        answer = s.recv(64)
        if answer.strip() != b"OK %d" % size:
            raise SystemExit("upload not confirmed: %r" % answer)
    s.close()
    print("%.4f" % (time.monotonic() - start))


if __name__ == "__main__":
    a = sys.argv[1:]
    if a[0] == "serve":
        serve(a[1], a[2])
    else:
        proxy = a[a.index("--connect") + 1] if "--connect" in a else None
        if a[0] == "hold":
            hold(a[1], a[2], a[3], proxy)
        else:
            client(a[0], a[1], a[2], a[3], proxy)
