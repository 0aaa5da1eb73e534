// The share page and the waiting page: rendering, and the rules of the page
// over real HTTP for the states a browser meets.
#include "server/sharing/file_share.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/download/file_password.h"
#include "tests/support/app_fixture.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::HttpResponse;
using test::TestApp;

// Sent by page() on each request. The route picks between share page and file bytes by this
// header, so a request without it would get the content instead of HTML.
const std::vector<std::pair<std::string, std::string>> kBrowser = {{"Accept", "text/html"}};

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// Puts hostile characters into values that land in different contexts of one page: element text, a
// quoted attribute, a link and a script string. Each context needs its own escaping, so the same
// quote is expected in a different form in each.
TEST(SharePage, RenderEscapesEveryValue) {
  initFileShareTemplates();
  auto page = renderFileSharePage({.Name = "a<b>&\"c'.txt",
                                   .Size = "1.0MB",
                                   .UploadedAt = "2026-12-15 06:00 UTC",
                                   .Extension = "TXT",
                                   .Status = "可下载",
                                   .DownloadURL = "http://h/d/x?download=1&\"",
                                   .ShareURL = "http://h/d/x\"",
                                   .ClientURL = {"lumbra://download?url=http%3A%2F%2Fh%2Fd%2Fx"}});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(has(*page, "<html lang=\"zh-CN\">"));
  EXPECT_TRUE(has(*page, "name=\"viewport\""));
  EXPECT_TRUE(has(*page, "<title>a&lt;b&gt;&amp;&quot;c&#39;.txt · Lumbra 文件分享</title>"));
  EXPECT_TRUE(has(*page, "<h1 title=\"a&lt;b&gt;&amp;&quot;c&#39;.txt\">a&lt;b&gt;&amp;&quot;c&#39;.txt</h1>"));
  EXPECT_TRUE(has(*page, "<li>文件大小 1.0MB</li><li>上传时间 2026-12-15 06:00 UTC</li>"));
  EXPECT_TRUE(has(*page, "<span class=\"ext\">TXT</span></div>"));
  // Within a link the quote is percent-encoded to %22, while the ampersand becomes an HTML entity.
  // The plain attribute checked below turns the same quote into &quot; instead.
  EXPECT_TRUE(has(*page, "href=\"http://h/d/x?download=1&amp;%22\""));
  // The custom scheme and the percent escapes must come through unchanged. Escaping them a second
  // time would turn %3A into %253A and break the address handed to the client.
  EXPECT_TRUE(has(*page, "href=\"lumbra://download?url=http%3A%2F%2Fh%2Fd%2Fx\""));
  EXPECT_TRUE(has(*page, "data-url=\"http://h/d/x&quot;\""));
  EXPECT_TRUE(has(*page, "var shareURL = \"http:\\u002f\\u002fh\\u002fd\\u002fx\\u0022\";"));
  EXPECT_TRUE(has(*page, "直接保存文件，无需安装程序。"));
  // No thumbnail is among the fields set above, so the image element has to be left out
  // altogether.
  EXPECT_FALSE(has(*page, "<img"));
  EXPECT_FALSE(has(*page, "a<b>"));
}

// The label is the upper-cased text after the last dot of the last path segment, if it has one to
// eight characters. So "x.abcdefgh" (eight) is kept, "x.abcdefghi" (nine) falls back to FILE, and
// the dot in "dir.v2/notes" is ignored because it belongs to the directory.
TEST(SharePage, ExtensionLabelAndUploadTime) {
  struct {
    const char* name;
    const char* label;
  } labels[] = {{"photo.jpg", "JPG"}, {"archive.tar.gz", "GZ"},   {"README", "FILE"},     {"trailing.", "FILE"},
                {"x.abcdefgh", "ABCDEFGH"}, {"x.abcdefghi", "FILE"}, {"dir.v2/notes", "FILE"}, {"a/b.Md", "MD"},
                {".bashrc", "BASHRC"}};
  for (const auto& c : labels) EXPECT_EQ(shareExtensionLabel(c.name), c.label) << c.name;
  // Times are converted to UTC and cut to the minute, not rounded: 06:07:59 stays 06:07. An offset
  // can move the date, as 01:30 at +08:00 is 17:30 the day before. Empty or unparsable input gives
  // a dash.
  struct {
    const char* in;
    const char* out;
  } times[] = {{"2026-12-15T06:07:59Z", "2026-12-15 06:07 UTC"},
               {"2026-12-15T01:30:00+08:00", "2026-12-14 17:30 UTC"},
               {"2026-01-02T03:04:05.999Z", "2026-01-02 03:04 UTC"},
               {"", "—"},
               {"yesterday", "—"}};
  for (const auto& c : times) EXPECT_EQ(displayUploadTime(c.in), c.out) << c.in;
}

// The last argument is a file count. Zero leaves the count off the meta line, and 3 puts it ahead
// of the size.
TEST(SharePage, WaitingPage) {
  auto single = renderPendingSharePage("big <file>.iso", "5.0GB", 0);
  ASSERT_TRUE(single);
  EXPECT_TRUE(has(*single, "<meta http-equiv=\"refresh\" content=\"5\">"));
  EXPECT_TRUE(has(*single, "<title>big &lt;file&gt;.iso · 正在上传 · Lumbra</title>"));
  EXPECT_TRUE(has(*single, "<p class=\"meta\">5.0GB</p>"));
  EXPECT_TRUE(has(*single, "<meta name=\"viewport\""));
  EXPECT_TRUE(has(*single, "发送方正在上传内容，暂时还不能下载。"));
  EXPECT_FALSE(has(*single, "个文件"));
  auto site = renderPendingSharePage("site", "12B", 3);
  ASSERT_TRUE(site);
  EXPECT_TRUE(has(*site, "<p class=\"meta\">3 个文件 · 12B</p>"));
}

// The defaults describe a finished, unprotected JPEG with no expiry and no download limit, so a
// test names just the fields that matter to it. Designated initializers must follow the
// declaration order, which matters when fields are added or moved.
struct Row {
  std::string status = "done";
  std::string name = "photo.jpg";
  // 3 << 20 is 3145728 bytes, which the page shows as "3.0MB", so units are powers of 1024.
  int64_t size = 3 << 20;
  // The size declared by the sender. Upload tests set size to 0 and expect the page to show this
  // value.
  int64_t expectedSize = 3 << 20;
  std::optional<std::string> expiresAt;
  std::optional<std::string> consumedAt;
  std::optional<int64_t> maxDownloads;
  int64_t downloadCount = 0;
  // Holds the output of hashFilePassword, not the plain password.
  std::optional<std::string> password;
  // Not a column of files: it makes add() insert a matching row into live_uploads.
  bool live = false;
  std::string contentType = "image/jpeg";
  bool burn = false;
  std::optional<std::string> encryption;
  std::string createdAt = "2026-12-15T06:07:08Z";
};

class SharePages : public ::testing::Test {
 protected:
  SharePages() = default;

  // Writes the row straight into the database and returns its new id. Nothing is stored under the
  // storage path, so these rows serve for testing pages, not for fetching content. The checks are
  // EXPECT because ASSERT macros can't be used in a function that returns a value.
  std::string add(const Row& row) {
    std::string id = newID(10);
    auto r = t_.app().db()->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
        "expires_at, burn_consumed_at, max_downloads, download_count, password_hash, burn_after_read, "
        "client_encryption) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, row.name, row.contentType, row.size, row.expectedSize, row.status, "objects/" + id, row.createdAt,
        row.expiresAt, row.consumedAt, row.maxDownloads, row.downloadCount, row.password, row.burn ? 1 : 0,
        row.encryption);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (row.live) {
      EXPECT_TRUE(t_.app().db()->exec("INSERT INTO live_uploads (file_id, checksum, part_size) VALUES (?, '', 1)", id));
    }
    return id;
  }

  // Lets the app build its own base address for a request to the test port, so expected links
  // follow the same rule as the rendered ones.
  std::string publicBase() {
    http::Request q;
    q.host = "127.0.0.1:" + std::to_string(t_.port());
    return t_.app().publicURL(q);
  }

  HttpResponse page(const std::string& id, const std::string& path = "/d/") {
    return test::httpGet(t_.url(path + id), kBrowser);
  }

  // GoogleTest builds a new fixture for each test, so rows added by one test aren't seen by
  // another.
  TestApp t_;
};

TEST_F(SharePages, PageOfAFinishedFile) {
  // The single allowed download is already used up (1 of 1), yet the page is still expected to
  // answer 200.
  const std::string id = add({.maxDownloads = 1, .downloadCount = 1});
  for (const char* path : {"/d/", "/i/"}) {
    auto r = page(id, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Retry-After"), "");
    EXPECT_TRUE(has(r.body, ">photo.jpg</h1>"));
    EXPECT_TRUE(has(r.body, "3.0MB"));
    EXPECT_TRUE(has(r.body, "上传时间 2026-12-15 06:07 UTC"));
    EXPECT_TRUE(has(r.body, "可下载"));
    // Every link points to /d/, whichever path was opened.
    const std::string share = publicBase() + "/d/" + id;
    EXPECT_TRUE(has(r.body, "href=\"" + share + "?download=1\""));
    EXPECT_TRUE(has(r.body, "data-url=\"" + share + "\""));
    // The share address is a query value inside another URL, so its colons and slashes must be
    // escaped (":" becomes "%3A").
    EXPECT_TRUE(has(r.body, "href=\"lumbra://download?url=" + html::queryEscape(share) + "\""));
    EXPECT_TRUE(has(r.body, "src=\"" + publicBase() + "/api/files/" + id + "/thumbnail\""));
  }
}

TEST_F(SharePages, ThumbnailOnlyWhereNothingIsKeptBack) {
  auto hash = hashFilePassword("pw");
  ASSERT_TRUE(hash);
  struct Case {
    const char* name;
    Row row;
    bool thumbnail;
    bool browserDownload;
  } cases[] = {
      {"image", Row{}, true, true},
      {"video", Row{.contentType = "video/mp4"}, true, true},
      {"document", Row{.contentType = "application/pdf"}, false, true},
      {"burn after reading", Row{.burn = true}, false, true},
      {"encrypted", Row{.encryption = "age-v1"}, false, false},
  };
  // The browser button and the notice about encryption exclude each other, while the client button
  // is present in each case.
  for (const auto& c : cases) {
    auto r = page(add(c.row));
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(has(r.body, "<img"), c.thumbnail) << c.name;
    EXPECT_EQ(has(r.body, "浏览器下载 ↓"), c.browserDownload) << c.name;
    EXPECT_EQ(has(r.body, "此文件已加密，请使用客户端解密下载。"), !c.browserDownload) << c.name;
    EXPECT_TRUE(has(r.body, "打开客户端 ↓")) << c.name;
  }
  // A password-protected image shows its page, once past the gate, without
  // a thumbnail.
  const std::string locked = add({.password = *hash});
  // Passing the gate takes two requests: posting the plain password as a form answers 303 with a
  // cookie, and that cookie then opens the page.
  auto form = test::http({.method = "POST",
                          .url = t_.url("/d/" + locked),
                          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                          .body = "password=pw",
                          .sendBody = true});
  ASSERT_EQ(form.status, 303);
  std::string cookie = form.header("Set-Cookie");
  // Keeps the name=value pair and drops the attributes after the first semicolon, since a Cookie
  // request header carries pairs alone.
  cookie = cookie.substr(0, cookie.find(';'));
  auto r = test::httpGet(t_.url("/d/" + locked), {{"Accept", "text/html"}, {"Cookie", cookie}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(has(r.body, "<img"));
  // An unreadable creation time doesn't fail the page; it shows the dash that displayUploadTime
  // returns.
  EXPECT_EQ(page(add({.createdAt = "not a time"})).body.find("上传时间 —") != std::string::npos, true);
}

TEST_F(SharePages, UploadsInProgress) {
  // With nothing stored yet, the page shows the declared 5 << 20 bytes as 5.0MB. Retry-After
  // matches the five-second refresh in the waiting page's markup.
  auto waiting = page(add({.status = "preparing", .size = 0, .expectedSize = 5 << 20}));
  EXPECT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.header("Retry-After"), "5");
  EXPECT_EQ(waiting.header("Cache-Control"), "private, no-store");
  EXPECT_TRUE(has(waiting.body, "正在上传"));
  EXPECT_TRUE(has(waiting.body, "5.0MB"));
  EXPECT_FALSE(has(waiting.body, "download=1"));

  // A live upload can be read while it runs: the share page at once, with
  // the size the sender declared.
  auto live = page(add({.status = "preparing", .size = 0, .expectedSize = 2 << 20, .live = true}));
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.header("Retry-After"), "");
  EXPECT_TRUE(has(live.body, "正在上传 · 客户端可边传边下载"));
  EXPECT_TRUE(has(live.body, "2.0MB"));
  EXPECT_TRUE(has(live.body, "download=1"));
}

TEST_F(SharePages, Refusals) {
  const std::string past = "2020-01-01T00:00:00Z";
  // A case without a row requests an id that was never added. Cancelled and expired statuses look
  // the same as a missing file (404), whereas a passed expiry time or a consumed file answers 410.
  // Expiry also wins over the waiting page for an unfinished upload.
  struct Case {
    const char* name;
    std::optional<Row> row;
    long status;
    std::string body;
  } cases[] = {
      {"missing", std::nullopt, 404, "404 page not found\n"},
      {"cancelled", Row{.status = "cancelled"}, 404, "404 page not found\n"},
      {"expired status", Row{.status = "expired"}, 404, "404 page not found\n"},
      {"past its expiry", Row{.expiresAt = past}, 410, "文件已过期或已失效\n"},
      {"uploading past its expiry", Row{.status = "preparing", .expiresAt = past}, 410, "文件已过期或已失效\n"},
      {"consumed", Row{.consumedAt = past}, 410, "文件已过期或已失效\n"},
  };
  for (const auto& c : cases) {
    auto r = page(c.row ? add(*c.row) : "nosuchfile");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
}

TEST_F(SharePages, GateComesFirst) {
  auto hash = hashFilePassword("letmein");
  ASSERT_TRUE(hash);
  // An unfinished upload would otherwise get the waiting page with status 200, so 401 for
  // "preparing" shows that the password is asked for first.
  for (const char* status : {"done", "preparing"}) {
    auto r = page(add({.status = status, .password = *hash}));
    EXPECT_EQ(r.status, 401) << status;
    EXPECT_TRUE(has(r.body, "此文件需要密码")) << status;
  }
  // When Accept lists both HTML and JSON, the gate answers with the JSON error code rather than
  // the password form.
  auto json = test::httpGet(t_.url("/d/" + add({.password = *hash})), {{"Accept", "text/html, application/json"}});
  EXPECT_EQ(json.status, 401);
  EXPECT_TRUE(has(json.body, "FILE_PASSWORD_REQUIRED"));
}

// The page is for people; every program keeps getting the bytes, and only
// a real download counts, books traffic or usage.
TEST(SharePageAndDownloads, PagesCountNothingAndClientsGetTheBytes) {
  auto t = test::newTransferApp();
  const std::string content = "the bytes of the shared file";
  auto prep = test::prepare(*t, {{"filename", "shared.bin"}, {"size", content.size()}}, test::ownerKey);
  ASSERT_EQ(prep.status, 200) << prep.body.dump();
  const std::string id = prep.body["id"];
  ASSERT_EQ(test::putData(*t, id, content).status, 200);
  ASSERT_EQ(test::complete(*t, {{"id", id}}, test::ownerKey).status, 200);
  // Binds the file id to the statement's one placeholder, so each query passed in must contain
  // exactly one.
  auto counted = [&](const char* sql) { return test::queryInt(*t, sql, id); };
  const char* downloads = "SELECT download_count FROM files WHERE id = ?";
  const char* traffic = "SELECT COUNT(*) FROM download_traffic WHERE file_id = ?";
  // Counts download events of the whole app, not of this file. The "? <> ''" condition is true for
  // any non-empty id and merely uses up the bound value.
  const char* usage = "SELECT COUNT(*) FROM account_usage_events WHERE kind = 'download' AND ? <> ''";
  const char* events = "SELECT COUNT(*) FROM share_events WHERE resource_id = ?";

  const std::string html = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  for (const char* path : {"/d/", "/i/"}) {
    for (int i = 0; i < 3; i++) {
      // The key gives each view a known identity, so usage would have someone to be booked under
      // if pages counted.
      auto r = test::httpGet(t->url(path + id), {{"Accept", html}, {"X-API-Key", test::ownerKey}});
      ASSERT_EQ(r.status, 200);
      ASSERT_TRUE(has(r.body, "<!doctype html>")) << path;
    }
  }
  EXPECT_EQ(counted(downloads), 0);
  EXPECT_EQ(counted(traffic), 0);
  EXPECT_EQ(counted(usage), 0);
  EXPECT_EQ(counted(events), 0);

  // Both ends of a byte range are inclusive: bytes=4-8 is five bytes, the word "bytes", hence
  // substr(4, 5).
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string body;
  } cases[] = {
      {"curl", "GET", "/d/" + id, {{"Accept", "*/*"}, {"User-Agent", "curl/7.88.1"}}, 200, content},
      {"wget", "GET", "/d/" + id, {{"Accept", "*/*"}, {"User-Agent", "Wget/1.21.3"}}, 200, content},
      {"no Accept", "GET", "/d/" + id, {}, 200, content},
      {"browser range", "GET", "/d/" + id, {{"Accept", html}, {"Range", "bytes=4-8"}}, 206, content.substr(4, 5)},
      {"browser ?download=1", "GET", "/d/" + id + "?download=1", {{"Accept", html}}, 200, content},
      {"browser ?play=1", "GET", "/i/" + id + "?play=1", {{"Accept", html}}, 200, content},
      {"browser on /raw", "GET", "/raw/" + id, {{"Accept", html}}, 200, content},
      {"browser HEAD", "HEAD", "/d/" + id, {{"Accept", html}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = test::http({.method = c.method, .url = t->url(c.path), .headers = c.headers});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // For HEAD the body is empty either way, so the content type is what tells the file from the
    // page.
    EXPECT_FALSE(has(r.header("Content-Type"), "text/html")) << c.name;
  }
  // A keyed download books usage under the key holder's identity.
  auto keyed = test::httpGet(t->url("/d/" + id), {{"X-API-Key", test::otherKey}});
  ASSERT_EQ(keyed.status, 200);
  EXPECT_EQ(test::queryIntReaching(*t, "SELECT COUNT(*) FROM account_usage_events WHERE identity = ?", "key:key2", 1),
            1);
  // Eight GET requests returned content, seven from the table and the keyed one. The lower bound
  // of 4 doesn't fix which of them are booked.
  EXPECT_GE(test::queryIntReaching(*t, traffic, id, 4), 4);
}

}  // namespace
}  // namespace lumbra
