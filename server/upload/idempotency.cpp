/*
 * Decides whether a prepare request starts a new task, repeats an earlier one or is refused.
 * beginPrepareIdempotency turns the caller, the key and the decoded body into digests, takes the
 * task's lock and only then looks for a saved row. No row hands digests and lock back to the
 * handler, which has save write the row in its own transaction; a matching row is answered here. A
 * replay of an open session joins the saved answer with values computed anew: the token, the
 * remaining lifetime and the base of its URLs.
 */
#include "server/upload/idempotency.h"

#include <boost/url/parse.hpp>

#include <chrono>

#include "lib/core/timeutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/public_url.h"
#include "server/sharing/sharing.h"
#include "server/upload/upload_domain.h"
#include "server/upload/uploads.h"

namespace lumbra {

bool validIdempotencyKey(std::string_view key) {
  if (key.size() < minIdempotencyKeyLength || key.size() > maxIdempotencyKeyLength) return false;
  for (unsigned char c : key) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Callers with the same keyID share one scope, and only the key tells their tasks apart. The
// newlines separate the three queue fields as long as no field contains one.
std::string idempotencyScopeText(const std::string& keyID, const queueAccess* access) {
  if (!access) return keyID;
  return keyID + "\n" + access->Q.ID + "\n" + access->Member;
}

std::string idempotencyFingerprint(const prepareRequest& p) {
  // The ordered object keeps insertion order, so equal requests give equal text. Adding, renaming
  // or moving a field changes the digest, and a retry of a task recorded before that change is
  // answered 409.
  json::Ordered o = json::Ordered::object();
  o["SourceChecksum"] = p.SourceChecksum;
  o["Filename"] = p.Filename;
  o["Size"] = p.Size;
  o["ContentType"] = p.ContentType;
  // Null keeps an absent limit distinct from any given number, zero included.
  o["MaxDownloads"] = p.MaxDownloads ? json::Ordered(*p.MaxDownloads) : json::Ordered(nullptr);
  o["ExpiresAt"] = p.ExpiresAt;
  o["BurnAfterRead"] = p.BurnAfterRead;
  o["PreferredPartSize"] = p.PreferredPartSize;
  o["Storage"] = p.Storage;
  o["Mode"] = p.Mode;
  o["DeferLength"] = p.DeferLength;
  // The password enters this text as received, so the text belongs in the keyed digest and nowhere
  // else.
  o["Password"] = p.Password;
  o["Queue"] = p.Queue;
  o["Live"] = p.Live;
  o["LiveChecksum"] = p.LiveChecksum;
  o["LiveChecksumDeferred"] = p.LiveChecksumDeferred;
  o["ClientEncryption"] = p.ClientEncryption;
  return json::dump(o);
}

Result<void> save(const std::optional<prepareIdempotency>& task, const http::Context& ctx, sql::Executor& tx,
                  const std::string& fileID, const json::Value& answer) {
  (void)ctx;
  if (!task) return ok();
  json::Value stored = answer;
  // Only the copy loses the token; the caller's answer still carries it to the client.
  stored.erase("uploadToken");
  std::string text;
  try {
    text = json::dump(stored);
  } catch (const std::exception& e) {
    return fail(std::string("encode idempotent answer: ") + e.what());
  }
  auto res = tx.exec(
      "INSERT INTO upload_idempotency (scope, key_hash, request_hash, file_id, response, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      task->scope, task->keyHash, task->requestHash, fileID, text, timeutil::nowUnix());
  if (!res) return fail(res.error());
  return ok();
}

namespace {

// base + the URL's path and query; nothing when the text is no URL.
std::optional<std::string> rebased(const std::string& text, std::string_view base) {
  // A URI reference may be relative, so "/d/x?a=1" gives base + "/d/x?a=1" with or without an old
  // host in front. The encoded forms are copied so that escapes survive; a fragment is dropped.
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return std::nullopt;
  std::string out(base);
  out += std::string_view(u->encoded_path());
  if (u->has_query()) {
    out += "?";
    out += std::string_view(u->encoded_query());
  }
  return out;
}

void rebaseMember(json::Value& obj, const char* key, std::string_view base) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return;
  if (auto v = rebased(it->get<std::string>(), base)) *it = *v;
}

}  // namespace

void rebaseAnswerURLs(json::Value& answer, std::string_view base) {
  if (!answer.is_object()) return;
  for (const char* key : {"url", "downloadUrl", "playUrl", "statusUrl", "cancelUrl", "uploadUrl", "liveUrl"}) {
    rebaseMember(answer, key, base);
  }
  auto parts = answer.find("parts");
  if (parts == answer.end() || !parts->is_array()) return;
  for (json::Value& part : *parts) {
    if (part.is_object()) rebaseMember(part, "uploadUrl", base);
  }
}


namespace {

// The four answers of a task that cannot be worked on right now; the same
// key is the right retry.
void idempotencyUnavailable(http::ResponseWriter& w, std::string_view message, const Error& cause) {
  protocolError(w, 503, "IDEMPOTENCY_UNAVAILABLE", message, true, 1, "Retry with the same Idempotency-Key.",
                "retry", cause);
}

}  // namespace

// Nothing returned means the response is already written and the handler must stop. A result
// without a task means no key was sent; a result with one marks the first prepare, whose answer
// the handler must pass to save while release is alive.
std::optional<idempotencyBegin> Uploads::beginPrepareIdempotency(http::ResponseWriter& w, http::Request& r,
                                                                 const std::string& keyID, const queueAccess* access,
                                                                 const prepareRequest& req) {
  idempotencyBegin out;
  // Used as sent: a key is an opaque client token, blanks are refused
  // rather than trimmed away.
  const std::string key = r.header.get("Idempotency-Key");
  if (key.empty()) return out;
  if (!validIdempotencyKey(key)) {
    protocolError(w, 400, "INVALID_IDEMPOTENCY_KEY",
                  "Idempotency-Key must contain 16 to 128 printable ASCII characters without spaces", false, 0,
                  "Generate a random task key and reuse it only for retries of that task.", "change_request");
    return std::nullopt;
  }

  prepareIdempotency task;
  task.scope = hashString(idempotencyScopeText(keyID, access));
  task.keyHash = hashString(key);
  // The two labels keep the digests apart although both use the same secret.
  task.requestHash = keyedDigest(cfg_, std::string(idempotencyRequestLabel) + "\n" + idempotencyFingerprint(req));
  // Needs scope and keyHash, so it must stay below the lines that fill them.
  task.token = keyedDigest(cfg_, std::string(idempotencyTokenLabel) + "\n" + task.scope + "\n" + task.keyHash);

  // Locking comes before the read: otherwise two simultaneous first prepares could both find no
  // row and both create a session.
  auto lock = lockUpload(r.ctx(), task.scope + task.keyHash, "idempotency", true);
  if (!lock) {
    idempotencyUnavailable(w, "Cannot lock this upload task", lock.error());
    return std::nullopt;
  }
  // From here every return of nullopt destroys out and so unlocks; only the new-task path carries
  // the lock to the caller.
  out.release = std::move(*lock);

  auto row = db_.queryRow("SELECT request_hash, file_id, response FROM upload_idempotency WHERE scope = ? AND "
                          "key_hash = ?",
                          task.scope, task.keyHash);
  if (!row) {
    idempotencyUnavailable(w, "Cannot read this upload task", row.error());
    return std::nullopt;
  }
  if (!*row) {
    out.task = std::move(task);
    return out;
  }
  const sql::Row& saved = **row;
  // Compared before the file is read, so a changed body gets 409 even when the original upload has
  // expired.
  if (saved.text(0) != task.requestHash) {
    protocolError(w, 409, "IDEMPOTENCY_CONFLICT",
                  "This Idempotency-Key was already used with different upload parameters or source checksum", false,
                  0, "Use the original parameters for a retry, or a new key for a new task.", "change_request");
    return std::nullopt;
  }

  auto file = getFile(r.ctx(), db_, saved.text(1));
  // A missing file falls through to the 410 below, as it will not come back; other read errors may
  // pass, so they get the retryable 503.
  if (!file && !is(file.error(), errNotFound)) {
    idempotencyUnavailable(w, "Cannot read the original upload", file.error());
    return std::nullopt;
  }
  const auto now = timeutil::now();
  const bool open = file && file->Status == fileStatus::preparing && uploadDeadline(*file) > now;
  // The upload deadline matters only while the file is preparing; a finished file is judged by its
  // own expiry and by whether it was consumed.
  const bool replayable = file && !expired(file->ExpiresAt) && !file->BurnConsumedAt &&
                          (file->Status == fileStatus::done || open);
  if (!replayable) {
    protocolError(w, 410, "IDEMPOTENCY_EXPIRED", "The original upload is expired, cancelled or unavailable", false, 0,
                  "Start a new task with a new Idempotency-Key.", "new_task");
    return std::nullopt;
  }
  const fileRecord& f = *file;

  json::Value answer;
  if (f.Status == fileStatus::done) {
    answer = fileResult(r, f);
    answer["status"] = fileStatus::done;
  } else {
    // Parsing without exceptions turns damaged text into a discarded value, which the next check
    // answers with 503.
    answer = json::Value::parse(saved.text(2), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      idempotencyUnavailable(w, "Cannot recover this upload task", Error("the saved answer of the task is not a JSON object"));
      return std::nullopt;
    }
    answer["uploadToken"] = task.token;
    // Time left now, not the first answer's figure: 600 seconds granted and 200 gone gives 400.
    // Fractions are cut, so the last second shows 0.
    answer["expiresIn"] = std::chrono::duration_cast<std::chrono::seconds>(uploadDeadline(f) - now).count();
    rebaseAnswerURLs(answer, publicURL(cfg_, r));
  }
  answer["idempotentReplay"] = true;
  jsonResponse(w, 200, answer);
  return std::nullopt;
}

}  // namespace lumbra
