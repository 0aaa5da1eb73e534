// Accounts, queues and sharing as the upload road sees them: the link
// lifetime policy and the gates that queued files pass. Files that belong
// to no queue and have no subscription pass these gates untouched.
#pragma once

#include <cstdint>
#include <string>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

struct SharingPolicy {
  int64_t AnonymousHours = 24;
  int64_t RegisteredHours = 168;
};

// A requested link expiry: empty stays empty; otherwise an RFC 3339 time
// after now, given back in UTC to the second.
Result<std::string> parseExpiry(const std::string& text, timeutil::Instant now);
Result<std::string> parseExpiry(const std::string& text);

// A requested link expiry checked against the policy at now: the lifetime
// of a registered sender (a key holder) or of an anonymous one bounds it
// (a second of slack); without a request, the end of that lifetime.
Result<std::string> policyExpiry(const SharingPolicy& policy, bool registered, const std::string& requested,
                                 timeutil::Instant now);

inline json::Ordered toJSON(const SharingPolicy& p) {
  json::Ordered o = json::Ordered::object();
  o["anonymousHours"] = p.AnonymousHours;
  o["registeredHours"] = p.RegisteredHours;
  return o;
}

// The sharing and usage tables and the usage triggers
// (sharing_schema.cpp): their part of the first schema migration, run
// after the files and account tables. Uploads are booked by the database
// itself, so that every road that finishes a file books it:
// - usage_uploaded_insert and usage_uploaded_update: a files row with an
//   API key that is inserted as, or turns, "done" gets one "upload" row of
//   account_usage_events ("upload:" + file id), booked under the account
//   that owns the key, else under the key; a file already booked is left
//   as it is.
Result<void> createSharingSchema(sql::Executor& db);

}  // namespace lumbra
