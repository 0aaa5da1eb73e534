#include "server/base/disk_space.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/core/os.h"
#include "lib/log/log.h"
#include "lib/log/throttle.h"
#include "lib/sql/sqlite.h"
#include "server/base/fsutil.h"

namespace lumbra {

Result<void> checkFreeSpace(const std::string& dir, int64_t reserve, int64_t incoming) {
  const int64_t available = os::availableSpace(dir);
  if (available < 0) return fail(osError("free space look of", dir, errno));
  if (available - std::max<int64_t>(incoming, 0) >= reserve) return ok();
  return fail(errNoSpace.withMessage("free space of the data directory is below its reserve"));
}

int64_t spaceAboveReserve(const std::string& dir, int64_t reserve) {
  const int64_t available = os::availableSpace(dir);
  if (available < 0) {
    static log::Throttle lines(log::processLogger());
    const std::string error = osError("free space look of", dir, errno).message();
    lines.note(error, log::Level::Warn, "free space of the data directory unknown", {{"error", error}}, "");
    return -1;
  }
  return std::max<int64_t>(available - reserve, 0);
}

namespace {

// How many body bytes pass between two looks at the reserve.
constexpr int64_t lookEvery = int64_t{8} << 20;

}  // namespace

Result<void> SpaceWatch::received(int64_t total) {
  if (total - lookedAt_ < lookEvery) return ok();
  lookedAt_ = total;
  return checkFreeSpace(dir_, reserve_, declared_ > total ? declared_ - total : 0);
}

bool outOfSpace(const Error& err) { return is(err, errNoSpace) || is(err, sql::errFull); }

// The errorJSON form of 507: code INSUFFICIENT_STORAGE, retryable, with
// its interval before a retry (space comes back only as files expire, are
// deleted or cleaned up, so an immediate retry would find none).
Refusal storageFullRefusal() {
  return Refusal{.status = 507,
                 .message = "Not enough free storage space on the server",
                 .policy = "the free-space reserve of the data directory"};
}

Refusal storageFullRefusal(const Error& cause) {
  Refusal out = storageFullRefusal();
  out.policy.clear();
  out.cause = cause.message();
  return out;
}

Refusal writeFailureRefusal(const Error& err, ServerStatus status, std::string message) {
  if (outOfSpace(err)) return storageFullRefusal(err);
  return Refusal{.status = status, .message = std::move(message), .cause = err.message()};
}

void answerWriteFailure(http::ResponseWriter& w, const Error& err, ServerStatus status, std::string_view message) {
  writeRefusal(w, writeFailureRefusal(err, status, std::string(message)));
}

}  // namespace lumbra
