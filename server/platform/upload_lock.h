// The operating-system side of the upload locks: opening a lock file and
// locking it, shared or exclusive, without waiting; telling whether a path
// still names an open file; and the owner's mark on a temporary file.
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

// Whether path names the very file f is open on: false when the path is gone
// or names another file (the name was removed, and maybe made anew, since f
// was opened). A lock file is removed only by a holder of its exclusive
// lock, so a lock taken on a file that is no longer at its path guards
// nothing: the taker lets it go and opens the path again.
Result<bool> sameFileAt(lockFile f, const std::string& path);

// The handle under a descriptor of lib/core/os.h, for the calls here; it
// stays the descriptor's and is closed with it.
lockFile descriptorLockFile(int fd);

// The owner's mark on a temporary file: one attempt at an exclusive lock
// that never waits, held until the file is closed. The writer takes it at
// creation; a sweeper that can take it knows no live writer, of any
// process, has the file. It never stands in the way of reading or writing
// the file's bytes (on Windows it locks a byte far past any end of file).
// A file carries either this mark or upload locks, never both.
Result<bool> tryOwnerLock(lockFile f);

}  // namespace lumbra::platform
