// Accounts, queues and sharing as the upload road sees them: the link
// lifetime policy and the gates that queued files pass. Files that belong
// to no queue and have no subscription pass these gates untouched.
#pragma once

#include <cstdint>
#include <string>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"

namespace lumbra {

struct SharingPolicy {
  int64_t AnonymousHours = 24;
  int64_t RegisteredHours = 168;
};

// One private file queue.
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
// for the owning key itself) and the role "admin", "producer" or "consumer".
struct queueAccess {
  queueRecord Q;
  std::string Member;
  std::string Role;
};

// Writes a queue refusal: code "QUEUE_" + the status's name, not retryable.
void queueError(http::ResponseWriter& w, int status, std::string_view message);

// The file's expiry capped by the queue's retention (unchanged without a
// credential).
std::string queueExpiry(const queueAccess* access, const std::string& expiry);

// A requested link expiry: empty stays empty; otherwise an RFC 3339 time
// after now, given back in UTC to the second.
Result<std::string> parseExpiry(const std::string& text);

inline json::Ordered toJSON(const SharingPolicy& p) {
  json::Ordered o = json::Ordered::object();
  o["anonymousHours"] = p.AnonymousHours;
  o["registeredHours"] = p.RegisteredHours;
  return o;
}

}  // namespace lumbra
