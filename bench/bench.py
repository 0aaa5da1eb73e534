#!/usr/bin/env python3
"""Loopback benchmark of the server against nginx and OpenSSL's SHA-256.

Everything runs on this machine in one run, so the figures are ratios
against references measured under the same conditions:

  download   GET /d/{id} of a 1 GiB file   vs  nginx serving the same file
                                               (a hard link to the server's stored object)
  upload     one PUT of 1 GiB with Upload-Checksum
                                           vs  openssl speed -evp sha256
                                           vs  nginx accepting the same PUT (DAV, unhashed),
                                               and that PUT followed by an fsync of
                                               the file and its folder
  rss        peak resident memory of the server during each transfer
  parallel   200 concurrent downloads of a 10 MiB file, every byte checked
             (bench/loadgen.cpp fetch)     vs  nginx serving the same file
  small      GET /healthz in a closed keep-alive loop on 64 and on 1000
             connections: requests/s, p50/p99 latency
                                           vs  nginx answering a like JSON
  idle       /healthz latency on new connections while 10,000 idle
             keep-alive connections are held, and the RSS then
                                           vs  nginx holding the same
  burst      /healthz latency on new connections while 2000 new ones
             arrive at once                vs  nginx under the same burst

The reference is nginx as it is usually run, one worker process per core
(worker_processes auto); nginx with one worker is an extra line of the
small answers. The transfers run five times each, the server and nginx in
turn, and their medians count. With --baseline-server (run.sh --baseline
COMMIT builds one), another build of the server answers the small
requests too, so that a change can be held against it.

The connection figures and the parallel downloads use bench/loadgen.cpp
(an epoll client, built by run.sh); the rate it reaches on nginx shows
that it is not what limits the server's figure. (A client of Python
threads, which the parallel downloads once had, topped out near 1 GiB/s
on an 8-core machine where this one takes 7 GiB/s from nginx: it measured
itself.) nginx runs with its own configuration, prefix and port,
and only the processes this script started are stopped.

Usage: bench/run.sh [--baseline COMMIT] [bench.py options]
       bench/bench.py --server build/lumbra-server --loadgen build/bench-loadgen
                      [--size-mib 1024] [--runs 5] [--only conn|transfer|append]
                      [--nginx-workers auto] [--baseline-server PATH]
"""

import argparse
import base64
import contextlib
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    """Ends a process the bench started: SIGTERM, then SIGKILL after 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


def wait_port(port, proc, name, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit(f"{name} exited early with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{name} did not listen on port {port}")


class RSSSampler:
    """Samples VmRSS of one process every 10 ms; peak() is the largest seen."""

    def __init__(self, pid):
        self.pid = pid
        self.max_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _read(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _run(self):
        while not self._stop.is_set():
            self.max_kib = max(self.max_kib, self._read())
            time.sleep(0.01)

    def __enter__(self):
        self.max_kib = self._read()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.max_kib = max(self.max_kib, self._read())


def curl_get(url, headers=()):
    """Seconds for one GET whose body goes to /dev/null."""
    args = ["curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{time_total} %{size_download}"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def curl_put(url, path, headers=(), method=None):
    args = ["curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{time_total}", "-T", path]
    if method:
        args += ["-X", method]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True).stdout
    return float(out)


def durable_secs(path):
    """Seconds to put a written file and its folder's entry on the disk."""
    t0 = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    dfd = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    return time.monotonic() - t0


def api(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    data = json.dumps(body).encode() if body is not None else None
    h = {"Content-Type": "application/json"} if data is not None else {}
    h.update(headers or {})
    conn.request(method, path, body=data, headers=h)
    resp = conn.getresponse()
    raw = resp.read()
    conn.close()
    if resp.status >= 300:
        sys.exit(f"{method} {path}: {resp.status} {raw[:300]!r}")
    return json.loads(raw) if raw else {}


def make_file(path, size):
    chunk = os.urandom(1 << 20)
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            # Vary each MiB a little so no two blocks are equal.
            piece = chunk[: min(left, len(chunk))]
            piece = left.to_bytes(8, "little") + piece[8:]
            f.write(piece)
            h.update(piece)
            left -= len(piece)
    return h.digest()


def openssl_sha256_rate():
    """Bytes per second of OpenSSL's SHA-256 on 1 MiB blocks."""
    out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "3"],
                         capture_output=True, text=True).stdout
    m = re.search(r"^sha256\s+([\d.]+)k", out, re.M)
    if not m:
        sys.exit("cannot read openssl speed output:\n" + out)
    return float(m.group(1)) * 1000


def parallel_download(tool, port, path, n, file):
    """n concurrent GETs, each body compared with file; returns (seconds, failures)."""
    out = loadgen(tool, "fetch", port, path, n, file, LOAD_THREADS)
    return out["seconds"], out["failures"]


NGINX_CONF = """
{user}
worker_processes {workers};
worker_rlimit_nofile 65536;
error_log {dir}/error.log warn;
pid {dir}/nginx.pid;
events {{ worker_connections 30000; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 90s;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {root};
    client_max_body_size 0;
    location = /healthz {{
      default_type application/json;
      return 200 '{{"ok":true,"version":"bench"}}';
    }}
    location /put/ {{
      dav_methods PUT;
      create_full_put_path on;
    }}
  }}
}}
"""


def loadgen(tool, *args):
    out = subprocess.run([tool] + [str(a) for a in args], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def process_tree(pid):
    """The pid and its children's (nginx's workers), comma-separated."""
    pids = [str(pid)]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += f.read().split()
    except OSError:
        pass
    return ",".join(pids)


LOAD_THREADS = 4


def rate_figures(tool, port, seconds):
    """Small answers in a closed keep-alive loop on 64 and 1000 connections."""
    fig = {}
    for n in (64, 1000):
        fig[f"rate{n}"] = loadgen(tool, "rate", port, "/healthz", n, seconds, LOAD_THREADS)
        time.sleep(1)
    return fig


def conn_figures(tool, port, pid, seconds):
    """Small answers at 64 and 1000 connections, idle and burst probes."""
    fig = rate_figures(tool, port, seconds)
    fig["idle"] = loadgen(tool, "idle", port, "/healthz", 10000, 300, process_tree(pid))
    time.sleep(2)
    fig["burst"] = loadgen(tool, "burst", port, "/healthz", 2000)
    time.sleep(1)
    return fig


def print_conn_figures(ours, ngx, ngx1, base):
    """ngx: nginx with a worker per core (the headline); ngx1: nginx with one
    worker; base: the baseline build's small answers, or None."""
    def verdict(ok):
        return "ok" if ok else "MISSED"

    print()
    for n in (64, 1000):
        a, b, b1 = ours[f"rate{n}"], ngx[f"rate{n}"], ngx1[f"rate{n}"]
        line = (f"small answers, {n:4d} conns  server {a['rps']:8.0f} req/s p50 {a['p50_ms']:7.2f} p99 {a['p99_ms']:7.2f} ms"
                f"   nginx {b['rps']:8.0f} req/s p50 {b['p50_ms']:7.2f} p99 {b['p99_ms']:7.2f} ms"
                f"   ratio {a['rps'] / b['rps']:.2f} (target >= 0.80: {verdict(a['rps'] >= 0.8 * b['rps'])})"
                f"   errors {a['errors']}/{b['errors']}")
        print(line)
        print(f"{'':28s}nginx, one worker {b1['rps']:8.0f} req/s   ratio {a['rps'] / b1['rps']:.2f}")
        if base is not None:
            c = base[f"rate{n}"]
            extra = f" (target >= 1.0: {verdict(a['rps'] >= c['rps'])})" if n == 64 else ""
            print(f"{'':28s}baseline build    {c['rps']:8.0f} req/s p99 {c['p99_ms']:7.2f} ms"
                  f"   ratio {a['rps'] / c['rps']:.2f}{extra}")
    best = max(ngx["rate64"]["rps"], ngx["rate1000"]["rps"])
    print(f"load generator              {LOAD_THREADS} threads reached {best:.0f} req/s on nginx: "
          f"a lower figure of the server is the server's own")
    for key, what in (("idle", "/healthz, 10,000 idle"), ("burst", "/healthz, burst of 2000")):
        a, b = ours[key], ngx[key]
        print(f"{what:26s}  server p50 {a['p50_ms']:7.2f} p99 {a['p99_ms']:7.2f} max {a['max_ms']:8.2f} ms"
              f"   nginx p50 {b['p50_ms']:7.2f} p99 {b['p99_ms']:7.2f} max {b['max_ms']:8.2f} ms"
              f"   (target p99 < 20: {verdict(a['p99_ms'] < 20)})   probes {a['probes']}/{b['probes']},"
              f" failed {a['probe_errors']}/{b['probe_errors']}")
    a, b = ours["idle"], ngx["idle"]
    print(f"RSS at 10,000 idle          server {a['rss_kib'] / 1024:7.1f} MiB   nginx {b['rss_kib'] / 1024:7.1f} MiB"
          f"   held {a['held']}/{b['held']} (target <= 64: {verdict(a['rss_kib'] <= 64 * 1024)})")
    print(f"burst of 2000 answered in   server {ours['burst']['burst_s']:.2f} s   nginx {ngx['burst']['burst_s']:.2f} s"
          f"   failures {ours['burst']['burst_failures']}/{ngx['burst']['burst_failures']}")


def append_figures(sport, nport, root, path, size, runs):
    """The durable append (PATCH at Upload-Offset, synced before its answer)
    beside nginx's PUT of the same file made durable by hand."""
    print(f"appending, {runs} runs each", flush=True)
    appends, ngx_durable = [], []
    for _ in range(runs):
        # One byte more than the append brings: the session stays open, so
        # the time is the append's alone, not a publication's.
        prep = api(sport, "POST", "/api/upload/prepare",
                   {"filename": "append.bin", "size": size + 1, "mode": "sequential"})
        fid, token = prep["id"], prep["uploadToken"]
        appends.append(curl_put(f"http://127.0.0.1:{sport}/api/upload/session/{fid}", path,
                                ["Upload-Offset: 0", "Content-Type: application/partial-upload",
                                 f"Upload-Token: {token}", "Expect:"], method="PATCH"))
        api(sport, "DELETE", f"/api/upload/session/{fid}", headers={"Upload-Token": token})
        put_secs = curl_put(f"http://127.0.0.1:{nport}/put/big.bin", path, ["Expect:"])
        ngx_durable.append(put_secs + durable_secs(os.path.join(root, "put", "big.bin")))
    mib = size / (1 << 20)
    app = mib / statistics.median(appends)
    ngx = mib / statistics.median(ngx_durable)
    print()
    print(f"medians of {runs} runs, the server and nginx in turn")
    print(f"append runs (MiB/s)     server {' '.join(f'{mib / t:.0f}' for t in appends)}   "
          f"nginx PUT + fsync {' '.join(f'{mib / t:.0f}' for t in ngx_durable)}")
    print(f"append {mib:.0f} MiB      server {app:8.0f} MiB/s (synced)   nginx PUT + fsync of file and folder "
          f"{ngx:8.0f} MiB/s   ratio {app / ngx:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/lumbra-server")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=5, help="transfer runs, server and nginx in turn; the median counts")
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--loadgen", default="build/bench-loadgen")
    ap.add_argument("--only", choices=["conn", "transfer", "append"],
                    help="append: only the durable append beside nginx's PUT made durable")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of each request-rate run")
    ap.add_argument("--nginx-workers", default="auto", help="the reference nginx's worker_processes")
    ap.add_argument("--baseline-server", help="another build of the server (run.sh --baseline COMMIT builds one): "
                    "its small answers are measured too")
    args = ap.parse_args()

    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        sys.exit("nginx is not installed (apt-get install nginx-core)")
    work = tempfile.mkdtemp(prefix="lumbra-bench-")
    procs = []

    def stop_all():
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)

    try:
        size = args.size_mib << 20
        small = 10 << 20
        root = os.path.join(work, "www")
        os.makedirs(os.path.join(root, "put"))
        big = os.path.join(root, "big.bin")
        small_path = os.path.join(root, "small.bin")
        if args.only != "conn":
            print(f"generating {args.size_mib} MiB and 10 MiB files in {work}", flush=True)
            big_digest = make_file(big, size)
            small_digest = make_file(small_path, small)
            big_b64 = base64.b64encode(big_digest).decode()
            small_b64 = base64.b64encode(small_digest).decode()
            # The kernel would write these 1 GiB back while the first
            # figures are taken (the server's small answers come first) and
            # take processors from them: they go to the disk now.
            durable_secs(big)
            durable_secs(small_path)

        # ---- nginx, the reference: a worker per core, and one worker ----
        def start_nginx(name, workers):
            ndir = os.path.join(work, name)
            os.makedirs(ndir)
            port = free_port()
            with open(os.path.join(ndir, "nginx.conf"), "w") as f:
                user = "user root;" if os.geteuid() == 0 else ""
                f.write(NGINX_CONF.format(user=user, dir=ndir, port=port, root=root, workers=workers))
            proc = subprocess.Popen([nginx, "-p", ndir, "-c", os.path.join(ndir, "nginx.conf"), "-g", "daemon off;"],
                                    stderr=subprocess.DEVNULL)
            procs.append(proc)
            wait_port(port, proc, "nginx")
            return port, proc

        nport, nproc = start_nginx("nginx", args.nginx_workers)

        # ---- the server (and the baseline build, when given) ----
        def start_server(binary, name):
            port = free_port()
            env = dict(os.environ)
            env.update({
                "LUMBRA_ADDR": f"127.0.0.1:{port}",
                "LUMBRA_DATA_DIR": os.path.join(work, name),
                "LUMBRA_ADMIN_TOKEN": "bench-admin-token",
                "LUMBRA_MAX_UPLOAD_SIZE": str(4 << 30),
                "LUMBRA_ANONYMOUS_MAX_DOWNLOADS": "1000000",
                # The whole file in one append, as nginx takes it in one PUT.
                "LUMBRA_MAX_APPEND_SIZE": str(8 << 30),
                # The runs upload several GiB from one address; the default
                # share of anonymous senders follows the free disk, which
                # would make the figures depend on what else the disk holds.
                "LUMBRA_ANONYMOUS_ADDRESS_BUDGET": str(64 << 30),
                "LUMBRA_ANONYMOUS_TOTAL_BUDGET": str(64 << 30),
            })
            proc = subprocess.Popen([binary, "-no-init"], env=env, stderr=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL)
            procs.append(proc)
            wait_port(port, proc, name)
            return port, proc

        sport, sproc = start_server(args.server, "data")

        if args.only == "append":
            append_figures(sport, nport, root, big, size, args.runs)
            return 0

        if args.only != "transfer":
            print("connection figures: server", flush=True)
            ours = conn_figures(args.loadgen, sport, sproc.pid, args.seconds)
            print(f"connection figures: nginx, worker_processes {args.nginx_workers}", flush=True)
            ngx = conn_figures(args.loadgen, nport, nproc.pid, args.seconds)
            print("small answers: nginx, one worker", flush=True)
            n1port, n1proc = start_nginx("nginx-one", 1)
            ngx1 = rate_figures(args.loadgen, n1port, args.seconds)
            stop(n1proc)
            base = None
            if args.baseline_server:
                print(f"small answers: baseline build {args.baseline_server}", flush=True)
                bport, bproc = start_server(args.baseline_server, "baseline-data")
                base = rate_figures(args.loadgen, bport, args.seconds)
                stop(bproc)
            print_conn_figures(ours, ngx, ngx1, base)
            if args.only == "conn":
                return 0

        print("measuring OpenSSL SHA-256", flush=True)
        sha_rate = openssl_sha256_rate()

        def upload(path, nbytes, b64):
            prep = api(sport, "POST", "/api/upload/prepare",
                       {"filename": os.path.basename(path), "size": nbytes, "mode": "single"})
            fid, token = prep["id"], prep["uploadToken"]
            secs = curl_put(f"http://127.0.0.1:{sport}/api/upload/data/{fid}", path,
                            [f"Upload-Checksum: sha256 {b64}", "Content-Type: application/octet-stream",
                             f"Upload-Token: {token}", "Expect:"])
            api(sport, "POST", "/api/upload/complete", {"id": fid}, {"Upload-Token": token})
            return fid, secs

        def link_stored(file_id, name):
            """Links the server's stored object of file_id into nginx's root as name."""
            data = os.path.join(work, "data")
            with contextlib.closing(sqlite3.connect(f"file:{data}/lumbra.db?mode=ro", uri=True)) as db:
                (rel,) = db.execute("SELECT storage_path FROM files WHERE id = ?", (file_id,)).fetchone()
            target = os.path.join(root, name)
            if os.path.exists(target):
                os.unlink(target)
            os.link(os.path.join(data, rel), target)
            return name

        # ---- (b) upload, (a) download: the server and nginx in turn ----
        print(f"uploading, {args.runs} runs each", flush=True)
        up_times, ngx_up, ngx_up_durable, up_rss = [], [], [], 0
        fid = None
        for _ in range(args.runs):
            with RSSSampler(sproc.pid) as rss:
                fid, secs = upload(big, size, big_b64)
            up_times.append(secs)
            up_rss = max(up_rss, rss.max_kib)
            put_secs = curl_put(f"http://127.0.0.1:{nport}/put/big.bin", big, ["Expect:"])
            ngx_up.append(put_secs)
            # nginx answers before its file is on the disk; the server
            # answers once the object and its folder are synced. The same
            # PUT made durable by hand is the like-for-like reference.
            ngx_up_durable.append(put_secs + durable_secs(os.path.join(root, "put", "big.bin")))

        # nginx serves the very file the server stored (a hard link to its
        # object): two copies of the same bytes can sit in the page cache
        # differently (one written and read back, the other kept hot by
        # the uploads that read it), and that difference would be timed
        # as one of the servers.
        nginx_big = link_stored(fid, "stored-big.bin")
        # The uploads leave gigabytes of dirty pages behind; written back
        # while the downloads run, they would time the disk rather than
        # either server. One untimed download of each file first.
        os.sync()
        curl_get(f"http://127.0.0.1:{sport}/d/{fid}")
        curl_get(f"http://127.0.0.1:{nport}/{nginx_big}")
        print(f"downloading, {args.runs} runs each", flush=True)
        dl_times, ngx_dl, dl_rss = [], [], 0
        for _ in range(args.runs):
            with RSSSampler(sproc.pid) as rss:
                secs, got = curl_get(f"http://127.0.0.1:{sport}/d/{fid}")
            if got != size:
                sys.exit(f"download gave {got} bytes, want {size}")
            dl_times.append(secs)
            dl_rss = max(dl_rss, rss.max_kib)
            ngx_dl.append(curl_get(f"http://127.0.0.1:{nport}/{nginx_big}")[0])

        # ---- (d) 200 concurrent downloads of 10 MiB ----
        print(f"{args.clients} concurrent downloads, {args.runs} runs each", flush=True)
        small_id, _ = upload(small_path, small, small_b64)
        nginx_small = link_stored(small_id, "stored-small.bin")
        os.sync()
        parallel_download(args.loadgen, sport, f"/d/{small_id}", args.clients, small_path)
        parallel_download(args.loadgen, nport, f"/{nginx_small}", args.clients, small_path)
        par_times, ngx_par_times, par_fail, ngx_par_fail, par_rss = [], [], 0, 0, 0
        for _ in range(args.runs):
            with RSSSampler(sproc.pid) as rss:
                secs, failed = parallel_download(args.loadgen, sport, f"/d/{small_id}", args.clients, small_path)
            par_times.append(secs)
            par_fail += failed
            par_rss = max(par_rss, rss.max_kib)
            secs, failed = parallel_download(args.loadgen, nport, f"/{nginx_small}", args.clients, small_path)
            ngx_par_times.append(secs)
            ngx_par_fail += failed

        mib = size / (1 << 20)
        dl = mib / statistics.median(dl_times)
        ndl = mib / statistics.median(ngx_dl)
        up = mib / statistics.median(up_times)
        nup = mib / statistics.median(ngx_up)
        nupd = mib / statistics.median(ngx_up_durable)
        sha = sha_rate / (1 << 20)
        par = args.clients * 10 / statistics.median(par_times)
        npar = args.clients * 10 / statistics.median(ngx_par_times)

        def verdict(ok):
            return "ok" if ok else "MISSED"

        print()
        print(f"medians of {args.runs} runs, the server and nginx in turn")
        print(f"download runs (MiB/s)   server {' '.join(f'{mib / t:.0f}' for t in dl_times)}   "
              f"nginx {' '.join(f'{mib / t:.0f}' for t in ngx_dl)}")
        print(f"{args.clients} x 10 MiB runs       server {' '.join(f'{args.clients * 10 / t:.0f}' for t in par_times)}   "
              f"nginx {' '.join(f'{args.clients * 10 / t:.0f}' for t in ngx_par_times)}")
        print(f"download {mib:.0f} MiB    server {dl:8.0f} MiB/s   nginx {ndl:8.0f} MiB/s   "
              f"ratio {dl / ndl:.2f} (target >= 1.00: {verdict(dl / ndl >= 1.0)})")
        print(f"upload runs (MiB/s)     server {' '.join(f'{mib / t:.0f}' for t in up_times)}   "
              f"nginx {' '.join(f'{mib / t:.0f}' for t in ngx_up)}   "
              f"nginx + fsync {' '.join(f'{mib / t:.0f}' for t in ngx_up_durable)}")
        print(f"upload {mib:.0f} MiB      server {up:8.0f} MiB/s (hashed, synced)   nginx PUT {nup:8.0f} MiB/s "
              f"(unhashed, not synced)   ratio {up / nup:.2f} (target >= 0.80: {verdict(up / nup >= 0.80)})")
        print(f"                      nginx PUT + fsync of file and folder {nupd:8.0f} MiB/s   "
              f"ratio {up / nupd:.2f} (target >= 1.00: {verdict(up / nupd >= 1.0)})")
        print(f"                      openssl sha256 {sha:8.0f} MiB/s   ratio {up / sha:.2f}")
        print(f"peak RSS              upload {up_rss / 1024:.1f} MiB   download {dl_rss / 1024:.1f} MiB   "
              f"{args.clients} clients {par_rss / 1024:.1f} MiB "
              f"(target <= 64: {verdict(max(up_rss, dl_rss, par_rss) <= 64 * 1024)})")
        print(f"{args.clients} x 10 MiB       server {par:8.0f} MiB/s   nginx {npar:8.0f} MiB/s   "
              f"ratio {par / npar:.2f} (target >= 1.00: {verdict(par / npar >= 1.0)})   "
              f"bad transfers: server {par_fail}, nginx {ngx_par_fail}")
        return 1 if par_fail else 0
    finally:
        stop_all()


if __name__ == "__main__":
    sys.exit(main())
