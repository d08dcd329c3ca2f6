#!/usr/bin/python3
"""Side-by-side benchmark of halvik-proxy and shadowsocks-libev's ss-local.

Starts, on loopback only: an nginx origin, an upload sink, one ss-server per
cipher, and both clients against that same server. Measures, from the
operating system's accounting (/proc), never from the programs' own claims:
  - CPU seconds per GiB and throughput of the client process, for a large
    download and a large upload, per cipher;
  - resident memory per idle tunnel and thread count with N tunnels open,
    each having carried one small request;
  - median and 90th percentile from opening the tunnel (SOCKS5 handshake for
    ss-local, CONNECT for halvik-proxy) to the first byte of a small response;
  - start-up time from exec to the ready line (ss-local: to its listening port).
Prints one table with absolute figures and the ratios halvik-proxy / ss-local.

Usage: bench.py --proxy PATH [--size-mib N] [--tunnels 1000,5000] [--rounds N]
"""
import argparse
import base64
import json
import os
import secrets
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
CIPHERS = ["aes-256-gcm", "chacha20-ietf-poly1305"]


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc=None, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited before listening on {port}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"nothing listens on {port}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, v = line.split(":", 1)
            out[k] = v.strip()
    return out


def rss_kib(pid):
    return int(status(pid)["VmRSS"].split()[0])


def threads(pid):
    return int(status(pid)["Threads"])


# --- peers ---------------------------------------------------------------

class Peers:
    def __init__(self, tmp, size):
        self.tmp = tmp
        self.procs = []
        self.size = size
        self.http_port = free_port()
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello\n")
        big = os.path.join(root, "big.bin")
        with open(big, "wb") as f:
            f.truncate(size)  # zeros; the tunnel's cost does not depend on the bytes
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
user root; worker_processes 1; daemon off; pid {tmp}/nginx.pid;
worker_rlimit_nofile 30000;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 20000; }}
http {{
  access_log off; sendfile on; tcp_nodelay on;
  keepalive_timeout 600; keepalive_requests 1000000;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy; fastcgi_temp_path {tmp}/fcgi;
  uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  server {{ listen 127.0.0.1:{self.http_port}; root {root}; }}
}}""")
        self.start(["nginx", "-p", tmp, "-e", f"{tmp}/nginx-error.log", "-c", conf])
        wait_port(self.http_port)
        self.sink_port = free_port()
        self.sink = threading.Thread(target=self.run_sink, daemon=True)
        self.sink.start()
        wait_port(self.sink_port)

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def run_sink(self):
        # Discards one request body per connection and answers with its size.
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", self.sink_port))
        ls.listen(64)
        while True:
            c, _ = ls.accept()
            threading.Thread(target=self.sink_one, args=(c,), daemon=True).start()

    @staticmethod
    def sink_one(c):
        with c:
            buf = bytearray(1 << 20)
            mv = memoryview(buf)
            head = b""
            while b"\r\n\r\n" not in head:
                d = c.recv(65536)
                if not d:
                    return
                head += d
            hdr, rest = head.split(b"\r\n\r\n", 1)
            length = 0
            for line in hdr.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            got = len(rest)
            while got < length:
                n = c.recv_into(mv)
                if n == 0:
                    return
                got += n
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def ss_server(self, cipher, password):
        port = free_port()
        self.start(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", cipher,
                    "-t", "600", "-d", "127.0.0.1"])
        wait_port(port)
        return port

    def stop(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.procs:
            p.wait()


# --- clients --------------------------------------------------------------

class Client:
    """A running local client: ss-local (SOCKS5) or halvik-proxy (HTTP CONNECT)."""

    def __init__(self, kind, argv, port, ready_line):
        self.kind = kind
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        if ready_line:
            line = self.proc.stdout.readline()
            self.startup = time.perf_counter() - t0
            self.port = json.loads(line)["port"]
        else:
            self.port = port
            wait_port(port, self.proc)
            self.startup = time.perf_counter() - t0
        self.pid = self.proc.pid

    def stop(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def open_tunnel(self, port):
        """A socket tunnelled to 127.0.0.1:port through this client."""
        s = socket.create_connection(("127.0.0.1", self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.kind == "ss-local":
            s.sendall(b"\x05\x01\x00")
            if recv_exact(s, 2) != b"\x05\x00":
                raise RuntimeError("socks5 method refused")
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
            rep = recv_exact(s, 10)
            if rep[1] != 0:
                raise RuntimeError(f"socks5 reply {rep[1]}")
        else:
            s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            # The targets here never speak first, so the reply head arrives
            # alone; reading it whole keeps the driver's own cost equal to
            # the SOCKS5 side's two reads.
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                d = s.recv(4096)
                if not d:
                    raise RuntimeError("proxy closed")
                head += d
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(head.decode(errors="replace"))
        return s


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            raise RuntimeError("closed")
        out += d
    return out


def download(client, peers, size):
    # Reads by Content-Length: halvik-proxy keeps the client side open after
    # the target's end of stream until the client closes its side.
    s = client.open_tunnel(peers.http_port)
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        d = s.recv(65536)
        if not d:
            raise RuntimeError("closed before the response head")
        head += d
    hdr, rest = head.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in hdr.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    buf = bytearray(1 << 20)
    got = len(rest)
    while got < length:
        n = s.recv_into(buf)
        if n == 0:
            break
        got += n
    s.close()
    if got < size:
        raise RuntimeError(f"download short: {got} < {size}")


def upload(client, peers, size):
    s = client.open_tunnel(peers.sink_port)
    s.sendall(f"PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n".encode())
    chunk = bytes(1 << 20)
    left = size
    while left > 0:
        n = min(left, len(chunk))
        s.sendall(chunk[:n])
        left -= n
    resp = s.recv(100)
    s.close()
    if not resp.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"upload failed: {resp!r}")


def measure_transfer(client, fn, peers, size, rounds):
    """Median CPU seconds per GiB and throughput (MB/s) over `rounds` runs."""
    cpus, rates = [], []
    for _ in range(rounds):
        c0 = cpu_seconds(client.pid)
        t0 = time.perf_counter()
        fn(client, peers, size)
        dt = time.perf_counter() - t0
        c1 = cpu_seconds(client.pid)
        cpus.append((c1 - c0) * (1 << 30) / size)
        rates.append(size / dt / 1e6)
    return statistics.median(cpus), statistics.median(rates)


def measure_latency(client, peers, count):
    samples = []
    req = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    for _ in range(count):
        t0 = time.perf_counter()
        s = client.open_tunnel(peers.http_port)
        s.sendall(req)
        if not s.recv(1):
            raise RuntimeError("no response")
        samples.append((time.perf_counter() - t0) * 1000)
        s.close()
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.9) - 1]


def measure_idle(client, peers, n):
    """RSS growth per tunnel and thread count with n idle tunnels open."""
    base_rss = rss_kib(client.pid)
    socks = []
    req = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    errors = 0
    def hello(s):
        s.sendall(req)
        got = b""
        while b"hello\n" not in got:
            d = s.recv(4096)
            if not d:
                raise OSError("closed")
            got += d

    for _ in range(n):
        try:
            s = client.open_tunnel(peers.http_port)
            hello(s)
            socks.append(s)
        except (OSError, RuntimeError):
            errors += 1
    time.sleep(1.0)  # let lazily released memory settle before reading RSS
    if os.environ.get("BENCH_PAUSE"):
        log(f"{client.kind} pid {client.pid} holds {n} tunnels; press Enter")
        input()
    rss = rss_kib(client.pid)
    nthreads = threads(client.pid)
    # The tunnels must still serve: one more request on a sample of them.
    for s in socks[:: max(1, len(socks) // 50)]:
        try:
            hello(s)
        except OSError:
            errors += 1
    for s in socks:
        s.close()
    return (rss - base_rss) / max(1, n), nthreads, errors


def make_key(cipher, password, port):
    userinfo = base64.urlsafe_b64encode(f"{cipher}:{password}".encode()).decode().rstrip("=")
    return f"ss://{userinfo}@127.0.0.1:{port}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--tunnels", default="1000,5000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-samples", type=int, default=300)
    ap.add_argument("--only", default="transfer,latency,idle",
                    help="comma-separated parts to run: transfer, latency, idle")
    args = ap.parse_args()
    size = args.size_mib << 20
    tmp = tempfile.mkdtemp(prefix="halvik-bench.")
    os.chmod(tmp, 0o755)
    log("starting nginx and the upload sink")
    peers = Peers(tmp, size)
    rows = []  # (metric, halvik, ss-local, lower_is_better)
    try:
        for cipher in CIPHERS:
            log(f"{cipher}: starting ss-server, ss-local and halvik-proxy")
            password = secrets.token_urlsafe(18)
            ss_port = peers.ss_server(cipher, password)
            local_port = free_port()

            def start_clients():
                ssl = Client("ss-local", ["ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-l", str(local_port),
                                          "-b", "127.0.0.1", "-k", password, "-m", cipher, "-t", "600"],
                             local_port, False)
                hp = Client("halvik", [args.proxy, "--access-key", make_key(cipher, password, ss_port)], 0, True)
                return hp, ssl

            hp, ssl = start_clients()
            try:
                parts = args.only.split(",")
                for name, fn in (("download", download), ("upload", upload)) if "transfer" in parts else ():
                    log(f"{cipher}: {name} of {args.size_mib} MiB x {args.rounds}")
                    h_cpu, h_rate = measure_transfer(hp, fn, peers, size, args.rounds)
                    s_cpu, s_rate = measure_transfer(ssl, fn, peers, size, args.rounds)
                    rows.append((f"{cipher} {name} CPU s/GiB", h_cpu, s_cpu, True))
                    rows.append((f"{cipher} {name} MB/s", h_rate, s_rate, False))
                if cipher == CIPHERS[0] and "latency" in parts:
                    log("setup latency")
                    h_med, h_p90 = measure_latency(hp, peers, args.latency_samples)
                    s_med, s_p90 = measure_latency(ssl, peers, args.latency_samples)
                    rows.append(("setup latency median ms", h_med, s_med, True))
                    rows.append(("setup latency p90 ms", h_p90, s_p90, True))
                    rows.append(("start-up ms", hp.startup * 1000, ssl.startup * 1000, True))
                if cipher == CIPHERS[0] and "idle" in parts:
                    for n in [int(x) for x in args.tunnels.split(",") if x]:
                        # Fresh processes, so earlier transfers leave no memory behind.
                        hp.stop()
                        ssl.stop()
                        hp, ssl = start_clients()
                        log(f"{n} idle tunnels")
                        h_kib, h_thr, h_err = measure_idle(hp, peers, n)
                        s_kib, s_thr, s_err = measure_idle(ssl, peers, n)
                        rows.append((f"RSS KiB per idle tunnel ({n})", h_kib, s_kib, True))
                        rows.append((f"threads with {n} tunnels", h_thr, s_thr, True))
                        rows.append((f"errors with {n} tunnels", h_err, s_err, True))
            finally:
                hp.stop()
                ssl.stop()
    finally:
        peers.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"\n{'metric':<40} {'halvik-proxy':>14} {'ss-local':>12} {'ratio':>8}")
    for metric, h, s, _ in rows:
        ratio = f"{h / s:.2f}" if s else "-"
        print(f"{metric:<40} {h:>14.2f} {s:>12.2f} {ratio:>8}")


if __name__ == "__main__":
    sys.exit(main())
