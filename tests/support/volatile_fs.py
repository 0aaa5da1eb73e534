#!/usr/bin/python3
"""A file system that forgets, on a power cut, everything not yet synced.

Usage: volatile_fs.py MOUNTPOINT CONTROL_SOCKET

The whole tree lives in memory. A file's bytes and size become durable when
the file is fsynced (fsync or fdatasync, through any descriptor); a
directory's entries (files created, renamed, linked or removed in it, and
directories made in it) become durable when the directory itself is
fsynced. Nothing else is ever written back: no timer, no journal.

The control socket (a Unix stream socket) takes one command a connection
and answers "ok\\n" once it is done:

  cut    the power cut: every directory goes back to its durable entries
         and every file reached through them to its durable bytes (empty
         when it was never synced); what is no longer reached is gone, and
         so is every open handle
  flush  everything is made durable as it stands (a machine that has run
         long enough for its file system to write everything back)

Attribute, entry and negative lookups are never cached by the kernel, and
no file keeps its page cache across an open, so after a cut the next open
sees the durable state.
"""

import errno
import os
import socket
import stat
import sys
import threading
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import fusepy  # noqa: E402


class Node:
    def __init__(self, mode):
        self.mode = mode
        self.mtime = time.time()
        if stat.S_ISDIR(mode):
            self.entries = {}
            self.durable_entries = {}
        else:
            self.data = bytearray()
            self.durable_data = b""

    def is_dir(self):
        return stat.S_ISDIR(self.mode)


class VolatileFS:
    use_ns = False

    def __init__(self):
        self.mu = threading.Lock()
        self.root = Node(stat.S_IFDIR | 0o755)
        self.handles = {}
        self.next_fh = 1

    # ---- the model ----

    def _walk(self, path):
        node = self.root
        for part in [p for p in path.split("/") if p]:
            if not node.is_dir():
                raise fusepy.FuseOSError(errno.ENOTDIR)
            node = node.entries.get(part)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
        return node

    def _parent(self, path):
        head, name = os.path.split(path.rstrip("/"))
        parent = self._walk(head or "/")
        if not parent.is_dir():
            raise fusepy.FuseOSError(errno.ENOTDIR)
        return parent, name

    def _reachable(self, durable):
        seen, todo, out = set(), [self.root], []
        while todo:
            node = todo.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            out.append(node)
            if node.is_dir():
                todo.extend((node.durable_entries if durable else node.entries).values())
        return out

    def cut(self):
        with self.mu:
            for node in self._reachable(True):
                if node.is_dir():
                    node.entries = dict(node.durable_entries)
                else:
                    node.data = bytearray(node.durable_data)
            self.handles.clear()

    def flush_all(self):
        with self.mu:
            for node in self._reachable(False):
                if node.is_dir():
                    node.durable_entries = dict(node.entries)
                else:
                    node.durable_data = bytes(node.data)

    def _node(self, path, fh):
        if fh and fh in self.handles:
            return self.handles[fh]
        return self._walk(path)

    def _open_handle(self, node):
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = node
        return fh

    # ---- the operations ----

    def getattr(self, path, fh=None):
        with self.mu:
            node = self._node(path, fh)
            size = 0 if node.is_dir() else len(node.data)
            return {
                "st_mode": node.mode,
                "st_nlink": 2 if node.is_dir() else 1,
                "st_size": size,
                "st_blocks": (size + 511) // 512,
                "st_uid": os.getuid(),
                "st_gid": os.getgid(),
                "st_atime": node.mtime,
                "st_mtime": node.mtime,
                "st_ctime": node.mtime,
            }

    def readdir(self, path, fh):
        with self.mu:
            node = self._walk(path)
            return [".", ".."] + list(node.entries)

    def opendir(self, path):
        with self.mu:
            if not self._walk(path).is_dir():
                raise fusepy.FuseOSError(errno.ENOTDIR)
            return 0

    def releasedir(self, path, fh):
        return 0

    def fsyncdir(self, path, datasync, fh):
        with self.mu:
            node = self._walk(path)
            node.durable_entries = dict(node.entries)
            return 0

    def mkdir(self, path, mode):
        with self.mu:
            parent, name = self._parent(path)
            if name in parent.entries:
                raise fusepy.FuseOSError(errno.EEXIST)
            parent.entries[name] = Node(stat.S_IFDIR | (mode & 0o7777))
            parent.mtime = time.time()

    def rmdir(self, path):
        with self.mu:
            parent, name = self._parent(path)
            node = parent.entries.get(name)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            if not node.is_dir():
                raise fusepy.FuseOSError(errno.ENOTDIR)
            if node.entries:
                raise fusepy.FuseOSError(errno.ENOTEMPTY)
            del parent.entries[name]

    def create(self, path, mode, fi=None):
        with self.mu:
            parent, name = self._parent(path)
            node = parent.entries.get(name)
            if node is None:
                node = Node(stat.S_IFREG | (mode & 0o7777))
                parent.entries[name] = node
                parent.mtime = time.time()
            return self._open_handle(node)

    def open(self, path, flags):
        with self.mu:
            node = self._walk(path)
            if flags & os.O_TRUNC:
                node.data = bytearray()
            return self._open_handle(node)

    def release(self, path, fh):
        with self.mu:
            self.handles.pop(fh, None)
            return 0

    def flush(self, path, fh):
        return 0

    def read(self, path, size, offset, fh):
        with self.mu:
            node = self._node(path, fh)
            return bytes(node.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self.mu:
            node = self._node(path, fh)
            end = offset + len(data)
            if len(node.data) < offset:
                node.data.extend(b"\0" * (offset - len(node.data)))
            node.data[offset:end] = data
            node.mtime = time.time()
            return len(data)

    def truncate(self, path, length, fh=None):
        with self.mu:
            node = self._node(path, fh)
            if length < len(node.data):
                del node.data[length:]
            else:
                node.data.extend(b"\0" * (length - len(node.data)))
            node.mtime = time.time()

    def fsync(self, path, datasync, fh):
        with self.mu:
            node = self._node(path, fh)
            node.durable_data = bytes(node.data)
            return 0

    def unlink(self, path):
        with self.mu:
            parent, name = self._parent(path)
            node = parent.entries.get(name)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            if node.is_dir():
                raise fusepy.FuseOSError(errno.EISDIR)
            del parent.entries[name]

    def rename(self, old, new):
        with self.mu:
            src, sname = self._parent(old)
            dst, dname = self._parent(new)
            node = src.entries.get(sname)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            there = dst.entries.get(dname)
            if there is not None and there.is_dir():
                if not node.is_dir():
                    raise fusepy.FuseOSError(errno.EISDIR)
                if there.entries:
                    raise fusepy.FuseOSError(errno.ENOTEMPTY)
            del src.entries[sname]
            dst.entries[dname] = node

    def link(self, target, source):
        with self.mu:
            node = self._walk(source)
            if node.is_dir():
                raise fusepy.FuseOSError(errno.EPERM)
            parent, name = self._parent(target)
            if name in parent.entries:
                raise fusepy.FuseOSError(errno.EEXIST)
            parent.entries[name] = node

    def chmod(self, path, mode):
        with self.mu:
            node = self._walk(path)
            node.mode = (node.mode & ~0o7777) | (mode & 0o7777)

    def chown(self, path, uid, gid):
        return 0

    def utimens(self, path, times=None):
        with self.mu:
            node = self._walk(path)
            node.mtime = times[1] if times else time.time()

    def access(self, path, amode):
        with self.mu:
            self._walk(path)
            return 0

    def statfs(self, path):
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1 << 24, "f_bfree": 1 << 23,
                "f_bavail": 1 << 23, "f_files": 1 << 20, "f_ffree": 1 << 19, "f_namemax": 255}

    def __call__(self, op, *args):
        return getattr(self, op)(*args)


def serve_control(fs, path):
    for old in (path, path + ".new"):
        if os.path.exists(old):
            os.unlink(old)
    # Bound and listening under another name first: the test takes the
    # socket's name for the sign that it can connect.
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path + ".new")
    srv.listen(4)
    os.rename(path + ".new", path)
    while True:
        conn, _ = srv.accept()
        with conn:
            command = conn.recv(64).decode().strip()
            if command == "cut":
                fs.cut()
            elif command == "flush":
                fs.flush_all()
            else:
                conn.sendall(b"unknown\n")
                continue
            conn.sendall(b"ok\n")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    mountpoint, control = sys.argv[1], sys.argv[2]
    fs = VolatileFS()
    threading.Thread(target=serve_control, args=(fs, control), daemon=True).start()
    # One request at a time, in order: the model needs no finer locking.
    fusepy.FUSE(fs, mountpoint, foreground=True, nothreads=True, attr_timeout=0, entry_timeout=0,
                negative_timeout=0, big_writes=True, max_write=1 << 20, default_permissions=True)


if __name__ == "__main__":
    main()
