// Accounts, queues and sharing as the upload road sees them: the link
// lifetime policy and the gates that queued files pass. Files that belong
// to no queue and have no subscription pass these gates untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/sql/sqlite.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/gate.h"
#include "server/base/jsonapi.h"
#include "server/base/routes.h"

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

// The sharing domain: the link lifetime policy (GET and PUT
// /api/admin/sharing-policy, administrators only), the account usage
// report (GET /api/account/usage), share subscriptions, events and
// receipts (PUT /api/share/subscription, POST /api/share/receipt,
// sharing.cpp) and the browser pages of a share link (file_share.cpp,
// share_pending.cpp).
//
// Sharing holds only the configuration, the database and the logger, and
// asks the other domains for the caller, the file gate, live uploads, the
// mailer's state and the keyed digest (Sharing::Needs). It keeps no state
// of its own: the policy, subscriptions and events live in the database,
// each decision one statement, so every member runs on any number of
// request threads at once.
class Sharing {
 public:
  struct Needs {
    // (API key id, ok): "" and ok for an anonymous caller.
    // An active key is marked used (Accounts::useKey): a lookup that writes.
    std::function<KeyUse(http::Request&)> useKey;
    // The download gate of a file; it answers its own refusal.
    GateFn<bool(http::ResponseWriter&, http::Request&, const fileRecord&)> authorizeFile;
    // Whether a sender is uploading the file right now, or the failed read,
    // which the caller answers as a failure.
    std::function<Result<bool>(const http::Context&, const std::string& id)> liveState;
    // Whether the mailer can send notifications now.
    std::function<bool()> notificationsReady;
  };

  // Everything given outlives the Sharing.
  Sharing(const Config& cfg, DB& db, log::Logger& log, Needs needs)
      : cfg_(cfg), db_(db), log_(log), needs_(std::move(needs)) {}
  Sharing(const Sharing&) = delete;
  Sharing& operator=(const Sharing&) = delete;

  // The policy, usage, subscription and receipt routes.
  void routes(Routes& routes);

  // The link lifetime policy: the stored one, else the configured
  // anonymous lifetime and the defaults; the failure of its read.
  Result<SharingPolicy> sharingPolicy();
  // The requested expiry checked against the link lifetime policy; without
  // a request the policy's limit. A 400 for an expiry the policy refuses, a
  // retryable 503 naming the failure when the policy cannot be read.
  Checked<std::string> sharingExpiry(const std::string& keyID, const std::string& requested);
  // Records the upload-completed event of a finished file or active site.
  // No answer depends on it: a failed read is logged (bestEffort).
  void notifyShareReady(const http::Context& ctx, const std::string& id);
  // Records one event of a file or site and queues its subscribers' mail,
  // once per resource and kind. No answer depends on it: a failed read of
  // the subscriptions, record of the event or queueing of its mail is
  // logged as a warning naming it (bestEffort), and nothing is retried.
  void shareEvent(const http::Context& ctx, const std::string& id, const std::string& event);
  // The receipt token of a file, and (token, ok) of an active, unexpired
  // site, or the failure of its read.
  std::string receiptToken(const fileRecord& f) const;
  Result<std::pair<std::string, bool>> siteReceipt(const http::Context& ctx, const std::string& siteID);
  // The usage identity of the caller's key ("" for an anonymous caller).
  std::string downloadActor(http::Request& r);
  // "account:" + account id for a key linked to an account, else "key:" +
  // key id (also when the lookup fails).
  std::string usageIdentity(const http::Context& ctx, const std::string& keyID);
  // (server/sharing/file_share.h) A browser's visit of /d/{id} or /i/{id}: the
  // share page, the waiting page, or a refusal. Counts nothing.
  void fileSharePage(http::ResponseWriter& w, http::Request& r);
  // The page shown while an upload is still running (count 0 for a file).
  void pendingSharePage(http::ResponseWriter& w, http::Request& r, const std::string& name, int64_t bytes,
                        int64_t count);

 private:
  // GET and PUT /api/admin/sharing-policy: the link lifetime policy.
  void adminSharingPolicy(http::ResponseWriter& w, http::Request& r);
  // GET /api/account/usage: the X-API-Key holder's uploads, downloads,
  // storage and recent share events.
  void accountUsage(http::ResponseWriter& w, http::Request& r);
  // PUT /api/share/subscription: the owning key's e-mail subscription to
  // the events of one of its files or sites.
  void shareSubscription(http::ResponseWriter& w, http::Request& r);
  // POST /api/share/receipt: a downloader hands back a receipt token to
  // report a download event, without any key.
  void shareReceipt(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
  DB& db_;
  log::Logger& log_;
  Needs needs_;
};

}  // namespace lumbra
