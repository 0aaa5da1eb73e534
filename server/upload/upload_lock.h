// Named locks that coordinate the requests touching one upload (parallel
// parts, a completion racing a late part, a cancel, the hourly cleanup, a
// repeated prepare with one idempotency key), inside this process and with
// any other process that opens the same data directory.
//
// A name is an id and a kind ("task", "data", "part:3", "idempotency");
// each has one lock file under <data dir>/tmp/upload-locks, named by the
// SHA-256 hex of id + ":" + kind. Shared holders of one name coexist; an
// exclusive holder excludes every other. Different names never conflict;
// callers that need two take the "task" lock first.
//
// A lock file lives only while the name is in use, so the directory holds
// about as many files as there are locks held. Only a holder of the
// exclusive lock removes it: the last holder to let go (an exclusive one,
// or a shared one that can take the exclusive lock on its way out) and the
// sweep of files that no one holds (removeIdleUploadLocks, for the files of
// processes that ended holding them). A taker that gets the lock of a file
// that is no longer the one at the path, removed while it waited, lets go
// and opens the path again; so two holders never lock different files of
// one name.
//
// Waiting has no queue: every waiter retries on its own 25 ms clock until
// it is granted or its context ends, so a stream of shared holders can keep
// an exclusive waiter out until its context ends. Any number of threads may
// lock at once; one UploadLock belongs to one caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
#include "server/platform/upload_lock.h"

namespace lumbra {

// A held lock: release() (or the destructor, on every other way out)
// removes the lock file when no one else holds it, unlocks and closes it. Movable, not copyable; an empty or
// released one holds nothing.
class UploadLock {
 public:
  UploadLock() = default;
  UploadLock(platform::lockFile f, std::string path, bool exclusive)
      : file_(f), path_(std::move(path)), exclusive_(exclusive) {}
  UploadLock(UploadLock&& other) noexcept
      : file_(std::exchange(other.file_, platform::noLockFile)),
        path_(std::move(other.path_)),
        exclusive_(other.exclusive_) {}
  UploadLock& operator=(UploadLock&& other) noexcept;
  UploadLock(const UploadLock&) = delete;
  UploadLock& operator=(const UploadLock&) = delete;
  ~UploadLock() { release(); }

  void release();
  bool held() const { return file_ != platform::noLockFile; }

 private:
  platform::lockFile file_ = platform::noLockFile;
  std::string path_;
  bool exclusive_ = false;
};

// An upload as its holder has it (Uploads::holdUpload): the "task" lock,
// a second lock when one was asked for, and the files row read once under
// them, so that what the row said then is what the holder acts on. Every
// writer of an upload's status, bytes and storage holds its "task" lock,
// so while the holder keeps the lock exclusively no one changes those; a
// shared holder may see other shared holders store parts beside it. The
// writers without the lock set bookkeeping columns in one guarded UPDATE
// each (a queue's expiry of its files, a download's count and burn mark,
// the time an anonymous declaration holds until).
struct heldUpload {
  UploadLock task;
  UploadLock also;
  fileRecord f;
  std::string declared;  // the checksum its prepare declared (files.source_checksum); "" for none

  // Lets go of the locks; the row stays as it was read.
  void leave() {
    also.release();
    task.release();
  }
};

// Why Uploads::holdUpload holds nothing, beside errNotFound (no row by that
// id): a lock that could not be taken (its wait ended first, or the lock
// file failed), or a row that could not be read. Each wraps its cause.
inline const Error errUploadNotLocked = Error::sentinel("cannot lock the upload");
inline const Error errUploadUnreadable = Error::sentinel("cannot read the upload");

// The answer to a failed holdUpload: errNotFound 404 "Upload task not
// found", errUploadUnreadable the retryable 503 "Cannot read this upload
// session", anything else 503 "Cannot coordinate upload operation"; a 503
// carries the failure as its cause.
Refusal holdRefusal(const Error& err);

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
// Removes the lock files of dataDir that no one holds and that were made
// at least minAge before now (those of ended uploads, of processes that
// ended holding them); a held lock is never touched. Gives the count in
// lockFiles.
leftoverCounts removeIdleUploadLocks(const std::string& dataDir, std::chrono::nanoseconds minAge,
                                     timeutil::Instant now);

Result<UploadLock> lockUploadIn(const http::Context& ctx, const std::string& dataDir, std::string_view id,
                                std::string_view kind, bool exclusive);

}  // namespace lumbra
