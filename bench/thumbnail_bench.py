#!/usr/bin/env python3
"""Decompression bombs against the thumbnailer: what do they cost the server?

The bench uploads --files (16) copies of one small PNG that declares a huge
picture, each as a file of its own (so that no answer comes from the
cache): by default 1 x 32,000,000 8-bit grey pixels, which deflate to some
60 KB (--width and --height choose another shape). Then it asks for all
their thumbnails at once (GET /api/files/{id}/thumbnail, one connection
each) and measures:

  server    its RSS before, and the highest RSS while the thumbnails were
            asked (sampled every 10 ms)
  answers   the status of each, and the seconds until the last came

Figures only, no verdicts.

Usage: cmake --build build --target lumbra-server   (Release)
       python3 bench/thumbnail_bench.py --server build/lumbra-server [--files 16]
Run it by hand (bench/run-thumbnail.sh builds and runs it, with
--baseline COMMIT also against that commit's server); it is not part of
ctest. Only the server it started is stopped.
"""

import argparse
import base64
import collections
import hashlib
import http.client
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import RSSSampler, stop  # noqa: E402
from slow_body_bench import api_timeout, start_server  # noqa: E402


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def grey_png(width, height):
    """A black 8-bit grey PNG, deflated as it is made."""
    z = zlib.compressobj(9)
    row = bytes(width + 1)  # the filter byte and the samples
    step = max(1, (1 << 20) // len(row))
    parts = []
    left = height
    while left:
        n = min(step, left)
        parts.append(z.compress(row * n))
        left -= n
    parts.append(z.flush())
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(parts)) +
            chunk(b"IEND", b""))


def upload(port, path, size, b64):
    """prepare + checksummed PUT + complete: the new file's id."""
    prep = api_timeout(port, "POST", "/api/upload/prepare",
                       {"filename": os.path.basename(path), "size": size, "mode": "single"}, 60)
    fid, token = prep["id"], prep.get("uploadToken", "")
    subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-T", path, "-H", f"Upload-Checksum: sha256 {b64}",
                    "-H", "Content-Type: application/octet-stream", "-H", "Expect:", "-H", f"Upload-Token: {token}",
                    f"http://127.0.0.1:{port}/api/upload/data/{fid}"], check=True)
    api_timeout(port, "POST", "/api/upload/complete", {"id": fid}, 60, {"Upload-Token": token})
    return fid


def thumbnail_status(port, fid, timeout):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", f"/api/files/{fid}/thumbnail")
        resp = conn.getresponse()
        resp.read()
        conn.close()
        return resp.status
    except OSError as e:
        return type(e).__name__


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/lumbra-server")
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--width", type=int, default=1)
    ap.add_argument("--height", type=int, default=32_000_000)
    ap.add_argument("--timeout", type=float, default=120)
    args = ap.parse_args()

    png = grey_png(args.width, args.height)
    work = tempfile.mkdtemp(prefix="lumbra-thumbnail-bench-")
    proc = None
    try:
        path = os.path.join(work, "bomb.png")
        with open(path, "wb") as f:
            f.write(png)
        b64 = base64.b64encode(hashlib.sha256(png).digest()).decode()
        proc, port = start_server(args.server, work)
        ids = []
        for _ in range(args.files):
            ids.append(upload(port, path, len(png), b64))
        time.sleep(1)
        statuses = [None] * len(ids)

        def ask(i):
            statuses[i] = thumbnail_status(port, ids[i], args.timeout)

        with RSSSampler(proc.pid) as rss:
            before = rss.max_kib
            t0 = time.perf_counter()
            askers = [threading.Thread(target=ask, args=(i,)) for i in range(len(ids))]
            for a in askers:
                a.start()
            for a in askers:
                a.join()
            seconds = time.perf_counter() - t0
        print(f"picture   {args.width} x {args.height} grey PNG, {len(png)} bytes, {len(ids)} files")
        print(f"server    RSS before {before / 1024:.0f} MiB, peak while asked {rss.max_kib / 1024:.0f} MiB")
        answers = ", ".join(f"{n} x {s}" for s, n in sorted(collections.Counter(statuses).items(), key=str))
        print(f"answers   {answers} in {seconds:.2f} s")
    finally:
        if proc:
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
