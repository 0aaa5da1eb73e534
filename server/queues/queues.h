// Private file queues: a named container of files owned by one API key,
// with credentials for producers (upload into it), consumers (list, claim,
// download, acknowledge) and admins (manage it like the owner).
//
// The handlers and gates are members of App (queues.cpp): the queue and
// credential routes registered by App::queueRoutes, the caller resolution
// resolveQueueAccess and the credential lookup queueCredential (which the
// upload configuration and the chat assistant ask too), the upload side
// (uploadQueue, reserveQueue, authorizeQueueUpload, queueUploadGuard) and
// the download gate authorizeQueueDownload. What is declared here needs no
// App.
//
// No lock of this process is held anywhere: every decision that a race
// could break (a claim, a reservation, the per-owner queue limit, the mode
// guard) is one conditional statement on the server's single database
// connection, and the multi-step changes (a queue and its two credentials,
// a credential change and its lease release, a deletion and the expiry of
// the queue's files) are one transaction each. Everything here may run on
// any request thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/sql/sqlite.h"
#include "server/base/jsonapi.h"

namespace lumbra {

// The states of a queue (queues.status): a deleted queue keeps its row.
namespace queueStatus {
inline constexpr std::string_view active = "active";
inline constexpr std::string_view deleted = "deleted";
}  // namespace queueStatus

// One row of queues.
struct queueRecord {
  std::string ID;
  std::string Name;
  std::string Owner;  // id of the API key that owns the queue
  std::string Mode;   // "shared" or "work"
  std::string Status;
  std::string Created;
  int64_t Retention = 0;  // seconds
  int64_t Lease = 0;      // seconds
  int64_t MaxBytes = 0;
};

// A resolved queue credential: the queue, the member id ("owner:" + key id
// for the owning key itself, else the credential's id) and the role
// "admin", "producer" or "consumer".
struct queueAccess {
  queueRecord Q;
  std::string Member;
  std::string Role;
};

// The columns scanQueue reads, in its order, for "SELECT " + queueColumns.
inline constexpr char queueColumns[] =
    "id, name, owner_id, mode, status, created_at, retention, lease_seconds, max_bytes";

// Fills a record from the nine queueColumns starting at column from.
queueRecord scanQueue(const sql::RowReader& row, int from = 0);

// A queue refusal: code "QUEUE_" + the status's name (400, 401, 403, 404,
// 409 or 429), never retryable, with the queue hint and action.
Refusal queueRefusal(int status, std::string_view message);
// Writes the queueRefusal.
void queueError(http::ResponseWriter& w, int status, std::string_view message);

// The file's expiry capped by the queue's retention from now (unchanged
// without a credential); an empty or unparsable expiry becomes the cap.
std::string queueExpiry(const queueAccess* access, const std::string& expiry, timeutil::Instant now);
std::string queueExpiry(const queueAccess* access, const std::string& expiry);

// A retention or lease text in seconds: empty gives def; "Nd" is N days
// (1 to 365); otherwise a duration with units ("90s", "1h30m", "1.5h").
// It must be whole seconds within [least, most].
Result<int64_t> queueDuration(std::string_view text, int64_t def, int64_t least, int64_t most);

// The error identity of a credential that insertQueueKey refuses to issue
// (answered 400 with its message); any other error is the database's.
inline const Error errQueueKeyRefused = Error::sentinel("queue credential refused");

// Issues one credential of the queue inside the caller's transaction: a
// custom text (32 to 256 bytes, no blank, tab, CR or LF) or a generated
// "qk_" text, stored only as its hash. Gives the credential object with
// "id", "name", "role", "key" (the text, shown this once), "keyPrefix"
// and "status".
Result<json::Value> insertQueueKey(sql::Tx& tx, const std::string& queueID, const std::string& name,
                                   const std::string& role, const std::string& custom);

// Whether a queue name is 1 to 64 letters, digits, ".", "_" or "-",
// beginning with a letter or digit.
bool validQueueName(std::string_view name);

// The queues' tables, indexes and triggers (queues_schema.cpp): their part
// of the first schema migration. Two rules of this domain are kept by the
// database itself, so that no writer of files can miss them:
// - queue_release_quota: deleting a files row deletes its queue
//   reservation, so a file that goes gives its bytes back to the queue;
// - queue_jobs_order_insert and queue_jobs_order_follow: every job's
//   file_created_at is its file's created_at, from the job's insertion on
//   and after any change of the file's time; claims walk jobs in that
//   order.
Result<void> createQueuesSchema(sql::Executor& db);

}  // namespace lumbra
