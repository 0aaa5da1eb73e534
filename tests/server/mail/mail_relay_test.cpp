// The centre's registration of instances and its mail relay over real
// HTTP: a centre App whose own mail goes to the real SMTP server
// (aiosmtpd), accounts signed in by the codes that server received, and
// what is stored read back from the database.
#include <gtest/gtest.h>

#include <string>

#include "lib/core/timeutil.h"
#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "server/mail/mail_config.h"
#include "tests/support/centre.h"

namespace lumbra {
namespace {

using test::Answer;
using test::Centre;

// An origin without a closing slash, the form in which the centre stores it and sends it back.
const std::string kInstance = "https://files.example.test";
const std::string kID = "inst_registration_test_1";

// The defaults are chosen to fail: an answer without "error" reads as empty text, and one without
// "success" reads as true, so a refusal must carry both members.
void expectRefusal(const Answer& a, long status, const std::string& message, const std::string& what) {
  EXPECT_EQ(a.status, status) << what << ": " << a.raw.body;
  EXPECT_EQ(a.body.value("error", ""), message) << what;
  EXPECT_EQ(a.body.value("success", true), false) << what;
}

// The defaults satisfy every rule of this template (six digits, 300 seconds within 60 to 600), so
// a test that spoils one member knows which rule refused it.
json::Value verification(const std::string& requestID, const std::string& to, const std::string& code = "123456",
                         int64_t expires = 300, const std::string& instance = kInstance) {
  return {{"requestId", requestID}, {"template", "verification-code"}, {"to", to},
          {"instanceUrl", instance}, {"code", code},                 {"expiresInSeconds", expires}};
}

// Holds subject and text where verification() holds code and expiry; the relay refuses a request
// that mixes the two sets.
json::Value notification(const std::string& requestID, const std::string& to, const std::string& subject = "Done",
                         const std::string& text = "Your upload finished.") {
  return {{"requestId", requestID}, {"template", "notification"}, {"to", to},
          {"instanceUrl", kInstance}, {"subject", subject},       {"text", text}};
}

// The relay knows its caller by the X-API-Key header, not by the session token that registration
// uses.
Answer send(Centre& c, const std::string& key, const json::Value& body) {
  return c.call("POST", "/api/mail/send", json::dump(body), {{"X-API-Key", key}});
}

// ---- registration ----

TEST(InstanceRegistration, IssuesOriginBoundKeyAndReRegisteringRetiresTheOldOne) {
  Centre c;
  const std::string token = c.signIn("owner@example.test");
  // The two closing slashes and the blanks around the name must be gone from the answer and from
  // the stored row.
  auto first = c.registerInstance(token, kID, kInstance + "//", "  Office server  ");
  ASSERT_EQ(first.status, 200) << first.raw.body;
  EXPECT_EQ(first.raw.header("Cache-Control"), "no-store");
  const std::string key = first.body.value("apiKey", "");
  EXPECT_TRUE(key.starts_with("lmm_")) << key;
  // The prefix "lmm_" and 54 characters after it.
  EXPECT_EQ(key.size(), 58u);
  // Members in their fixed order.
  EXPECT_EQ(first.raw.body, "{\"apiKey\":\"" + key + "\",\"baseUrl\":\"" + kInstance + "\",\"instanceId\":\"" + kID +
                                "\",\"scope\":\"mail:send\",\"scopes\":[\"mail:send\",\"chat:interpret\"]}\n");

  auto row = c.app.app().db()->queryRow(
      "SELECT a.email, i.name, i.base_url, i.key_hash, i.status, i.created_at FROM registered_instances i "
      "JOIN accounts a ON a.id = i.account_id WHERE i.id = ?",
      kID);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "owner@example.test");
  EXPECT_EQ((*row)->text(1), "Office server");
  EXPECT_EQ((*row)->text(2), kInstance);
  // The row holds the hash of the key, so what is checked is the hash of the key from the answer.
  EXPECT_EQ((*row)->text(3), hashString(key));
  EXPECT_EQ((*row)->text(4), "active");
  // Kept to show below that registering again updates the row and does not start it afresh.
  const std::string created = (*row)->text(5);

  // Blanks around the key in the header are accepted.
  EXPECT_EQ(send(c, "  " + key + "  ", verification("code_request_0000001", "a@example.test")).status, 200);

  // The same account may register its id again and gets a new key. The old one stops working at
  // once, as the next request shows.
  auto second = c.registerInstance(token, kID, kInstance);
  ASSERT_EQ(second.status, 200) << second.raw.body;
  const std::string key2 = second.body.value("apiKey", "");
  EXPECT_NE(key2, key);
  expectRefusal(send(c, key, verification("code_request_0000002", "a@example.test")), 401,
                "Mail relay requires an active central-server API key", "retired key");
  EXPECT_EQ(send(c, key2, verification("code_request_0000003", "a@example.test")).status, 200);
  auto after = c.app.app().db()->queryRow("SELECT created_at, last_used_at FROM registered_instances WHERE id = ?", kID);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->text(0), created);
  // Filled in by the requests sent with the key; registration alone is not what this looks for.
  EXPECT_FALSE((*after)->isNull(1));

  // Another account cannot take the id over; the owner's key keeps working.
  const std::string other = c.signIn("intruder@example.test");
  expectRefusal(c.registerInstance(other, kID, "https://evil.example.test"), 409, "Instance belongs to another account",
                "other owner");
  EXPECT_EQ(send(c, key2, verification("code_request_0000004", "a@example.test")).status, 200);
}

TEST(InstanceRegistration, RefusesBadRequestsAndCallersWithTheirTexts) {
  Centre c;
  const std::string token = c.signIn("owner@example.test");
  // One text covers every bad field, so the name of the case is what tells failures apart.
  const std::string bad = "Provide an instance ID (16-80 characters), name and baseUrl origin";
  struct Case {
    // Each case has its own id, so a registration that succeeds cannot affect a later one. The
    // lengths sit on both sides of each limit: 15, 80 and 81 for the id, 100 and 101 bytes for the
    // name.
    std::string name, id, instanceName, baseURL;
    long status;
  } cases[] = {
      {"id of 15", std::string(15, 'a'), "n", kInstance, 400},
      {"id of 80", std::string(80, 'b'), "n", kInstance, 200},
      {"id of 81", std::string(81, 'c'), "n", kInstance, 400},
      {"id with a blank", "inst_with blank_00", "n", kInstance, 400},
      {"id with a non-ASCII letter", "inst_\xc3\xa9t\xc3\xa9_000000000", "n", kInstance, 400},
      {"name of blanks", "inst_name_blanks_01", "   ", kInstance, 400},
      {"name of 101 bytes", "inst_name_long_0001", std::string(101, 'n'), kInstance, 400},
      {"name of 100 bytes", "inst_name_long_0002", std::string(100, 'n'), kInstance, 200},
      {"origin with a path", "inst_origin_path_01", "n", kInstance + "/files", 400},
      {"origin with a query", "inst_origin_query_1", "n", kInstance + "?a=1", 400},
      {"origin with user information", "inst_origin_user_01", "n", "https://u:p@files.example.test", 400},
      {"other scheme", "inst_origin_scheme1", "n", "ftp://files.example.test", 400},
      {"origin over 512 bytes", "inst_origin_long_01", "n", "https://" + std::string(510, 'h') + ".test", 400},
  };
  for (const auto& k : cases) {
    auto a = c.registerInstance(token, k.id, k.baseURL, k.instanceName);
    if (k.status == 200) {
      EXPECT_EQ(a.status, 200) << k.name << ": " << a.raw.body;
    } else {
      expectRefusal(a, k.status, bad, k.name);
    }
  }
  // The token is good here, so the 400 comes from the broken body.
  auto notJSON = c.call("POST", "/api/instances/register", "{", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(notJSON.status, 400) << notJSON.raw.body;

  // No header, the scheme in lower case with a good token, and an unknown token. The second shows
  // that "Bearer" is matched by its exact case.
  for (const std::string& auth : {std::string(), "bearer " + token, std::string("Bearer lms_unknown")}) {
    test::HeaderList h;
    if (!auth.empty()) h.push_back({"Authorization", auth});
    auto a = c.call("POST", "/api/instances/register",
                    json::dump(json::Value{{"id", kID}, {"name", "n"}, {"baseUrl", kInstance}}), h);
    EXPECT_EQ(a.status, 401) << auth;
    // Refusals must stay out of caches just as the answer with the key does.
    EXPECT_EQ(a.raw.header("Cache-Control"), "no-store");
  }
}

// A centre that cannot mail itself, or whose mail goes out through another
// centre, issues no key and relays nothing.
TEST(InstanceRegistration, CentreWithoutItsOwnMailRefusesRegistrationAndRelay) {
  struct Case {
    std::string name;
    std::string mailFile;  // "" for none
    bool afterStart;       // written once the server runs (start-up refuses it)
  } cases[] = {
      {"no provider", "", false},
      {"relays through another centre",
       R"({"relayUrl":"https://other.example.test/api/mail/send","relayKey":"lmm_x"})", false},
      {"SMTP without a sender", R"({"smtpHost":"127.0.0.1","smtpPort":25,"smtpTls":"none"})", true},
  };
  for (const auto& k : cases) {
    test::TempDir dir;
    // Settings the server accepts at start-up are written before it starts; the others have to
    // wait until it runs. The late file still counts because the settings are looked up again when
    // a request comes in.
    if (!k.mailFile.empty() && !k.afterStart) test::writeFile(dir.file("mail-settings.json"), k.mailFile);
    test::TestApp t(test::ExistingDataDir(dir.path()));
    if (k.afterStart) test::writeFile(dir.file("mail-settings.json"), k.mailFile);
    DB& db = *t.app().db();
    // Without mail nobody can sign in by a code: the session is made here.
    const std::string token = "lms_" + randomString(32);
    ASSERT_TRUE(db.exec("INSERT INTO accounts (id, email, created_at) VALUES ('acct_1', 'o@example.test', ?)", isoNow()));
    // The session is stored by the hash of its token and lasts an hour from now, long enough for
    // the requests below.
    ASSERT_TRUE(db.exec("INSERT INTO account_sessions (token_hash, account_id, expires_at) VALUES (?, 'acct_1', ?)",
                        hashString(token), timeutil::nowUnix() + 3600));
    // An instance key cannot be had here, since registration is what gets refused, so the relay is
    // tried with an ordinary key. Both callers are valid, which leaves the missing provider as the
    // only reason for the 503.
    const std::string key = "lmf_" + randomString(24);
    ASSERT_TRUE(db.exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) "
                        "VALUES ('key_1', 'k', 'lmf_', ?, 'active', ?)",
                        hashString(key), isoNow()));
    auto reg = test::callJSON(t.url("/api/instances/register"), "POST",
                              json::dump(json::Value{{"id", kID}, {"name", "n"}, {"baseUrl", kInstance}}),
                              {{"Authorization", "Bearer " + token}});
    // The two routes word this refusal differently, so the texts here and below are not
    // interchangeable.
    expectRefusal(reg, 503, "Central mail provider is not configured", k.name);
    auto mail = test::callJSON(t.url("/api/mail/send"), "POST",
                               json::dump(verification("code_request_0000001", "a@example.test")),
                               {{"X-API-Key", key}});
    expectRefusal(mail, 503, "The central mail provider is not configured", k.name);
    // A refused registration must not leave a row behind.
    auto n = db.queryRow("SELECT COUNT(*) FROM registered_instances");
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->int64(0), 0) << k.name;
  }
}

// ---- mail relay ----

TEST(MailRelay, SendsBothTemplatesAndAnswersRepeatsOnce) {
  Centre c;
  const std::string key = c.instanceKey("owner@example.test", kID, kInstance);
  // Signing in already sent a mail with a code to this server, so the test counts from here and
  // not from zero.
  const size_t before = c.smtpd.messages().size();

  // The recipient has blanks and capitals; the envelope checked below must hold it trimmed and in
  // lower case.
  auto code = send(c, key, verification("code_road_000000001", "  Reader@Example.TEST "));
  ASSERT_EQ(code.status, 200) << code.raw.body;
  EXPECT_EQ(code.raw.body, "{\"requestId\":\"code_road_000000001\",\"sent\":true,\"success\":true}\n");
  EXPECT_EQ(code.raw.header("Cache-Control"), "no-store");
  auto notice = send(c, key, notification("notice_road_0000001", "reader@example.test"));
  ASSERT_EQ(notice.status, 200) << notice.raw.body;

  auto mails = c.smtpd.messages();
  ASSERT_EQ(mails.size(), before + 2);
  EXPECT_EQ(mails[before].rcptTos, std::vector<std::string>{"reader@example.test"});
  EXPECT_EQ(mails[before].mailFrom, "centre@example.test");
  // Both templates name the instance in the mail, so the reader can see which server a code or
  // notice belongs to.
  EXPECT_NE(mails[before].data.find("登录实例：" + kInstance), std::string::npos) << mails[before].data;
  EXPECT_NE(mails[before].data.find("验证码：123456"), std::string::npos);
  EXPECT_NE(mails[before].data.find("有效期 300 秒。请只在该实例中使用此验证码。"), std::string::npos);
  EXPECT_NE(mails[before + 1].data.find("来自实例：" + kInstance), std::string::npos) << mails[before + 1].data;
  EXPECT_NE(mails[before + 1].data.find("Your upload finished."), std::string::npos);

  // A repeat, also with the recipient written otherwise, is a replay that
  // sends and counts nothing.
  for (const std::string& to : {std::string("reader@example.test"), std::string(" READER@example.test")}) {
    auto again = send(c, key, verification("code_road_000000001", to));
    EXPECT_EQ(again.status, 200) << again.raw.body;
    // The added first member is how a caller tells a replay from a new delivery.
    EXPECT_EQ(again.raw.body,
              "{\"idempotentReplay\":true,\"requestId\":\"code_road_000000001\",\"sent\":true,\"success\":true}\n");
  }
  EXPECT_EQ(c.smtpd.messages().size(), before + 2);
  // The same id with another code is not a repeat. Answering it as one would report a code as sent
  // that never left.
  expectRefusal(send(c, key, verification("code_road_000000001", "reader@example.test", "654321")), 409,
                "requestId already belongs to different mail content", "other content");

  // Ids are private to each owner.
  const std::string apiKey = c.apiKey();
  // The id was used above by the instance; under the ordinary key it is a new request and sends a
  // third mail.
  EXPECT_EQ(send(c, apiKey, notification("code_road_000000001", "reader@example.test", "Other")).status, 200);
  EXPECT_EQ(c.smtpd.messages().size(), before + 3);

  // Requests are stored under owner and id together. For an instance key the owner is "instance:"
  // and the instance id.
  auto stored = c.app.app().db()->queryRow(
      "SELECT state, lease_until, payload_hash FROM mail_relay_requests WHERE owner_id = ? AND request_id = ?",
      "instance:" + kID, "code_road_000000001");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->text(0), "sent");
  // The lease is cleared once the mail is sent, so nothing holds the request any longer.
  EXPECT_EQ((*stored)->int64(1), 0);
  // The stored hash is what a repeat is compared with; the row read here gives only its length of
  // 64 characters.
  EXPECT_EQ((*stored)->text(2).size(), 64u);
}

TEST(MailRelay, RefusesWithTheTextOfEachRule) {
  Centre c;
  const std::string key = c.instanceKey("owner@example.test", kID, kInstance);
  const std::string shape = "Provide requestId (16-80 characters), one email and an instanceUrl origin";
  const std::string ver = "Verification template requires a 6-digit code and expiry of 60-600 seconds";
  const std::string note = "Notification template requires a plain subject and text";
  // Takes the body by value, so each case changes its own copy and "good" stays as it was.
  auto with = [](json::Value v, const std::string& k, json::Value x) {
    v[k] = std::move(x);
    return v;
  };
  // This request id serves many cases below. That works because a refused request is not stored:
  // the id is still free when the closing-slash request finally succeeds.
  const json::Value good = verification("code_rules_00000001", "a@example.test");
  // The origin in a request must match the one bound to the key, including its scheme, and a
  // mismatch gives 403 where a malformed field gives 400. A code and a subject exclude each other,
  // so each template refuses the other's members.
  struct Case {
    std::string name;
    json::Value body;
    long status;
    std::string message;
  } cases[] = {
      {"another host", with(good, "instanceUrl", "https://other.example.test"), 403,
       "This mail key belongs to a different instance URL"},
      {"http instead of https", with(good, "instanceUrl", "http://files.example.test"), 403,
       "This mail key belongs to a different instance URL"},
      {"request id of 15", with(good, "requestId", "code_0123456789"), 400, shape},
      {"request id with a slash", with(good, "requestId", "code_0123456789/ab"), 400, shape},
      {"two recipients", with(good, "to", "a@example.test, b@example.test"), 400, shape},
      {"recipient of 255 bytes", with(good, "to", std::string(243, 'a') + "@example.test"), 400, shape},
      {"template in capitals", with(good, "template", "Notification"), 400,
       "Supported templates: verification-code, notification"},
      {"expiry 59", with(good, "expiresInSeconds", 59), 400, ver},
      {"expiry 601", with(good, "expiresInSeconds", 601), 400, ver},
      {"five-digit code", with(good, "code", "12345"), 400, ver},
      {"code with a subject", with(good, "subject", "x"), 400, ver},
      {"subject with a line feed", notification("notice_rules_000001", "a@example.test", "a\nb"), 400, note},
      {"text of 20001 bytes", notification("notice_rules_000002", "a@example.test", "s", std::string(20001, 't')), 400,
       note},
      {"notification with a code", with(notification("notice_rules_000003", "a@example.test"), "code", "123456"), 400,
       note},
      {"empty subject", notification("notice_rules_000004", "a@example.test", ""), 400, note},
  };
  for (const auto& k : cases) expectRefusal(send(c, key, k.body), k.status, k.message, k.name);
  // A closing slash is cut before the origin is compared with the bound one.
  EXPECT_EQ(send(c, key, with(good, "instanceUrl", kInstance + "/")).status, 200) << "trailing slash";
  // Each round adds 99 letters and a line feed, so 200 rounds give exactly 20000 bytes, the
  // longest text allowed. The breaks keep lines well under SMTP's limit of 998 characters, and
  // show that text may hold line feeds where a subject may not.
  std::string longText;
  while (longText.size() < 20000) longText += std::string(99, 't') + "\n";
  longText.resize(20000);
  EXPECT_EQ(send(c, key, notification("notice_rules_000005", "a@example.test", "s", longText)).status, 200);
  EXPECT_EQ(c.call("POST", "/api/mail/send", "not json", {{"X-API-Key", key}}).status, 400);

  // An ordinary key has no bound origin.
  const std::string apiKey = c.apiKey();
  // The id already used by the instance key is free again here, since an ordinary key is another
  // owner.
  EXPECT_EQ(send(c, apiKey, with(good, "instanceUrl", "https://anywhere.example.test")).status, 200);
  // Disables the ordinary key that worked one line above, so its refusal below can only come from
  // the status.
  ASSERT_TRUE(c.app.app().db()->exec("UPDATE api_keys SET status = 'disabled'"));
  // A missing, a disabled and an unknown key all get the same answer, so a caller cannot learn
  // which of them applies.
  for (const std::string& k : {std::string(), apiKey, std::string("lmm_unknown"), std::string("lmf_unknown")}) {
    test::HeaderList h;
    if (!k.empty()) h.push_back({"X-API-Key", k});
    expectRefusal(c.call("POST", "/api/mail/send", json::dump(good), h), 401,
                  "Mail relay requires an active central-server API key", "key " + k);
  }
}

TEST(MailRelay, HourlyWindowsBoundNewMessagesOnly) {
  // The limit set here counts per key. The limit of five for one recipient, reached first below,
  // is a separate one.
  Centre c(std::map<std::string, std::string>{{"LUMBRA_MAIL_RELAY_HOURLY_LIMIT", "7"}});
  const std::string key = c.instanceKey("owner@example.test", kID, kInstance);
  // Fills the recipient's window with five messages, which also uses five of the seven that the
  // key has.
  for (int i = 0; i < 5; i++) {
    auto a = send(c, key, verification("code_window_00000" + std::to_string(i), "one@example.test"));
    ASSERT_EQ(a.status, 200) << i << a.raw.body;
  }
  // The sixth new message to one recipient waits for the window, from any key.
  for (const std::string& k : {key, c.apiKey()}) {
    // The second key has sent nothing yet, so its refusal shows that the recipient's window is
    // shared between keys.
    auto full = send(c, k, verification("code_window_000009", "one@example.test"));
    expectRefusal(full, 429, "Mail relay hourly limit reached", "recipient window");
    const int64_t wait = full.body.value("retryAfterSeconds", int64_t{0});
    // The wait runs until the oldest message is an hour old. The messages were sent moments ago,
    // so it is just under 3600 seconds; the lower bound leaves room for a slow run.
    EXPECT_GT(wait, 3500);
    EXPECT_LE(wait, 3600);
    EXPECT_EQ(full.raw.header("Retry-After"), std::to_string(wait));
  }
  // Passes although the recipient's window is full, and must not count: the key stays at five,
  // reaches seven with the two messages below, and only the eighth is refused.
  EXPECT_EQ(send(c, key, verification("code_window_000000", "one@example.test")).status, 200) << "replay";
  // The key's own window (7): two more to others, then full.
  EXPECT_EQ(send(c, key, verification("code_window_000010", "two@example.test")).status, 200);
  EXPECT_EQ(send(c, key, verification("code_window_000011", "two@example.test")).status, 200);
  expectRefusal(send(c, key, verification("code_window_000012", "three@example.test")), 429,
                "Mail relay hourly limit reached", "key window");
  // A refused request leaves nothing behind.
  auto n = c.app.app().db()->queryRow("SELECT COUNT(*) FROM mail_relay_requests WHERE request_id = 'code_window_000012'");
  ASSERT_TRUE(n && *n);
  // If the refused request were stored, its id would be taken and a later retry would not start as
  // a new message.
  EXPECT_EQ((*n)->int64(0), 0);
}

TEST(MailRelay, RetriesFollowTheStoredStateAndItsWindow) {
  Centre c;
  const std::string key = c.instanceKey("owner@example.test", kID, kInstance);
  const std::string owner = "instance:" + kID;
  DB& db = *c.app.app().db();
  const size_t before = c.smtpd.messages().size();
  struct Case {
    std::string name, state;
    // Seconds since the request was created, and when its lease ends counted from now; a negative
    // value is a lease that has already run out, and 0 means none.
    int64_t age, leaseFromNow;
    long status;
    std::string message;
    // Whether a mail must really go out. A request already sent answers 200 as well, but as a
    // replay without a mail.
    bool sends;
  } cases[] = {
      // A few seconds inside: the server's clock moves on while the test runs.
      {"failed, inside the window", "failed", 86395, 0, 200, "", true},
      {"failed, at the end of the window", "failed", 86400, 0, 410,
       "Mail retry window expired; inspect the original delivery before creating another request", false},
      {"sent long ago", "sent", 200000, 0, 200, "", false},
      {"leased", "sending", 10, 30, 429, "This mail request is being delivered; retry the same requestId", false},
      {"lease ran out", "sending", 100, -1, 200, "", true},
  };
  size_t sent = 0;
  int i = 0;
  for (const auto& k : cases) {
    const std::string id = "code_retry_0000000" + std::to_string(i++);
    // Read anew for each case, so that time spent on earlier cases does not shift the ages near
    // the edge of the 86400 seconds (24 hours).
    const int64_t now = timeutil::nowUnix();
    const json::Value body = verification(id, "retry@example.test");
    // Must be the hash the server works out for the body below, or the request would be refused
    // with 409 as different content. It therefore goes through the same encoder, with the values
    // verification() fills in by default.
    const std::string digest = hashString(json::dump(encodeRelayMailRequest(
        {.RequestID = id, .Template = "verification-code", .To = "retry@example.test", .InstanceURL = kInstance,
         .Code = "123456", .ExpiresInSeconds = 300})));
    // A value of 0 is stored as a plain 0, the same as a finished request has, and not as the
    // current time.
    ASSERT_TRUE(db.exec("INSERT INTO mail_relay_requests (owner_id, request_id, payload_hash, state, created_at, "
                        "lease_until) VALUES (?, ?, ?, ?, ?, ?)",
                        owner, id, digest, k.state, now - k.age, k.leaseFromNow ? now + k.leaseFromNow : 0));
    auto a = send(c, key, body);
    if (k.status == 200) {
      EXPECT_EQ(a.status, 200) << k.name << ": " << a.raw.body;
    } else {
      expectRefusal(a, k.status, k.message, k.name);
    }
    if (k.status == 429) {
      // The caller is told to come back after 3 seconds although the lease runs for 30 more, since
      // delivery may end long before the lease does.
      EXPECT_EQ(a.body.value("retryAfterSeconds", int64_t{0}), 3) << k.name;
    }
    if (k.sends) sent++;
    // Compared after every case, so a mail too many or too few is reported under the case that
    // caused it.
    EXPECT_EQ(c.smtpd.messages().size(), before + sent) << k.name;
  }
}

TEST(MailRelay, ProviderRefusalMarksTheRequestFailed) {
  Centre c;
  // The key has to be fetched while mail still works: signing in needs a code by mail, and
  // registration needs a provider.
  const std::string key = c.instanceKey("owner@example.test", kID, kInstance);
  // The centre's SMTP server goes away: its settings now name a closed port.
  test::writeFile(c.dir.file("mail-settings.json"),
                  json::dump(json::Ordered{{"smtpHost", "127.0.0.1"},
                                           {"smtpPort", test::freePort()},
                                           {"smtpTls", "none"},
                                           {"from", "centre@example.test"}}));
  auto a = send(c, key, verification("code_provider_00001", "a@example.test"));
  expectRefusal(a, 502, "Mail provider did not confirm delivery; retry with the same requestId", "provider down");
  // The error answer must not repeat the code that was to be mailed.
  EXPECT_EQ(a.raw.body.find("123456"), std::string::npos);
  auto row = c.app.app().db()->queryRow("SELECT state, lease_until FROM mail_relay_requests WHERE request_id = ?",
                                      "code_provider_00001");
  ASSERT_TRUE(row && *row);
  // The request stays on record as failed with no lease, the state from which
  // RetriesFollowTheStoredStateAndItsWindow shows that the same id can be sent again within a day.
  EXPECT_EQ((*row)->text(0), "failed");
  EXPECT_EQ((*row)->int64(1), 0);
}

}  // namespace
}  // namespace lumbra
