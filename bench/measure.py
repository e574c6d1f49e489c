#!/usr/bin/env python3
"""Measures the service and its peers (nginx, lighttpd, h2o, caddy) in one
run, every server alone in turn and the order rotating from round to round,
and writes the figures, a Markdown table with each server's medians and the
service's ratio to the best peer, and the data of the ratio chart.

    measure.py --service BIN --out DIR [--quick] [--parts PARTS] [--rounds N] ...

Every server listens on 127.0.0.1 on a port of its own and keeps its files
in a directory of its own under one work directory (the same file system for
all). The peers' configurations are the templates in peers/. Figures go to
OUT/figures.txt as `server figure value round`.
"""
import argparse
import ctypes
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


def machine_ticks():
    """(busy, steal, all) ticks of every processor from /proc/stat: busy is
    user, nice, system, irq and softirq time; all counts idle, iowait and
    steal too."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, idle, iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    busy = user + nice + system + irq + softirq
    return busy, steal, busy + idle + iowait + steal


def harness_seconds():
    """CPU seconds of this script's threads and of the clients it has waited
    for (wrk, curl): the load the measurement itself puts on the machine."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


class Cpu:
    """CPU seconds a server's processes use inside a with-block, and what
    the rest of the machine did meanwhile: cond = (steal, others), steal the
    share of all processor time the hypervisor took, others the processors
    that processes neither the server's nor the benchmark's own kept busy
    (in cores, averaged over the block)."""

    def __init__(self, server):
        self.server = server

    def __enter__(self):
        self.pids = process_tree(self.server.pid)
        self.t0 = cpu_ticks(self.pids)
        self.m0, self.h0, self.w0 = machine_ticks(), harness_seconds(), time.monotonic()
        return self

    def __exit__(self, *exc):
        self.seconds = (cpu_ticks(self.pids) - self.t0) / CLK
        m1, wall = machine_ticks(), max(time.monotonic() - self.w0, 1e-3)
        busy, steal, total = (b - a for a, b in zip(self.m0, m1))
        others = busy / CLK - self.seconds - (harness_seconds() - self.h0)
        self.cond = (steal / total if total > 0 else 0.0, max(others, 0.0) / wall)
        return False


# ------------------------------------------------------------------ servers
def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_port(port, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited during start-up (status {proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def die_with_parent():
    # A server goes when this script does, however it ends (even SIGKILL).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Server:
    """One server on its own port and in its own directory, run in the
    foreground as a child of this script. uploads: False for a peer that
    only serves files, whose artifacts are written into its root."""

    name, uploads = "?", True

    def __init__(self, work, port):
        self.work, self.port, self.starts, self.proc = work, port, 0, None

    def command(self):
        raise NotImplementedError

    def prepare(self):
        """Writes the configuration into self.dir."""

    def env(self):
        return dict(os.environ)

    def start(self):
        if not port_free(self.port):
            raise RuntimeError(f"{self.name}: port {self.port} is already in use")
        # A new directory each time: removing many files is slow and is left
        # to the end of the run.
        self.starts += 1
        self.dir = os.path.join(self.work, f"{self.name}-{self.starts}")
        os.makedirs(self.dir)
        self.prepare()
        self.out = open(os.path.join(self.dir, "output.log"), "w")
        self.proc = subprocess.Popen(self.command(), env=self.env(), cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.out, preexec_fn=die_with_parent)
        self.pid = self.proc.pid
        with open(os.path.join(self.work, "pids"), "a") as f:  # for run.sh's trap
            f.write(f"{self.pid}\n")
        try:
            wait_port(self.port, self.proc)
            self.sanity()
        except Exception as e:
            raise RuntimeError(f"{self.name} on port {self.port}: {e}\n{self.logs()}") from e

    def logs(self):
        text = ""
        for name in ("output.log", "error.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    tail = f.read()[-2000:]
                if tail.strip():
                    text += f"--- {self.dir}/{name}\n{tail}"
            except OSError:
                pass
        return text

    def sanity(self):
        """A 1 KiB artifact put in place and read back, byte for byte."""
        body = os.urandom(1024)
        self.create("sanity-probe", body)
        c = Conn(self)
        status, got = c.request("GET", self.download_path("sanity-probe"))
        c.close()
        if status != 200 or got != body:
            raise RuntimeError(f"sanity GET answered {status} with {len(got)} bytes (want 200, the 1024 uploaded)")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(40)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()

    def create(self, ident, body=None, path=None):
        """Puts an artifact in place, untimed: uploaded, or for a peer that
        only serves files written into its root (a temporary name renamed
        into place, so no request sees half a file)."""
        if self.uploads:
            if path is not None:
                upload_file(self, ident, path, "T_noexpect")
            else:
                put_small(self, ident, body)
            return
        root = os.path.join(self.dir, "root", "artifact")
        tmp = os.path.join(root, f".seed-{ident}")
        with open(tmp, "wb") as dst:
            if path is None:
                dst.write(body)
            else:
                with open(path, "rb") as src:
                    left = os.fstat(src.fileno()).st_size
                    while left:
                        left -= os.copy_file_range(src.fileno(), dst.fileno(), left)
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(root, ident))

    def upload_target(self, ident):
        return "PUT", f"/artifact/{ident}"

    def download_path(self, ident):
        return f"/artifact/{ident}"

    def fill(self, template, **extra):
        """The peer's configuration template with this instance's values."""
        with open(os.path.join(HERE, "peers", template)) as f:
            text = f.read()
        values = dict(PREFIX=self.dir, PORT=str(self.port), **extra)
        for k, v in values.items():
            text = text.replace(f"@{k}@", v)
        return text

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path


def fd_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


class Nginx(Server):
    name = "nginx"

    def prepare(self):
        for d in ("root/artifact", "body_temp", "proxy_temp", "fastcgi_temp", "uwsgi_temp", "scgi_temp"):
            os.makedirs(os.path.join(self.dir, d))
        # As root the workers would drop to nobody and not write the root.
        user = "user root root;" if os.geteuid() == 0 else ""
        self.conf = self.write("nginx.conf", self.fill("nginx.conf.in", USER=user))

    def command(self):
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.dir,
                "-e", os.path.join(self.dir, "error.log"), "-c", self.conf]


class Lighttpd(Server):
    name = "lighttpd"

    def prepare(self):
        for d in ("root/artifact", "upload_temp"):
            os.makedirs(os.path.join(self.dir, d))
        fds = min(fd_limit(), 65536)
        self.conf = self.write("lighttpd.conf", self.fill("lighttpd.conf.in", MAXFDS=str(fds),
                                                          MAXCONNS=str(max(fds - 1000, fds // 2))))

    def command(self):
        return [shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", self.conf]


class H2o(Server):
    name, uploads = "h2o", False

    def prepare(self):
        os.makedirs(os.path.join(self.dir, "root/artifact"))
        # As root h2o would switch to nobody, which cannot enter the work
        # directory.
        user = "user: root" if os.geteuid() == 0 else ""
        self.conf = self.write("h2o.conf", self.fill("h2o.conf.in", USER=user,
                                                     MAXCONNS=str(max(1024, min(fd_limit(), 30000) - 1000))))

    def command(self):
        return [shutil.which("h2o") or "/usr/bin/h2o", "-m", "worker", "-c", self.conf]


class Caddy(Server):
    name, uploads = "caddy", False

    def prepare(self):
        for d in ("root/artifact", "data", "config", "home"):
            os.makedirs(os.path.join(self.dir, d))
        self.conf = self.write("Caddyfile", self.fill("Caddyfile.in"))

    def env(self):
        return dict(os.environ, HOME=os.path.join(self.dir, "home"), XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                    XDG_DATA_HOME=os.path.join(self.dir, "data"))

    def command(self):
        return [shutil.which("caddy") or "/usr/bin/caddy", "run", "--adapter", "caddyfile", "--config", self.conf]


PEERS = {c.name: c for c in (Nginx, Lighttpd, H2o, Caddy)}


class Service(Server):
    name = "tolvane"

    def __init__(self, work, port, binary, admin_port=0):
        super().__init__(work, port)
        self.binary = os.path.abspath(binary)
        # With an admin port, the admin listener is on and scraped every
        # second while the service runs, as Prometheus would.
        self.admin_port, self.scraping = admin_port, None

    def env(self):
        env = dict(os.environ, TOLVANE_ADDR=f"127.0.0.1:{self.port}", TOLVANE_DIR=os.path.join(self.dir, "data"))
        if self.admin_port:
            env["TOLVANE_ADMIN_ADDR"] = f"127.0.0.1:{self.admin_port}"
        return env

    def prepare(self):
        os.makedirs(os.path.join(self.dir, "data"))

    def command(self):
        # Its log goes to a file (output.log), as the peers' access logs do.
        return [self.binary, "serve"]

    def start(self):
        super().start()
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
            self.scraping = None
        super().stop()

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
    """mode: T (curl -T, streamed from the file, with curl's Expect:
    100-continue), T_noexpect (the same without Expect), data
    (--data-binary: curl reads the whole file into memory first)."""
    method, target = server.upload_target(ident)
    args = ["-w", "%{speed_upload} %{http_code}", "-H", "Content-Type: application/octet-stream"]
    if mode.startswith("T"):
        args += ["-T", path] + (["-X", method] if method != "PUT" else [])
    else:
        args += ["--data-binary", "@" + path] + (["-X", method] if method != "POST" else [])
    if mode.endswith("noexpect"):
        args += ["-H", "Expect:"]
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
    if not res["requests"]:  # no answer at all: no latency either
        res["rps"] = res["p99"] = float("nan")
        res["errors"] = max(res["errors"], 1)
    res["cpu_us"] = cpu.seconds / res["requests"] * 1e6 if res["requests"] else float("nan")
    res["cond"] = cpu.cond
    return res


# ------------------------------------------------------------------ figures
class Figures:
    """Every round's value of every figure, per server, with what the rest
    of the machine did during that round: a round whose steal or other
    processes' CPU passed the thresholds is disturbed and left out of the
    medians (all of its rounds are kept when every one was disturbed)."""

    def __init__(self, path, load=False, max_steal=0.05, max_others=1.0):
        self.values = {}  # name -> server -> {round: value}
        self.conds = {}  # (name, server, round) -> (steal, others)
        self.max_steal, self.max_others = max_steal, max_others
        if load:  # a finished run's figures, to report again
            with open(path) as f:
                for line in f:
                    fields = line.split()
                    who, name, value = fields[:3]
                    rnd = int(fields[3]) if len(fields) > 3 else len(self.values.get(name, {}).get(who, {}))
                    self.values.setdefault(name, {}).setdefault(who, {})[rnd] = float(value)
                    if len(fields) > 5:
                        self.conds[(name, who, rnd)] = (float(fields[4]), float(fields[5]))
            self.file = None
        else:
            self.file = open(path, "w")

    def add(self, server, name, value, rnd=0, cond=None):
        """cond: (steal, others) of the round, from Cpu."""
        self.values.setdefault(name, {}).setdefault(server.name, {})[rnd] = value
        line = f"{server.name} {name} {value:.6g} {rnd}"
        if cond is not None:
            self.conds[(name, server.name, rnd)] = cond
            line += f" {cond[0]:.4f} {cond[1]:.3f}"
        self.file.write(line + "\n")
        self.file.flush()

    def disturbed(self, name, who, rnd):
        c = self.conds.get((name, who, rnd))
        return c is not None and (c[0] > self.max_steal or c[1] > self.max_others)

    def rounds(self, name, who):
        return self.values.get(name, {}).get(who, {})

    def clean_rounds(self, name, who):
        """The rounds counted: the undisturbed ones, or all when none is."""
        every = {r: v for r, v in self.rounds(name, who).items() if v == v}
        clean = {r: v for r, v in every.items() if not self.disturbed(name, who, r)}
        return clean or every

    def median(self, name, who):
        v = list(self.clean_rounds(name, who).values())
        return statistics.median(v) if v else float("nan")

    def spread(self, name, who):
        v = list(self.clean_rounds(name, who).values())
        return (min(v), max(v)) if len(v) > 1 else None

    def left_out(self, name):
        """(disturbed rounds left out, rounds) over every server of a figure."""
        out = total = 0
        for who, by in self.values.get(name, {}).items():
            known = sum(1 for v in by.values() if v == v)  # a round with no figure is counted as failed
            total += known
            out += known - len(self.clean_rounds(name, who))
        return out, total

    def all_disturbed(self, name):
        return any(self.rounds(name, w) and all(self.disturbed(name, w, r) for r in self.rounds(name, w))
                   for w in self.values.get(name, {}))


def alternate(servers, rounds):
    """(round, server) pairs, each server alone in turn; every round starts
    one server further on, so that each takes every place in the order."""
    n = len(servers)
    for i in range(rounds):
        for k in range(n):
            yield i, servers[(i + k) % n]


def uploaders(servers):
    return [s for s in servers if s.uploads]


def settle(seconds):
    os.sync()
    time.sleep(seconds)


def size_label(mib):
    return f"{mib // 1024} GiB" if mib % 1024 == 0 else f"{mib} MiB"


def part_download(servers, figs, args, work):
    big = os.path.join(work, "big")
    make_random(big, args.big_mib * MiB)
    for s in servers:  # uploaded, or written into the root of a peer that only serves files
        s.create("big-download", path=big)
    settle(args.settle)
    for s in servers:  # untimed: every copy in the page cache
        download_file(s, "big-download", args.big_mib * MiB)
    for i, s in alternate(servers, args.pairs):
        with Cpu(s) as cpu:
            mbs = download_file(s, "big-download", args.big_mib * MiB)
        figs.add(s, "download_big_mbs", mbs, i, cpu.cond)
        figs.add(s, "download_big_cpu_s_per_gib", cpu.seconds / (args.big_mib / 1024), i, cpu.cond)
        log(f"download {s.name} round {i}: {mbs:.0f} MB/s")
    os.unlink(big)


UPLOAD_MODES = {
    # figure: (curl mode, over an existing id)
    "T": ("T", False),
    "T_noexpect": ("T_noexpect", False),
    "overwrite": ("T_noexpect", True),
    "data": ("data", False),
}


def part_upload(servers, figs, args, work):
    servers = uploaders(servers)
    big = os.path.join(work, "big")
    make_random(big, args.big_mib * MiB)
    # curl refuses --data-binary @file for files of 1 GiB and more, so that
    # mode sends a copy one MiB shorter.
    data = os.path.join(work, "big-data")
    if "data" in args.upload_modes:
        with open(big, "rb") as src, open(data, "wb") as dst:
            left = args.big_mib * MiB - (MiB if args.big_mib >= 1024 else 0)
            while left:
                left -= os.copy_file_range(src.fileno(), dst.fileno(), left)
    for mode in args.upload_modes:
        curl_mode, existing = UPLOAD_MODES[mode]
        path = data if curl_mode == "data" else big
        if existing:  # one untimed upload first: every round replaces it
            for s in servers:
                upload_file(s, "big-existing", big, "T_noexpect")
        for i, s in alternate(servers, args.rounds):
            settle(args.settle)  # no write-back of the previous run inside this one
            ident = "big-existing" if existing else f"big-{mode}-{i}"
            with Cpu(s) as cpu:
                mbs = upload_file(s, ident, path, curl_mode)
            figs.add(s, f"upload_big_{mode}_mbs", mbs, i, cpu.cond)
            figs.add(s, f"upload_big_{mode}_cpu_s_per_gib", cpu.seconds / (os.path.getsize(path) / GiB), i,
                     cpu.cond)
            log(f"upload {mode} {s.name} round {i}: {mbs:.0f} MB/s")
    os.unlink(big)
    if os.path.exists(data):
        os.unlink(data)
    settle(args.settle)


def part_small(servers, figs, args, work):
    small = os.urandom(1024)
    for s in servers:
        s.create("small-1k", small)
    for i, s in alternate(servers, args.rounds):
        r = wrk(s, args, s.download_path("small-1k"))
        figs.add(s, "small_get_rps", r["rps"], i, r["cond"])
        figs.add(s, "small_get_cpu_us", r["cpu_us"], i, r["cond"])
        figs.add(s, "small_get_p99_ms", r["p99"], i, r["cond"])
        figs.add(s, "small_get_errors", r["errors"], i, r["cond"])
        log(f"1 KiB GET {s.name} round {i}: {r['rps']:.0f} req/s, p99 {r['p99']:.2f} ms, {r['errors']} errors")
    servers = uploaders(servers)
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
        figs.add(s, "small_overwrite_rps", r["rps"], i, r["cond"])
        figs.add(s, "small_overwrite_cpu_us", r["cpu_us"], i, r["cond"])
        figs.add(s, "small_overwrite_errors", r["errors"], i, r["cond"])
        log(f"4 KiB overwrite {s.name} round {i}: {r['rps']:.0f} req/s, {r['errors']} errors")
    settle(args.settle)
    for i, s in alternate(servers, args.rounds):
        r = wrk(s, args, "/", lua, upload_args(s, 0, f"n{i}"))
        figs.add(s, "small_new_rps", r["rps"], i, r["cond"])
        figs.add(s, "small_new_cpu_us", r["cpu_us"], i, r["cond"])
        figs.add(s, "small_new_errors", r["errors"], i, r["cond"])
        log(f"4 KiB new {s.name} round {i}: {r['rps']:.0f} req/s, {r['errors']} errors")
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
    if hard < n and os.geteuid() == 0:
        try:  # root may raise the hard limit too
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
            return
        except (OSError, ValueError):
            pass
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


def restart_fresh(s):
    """A fresh server: no history of earlier parts."""
    t0 = time.monotonic()
    s.stop()
    s.start()
    s.create("small-1k", os.urandom(1024))
    log(f"restarted {s.name} in {time.monotonic() - t0:.1f} s")


def part_memory(servers, figs, args, work):
    raise_fd_limit(max(args.idle) + 1000)
    for s in servers:
        restart_fresh(s)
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
    # otherwise take in part of the artifacts and hide it. Only where
    # uploads go through the server.
    body = b"0123456789abcdef"
    for s in uploaders(servers):
        restart_fresh(s)
        before = steady_rss(s, 2)
        conns = [Conn(s) for _ in range(4)]
        reconnects = 0
        t0 = time.monotonic()
        for i in range(args.artifacts):
            try:
                put_small(s, f"a{i:09d}", body, conns[i % 4])
            except RuntimeError as e:
                # A server may close a keep-alive connection between
                # requests (lighttpd does now and then); an upload of the
                # same bytes under the same id may be sent again.
                if "closed before a response" not in str(e):
                    raise
                conns[i % 4].close()
                conns[i % 4] = Conn(s)
                reconnects += 1
                put_small(s, f"a{i:09d}", body, conns[i % 4])
        close_all(conns)
        after = steady_rss(s, 2)
        per = (after - before) * 1024 / args.artifacts
        figs.add(s, "artifact_bytes", per)
        log(f"{args.artifacts} artifacts {s.name}: {per:.0f} B each, {time.monotonic() - t0:.1f} s"
            + (f", {reconnects} connections closed by the server and opened again" if reconnects else ""))


def threads_of(pids):
    def count(status):
        return sum(int(line.split()[1]) for line in status.splitlines() if line.startswith("Threads:"))
    return sum_over(pids, "status", count)


class SlowTransfers:
    """uploads + downloads connections on loopback, each moving `rate` bytes
    a second for `seconds` and then done: an upload sends a body of exactly
    rate * seconds bytes, a piece a second, and reads its answer; a download
    of a larger artifact reads a piece a second through a small receive
    buffer and is closed at the end. Runs on a thread of its own, bounded in
    count and time; moved counts the bytes that went either way."""

    def __init__(self, server, uploads, downloads, rate, seconds, download_id):
        self.server, self.rate, self.seconds = server, rate, seconds
        self.uploads, self.downloads, self.download_id = uploads, downloads, download_id
        self.moved = self.answered = self.failed = 0
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        if not self.connected.wait(120):
            raise RuntimeError(f"{self.server.name}: slow transfers did not connect in 120 s")

    def join(self):
        self.thread.join(self.seconds + 60)

    def open(self, upload, i):
        s = socket.socket()
        if not upload:
            # A small window: the server's sends wait on this reader.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", self.server.port))
        if upload:
            method, target = self.server.upload_target(f"slow-{i}")
            length = self.rate * self.seconds
            s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Content-Type: application/octet-stream\r\nContent-Length: {length}\r\n\r\n".encode())
        else:
            s.sendall(f"GET {self.server.download_path(self.download_id)} HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\n\r\n".encode())
        s.setblocking(False)
        return s

    def run(self):
        piece = b"s" * self.rate
        conns = []
        try:
            for i in range(self.uploads + self.downloads):
                up = i < self.uploads
                conns.append([self.open(up, i), up, 0])  # socket, upload, bytes sent of the body
        except OSError as e:
            log(f"{self.server.name}: slow transfer {len(conns)} could not connect: {e}")
        finally:
            self.connected.set()
        # Each connection's turn comes once a second, in one of ten slots,
        # so that the load is spread over the second.
        slots = 10
        t0 = time.monotonic()
        length = self.rate * self.seconds
        for tick in range(self.seconds * slots):
            wait = t0 + (tick + 1) / slots - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            for k in range(tick % slots, len(conns), slots):
                c = conns[k]
                sock, up, sent = c
                if sock is None:
                    continue
                try:
                    if up:
                        due = min(length, (tick // slots + 1) * self.rate)
                        while sent < due:
                            n = sock.send(piece[: min(self.rate, due - sent)])
                            sent += n
                            self.moved += n
                        c[2] = sent
                    else:
                        got = sock.recv(self.rate)
                        if not got:
                            raise OSError("closed")
                        self.moved += len(got)
                except BlockingIOError:
                    c[2] = sent
                except OSError:
                    self.failed += 1
                    sock.close()
                    c[0] = None
        # The uploads are done: their answers, then everything closes.
        deadline = time.monotonic() + 10
        for c in conns:
            sock, up, sent = c
            if sock is None:
                continue
            if up and sent == length:
                try:
                    sock.settimeout(max(deadline - time.monotonic(), 0.01))
                    head = sock.recv(256)
                    if head.split(b" ")[1:2] and head.split(b" ")[1].startswith(b"2"):
                        self.answered += 1
                    else:
                        self.failed += 1
                except (OSError, IndexError):
                    self.failed += 1
            elif up:
                self.failed += 1
            sock.close()


def part_slow(servers, figs, args, work):
    """Many slow transfers at once beside 1 KiB downloads: per round and
    server, wrk alone, then wrk while args.slow uploads and as many downloads
    move 1 KiB a second each; RSS and threads per slow transfer."""
    servers = uploaders(servers)
    # lighttpd serves at most half as many connections as it may open
    # descriptors (a socket and a file each): every server gets as many slow
    # transfers as it can hold beside wrk's connections.
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    count = min(args.slow, max((soft // 2 - 200) // 2, 1))
    if count < args.slow:
        log(f"slow transfers: the descriptor limit ({soft}) allows {count} of each kind, not {args.slow}")
    args.slow_count = count
    small = os.urandom(1024)
    for s in servers:
        s.create("small-1k", small)
        s.create("slow-download", os.urandom(4 * MiB))
    wrk_args = argparse.Namespace(**dict(vars(args), wrk_seconds=args.slow_wrk_seconds))
    for i, s in alternate(servers, args.slow_rounds):
        alone = wrk(s, wrk_args, s.download_path("small-1k"))
        pids = process_tree(s.pid)
        rss0, threads0 = steady_rss(s, 1), threads_of(pids)
        slow = SlowTransfers(s, count, count, 1024, args.slow_seconds, "slow-download")
        t0 = time.monotonic()
        with Cpu(s) as cpu:
            slow.start()
            # A server that starts a thread per transfer takes a while to
            # have one for each: the sample comes after 40 % of the time.
            time.sleep(max(0.0, args.slow_seconds * 0.4 - (time.monotonic() - t0)))
            pids = process_tree(s.pid)
            rss1, threads1 = steady_rss(s, 0), threads_of(pids)
            beside = wrk(s, wrk_args, s.download_path("small-1k"))
            slow.join()
        n = 2 * count
        cond = tuple(max(a, b) for a, b in zip(cpu.cond, alone["cond"]))
        figs.add(s, "slow_rss_bytes", (rss1 - rss0) * 1024 / n, i, cond)
        figs.add(s, "slow_threads_per", (threads1 - threads0) / n, i, cond)
        figs.add(s, "slow_alone_rps", alone["rps"], i, cond)
        figs.add(s, "slow_alone_p99_ms", alone["p99"], i, cond)
        figs.add(s, "slow_beside_rps", beside["rps"], i, cond)
        figs.add(s, "slow_beside_p99_ms", beside["p99"], i, cond)
        figs.add(s, "slow_p99_growth", beside["p99"] / alone["p99"], i, cond)
        figs.add(s, "slow_moved_share", slow.moved / (n * 1024 * args.slow_seconds), i, cond)
        figs.add(s, "slow_errors", slow.failed + alone["errors"] + beside["errors"], i, cond)
        figs.add(s, "slow_count", count, i)
        log(f"slow x{n} {s.name} round {i}: {(rss1 - rss0) / n:.1f} KiB and {(threads1 - threads0) / n:.3f} "
            f"threads each; 1 KiB GET {alone['rps']:.0f} -> {beside['rps']:.0f} req/s, p99 {alone['p99']:.2f} -> "
            f"{beside['p99']:.2f} ms; moved {slow.moved / (n * 1024 * args.slow_seconds):.2f} of the bytes due, "
            f"{slow.answered} uploads answered, {slow.failed} failed")
        time.sleep(1)


def part_expiry(servers, figs, args, work):
    """A burst of small uploads, then RSS once they have all expired."""
    svc = [s for s in servers if s.name == "tolvane"][0]
    restart_fresh(svc)
    close_all(idle_connections(svc, 50, True))
    before = steady_rss(svc, 2)
    body = b"0123456789abcdef"
    conns = [Conn(svc) for _ in range(4)]
    t0 = time.monotonic()
    for i in range(args.burst - 1):
        put_small(svc, f"e{i:09d}", body, conns[i % 4])
    # The last upload's deadline lies between these two instants plus the
    # 15 minutes it lives.
    last_sent = time.monotonic()
    put_small(svc, f"e{args.burst - 1:09d}", body, conns[0])
    last_done = time.monotonic()
    close_all(conns)
    burst_s = last_done - t0
    peak = steady_rss(svc, 2)
    log(f"burst of {args.burst} in {burst_s:.0f} s: RSS {before:.0f} KiB before, {peak:.0f} KiB after")
    last = svc.download_path(f"e{args.burst - 1:09d}")
    trace = open(os.path.join(args.out, "expiry-rss.txt"), "w")
    ttl = 900.0
    poll = 0.05
    last_ok = None
    while True:  # the last artifact of the burst answers 404 once it expired
        c = Conn(svc)
        status, _ = c.request("GET", last)
        c.close()
        now = time.monotonic()
        if status == 404:
            break
        last_ok = now
        rss = rss_kib(process_tree(svc.pid))
        trace.write(f"{now - t0:.0f} {rss}\n")
        trace.flush()
        # RSS every 10 s until shortly before the deadline, then every
        # 50 ms, so that the first 404 is timed to within a poll.
        left = last_sent + ttl - now
        time.sleep(min(10, left - 2) if left > 2 + poll else poll)
    first_404 = now
    gone_after = first_404 - last_done
    # The lag of the first 404 behind the deadline, at most: the deadline is
    # no earlier than the upload was sent plus the time it lives. Negative
    # past the upload's round trip would mean it went early.
    lag = first_404 - (last_sent + ttl)
    log(f"last upload of the burst answered 404 {gone_after:.2f} s after it was made, "
        f"{lag:.2f} s after its deadline (upload round trip {last_done - last_sent:.3f} s, "
        f"last 200 {'-' if last_ok is None else f'{last_ok - (last_sent + ttl):.2f} s'} from it)")
    # The 404 comes at the deadline, while the expiry timers may still be
    # removing the burst: RSS counts once the content directory is empty.
    data = os.path.join(svc.dir, "data")
    def files_left():
        with os.scandir(data) as it:
            return next(it, None) is not None
    while files_left():
        time.sleep(1)
    files_gone = time.monotonic() - (last_sent + ttl)
    log(f"the burst's files were all removed {files_gone:.1f} s after the last one's deadline")
    after = steady_rss(svc, 10)
    log(f"all expired: RSS {after:.0f} KiB ({after / before:.2f} of before)")
    figs.add(svc, "expiry_rss_before_kib", before)
    figs.add(svc, "expiry_rss_peak_kib", peak)
    figs.add(svc, "expiry_rss_after_kib", after)
    figs.add(svc, "expiry_rss_after_over_before", after / before)
    figs.add(svc, "expiry_last_gone_after_s", gone_after)
    figs.add(svc, "expiry_404_lag_s", lag)
    figs.add(svc, "expiry_files_gone_lag_s", files_gone)


def make_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n


# ------------------------------------------------------------------ report
def rows(args):
    """(figure, unit, higher is better, row label, target, ratio to the best
    peer shown)."""
    big = size_label(args.big_mib)
    n = getattr(args, "slow_count", args.slow)
    slow = f"{n:,} slow uploads + {n:,} slow downloads at 1 KiB/s"
    out = [
        ("small_get_rps", "req/s", True, "1 KiB downloads, wrk -t2 -c32", "≥ 1.0", True),
        ("small_get_cpu_us", "CPU µs/req", False, "1 KiB downloads: CPU per request", "≤ 1.0", True),
        ("small_get_p99_ms", "ms", False, "1 KiB downloads: p99 latency", "≤ 1.0", True),
        ("small_new_rps", "req/s", True, "4 KiB uploads, new ids", "", True),
        ("small_new_cpu_us", "CPU µs/req", False, "4 KiB new ids: CPU per request", "", True),
        ("small_overwrite_rps", "req/s", True, "4 KiB uploads over existing ids", "≥ 1.0", True),
        ("small_overwrite_cpu_us", "CPU µs/req", False, "4 KiB overwrites: CPU per request", "≤ 1.0 × nginx's", True),
        ("upload_big_T_mbs", "MB/s", True, f"{big} upload, curl -T", "≥ 1.0", True),
        ("upload_big_T_noexpect_mbs", "MB/s", True, f"{big} upload, curl -T without Expect", "≥ 1.0", True),
        ("upload_big_overwrite_mbs", "MB/s", True, f"{big} upload over an existing id (no Expect)", "≥ 1.0", True),
        ("upload_big_data_mbs", "MB/s", True, f"{big} upload, curl --data-binary", "", True),
        ("download_big_mbs", "MB/s", True, f"{big} download, curl", "≥ 0.95", True),
        ("download_big_cpu_s_per_gib", "CPU s/GiB", False, f"{big} download: CPU per GiB", "", True),
        ("artifact_bytes", "B", False, "RSS per live artifact", "≤ 256 B", False),
    ]
    for count in args.idle:
        out.append((f"idle_served_{count}_bytes", "KiB", False,
                    f"RSS per idle keep-alive connection after a GET ({count:,})", "≤ 16 KiB", False))
    out.append((f"idle_fresh_{args.idle[0]}_bytes", "KiB", False,
                f"RSS per idle connection that sent nothing ({args.idle[0]:,})", "≤ 16 KiB", False))
    out += [
        ("slow_rss_bytes", "KiB", False, f"RSS per slow transfer ({slow})", "≤ 2.0", True),
        ("slow_threads_per", "threads", False, "threads per slow transfer", "", False),
        ("slow_alone_rps", "req/s", True, "1 KiB downloads, no slow transfers", "", True),
        ("slow_beside_rps", "req/s", True, "1 KiB downloads beside the slow transfers", "", True),
        ("slow_alone_p99_ms", "ms", False, "1 KiB downloads: p99, no slow transfers", "", True),
        ("slow_beside_p99_ms", "ms", False, "1 KiB downloads: p99 beside the slow transfers", "", True),
        ("slow_p99_growth", "×", False, "1 KiB p99 beside ÷ without the slow transfers", "each ≤ 2.0", False),
        ("slow_moved_share", "share", True, "slow transfers: share of their bytes moved on time", "", False),
    ]
    return out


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


def against_best(figs, name, higher, peers, svc="tolvane"):
    """The peer with the best median on a figure, and the service's ratio to
    it round by round: (peer, median ratio, lowest, highest), or None."""
    medians = {p: figs.median(name, p) for p in peers}
    medians = {p: m for p, m in medians.items() if m == m and m > 0}
    if not medians:
        return None
    best = (max if higher else min)(medians, key=medians.get)
    def ratios(ours, theirs):
        return [ours[r] / theirs[r] for r in sorted(ours) if r in theirs and theirs[r] > 0 and ours[r] == ours[r]]
    # Rounds in which both were undisturbed, or failing that every round.
    per_round = (ratios(figs.clean_rounds(name, svc), figs.clean_rounds(name, best))
                 or ratios(figs.rounds(name, svc), figs.rounds(name, best)))
    if not per_round:
        return None
    return best, statistics.median(per_round), min(per_round), max(per_round)


def report(figs, args, out, servers_note):
    svc = "tolvane"
    if "slow_count" in figs.values:  # as many as the descriptor limit allowed
        args.slow_count = int(min(v for by in figs.values["slow_count"].values() for v in by.values()))
    names = [n for n in args.peers if any(n in figs.values.get(f, {}) for f in figs.values)] + [svc]
    peers = names[:-1]
    lines = [
        "| figure | " + " | ".join(names) + " | tolvane ÷ best peer (rounds' min–max) | target | rounds left out |",
        "|---|" + "---|" * len(names) + "---|---|---|",
    ]
    chart, summary = [], {}
    for name, unit, higher, label, target, with_ratio in rows(args):
        if name not in figs.values:
            continue
        medians = {n: figs.median(name, n) for n in names}
        known = {n: m for n, m in medians.items() if m == m}
        best_all = (max if higher else min)(known, key=known.get) if known and with_ratio else None
        cells = []
        for n in names:
            text = fmt(medians[n], unit) if n in figs.values[name] else ""
            spread = figs.spread(name, n) if text else None
            if spread and spread[1] > spread[0]:
                text += f" ({fmt(spread[0], unit)}–{fmt(spread[1], unit)})"
            cells.append(f"**{text}**" if n == best_all and len(known) > 1 else text)
        out_n, all_n = figs.left_out(name)
        left = f"{out_n} of {all_n}" if out_n else ("all disturbed, kept" if figs.all_disturbed(name) else "0")
        vs = against_best(figs, name, higher, peers)
        if not with_ratio or vs is None:
            # A peer holds next to nothing per artifact or connection: the
            # budget says more than a ratio.
            ratio_text = "–"
        else:
            best, ratio, lo, hi = vs
            spread = f"{lo:.2f}–{hi:.2f}" if hi > lo else "one round"
            ratio_text = f"{ratio:.2f} vs {best} ({spread})"
            summary[name] = {"best_peer": best, "ratio": ratio, "min": lo, "max": hi}
            # The chart shows advantage: above 1 the service is better.
            adv = (ratio, lo, hi) if higher else (1 / ratio, 1 / hi, 1 / lo)
            chart.append((f"{label} (vs {best}" + (")" if higher else ", inverse)"), adv))
        summary.setdefault(name, {})["medians"] = medians
        shown = "KiB" if unit == "KiB" else unit
        lines.append(f"| {label} ({shown}) | " + " | ".join(cells) + f" | {ratio_text} | {target} | {left} |")
    # A figure of a run with failed requests is not a figure of the server.
    failed = [f"{who} {name[:-len('_errors')]}: {sum(v.values()):.0f}" for name, by in sorted(figs.values.items())
              if name.endswith("_errors") for who, v in by.items() if sum(v.values()) > 0]
    if failed:
        lines += ["", "Failed requests (non-2xx answers and socket errors, all rounds): " + "; ".join(failed) + "."]
    balancer = os.path.join(out, "balancer.md")
    if os.path.exists(balancer):
        # bench/balancer.sh: a table of its own (figure | direct | through
        # nginx | ratio), appended as it is; its ratios join the chart.
        with open(balancer) as f:
            brows = [ln.rstrip("\n") for ln in f if ln.startswith("|")]
        if brows:
            lines += ["", "Through the balancer (`bench/balancer.sh`, through nginx / direct):", ""] + brows
        for ln in brows[2:]:
            cells = [c.strip() for c in ln.strip("|").split("|")]
            try:
                v = float(cells[-1])
                chart.append(("through nginx: " + cells[0], (v, v, v)))
            except (ValueError, IndexError):
                pass
    head = []
    if args.quick:
        head += ["**Smoke run (`--quick`): one round, small sizes and short runs on whatever else the machine "
                 "was doing. These figures check that the harness works; they are not measurements.**", ""]
    head += [
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {os.cpu_count()} cores "
        f"({servers_note}); every server alone in turn while the others idle, medians of {args.rounds} "
        f"alternated rounds, the {size_label(args.big_mib)} download over {args.pairs}, the slow transfers "
        f"over {args.slow_rounds} (memory per idle connection and per artifact: one round on a fresh server). "
        "h2o and caddy only serve files (written into their roots), so they have no upload figures. "
        "The ratio is to the peer with the best median on that figure (CPU and latency: lower is better, "
        "so a ratio below 1 is ahead), with the lowest and highest of its round-by-round ratios. "
        "Memory figures are RSS growth divided by the count. Bold: the best median; in brackets the rounds' "
        "min–max.",
        "",
        machine_conditions(figs),
        "",
    ]
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write("\n".join(head + lines) + "\n")
    with open(os.path.join(out, "ratios.dat"), "w") as f:
        for label, (adv, lo, hi) in chart:
            f.write(f"\"{label}\" {adv:.4f} {lo:.4f} {hi:.4f}\n")
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print("\n".join(lines))


def machine_conditions(figs):
    """What the rest of the machine did during the measured rounds, and how
    many rounds the thresholds left out."""
    conds = {}
    for (name, who, rnd), c in figs.conds.items():
        conds[(who, rnd, c)] = c  # the figures of one timed run share its record
    if not conds:
        return "No round recorded the machine's steal and other processes' CPU."
    steal = sorted(c[0] for c in conds.values())
    others = sorted(c[1] for c in conds.values())
    bad = sum(1 for c in conds.values() if c[0] > figs.max_steal or c[1] > figs.max_others)
    return (f"The machine during the {len(conds)} measured runs: steal median {statistics.median(steal):.1%} "
            f"(max {steal[-1]:.1%}), other processes' CPU median {statistics.median(others):.2f} cores "
            f"(max {others[-1]:.2f}) of {os.cpu_count()}. A round with steal above {figs.max_steal:.0%} or "
            f"other processes above {figs.max_others:g} cores is disturbed and left out of the medians and "
            f"ratios ({bad} of the {len(conds)} runs; where every round of a server was disturbed, all are "
            "kept and the row says so).")


def version(cmd, pick):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        return pick(r.stdout + r.stderr)
    except (OSError, subprocess.SubprocessError, IndexError):
        return "?"


def machine_note(peers):
    first = lambda text: text.split()[0].split("/")[-1]  # noqa: E731
    probes = {
        "nginx": (["nginx", "-v"], lambda t: t.strip().split("/")[-1]),
        "lighttpd": (["lighttpd", "-v"], lambda t: first(t)),
        "h2o": (["h2o", "-v"], lambda t: t.split()[2]),
        "caddy": (["caddy", "version"], lambda t: first(t)),
    }
    parts = [f"{p} {version(*probes[p])}" for p in peers]
    return ", ".join(parts + [f"Linux {os.uname().release}"])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--service", required=True, help="the tolvane executable")
    p.add_argument("--out", required=True, help="directory for figures.txt, table.md, ratios.dat")
    p.add_argument("--work", help="directory for the servers' files (default: a new one, removed at the end)")
    p.add_argument("--quick", action="store_true",
                   help="smoke run: one round, 64 MiB instead of 1 GiB, 2 s wrk runs, few connections")
    p.add_argument("--peers", default=",".join(PEERS), help="peers to measure, of " + ",".join(PEERS))
    p.add_argument("--parts", default="download,small,upload,memory,slow")
    p.add_argument("--rounds", type=int, default=5, help="alternated rounds per figure")
    p.add_argument("--pairs", type=int, default=5, help="alternated rounds of the 1 GiB download")
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--upload-modes", default="T,T_noexpect,overwrite",
                   help="large uploads, of " + ",".join(UPLOAD_MODES))
    p.add_argument("--small-body", type=int, default=4096)
    p.add_argument("--pool", type=int, default=64, help="ids per wrk thread in the overwrite figure")
    p.add_argument("--wrk-threads", type=int, default=2)
    p.add_argument("--wrk-conns", type=int, default=32)
    p.add_argument("--wrk-seconds", type=int, default=10)
    p.add_argument("--settle", type=float, default=2.0, help="seconds after sync before a timed upload")
    p.add_argument("--idle", default="2000,10000", help="idle connection counts")
    p.add_argument("--idle-settle", type=float, default=3.0, help="seconds before an RSS sample")
    p.add_argument("--artifacts", type=int, default=100000)
    p.add_argument("--slow", type=int, default=5000, help="slow uploads, and as many slow downloads")
    p.add_argument("--slow-seconds", type=int, default=60, help="how long each slow transfer moves 1 KiB a second")
    p.add_argument("--slow-rounds", type=int, default=5, help="alternated rounds of the slow-transfer part")
    p.add_argument("--slow-wrk-seconds", type=int, default=10, help="each wrk run of the slow-transfer part")
    p.add_argument("--max-steal", type=float, default=0.05,
                   help="a round in which the hypervisor took more than this share of processor time is disturbed")
    p.add_argument("--max-others", type=float, default=1.0,
                   help="a round in which other processes kept more than this many cores busy is disturbed")
    p.add_argument("--burst", type=int, default=500000, help="uploads of the expiry part")
    p.add_argument("--base-port", type=int, default=18080,
                   help="the peers listen on this port and the next ones, the service after them")
    p.add_argument("--admin", action="store_true",
                   help="run the service with its admin listener on (the port after its own), scraped every second")
    p.add_argument("--report-only", action="store_true", help="write the table again from OUT/figures.txt")
    if "--quick" in sys.argv[1:]:
        p.set_defaults(rounds=1, pairs=1, big_mib=64, wrk_seconds=2, settle=0.2, idle="200",
                       idle_settle=0.5, artifacts=2000, slow=200, slow_seconds=8, slow_rounds=1,
                       slow_wrk_seconds=2)
    args = p.parse_args()
    args.idle = [int(x) for x in args.idle.split(",")]
    args.peers = [x for x in args.peers.split(",") if x]
    args.upload_modes = [x for x in args.upload_modes.split(",") if x]
    for x in args.peers:
        if x not in PEERS:
            p.error(f"unknown peer {x}")
    for x in args.upload_modes:
        if x not in UPLOAD_MODES:
            p.error(f"unknown upload mode {x}")
    parts = args.parts.split(",")
    os.makedirs(args.out, exist_ok=True)
    if args.report_only:
        report(Figures(os.path.join(args.out, "figures.txt"), load=True, max_steal=args.max_steal,
                       max_others=args.max_others), args, args.out, machine_note(args.peers))
        return
    own_work = args.work is None
    work = args.work or tempfile.mkdtemp(prefix="tolvane-bench.", dir=os.environ.get("BENCH_TMP"))
    # An interrupted run still stops every server (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(1))
    if "slow" in parts:
        # Every slow transfer holds a socket and a file on the server, and a
        # socket here; the servers take their limits from this one's.
        raise_fd_limit(6 * args.slow + 4000)
    servers = [] if parts == ["expiry"] else [
        PEERS[n](work, args.base_port + i) for i, n in enumerate(args.peers)]
    service_port = args.base_port + len(args.peers)
    servers.append(Service(work, service_port, args.service, service_port + 1 if args.admin else 0))
    figs = Figures(os.path.join(args.out, "figures.txt"), max_steal=args.max_steal, max_others=args.max_others)
    try:
        for s in servers:
            s.start()
            log(f"{s.name} answers on port {s.port} (pid {s.pid}, {s.dir})")
        for part in parts:
            log(f"part {part}")
            {"download": part_download, "small": part_small, "upload": part_upload,
             "memory": part_memory, "slow": part_slow, "expiry": part_expiry}[part](servers, figs, args, work)
        if parts != ["expiry"]:
            report(figs, args, args.out, machine_note(args.peers))
    finally:
        for s in servers:
            try:
                s.stop()
            except Exception as e:  # noqa: BLE001 - stopping is best effort
                log(f"stopping {s.name}: {e}")
        # Hundreds of thousands of small files take minutes to remove on a
        # busy disk: that goes on in the background.
        if own_work:
            subprocess.Popen(["rm", "-rf", work], start_new_session=True)


if __name__ == "__main__":
    main()
