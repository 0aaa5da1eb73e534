// Idempotent prepare: all prepares of one caller that carry one
// Idempotency-Key are one upload task. The first prepare of a task creates
// its session (or answers with a reusable file) and records the answer in
// upload_idempotency inside the same transaction; later prepares with the
// same key and the same body get that session again, with the same upload
// token, or the finished file once the upload is complete; the same key
// with another body is refused.
//
// A task is identified by the hash of its scope (the sender's key id, plus
// the queue and credential for a queue upload) and the hash of its key.
// Its upload token is derived, never stored: a keyed digest (HMAC-SHA256
// under the administrator token) of the scope and the key hash, so every
// replay can hand it out again and a change of the administrator token
// retires every earlier task. The request fingerprint is keyed the same
// way, so the table never holds anything a password could be read from.
//
// Prepares of one task are serialised by the exclusive upload lock
// (scope + keyHash, "idempotency"), held from before the row is read until
// the prepare handler has answered and cleaned up, across processes that
// share the data directory. Any number of tasks run at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/sql/sqlite.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

struct prepareRequest;
struct queueAccess;

inline constexpr size_t minIdempotencyKeyLength = 16;
inline constexpr size_t maxIdempotencyKeyLength = 128;

// The fixed texts that open the two keyed digests. Changing either one
// makes every recorded fingerprint and every derived token of earlier
// tasks stop matching, so they never change.
inline constexpr std::string_view idempotencyRequestLabel = "lumbra-prepare-request-v1";
inline constexpr std::string_view idempotencyTokenLabel = "lumbra-prepare-upload-token-v1";

// The state of one task, four lower-case hex texts.
struct prepareIdempotency {
  std::string scope;        // hashString of the scope text
  std::string keyHash;      // hashString of the key
  std::string requestHash;  // keyed digest of the request label and the fingerprint
  std::string token;        // the task's upload token
};

// What beginPrepareIdempotency gives the prepare handler when it has not
// answered the request itself. release holds the task's lock (or nothing);
// the handler keeps it alive until every way out has run its clean-ups,
// and its destruction unlocks.
struct idempotencyBegin {
  std::optional<prepareIdempotency> task;
  UploadLock release;
};

// 16 to 128 bytes, each from "!" (33) to "~" (126).
bool validIdempotencyKey(std::string_view key);

// The sender's key id ("" for anonymous callers); for a queue upload
// followed by "\n", the queue id, "\n" and the credential's member id.
std::string idempotencyScopeText(const std::string& keyID, const queueAccess* access);

// The request as decoded, before any trimming: compact JSON of every field
// in declaration order under its field name, with the HTML-safe escaping of
// the JSON writer and MaxDownloads null when not given.
std::string idempotencyFingerprint(const prepareRequest& req);

// Records the answer of the task's first successful prepare: the answer
// without uploadToken, as sorted-key JSON, with the file id and the time.
// Runs inside the caller's transaction (tx). Without a task it does
// nothing and succeeds.
Result<void> save(const std::optional<prepareIdempotency>& task, const http::Context& ctx, sql::Executor& tx,
                  const std::string& fileID, const json::Value& answer);

// Rewrites the URL members of a saved session answer (url, downloadUrl,
// playUrl, statusUrl, cancelUrl, uploadUrl, liveUrl and the uploadUrl of
// every entry of parts) onto base: base + the URL's path and query.
// Members that are not texts parsing as URLs stay as they are.
void rebaseAnswerURLs(json::Value& answer, std::string_view base);

}  // namespace lumbra
