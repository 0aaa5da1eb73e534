#!/usr/bin/env python3
"""Work-queue drain over loopback: consumers claim, download and acknowledge.

A producer quick-uploads N small files into one work queue; then C consumer
threads, each with its own consumer credential and keep-alive connection,
drain it: POST .../claim, GET /d/{id} with the lease receipt, POST
.../files/{id}/ack. Reported: claims per second (claims that returned an
item, over the wall time of the drain) and whole items (claim + download +
ack) per second. Checked: every file was delivered to exactly one consumer,
none twice, none lost, and every download gave the uploaded bytes.

The owner's API key is written into the server's database directly (the
server has made the schema by then; SQLite's WAL lets both write).

Usage: cmake --build build --target lumbra-server   (Release)
       python3 bench/queue_bench.py --server build/lumbra-server [--files 2000] [--consumers 16]
Run it by hand; it is not part of ctest.
"""

import argparse
import hashlib
import http.client
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import stop  # noqa: E402

OWNER_KEY = "queue-bench-owner-key"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit(f"server exited early with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"server did not listen on port {port}")


class Client:
    """One keep-alive connection; request() gives (status, body bytes)."""

    def __init__(self, port, key):
        self.port = port
        self.key = key
        self.conn = self._connect()

    def _connect(self):
        # Small requests and answers: no Nagle delay on the client side.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.connect()
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn

    def request(self, method, path, body=None, headers=None, raw=None):
        h = {"X-API-Key": self.key}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        for attempt in range(2):
            try:
                self.conn.request(method, path, body=data, headers=h)
                resp = self.conn.getresponse()
                return resp.status, resp.read()
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = self._connect()
                if attempt:
                    raise
        raise RuntimeError("unreachable")

    def json(self, method, path, body=None, want=200):
        status, raw = self.request(method, path, body)
        if status != want:
            sys.exit(f"{method} {path}: {status} {raw[:300]!r}")
        return json.loads(raw)


def quick_upload(client, queue, name, content):
    boundary = "----bench" + uuid.uuid4().hex
    parts = [
        f'--{boundary}\r\nContent-Disposition: form-data; name="queue"\r\n\r\n{queue}\r\n'.encode(),
        f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{name}"\r\n'
        f"Content-Type: application/octet-stream\r\n\r\n".encode() + content + b"\r\n",
        f"--{boundary}--\r\n".encode(),
    ]
    status, raw = client.request("POST", "/api/upload/quick", raw=b"".join(parts),
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    if status != 200:
        sys.exit(f"quick upload: {status} {raw[:300]!r}")
    return json.loads(raw)["id"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/lumbra-server")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--consumers", type=int, default=16)
    ap.add_argument("--size", type=int, default=1024, help="bytes per file")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="lumbra-queue-bench-")
    data_dir = os.path.join(work, "data")
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LUMBRA_ADDR": f"127.0.0.1:{port}",
        "LUMBRA_DATA_DIR": data_dir,
        "LUMBRA_ADMIN_TOKEN": "queue-bench-admin-token",
    }
    proc = subprocess.Popen([args.server, "-no-init"], env=env, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        db = sqlite3.connect(os.path.join(data_dir, "lumbra.db"), timeout=10)
        db.execute(
            "INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) "
            "VALUES ('bench', 'bench', 'queue-bench-', ?, 'active', '2026-01-01T00:00:00Z')",
            (hashlib.sha256(OWNER_KEY.encode()).hexdigest(),))
        db.commit()
        db.close()

        owner = Client(port, OWNER_KEY)
        made = owner.json("POST", "/api/queues", {"name": "bench", "mode": "work", "lease": "5m"}, want=201)
        queue = made["queue"]["id"]
        producer = Client(port, made["producer"]["key"])
        keys = [made["consumer"]["key"]]
        while len(keys) < args.consumers:
            keys.append(owner.json("POST", f"/api/queues/{queue}/keys", {"role": "consumer"}, want=201)["key"]["key"])

        print(f"uploading {args.files} files of {args.size} bytes into work queue {queue}", flush=True)
        digests = {}
        t0 = time.time()
        for i in range(args.files):
            content = os.urandom(args.size)
            digests[quick_upload(producer, queue, f"f{i}.bin", content)] = hashlib.sha256(content).hexdigest()
        print(f"  {args.files / (time.time() - t0):.0f} uploads/s (one producer)", flush=True)

        delivered = {}
        errors = []
        lock = threading.Lock()
        start = threading.Barrier(args.consumers + 1)

        def consume(key):
            c = Client(port, key)
            start.wait()
            while True:
                status, raw = c.request("POST", f"/api/queues/{queue}/claim", {})
                if status != 200:
                    errors.append(f"claim {status} {raw[:200]!r}")
                    return
                item = json.loads(raw)["item"]
                if item is None:
                    return
                fid = item["id"]
                status, body = c.request("GET", f"/d/{fid}", headers={"Queue-Receipt": item["receipt"]})
                if status != 200 or hashlib.sha256(body).hexdigest() != digests.get(fid):
                    errors.append(f"download {fid}: {status}")
                status, raw = c.request("POST", f"/api/queues/{queue}/files/{fid}/ack", {"receipt": item["receipt"]})
                if status != 200:
                    errors.append(f"ack {fid}: {status} {raw[:200]!r}")
                with lock:
                    delivered.setdefault(fid, []).append(key)

        threads = [threading.Thread(target=consume, args=(k,)) for k in keys]
        for t in threads:
            t.start()
        start.wait()
        t0 = time.time()
        for t in threads:
            t.join()
        elapsed = time.time() - t0

        claims = sum(len(v) for v in delivered.values())
        twice = [f for f, v in delivered.items() if len(v) > 1]
        lost = [f for f in digests if f not in delivered]
        print(f"drain: {args.consumers} consumers, {claims} claims in {elapsed:.2f} s")
        print(f"  {claims / elapsed:.0f} claims/s (claim -> download -> ack per item)")
        print(f"  exactly once: {'yes' if not twice and not lost and not errors else 'NO'}"
              f" (twice {len(twice)}, lost {len(lost)}, errors {len(errors)})")
        for e in errors[:5]:
            print("  error:", e)
        return 0 if not twice and not lost and not errors else 1
    finally:
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
