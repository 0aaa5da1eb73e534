#!/usr/bin/env python3
"""The payload's .cmd wrappers under wine's cmd, and the Windows server's
release as the build packed it, served by lumbra-server.exe under wine.

Wrappers: a recording stand-in named powershell.exe, found first on the
path, writes down the exact command line and working folder it was started
with; each wrapper must run Windows PowerShell on its own script, from its
own folder or the caller's, pass its arguments on, keep its window open with
a pause and end with PowerShell's status.

Release: the archive holds exactly the allowed names once each, the program
byte for byte and a build record of the program's version; latest.json
matches it in size and SHA-256; the program inside answers --version with
that version; and the server, given the tree in its data directory, serves
a feed record on its own origin whose download is that archive.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import zipfile

# The wine helpers of the server's own test, imported without leaving
# compiled files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_under_wine import Wine, check, finish, free_port, request, wait_healthy, win_path  # noqa: E402

UPGRADE_FILES = [
    "lumbra-server.exe", "open-admin.ps1", "lumbra.ico", "start.cmd", "start.ps1", "initialize.cmd",
    "enable-firewall.ps1", "upgrade.cmd", "upgrade.ps1", "update-client.cmd", "update-client.ps1",
    "configure-mail-relay.ps1", "README.md", "MAIL-SETUP.md", "BUILD-INFO.json", "SHA256SUMS.txt",
]
POWERSHELL = "powershell.exe -NoProfile -ExecutionPolicy Bypass -File "

# wrapper, its arguments, what PowerShell must be given after the script
# path, whether it runs in its own folder, whether an empty line precedes
# the pause.
WRAPPERS = [
    ("start.cmd", ["-NoInitialize", "two words"], ' -NoInitialize "two words"', True, True),
    # No arguments: the blank before %* stays, as cmd writes it.
    ("start.cmd", [], " ", True, True),
    ("initialize.cmd", [], " -Initialize", False, False),
    ("upgrade.cmd", ["-CheckOnly", "-Server", "http://127.0.0.1:8080/"], " -CheckOnly -Server http://127.0.0.1:8080/",
     True, True),
    ("update-client.cmd", ["-Managed", "-NoPathChange"], " -Managed -NoPathChange", False, False),
]


def run_in(wine, cwd, args, extra_env, name):
    env = dict(wine.env)
    env.update(extra_env)
    out_path = os.path.join(wine.logs, name + ".out")
    with open(out_path, "wb") as out, open(os.path.join(wine.logs, name + ".err"), "wb") as err:
        p = subprocess.run(["wine"] + args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           timeout=300)
    with open(out_path, "rb") as f:
        return p.returncode, f.read().decode("utf-8", "replace").replace("\r", "")


def check_wrappers(wine, work, payload, recorder):
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy(recorder, os.path.join(bin_dir, "powershell.exe"))
    caller = os.path.join(work, "caller")
    os.makedirs(caller, exist_ok=True)
    # A folder name with Chinese characters; one with a blank is started
    # through "call", as cmd /c would otherwise take the quotes apart.
    for folder, through_call in (("安装-目录", False), ("install folder", True)):
        install = os.path.join(work, folder)
        os.makedirs(install, exist_ok=True)
        for name in os.listdir(payload):
            shutil.copy(os.path.join(payload, name), install)
        for i, (wrapper, args, passed, own_folder, blank_line) in enumerate(WRAPPERS):
            record = os.path.join(work, f"record-{folder}-{i}.txt")
            if os.path.exists(record):
                os.remove(record)
            env = {"WINEPATH": win_path(bin_dir), "LUMBRA_RECORD_FILE": win_path(record), "LUMBRA_RECORD_STATUS": "3"}
            command = ["cmd", "/c"] + (["call"] if through_call else []) + [win_path(os.path.join(install, wrapper))]
            name = f"wrapper-{i}-{len(folder)}"
            what = f"{wrapper} {args} in {folder!r}"
            rc, out = run_in(wine, caller, command + args, env, name)
            if not out and not os.path.exists(record):
                # Nothing at all came out, not even the wrapper's pause: cmd
                # itself did not run (seen once on a loaded machine). What
                # wine said is shown, and the run is made once more; a
                # fault of the wrapper shows again there.
                with open(os.path.join(wine.logs, name + ".err"), "rb") as f:
                    print(f"{what}: cmd gave nothing (status {rc}); wine's stderr: {f.read()[-2000:]!r}")
                rc, out = run_in(wine, caller, command + args, env, name + "-again")
            lines = open(record, encoding="utf-8").read().split("\n") if os.path.exists(record) else []
            script = wrapper.replace(".cmd", ".ps1") if wrapper != "initialize.cmd" else "start.ps1"
            want = "cmdline=" + POWERSHELL + '"' + win_path(os.path.join(install, script)) + '"' + passed
            check(len(lines) == 3 and lines[0] == want, f"{what}: PowerShell started once as {want!r} (got {lines[:2]!r})")
            where = win_path(install if own_folder else caller)
            check(len(lines) == 3 and lines[1] == "cwd=" + where, f"{what}: working folder {where!r}")
            # wine's cmd ends "cmd /c call" with 1 whatever the batch file
            # returned; the direct start shows the status.
            if not through_call:
                check(rc == 3, f"{what}: ends with PowerShell's status 3 (got {rc})")
            pause = out.find("Press any key")
            check(pause >= 0, f"{what}: waits for a key ({out!r})")
            check(out[:pause] == ("\n" if blank_line else ""), f"{what}: {'an' if blank_line else 'no'} empty line first")


def check_release(wine, work, release, server):
    feed_dir = os.path.join(release, "server-releases", "windows-amd64")
    latest = json.load(open(os.path.join(feed_dir, "latest.json"), encoding="utf-8"))
    version = latest.get("version", "")
    archive_path = os.path.join(feed_dir, version, latest.get("fileName", ""))
    check(os.path.isfile(archive_path), f"latest.json names the archive {archive_path}")
    if not os.path.isfile(archive_path):
        return
    archive = open(archive_path, "rb").read()
    check(latest.get("schemaVersion") == 1 and latest.get("platform") == "windows-amd64", "latest.json is a Windows record")
    check(latest.get("fileName") == f"lumbra-server-windows-amd64-{version}.zip", "the archive's name follows the feed's rule")
    check(latest.get("size") == len(archive), f"latest.json size {latest.get('size')} is the archive's {len(archive)}")
    check(latest.get("sha256") == hashlib.sha256(archive).hexdigest(), "latest.json SHA-256 is the archive's")

    exe = open(server, "rb").read()
    with zipfile.ZipFile(archive_path) as z:
        names = [i.filename for i in z.infolist()]
        check(names == UPGRADE_FILES, f"the archive holds each allowed name once, top level ({names})")
        check(z.read("lumbra-server.exe") == exe, "the archive's program is the built lumbra-server.exe")
        info = json.loads(z.read("BUILD-INFO.json").decode("utf-8"))
        check(info.get("serverVersion") == version, f"BUILD-INFO.json names version {version}")
        check(info.get("exeSha256") == hashlib.sha256(exe).hexdigest(), "BUILD-INFO.json has the program's digest")
        unpacked = os.path.join(work, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        z.extractall(unpacked)

    rc, out = wine.run([os.path.join(unpacked, "lumbra-server.exe"), "--version"])
    check(rc == 0 and out.strip() == "lumbra-server " + version, f"the packed program says {out.strip()!r}")

    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    shutil.copytree(os.path.join(release, "server-releases"), os.path.join(data, "server-releases"))
    port = free_port()
    env = {"LUMBRA_ADDR": f"127.0.0.1:{port}", "LUMBRA_DATA_DIR": win_path(data),
           "LUMBRA_BASE_URL": f"http://127.0.0.1:{port}"}
    proc = wine.start([server, "-no-init"], env, name="release-server")
    try:
        if not check(wait_healthy(port, proc), "the Windows server is up with the release tree"):
            return
        status, headers, body = request(port, "GET", "/api/server/releases/latest?platform=windows-amd64",
                                        headers={"Cache-Control": "no-cache"})
        check(status == 200, f"the feed answers {status} {body[:200]!r}")
        if status != 200:
            return
        record = json.loads(body)
        for key in ("schemaVersion", "version", "platform", "fileName", "sha256", "size"):
            check(record.get(key) == latest[key], f"the feed's {key} is latest.json's ({record.get(key)!r})")
        path = f"/server-releases/windows-amd64/{version}/{latest['fileName']}"
        check(record.get("downloadUrl") == f"http://127.0.0.1:{port}{path}", f"downloadUrl {record.get('downloadUrl')!r}")
        status, _, served = request(port, "GET", path)
        check(status == 200 and served == archive, f"the download is the archive ({status}, {len(served)} bytes)")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--payload", required=True)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--release", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    # The build's shared wine prefix; this run's files beside it.
    wine = Wine(os.path.abspath(args.work))
    work = os.path.join(os.path.abspath(args.work), "payload-test")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    wine.logs = os.path.join(work, "logs")
    os.makedirs(wine.logs)

    check_wrappers(wine, work, args.payload, args.recorder)
    check_release(wine, work, args.release, args.server)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
