/*
 * Serves file queues over HTTP: managing them and their credentials, handing out their files, and
 * gating uploads and downloads. Handlers for an existing queue resolve the caller through
 * queueCaller, which turns the X-API-Key header into a queueAccess of queue, member and role; an
 * empty result means the answer is already written and the handler just returns. In a shared queue
 * each member acknowledges a file for itself, while in a work queue a job goes from ready to
 * leased to acked under a receipt that claimQueue hands out. Races are settled inside conditional
 * statements, whose changed-row count tells the handler whether the condition held.
 */
#include "server/queues/queues.h"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/core/ascii.h"
#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/config.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/plain_error.h"
#include "server/base/public_url.h"
#include "server/base/refusal.h"

namespace lumbra {

namespace {

// Retention and lease bounds are in seconds: retention is 7 days by default, from 1 minute to 365
// days; a lease is 30 minutes by default, from 10 seconds to 24 hours. The refusal texts in
// createQueue spell out the same bounds, so change them together.
constexpr int64_t defaultRetention = 604800;
constexpr int64_t leastRetention = 60;
constexpr int64_t mostRetention = 31536000;
constexpr int64_t defaultLease = 1800;
constexpr int64_t leastLease = 10;
constexpr int64_t mostLease = 86400;
// Disabled credentials count too, since insertQueueKey counts the rows of a queue whatever their
// status.
constexpr int64_t maxKeysPerQueue = 100;
// How much of a credential is stored in the clear, so that its owner can recognize it in a
// listing. For a generated one that includes the three characters "qk_".
constexpr size_t shownKeyPrefix = 12;

// ---- request bodies ----

struct queueKeyInput {
  std::string Name;
  std::string Role;
  // Empty asks for a generated credential; otherwise the caller's own text, which must pass
  // validCustomCredential.
  std::string Key;
};

void describe(json::Fields& f, queueKeyInput& k) {
  f("Name", k.Name);
  f("Role", k.Role);
  f("Key", k.Key);
}

struct createQueueRequest {
  std::string Name;
  std::string Mode;
  // Retention and Lease are texts such as "7d", read by queueDuration; empty takes the default.
  std::string Retention;
  std::string Lease;
  // In bytes; 0, also when the member is left out, means the server's full capacity for a queue.
  int64_t MaxBytes = 0;
  // The Role inside Producer and Consumer is not used: createQueue gives each credential the role
  // of its place in the request.
  queueKeyInput Producer;
  queueKeyInput Consumer;
};

void describe(json::Fields& f, createQueueRequest& q) {
  f("Name", q.Name);
  f("Mode", q.Mode);
  f("Retention", q.Retention);
  f("Lease", q.Lease);
  f("MaxBytes", q.MaxBytes);
  f("Producer", q.Producer);
  f("Consumer", q.Consumer);
}

// An empty member keeps the queue's present value. Name and capacity are missing here because
// updateQueue refuses a body that names them before it decodes this struct.
struct updateQueueRequest {
  std::string Mode;
  std::string Retention;
  std::string Lease;
};

void describe(json::Fields& f, updateQueueRequest& q) {
  f("Mode", q.Mode);
  f("Retention", q.Retention);
  f("Lease", q.Lease);
}

// Rotate wins when both members are sent: Status is then neither checked nor applied.
struct changeKeyRequest {
  bool Rotate = false;
  std::string Status;
};

void describe(json::Fields& f, changeKeyRequest& c) {
  f("Rotate", c.Rotate);
  f("Status", c.Status);
}

struct claimRequest {
  // Empty claims the oldest available file; otherwise just the named one.
  std::string FileID;
};

void describe(json::Fields& f, claimRequest& c) { f("FileID", c.FileID); }

struct actionRequest {
  // Needed in work queues, where it proves the lease; an acknowledgement in a shared queue does
  // not look at it.
  std::string Receipt;
};

void describe(json::Fields& f, actionRequest& a) { f("Receipt", a.Receipt); }

// ---- answers ----

json::Value queueSummary(const queueRecord& q) {
  return json::Value{{"id", q.ID},
                     {"name", q.Name},
                     {"mode", q.Mode},
                     {"retentionSeconds", q.Retention},
                     {"leaseSeconds", q.Lease},
                     {"maxBytes", q.MaxBytes}};
}

json::Value queueListing(const queueRecord& q) {
  json::Value o = queueSummary(q);
  o["status"] = q.Status;
  o["createdAt"] = q.Created;
  return o;
}

json::Value nullable(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// A credential text chosen by its issuer: 32 to 256 bytes, none of them
// blank, tab, carriage return or line feed.
bool validCustomCredential(std::string_view text) {
  if (text.size() < 32 || text.size() > 256) return false;
  return text.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::string generatedCredential() { return "qk_" + randomString(32); }

// The server's capacity of one queue; 100 GiB when not configured.
int64_t serverQueueCapacity(const Config& cfg) { return cfg.QueueMaxBytes > 0 ? cfg.QueueMaxBytes : int64_t{100} << 30; }

// Counts active queues, so deleting one makes room for another; a limit of zero or less in the
// configuration means 20.
int64_t ownerQueueLimit(const Config& cfg) { return cfg.MaxQueuesPerOwner > 0 ? cfg.MaxQueuesPerOwner : 20; }

// The text of a file's expiry compared with now as stored texts compare:
// unset or empty never expires.
constexpr char unexpiredFile[] = "(f.expires_at IS NULL OR f.expires_at = '' OR f.expires_at > ?)";

// Gives leased jobs back to their queue (the ready state is the first
// parameter); the caller's WHERE picks which.
constexpr char returnLeasedJobs[] =
    "UPDATE queue_jobs SET state = ?, lease_owner = NULL, receipt_hash = NULL, lease_until = NULL WHERE ";

}  // namespace

// ---- helpers without Queues ----

queueRecord scanQueue(const sql::RowReader& row, int from) {
  // Reads nine columns starting at from, so a SELECT must give them in exactly this order.
  // queueCredential passes 2 because its own first two columns are the key's id and role.
  queueRecord q;
  q.ID = row.text(from);
  q.Name = row.text(from + 1);
  q.Owner = row.text(from + 2);
  q.Mode = row.text(from + 3);
  q.Status = row.text(from + 4);
  q.Created = row.text(from + 5);
  q.Retention = row.int64(from + 6);
  q.Lease = row.int64(from + 7);
  q.MaxBytes = row.int64(from + 8);
  return q;
}

// Builds the refusal shared by the queue routes. The status picks the machine-readable code: 409
// gives QUEUE_CONFLICT, and a status without a case, such as 400, gives QUEUE_INVALID_REQUEST.
Refusal queueRefusal(ClientStatus status, std::string_view message) {
  const char* name = "INVALID_REQUEST";
  switch (status.code()) {
    case 401: name = "UNAUTHORIZED"; break;
    case 403: name = "FORBIDDEN"; break;
    case 404: name = "NOT_FOUND"; break;
    case 409: name = "CONFLICT"; break;
    case 429: name = "QUOTA_EXCEEDED"; break;
    default: break;
  }
  return Refusal{.status = status,
                 .message = std::string(message),
                 .code = std::string("QUEUE_") + name,
                 .retryable = false,
                 .hint = "Check queue, role, credential and lease receipt.",
                 .action = "inspect_queue"};
}

void queueError(http::ResponseWriter& w, ClientStatus status, std::string_view message) {
  writeRefusal(w, queueRefusal(status, message));
}

// Caps a file's expiry at the queue's retention, counted from now. With a retention of 3600 at
// 12:00, an expiry of 12:30 stays as it is, while 15:00 or a text that does not parse becomes
// 13:00. Without a queue the expiry passes through untouched, so a queue file gets an end even
// when none was asked for.
std::string queueExpiry(const queueAccess* access, const std::string& expiry, timeutil::Instant now) {
  if (!access) return expiry;
  auto limit = now + std::chrono::seconds(access->Q.Retention);
  if (auto t = timeutil::parseRFC3339(expiry); t && *t < limit) return expiry;
  return timeutil::formatRFC3339(limit);
}

std::string queueExpiry(const queueAccess* access, const std::string& expiry) {
  return queueExpiry(access, expiry, timeutil::now());
}

// Turns a duration text into seconds. Empty text returns def without a range check, which lets
// updateQueue pass the stored value as the default. "2d" gives 172800, which is accepted as a
// retention but refused as a lease, whose most is 86400.
Result<int64_t> queueDuration(std::string_view text, int64_t def, int64_t least, int64_t most) {
  if (text.empty()) return def;
  int64_t seconds = 0;
  if (text.back() == 'd') {
    std::string_view count = text.substr(0, text.size() - 1);
    // Days are handled here, with digits alone allowed, so "-1d" and "1.5d" are refused. The limit
    // of three digits also keeps stoll from throwing on a number too large for it.
    if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail("invalid duration");
    }
    const int64_t days = std::stoll(std::string(count));
    if (days < 1 || days > 365) return fail("invalid duration");
    seconds = days * 86400;
  } else {
    // A bare number is refused: only "0" would pass the duration parser
    // without a unit, and a queue duration always names one.
    if (text.find_first_not_of("+-0123456789.") == std::string_view::npos) return fail("invalid duration");
    auto d = parseDuration(text);
    if (!d) return fail("invalid duration");
    // The parsed count is in nanoseconds, and the queue stores whole seconds. A count of
    // 1500000000 leaves a remainder of 500000000 and is refused rather than rounded.
    if (d->count() % 1000000000 != 0) return fail("duration is outside allowed limits");
    seconds = d->count() / 1000000000;
  }
  if (seconds < least || seconds > most) return fail("duration is outside allowed limits");
  return seconds;
}

// The first character must be a letter or digit, so "." and "-x" are no names. The ranges are
// ASCII, which refuses the bytes of any other letter in UTF-8. Slashes are refused as well, so a
// name fits into one path segment of the routes.
bool validQueueName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Checks and stores one credential inside the caller's transaction. Failures come in two kinds
// that callers must keep apart: errQueueKeyRefused carries a text meant for the client and becomes
// a 400, while other errors come from the database and become a 503. The returned value holds the
// credential's full text; the table gets just its hash and a short prefix, so the text cannot be
// read back later.
Result<json::Value> insertQueueKey(sql::Tx& tx, const std::string& queueID, const std::string& name,
                                   const std::string& role, const std::string& custom) {
  auto refuse = [](std::string why) { return fail(errQueueKeyRefused.withMessage(std::move(why))); };
  if (role != queueRole::producer && role != queueRole::consumer && role != queueRole::admin) {
    return refuse("role must be producer, consumer or admin");
  }
  // An unnamed credential is labelled with its role, for example "consumer". The label, not the
  // raw name, is what gets checked and stored.
  const std::string label = name.empty() ? role : name;
  if (!validFilename(label)) return refuse("invalid credential name");
  if (!custom.empty() && !validCustomCredential(custom)) {
    return refuse("custom credentials must contain 32 to 256 bytes without whitespace");
  }
  const std::string text = custom.empty() ? generatedCredential() : custom;
  const std::string hash = hashString(text);
  // A queue credential that is also an API key would resolve as the key
  // (the owner path wins), never as the credential.
  auto clash = tx.queryRow("SELECT 1 FROM api_keys WHERE key_hash = ?", hash);
  if (!clash) return fail(clash.error());
  if (*clash) return refuse("cannot reuse a system API key as a queue credential");
  // Disabling a key does not lower this count, because its row stays. That is why the refusal
  // suggests rotating a key instead of adding one.
  auto count = tx.queryRow("SELECT COUNT(*) FROM queue_keys WHERE queue_id = ?", queueID);
  if (!count) return fail(count.error());
  if (*count && (*count)->int64(0) >= maxKeysPerQueue) {
    return refuse("queue credential limit is 100; rotate an existing key");
  }
  const std::string id = "qkey_" + newID(16);
  const std::string prefix = text.substr(0, shownKeyPrefix);
  auto inserted = tx.exec(
      "INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'active', ?)",
      id, queueID, label, role, hash, prefix, isoNow());
  if (!inserted) return refuse("credential already exists or cannot be stored");
  return json::Value{{"id", id}, {"name", label}, {"role", role}, {"key", text}, {"keyPrefix", prefix},
                     {"status", keyStatus::active}};
}

// ---- routes ----

void Queues::routes(Routes& routes) {
  // The keys routes share handlers: queueKeys tells GET from POST, and changeQueueKey tells DELETE
  // from PATCH, by the request's method. The names in braces are the ones the handlers pass to
  // pathValue, so both sides must change together.
  routes.handle("POST /api/queues", *this, &Queues::createQueue);
  routes.handle("GET /api/queues", *this, &Queues::listQueues);
  routes.handle("GET /api/queues/{queue}", *this, &Queues::queueInfo);
  routes.handle("PATCH /api/queues/{queue}", *this, &Queues::updateQueue);
  routes.handle("DELETE /api/queues/{queue}", *this, &Queues::deleteQueue);
  routes.handle("GET /api/queues/{queue}/keys", *this, &Queues::queueKeys);
  routes.handle("POST /api/queues/{queue}/keys", *this, &Queues::queueKeys);
  routes.handle("PATCH /api/queues/{queue}/keys/{key}", *this, &Queues::changeQueueKey);
  routes.handle("DELETE /api/queues/{queue}/keys/{key}", *this, &Queues::changeQueueKey);
  routes.handle("GET /api/queues/{queue}/files", *this, &Queues::queueFiles);
  routes.handle("DELETE /api/queues/{queue}/files/{id}", *this, &Queues::deleteQueueFile);
  routes.handle("POST /api/queues/{queue}/claim", *this, &Queues::claimQueue);
  // One route per action, so the front's method table knows exactly these.
  for (std::string_view action : {"ack", "renew", "release"}) {
    routes.handle("POST /api/queues/{queue}/files/{id}/" + std::string(action), *this, &Queues::queueAction);
  }
}

// ---- caller resolution ----

std::optional<queueAccess> Queues::resolveQueueAccess(http::ResponseWriter& w, http::Request& r,
                                                       const std::string& ref) {
  // The reference comes from the client here, so it may be a queue's id or its name.
  return queueAccessOf(w, r, ref, false);
}

std::optional<queueAccess> Queues::fileQueueAccess(http::ResponseWriter& w, http::Request& r,
                                                    const std::string& queueID) {
  // The reference is the queue id stored with a file, so it must match as an id. Allowing names
  // would let a queue that is merely named like that id answer for the file.
  return queueAccessOf(w, r, queueID, true);
}

// Resolves the caller in two steps: the key is first tried as an API key, whose owner acts as
// admin on its queues, and then as a queue credential, which is bound to one queue and one role.
// Each empty return has written its answer first, so callers must not write another.
std::optional<queueAccess> Queues::queueAccessOf(http::ResponseWriter& w, http::Request& r, const std::string& ref,
                                                 bool byIDOnly) {
  std::string key(trimSpace(r.header.get("X-API-Key")));
  if (key.empty()) {
    queueError(w, 401, "A queue credential or owning API key is required");
    return std::nullopt;
  }
  // An error here is a refusal and ends the request. A key that is merely unknown comes back as a
  // pair without ok and goes on to the credential check below.
  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return std::nullopt;
  }
  if (auto [keyID, ok] = *use; ok && !keyID.empty()) {
    // An owner reaches only its own queues. Names are the owner's own, so
    // one may have the form of any queue's id; a ref that is some queue's
    // id (of any owner, deleted ones too) names that queue alone.
    auto row = byIDOnly ? db_.queryRow(std::string("SELECT ") + queueColumns +
                                           " FROM queues WHERE owner_id = ? AND status = 'active' AND id = ?",
                                       keyID, ref)
                        : db_.queryRow(std::string("SELECT ") + queueColumns +
                                           " FROM queues WHERE owner_id = ? AND status = 'active' AND (id = ? OR "
                                           "(name = ? AND NOT EXISTS (SELECT 1 FROM queues named WHERE named.id = ?)))",
                                       keyID, ref, ref, ref);
    if (!row) {
      errorJSON(w, 503, "Cannot resolve queue", row.error());
      return std::nullopt;
    }
    // A queue of another owner gets the same 404 as one that does not exist, so the answer does
    // not reveal which ids are taken.
    if (!*row) {
      queueError(w, 404, "Queue not found for this owner");
      return std::nullopt;
    }
    // The owner acts under the member id "owner:" plus its key id. Queue credentials have ids
    // starting with "qkey_", so leases and acknowledgements of the two kinds cannot be mixed up.
    return queueAccess{scanQueue(**row, 0), "owner:" + keyID, std::string(queueRole::admin)};
  }
  auto credential = queueCredential(key);
  if (!credential) {
    errorJSON(w, 503, "Cannot check the queue credential", credential.error());
    return std::nullopt;
  }
  auto& access = *credential;
  if (!access) {
    queueError(w, 401, "Invalid or revoked queue credential");
    return std::nullopt;
  }
  if (access->Q.ID == ref) return access;
  // The same rule as for owners: a name counts only when no queue has it as its id. Otherwise a
  // credential could be used under a reference that names a different queue.
  if (!byIDOnly && access->Q.Name == ref) {
    auto named = db_.queryRow("SELECT 1 FROM queues WHERE id = ?", ref);
    if (!named) {
      errorJSON(w, 503, "Cannot resolve queue", named.error());
      return std::nullopt;
    }
    if (!*named) return access;
  }
  queueError(w, 403, "Credential belongs to another queue");
  return std::nullopt;
}

// Looks the credential up by its hash. The joins make it stop working as soon as the key is
// disabled, the queue deleted or the owner's API key no longer active, without its own row being
// touched. An empty optional means no such credential; an error means that the lookup itself
// failed.
Result<std::optional<queueAccess>> Queues::queueCredential(const std::string& key) {
  auto row = db_.queryRow(
      "SELECT k.id, k.role, q.id, q.name, q.owner_id, q.mode, q.status, q.created_at, q.retention, q.lease_seconds, "
      "q.max_bytes FROM queue_keys k JOIN queues q ON q.id = k.queue_id JOIN api_keys a ON a.id = q.owner_id "
      "WHERE k.key_hash = ? AND k.status = 'active' AND q.status = 'active' AND a.status = 'active'",
      hashString(key));
  if (!row) return fail(row.error());
  if (!*row) return std::optional<queueAccess>();
  return std::optional<queueAccess>(queueAccess{scanQueue(**row, 2), (*row)->text(0), (*row)->text(1)});
}

// Resolves the caller for the queue in the path and lets it through when its role is among roles.
// Admin gets no special treatment here, so a handler open to owners must list it.
std::optional<queueAccess> Queues::queueCaller(http::ResponseWriter& w, http::Request& r,
                                               std::initializer_list<std::string_view> roles) {
  auto access = resolveQueueAccess(w, r, r.pathValue("queue"));
  if (!access) return std::nullopt;
  for (std::string_view role : roles) {
    if (access->Role == role) return access;
  }
  queueError(w, 403, "Queue credential does not permit this operation");
  return std::nullopt;
}

// ---- queue records ----

void Queues::createQueue(http::ResponseWriter& w, http::Request& r) {
  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return;
  }
  auto [ownerID, keyOK] = *use;
  // Creating takes a real owner: a queue credential does not pass as an API key, and an empty
  // owner id would leave the queue without anyone to administer it.
  if (!keyOK || ownerID.empty()) {
    queueError(w, 401, "A system API key is required to create a queue");
    return;
  }
  createQueueRequest req;
  if (!decodeJSON(w, r, req)) return;
  if (!validQueueName(req.Name)) {
    queueError(w, 400, "Queue name must contain 1-64 letters, digits, dot, underscore or hyphen");
    return;
  }
  const std::string mode = req.Mode.empty() ? std::string(queueMode::shared) : req.Mode;
  if (mode != queueMode::shared && mode != queueMode::work) {
    queueError(w, 400, "mode must be shared or work");
    return;
  }
  auto retention = queueDuration(req.Retention, defaultRetention, leastRetention, mostRetention);
  if (!retention) {
    queueError(w, 400, "retention must be 1m to 365d");
    return;
  }
  auto lease = queueDuration(req.Lease, defaultLease, leastLease, mostLease);
  if (!lease) {
    queueError(w, 400, "lease must be 10s to 24h");
    return;
  }
  // Only a lease the client sent is refused. The default of 1800 is stored for a shared queue as
  // well, and takes effect if updateQueue later turns it into a work queue.
  if (mode == queueMode::shared && !req.Lease.empty()) {
    queueError(w, 400, "lease only applies to work queues");
    return;
  }
  const int64_t capacity = serverQueueCapacity(cfg_);
  // Zero takes the whole capacity, whereas a negative number stays as sent and fails the test for
  // at least 1.
  const int64_t maxBytes = req.MaxBytes == 0 ? capacity : req.MaxBytes;
  if (maxBytes < 1 || maxBytes > capacity) {
    queueError(w, 400, "maxBytes exceeds server queue limit");
    return;
  }

  queueRecord q{.ID = "q_" + newID(16),
                .Name = req.Name,
                .Owner = ownerID,
                .Mode = mode,
                .Status = std::string(queueStatus::active),
                .Created = isoNow(),
                .Retention = *retention,
                .Lease = *lease,
                .MaxBytes = maxBytes};
  // The producer's and the consumer's credentials.
  auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<std::pair<json::Value, json::Value>> {
    // The per-owner limit is a condition of the insert itself, so two
    // creations at once cannot both pass it.
    auto inserted = tx.exec(
        "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, status, created_at) "
        "SELECT ?, ?, ?, ?, ?, ?, ?, 'active', ? "
        "WHERE (SELECT COUNT(*) FROM queues WHERE owner_id = ? AND status = 'active') < ?",
        q.ID, q.Name, q.Owner, q.Mode, q.Retention, q.Lease, q.MaxBytes, q.Created, q.Owner, ownerQueueLimit(cfg_));
    if (!inserted) {
      // A duplicate name is recognized by the word UNIQUE in the database's error text; other
      // failures of the insert are answered as 503.
      if (inserted.error().message().find("UNIQUE") != std::string::npos) {
        return refuse(queueRefusal(409, "Queue name already exists"));
      }
      return passOn(inserted.error(), 503, "Cannot create queue");
    }
    // The insert ran without an error but its WHERE did not hold, so the owner already has the
    // allowed number of active queues. With a limit of 20, the twentieth queue still sees a count
    // of 19 and is stored.
    if (*inserted == 0) return refuse(queueRefusal(429, "Owner queue count limit reached"));
    std::pair<json::Value, json::Value> keys;
    // Both credentials are made in the queue's own transaction, so that a refused one fails the
    // whole creation instead of leaving a queue without its keys. out points into keys, which must
    // therefore outlive the loop.
    for (auto [input, role, out] : {std::tuple{&req.Producer, queueRole::producer, &keys.first},
                                    std::tuple{&req.Consumer, queueRole::consumer, &keys.second}}) {
      auto key = insertQueueKey(tx, q.ID, input->Name, std::string(role), input->Key);
      if (!key) {
        if (is(key.error(), errQueueKeyRefused)) return refuse(queueRefusal(400, key.error().message()));
        return passOn(key.error(), 503, "Cannot create queue");
      }
      *out = std::move(*key);
    }
    return keys;
  });
  if (!committed) {
    // A refusal made inside the transaction is answered as it stands; the texts given here are for
    // a failure without one, such as a failed commit.
    writeRefusal(w, committed.error().refusalOr(503, "Cannot create queue", "Cannot commit queue"));
    return;
  }
  auto& [producer, consumer] = *committed;
  // The body carries the credentials in full, so no cache may keep it.
  w.header().set("Cache-Control", "no-store");
  jsonResponse(w, 201,
               json::Value{{"success", true}, {"queue", queueSummary(q)}, {"producer", producer}, {"consumer", consumer}});
}

void Queues::listQueues(http::ResponseWriter& w, http::Request& r) {
  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return;
  }
  auto [ownerID, keyOK] = *use;
  // A queue credential cannot list queues: it is bound to a single one, while the list goes by
  // owner.
  if (!keyOK || ownerID.empty()) {
    queueError(w, 401, "A system API key is required to list owned queues");
    return;
  }
  auto rows = db_.query(std::string("SELECT ") + queueColumns +
                            " FROM queues WHERE owner_id = ? AND status = 'active' ORDER BY created_at, id",
                        ownerID);
  if (!rows) {
    errorJSON(w, 503, "Cannot list queues", rows.error());
    return;
  }
  json::Value list = json::Value::array();
  for (const sql::Row& row : *rows) list.push_back(queueListing(scanQueue(row)));
  jsonResponse(w, 200, json::Value{{"queues", std::move(list)}});
}

void Queues::queueInfo(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin, queueRole::consumer});
  if (!access) return;
  int64_t reserved = 0;
  // The same sum that reserveQueue tests against the queue's capacity, so maxBytes minus
  // reservedBytes is what new uploads can still take.
  auto row = db_.queryRow("SELECT COALESCE(SUM(size), 0) FROM queue_reservations WHERE queue_id = ?", access->Q.ID);
  if (row && *row) reserved = (*row)->int64(0);
  json::Value out = queueListing(access->Q);
  out["role"] = access->Role;
  // The id under which this caller's leases and acknowledgements are recorded.
  out["consumerId"] = access->Member;
  out["reservedBytes"] = reserved;
  jsonResponse(w, 200, out);
}

void Queues::updateQueue(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin});
  if (!access) return;
  // The body is first read as plain JSON, since decoding it straight into updateQueueRequest would
  // not show which other members it had.
  json::Ordered body;
  if (!readJSONBody(w, r, body)) return;
  // A queue keeps its name and its capacity. A PATCH that names either is
  // refused, rather than answered as a success that changed nothing; the
  // members are matched as decoding matches them, without regard to case.
  static constexpr std::pair<std::string_view, std::string_view> fixed[] = {
      {"name", "A queue's name"}, {"maxBytes", "A queue's capacity (maxBytes)"}};
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      for (const auto& [member, what] : fixed) {
        if (asciiEqualFold(it.key(), member)) {
          queueError(w, 400, std::string(what) + " cannot change; PATCH changes its mode, retention and lease");
          return;
        }
      }
    }
  }
  updateQueueRequest req;
  if (!decodeJSONValue(w, body, req)) return;
  const queueRecord& q = access->Q;
  // Settled before the lease is checked, because the mode after the change decides whether a lease
  // may be given: one request may switch to work and set a lease, but not switch to shared and set
  // one.
  const std::string mode = req.Mode.empty() ? q.Mode : req.Mode;
  if (mode != queueMode::shared && mode != queueMode::work) {
    queueError(w, 400, "Invalid mode");
    return;
  }
  // The stored value goes in as the default, so a member left out is written back unchanged.
  auto retention = queueDuration(req.Retention, q.Retention, leastRetention, mostRetention);
  if (!retention) {
    queueError(w, 400, "Invalid retention");
    return;
  }
  auto lease = queueDuration(req.Lease, q.Lease, leastLease, mostLease);
  if (!lease || (mode == queueMode::shared && !req.Lease.empty())) {
    queueError(w, 400, "Invalid lease for queue mode");
    return;
  }
  // The mode guard is part of the update: a file prepared meanwhile either
  // lands before it (and keeps the mode) or after it (in the new mode).
  auto changed = db_.exec(
      "UPDATE queues SET mode = ?, retention = ?, lease_seconds = ? WHERE id = ? AND status = 'active' AND "
      "(mode = ? OR NOT EXISTS (SELECT 1 FROM files WHERE queue_id = ?))",
      mode, *retention, *lease, q.ID, mode, q.ID);
  if (!changed) {
    errorJSON(w, 503, "Cannot update queue", changed.error());
    return;
  }
  // The guard lets an unchanged mode through whatever the queue holds. A new mode needs a queue
  // without rows in files, and expired files count until their rows are removed.
  if (*changed == 0) {
    queueError(w, 409, "Mode cannot change while queue contains files");
    return;
  }
  jsonResponse(w, 200, json::Value{{"success", true}});
}

void Queues::deleteQueue(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin});
  if (!access) return;
  // Closing the queue and expiring its files go together in one transaction, so a failure between
  // them cannot leave a deleted queue with files that still count as current.
  auto done = db_.transaction([&](sql::Tx& tx) -> Result<void> {
    // The row is kept with a new status. The queue's credentials need no update, because
    // queueCredential accepts those of an active queue alone.
    if (auto res = tx.exec("UPDATE queues SET status = 'deleted' WHERE id = ?", access->Q.ID); !res) {
      return fail(res.error());
    }
    // Expired files are gone for every reader at once; the cleanup pass
    // releases their blobs and rows later.
    if (auto res = tx.exec("UPDATE files SET expires_at = ? WHERE queue_id = ?", isoNow(), access->Q.ID); !res) {
      return fail(res.error());
    }
    return ok();
  });
  if (!done) {
    errorJSON(w, 503, "Cannot delete queue", done.error());
    return;
  }
  jsonResponse(w, 200, json::Value{{"success", true}, {"cleanup", "scheduled"}});
}

// ---- credentials ----

void Queues::queueKeys(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin});
  if (!access) return;
  if (r.method == "POST") {
    queueKeyInput in;
    if (!decodeJSON(w, r, in)) return;
    auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<json::Value> {
      auto issued = insertQueueKey(tx, access->Q.ID, in.Name, in.Role, in.Key);
      if (!issued) {
        // The client's own mistakes, such as a bad role or too short a key, keep their text and
        // become a 400.
        if (is(issued.error(), errQueueKeyRefused)) return refuse(queueRefusal(400, issued.error().message()));
        return passOn(issued.error(), 503, "Cannot create key");
      }
      return std::move(*issued);
    });
    if (!committed) {
      writeRefusal(w, committed.error().refusalOr(503, "Cannot create key", "Cannot save key"));
      return;
    }
    // This answer holds the new credential in full, which the listing below cannot show again.
    w.header().set("Cache-Control", "no-store");
    jsonResponse(w, 201, json::Value{{"key", std::move(*committed)}});
    return;
  }
  // The hash is left out; the prefix is enough to tell keys apart. Disabled keys are listed too,
  // with their status, so that they can be enabled again.
  auto rows = db_.query(
      "SELECT id, name, role, key_prefix, status, created_at FROM queue_keys WHERE queue_id = ? "
      "ORDER BY created_at, id",
      access->Q.ID);
  if (!rows) {
    errorJSON(w, 503, "Cannot list keys", rows.error());
    return;
  }
  json::Value list = json::Value::array();
  for (const sql::Row& row : *rows) {
    list.push_back(json::Value{{"id", row.text(0)},
                               {"name", row.text(1)},
                               {"role", row.text(2)},
                               {"keyPrefix", row.text(3)},
                               {"status", row.text(4)},
                               {"createdAt", row.text(5)}});
  }
  jsonResponse(w, 200, json::Value{{"keys", std::move(list)}});
}

void Queues::changeQueueKey(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin});
  if (!access) return;
  changeKeyRequest req;
  if (r.method == "DELETE") {
    // Deleting a key is the same as disabling it: the row stays, and a later PATCH with status
    // active brings it back.
    req.Status = keyStatus::disabled;
  } else {
    if (!decodeJSON(w, r, req)) return;
    // Reached by PATCH alone. A request that neither rotates nor names one of the two states would
    // change nothing, so it is refused.
    if (!req.Rotate && req.Status != keyStatus::active && req.Status != keyStatus::disabled) {
      queueError(w, 400, "Specify rotate=true or status active/disabled");
      return;
    }
  }
  const std::string keyID = r.pathValue("key");
  const std::string text = req.Rotate ? generatedCredential() : "";
  auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    // Rotation replaces the hash and prefix and keeps the id, name, role and status, so a disabled
    // key stays disabled after it. The old text stops working at once because its hash is gone.
    auto changed = req.Rotate ? tx.exec("UPDATE queue_keys SET key_hash = ?, key_prefix = ? WHERE id = ? AND "
                                        "queue_id = ?",
                                        hashString(text), text.substr(0, shownKeyPrefix), keyID, access->Q.ID)
                              : tx.exec("UPDATE queue_keys SET status = ? WHERE id = ? AND queue_id = ?", req.Status,
                                        keyID, access->Q.ID);
    if (!changed) return passOn(changed.error(), 503, "Cannot change key");
    // The queue id in both updates keeps an admin of one queue from changing the keys of another;
    // such a key is reported as not found.
    if (*changed == 0) return refuse(queueRefusal(404, "Queue key not found"));
    // A rotated or disabled credential can no longer present its
    // receipts, so its leases go back to the queue in the same step.
    if (req.Rotate || req.Status == keyStatus::disabled) {
      // keyID matches lease_owner because queueCredential uses the key's id as the member.
      // Clearing the receipt hash along with the state makes the old receipts worthless, even
      // though a rotated key keeps its member id.
      auto released = tx.exec(std::string(returnLeasedJobs) + "queue_id = ? AND lease_owner = ? AND state = ?",
                              queueJobState::ready, access->Q.ID, keyID, queueJobState::leased);
      if (!released) return passOn(released.error(), 503, "Cannot save key change");
    }
    return {};
  });
  if (!committed) {
    writeRefusal(w, committed.error().refusalOr(503, "Cannot change key", "Cannot save key change"));
    return;
  }
  json::Value out{{"success", true}, {"id", keyID}};
  // Present after a rotation only; this is the one answer that shows the new text.
  if (req.Rotate) out["key"] = text;
  w.header().set("Cache-Control", "no-store");
  jsonResponse(w, 200, out);
}

// ---- files, claims and leases ----

void Queues::queueFiles(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin, queueRole::consumer});
  if (!access) return;
  int64_t limit = 50;
  if (r.hasQuery("limit")) {
    const std::string text = r.queryValue("limit");
    // Only digits get to the parser, which rules out signs and spaces; a number it cannot
    // represent leaves n empty and is refused as well.
    auto n = text.find_first_not_of("0123456789") == std::string::npos ? parseDecimalInt(text) : std::nullopt;
    if (!n || *n < 1 || *n > 200) {
      queueError(w, 400, "limit must be 1-200");
      return;
    }
    limit = *n;
  }
  std::string afterTime, afterID;
  if (const std::string after = r.queryValue("after"); !after.empty()) {
    // A cursor is the base64url form of "created_at|id" of the last file the caller saw. Exactly
    // one bar is required, so the split is unambiguous and neither part can hold another one.
    auto decoded = crypto::decodeBase64URLRaw(after);
    const size_t bar = decoded ? decoded->find('|') : std::string::npos;
    if (!decoded || bar == std::string::npos || decoded->find('|', bar + 1) != std::string::npos) {
      queueError(w, 400, "Invalid cursor");
      return;
    }
    afterTime = decoded->substr(0, bar);
    afterID = decoded->substr(bar + 1);
  }
  std::string status = r.queryValue("status");
  if (status.empty()) status = "all";
  // The state leased exists for work queues only; in a shared queue a file is either ready or
  // acked for the caller.
  if (status != "all" && status != queueJobState::ready && status != queueJobState::acked &&
      !(status == queueJobState::leased && access->Q.Mode == queueMode::work)) {
    queueError(w, 400, "Invalid status for queue mode");
    return;
  }

  // The item state per caller: in a shared queue its own acknowledgement;
  // in a work queue the job's state, a lapsed lease counting as ready.
  const int64_t nowUnix = timeutil::nowUnix();
  // The inner SELECT works out item_state and the outer one filters by it, so the filter sees the
  // state as the caller would. Paging goes by created_at and then id: after "T1|b" come files with
  // a later time, or with time T1 and an id above b. Files of equal age are thus neither skipped
  // nor repeated. One row more than limit is fetched to learn whether another page follows.
  auto rows = db_.query(
      std::string("SELECT id, name, size, created_at, expires_at, item_state, lease_until FROM ("
                  "SELECT f.id, f.name, f.size, f.created_at, f.expires_at, j.lease_until, "
                  "CASE WHEN ? = 'shared' THEN (CASE WHEN a.file_id IS NULL THEN 'ready' ELSE 'acked' END) "
                  "WHEN j.state = 'leased' AND COALESCE(j.lease_until, 0) <= ? THEN 'ready' ELSE j.state END "
                  "AS item_state "
                  "FROM files f JOIN queue_jobs j ON j.file_id = f.id "
                  "LEFT JOIN queue_acks a ON a.file_id = f.id AND a.consumer_id = ? "
                  "WHERE f.queue_id = ? AND f.status = 'done' AND ") +
          unexpiredFile +
          " AND (? = '' OR f.created_at > ? OR (f.created_at = ? AND f.id > ?))) "
          "WHERE ? = 'all' OR item_state = ? ORDER BY created_at, id LIMIT ?",
      access->Q.Mode, nowUnix, access->Member, access->Q.ID, isoNow(), afterTime, afterTime, afterTime, afterID,
      status, status, limit + 1);
  if (!rows) {
    errorJSON(w, 503, "Cannot list queue files", rows.error());
    return;
  }
  const std::string base = publicURL(cfg_, r);
  json::Value files = json::Value::array();
  std::string next;
  for (size_t i = 0; i < rows->size(); i++) {
    const sql::Row& row = (*rows)[i];
    // With a limit of 50, the row at index 50 just proves that there is more. It is not returned;
    // the cursor is made from row 49, the last one sent, so the next page begins with this row.
    // limit is at least 1, so i - 1 is a valid index. Without an extra row nextCursor stays empty,
    // which marks the last page.
    if (static_cast<int64_t>(i) == limit) {
      const sql::Row& last = (*rows)[i - 1];
      next = crypto::base64URLRaw(last.text(3) + "|" + last.text(0));
      break;
    }
    files.push_back(json::Value{{"id", row.text(0)},
                                {"name", row.text(1)},
                                {"size", row.int64(2)},
                                {"createdAt", row.text(3)},
                                {"expiresAt", nullable(row.optText(4))},
                                {"status", row.text(5)},
                                {"leaseUntil", row.isNull(6) ? json::Value(nullptr) : json::Value(row.int64(6))},
                                {"downloadUrl", base + "/d/" + row.text(0)}});
  }
  jsonResponse(w, 200,
               json::Value{{"queue", access->Q.ID}, {"mode", access->Q.Mode}, {"files", std::move(files)},
                           {"nextCursor", next}});
}

void Queues::claimQueue(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin, queueRole::consumer});
  if (!access) return;
  // Shared queues have no leases: there each member reads the files and acknowledges them for
  // itself.
  if (access->Q.Mode != queueMode::work) {
    queueError(w, 409, "claim only applies to work queues");
    return;
  }
  claimRequest req;
  if (!decodeJSON(w, r, req)) return;
  // Just the hash of the receipt is stored, so the text in the answer below is the client's one
  // copy. A new claim overwrites the hash, which ends the previous holder's receipt.
  const std::string receipt = randomString(32);
  const int64_t now = timeutil::nowUnix();
  // In Unix seconds. At exactly this time the lease has lapsed: claims test lease_until <= now,
  // while renewals, releases and downloads need lease_until > now.
  const int64_t leaseUntil = now + access->Q.Lease;
  // Choosing and leasing are one statement, and the row it changes is
  // tested again for availability, so no file ever has two current leases.
  // The oldest claimable job is the older of the first ready one and the
  // first lapsed one, each found by walking an index in file age order.
  const std::string iso = isoNow();
  // Builds one SELECT of claimable files, with state as a further condition. Its placeholders are
  // the queue id, then any inside state, then the time for the expiry test; the arguments below
  // rely on that order.
  static const auto candidates = [](std::string_view state) {
    return std::string("SELECT j.file_id AS file_id, j.file_created_at AS file_created_at FROM queue_jobs j "
                       "JOIN files f ON f.id = j.file_id WHERE j.queue_id = ? AND ") +
           std::string(state) + " AND f.queue_id = j.queue_id AND f.status = 'done' AND " + unexpiredFile;
  };
  static const std::string lease =
      "UPDATE queue_jobs SET state = 'leased', lease_owner = ?, receipt_hash = ?, lease_until = ? WHERE file_id = (";
  static const std::string recheck =
      ") AND (state = 'ready' OR (state = 'leased' AND lease_until <= ?)) RETURNING file_id";
  // Takes the first ready job and the first lapsed one, then the older of the two. A job made at
  // 10:01 whose lease has lapsed therefore goes out before a ready one made at 10:05.
  static const std::string oldest =
      lease + "SELECT file_id FROM (SELECT * FROM (" + candidates("j.state = 'ready'") +
      " ORDER BY j.file_created_at, j.file_id LIMIT 1) UNION ALL SELECT * FROM (" +
      candidates("j.state = 'leased' AND j.lease_until <= ?") +
      " ORDER BY j.file_created_at, j.file_id LIMIT 1)) ORDER BY file_created_at, file_id LIMIT 1" + recheck;
  static const std::string given =
      lease + "SELECT file_id FROM (" + candidates("(j.state = 'ready' OR (j.state = 'leased' AND j.lease_until <= ?))") +
      " AND j.file_id = ?)" + recheck;
  // The arguments follow the pieces of the statement. For the oldest file: three for the new
  // lease, queue and expiry time for the ready half, queue, lease time and expiry time for the
  // lapsed half, and the lease time again for the recheck. A named file needs a single candidate
  // query and adds its id.
  auto claimed = req.FileID.empty()
                     ? db_.queryRow(oldest, access->Member, hashString(receipt), leaseUntil, access->Q.ID, iso,
                                    access->Q.ID, now, iso, now)
                     : db_.queryRow(given, access->Member, hashString(receipt), leaseUntil, access->Q.ID, now, iso,
                                    req.FileID, now);
  if (!claimed) {
    errorJSON(w, 503, "Cannot claim queue item", claimed.error());
    return;
  }
  // Having nothing to claim is a normal answer, so a polling worker gets a null item rather than
  // an error. A named file that is held, acknowledged, expired or not in this queue gets the same
  // answer.
  if (!*claimed) {
    jsonResponse(w, 200, json::Value{{"success", true}, {"item", nullptr}});
    return;
  }
  auto f = getFile(r.ctx(), db_, (*claimed)->text(0));
  if (!f) {
    errorJSON(w, 503, "Cannot read claimed item", f.error());
    return;
  }
  w.header().set("Cache-Control", "no-store");
  jsonResponse(w, 200,
               json::Value{{"success", true},
                           {"queue", access->Q.ID},
                           {"item", json::Value{{"id", f->ID},
                                                {"name", f->Name},
                                                {"size", f->Size},
                                                {"downloadUrl", publicURL(cfg_, r) + "/d/" + f->ID},
                                                {"receipt", receipt},
                                                {"leaseUntil", leaseUntil}}}});
}

void Queues::queueAction(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin, queueRole::consumer});
  if (!access) return;
  const std::string id = r.pathValue("id");
  auto f = getFile(r.ctx(), db_, id);
  if (!f && !is(f.error(), errNotFound)) {
    errorJSON(w, 503, "Cannot update queue item", f.error());
    return;
  }
  // Missing, unfinished and expired files and those of another queue share one 404, so a caller
  // learns nothing about files outside its queue.
  if (!f || f->QueueID.value_or("") != access->Q.ID || f->Status != fileStatus::done || expired(f->ExpiresAt)) {
    queueError(w, 404, "Queue file not found or expired");
    return;
  }
  actionRequest req;
  if (!decodeJSON(w, r, req)) return;
  // The routes register one path per action and the handler reads the action back from the last
  // segment. A new action must be added to the route list, to this check and to the branches
  // below.
  const std::string action = r.path.substr(r.path.rfind('/') + 1);
  if (action != "ack" && action != "renew" && action != "release") {
    queueError(w, 400, "Unknown queue action");
    return;
  }

  if (access->Q.Mode == queueMode::shared) {
    if (action != "ack") {
      queueError(w, 409, "Shared queues only support ack");
      return;
    }
    // The first acknowledgement of a member stands; repeating it changes
    // nothing.
    auto acked = db_.exec("INSERT OR IGNORE INTO queue_acks (file_id, consumer_id, acked_at) VALUES (?, ?, ?)", id,
                          access->Member, isoNow());
    if (!acked) {
      errorJSON(w, 503, "Cannot acknowledge file", acked.error());
      return;
    }
    // The same success is sent for a repeated acknowledgement, so a client that lost the first
    // answer can just try again.
    jsonResponse(w, 200, json::Value{{"success", true}, {"id", id}, {"status", queueJobState::acked}});
    return;
  }

  if (req.Receipt.empty()) {
    queueError(w, 409, "Lease receipt is required");
    return;
  }
  const std::string receiptHash = hashString(req.Receipt);
  const int64_t now = timeutil::nowUnix();
  const int64_t leaseUntil = now + access->Q.Lease;
  // Owner, receipt and lease time are tested by the statement that changes
  // the row, so a lapsed or reassigned lease can never be acted on.
  Result<int64_t> changed = int64_t{0};
  if (action == "renew") {
    // The new end is counted from now, not added to the old one: with a lease of 1800 and 600
    // seconds left, a renewal leaves 1800 seconds, not 2400. A lapsed lease cannot be renewed,
    // even when nobody has claimed the job since.
    changed = db_.exec(
        "UPDATE queue_jobs SET lease_until = ? WHERE file_id = ? AND queue_id = ? AND state = ? AND "
        "lease_owner = ? AND receipt_hash = ? AND lease_until > ?",
        leaseUntil, id, access->Q.ID, queueJobState::leased, access->Member, receiptHash, now);
  } else if (action == "release") {
    // The ready state comes first among the arguments because its placeholder sits in
    // returnLeasedJobs, ahead of the conditions added here.
    changed = db_.exec(std::string(returnLeasedJobs) +
                           "file_id = ? AND queue_id = ? AND state = ? AND lease_owner = ? AND receipt_hash = ? AND "
                           "lease_until > ?",
                       queueJobState::ready, id, access->Q.ID, queueJobState::leased, access->Member, receiptHash,
                       now);
  } else {
    // The second alternative accepts a job that is already acked, so the same member can repeat
    // the acknowledgement with the same receipt, also after the lease time has passed. This works
    // because acknowledging keeps lease_owner and receipt_hash in the row.
    changed = db_.exec(
        "UPDATE queue_jobs SET state = ?, acked_at = ? WHERE file_id = ? AND queue_id = ? AND "
        "lease_owner = ? AND receipt_hash = ? AND ((state = ? AND lease_until > ?) OR state = ?)",
        queueJobState::acked, isoNow(), id, access->Q.ID, access->Member, receiptHash, queueJobState::leased, now,
        queueJobState::acked);
  }
  if (!changed) {
    errorJSON(w, 503, "Cannot update queue item", changed.error());
    return;
  }
  // The statement does not tell which condition failed, so one conflict answer covers wrong owner,
  // wrong receipt and lapsed lease.
  if (*changed == 0) {
    queueError(w, 409, "Lease is expired, reassigned or receipt is invalid");
    return;
  }
  json::Value out{{"success", true}, {"id", id}, {"action", action}};
  if (action == "renew") out["leaseUntil"] = leaseUntil;
  jsonResponse(w, 200, out);
}

void Queues::deleteQueueFile(http::ResponseWriter& w, http::Request& r) {
  auto access = queueCaller(w, r, {queueRole::admin});
  if (!access) return;
  const std::string id = r.pathValue("id");
  auto f = getFile(r.ctx(), db_, id);
  if (!f && !is(f.error(), errNotFound)) {
    errorJSON(w, 503, "Cannot delete queue file", f.error());
    return;
  }
  // A file without a queue yields an empty id here, which does not match the caller's queue, so
  // ordinary uploads cannot be deleted through this route.
  if (!f || f->QueueID.value_or("") != access->Q.ID) {
    queueError(w, 404, "Queue file not found");
    return;
  }
  // Expired now: gone for listing, claims, actions and downloads at once,
  // and an upload still open on it ends at its deadline, which never lies
  // past the expiry.
  auto res = db_.exec("UPDATE files SET expires_at = ? WHERE id = ? AND queue_id = ?", isoNow(), id, access->Q.ID);
  if (!res) {
    errorJSON(w, 503, "Cannot delete queue file", res.error());
    return;
  }
  jsonResponse(w, 200, json::Value{{"success", true}, {"cleanup", "scheduled"}});
}

// ---- the upload and download gates ----

std::optional<Queues::UploadQueueResult> Queues::uploadQueue(http::ResponseWriter& w, http::Request& r,
                                                             const std::string& ref) {
  // Without a queue this is an ordinary upload, and the result carries the API key's id and no
  // access. Here ok alone decides, so an empty key id is let through, unlike in createQueue.
  if (ref.empty()) {
    auto use = needs_.useKey(r);
    if (!use) {
      writeRefusal(w, use.error());
      return std::nullopt;
    }
    auto [keyID, ok] = *use;
    if (!ok) {
      // A queue credential sent without its queue is told what is missing.
      queueError(w, 401, "Invalid API key; scoped queue credentials require a queue");
      return std::nullopt;
    }
    return UploadQueueResult{keyID, std::nullopt};
  }
  auto access = resolveQueueAccess(w, r, ref);
  if (!access) return std::nullopt;
  // A consumer may read a queue but not add to it.
  if (access->Role != queueRole::admin && access->Role != queueRole::producer) {
    queueError(w, 403, "Queue credential does not permit this operation");
    return std::nullopt;
  }
  // The upload is put under the queue's owner, even when a producer's credential sends it.
  return UploadQueueResult{access->Q.Owner, *access};
}

bool Queues::reserveQueue(http::ResponseWriter& w, http::Request&, const queueAccess* access,
                          const std::string& fileID, int64_t size) {
  // An upload outside any queue has nothing to reserve. For a queue, false means that the refusal
  // has been written and the upload must not go on.
  if (!access) return true;
  if (size < 1) {
    queueError(w, 400, "Queue uploads require a fixed nonzero size");
    return false;
  }
  // One conditional insert: the capacity check and the reservation cannot
  // be split by a concurrent prepare.
  auto n = db_.exec(
      "INSERT INTO queue_reservations (file_id, queue_id, size, created_at) "
      "SELECT ?, q.id, ?, ? FROM queues q WHERE q.id = ? AND q.status = 'active' AND "
      "(SELECT COALESCE(SUM(size), 0) FROM queue_reservations WHERE queue_id = q.id) + ? <= q.max_bytes",
      fileID, size, timeutil::nowUnix(), access->Q.ID, size);
  if (!n) {
    errorJSON(w, 503, "Cannot reserve queue capacity", n.error());
    return false;
  }
  // No row was stored, because either the sum did not fit or the queue is no longer active. With a
  // capacity of 100 and 70 reserved, a file of 30 still fits exactly, and one of 31 is refused.
  if (*n == 0) {
    queueError(w, 429, "Queue storage capacity reached or queue closed");
    return false;
  }
  return true;
}

bool Queues::authorizeQueueUpload(http::ResponseWriter& w, http::Request& r, bool readOnly, const fileRecord& f) {
  // Files outside any queue are not this gate's concern and pass without a look at the credential.
  if (!f.QueueID) return true;
  auto access = fileQueueAccess(w, r, *f.QueueID);
  if (!access) return false;
  // A producer works only on its own uploads; a consumer only reads the
  // status of a finished one.
  if (access->Role == queueRole::admin ||
      (access->Role == queueRole::producer && access->Member == f.QueueProducerID.value_or("")) ||
      (readOnly && f.Status == fileStatus::done && access->Role == queueRole::consumer)) {
    return true;
  }
  queueError(w, 403, "Cannot access this queue upload session");
  return false;
}

bool Queues::authorizeQueueDownload(http::ResponseWriter& w, http::Request& r, const fileRecord& f) {
  // Set before the checks, so that refusals carry it too and a cache cannot go on serving an
  // answer after the lease or the file has changed.
  w.header().set("Cache-Control", "private, no-store");
  if (f.Status != fileStatus::done || expired(f.ExpiresAt) || f.BurnConsumedAt) {
    plainError(w, 410, "File unavailable");
    return false;
  }
  auto access = fileQueueAccess(w, r, f.QueueID.value_or(""));
  if (!access) return false;
  if (access->Role != queueRole::admin && access->Role != queueRole::consumer) {
    queueError(w, 403, "Queue credential does not permit this operation");
    return false;
  }
  // Past this line the caller is a consumer of a work queue, who needs a current lease. The owner
  // and members of shared queues download without a receipt.
  if (access->Role == queueRole::admin || access->Q.Mode == queueMode::shared) return true;
  const std::string receipt = r.header.get("Queue-Receipt");
  if (!receipt.empty()) {
    // These are the conditions queueAction sets for a renewal, so a receipt that can still be
    // renewed can also download. An acked job no longer passes, even with its old receipt.
    auto row = db_.queryRow(
        "SELECT 1 FROM queue_jobs WHERE file_id = ? AND queue_id = ? AND state = ? AND lease_owner = ? AND "
        "receipt_hash = ? AND lease_until > ?",
        f.ID, access->Q.ID, queueJobState::leased, access->Member, hashString(receipt), timeutil::nowUnix());
    if (!row) {
      plainError(w, 503, "Storage temporarily unavailable", row.error());
      return false;
    }
    if (*row) return true;
  }
  queueError(w, 409, "A valid current lease receipt is required to download this work item");
  return false;
}

}  // namespace lumbra
