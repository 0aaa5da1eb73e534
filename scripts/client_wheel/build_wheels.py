#!/usr/bin/env python3
"""Builds the client archives that the server carries, one wheel a version.

The real command-line client is a separate product; these wheels hold a
stand-in of it (distribution "lumbra", module lumbra_cli, console command
"lumbra"), so that the install scripts can be run end to end against a
server built from this tree. "lumbra --version" prints "lumbra <version>";
every other command says that no client is carried, names the server's
HTTP documents and exits non-zero, so that nothing seems to succeed.

The bytes are the same on every run: entries are stored (no compression,
so no dependence on the zlib build), in a fixed order, with a fixed time
stamp and fixed permissions.

usage: build_wheels.py OUT_DIR VERSION...
"""
import base64
import hashlib
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = (2026, 10, 23, 0, 0, 0)


def source(name, version):
    with open(os.path.join(HERE, "lumbra_cli", name), encoding="utf-8") as f:
        return f.read().replace("@VERSION@", version).encode("utf-8")


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d\n" % (path, digest, len(data))


def wheel(version):
    info = "lumbra-%s.dist-info" % version
    files = [
        ("lumbra_cli/__init__.py", source("__init__.py", version)),
        ("lumbra_cli/__main__.py", source("__main__.py", version)),
        (info + "/METADATA", (
            "Metadata-Version: 2.1\n"
            "Name: lumbra\n"
            "Version: %s\n"
            "Summary: Lumbra command-line client (stand-in carried by the server)\n"
            "Requires-Python: >=3.8\n" % version).encode("utf-8")),
        (info + "/WHEEL", (
            "Wheel-Version: 1.0\n"
            "Generator: lumbra-build\n"
            "Root-Is-Purelib: true\n"
            "Tag: py3-none-any\n").encode("utf-8")),
        (info + "/entry_points.txt", b"[console_scripts]\nlumbra = lumbra_cli.__main__:main\n"),
    ]
    record = "".join(record_line(p, d) for p, d in files) + info + "/RECORD,,\n"
    files.append((info + "/RECORD", record.encode("utf-8")))
    return files


def write(path, files):
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_STORED) as z:
        for name, data in files:
            entry = zipfile.ZipInfo(name, date_time=STAMP)
            entry.external_attr = 0o644 << 16
            entry.create_system = 3
            z.writestr(entry, data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for version in argv[2:]:
        write(os.path.join(out, "lumbra-%s-py3-none-any.whl" % version), wheel(version))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
