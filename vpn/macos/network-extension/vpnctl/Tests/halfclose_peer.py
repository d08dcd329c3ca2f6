#!/usr/bin/env python3
"""Half-close both ways, for tunnel_e2e_test.sh.

  halfclose_peer.py serve HOST PORT
      Each connection: the first byte says the mode.
      'u': read to the end of the stream, then answer with the count read
           and close (the client half-closed first).
      'd': answer "bye" and half-close at once, then read to the end and
           write the count read to stdout (the server half-closed first).
  halfclose_peer.py u|d HOST PORT SIZE
      'u': sends SIZE bytes, half-closes, prints the server's answer.
      'd': reads the server's "bye" to its end, then sends SIZE bytes and
           closes; prints what it read.
"""
import socket
import sys


def serve(host, port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, int(port)))
    ls.listen(8)
    while True:
        c, _ = ls.accept()
        mode = c.recv(1)
        if mode == b"d":
            c.sendall(b"bye")
            c.shutdown(socket.SHUT_WR)
        total = 0
        while True:
            b = c.recv(65536)
            if not b:
                break
            total += len(b)
        if mode == b"u":
            c.sendall(b"%d" % total)
        else:
            print(total, flush=True)
        c.close()


def client(mode, host, port, size):
    c = socket.create_connection((host, int(port)), timeout=20)
    c.sendall(mode.encode())
    if mode == "u":
        c.sendall(b"x" * int(size))
        c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        b = c.recv(65536)
        if not b:
            break
        got += b
    if mode == "d":
        c.sendall(b"y" * int(size))
    c.close()
    print(got.decode())


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        client(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4])
