// Administrator sign-in and sessions.
//
// An administrator is someone with an administrator address (configured in
// LUMBRA_ADMIN_EMAILS or the saved mail settings, or, only while none is
// configured, the one address stored by first-run setup) or with the
// administrator token. They prove it with a six-digit code mailed to the
// address, or with the token itself, and get the session cookie
// "lumbra_admin": the address and the expiry second, signed with the
// administrator token. The server keeps no session list, so a new token,
// or an address taken out of the configuration, ends every session of it
// at once.
//
// The cookie is SameSite=Strict, which keeps other sites out but not pages
// of the same site: another port of this host, or a site host under the
// site domain. So a change made under the cookie (anything but GET and
// HEAD through requireAdmin) must come from this server's own origin and
// carry JSON; the token in Authorization is not a browser's and is taken
// as it is.
//
// Pending codes live in admin_login_codes as HMACs under the token, one per
// address; the setup address in the single row of admin_bootstrap. Code
// requests are rationed like account codes, in account_mail_limits: a
// resend gap and hourly windows per address and per client, kept for
// every address asked about, so that an administrator's address answers
// exactly as any other does. Wrong tokens are rationed per client in the
// same table, in one window whichever way they come (the token sign-in,
// the setup's Bearer token, the Authorization header of the
// administration API and of the console page).
//
// AdminAuth holds only what this needs: the configuration (addresses,
// token, lifetimes), the database, the application's mailer (codes are
// mailed) and the logger. It keeps no state of its own.
//
// Threads: any request thread; a code request and a token sign-in each
// decide in one transaction, every other state change is one statement on
// the single database connection, and session checks read no shared
// memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/sql/sqlite.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/base/routes.h"

namespace lumbra {

// Fixed purpose labels of the code hash and the session signature; each
// differs from every other label used with the administrator token.
inline constexpr std::string_view adminCodeLabel = "lumbra-admin-login-code-v1";
inline constexpr std::string_view adminSessionLabel = "lumbra-admin-session-v1";

inline constexpr std::string_view adminCookieName = "lumbra_admin";
inline constexpr int64_t adminCodeResendGap = 60;
inline constexpr int64_t adminCodeMaxTries = 5;
// Wrong tokens that one client may send in an hourly window: as many as
// the codes it may ask for.
inline constexpr int64_t adminTokenClientLimit = 20;
inline constexpr size_t adminEmailMaxBytes = 254;

// The lifetimes in force: the configured ones, or their defaults (10
// minutes, 14 days) when a configuration leaves them unset.
std::chrono::nanoseconds adminCodeTTL(std::chrono::nanoseconds configured);
std::chrono::nanoseconds adminSessionTTL(std::chrono::nanoseconds configured);

class dynamicAdminMailer;

class AdminAuth {
 public:
  // Everything given outlives the AdminAuth.
  AdminAuth(const Config& cfg, DB& db, dynamicAdminMailer& mailer, log::Logger& log)
      : cfg_(cfg), db_(db), mailer_(mailer), log_(log) {}
  AdminAuth(const AdminAuth&) = delete;
  AdminAuth& operator=(const AdminAuth&) = delete;

  // POST /admin/setup, /admin/auth/request, /admin/auth/verify, /admin/auth/token.
  void routes(Routes& routes);

  // Whether the request carries a valid session cookie or the
  // administrator token in Authorization (a wrong one counts a try; the
  // right one from a client whose window is full does not count).
  // A failed read of the set-up address is the error, not a refusal.
  Result<bool> adminAuthorized(http::Request& r);
  // The gate of administrator API handlers: true for the administrator
  // token in Authorization, and for a valid session cookie on a read. A
  // change under the cookie must also come from this server's origin
  // (fromOwnOrigin) and carry JSON or no body. A wrong token in the header
  // counts a try of the client's window (tokenTry). Otherwise it has
  // answered: 429 once the client's window is full (the right token
  // included), 401 "Admin authentication required", 403 for another
  // origin, 415 for another body type.
  [[nodiscard]] bool requireAdmin(http::ResponseWriter& w, http::Request& r);
  // Whether an administrator address is configured or was set up.
  bool adminConfigured();
  std::string adminCodeHash(std::string_view email, std::string_view code) const;
  // The session cookie value for the address, valid through expiry (Unix
  // seconds), and its check: false for a value that is not a valid
  // session, the failure of the read of the set-up address.
  std::string signAdminSession(std::string_view email, int64_t expiry) const;
  Result<bool> verifyAdminSession(std::string_view value);
  void setAdminCookie(http::ResponseWriter& w, std::string_view value, int64_t maxAge) const;

 private:
  // Whether the request carries a valid administrator session cookie.
  Result<bool> adminSessionCookie(http::Request& r);
  // Holds one try of the administrator token (right: it was the token) to
  // the client's hourly window of wrong tokens, which the sign-in form,
  // the setup and the Authorization header share: true for the right token
  // while the window has room; false for a wrong one, whose try is counted;
  // a full window refuses either (429 "尝试过于频繁，请稍后再试" with the
  // wait), and a count that cannot be read or kept refuses too (500).
  Checked<bool> tokenTry(const http::Request& r, bool right);
  // The same for the Authorization header: false without one.
  Checked<bool> headerTokenTry(const http::Request& r);
  // Whether a browser sent the request from this server's own origin:
  // Sec-Fetch-Site "same-origin", or an Origin equal to the public address
  // (publicURL) or to "http://" and the request's Host.
  bool fromOwnOrigin(const http::Request& r) const;
  // Whether the normalised address is an administrator's: a configured
  // one, or (none configured) the set-up one; the failure of its read.
  Result<bool> adminEmailAllowed(std::string_view email);
  Result<bool> bootstrapAdminAllowed(std::string_view email);

  void setupAdmin(http::ResponseWriter& w, http::Request& r);
  void requestAdminCode(http::ResponseWriter& w, http::Request& r);
  void verifyAdminCode(http::ResponseWriter& w, http::Request& r);
  void loginAdminToken(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
  DB& db_;
  dynamicAdminMailer& mailer_;
  log::Logger& log_;
};

}  // namespace lumbra
