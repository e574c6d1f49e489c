#!/usr/bin/env python3
"""What keeping artifacts across restarts costs (TOLVANE_KEEP_ARTIFACTS=1).

Start-up: the time from exec to the first answered request over a content
directory of N kept artifacts (written here, attributes and all, as an
earlier run leaves them), beside the default start over the same files,
which removes them. The kept start is measured twice: with every artifact
uploaded at the same moment, and with upload times spread at random over
the last ten minutes, as a real restart finds them, so that the order in
which their expiry timers are armed counts.

Uploads: uploads per second of small and large bodies from several clients
at once, with the setting (every upload flushed to disk before its answer)
and without, in the same run; the ratio is the cost of the flushing.

    bench/kept.py [--binary build/tolvane] [--artifacts 100000] [--dir DIR]

DIR (default: a directory under $TMPDIR) should be on the file system the
service would keep its artifacts on: the flush cost is that file system's.
"""
import argparse
import hashlib
import http.client
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, data, keep):
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "TOLVANE_ADDR": f"127.0.0.1:{port}", "TOLVANE_DIR": data}
    if keep:
        env["TOLVANE_KEEP_ARTIFACTS"] = "1"
    log = open(os.path.join(os.path.dirname(data), "stderr.log"), "wb")
    began = time.monotonic()
    proc = subprocess.Popen([binary, "serve"], env=env, stderr=log)
    proc.log = log.name
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/artifact?id=probe")
            c.getresponse().read()
            c.close()
            return proc, port, time.monotonic() - began
        except OSError:
            if proc.poll() is not None:
                sys.exit("the service ended: " + open(proc.log).read())
            time.sleep(0.002)


def stop(proc):
    proc.terminate()
    proc.wait()


SPREAD_NS = 10 * 60 * 10**9  # well inside the 15 minutes, also after a slow write


def write_kept(content, n, spread):
    """n kept artifacts, all uploaded now, or (spread) at random times over
    the last ten minutes, in no order of their names."""
    os.makedirs(content, exist_ok=True)
    now = time.time_ns()
    pick = random.Random(29)
    body = b"kept artifact body\n"
    digest = hashlib.sha256(body).hexdigest().encode()
    for i in range(n):
        uploaded = str(now - (pick.randrange(SPREAD_NS) if spread else 0)).encode()
        path = os.path.join(content, f"artifact-{i}")
        with open(path, "wb") as f:
            f.write(body)
            os.setxattr(f.fileno(), "user.tolvane.content_type", b"application/octet-stream")
            os.setxattr(f.fileno(), "user.tolvane.sha256", digest)
            os.setxattr(f.fileno(), "user.tolvane.uploaded", uploaded)


def kept_record(proc):
    for line in open(proc.log):
        if '"tolvane listening"' in line:
            return line.strip()
    return ""


def upload_rate(port, size, clients, seconds):
    body = os.urandom(size)
    done = [0] * clients
    stop_at = time.monotonic() + seconds

    def run(k):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        i = 0
        while time.monotonic() < stop_at:
            c.request("POST", f"/artifact?id=c{k}-{i % 64}", body, {"Content-Type": "application/octet-stream"})
            r = c.getresponse()
            r.read()
            if r.status not in (200, 201):
                sys.exit(f"upload answered {r.status}")
            i += 1
        done[k] = i
        c.close()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(clients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / (time.monotonic() - began)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/tolvane")
    ap.add_argument("--artifacts", type=int, default=100000)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--clients", type=int, default=8)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    root = tempfile.mkdtemp(prefix="tolvane-kept-", dir=args.dir)
    try:
        data = os.path.join(root, "data")
        content = os.path.join(data, "content")
        print(f"# {args.artifacts} kept artifacts in {content}")
        write_kept(content, args.artifacts, spread=False)
        subprocess.run(["sync"])
        proc, _, took = start(binary, data, True)
        record = kept_record(proc)
        stop(proc)
        print(f"start with the setting, equal upload times: {took:.3f} s to the first answer; {record}")
        proc, _, took_default = start(binary, data, False)
        stop(proc)
        print(f"default start over the same files (removing them): {took_default:.3f} s")
        shutil.rmtree(data)
        write_kept(content, args.artifacts, spread=True)
        subprocess.run(["sync"])
        proc, _, took_spread = start(binary, data, True)
        record = kept_record(proc)
        stop(proc)
        print(f"start with the setting, upload times spread over 10 min: {took_spread:.3f} s "
              f"({took_spread / took:.2f}x the equal times'); {record}")
        shutil.rmtree(data)
        proc, _, took_empty = start(binary, data, False)
        stop(proc)
        print(f"default start over an empty directory: {took_empty:.3f} s")

        print(f"# uploads per second, {args.clients} clients, {args.seconds} s each")
        for size, label in ((4096, "4 KiB"), (1 << 20, "1 MiB")):
            rates = {}
            for keep in (False, True, False, True):
                shutil.rmtree(data, ignore_errors=True)
                proc, port, _ = start(binary, data, keep)
                rates.setdefault(keep, []).append(upload_rate(port, size, args.clients, args.seconds))
                stop(proc)
            plain, kept = max(rates[False]), max(rates[True])
            print(f"{label}: without {plain:.0f}/s, with {kept:.0f}/s, ratio {kept / plain:.3f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
