#include "server/upload/upload_lock.h"

#include <chrono>
#include <string>

#include "lib/core/os.h"
#include "lib/http/context.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/upload/upload_domain.h"

namespace lumbra {

namespace {

// Bounds the delay between a release and the next waiter's grant.
constexpr std::chrono::milliseconds pollInterval{25};

}  // namespace

UploadLock& UploadLock::operator=(UploadLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::exchange(other.file_, platform::noLockFile);
    path_ = std::move(other.path_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void UploadLock::release() {
  if (file_ == platform::noLockFile) return;
  // The file goes while its remover holds the exclusive lock. A shared
  // holder lets go first and tries for it: granted, it was the last one.
  bool alone = exclusive_;
  if (!alone) {
    platform::unlockUploadFile(file_);
    auto granted = platform::tryUploadLock(file_, true);
    alone = granted && *granted;
  }
  if (alone) {
    auto same = platform::sameFileAt(file_, path_);
    if (same && *same) (void)os::unlink(path_);
  }
  platform::unlockUploadFile(file_);
  platform::closeUploadLockFile(file_);
  file_ = platform::noLockFile;
  path_.clear();
}

Refusal holdRefusal(const Error& err) {
  if (is(err, errNotFound)) return Refusal{.status = 404, .message = "Upload task not found"};
  const std::string_view message =
      is(err, errUploadUnreadable) ? "Cannot read this upload session" : "Cannot coordinate upload operation";
  return Refusal{.status = 503, .message = std::string(message), .cause = err.message()};
}

std::string uploadLockDir(const std::string& dataDir) { return joinPath(joinPath(dataDir, "tmp"), "upload-locks"); }

std::string uploadLockPath(const std::string& dataDir, std::string_view id, std::string_view kind) {
  std::string name(id);
  name += ':';
  name += kind;
  return joinPath(uploadLockDir(dataDir), hashString(name) + ".lock");
}

Result<UploadLock> lockUploadIn(const http::Context& ctx, const std::string& dataDir, std::string_view id,
                                std::string_view kind, bool exclusive) {
  // Made at every call, so that locking still works when tmp was removed
  // while the server ran.
  if (auto r = mkdirAll(uploadLockDir(dataDir), 0700); !r) return fail(r.error());
  const std::string path = uploadLockPath(dataDir, id, kind);
  // One round per file of the name: a file removed by the holder that let
  // go is left, and the path opened again.
  for (;;) {
    auto file = platform::openUploadLockFile(path);
    if (!file) return fail(file.error());
    for (;;) {
      if (ctx.done()) {
        platform::closeUploadLockFile(*file);
        return fail(ctx.err());
      }
      auto granted = platform::tryUploadLock(*file, exclusive);
      if (!granted) {
        platform::closeUploadLockFile(*file);
        return fail(granted.error());
      }
      if (*granted) break;
      if (!http::sleepFor(ctx, pollInterval)) {
        platform::closeUploadLockFile(*file);
        return fail(ctx.err());
      }
    }
    auto same = platform::sameFileAt(*file, path);
    if (same && *same) return UploadLock(*file, path, exclusive);
    platform::unlockUploadFile(*file);
    platform::closeUploadLockFile(*file);
    if (!same) return fail(same.error());
  }
}

leftoverCounts removeIdleUploadLocks(const std::string& dataDir, std::chrono::nanoseconds minAge,
                                     timeutil::Instant now) {
  leftoverCounts swept =
      removeUnownedFiles(uploadLockDir(dataDir), "", ".lock", leftoverMark::uploadLock, minAge, now);
  return leftoverCounts{.lockFiles = swept.files};
}

Result<UploadLock> Uploads::lockUpload(const http::Context& ctx, const std::string& id, const std::string& kind,
                                       bool exclusive) {
  return lockUploadIn(ctx, cfg_.DataDir, id, kind, exclusive);
}

}  // namespace lumbra
