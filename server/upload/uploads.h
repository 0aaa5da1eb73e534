// The upload road's answers and the preparation of uploads: the file
// result that every finished upload (and every replay of one) answers
// with, and the checks, part plan and reuse lookup of a prepare. The checks
// (resolveOptions, checkPrepare, planParts) work on their arguments alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/sharing/sharing.h"

namespace lumbra {

struct queueAccess;

// ---- upload states ----
//
// What an answer about an upload gives as its status before the file is
// done (fileStatus::done once it is): bytes still arriving, or all of them
// in and their checksum being verified.
namespace uploadProgress {
inline constexpr std::string_view uploading = "uploading";
inline constexpr std::string_view verifying = "verifying";
}  // namespace uploadProgress

// ---- file result ----
//
// The JSON description of a published file, a map (keys come out sorted).
// fileResultBase is the part that needs nothing but the address, the id and
// the content type; Uploads::fileResult adds the row's optional columns and
// the caller's download facts, and raises the file's "upload-completed"
// share event on the way. Callers may add keys of their own before answering.

// {success, id, url, downloadUrl, playUrl, type} under the public base URL.
json::Value fileResultBase(std::string_view baseURL, std::string_view id, std::string_view contentType);

// The coarse media class of a content type: "image", "video", "audio",
// "document" or "file". Case-sensitive and over the whole text, parameters
// included ("application/pdf; x=y" is a "file").
std::string classifyType(std::string_view contentType);

// JSON null for an empty text, else the text.
json::Value nullStringValue(std::string_view s);
// JSON null for an absent number, else the number.
json::Value nullIntValue(const std::optional<int64_t>& v);

// ---- upload preparation ----
//
// POST /api/upload/prepare opens every upload that is not a quick form
// upload: the body is a prepareRequest, checked step by step by
// checkPrepare, and either answered with an identical published file
// (reuse) or turned into an upload session (files row, its part rows, live
// row and queue item, written in one transaction).

// The body of a prepare. Keys bind to the field names without regard to
// case; unknown keys are ignored.
struct prepareRequest {
  std::string SourceChecksum;
  std::string Filename;
  int64_t Size = 0;
  std::string ContentType;
  std::optional<int64_t> MaxDownloads;
  std::string ExpiresAt;
  bool BurnAfterRead = false;
  int64_t PreferredPartSize = 0;
  std::string Storage;
  std::string Mode;
  bool DeferLength = false;
  std::string Password;
  std::string Queue;
  bool Live = false;
  std::string LiveChecksum;
  bool LiveChecksumDeferred = false;
  std::string ClientEncryption;
};

inline void describe(json::Fields& f, prepareRequest& p) {
  f("SourceChecksum", p.SourceChecksum);
  f("Filename", p.Filename);
  f("Size", p.Size);
  f("ContentType", p.ContentType);
  f("MaxDownloads", p.MaxDownloads);
  f("ExpiresAt", p.ExpiresAt);
  f("BurnAfterRead", p.BurnAfterRead);
  f("PreferredPartSize", p.PreferredPartSize);
  f("Storage", p.Storage);
  f("Mode", p.Mode);
  f("DeferLength", p.DeferLength);
  f("Password", p.Password);
  f("Queue", p.Queue);
  f("Live", p.Live);
  f("LiveChecksum", p.LiveChecksum);
  f("LiveChecksumDeferred", p.LiveChecksumDeferred);
  f("ClientEncryption", p.ClientEncryption);
}

// Without a mode, sizes up to this go up in one PUT; larger ones in parts.
inline constexpr int64_t singleUploadMaxSize = 26214400;
inline constexpr int64_t maxUploadParts = 10000;
inline constexpr int64_t minPartSize = 5242880;            // 5 MiB
inline constexpr int64_t defaultPartSize = 10485760;       // 10 MiB
inline constexpr int64_t partSizeStep = 1048576;           // 1 MiB
inline constexpr int64_t maxPartSize = 5368709120;         // 5 GiB

// The part size of a multipart plan of size bytes: ceil(size/10000), at
// least 10 MiB (whole MiB above that), at most 5 GiB; a preferred size
// between 5 MiB and 5 GiB that is larger wins.
int64_t resolvePartSize(int64_t size, int64_t preferred);

// ceil(size / partSize); 0 for a non-positive part size.
int64_t partCount(int64_t size, int64_t partSize);

// The bytes part n (from 1) of the plan holds; the last one the remainder.
int64_t partExpectedSize(int64_t size, int64_t partSize, int64_t n);

// The download limit and expiry resolved for a new file.
struct effectiveOptionsResult {
  int64_t maxDownloads = 0;
  bool limited = false;
  std::string expiresAt;

  bool operator==(const effectiveOptionsResult&) const = default;
};

// The download limit and expiry of a new file of the sender ("" =
// anonymous) at now: a given limit must be above 0, else "maxDownloads
// must be an integer greater than 0"; anonymous senders get
// anonymousDownloads otherwise; the expiry obeys the policy (policyExpiry).
Result<effectiveOptionsResult> resolveOptions(const std::string& keyID, std::optional<int64_t> maxDownloads,
                                              const std::string& expiresAt, int64_t anonymousDownloads,
                                              const SharingPolicy& policy, timeutil::Instant now);

// What a prepare is checked against besides its body: the caller as
// resolved, the server's settings, the storage profile the body named and
// the moment.
struct prepareContext {
  std::string keyID;                    // "" = anonymous
  const queueAccess* access = nullptr;  // the queue credential's access, if any
  int64_t uploadLimit = 0;              // the caller's byte limit
  int64_t keyUploadLimit = 0;           // a key holder's byte limit, named to anonymous callers
  int64_t anonymousDownloads = 0;
  SharingPolicy policy;
  // The id of the selected profile, or why there is none.
  Result<std::string> storage = std::string();
  const ContentTypeTable* types = nullptr;  // never null
  timeutil::Instant now;
  std::chrono::nanoseconds sessionTTL{0};
};

// A prepare that passed every check: what the reuse or the new session is
// made of.
struct checkedPrepare {
  std::string name;  // trimmed
  std::string contentType;
  std::string mode;          // "single", "multipart" or "sequential"
  int64_t expectedSize = 0;  // -1: the length is deferred
  std::string sourceChecksum;  // canonical; "" when none was given
  std::string liveChecksum;    // canonical; "" when none was given
  effectiveOptionsResult options;
  std::string expiresAt;  // "" for none; capped by the queue's retention
  std::string profile;
  // The session's end: now + the session lifetime to the second, or the
  // file's expiry when that comes first.
  std::chrono::sys_seconds deadline;
  // Whether an identical published file may answer instead of a session:
  // a source checksum and nothing that a reused file could not carry.
  bool reusable = false;

  bool operator==(const checkedPrepare&) const = default;
};

// The checks of a prepare, in the order that decides which refusal a
// request with several faults gets: source checksum, filename, mode,
// deferLength, size, clientEncryption, the caller's size limit, what a
// queue credential excludes, download limit and expiry, the live rules and
// live checksum, the storage profile, the password. All are 400s in the
// errorJSON form, but a bad checksum (bodyFailureRefusal) and the queue's
// (queueRefusal). No I/O: the password is only checked here (hashing it is
// slow on purpose and comes after).
Checked<checkedPrepare> checkPrepare(const prepareRequest& req, const prepareContext& ctx);

// The part plan of a multipart session.
struct partPlan {
  int64_t partSize = 0;
  int64_t parts = 0;

  bool operator==(const partPlan&) const = default;
};

// resolvePartSize and partCount of size bytes; a plan of more than
// maxUploadParts parts is refused (400).
Checked<partPlan> planParts(int64_t size, int64_t preferred);

// The id of a published file that a new prepare may answer with instead of
// a new session: same owner ("" = none), name, type, profile, checksum and
// size, no queue, password, encryption, limit or burn, and an expiry no
// earlier than expiresAt minus 60 seconds (none when expiresAt is empty);
// the latest completed one. Empty when nothing fits.
Result<std::string> reusableUpload(const http::Context& ctx, DB& db, const std::string& keyID,
                                   const std::string& name, const std::string& contentType,
                                   const std::string& profile, const std::string& checksum, int64_t size,
                                   const std::string& expiresAt);

// Undoes the queue reservation of a new file on every way out unless the
// upload went through (keep()). The delete does not depend on the request:
// a client that went away must not leave capacity booked.
class reservationGuard {
 public:
  reservationGuard(DB& db, std::string fileID, bool active) : db_(db), id_(std::move(fileID)), active_(active) {}
  ~reservationGuard() {
    if (active_) bestEffort("release of a queue reservation", db_.exec("DELETE FROM queue_reservations WHERE file_id = ?", id_));
  }
  reservationGuard(const reservationGuard&) = delete;
  reservationGuard& operator=(const reservationGuard&) = delete;
  void keep() { active_ = false; }

 private:
  DB& db_;
  std::string id_;
  bool active_;
};

}  // namespace lumbra
