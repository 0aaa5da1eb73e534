// The share page and the waiting page: rendering, and the rules of the page
// over real HTTP for the states a browser meets.
#include "server/file_share.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/app.h"
#include "server/db.h"
#include "server/file_password.h"
#include "server/helpers.h"
#include "tests/support/app_fixture.h"

namespace lumbra {
namespace {

using test::HttpResponse;
using test::TestApp;

// An Accept header that names HTML, as a browser sends. page() passes it with each request; the
// last request of GateComesFirst sends its own list instead.
const std::vector<std::pair<std::string, std::string>> kBrowser = {{"Accept", "text/html"}};

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// The name holds all five characters that need escaping in HTML, and the download link adds an
// ampersand and a quote inside an attribute. The last check looks for the raw "a<b>" anywhere in
// the page, so one missed place fails the test even when the title and the heading are right.
TEST(SharePage, RenderEscapesEveryValue) {
  initFileShareTemplates();
  auto page = renderFileSharePage({.Name = "a<b>&\"c'.txt",
                                   .Size = "1.0MB",
                                   .Status = "可下载",
                                   .DownloadURL = "http://h/d/x?download=1&\"",
                                   .ShareURL = "http://h/d/x"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(has(*page, "<html lang=\"zh-CN\">"));
  EXPECT_TRUE(has(*page, "name=\"viewport\""));
  EXPECT_TRUE(has(*page, "<title>a&lt;b&gt;&amp;&quot;c&apos;.txt · Lumbra 文件分享</title>"));
  EXPECT_TRUE(has(*page, "<h1>a&lt;b&gt;&amp;&quot;c&apos;.txt</h1>"));
  EXPECT_TRUE(has(*page, "文件大小 1.0MB"));
  EXPECT_TRUE(has(*page, "可下载"));
  EXPECT_TRUE(has(*page, "href=\"http://h/d/x?download=1&amp;&quot;\""));
  EXPECT_FALSE(has(*page, "a<b>"));
}

// A file count of 0 leaves the count out and shows the size alone; with 3 the count stands before
// the size.
TEST(SharePage, WaitingPage) {
  auto single = renderPendingSharePage("big <file>.iso", "5.0GB", 0);
  ASSERT_TRUE(single);
  EXPECT_TRUE(has(*single, "<meta http-equiv=\"refresh\" content=\"5\">"));
  EXPECT_TRUE(has(*single, "<title>big &lt;file&gt;.iso · 正在上传 · Lumbra</title>"));
  EXPECT_TRUE(has(*single, "<p class=\"meta\">5.0GB</p>"));
  EXPECT_TRUE(has(*single, "发送方正在上传内容，暂时还不能下载。"));
  EXPECT_FALSE(has(*single, "个文件"));
  auto site = renderPendingSharePage("site", "12B", 3);
  ASSERT_TRUE(site);
  EXPECT_TRUE(has(*site, "<p class=\"meta\">3 个文件 · 12B</p>"));
}

// The defaults describe a finished file of 3 MiB with no expiry, limit or password, so a test
// names only the fields it changes. Designated initialisers must keep the order of the fields
// here.
struct Row {
  std::string status = "done";
  std::string name = "photo.jpg";
  int64_t size = 3 << 20;
  // The size the sender declared. For a file still being uploaded the tests set size to 0, so the
  // size on the page can only come from this field.
  int64_t expectedSize = 3 << 20;
  std::optional<std::string> expiresAt;
  std::optional<std::string> consumedAt;
  std::optional<int64_t> maxDownloads;
  int64_t downloadCount = 0;
  std::optional<std::string> password;
  bool live = false;
};

class SharePages : public ::testing::Test {
 protected:
  SharePages() = default;

  // Writes the row straight into the database, so a test can have a state without going through an
  // upload. Only rows are made here, no stored object, which is enough for the pages but not for a
  // download.
  std::string add(const Row& row) {
    std::string id = newID(10);
    auto r = t_.app().db->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
        "expires_at, burn_consumed_at, max_downloads, download_count, password_hash) "
        "VALUES (?, ?, 'image/jpeg', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, row.name, row.size, row.expectedSize, row.status, "objects/" + id, isoNow(), row.expiresAt,
        row.consumedAt, row.maxDownloads, row.downloadCount, row.password);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (row.live) {
      EXPECT_TRUE(t_.app().db->exec("INSERT INTO live_uploads (file_id, checksum, part_size) VALUES (?, '', 1)", id));
    }
    return id;
  }

  // The port is known only at run time, so the expected link is built by asking the app for its
  // public URL with the host the test's client uses.
  std::string publicBase() {
    http::Request q;
    q.host = "127.0.0.1:" + std::to_string(t_.port());
    return t_.app().publicURL(q);
  }

  HttpResponse page(const std::string& id, const std::string& path = "/d/") {
    return test::httpGet(t_.url(path + id), kBrowser);
  }

  TestApp t_;
};

TEST_F(SharePages, PageOfAFinishedFile) {
  // The download limit is already used up (1 of 1), yet the page must still open and offer its
  // link: looking at the page is not refused for a spent limit.
  const std::string id = add({.maxDownloads = 1, .downloadCount = 1});
  for (const char* path : {"/d/", "/i/"}) {
    auto r = page(id, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Retry-After"), "");
    EXPECT_TRUE(has(r.body, "<h1>photo.jpg</h1>"));
    EXPECT_TRUE(has(r.body, "3.0MB"));
    EXPECT_TRUE(has(r.body, "可下载"));
    EXPECT_TRUE(has(r.body, "href=\"" + publicBase() + "/d/" + id + "?download=1\""));
  }
}

TEST_F(SharePages, UploadsInProgress) {
  auto waiting = page(add({.status = "preparing", .size = 0, .expectedSize = 5 << 20}));
  EXPECT_EQ(waiting.status, 200);
  // The same five seconds as the refresh tag that WaitingPage checks, here for clients that read
  // headers.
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

// A missing row and the statuses "cancelled" and "expired" answer 404, while a past expires_at or
// burn_consumed_at answers 410. All come as plain text, although the request asks for HTML.
TEST_F(SharePages, Refusals) {
  const std::string past = "2020-01-01T00:00:00Z";
  struct Case {
    const char* name;
    // No row means that nothing is inserted and an unknown id is requested.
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

// The password is asked for before the state of the file matters: without one, "preparing" would
// give the waiting page with status 200.
TEST_F(SharePages, GateComesFirst) {
  auto hash = hashFilePassword("letmein");
  ASSERT_TRUE(hash);
  for (const char* status : {"done", "preparing"}) {
    auto r = page(add({.status = status, .password = *hash}));
    EXPECT_EQ(r.status, 401) << status;
    EXPECT_TRUE(has(r.body, "此文件需要密码")) << status;
  }
  // HTML stands first in this Accept header, but naming JSON at all is enough to get the JSON
  // refusal.
  auto json = test::httpGet(t_.url("/d/" + add({.password = *hash})), {{"Accept", "text/html, application/json"}});
  EXPECT_EQ(json.status, 401);
  EXPECT_TRUE(has(json.body, "FILE_PASSWORD_REQUIRED"));
}

}  // namespace
}  // namespace lumbra
