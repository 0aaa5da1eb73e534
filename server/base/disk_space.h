// Room on the data directory's file system for upload bytes.
//
// The server keeps a reserve of free space (Config::FreeSpaceReserve) that
// new upload bytes may not take: below it an upload is refused before the
// disk is full, so the database can always commit download counts,
// completions and cleanups. A write that hits a full disk all the same
// (another program filled it, a quota) fails with errNoSpace or, in the
// database, sql::errFull; either is answered as storageFullRefusal: a
// retryable 507 that names no path of the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "server/base/jsonapi.h"

namespace lumbra {

// Ok while dir's file system keeps at least `reserve` bytes free after
// `incoming` more; errNoSpace otherwise. A file system whose free space
// cannot be read fails closed: the error of the look (not errNoSpace), so
// the bytes wait for a retry rather than risk the reserve.
Result<void> checkFreeSpace(const std::string& dir, int64_t reserve, int64_t incoming);

// The bytes that dir's file system may still take before its free space
// reaches `reserve` (0 once it has); -1 when its free space cannot be read,
// which is logged (throttled) as a warning naming the error: the bytes
// themselves are then held to the reserve by checkFreeSpace, which fails.
int64_t spaceAboveReserve(const std::string& dir, int64_t reserve);

// The reserve looked at for one body as it arrives: before its first byte,
// for what the body declares (-1: nothing), and again after every few MiB,
// since a body of no declared length (or several at once) can use the
// reserve up on the way. Each look costs one statvfs.
class SpaceWatch {
 public:
  SpaceWatch(std::string dir, int64_t reserve, int64_t declared)
      : dir_(std::move(dir)), reserve_(reserve), declared_(declared) {}
  // Before the first byte.
  Result<void> begin() const { return checkFreeSpace(dir_, reserve_, declared_); }
  // After `total` bytes in all; looks again once every few MiB.
  Result<void> received(int64_t total);

 private:
  std::string dir_;
  int64_t reserve_;
  int64_t declared_;
  int64_t lookedAt_ = 0;
};

// Whether err says that a file or the database found no room.
bool outOfSpace(const Error& err);

// The answer to an upload (or any write) refused for lack of space: a
// retryable 507 INSUFFICIENT_STORAGE with its interval before a retry.
// Without an error it is the room's policy (what a request declares does
// not fit above the reserve); with one it answers that failure (a write
// that found the disk full, a look below the reserve), named as its cause.
Refusal storageFullRefusal();
Refusal storageFullRefusal(const Error& cause);

// The refusal of a failed write: storageFullRefusal when err is a lack of
// space, otherwise the plain refusal of status and message; either names
// err as its cause.
Refusal writeFailureRefusal(const Error& err, ServerStatus status, std::string message);
// Writes writeFailureRefusal(err, status, message).
void answerWriteFailure(http::ResponseWriter& w, const Error& err, ServerStatus status, std::string_view message);

}  // namespace lumbra
