// The link lifetime policy and the queue and sharing gates of the upload
// road. Queues, subscriptions and accounts arrive with their own
// components; until then every file is one that belongs to no queue and
// has no subscription, and these gates let it pass.
#include <chrono>
#include <thread>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/helpers.h"
#include "server/app.h"
#include "server/jsonapi.h"

namespace lumbra {

// Route registrars of accounts, queues, chat and administration: their
// handlers register here as they are built.
void App::accountRoutes() {}
void App::queueRoutes() {}
void App::adminRoutes() { handle("GET /api/admin/traffic", &App::adminTraffic); }
void App::sharingRoutes() {}

// Three sources are layered, later ones winning: the struct's defaults, the configured anonymous
// lifetime, then the sharing_policy row. With a configured 48 hours and a row of 12 and 720, the
// result is 12 and 720; without a row it is 48 and 168.
SharingPolicy App::sharingPolicy() {
  SharingPolicy p;
  if (cfg.AnonymousTTL > std::chrono::nanoseconds::zero()) {
    // The cast drops the part below an hour, so 90 minutes counts as 1.
    p.AnonymousHours = std::chrono::duration_cast<std::chrono::hours>(cfg.AnonymousTTL).count();
  }
  auto row = db->queryRow("SELECT anonymous_hours, registered_hours FROM sharing_policy WHERE id = 1");
  if (row && *row) {
    p.AnonymousHours = (*row)->int64(0);
    p.RegisteredHours = (*row)->int64(1);
  }
  return p;
}

// A status without a case, 400 among them, keeps the initial name: 429 gives QUEUE_QUOTA_EXCEEDED,
// 400 gives QUEUE_INVALID_REQUEST.
void queueError(http::ResponseWriter& w, int status, std::string_view message) {
  const char* name = "INVALID_REQUEST";
  switch (status) {
    case 401: name = "UNAUTHORIZED"; break;
    case 403: name = "FORBIDDEN"; break;
    case 404: name = "NOT_FOUND"; break;
    case 409: name = "CONFLICT"; break;
    case 429: name = "QUOTA_EXCEEDED"; break;
    default: break;
  }
  protocolError(w, status, std::string("QUEUE_") + name, message, false, 0,
                "Check queue, role, credential and lease receipt.", "inspect_queue");
}

std::string queueExpiry(const queueAccess* access, const std::string& expiry) {
  if (!access) return expiry;
  auto limit = timeutil::now() + std::chrono::seconds(access->Q.Retention);
  // An earlier expiry goes back exactly as written; an empty, unparsable or later one falls
  // through to the cap. With a retention of 86400, an expiry three days ahead becomes one day
  // ahead, while one six hours ahead stays.
  if (auto t = timeutil::parseRFC3339(expiry); t && *t < limit) return expiry;
  return timeutil::formatRFC3339(limit);
}

Result<std::string> parseExpiry(const std::string& text) {
  if (text.empty()) return std::string();
  auto t = timeutil::parseRFC3339(text);
  if (!t) return fail("expiresAt must be a valid RFC 3339 timestamp: " + t.error().message());
  // The current instant itself is refused too: the time must be strictly later.
  if (!(*t > timeutil::now())) return fail("expiresAt must be set to a future time");
  return timeutil::formatRFC3339(*t);
}

// Turns a requested expiry into the one to store. An empty request gets the full lifetime of the
// caller's class (an empty keyID is anonymous), while one beyond that lifetime is an error and is
// not shortened. The policy is read on each call, so a changed row counts from the next request.
Result<std::string> App::sharingExpiry(const std::string& keyID, const std::string& requested) {
  auto parsed = parseExpiry(requested);
  if (!parsed) return parsed;
  SharingPolicy p = sharingPolicy();
  int64_t hours = keyID.empty() ? p.AnonymousHours : p.RegisteredHours;
  auto limit = timeutil::now() + std::chrono::hours(hours);
  if (parsed->empty()) return timeutil::formatRFC3339(limit);
  auto t = timeutil::parseRFC3339(*parsed);
  // The second of slack admits a client that asks for the full lifetime by a slightly fast clock
  // or rounds up. With a limit of 24 hours, 24 hours and 1 second passes and 24 hours and 2
  // seconds is refused.
  if (t && *t > limit + std::chrono::seconds(1)) {
    return fail("链接有效期不能超过 " + std::to_string(hours) + " 小时");
  }
  return parsed;
}

namespace {

// Columns are read by position, so each SELECT that feeds this must list them in this order;
// swapping retention and lease_seconds would go unnoticed, both being integers. With from = 2 the
// id is column 2 and max_bytes column 10.
queueRecord scanQueue(const sql::RowReader& row, int from) {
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

}  // namespace

// Tries the X-API-Key header first as an API key that owns the queue, then as a queue credential.
// A false second member means that the refusal has already been written, so the caller must return
// without answering again.
std::pair<queueAccess, bool> App::resolveQueueAccess(http::ResponseWriter& w, http::Request& r,
                                                      const std::string& ref) {
  std::string key(trimSpace(r.header.get("X-API-Key")));
  if (key.empty()) {
    queueError(w, 401, "A queue credential or owning API key is required");
    return {{}, false};
  }
  // A key that is no API key is not refused here, since it may still be a queue credential. An API
  // key that owns no such queue ends with 404 and never reaches the credential lookup.
  if (auto [keyID, ok] = actor(r); ok && !keyID.empty()) {
    // An id match wins over a name match.
    auto row = db->queryRow(
        "SELECT id, name, owner_id, mode, status, created_at, retention, lease_seconds, max_bytes FROM queues "
        "WHERE owner_id = ? AND status = 'active' AND (id = ? OR name = ?) ORDER BY (id = ?) DESC LIMIT 1",
        keyID, ref, ref, ref);
    if (!row || !*row) {
      queueError(w, 404, "Queue not found for this owner");
      return {{}, false};
    }
    // The owner gets the admin role, which passes the role checks of uploadQueue and
    // authorizeQueueUpload. The prefix tells its member id from a credential's id, which is used
    // bare.
    return {queueAccess{scanQueue(**row, 0), "owner:" + keyID, "admin"}, true};
  }
  // The credential is looked up by its hash. The joins make it depend on three states: revoking
  // the credential, closing the queue or deactivating the owner's API key each ends its use at
  // once, with the same 401.
  auto row = db->queryRow(
      "SELECT k.id, k.role, q.id, q.name, q.owner_id, q.mode, q.status, q.created_at, q.retention, q.lease_seconds, "
      "q.max_bytes FROM queue_keys k JOIN queues q ON q.id = k.queue_id JOIN api_keys a ON a.id = q.owner_id "
      "WHERE k.key_hash = ? AND k.status = 'active' AND q.status = 'active' AND a.status = 'active'",
      hashString(key));
  if (!row || !*row) {
    queueError(w, 401, "Invalid or revoked queue credential");
    return {{}, false};
  }
  // Columns 0 and 1 hold the credential's id and role, so the queue's columns start at 2.
  queueAccess access{scanQueue(**row, 2), (*row)->text(0), (*row)->text(1)};
  // The credential alone decides the queue; ref only has to agree with it, by id or by name.
  if (access.Q.ID != ref && access.Q.Name != ref) {
    queueError(w, 403, "Credential belongs to another queue");
    return {{}, false};
  }
  return {access, true};
}

// Without a ref the uploader is whoever the API key names, and an empty keyID with ok passes as an
// anonymous upload. With a ref the caller must be able to produce into that queue.
App::UploadQueueResult App::uploadQueue(http::ResponseWriter& w, http::Request& r, const std::string& ref) {
  if (ref.empty()) {
    auto [keyID, ok] = actor(r);
    if (!ok) {
      queueError(w, 401, "Invalid API key; scoped queue credentials require a queue");
      return {};
    }
    return {keyID, std::nullopt, true};
  }
  auto [access, ok] = resolveQueueAccess(w, r, ref);
  if (!ok) return {};
  if (access.Role != "admin" && access.Role != "producer") {
    queueError(w, 403, "Queue credential does not permit this operation");
    return {};
  }
  // The key id is the queue owner's even when a producer credential uploads; who really uploaded
  // stays in access.Member.
  return {access.Q.Owner, access, true};
}

bool App::reserveQueue(http::ResponseWriter& w, http::Request&, const queueAccess* access, const std::string& fileID,
                       int64_t size) {
  if (!access) return true;
  // A size of zero would reserve nothing, and a negative one would lower the queue's sum and make
  // room that does not exist.
  if (size < 1) {
    queueError(w, 400, "Queue uploads require a fixed nonzero size");
    return false;
  }
  // One conditional insert: the capacity check and the reservation cannot
  // be split by a concurrent prepare.
  auto n = db->exec(
      "INSERT INTO queue_reservations (file_id, queue_id, size, created_at) "
      "SELECT ?, q.id, ?, ? FROM queues q WHERE q.id = ? AND q.status = 'active' AND "
      "(SELECT COALESCE(SUM(size), 0) FROM queue_reservations WHERE queue_id = q.id) + ? <= q.max_bytes",
      fileID, size, timeutil::nowUnix(), access->Q.ID, size);
  if (!n) {
    errorJSON(w, 503, "Cannot reserve queue capacity");
    return false;
  }
  // No row means that the condition failed: the queue is full, or was closed after the caller was
  // resolved. With max_bytes 1000 and 700 reserved, 300 still fits and 301 does not.
  if (*n == 0) {
    queueError(w, 429, "Queue storage capacity reached or queue closed");
    return false;
  }
  return true;
}

void App::notifyShareReady(const http::Context&, const std::string&) {}

void App::shareEvent(const http::Context&, const std::string&, const std::string&) {}

// The token is computed from the file, not stored: a new ETag or another AdminToken gives a
// different one. The leading label keeps it apart from other values signed with the same key.
std::string App::receiptToken(const fileRecord& f) const {
  return crypto::hmacSha256Hex(cfg.AdminToken, "lumbra-share-receipt-v1\n" + f.ID + "\n" + f.ETag.value_or(""));
}

// A missing key and a refused key both give an empty text; nothing is answered here.
std::string App::downloadActor(http::Request& r) {
  auto [key, ok] = actor(r);
  if (!ok || key.empty()) return "";
  return "key:" + key;
}

// Puts authorizeQueueUpload in front of a handler. A refusal has been answered by then, so wrapped
// must not run after it. The handler captures this, so the App must outlive it.
http::Handler App::queueUploadGuard(http::Handler wrapped, bool readOnly) {
  return [this, wrapped = std::move(wrapped), readOnly](http::ResponseWriter& w, http::Request& r) {
    auto f = getFile(r.ctx(), *db, r.pathValue("id"));
    if (f && !authorizeQueueUpload(w, r, readOnly, *f)) return;
    wrapped(w, r);
  };
}

bool App::authorizeQueueUpload(http::ResponseWriter& w, http::Request& r, bool readOnly, const fileRecord& f) {
  if (!f.QueueID) return true;
  // The queue comes from the file's row, not from the request, so a credential of another queue is
  // refused.
  auto [access, ok] = resolveQueueAccess(w, r, *f.QueueID);
  if (!ok) return false;
  // An admin reaches every session of the queue, a producer only those it started itself, and a
  // consumer only looks, and only once the file is done. Two producers of one queue therefore
  // cannot touch each other's uploads.
  if (access.Role == "admin" || (access.Role == "producer" && access.Member == f.QueueProducerID.value_or("")) ||
      (readOnly && f.Status == "done" && access.Role == "consumer")) {
    return true;
  }
  queueError(w, 403, "Cannot access this queue upload session");
  return false;
}

void App::notificationLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace lumbra
