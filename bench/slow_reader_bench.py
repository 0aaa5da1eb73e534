#!/usr/bin/env python3
"""Slow readers of a download against the server: are others still served?

N connections (600 by default) each ask for the same anonymous 24 MiB file
(GET /raw/{id}) and then read its answer slowly: --chunk bytes (1024)
every --period seconds (5; about 200 bytes/s, below the server's minimum
send rate of 240 bytes/s) through a receive buffer of --rcvbuf bytes
(4096). A connection that the server closes has ended; another is opened
in its place, from the same address, so that N are open all the time for
--hold seconds (60). The readers come from 127.0.0.1, as the probes, the
upload and the downloads below do; with --addresses A they come from
127.0.0.2 ... 127.0.0.(A+1) in turn (N/A from each, within the share of
one address), and everything else still comes from 127.0.0.1, an address
that holds none of them.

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
  download  --downloads (17) whole downloads of the readers' 24 MiB file
            (GET /raw/{id}), one after another, each given 120 s and read
            as fast as it comes: how many were whole and byte-exact (length
            and SHA-256 against the uploaded file), their seconds and MiB/s,
            and how many bytes each of the others got

and, at the end of the hold, how many connections the server still holds
(with --addresses, also by address) and how many it ended (from
/proc/net/tcp), and how many readers saw their end and after how long
(with --addresses, also how the ends fell on the addresses). Figures
only, no verdicts.

Usage: cmake --build build --target lumbra-server   (Release)
       python3 bench/slow_reader_bench.py --server build/lumbra-server [--conns 600]
           [--addresses 10 --period 3]
Run it by hand (bench/run-slowreader.sh builds and runs it); it is not part
of ctest. Only the server it started is stopped.
"""

import base64
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import api, make_file, stop  # noqa: E402
from slow_body_bench import (HeldConnections, bench_args, client_socket, figures, held_from,  # noqa: E402
                             lifetimes, opened, source, start_server)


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
    /proc/net/tcp: (established, closing, established by client address).
    A reader that the server ended sees its end only once it has read what
    the server had queued, which at its pace takes minutes; the server's
    side of it is closing at once."""
    est = closing = 0
    by_client = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) != port:
                continue
            if fields[3] == "01":
                est += 1
                client = socket.inet_ntoa(bytes.fromhex(fields[2].split(":")[0])[::-1])
                by_client[client] = by_client.get(client, 0) + 1
            elif fields[3] in ("04", "05", "07", "08", "09", "0B"):
                closing += 1
    return est, closing, by_client


class SlowReaders(HeldConnections):
    """n connections that read their answer `chunk` bytes every `period`
    seconds through a receive buffer of `rcvbuf` bytes; one that the
    server closes is opened again."""

    def __init__(self, port, n, path, chunk, period, rcvbuf=4096, addresses=1):
        self.port = port
        self.request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
        self.chunk = chunk
        self.rcvbuf = rcvbuf
        super().__init__(n, period, addresses)

    def _open(self, src):
        s = self._socket(src)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1000)
            s.settimeout(10)
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.request)
        except OSError:
            s.close()
            raise
        self._add(s, src)

    def step(self, s):
        return bool(s.recv(self.chunk))


def fetch(port, path, timeout=120.0):
    """GET path from 127.0.0.1, read as fast as it comes: (status, declared
    length, bytes of body got, SHA-256 of them, seconds); status None when
    no answer header came."""
    t0 = time.perf_counter()
    s = client_socket(None)
    s.settimeout(30)
    h = hashlib.sha256()
    status, declared, got = None, -1, 0
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            b = s.recv(65536)
            if not b:
                break
            buf += b
        head, sep, body = buf.partition(b"\r\n\r\n")
        if sep:
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    declared = int(value)
            h.update(body)
            got = len(body)
            while time.perf_counter() - t0 < timeout and (declared < 0 or got < declared):
                b = s.recv(1 << 20)
                if not b:
                    break
                h.update(b)
                got += len(b)
    except (OSError, ValueError, IndexError):
        pass
    finally:
        s.close()
    return status, declared, got, h.digest(), time.perf_counter() - t0


def downloads(port, path, count, size, digest):
    """count downloads of path, one after another, each checked against the
    file's size and digest."""
    whole, cut = [], []
    for _ in range(count):
        status, declared, got, sha, secs = fetch(port, path)
        if status == 200 and declared == size and got == size and sha == digest:
            whole.append(secs)
        else:
            cut.append(f"{status or 'no answer'}/{got / 1000:.0f} KB")
    whole.sort()
    mib = size / (1 << 20)
    line = f"  {count} downloads of the {mib:.0f} MiB file, one after another: {len(whole)} whole and byte-exact"
    if whole:
        med = whole[len(whole) // 2]
        line += (f", {whole[0]:.2f}–{whole[-1]:.2f} s (median {med:.2f} s = {mib / med:.0f} MiB/s,"
                 f" slowest {mib / whole[-1]:.0f} MiB/s)")
    if cut:
        line += f"; the other {len(cut)} (status/body got): " + " ".join(cut)
    print(line, flush=True)


def main():
    args = bench_args(600, 8, 60.0, [
        ("--file-mib", {"type": int, "default": 24}),
        ("--chunk", {"type": int, "default": 1024, "help": "bytes a reader takes every --period"}),
        ("--period", {"type": float, "default": 5.0, "help": "seconds between a reader's reads"}),
        ("--rcvbuf", {"type": int, "default": 4096, "help": "a reader's receive buffer (SO_RCVBUF)"}),
        ("--downloads", {"type": int, "default": 17, "help": "whole downloads of the file in each phase"}),
    ])

    work = tempfile.mkdtemp(prefix="lumbra-slowreader-")
    proc = None
    try:
        size = args.size_mib << 20
        path = os.path.join(work, "upload.bin")
        b64 = base64.b64encode(make_file(path, size)).decode()
        shared = os.path.join(work, "shared.bin")
        shared_size = args.file_mib << 20
        shared_digest = make_file(shared, shared_size)
        shared_b64 = base64.b64encode(shared_digest).decode()
        proc, port = start_server(args.server, work)
        fid = store(port, shared, shared_size, shared_b64)
        raw = f"/raw/{fid}"
        print(f"{args.conns} slow readers of /raw/{{id}} ({args.file_mib} MiB, {args.chunk} bytes every"
              f" {args.period:g} s = {args.chunk / args.period:.0f} bytes/s, {args.rcvbuf}-byte receive buffer)"
              f" {held_from(args)}; {args.probes} /healthz probes, a {args.size_mib} MiB upload and"
              f" {args.downloads} downloads of the file from 127.0.0.1 in each phase", flush=True)

        def phase(label):
            figures(label, port, proc.pid, size, path, b64, args.probes)
            downloads(port, raw, args.downloads, shared_size, shared_digest)

        phase("no slow readers")
        slow = SlowReaders(port, args.conns, raw, args.chunk, args.period, args.rcvbuf, args.addresses)
        opened(port, proc.pid, slow, f"{args.conns} slow readers")
        phase(f"{args.conns} slow readers")
        while time.monotonic() - slow.t0 < args.hold:
            time.sleep(0.2)
        phase(f"{args.conns} slow readers, after {args.hold:.0f} s")
        est, closing, by_client = server_side(port)
        print(f"  after {args.hold:.0f} s the server holds {est} connections open and has ended {closing}"
              f" that still drain to their readers", flush=True)
        if args.addresses > 1:
            held = sorted(by_client.get(source(i, args.addresses), 0) for i in range(args.addresses))
            print(f"  open by source address: fewest {held[0]}, median {held[len(held) // 2]}, most {held[-1]}"
                  f" (of {args.conns / args.addresses:.0f} each)", flush=True)
        lifetimes(slow, args.hold, "saw their end")
        slow.close()
        return 0
    finally:
        if proc:
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
