// Private file queues: a named container of files owned by one API key,
// with credentials for producers (upload into it), consumers (list, claim,
// download, acknowledge) and admins (manage it like the owner).
//
// Queues holds the configuration (the server's queue limits), the
// database and the one lookup it asks of the keys' domain (whose API key a
// request carries). It registers the queue and credential routes
// (/api/queues...) and offers the other domains the queue's gates: the
// caller resolution resolveQueueAccess (a queue by id or name) and
// fileQueueAccess (a file's own queue, by its id only), the credential
// lookup queueCredential (which the upload configuration and the chat
// assistant ask too), the upload side (uploadQueue, reserveQueue and the
// session gate authorizeQueueUpload) and the download gate
// authorizeQueueDownload. The records and helpers declared outside the
// class need no Queues.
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
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/sql/sqlite.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/base/routes.h"

namespace lumbra {

// The states of a queue (queues.status): a deleted queue keeps its row.
namespace queueStatus {
inline constexpr std::string_view active = "active";
inline constexpr std::string_view deleted = "deleted";
}  // namespace queueStatus

// The states of a job of a work queue (queue_jobs.state): a ready job may
// be claimed; a leased one belongs to its claimer until its lease ends
// (then it counts as ready again); an acked one is done with. They are
// also the states a queue's file listing shows and filters by, where a
// file of a shared queue is ready or acked for each member on its own.
// The claim's and the listing's statements, and the schema's default,
// spell them in their SQL text.
namespace queueJobState {
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view leased = "leased";
inline constexpr std::string_view acked = "acked";
}  // namespace queueJobState

// The modes of a queue (queues.mode): in a shared queue every consumer
// sees every file and acknowledges it for itself; in a work queue each file
// is one job, claimed and leased by one consumer at a time. The listing's
// statement spells shared in its SQL text.
namespace queueMode {
inline constexpr std::string_view shared = "shared";
inline constexpr std::string_view work = "work";
}  // namespace queueMode

// The roles of a queue credential (queue_keys.role), and the role the
// owning API key acts in: a producer uploads into the queue, a consumer
// lists, claims, downloads and acknowledges, an admin manages the queue
// like its owner.
namespace queueRole {
inline constexpr std::string_view admin = "admin";
inline constexpr std::string_view producer = "producer";
inline constexpr std::string_view consumer = "consumer";
}  // namespace queueRole

// One row of queues.
struct queueRecord {
  std::string ID;
  std::string Name;
  std::string Owner;  // id of the API key that owns the queue
  std::string Mode;   // a queueMode
  std::string Status;
  std::string Created;
  int64_t Retention = 0;  // seconds
  int64_t Lease = 0;      // seconds
  int64_t MaxBytes = 0;
};

// A resolved queue credential: the queue, the member id ("owner:" + key id
// for the owning key itself, else the credential's id) and its queueRole.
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
Refusal queueRefusal(ClientStatus status, std::string_view message);
// Writes the queueRefusal.
void queueError(http::ResponseWriter& w, ClientStatus status, std::string_view message);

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

class Queues {
 public:
  // What Queues asks of the keys' domain about a request's caller.
  struct Needs {
    // (API key id, ok) of the request's X-API-Key: "" and ok for no key,
    // not ok for any key that is not an active API key.
    // An active key is marked used (Accounts::useKey): a lookup that writes.
    std::function<KeyUse(http::Request&)> useKey;
  };

  // cfg and db outlive the Queues.
  Queues(const Config& cfg, DB& db, Needs needs) : cfg_(cfg), db_(db), needs_(std::move(needs)) {}
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  // The queue records, their credentials, files, claims and leases.
  void routes(Routes& routes);

  // Resolves the request's X-API-Key against the queue named by ref: the
  // queue with that id, else the caller's queue of that name. A ref that is
  // some queue's id names that queue only, so no queue's name can stand for
  // another queue's id. Empty: the refusal has been answered.
  [[nodiscard]] std::optional<queueAccess> resolveQueueAccess(http::ResponseWriter& w, http::Request& r,
                                                              const std::string& ref);
  // The same for a file's own queue: queueID is matched as an id only,
  // never as a name. Empty: the refusal has been answered.
  [[nodiscard]] std::optional<queueAccess> fileQueueAccess(http::ResponseWriter& w, http::Request& r,
                                                           const std::string& queueID);
  // The queue credential key (as given, not hashed) with its queue, when the
  // credential, the queue and the API key owning the queue are all active;
  // none for any other key; the failure when the database cannot answer.
  Result<std::optional<queueAccess>> queueCredential(const std::string& key);
  // The uploader of a prepare or quick upload: its API key id, and its
  // queue when ref names one (the credential's role must let it produce).
  // Empty: the refusal has been answered.
  struct UploadQueueResult {
    std::string keyID;
    std::optional<queueAccess> access;
  };
  [[nodiscard]] std::optional<UploadQueueResult> uploadQueue(http::ResponseWriter& w, http::Request& r,
                                                             const std::string& ref);
  // Reserves size bytes of the queue's capacity for a new file (nothing to
  // do without a queue). False: the refusal has been answered.
  [[nodiscard]] bool reserveQueue(http::ResponseWriter& w, http::Request& r, const queueAccess* access,
                                  const std::string& fileID, int64_t size);
  // The gate of a queued file's upload session (readOnly: the routes that
  // only look), held against the file's own queue; any other file passes.
  // The session's handler asks it of the row it has just read. False:
  // answered.
  [[nodiscard]] bool authorizeQueueUpload(http::ResponseWriter& w, http::Request& r, bool readOnly,
                                          const fileRecord& f);
  // The download rule of a file of a private queue; answers its refusals.
  [[nodiscard]] bool authorizeQueueDownload(http::ResponseWriter& w, http::Request& r, const fileRecord& f);

 private:
  // resolveQueueAccess, and with byIDOnly fileQueueAccess.
  [[nodiscard]] std::optional<queueAccess> queueAccessOf(http::ResponseWriter& w, http::Request& r,
                                                         const std::string& ref, bool byIDOnly);
  // The caller of a queue route: resolved against the path's queue and
  // held to the route's roles. Empty: refused and answered.
  [[nodiscard]] std::optional<queueAccess> queueCaller(http::ResponseWriter& w, http::Request& r,
                                                       std::initializer_list<std::string_view> roles);

  // Queue records and credentials: POST and GET /api/queues, GET, PATCH
  // and DELETE /api/queues/{queue}, GET and POST .../keys, PATCH and
  // DELETE .../keys/{key}.
  void createQueue(http::ResponseWriter& w, http::Request& r);
  void listQueues(http::ResponseWriter& w, http::Request& r);
  void queueInfo(http::ResponseWriter& w, http::Request& r);
  void updateQueue(http::ResponseWriter& w, http::Request& r);
  void deleteQueue(http::ResponseWriter& w, http::Request& r);
  void queueKeys(http::ResponseWriter& w, http::Request& r);
  void changeQueueKey(http::ResponseWriter& w, http::Request& r);
  // Queue files, claims and leases: GET .../files, DELETE .../files/{id},
  // POST .../claim, POST .../files/{id}/ack, .../renew and .../release (a
  // route each; the action is the last segment).
  void queueFiles(http::ResponseWriter& w, http::Request& r);
  void deleteQueueFile(http::ResponseWriter& w, http::Request& r);
  void claimQueue(http::ResponseWriter& w, http::Request& r);
  void queueAction(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
  DB& db_;
  Needs needs_;
};

}  // namespace lumbra
