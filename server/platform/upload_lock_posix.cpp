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

#include "server/platform/os_error.h"

namespace lumbra::platform {

Result<lockFile> openUploadLockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", path, errno));
  return lockFile{fd};
}

void closeUploadLockFile(lockFile f) {
  if (f >= 0) ::close(static_cast<int>(f));
}

Result<bool> tryUploadLock(lockFile f, bool exclusive) {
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
