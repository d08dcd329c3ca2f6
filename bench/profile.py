#!/usr/bin/python3
"""Where a tunnel's setup time goes, in halvik-proxy and in ss-local.

Uses the peers and clients of bench.py (nginx, ss-server, the two clients on
loopback) and Linux perf, in three parts:

  cost    perf stat over N tunnel setups: CPU time, context switches, page
          faults and CPU migrations per tunnel, with the setup latency seen
          by the harness while only counters run.
  trace   perf trace (every system call, with thread and time) over a few
          hundred tunnels opened one at a time with a pause between them.
          Each tunnel is cut out of the trace from the accept of its client
          connection on; its milestones (each read and write on the client
          and the server connection, the dial, thread creations) are placed
          in time from that accept, and the medians over all tunnels show
          where the time goes and which thread does what. Tracing slows every
          system call by some microseconds: compare the two clients and the
          gaps, not the absolute figures with bench.py's.
  cpu     perf record with call graphs over N setups: the functions that
          take halvik-proxy's CPU time (flat and inclusive).

Writes everything to --out (default: a new directory under /tmp) and prints
the summaries. Run it through bench/profile.sh, which builds the proxy and
enters a loopback-only network namespace.

Usage: profile.py --proxy PATH [--only cost,trace,cpu] [--tunnels N]
                  [--trace-tunnels N] [--cipher NAME] [--out DIR]
       profile.py --proxy PATH --analyze TRACE...   (tables of earlier traces)
"""
import argparse
import collections
import os
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

REQ = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
PARTS = ["cost", "trace", "cpu"]
TRACE_WARM = 20  # traced setups left out of the table: first threads, pools


def log(msg):
    print(f"[profile] {msg}", file=sys.stderr, flush=True)


def setups(client, peers, n, pause=0.0):
    """n tunnels one after another, each carrying one small request; the
    harness's view of the latency (ms): median, and medians of opening the
    tunnel and of the request's way there and back."""
    total, opening, first = [], [], []
    for _ in range(n):
        t0 = time.perf_counter()
        s = client.open_tunnel(peers.http_port, timeout=10)
        t1 = time.perf_counter()
        s.sendall(REQ)
        if not s.recv(1):
            raise RuntimeError("no response")
        t2 = time.perf_counter()
        # Read to the end so that the tunnel's teardown is over before the
        # next one starts: the trace cuts tunnels apart at each accept.
        while s.recv(65536):
            pass
        s.close()
        total.append((t2 - t0) * 1000)
        opening.append((t1 - t0) * 1000)
        first.append((t2 - t1) * 1000)
        if pause:
            time.sleep(pause)
    return statistics.median(total), statistics.median(opening), statistics.median(first)


class Perf:
    """A perf command attached to a process, ended with SIGINT like ^C."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(["perf"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.5)  # perf attaches to every thread before counting
        if self.proc.poll() is not None:
            raise RuntimeError(f"perf {argv[0]} failed: {self.proc.stderr.read().decode(errors='replace')}")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=120)
        if self.proc.returncode not in (0, -signal.SIGINT):
            raise RuntimeError(f"perf failed: {err.decode(errors='replace')}")


# --- cost ------------------------------------------------------------------

def part_cost(client, peers, n, out):
    path = os.path.join(out, f"stat-{client.kind}.csv")
    setups(client, peers, 50)  # warm: parked threads, pools, page cache
    p = Perf(["stat", "-x,", "-o", path, "-e", "task-clock,context-switches,cpu-migrations,page-faults",
              "-p", str(client.pid)])
    med, opening, first = setups(client, peers, n)
    p.stop()
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 3 and fields[0] and fields[0][0].isdigit():
                counts[fields[2]] = float(fields[0])
    return {
        "CPU µs per tunnel": counts.get("task-clock", 0) * 1000 / n,  # task-clock is in ms
        "context switches per tunnel": counts.get("context-switches", 0) / n,
        "CPU migrations per tunnel": counts.get("cpu-migrations", 0) / n,
        "page faults per tunnel": counts.get("page-faults", 0) / n,
        "setup latency median ms": med,
        "  opening the tunnel ms": opening,
        "  request to first byte ms": first,
    }


# --- trace -----------------------------------------------------------------

LINE = re.compile(r"^\s*(?P<ts>[\d.]+|\?) \(\s*(?:(?P<dur>[\d.]+) ms)?\s*\): (?P<comm>.+?)/(?P<tid>\d+) (?P<rest>.*)$")
CALL = re.compile(r"^(?:\.\.\. \[continued\]: )?(?P<name>\w+)\((?P<args>.*)\)\s+= (?P<ret>-?\w+)")
UNFINISHED = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\)\s+\.\.\.$")
FD = re.compile(r"\bfd: (\d+)")

READS = {"read", "recvfrom", "recvmsg", "readv", "recvmmsg"}
WRITES = {"write", "sendto", "sendmsg", "writev", "sendmmsg"}
WAITS = {"poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait", "epoll_pwait2"}
SHOWN = READS | WRITES | WAITS | {"accept", "accept4", "connect", "socket", "futex", "clone", "clone3",
                                  "tgkill", "shutdown", "close", "epoll_ctl", "getsockopt", "eventfd2"}


class Event:
    __slots__ = ("t", "tid", "name", "fd", "ret", "errno")

    def __init__(self, t, tid, name, fd, ret):
        self.t, self.tid, self.name, self.fd = t, tid, name, fd
        self.ret = int(ret) if re.fullmatch(r"-?\d+", ret) else (int(ret, 16) if ret.startswith("0x") else 0)
        self.errno = ret if not re.fullmatch(r"-?\d+|0x[0-9a-f]+", ret) else ""


def parse_trace(path):
    """Completed system calls, in the order they returned (ms). A call that
    another thread's output interrupted is printed twice: unfinished with
    its arguments, then "[continued]" with its result and none of them."""
    events = []
    pending = {}
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            rest = m["rest"].strip()
            if rest.endswith("..."):
                u = UNFINISHED.match(rest)
                if u:
                    pending[m["tid"]] = (u["name"], u["args"])
                continue
            if m["ts"] == "?" or m["dur"] is None:
                continue
            c = CALL.match(rest)
            if not c:
                continue
            args = c["args"]
            if rest.startswith("... [continued]"):
                name, args = pending.pop(m["tid"], (None, ""))
                if name != c["name"]:
                    args = ""
            ret = c["ret"]
            if ret == "-1":
                e = re.search(r"= -1 (\w+)", rest)
                ret = e.group(1) if e else "ERR"
            fd = FD.search(args)
            events.append(Event(float(m["ts"]) + float(m["dur"]), int(m["tid"]), c["name"],
                                int(fd.group(1)) if fd else None, ret))
    events.sort(key=lambda e: e.t)
    return events


def tunnels_of(events):
    """Cuts the trace into tunnels: from each successful accept to the next."""
    listener = None
    starts = []
    for i, e in enumerate(events):
        if e.name in ("accept", "accept4") and not e.errno and e.ret >= 0:
            if listener is None:
                listener = e.fd
            if e.fd == listener:
                starts.append(i)
    for a, b in zip(starts, starts[1:] + [len(events)]):
        yield events[a:b]


def milestones(tunnel):
    """Named points of one tunnel: offset from its accept (ms), the thread
    (A: the one that accepted, then 1, 2, ... in order of appearance) and
    the bytes moved; plus counts of what happened in between."""
    acc = tunnel[0]
    client = acc.ret
    upstream = set()
    labels = {acc.tid: "A"}
    out = {}
    ordinal = collections.Counter()
    counts = collections.Counter()
    first_up_read = None
    for e in tunnel:
        if e.name not in SHOWN:
            continue
        off = e.t - acc.t
        if e.tid not in labels:
            labels[e.tid] = str(len(labels))
            out[f"thread {labels[e.tid]} first seen ({e.name})"] = (off, labels[e.tid], 0)
        th = labels[e.tid]
        counts["system calls"] += 1
        if e.name in WAITS:
            counts["waits (poll/epoll)"] += 1
        elif e.name == "futex":
            counts["futex calls"] += 1
        elif e.name in ("clone", "clone3") and e.ret > 0:
            counts["threads created"] += 1
            key = f"thread created #{counts['threads created']}"
            out.setdefault(key, (off, th, 0))
        elif e.name == "tgkill":
            counts["thread signals"] += 1
        if e.name == "socket" and not e.errno:
            upstream.add(e.ret)
        if e.name == "connect" and e.fd is not None:
            upstream.add(e.fd)
            out.setdefault("dial: connect() to ss-server", (off, th, 0))
        if e.name == "getsockopt" and e.fd in upstream:
            out.setdefault("dial: connection checked (getsockopt)", (off, th, 0))
        role = "client" if e.fd == client else ("server" if e.fd in upstream else None)
        if role is None:
            continue
        if e.errno == "EAGAIN" and (e.name in READS or e.name in WRITES):
            counts["reads/writes that found nothing (EAGAIN)"] += 1
            continue
        if e.ret <= 0:
            continue
        if e.name in READS:
            kind = f"read from {role}"
        elif e.name in WRITES:
            kind = f"write to {role}"
        else:
            continue
        ordinal[kind] += 1
        if ordinal[kind] <= 4:
            out[f"{kind} #{ordinal[kind]}"] = (off, th, e.ret)
        if kind == "read from server" and first_up_read is None:
            first_up_read = off
        if kind == "write to client" and first_up_read is not None and "first response byte to client" not in out:
            out["first response byte to client"] = (off, th, e.ret)
    counts["threads involved"] = len(labels)
    return out, counts


def part_trace(kind, argv, fd_limit, peers, n, out):
    path = os.path.join(out, f"trace-{kind}.txt")
    client = bench.Client(kind, ["perf", "trace", "-T", "-o", path, "--"] + argv[1:],
                          argv[0], argv[0] == 0, fd_limit)
    try:
        setups(client, peers, TRACE_WARM)
        med = setups(client, peers, n, pause=0.02)
    finally:
        # End the traced program itself, so that perf writes all it has.
        kids = open(f"/proc/{client.pid}/task/{client.pid}/children").read().split()
        for k in kids:
            os.kill(int(k), signal.SIGTERM)
        try:
            client.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            client.stop()
    r = analyze_trace(path, TRACE_WARM)
    r["harness"] = med
    return r


def analyze_trace(path, skip):
    """The milestone table of a perf trace file, without its first `skip`
    tunnels."""
    tunnels = list(tunnels_of(parse_trace(path)))[skip:]
    per = [milestones(t) for t in tunnels]
    rows = collections.defaultdict(list)
    for ms, _ in per:
        for key, v in ms.items():
            rows[key].append(v)
    table = []
    for key, vs in rows.items():
        if len(vs) < len(per) / 2:
            continue  # an exception rather than the rule
        threads = collections.Counter(v[1] for v in vs).most_common(1)[0][0]
        table.append((statistics.median(v[0] for v in vs), key, threads,
                      statistics.median(v[2] for v in vs), len(vs)))
    table.sort()
    counts = collections.defaultdict(list)
    for _, c in per:
        for k in set(c) | {"threads created", "futex calls", "thread signals", "waits (poll/epoll)"}:
            counts[k].append(c.get(k, 0))
    # One whole tunnel, the one whose first response byte left at the
    # median time, as an example of the sequence behind the medians.
    done = sorted((ms["first response byte to client"][0], i) for i, (ms, _) in enumerate(per)
                  if "first response byte to client" in ms)
    example = os.path.splitext(path)[0] + "-example.txt"
    if done:
        t = tunnels[done[len(done) // 2][1]]
        labels = {t[0].tid: "A"}
        with open(example, "w") as f:
            f.write("ms after accept  thread  call  fd  result\n")
            for e in t:
                if e.name in SHOWN:
                    th = labels.setdefault(e.tid, str(len(labels)))
                    f.write(f"{e.t - t[0].t:9.3f}  {th:>3}  {e.name}  {'' if e.fd is None else e.fd}  "
                            f"{e.errno or e.ret}\n")
    return {"tunnels": len(per), "table": table, "example": example,
            "counts": {k: statistics.median(v) for k, v in counts.items()}, "path": path}


def print_trace(kind, r):
    print(f"\n{kind}: {r['tunnels']} tunnels traced", end="")
    if "harness" in r:
        med, opening, first = r["harness"]
        print(f" (harness, under tracing: setup median {med:.2f} ms, "
              f"opening {opening:.2f}, request to first byte {first:.2f})", end="")
    print()
    print(f"  {'ms after accept':>15} {'gap':>7}  {'thread':>6} {'bytes':>6}  milestone")
    prev = 0.0
    for off, key, th, nbytes, seen in r["table"]:
        share = "" if seen == r["tunnels"] else f"  (in {seen} of {r['tunnels']})"
        print(f"  {off:>15.3f} {off - prev:>7.3f}  {th:>6} {nbytes:>6.0f}  {key}{share}")
        prev = off
    print("  per tunnel (median): " + ", ".join(f"{k} {v:g}" for k, v in sorted(r["counts"].items())))
    print(f"  one whole tunnel: {r['example']}; full trace: {r['path']}")


# --- cpu -------------------------------------------------------------------

def part_cpu(client, peers, n, out):
    data = os.path.join(out, f"perf-{client.kind}.data")
    setups(client, peers, 50)
    p = Perf(["record", "-q", "-F", "4999", "--call-graph", "dwarf,16384", "-o", data, "-p", str(client.pid)])
    setups(client, peers, n)
    p.stop()
    reports = {}
    for name, extra in (("flat", ["--no-children", "--percent-limit", "0.3"]),
                        ("inclusive", ["--children", "--percent-limit", "3"])):
        path = os.path.join(out, f"report-{client.kind}-{name}.txt")
        with open(path, "w") as f:
            subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", "--sort", "dso,symbol"] + extra,
                           stdout=f, stderr=subprocess.DEVNULL, check=False)
        with open(path) as f:
            reports[name] = [re.sub(r"(\s+-)+$", "", re.sub(r"\s{2,}", "  ", l.strip()))[:150]
                             for l in f if l.strip() and not l.startswith("#")][:30 if name == "flat" else 45]
        reports[name + "_path"] = path
    return reports


# --- main ------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy")
    ap.add_argument("--only", default=",".join(PARTS), help="comma-separated parts: " + ", ".join(PARTS))
    ap.add_argument("--tunnels", type=int, default=2000, help="setups counted (cost) and sampled (cpu)")
    ap.add_argument("--trace-tunnels", type=int, default=300)
    ap.add_argument("--cipher", default=bench.CIPHERS[0])
    ap.add_argument("--out", help="directory for the perf data and reports (default: new under /tmp)")
    ap.add_argument("--analyze", metavar="TRACE", nargs="+",
                    help="only print the tables of perf trace files written by an earlier run")
    args = ap.parse_args()
    if args.analyze:
        for path in args.analyze:
            print_trace(path, analyze_trace(path, TRACE_WARM))
        return 0
    if not args.proxy:
        ap.error("--proxy is required")
    parts = [p for p in args.only.split(",") if p]
    if set(parts) - set(PARTS):
        ap.error(f"unknown parts: {', '.join(sorted(set(parts) - set(PARTS)))}")
    if shutil.which("perf") is None:
        ap.error("perf is not installed (Debian package linux-perf)")
    out = args.out or tempfile.mkdtemp(prefix="halvik-profile.")
    os.makedirs(out, exist_ok=True)
    fd_limit = bench.nofile_hard()
    tmp = tempfile.mkdtemp(prefix="halvik-profile-peers.")
    os.chmod(tmp, 0o755)
    peers = bench.Peers(tmp, 1 << 20, fd_limit)
    results = {}
    try:
        password = secrets.token_urlsafe(18)
        ss_port = peers.ss_server(args.cipher, password)
        local_port = bench.free_port()
        # (port to use, or 0 for the ready line; then the program's argv)
        argv = {
            "halvik-proxy": [0, args.proxy, "--access-key", bench.make_key(args.cipher, password, ss_port)],
            "ss-local": [local_port, "ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-l", str(local_port),
                         "-b", "127.0.0.1", "-k", password, "-m", args.cipher, "-t", "600"],
        }

        def start(kind):
            a = argv[kind]
            return bench.Client("halvik" if kind == "halvik-proxy" else kind, a[1:], a[0], a[0] == 0, fd_limit)

        for kind in argv:
            if "cost" in parts:
                log(f"{kind}: counters over {args.tunnels} setups")
                c = start(kind)
                try:
                    results.setdefault("cost", {})[kind] = part_cost(c, peers, args.tunnels, out)
                finally:
                    c.stop()
            if "trace" in parts:
                log(f"{kind}: tracing {args.trace_tunnels} setups")
                a = argv[kind]
                results.setdefault("trace", {})[kind] = part_trace(
                    "halvik" if kind == "halvik-proxy" else kind, [a[0]] + a[1:], fd_limit, peers,
                    args.trace_tunnels, out)
            if "cpu" in parts and kind == "halvik-proxy":
                log(f"{kind}: sampling CPU over {args.tunnels} setups")
                c = start(kind)
                try:
                    results["cpu"] = part_cpu(c, peers, args.tunnels, out)
                finally:
                    c.stop()
    finally:
        peers.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    if "cost" in results:
        r = results["cost"]
        print(f"\n{'per tunnel setup (' + args.cipher + ')':<36} {'halvik-proxy':>12} {'ss-local':>10} {'ratio':>6}")
        for k in r["halvik-proxy"]:
            h, s = r["halvik-proxy"][k], r["ss-local"][k]
            print(f"{k:<36} {h:>12.2f} {s:>10.2f} {(f'{h / s:.2f}' if s else '-'):>6}")
    for kind, r in results.get("trace", {}).items():
        print_trace(kind, r)
    if "cpu" in results:
        r = results["cpu"]
        print("\nhalvik-proxy CPU during setups, by function (self time). In a VM the kernel's")
        print("interrupt-enable function (e.g. pvm_irq_enable) collects the samples taken while")
        print("interrupts were off (scheduler, wake-ups): the inclusive view shows its callers.")
        print("\n".join("  " + l for l in r["flat"]))
        print("\nhalvik-proxy CPU during setups, inclusive (with callees):")
        print("\n".join("  " + l for l in r["inclusive"]))
        print(f"  full: {r['flat_path']}, {r['inclusive_path']}")
    print(f"\nperf data and reports: {out}")


if __name__ == "__main__":
    sys.exit(main())
