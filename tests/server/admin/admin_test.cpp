// The administration area over real HTTP: the page chosen for each
// visitor, the console's compression, the inline pages, sign-out, the
// router's plain answers under /api/admin/, and the administration API
// with the bearer administrator token.
#include "server/admin/admin.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/json/json.h"
#include "server/base/assets.h"
#include "server/base/helpers.h"
#include "server/download/traffic.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::HttpResponse;
using test::TestApp;

constexpr char adminToken[] = "test-admin-token-0123456789abcdef";  // set by TestApp
// Spreading this pair into a header list makes a request the administrator's; a call without it is
// an anonymous visitor.
const std::pair<std::string, std::string> bearer{"Authorization", std::string("Bearer ") + adminToken};

// from: the loopback address the request leaves from; empty: 127.0.0.1.
HttpResponse call(TestApp& t, const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "",
                  const std::string& from = "") {
  // The request is built on the URL of the given app, so a test that runs several apps has to pass
  // the one it means.
  test::HttpRequest req;
  req.method = method;
  req.url = t.url(path);
  req.fromAddress = from;
  req.headers = std::move(headers);
  // An empty body sends neither a Content-Type nor any body at all, so GET and most DELETE calls
  // leave the argument out. A test that wants an empty JSON object has to pass "{}".
  if (!body.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    req.sendBody = true;
  }
  auto r = test::http(req);
  // A transport failure is reported here with method and path, but the response is still returned,
  // so the caller's own status check fails as well instead of the test stopping.
  EXPECT_EQ(r.error, "") << method << " " << path;
  return r;
}

// The last argument turns parse exceptions off: a body that is not JSON gives a discarded value
// here instead of throwing, so tests check the status or the shape before they rely on fields.
json::Value jsonOf(const HttpResponse& r) { return json::Value::parse(r.body, nullptr, false); }

// Unpacks a whole gzip body in memory. It accepts one gzip stream and fails the test for anything
// that does not reach a proper end.
std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window zlib knows, and adding 16 makes it demand the gzip wrapper. A body in
  // zlib or raw deflate format therefore fails, although the compressed data inside would be the
  // same.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each round offers the full 64 KiB buffer again and appends what inflate filled: with 536 bytes
  // left over, 65000 are appended. Z_OK means there may be more; a truncated body ends the loop
  // too, because inflate returns Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Z_STREAM_END comes only after the gzip trailer has matched, so this also checks the checksum
  // and the length of the unpacked data.
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// An unknown name gives an empty string rather than an error. A test that would pass with an empty
// asset has to assert that it is not empty.
std::string asset(const char* name) { return std::string(assets::find(name).value_or("")); }

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa". The part must not be empty, since an empty part matches at each position and gives the
// text's length plus one.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) n++;
  return n;
}

// One administrator address in the environment is enough to take the server out of first-time
// setup. Tests that need more settings copy this map and add to the copy.
const std::map<std::string, std::string> configured{{"LUMBRA_ADMIN_EMAILS", "root@example.com"}};

// ---- gzip negotiation ----

TEST(AcceptsAdminGzip, Table) {
  // The rows fix these rules: names match without regard to case, a wildcard does not stand for
  // gzip, and a q value that cannot be read refuses. Within one entry the last q counts, so
  // "gzip;q=0;q=0.2" accepts, while a refusing gzip entry is not undone by a plain gzip later in
  // the list.
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"gzip;q=0", false},
      {"gzip;q=abc", false},
      {"gzip;q=", false},
      {"gzip;q", false},
      {"gzip;q= 1", false},
      {"br, *", false},
      {"x-gzip", false},
      {"", false},
      {"GZIP;Q=0.5", true},
      {"deflate, gzip", true},
      {"gzip;q=0, gzip", false},
      {" gzip ; q=0.001 ", true},
      {"gzip;level=9;q=1", true},
      {"gzip;q=1;q=0", false},
      {"gzip;q=0;q=0.2", true},
      {"br;q=1, gzip;q=0.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsAdminGzip(c.header), c.want) << "'" << c.header << "'";
}

// ---- the page ----

TEST(AdminPage, EachVisitorGetsThePageOfTheServerState) {
  // The state is given by the environment, an optional setup row and an optional token. The order
  // of the checks shows in the titles: without an administrator the setup page wins even over a
  // valid token, and with one the token leads to the console.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool bootstrapRow;
    bool withToken;
    const char* title;
  } cases[] = {
      {"no administrator: setup, even with the token", {}, false, true, "<title>首次设置 · Lumbra Admin</title>"},
      {"no administrator: setup", {}, false, false, "<title>首次设置 · Lumbra Admin</title>"},
      {"configured, anonymous: e-mail sign-in", configured, false, false, "<title>登录 · Lumbra Admin</title>"},
      {"token sign-in enabled", {{"LUMBRA_ADMIN_EMAILS", "root@example.com"}, {"LUMBRA_ADMIN_TOKEN_LOGIN", "true"}},
       false, false, "<title>局域网管理登录 · Lumbra</title>"},
      {"token sign-in enabled, administrator only from setup",
       {{"LUMBRA_ADMIN_TOKEN_LOGIN", "true"}},
       true,
       false,
       "<title>登录 · Lumbra Admin</title>"},
      {"configured by setup row, token: console", {}, true, true, "<title>Lumbra Admin</title>"},
      {"configured, token: console", configured, false, true, "<title>Lumbra Admin</title>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an app of its own, because the environment is handed over at construction and
    // a setup row would otherwise carry over into the next case.
    TestApp t(c.env);
    // The row is written after the app is up, so the page has to be chosen from the table as it is
    // at the request and not from what was there at start. An administrator known only from this
    // row gets the e-mail sign-in even with token sign-in enabled.
    if (c.bootstrapRow) {
      ASSERT_TRUE(t.app().db()->exec("INSERT INTO admin_bootstrap (id, email, created_at) VALUES (1, ?, ?)",
                                   "first@example.com", isoNow()));
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.withToken) headers.push_back(bearer);
    // The path below /admin/ does not choose the page: all three, /admin/setup included, must show
    // the page that the server state calls for.
    for (const char* path : {"/admin/", "/admin/setup", "/admin/some/deep/path"}) {
      auto r = call(t, "GET", path, headers);
      SCOPED_TRACE(path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      // The title is what tells the pages apart. Only the first 400 characters are printed on
      // failure, to keep the log readable.
      EXPECT_NE(r.body.find(c.title), std::string::npos) << r.body.substr(0, 400);
    }
  }
}

// No page of the console may be framed, by a sibling page of the same site
// least of all: clicks inside a frame would be the console's own requests.
TEST(AdminPage, NoPageOfTheConsoleCanBeFramed) {
  // Token sign-in is a page of its own, so it needs its own environment to be reached here.
  const std::map<std::string, std::string> tokenLogin{{"LUMBRA_ADMIN_EMAILS", "root@example.com"},
                                                      {"LUMBRA_ADMIN_TOKEN_LOGIN", "true"}};
  // The rows go through each way an answer leaves the area: the sign-in and setup pages, the
  // console plain and compressed, HEAD, deeper paths and the redirect, which has no page but must
  // carry the headers too.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {"setup", {}, "GET", "/admin/", {}, 200},
      {"setup below /admin/", {}, "GET", "/admin/setup", {}, 200},
      {"e-mail sign-in", configured, "GET", "/admin/", {}, 200},
      {"e-mail sign-in below /admin/", configured, "GET", "/admin/some/deep/path", {}, 200},
      {"token sign-in", tokenLogin, "GET", "/admin/", {}, 200},
      {"console", configured, "GET", "/admin/", {bearer}, 200},
      {"console, compressed", configured, "GET", "/admin/", {bearer, {"Accept-Encoding", "gzip"}}, 200},
      {"console, HEAD", configured, "HEAD", "/admin/", {bearer}, 200},
      {"console below /admin/", configured, "GET", "/admin/sharing", {bearer}, 200},
      {"the redirect to the console", configured, "GET", "/admin", {}, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t(c.env);
    auto r = call(t, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    // The whole list of values is compared, so a header that is sent twice fails just like a
    // missing one.
    EXPECT_EQ(r.headerValues("Content-Security-Policy"), std::vector<std::string>{"frame-ancestors 'none'"});
    EXPECT_EQ(r.headerValues("X-Frame-Options"), std::vector<std::string>{"DENY"});
  }
}

// The light style must go right behind the first style element: later rules win over earlier ones
// of the same weight, and the rest of the page must stay byte for byte as it was.
TEST(AdminPage, InlinePagesCarryTheLightStyleOnceAfterTheirFirstStyle) {
  const std::string light = asset("admin/light.css");
  // With an empty style the count below would be the number of positions in the page, and the
  // comparisons would say nothing about the insertion.
  ASSERT_FALSE(light.empty());
  for (const char* name : {"admin/setup.html", "admin/token-login.html", "admin/email-login.html"}) {
    SCOPED_TRACE(name);
    const std::string page = asset(name);
    const std::string out = withAdminLightStyle(page);
    EXPECT_EQ(occurrences(out, light), 1u);
    const size_t first = page.find("</style>");
    ASSERT_NE(first, std::string::npos);
    // Up to the first closing style tag the page is unchanged.
    EXPECT_EQ(out.substr(0, first), page.substr(0, first));
    // 15 is the length of "</style><style>", 8 plus 7 characters, and the last 8 are the closing
    // tag of the added element. The piece compared therefore starts at the page's own closing tag
    // and ends behind the added one.
    EXPECT_EQ(out.substr(first, 15 + light.size() + 8), "</style><style>" + light + "</style>");
    // Both sides skip their closing tag: the output continues at first + 15 + the style's length +
    // 8, the page at first + 8. From there the two must agree to the end.
    EXPECT_EQ(out.substr(first + 15 + light.size() + 8), page.substr(first + 8));
  }
  // And so served.
  TestApp t(configured);
  // Without a token this configuration serves the e-mail sign-in page, so the count is taken on
  // one of the inline pages and not on the console.
  auto r = call(t, "GET", "/admin/");
  EXPECT_EQ(occurrences(r.body, "<style>" + light + "</style>"), 1u);
}

// The test compares both forms with the same asset, so the compressed answer must unpack to
// exactly what a visitor without gzip receives.
TEST(AdminPage, TheConsoleIsCompressedOnceWhenGzipIsAccepted) {
  TestApp t(configured);
  const std::string console = asset("admin/admin.html");
  // A smaller set of the negotiation table, sent over HTTP to show that the page handler obeys it.
  // A null pointer leaves the header out, which is not the same request as an empty header.
  struct Case {
    const char* acceptEncoding;  // nullptr: no header
    bool gzip;
  } cases[] = {
      {"gzip", true}, {"GZIP;Q=0.5", true}, {"deflate, gzip", true}, {"gzip;q=0", false},
      {"gzip;q=x", false}, {"br, *", false}, {"gzip;q=0, gzip", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acceptEncoding ? c.acceptEncoding : "(none)");
    std::vector<std::pair<std::string, std::string>> headers{bearer};
    if (c.acceptEncoding) headers.push_back({"Accept-Encoding", c.acceptEncoding});
    auto r = call(t, "GET", "/admin/", headers);
    EXPECT_EQ(r.status, 200);
    // Vary is expected on the plain answer as well, since that answer too depends on what the
    // request accepted.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    if (c.gzip) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      // The length must be that of the compressed bytes as they arrive; the client hands the body
      // over still packed, which is why it can be unpacked by the test.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(gunzip(r.body), console);
    } else {
      EXPECT_EQ(r.header("Content-Encoding"), "");
      // A refused or unreadable gzip entry falls back to the plain page with status 200 and never
      // to an error.
      EXPECT_EQ(r.body, console);
    }
  }
  // One copy for the life of the process.
  EXPECT_EQ(&compressedAdminConsole(), &compressedAdminConsole());

  // HEAD tells the same headers without a body.
  auto head = call(t, "HEAD", "/admin/", {bearer, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Encoding"), "gzip");
  // There is no body to measure for HEAD, so the length is compared with the shared compressed
  // copy, which is what a GET with the same headers would send.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(compressedAdminConsole().size()));
}

// Eight requests at once ask for the compressed console; each must receive the complete copy, not
// one that another request is still building.
TEST(AdminPage, ConcurrentFirstRequestsShareOneCompressedCopy) {
  TestApp t(configured);
  // The vector has its full size before a thread starts, and each thread writes only its own slot,
  // so no lock is needed. The slots are read only after all threads are joined.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bodies.size(); i++) {
    // The index is captured by value, because the loop variable changes while the threads run; the
    // rest is captured by reference and outlives them through the join below.
    threads.emplace_back([&, i] { bodies[i] = call(t, "GET", "/admin/", {bearer, {"Accept-Encoding", "gzip"}}).body; });
  }
  for (auto& th : threads) th.join();
  for (const std::string& b : bodies) EXPECT_EQ(b, compressedAdminConsole());
}

TEST(AdminRoutes, RedirectSignOutAndThePlainAnswersOfTheRouter) {
  TestApp t(configured);
  // The query of the request is dropped: the redirect goes to the bare /admin/.
  auto redirect = call(t, "GET", "/admin?from=x");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/admin/");

  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https base" : "http base");
    // The shared map is const, so the base URL is added to a copy.
    auto env = configured;
    if (https) env["LUMBRA_BASE_URL"] = "https://files.example.com";
    TestApp app(env);
    // Sign-out is sent without any credentials and still answers with the redirect and the cleared
    // cookie. Status 303 makes the browser fetch the target with GET after the POST.
    auto out = call(app, "POST", "/admin/logout");
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "/admin/");
    const std::string cookie = out.header("Set-Cookie");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // header begins with the cookie's name and an empty value.
    EXPECT_EQ(cookie.rfind("lumbra_admin=;", 0), 0u) << cookie;
    // A Max-Age that is zero or negative makes the browser drop the cookie at once.
    EXPECT_NE(cookie.find("Max-Age=-1"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    // Secure has to follow the scheme of the base URL in both directions: present with https,
    // absent with plain http, where browsers would not take such a cookie.
    EXPECT_EQ(cookie.find("Secure") != std::string::npos, https) << cookie;
  }

  // An unknown path is 404 for GET but 405 for POST, and GET on a single file is 404 although
  // DELETE exists there. All rows carry the token, so these answers come from the routing and not
  // from a refused sign-in.
  struct Case {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"POST", "/api/admin/overview", 405},
      {"DELETE", "/api/admin/storage", 405},
      {"PUT", "/api/admin/api-keys/key_x", 405},
      {"GET", "/api/admin/nothing", 404},
      {"GET", "/api/admin/files/f1", 404},
      {"POST", "/api/admin/nothing", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = call(t, c.method, c.path, {bearer});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // Only the text of the 404 is fixed; for 405 the status and the content type are enough.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

// ---- the API ----

TEST(AdminAPI, EveryEndpointRefusesWithoutTheAdministrator) {
  TestApp t(configured);
  // The instance list marks even its refusal as no-store; the other endpoints are expected to send
  // no Cache-Control with theirs.
  struct Case {
    const char* method;
    const char* path;
    bool noStore;
  } cases[] = {
      {"GET", "/api/admin/overview", false},        {"GET", "/api/admin/files", false},
      {"GET", "/api/admin/users", false},           {"GET", "/api/admin/instances", true},
      {"DELETE", "/api/admin/files/f1", false},     {"GET", "/api/admin/sites", false},
      {"DELETE", "/api/admin/sites/s1", false},     {"GET", "/api/admin/api-keys", false},
      {"POST", "/api/admin/api-keys", false},       {"PATCH", "/api/admin/api-keys/k1", false},
      {"DELETE", "/api/admin/api-keys/k1", false},  {"POST", "/api/admin/cleanup-expired", false},
      {"GET", "/api/admin/storage", false},         {"PUT", "/api/admin/storage", false},
      {"GET", "/api/admin/traffic", false},
  };
  // In order: no credentials, a Bearer header with nothing behind it, the right token behind a
  // lower-case scheme, a wrong token and a forged session cookie. The third shows that the scheme
  // is matched with regard to case.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused{
      {}, {{"Authorization", "Bearer "}}, {{"Authorization", std::string("bearer ") + adminToken}},
      {{"Authorization", "Bearer wrong"}}, {{"Cookie", "lumbra_admin=forged.value"}}};
  // Each endpoint's wrong tokens come from an address of its own: one
  // address may send only twenty in an hour.
  int from = 2;
  for (const Case& c : cases) {
    const std::string address = "127.0.0." + std::to_string(from++);
    for (const auto& headers : refused) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + (headers.empty() ? "" : " " + headers[0].second));
      // Methods other than GET carry an empty JSON object, so a refusal cannot be mistaken for a
      // complaint about a missing body.
      auto r = call(t, c.method, c.path, headers, std::string(c.method) == "GET" ? "" : "{}", address);
      EXPECT_EQ(r.status, 401);
      auto b = jsonOf(r);
      EXPECT_EQ(b.value("error", ""), "Admin authentication required");
      EXPECT_EQ(b.value("code", ""), "UNAUTHORIZED");
      EXPECT_EQ(r.header("Cache-Control"), c.noStore ? "no-store" : "");
    }
  }
  // The bare token passes too.
  EXPECT_EQ(call(t, "GET", "/api/admin/overview", {{"Authorization", adminToken}}).status, 200);
}

// The figures are first read on an empty database and then again after rows of each status were
// added, so both the zeros and the filters are checked.
TEST(AdminAPI, OverviewCountsEachFigure) {
  TestApp t(configured);
  auto empty = call(t, "GET", "/api/admin/overview", {bearer});
  ASSERT_EQ(empty.status, 200);
  auto e = jsonOf(empty);
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // Eight figures and four texts make twelve. A field added to the answer has to be added here as
  // well.
  EXPECT_EQ(keys.size(), 12u);
  for (const char* k : {"files", "storageBytes", "sites", "apiKeys", "users", "instances", "downloadActualBytes",
                        "downloadEstimatedBytes"}) {
    // The default of -1 tells a missing field from one that is really zero.
    EXPECT_EQ(e.value(k, -1), 0) << k;
  }
  EXPECT_EQ(e.value("downloadTrafficMonthStart", ""), trafficMonthStart(timeutil::now()));
  // The bearer token belongs to no e-mail address, so the field is there but empty; the default
  // "x" would show if it were missing.
  EXPECT_EQ(e.value("adminEmail", "x"), "");
  EXPECT_EQ(e.value("baseUrl", ""), t.app().config().BaseURL);
  EXPECT_EQ(e.value("dataDir", ""), t.app().config().DataDir);
  EXPECT_EQ(empty.header("Cache-Control"), "");

  DB& db = *t.app().db();
  const std::string now = isoNow();
  // Only finished files count: f1 and f2 give 2 files and 10 + 32 = 42 bytes. The sizes of the
  // preparing and the expired file would show in the sum if either were let in.
  for (auto [id, status, size] : std::vector<std::tuple<std::string, std::string, int>>{
           {"f1", "done", 10}, {"f2", "done", 32}, {"f3", "preparing", 1000}, {"f4", "expired", 5}}) {
    ASSERT_TRUE(db.exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, "
                        "created_at) VALUES (?, 'n', 'text/plain', ?, ?, ?, ?, ?)",
                        id, size, size, status, id, now));
  }
  // Of the two sites only the active one counts.
  for (auto [id, status] : std::vector<std::pair<std::string, std::string>>{{"st_a", "active"}, {"st_b", "preparing"}}) {
    ASSERT_TRUE(db.exec("INSERT INTO sites (id, token_hash, name, status, file_count, total_size, created_at) "
                        "VALUES (?, 'h', 'n', ?, 0, 0, ?)",
                        id, status, now));
  }
  // Two of the three keys are active, and the disabled one is left out of the figure.
  for (auto [id, status] :
       std::vector<std::pair<std::string, std::string>>{{"k1", "active"}, {"k2", "disabled"}, {"k3", "active"}}) {
    ASSERT_TRUE(db.exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) "
                        "VALUES (?, 'n', 'p', ?, ?, ?)",
                        id, hashString(id), status, now));
  }
  ASSERT_TRUE(db.exec("INSERT INTO accounts (id, email, created_at) VALUES ('a1', 'a@x.com', ?)", now));
  // The instance is disabled and is still expected in the count of 1: unlike keys and sites,
  // instances are counted whatever their status.
  ASSERT_TRUE(db.exec("INSERT INTO registered_instances (id, account_id, name, base_url, key_hash, status, "
                      "created_at, updated_at) VALUES ('i1', 'a1', 'n', 'https://i.example', 'h', 'disabled', ?, ?)",
                      now, now));
  // The estimated flag decides the figure: 700 bytes are actual and 900 estimated. The third row
  // is from long before the current month, so its 5 bytes must not turn 700 into 705.
  ASSERT_TRUE(db.exec("INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, estimated, status, "
                      "created_at) VALUES ('f1', 'local', 'proxy', 700, 0, 'completed', ?), "
                      "('f1', 'local', 'direct', 900, 1, 'granted', ?), "
                      "('f1', 'local', 'proxy', 5, 0, 'completed', '2000-01-31T23:59:59Z')",
                      now, now));
  auto o = jsonOf(call(t, "GET", "/api/admin/overview", {bearer}));
  EXPECT_EQ(o.value("files", -1), 2);
  EXPECT_EQ(o.value("storageBytes", -1), 42);
  EXPECT_EQ(o.value("sites", -1), 1);
  EXPECT_EQ(o.value("apiKeys", -1), 2);
  EXPECT_EQ(o.value("users", -1), 1);
  EXPECT_EQ(o.value("instances", -1), 1);
  EXPECT_EQ(o.value("downloadActualBytes", -1), 700);
  EXPECT_EQ(o.value("downloadEstimatedBytes", -1), 900);
}

// Follows one key from creation to deletion, using the secret itself after each change to see
// whether the server still takes it.
TEST(AdminAPI, SystemKeysAreCreatedListedSwitchedAndDeleted) {
  TestApp t(configured);
  auto made = call(t, "POST", "/api/admin/api-keys", {bearer}, R"({"NAME": "   "})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto m = jsonOf(made);
  EXPECT_EQ(m.value("success", false), true);
  const json::Value key = m["apiKey"];
  // The secret is taken from the answer to the creation, because the list below must not show it
  // any more.
  const std::string secret = key.value("key", "");
  EXPECT_EQ(key.value("name", ""), "Default");
  EXPECT_EQ(key.value("status", ""), "active");
  EXPECT_EQ(secret.substr(0, 4), "lmf_");
  // The secret is "lmf_" and 32 more characters. The stored prefix of 12 is that "lmf_" and the
  // first 8 of them, enough to recognise a key in the list.
  EXPECT_EQ(secret.size(), 36u);
  EXPECT_EQ(key.value("keyPrefix", ""), secret.substr(0, 12));
  const std::string id = key.value("id", "");
  EXPECT_EQ(id.substr(0, 4), "key_");
  // "key_" and 10 more characters.
  EXPECT_EQ(id.size(), 14u);
  // Only the hash is stored.
  EXPECT_EQ(test::queryText(t, "SELECT key_hash FROM api_keys WHERE id = ?", id), hashString(secret));

  // Spaces around a name are cut off while the one inside stays.
  auto named = jsonOf(call(t, "POST", "/api/admin/api-keys", {bearer}, R"({"name": "  build bot  "})"));
  EXPECT_EQ(named["apiKey"].value("name", ""), "build bot");

  auto list = call(t, "GET", "/api/admin/api-keys", {bearer});
  ASSERT_EQ(list.status, 200);
  // Neither the secret nor its hash may appear anywhere in the raw text of the list, under
  // whatever field name.
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  EXPECT_EQ(list.body.find(hashString(secret)), std::string::npos);
  auto keys = jsonOf(list)["apiKeys"];
  ASSERT_EQ(keys.size(), 2u);
  // The ids are collected in a set, so the test does not depend on the order of two keys made one
  // right after the other.
  std::set<std::string> ids;
  for (const auto& k : keys) {
    ids.insert(k.value("id", ""));
    EXPECT_TRUE(k["lastUsedAt"].is_null());
    // The number of fields is fixed, so a column that slips into the answer is noticed even when
    // its content is harmless to the text searches above.
    EXPECT_EQ(k.size(), 6u);
  }
  EXPECT_TRUE(ids.contains(id));

  // The key works wherever X-API-Key is read, until it is disabled.
  auto config = [&] { return call(t, "GET", "/api/upload/config", {{"X-API-Key", secret}}).status; };
  EXPECT_EQ(config(), 200);
  // The second row has both a bad status and an unknown key and expects 400, so the status is
  // checked before the key is looked up. Status values are matched with regard to case: "Active"
  // is refused.
  struct Case {
    const char* body;
    const char* keyID;  // nullptr: the new key
    long status;
    const char* message;
  } cases[] = {
      {R"({"status": "Active"})", nullptr, 400, "status must be active or disabled"},
      {R"({"status": "Active"})", "key_missing", 400, "status must be active or disabled"},
      {R"({})", nullptr, 400, "status must be active or disabled"},
      {R"({"status": "disabled"})", "key_missing", 404, "API Key not found"},
      {"not json", nullptr, 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A null keyID stands for the key created above, whose id is known only at run time and cannot
    // be written in the table.
    auto r = call(t, "PATCH", "/api/admin/api-keys/" + std::string(c.keyID ? c.keyID : id), {bearer}, c.body);
    EXPECT_EQ(r.status, c.status);
    // For a body that is not JSON only the status is fixed and not the wording.
    if (c.message) {
      EXPECT_EQ(jsonOf(r).value("error", ""), c.message);
    }
  }
  auto off = call(t, "PATCH", "/api/admin/api-keys/" + id, {bearer}, R"({"status": "disabled"})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(jsonOf(off).value("status", ""), "disabled");
  // Disabling works from the very next request and, as the following lines show, can be taken back
  // without a new secret.
  EXPECT_EQ(config(), 401);
  EXPECT_EQ(call(t, "PATCH", "/api/admin/api-keys/" + id, {bearer}, R"({"status": "active"})").status, 200);
  EXPECT_EQ(config(), 200);

  EXPECT_EQ(call(t, "DELETE", "/api/admin/api-keys/" + id, {bearer}).status, 200);
  // The second deletion finds no row and says so, which shows that the first one removed the key
  // instead of marking it.
  auto again = call(t, "DELETE", "/api/admin/api-keys/" + id, {bearer});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(jsonOf(again).value("error", ""), "API Key not found");
  EXPECT_EQ(config(), 401);
}

TEST(AdminAPI, UsersAndInstancesWithTheirKeys) {
  TestApp t(configured);
  DB& db = *t.app().db();
  // a3 and a2 share their creation time, and a3 is inserted first, so the expected order a2, a3
  // can come only from the id and not from the order of insertion.
  ASSERT_TRUE(db.exec("INSERT INTO accounts (id, email, created_at) VALUES ('a1', 'old@x.com', "
                      "'2026-01-01T00:00:00Z'), ('a3', 'new@x.com', '2026-06-01T00:00:00Z'), "
                      "('a2', 'tie@x.com', '2026-06-01T00:00:00Z')"));
  ASSERT_TRUE(db.exec("INSERT INTO account_login_activity (account_id, last_login_at) VALUES ('a1', "
                      "'2026-07-01T00:00:00Z')"));
  // k3 is given to no account and must therefore appear in nobody's count, although it is active.
  for (auto [id, status] :
       std::vector<std::pair<std::string, std::string>>{{"k1", "active"}, {"k2", "disabled"}, {"k3", "active"}}) {
    ASSERT_TRUE(db.exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) "
                        "VALUES (?, 'n', 'p', ?, ?, ?)",
                        id, hashString(id), status, isoNow()));
  }
  // a1 owns one active and one disabled key, hence the expected counts of 2 and 1.
  ASSERT_TRUE(db.exec("INSERT INTO account_api_keys (key_id, account_id) VALUES ('k1', 'a1'), ('k2', 'a1')"));
  ASSERT_TRUE(db.exec("INSERT INTO registered_instances (id, account_id, name, base_url, key_hash, status, "
                      "created_at, updated_at, last_used_at) VALUES ('i1', 'a1', 'branch', 'https://b.example', "
                      "'h1', 'active', '2026-02-01T00:00:00Z', '2026-02-02T00:00:00Z', NULL), ('i2', 'a3', 'hq', "
                      "'https://hq.example', 'h2', 'disabled', '2026-03-01T00:00:00Z', '2026-03-02T00:00:00Z', "
                      "'2026-03-03T00:00:00Z')"));

  auto users = call(t, "GET", "/api/admin/users", {bearer});
  ASSERT_EQ(users.status, 200);
  EXPECT_EQ(users.header("Cache-Control"), "no-store");
  auto u = jsonOf(users)["users"];
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].value("id", ""), "a2");  // newest first, ties by id
  EXPECT_EQ(u[1].value("id", ""), "a3");
  // Comparing the dumps fixes names, values and types of all fields at once, so an extra field
  // fails as well as a missing one.
  EXPECT_EQ(u[2].dump(), json::Value({{"id", "a1"},
                                      {"email", "old@x.com"},
                                      {"createdAt", "2026-01-01T00:00:00Z"},
                                      {"lastLoginAt", "2026-07-01T00:00:00Z"},
                                      {"apiKeyCount", 2},
                                      {"activeApiKeyCount", 1}})
                                .dump());
  // An account without login activity still appears in the list, with null for the time and zero
  // for its keys.
  EXPECT_TRUE(u[0]["lastLoginAt"].is_null());
  EXPECT_EQ(u[0].value("apiKeyCount", -1), 0);

  // Deleting an account's key takes it out of the account's count.
  EXPECT_EQ(call(t, "DELETE", "/api/admin/api-keys/k1", {bearer}).status, 200);
  auto after = jsonOf(call(t, "GET", "/api/admin/users", {bearer}))["users"];
  // k1 was the active one, so the counts go from 2 and 1 to 1 and 0.
  EXPECT_EQ(after[2].value("apiKeyCount", -1), 1);
  EXPECT_EQ(after[2].value("activeApiKeyCount", -1), 0);

  auto instances = call(t, "GET", "/api/admin/instances", {bearer});
  ASSERT_EQ(instances.status, 200);
  EXPECT_EQ(instances.header("Cache-Control"), "no-store");
  auto i = jsonOf(instances)["instances"];
  ASSERT_EQ(i.size(), 2u);
  // i2 was created a month after i1 and comes first, disabled or not.
  EXPECT_EQ(i[0].value("id", ""), "i2");
  EXPECT_EQ(i[0].value("email", ""), "new@x.com");
  EXPECT_EQ(i[0].value("lastUsedAt", ""), "2026-03-03T00:00:00Z");
  // The services are expected although the inserted row names none, and a time of last use that is
  // NULL in the table arrives as a JSON null.
  EXPECT_EQ(i[1].dump(), json::Value({{"id", "i1"},
                                      {"name", "branch"},
                                      {"baseUrl", "https://b.example"},
                                      {"accountId", "a1"},
                                      {"email", "old@x.com"},
                                      {"status", "active"},
                                      {"createdAt", "2026-02-01T00:00:00Z"},
                                      {"updatedAt", "2026-02-02T00:00:00Z"},
                                      {"lastUsedAt", nullptr},
                                      {"services", {"mail", "ai"}}})
                                .dump());
}

// A published file of the given content, uploaded over HTTP.
std::string upload(TestApp& t, const std::string& data) {
  // The three steps build on each other: prepare hands out the id, the data is put under that id,
  // and complete publishes it. The checks do not stop the test, so after a failed prepare the
  // returned id is empty.
  auto p = test::prepare(t, {{"filename", "f.txt"}, {"size", data.size()}});
  EXPECT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body.value("id", "");
  EXPECT_EQ(test::putData(t, id, data).status, 200);
  EXPECT_EQ(test::complete(t, {{"id", id}}).status, 200);
  return id;
}

TEST(AdminAPI, FilesAreListedAndDeletedWithTheirStoredData) {
  TestApp t(configured);
  const std::string id = upload(t, "hello admin");
  // Prepared but never sent, this upload stands for one that is still open; it has to show up in
  // the list next to the finished file.
  auto p = test::prepare(t, {{"filename", "pending.bin"}, {"size", 5}});
  const std::string pending = p.body.value("id", "");

  auto list = call(t, "GET", "/api/admin/files", {bearer});
  ASSERT_EQ(list.status, 200);
  auto files = jsonOf(list)["files"];
  ASSERT_EQ(files.size(), 2u);
  // The finished file is looked up by its id, so the order of the two entries does not matter.
  json::Value done;
  for (const auto& f : files) {
    if (f.value("id", "") == id) done = f;
  }
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done.value("name", ""), "f.txt");
  // "hello admin" is 11 bytes long.
  EXPECT_EQ(done.value("size", -1), 11);
  EXPECT_EQ(done.value("status", ""), "done");
  EXPECT_EQ(done.value("storage", ""), "local");
  EXPECT_EQ(done.value("url", ""), t.app().config().BaseURL + "/i/" + id);
  EXPECT_TRUE(done["completedAt"].is_string());
  EXPECT_EQ(done.size(), 12u);

  // The storage path has to be read before the deletion, because it is taken from the row that
  // goes away with the file. It is relative to the data directory.
  const std::string path = test::queryText(t, "SELECT storage_path FROM files WHERE id = ?", id);
  const std::string object = t.dataDir() + "/" + path;
  ASSERT_TRUE(std::filesystem::exists(object)) << object;

  EXPECT_EQ(call(t, "DELETE", "/api/admin/files/" + id, {bearer}).status, 200);
  // Deleting removes the stored object too and not just the row, and the public address stops
  // answering.
  EXPECT_FALSE(std::filesystem::exists(object));
  EXPECT_EQ(call(t, "GET", "/raw/" + id).status, 404);
  auto again = call(t, "DELETE", "/api/admin/files/" + id, {bearer});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(jsonOf(again).value("error", ""), "Upload task not found");

  // An unfinished upload can go too; its sender then finds nothing.
  EXPECT_EQ(call(t, "DELETE", "/api/admin/files/" + pending, {bearer}).status, 200);
  EXPECT_EQ(test::putData(t, pending, "abcde").status, 404);
}

// The test takes the upload's lock itself, in the same process as the server, and so plays the
// part of a transfer that is still running.
TEST(AdminAPI, DeleteWaitsForARunningTransferOfTheFile) {
  TestApp t(configured);
  const std::string id = upload(t, "busy file");
  http::BackgroundContext bg;
  auto held = t.app().uploads().lockUpload(bg, id, "task", false);
  ASSERT_TRUE(held);
  HttpResponse result;
  // The delete has to run on a second thread: sent from here, it would wait for a lock that this
  // thread can release only afterwards. The result is read only after the join.
  std::thread deleter([&] { result = call(t, "DELETE", "/api/admin/files/" + id, {bearer}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 milliseconds the row must still be there, since the lock has not been released.
  EXPECT_EQ(test::queryInt(t, "SELECT COUNT(*) FROM files WHERE id = ?", id), 1) << "deleted under a holder";
  // The release must come before the join, or both threads would wait for each other.
  held->release();
  deleter.join();
  EXPECT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(test::queryInt(t, "SELECT COUNT(*) FROM files WHERE id = ?", id), 0);
}

// A body on its way holds no lock of its upload: the administrator's delete
// and the cleanup of an abandoned session go through beside it, end the
// body at once (its session is gone, 410), and it stores nothing.
TEST(AdminAPI, DeleteAndCleanupBesideABodyOnItsWayAgreeWithIt) {
  constexpr int64_t MiB = 1 << 20;
  // The body announces 3 MiB but sends only the first one before the delete or cleanup, so the
  // server is left waiting in the middle of it.
  const int64_t size = 3 * MiB;
  struct Case {
    const char* name;
    const char* mode;
    const char* path;  // after /api/upload/data/{id}
    bool cleanup;      // the cleanup of the abandoned session, else the delete
    const char* answer;
    const char* status;  // of the row afterwards; "" for none
  };
  // Two kinds of body meet two ways to end the session. A delete leaves no row behind, while the
  // cleanup keeps the row and marks it expired.
  const Case cases[] = {
      {"delete beside a single PUT", "single", "", false, "HTTP/1.1 410", ""},
      {"delete beside a part PUT", "multipart", "/parts/1", false, "HTTP/1.1 410", ""},
      {"cleanup beside a single PUT", "single", "", true, "HTTP/1.1 410", "expired"},
      {"cleanup beside a part PUT", "multipart", "/parts/1", true, "HTTP/1.1 410", "expired"},
  };
  // All cases share one app, so each prepares an upload of its own, and the changing seed gives
  // each body different bytes.
  auto t = test::newTransferApp(configured);
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = test::prepare(*t, {{"filename", "f.bin"}, {"size", size}, {"mode", c.mode}});
    ASSERT_EQ(p.status, 200) << p.raw.body;
    const std::string id = p.body.value("id", "");
    const std::string data = test::patternBytes(static_cast<size_t>(size), seed++);
    // A raw connection is needed because the ordinary client sends a request whole, and here the
    // body has to stop halfway and go on later.
    test::RawClient body(t->port());
    ASSERT_TRUE(body.connected());
    body.send("PUT /api/upload/data/" + id + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              std::to_string(size) + "\r\nUpload-Token: " + test::rememberedUploadToken(id) + "\r\n\r\n" +
              data.substr(0, MiB));
    // Waiting until the first MiB is on disk makes sure that the request is really in progress;
    // otherwise the delete could come first and the test would check a different case.
    ASSERT_TRUE(test::waitUntilSpooled(t->dataDir(), MiB));

    if (c.cleanup) {
      // Moving the expiry an hour into the past makes the session abandoned without any waiting.
      ASSERT_TRUE(t->app().db()->exec("UPDATE files SET upload_expires_at = ? WHERE id = ?",
                                      timeutil::formatRFC3339(timeutil::now() - std::chrono::hours(1)), id));
      // Exactly one file is expected, also in the last case: the session that the case before it
      // expired must not be counted a second time.
      EXPECT_EQ(t->app().cleanup().cleanupExpired(http::BackgroundContext::instance()).files, 1);
    } else {
      auto deleted = call(*t, "DELETE", "/api/admin/files/" + id, {bearer});
      EXPECT_EQ(deleted.status, 200) << deleted.body;
    }

    // The remaining 2 MiB are sent only after the session is gone, and the answer must be the 410
    // and not a success.
    body.send(data.substr(MiB));
    const std::string answer = body.readHead();
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    if (*c.status) {
      EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), c.status);
      // For a part upload, the record of its parts has to be gone together with the session.
      EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM upload_parts WHERE file_id = ?", id), 0);
    } else {
      EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM files WHERE id = ?", id), 0);
    }
    // The last check is on the disk, where a body that was moved into place after the session
    // ended would be found.
    EXPECT_FALSE(std::filesystem::exists(t->dataDir() + "/objects/" + id)) << "stored after all";
  }
}

TEST(AdminAPI, SitesProtectTheirFilesUntilDeleted) {
  // Both ways to address a site are run: below a path of the base URL and, with a site domain set,
  // under a host name of its own.
  for (const char* domain : {"", ".sites.example.com"}) {
    SCOPED_TRACE(*domain ? domain : "no site domain");
    auto env = configured;
    if (*domain) env["LUMBRA_SITE_DOMAIN"] = domain;
    TestApp t(env);
    const std::string id = upload(t, "<h1>index</h1>");
    DB& db = *t.app().db();
    // The site is written straight into three tables: its own row, the manifest of paths and the
    // link from path to file. The link is what ties the uploaded file to the site. The size 14 is
    // the length of the uploaded text.
    ASSERT_TRUE(db.exec("INSERT INTO sites (id, token_hash, name, entry_path, status, file_count, total_size, "
                        "created_at, completed_at) VALUES ('st_abc', 'h', 'docs', 'index.html', 'active', 1, 14, ?, ?)",
                        isoNow(), isoNow()));
    ASSERT_TRUE(db.exec("INSERT INTO site_manifest (site_id, relative_path, size, content_type) VALUES "
                        "('st_abc', 'index.html', 14, 'text/html')"));
    ASSERT_TRUE(db.exec("INSERT INTO site_files (site_id, relative_path, file_id) VALUES ('st_abc', 'index.html', ?)",
                        id));

    auto sites = jsonOf(call(t, "GET", "/api/admin/sites", {bearer}))["sites"];
    ASSERT_EQ(sites.size(), 1u);
    // In the host name st_abc becomes st-abc, because an underscore is not allowed there; the path
    // form keeps the id as it is.
    EXPECT_EQ(sites[0].value("siteUrl", ""), *domain ? "https://st-abc.sites.example.com/"
                                                     : t.app().config().BaseURL + "/sites/st_abc/");
    EXPECT_EQ(sites[0].value("entryPath", ""), "index.html");
    EXPECT_EQ(sites[0].value("fileCount", -1), 1);
    EXPECT_TRUE(sites[0]["expiresAt"].is_null());

    auto blocked = call(t, "DELETE", "/api/admin/files/" + id, {bearer});
    // While the site uses the file the delete is refused with 409, and the file must still be
    // served afterwards.
    EXPECT_EQ(blocked.status, 409);
    EXPECT_EQ(jsonOf(blocked).value("error", ""), "File is used by a published site");
    EXPECT_EQ(call(t, "GET", "/raw/" + id).status, 200) << "the 409 released nothing";

    // Deleting the site removes its manifest and links but not the file, which is why the file's
    // own delete at the end still succeeds.
    EXPECT_EQ(call(t, "DELETE", "/api/admin/sites/st_abc", {bearer}).status, 200);
    EXPECT_EQ(test::queryInt(t, "SELECT COUNT(*) FROM site_manifest WHERE site_id = ?", "st_abc"), 0);
    EXPECT_EQ(test::queryInt(t, "SELECT COUNT(*) FROM site_files WHERE site_id = ?", "st_abc"), 0);
    auto gone = call(t, "DELETE", "/api/admin/sites/st_abc", {bearer});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(jsonOf(gone).value("error", ""), "Site not found");
    EXPECT_EQ(call(t, "DELETE", "/api/admin/files/" + id, {bearer}).status, 200);
  }
}

// The first pass, on an empty server, fixes the complete answer with all its zeros; the second
// finds one thing of each kind to remove.
TEST(AdminAPI, CleanupRunsOnePassAndCountsIt) {
  TestApp t(configured);
  auto none = call(t, "POST", "/api/admin/cleanup-expired", {bearer});
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(jsonOf(none).dump(),
            R"({"filesDeleted":0,"leftoverBytesFreed":0,"leftoverFilesDeleted":0,"lockFilesDeleted":0,)"
            R"("sitesDeleted":0,"success":true})");

  const std::string id = upload(t, "short-lived");
  DB& db = *t.app().db();
  // Only the expiry is changed, so this is a finished, published file whose time has run out and
  // not an abandoned upload.
  ASSERT_TRUE(db.exec("UPDATE files SET expires_at = '2000-01-01T00:00:00Z' WHERE id = ?", id));
  ASSERT_TRUE(db.exec("INSERT INTO sites (id, token_hash, name, status, file_count, total_size, created_at, "
                      "expires_at) VALUES ('st_old', 'h', 'n', 'active', 0, 0, ?, '2000-01-01T00:00:00Z')",
                      isoNow()));
  // What a killed request left two hours ago: a spooled body and a lock
  // file no one holds.
  const std::string leftover = t.dataDir() + "/tmp/upload-bodies/body-killed";
  const std::string lock = t.dataDir() + "/tmp/upload-locks/killed.lock";
  std::filesystem::create_directories(t.dataDir() + "/tmp/upload-bodies");
  std::filesystem::create_directories(t.dataDir() + "/tmp/upload-locks");
  test::writeFile(leftover, std::string(1234, 'b'));
  test::writeFile(lock, "");
  // The files have just been written, so their modification time is set back to give them the age
  // of real leftovers.
  for (const auto& p : {leftover, lock})
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  auto r = jsonOf(call(t, "POST", "/api/admin/cleanup-expired", {bearer}));
  EXPECT_EQ(r.value("filesDeleted", -1), 1);
  EXPECT_EQ(r.value("sitesDeleted", -1), 1);
  // The lock file has a figure of its own and is not part of this one. The bytes freed are the
  // 1234 written into the body file.
  EXPECT_EQ(r.value("leftoverFilesDeleted", -1), 1);
  EXPECT_EQ(r.value("leftoverBytesFreed", -1), 1234);
  EXPECT_EQ(r.value("lockFilesDeleted", -1), 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // The row of an expired published file is removed altogether.
  EXPECT_EQ(test::queryInt(t, "SELECT COUNT(*) FROM files WHERE id = ?", id), 0);
}

TEST(AdminAPI, FileListKeepsTheThousandNewest) {
  TestApp t(configured);
  DB& db = *t.app().db();
  // All 1001 rows go into one transaction, which spares a commit for each. The first failed insert
  // ends the loop and fails the assertion with it.
  ASSERT_TRUE(db.transaction([&](sql::Tx& tx) -> Result<void> {
    for (int i = 0; i < 1001; i++) {
      char created[32];
      // Each file is one second newer than the one before: i = 1000 gives 0 hours, 16 minutes and
      // 40 seconds, so 00:16:40. The fixed width makes the order of the texts the order of the
      // times.
      std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:%02dZ", i / 3600, (i / 60) % 60, i % 60);
      auto r = tx.exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, "
                       "created_at) VALUES (?, 'n', 't', 1, 1, 'done', 'p', ?)",
                       "f" + std::to_string(i), std::string(created));
      if (!r) return fail(r.error());
    }
    return ok();
  }));
  auto files = jsonOf(call(t, "GET", "/api/admin/files", {bearer}))["files"];
  ASSERT_EQ(files.size(), 1000u);
  EXPECT_EQ(files[0].value("id", ""), "f1000");
  // One row more than the limit exists, so exactly the oldest, f0, has to be missing.
  for (const auto& f : files) EXPECT_NE(f.value("id", ""), "f0");
  // The limit belongs to the list alone: the overview still counts all 1001 files.
  EXPECT_EQ(jsonOf(call(t, "GET", "/api/admin/overview", {bearer})).value("files", -1), 1001);
}

}  // namespace
}  // namespace lumbra
