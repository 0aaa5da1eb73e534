/*
 * Turns the system calls of lib/core/os.h into Result values whose error names the operation and
 * the path, and works on paths as text. dirName and joinPath carry the tree walks: creation climbs
 * from a path to its parents and makes directories on the way back down, removal takes the entries
 * before the directory that holds them. Failures travel in errno, so it is copied wherever another
 * system call comes before the error is built.
 */
#include "server/base/fsutil.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/core/os.h"

namespace lumbra {

Result<std::string> readFileAll(const std::string& path) {
  int fd = os::open(path, os::readOnly);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    int64_t n = os::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may set errno itself, so the read's error is kept before the descriptor is given
      // back.
      int e = errno;
      os::close(fd);
      return fail(osError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  os::close(fd);
  return out;
}

namespace {

// mkdirAll, and with `synced` each directory it makes synced into its
// parent, also one that another maker got to first (it may not have
// synced it yet).
Result<void> makeDirs(const std::string& path, unsigned mode, bool synced) {
  os::FileInfo st;
  if (os::stat(path, st) == 0) {
    if (st.isDir) return ok();
    return fail(osError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // The climb ends at a bare name or at the root: for "/srv/data" the parent "/srv" is longer than
  // the root "/" and is made first; its own parent "/" is not, so no mkdir of the root is tried.
  if (parent != path && parent != "." && parent.size() > os::absoluteRootLength(parent)) {
    if (auto r = makeDirs(parent, mode, synced); !r) return r;
  }
  if (os::mkdir(path, mode) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (!(os::stat(path, st) == 0 && st.isDir)) return fail(osError("mkdir", path, e));
  }
  // The calls for the parents have synced their entries by now, so the path becomes durable from
  // the top down.
  return synced ? syncDir(parent) : ok();
}

}  // namespace

Result<void> mkdirAll(const std::string& path, unsigned mode) { return makeDirs(path, mode, false); }

Result<void> mkdirAllSynced(const std::string& path, unsigned mode) { return makeDirs(path, mode, true); }

Result<void> removeAll(const std::string& path) {
  os::FileInfo st;
  // lstat describes a link itself; with stat a link to a directory would pass as one, and the
  // files in its target would be removed.
  if (os::lstat(path, st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(osError("stat", path, errno));
  }
  if (st.isDir) {
    // The names first: the listing is not held open while its entries go.
    std::vector<os::DirEntry> entries;
    if (os::listDir(path, entries) != 0 && errno != ENOENT) return fail(osError("list", path, errno));
    for (const os::DirEntry& e : entries) {
      if (auto r = removeAll(joinPath(path, e.name)); !r) return r;
    }
  }
  if (os::remove(path) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return ok();
}

Result<void> syncFile(int fd, const std::string& path) {
  while (os::sync(fd) != 0) {
    if (errno != EINTR) return fail(osError("sync", path, errno));
  }
  return ok();
}

Result<void> syncDir(const std::string& dir) {
  if (os::syncDir(dir) != 0) return fail(osError("sync", dir, errno));
  return ok();
}

std::string cleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  // The root stays as it is written, but with the system's separators: "/"
  // here, "C:\\" or "\\\\" on Windows (whose paths take both separators).
  const char sep = os::pathSeparator();
  size_t rootLen = os::absoluteRootLength(path);
  // A path can start with a separator and still have no absolute root; both forms count as rooted.
  bool rooted = rootLen > 0 || os::isPathSeparator(path[0]);
  std::string root;
  if (rootLen > 0) {
    root = std::string(path.substr(0, rootLen));
    for (char& c : root)
      if (os::isPathSeparator(c)) c = sep;
  } else if (rooted) {
    root = std::string(1, sep);
  }
  std::vector<std::string_view> parts;
  size_t i = rootLen;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !os::isPathSeparator(path[j])) j++;
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // "a/../../b" drops "a", keeps the second ".." and gives "../b", while "/../b" gives "/b",
      // since nothing lies above a root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (os::absoluteRootLength(path) > 0) return cleanFilePath(path);
  std::string cwd = os::currentDir();
  if (cwd.empty()) return fail(osError("getwd", ".", errno));
  return cleanFilePath(joinPath(cwd, path));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  if (!os::isPathSeparator(out.back())) out += os::pathSeparator();
  out.append(os::isPathSeparator(name[0]) ? name.substr(1) : name);
  return out;
}

// Finds the last separator, then skips the run it belongs to: "/a//b" gives "/a". A trailing
// separator counts too, so "a/b/" gives "a/b".
std::string dirName(std::string_view path) {
  size_t rootLen = os::absoluteRootLength(path);
  size_t slash = path.size();
  while (slash > 0 && !os::isPathSeparator(path[slash - 1])) slash--;
  if (slash == 0) return ".";
  slash--;  // the separator itself
  while (slash > 0 && os::isPathSeparator(path[slash - 1])) slash--;
  // A cut inside the root gives the root whole, so dirName("/") is "/" again.
  if (slash < rootLen) return std::string(path.substr(0, rootLen));
  if (slash == 0) return std::string(1, path[0]);
  return std::string(path.substr(0, slash));
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    int64_t n = os::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace lumbra
