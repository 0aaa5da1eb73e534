/*
 * Carries out the os calls with POSIX and C library functions, passing their -1 and errno through.
 * The file calls, startWriteBack and currentDir aside, ask the fault seam first and on a fault
 * fail without reaching the system, except that close still closes. open and close also keep the
 * seam's table of descriptor paths up to date.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/os_fault.h"

namespace lumbra::os {

namespace {

void fill(const struct stat& st, FileInfo& info) {
  info.isDir = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtimeSec = st.st_mtim.tv_sec;
  info.mtimeNsec = st.st_mtim.tv_nsec;
}

}  // namespace

int open(const std::string& path, int flags, unsigned mode) {
  // A faulted open returns before notedOpen, so an injected EMFILE is not counted as a descriptor
  // shortage.
  if (int e = detail::pathFault("open", path)) return detail::failedWith(e);
  // Set in the open itself, so that a child started by another thread at that moment cannot
  // inherit the descriptor.
  int f = O_CLOEXEC;
  // The low two bits hold the access mode. For example writeOnly | create | truncate is 21, and 21
  // & 3 is 1, which gives O_WRONLY; the bits 4 and 16 then add O_CREAT and O_TRUNC.
  switch (flags & 3) {
    case writeOnly: f |= O_WRONLY; break;
    case readWrite: f |= O_RDWR; break;
    default: f |= O_RDONLY; break;
  }
  if (flags & create) f |= O_CREAT;
  if (flags & exclusive) f |= O_EXCL;
  if (flags & truncate) f |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), f, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  // On failure this reads errno to count shortages, so nothing that could change errno may come
  // between it and the open.
  detail::notedOpen(fd, path);
  return fd;
}

// A faulted close still closes: the descriptor is gone whatever close
// answers, as a delayed write error leaves it.
int close(int fd) {
  const int e = detail::fdFault("close", fd);
  // The path is forgotten before the descriptor is closed: once closed, its number may go to
  // another thread's open, whose new path a later erase would remove. The fault is asked earlier
  // still, while the path is known.
  detail::notedClose(fd);
  const int rc = ::close(fd);
  return e ? detail::failedWith(e) : rc;
}
int64_t read(int fd, void* buf, size_t n) {
  if (int e = detail::fdFault("read", fd)) return detail::failedWith(e);
  return ::read(fd, buf, n);
}
int64_t write(int fd, const void* buf, size_t n) {
  if (int e = detail::fdFault("write", fd)) return detail::failedWith(e);
  return ::write(fd, buf, n);
}
int64_t pread(int fd, void* buf, size_t n, uint64_t offset) {
  if (int e = detail::fdFault("pread", fd)) return detail::failedWith(e);
  return ::pread(fd, buf, n, static_cast<off_t>(offset));
}
int64_t pwrite(int fd, const void* buf, size_t n, uint64_t offset) {
  if (int e = detail::fdFault("pwrite", fd)) return detail::failedWith(e);
  return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}
int seek(int fd, uint64_t offset) {
  if (int e = detail::fdFault("seek", fd)) return detail::failedWith(e);
  // lseek answers with the new offset, which may not fit an int, so only success or failure is
  // passed on.
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}
int sync(int fd) {
  if (int e = detail::fdFault("sync", fd)) return detail::failedWith(e);
  return ::fsync(fd);
}

int syncDir(const std::string& path) {
  if (int e = detail::pathFault("syncDir", path)) return detail::failedWith(e);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  // The close may overwrite errno, so the cause of a failed fsync is kept across it.
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

int64_t availableSpace(const std::string& path) {
  if (int e = detail::pathFault("availableSpace", path)) return detail::failedWith(e);
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1,000 blocks
  // of 4,096 bytes give 4,096,000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int truncateFile(int fd, uint64_t size) {
  if (int e = detail::fdFault("truncateFile", fd)) return detail::failedWith(e);
  return ::ftruncate(fd, static_cast<off_t>(size));
}

void startWriteBack(int fd, uint64_t offset, uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

int reserveSpace(int fd, uint64_t bytes) {
  if (int e = detail::fdFault("reserveSpace", fd)) return detail::failedWith(e);
#ifdef FALLOC_FL_KEEP_SIZE
  // Blocks past the end of the file are allocated while its size stays as it was. A count of 0
  // fails with EINVAL.
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#else
  (void)fd;
  (void)bytes;
  // The same error fallocate gives on a file system that cannot do it, so callers see one answer
  // for both cases.
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int stat(const std::string& path, FileInfo& info) {
  if (int e = detail::pathFault("stat", path)) return detail::failedWith(e);
  // The word struct is needed, since plain stat names the function here. info is written only
  // after the system call succeeds.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  fill(st, info);
  return 0;
}
int lstat(const std::string& path, FileInfo& info) {
  if (int e = detail::pathFault("lstat", path)) return detail::failedWith(e);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  fill(st, info);
  return 0;
}
int fstat(int fd, FileInfo& info) {
  if (int e = detail::fdFault("fstat", fd)) return detail::failedWith(e);
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  fill(st, info);
  return 0;
}

int unlink(const std::string& path) {
  if (int e = detail::pathFault("unlink", path)) return detail::failedWith(e);
  return ::unlink(path.c_str());
}
int remove(const std::string& path) {
  if (int e = detail::pathFault("remove", path)) return detail::failedWith(e);
  return ::remove(path.c_str());
}
int rename(const std::string& source, const std::string& target) {
  if (int e = detail::pathFault("rename", source, target)) return detail::failedWith(e);
  return ::rename(source.c_str(), target.c_str());
}
int link(const std::string& existing, const std::string& newPath) {
  if (int e = detail::pathFault("link", existing, newPath)) return detail::failedWith(e);
  return ::link(existing.c_str(), newPath.c_str());
}
int mkdir(const std::string& path, unsigned mode) {
  if (int e = detail::pathFault("mkdir", path)) return detail::failedWith(e);
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}
int listDir(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  if (int e = detail::pathFault("listDir", path)) return detail::failedWith(e);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be 0 before the call.
  errno = 0;
  while (const struct dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{.name = std::string(name)};
    if (d->d_type == DT_UNKNOWN) {
      // Some file systems do not tell the type in the listing.
      struct stat st;
      // An entry whose lstat fails, perhaps because it was just removed, is still listed, as no
      // directory.
      entry.isDir = ::lstat((path + "/" + entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      entry.isDir = d->d_type == DT_DIR;
    }
    out.push_back(std::move(entry));
    // The lstat above may have left errno set, which would make the normal end of the listing look
    // like a failure.
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) {
    out.clear();
    return detail::failedWith(e);
  }
  return 0;
}

int chmod(const std::string& path, unsigned mode) {
  if (int e = detail::pathFault("chmod", path)) return detail::failedWith(e);
  return ::chmod(path.c_str(), static_cast<mode_t>(mode));
}
int fchmod(int fd, unsigned mode) {
  if (int e = detail::fdFault("fchmod", fd)) return detail::failedWith(e);
  return ::fchmod(fd, static_cast<mode_t>(mode));
}

std::string currentDir() {
  // Starts at 4,096 bytes and doubles on ERANGE (8,192, then 16,384) until the path fits; another
  // error ends the loop with an empty result.
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

void utcTime(std::time_t t, std::tm& out) { gmtime_r(&t, &out); }
void localTime(std::time_t t, std::tm& out) { localtime_r(&t, &out); }

// glibc's built-in C.UTF-8 locale carries the Unicode case tables.
uint32_t lowerRune(uint32_t cp) {
  // Made once, on first use, and kept for the life of the process, so the result does not depend
  // on the program's own locale. Where the locale cannot be loaded, code points come back
  // unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!loc) return cp;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

std::string errorText(int err) {
  char buf[256];
  // This is the GNU form, which returns the text and may leave buf unused, so the returned pointer
  // is what counts.
  return strerror_r(err, buf, sizeof buf);
}

std::filesystem::path fsPath(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string utf8Path(const std::filesystem::path& p) { return p.string(); }

std::string getEnv(const char* name, bool* found) {
  const char* v = std::getenv(name);
  if (found) *found = v != nullptr;
  // A variable set to nothing and an unset one both give ""; only found tells them apart.
  return v ? v : "";
}

bool isPathSeparator(char c) { return c == '/'; }
char pathSeparator() { return '/'; }
size_t absoluteRootLength(std::string_view path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

size_t descriptorLimit() {
  rlimit rl{};
  // A failed query and an unlimited soft limit both give 0, so 0 must not be read as "no
  // descriptors left".
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur);
}

size_t raiseDescriptorLimit() {
  rlimit rl{};
  // An unprivileged process may raise its soft limit as far as the hard one: with 1,024 and 4,096
  // it becomes 4,096. When they are already equal nothing is set.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    // Where the hard limit is "unlimited" the kernel still has a ceiling
    // of its own (macOS: OPEN_MAX): then the call fails and the soft limit
    // stays, which the answer below tells.
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  return descriptorLimit();
}

}  // namespace lumbra::os
