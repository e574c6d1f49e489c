#!/usr/bin/env python3
"""Measures the service and the nginx peer in one run, alternating between
them phase by phase, and writes the figures, a Markdown table with ratios and
the data of the ratio chart.

    measure.py --service BIN --out DIR [--parts PARTS] [--rounds N] ...

Both servers listen on 127.0.0.1 only and keep their files under one
temporary directory (same file system for both). Every figure of the
service is divided by the peer's figure from the same run.
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20
GiB = 1 << 30
CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ------------------------------------------------------------------ processes
def children_of():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
            ppid = int(s[s.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    return kids


def process_tree(root):
    kids, out, todo = children_of(), [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def sum_over(pids, name, value):
    """The sum of value(text of /proc/PID/name) over the processes still there."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/{name}") as f:
                total += value(f.read())
        except (OSError, ValueError, IndexError):
            pass
    return total


def cpu_ticks(pids):
    def ticks(stat):
        rest = stat[stat.rindex(")") + 2:].split()
        return int(rest[11]) + int(rest[12])  # utime + stime
    return sum_over(pids, "stat", ticks)


def rss_kib(pids):
    def vmrss(status):
        return sum(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    return sum_over(pids, "status", vmrss)


class Cpu:
    """CPU seconds a server's processes use inside a with-block."""

    def __init__(self, server):
        self.server = server

    def __enter__(self):
        self.pids = process_tree(self.server.pid)
        self.t0 = cpu_ticks(self.pids)
        return self

    def __exit__(self, *exc):
        self.seconds = (cpu_ticks(self.pids) - self.t0) / CLK
        return False


# ------------------------------------------------------------------ servers
def wait_port(port, proc=None, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited during start-up")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class Peer:
    name = "nginx"

    def __init__(self, work, port):
        self.port, self.work, self.starts = port, work, 0

    def start(self):
        # A new directory each time: removing many files is slow and is left
        # to the end of the run.
        self.starts += 1
        self.prefix = os.path.join(self.work, f"peer{self.starts}")
        for d in ("root/artifact", "body_temp", "proxy_temp", "fastcgi_temp", "uwsgi_temp", "scgi_temp"):
            os.makedirs(os.path.join(self.prefix, d))
        user = ""
        if os.geteuid() == 0:  # workers would otherwise drop to nobody and not write the root
            user = "user root root;"
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read()
        conf = conf.replace("@PREFIX@", self.prefix).replace("@PORT@", str(self.port)).replace("@USER@", user)
        path = os.path.join(self.prefix, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        subprocess.run([nginx, "-p", self.prefix, "-e", os.path.join(self.prefix, "error.log"), "-c", path],
                       check=True)
        wait_port(self.port)
        with open(os.path.join(self.prefix, "nginx.pid")) as f:
            self.pid = int(f.read())

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGQUIT)
            for _ in range(100):
                os.kill(self.pid, 0)
                time.sleep(0.05)
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def upload_target(self, ident):
        return "PUT", f"/artifact/{ident}"

    def download_path(self, ident):
        return f"/artifact/{ident}"


class Service:
    name = "tolvane"

    def __init__(self, work, port, binary, admin_port=0):
        self.port, self.binary, self.work, self.starts = port, binary, work, 0
        # With an admin port, the admin listener is on and scraped every
        # second while the service runs, as Prometheus would.
        self.admin_port, self.scraping = admin_port, None

    def start(self):
        self.starts += 1
        self.dir = os.path.join(self.work, f"service-{self.port}-{self.starts}")
        os.makedirs(self.dir)
        env = dict(os.environ, TOLVANE_ADDR=f"127.0.0.1:{self.port}", TOLVANE_DIR=self.dir)
        if self.admin_port:
            env["TOLVANE_ADMIN_ADDR"] = f"127.0.0.1:{self.admin_port}"
        # The log goes to a file, as the peer's access log does.
        self.log = open(os.path.join(self.dir, "service.log"), "w")
        self.proc = subprocess.Popen([self.binary, "serve"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        self.pid = self.proc.pid
        wait_port(self.port, self.proc)
        if self.admin_port:
            self.scraping = threading.Event()
            threading.Thread(target=self.scrape, args=(self.scraping,), daemon=True).start()

    def scrape(self, stop):
        while not stop.wait(1.0):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.admin_port}/metrics", timeout=5).read()
            except OSError:
                pass

    def stop(self):
        if self.scraping:
            self.scraping.set()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(40)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def upload_target(self, ident):
        return "POST", f"/artifact?id={ident}"

    def download_path(self, ident):
        return f"/artifact?id={ident}"


# ------------------------------------------------------------------ clients
def url(server, path):
    return f"http://127.0.0.1:{server.port}{path}"


def curl(args, timeout=900):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", str(timeout)] + args,
                       capture_output=True, text=True, timeout=timeout + 10)
    return r.stdout.split()


def upload_file(server, ident, path, mode="T"):
    method, target = server.upload_target(ident)
    args = ["-w", "%{speed_upload} %{http_code}", "-H", "Content-Type: application/octet-stream"]
    if mode == "T":
        args += ["-T", path] + (["-X", method] if method != "PUT" else [])
    else:  # --data-binary reads the whole file into curl's memory first
        args += ["--data-binary", "@" + path] + (["-X", method] if method != "POST" else [])
    out = curl(args + [url(server, target)])
    if len(out) != 2 or not out[1].startswith("2"):
        raise RuntimeError(f"{server.name}: upload of {ident} failed: {out}")
    return float(out[0]) / 1e6


def download_file(server, ident, want):
    out = curl(["-w", "%{speed_download} %{http_code} %{size_download}", url(server, server.download_path(ident))])
    if len(out) != 3 or out[1] != "200" or int(float(out[2])) != want:
        raise RuntimeError(f"{server.name}: download of {ident} failed: {out}")
    return float(out[0]) / 1e6


class Conn:
    """A keep-alive HTTP/1.1 client connection on a plain socket (no pipelining)."""

    def __init__(self, server):
        self.sock = socket.create_connection(("127.0.0.1", server.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def request(self, method, target, body=b"", ctype=None):
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if ctype:
            head += f"Content-Type: {ctype}\r\n"
        if method in ("PUT", "POST"):
            head += f"Content-Length: {len(body)}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + body)
        return self.response()

    def response(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed before a response")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(self.buf) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed inside a body")
            self.buf += chunk
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, body

    def close(self):
        self.sock.close()


def put_small(server, ident, body, conn=None):
    own = conn is None
    conn = conn or Conn(server)
    method, target = server.upload_target(ident)
    status, _ = conn.request(method, target, body, "application/octet-stream")
    if own:
        conn.close()
    if status not in (200, 201, 204):
        raise RuntimeError(f"{server.name}: upload of {ident} answered {status}")


WRK_UPLOAD_LUA = r"""
-- wrk.lua: args method, target template with {id}, body size, ids per thread
-- (0 = a new id for every request), nonce
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
function init(args)
  method, tmpl, pool, nonce = args[1], args[2], tonumber(args[4]), args[5]
  body = string.rep("x", tonumber(args[3]))
  headers = { ["Content-Type"] = "application/octet-stream" }
  n = 0
end
function request()
  n = n + 1
  local k = n
  if pool > 0 then k = n % pool end
  local target = string.gsub(tmpl, "{id}", nonce .. "-" .. tid .. "-" .. k)
  return wrk.format(method, target, headers, body)
end
"""


def latency_ms(text):
    for unit, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * scale
    return float("nan")


def wrk(server, args, target, lua=None, lua_args=()):
    cmd = ["wrk", f"-t{args.wrk_threads}", f"-c{args.wrk_conns}", f"-d{args.wrk_seconds}s", "--timeout", "5s",
           "--latency"]
    if lua:
        cmd += ["-s", lua]
    cmd.append(url(server, target))
    if lua_args:
        cmd += ["--"] + list(lua_args)
    with Cpu(server) as cpu:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.wrk_seconds + 60).stdout
    res = {"rps": float("nan"), "p99": float("nan"), "requests": 0, "errors": 0}
    for line in out.splitlines():
        f = line.split()
        if line.startswith("Requests/sec:"):
            res["rps"] = float(f[1])
        elif len(f) == 2 and f[0] == "99%":
            res["p99"] = latency_ms(f[1])
        elif "requests in" in line:
            res["requests"] = int(f[0])
        elif line.strip().startswith("Non-2xx"):
            res["errors"] += int(f[-1])
        elif line.strip().startswith("Socket errors"):
            res["errors"] += sum(int(x.strip(",")) for x in f[3::2])
    res["cpu_us"] = cpu.seconds / res["requests"] * 1e6 if res["requests"] else float("nan")
    return res


# ------------------------------------------------------------------ figures
class Figures:
    """Every run's value of every figure, per server."""

    def __init__(self, path, load=False):
        self.values = {}
        if load:  # a finished run's figures, to report again
            with open(path) as f:
                for line in f:
                    who, name, value = line.split()
                    self.values.setdefault(name, {}).setdefault(who, []).append(float(value))
            self.file = None
        else:
            self.file = open(path, "w")

    def add(self, server, name, value):
        self.values.setdefault(name, {}).setdefault(server.name, []).append(value)
        self.file.write(f"{server.name} {name} {value:.6g}\n")
        self.file.flush()

    def median(self, name, who):
        v = self.values.get(name, {}).get(who)
        return statistics.median(v) if v else float("nan")


def alternate(servers, rounds):
    """(round, server) pairs; each round starts with the other server."""
    for i in range(rounds):
        for s in (servers if i % 2 == 0 else servers[::-1]):
            yield i, s


def settle(seconds):
    os.sync()
    time.sleep(seconds)


def part_download(servers, figs, args, work):
    big = os.path.join(work, "big")
    make_random(big, args.big_mib * MiB)
    for s in servers:
        upload_file(s, "big-download", big)
    settle(args.settle)
    for s in servers:  # untimed: both copies in the page cache
        download_file(s, "big-download", args.big_mib * MiB)
    for i, s in alternate(servers, args.pairs):
        with Cpu(s) as cpu:
            mbs = download_file(s, "big-download", args.big_mib * MiB)
        figs.add(s, "download_big_mbs", mbs)
        figs.add(s, "download_big_cpu_s_per_gib", cpu.seconds / (args.big_mib / 1024))
        log(f"download {s.name} pair {i}: {mbs:.0f} MB/s")
    os.unlink(big)


def part_upload(servers, figs, args, work):
    big = os.path.join(work, "big")
    make_random(big, args.big_mib * MiB)
    # curl refuses --data-binary @file for files of 1 GiB and more, so that
    # mode sends a copy one MiB shorter.
    data = os.path.join(work, "big-data")
    with open(big, "rb") as src, open(data, "wb") as dst:
        left = args.big_mib * MiB - (MiB if args.big_mib >= 1024 else 0)
        while left:
            left -= os.copy_file_range(src.fileno(), dst.fileno(), left)
    for mode, path in (("T", big), ("data", data)):
        for i, s in alternate(servers, args.rounds):
            settle(args.settle)  # no write-back of the previous run inside this one
            with Cpu(s) as cpu:
                mbs = upload_file(s, f"big-{mode}-{i}", path, mode)
            figs.add(s, f"upload_big_{mode}_mbs", mbs)
            figs.add(s, f"upload_big_{mode}_cpu_s_per_gib", cpu.seconds / (os.path.getsize(path) / GiB))
            log(f"upload {mode} {s.name} round {i}: {mbs:.0f} MB/s")
    os.unlink(big)
    os.unlink(data)
    settle(args.settle)


def part_small(servers, figs, args, work):
    small = os.urandom(1024)
    for s in servers:
        put_small(s, "small-1k", small)
    for i, s in alternate(servers, args.rounds):
        r = wrk(s, args, s.download_path("small-1k"))
        figs.add(s, "small_get_rps", r["rps"])
        figs.add(s, "small_get_cpu_us", r["cpu_us"])
        figs.add(s, "small_get_p99_ms", r["p99"])
        figs.add(s, "small_get_errors", r["errors"])
        log(f"1 KiB GET {s.name} round {i}: {r['rps']:.0f} req/s, p99 {r['p99']:.2f} ms")
    lua = os.path.join(work, "upload.lua")
    with open(lua, "w") as f:
        f.write(WRK_UPLOAD_LUA)
    nonce = f"b{os.getpid()}"

    def upload_args(s, pool, tag):
        method, target = s.upload_target("{id}")
        return (method, target, str(args.small_body), str(pool), f"{nonce}{tag}")

    # Overwrites: every id of the pool exists before the measured runs.
    for s in servers:
        short = argparse.Namespace(**dict(vars(args), wrk_seconds=1))
        wrk(s, short, "/", lua, upload_args(s, args.pool, "o"))
    for i, s in alternate(servers, args.rounds):
        r = wrk(s, args, "/", lua, upload_args(s, args.pool, "o"))
        figs.add(s, "small_overwrite_rps", r["rps"])
        figs.add(s, "small_overwrite_cpu_us", r["cpu_us"])
        figs.add(s, "small_overwrite_errors", r["errors"])
        log(f"4 KiB overwrite {s.name} round {i}: {r['rps']:.0f} req/s")
    settle(args.settle)
    for i, s in alternate(servers, args.rounds):
        r = wrk(s, args, "/", lua, upload_args(s, 0, f"n{i}"))
        figs.add(s, "small_new_rps", r["rps"])
        figs.add(s, "small_new_cpu_us", r["cpu_us"])
        figs.add(s, "small_new_errors", r["errors"])
        log(f"4 KiB new {s.name} round {i}: {r['rps']:.0f} req/s")
        settle(args.settle)


def steady_rss(server, seconds):
    """RSS of the server's processes once it has stopped changing, in KiB."""
    time.sleep(seconds)
    pids = process_tree(server.pid)
    samples = []
    for _ in range(5):
        samples.append(rss_kib(pids))
        time.sleep(0.2)
    return statistics.median(samples)


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def idle_connections(server, count, served):
    """count connections, each after one 1 KiB GET (served) or none (fresh)."""
    conns = []
    target = server.download_path("small-1k")
    for _ in range(count):
        c = Conn(server)
        if served:
            status, body = c.request("GET", target)
            if status != 200 or len(body) != 1024:
                raise RuntimeError(f"{server.name}: idle GET answered {status}")
        conns.append(c)
    return conns


def close_all(conns):
    for c in conns:
        c.close()


def part_memory(servers, figs, args, work):
    raise_fd_limit(2 * max(args.idle) + 1000)
    for s in servers:  # a fresh server: no history of earlier parts
        t0 = time.monotonic()
        s.stop()
        s.start()
        log(f"restarted {s.name} in {time.monotonic() - t0:.1f} s")
        put_small(s, "small-1k", os.urandom(1024))
        close_all(idle_connections(s, 50, True))  # warms the code paths
    for count in args.idle:
        for served in (True, False):
            if not served and count != args.idle[0]:
                continue
            tag = "served" if served else "fresh"
            for _, s in alternate(servers, 1):
                before = steady_rss(s, args.idle_settle)
                conns = idle_connections(s, count, served)
                after = steady_rss(s, args.idle_settle)
                close_all(conns)
                per = (after - before) * 1024 / count
                figs.add(s, f"idle_{tag}_{count}_bytes", per)
                log(f"idle {tag} x{count} {s.name}: {per / 1024:.2f} KiB per connection")
                time.sleep(1)
    # Live artifacts: count uploads of 16 bytes under 10-character ids, on
    # fresh servers again: memory the idle connections' threads freed would
    # otherwise take in part of the artifacts and hide it.
    body = b"0123456789abcdef"
    for s in servers:
        s.stop()
        s.start()
        put_small(s, "small-1k", os.urandom(1024))
        before = steady_rss(s, 2)
        conns = [Conn(s) for _ in range(4)]
        t0 = time.monotonic()
        for i in range(args.artifacts):
            put_small(s, f"a{i:09d}", body, conns[i % 4])
        close_all(conns)
        after = steady_rss(s, 2)
        per = (after - before) * 1024 / args.artifacts
        figs.add(s, "artifact_bytes", per)
        log(f"{args.artifacts} artifacts {s.name}: {per:.0f} B each, {time.monotonic() - t0:.1f} s")


def part_expiry(servers, figs, args, work):
    """A burst of small uploads, then RSS once they have all expired."""
    svc = [s for s in servers if s.name == "tolvane"][0]
    svc.stop()
    svc.start()
    put_small(svc, "small-1k", os.urandom(1024))
    close_all(idle_connections(svc, 50, True))
    before = steady_rss(svc, 2)
    body = b"0123456789abcdef"
    conns = [Conn(svc) for _ in range(4)]
    t0 = time.monotonic()
    for i in range(args.burst):
        put_small(svc, f"e{i:09d}", body, conns[i % 4])
    close_all(conns)
    burst_s = time.monotonic() - t0
    peak = steady_rss(svc, 2)
    log(f"burst of {args.burst} in {burst_s:.0f} s: RSS {before:.0f} KiB before, {peak:.0f} KiB after")
    last = svc.download_path(f"e{args.burst - 1:09d}")
    trace = open(os.path.join(args.out, "expiry-rss.txt"), "w")
    while True:  # the last artifact of the burst answers 404 once it expired
        c = Conn(svc)
        status, _ = c.request("GET", last)
        c.close()
        rss = rss_kib(process_tree(svc.pid))
        trace.write(f"{time.monotonic() - t0:.0f} {rss}\n")
        trace.flush()
        if status == 404:
            break
        time.sleep(10)
    # The burst's last upload was made at burst_s; it lives 15 minutes, so
    # anything beyond 900 s is how far the expiries ran behind (to within
    # the 10 s between polls).
    gone_after = time.monotonic() - t0 - burst_s
    log(f"last upload of the burst answered 404 {gone_after:.0f} s after it was made")
    after = steady_rss(svc, 10)
    log(f"all expired: RSS {after:.0f} KiB ({after / before:.2f} of before)")
    figs.add(svc, "expiry_rss_before_kib", before)
    figs.add(svc, "expiry_rss_peak_kib", peak)
    figs.add(svc, "expiry_rss_after_kib", after)
    figs.add(svc, "expiry_rss_after_over_before", after / before)
    figs.add(svc, "expiry_last_gone_after_s", gone_after)


def make_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n


# ------------------------------------------------------------------ report
# (figure, key, unit, higher is better, row label)
ROWS = [
    ("download_big_mbs", "MB/s", True, "1 GiB download, curl"),
    ("download_big_cpu_s_per_gib", "CPU s/GiB", False, "1 GiB download: CPU per GiB"),
    ("small_get_rps", "req/s", True, "1 KiB downloads, wrk -t2 -c32"),
    ("small_get_cpu_us", "CPU µs/req", False, "1 KiB downloads: CPU per request"),
    ("small_get_p99_ms", "ms", False, "1 KiB downloads: p99 latency"),
    ("small_overwrite_rps", "req/s", True, "4 KiB uploads over existing ids"),
    ("small_overwrite_cpu_us", "CPU µs/req", False, "4 KiB overwrites: CPU per request"),
    ("small_new_rps", "req/s", True, "4 KiB uploads, new ids"),
    ("small_new_cpu_us", "CPU µs/req", False, "4 KiB new ids: CPU per request"),
    ("upload_big_T_mbs", "MB/s", True, "1 GiB upload, curl -T"),
    ("upload_big_data_mbs", "MB/s", True, "1 GiB upload, curl --data-binary"),
    ("artifact_bytes", "B", False, "RSS per live artifact"),
]


TARGETS = {
    "download_big_mbs": "≥ 0.95",
    "small_get_rps": "≥ 1.0",
    "small_get_cpu_us": "≤ 1.0",
    "small_overwrite_rps": "≥ 1.0",
    "small_new_rps": "≥ 1.2",
    "upload_big_T_mbs": "≥ 1.2",
    "upload_big_data_mbs": "≥ 1.2",
    "artifact_bytes": "≤ 160 B + id copies + type",
}


def fmt(v, unit):
    if v != v:
        return "–"
    if unit == "B":
        return f"{v:.0f} B"
    if unit.startswith("KiB"):
        return f"{v / 1024:.2f} KiB"
    if abs(v) >= 1000:
        return f"{v / 1000:.1f}k" if unit == "req/s" else f"{v:.0f}"
    return f"{v:.3g}"


def report(figs, args, out, servers_note):
    peer, svc = "nginx", "tolvane"
    rows = list(ROWS)
    for count in args.idle:
        rows.append((f"idle_served_{count}_bytes", "KiB", False,
                     f"RSS per idle keep-alive connection after a GET ({count:,})"))
        TARGETS[f"idle_served_{count}_bytes"] = "≤ 16 KiB"
    rows.append((f"idle_fresh_{args.idle[0]}_bytes", "KiB", False,
                 f"RSS per idle connection that sent nothing ({args.idle[0]:,})"))
    TARGETS[f"idle_fresh_{args.idle[0]}_bytes"] = "≤ 16 KiB"
    lines = [
        "| figure | nginx | tolvane | tolvane / nginx | target |",
        "|---|---|---|---|---|",
    ]
    chart = []
    summary = {}
    for name, unit, higher, label in rows:
        if name not in figs.values:
            continue
        a, b = figs.median(name, peer), figs.median(name, svc)
        ratio = b / a if a == a and b == b and a > 0 else float("nan")
        note = ""
        if name == "download_big_mbs":
            pairs = list(zip(figs.values[name].get(peer, []), figs.values[name].get(svc, [])))
            pr = [y / x for x, y in pairs if x > 0]
            if pr:
                ratio = statistics.median(pr)
                note = f" (median of {len(pr)} pairs; range {min(pr):.2f}–{max(pr):.2f})"
        if unit in ("B", "KiB"):
            ratio_text = "–"  # the peer holds (next to) nothing: a ratio says little
        else:
            ratio_text = f"{ratio:.2f}{note}" if ratio == ratio else "–"
        shown = "KiB" if unit == "KiB" else unit
        lines.append(f"| {label} ({shown}) | {fmt(a, unit)} | {fmt(b, unit)} | {ratio_text} | {TARGETS.get(name, '')} |")
        summary[name] = {"nginx": a, "tolvane": b, "ratio": ratio}
        if ratio == ratio and ratio > 0 and ratio_text != "–":
            # The chart shows advantage: above 1 the service is better.
            adv = ratio if higher else 1 / ratio
            chart.append((label + ("" if higher else " (inverse)"), adv))
    balancer = os.path.join(out, "balancer.md")
    if os.path.exists(balancer):
        # bench/balancer.sh: a table of its own (figure | direct | through
        # nginx | ratio), appended as it is; its ratios join the chart.
        with open(balancer) as f:
            rows = [ln.rstrip("\n") for ln in f if ln.startswith("|")]
        if rows:
            lines += ["", "Through the balancer (`bench/balancer.sh`, through nginx / direct):", ""] + rows
        for ln in rows[2:]:
            cells = [c.strip() for c in ln.strip("|").split("|")]
            try:
                chart.append(("through nginx: " + cells[0], float(cells[-1])))
            except (ValueError, IndexError):
                pass
    head = [
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {os.cpu_count()} cores "
        f"({servers_note}); medians of {args.rounds} alternated runs, the 1 GiB download over "
        f"{args.pairs} alternated pairs. CPU and latency: lower is better; memory figures are "
        "RSS growth divided by the count.",
        "",
    ]
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write("\n".join(head + lines) + "\n")
    with open(os.path.join(out, "ratios.dat"), "w") as f:
        for label, adv in chart:
            f.write(f"\"{label}\" {adv:.4f}\n")
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print("\n".join(lines))


def machine_note():
    v = subprocess.run([shutil.which("nginx") or "/usr/sbin/nginx", "-v"], capture_output=True, text=True)
    return f"nginx {v.stderr.strip().split('/')[-1]}, Linux {os.uname().release}"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--service", required=True, help="the tolvane executable")
    p.add_argument("--out", required=True, help="directory for figures.txt, table.md, ratios.dat")
    p.add_argument("--parts", default="download,small,upload,memory")
    p.add_argument("--rounds", type=int, default=3, help="alternated runs per figure")
    p.add_argument("--pairs", type=int, default=5, help="alternated pairs of 1 GiB downloads")
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--small-body", type=int, default=4096)
    p.add_argument("--pool", type=int, default=64, help="ids per wrk thread in the overwrite figure")
    p.add_argument("--wrk-threads", type=int, default=2)
    p.add_argument("--wrk-conns", type=int, default=32)
    p.add_argument("--wrk-seconds", type=int, default=10)
    p.add_argument("--settle", type=float, default=2.0, help="seconds after sync before a timed upload")
    p.add_argument("--idle", default="2000,10000", help="idle connection counts")
    p.add_argument("--idle-settle", type=float, default=3.0, help="seconds before an RSS sample")
    p.add_argument("--artifacts", type=int, default=100000)
    p.add_argument("--burst", type=int, default=500000, help="uploads of the expiry part")
    p.add_argument("--peer-port", type=int, default=18080)
    p.add_argument("--admin", action="store_true",
                   help="run the service with its admin listener on, scraped every second")
    p.add_argument("--service-port", type=int, default=18081)
    p.add_argument("--report-only", action="store_true", help="write the table again from OUT/figures.txt")
    args = p.parse_args()
    args.idle = [int(x) for x in args.idle.split(",")]
    parts = args.parts.split(",")
    os.makedirs(args.out, exist_ok=True)
    if args.report_only:
        report(Figures(os.path.join(args.out, "figures.txt"), load=True), args, args.out, machine_note())
        return
    work = tempfile.mkdtemp(prefix="tolvane-bench.", dir=os.environ.get("BENCH_TMP"))
    # An interrupted run still stops both servers (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    servers = [Peer(work, args.peer_port),
               Service(work, args.service_port, args.service, args.service_port + 1 if args.admin else 0)]
    figs = Figures(os.path.join(args.out, "figures.txt"))
    try:
        for s in servers:
            s.start()
        for part in parts:
            log(f"part {part}")
            {"download": part_download, "small": part_small, "upload": part_upload,
             "memory": part_memory, "expiry": part_expiry}[part](servers, figs, args, work)
        if parts != ["expiry"]:
            report(figs, args, args.out, machine_note())
    finally:
        for s in servers:
            try:
                s.stop()
            except Exception as e:  # noqa: BLE001 - stopping is best effort
                log(f"stopping {s.name}: {e}")
        # Hundreds of thousands of small files take minutes to remove on a
        # busy disk: that goes on in the background.
        subprocess.Popen(["rm", "-rf", work], start_new_session=True)


if __name__ == "__main__":
    main()
