#!/usr/bin/env python3
"""The Windows payload's operator files, the server's build record and the
Windows server's release for a release feed.

  windows-payload.py stage --root SOURCE_ROOT --notices ADMIN-UI-NOTICES.txt --out DIR
      stages the operator files of the payload into DIR: payload/ with the
      server's own values filled in (the default centre origin and the
      placeholder administrator address, read from the server's headers, so
      each has one definition), the documents the server also serves copied
      byte for byte from server/assets, and the console's licence notices.
      Text files of payload/ get CR LF line ends, as Windows tools expect.
      The program, BUILD-INFO.json and the checksum files are added by
      whoever packs the folder.
  windows-payload.py build-info --root SOURCE_ROOT --exe lumbra-server.exe --out BUILD-INFO.json
      writes the build record of the program.
  windows-payload.py release --root SOURCE_ROOT --exe lumbra-server.exe --payload STAGED_DIR --out TREE
      writes TREE/server-releases/windows-amd64/VERSION/lumbra-server-windows-amd64-VERSION.zip and,
      last, TREE/server-releases/windows-amd64/latest.json describing it: the tree an operator copies
      into a server's data directory to publish the build.

The release archive holds, at its top level, the program and the operator
files that an upgrade may replace (never settings.json or the console
notices), the build record and SHA256SUMS.txt over its other entries. The
version is the server's own (server/version.h), the desktop client's version the
one of the server's desktop record (server/centre/desktop_releases.h).
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import sys
import zipfile

# Written from payload/, in this order; the values are filled in.
OWN_FILES = [
    "settings.json", "start.ps1", "start.cmd", "initialize.cmd", "open-admin.ps1", "enable-firewall.ps1",
    "upgrade.ps1", "upgrade.cmd", "update-client.cmd", "configure-mail-relay.ps1", "README.md",
]
# Copied unchanged: name in the payload -> path under the source root.
COPIED_FILES = {
    "lumbra.ico": "payload/lumbra.ico",
    "update-client.ps1": "server/assets/scripts/update-client.ps1",
    "MAIL-SETUP.md": "server/assets/docs/MAIL-SETUP.md",
}
NOTICES = "ADMIN-UI-NOTICES.txt"

PLATFORM = "windows-amd64"
SERVER_BUILD = "standard-http-and-manual-upgrade"
# The command-line client release this package documents.
CLIENT_VERSION = "2.16.5"
FEATURES = [
    "default-http-port-80", "manual-server-upgrade", "program-backup-and-rollback", "shared-mail-ai-key",
    "registered-instance-list", "direct-s3-upload-download", "server-whole-file-sha256",
]
# The files an upgrade takes from a package, in the order it replaces them.
UPGRADE_FILES = [
    "lumbra-server.exe", "open-admin.ps1", "lumbra.ico", "start.cmd", "start.ps1", "initialize.cmd",
    "enable-firewall.ps1", "upgrade.cmd", "upgrade.ps1", "update-client.cmd", "update-client.ps1",
    "configure-mail-relay.ps1", "README.md", "MAIL-SETUP.md", "BUILD-INFO.json", "SHA256SUMS.txt",
]
MAX_SIZE = 104857600


def server_constant(root, header, name):
    with open(os.path.join(root, "server", header), encoding="utf-8") as f:
        m = re.search(name + r'\s*=\s*"([^"]+)"', f.read())
    if not m:
        sys.exit(f"windows-payload: {name} not found in server/{header}")
    return m.group(1)


def write_file(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def build_info(root, exe_bytes, built_at):
    record = {
        "serverVersion": server_constant(root, "version.h", "programVersion"),
        "serverBuild": SERVER_BUILD,
        "clientVersion": CLIENT_VERSION,
        "nativeClientVersion": server_constant(root, "centre/desktop_releases.h", "desktopClientVersion"),
        "platform": PLATFORM,
        "builtAt": built_at.isoformat(timespec="microseconds"),
        "exeSha256": sha256_hex(exe_bytes),
        "features": FEATURES,
    }
    return (json.dumps(record, indent=2) + "\n").replace("\n", "\r\n").encode("utf-8")


def checksum_list(files):
    lines = [f"{sha256_hex(data)}  {name}\r\n" for name, data in sorted(files.items(), key=lambda f: f[0].lower())]
    return "".join(lines).encode("ascii")


def stage(args):
    center = server_constant(args.root, "centre/instance_init.h", "defaultRegistrationCenter")
    admin_email = server_constant(args.root, "base/config.h", "placeholderAdminEmail")
    if not re.fullmatch(r"https://[A-Za-z0-9.-]+(:[0-9]+)?", center):
        sys.exit(f"windows-payload: the default centre origin {center!r} is not an https origin")
    values = {"__LUMBRA_DEFAULT_CENTER__": center, "__LUMBRA_PLACEHOLDER_ADMIN_EMAIL__": admin_email}

    os.makedirs(args.out, exist_ok=True)
    for name in OWN_FILES:
        with open(os.path.join(args.root, "payload", name), encoding="utf-8", newline="") as f:
            text = f.read()
        for key, value in values.items():
            text = text.replace(key, value)
        left = re.search(r"__LUMBRA_[A-Z_]+__", text)
        if left:
            sys.exit(f"windows-payload: payload/{name} holds the unknown placeholder {left.group(0)}")
        if not text.isascii() and name.endswith((".ps1", ".cmd")):
            # Windows PowerShell reads a script without a byte order mark in
            # the ANSI code page, cmd in the OEM one.
            sys.exit(f"windows-payload: payload/{name} must be ASCII")
        text = text.replace("\r\n", "\n").replace("\n", "\r\n")
        write_file(os.path.join(args.out, name), text.encode("utf-8"))

    for name, rel in COPIED_FILES.items():
        with open(os.path.join(args.root, rel), "rb") as f:
            data = f.read()
        write_file(os.path.join(args.out, name), data)
    # The client update script is served and shipped as the same bytes, so
    # its default centre cannot be filled in here: it must already be the
    # server's.
    with open(os.path.join(args.root, COPIED_FILES["update-client.ps1"]), encoding="utf-8") as f:
        if f'[string]$Server = "{center}"' not in f.read():
            sys.exit(f"windows-payload: update-client.ps1 does not default to the centre {center}")

    with open(args.notices, "rb") as f:
        write_file(os.path.join(args.out, NOTICES), f.read())


def pack(args):
    with open(args.exe, "rb") as f:
        exe = f.read()
    built_at = datetime.datetime.now(datetime.timezone.utc)
    info = build_info(args.root, exe, built_at)
    if args.command == "build-info":
        write_file(args.out, info)
        return
    if not args.payload:
        sys.exit("windows-payload: release needs --payload")

    version = server_constant(args.root, "version.h", "programVersion")
    files = {"lumbra-server.exe": exe}
    for name in UPGRADE_FILES:
        if name in ("lumbra-server.exe", "BUILD-INFO.json", "SHA256SUMS.txt"):
            continue
        with open(os.path.join(args.payload, name), "rb") as f:
            files[name] = f.read()
    files["BUILD-INFO.json"] = info
    files["SHA256SUMS.txt"] = checksum_list(files)

    stamp = built_at.timetuple()[:6]
    folder = os.path.join(args.out, "server-releases", PLATFORM)
    file_name = f"lumbra-server-{PLATFORM}-{version}.zip"
    archive_path = os.path.join(folder, version, file_name)
    os.makedirs(os.path.dirname(archive_path), exist_ok=True)
    tmp = archive_path + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name in UPGRADE_FILES:
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = 0o644 << 16
            z.writestr(entry, files[name])
    os.replace(tmp, archive_path)
    with open(archive_path, "rb") as f:
        archive = f.read()
    if len(archive) > MAX_SIZE:
        sys.exit(f"windows-payload: the archive is larger than {MAX_SIZE} bytes")

    latest = {
        "schemaVersion": 1,
        "version": version,
        "platform": PLATFORM,
        "fileName": file_name,
        "sha256": sha256_hex(archive),
        "size": len(archive),
        "publishedAt": built_at.strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    # Written after the archive: a feed that reads it finds the archive complete.
    write_file(os.path.join(folder, "latest.json"), (json.dumps(latest, indent=2) + "\n").encode("utf-8"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["stage", "build-info", "release"])
    ap.add_argument("--root", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--notices")
    ap.add_argument("--exe")
    ap.add_argument("--payload")
    args = ap.parse_args()
    if args.command == "stage":
        if not args.notices:
            sys.exit("windows-payload: stage needs --notices")
        stage(args)
    else:
        if not args.exe:
            sys.exit(f"windows-payload: {args.command} needs --exe")
        pack(args)


if __name__ == "__main__":
    main()
