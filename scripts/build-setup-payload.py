#!/usr/bin/env python3
"""Builds the setup program's payload archive.

  build-setup-payload.py OUT_DIR NAME=PATH ...

takes the 16 source entries (the server program and the operator files),
writes BUILD-INFO.json (with the server program's digest), then
SHA256SUMS.txt over the 17 entries other than itself and the manifest, then
SETUP-SHA256.json over the 18 entries other than itself, and last
OUT_DIR/payload.zip with the 19 entries deflated in the archive's order, the
manifest last. Entry times are fixed, so equal inputs give equal archives
except for the build time inside BUILD-INFO.json.
"""
import datetime
import hashlib
import importlib.util
import json
import os
import sys
import zipfile

ORDER = [
    "ADMIN-UI-NOTICES.txt", "BUILD-INFO.json", "configure-mail-relay.ps1", "enable-firewall.ps1", "initialize.cmd",
    "MAIL-SETUP.md", "lumbra-server.exe", "lumbra.ico", "open-admin.ps1", "README.md", "settings.json",
    "SHA256SUMS.txt", "start.cmd", "start.ps1", "update-client.cmd", "update-client.ps1", "upgrade.cmd",
    "upgrade.ps1", "SETUP-SHA256.json",
]
MADE = {"BUILD-INFO.json", "SHA256SUMS.txt", "SETUP-SHA256.json"}

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def payload_tools():
    """The build record is the release archive's too: one writer for both."""
    found = importlib.util.spec_from_file_location("windows_payload", os.path.join(ROOT, "scripts", "windows-payload.py"))
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def crlf_json(value):
    return (json.dumps(value, indent=2, ensure_ascii=False) + "\n").replace("\n", "\r\n").encode("utf-8")


def main():
    out_dir = sys.argv[1]
    sources = {}
    for arg in sys.argv[2:]:
        name, _, path = arg.partition("=")
        sources[name] = path
    want = [n for n in ORDER if n not in MADE]
    if sorted(sources) != sorted(want):
        sys.exit("payload sources differ from the entry list: got %s" % sorted(sources))
    entries = {}
    for name in want:
        with open(sources[name], "rb") as f:
            entries[name] = f.read()

    built_at = datetime.datetime.now(datetime.timezone.utc)
    entries["BUILD-INFO.json"] = payload_tools().build_info(ROOT, entries["lumbra-server.exe"], built_at)
    listed = sorted((n for n in entries if n not in ("SHA256SUMS.txt", "SETUP-SHA256.json")),
                    key=lambda n: (n.lower(), n))
    entries["SHA256SUMS.txt"] = "".join("%s  %s\r\n" % (sha256(entries[n]), n) for n in listed).encode("ascii")
    manifest = {n: sha256(entries[n]) for n in ORDER if n != "SETUP-SHA256.json"}
    entries["SETUP-SHA256.json"] = (json.dumps(manifest, indent=2) + "\n").encode("ascii")

    os.makedirs(out_dir, exist_ok=True)
    for name in MADE:
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(entries[name])
    tmp = os.path.join(out_dir, "payload.zip.tmp")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name in ORDER:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, entries[name])
    os.replace(tmp, os.path.join(out_dir, "payload.zip"))


if __name__ == "__main__":
    main()
