#!/usr/bin/env python3
"""lumbra-server-setup.exe under wine64, in a wine prefix of its own.

--version and a bad flag; a declined confirmation (no display: the box
answers nothing) that touches nothing; a silent install into a folder with a
blank and Chinese letters: the files byte for byte against the payload, the
record's exact bytes, the uninstall entry read back with `wine reg export`,
the six shortcuts parsed for target, arguments, working folder and
description; the installed server's --version and /healthz; a running server
that blocks installation and uninstallation; a re-installation that keeps an
edited settings.json; the silent uninstallation by the installed uninstaller,
which leaves settings and data and removes the shortcuts and the entry; and
the confirmation and result boxes under Xvfb, answered with xdotool.

What wine cannot show is tested on the fake platform natively: access lists
beyond what wine keeps, and the delayed self-deletion through Windows
PowerShell (wine's powershell.exe is a stub that exits at once).
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_under_wine as base  # noqa: E402
from server_under_wine import Wine, check, free_port, request, wait_healthy, win_path  # noqa: E402

VERSION = "2026.10.23.1"
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\LumbraServer"
RUNNING = "服务端正在运行或程序不可写。请先在服务窗口按 Ctrl+C 停止，再重新安装或卸载"


def unix_of(prefix, win):
    """C:\\x\\y inside the prefix -> its Linux path."""
    assert win[1:3] == ":\\", win
    return os.path.join(prefix, "drive_c", *win[3:].split("\\"))


def read_reg_export(path):
    text = open(path, "rb").read().decode("utf-16")
    values = {}
    for line in text.splitlines():
        if line.startswith('"') and '"="' in line:
            name, _, value = line.partition('"="')
            value = value[:-1] if value.endswith('"') else value
            values[name[1:]] = value.replace('\\"', '"').replace("\\\\", "\\")
    return values


def parse_lnk(data):
    """Target, arguments, working folder and description of a shell link."""
    flags = struct.unpack_from("<I", data, 0x14)[0]
    unicode = bool(flags & 0x80)
    at = 0x4C
    idlist = b""
    if flags & 0x1:  # LinkTargetIDList
        n = struct.unpack_from("<H", data, at)[0]
        idlist = data[at + 2:at + 2 + n]
        at += 2 + n
    target = None
    if flags & 0x2:  # LinkInfo
        size, header, _, _, local, _, suffix = struct.unpack_from("<7I", data, at)
        def cstr(off, wide):
            if wide:
                end = off
                while data[end:end + 2] != b"\0\0":
                    end += 2
                return data[off:end].decode("utf-16-le")
            return data[off:data.index(b"\0", off)].decode("latin-1")
        if header >= 0x24:
            local_u, suffix_u = struct.unpack_from("<2I", data, at + 28)
            target = cstr(at + local_u, True) + cstr(at + suffix_u, True)
        else:
            target = cstr(at + local, False) + cstr(at + suffix, False)
        at += size
    fields = {}
    for bit, name in ((0x4, "description"), (0x8, "relative"), (0x10, "workdir"), (0x20, "arguments"),
                      (0x40, "icon")):
        if flags & bit:
            n = struct.unpack_from("<H", data, at)[0]
            at += 2
            if unicode:
                fields[name] = data[at:at + 2 * n].decode("utf-16-le")
                at += 2 * n
            else:
                fields[name] = data[at:at + n].decode("latin-1")
                at += n
            # Wine counts the terminating NUL in.
            fields[name] = fields[name].rstrip("\0")
    return {"target": target, "idlist": idlist, "arguments": fields.get("arguments", ""), "workdir": fields.get("workdir"),
            "description": fields.get("description")}


def start_display():
    """A fresh Xvfb on a display number nobody uses."""
    for n in range(91, 200):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return p, f":{n}"
            if p.poll() is not None:
                break
            time.sleep(0.1)
        p.kill()
        p.wait()
    return None, None


class Boxes:
    """Answers the setup's message boxes (found by their caption) with keys."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def windows(self):
        r = subprocess.run(["xdotool", "search", "--name", "^Lumbra Server"], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return r.stdout.split()

    def answer(self, *tries, timeout=120):
        """Waits for a box, sends the first key list; while the box stays, the next.

        The previous box is gone once this returns True (window numbers are
        reused between programs, so a box is known only by being there)."""
        end = time.time() + timeout
        while time.time() < end:
            found = self.windows()
            if found:
                w = found[-1]
                for keys in tries:
                    time.sleep(0.5)
                    subprocess.run(["xdotool", "windowfocus", w], env=self.env, stdin=subprocess.DEVNULL,
                                   capture_output=True)
                    subprocess.run(["xdotool", "key"] + list(keys), env=self.env, stdin=subprocess.DEVNULL,
                                   capture_output=True)
                    for _ in range(25):
                        if w not in self.windows():
                            return True
                        time.sleep(0.2)
                return False
            time.sleep(0.3)
        return False


def finish(p, timeout=300):
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(60)
    return p.returncode


def boxes_part(wine, setup, prefix):
    """The confirmation and result boxes, answered under Xvfb."""
    xvfb, display = start_display()
    if not check(xvfb is not None, "Xvfb starts"):
        return
    boxes = Boxes(display)
    env = {"DISPLAY": display}
    # Wine's desktop process keeps the display it was started with: a
    # wine server brought up without one shows no box at all.
    wine.server_down()
    wine.run(["cmd", "/c", "exit"], extra_env=env)
    try:
        folder = "C:\\Lumbra 测试\\Boxes"
        unix = unix_of(prefix, folder)
        # Yes to the installation, No to starting the server.
        p = wine.start([setup, "--dir", folder], env, name="boxes-install")
        yes = boxes.answer(["Return"])
        no = boxes.answer(["n"], ["Tab", "Return"])
        finish(p)
        check(yes and no and p.returncode == 0 and os.path.isfile(os.path.join(unix, "server-install.json")),
              f"install confirmed by Yes, start declined by No (status {p.returncode}, boxes {yes} {no})")
        # No to the confirmation: nothing is written.
        other = "C:\\Lumbra 测试\\Declined"
        p = wine.start([setup, "--dir", other], env, name="boxes-decline")
        no = boxes.answer(["n"], ["Tab", "Return"])
        finish(p)
        check(no and p.returncode == 0 and not os.path.exists(unix_of(prefix, other)),
              f"No to the confirmation writes nothing (status {p.returncode})")
        # A failure ends in the error box and status 1.
        p = wine.start([setup, "--dir", "C:\\"], env, name="boxes-failure")
        yes = boxes.answer(["Return"])
        ok_box = boxes.answer(["Return"])
        finish(p)
        check(yes and ok_box and p.returncode == 1, f"a volume root ends in the error box, status {p.returncode}")
        # The uninstaller: Yes, then the information box.
        p = wine.start([folder + "\\uninstall-server.exe", "--uninstall"], env, name="boxes-uninstall")
        yes = boxes.answer(["Return"])
        ok_box = boxes.answer(["Return"])
        finish(p)
        check(yes and ok_box and p.returncode == 0 and not os.path.exists(os.path.join(unix, "server-install.json")),
              f"uninstall confirmed and reported (status {p.returncode})")
    finally:
        xvfb.kill()
        xvfb.wait()


def record_bytes(folder, names):
    rec = {"Product": "LumbraServer", "Version": VERSION, "Dir": folder,
           "Files": sorted(n for n in names if n != "settings.json"), "Integrated": True}
    rec["Files"].sort(key=lambda s: s.encode())
    return json.dumps(rec, indent=2, ensure_ascii=False).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--setup", required=True)
    ap.add_argument("--payload", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    work = os.path.abspath(args.work)
    for d in ("logs", "home"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    wine = Wine(work)
    prefix = wine.env["WINEPREFIX"]
    # Every run starts without an earlier installation in the prefix.
    shutil.rmtree(os.path.join(prefix, "drive_c", "Lumbra 测试"), ignore_errors=True)
    wine.server_up()
    wine.run(["reg", "delete", KEY, "/f"])
    setup = args.setup
    payload = {}
    with zipfile.ZipFile(args.payload) as z:
        names = z.namelist()
        for n in names:
            payload[n] = z.read(n)
    setup_bytes = open(setup, "rb").read()
    server = None
    try:
        # ---- version and command line
        rc, out = wine.run([setup, "--version"])
        check(rc == 0 and out == f"lumbra-server-setup {VERSION}\n", f"--version prints {out!r} (status {rc})")
        p = wine.start([setup, "--bogus"], name="bogus")
        p.wait(300)
        err = open(p.err_path, "rb").read().decode("utf-8", "replace")
        check(p.returncode == 2 and "flag provided but not defined: -bogus" in err and "Usage of lumbra-server-setup:" in err,
              f"a bad flag ends with status 2 and the usage (status {p.returncode})")

        folder = "C:\\Lumbra 测试\\Server"
        unix = unix_of(prefix, folder)
        # Without a display the confirmation answers nothing: declined, nothing written.
        rc, _ = wine.run([setup, "--dir", folder])
        check(rc == 0 and not os.path.exists(unix), f"a declined confirmation writes nothing (status {rc})")

        # ---- silent install
        rc, out = wine.run([setup, "--silent", "--dir", folder + "\\"])
        check(rc == 0 and out == "", f"silent install succeeds quietly (status {rc}, {out!r})")
        installed = sorted(os.listdir(unix)) if os.path.isdir(unix) else []
        want_names = sorted(names + ["uninstall-server.exe", "server-install.json"])
        check(installed == want_names, f"the folder holds the 19 entries, the uninstaller and the record: {installed}")
        same = all(open(os.path.join(unix, n), "rb").read() == payload[n] for n in names if n in installed)
        check(same, "every installed file equals its payload entry byte for byte")
        check(open(os.path.join(unix, "uninstall-server.exe"), "rb").read() == setup_bytes,
              "uninstall-server.exe is the setup program itself")
        rec = open(os.path.join(unix, "server-install.json"), "rb").read()
        want_rec = record_bytes(folder, names + ["uninstall-server.exe"])
        check(rec == want_rec, "the record's bytes are exact" + ("" if rec == want_rec else f": {rec!r}"))

        rc, acl = wine.run([args.tool, "acl", folder + "\\settings.json"])
        rc2, sid = wine.run([args.tool, "sid"])
        acl, sid = acl.strip(), sid.strip()
        if acl.startswith("D:P"):
            check(acl == f"D:P(A;;FA;;;SY)(A;;FA;;;{sid})", f"settings.json access list {acl!r}")
        else:
            print(f"note: wine kept no access list; it reads back {acl!r}", flush=True)
            check(rc == 0 and f"(A;;FA;;;{sid})" in acl, "the running user has full access to settings.json")

        # ---- uninstall entry
        reg_out = os.path.join(work, "logs", "entry.reg")
        rc, _ = wine.run(["reg", "export", KEY, win_path(reg_out), "/y"])
        values = read_reg_export(reg_out) if rc == 0 and os.path.exists(reg_out) else {}
        uninstaller = folder + "\\uninstall-server.exe"
        check(values == {
            "DisplayName": "Lumbra Server", "Publisher": "Lumbra", "DisplayVersion": VERSION,
            "InstallLocation": folder, "DisplayIcon": folder + "\\lumbra-server.exe",
            "UninstallString": f'"{uninstaller}" --uninstall',
            "QuietUninstallString": f'"{uninstaller}" --uninstall --silent',
        }, f"the uninstall entry holds its seven values: {values}")

        # ---- shortcuts
        programs = os.path.join(prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData", "Roaming",
                                "Microsoft", "Windows", "Start Menu", "Programs")
        if not os.path.isdir(programs):
            programs = os.path.join(prefix, "drive_c", "users", "root", "AppData", "Roaming", "Microsoft", "Windows",
                                    "Start Menu", "Programs")
        menu = os.path.join(programs, "Lumbra Server")
        desktop = wine.env["HOME"]
        ps = "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"
        want_links = {
            os.path.join(menu, "启动 Lumbra Server.lnk"): (folder + "\\start.cmd", ""),
            os.path.join(desktop, "Lumbra Server.lnk"): (folder + "\\start.cmd", ""),
            os.path.join(menu, "打开管理后台.lnk"): (
                ps, f'-NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File "{folder}\\open-admin.ps1"'),
            os.path.join(menu, "升级服务器.lnk"): (folder + "\\upgrade.cmd", ""),
            os.path.join(menu, "服务器设置.lnk"): ("C:\\windows\\system32\\notepad.exe", f'"{folder}\\settings.json"'),
            os.path.join(menu, "卸载 Lumbra Server.lnk"): (uninstaller, "--uninstall"),
        }
        for path, (target, arguments) in want_links.items():
            if not check(os.path.isfile(path), f"shortcut {os.path.basename(path)} exists"):
                continue
            link = parse_lnk(open(path, "rb").read())
            # The link information holds the target in the system code page
            # (letters it lacks become "?"); the item list holds every
            # element of it in UTF-16.
            ansi = target.encode("latin-1", "replace").decode("latin-1")
            in_items = all(e.encode("utf-16-le").lower() in link["idlist"].lower()
                           for e in target.split("\\")[1:])
            check(link["target"] is not None and link["target"].lower() == ansi.lower() and in_items
                  and link["arguments"] == arguments and link["workdir"] == folder
                  and link["description"] == "Lumbra Core",
                  f"{os.path.basename(path)}: target {link['target']!r}, arguments {link['arguments']!r}, "
                  f"folder {link['workdir']!r}, description {link['description']!r}")

        # ---- the installed server: version, health, and it blocks the setup
        exe = folder + "\\lumbra-server.exe"
        rc, out = wine.run([exe, "--version"])
        check(rc == 0 and out.startswith("lumbra-server "), f"the installed server prints its version: {out!r}")
        port = free_port()
        env = {"LUMBRA_ADDR": f"127.0.0.1:{port}", "LUMBRA_DATA_DIR": folder + "\\data"}
        server = wine.start([exe, "-no-init"], env, name="installed-server")
        up = wait_healthy(port, server)
        check(up, "the installed server answers /healthz")
        if up:
            status, _, _ = request(port, "GET", "/healthz")
            check(status == 200, f"/healthz status {status}")
            p = wine.start([setup, "--silent", "--dir", folder], name="install-while-running")
            p.wait(300)
            err = open(p.err_path, "rb").read().decode("utf-8", "replace")
            check(p.returncode == 1 and RUNNING in err, f"a running server blocks the installation ({p.returncode})")
            check(open(os.path.join(unix, "server-install.json"), "rb").read() == rec, "and the record is untouched")
            p = wine.start([uninstaller, "--uninstall", "--silent"], name="uninstall-while-running")
            p.wait(300)
            err = open(p.err_path, "rb").read().decode("utf-8", "replace")
            check(p.returncode == 1 and RUNNING in err, f"a running server blocks the uninstallation ({p.returncode})")
            check(os.path.isfile(os.path.join(unix, "lumbra-server.exe")), "and nothing is removed")
        server.kill()
        server.wait(60)
        server = None
        time.sleep(1)

        # ---- re-installation keeps an edited settings.json
        edited = b'{\r\n  "Port": 8080\r\n}\r\n'
        with open(os.path.join(unix, "settings.json"), "wb") as f:
            f.write(edited)
        rc, out = wine.run([setup, "--silent", "--dir", folder])
        check(rc == 0, f"re-installation succeeds (status {rc})")
        check(open(os.path.join(unix, "settings.json"), "rb").read() == edited, "the edited settings.json is kept")
        check(open(os.path.join(unix, "server-install.json"), "rb").read() == rec, "the record is written again the same")

        # ---- uninstallation by the installed uninstaller
        rc, out = wine.run([uninstaller, "--uninstall", "--silent"])
        check(rc == 0, f"the installed uninstaller removes the installation (status {rc}, {out!r})")
        left = sorted(os.listdir(unix)) if os.path.isdir(unix) else []
        # The clean-up that deletes uninstall-server.exe needs Windows PowerShell.
        check(left == ["data", "settings.json", "uninstall-server.exe"], f"settings and data stay: {left}")
        check(not any(os.path.exists(p) for p in want_links), "the six shortcuts are gone")
        check(not os.path.exists(menu), "and the shortcut folder")
        rc, _ = wine.run(["reg", "export", KEY, win_path(reg_out + "2"), "/y"])
        check(rc != 0, "the uninstall entry is gone")
        rc, _ = wine.run([uninstaller, "--uninstall", "--silent"])
        check(rc == 1, "a second uninstallation finds no record and fails")

        boxes_part(wine, setup, prefix)
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(60)
        wine.server_down()
    if base.failures:
        print(f"{len(base.failures)} checks failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
