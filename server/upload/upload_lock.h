// Named locks that coordinate the requests touching one upload (parallel
// parts, a completion racing a late part, a cancel, the hourly cleanup, a
// repeated prepare with one idempotency key), inside this process and with
// any other process that opens the same data directory.
//
// A name is an id and a kind ("task", "data", "part:3", "idempotency");
// each has one lock file under <data dir>/tmp/upload-locks, named by the
// SHA-256 hex of id + ":" + kind and never removed. Shared holders of one
// name coexist; an exclusive holder excludes every other. Different names
// never conflict; callers that need two take the "task" lock first.
//
// Waiting has no queue: every waiter retries on its own 25 ms clock until
// it is granted or its context ends, so a stream of shared holders can keep
// an exclusive waiter out until its context ends. Any number of threads may
// lock at once; one UploadLock belongs to one caller.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "server/platform/upload_lock.h"

namespace lumbra {

// A held lock: release() (or the destructor, on every other way out)
// unlocks and closes the lock file. Movable, not copyable; an empty or
// released one holds nothing.
class UploadLock {
 public:
  UploadLock() = default;
  explicit UploadLock(platform::lockFile f) : file_(f) {}
  UploadLock(UploadLock&& other) noexcept : file_(other.file_) { other.file_ = platform::noLockFile; }
  UploadLock& operator=(UploadLock&& other) noexcept;
  UploadLock(const UploadLock&) = delete;
  UploadLock& operator=(const UploadLock&) = delete;
  ~UploadLock() { release(); }

  void release();
  bool held() const { return file_ != platform::noLockFile; }

 private:
  platform::lockFile file_ = platform::noLockFile;
};

// <dataDir>/tmp/upload-locks
std::string uploadLockDir(const std::string& dataDir);
// The lock file of one name: hashString(id + ":" + kind) + ".lock" in the
// lock directory.
std::string uploadLockPath(const std::string& dataDir, std::string_view id, std::string_view kind);

// What Uploads::lockUpload does, for a data directory given directly:
// waits for the lock until it is granted or ctx ends. On failure nothing is
// held; the error is ctx's error when ctx ended first ("context canceled",
// "context deadline exceeded"), else the failure of the directory, the
// file or the lock call.
Result<UploadLock> lockUploadIn(const http::Context& ctx, const std::string& dataDir, std::string_view id,
                                std::string_view kind, bool exclusive);

}  // namespace lumbra
