/*
 * Signs users in by an emailed one-time code and lets them manage the API keys of their account. A
 * code request stores a keyed hash of the code and then mails it; verifying that code creates the
 * account if needed and opens a session whose token the client sends back as a Bearer header. The
 * handlers for the account, its keys and logout call identity first and stop when it gives
 * nothing, since it has then already written the answer. useKey checks an X-API-Key header on its
 * own, without a session. State lives in the database, where codes, tokens and keys are kept only
 * as hashes.
 */
#include "server/accounts/accounts.h"

#include <chrono>
#include <optional>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/refusal.h"
#include "server/mail/mail_config.h"

namespace lumbra {

namespace {

// Mixed into every account code hash; no other keyed digest uses it.
constexpr std::string_view accountCodeLabel = "lumbra-account-signin-code-v1";

// Cap of the "global" mail window in requestCode, which every address and client shares, unlike
// the two narrower windows beside it.
constexpr int64_t globalCodeLimit = 200;

struct emailRequest {
  std::string Email;
};
// The quoted name is the JSON member clients send, so changing it changes the API, while the C++
// field can be renamed freely.
void describe(json::Fields& f, emailRequest& r) { f("email", r.Email); }

struct verifyRequest {
  std::string Email;
  std::string Code;
};
void describe(json::Fields& f, verifyRequest& r) {
  f("email", r.Email);
  f("code", r.Code);
}

struct keyRequest {
  std::string Name;
};
void describe(json::Fields& f, keyRequest& r) { f("name", r.Name); }

// Answers here can carry session tokens, new keys and account data, so caches are told to keep
// none of them. It has to run before the answer is written, which is why handlers and identity
// call it first, ahead of their refusals too.
void noStore(http::ResponseWriter& w) { w.header().set("Cache-Control", "no-store"); }

// For a code that may still be corrected: the action sends the client back to typing it, whereas
// newCodeNeeded sends it back to asking for another mail.
Refusal invalidCode(std::string message) {
  return Refusal{.status = 401,
                 .message = std::move(message),
                 .code = "INVALID_VERIFICATION_CODE",
                 .hint = "Check the code in your email",
                 .action = "enter_code"};
}

// Shared form of the refusals that no retyping can cure. Only the status, code and message differ;
// the hint and action stay the same, so clients can react to the action alone.
Refusal newCodeNeeded(ClientStatus status, std::string code, std::string message) {
  return Refusal{.status = status,
                 .message = std::move(message),
                 .code = std::move(code),
                 .hint = "Request a new email verification code",
                 .action = "request_code"};
}

// Covers both a missing row and one past its time, so the answer does not tell whether a code was
// ever issued for the address.
Refusal expiredCode() {
  return newCodeNeeded(401, "VERIFICATION_CODE_EXPIRED", "Verification code is missing or expired");
}

Refusal exhaustedCode() {
  return newCodeNeeded(429, "VERIFICATION_ATTEMPTS_EXHAUSTED", "Too many incorrect verification attempts");
}

// Writes why a transaction gave no answer of its own: its refusal, or the
// failure of BEGIN or of what came after it.
void writeRefused(http::ResponseWriter& w, const Refused& why, std::string_view beginFailed,
                  std::string_view commitFailed) {
  writeRefusal(w, why.refusalOr(500, beginFailed, commitFailed));
}

}  // namespace

// The NUL bytes mark where each part ends: without them, email "x1" with code "23" and email "x12"
// with code "3" would both digest "x123". Including the email ties a code to its address, so
// requestCode and verifyCode must both pass the normalized form or the hashes will not match.
std::string Accounts::codeHash(std::string_view email, std::string_view code) const {
  std::string text(accountCodeLabel);
  text += '\0';
  text += email;
  text += '\0';
  text += code;
  return keyedDigest(cfg_, text);
}

// ---- sign-in ----

void Accounts::requestCode(http::ResponseWriter& w, http::Request& r) {
  noStore(w);
  // This switch also stops new sign-ins to existing accounts, here and in verifyCode. Sessions
  // already open go on working, because identity does not look at it.
  if (cfg_.DisableRegistration) {
    errorJSON(w, 403, "Email account registration and login are disabled on this server");
    return;
  }
  if (!mailer_.NotificationReady()) {
    notConfigured(w, "Email login is not configured on this server");
    return;
  }
  emailRequest req;
  if (!decodeJSON(w, r, req)) return;
  // Normalized before the checks and before any use, because this exact text is the key of
  // account_codes and part of the code's hash.
  const std::string email = normalizeAdminEmail(req.Email);
  if (email.size() > maxEmailBytes || !validEmailAddress(email)) {
    errorJSON(w, 400, "Provide one valid email address");
    return;
  }
  auto code = generateAdminCode();
  if (!code) {
    errorJSON(w, 500, "Cannot generate code", code.error());
    return;
  }
  const std::string issuedHash = codeHash(email, *code);
  // One request counts against three limits: all mail, this address and this client. The prefixes
  // keep an address and a host from sharing a window, and the hashes keep both out of the window
  // names in readable form.
  const mailWindow windows[] = {
      {"global", globalCodeLimit},
      {"email:" + hashString(email), accountCodeEmailLimit},
      {"ip:" + hashString(clientHost(r.remoteAddr)), accountCodeClientLimit},
  };

  // The resend check, the windows and the new code share one transaction, which holds the
  // connection throughout. Two simultaneous requests for one address therefore cannot both pass
  // the gap check: the second sees the sent_at written by the first.
  auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    const int64_t now = timeutil::nowUnix();
    auto last = tx.queryRow("SELECT sent_at FROM account_codes WHERE email = ?", email);
    if (!last) return passOn(last.error(), 500, "Cannot check login quota");
    // No row means no recent code, so the gap does not apply. A request exactly
    // accountCodeResendGap seconds after the last one passes; one second earlier is refused.
    if (*last && now - (*last)->int64(0) < accountCodeResendGap) {
      return refuse(tooOftenRefusal("Wait one minute before requesting another code", accountCodeResendGap));
    }
    mailWindowResult taken = takeMailWindows(tx, windows, now);
    // Full is the client's limit and is answered with the time to wait; the two failures are the
    // server's and answer 500. Each of the three leaves before the code is stored, so the previous
    // code stays as it was.
    switch (taken.kind) {
      case mailWindowResult::Taken:
        break;
      case mailWindowResult::Full:
        return refuse(tooOftenRefusal("Email login request limit reached; try later", taken.wait));
      case mailWindowResult::ReadFailed:
        return passOn(taken.error, 500, "Cannot check login quota");
      case mailWindowResult::WriteFailed:
        return passOn(taken.error, 500, "Cannot reserve login quota");
    }
    // An address has at most one row, so a new code replaces the old one, which stops working at
    // once, and the count of wrong attempts starts again at 0.
    auto stored = tx.exec(
        "INSERT INTO account_codes (email, code_hash, expires_at, attempts, sent_at) VALUES (?, ?, ?, 0, ?) "
        "ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at, "
        "attempts = 0, sent_at = excluded.sent_at",
        email, issuedHash, now + accountCodeSeconds, now);
    if (!stored) return passOn(stored.error(), 500, "Cannot save login code");
    // Housekeeping rides along with every code issued; what it fails to
    // remove now goes with a later one.
    bestEffort("prune of expired account sessions", tx.exec("DELETE FROM account_sessions WHERE expires_at < ?", now));
    bestEffort("prune of old account codes",
               tx.exec("DELETE FROM account_codes WHERE expires_at < ?", now - mailWindowSeconds));
    bestEffort("prune of old mail windows",
               tx.exec("DELETE FROM account_mail_limits WHERE window_start < ?", now - mailWindowPruneSeconds));
    return {};
  });
  if (!committed) {
    writeRefused(w, committed.error(), "Cannot start login", "Cannot reserve login code");
    return;
  }

  // Mail goes out after the commit, so a slow mail server does not hold the database connection
  // and the code can already be verified when it arrives. If sending fails, removing the row also
  // removes its sent_at, so a retry is not held back by the resend gap, though the mail windows
  // already taken stay counted.
  if (auto sent = mailer_.SendCode(email, *code, std::chrono::seconds(accountCodeSeconds)); !sent) {
    // Only this code goes: a newer one issued meanwhile stays usable.
    bestEffort("removal of an unsent account code",
               db_.exec("DELETE FROM account_codes WHERE email = ? AND code_hash = ?", email, issuedHash));
    log_.error("send account login code", {{"email", email}, {"error", sent.error().message()}});
    errorJSON(w, 502, "Cannot send verification email; retry later", sent.error());
    return;
  }
  jsonResponse(w, 200, json::Value{{"sent", true}, {"expiresInSeconds", accountCodeSeconds}});
}

void Accounts::verifyCode(http::ResponseWriter& w, http::Request& r) {
  noStore(w);
  if (cfg_.DisableRegistration) {
    errorJSON(w, 403, "Email account login is disabled");
    return;
  }
  verifyRequest req;
  if (!decodeJSON(w, r, req)) return;
  const std::string email = normalizeAdminEmail(req.Email);
  // Only the length of the code is checked, in bytes; six characters that are not digits go on and
  // count as a wrong attempt. Input refused here never reaches the database and costs no attempt.
  if (email.size() > maxEmailBytes || !validEmailAddress(email) || req.Code.size() != 6) {
    writeRefusal(w, invalidCode("Enter the six-digit email verification code"));
    return;
  }
  const std::string enteredHash = codeHash(email, req.Code);

  // Checking the code, opening the session and deleting the code succeed or fail together. A
  // failure at any required step rolls back the rest, so the same code can be tried again, and of
  // two simultaneous requests with the right code the second finds no row and is told it has
  // expired.
  auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<json::Value> {
    const int64_t now = timeutil::nowUnix();
    auto row = tx.queryRow("SELECT code_hash, expires_at, attempts FROM account_codes WHERE email = ?", email);
    if (!row) return passOn(row.error(), 503, "Cannot read the verification code");
    // The expiry second itself is already too late: a code expiring at 1000 works at 999 and is
    // refused at 1000.
    if (!*row || now >= (*row)->int64(1)) return refuse(expiredCode());
    const int64_t attempts = (*row)->int64(2);
    // Tested before the comparison, so once the limit is reached even the right code is refused
    // until a new one is requested.
    if (attempts >= accountCodeMaxAttempts) return refuse(exhaustedCode());
    // Compares hashes in a time that does not depend on where they first differ.
    if (!crypto::constantTimeEqual((*row)->text(0), enteredHash)) {
      // The answer is the same whether storing the attempt works or not;
      // a failed update leaves the count as it was, so that client keeps
      // one try more than it would have had.
      bestEffort("count of a wrong account code",
                 tx.exec("UPDATE account_codes SET attempts = attempts + 1 WHERE email = ?", email));
      // attempts was read before the update, so this try is added by hand. With a limit of 5 and 4
      // stored, this is the fifth wrong try, and the client is told at once to request a new code.
      const bool exhausted = attempts + 1 >= accountCodeMaxAttempts;
      // A plain refusal would roll the transaction back and the increment with it, leaving the
      // number of guesses unlimited; this one refuses the client but keeps the count.
      return refuseAndCommit(exhausted ? exhaustedCode() : invalidCode("Incorrect verification code"));
    }
    const std::string created = isoNow();
    // For a returning user the insert does nothing and the id generated here is dropped. The id is
    // therefore read back by email below, which gives the right one in both cases.
    if (auto made =
            tx.exec("INSERT INTO accounts (id, email, created_at) VALUES (?, ?, ?) ON CONFLICT(email) DO NOTHING",
                    "acct_" + randomString(18), email, created);
        !made) {
      return passOn(made.error(), 500, "Cannot create account");
    }
    auto account = tx.queryRow("SELECT id FROM accounts WHERE email = ?", email);
    if (!account) return passOn(account.error(), 500, "Cannot load account");
    if (!*account) return passOn(errNotFound, 500, "Cannot load account");
    const std::string accountID = (*account)->text(0);
    if (auto seen = tx.exec("INSERT INTO account_login_activity (account_id, last_login_at) VALUES (?, ?) "
                            "ON CONFLICT(account_id) DO UPDATE SET last_login_at = excluded.last_login_at",
                            accountID, created);
        !seen) {
      return passOn(seen.error(), 500, "Cannot record account login");
    }
    const std::string token = "lms_" + randomString(32);
    const int64_t expiresAt = now + accountSessionSeconds;
    // At most 20 sessions per account: the new one and the 19 that last
    // longest.
    bestEffort(
        "prune of an account's oldest sessions",
        tx.exec("DELETE FROM account_sessions WHERE account_id = ? AND token_hash NOT IN (SELECT token_hash FROM "
                "account_sessions WHERE account_id = ? ORDER BY expires_at DESC LIMIT ?)",
                accountID, accountID, accountSessionsKept - 1));
    // Inserted after the prune, so the new session cannot be among those removed. Only the token's
    // hash is stored; the token itself exists only in the answer and cannot be read back later.
    if (auto opened = tx.exec("INSERT INTO account_sessions (token_hash, account_id, expires_at) VALUES (?, ?, ?)",
                              hashString(token), accountID, expiresAt);
        !opened) {
      return passOn(opened.error(), 500, "Cannot create session");
    }
    // Makes the code single-use. Unlike the prunes, a failure here must fail the sign-in, or the
    // code could open another session.
    if (auto used = tx.exec("DELETE FROM account_codes WHERE email = ?", email); !used) {
      return passOn(used.error(), 500, "Cannot consume code");
    }
    return json::Value{
        {"account", {{"id", accountID}, {"email", email}}},
        {"token", token},
        {"expiresAt", expiresAt},
    };
  });
  if (!committed) {
    writeRefused(w, committed.error(), "Cannot verify code", "Cannot complete login");
    return;
  }
  jsonResponse(w, 200, *committed);
}

// ---- sessions ----

std::optional<accountSession> Accounts::identity(http::ResponseWriter& w, http::Request& r) {
  // Returns the session's account, or writes the 401 or 503 itself and returns nullopt, so a
  // caller must then return without writing anything. The scheme is matched exactly, including
  // case and the one space. A missing header, an unknown token, an expired session and a session
  // without its account row all end in the same 401.
  noStore(w);
  constexpr std::string_view scheme = "Bearer ";
  const std::string auth = r.header.get("Authorization");
  if (auth.starts_with(scheme)) {
    auto row = db_.queryRow(
        "SELECT a.id, a.email FROM account_sessions s JOIN accounts a ON a.id = s.account_id "
        "WHERE s.token_hash = ? AND s.expires_at > ?",
        hashString(std::string_view(auth).substr(scheme.size())), timeutil::nowUnix());
    // A failed read says nothing about the token, so the client gets 503 rather than a 401 that
    // would make it discard a session that may be good.
    if (!row) {
      errorJSON(w, 503, "Cannot check the account session", row.error());
      return std::nullopt;
    }
    if (*row) return accountSession{(*row)->text(0), (*row)->text(1)};
  }
  errorJSON(w, 401, "Login with your email first; account session expired or invalid");
  return std::nullopt;
}

void Accounts::me(http::ResponseWriter& w, http::Request& r) {
  auto who = identity(w, r);
  if (!who) return;
  jsonResponse(w, 200, json::Value{{"account", {{"id", who->AccountID}, {"email", who->Email}}}});
}

void Accounts::logout(http::ResponseWriter& w, http::Request& r) {
  auto who = identity(w, r);
  if (!who) return;
  // The prefix can be cut without another check because identity succeeds only when the header
  // starts with it. Only the session of this token ends; the account's other sessions stay open.
  const std::string token = r.header.get("Authorization").substr(std::string_view("Bearer ").size());
  if (auto out = db_.exec("DELETE FROM account_sessions WHERE token_hash = ?", hashString(token)); !out) {
    errorJSON(w, 500, "Cannot log out", out.error());
    return;
  }
  jsonResponse(w, 200, json::Value{{"success", true}});
}

// ---- keys ----

void Accounts::keys(http::ResponseWriter& w, http::Request& r) {
  auto who = identity(w, r);
  if (!who) return;
  // The cursor holds the connection until this function returns, so nothing below may run another
  // statement on db_. Keys created at the same recorded time are ordered by rowid, newest first.
  auto rows = db_.rows(
      "SELECT k.id, k.name, k.key_prefix, k.status, k.created_at, k.last_used_at FROM api_keys k "
      "JOIN account_api_keys l ON l.key_id = k.id WHERE l.account_id = ? ORDER BY k.created_at DESC, k.rowid DESC",
      who->AccountID);
  if (!rows) {
    errorJSON(w, 500, "Cannot list keys", rows.error());
    return;
  }
  json::Ordered keys = json::Ordered::array();
  for (;;) {
    auto more = rows->next();
    if (!more) {
      errorJSON(w, 500, "Cannot read keys", more.error());
      return;
    }
    if (!*more) break;
    // The first five columns must be text, while last_used_at may also be NULL for a key not used
    // yet. A row that breaks this fails the whole list; as nothing is written before the loop
    // ends, the client gets a proper 500 instead of half a list.
    bool readable = true;
    for (int i = 0; i < 5; i++) readable = readable && rows->type(i) == sql::Type::Text;
    readable = readable && (rows->isNull(5) || rows->type(5) == sql::Type::Text);
    if (!readable) {
      errorJSON(w, 500, "Cannot read keys", Error("an API key row of an unexpected type"));
      return;
    }
    json::Ordered key = json::Ordered::object();
    key["id"] = rows->text(0);
    key["name"] = rows->text(1);
    key["keyPrefix"] = rows->text(2);
    key["status"] = rows->text(3);
    key["createdAt"] = rows->text(4);
    key["lastUsedAt"] = rows->isNull(5) ? json::Ordered(nullptr) : json::Ordered(rows->text(5));
    keys.push_back(std::move(key));
  }
  json::Ordered body = json::Ordered::object();
  body["apiKeys"] = std::move(keys);
  jsonResponse(w, 200, body);
}

void Accounts::createKey(http::ResponseWriter& w, http::Request& r) {
  auto who = identity(w, r);
  if (!who) return;
  keyRequest req;
  if (!decodeJSON(w, r, req)) return;
  std::string name(trimSpace(req.Name));
  // A missing or blank name is not an error. The limit that follows counts bytes after trimming,
  // so a name in a multi-byte script reaches it with fewer characters.
  if (name.empty()) name = "cli";
  if (name.size() > accountKeyNameMaxBytes) {
    errorJSON(w, 400, "Key name must be at most 100 bytes");
    return;
  }
  const std::string key = "lmf_" + randomString(24);
  const std::string id = "key_" + newID(10);
  // The four characters of "lmf_" and the first eight random ones, stored in the clear so that the
  // key list can show which key is meant.
  const std::string prefix = key.substr(0, 12);

  // Counting and inserting in one transaction keeps the limit exact: two simultaneous requests
  // cannot both see the last free place and both take it.
  auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<json::Ordered> {
    auto active = tx.queryRow(
        "SELECT COUNT(*) FROM account_api_keys l JOIN api_keys k ON k.id = l.key_id "
        "WHERE l.account_id = ? AND k.status = 'active'",
        who->AccountID);
    if (!active) return passOn(active.error(), 500, "Cannot check key limit");
    if (!*active) return passOn(Error("the count of active keys gave no row"), 500, "Cannot check key limit");
    // Only active keys count, so revoking one frees a place although its row remains.
    if ((*active)->int64(0) >= accountMaxActiveKeys) {
      return refuse(409, "Account has 20 active keys; revoke an unused key first");
    }
    Result<int64_t> inserted = tx.exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) "
                                       "VALUES (?, ?, ?, ?, 'active', ?)",
                                       id, name, prefix, hashString(key), isoNow());
    // Links the key to its account; without this row keys would not list it and revokeKey would
    // not find it. It runs only if the first insert worked, and either failure undoes both.
    if (inserted) inserted = tx.exec("INSERT INTO account_api_keys (key_id, account_id) VALUES (?, ?)", id, who->AccountID);
    if (!inserted) return passOn(inserted.error(), 500, "Cannot create key");
    json::Ordered created = json::Ordered::object();
    created["id"] = id;
    created["name"] = name;
    // The one time the full key is given out: the table holds its hash and prefix, so a lost key
    // can only be replaced.
    created["key"] = key;
    created["keyPrefix"] = prefix;
    created["status"] = keyStatus::active;
    json::Ordered body = json::Ordered::object();
    body["apiKey"] = std::move(created);
    return body;
  });
  if (!committed) {
    writeRefused(w, committed.error(), "Cannot create key", "Cannot save key");
    return;
  }
  jsonResponse(w, 201, *committed);
}

void Accounts::revokeKey(http::ResponseWriter& w, http::Request& r) {
  auto who = identity(w, r);
  if (!who) return;
  // The subquery limits the update to the caller's own keys, so another account's key gets the
  // same 404 as an unknown id. The row is disabled, not deleted, and remains in the list. SQLite
  // counts matched rows even if the value stays the same, so revoking a key twice succeeds both
  // times.
  auto changed = db_.exec(
      "UPDATE api_keys SET status = 'disabled' WHERE id = ? AND id IN "
      "(SELECT key_id FROM account_api_keys WHERE account_id = ?)",
      r.pathValue("id"), who->AccountID);
  if (!changed) {
    errorJSON(w, 500, "Cannot revoke key", changed.error());
    return;
  }
  if (*changed == 0) {
    errorJSON(w, 404, "API key not found");
    return;
  }
  jsonResponse(w, 200, json::Value{{"success", true}});
}

// Sign-in, the account and its API keys.
void Accounts::routes(Routes& routes) {
  // No login check is attached to the routes here: a new handler for account data must call
  // identity itself.
  routes.handle("POST /api/auth/request-code", *this, &Accounts::requestCode);
  routes.handle("POST /api/auth/verify-code", *this, &Accounts::verifyCode);
  routes.handle("POST /api/auth/logout", *this, &Accounts::logout);
  routes.handle("GET /api/account/me", *this, &Accounts::me);
  routes.handle("GET /api/account/api-keys", *this, &Accounts::keys);
  routes.handle("POST /api/account/api-keys", *this, &Accounts::createKey);
  routes.handle("DELETE /api/account/api-keys/{id}", *this, &Accounts::revokeKey);
}

KeyUse Accounts::useKey(http::Request& r) {
  std::string key(trimSpace(r.header.get("X-API-Key")));
  // The flag says whether the request may go on and the id says whose key it is: no header gives
  // an empty id with true, an unknown or disabled key an empty id with false, and an active key
  // its id with true. Callers must test the flag, as an empty id alone does not tell the first two
  // apart.
  if (key.empty()) return std::pair<std::string, bool>{"", true};
  auto row = db_.queryRow("SELECT id, status FROM api_keys WHERE key_hash = ?", hashString(key));
  // A key that cannot be read is not a bad key: the client is told to
  // retry, not to change its credential.
  if (!row) return refuse(503, "Cannot check the API key", row.error());
  if (!*row || (*row)->text(1) != keyStatus::active) return std::pair<std::string, bool>{"", false};
  std::string id = (*row)->text(0);
  // Only a record for the key list, so a failed write does not turn away a request whose key is
  // good.
  bestEffort("last use of an API key", db_.exec("UPDATE api_keys SET last_used_at = ? WHERE id = ?", isoNow(), id));
  return std::pair<std::string, bool>{id, true};
}

}  // namespace lumbra
