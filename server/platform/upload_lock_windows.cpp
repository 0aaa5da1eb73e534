// LockFileEx locks belong to the open handle: a second handle on the same
// file conflicts with the first also inside one process, another process
// conflicts alike, and closing the handle (or the process ending) drops the
// lock. Only the first byte of a lock file is ever locked.
#include <windows.h>

#include <string>

#include "server/platform/upload_lock.h"
#include "server/platform/windows_error.h"

namespace lumbra::platform {

namespace {

HANDLE handleOf(lockFile f) { return reinterpret_cast<HANDLE>(f); }

}  // namespace

Result<lockFile> openUploadLockFile(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited by child programs
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open " + path, GetLastError()));
  return reinterpret_cast<lockFile>(h);
}

void closeUploadLockFile(lockFile f) {
  if (f != noLockFile) CloseHandle(handleOf(f));
}

Result<bool> tryUploadLock(lockFile f, bool exclusive) {
  // LOCKFILE_FAIL_IMMEDIATELY (1), plus LOCKFILE_EXCLUSIVE_LOCK (2) for an
  // exclusive lock; one byte at offset 0.
  DWORD flags = exclusive ? 3 : 1;
  OVERLAPPED ov{};
  if (LockFileEx(handleOf(f), flags, 0, 1, 0, &ov)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION) return false;  // 33: another holder
  return fail(windowsError("LockFileEx", e));
}

void unlockUploadFile(lockFile f) {
  OVERLAPPED ov{};
  (void)UnlockFileEx(handleOf(f), 0, 1, 0, &ov);
}

}  // namespace lumbra::platform
