#!/usr/bin/env python3
"""Holds the include direction between the folders of server/ and lib/.

The allowed edges are the table under "## Which folder may include which"
in ARCHITECTURE.md: one row per folder, its second column the folders it may
include (`lib/*` stands for every folder of lib/, `server/*` for every node
of server/ but the composition root's files). A folder is the first two
components of a path under server/ and lib/ (server/upload, lib/http), the
top folder of the tests, the fuzz targets and the setup program (tests,
fuzz, cmd); a file directly in server/ is a node of its own (server/app.h),
and so is any file that has a row of its own (tests/server/app_test.cpp).
Every #include of every .h and .cpp under server/, lib/, tests/, fuzz/ and
cmd/ that names a file of another folder, in quotes or in angle brackets,
with its path cleaned of "." and "..", must be an edge of the table. The
table must have no cycle, and no row may name a folder whose row comes
after its own: the table's order is the order of the layers.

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
INCLUDE = re.compile(r'\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)')
TOPS = ("server", "lib", "tests", "fuzz", "cmd")
# The composition root's files, which server/* does not stand for.
ROOT_FILES = ("server/app.h", "server/app.cpp", "server/main.cpp")
CODE = re.compile(r"`([^`]+)`")


def node_of(path, table=None):
    """The node of a path relative to the root (a file with a row of its
    own, else its folder), or None outside the scanned folders."""
    if table is not None and path in table:
        return path
    parts = path.split("/")
    if parts[0] not in TOPS or len(parts) < 2:
        return None
    if parts[0] in ("tests", "fuzz", "cmd"):
        return parts[0]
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
    order = []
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
            order.append(name)
    if not table:
        raise SystemExit(f"{path}: the table under {TABLE_HEADING!r} is empty")
    libs = sorted(n for n in table if n.startswith("lib/"))
    servers = sorted(n for n in table if n.startswith("server/") and n not in ROOT_FILES)
    for name, allowed in table.items():
        for star, nodes in (("lib/*", libs), ("server/*", servers)):
            if star in allowed:
                allowed.discard(star)
                allowed.update(nodes)
        for target in allowed:
            if target not in table:
                raise SystemExit(f"{path}: {name} may include {target}, which has no row")
    return table, order


def out_of_order(table, order):
    """The rows that name a node whose row comes after their own."""
    place = {name: i for i, name in enumerate(order)}
    return [(name, target) for name in order for target in sorted(table[name]) if place[target] > place[name]]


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


def clean(path):
    return os.path.normpath(path).replace(os.sep, "/")


def edges(root, table):
    """Yields (file, line number, included path, from node, to node)."""
    for top in TOPS:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            # npm's packages and build trees are not the project's code.
            dirs[:] = sorted(x for x in dirs if x != "node_modules" and not x.startswith("build"))
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(d, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                src = node_of(rel, table)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        quoted = m.group(1) is not None
                        inc = m.group(1) if quoted else m.group(2)
                        if inc.split("/")[0] in TOPS:
                            target = clean(inc)
                        elif not quoted:
                            continue  # a system header
                        else:
                            target = clean(os.path.join(os.path.dirname(rel), inc))
                            if not os.path.exists(os.path.join(root, target)):
                                continue  # a generated header, found beside the build
                        if target.startswith("../"):
                            continue
                        dst = node_of(target, table)
                        if dst is not None and dst != src:
                            yield rel, number, f'"{inc}"' if quoted else f"<{inc}>", src, dst


def check(root):
    table, order = read_table(root)
    problems = []
    cycle = find_cycle(table)
    if cycle:
        problems.append("ARCHITECTURE.md: the table has a cycle: " + " -> ".join(cycle))
    for name, target in out_of_order(table, order):
        problems.append(f"ARCHITECTURE.md: {name} may include {target}, whose row comes after its own")
    for rel, number, inc, src, dst in edges(root, table):
        if src not in table:
            problems.append(f"{rel}:{number}: {src} has no row in the table (#include {inc})")
        elif dst not in table[src]:
            problems.append(f"{rel}:{number}: {src} -> {dst} is not an allowed edge (#include {inc})")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include direction problem(s); the allowed edges are in ARCHITECTURE.md "
              f"under {TABLE_HEADING!r}")
        return 1
    print(f"include direction: {len(table)} folders, every include follows the table")
    return 0


def self_test():
    """The checker on small trees: a clean one passes; a forbidden edge,
    however it is spelt, a cyclic table and a row out of order fail."""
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
        ("forbidden angle include", {"lib/core/i.cpp": "#include <lib/http/b.h>\n"}, "", 1),
        ("dotted path into another folder", {"server/base/j.cpp": '#include "server/base/../mail/d.h"\n'}, "", 1),
        ("row that names a later row", {}, "| `server/chat` | `server/docs` |\n| `server/docs` | `server/base` |", 1),
        ("tests reach the root through their row",
         {"server/app.h": "", "tests/k.cpp": '#include "server/mail/d.h"\n',
          "tests/server/app_test.cpp": '#include "server/app.h"\n#include "tests/k.h"\n'},
         "| `server/app.h` | `lib/*` `server/*` |\n| `tests` | `lib/*` `server/*` |\n"
         "| `tests/server/app_test.cpp` | `server/app.h` `tests` |", 0),
        ("server/* leaves the root out",
         {"server/app.h": "", "tests/k.cpp": '#include "server/app.h"\n'},
         "| `server/app.h` | `lib/*` `server/*` |\n| `tests` | `lib/*` `server/*` |", 1),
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
