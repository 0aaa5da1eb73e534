// Accounts of end users: sign-in by a six-digit code mailed to the
// address, bearer sessions, and the API keys an account makes for itself.
//
// The first successful sign-in of an address creates its account; every
// sign-in gives a "lms_" session token valid for 30 days that authorises
// the account routes (Accounts::identity resolves it). An account key is an
// ordinary api_keys row plus an account_api_keys link row, so every route
// that takes X-API-Key accepts it as it accepts a system key.
//
// Nothing secret is stored in clear: a code is kept as an HMAC under the
// administrator token (so changing the token retires every code), session
// tokens and keys as their SHA-256. Sign-in codes are rationed by fixed
// one-hour windows in account_mail_limits, shared with the mail relay and
// the administrator codes.
//
// Accounts holds only what these use: the configuration (the
// registration switch and the administrator token the codes are keyed
// with), the database, the application's mailer (which sends the codes)
// and the logger. It keeps no state of its own.
//
// Threads: the handlers run on any request thread; each decision that two
// requests could race for sits in one transaction on the single database
// connection. The code mail is sent after the commit, outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/sql/sqlite.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/base/routes.h"
#include "server/mail/mail_limits.h"

namespace lumbra {

class dynamicAdminMailer;

inline constexpr int64_t accountCodeSeconds = 600;
inline constexpr int64_t accountCodeResendGap = 60;
inline constexpr int64_t accountCodeMaxAttempts = 5;
// Sign-in codes per hourly window: for one address, and asked for by one
// client. Administrator codes are rationed by the same numbers.
inline constexpr int64_t accountCodeEmailLimit = 5;
inline constexpr int64_t accountCodeClientLimit = 20;
inline constexpr int64_t accountSessionSeconds = 2592000;
inline constexpr int64_t accountSessionsKept = 20;
inline constexpr int64_t accountMaxActiveKeys = 20;
inline constexpr size_t accountKeyNameMaxBytes = 100;

// The account a session token belongs to.
struct accountSession {
  std::string AccountID;
  std::string Email;
};

class Accounts {
 public:
  // Everything given outlives the Accounts.
  Accounts(const Config& cfg, DB& db, dynamicAdminMailer& mailer, log::Logger& log)
      : cfg_(cfg), db_(db), mailer_(mailer), log_(log) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Sign-in, the account and its API keys.
  void routes(Routes& routes);

  // The account of the request's "Bearer " session token. Sets
  // Cache-Control "no-store"; empty: the 401 has been answered.
  [[nodiscard]] std::optional<accountSession> identity(http::ResponseWriter& w, http::Request& r);
  // HMAC of a sign-in code under the administrator token, 64 hex digits.
  std::string codeHash(std::string_view email, std::string_view code) const;
  // Uses the request's X-API-Key: (API key id, ok); ("", true) without a
  // key, ("", false) for a key that is unknown or not active, and the
  // retryable 503 when the key cannot be read (KeyUse). An active
  // key is marked used now (api_keys.last_used_at, best effort): this is a
  // lookup that writes, which is why it is named for the use. The other
  // domains get it as their Needs::useKey.
  KeyUse useKey(http::Request& r);

 private:
  // POST /api/auth/request-code: mails a sign-in code.
  void requestCode(http::ResponseWriter& w, http::Request& r);
  // POST /api/auth/verify-code: a code for a session token.
  void verifyCode(http::ResponseWriter& w, http::Request& r);
  // GET /api/account/me and POST /api/auth/logout.
  void me(http::ResponseWriter& w, http::Request& r);
  void logout(http::ResponseWriter& w, http::Request& r);
  // GET, POST /api/account/api-keys and DELETE /api/account/api-keys/{id}.
  void keys(http::ResponseWriter& w, http::Request& r);
  void createKey(http::ResponseWriter& w, http::Request& r);
  void revokeKey(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
  DB& db_;
  dynamicAdminMailer& mailer_;
  log::Logger& log_;
};

}  // namespace lumbra
