/*
 * Wraps POSIX file calls so that a failure comes back as a Result whose message names the
 * operation and the path, and does path arithmetic on text. The system-call wrappers hand errno to
 * osError, which keeps a missing file distinguishable from other failures. mkdirAll climbs with
 * dirName, while absolutePath prefixes the working directory through joinPath and reduces the
 * outcome with cleanPath. Those three helpers look only at the text, so symbolic links are not
 * resolved.
 */
#include "server/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lumbra {

Error osError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // The returned pointer is used because this form of strerror_r need not write its text into buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg = std::string(op) + " " + std::string(path) + ": " + text;
  if (err == ENOENT) return errNotExist.withMessage(std::move(msg));
  return Error(std::move(msg));
}

Result<std::string> readFileAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      return fail(osError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> mkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(osError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // The climb ends at "/", "." or a path that is its own parent. For "a/b/c" it makes "a", then
  // "a/b", then the full path.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(osError("mkdir", path, e));
  }
  return ok();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the last real segment. With none left, a rooted path drops it and a
      // relative one keeps it: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  // ERANGE means the buffer was too small, so it doubles and tries again.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(osError("getwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
  return cleanPath(joinPath(buf.data(), path));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out.append(name[0] == '/' ? name.substr(1) : name);
  return out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') slash--;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    // write may take only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace lumbra
