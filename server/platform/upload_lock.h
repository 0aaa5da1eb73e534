// The operating-system side of the upload locks: opening a lock file and
// locking it, shared or exclusive, without waiting.
//
// A lock belongs to the open file, not to the process: a second open of the
// same lock file conflicts with the first also inside one process, another
// process conflicts alike, and closing the file (or the process ending)
// drops the lock. Each handle is used by one caller at a time; different
// handles may be used from any threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "lib/core/result.h"

namespace lumbra::platform {

// An open lock file (a descriptor here, a file handle on Windows); -1 is none.
using lockFile = std::intptr_t;
inline constexpr lockFile noLockFile = -1;

// Opens the lock file for reading and writing, creating it empty with mode
// 0600 when missing. The handle is not inherited by child programs.
Result<lockFile> openUploadLockFile(const std::string& path);
void closeUploadLockFile(lockFile f);

// One attempt that never waits: true when the lock was taken, false (no
// error) when another holder conflicts; any other failure is the error.
Result<bool> tryUploadLock(lockFile f, bool exclusive);

// Releases the lock taken on f; a failure is ignored, since closing the
// file drops the lock anyway.
void unlockUploadFile(lockFile f);

}  // namespace lumbra::platform
