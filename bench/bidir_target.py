#!/usr/bin/python3
"""Target for the two-way transfer: sends while it sinks, on one connection.

Each connection starts with 16 bytes from the client: two big-endian 64-bit
counts, D (bytes to send back) and U (bytes the client will send). The
target sends D zero bytes from one thread while another reads and discards
U bytes; once both are done it sends 16 bytes more: the count it received,
so the client knows every byte arrived, and the CLOCK_MONOTONIC time (ns)
at which the last one did, a clock the client shares on this machine. It
then waits for the client to close. Runs as a process of its own so that its work does not share the
harness's interpreter lock.

Usage: bidir_target.py PORT   (listens on 127.0.0.1:PORT, prints "ready")
"""
import socket
import struct
import sys
import threading
import time

CHUNK = 1 << 20


def recv_exact(c, n):
    out = b""
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            raise OSError("closed before the header")
        out += d
    return out


def send_zeros(c, n, done):
    try:
        zeros = memoryview(bytes(CHUNK))
        while n > 0:
            k = min(n, CHUNK)
            c.sendall(zeros[:k])
            n -= k
    except OSError:
        pass
    finally:
        done.set()


def serve(c):
    with c:
        try:
            down, up = struct.unpack(">QQ", recv_exact(c, 16))
            sent = threading.Event()
            threading.Thread(target=send_zeros, args=(c, down, sent), daemon=True).start()
            buf = bytearray(CHUNK)
            got = 0
            while got < up:
                n = c.recv_into(buf, min(CHUNK, up - got))
                if n == 0:
                    break
                got += n
            done = time.monotonic_ns()
            sent.wait()
            c.sendall(struct.pack(">QQ", got, done))
            while c.recv_into(buf):  # until the client closes
                pass
        except OSError:
            pass


def main():
    port = int(sys.argv[1])
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(64)
    print("ready", flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
