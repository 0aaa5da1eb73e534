#!/usr/bin/env python3
"""Holds the include direction between the folders of server/ and lib/.

The allowed edges are the table under "## Which folder may include which"
in ARCHITECTURE.md: one row per folder, its second column the folders it may
include (`lib/*` stands for every folder of lib/). A folder is the first two
components of a path (server/upload, lib/http); a file directly in server/
is a node of its own (server/app.h). Every `#include "..."` line of every .h
and .cpp under server/ and lib/ that names a file of another folder must be
an edge of the table, and the table itself must have no cycle.

  include_direction.py [--root DIR]   check the tree at DIR (default: the
                                      repository this script is in)
  include_direction.py --self-test    check the checker on small trees
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

TABLE_HEADING = "## Which folder may include which"
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
CODE = re.compile(r"`([^`]+)`")


def node_of(path):
    """The folder of a path relative to the root, or None outside server/ and lib/."""
    parts = path.split("/")
    if parts[0] not in ("server", "lib") or len(parts) < 2:
        return None
    return "/".join(parts[:2])


def read_table(root):
    """{folder: set of folders it may include} from ARCHITECTURE.md."""
    path = os.path.join(root, "ARCHITECTURE.md")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index(TABLE_HEADING)
    except ValueError:
        raise SystemExit(f"{path}: no section {TABLE_HEADING!r}")
    table = {}
    for number, line in enumerate(lines[start + 1:], start + 2):
        if line.startswith("## "):
            break
        if not line.startswith("|") or set(line) <= set("|-: "):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2:
            continue
        names = CODE.findall(cells[0])
        if not names:
            continue  # the header row
        allowed = set(CODE.findall(cells[1]))
        for name in names:
            if name in table:
                raise SystemExit(f"{path}:{number}: {name} has two rows")
            table[name] = allowed
    if not table:
        raise SystemExit(f"{path}: the table under {TABLE_HEADING!r} is empty")
    libs = sorted(n for n in table if n.startswith("lib/"))
    for name, allowed in table.items():
        if "lib/*" in allowed:
            allowed.discard("lib/*")
            allowed.update(libs)
        for target in allowed:
            if target not in table:
                raise SystemExit(f"{path}: {name} may include {target}, which has no row")
    return table


def find_cycle(table):
    """One cycle of the table as a list of folders, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = "open"
        stack.append(n)
        for m in sorted(table[n]):
            if state.get(m) == "open":
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = "done"
        return None

    for n in sorted(table):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def edges(root):
    """Yields (file, line number, included path, from folder, to folder)."""
    for top in ("server", "lib"):
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(d, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                src = node_of(rel)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        inc = m.group(1)
                        if inc.split("/")[0] in ("server", "lib"):
                            target = inc
                        else:
                            target = os.path.normpath(os.path.join(os.path.dirname(rel), inc)).replace(os.sep, "/")
                            if not os.path.exists(os.path.join(root, target)):
                                continue  # a system or generated header
                        dst = node_of(target)
                        if dst is not None and dst != src:
                            yield rel, number, inc, src, dst


def check(root):
    table = read_table(root)
    problems = []
    cycle = find_cycle(table)
    if cycle:
        problems.append("ARCHITECTURE.md: the table has a cycle: " + " -> ".join(cycle))
    for rel, number, inc, src, dst in edges(root):
        if src not in table:
            problems.append(f"{rel}:{number}: {src} has no row in the table (#include \"{inc}\")")
        elif dst not in table[src]:
            problems.append(f"{rel}:{number}: {src} -> {dst} is not an allowed edge (#include \"{inc}\")")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include direction problem(s); the allowed edges are in ARCHITECTURE.md "
              f"under {TABLE_HEADING!r}")
        return 1
    print(f"include direction: {len(table)} folders, every include follows the table")
    return 0


def self_test():
    """The checker on small trees: a clean one passes, a forbidden edge and a
    cyclic table fail."""
    table = (f"# x\n\n{TABLE_HEADING}\n\n| folder | may include |\n|---|---|\n"
             "| `lib/core` | |\n| `lib/http` | `lib/core` |\n"
             "| `server/base` | `lib/*` |\n| `server/mail` | `server/base` `lib/http` |\n"
             "{extra}\n## Next\n\n| `server/mail` | `server/mail` |\n")
    files = {
        "lib/core/a.h": "#pragma once\n",
        "lib/http/b.cpp": '#include "lib/core/a.h"\n#include "b.h"\n#include <string>\n',
        "lib/http/b.h": "",
        "server/base/c.h": '#include "lib/http/b.h"\n#include "generated.h"\n',
        "server/mail/d.cpp": '#include "server/base/c.h"\n#include "../base/c.h"\n',
    }
    cases = [
        ("clean tree", {}, "", 0),
        ("forbidden edge", {"server/base/c.cpp": '#include "lib/core/a.h"\n#include "server/mail/e.h"\n'}, "", 1),
        ("forbidden relative edge", {"lib/core/f.cpp": '#include "../http/b.h"\n'}, "", 1),
        ("lib includes server", {"lib/http/g.cpp": '#include "server/base/c.h"\n'}, "", 1),
        ("folder without a row", {"server/chat/h.cpp": '#include "server/base/c.h"\n'}, "", 1),
        ("cyclic table", {}, "| `server/chat` | `server/base` `server/docs` |\n| `server/docs` | `server/chat` |", 1),
    ]
    failures = 0
    for name, more, extra, want in cases:
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "ARCHITECTURE.md"), "w", encoding="utf-8") as f:
                f.write(table.replace("{extra}", extra))
            for rel, text in {**files, **more}.items():
                os.makedirs(os.path.join(d, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(d, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, __file__, "--root", d], capture_output=True, text=True)
            got = 0 if run.returncode == 0 else 1
            if got != want:
                failures += 1
                print(f"FAIL {name}: exit {run.returncode}, wanted {'success' if want == 0 else 'failure'}")
                print(run.stdout + run.stderr)
            elif want and "server/mail/e.h" in str(more) and "server/base/c.cpp:2:" not in run.stdout:
                failures += 1
                print(f"FAIL {name}: the report does not name the file and line:\n{run.stdout}")
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    sys.exit(self_test() if args.self_test else check(args.root))


if __name__ == "__main__":
    main()
