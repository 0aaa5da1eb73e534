#!/usr/bin/env python3
"""Slow readers of a download against the server: are others still served?

N connections (600 by default) each ask for the same anonymous 24 MiB file
(GET /raw/{id}) and then read its answer slowly: 1 KiB every 5 s (about
200 bytes/s, below the server's minimum send rate of 240 bytes/s) through
a small receive buffer. A connection that the server closes has ended;
another is opened in its place, so that N are open all the time for
--hold seconds (60). The readers come from 127.0.0.1, as the probes and
the upload do.

The readers ask for small segments (TCP_MAXSEG) as well: on loopback the
server's side of each stalled answer would otherwise queue some 3.5 MiB of
kernel memory, and 600 of them would press on the TCP memory of the whole
machine. What the server does with a slow reader does not depend on it.

With none of them, and while they are held (once the server's thread
count has stopped growing), the bench measures:

  /healthz  probes on new connections, one after another, each given 10 s:
            answered, p50, p99, max
  upload    an 8 MiB PUT to /api/upload/data/{id} (prepare, PUT with
            Upload-Checksum, complete), given 120 s: seconds and MiB/s
  server    its threads and RSS

and, at the end of the hold, how many connections the server still holds
and how many it ended (from /proc/net/tcp), and how many readers saw their
end and after how long. Figures only, no verdicts.

Usage: cmake --build build --target lumbra-server   (Release)
       python3 bench/slow_reader_bench.py --server build/lumbra-server [--conns 600]
Run it by hand (bench/run-slowreader.sh builds and runs it); it is not part
of ctest. Only the server it started is stopped.
"""

import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import api, make_file, stop  # noqa: E402
from slow_body_bench import HeldConnections, bench_args, figures, lifetimes, opened, start_server  # noqa: E402


def store(port, path, size, b64):
    """Uploads the file and gives its id."""
    prep = api(port, "POST", "/api/upload/prepare",
               {"filename": os.path.basename(path), "size": size, "mode": "single"})
    fid = prep["id"]
    token = prep.get("uploadToken", "")
    args = ["curl", "-sS", "--fail", "-o", "/dev/null", "-T", path, "-H", f"Upload-Checksum: sha256 {b64}",
            "-H", "Content-Type: application/octet-stream", "-H", "Expect:"]
    if token:
        args += ["-H", f"Upload-Token: {token}"]
    subprocess.run(args + [f"http://127.0.0.1:{port}/api/upload/data/{fid}"], check=True, capture_output=True)
    api(port, "POST", "/api/upload/complete", {"id": fid}, {"Upload-Token": token} if token else None)
    return fid


def server_side(port):
    """The server's loopback connections on port by state, from
    /proc/net/tcp: (established, closing). A reader that the server ended
    sees its end only once it has read what the server had queued, which at
    its pace takes minutes; the server's side of it is closing at once."""
    est = closing = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) != port:
                continue
            if fields[3] == "01":
                est += 1
            elif fields[3] in ("04", "05", "07", "08", "09", "0B"):
                closing += 1
    return est, closing


class SlowReaders(HeldConnections):
    """n connections that read their answer `chunk` bytes every `period`
    seconds; one that the server closes is opened again."""

    def __init__(self, port, n, path, chunk, period):
        self.port = port
        self.request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
        self.chunk = chunk
        super().__init__(n, period)

    def _open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1000)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.port))
        s.sendall(self.request)
        self._add(s)

    def step(self, s):
        return bool(s.recv(self.chunk))


def main():
    args = bench_args(600, 8, 60.0, [("--file-mib", {"type": int, "default": 24})])

    work = tempfile.mkdtemp(prefix="lumbra-slowreader-")
    proc = None
    try:
        size = args.size_mib << 20
        path = os.path.join(work, "upload.bin")
        b64 = base64.b64encode(make_file(path, size)).decode()
        shared = os.path.join(work, "shared.bin")
        shared_b64 = base64.b64encode(make_file(shared, args.file_mib << 20)).decode()
        proc, port = start_server(args.server, work)
        fid = store(port, shared, args.file_mib << 20, shared_b64)
        print(f"{args.conns} slow readers of /raw/{{id}} ({args.file_mib} MiB, 1 KiB every 5 s); {args.probes}"
              f" /healthz probes and a {args.size_mib} MiB upload in each phase", flush=True)
        figures("no slow readers", port, proc.pid, size, path, b64, args.probes)

        slow = SlowReaders(port, args.conns, f"/raw/{fid}", 1024, 5.0)
        opened(port, proc.pid, slow, f"{args.conns} slow readers")
        figures(f"{args.conns} slow readers", port, proc.pid, size, path, b64, args.probes)
        while time.monotonic() - slow.t0 < args.hold:
            time.sleep(0.2)
        figures(f"{args.conns} slow readers, after {args.hold:.0f} s", port, proc.pid, size, path, b64, args.probes)
        est, closing = server_side(port)
        print(f"  after {args.hold:.0f} s the server holds {est} connections open and has ended {closing}"
              f" that still drain to their readers", flush=True)
        lifetimes(slow, args.hold, "saw their end")
        slow.close()
        return 0
    finally:
        if proc:
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
