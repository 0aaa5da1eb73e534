#!/usr/bin/env python3
"""Upload and download throughput of the Windows build under wine, beside
the Linux build, in one run on this machine.

  upload     one PUT of the file with Upload-Checksum (hashed on arrival)
  download   GET /d/{id} of the same file

Wine is not Windows, so these figures are no targets; a large gap between
the two builds is a defect to look for all the same.

Usage: bench/run-windows.sh  (builds both servers, then runs this script)
       bench/windows_bench.py --linux build/lumbra-server --windows build-windows/lumbra-server.exe
"""

import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import api, curl_get, curl_put, free_port, make_file, wait_port  # noqa: E402


def wine_env(work):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": os.path.join(work, "wineprefix"),
        "HOME": os.path.join(work, "home"),
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=,winemenubuilder.exe=d",
        "LANG": "C.UTF-8",
    })
    env.pop("DISPLAY", None)
    os.makedirs(env["HOME"], exist_ok=True)
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    return env


def measure(name, cmd, env, data_dir, path, size, b64, runs, log):
    port = free_port()
    env = dict(env)
    env.update({
        "LUMBRA_ADDR": f"127.0.0.1:{port}",
        "LUMBRA_DATA_DIR": data_dir,
        "LUMBRA_ADMIN_TOKEN": "bench-admin-token",
        "LUMBRA_MAX_UPLOAD_SIZE": str(4 << 30),
        "LUMBRA_ANONYMOUS_MAX_DOWNLOADS": "1000000",
    })
    # Files, never pipes: wine's helper processes inherit the descriptors.
    with open(log, "wb") as out:
        proc = subprocess.Popen(cmd + ["-no-init"], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    try:
        wait_port(port, proc, name, timeout=120)
        ups, downs = [], []
        for _ in range(runs):
            prep = api(port, "POST", "/api/upload/prepare",
                       {"filename": os.path.basename(path), "size": size, "mode": "single"})
            fid, token = prep["id"], prep["uploadToken"]
            ups.append(curl_put(f"http://127.0.0.1:{port}/api/upload/data/{fid}", path,
                                [f"Upload-Checksum: sha256 {b64}", "Content-Type: application/octet-stream",
                                 f"Upload-Token: {token}", "Expect:"]))
            api(port, "POST", "/api/upload/complete", {"id": fid}, {"Upload-Token": token})
            secs, got = curl_get(f"http://127.0.0.1:{port}/d/{fid}")
            if got != size:
                sys.exit(f"{name}: download gave {got} bytes, want {size}")
            downs.append(secs)
        return min(ups), min(downs)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--linux", default="build/lumbra-server")
    ap.add_argument("--windows", default="build-windows/lumbra-server.exe")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    for tool in ("curl", "wine", "wineserver"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    size = args.size_mib << 20
    work = tempfile.mkdtemp(prefix="lumbra-winbench-")
    wenv = wine_env(work)
    try:
        path = os.path.join(work, "big.bin")
        print(f"generating {args.size_mib} MiB in {work}", flush=True)
        b64 = base64.b64encode(make_file(path, size)).decode()
        # One plain wine start first: the first start of a prefix builds it.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=wenv, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        print("Linux build", flush=True)
        lup, ldown = measure("linux", [os.path.abspath(args.linux)], dict(os.environ), os.path.join(work, "ldata"),
                             path, size, b64, args.runs, os.path.join(work, "linux.log"))
        print("Windows build under wine", flush=True)
        wdata = "Z:" + os.path.join(work, "wdata").replace("/", "\\")
        wup, wdown = measure("windows", ["wine", os.path.abspath(args.windows)], wenv, wdata,
                             path, size, b64, args.runs, os.path.join(work, "windows.log"))
        mib = size / (1 << 20)
        print()
        print(f"upload {mib:.0f} MiB     Linux {mib / lup:8.0f} MiB/s   wine {mib / wup:8.0f} MiB/s   "
              f"wine/Linux {lup / wup:.2f}")
        print(f"download {mib:.0f} MiB   Linux {mib / ldown:8.0f} MiB/s   wine {mib / wdown:8.0f} MiB/s   "
              f"wine/Linux {ldown / wdown:.2f}")
        print(f"load average after the run: {os.getloadavg()[0]:.1f}")
        return 0
    finally:
        subprocess.run(["wineserver", "-k"], env=wenv, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
