/*
 * Opens upload sessions and builds the JSON that describes a file to clients. A prepare passes
 * through a fixed order of steps: the caller and the idempotency key, the rules of checkPrepare, a
 * look for an identical published file, the queue reservation, and then openMultipart or
 * openSession. The newSession struct carries the checked facts to the statements and to the
 * answer. One transaction claims the room, writes the rows and saves the answer for a replay, so a
 * recorded answer and its session appear together or not at all. The route table at the end binds
 * the upload and live-transfer paths to their handlers.
 */
#include "server/upload/uploads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "lib/log/log.h"
#include "server/base/disk_space.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
#include "server/base/public_url.h"
#include "server/base/refusal.h"
#include "server/download/file_password.h"
#include "server/sharing/sharing.h"
#include "server/storage/storage.h"
#include "server/upload/anonymous_budget.h"
#include "server/upload/idempotency.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_config.h"
#include "server/upload/upload_domain.h"

namespace lumbra {

// ---- file result ----

json::Value fileResultBase(std::string_view baseURL, std::string_view id, std::string_view contentType) {
  // Each path appended below begins with a slash, so baseURL is expected to come without one at
  // its end.
  const std::string base(baseURL), ident(id);
  return json::Value{
      {"success", true},
      {"id", ident},
      {"url", base + "/i/" + ident},
      {"downloadUrl", base + "/d/" + ident},
      {"playUrl", base + "/i/" + ident + "?play=1"},
      {"type", classifyType(contentType)},
  };
}

// The prefixes tolerate parameters, but the PDF type has to match exactly: "text/html;
// charset=utf-8" is a document, while "application/pdf; x=1" falls through to "file". The
// comparison is case-sensitive, so the type should come in lower case.
std::string classifyType(std::string_view ct) {
  if (ct.starts_with("image/")) return "image";
  if (ct.starts_with("video/")) return "video";
  if (ct.starts_with("audio/")) return "audio";
  if (ct.starts_with("text/") || ct == "application/pdf") return "document";
  return "file";
}

// An empty string stands for "not set" in these records and becomes JSON null, so that clients
// need not tell "" from null.
json::Value nullStringValue(std::string_view s) {
  if (s.empty()) return nullptr;
  return std::string(s);
}

// Only an absent value becomes null; a 0 stays a 0.
json::Value nullIntValue(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

namespace {

// The row's optional columns of a file result: queue_id, checksum and
// client_encryption, each absent for NULL (the last two for "" as well).
void addResultColumns(json::Value& out, const std::optional<std::string>& queueID,
                      const std::optional<std::string>& checksum, const std::optional<std::string>& clientEncryption) {
  // These members are left out when unset, whereas addResultFacts writes null for its unset ones.
  // queueId is tested for NULL alone.
  if (queueID) out["queueId"] = *queueID;
  if (checksum && !checksum->empty()) out["checksum"] = *checksum;
  if (clientEncryption && !clientEncryption->empty()) out["clientEncryption"] = *clientEncryption;
}

// The facts of a file result that the caller gives.
void addResultFacts(json::Value& out, const std::string& etag, bool burnAfterRead, const std::string& expiresAt,
                    std::optional<int64_t> maxDownloads, int64_t downloadCount, bool passwordProtected) {
  out["etag"] = etag;
  out["expiresAt"] = nullStringValue(expiresAt);
  out["burnAfterRead"] = burnAfterRead;
  out["passwordProtected"] = passwordProtected;
  out["maxDownloads"] = nullIntValue(maxDownloads);
  out["downloadCount"] = downloadCount;
  // A limit of 5 with 2 downloads counted gives 3. Without a limit the member is null, which
  // leaves 0 to mean that none remain.
  out["remainingDownloads"] =
      maxDownloads ? json::Value(*maxDownloads - downloadCount) : json::Value(nullptr);
}

}  // namespace

// Building this result also has an effect: each call reports the share as ready through needs_
// before the JSON is made. The answers of a prepare start from fileResultBase instead and so do
// not report anything.
json::Value Uploads::fileResult(http::Request& r, const fileRecord& f) {
  needs_.notifyShareReady(r.ctx(), f.ID);
  json::Value out = fileResultBase(publicURL(cfg_, r), f.ID, f.ContentType);
  addResultColumns(out, f.QueueID, f.Checksum, f.ClientEncryption);
  addResultFacts(out, f.ETag.value_or(""), f.BurnAfterRead, f.ExpiresAt.value_or(""), f.MaxDownloads,
                 f.DownloadCount, hasPassword(f));
  return out;
}

// ---- upload preparation ----

int64_t resolvePartSize(int64_t size, int64_t preferred) {
  // The smallest part that keeps the file within maxUploadParts, with the division rounded up. For
  // 25 bytes and at most 10 parts it gives (25 + 9) / 10 = 3, hence 9 parts; rounding down to 2
  // would need 13.
  int64_t part = (size + (maxUploadParts - 1)) / maxUploadParts;
  part = std::max(part, minPartSize);
  if (part <= defaultPartSize) {
    part = defaultPartSize;
  } else {
    // Rounds up to a multiple of partSizeStep: with a step of 8, a part of 17 becomes (17 + 7) / 8
    // * 8 = 24. Rounding down could bring the count above maxUploadParts again.
    part = (part + partSizeStep - 1) / partSizeStep * partSizeStep;
  }
  // The cap comes after the rounding and may leave the part smaller than the file needs. That
  // happens only for a size above maxUploadParts * maxPartSize, and planParts then refuses the
  // count.
  part = std::min(part, maxPartSize);
  // A preference can only enlarge the part, so it never raises the number of parts. One outside
  // the limits, or below what was computed, is ignored without an error.
  if (preferred >= minPartSize && preferred <= maxPartSize && preferred > part) part = preferred;
  return part;
}

// Adds one part for a remainder instead of rounding up beforehand, so a size near the top of
// int64_t cannot overflow: 20 bytes in parts of 8 give 2 + 1 = 3. The guard also keeps a zero
// partSize out of the division.
int64_t partCount(int64_t size, int64_t partSize) {
  if (partSize <= 0 || size <= 0) return 0;
  return size / partSize + (size % partSize != 0 ? 1 : 0);
}

// n counts from 1 and must not exceed partCount, or the result drops to zero or below. For 20
// bytes in parts of 8, parts 1 and 2 expect 8 bytes and part 3 expects min(8, 20 - 16) = 4.
int64_t partExpectedSize(int64_t size, int64_t partSize, int64_t n) {
  return std::min(partSize, size - (n - 1) * partSize);
}

// An empty keyID means an anonymous sender. A limit given in the request wins for everyone;
// without one, an anonymous sender gets the configured number and a key holder stays unlimited.
// Callers must test limited before they use maxDownloads. It follows that an anonymous prepare is
// always limited, which is why it can be neither reusable nor live in checkPrepare.
Result<effectiveOptionsResult> resolveOptions(const std::string& keyID, std::optional<int64_t> maxDownloads,
                                              const std::string& expiresAt, int64_t anonymousDownloads,
                                              const SharingPolicy& policy, timeutil::Instant now) {
  effectiveOptionsResult out;
  if (maxDownloads) {
    if (*maxDownloads <= 0) return fail("maxDownloads must be an integer greater than 0");
    out.maxDownloads = *maxDownloads;
    out.limited = true;
  } else if (keyID.empty()) {
    out.maxDownloads = anonymousDownloads;
    out.limited = true;
  }
  // The policy is told whether the sender has a key and may refuse the wished expiry; its error
  // message reaches the client as a 400.
  auto expiry = policyExpiry(policy, !keyID.empty(), expiresAt, now);
  if (!expiry) return fail(expiry.error());
  out.expiresAt = *expiry;
  return out;
}

// Keeps the two kinds of failure apart: a policy that cannot be read is a 503, while options that
// the rules reject are a 400 with the rule's own message.
Checked<effectiveOptionsResult> Uploads::effectiveOptions(const std::string& keyID, std::optional<int64_t> maxDownloads,
                                                          const std::string& expiresAt) {
  auto policy = needs_.sharingPolicy();
  if (!policy) return refuse(503, "Cannot read the sharing policy", policy.error());
  auto options = resolveOptions(keyID, maxDownloads, expiresAt, cfg_.AnonymousDownloads, *policy, timeutil::now());
  if (!options) return refuse(400, options.error().message());
  return *options;
}

Result<std::string> reusableUpload(const http::Context&, DB& db, const std::string& keyID, const std::string& name,
                                   const std::string& contentType, const std::string& profile,
                                   const std::string& checksum, int64_t size, const std::string& expiresAt) {
  // Only a plain published file of the same key can match: no queue, password, client encryption,
  // burn mark or download limit. COALESCE makes NULL and "" compare alike, since a plain "= ''" is
  // not true for NULL in SQL. A new column that restricts access to a file needs a condition here
  // too, or a restricted file could be handed out as a plain one.
  auto rows = db.query(
      "SELECT id, expires_at FROM files WHERE status = 'done' AND size = ? AND checksum = ? AND name = ? AND "
      "content_type = ? AND storage_profile = ? AND COALESCE(api_key_id, '') = ? AND queue_id IS NULL AND "
      "COALESCE(password_hash, '') = '' AND COALESCE(client_encryption, '') = '' AND burn_after_read = 0 AND "
      "max_downloads IS NULL AND burn_consumed_at IS NULL ORDER BY completed_at DESC",
      size, checksum, name, contentType, profile, keyID);
  if (!rows) return fail(rows.error());
  std::optional<timeutil::Instant> floor;
  if (!expiresAt.empty()) {
    auto want = timeutil::parseRFC3339(expiresAt);
    if (!want) return fail(want.error());
    // A file may expire up to a minute earlier than wished and still fit: for a wish of 12:00:00,
    // one that expires at 11:59:00 is taken and one at 11:58:59 is not.
    floor = *want - std::chrono::seconds(60);
  }
  // The candidates come latest first, so the first one that fits wins.
  for (const sql::Row& row : *rows) {
    std::string expiry = row.text(1);
    // A file without an expiry outlasts any wish, so it fits at once.
    if (expiry.empty()) return row.text(0);
    // The caller wants a file that does not expire and this one does, so it cannot stand in.
    if (!floor) continue;
    auto t = timeutil::parseRFC3339(expiry);
    if (t && *t >= *floor) return row.text(0);
  }
  // An empty id, not an error, says that no file fits; the caller then opens an ordinary session.
  return std::string();
}

// Works on the request and on values gathered beforehand in ctx (clock, limits, policy, storage
// choice), and writes nothing. The first rule that fails gives the answer, so the order of the
// checks decides which message a client with several mistakes sees. ctx.types is dereferenced and
// must be set.
Checked<checkedPrepare> checkPrepare(const prepareRequest& req, const prepareContext& ctx) {
  checkedPrepare out;
  if (!req.SourceChecksum.empty()) {
    auto canon = canonicalWholeChecksum(req.SourceChecksum);
    if (!canon) return refuse(bodyFailureRefusal(canon.error()));
    out.sourceChecksum = *canon;
  }
  out.name = std::string(trimSpace(req.Filename));
  if (!validFilename(out.name)) {
    return refuse(400, "filename is required and must not contain path separators or control characters");
  }
  if (!req.Mode.empty() && req.Mode != "single" && req.Mode != "multipart" && req.Mode != "sequential") {
    return refuse(400, "mode must be single, multipart or sequential");
  }
  // The size has to be 0 so that the request does not both name a length and defer it; the
  // emptiness check below then lets exactly this case through.
  if (req.DeferLength && (req.Mode != "sequential" || req.Size != 0)) {
    return refuse(400, "deferLength requires sequential mode and size 0");
  }
  if (!req.DeferLength && req.Size <= 0) return refuse(400, "File is empty");
  if (!req.ClientEncryption.empty() && req.ClientEncryption != "password-v1") {
    return refuse(400, "clientEncryption must be password-v1 when provided");
  }
  if (req.Size > ctx.uploadLimit) {
    std::string msg =
        "文件大小超出限制：当前 " + formatBytes(req.Size) + "，最多允许 " + formatBytes(ctx.uploadLimit) + "。";
    // The hint to sign in is added only for an anonymous sender whom a key would really allow a
    // larger file.
    if (ctx.keyID.empty() && ctx.uploadLimit < ctx.keyUploadLimit) {
      msg += "注册/登录后可上传更大的文件，单文件最多 " + formatBytes(ctx.keyUploadLimit) + "。请点击“登录”或输入“注册”。";
    }
    return refuse(400, std::move(msg));
  }
  // A queue controls access by its own credentials, so options that would set a second rule for
  // the same file are refused rather than dropped silently.
  if (ctx.access && (!req.Password.empty() || req.BurnAfterRead || req.MaxDownloads || req.DeferLength)) {
    return refuse(queueRefusal(400,
                               "Queue credentials replace file passwords, download limits and burn-after-read; fixed "
                               "upload length is required"));
  }
  // Uses ctx.now, the same instant that the session deadline is counted from, so that one prepare
  // is judged by one clock reading.
  auto options =
      resolveOptions(ctx.keyID, req.MaxDownloads, req.ExpiresAt, ctx.anonymousDownloads, ctx.policy, ctx.now);
  if (!options) return refuse(400, options.error().message());
  out.options = *options;
  if (req.LiveChecksumDeferred && !req.Live) return refuse(400, "Deferred live checksum requires live mode");
  out.mode = req.Mode;
  if (req.Live) {
    // limited covers both a maxDownloads in the request and the default of anonymous senders. An
    // empty mode is accepted, because it is set to multipart at the end of this block.
    if (ctx.keyID.empty() || ctx.access || out.options.limited || req.BurnAfterRead || req.DeferLength ||
        (!out.mode.empty() && out.mode != "multipart")) {
      return refuse(400, "Live uploads require a signed-in API key and an ordinary, unlimited multipart file");
    }
    // This check and the next one together ask for exactly one of the two: a digest now, or the
    // promise of one later. Neither and both are refused.
    if (!req.LiveChecksumDeferred && req.LiveChecksum.empty()) {
      return refuse(400, "Live uploads require an expected SHA-256 digest");
    }
    if (req.LiveChecksumDeferred && !req.LiveChecksum.empty()) {
      return refuse(400, "Choose an initial checksum or deferred checksum, not both");
    }
    if (!req.LiveChecksum.empty()) {
      auto canon = canonicalWholeChecksum(req.LiveChecksum);
      if (!canon) return refuse(bodyFailureRefusal(canon.error()));
      out.liveChecksum = *canon;
    }
    out.mode = "multipart";
  }
  // From here on out.expiresAt is the expiry that counts, not out.options.expiresAt: the deadline
  // below, the row and the answer all take it from here.
  out.expiresAt = queueExpiry(ctx.access, out.options.expiresAt, ctx.now);
  // A storage choice that failed earlier is reported only now, after the rules above.
  // prepareUpload dereferences the selected store without a further test, relying on this check.
  if (!ctx.storage) return refuse(400, ctx.storage.error().message());
  out.profile = *ctx.storage;
  if (!acceptableFilePassword(req.Password)) return refuse(400, std::string(badFilePasswordMessage));

  out.contentType = contentType(*ctx.types, req.Filename, req.ContentType);
  // A size equal to singleUploadMaxSize still goes as a single body. A deferred length cannot
  // arrive here with an empty mode, since it requires the sequential one.
  if (out.mode.empty()) out.mode = req.Size <= singleUploadMaxSize ? "single" : "multipart";
  // The -1 stands for a length not known yet; readers of the row test for a negative value, so it
  // must not be used in sums as it is.
  out.expectedSize = req.DeferLength ? -1 : req.Size;
  // Whole seconds, rounded down: a prepare at 12:00:00.7 with a session time of one hour ends at
  // 13:00:00. A file that expires sooner brings the deadline forward to its expiry; an empty
  // expiry does not parse and leaves the session time in force.
  out.deadline = std::chrono::floor<std::chrono::seconds>(ctx.now + ctx.sessionTTL);
  if (auto exp = timeutil::parseRFC3339(out.expiresAt); exp && *exp < out.deadline) {
    out.deadline = std::chrono::floor<std::chrono::seconds>(*exp);
  }
  // Only a request for a plain file may be answered with an existing one, and only its checksum
  // can show that the bytes are the same. The conditions mirror the filter in reusableUpload; a
  // new option that changes how a file is shared belongs in both.
  out.reusable = !out.sourceChecksum.empty() && !ctx.access && req.Password.empty() && !req.BurnAfterRead &&
                 !out.options.limited && req.ClientEncryption.empty() && !req.Live && !req.DeferLength;
  return out;
}

Checked<partPlan> planParts(int64_t size, int64_t preferred) {
  partPlan plan;
  plan.partSize = resolvePartSize(size, preferred);
  plan.parts = partCount(size, plan.partSize);
  if (plan.parts > maxUploadParts) {
    return refuse(400, "Multipart upload would require too many parts; increase preferredPartSize and retry");
  }
  return plan;
}

namespace {

// The answer of a prepare that an identical published file satisfies,
// recorded for the task when there is one; nothing when no file fits.
Checked<std::optional<json::Value>> reuseAnswer(DB& db, http::Request& r, const idempotencyBegin& idem,
                                                const std::string& keyID, const checkedPrepare& c, int64_t size,
                                                const std::string& base) {
  // There are three outcomes: a refusal when the lookup or the record fails, an empty optional
  // when the prepare should go on, and a complete answer.
  auto found = reusableUpload(r.ctx(), db, keyID, c.name, c.contentType, c.profile, c.sourceChecksum, size,
                              c.expiresAt);
  if (!found) return refuse(503, "Cannot check reusable uploads", found.error());
  if (found->empty()) return std::optional<json::Value>();
  json::Value out = fileResultBase(base, *found, c.contentType);
  auto row = db.queryRow("SELECT expires_at FROM files WHERE id = ?", *found);
  // Tells the expiry of the file that was found, which may differ from the one asked for: up to a
  // minute earlier, later, or none.
  out["expiresAt"] = row && *row ? nullStringValue((*row)->text(0)) : json::Value(nullptr);
  out["status"] = fileStatus::done;
  out["reused"] = true;
  out["checksum"] = c.sourceChecksum;
  // A replay with the same key should get this same answer, so the prepare fails if it cannot be
  // recorded. Without a task there is nothing to replay and nothing is written.
  if (idem.task) {
    auto saved =
        db.transaction([&](sql::Tx& tx) -> Result<void> { return save(idem.task, r.ctx(), tx, *found, out); });
    if (!saved) return refuse(503, "Cannot record reusable upload", saved.error());
  }
  return std::optional<json::Value>(std::move(out));
}

// A new session as its statements and its answer need it.
struct newSession {
  // The reference members point at locals of prepareUpload, so a newSession must not outlive that
  // call. The members below store are its own copies.
  const prepareRequest& req;
  const checkedPrepare& c;
  const std::string& keyID;
  const queueAccess* access;
  const std::optional<prepareIdempotency>& task;
  BlobStore& store;
  std::string id;
  std::string token;
  std::string passwordHash;
  std::string base;
  timeutil::Instant now;
  // What the store's disk may still take (roomFor); -1: no limit here.
  int64_t room = -1;
  // An anonymous sender's claim on its budgets, when they hold it, and
  // until when its declaration holds without bytes.
  std::optional<anonymousClaim> anonymous;
  std::string holdUntil;
  // Default initialisers run in the order of declaration, so id has to stay declared above this
  // one.
  std::string storageKey = "objects/" + id;
  std::string createdAt = isoNow();
};

// Lets an empty value reach the database as NULL instead of "", which the IS NULL conditions of
// the queries depend on.
template <class T>
std::optional<T> unlessEmpty(const T& v) {
  return v.empty() ? std::nullopt : std::optional<T>(v);
}

// The number in options means nothing while limited is false, so it is turned into NULL here, for
// the row and for the answer alike.
std::optional<int64_t> downloadLimit(const checkedPrepare& c) {
  return c.options.limited ? std::optional<int64_t>(c.options.maxDownloads) : std::nullopt;
}

// The part of the answer that every mode shares.
json::Value sessionAnswer(const newSession& s) {
  json::Value out = fileResultBase(s.base, s.id, s.c.contentType);
  // Counts from the prepare's own instant and drops the fraction, so it never promises more time
  // than there is: from 12:00:00.7 to a deadline of 13:00:00 it gives 3599.
  out["expiresIn"] = std::chrono::duration_cast<std::chrono::seconds>(s.c.deadline - s.now).count();
  out["uploadExpiresAt"] = timeutil::formatRFC3339(s.c.deadline);
  out["uploadToken"] = s.token;
  out["statusUrl"] = s.base + "/api/upload/status/" + s.id;
  out["cancelUrl"] = s.base + "/api/upload/session/" + s.id;
  out["burnAfterRead"] = s.req.BurnAfterRead;
  out["passwordProtected"] = !s.passwordHash.empty();
  out["clientEncryption"] = nullStringValue(s.req.ClientEncryption);
  out["maxDownloads"] = nullIntValue(downloadLimit(s.c));
  out["expiresAt"] = nullStringValue(s.c.expiresAt);
  out["storage"] = s.c.profile;
  if (s.access) out["queueId"] = s.access->Q.ID;
  out["integrity"] = json::Value{{"etag", json::Value{{"supported", true},
                                                      {"completeField", "etag"},
                                                      {"multipartField", "parts[].etag"},
                                                      {"optional", true}}}};
  return out;
}

// The new session's claim on the disk that takes its bytes, decided in
// the transaction that records it, so that two prepares cannot both take
// the last room: what it declares must fit above the free-space reserve
// there, or the prepare is the 507 of a full disk rather than a session
// whose bytes will be refused later; an anonymous sender's must also fit
// its budgets (a length told later declares nothing: its bytes are held to
// them as they arrive), and its network may not keep more sessions open
// than it may.
Refusable<void> claimRoom(sql::Tx& tx, const newSession& s) {
  // A deferred length is -1 and passes this test for any room. The max below turns it into 0, so
  // that a negative size cannot lower what the budgets count.
  if (s.room >= 0 && s.c.expectedSize > s.room) return refuse(storageFullRefusal());
  if (!s.anonymous) return {};
  return holdAnonymousBytes(tx, *s.anonymous, std::max<int64_t>(s.c.expectedSize, 0), s.room, true);
}

// Statements shared by every mode: the row, its session columns and its
// queue item.
Result<int64_t> insertFile(sql::Tx& tx, const newSession& s, const std::optional<std::string>& providerID) {
  // Columns, placeholders and arguments match by position alone, so a new column needs all three
  // changed in the same place; size and status are literals. providerID is NULL except for a
  // multipart session, and the two anonymous columns are NULL for anyone without an anonymous
  // claim.
  return tx.exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
      "provider_upload_id, api_key_id, created_at, expires_at, max_downloads, burn_after_read, queue_id, "
      "queue_producer_id, source_checksum, anonymous_client, anonymous_hold_until) "
      "VALUES (?, ?, ?, 0, ?, 'preparing', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      s.id, s.c.name, s.c.contentType, s.c.expectedSize, s.storageKey, s.c.profile, providerID, unlessEmpty(s.keyID),
      s.createdAt, unlessEmpty(s.c.expiresAt), downloadLimit(s.c), int64_t{s.req.BurnAfterRead ? 1 : 0},
      s.access ? std::optional<std::string>(s.access->Q.ID) : std::nullopt,
      s.access ? std::optional<std::string>(s.access->Member) : std::nullopt, unlessEmpty(s.c.sourceChecksum),
      s.anonymous ? std::optional<std::string>(s.anonymous->client) : std::nullopt,
      s.anonymous ? std::optional<std::string>(s.holdUntil) : std::nullopt);
}

// Has to follow insertFile in the same transaction: an UPDATE that finds no row is not an error in
// SQL, so the wrong order would go unnoticed. The token itself goes only into the answer; this
// column gets its hash.
Result<int64_t> updateSession(sql::Tx& tx, const newSession& s) {
  return tx.exec(
      "UPDATE files SET upload_mode = ?, upload_expires_at = ?, upload_token_hash = ?, password_hash = ?, "
      "client_encryption = ? WHERE id = ?",
      s.c.mode, timeutil::formatRFC3339(s.c.deadline), hashString(s.token), unlessEmpty(s.passwordHash),
      unlessEmpty(s.req.ClientEncryption), s.id);
}

// Without a queue this succeeds and reports 0 rows, so callers need no case of their own.
Result<int64_t> insertQueueJob(sql::Tx& tx, const newSession& s) {
  if (!s.access) return int64_t{0};
  return tx.exec("INSERT INTO queue_jobs (file_id, queue_id) VALUES (?, ?)", s.id, s.access->Q.ID);
}

// A multipart session: the provider's upload, then the row, its part rows
// and its live row in one transaction; the provider's upload is aborted
// again when that fails.
Checked<json::Value> openMultipart(DB& db, http::Request& r, const newSession& s) {
  const prepareRequest& req = s.req;
  // Planned before the store is called, so that a size refused here leaves no provider upload
  // behind to abort.
  auto plan = planParts(req.Size, req.PreferredPartSize);
  if (!plan) return std::unexpected(plan.error());
  // Cannot wait for the transaction, because the id it returns is written into the row. Any way
  // out after this point that records no session must therefore abort the provider upload.
  auto provider = s.store.CreateMultipart(r.ctx(), s.storageKey, s.c.contentType);
  if (!provider) {
    log::processLogger().error("create multipart upload",
                               {{"id", s.id}, {"storage", s.store.ID()}, {"error", provider.error().message()}});
    // The store could not open a session now (it stalled, it is away):
    // worth a retry, as the other routes' store failures are.
    return refuse(writeFailureRefusal(provider.error(), 503, "Failed to create multipart upload"));
  }
  const std::string providerID = *provider;
  json::Value out = sessionAnswer(s);
  out["mode"] = "multipart";
  // A live transfer is never offered the direct way, even by a store that supports it.
  out["directUpload"] = s.store.Direct() != nullptr && !req.Live;
  out["uploadId"] = s.id;
  out["partSize"] = plan->partSize;
  out["totalParts"] = plan->parts;
  if (req.Live) {
    out["live"] = true;
    out["liveChecksumDeferred"] = req.LiveChecksumDeferred;
    out["liveUrl"] = s.base + "/d/" + s.id;
  }
  auto committed = refusableTransaction(db, [&](sql::Tx& tx) -> Refusable<json::Value> {
    // A refusal for lack of room passes through unchanged, while a failed statement goes through
    // passOn. Refused::failed tells the two apart after the transaction.
    if (auto claimed = claimRoom(tx, s); !claimed) return std::unexpected(std::move(claimed.error()));
    if (auto res = insertFile(tx, s, providerID); !res) return passOn(res.error());
    if (auto res = updateSession(tx, s); !res) return passOn(res.error());
    if (auto res = insertQueueJob(tx, s); !res) {
      return passOn(res.error(), Refusal{.status = 503, .message = "Cannot initialize queue item"});
    }
    json::Value parts = json::Value::array();
    // Every part gets its row up front, so the status can list the missing ones before a single
    // byte has arrived.
    for (int64_t n = 1; n <= plan->parts; ++n) {
      // Part 7 becomes "objects/<id>/parts/00007", or "live-parts/<id>/00007" for a live transfer.
      // The padding to five digits makes the names sort by part number up to 99999.
      char path[64];
      if (req.Live) {
        std::snprintf(path, sizeof path, "%05lld", static_cast<long long>(n));
      } else {
        std::snprintf(path, sizeof path, "/parts/%05lld", static_cast<long long>(n));
      }
      const std::string partPath = req.Live ? "live-parts/" + s.id + "/" + path : s.storageKey + path;
      auto res = tx.exec(
          "INSERT INTO upload_parts (file_id, part_number, expected_size, storage_path) VALUES (?, ?, ?, ?)", s.id, n,
          partExpectedSize(req.Size, plan->partSize, n), partPath);
      if (!res) return passOn(res.error());
      parts.push_back(json::Value{{"partNumber", n},
                                  {"uploadUrl", s.base + "/api/upload/data/" + s.id + "/parts/" + std::to_string(n)}});
    }
    json::Value answer = std::move(out);
    answer["parts"] = std::move(parts);
    if (req.Live) {
      auto res = tx.exec("INSERT INTO live_uploads (file_id, checksum, part_size, deferred) VALUES (?, ?, ?, ?)",
                         s.id, s.c.liveChecksum, plan->partSize, int64_t{req.LiveChecksumDeferred ? 1 : 0});
      if (!res) return passOn(res.error());
    }
    // Comes last, when the answer has its parts, and inside the transaction: a replay can then
    // neither find an answer whose session was rolled back nor miss the answer of one that was
    // recorded.
    if (auto saved = save(s.task, r.ctx(), tx, s.id, answer); !saved) return passOn(saved.error());
    return answer;
  });
  if (!committed) {
    const Refused& why = committed.error();
    // A refusal decided in the transaction (no room) is no failure to log.
    if (why.failed != Refused::Failure::none) {
      log::processLogger().error("record multipart upload", {{"id", s.id}, {"error", why.error.message()}});
    }
    // No row names the provider upload: a local one's part folder goes
    // with the sweep of folders no open session claims.
    http::DeadlineContext ctx(std::chrono::seconds(10));
    // Runs on its own context of ten seconds, since the request's context may have ended already,
    // which can itself be why the transaction failed.
    bestEffortRemoval("multipart upload of a prepare that was not recorded",
                      s.store.AbortMultipart(ctx, s.storageKey, providerID));
    return refuse(why.refusalOr(503, "Failed to create upload", "Failed to create multipart upload"));
  }
  return std::move(*committed);
}

// A single or sequential session: the row in one transaction; a
// sequential one's answer names appendLimit.
Checked<json::Value> openSession(DB& db, log::Logger& log, int64_t appendLimit, http::Request& r,
                                 const newSession& s) {
  // The answer is complete before the transaction starts, because save records it there next to
  // the row. The store is not called here, so a failure needs no clean-up beyond the rollback.
  json::Value out = sessionAnswer(s);
  if (s.c.mode == "sequential") {
    out["mode"] = "sequential";
    out["method"] = "PATCH";
    out["uploadUrl"] = s.base + "/api/upload/session/" + s.id;
    out["uploadOffset"] = 0;
    out["maxAppendSize"] = appendLimit;
    out["deferLength"] = s.req.DeferLength;
  } else {
    out["mode"] = "single";
    out["method"] = "PUT";
    out["uploadUrl"] = s.base + "/api/upload/data/" + s.id;
  }
  auto committed = refusableTransaction(db, [&](sql::Tx& tx) -> Refusable<void> {
    // Gives each step its own message for the client and keeps the underlying error as the cause.
    auto stop = [](ServerStatus status, std::string message, const Error& err) {
      return passOn(err, status, std::move(message));
    };
    // The room is claimed before the row is written, and its refusal is returned as it is rather
    // than as a failed statement.
    if (auto claimed = claimRoom(tx, s); !claimed) return std::unexpected(std::move(claimed.error()));
    if (auto res = insertFile(tx, s, std::nullopt); !res) {
      log.error("prepare upload", {{"error", res.error().message()}});
      return stop(503, "Failed to create upload", res.error());
    }
    if (auto res = updateSession(tx, s); !res) return stop(503, "Cannot initialize upload session", res.error());
    if (auto res = insertQueueJob(tx, s); !res) return stop(503, "Cannot initialize queue item", res.error());
    if (auto res = save(s.task, r.ctx(), tx, s.id, out); !res) {
      return stop(503, "Cannot save upload task", res.error());
    }
    return {};
  });
  if (!committed) {
    return refuse(committed.error().refusalOr(503, "Cannot create upload transaction", "Cannot commit upload task"));
  }
  return out;
}

}  // namespace

// Each helper that takes w answers the client itself before it reports failure, so those branches
// return without writing again. The steps that change something come after the checks that can
// refuse without a trace.
void Uploads::prepareUpload(http::ResponseWriter& w, http::Request& r) {
  prepareRequest req;
  if (!decodeJSON(w, r, req)) return;

  auto caller = needs_.uploadQueue(w, r, std::string(trimSpace(req.Queue)));
  if (!caller) return;
  const std::string keyID = caller->keyID;
  // Points into caller, which lives until the end of this function; null means that the upload
  // belongs to no queue.
  const queueAccess* access = caller->access ? &*caller->access : nullptr;

  // The Idempotency-Key step sees the request as decoded, before anything
  // below trims or normalises it. Its lock (idem.release) is declared
  // before every clean-up of the session, so it is released after them on
  // every way out.
  auto begun = beginPrepareIdempotency(w, r, keyID, access, req);
  if (!begun) return;
  idempotencyBegin& idem = *begun;

  auto policy = needs_.sharingPolicy();
  if (!policy) {
    errorJSON(w, 503, "Cannot read the sharing policy", policy.error());
    return;
  }
  auto selected = stores_.Select(std::string(trimSpace(req.Storage)));
  // Everything that checkPrepare needs from outside is read here once. A key limit below 1 counts
  // as not configured and falls back to the general upload limit.
  prepareContext ctx{.keyID = keyID,
                     .access = access,
                     .uploadLimit = uploadLimit(keyID),
                     .keyUploadLimit = cfg_.APIKeyMaxUploadSize >= 1 ? cfg_.APIKeyMaxUploadSize : cfg_.MaxUploadSize,
                     .anonymousDownloads = cfg_.AnonymousDownloads,
                     .policy = *policy,
                     .types = &systemContentTypes(),
                     .now = timeutil::now(),
                     .sessionTTL = sessionTTL()};
  if (selected) {
    ctx.storage = (*selected)->ID();
  } else {
    // The failure travels on in ctx, and checkPrepare reports it in its turn among the other
    // checks.
    ctx.storage = std::unexpected(selected.error());
  }
  auto checked = checkPrepare(req, ctx);
  if (!checked) {
    writeRefusal(w, checked.error());
    return;
  }
  // Deriving the key is slow on purpose; only a prepare that passed every
  // check pays for it.
  auto passwordHash = hashFilePassword(req.Password);
  // Further on, an empty hash is what says that the file has no password: the row then stores NULL
  // and the answer says passwordProtected false.
  if (!passwordHash) {
    errorJSON(w, 400, passwordHash.error().message());
    return;
  }
  const std::string base = publicURL(cfg_, r);

  // Tried before an id or a queue reservation exists, so a reused file leaves no session behind.
  if (checked->reusable) {
    auto reused = reuseAnswer(db_, r, idem, keyID, *checked, req.Size, base);
    if (!reused) {
      writeRefusal(w, reused.error());
      return;
    }
    // The outer value only says that the lookup worked; an empty inner one means that no file fits
    // and a session is opened after all.
    if (*reused) {
      jsonResponse(w, 200, **reused);
      return;
    }
  }

  // ---- the session ----
  const std::string id = newID(10);
  if (!needs_.reserveQueue(w, r, access, id, req.Size)) return;
  // From here on every early return has to leave the reservation to this guard; keep() is reached
  // only once the session is recorded. Without a queue there was nothing to reserve, and the guard
  // is told so.
  reservationGuard reservation(db_, id, access != nullptr);
  std::optional<anonymousClaim> anonymous = anonymousClaimOf(r, keyID, access, **selected);
  if (anonymous) {
    // Runs ahead of the transaction and decides nothing: claimRoom judges the budgets again when
    // the row is written. A deferred length asks for 0 bytes here.
    freeAnonymousRoom(r.ctx(), *anonymous, std::max<int64_t>(checked->expectedSize, 0), roomFor(**selected), true);
  }
  // A task's token is derived from its scope and key, so every replay can
  // hand the same one out again without it being stored.
  const newSession session{.req = req,
                           .c = *checked,
                           .keyID = keyID,
                           .access = access,
                           .task = idem.task,
                           .store = **selected,  // checkPrepare refuses a profile that is not there
                           .id = id,
                           .token = idem.task ? idem.task->token : newID(32),
                           .passwordHash = *passwordHash,
                           .base = base,
                           .now = ctx.now,
                           .room = roomFor(**selected),
                           .anonymous = std::move(anonymous),
                           .holdUntil = anonymousHoldUntil()};
  // By now mode is never empty, as checkPrepare has settled it; whatever is not multipart goes to
  // openSession, which tells sequential from single.
  auto opened = checked->mode == "multipart" ? openMultipart(db_, r, session)
                                             : openSession(db_, log_, appendLimit(), r, session);
  if (!opened) {
    writeRefusal(w, opened.error());
    return;
  }
  // The row is committed, so the reservation must now outlast this request. Calling this any
  // earlier would leave the reservation standing after a failed transaction.
  reservation.keep();
  jsonResponse(w, 200, *opened);
}

// Every upload mode, and the manifest and parts that readers of a live
// transfer take while it is sent.
void Uploads::routes(Routes& routes) {
  routes.handle("GET /api/upload/config", *this, &Uploads::uploadConfig);
  // The digest the capability document advertises, computed before the
  // server accepts its first request.
  (void)currentClientSHA256();
  routes.handle("POST /api/upload/quick", *this, &Uploads::quickUpload);
  routes.handle("POST /api/upload/prepare", *this, &Uploads::prepareUpload);
  // Each session route enters through the session step (enterSession,
  // and reenterSession once a body has arrived), which holds a queued file
  // to its queue on the row it read under its locks.
  routes.handle("PUT /api/upload/data/{id}", *this, &Uploads::putUpload);
  routes.handle("PUT /api/upload/data/{id}/parts/{part}", *this, &Uploads::putUploadPart);
  routes.handle("POST /api/upload/complete", *this, &Uploads::completeUpload);
  routes.handle("HEAD /api/upload/session/{id}", *this, &Uploads::headUpload);
  routes.handle("PATCH /api/upload/session/{id}", *this, &Uploads::appendUpload);
  // Both direct paths lead to one handler, which therefore has to tell a part's start from its
  // completion by the request itself.
  routes.handle("POST /api/upload/direct/{id}/parts/{part}", *this, &Uploads::directUploadPart);
  routes.handle("POST /api/upload/direct/{id}/parts/{part}/complete", *this, &Uploads::directUploadPart);
  routes.handle("GET /api/upload/status/{id}", *this, &Uploads::uploadStatus);
  routes.handle("DELETE /api/upload/session/{id}", *this, &Uploads::cancelUpload);
  routes.handle("GET /api/download/live/{id}", *this, &Uploads::liveManifest);
  routes.handle("GET /api/download/live/{id}/parts/{part}", *this, &Uploads::livePart);
}

}  // namespace lumbra
