// The link lifetime policy over real HTTP: its administrator routes, the
// expiry every upload gets from it, and a key holder's usage report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/download/downloads.h"
#include "server/sharing/sharing.h"
#include "tests/support/app_fixture.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::TestApp;

// Must be the administrator token that the test app runs with, or the calls that rely on this
// default would answer 401.
const char* adminToken = "test-admin-token-0123456789abcdef";

// An empty token sends no Authorization header at all. The body is sent for PUT alone, so a loop
// may pass the same text for both methods.
Answer policy(TestApp& t, const std::string& method, const std::string& body = "", const std::string& token = adminToken) {
  test::HttpRequest req;
  req.method = method;
  req.url = t.url("/api/admin/sharing-policy");
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body;
  req.sendBody = method == "PUT";
  return test::answerOf(test::http(req));
}

// Seconds from now to an RFC 3339 time.
int64_t secondsAhead(const json::Value& v) {
  auto t = timeutil::parseRFC3339(v.get<std::string>());
  EXPECT_TRUE(t) << v.dump();
  // Callers compare with hours ahead, so -1 is far outside their tolerance and an unreadable time
  // fails there too.
  if (!t) return -1;
  // Cuts to whole seconds, and some time has passed since the server set the expiry, so the result
  // tends to be slightly low. The callers allow 5 seconds for this.
  return std::chrono::duration_cast<std::chrono::seconds>(*t - timeutil::now()).count();
}

TEST(SharingPolicyRoutes, AdministratorReadsAndSavesTheBounds) {
  // Sets the anonymous lifetime alone: 36h becomes the 36 below, while the registered 168 is the
  // default.
  TestApp t(std::map<std::string, std::string>{{"LUMBRA_ANONYMOUS_TTL", "36h"}});
  // One call without a token and one with a wrong token, spread over the two methods.
  for (const auto& [method, token] : {std::pair{"GET", ""}, std::pair{"PUT", "wrong-token"}}) {
    auto a = policy(t, method, R"({"anonymousHours":1,"registeredHours":1})", token);
    EXPECT_EQ(a.status, 401) << method;
    EXPECT_EQ(a.body["code"], "UNAUTHORIZED") << method;
  }
  auto first = policy(t, "GET");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  // Compares the raw text, which also fixes the order of the members and the final newline.
  EXPECT_EQ(first.raw.body, "{\"anonymousHours\":36,\"registeredHours\":168}\n");

  const std::string range = "有效期范围为 1–8760 小时";
  // The rows build on each other, because the policy stays as the last accepted row left it: the
  // six refusals keep 36 and 168, then 1 and 8760 are saved, then the reverse. Both ends of the
  // range are accepted. A missing member is refused with the range text, names match in upper or
  // lower case, and unknown members are ignored.
  struct Case {
    const char* body;
    long status;
    std::string message;            // checked when not empty
    int64_t anonymous, registered;  // the policy afterwards
  } cases[] = {
      {R"({"anonymousHours":0,"registeredHours":24})", 400, range, 36, 168},
      {R"({"anonymousHours":24,"registeredHours":8761})", 400, range, 36, 168},
      {R"({"anonymousHours":-1,"registeredHours":24})", 400, range, 36, 168},
      {R"({"anonymousHours":24})", 400, range, 36, 168},
      {R"({"anonymousHours":"24","registeredHours":24})", 400, "", 36, 168},
      {"", 400, "", 36, 168},
      {R"({"anonymoushours":1,"REGISTEREDHOURS":8760,"other":true})", 200, "", 1, 8760},
      {R"({"anonymousHours":8760,"registeredHours":1})", 200, "", 8760, 1},
  };
  for (const auto& c : cases) {
    auto a = policy(t, "PUT", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message) << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body["anonymousHours"], c.anonymous) << c.body;
    }
    // Read back with a separate request, so a refusal that had still saved something would be
    // noticed.
    auto now = policy(t, "GET");
    EXPECT_EQ(now.body["anonymousHours"], c.anonymous) << c.body;
    EXPECT_EQ(now.body["registeredHours"], c.registered) << c.body;
  }
  // Two saves were accepted and one row exists, so a save replaces the policy instead of adding to
  // it.
  EXPECT_EQ(test::queryInt(t, "SELECT COUNT(*) FROM sharing_policy WHERE ? = ''", ""), 1);
}

TEST(SharingPolicyRoutes, UploadsTakeTheirExpiryFromThePolicyInForceNow) {
  auto t = test::newTransferApp();
  // Prepares a five-byte upload. Members of extra are added to the body or replace those in it,
  // and a null key makes the upload anonymous.
  auto prepared = [&](const char* key, json::Value extra = json::Value::object()) {
    json::Value body = {{"filename", "a.txt"}, {"size", 5}};
    body.update(extra);
    return test::prepare(*t, body, key);
  };
  auto anon = prepared(nullptr);
  ASSERT_EQ(anon.status, 200) << anon.body.dump();
  // Before any change, anonymous uploads get 24 hours and uploads with a key 168.
  EXPECT_NEAR(secondsAhead(anon.body["expiresAt"]), 24 * 3600, 5);
  auto keyed = prepared(test::ownerKey);
  ASSERT_EQ(keyed.status, 200) << keyed.body.dump();
  EXPECT_NEAR(secondsAhead(keyed.body["expiresAt"]), 168 * 3600, 5);

  // Changed while the app runs; the requests below must follow the new values without a restart.
  ASSERT_EQ(policy(*t, "PUT", R"({"anonymousHours":2,"registeredHours":5})").status, 200);
  // The times are fixed when the table is built, so a little less than the given span is left once
  // a request arrives.
  auto at = [](int64_t seconds) {
    return timeutil::formatRFC3339(timeutil::now() + std::chrono::seconds(seconds));
  };
  // Three hours ahead is refused without a key, where the limit is 2, and accepted with one, where
  // it is 5. The last two rows probe the edge: 7201 seconds still pass as about two hours, 7203 do
  // not. In refused rows ahead stays 0 and is not looked at.
  struct Case {
    const char* name;
    const char* key;
    std::string expiresAt;
    long status;
    int64_t ahead;  // expected seconds ahead when accepted
    std::string message;
  } cases[] = {
      {"anonymous default", nullptr, "", 200, 2 * 3600, ""},
      {"keyed default", test::ownerKey, "", 200, 5 * 3600, ""},
      {"anonymous beyond its hours", nullptr, at(3 * 3600), 400, 0, "链接有效期不能超过 2 小时"},
      {"keyed within its hours", test::ownerKey, at(3 * 3600), 200, 3 * 3600, ""},
      {"keyed beyond its hours", test::ownerKey, at(6 * 3600), 400, 0, "链接有效期不能超过 5 小时"},
      {"one second past the limit", nullptr, at(2 * 3600 + 1), 200, 2 * 3600, ""},
      {"three seconds past the limit", nullptr, at(2 * 3600 + 3), 400, 0, "链接有效期不能超过 2 小时"},
  };
  for (const auto& c : cases) {
    json::Value extra = json::Value::object();
    if (!c.expiresAt.empty()) extra["expiresAt"] = c.expiresAt;
    auto a = prepared(c.key, extra);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.dump();
    if (c.status == 200) {
      EXPECT_NEAR(secondsAhead(a.body["expiresAt"]), c.ahead, 5) << c.name;
    } else {
      EXPECT_EQ(a.body["message"], c.message) << c.name;
    }
  }

  // The quick upload follows the same policy; what was stored before the
  // change keeps its expiry.
  const std::string boundary = "policyBoundary";
  test::HttpRequest req;
  req.method = "POST";
  req.url = t->url("/api/upload/quick");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  // A multipart body made by hand: each delimiter is two dashes and the boundary, and the closing
  // one has two more dashes at its end. The line break before it belongs to the delimiter, so the
  // file is just "quick".
  req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"q.txt\"\r\n\r\nquick\r\n--" +
             boundary + "--\r\n";
  req.sendBody = true;
  auto quick = test::answerOf(test::http(req));
  ASSERT_EQ(quick.status, 200) << quick.raw.body;
  // No key was sent, so the anonymous limit of two hours applies.
  EXPECT_NEAR(secondsAhead(quick.body["expiresAt"]), 2 * 3600, 5);
  // Looks at the keyed upload prepared under the old limit of 168 hours. Its stored expiry must
  // still be the very text it was answered with.
  auto kept = t->app().db()->queryRow("SELECT expires_at FROM files WHERE id = ?", keyed.body["id"].get<std::string>());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->text(0), keyed.body["expiresAt"]);
}

TEST(SharingPolicy, AnonymousHoursOfAFractionalSetting) {
  // Part hours are dropped, but the result is at least 1: 90m gives 1, 30m would give 0 and is
  // raised to 1, and 36h59m gives 36.
  for (const auto& [ttl, hours] : {std::pair{"90m", 1}, std::pair{"30m", 1}, std::pair{"36h59m", 36}}) {
    TestApp t(std::map<std::string, std::string>{{"LUMBRA_ANONYMOUS_TTL", ttl}});
    EXPECT_EQ(t.app().sharing().sharingPolicy()->AnonymousHours, hours) << ttl;
  }
}

// Sets up four keys, k1 and k2 on one account, k3 on none and k4 revoked, with files, traffic and
// events whose sums the tests know. The rows go straight into the tables, so what the usage report
// counts depends on them and not on real transfers.
class AccountUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RunningApp& a = t_.app();
    auto now = isoNow();
    ASSERT_TRUE(a.db()->exec("INSERT INTO accounts (id, email, created_at) VALUES ('acc1', 'a@example.com', ?)", now));
    for (auto [id, key, status] : {std::tuple{"k1", "key-one", "active"}, std::tuple{"k2", "key-two", "active"},
                                   std::tuple{"k3", "key-three", "active"}, std::tuple{"k4", "key-off", "revoked"}}) {
      ASSERT_TRUE(a.db()->exec(
          "INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES (?, ?, 'ke', ?, ?, ?)", id,
          id, hashString(key), status, now));
    }
    // k3 is left out on purpose: its usage has to be reported under the key itself.
    ASSERT_TRUE(a.db()->exec("INSERT INTO account_api_keys (key_id, account_id) VALUES ('k1', 'acc1'), ('k2', 'acc1')"));
    // A failed ASSERT inside the lambda leaves the lambda and not SetUp, but the failure is still
    // recorded.
    auto file = [&](const char* id, const char* key, const char* status, int64_t size) {
      ASSERT_TRUE(a.db()->exec(
          "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, "
          "created_at) VALUES (?, ?, 'text/plain', ?, ?, ?, ?, ?, '2026-12-01T00:00:00Z')",
          id, std::string(id) + ".txt", size, size, status, std::string("objects/") + id, key));
    };
    // The account's files add up to 100 + 50 + 7 = 157 bytes once f3 is finished below; k3 has 9
    // bytes.
    file("f1", "k1", "done", 100);
    file("f2", "k2", "done", 50);
    file("f3", "k1", "preparing", 7);
    file("f4", "k3", "done", 9);
    // Finished later: counted once, dated by its completion.
    ASSERT_TRUE(a.db()->exec(
        "UPDATE files SET status = 'done', completed_at = '2026-12-02T00:00:00Z' WHERE id = 'f3'"));
    // Setting done a second time must not count f3 again, or the upload total would be 164 instead
    // of 157.
    ASSERT_TRUE(a.db()->exec("UPDATE files SET status = 'done' WHERE id = 'f3'"));

    http::BackgroundContext ctx;
    fileRecord f;
    f.ID = "f1";
    f.StorageProfile = "local";
    // The last argument decides whose traffic it is, not the owner of the file: the third call
    // books 5 bytes of k1's file for k3. The 70 direct bytes are marked as an estimate and are
    // reported apart from the 30 sent by proxy.
    a.downloads().recordDownloadTraffic(ctx, f, "proxy", 30, false, "completed", "account:acc1");
    a.downloads().recordDownloadTraffic(ctx, f, "direct", 70, true, "granted", "account:acc1");
    a.downloads().recordDownloadTraffic(ctx, f, "proxy", 5, false, "completed", "key:k3");

    // The subscription for "gone" has no file behind it, and f1 gets no subscription although it
    // has an event below. The reports show the first and leave out the second.
    ASSERT_TRUE(a.db()->exec(
        "INSERT INTO share_subscriptions (resource_id, owner_id, email, on_upload, on_download) VALUES "
        "('f2', 'k2', 'a@example.com', 1, 1), ('gone', 'k1', 'a@example.com', 1, 1), "
        "('f4', 'k3', 'b@example.com', 1, 1)"));
    ASSERT_TRUE(a.db()->exec(
        "INSERT INTO share_events (resource_id, event, created_at) VALUES "
        "('f2', 'upload-completed', '2026-12-03T00:00:00Z'), ('f2', 'download-served', '2026-12-04T00:00:00Z'), "
        "('gone', 'download-requested', '2026-12-05T00:00:00Z'), ('f4', 'upload-completed', '2026-12-06T00:00:00Z'), "
        "('f1', 'upload-completed', '2026-12-07T00:00:00Z')"));
  }

  // Takes all headers from the caller, so that requests without a key or with the key in another
  // header can be tried.
  Answer usage(const std::vector<std::pair<std::string, std::string>>& headers) {
    return test::answerOf(test::httpGet(t_.url("/api/account/usage"), headers));
  }

  TestApp t_;
};

TEST_F(AccountUsage, KeysOfOneAccountShareTheirTotals) {
  // The expected events run from newest to oldest and cover both keys of the account. "gone" has
  // no file row to take a name from, so its id stands in as the name.
  json::Value accountEvents = json::Value::array();
  accountEvents.push_back({{"resourceId", "gone"}, {"event", "download-requested"},
                           {"createdAt", "2026-12-05T00:00:00Z"}, {"name", "gone"}});
  accountEvents.push_back({{"resourceId", "f2"}, {"event", "download-served"}, {"createdAt", "2026-12-04T00:00:00Z"},
                           {"name", "f2.txt"}});
  accountEvents.push_back({{"resourceId", "f2"}, {"event", "upload-completed"},
                           {"createdAt", "2026-12-03T00:00:00Z"}, {"name", "f2.txt"}});
  // The first two rows are equal because their keys share an account. Storage equals the upload
  // total here since all the uploaded files still exist.
  struct Case {
    const char* key;
    int64_t upload, download, estimated, storage, files;
    json::Value events;
  } cases[] = {
      {"key-one", 157, 30, 70, 157, 3, accountEvents},
      {"key-two", 157, 30, 70, 157, 3, accountEvents},
      {"key-three", 9, 5, 0, 9, 1,
       json::Value::array({{{"resourceId", "f4"}, {"event", "upload-completed"}, {"createdAt", "2026-12-06T00:00:00Z"},
                            {"name", "f4.txt"}}})},
  };
  for (const auto& c : cases) {
    auto a = usage({{"X-API-Key", c.key}});
    ASSERT_EQ(a.status, 200) << c.key << a.raw.body;
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.body["uploadBytes"], c.upload) << c.key;
    EXPECT_EQ(a.body["downloadBytes"], c.download) << c.key;
    EXPECT_EQ(a.body["downloadEstimatedBytes"], c.estimated) << c.key;
    EXPECT_EQ(a.body["storageBytes"], c.storage) << c.key;
    EXPECT_EQ(a.body["files"], c.files) << c.key;
    EXPECT_EQ(a.body["events"], c.events) << c.key;
    EXPECT_EQ(a.body["scope"], "current-server-account");
    EXPECT_EQ(a.body["downloadHistoryNote"], "本功能启用前的下载无法按下载者追溯；直连流量按授权大小估算。");
  }
  // The row id is "upload:" and the file id. Its time is the completion on the second of December
  // and not the creation one day earlier.
  auto upload = t_.app().db()->queryRow("SELECT identity, created_at FROM account_usage_events WHERE id = 'upload:f3'");
  ASSERT_TRUE(upload && *upload);
  EXPECT_EQ((*upload)->text(0), "account:acc1");
  EXPECT_EQ((*upload)->text(1), "2026-12-02T00:00:00Z");
  // The members of the answer, in their order.
  auto a = usage({{"X-API-Key", "key-one"}});
  // Position 0 means that the answer starts with the events. The parsed values compared above
  // would not show the order of the members.
  EXPECT_EQ(a.raw.body.find("{\"events\":["), 0u);
  EXPECT_LT(a.raw.body.find("\"uploadBytes\""), a.raw.body.find("\"downloadHistoryNote\""));
}

TEST_F(AccountUsage, OnlyAnActiveKeyOpensIt) {
  ASSERT_TRUE(t_.app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('k5', 'k5', 'ke', ?, ?)",
      hashString("key-idle"), isoNow()));
  // An active key without files, traffic or an account is no error: it gets a report of zeros.
  auto idle = usage({{"X-API-Key", "key-idle"}});
  ASSERT_EQ(idle.status, 200);
  EXPECT_EQ(idle.raw.body,
            "{\"events\":[],\"uploadBytes\":0,\"downloadBytes\":0,\"downloadEstimatedBytes\":0,\"storageBytes\":0,"
            "\"files\":0,\"scope\":\"current-server-account\",\"downloadHistoryNote\":\"本功能启用前的下载无法按下载者"
            "追溯；直连流量按授权大小估算。\"}\n");
  // No key, an unknown key, a revoked key, and a working key sent as a bearer token. The last
  // shows that the report wants the key in X-API-Key.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"X-API-Key", "no-such-key"}}, {{"X-API-Key", "key-off"}}, {{"Authorization", "Bearer key-one"}}}) {
    auto a = usage(headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body["message"], "请先登录后查看账户用量");
  }
}

TEST_F(AccountUsage, DownloadActorIsTheUsageIdentity) {
  test::RunningApp& a = t_.app();
  struct Case {
    const char* key;
    std::string identity;
  } cases[] = {{"key-one", "account:acc1"}, {"key-three", "key:k3"}, {"key-off", ""}, {"nope", ""}, {"", ""}};
  // The request is built in memory and handed to the method directly. For the empty key no header
  // is set; like a revoked or unknown key, that gives an empty identity.
  for (const auto& c : cases) {
    http::Request r;
    if (*c.key) r.header.set("X-API-Key", c.key);
    EXPECT_EQ(a.sharing().downloadActor(r), c.identity) << c.key;
  }
  http::BackgroundContext ctx;
  // This method takes the id of a key, not the key itself, and does not check that it exists: an
  // id without an account, even an unknown one, comes back with "key:" in front.
  EXPECT_EQ(a.sharing().usageIdentity(ctx, "k2"), "account:acc1");
  EXPECT_EQ(a.sharing().usageIdentity(ctx, "unknown"), "key:unknown");
}

}  // namespace
}  // namespace lumbra
