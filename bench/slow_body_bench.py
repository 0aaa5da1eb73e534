#!/usr/bin/env python3
"""Slow request bodies against the server: are others still served?

N connections (2000 by default) each send a complete request header of
POST /api/auth/verify-code with a Content-Length, and then the body
slowly, in one of two ways:

  trickle   one byte every 45 s into a 100,000-byte body, far below any
            minimum rate: reported is how long they lived (the server ends
            a body that falls below its minimum rate once the grace is over)
  steady    300 bytes each second into a 2,000,000-byte body, a little
            above the server's minimum rate of 240 bytes/s: nothing ends
            them, and each holds a thread of the server while it lasts

A connection that ends is opened again at once, so that N are open all the
time for --hold seconds (30).

With none of them, and while each kind is held (once the server's thread
count has stopped growing: each held body has its handler reading), the
bench measures (and one /healthz probe sent right behind the N, while the
server starts threads for them):

  /healthz  probes on new connections, one after another, each given 10 s:
            answered, p50, p99, max
  upload    a 100 MiB PUT to /api/upload/data/{id} (prepare, PUT with
            Upload-Checksum, complete), given 120 s: seconds and MiB/s
  server    its threads and RSS

Usage: cmake --build build --target lumbra-server   (Release)
       python3 bench/slow_body_bench.py --server build/lumbra-server [--conns 2000]
Run it by hand; it is not part of ctest. Only the server it started is
stopped.
"""

import argparse
import base64
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import api, free_port, make_file, stop, wait_port  # noqa: E402

SLOW_PATH = "/api/auth/verify-code"


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class HeldConnections:
    """n connections held open by a thread of their own that acts on them
    every `period` seconds (step()). A connection the server answers or
    closes has ended; another is opened in its place, so that n are open
    all the time (as an attacker would keep them). A kind of them says how
    one opens (_open(), which hands the socket to _add())."""

    def __init__(self, n, period):
        self.period = period
        self.lifetimes = []  # of the ended ones, seconds from open to end
        self.socks = {}  # fd -> (socket, opened at)
        self.lock = threading.Lock()
        for _ in range(n):
            self._open()
        self.t0 = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _add(self, s):
        s.setblocking(False)
        self.socks[s.fileno()] = (s, time.monotonic())

    def _end(self, fd):
        s, opened = self.socks.pop(fd)
        s.close()
        with self.lock:
            self.lifetimes.append(time.monotonic() - opened)

    def _run(self):
        next_step = self.t0 + self.period
        while not self._stop.is_set():
            ended = self.wait(0.1)
            if time.monotonic() >= next_step:
                next_step += self.period
                for fd, (s, _) in self.socks.items():
                    if fd in ended:
                        continue
                    try:
                        if not self.step(s):
                            ended.append(fd)
                    except BlockingIOError:
                        pass
                    except OSError:
                        ended.append(fd)
            for fd in ended:
                self._end(fd)
                try:
                    self._open()
                except OSError:
                    pass

    def wait(self, seconds):
        """Waits up to `seconds`; the connections seen to end meanwhile."""
        time.sleep(seconds)
        return []

    def ended(self):
        with self.lock:
            return sorted(self.lifetimes)

    def close(self):
        self._stop.set()
        self._thread.join()
        for s, _ in self.socks.values():
            s.close()


class SlowBodies(HeldConnections):
    """n connections that send their bodies `chunk` bytes every `period`
    seconds; one that the server answers or closes is opened again."""

    def __init__(self, port, n, length, chunk, period):
        self.port = port
        self.chunk = b" " * chunk
        self.header = (f"POST {SLOW_PATH} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {length}\r\n\r\n{{").encode()
        self.poller = select.poll()
        super().__init__(n, period)

    def _open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.sendall(self.header)
        self._add(s)
        self.poller.register(s.fileno(), select.POLLIN)

    def _end(self, fd):
        self.poller.unregister(fd)
        super()._end(fd)

    def wait(self, seconds):
        return [fd for fd, _ in self.poller.poll(seconds * 1000)]

    def step(self, s):
        s.send(self.chunk)
        return True


def probe(port, timeout=10.0):
    """Milliseconds for GET /healthz on a new connection, None when no
    answer came within the timeout."""
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(max(0.01, timeout - (time.perf_counter() - t0)))
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                b = s.recv(4096)
                if not b:
                    return None
                got += b
            if not got.startswith(b"HTTP/1.1 200"):
                return None
    except OSError:
        return None
    return (time.perf_counter() - t0) * 1000


def probes(port, count):
    lat = [probe(port) for _ in range(count)]
    ok = sorted(x for x in lat if x is not None)

    def pct(p):
        return ok[min(len(ok) - 1, int(len(ok) * p))] if ok else float("nan")

    return {"answered": len(ok), "probes": count, "p50": pct(0.5), "p99": pct(0.99),
            "max": ok[-1] if ok else float("nan")}


def upload(port, path, size, b64, timeout=120):
    """Seconds for prepare + PUT + complete of the file, None on failure."""
    t0 = time.perf_counter()
    try:
        prep = api_timeout(port, "POST", "/api/upload/prepare",
                           {"filename": os.path.basename(path), "size": size, "mode": "single"}, timeout)
        fid = prep["id"]
        token = prep.get("uploadToken", "")
        args = ["curl", "-sS", "--fail", "-o", "/dev/null", "--max-time", str(timeout), "-T", path,
                "-H", f"Upload-Checksum: sha256 {b64}", "-H", "Content-Type: application/octet-stream",
                "-H", "Expect:"]
        if token:
            args += ["-H", f"Upload-Token: {token}"]
        subprocess.run(args + [f"http://127.0.0.1:{port}/api/upload/data/{fid}"], check=True,
                       capture_output=True)
        api_timeout(port, "POST", "/api/upload/complete", {"id": fid}, timeout,
                    {"Upload-Token": token} if token else None)
    except (OSError, subprocess.CalledProcessError, SystemExit):
        return None
    return time.perf_counter() - t0


def api_timeout(port, method, path, body, timeout, headers=None):
    """bench.api with a bounded wait: a starved server must not hang the bench."""
    result, err = [], []

    def run():
        try:
            result.append(api(port, method, path, body, headers))
        except BaseException as e:  # noqa: BLE001 - reported as a failure
            err.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    if not result:
        raise OSError(f"{method} {path}: {err[0] if err else 'no answer'}")
    return result[0]


def settle(pid, t0, most=30.0):
    """Waits until the server's threads have stopped growing for half a
    second (at most `most` seconds after t0); seconds since t0."""
    last, since = proc_status(pid, "Threads"), time.monotonic()
    while time.monotonic() - t0 < most:
        time.sleep(0.05)
        now = proc_status(pid, "Threads")
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            break
    return since - t0


def figures(label, port, pid, size, path, b64, n_probes):
    pr = probes(port, n_probes)
    threads, rss = proc_status(pid, "Threads"), proc_status(pid, "VmRSS")
    secs = upload(port, path, size, b64)
    mib = size / (1 << 20)
    up = f"{secs:6.2f} s = {mib / secs:6.0f} MiB/s" if secs else "FAILED (no completion within 120 s)"
    print(f"{label:34s} /healthz answered {pr['answered']:3d}/{pr['probes']}  p50 {pr['p50']:7.2f}"
          f"  p99 {pr['p99']:8.2f}  max {pr['max']:8.2f} ms   {mib:.0f} MiB upload {up}"
          f"   server {threads} threads, {rss / 1024:.1f} MiB RSS", flush=True)


def raise_descriptors(conns):
    """Raises this process's descriptor limit for conns connections."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 2 * conns + 1000))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < conns + 200:
        sys.exit(f"descriptor limit {want} is too low for {conns} connections")


def start_server(binary, work):
    """The server on a free loopback port with its data in work: (process, port)."""
    port = free_port()
    env = dict(os.environ)
    env.update({
        "LUMBRA_ADDR": f"127.0.0.1:{port}",
        "LUMBRA_DATA_DIR": os.path.join(work, "data"),
        "LUMBRA_ADMIN_TOKEN": "bench-admin-token",
        "LUMBRA_MAX_UPLOAD_SIZE": str(4 << 30),
    })
    proc = subprocess.Popen([binary, "-no-init"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc, "lumbra-server")
    return proc, port


def bench_args(conns, size_mib, hold, more=()):
    """The command line of a slow-client bench (`more`: (flag, keywords)
    pairs of its own); the descriptor limit raised for its connections."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/lumbra-server")
    ap.add_argument("--conns", type=int, default=conns)
    ap.add_argument("--probes", type=int, default=50)
    ap.add_argument("--size-mib", type=int, default=size_mib, help="the upload measured")
    ap.add_argument("--hold", type=float, default=hold, help="seconds the slow connections are held")
    for flag, kw in more:
        ap.add_argument(flag, **kw)
    args = ap.parse_args()
    raise_descriptors(args.conns)
    return args


def opened(port, pid, slow, label):
    """Says how a request right behind the slow connections fared (while
    the server starts threads for them) and when its threads stopped
    growing."""
    first = probe(port)
    ramp = settle(pid, slow.t0)
    first_text = f"{first:.1f} ms" if first is not None else "no answer in 10 s"
    print(f"  {label} opened; a /healthz right behind them: {first_text}; the server's"
          f" threads stopped growing after {ramp:.2f} s", flush=True)


def lifetimes(slow, hold, what):
    """Says how many of the slow connections ended, and after how long."""
    life = slow.ended()
    if life:
        print(f"  in {hold:.0f} s, {len(life)} {what} (and were opened again), after"
              f" p50 {life[len(life) // 2]:.1f} s, min {life[0]:.1f} s, max {life[-1]:.1f} s", flush=True)
    else:
        print(f"  in {hold:.0f} s, none of them {what}", flush=True)


def main():
    args = bench_args(2000, 100, 30.0)

    work = tempfile.mkdtemp(prefix="lumbra-slowbody-")
    proc = None
    try:
        size = args.size_mib << 20
        path = os.path.join(work, "upload.bin")
        b64 = base64.b64encode(make_file(path, size)).decode()
        proc, port = start_server(args.server, work)
        print(f"{args.conns} slow-body connections to {SLOW_PATH}; {args.probes} /healthz probes"
              f" and a {args.size_mib} MiB upload in each phase", flush=True)
        figures("no slow bodies", port, proc.pid, size, path, b64, args.probes)

        for kind, length, chunk, period in (("trickling (1 byte / 45 s)", 100000, 1, 45.0),
                                             ("steady (300 bytes/s)", 2000000, 300, 1.0)):
            slow = SlowBodies(port, args.conns, length, chunk, period)
            opened(port, proc.pid, slow, f"{args.conns} {kind}")
            figures(f"{args.conns} {kind}", port, proc.pid, size, path, b64, args.probes)
            while time.monotonic() - slow.t0 < args.hold:
                time.sleep(0.2)
            lifetimes(slow, args.hold, "ended")
            slow.close()
            time.sleep(2)
        return 0
    finally:
        if proc:
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
