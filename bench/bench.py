#!/usr/bin/python3
"""Side-by-side benchmark of halvik-proxy and shadowsocks-libev's ss-local.

Starts, on loopback only: an nginx origin, an upload sink, one ss-server per
cipher, and both clients against that same server. Measures, from the
operating system's accounting (/proc), never from the programs' own claims:
  - CPU seconds per GiB and throughput of the client process, for a large
    download and a large upload, per cipher;
  - the same for one tunnel carrying both at once (a target that sends while
    it sinks): throughput each way and CPU per GiB moved;
  - resident memory per idle tunnel and thread count with N tunnels open,
    each having carried one small request;
  - median and 90th percentile from opening the tunnel (SOCKS5 handshake for
    ss-local, CONNECT for halvik-proxy) to the first byte of a small response;
  - start-up time from exec to the ready line (ss-local: to its listening port);
  - as many tunnels as the open-file limit allows (two descriptors each),
    held and served: count, errors, resident memory and threads.
Prints one table with absolute figures, the ratios halvik-proxy / ss-local,
the targets and whether they are met; --save keeps the figures as JSON and
--baseline adds a column comparing halvik-proxy with an earlier run.

Usage: bench.py --proxy PATH [--size-mib N] [--tunnels 1000,5000] [--rounds N]
                [--only transfer,bidir,latency,idle,fdlimit] [--fd-limit N]
                [--save FILE] [--baseline FILE]
"""
import argparse
import base64
import json
import os
import resource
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


def nofile_hard():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def set_nofile(want):
    """Open-file limit `want` (soft and hard) where privilege allows raising
    the hard limit; otherwise the soft limit up to the hard one. For the
    harness itself and, in preexec_fn, for the processes it starts."""
    hard = nofile_hard()
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


# --- peers ---------------------------------------------------------------

class Peers:
    def __init__(self, tmp, size, fd_limit):
        self.tmp = tmp
        # Every tunnel a client holds costs the peers descriptors too:
        # ss-server two (client and target), nginx one.
        self.peer_nofile = 2 * fd_limit + 256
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
worker_rlimit_nofile {self.peer_nofile};
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections {fd_limit + 256}; }}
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
        self.bidir_port = free_port()
        self.bidir_target = target = self.start([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "bidir_target.py"), str(self.bidir_port)])
        wait_port(self.bidir_port, target)

    def start(self, argv, **kw):
        nofile = self.peer_nofile
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, preexec_fn=lambda: set_nofile(nofile), **kw)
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
        # The latest one serves the stage running now; its CPU goes to the log.
        self.ss_server_proc = self.start(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", cipher,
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
    """A running local client: ss-local (SOCKS5), or halvik-proxy or tinyproxy
    (HTTP CONNECT)."""

    def __init__(self, kind, argv, port, ready_line, fd_limit, stderr_path=None):
        self.kind = kind
        self.stderr_path = stderr_path
        err = open(stderr_path, "w") if stderr_path else subprocess.DEVNULL
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err,
                                     start_new_session=True, preexec_fn=lambda: set_nofile(fd_limit))
        if stderr_path:
            err.close()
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

    def open_tunnel(self, port, timeout=None):
        """A socket tunnelled to 127.0.0.1:port through this client. A
        timeout (seconds, per call) guards stages that hold many tunnels
        against a client that stops answering."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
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
            if head.split(b" ", 2)[1:2] != [b"200"]:  # tinyproxy answers as HTTP/1.0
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


def bidir(client, peers, size):
    """One tunnel carrying `size` bytes each way at once. Returns the seconds
    until the download was complete here and until the upload was complete
    at the target (its own clock reading; CLOCK_MONOTONIC is the machine's)."""
    s = client.open_tunnel(peers.bidir_port)
    t0 = time.monotonic_ns()
    out = {}

    def send():
        try:
            s.sendall(struct.pack(">QQ", size, size))
            chunk = memoryview(bytes(1 << 20))
            left = size
            while left > 0:
                n = min(left, len(chunk))
                s.sendall(chunk[:n])
                left -= n
        except OSError as e:
            out["error"] = e

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    buf = bytearray(1 << 20)
    got = 0
    try:
        while got < size:
            n = s.recv_into(buf, min(len(buf), size - got))
            if n == 0:
                raise RuntimeError(f"two-way download short: {got} < {size}")
            got += n
        down = (time.monotonic_ns() - t0) / 1e9
        sender.join()
        if "error" in out:
            raise RuntimeError(f"two-way upload failed: {out['error']}")
        received, up_done = struct.unpack(">QQ", recv_exact(s, 16))
        if received != size:
            raise RuntimeError(f"two-way upload short: {received} < {size}")
    finally:
        # shutdown, unlike close, also wakes a sender blocked in sendall.
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join()
        s.close()
    return down, (up_done - t0) / 1e9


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


def measure_transfer_paired(hp, other, fn, peers, size, rounds):
    """As measure_transfer for two clients, taking turns (halvik-proxy, then
    the other) so that both meet the same load; also the median of the
    pairs' CPU ratios, which moves less with the load than either figure."""
    h_cpu, h_rate, o_cpu, o_rate, ratios = [], [], [], [], []
    for i in range(rounds):
        hc, hr = measure_transfer(hp, fn, peers, size, 1)
        oc, orate = measure_transfer(other, fn, peers, size, 1)
        h_cpu.append(hc)
        h_rate.append(hr)
        o_cpu.append(oc)
        o_rate.append(orate)
        ratios.append(hc / oc if oc else float("nan"))
        log(f"  pair {i + 1}: CPU s/GiB {hc:.2f} vs {oc:.2f} ({ratios[-1]:.2f}), MB/s {hr:.0f} vs {orate:.0f}")
    med = statistics.median
    return (med(h_cpu), med(h_rate)), (med(o_cpu), med(o_rate)), med(ratios)


def measure_bidir(client, peers, size, rounds):
    """Median CPU seconds per GiB moved (both directions counted) and MB/s
    each way over `rounds` two-way transfers."""
    cpus, downs, ups = [], [], []
    for _ in range(rounds):
        # The CPU of the harness, the target and ss-server goes to the log:
        # one that nears a second per second (ss-server and the target
        # serve both directions from one thread) sets the pace, not the client.
        ss = peers.ss_server_proc.pid
        h0, t0, w0 = time.process_time(), cpu_seconds(peers.bidir_target.pid), time.perf_counter()
        s0 = cpu_seconds(ss)
        c0 = cpu_seconds(client.pid)
        down, up = bidir(client, peers, size)
        c1 = cpu_seconds(client.pid)
        wall = time.perf_counter() - w0
        log(f"  {client.kind}: {wall:.1f} s; CPU s per s: client {(c1 - c0) / wall:.2f}, "
            f"harness {(time.process_time() - h0) / wall:.2f}, "
            f"target {(cpu_seconds(peers.bidir_target.pid) - t0) / wall:.2f}, "
            f"ss-server {(cpu_seconds(ss) - s0) / wall:.2f}")
        cpus.append((c1 - c0) * (1 << 30) / (2 * size))
        downs.append(size / down / 1e6)
        ups.append(size / up / 1e6)
    return statistics.median(cpus), statistics.median(downs), statistics.median(ups)


def measure_latency(client, peers, count):
    """Setup latency in ms: median and 90th percentile of the whole (tunnel
    opened, request sent, first response byte), and the medians of its two
    parts: opening the tunnel (SOCKS5 exchange or CONNECT and its 200) and
    the request's way to the target and back."""
    total, opening, first = [], [], []
    req = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    for _ in range(count):
        t0 = time.perf_counter()
        s = client.open_tunnel(peers.http_port)
        t1 = time.perf_counter()
        s.sendall(req)
        if not s.recv(1):
            raise RuntimeError("no response")
        t2 = time.perf_counter()
        s.close()
        total.append((t2 - t0) * 1000)
        opening.append((t1 - t0) * 1000)
        first.append((t2 - t1) * 1000)
    total.sort()
    return {
        "median": statistics.median(total),
        "p90": total[int(len(total) * 0.9) - 1],
        "open": statistics.median(opening),
        "first": statistics.median(first),
    }


HOLD_TIMEOUT = 10.0  # seconds per socket call while holding tunnels: a hang guard
HOLD_GIVE_UP = 3  # consecutive tunnels that fail to open end the opening


def measure_hold(client, peers, n):
    """Opens n tunnels, each carrying one small request, and holds them.
    Returns the client's RSS growth per tunnel and total RSS (KiB), its
    threads, the tunnels held, and the errors: tunnels that failed to open
    or to answer, and sampled tunnels that failed to answer a second
    request after all were open. A client that refuses several tunnels in
    a row is taken to be full: the rest count as errors without a try."""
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

    failed_in_row = 0
    for i in range(n):
        try:
            s = client.open_tunnel(peers.http_port, timeout=HOLD_TIMEOUT)
            hello(s)
            socks.append(s)
            failed_in_row = 0
        except (OSError, RuntimeError):
            errors += 1
            failed_in_row += 1
            if failed_in_row == HOLD_GIVE_UP:
                log(f"{client.kind} refused {HOLD_GIVE_UP} tunnels in a row after {len(socks)}; giving up")
                errors += n - i - 1
                break
    time.sleep(1.0)  # let lazily released memory settle before reading RSS
    if os.environ.get("BENCH_PAUSE"):
        log(f"{client.kind} pid {client.pid} holds {len(socks)} tunnels; press Enter")
        input()
    rss = rss_kib(client.pid)
    nthreads = threads(client.pid)
    # The tunnels must still serve: one more request on a sample of them.
    for s in socks[:: max(1, len(socks) // 50)]:
        try:
            hello(s)
        except OSError:
            errors += 1
    held = len(socks)
    for s in socks:
        s.close()
    return {"per_tunnel": (rss - base_rss) / max(1, n), "rss": rss, "threads": nthreads,
            "held": held, "errors": errors}


# --- the runtime under load ---------------------------------------------------

def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, max(0, int(len(sorted_values) * p) - 1))]


def small_request(client, peers, timeout=10.0):
    """One small request through a fresh tunnel: ms from connecting to the
    first byte of the response."""
    t0 = time.perf_counter()
    s = client.open_tunnel(peers.http_port, timeout=timeout)
    try:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        if not s.recv(1):
            raise RuntimeError("no response")
    finally:
        s.close()
    return (time.perf_counter() - t0) * 1000


class BulkLoad:
    """`n` download and `n` upload tunnels through `client`, each moving data
    as fast as the machine allows until stopped."""

    def __init__(self, client, peers, n):
        self.client, self.peers, self.stop_flag = client, peers, threading.Event()
        self.socks, self.lock, self.moved = [], threading.Lock(), 0
        self.threads = [threading.Thread(target=self.down, daemon=True) for _ in range(n)]
        self.threads += [threading.Thread(target=self.up, daemon=True) for _ in range(n)]
        for t in self.threads:
            t.start()

    def track(self, s):
        with self.lock:
            self.socks.append(s)
        return s

    def down(self):
        buf = bytearray(1 << 20)
        while not self.stop_flag.is_set():
            try:
                s = self.track(self.client.open_tunnel(self.peers.http_port))
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while not self.stop_flag.is_set():
                    n = s.recv_into(buf)
                    if n == 0:
                        break
                    self.moved += n
                s.close()
            except (OSError, RuntimeError):
                pass

    def up(self):
        chunk = bytes(1 << 20)
        while not self.stop_flag.is_set():
            try:
                s = self.track(self.client.open_tunnel(self.peers.sink_port))
                s.sendall(f"PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: {1 << 40}\r\n\r\n".encode())
                while not self.stop_flag.is_set():
                    s.sendall(chunk)
                    self.moved += len(chunk)
                s.close()
            except (OSError, RuntimeError):
                pass

    def stop(self):
        self.stop_flag.set()
        with self.lock:
            for s in self.socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self.threads:
            t.join(timeout=10)


def measure_mixed(client, peers, samples, bulk):
    """Small requests through fresh tunnels, one after another, while `bulk`
    download and `bulk` upload tunnels run: median, p99 and max in ms."""
    load = BulkLoad(client, peers, bulk) if bulk else None
    if load:
        time.sleep(1.0)  # the bulk tunnels reach full speed
    lat, errors = [], 0
    t0 = time.perf_counter()
    try:
        for _ in range(samples):
            try:
                lat.append(small_request(client, peers))
            except (OSError, RuntimeError):
                errors += 1
    finally:
        wall = time.perf_counter() - t0
        if load:
            load.stop()
    lat.sort()
    moved = load.moved / wall / 1e6 if load else 0
    return {"median": statistics.median(lat), "p99": percentile(lat, 0.99), "max": lat[-1],
            "errors": errors, "bulk_mbps": moved}


def runtime_stats(client):
    """halvik-proxy's runtime counters: SIGUSR1 logs them to its standard error."""
    if not client.stderr_path:
        return {}
    with open(client.stderr_path) as f:
        before = f.read().count("runtime: ")
    os.kill(client.pid, signal.SIGUSR1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open(client.stderr_path) as f:
            lines = [l for l in f.read().splitlines() if "runtime: " in l]
        if len(lines) > before:
            out = {}
            for part in lines[-1].split("runtime: ", 1)[1].split(", "):
                k, v = part.rsplit(" ", 1)
                out[k] = int(v)
            return out
        time.sleep(0.05)
    return {}


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def soak(client, peers, total, workers):
    """`total` short requests from `workers` threads: half forwarded over
    keep-alive connections (100 requests each), half through a fresh
    tunnel each. Returns the requests done and the errors."""
    done, errors, lock = [0], [0], threading.Lock()
    per = total // workers

    def keepalive(n):
        req = (f"GET http://127.0.0.1:{peers.http_port}/hello.txt HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{peers.http_port}\r\n\r\n").encode()
        left = n
        while left > 0:
            try:
                s = socket.create_connection(("127.0.0.1", client.port), timeout=10)
                for _ in range(min(100, left)):
                    s.sendall(req)
                    got = b""
                    while b"hello\n" not in got:
                        d = s.recv(4096)
                        if not d:
                            raise OSError("closed")
                        got += d
                    left -= 1
                    with lock:
                        done[0] += 1
                s.close()
            except (OSError, RuntimeError):
                left -= 1
                with lock:
                    errors[0] += 1

    def fresh(n):
        for _ in range(n):
            try:
                small_request(client, peers)
                with lock:
                    done[0] += 1
            except (OSError, RuntimeError):
                with lock:
                    errors[0] += 1

    threads = [threading.Thread(target=keepalive if i % 2 == 0 else fresh, args=(per,)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done[0], errors[0]


def measure_ceiling(client, peers, keepalive, tunnels):
    """Opens `keepalive` idle keep-alive connections (one forwarded request
    each), then `tunnels` idle tunnels (one request each), and holds them.
    Counts those held and those refused; then asks again on a sample of the
    held ones. The proxy must stay alive throughout."""
    req_fwd = (f"GET http://127.0.0.1:{peers.http_port}/hello.txt HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{peers.http_port}\r\n\r\n").encode()
    req_tun = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"

    def ask(s, req):
        s.sendall(req)
        got = b""
        while b"hello\n" not in got:
            d = s.recv(4096)
            if not d:
                raise OSError("closed")
            got += d

    held = {"keepalive": [], "tunnel": []}
    refused = {"keepalive": 0, "tunnel": 0}
    for kind, n in (("keepalive", keepalive), ("tunnel", tunnels)):
        in_row = 0
        for i in range(n):
            try:
                if kind == "keepalive":
                    s = socket.create_connection(("127.0.0.1", client.port), timeout=HOLD_TIMEOUT)
                    ask(s, req_fwd)
                else:
                    s = client.open_tunnel(peers.http_port, timeout=HOLD_TIMEOUT)
                    ask(s, req_tun)
                held[kind].append(s)
                in_row = 0
            except (OSError, RuntimeError):
                refused[kind] += 1
                in_row += 1
                if in_row == 50:
                    log(f"{kind}: 50 refused in a row after {len(held[kind])}; the rest count as refused")
                    refused[kind] += n - i - 1
                    break
        log(f"{kind}: {len(held[kind])} held, {refused[kind]} refused")
    alive = client.proc.poll() is None
    rss = rss_kib(client.pid) if alive else 0
    stats = runtime_stats(client) if alive else {}
    lost = 0
    for kind, req in (("keepalive", req_fwd), ("tunnel", req_tun)):
        socks = held[kind]
        for s in socks[:: max(1, len(socks) // 200)]:
            try:
                ask(s, req)
            except OSError:
                lost += 1
    alive = alive and client.proc.poll() is None
    for socks in held.values():
        for s in socks:
            s.close()
    return {"keepalive": len(held["keepalive"]), "tunnels": len(held["tunnel"]),
            "refused": refused["keepalive"] + refused["tunnel"], "lost": lost, "alive": alive,
            "rss": rss, "stats": stats}


def make_key(cipher, password, port):
    userinfo = base64.urlsafe_b64encode(f"{cipher}:{password}".encode()).decode().rstrip("=")
    return f"ss://{userinfo}@127.0.0.1:{port}"


# --- the table ---------------------------------------------------------------

class Target:
    """A target for halvik-proxy's figure `h`, given ss-local's `s` and the
    baseline's `b` (None without --baseline). `check` returns None when it
    cannot be decided."""

    def __init__(self, text, check):
        self.text = text
        self.check = check

    @staticmethod
    def ratio_at_most(r):
        # Judged at the precision the table shows, so that a printed 0.60
        # never fails a target of 0.6.
        return Target(f"≤ {r:g}", lambda h, s, b, ratio: round(ratio, 2) <= r if ratio is not None else None)

    @staticmethod
    def at_most(v, text=None):
        return Target(text or f"≤ {v:g}", lambda h, s, b, ratio: h <= v)

    @staticmethod
    def equals(v):
        return Target(f"{v:g}", lambda h, s, b, ratio: h == v)

    @staticmethod
    def of_baseline_at_least(r):
        return Target(f"≥ {r:g} × base", lambda h, s, b, ratio: h >= r * b if b else None)


class Row:
    """`ratio`: halvik-proxy over the other client, when measured otherwise
    than as the quotient of the two figures (the median of paired runs)."""

    def __init__(self, metric, h, s, target=None, count=False, ratio=None):
        self.metric, self.h, self.s, self.target, self.count = metric, h, s, target, count
        self.ratio = ratio if ratio is not None else (h / s if s else None)


def fmt(v, count):
    if v is None:
        return "-"
    return f"{v:,.0f}" if count else f"{v:.2f}"


def print_table(rows, baseline):
    base = {r["metric"]: r["halvik"] for r in baseline["rows"]} if baseline else {}
    head = f"{'metric':<48} {'halvik-proxy':>12} {'ss-local':>10} {'ratio':>6} {'target':>16} {'met':>4}"
    if baseline:
        head += f" {'vs base':>8}"
    print("\n" + head)
    for r in rows:
        ratio = f"{r.ratio:.2f}" if r.ratio is not None else "-"
        b = base.get(r.metric)
        met = ""
        if r.target:
            ok = r.target.check(r.h, r.s, b, r.ratio)
            met = "?" if ok is None else ("yes" if ok else "NO")
        line = (f"{r.metric:<48} {fmt(r.h, r.count):>12} {fmt(r.s, r.count):>10} {ratio:>6} "
                f"{r.target.text if r.target else '':>16} {met:>4}")
        if baseline:
            line += f" {(f'{r.h / b:.2f}' if b else '-'):>8}"
        print(line)


PARTS = ["transfer", "bidir", "latency", "idle", "fdlimit", "mixed", "soak", "ceiling", "direct"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--tunnels", default="1000,5000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--transfer-rounds", type=int, default=5,
                    help="paired runs of each transfer (halvik-proxy and the other client in turn)")
    ap.add_argument("--latency-samples", type=int, default=300)
    ap.add_argument("--only", default=",".join(PARTS),
                    help="comma-separated parts to run: " + ", ".join(PARTS))
    ap.add_argument("--fd-limit", type=int, default=0,
                    help="open-file limit of both clients (default: the hard limit)")
    ap.add_argument("--fd-tunnels", type=int, default=0,
                    help="tunnels the fdlimit part opens (default: all that fit the limit)")
    ap.add_argument("--thread-slack", type=int, default=8,
                    help="threads allowed above the core count with 5,000 idle tunnels")
    ap.add_argument("--mixed-samples", type=int, default=300,
                    help="small requests per load level in the mixed part")
    ap.add_argument("--soak-requests", type=int, default=300000,
                    help="short requests of the soak part")
    ap.add_argument("--ceiling-conns", type=int, default=40000,
                    help="idle keep-alive connections and idle tunnels (each) of the ceiling part")
    ap.add_argument("--save", help="write the figures to this JSON file")
    ap.add_argument("--baseline", help="JSON file of an earlier run (--save) to compare with")
    args = ap.parse_args()
    parts = [p for p in args.only.split(",") if p]
    unknown = set(parts) - set(PARTS)
    if unknown:
        ap.error(f"unknown parts: {', '.join(sorted(unknown))}")
    baseline = None
    if args.baseline:
        with open(args.baseline) as f:
            baseline = json.load(f)
    size = args.size_mib << 20
    cores = len(os.sched_getaffinity(0))
    # Both clients get the same open-file limit (the hard one unless told
    # otherwise); the harness holds one descriptor per tunnel, plus its own.
    fd_limit = args.fd_limit or nofile_hard()
    set_nofile(max(fd_limit + 256, nofile_hard()))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < fd_limit // 2 + 256:
        ap.error(f"the harness cannot open enough descriptors for --fd-limit {fd_limit}")
    # Two descriptors per tunnel; a few dozen left for the client's own
    # (listener, event loops, standard streams).
    fd_tunnels = args.fd_tunnels or (fd_limit - 64) // 2
    tmp = tempfile.mkdtemp(prefix="halvik-bench.")
    os.chmod(tmp, 0o755)
    log("starting nginx, the upload sink and the two-way target")
    peers = Peers(tmp, size, fd_limit)
    rows = []
    thread_target = Target.at_most(cores + args.thread_slack,
                                   f"≤ {cores + args.thread_slack} ({cores}+{args.thread_slack})")
    try:
        for cipher in CIPHERS:
            log(f"{cipher}: starting ss-server, ss-local and halvik-proxy")
            password = secrets.token_urlsafe(18)
            ss_port = peers.ss_server(cipher, password)
            local_port = free_port()

            def start_clients():
                ssl = Client("ss-local", ["ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-l", str(local_port),
                                          "-b", "127.0.0.1", "-k", password, "-m", cipher, "-t", "600",
                                          "-n", str(fd_limit)],
                             local_port, False, fd_limit)
                hp = Client("halvik", [args.proxy, "--access-key", make_key(cipher, password, ss_port)], 0, True,
                            fd_limit)
                return hp, ssl

            def restart(hp, ssl):
                # Fresh processes, so earlier stages leave no memory behind.
                hp.stop()
                ssl.stop()
                return start_clients()

            hp, ssl = start_clients()
            try:
                for name, fn in (("download", download), ("upload", upload)) if "transfer" in parts else ():
                    log(f"{cipher}: {name} of {args.size_mib} MiB x {args.transfer_rounds}, paired")
                    (h_cpu, h_rate), (s_cpu, s_rate), ratio = measure_transfer_paired(
                        hp, ssl, fn, peers, size, args.transfer_rounds)
                    rows.append(Row(f"{cipher} {name} CPU s/GiB", h_cpu, s_cpu, Target.ratio_at_most(0.55),
                                    ratio=ratio))
                    rows.append(Row(f"{cipher} {name} MB/s", h_rate, s_rate))
                if "bidir" in parts:
                    log(f"{cipher}: two-way transfer of {args.size_mib} MiB each way x {args.rounds}")
                    h = measure_bidir(hp, peers, size, args.rounds)
                    s = measure_bidir(ssl, peers, size, args.rounds)
                    rows.append(Row(f"{cipher} two-way CPU s/GiB moved", h[0], s[0]))
                    rows.append(Row(f"{cipher} two-way download MB/s", h[1], s[1],
                                    Target.of_baseline_at_least(0.9)))
                    rows.append(Row(f"{cipher} two-way upload MB/s", h[2], s[2],
                                    Target.of_baseline_at_least(0.9)))
                if cipher == CIPHERS[0] and "latency" in parts:
                    log("setup latency")
                    h = measure_latency(hp, peers, args.latency_samples)
                    s = measure_latency(ssl, peers, args.latency_samples)
                    rows.append(Row("setup latency median ms", h["median"], s["median"], Target.ratio_at_most(0.8)))
                    rows.append(Row("setup latency p90 ms", h["p90"], s["p90"]))
                    rows.append(Row("  opening the tunnel, median ms", h["open"], s["open"]))
                    rows.append(Row("  request to first byte, median ms", h["first"], s["first"]))
                    rows.append(Row("start-up ms", hp.startup * 1000, ssl.startup * 1000))
                if cipher == CIPHERS[0] and "idle" in parts:
                    for n in [int(x) for x in args.tunnels.split(",") if x]:
                        hp, ssl = restart(hp, ssl)
                        log(f"{n} idle tunnels")
                        h = measure_hold(hp, peers, n)
                        s = measure_hold(ssl, peers, n)
                        rows.append(Row(f"RSS KiB per idle tunnel ({n})", h["per_tunnel"], s["per_tunnel"],
                                        Target.ratio_at_most(0.6)))
                        rows.append(Row(f"threads with {n} tunnels", h["threads"], s["threads"],
                                        thread_target if n >= 5000 else None, count=True))
                        rows.append(Row(f"errors with {n} tunnels", h["errors"], s["errors"],
                                        Target.equals(0), count=True))
                if cipher == CIPHERS[0] and "mixed" in parts:
                    hp, ssl = restart(hp, ssl)
                    base_p99 = {}
                    for bulk in (0, 1, 4):
                        log(f"mixed load: {args.mixed_samples} small requests with {bulk} bulk tunnel pair(s)")
                        h = measure_mixed(hp, peers, args.mixed_samples, bulk)
                        s = measure_mixed(ssl, peers, args.mixed_samples, bulk)
                        log(f"  bulk MB/s: halvik-proxy {h['bulk_mbps']:.0f}, ss-local {s['bulk_mbps']:.0f}")
                        if bulk == 0:
                            base_p99 = {"h": h["p99"], "s": s["p99"]}
                        tag = f"small requests, {bulk} bulk" if bulk else "small requests alone"
                        rows.append(Row(f"{tag}: median ms", h["median"], s["median"]))
                        rows.append(Row(f"{tag}: p99 ms", h["p99"], s["p99"],
                                        Target("≤ 3×alone, ≤ ss",
                                               lambda hv, sv, b, ratio, a=base_p99["h"]: hv <= 3 * a and hv <= sv)
                                        if bulk else None))
                        rows.append(Row(f"{tag}: max ms", h["max"], s["max"], Target.at_most(1000)))
                        rows.append(Row(f"{tag}: errors", h["errors"], s["errors"], Target.equals(0), count=True))
                if cipher == CIPHERS[0] and "soak" in parts:
                    hp.stop()
                    hp = Client("halvik", [args.proxy, "--access-key", make_key(cipher, password, ss_port)], 0, True,
                                fd_limit, stderr_path=os.path.join(tmp, "soak.err"))
                    s0 = small_request(hp, peers)  # warm: the first tunnel sets up what stays
                    rss0, fd0, st0 = rss_kib(hp.pid), descriptors(hp.pid), runtime_stats(hp)
                    log(f"soak: {args.soak_requests} short requests; before: RSS {rss0} KiB, "
                        f"{fd0} descriptors, runtime {st0}")
                    t0 = time.perf_counter()
                    done, errors = soak(hp, peers, args.soak_requests, 8)
                    wall = time.perf_counter() - t0
                    time.sleep(3.0)  # closes and frees settle
                    rss1, fd1, st1 = rss_kib(hp.pid), descriptors(hp.pid), runtime_stats(hp)
                    log(f"soak: {done} requests in {wall:.0f} s, {errors} errors; after: RSS {rss1} KiB, "
                        f"{fd1} descriptors, runtime {st1}")
                    rows.append(Row("soak requests done", done, None, count=True))
                    rows.append(Row("soak errors", errors, None, Target.equals(0), count=True))
                    rows.append(Row("soak RSS KiB before", rss0, None, count=True))
                    rows.append(Row("soak RSS KiB after", rss1, None, count=True))
                    rows.append(Row("soak descriptors before", fd0, None, count=True))
                    rows.append(Row("soak descriptors after", fd1, None, Target.at_most(fd0 + 4), count=True))
                    rows.append(Row("soak timer records before", st0.get("timer records", -1), None, count=True))
                    # A loop sweeps its two timer heaps once more than 64
                    # stopped records wait in one (and more than the live
                    # ones); until then they go as they come due. Bounded,
                    # not back at zero: that many per heap and loop may stay.
                    slack = 2 * 64 * cores
                    rows.append(Row("soak timer records after", st1.get("timer records", -1), None,
                                    Target.at_most(st0.get("timer records", 0) + slack), count=True))
                    rows.append(Row("soak fibers after", st1.get("fibers", -1), None, count=True))
                if cipher == CIPHERS[0] and "ceiling" in parts:
                    hp.stop()
                    hp = Client("halvik", [args.proxy, "--access-key", make_key(cipher, password, ss_port)], 0, True,
                                fd_limit, stderr_path=os.path.join(tmp, "ceiling.err"))
                    n = args.ceiling_conns
                    log(f"ceiling: {n} idle keep-alive connections and {n} idle tunnels, open-file limit {fd_limit}")
                    c = measure_ceiling(hp, peers, n, n)
                    log(f"ceiling: {c}")
                    rows.append(Row(f"ceiling: keep-alive connections held of {n}", c["keepalive"], None, count=True))
                    rows.append(Row(f"ceiling: tunnels held of {n}", c["tunnels"], None, count=True))
                    rows.append(Row("ceiling: refused", c["refused"], None, count=True))
                    rows.append(Row("ceiling: held ones that failed later", c["lost"], None, Target.equals(0),
                                    count=True))
                    rows.append(Row("ceiling: process alive", 1 if c["alive"] else 0, None, Target.equals(1),
                                    count=True))
                    rows.append(Row("ceiling: fiber limit", c["stats"].get("fiber limit", -1), None, count=True))
                    rows.append(Row("ceiling: RSS MiB", c["rss"] / 1024, None))
                if cipher == CIPHERS[0] and "fdlimit" in parts:
                    hp, ssl = restart(hp, ssl)
                    log(f"{fd_tunnels} tunnels at the open-file limit {fd_limit}")
                    h = measure_hold(hp, peers, fd_tunnels)
                    s = measure_hold(ssl, peers, fd_tunnels)
                    at = f"at {fd_limit:,} descriptors"
                    rows.append(Row(f"tunnels held {at}", h["held"], s["held"],
                                    Target.equals(fd_tunnels), count=True))
                    rows.append(Row(f"errors {at}", h["errors"], s["errors"], Target.equals(0), count=True))
                    rows.append(Row(f"RSS MiB {at}", h["rss"] / 1024, s["rss"] / 1024))
                    rows.append(Row(f"threads {at}", h["threads"], s["threads"], thread_target, count=True))
            finally:
                hp.stop()
                ssl.stop()
        if "direct" in parts:
            # No transport: halvik-proxy relays between two kernel sockets,
            # against another HTTP CONNECT proxy (tinyproxy) in the same run.
            log("direct: starting tinyproxy and halvik-proxy without a transport")
            tp_port = free_port()
            conf = os.path.join(tmp, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write(f"User root\nGroup root\nPort {tp_port}\nListen 127.0.0.1\nTimeout 600\n"
                        f"LogLevel Critical\nMaxClients {fd_limit // 2}\nAllow 127.0.0.1\nDisableViaHeader Yes\n")
            tp = Client("tinyproxy", ["tinyproxy", "-d", "-c", conf], tp_port, False, fd_limit)
            hp = Client("halvik", [args.proxy, "--access-key", " "], 0, True, fd_limit)
            try:
                for name, fn in (("download", download), ("upload", upload)):
                    log(f"direct: {name} of {args.size_mib} MiB x {args.transfer_rounds}, paired")
                    (h_cpu, h_rate), (t_cpu, t_rate), ratio = measure_transfer_paired(
                        hp, tp, fn, peers, size, args.transfer_rounds)
                    rows.append(Row(f"direct {name} CPU s/GiB (vs tinyproxy)", h_cpu, t_cpu, ratio=ratio))
                    rows.append(Row(f"direct {name} MB/s (vs tinyproxy)", h_rate, t_rate))
                log("direct: setup latency")
                h = measure_latency(hp, peers, args.latency_samples)
                t = measure_latency(tp, peers, args.latency_samples)
                rows.append(Row("direct setup latency median ms (vs tinyproxy)", h["median"], t["median"]))
            finally:
                hp.stop()
                tp.stop()
    finally:
        peers.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print_table(rows, baseline)
    if args.save:
        with open(args.save, "w") as f:
            json.dump({"options": {k: v for k, v in vars(args).items() if k not in ("save", "baseline")},
                       "cores": cores,
                       "rows": [{"metric": r.metric, "halvik": r.h, "ss-local": r.s} for r in rows]}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
