// A read that fails is a failure on every road: a retryable 503 whose log
// line names the cause, never "not found", "not allowed" or "in the wrong
// state". Each road below has its read failed through the database seam;
// the same requests without the fault answer as they always have.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/json/json.h"
#include "server/admin/admin_auth.h"
#include "server/base/helpers.h"
#include "tests/support/failed_read.h"
#include "tests/support/live.h"
#include "tests/support/outbox.h"
#include "tests/support/queue_client.h"
#include "tests/support/sites.h"
#include "tests/support/smtpd.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::HttpRequest;

HttpRequest postTo(test::TestApp& t, const std::string& path, const json::Value& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.push_back({"Content-Type", "application/json"});
  return HttpRequest{.method = "POST", .url = t.url(path), .headers = headers, .body = json::dump(body)};
}

TEST(FailedReads, EveryRoadAnswersAFailedReadWithARetryable503WhoseLogNamesTheCause) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto env = test::smtpEnv(smtpd.port());
  env["LUMBRA_ADMIN_EMAILS"] = "ops@example.test";
  auto t = test::newLiveApp(env);
  const std::string file = test::uploadFile(*t, "pic.png", "not really a picture", test::ownerKey, "image/png");
  const test::PublishedSite site =
      test::publishSite(*t, "s", {{.path = "index.html", .content = "<p>hi</p>", .type = "text/html"}}, test::ownerKey);
  const std::string siteFile = site.files.at("index.html");
  json::Value liveBody{{"filename", "l.bin"}, {"size", 100}, {"liveChecksum", test::sha256Text("x")}, {"live", true}};
  const Answer live = test::prepare(*t, liveBody, test::ownerKey);
  ASSERT_EQ(live.status, 200) << live.raw.body;
  const std::string liveID = live.body.value("id", "");
  const test::QueueKeys queue = test::createQueue(*t, test::ownerKey, {{"name", "q"}});
  const test::QueueKeys work = test::createQueue(*t, test::ownerKey, {{"name", "jobs"}, {"mode", "work"}});
  const Answer queued = test::quickQueued(*t, "jobs", work.producer, "job.txt", "a job");
  ASSERT_EQ(queued.status, 200) << queued.raw.body;
  const Answer claimed = test::claim(*t, "jobs", work.consumer);
  ASSERT_TRUE(claimed.body["item"].is_object()) << claimed.raw.body;
  const std::string job = claimed.body["item"]["id"];
  const std::string receipt = claimed.body["item"]["receipt"];
  const std::string session = "session-token";
  const std::pair<std::string, std::string> admin{"Authorization", "Bearer test-admin-token-0123456789abcdef"};
  ASSERT_TRUE(t->app().db()->exec("INSERT INTO accounts (id, email, created_at) VALUES ('a1', 'u@example.invalid', ?)",
                                  isoNow()));
  ASSERT_TRUE(
      t->app().db()->exec("INSERT INTO account_sessions (token_hash, account_id, expires_at) VALUES (?, 'a1', ?)",
                          hashString(session), timeutil::nowUnix() + 3600));

  const std::string fileRead = " FROM files WHERE id = ?";
  HttpRequest quick = test::quickUploadRequest(*t, "quick");
  quick.headers.push_back({"X-API-Key", test::ownerKey});
  struct Road {
    const char* name;
    std::string failing;  // a part of the statement whose read fails
    HttpRequest req;
  } const roads[] = {
      {"the share page", fileRead, {.url = t->url("/d/" + file), .headers = {{"Accept", "text/html"}}}},
      {"the live manifest", fileRead, {.url = t->url("/api/download/live/" + liveID)}},
      {"a live part", fileRead, {.url = t->url("/api/download/live/" + liveID + "/parts/1")}},
      {"the live state of the manifest",
       "SELECT failure FROM live_uploads",
       {.url = t->url("/api/download/live/" + liveID)}},
      {"a file's thumbnail", fileRead, {.url = t->url("/api/files/" + file + "/thumbnail")}},
      {"a thumbnail's upload",
       fileRead,
       {.method = "PUT",
        .url = t->url("/api/upload/thumbnail/" + file),
        .headers = {{"X-API-Key", test::ownerKey}},
        .body = "jpeg"}},
      {"a site's thumbnail",
       "FROM sites s JOIN site_files sf",
       {.url = t->url("/api/sites/" + site.id + "/thumbnails/" + siteFile)}},
      {"a site's page", "FROM sites WHERE id = ?", {.url = t->url("/sites/" + site.id + "/")}},
      {"a site's file", fileRead, {.url = t->url("/sites/" + site.id + "/index.html")}},
      {"the completion email", fileRead,
       postTo(
           *t, "/api/notifications/completed",
           {{"commandID", "command-0123456789"}, {"kind", "upload"}, {"fileID", file}, {"email", "u@example.invalid"}},
           {{"X-API-Key", test::ownerKey}})},
      {"a download receipt", fileRead,
       postTo(*t, "/api/share/receipt", {{"FileID", file}, {"Token", "t"}, {"Event", "download-requested"}})},
      {"a site's download receipt", "FROM sites WHERE id = ?",
       postTo(*t, "/api/share/receipt", {{"FileID", site.id}, {"Token", "t"}, {"Event", "download-requested"}})},
      {"a queue credential", "FROM queue_keys k",
       postTo(*t, "/api/queues/" + queue.id + "/claim", json::Value::object(), {{"X-API-Key", queue.consumer}})},
      {"a queue lease",
       "FROM queue_jobs WHERE file_id = ? AND queue_id = ? AND state = ?",
       {.url = t->url("/d/" + job), .headers = {{"X-API-Key", work.consumer}, {"Queue-Receipt", receipt}}}},
      {"the account session",
       "FROM account_sessions s",
       {.url = t->url("/api/account/me"), .headers = {{"Authorization", "Bearer " + session}}}},
      {"the account code", "FROM account_codes WHERE email",
       postTo(*t, "/api/auth/verify-code", {{"email", "u@example.invalid"}, {"code", "123456"}})},
      {"the administrator's code", "UPDATE admin_login_codes SET attempts",
       postTo(*t, "/admin/auth/verify", {{"email", "ops@example.test"}, {"code", "123456"}},
              {{"Sec-Fetch-Site", "same-origin"}})},
      {"a part's row",
       "SELECT expected_size FROM upload_parts",
       {.method = "PUT",
        .url = t->url("/api/upload/data/" + liveID + "/parts/1"),
        .headers = {{"X-API-Key", test::ownerKey}},
        .body = std::string(100, 'x')}},
      {"a session's status, the parts' assembled state",
       "FROM multipart_verification WHERE file_id",
       {.url = t->url("/api/upload/status/" + liveID), .headers = {{"X-API-Key", test::ownerKey}}}},
      {"a prepare, the sharing policy", "FROM sharing_policy",
       postTo(*t, "/api/upload/prepare", {{"filename", "p.bin"}, {"size", 10}}, {{"X-API-Key", test::ownerKey}})},
      {"a quick upload, the sharing policy", "FROM sharing_policy", quick},
      {"the upload settings, the sharing policy", "FROM sharing_policy", {.url = t->url("/api/upload/config")}},
      {"a site's prepare, the sharing policy", "FROM sharing_policy",
       postTo(*t, "/api/site/prepare",
              {{"siteName", "p"}, {"files", json::Value::array({{{"path", "index.html"}, {"size", 3}}})}},
              {{"X-API-Key", test::ownerKey}})},
      {"the console's overview, a count", "FROM accounts",
       {.url = t->url("/api/admin/overview"), .headers = {admin}}},
      {"the console's overview, the month's traffic", "FROM download_traffic WHERE created_at",
       {.url = t->url("/api/admin/overview"), .headers = {admin}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    test::expectFailedReadIsAFailure(*t, road.failing, road.req);
  }
}

// With no administrator address configured, the address set up in the
// console is read on each sign-in step and each session check: a failed
// read is no "not an administrator".
TEST(FailedReads, TheSetUpAdministratorsAddressReadFailingIsARetryable503) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = test::newLiveApp(test::smtpEnv(smtpd.port()));
  const std::string email = "setup@example.test";
  ASSERT_TRUE(t->app().db()->exec("INSERT INTO admin_bootstrap (id, email, created_at) VALUES (1, ?, ?)", email,
                                  isoNow()));
  const std::string cookie = std::string(adminCookieName) + "=" +
                             t->app().adminAuth().signAdminSession(email, timeutil::nowUnix() + 3600);
  const std::string read = "SELECT email FROM admin_bootstrap";
  struct Road {
    const char* name;
    HttpRequest req;
  } const roads[] = {
      {"the code request", postTo(*t, "/admin/auth/request", {{"email", email}}, {{"Sec-Fetch-Site", "same-origin"}})},
      {"the code's check",
       postTo(*t, "/admin/auth/verify", {{"email", email}, {"code", "123456"}}, {{"Sec-Fetch-Site", "same-origin"}})},
      {"the session's check on the API",
       {.url = t->url("/api/admin/sharing-policy"), .headers = {{"Cookie", cookie}}}},
      {"the session's check on the console", {.url = t->url("/admin/"), .headers = {{"Cookie", cookie}}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    test::expectFailedReadIsAFailure(*t, read, road.req);
  }
  // Without the fault the session lets the console in.
  auto page = test::http({.url = t->url("/api/admin/sharing-policy"), .headers = {{"Cookie", cookie}}});
  EXPECT_EQ(page.status, 200) << page.body;
}

}  // namespace
}  // namespace lumbra
