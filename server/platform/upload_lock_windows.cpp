// LockFileEx locks belong to the open handle: a second handle on the same
// file conflicts with the first also inside one process, another process
// conflicts alike, and closing the handle (or the process ending) drops the
// lock. Only the first byte of a lock file is ever locked. Such locks are
// mandatory (they keep other handles from the locked bytes), so the owner's
// mark on a temporary file locks a byte no file ever reaches instead.
#include <io.h>
#include <windows.h>

#include <string>

#include "lib/core/os_fault.h"
#include "server/platform/os_error.h"
#include "server/platform/upload_lock.h"
#include "server/platform/windows_error.h"

namespace lumbra::platform {

namespace {

HANDLE handleOf(lockFile f) { return reinterpret_cast<HANDLE>(f); }

}  // namespace

// Each call asks os::setFileFault's seam first, as the calls of lib/core/os.h
// do: a handle is known by the path it was opened by.
Result<lockFile> openUploadLockFile(const std::string& path) {
  if (int e = os::detail::pathFault("open", path)) return fail(osError("open", path, e));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited by child programs
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open " + path, GetLastError()));
  os::detail::notedHandleOpen(reinterpret_cast<lockFile>(h), path);
  return reinterpret_cast<lockFile>(h);
}

void closeUploadLockFile(lockFile f) {
  if (f == noLockFile) return;
  os::detail::notedHandleClose(f);
  CloseHandle(handleOf(f));
}

Result<bool> tryUploadLock(lockFile f, bool exclusive) {
  // LOCKFILE_FAIL_IMMEDIATELY (1), plus LOCKFILE_EXCLUSIVE_LOCK (2) for an
  // exclusive lock; one byte at offset 0.
  if (int e = os::detail::handleFault("lock", f)) return fail(osError("LockFileEx", "lock file", e));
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

Result<bool> sameFileAt(lockFile f, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION held{}, named{};
  if (int e = os::detail::handleFault("fstat", f)) return fail(osError("stat", "lock file", e));
  if (int e = os::detail::pathFault("stat", path)) return fail(osError("stat", path, e));
  if (!GetFileInformationByHandle(handleOf(f), &held)) return fail(windowsError("stat lock file", GetLastError()));
  // Attributes only: this open neither conflicts with the lock holders'
  // sharing nor keeps the file from being removed.
  HANDLE h = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // Gone, or removed and waiting for its last handle to close.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_ACCESS_DENIED) return false;
    return fail(windowsError("open " + path, e));
  }
  BOOL got = GetFileInformationByHandle(h, &named);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!got) return fail(windowsError("stat " + path, e));
  return held.dwVolumeSerialNumber == named.dwVolumeSerialNumber && held.nFileIndexHigh == named.nFileIndexHigh &&
         held.nFileIndexLow == named.nFileIndexLow;
}

lockFile descriptorLockFile(int fd) { return static_cast<lockFile>(_get_osfhandle(fd)); }

Result<bool> tryOwnerLock(lockFile f) {
  // The last byte below 2^63: beyond any file, and within the offsets every
  // file system and emulation of the lock calls takes.
  if (int e = os::detail::handleFault("lock", f)) return fail(osError("LockFileEx", "lock file", e));
  OVERLAPPED ov{};
  ov.Offset = 0xFFFFFFFE;
  ov.OffsetHigh = 0x7FFFFFFF;
  if (LockFileEx(handleOf(f), 3, 0, 1, 0, &ov)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION) return false;
  return fail(windowsError("LockFileEx", e));
}

}  // namespace lumbra::platform
