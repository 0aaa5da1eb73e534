#!/usr/bin/env python3
"""The cost of an anonymous prepare beside many session rows.

For each row count (5,000 and 500,000 unless given), a fresh data
directory gets that many open anonymous upload sessions of a length told
later (deferred, nothing sent), spread over 1,000 client networks, written
into the server's database directly (the server has made the schema by
then; it is stopped meanwhile). Then, over one keep-alive connection from
127.0.0.1, PREPARES anonymous single-mode prepares of 1 KiB are timed one
after the other. Reported per row count: the median, the 90th percentile
and the largest prepare in milliseconds. The budget check must cost the
same at both counts.

Usage: cmake --build build --target lumbra-server   (Release)
       python3 bench/anonymous_budget_bench.py --server build/lumbra-server [--rows 5000,500000] [--prepares 300]
Run it by hand; it is not part of ctest.
"""

import argparse
import http.client
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import free_port, stop, wait_port  # noqa: E402


def start(server, data_dir, port):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LUMBRA_ADDR": f"127.0.0.1:{port}",
        "LUMBRA_DATA_DIR": data_dir,
        "LUMBRA_ADMIN_TOKEN": "anonymous-budget-bench-admin-token",
        # The prepares timed here all come from one address.
        "LUMBRA_ANONYMOUS_SESSIONS": "1000000",
    }
    proc = subprocess.Popen([server, "-no-init"], env=env, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    wait_port(port, proc, "lumbra-server")
    return proc


def fill(db_path, rows):
    db = sqlite3.connect(db_path, timeout=30)
    with db:
        db.executemany(
            "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
            "upload_mode, upload_expires_at, anonymous_client) "
            "VALUES (?, 'empty.bin', 'application/octet-stream', 0, -1, 'preparing', ?, '2026-01-01T00:00:00Z', "
            "'sequential', '2999-01-01T00:00:00Z', ?)",
            ((f"bench{i:07d}", f"objects/bench{i:07d}", f"10.0.{i % 1000 // 250}.{i % 250}") for i in range(rows)))
    db.close()


def run(server, rows, prepares):
    work = tempfile.mkdtemp(prefix="lumbra-anonymous-bench-")
    data_dir = os.path.join(work, "data")
    try:
        port = free_port()
        proc = start(server, data_dir, port)
        stop(proc)
        fill(os.path.join(data_dir, "lumbra.db"), rows)
        proc = start(server, data_dir, port)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            body = json.dumps({"filename": "b.bin", "size": 1024})
            times = []
            for _ in range(prepares):
                t0 = time.perf_counter()
                conn.request("POST", "/api/upload/prepare", body, {"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                times.append((time.perf_counter() - t0) * 1000)
                if resp.status != 200:
                    sys.exit(f"prepare answered {resp.status}")
            conn.close()
        finally:
            stop(proc)
        times.sort()
        return statistics.median(times), times[int(len(times) * 0.9)], times[-1]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--rows", default="5000,500000")
    ap.add_argument("--prepares", type=int, default=300)
    args = ap.parse_args()
    print(f"{'session rows':>12}  {'median ms':>9}  {'p90 ms':>7}  {'max ms':>7}")
    for rows in (int(r) for r in args.rows.split(",")):
        median, p90, most = run(args.server, rows, args.prepares)
        print(f"{rows:>12}  {median:9.2f}  {p90:7.2f}  {most:7.2f}", flush=True)


if __name__ == "__main__":
    main()
