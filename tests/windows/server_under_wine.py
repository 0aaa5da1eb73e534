#!/usr/bin/env python3
"""lumbra-server.exe under wine64, driven from Linux over loopback.

The file road byte for byte: --version; a start on a data directory given as
a Windows path (with Chinese characters); /healthz; the server token created
with its access list; a large file uploaded in parallel parts, completed and
downloaded whole and in ranges with SHA-256 compared; a sequential upload;
request bodies that stop after their first byte, beside which /healthz
answers and which end for their rate; a restart that keeps everything;
upload lock files conflicting across two processes and released when the
holder exits.

Every wine process writes to files, never to a pipe: wine's services inherit
the descriptors and would hold a pipe open after the program ends.
"""
import argparse
import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import zlib

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def finish():
    """The exit status of a run: 1 when any check failed."""
    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


def free_port():
    """A free port below the kernel's range for outgoing connections, where
    no other test's client can take it before the server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    last = low - 1 if low > 11000 else 30000
    while True:
        port = random.randint(10000, last)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def win_path(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


class Wine:
    def __init__(self, work):
        self.work = work
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.join(work, "wineprefix"),
            "HOME": os.path.join(work, "home"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=,winemenubuilder.exe=d",
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
        })
        self.env.pop("DISPLAY", None)
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.logs = os.path.join(work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.n = 0

    def start(self, args, extra_env=None, name=None):
        self.n += 1
        name = name or f"run{self.n}"
        env = dict(self.env)
        env.update(extra_env or {})
        out = open(os.path.join(self.logs, name + ".out"), "wb")
        err = open(os.path.join(self.logs, name + ".err"), "wb")
        p = subprocess.Popen(["wine"] + args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        p.out_path, p.err_path = out.name, err.name
        return p

    def run(self, args, timeout=300, extra_env=None):
        p = self.start(args, extra_env)
        p.wait(timeout)
        with open(p.out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace").replace("\r", "")
        return p.returncode, out

    def server_up(self):
        subprocess.run(["wineserver", "-p", "900"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # One plain start brings up wine's services before the real programs.
        self.run(["cmd", "/c", "exit"], timeout=300)

    def server_down(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# The upload tokens that prepares answered, by upload id: every write to an
# upload carries its token, as a real client keeps and sends it.
upload_tokens = {}


def written_upload(method, path, body):
    if method == "PUT" and path.startswith("/api/upload/data/"):
        return path.split("/")[4]
    if method == "PATCH" and path.startswith("/api/upload/session/"):
        return path.split("/")[4]
    if method == "POST" and path == "/api/upload/complete" and isinstance(body, dict):
        return body.get("id", "")
    return ""


def request(port, method, path, body=None, headers=None, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    h = dict(headers or {})
    token = upload_tokens.get(written_upload(method, path, body))
    if token:
        h.setdefault("Upload-Token", token)
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        h.setdefault("Content-Type", "application/json")
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    if method == "POST" and path == "/api/upload/prepare" and r.status == 200:
        try:
            answer = json.loads(data)
            if answer.get("uploadToken"):
                upload_tokens[answer["id"]] = answer["uploadToken"]
        except ValueError:
            pass
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data


def wait_healthy(port, proc, timeout=120):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            status, _, _ = request(port, "GET", "/healthz", timeout=5)
            if status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def sha_b64(data):
    return "sha256 " + base64.b64encode(hashlib.sha256(data).digest()).decode()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def download_digest(port, path, headers=None):
    """Streams the body into SHA-256; returns (status, headers, hex digest, length)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    h = hashlib.sha256()
    n = 0
    while chunk := r.read(1 << 20):
        h.update(chunk)
        n += len(chunk)
    conn.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), h.hexdigest(), n


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        i = 0
        while left > 0:
            piece = hashlib.sha256(i.to_bytes(8, "little")).digest() + block
            piece = piece[: min(left, len(piece))]
            f.write(piece)
            left -= len(piece)
            i += 1


def read_range(path, start, end):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(end - start + 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--size-mib", type=int, default=int(os.environ.get("LUMBRA_WINE_TEST_MIB", "1024")))
    ap.add_argument("--parallel", type=int, default=4)
    args = ap.parse_args()

    work = os.path.abspath(args.work)
    # The prefix is kept between runs (creating one costs many seconds);
    # the data of the last run is not.
    for d in ("data", "logs", "files"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    os.makedirs(os.path.join(work, "files"), exist_ok=True)
    wine = Wine(work)
    wine.server_up()
    server = None
    try:
        # ---- --version
        rc, out = wine.run([args.server, "--version"])
        check(rc == 0 and re.fullmatch(r"lumbra-server \S+\n", out) is not None, f"--version prints {out!r}")

        # ---- start on a Windows path with Chinese characters
        data_dir = os.path.join(work, "data", "数据 目录")
        port = free_port()
        env = {
            "LUMBRA_ADDR": f"127.0.0.1:{port}",
            "LUMBRA_DATA_DIR": win_path(data_dir),
            "LUMBRA_MAX_UPLOAD_SIZE": str(8 << 30),
            "LUMBRA_ANONYMOUS_MAX_DOWNLOADS": "1000",
        }

        def start_server(name):
            p = wine.start([args.server, "-no-init"], env, name=name)
            ok = wait_healthy(port, p)
            if not ok:
                with open(p.err_path, "rb") as f:
                    print(f.read().decode("utf-8", "replace")[-3000:])
            return p, ok

        server, up = start_server("server1")
        if not check(up, f"server up on {env['LUMBRA_DATA_DIR']}"):
            return 1
        status, _, body = request(port, "GET", "/healthz")
        check(status == 200, f"/healthz answers {status} {body[:80]!r}")
        check(os.path.isfile(os.path.join(data_dir, "lumbra.db")), "the database lives in the Windows-path data directory")

        # ---- the server token and its access list
        token_path = os.path.join(data_dir, "server-token.txt")
        token = open(token_path, "rb").read() if os.path.exists(token_path) else b""
        check(re.fullmatch(rb"[A-Za-z0-9_-]{64}\n", token) is not None, "server-token.txt holds 64 characters and a newline")
        rc, sid = wine.run([args.tool, "sid"])
        sid = sid.strip()
        want = f"D:P(A;;FA;;;SY)(A;;FA;;;{sid})"
        # The token and the database with its log and index are private.
        for name in ["server-token.txt", "lumbra.db", "lumbra.db-wal", "lumbra.db-shm"]:
            rc2, acl = wine.run([args.tool, "acl", win_path(os.path.join(data_dir, name))])
            acl = acl.strip()
            # Wine keeps no access list of its own: it reads one back made from the
            # mode bits, unprotected. The exact list is required where the system
            # keeps it; the calls and their errors are tested on a stand-in
            # (tests/server/platform/platform_test.cpp).
            if acl.startswith("D:P") or rc2 != 0:
                check(rc == 0 and rc2 == 0 and acl == want, f"{name} access list {acl!r} (want {want!r})")
            else:
                print(f"note: wine kept no access list; it reads back {acl!r}", flush=True)
                check(rc == 0 and f"(A;;FA;;;{sid})" in acl, f"the running user has full access to {name}")

        # ---- a large file in parallel parts
        size = args.size_mib << 20
        big = os.path.join(work, "files", "big.bin")
        make_file(big, size)
        big_hex = file_digest(big)
        status, _, body = request(port, "POST", "/api/upload/prepare",
                                  {"filename": "大文件.bin", "size": size, "mode": "multipart"})
        prep = json.loads(body or b"{}")
        check(status == 200 and prep.get("mode") == "multipart", f"multipart prepare {status} {body[:200]!r}")
        fid, part_size, total = prep["id"], prep["partSize"], prep["totalParts"]

        def put_part(n):
            start = (n - 1) * part_size
            data = read_range(big, start, min(size, start + part_size) - 1)
            s, h, b = request(port, "PUT", f"/api/upload/data/{fid}/parts/{n}", data,
                              {"Content-Type": "application/octet-stream", "Upload-Checksum": sha_b64(data)})
            return n, s, b

        t0 = time.time()
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as ex:
            results = list(ex.map(put_part, range(total, 0, -1)))
        up_secs = time.time() - t0
        bad = [(n, s, b[:120]) for n, s, b in results if s != 200]
        check(not bad, f"{total} parts of {part_size} bytes sent {args.parallel} at a time: {bad[:3]}")
        status, _, body = request(port, "POST", "/api/upload/complete",
                                  {"id": fid, "checksum": "sha256 " + base64.b64encode(bytes.fromhex(big_hex)).decode()})
        check(status == 200, f"multipart completion {status} {body[:200]!r}")

        t0 = time.time()
        status, h, got_hex, n = download_digest(port, f"/d/{fid}")
        down_secs = time.time() - t0
        check(status == 200 and n == size and got_hex == big_hex, f"whole download {status}, {n} bytes, SHA-256 equal")
        ranges = [(0, 99), (part_size - 10, part_size + 9), (size - 1000, size - 1), (12345, 12345 + (3 << 20))]
        for a, b in ranges:
            status, h, got_hex, n = download_digest(port, f"/raw/{fid}", {"Range": f"bytes={a}-{b}"})
            want_hex = hashlib.sha256(read_range(big, a, b)).hexdigest()
            check(status == 206 and n == b - a + 1 and got_hex == want_hex and
                  h.get("content-range") == f"bytes {a}-{b}/{size}", f"range {a}-{b}: {status} {h.get('content-range')}")
        mib = size / (1 << 20)
        print(f"figures: upload {mib:.0f} MiB in {total} parts x{args.parallel}: {mib / up_secs:.0f} MiB/s; "
              f"download {mib / down_secs:.0f} MiB/s", flush=True)

        # ---- a sequential upload in three appends
        seq = os.urandom(3 << 20) + b"tail"
        status, _, body = request(port, "POST", "/api/upload/prepare",
                                  {"filename": "seq.bin", "size": len(seq), "mode": "sequential"})
        sp = json.loads(body or b"{}")
        check(status == 200 and sp.get("mode") == "sequential", f"sequential prepare {status}")
        sid_ = sp["id"]
        cuts = [0, 1 << 20, 2 << 20, len(seq)]
        for i in range(3):
            last = i == 2
            hdr = {"Content-Type": "application/partial-upload", "Upload-Offset": str(cuts[i])}
            if last:
                hdr["Upload-Complete"] = "?1"
            status, h, body = request(port, "PATCH", f"/api/upload/session/{sid_}", seq[cuts[i]:cuts[i + 1]], hdr)
            check(status == (200 if last else 204), f"append {i + 1} at {cuts[i]}: {status} {body[:120]!r}")
            if not last:
                s2, h2, _ = request(port, "HEAD", f"/api/upload/session/{sid_}")
                check(h2.get("upload-offset") == str(cuts[i + 1]), f"confirmed offset {h2.get('upload-offset')}")
        status, _, got = request(port, "GET", f"/d/{sid_}")
        check(status == 200 and got == seq, "sequential file downloads byte for byte")

        # ---- a thumbnail from the server's own decoders, and a damaged picture
        def png(w, h, pixel):
            raw = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(w)) for y in range(h))

            def chunk(kind, data):
                return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

            return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

        picture = png(40, 30, lambda x, y: b"\xff\x00\x00\x00" if x < 20 else b"\x00\x00\xff\xff")
        pictures = {}
        for name, data in (("picture.png", picture), ("damaged.png", picture[: len(picture) // 2])):
            status, _, body = request(port, "POST", "/api/upload/prepare", {"filename": name, "size": len(data)})
            pid = json.loads(body or b"{}").get("id", "")
            s2, _, _ = request(port, "PUT", f"/api/upload/data/{pid}", data,
                               {"Content-Type": "application/octet-stream"})
            s3, _, b3 = request(port, "POST", "/api/upload/complete", {"id": pid})
            check(status == 200 and s2 == 200 and s3 == 200, f"{name} uploaded: {status} {s2} {s3} {b3[:120]!r}")
            pictures[name] = pid
        path = f"/api/files/{pictures['picture.png']}/thumbnail"
        status, h, thumb = request(port, "GET", path)
        check(status == 200 and h.get("content-type") == "image/jpeg" and thumb[:3] == b"\xff\xd8\xff",
              f"thumbnail of a PNG: {status} {h.get('content-type')}")
        status, h, again = request(port, "GET", path)
        check(status == 200 and again == thumb and h.get("last-modified"), f"thumbnail again from the cache: {status}")
        status, _, body = request(port, "GET", f"/api/files/{pictures['damaged.png']}/thumbnail")
        check(status == 404 and body == b"404 page not found\n", f"damaged PNG: {status} {body[:60]!r}")
        status, _, _ = request(port, "GET", "/healthz")
        check(status == 200, "the server lives on after the damaged picture")

        # ---- request bodies that stop after their first byte. Wine starts
        # threads slowly (tens a second on a busy machine), so there are
        # fewer of them here than the pool's 512: more would wait for a
        # thread past the header time; the Linux suite holds 2,000.
        slow = []
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"POST /api/auth/verify-code HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 100000\r\n\r\n{")
            slow.append(s)
        status, _, _ = request(port, "GET", "/healthz", timeout=30)
        check(status == 200, f"/healthz answers beside {len(slow)} request bodies that have stopped: {status}")
        # Each falls below the minimum rate and is answered once its grace is over.
        ended = 0
        deadline = time.time() + 120
        for s in slow:
            got = b""
            try:
                while True:
                    s.settimeout(max(0.1, deadline - time.time()))
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
            except OSError:
                pass
            s.close()
            if got.startswith(b"HTTP/1.1 400") and b"request body too slow" in got:
                ended += 1
        check(ended == len(slow), f"{ended} of {len(slow)} stopped bodies ended for their rate")

        # ---- restart keeps everything
        server.terminate()
        server.wait(60)
        server, up = start_server("server2")
        check(up, "server starts again on the same data directory")
        check(open(token_path, "rb").read() == token, "the server token is kept")
        status, _, got_hex, n = download_digest(port, f"/d/{fid}")
        check(status == 200 and got_hex == big_hex, "the large file is intact after the restart")
        status, _, got = request(port, "GET", f"/raw/{sid_}")
        check(status == 200 and got == seq, "the sequential file is intact after the restart")
        server.terminate()
        server.wait(60)
        server = None

        # ---- lock files across two processes, released when the holder exits
        lock = win_path(os.path.join(work, "data", "cross.lock"))
        holder = wine.start([args.tool, "lock", lock, "20"], name="holder")
        end = time.time() + 60
        while time.time() < end and b"granted" not in open(holder.out_path, "rb").read():
            time.sleep(0.1)
        check(b"granted" in open(holder.out_path, "rb").read(), "the first process takes the lock")
        rc, out = wine.run([args.tool, "lock", lock, "0"])
        check(out.strip() == "busy", f"a second process finds it busy ({out.strip()!r})")
        holder.kill()
        holder.wait(60)
        end = time.time() + 30
        out = ""
        while time.time() < end:
            rc, out = wine.run([args.tool, "lock", lock, "0"])
            if out.strip() == "granted":
                break
            time.sleep(0.2)
        check(out.strip() == "granted", "the lock is free once its holder has ended")
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(60)
        wine.server_down()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
