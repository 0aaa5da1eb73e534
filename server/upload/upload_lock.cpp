#include "server/upload/upload_lock.h"

#include <chrono>
#include <string>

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
    file_ = other.file_;
    other.file_ = platform::noLockFile;
  }
  return *this;
}

void UploadLock::release() {
  if (file_ == platform::noLockFile) return;
  platform::unlockUploadFile(file_);
  platform::closeUploadLockFile(file_);
  file_ = platform::noLockFile;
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
  if (auto r = mkdirAll(uploadLockDir(dataDir), 0750); !r) return fail(r.error());
  auto file = platform::openUploadLockFile(uploadLockPath(dataDir, id, kind));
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
    if (*granted) return UploadLock(*file);
    if (!http::sleepFor(ctx, pollInterval)) {
      platform::closeUploadLockFile(*file);
      return fail(ctx.err());
    }
  }
}

Result<UploadLock> Uploads::lockUpload(const http::Context& ctx, const std::string& id, const std::string& kind,
                                       bool exclusive) {
  return lockUploadIn(ctx, cfg_.DataDir, id, kind, exclusive);
}

}  // namespace lumbra
