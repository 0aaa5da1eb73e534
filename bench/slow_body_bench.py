#!/usr/bin/env python3
"""Slow request bodies against the server: are others still served?

N connections (2000 by default) each send a complete request header of
POST --path (/api/auth/verify-code) with a Content-Length, and then the
body slowly, in one of two ways (--kinds picks them; both by default):

  trickle   one byte every 45 s into a 100,000-byte body, far below any
            minimum rate: reported is how long they lived (the server ends
            a body that falls below its minimum rate once the grace is over)
  steady    --chunk bytes (300) every --period seconds (1) into a body of
            --length bytes (2,000,000), a little above the server's minimum
            rate of 240 bytes/s: nothing ends them, and each holds a thread
            of the server while it lasts

A connection that ends is opened again at once, from the same address, so
that N are open all the time for --hold seconds (30). They come from
127.0.0.1, as everything else does; with --addresses A they come from
127.0.0.2 ... 127.0.0.(A+1) in turn (N/A from each, within the share of
one address), and the probes, uploads and other requests below still
come from 127.0.0.1, an address that holds none of the slow bodies.

With none of them, and while each kind is held (once the server's thread
count has stopped growing: each held body has its handler reading), the
bench measures (and one /healthz probe sent right behind the N, while the
server starts threads for them):

  /healthz  probes on new connections, one after another, each given 10 s:
            answered, p50, p99, max
  upload    a 100 MiB PUT to /api/upload/data/{id} (prepare, PUT with
            Upload-Checksum, complete), given 120 s: seconds and MiB/s
  server    its threads and RSS
  paced     --puts (7) uploads of --put-mib (8) MiB, one after another:
            prepare, a checksummed PUT whose body comes as its first half,
            a pause of 50 ms (so that the handler waits for the rest) and
            the rest, complete: how many went through, and the step and
            answer of each that did not
  prepares  --prepares (30) POST /api/upload/prepare, one after another,
            each body sent 50 ms after its header: the answers by status
            and message, and whether a refusal carried Retry-After

and, at the end of each hold, how many of the slow bodies ended and after
how long (with --addresses, also how the ends fell on the addresses).
Figures only, no verdicts.

Usage: cmake --build build --target lumbra-server   (Release)
       python3 bench/slow_body_bench.py --server build/lumbra-server [--conns 2000]
           [--addresses 50 --path /api/upload/prepare --chunk 320 --kinds steady]
Run it by hand (bench/run-slowbody.sh builds and runs it); it is not part
of ctest. Only the server it started is stopped.
"""

import argparse
import base64
import collections
import hashlib
import json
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
HONEST = "127.0.0.1"


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def source(i, addresses):
    """The source address of the i-th held connection: 127.0.0.1 when they
    all come from one address, else 127.0.0.2 ... 127.0.0.(addresses+1) in
    turn, leaving 127.0.0.1 to the honest clients."""
    return HONEST if addresses <= 1 else f"127.0.0.{2 + i % addresses}"


def client_socket(src):
    """A TCP socket that will connect from src (None: the kernel's choice,
    which on loopback is 127.0.0.1). The port is taken at connect, so that
    each source address has the whole ephemeral range to itself."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if src is not None:
        s.setsockopt(socket.SOL_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
        s.bind((src, 0))
    return s


class HeldConnections:
    """n connections held open by a thread of their own that acts on them
    every `period` seconds (step()). A connection the server answers or
    closes has ended; another is opened in its place from the same source
    address, so that n are open all the time (as an attacker would keep
    them), n/addresses from each address. A kind of them says how one
    opens (_open(src), which makes its socket with _socket(src) and hands
    it to _add())."""

    def __init__(self, n, period, addresses=1):
        self.period = period
        self.addresses = addresses
        self.lifetimes = []  # of the ended ones, seconds from open to end
        self.ended_by = collections.Counter()  # source address -> connections ended
        self.socks = {}  # fd -> (socket, opened at, source address)
        self.lock = threading.Lock()
        for i in range(n):
            self._open(source(i, addresses))
        self.t0 = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _socket(self, src):
        return client_socket(src if self.addresses > 1 else None)

    def _add(self, s, src):
        s.setblocking(False)
        self.socks[s.fileno()] = (s, time.monotonic(), src)

    def _end(self, fd):
        """Closes an ended connection; its source address."""
        s, opened, src = self.socks.pop(fd)
        s.close()
        with self.lock:
            self.lifetimes.append(time.monotonic() - opened)
            self.ended_by[src] += 1
        return src

    def _run(self):
        next_step = self.t0 + self.period
        while not self._stop.is_set():
            ended = self.wait(0.1)
            if time.monotonic() >= next_step:
                next_step += self.period
                for fd, (s, _, _) in self.socks.items():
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
                src = self._end(fd)
                try:
                    self._open(src)
                except OSError:
                    pass

    def wait(self, seconds):
        """Waits up to `seconds`; the connections seen to end meanwhile."""
        time.sleep(seconds)
        return []

    def ended(self):
        with self.lock:
            return sorted(self.lifetimes)

    def ended_by_address(self):
        with self.lock:
            return dict(self.ended_by)

    def close(self):
        self._stop.set()
        self._thread.join()
        for s, _, _ in self.socks.values():
            s.close()


class SlowBodies(HeldConnections):
    """n connections that send their bodies `chunk` bytes every `period`
    seconds; one that the server answers or closes is opened again."""

    def __init__(self, port, n, length, chunk, period, path=SLOW_PATH, addresses=1):
        self.port = port
        self.chunk = b" " * chunk
        self.header = (f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {length}\r\n\r\n{{").encode()
        self.poller = select.poll()
        super().__init__(n, period, addresses)

    def _open(self, src):
        s = self._socket(src)
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.header)
        except OSError:
            s.close()
            raise
        self._add(s, src)
        self.poller.register(s.fileno(), select.POLLIN)

    def _end(self, fd):
        self.poller.unregister(fd)
        return super()._end(fd)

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
    """(seconds, None) for prepare + PUT + complete of the file; on failure
    (seconds until it failed, why)."""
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
    except subprocess.CalledProcessError as e:
        return time.perf_counter() - t0, " ".join(e.stderr.decode(errors="replace").split())[:100]
    except (OSError, SystemExit) as e:
        return time.perf_counter() - t0, " ".join(str(e).split())[:100]
    return time.perf_counter() - t0, None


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


def exchange(port, pieces, pause=0.0, timeout=30.0):
    """Sends pieces on a new connection from 127.0.0.1, `pause` seconds
    apart, and reads the answer (the request asks to close after it):
    (status, headers with lower-case names, body). The status is None when
    no answer came, and the body then says why."""
    s = client_socket(None)
    s.settimeout(timeout)
    got = b""
    sent_error = None
    try:
        s.connect(("127.0.0.1", port))
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            try:
                s.sendall(piece)
            except OSError as e:
                # An answer sent early (a refusal) may still be there to read.
                sent_error = e
                break
        while b"\r\n\r\n" not in got:
            b = s.recv(65536)
            if not b:
                break
            got += b
        head, sep, body = got.partition(b"\r\n\r\n")
        if not sep:
            why = sent_error or "connection closed before an answer"
            return None, {}, str(why).encode()
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        want = int(headers.get("content-length", -1))
        while want < 0 or len(body) < want:
            b = s.recv(65536)
            if not b:
                break
            body += b
        return status, headers, body
    except (OSError, ValueError, IndexError) as e:
        return None, {}, str(e).encode()
    finally:
        s.close()


def request_head(method, path, length, headers=()):
    lines = [f"{method} {path} HTTP/1.1", "Host: bench", "Connection: close", f"Content-Length: {length}"]
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def said(status, body):
    """What an answer says, short: its status and its JSON message."""
    if status is None:
        return f"no answer ({body.decode(errors='replace')[:80]})"
    try:
        doc = json.loads(body)
        text = doc.get("message") or doc.get("error") or ""
    except (ValueError, AttributeError):
        text = body.decode(errors="replace")
    text = " ".join(str(text).split())[:80]
    return f"{status} \"{text}\"" if text else str(status)


def paced_upload(port, name, data, b64, pause):
    """prepare, a checksummed PUT whose body goes as its first half, a pause
    and the rest, complete: (seconds, None) when every step went through,
    else (seconds, the step that failed and its answer)."""
    t0 = time.perf_counter()
    meta = json.dumps({"filename": name, "size": len(data), "mode": "single"}).encode()
    status, _, body = exchange(port, [request_head("POST", "/api/upload/prepare", len(meta),
                                                   ["Content-Type: application/json"]) + meta])
    if status != 200:
        return time.perf_counter() - t0, "prepare " + said(status, body)
    prep = json.loads(body)
    fid, token = prep["id"], prep.get("uploadToken", "")
    auth = [f"Upload-Token: {token}"] if token else []
    half = len(data) // 2
    head = request_head("PUT", f"/api/upload/data/{fid}", len(data),
                        [f"Upload-Checksum: sha256 {b64}", "Content-Type: application/octet-stream"] + auth)
    status, _, body = exchange(port, [head + data[:half], data[half:]], pause, timeout=120)
    if status is None or status >= 300:
        return time.perf_counter() - t0, "PUT " + said(status, body)
    done = json.dumps({"id": fid}).encode()
    status, _, body = exchange(port, [request_head("POST", "/api/upload/complete", len(done),
                                                   ["Content-Type: application/json"] + auth) + done])
    if status is None or status >= 300:
        return time.perf_counter() - t0, "complete " + said(status, body)
    return time.perf_counter() - t0, None


def paced_uploads(port, count, mib, pause=0.05):
    """count paced uploads of mib MiB, one after another, and what came of them."""
    data = bytearray(os.urandom(mib << 20))
    failed = collections.Counter()
    secs = []
    for i in range(count):
        data[:8] = i.to_bytes(8, "little")  # each a file of its own
        b64 = base64.b64encode(hashlib.sha256(data).digest()).decode()
        t, why = paced_upload(port, f"paced-{i}.bin", bytes(data), b64, pause)
        if why:
            failed[why] += 1
        else:
            secs.append(t)
    secs.sort()
    line = (f"  {count} paced {mib} MiB uploads (half, {pause * 1000:.0f} ms, rest), one after another:"
            f" {len(secs)} of {count} went through")
    if secs:
        line += f" in {secs[0]:.2f}–{secs[-1]:.2f} s"
    if failed:
        line += "; failed: " + ", ".join(f"{why} ×{n}" for why, n in failed.most_common())
    print(line, flush=True)


def delayed_prepares(port, count, pause=0.05):
    """count small prepares, one after another, each body `pause` seconds
    after its header, and their answers."""
    tally = collections.Counter()
    for i in range(count):
        meta = json.dumps({"filename": f"small-{i}.bin", "size": 1024, "mode": "single"}).encode()
        status, headers, body = exchange(port, [request_head("POST", "/api/upload/prepare", len(meta),
                                                             ["Content-Type: application/json"]), meta], pause)
        what = str(status) if status == 200 else said(status, body)
        if status is not None and status != 200:
            retry = headers.get("retry-after")
            what += f", Retry-After {retry}" if retry else ", no Retry-After"
        tally[what] += 1
    print(f"  {count} prepares, each body {pause * 1000:.0f} ms after its header: "
          + ", ".join(f"{what} ×{n}" for what, n in tally.most_common()), flush=True)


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
    secs, why = upload(port, path, size, b64)
    mib = size / (1 << 20)
    up = f"{secs:6.2f} s = {mib / secs:6.0f} MiB/s" if not why else f"FAILED after {secs:.2f} s ({why})"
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
    ap.add_argument("--addresses", type=int, default=1,
                    help="source addresses of the slow connections: 1 is 127.0.0.1, as everything else;"
                         " more are 127.0.0.2 and on in turn, and 127.0.0.1 holds none")
    for flag, kw in more:
        ap.add_argument(flag, **kw)
    args = ap.parse_args()
    if not 1 <= args.addresses <= 253:
        ap.error("--addresses must be 1 to 253")
    raise_descriptors(args.conns)
    return args


def held_from(args):
    """How the slow connections' sources read in a line."""
    if args.addresses <= 1:
        return "from 127.0.0.1"
    return f"from {args.addresses} addresses (127.0.0.2–127.0.0.{args.addresses + 1}, {args.conns / args.addresses:.0f} each)"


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
    if life and slow.addresses > 1:
        by = slow.ended_by_address()
        counts = sorted(by.get(source(i, slow.addresses), 0) for i in range(slow.addresses))
        print(f"  ends by source address: {sum(1 for n in counts if n)} of {slow.addresses} addresses saw ends;"
              f" fewest {counts[0]}, median {counts[len(counts) // 2]}, most {counts[-1]}", flush=True)


def main():
    args = bench_args(2000, 100, 30.0, [
        ("--path", {"default": SLOW_PATH, "help": "where the slow bodies are posted"}),
        ("--chunk", {"type": int, "default": 300, "help": "bytes of a steady body sent every --period"}),
        ("--period", {"type": float, "default": 1.0, "help": "seconds between a steady body's chunks"}),
        ("--length", {"type": int, "default": 2000000, "help": "Content-Length of a steady body"}),
        ("--kinds", {"default": "trickle,steady", "help": "the kinds of slow body held, in turn"}),
        ("--puts", {"type": int, "default": 7, "help": "paced uploads in each phase"}),
        ("--put-mib", {"type": int, "default": 8}),
        ("--prepares", {"type": int, "default": 30, "help": "prepares with a delayed body in each phase"}),
    ])
    kinds = {
        "trickle": ("trickling (1 byte / 45 s)", 100000, 1, 45.0),
        "steady": (f"steady ({args.chunk / args.period:.0f} bytes/s)", args.length, args.chunk, args.period),
    }
    chosen = [k.strip() for k in args.kinds.split(",") if k.strip()]
    if not chosen or any(k not in kinds for k in chosen):
        sys.exit("--kinds: a list of trickle and steady")

    work = tempfile.mkdtemp(prefix="lumbra-slowbody-")
    proc = None
    try:
        size = args.size_mib << 20
        path = os.path.join(work, "upload.bin")
        b64 = base64.b64encode(make_file(path, size)).decode()
        proc, port = start_server(args.server, work)
        print(f"{args.conns} slow-body connections to {args.path} {held_from(args)}; {args.probes} /healthz"
              f" probes, a {args.size_mib} MiB upload, {args.puts} paced {args.put_mib} MiB uploads and"
              f" {args.prepares} delayed prepares from 127.0.0.1 in each phase", flush=True)

        def honest():
            paced_uploads(port, args.puts, args.put_mib)
            delayed_prepares(port, args.prepares)

        figures("no slow bodies", port, proc.pid, size, path, b64, args.probes)
        honest()

        for kind, length, chunk, period in (kinds[k] for k in chosen):
            slow = SlowBodies(port, args.conns, length, chunk, period, args.path, args.addresses)
            opened(port, proc.pid, slow, f"{args.conns} {kind}")
            figures(f"{args.conns} {kind}", port, proc.pid, size, path, b64, args.probes)
            honest()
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
