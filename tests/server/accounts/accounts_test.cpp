// Accounts over real HTTP against a started App: codes are read from the
// mail that the real SMTP server (aiosmtpd) received, sessions and keys
// are used as clients use them, and what is stored is read back from the
// database file.
#include "lib/log/log.h"
#include "server/accounts/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "server/mail/mail_config.h"
#include "tests/support/app_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/smtpd.h"

namespace lumbra {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP answer in two views: body is the parsed JSON for looking up members, raw keeps the
// exact text and headers for checks that parsing would hide.
struct Answer {
  long status = 0;
  json::Value body;
  test::HttpResponse raw;
};

// Sends one request to the running App. sendBody decides two things together: whether a body goes
// out at all and whether a JSON Content-Type is added, so GET, DELETE and the cases without a body
// pass false.
Answer call(test::TestApp& t, const std::string& method, const std::string& path, const std::string& body,
            Headers headers = {}, bool sendBody = true) {
  test::HttpRequest req;
  req.method = method;
  req.url = t.url(path);
  req.headers = std::move(headers);
  if (sendBody) req.headers.push_back({"Content-Type", "application/json"});
  req.body = body;
  req.sendBody = sendBody;
  auto resp = test::http(req);
  // A transport error is reported here but does not stop the test, so the caller's own status
  // check usually fails right after it.
  EXPECT_EQ(resp.error, "");
  // Parsing runs with exceptions off, so an answer that is not JSON still comes back as an Answer
  // and its text can be printed from raw.body.
  return Answer{resp.status, json::Value::parse(resp.body, nullptr, false), resp};
}

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Builds the mail settings for an App under test. emplace leaves an existing entry alone, so
// whatever a test puts in extra wins over the defaults here.
std::map<std::string, std::string> mailEnv(uint16_t port, std::map<std::string, std::string> extra = {}) {
  extra.emplace("LUMBRA_SMTP_HOST", "127.0.0.1");
  extra.emplace("LUMBRA_SMTP_PORT", std::to_string(port));
  extra.emplace("LUMBRA_SMTP_TLS", "none");
  extra.emplace("MAIL_FROM", "Lumbra <noreply@example.test>");
  return extra;
}

// The code in the latest mail to the address, as a person reads it.
std::string mailedCode(const test::Smtpd& smtpd, const std::string& to) {
  // Mails are searched from newest to oldest, so after several requests for one address the code
  // found is the last one sent. Mails to others, and mails without the mark, are passed over.
  auto mails = smtpd.messages();
  for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
    if (it->rcptTos.empty() || it->rcptTos[0] != to) continue;
    const std::string mark = "验证码：";
    size_t at = it->data.find(mark);
    if (at == std::string::npos) continue;
    // mark.size() counts bytes: four characters of three UTF-8 bytes each, so the code starts 12
    // bytes after the match. Exactly six bytes are taken.
    return it->data.substr(at + mark.size(), 6);
  }
  // The failure is recorded without ending the test, and the caller goes on with an empty code.
  ADD_FAILURE() << "no code mailed to " << to;
  return "";
}

std::string emailBody(const std::string& email) { return json::dump(json::Value{{"email", email}}); }
// The address goes in exactly as given, so tests can verify with another spelling than the one
// they requested with.
std::string verifyBody(const std::string& email, const std::string& code) {
  return json::dump(json::Value{{"email", email}, {"code", code}});
}

// A server whose mail goes to a real SMTP server on loopback.
struct MailedServer {
  explicit MailedServer(std::map<std::string, std::string> env = {}, test::SmtpdOptions opt = {.mode = "plain"},
                        std::string dataDir = {})
      : smtpd(opt, nullptr), t(mailEnv(smtpd.port(), std::move(env)), {}, std::move(dataDir)) {}
  DB& db() { return *t.app().db(); }
  // Reads one integer from the first column of the first row. An empty arg means that nothing is
  // bound, so this helper cannot look up an empty string.
  int64_t count(const std::string& sql, const std::string& arg = "") {
    auto row = arg.empty() ? db().queryRow(sql) : db().queryRow(sql, arg);
    // There are two layers to check: the outer one says whether the statement ran, the inner one
    // whether a row came back. If either is missing, -1 is returned, which no expected count
    // matches.
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->int64(0) : -1;
  }
  // A full sign-in; the session token.
  std::string signIn(const std::string& email) {
    // Both steps go through the public API. The mail is then looked up under the normalized
    // address, because that is the recipient the server writes to even when the caller spells the
    // address differently.
    auto asked = call(t, "POST", "/api/auth/request-code", emailBody(email));
    EXPECT_EQ(asked.status, 200) << asked.raw.body;
    auto verified =
        call(t, "POST", "/api/auth/verify-code", verifyBody(email, mailedCode(smtpd, normalizeAdminEmail(email))));
    EXPECT_EQ(verified.status, 200) << verified.raw.body;
    return verified.body.value("token", "");
  }
  // The mail windows start over, for tests that ask for many codes.
  void clearWindows() { ASSERT_TRUE(db().exec("DELETE FROM account_mail_limits")); }
  // The last code for the address was sent long enough ago.
  void pastGap(const std::string& email) {
    // The resend gap is 60 seconds, so moving sent_at back by 61 clears it without sleeping.
    // expires_at and attempts stay as they are, and the hourly windows are not touched.
    ASSERT_TRUE(db().exec("UPDATE account_codes SET sent_at = sent_at - 61 WHERE email = ?", email));
  }

  // The order of these two members matters. Members are built in declaration order, and the App's
  // environment needs the port of an SMTP server that already exists. Destruction runs the other
  // way, so the App goes first and its mail server outlives it.
  test::Smtpd smtpd;
  test::TestApp t;
};

// Checks the three parts of an error answer that clients rely on: the HTTP status, the
// machine-readable code and the exact message. what names the case in the failure output.
void expectError(const Answer& a, long status, const std::string& code, const std::string& message,
                 const std::string& what) {
  EXPECT_EQ(a.status, status) << what << ": " << a.raw.body;
  EXPECT_EQ(a.body.value("code", ""), code) << what;
  EXPECT_EQ(a.body.value("error", ""), message) << what;
}

// The same string has to appear in the Content-Type header and around the part in the body, or the
// server could not find the file.
const std::string boundary = "----accountBoundary";
// Uploads a small text file with an API key instead of a session, which shows whether a key works
// outside the account routes.
Answer quickUpload(test::TestApp& t, const std::string& key, const std::string& content) {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/quick");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-API-Key", key}};
  // A multipart body by hand: each delimiter is the boundary with two leading dashes, a blank line
  // ends the part's headers, and two more dashes after the last boundary close the body.
  req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n\r\n" +
             content + "\r\n--" + boundary + "--\r\n";
  req.sendBody = true;
  auto resp = test::http(req);
  return Answer{resp.status, json::Value::parse(resp.body, nullptr, false), resp};
}

// ---- the whole road ----

TEST(AccountSignIn, MailedCodeKeyUploadRevokeAndSignOut) {
  MailedServer s;
  // Capturing starts before the first request, so the search for secrets at the end covers the
  // whole run.
  test::LogCapture logs(s.t.app().log());
  const int64_t before = timeutil::nowUnix();

  // The address is sent with blanks around it and in mixed case. The mail, the stored code and the
  // account must all use the trimmed lower-case form.
  auto asked = call(s.t, "POST", "/api/auth/request-code", emailBody("  Alice@Example.TEST "));
  ASSERT_EQ(asked.status, 200) << asked.raw.body;
  EXPECT_EQ(asked.body, (json::Value{{"sent", true}, {"expiresInSeconds", 600}}));
  EXPECT_EQ(asked.raw.header("Cache-Control"), "no-store");
  const std::string code = mailedCode(s.smtpd, "alice@example.test");
  ASSERT_EQ(code.size(), 6u);
  auto stored = s.db().queryRow("SELECT code_hash, expires_at - sent_at, attempts FROM account_codes WHERE email = ?",
                                "alice@example.test");
  ASSERT_TRUE(stored && *stored);
  // The hash takes the address as well as the code, so the expected value is computed with the
  // normalized address.
  EXPECT_EQ((*stored)->text(0), s.t.app().accounts().codeHash("alice@example.test", code));
  // The lifetime is a difference between two stored times, so it is exactly 600 however slowly the
  // test runs.
  EXPECT_EQ((*stored)->int64(1), 600);
  EXPECT_EQ((*stored)->int64(2), 0);

  auto verified = call(s.t, "POST", "/api/auth/verify-code", verifyBody("ALICE@example.test", code));
  ASSERT_EQ(verified.status, 200) << verified.raw.body;
  EXPECT_EQ(verified.raw.header("Cache-Control"), "no-store");
  const std::string token = verified.body.value("token", "");
  const std::string accountID = verified.body["account"].value("id", "");
  // The sizes include the prefixes: 4 + 43 characters for the token, and 5 + 24 for the account id
  // below.
  EXPECT_TRUE(token.starts_with("lms_") && token.size() == 47) << token;
  EXPECT_TRUE(accountID.starts_with("acct_") && accountID.size() == 29) << accountID;
  EXPECT_EQ(verified.body["account"].value("email", ""), "alice@example.test");
  const int64_t expiresAt = verified.body.value("expiresAt", int64_t{0});
  // A session lasts 30 days, 30 x 86400 = 2592000 seconds. The server's clock reading falls
  // somewhere between before and now, so the expiry is held between two bounds instead of compared
  // with one value.
  EXPECT_GE(expiresAt, before + 2592000);
  EXPECT_LE(expiresAt, timeutil::nowUnix() + 2592000);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_codes"), 0) << "the code is consumed";
  // The table is searched by the hash of the token, since the hash is what the session row holds.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_sessions WHERE token_hash = ?", hashString(token)), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_login_activity WHERE account_id = ?", accountID), 1);

  auto me = call(s.t, "GET", "/api/account/me", "", bearer(token), false);
  ASSERT_EQ(me.status, 200) << me.raw.body;
  // The whole body is compared, so an additional member would fail the test as well as a missing
  // one.
  EXPECT_EQ(me.body, (json::Value{{"account", {{"id", accountID}, {"email", "alice@example.test"}}}}));
  EXPECT_EQ(me.raw.header("Cache-Control"), "no-store");

  // This one request checks two rules: member names match whatever their case, and the blanks
  // around the name are trimmed, so " laptop " is kept as "laptop".
  auto made = call(s.t, "POST", "/api/account/api-keys", R"({"NAME":" laptop "})", bearer(token));
  ASSERT_EQ(made.status, 201) << made.raw.body;
  const json::Value apiKey = made.body["apiKey"];
  const std::string key = apiKey.value("key", "");
  const std::string keyID = apiKey.value("id", "");
  EXPECT_TRUE(key.starts_with("lmf_") && key.size() == 36) << key;
  EXPECT_TRUE(keyID.starts_with("key_") && keyID.size() == 14) << keyID;
  // The prefix is the first 12 characters of the key, "lmf_" and eight more. It lets a person
  // recognise a key in the list after the key itself is no longer shown.
  EXPECT_EQ(apiKey.value("keyPrefix", ""), key.substr(0, 12));
  EXPECT_EQ(apiKey.value("name", ""), "laptop");
  EXPECT_EQ(apiKey.value("status", ""), "active");
  // Order is checked on the raw text, because a lookup by name in the parsed value would succeed
  // in whatever order the members came.
  EXPECT_TRUE(made.raw.body.starts_with("{\"apiKey\":{\"id\":\"" + keyID + "\",\"name\":\"laptop\",\"key\":\"" + key +
                                        "\",\"keyPrefix\":"))
      << "members in record order: " << made.raw.body;
  auto keyRow = s.db().queryRow("SELECT key_hash FROM api_keys WHERE id = ?", keyID);
  ASSERT_TRUE(keyRow && *keyRow);
  EXPECT_EQ((*keyRow)->text(0), hashString(key));

  auto uploaded = quickUpload(s.t, key, "account key upload");
  ASSERT_EQ(uploaded.status, 200) << uploaded.raw.body;
  // The file row points to the key's id, not to the key or its hash, so an upload can be traced to
  // the key that made it.
  auto owner = s.db().queryRow("SELECT api_key_id FROM files WHERE id = ?", uploaded.body.value("id", ""));
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->text(0), keyID);

  auto listed = call(s.t, "GET", "/api/account/api-keys", "", bearer(token), false);
  ASSERT_EQ(listed.status, 200) << listed.raw.body;
  // This has to be an ASSERT, since the next line takes element 0.
  ASSERT_EQ(listed.body["apiKeys"].size(), 1u);
  const json::Value row = listed.body["apiKeys"][0];
  EXPECT_EQ(row.value("id", ""), keyID);
  EXPECT_EQ(row.value("keyPrefix", ""), key.substr(0, 12));
  EXPECT_TRUE(row["lastUsedAt"].is_string()) << "the upload used the key";
  EXPECT_FALSE(row.contains("key")) << "a key is shown once";
  EXPECT_EQ(listed.raw.header("Cache-Control"), "no-store");

  // Revoking is idempotent: the second DELETE finds the key already disabled and gives the same
  // success.
  for (int i = 0; i < 2; i++) {
    auto revoked = call(s.t, "DELETE", "/api/account/api-keys/" + keyID, "", bearer(token), false);
    EXPECT_EQ(revoked.status, 200) << revoked.raw.body;
    EXPECT_EQ(revoked.body, (json::Value{{"success", true}}));
  }
  // Revocation applies to the very next request made with the key.
  auto refused = quickUpload(s.t, key, "after revocation");
  EXPECT_EQ(refused.status, 401) << refused.raw.body;
  // A revoked key stays in the list with the status "disabled"; its row is not deleted.
  listed = call(s.t, "GET", "/api/account/api-keys", "", bearer(token), false);
  EXPECT_EQ(listed.body["apiKeys"][0].value("status", ""), "disabled");

  auto out = call(s.t, "POST", "/api/auth/logout", "", bearer(token), false);
  EXPECT_EQ(out.status, 200) << out.raw.body;
  EXPECT_EQ(out.body, (json::Value{{"success", true}}));
  expectError(call(s.t, "GET", "/api/account/me", "", bearer(token), false), 401, "UNAUTHORIZED",
              "Login with your email first; account session expired or invalid", "after sign-out");
  // Sign-out differs from key revocation here: the first call ended the session, so the second has
  // no valid session and gets a 401 instead of a repeated success.
  expectError(call(s.t, "POST", "/api/auth/logout", "", bearer(token), false), 401, "UNAUTHORIZED",
              "Login with your email first; account session expired or invalid", "second sign-out");

  // The address signs in to the same account again, at once: a used code
  // leaves no resend gap.
  const std::string again = s.signIn("alice@EXAMPLE.test");
  // The address was spelled in yet another case, and still leads to the same account id and a
  // single account row.
  auto second = call(s.t, "GET", "/api/account/me", "", bearer(again), false);
  EXPECT_EQ(second.body["account"].value("id", ""), accountID);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM accounts"), 1);

  const std::string logged = logs.all();
  for (const std::string& secret : {code, token, again, key}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "a secret reached the log";
  }
}

// ---- requesting codes ----

TEST(AccountSignIn, CodeRequestRefusals) {
  MailedServer s;
  // message is only the beginning of the expected error, because the JSON cases carry further text
  // after the colon. In the length case 243 letters and the 13 bytes of "@example.test" make 256,
  // over the limit of 254.
  struct Case {
    const char* name;
    std::string body;
    bool sendBody;
    std::string message;
  } cases[] = {
      {"no body", "", false, "Request body must be valid JSON: "},
      {"not JSON", "{email", true, "Request body must be valid JSON: "},
      {"email of the wrong type", R"({"email":42})", true, "Request body must be valid JSON: "},
      {"not an address", emailBody("not an address"), true, "Provide one valid email address"},
      {"display name", emailBody("Bob <bob@example.test>"), true, "Provide one valid email address"},
      {"longer than 254 bytes", emailBody(std::string(243, 'a') + "@example.test"), true,
       "Provide one valid email address"},
  };
  for (const Case& c : cases) {
    auto a = call(s.t, "POST", "/api/auth/request-code", c.body, {}, c.sendBody);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.raw.body;
    EXPECT_TRUE(a.body.value("error", "").starts_with(c.message)) << c.name << ": " << a.raw.body;
    // Refusals must carry no-store too, not just the answers that succeed.
    EXPECT_EQ(a.raw.header("Cache-Control"), "no-store") << c.name;
  }
  // These refusals come before the rate limits, so a mistyped address uses up none of the caller's
  // hourly requests.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_mail_limits"), 0) << "nothing was counted";
}

TEST(AccountSignIn, ResendGapAndHourlyWindows) {
  MailedServer s;
  const std::string bob = "bob@example.test";
  auto ask = [&](const std::string& email) { return call(s.t, "POST", "/api/auth/request-code", emailBody(email)); };
  // Unlike s.count, this gives 0 for a missing row without failing, because a window that has not
  // been opened yet is a normal state here.
  auto windowCount = [&](const std::string& identity) {
    auto row = s.db().queryRow("SELECT count FROM account_mail_limits WHERE identity = ?", identity);
    return row && *row ? (*row)->int64(0) : 0;
  };
  // Each request counts in three windows: one for the address, one for the client and one called
  // "global". The first two are stored under a hash, so the test must build the same identities.
  const std::string emailKey = "email:" + hashString(bob);
  const std::string ipKey = "ip:" + hashString("127.0.0.1");

  ASSERT_EQ(ask(bob).status, 200);
  auto first = s.db().queryRow("SELECT code_hash, sent_at FROM account_codes WHERE email = ?", bob);
  auto gap = ask(bob);
  expectError(gap, 429, "RATE_LIMITED", "Wait one minute before requesting another code", "resend gap");
  EXPECT_EQ(gap.raw.header("Retry-After"), "60");
  EXPECT_EQ(gap.body.value("retryAfterSeconds", 0), 60);
  EXPECT_EQ(gap.body.value("action", ""), "retry");
  EXPECT_TRUE(gap.body.value("retryable", false));
  // A refused request must leave the earlier code usable and must not restart the gap, so both the
  // hash and sent_at are compared with the first reading.
  auto unchanged = s.db().queryRow("SELECT code_hash, sent_at FROM account_codes WHERE email = ?", bob);
  EXPECT_EQ((*unchanged)->text(0), (*first)->text(0));
  EXPECT_EQ((*unchanged)->int64(1), (*first)->int64(1));
  EXPECT_EQ(windowCount(emailKey), 1) << "a refusal counts nothing";

  // Five codes an hour for one address; the sixth waits for the window.
  for (int i = 2; i <= 5; i++) {
    // Without this step the gap would refuse the request before the hourly window was tested. With
    // the first request above, the loop brings the count to five.
    s.pastGap(bob);
    ASSERT_EQ(ask(bob).status, 200) << "code " << i;
  }
  // One mail for each accepted request: the one refused by the gap sent nothing.
  EXPECT_EQ(s.smtpd.messages().size(), 5u);
  // The gap is cleared once more, so that only the address window can be the reason for the next
  // refusal.
  s.pastGap(bob);
  auto emailFull = ask(bob);
  expectError(emailFull, 429, "RATE_LIMITED", "Email login request limit reached; try later", "address window");
  const int64_t wait = emailFull.body.value("retryAfterSeconds", 0);
  // The window opened moments ago, so nearly the full 3600 seconds remain. The lower bound leaves
  // 100 seconds for a slow run.
  EXPECT_GT(wait, 3500);
  EXPECT_LE(wait, 3600);
  EXPECT_EQ(emailFull.raw.header("Retry-After"), std::to_string(wait));
  EXPECT_EQ(windowCount("global"), 5) << "the refused request is rolled back in every window";
  EXPECT_EQ(windowCount(ipKey), 5);

  // The client and the server windows, found full at a known start.
  struct Window {
    const char* name;
    std::string identity;
    int64_t count;
  } windows[] = {{"client window", ipKey, 20}, {"server window", "global", 200}};
  for (const Window& win : windows) {
    // All windows are emptied first, so that the one inserted below is the only one that can
    // refuse.
    s.clearWindows();
    const int64_t start = timeutil::nowUnix() - 100;
    ASSERT_TRUE(s.db().exec("INSERT INTO account_mail_limits (identity, window_start, count) VALUES (?, ?, ?)",
                            win.identity, start, win.count));
    // A fresh address for each round, w20 and then w200, has no earlier code, so no resend gap can
    // get in the way.
    const std::string email = std::string("w") + std::to_string(win.count) + "@example.test";
    auto full = ask(email);
    expectError(full, 429, "RATE_LIMITED", "Email login request limit reached; try later", win.name);
    const int64_t left = full.body.value("retryAfterSeconds", 0);
    EXPECT_LE(left, 3500) << win.name;
    // The window began 100 seconds ago, which leaves 3600 - 100 = 3500 seconds. Up to five seconds
    // may pass between the insert and the answer.
    EXPECT_GE(left, 3500 - 5) << win.name;
    // Only the inserted row is left, so whatever the refused request had counted in the other
    // windows was undone.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_mail_limits"), 1) << win.name << ": no other window counted";
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_codes WHERE email = ?", email), 0) << win.name;

    // An hour after its start the same window has room again.
    ASSERT_TRUE(s.db().exec("UPDATE account_mail_limits SET window_start = ?", timeutil::nowUnix() - 3600));
    // A start exactly 3600 seconds ago already lies outside the window. The refusal stored no
    // code, so no gap holds this request back either.
    ASSERT_EQ(ask(email).status, 200) << win.name;
    // The count starts again at 1; it does not carry on from the old 20 or 200.
    EXPECT_EQ(windowCount(win.identity), 1) << win.name;
  }
}

// Rows are planted in pairs, one old enough to be removed and one not, and a single ordinary code
// request must sort them out.
TEST(AccountSignIn, HousekeepingRidesOnEveryCodeIssued) {
  MailedServer s;
  const int64_t now = timeutil::nowUnix();
  ASSERT_TRUE(s.db().exec("INSERT INTO accounts (id, email, created_at) VALUES ('acct_x', 'x@example.test', ?)",
                          isoNow()));
  // An expired session goes, even one only five seconds past its end; one with time left stays.
  ASSERT_TRUE(s.db().exec("INSERT INTO account_sessions (token_hash, account_id, expires_at) VALUES "
                          "('gone', 'acct_x', ?), ('kept', 'acct_x', ?)",
                          now - 5, now + 100));
  // Expired codes are not removed at once: one that ended 100 seconds ago stays and one that ended
  // 3700 seconds ago goes, so the cutoff lies between the two.
  ASSERT_TRUE(s.db().exec("INSERT INTO account_codes (email, code_hash, expires_at, attempts, sent_at) VALUES "
                          "('old@example.test', 'h', ?, 0, 0), ('recent@example.test', 'h', ?, 0, 0)",
                          now - 3700, now - 100));
  // The cutoff for windows lies between 7000 and 7300 seconds after their start. The two
  // identities have different prefixes, and age alone decides which row goes.
  ASSERT_TRUE(s.db().exec("INSERT INTO account_mail_limits (identity, window_start, count) VALUES "
                          "('relay:global', ?, 3), ('email:recent', ?, 1)",
                          now - 7300, now - 7000));
  // The request is for an unrelated address, so the cleaning covers whole tables and not just the
  // caller's rows.
  ASSERT_EQ(call(s.t, "POST", "/api/auth/request-code", emailBody("y@example.test")).status, 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_sessions WHERE token_hash = 'gone'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_sessions WHERE token_hash = 'kept'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_codes WHERE email = 'old@example.test'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_codes WHERE email = 'recent@example.test'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_mail_limits WHERE identity = 'relay:global'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_mail_limits WHERE identity = 'email:recent'"), 1);
}

TEST(AccountSignIn, FailedMailDropsTheCodeButNotTheCounts) {
  // The SMTP server is reachable but refuses the recipient, so the failure comes after the request
  // was accepted and counted.
  MailedServer s({}, {.mode = "plain", .rejectRecipient = true});
  const std::string email = "carol@example.test";
  // The second try follows at once. It gets the same 502 and not the 429 of the resend gap,
  // because the failed code was removed together with its sent_at.
  for (int i = 0; i < 2; i++) {
    auto a = call(s.t, "POST", "/api/auth/request-code", emailBody(email));
    expectError(a, 502, "INTERNAL_ERROR", "Cannot send verification email; retry later", "failed mail");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_codes"), 0) << "no code without its mail";
  }
  EXPECT_EQ(s.count("SELECT count FROM account_mail_limits WHERE identity = ?", "email:" + hashString(email)), 2)
      << "both tries were counted and neither waited for the resend gap";
}

TEST(AccountSignIn, MailerNotReadyAndRegistrationSwitchedOff) {
  // A plain TestApp gets no mail settings, so requesting a code must give 503, which is a
  // different answer from the 403 of a server with login switched off.
  test::TestApp bare;
  expectError(call(bare, "POST", "/api/auth/request-code", emailBody("dan@example.test")), 503, "UNAVAILABLE",
              "Email login is not configured on this server", "no mailer");

  // Sessions made before the switch keep working for me, keys and sign-out.
  test::TempDir dir;
  std::string token;
  {
    // The inner scope shuts this server down before the next one opens the same directory. The
    // token outlives it because the session is stored in the database there.
    MailedServer open({}, {.mode = "plain"}, dir.path());
    token = open.signIn("dan@example.test");
  }
  MailedServer closed({{"LUMBRA_DISABLE_REGISTRATION", "true"}}, {.mode = "plain"}, dir.path());
  expectError(call(closed.t, "POST", "/api/auth/request-code", emailBody("dan@example.test")), 403, "FORBIDDEN",
              "Email account registration and login are disabled on this server", "request-code");
  // No code was ever mailed by this server, so a lookup would end in a 401. The 403 shows that the
  // switch is checked first.
  expectError(call(closed.t, "POST", "/api/auth/verify-code", verifyBody("dan@example.test", "123456")), 403,
              "FORBIDDEN", "Email account login is disabled", "verify-code");
  // The old session is tried on reading, creating and listing. Sign-out comes last, because it
  // ends the token that the other calls need.
  EXPECT_EQ(call(closed.t, "GET", "/api/account/me", "", bearer(token), false).status, 200);
  EXPECT_EQ(call(closed.t, "POST", "/api/account/api-keys", "{}", bearer(token)).status, 201);
  EXPECT_EQ(call(closed.t, "GET", "/api/account/api-keys", "", bearer(token), false).status, 200);
  EXPECT_EQ(call(closed.t, "POST", "/api/auth/logout", "", bearer(token), false).status, 200);
}

// ---- verifying codes ----

TEST(AccountSignIn, WrongExpiredAndExhaustedCodes) {
  MailedServer s;
  auto verify = [&](const std::string& email, const std::string& code) {
    return call(s.t, "POST", "/api/auth/verify-code", verifyBody(email, code));
  };
  auto attempts = [&](const std::string& email) {
    return s.count("SELECT attempts FROM account_codes WHERE email = ?", email);
  };
  // Changes only the first digit, to 9 or, if it is 9 already, to 0. The result always differs
  // from the real code and still has six digits: 123456 becomes 923456 and 912345 becomes 012345.
  auto wrongFor = [](const std::string& code) { return std::string(1, code[0] == '9' ? '0' : '9') + code.substr(1); };

  // Refused before any code is looked at.
  const std::string erin = "erin@example.test";
  ASSERT_EQ(call(s.t, "POST", "/api/auth/request-code", emailBody(erin)).status, 200);
  const std::string code = mailedCode(s.smtpd, erin);
  // These entries fail on their shape, either the length of the code or the form of the address.
  // They get their own message and are not held against the stored code.
  struct Shape {
    const char* name;
    std::string email, code;
  } shapes[] = {
      {"five characters", erin, code.substr(0, 5)},
      {"seven characters", erin, code + "0"},
      {"not an address", "erin", code},
  };
  for (const Shape& c : shapes) {
    auto a = verify(c.email, c.code);
    expectError(a, 401, "INVALID_VERIFICATION_CODE", "Enter the six-digit email verification code", c.name);
    EXPECT_EQ(a.body.value("hint", ""), "Check the code in your email") << c.name;
    EXPECT_EQ(a.body.value("action", ""), "enter_code") << c.name;
  }
  EXPECT_EQ(attempts(erin), 0) << "malformed entries count no attempt";
  // A JSON number is not converted to text, even with six digits. This is a malformed request with
  // status 400, not a wrong code with 401.
  auto number = call(s.t, "POST", "/api/auth/verify-code", R"({"email":"erin@example.test","code":123456})");
  EXPECT_EQ(number.status, 400) << number.raw.body;

  // Four wrong entries (one a six-character code with a trailing blank),
  // then the right code still signs in.
  auto padded = verify(erin, code.substr(0, 5) + " ");
  // Five digits and a blank make six characters, so the entry passes the length check. It is not
  // trimmed, so it is compared, found wrong and counted as an attempt.
  expectError(padded, 401, "INVALID_VERIFICATION_CODE", "Incorrect verification code", "trailing blank");
  // Counting starts at 2 because the padded entry was the first wrong one.
  for (int i = 2; i <= 4; i++) {
    expectError(verify(erin, wrongFor(code)), 401, "INVALID_VERIFICATION_CODE", "Incorrect verification code",
                "wrong entry " + std::to_string(i));
  }
  EXPECT_EQ(attempts(erin), 4);
  EXPECT_EQ(verify(erin, code).status, 200) << "the fifth try is the right code";

  // Five wrong entries end the code, even for the right one afterwards.
  const std::string finn = "finn@example.test";
  ASSERT_EQ(call(s.t, "POST", "/api/auth/request-code", emailBody(finn)).status, 200);
  const std::string finnCode = mailedCode(s.smtpd, finn);
  std::vector<long> statuses;
  for (int i = 0; i < 5; i++) statuses.push_back(verify(finn, wrongFor(finnCode)).status);
  // The fifth wrong entry is itself answered with 429: the limit applies on the try that reaches
  // it, not on the one after.
  EXPECT_EQ(statuses, (std::vector<long>{401, 401, 401, 401, 429}));
  auto exhausted = verify(finn, finnCode);
  expectError(exhausted, 429, "VERIFICATION_ATTEMPTS_EXHAUSTED", "Too many incorrect verification attempts",
              "right code after five wrong ones");
  // The default is true, so an answer without this member fails as well. Waiting does not help
  // with a used-up code, which is why there is no Retry-After and the action is to request a new
  // code.
  EXPECT_FALSE(exhausted.body.value("retryable", true));
  EXPECT_EQ(exhausted.raw.header("Retry-After"), "");
  EXPECT_EQ(exhausted.body.value("action", ""), "request_code");
  EXPECT_EQ(attempts(finn), 5) << "tries after the fifth are not counted";
  // An exhausted code still holds the resend gap, so the gap must be passed before a new code can
  // be asked for.
  s.pastGap(finn);
  ASSERT_EQ(call(s.t, "POST", "/api/auth/request-code", emailBody(finn)).status, 200);
  EXPECT_EQ(verify(finn, mailedCode(s.smtpd, finn)).status, 200) << "a new code starts afresh";

  // A code at its expiry second, or without any code: missing or expired.
  const std::string gwen = "gwen@example.test";
  ASSERT_EQ(call(s.t, "POST", "/api/auth/request-code", emailBody(gwen)).status, 200);
  // The expiry is set to the current second. The code must already be refused then: it is valid
  // only strictly before expires_at.
  ASSERT_TRUE(s.db().exec("UPDATE account_codes SET expires_at = ? WHERE email = ?", timeutil::nowUnix(), gwen));
  for (const std::string& email : {gwen, std::string("nobody@example.test")}) {
    // The second address sends Gwen's code but never asked for one. Both get the same answer, so
    // the caller cannot tell an expired code from an address without one.
    auto a = verify(email, mailedCode(s.smtpd, gwen));
    expectError(a, 401, "VERIFICATION_CODE_EXPIRED", "Verification code is missing or expired", email);
    EXPECT_EQ(a.body.value("action", ""), "request_code");
  }
  // Verifying the same code twice: the second finds nothing.
  const std::string hana = "hana@example.test";
  ASSERT_EQ(call(s.t, "POST", "/api/auth/request-code", emailBody(hana)).status, 200);
  const std::string hanaCode = mailedCode(s.smtpd, hana);
  EXPECT_EQ(verify(hana, hanaCode).status, 200);
  // The first verification deleted the code, so a repeat looks the same as never having had one.
  EXPECT_EQ(verify(hana, hanaCode).body.value("code", ""), "VERIFICATION_CODE_EXPIRED");
}

// ---- sessions ----

TEST(AccountSessions, AtMostTwentyPerAccountAndOnlyTheBearerScheme) {
  MailedServer s;
  const std::string email = "ivy@example.test";
  const std::string token = s.signIn(email);
  auto account = s.db().queryRow("SELECT id FROM accounts WHERE email = ?", email);
  ASSERT_TRUE(account && *account);
  const std::string id = (*account)->text(0);
  const int64_t now = timeutil::nowUnix();
  for (int i = 0; i < 19; i++) {
    // With the session from the sign-in above, these 19 bring the account to 20. Their expiries
    // run from now + 1000 to now + 1018, far earlier than the 30 days of a real session, so
    // older-0 is first in line to go.
    ASSERT_TRUE(s.db().exec("INSERT INTO account_sessions (token_hash, account_id, expires_at) VALUES (?, ?, ?)",
                            "older-" + std::to_string(i), id, now + 1000 + i));
  }
  // This sign-in would be the 21st session. It is let in and one old session is dropped; the token
  // from the first sign-in expires much later and stays usable for the cases below.
  s.signIn(email);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_sessions WHERE account_id = ?", id), 20);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_sessions WHERE token_hash = 'older-0'"), 0)
      << "the session with the earliest expiry goes";
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM account_sessions WHERE token_hash = 'older-1'"), 1);

  // The header must be exactly "Bearer", one blank and the token. A different case, a second blank
  // or a missing scheme is refused even though the token itself is valid.
  struct Case {
    const char* name;
    Headers headers;
    long status;
  } cases[] = {
      {"bearer session", bearer(token), 200},
      {"scheme in lower case", {{"Authorization", "bearer " + token}}, 401},
      {"bare token", {{"Authorization", token}}, 401},
      {"two blanks", {{"Authorization", "Bearer  " + token}}, 401},
      {"no header", {}, 401},
      {"an API key is not a session", {{"X-API-Key", token}}, 401},
  };
  for (const Case& c : cases) {
    auto a = call(s.t, "GET", "/api/account/me", "", c.headers, false);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    EXPECT_EQ(a.raw.header("Cache-Control"), "no-store") << c.name;
  }
  // A session is refused from its expiry second on, the same rule as for codes.
  ASSERT_TRUE(s.db().exec("UPDATE account_sessions SET expires_at = ? WHERE token_hash = ?", timeutil::nowUnix(),
                          hashString(token)));
  EXPECT_EQ(call(s.t, "GET", "/api/account/me", "", bearer(token), false).status, 401) << "expired session";
}

// ---- keys ----

// The time a key was last used is written on the way: when that write
// fails, the request goes on and the log says which write failed.
TEST(AccountKeys, AFailedLastUseIsLoggedAndTheRequestGoesOn) {
  test::TestApp t;
  // The key is planted directly with the hash of a known text, so no mail or sign-in is needed.
  // Its status is left out, and the request below is still accepted.
  ASSERT_TRUE(t.app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('k1', 'k', 'lmf_', ?, ?)",
      hashString("lmf_last_use"), isoNow()));
  test::LogCapture logs(t.app().log());
  // The hook is given the text of a statement and decides its fate: an Error makes it fail,
  // nullopt lets it run. Matching the start of the text hits the last-use write and leaves the key
  // lookup alone.
  t.app().db()->setFault([](std::string_view sql) -> std::optional<Error> {
    if (sql.starts_with("UPDATE api_keys SET last_used_at")) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  auto resp = test::http({.url = t.url("/api/upload/config"), .headers = {{"X-API-Key", "lmf_last_use"}}});
  // The fault is removed as soon as the answer is in, so nothing after the request runs into it.
  t.app().db()->setFault({});
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_NE(logs.all().find("WARN best-effort write failed write=\"last use of an API key\" "
                            "error=\"disk I/O error (injected)\""),
            std::string::npos)
      << logs.all();
}

// A key that cannot be read is not a bad key: every road that asks who
// the caller is answers a retryable 503, never the 401 or 403 of a key
// that is not active, and a 5xx decided on a failed statement names it in
// its log line while the client sees none of it.
TEST(AccountKeys, AFailedReadIsARetryable503WhoseLogNamesTheCause) {
  test::TestApp t;
  ASSERT_TRUE(t.app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) "
      "VALUES ('k1', 'k', 'lmf_', ?, 'active', ?)",
      hashString("lmf_unreadable"), isoNow()));
  // These are pieces of the server's own SQL. If those statements are reworded, the fault no
  // longer matches and the cases below fail for want of a 503.
  const std::string keyRead = "SELECT id, status FROM api_keys WHERE key_hash";
  // In the last case the key is read normally and the later list query fails, so the 503 is shown
  // to cover more than the key lookup.
  const std::string queueList = "FROM queues WHERE owner_id = ? AND status = 'active' ORDER BY";
  struct Case {
    const char* name;
    std::string method, path, body, failing;
  } const cases[] = {
      {"upload capabilities", "GET", "/api/upload/config", "", keyRead},
      {"a new queue", "POST", "/api/queues", R"({"name":"q1"})", keyRead},
      {"the owner's queues", "GET", "/api/queues", "", keyRead},
      {"a site", "POST", "/api/site/prepare", R"({"name":"s","files":[]})", keyRead},
      {"the account's usage", "GET", "/api/account/usage", "", keyRead},
      {"a failed list after the key", "GET", "/api/queues", "", queueList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a log line from an earlier case cannot satisfy a later one.
    test::LogCapture logs(t.app().log());
    // The hook holds a reference to the current case, so it is cleared again before the loop moves
    // on.
    t.app().db()->setFault([&](std::string_view sql) -> std::optional<Error> {
      if (sql.find(c.failing) != std::string_view::npos) return Error("disk I/O error (injected)");
      return std::nullopt;
    });
    auto resp = test::http({.method = c.method,
                            .url = t.url(c.path),
                            .headers = {{"X-API-Key", "lmf_unreadable"}, {"Content-Type", "application/json"}},
                            .body = c.body,
                            .sendBody = !c.body.empty()});
    t.app().db()->setFault({});
    EXPECT_EQ(resp.status, 503) << resp.body;
    // The injected text may appear in the log but not in the answer: the client learns that it can
    // retry, not what broke.
    EXPECT_EQ(resp.body.find("injected"), std::string::npos) << resp.body;
    auto body = json::Value::parse(resp.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << resp.body;
    EXPECT_EQ(body.value("retryable", false), true) << resp.body;
    EXPECT_NE(logs.all().find("ERROR API request failed"), std::string::npos) << logs.all();
    EXPECT_NE(logs.all().find("cause=\"disk I/O error (injected)\""), std::string::npos) << logs.all();
  }
}

TEST(AccountKeys, NamesLimitsAndOwnership) {
  MailedServer s;
  const std::string token = s.signIn("jo@example.test");
  const std::string other = s.signIn("kim@example.test");
  auto create = [&](const std::string& body, const std::string& who) {
    return call(s.t, "POST", "/api/account/api-keys", body, bearer(who));
  };
  auto list = [&](const std::string& who) { return call(s.t, "GET", "/api/account/api-keys", "", bearer(who), false); };

  auto empty = list(token);
  ASSERT_EQ(empty.status, 200);
  // Compared as raw text: an account without keys gets an empty array, not null or a missing
  // member, and the body ends with a newline.
  EXPECT_EQ(empty.raw.body, "{\"apiKeys\":[]}\n");

  std::string three;
  // The limit counts bytes, not characters. 34 characters of three bytes make 102 and are refused;
  // dropping one with substr(3) leaves 99, which fit.
  for (int i = 0; i < 34; i++) three += "界";
  // stored is the name expected back. An empty or blank name turns into "cli", and refused names
  // have nothing to compare.
  struct Name {
    const char* name;
    std::string body;
    long status;
    std::string stored;
  } names[] = {
      {"empty object", "{}", 201, "cli"},
      {"blanks only", R"({"name":"  \t "})", 201, "cli"},
      {"100 bytes", json::dump(json::Value{{"name", std::string(100, 'n')}}), 201, std::string(100, 'n')},
      {"101 bytes", json::dump(json::Value{{"name", std::string(101, 'n')}}), 400, ""},
      {"34 three-byte characters", json::dump(json::Value{{"name", three}}), 400, ""},
      {"33 three-byte characters", json::dump(json::Value{{"name", three.substr(3)}}), 201, three.substr(3)},
      {"name of the wrong type", R"({"name":7})", 400, ""},
  };
  for (const Name& c : names) {
    auto a = create(c.body, token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    if (c.status == 201) {
      EXPECT_EQ(a.body["apiKey"].value("name", ""), c.stored) << c.name;
    } else if (c.status == 400 && c.body.find("\"name\":7") == std::string::npos) {
      // The name of the wrong type is left out here, because it fails while the JSON is read and
      // so gets another message than the length limit.
      EXPECT_EQ(a.body.value("error", ""), "Key name must be at most 100 bytes") << c.name;
    }
  }
  auto noBody = call(s.t, "POST", "/api/account/api-keys", "", bearer(token), false);
  EXPECT_EQ(noBody.status, 400) << noBody.raw.body;
  EXPECT_TRUE(noBody.body.value("error", "").starts_with("Request body must be valid JSON: "));
  EXPECT_EQ(create("{}", "not-a-session").status, 401);

  // Twenty active keys at most; a revoked one makes room and stays listed.
  const int64_t made = static_cast<int64_t>(list(token).body["apiKeys"].size());
  // Four of the names above were accepted, so made is 4 and the loop adds 16 more keys to reach
  // 20.
  for (int64_t i = made; i < 20; i++) ASSERT_EQ(create("{}", token).status, 201) << "key " << i;
  auto full = create("{}", token);
  expectError(full, 409, "CONFLICT", "Account has 20 active keys; revoke an unused key first", "limit");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_keys"), 20) << "a refused creation leaves no row";
  auto keys = list(token).body["apiKeys"];
  const std::string first = keys[0].value("id", "");
  ASSERT_EQ(call(s.t, "DELETE", "/api/account/api-keys/" + first, "", bearer(token), false).status, 200);
  EXPECT_EQ(create(R"({"name":"replacement"})", token).status, 201);
  keys = list(token).body["apiKeys"];
  // 20 active keys and the revoked one. Only active keys count towards the limit, so the list may
  // grow beyond it.
  ASSERT_EQ(keys.size(), 21u);
  int disabled = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    disabled += keys[i].value("status", "") == "disabled";
    if (i > 0) {
      // Equal times are allowed, since keys made in quick succession may share one. The times are
      // compared as text.
      EXPECT_GE(keys[i - 1].value("createdAt", ""), keys[i].value("createdAt", "")) << "newest first";
    }
  }
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(keys[0].value("name", ""), "replacement");

  // Only the account's own keys can be revoked.
  ASSERT_TRUE(s.db().exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES "
                          "('key_system0001', 'Default', 'lmf_sys', 'hash-system', ?)",
                          isoNow()));
  auto others = create("{}", other);
  ASSERT_EQ(others.status, 201);
  // Three ids that must look alike from outside: a key that belongs to no account, a key of the
  // other account and one that does not exist. All get the same 404, so the answer does not reveal
  // which keys exist.
  for (const std::string& id : {std::string("key_system0001"), others.body["apiKey"].value("id", ""),
                                std::string("key_unknown000")}) {
    auto a = call(s.t, "DELETE", "/api/account/api-keys/" + id, "", bearer(token), false);
    expectError(a, 404, "NOT_FOUND", "API key not found", id);
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_keys WHERE status = 'disabled'"), 1) << "nothing else changed";
}

// Counting the active keys and adding a new one must act as a single step. If two requests could
// both count 19 before either was stored, the account would end up with more than 20.
TEST(AccountKeys, SimultaneousCreationsCannotPassTheLimitTogether) {
  MailedServer s;
  const std::string token = s.signIn("lee@example.test");
  // 19 keys leave exactly one free place for the six requests that follow.
  for (int i = 0; i < 19; i++) ASSERT_EQ(call(s.t, "POST", "/api/account/api-keys", "{}", bearer(token)).status, 201);
  std::vector<long> statuses(6);
  std::vector<std::thread> racers;
  for (size_t i = 0; i < statuses.size(); i++) {
    // Each thread writes only its own element of a vector that is already at full size, so no lock
    // is needed. i is captured by value because the loop goes on changing it.
    racers.emplace_back([&, i] { statuses[i] = call(s.t, "POST", "/api/account/api-keys", "{}", bearer(token)).status; });
  }
  // All threads must be done before statuses is read.
  for (auto& r : racers) r.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  // The five losers get the ordinary limit answer, not a server error from a busy database.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_keys WHERE status = 'active'"), 20);
}

}  // namespace
}  // namespace lumbra
