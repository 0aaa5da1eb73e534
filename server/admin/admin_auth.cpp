#include "server/admin/admin_auth.h"

#include <cctype>
#include <optional>
#include <string>

#include "lib/core/ascii.h"
#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/accounts/accounts.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/public_url.h"
#include "server/base/refusal.h"
#include "server/download/file_password.h"
#include "server/mail/mail_config.h"

namespace lumbra {

namespace {

constexpr std::string_view missingCode = "验证码不存在或已过期，请重新获取";
constexpr std::string_view alreadyConfigured = "管理员邮箱已配置，不能重复初始化";

struct emailBody {
  std::string Email;
};
void describe(json::Fields& f, emailBody& b) { f("email", b.Email); }

struct codeBody {
  std::string Email;
  std::string Code;
};
void describe(json::Fields& f, codeBody& b) {
  f("email", b.Email);
  f("code", b.Code);
}

struct tokenBody {
  std::string Token;
};
void describe(json::Fields& f, tokenBody& b) { f("token", b.Token); }

bool equalSecret(std::string_view given, std::string_view want) {
  return !given.empty() && given.size() == want.size() && crypto::constantTimeEqual(given, want);
}

int64_t wholeSeconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The token an Authorization header gives, with or without "Bearer ".
std::string_view givenToken(std::string_view auth) {
  if (auth.size() >= 7 && auth.starts_with("Bearer ")) auth.remove_prefix(7);
  return auth;
}

// The origin of a URL as a browser writes it in Origin: the scheme and the
// authority, lower-cased, without the port the scheme implies. Empty when
// there is none ("null" included).
std::string originOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return "";
  std::string out(url.substr(0, sep + 3));
  out += authority;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view implied = out.starts_with("https://") ? ":443" : out.starts_with("http://") ? ":80" : "";
  if (!implied.empty() && out.ends_with(implied)) out.resize(out.size() - implied.size());
  return out;
}

// A body the administration API can read: named application/json (any
// parameters, any case), or no body at all.
bool jsonOrNoBody(const http::Request& r) {
  const std::string type = r.header.get("Content-Type");
  if (type.empty()) return r.contentLength == 0;
  return asciiEqualFold(trimSpace(std::string_view(type).substr(0, type.find(';'))), "application/json");
}

std::string sessionMAC(std::string_view token, std::string_view payload) {
  std::string text(adminSessionLabel);
  text += '\0';
  text += payload;
  return std::string(crypto::bytesView(crypto::hmacSha256(token, text)));
}

}  // namespace

std::chrono::nanoseconds adminCodeTTL(std::chrono::nanoseconds configured) {
  return configured > std::chrono::nanoseconds::zero() ? configured : std::chrono::minutes(10);
}

std::chrono::nanoseconds adminSessionTTL(std::chrono::nanoseconds configured) {
  return configured > std::chrono::nanoseconds::zero() ? configured : std::chrono::hours(336);
}

// ---- the checks ----

Result<bool> AdminAuth::adminSessionCookie(http::Request& r) {
  auto cookie = requestCookie(r, adminCookieName);
  if (!cookie) return false;
  return verifyAdminSession(*cookie);
}

Checked<bool> AdminAuth::tokenTry(const http::Request& r, bool right) {
  // Wrong tokens are rationed per client in an hourly window, as code
  // requests are, by the peer address alone: a forwarded-for header is the
  // client's own word, and an IPv6 client by its /64, which it may fill
  // with addresses of its own. Once the window is full the right token is
  // refused as well, so that guessing on learns nothing; it counts no try
  // itself.
  const mailWindow tries[] = {{"admin:token:" + hashString(clientNetwork(r.remoteAddr)), adminTokenClientLimit}};
  const int64_t now = timeutil::nowUnix();
  auto decided = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    mailWindowResult counted = right ? peekMailWindows(tx, tries, now) : takeMailWindows(tx, tries, now);
    if (counted.kind == mailWindowResult::Full) {
      return refuse(tooOftenRefusal("尝试过于频繁，请稍后再试", counted.wait));
    }
    if (counted.kind != mailWindowResult::Taken) return passOn(counted.error);
    if (right) return {};
    bestEffort("prune of old mail windows",
               tx.exec("DELETE FROM account_mail_limits WHERE window_start < ?", now - mailWindowPruneSeconds));
    // The wrong token's try is counted although it is refused; the caller
    // answers it in its own words.
    return refuseAndCommit(401, "wrong administrator token");
  });
  if (decided) return true;
  const Refused& why = decided.error();
  if (why.refusal && why.refusal->status == 401 && !why.commitFailed()) return false;
  Refusal unrecorded{.status = 500, .message = "无法记录登录尝试"};
  if (why.commitFailed()) {
    unrecorded.cause = why.error.message();
    return std::unexpected(std::move(unrecorded));
  }
  return std::unexpected(why.refusalOr(std::move(unrecorded)));
}

Checked<bool> AdminAuth::headerTokenTry(const http::Request& r) {
  const std::string auth = r.header.get("Authorization");
  const std::string_view given = givenToken(auth);
  // Only a value that could be the token is a guess: the length of the
  // token is no secret, and a header of another length (a proxy's Basic
  // credentials, an account's session token) must not use up the
  // window of everyone behind one address.
  if (given.empty() || given.size() != cfg_.AdminToken.size()) return false;
  return tokenTry(r, equalSecret(given, cfg_.AdminToken));
}

Result<bool> AdminAuth::adminAuthorized(http::Request& r) {
  // A signed-in console is let in on its cookie, whatever the header says.
  // A client whose wrong tokens filled its window is taken as one without
  // the header: the page it gets tells nothing of the token.
  auto cookie = adminSessionCookie(r);
  if (!cookie) return std::unexpected(cookie.error());
  if (*cookie) return true;
  auto token = headerTokenTry(r);
  return token && *token;
}

bool AdminAuth::requireAdmin(http::ResponseWriter& w, http::Request& r) {
  // A script that sends the token is not a browser riding on a cookie; its
  // wrong tokens count against the same window as the sign-in form's. A
  // request with a good session cookie is the console's, and a header a
  // proxy in front of it adds is not held against it.
  auto session = adminSessionCookie(r);
  if (!session) {
    // A session that cannot be checked is not a signed-out one.
    errorJSON(w, 503, "Cannot check the administrator session", session.error());
    return false;
  }
  const bool cookie = *session;
  auto token = cookie ? Checked<bool>(equalSecret(givenToken(r.header.get("Authorization")), cfg_.AdminToken))
                      : headerTokenTry(r);
  if (!token) {
    writeRefusal(w, token.error());
    return false;
  }
  if (*token) return true;
  if (!cookie) {
    errorJSON(w, 401, "Admin authentication required");
    return false;
  }
  if (r.method == "GET" || r.method == "HEAD") return true;
  // The browser sends the cookie with requests that pages of the same site
  // (another port, a site host) start, forms and simple fetches included:
  // a change is the console's only when it comes from this origin, and
  // only as JSON, which no form can send.
  if (!fromOwnOrigin(r)) {
    errorJSON(w, 403, "Admin changes must come from the console's own origin");
    return false;
  }
  if (!jsonOrNoBody(r)) {
    errorJSON(w, 415, "Use Content-Type: application/json");
    return false;
  }
  return true;
}

bool AdminAuth::fromOwnOrigin(const http::Request& r) const {
  if (trimSpace(r.header.get("Sec-Fetch-Site")) == "same-origin") return true;
  // Without fetch metadata (plain-HTTP hosts other than loopback get none)
  // the Origin must be the public address or the host the request named.
  const std::string origin = originOf(trimSpace(r.header.get("Origin")));
  return !origin.empty() && (origin == originOf(publicURL(cfg_, r)) || origin == originOf("http://" + r.host));
}

bool AdminAuth::adminConfigured() {
  if (!cfg_.AdminEmails.empty()) return true;
  auto row = db_.queryRow("SELECT COUNT(*) FROM admin_bootstrap WHERE id = 1");
  // A database that cannot answer never reopens setup.
  return !row || !*row || (*row)->int64(0) > 0;
}

Result<bool> AdminAuth::adminEmailAllowed(std::string_view email) {
  for (const std::string& allowed : cfg_.AdminEmails) {
    if (allowed.size() == email.size() && crypto::constantTimeEqual(allowed, email)) return true;
  }
  return bootstrapAdminAllowed(email);
}

Result<bool> AdminAuth::bootstrapAdminAllowed(std::string_view email) {
  if (!cfg_.AdminEmails.empty()) return false;
  auto row = db_.queryRow("SELECT email FROM admin_bootstrap WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  const std::string stored = (*row)->text(0);
  return stored.size() == email.size() && crypto::constantTimeEqual(stored, email);
}

std::string AdminAuth::adminCodeHash(std::string_view email, std::string_view code) const {
  std::string text(adminCodeLabel);
  text += '\0';
  text += email;
  text += '\0';
  text += code;
  return keyedDigest(cfg_, text);
}

std::string AdminAuth::signAdminSession(std::string_view email, int64_t expiry) const {
  const std::string payload = crypto::base64URLRaw(std::string(email) + "|" + std::to_string(expiry));
  return payload + "." + crypto::base64URLRaw(sessionMAC(cfg_.AdminToken, payload));
}

Result<bool> AdminAuth::verifyAdminSession(std::string_view value) {
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view payload = value.substr(0, dot);
  const std::string_view signature = value.substr(dot + 1);
  if (signature.find('.') != std::string_view::npos) return false;
  auto mac = crypto::decodeBase64URLRaw(signature);
  if (!mac) return false;
  if (!crypto::constantTimeEqual(*mac, sessionMAC(cfg_.AdminToken, payload))) return false;
  auto text = crypto::decodeBase64URLRaw(payload);
  if (!text) return false;
  const size_t bar = text->rfind('|');
  if (bar == std::string::npos || bar == 0) return false;
  auto expiry = parseDecimalInt(std::string_view(*text).substr(bar + 1));
  // Valid through its expiry second.
  if (!expiry || *expiry < timeutil::nowUnix()) return false;
  return adminEmailAllowed(normalizeAdminEmail(std::string_view(*text).substr(0, bar)));
}

void AdminAuth::setAdminCookie(http::ResponseWriter& w, std::string_view value, int64_t maxAge) const {
  std::string cookie = std::string(adminCookieName) + "=" + std::string(value) + "; Path=/; Max-Age=" +
                       std::to_string(maxAge) + "; HttpOnly";
  if (cfg_.BaseURL.starts_with("https://")) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  w.header().add("Set-Cookie", cookie);
}

// ---- the sign-in routes ----

void AdminAuth::routes(Routes& routes) {
  routes.handle("POST /admin/setup", *this, &AdminAuth::setupAdmin);
  routes.handle("POST /admin/auth/request", *this, &AdminAuth::requestAdminCode);
  routes.handle("POST /admin/auth/verify", *this, &AdminAuth::verifyAdminCode);
  routes.handle("POST /admin/auth/token", *this, &AdminAuth::loginAdminToken);
}

void AdminAuth::setupAdmin(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (adminConfigured()) {
    errorJSON(w, 409, alreadyConfigured);
    return;
  }
  // The setup token is the administrator token: its wrong tries count in
  // the same window as every other way of sending it.
  const std::string auth = r.header.get("Authorization");
  auto token = tokenTry(r, auth.starts_with("Bearer ") && equalSecret(std::string_view(auth).substr(7), cfg_.AdminToken));
  if (!token) {
    writeRefusal(w, token.error());
    return;
  }
  if (!*token) {
    errorJSON(w, 401, "请输入服务器的初始化凭据");
    return;
  }
  emailBody body;
  if (!decodeJSON(w, r, body)) return;
  const std::string email = normalizeAdminEmail(body.Email);
  if (email.size() > adminEmailMaxBytes || !validEmailAddress(email)) {
    errorJSON(w, 400, "请输入有效的管理员邮箱地址");
    return;
  }
  // One conditional insert: of two setups at once exactly one wins.
  auto inserted = db_.exec(
      "INSERT INTO admin_bootstrap (id, email, created_at) VALUES (1, ?, ?) ON CONFLICT(id) DO NOTHING", email,
      isoNow());
  if (!inserted) {
    errorJSON(w, 500, "无法保存管理员邮箱", inserted.error());
    return;
  }
  if (*inserted == 0) {
    errorJSON(w, 409, alreadyConfigured);
    return;
  }
  jsonResponse(w, 200,
               json::Value{{"configured", true},
                           {"email", email},
                           {"emailReady", mailer_.NotificationReady()},
                           {"redirect", "/admin/"}});
}

void AdminAuth::requestAdminCode(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (!adminConfigured()) {
    protocolError(w, 503, "ADMIN_SETUP_REQUIRED", "请先在管理页面初始化管理员邮箱", false, 0,
                  "Open /admin/ to configure the first administrator", "setup_admin",
                  Error("no administrator email is set up"));
    return;
  }
  emailBody body;
  if (!decodeJSON(w, r, body)) return;
  const std::string email = normalizeAdminEmail(body.Email);
  if (!validEmailAddress(email)) {
    errorJSON(w, 400, "请输入有效的邮箱地址");
    return;
  }
  const auto ttl = adminCodeTTL(cfg_.EmailCodeTTL);
  const json::Value sent = {{"expiresInSeconds", wholeSeconds(ttl)}, {"sent", true}};
  // Every address is rationed alike, an administrator's or not, so that no
  // refusal tells them apart; and the windows live apart from the code, so
  // a code used up by wrong guesses buys no new one before its time.
  auto allowed = adminEmailAllowed(email);
  if (!allowed) {
    // Not told as "no administrator": that answer is the same 200 as an
    // administrator's, and no code would come.
    errorJSON(w, 503, "Cannot check the administrator address", allowed.error());
    return;
  }
  const bool admin = *allowed;
  const std::string addressKey = hashString(email);
  const mailWindow windows[] = {
      {"admin:gap:" + addressKey, 1, adminCodeResendGap},
      {"admin:email:" + addressKey, accountCodeEmailLimit},
      {"admin:ip:" + hashString(clientHost(r.remoteAddr)), accountCodeClientLimit},
  };
  std::string code;
  if (admin) {
    auto drawn = generateAdminCode();
    if (!drawn) {
      errorJSON(w, 500, "无法生成验证码", drawn.error());
      return;
    }
    code = std::move(*drawn);
  }
  const auto now = timeutil::now();
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto stored = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    mailWindowResult taken = takeMailWindows(tx, windows, nowSeconds);
    if (taken.kind == mailWindowResult::Full) {
      return refuse(tooOftenRefusal("发送过于频繁，请稍后再试", taken.wait));
    }
    if (taken.kind != mailWindowResult::Taken) return passOn(taken.error);
    if (admin) {
      auto row = tx.exec(
          "INSERT INTO admin_login_codes (email, code_hash, expires_at, attempts, sent_at) VALUES (?, ?, ?, 0, ?) "
          "ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at, "
          "attempts = 0, sent_at = excluded.sent_at",
          email, adminCodeHash(email, code), timeutil::formatRFC3339Nano(now + ttl), timeutil::formatRFC3339Nano(now));
      if (!row) return passOn(row.error());
    }
    // Window rows of every kind go once they are long past.
    bestEffort("prune of old mail windows",
               tx.exec("DELETE FROM account_mail_limits WHERE window_start < ?", nowSeconds - mailWindowPruneSeconds));
    return {};
  });
  if (!stored) {
    writeRefusal(w, stored.error().refusalOr(Refusal{.status = 500, .message = "无法保存验证码"}));
    return;
  }
  if (!admin) {
    log_.warn("admin login rejected", {{"email", email}, {"remote", r.remoteAddr}});
    jsonResponse(w, 200, sent);
    return;
  }
  if (auto mailed = mailer_.SendCode(email, code, ttl); !mailed) {
    // Without a mail there is no code to wait for: the gap must not hold
    // back the retry. The hourly counts stay spent.
    bestEffort("removal of an unsent admin code", db_.exec("DELETE FROM admin_login_codes WHERE email = ?", email));
    bestEffort("release of the admin code gap",
               db_.exec("DELETE FROM account_mail_limits WHERE identity = ?", windows[0].identity));
    log_.error("send admin login code", {{"email", email}, {"error", mailed.error().message()}});
    if (!mailer_.Configured()) {
      // No retry can succeed until an operator sets mail up.
      protocolError(w, 502, "MAIL_NOT_CONFIGURED", "验证码发送失败，请联系管理员", false, 0,
                    "Mail is not configured on this server: set LUMBRA_SMTP_HOST and MAIL_FROM (or RESEND_API_KEY "
                    "and MAIL_FROM) to send codes, or sign in with the administrator token "
                    "(LUMBRA_ADMIN_TOKEN_LOGIN=true with LUMBRA_ADMIN_EMAILS set)",
                    "configure_mail", mailed.error());
      return;
    }
    errorJSON(w, 502, "验证码发送失败，请联系管理员", mailed.error());
    return;
  }
  log_.info("admin login code sent", {{"email", email}});
  jsonResponse(w, 200, sent);
}

void AdminAuth::verifyAdminCode(http::ResponseWriter& w, http::Request& r) {
  codeBody body;
  if (!decodeJSON(w, r, body)) return;
  const std::string email = normalizeAdminEmail(body.Email);
  const std::string code(trimSpace(body.Code));
  auto allowed = adminEmailAllowed(email);
  if (!allowed) {
    errorJSON(w, 503, "Cannot check the administrator address", allowed.error());
    return;
  }
  if (!*allowed || code.size() != 6) {
    errorJSON(w, 401, missingCode);
    return;
  }
  // The try is counted in the same statement that reads the code, so
  // guesses sent at the same moment cannot share one count.
  auto row = db_.queryRow(
      "UPDATE admin_login_codes SET attempts = attempts + 1 WHERE email = ? RETURNING code_hash, expires_at, attempts",
      email);
  if (!row) {
    errorJSON(w, 503, "Cannot check the sign-in code", row.error());
    return;
  }
  if (!*row) {
    errorJSON(w, 401, missingCode);
    return;
  }
  auto expires = timeutil::parseRFC3339((*row)->text(1));
  if (!expires || !(*expires > timeutil::now())) {
    bestEffort("removal of an expired admin code", db_.exec("DELETE FROM admin_login_codes WHERE email = ?", email));
    errorJSON(w, 401, missingCode);
    return;
  }
  // The count comes before the comparison, so a sixth try fails even with
  // the right code.
  const int64_t tries = (*row)->int64(2);
  if (tries > adminCodeMaxTries) {
    bestEffort("removal of an exhausted admin code", db_.exec("DELETE FROM admin_login_codes WHERE email = ?", email));
    errorJSON(w, 429, "尝试次数过多，请重新获取验证码");
    return;
  }
  if (crypto::constantTimeEqual(adminCodeHash(email, code), (*row)->text(0))) {
    bestEffort("removal of a used admin code", db_.exec("DELETE FROM admin_login_codes WHERE email = ?", email));
    const auto ttl = adminSessionTTL(cfg_.AdminSessionTTL);
    setAdminCookie(w, signAdminSession(email, timeutil::nowUnix() + wholeSeconds(ttl)), wholeSeconds(ttl));
    log_.info("admin login succeeded", {{"email", email}});
    jsonResponse(w, 200, json::Value{{"authenticated", true}, {"email", email}, {"redirect", "/admin/"}});
    return;
  }
  errorJSON(w, 401, "验证码不正确（还可尝试 " + std::to_string(adminCodeMaxTries - tries) + " 次）");
}

void AdminAuth::loginAdminToken(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  // Token sign-in names the session after a configured address; the setup
  // address does not count.
  if (!cfg_.AdminTokenLogin || cfg_.AdminEmails.empty()) {
    errorJSON(w, 404, "This login method is not enabled");
    return;
  }
  tokenBody body;
  if (!decodeJSON(w, r, body)) return;
  auto token = tokenTry(r, equalSecret(body.Token, cfg_.AdminToken));
  if (!token) {
    writeRefusal(w, token.error());
    return;
  }
  if (!*token) {
    errorJSON(w, 401, "管理员凭据不正确");
    return;
  }
  const auto ttl = adminSessionTTL(cfg_.AdminSessionTTL);
  setAdminCookie(w, signAdminSession(cfg_.AdminEmails.front(), timeutil::nowUnix() + wholeSeconds(ttl)),
                 wholeSeconds(ttl));
  jsonResponse(w, 200, json::Value{{"authenticated", true}, {"redirect", "/admin/"}});
}

}  // namespace lumbra
