// flock() locks belong to the open file description, which is what the
// upload locks need: two opens in one process exclude each other just as two
// processes do. POSIX fcntl() record locks would not serve: they are held
// per process, so two threads of one server would never conflict, and any
// close of the file by the process would drop them. flock() covers the whole
// file; nothing else is ever locked in a lock file, so that is the same as
// locking its first byte.
#include "server/platform/upload_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/core/os_fault.h"
#include "server/platform/os_error.h"

namespace lumbra::platform {

// Each call asks os::setFileFault's seam first, as the calls of lib/core/os.h do.
Result<lockFile> openUploadLockFile(const std::string& path) {
  if (int e = os::detail::pathFault("open", path)) return fail(osError("open", path, e));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", path, errno));
  os::detail::notedOpen(fd, path);
  return lockFile{fd};
}

void closeUploadLockFile(lockFile f) {
  if (f < 0) return;
  os::detail::notedClose(static_cast<int>(f));
  ::close(static_cast<int>(f));
}

Result<bool> tryUploadLock(lockFile f, bool exclusive) {
  if (int e = os::detail::fdFault("lock", static_cast<int>(f))) {
    return fail(osError("flock", "fd " + std::to_string(f), e));
  }
  int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(static_cast<int>(f), op) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(osError("flock", "fd " + std::to_string(f), errno));
  }
}

void unlockUploadFile(lockFile f) { (void)::flock(static_cast<int>(f), LOCK_UN); }

Result<bool> sameFileAt(lockFile f, const std::string& path) {
  struct stat held, named;
  if (int e = os::detail::fdFault("fstat", static_cast<int>(f))) {
    return fail(osError("fstat", "fd " + std::to_string(f), e));
  }
  if (int e = os::detail::pathFault("stat", path)) return fail(osError("stat", path, e));
  if (::fstat(static_cast<int>(f), &held) != 0) return fail(osError("fstat", "fd " + std::to_string(f), errno));
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return fail(osError("stat", path, errno));
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

lockFile descriptorLockFile(int fd) { return lockFile{fd}; }

// A whole-file flock is advisory: it keeps no reader or writer out.
Result<bool> tryOwnerLock(lockFile f) { return tryUploadLock(f, true); }

}  // namespace lumbra::platform
