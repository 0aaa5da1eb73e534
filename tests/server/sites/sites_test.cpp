// Static sites over the real HTTP server: publishing through the ordinary
// upload road, the prepare limits and completion checks, the replay,
// serving by path and by the site's own host name, directory pages, the
// manifest, the waiting page, expiry and the protection of bound files.
#include "server/sites/sites.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/cleanup/cleanup.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/sites/site_directory.h"
#include "tests/support/app_fixture.h"
#include "tests/support/sites.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::HttpResponse;
using test::SiteFile;
using test::TestApp;

// The server gets this value as LUMBRA_ADMIN_TOKEN and the requests send it as a Bearer token, so
// both sides have to use the one constant.
const std::string adminToken = "sites-admin-token-0123456789abcdef";

// A folder three levels deep with an entry file, and one without.
const std::vector<SiteFile> withEntry = {
    {"index.html", "<!doctype html><h1>home</h1>", "text/html"},
    {"css/site.css", "body{color:#123}", ""},
    {"docs/readme.txt", "read me first\n", ""},
    {"docs/guide/intro.html", "<p>intro</p>", ""},
    {"docs/guide/img/logo.png", test::patternBytes(70000, 3), "image/png"},
};
// The names are chosen for the checks below. The space and the Chinese characters need escaping in
// links, and a2/ shares its first letter with a/, so a folder filter that compares "a" without the
// slash would wrongly list other.txt.
const std::vector<SiteFile> withoutEntry = {
    {"top.txt", "top level", ""},
    {"a/report 2.pdf", test::patternBytes(3000, 4), "application/pdf"},
    {"a/b/c/数据.csv", "x,y\n1,2\n", "text/csv"},
    {"a2/other.txt", "not under a", ""},
};

// Redirects come back to the caller as they are, which is what lets the tests below check a 301
// and its Location.
HttpResponse get(TestApp& t, const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return test::http({.method = "GET", .url = t.url(path), .headers = std::move(headers)});
}

// The policy of every site file.
const std::string sandbox =
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-modals allow-downloads";

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Paths are resolved segment by segment. For a/./b/../c.txt the "." is dropped, ".." removes b,
// and a/c.txt remains. A ".." with nothing left to remove is refused, as in x/../../y, and so is a
// path that resolves to nothing, as in a/.. or "/". Backslashes count as slashes before this, so
// ..\x is refused like ../x.
TEST(SitePath, NormalizeSitePath) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"a/./b/../c.txt", "a/c.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"  /start.html \t", "start.html"},
      {"a//b///c/", "a/b/c"},
      {"docs/", "docs"},
      {"x/../y", "y"},
      {"数据/报告 1.pdf", "数据/报告 1.pdf"},
      {"../x", ""},
      {"..\\x", ""},
      {"x/../../y", ""},
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto [path, ok] = normalizeSitePath(c.in);
    // An empty expected path stands for a refusal, so a refused input must also give back an empty
    // path and not a half-resolved one.
    EXPECT_EQ(ok, !c.out.empty()) << "[" << c.in << "]";
    EXPECT_EQ(path, c.out) << "[" << c.in << "]";
  }
}

// The limits are tested in pairs, the largest accepted value beside the first refused one.
// Accepted cases create real sites in the shared database, and the row counts at the end depend on
// how many of them there are.
TEST(SitePublishing, PrepareLimitsAndTheirTexts) {
  auto t = test::newTransferApp();
  auto files = [](int n, int64_t size) {
    json::Value list = json::Value::array();
    // The index makes the paths distinct; otherwise the duplicate check would refuse the list and
    // the file limit would not be reached.
    for (int i = 0; i < n; i++) list.push_back({{"path", "f" + std::to_string(i) + ".txt"}, {"size", size}});
    return list;
  };
  const int64_t GiB = int64_t{1} << 30;
  // 2^40 is 1099511627776, the byte count in the keyed refusal text. In the wrapping case a plain
  // 64-bit sum of two INT64_MAX values and 3 would come round to 1 and pass. The expected
  // 8388608.0TB is 2^63 / 2^40 = 2^23, so the total has to stop at the largest value instead.
  const int64_t TiB = int64_t{1} << 40;
  struct Case {
    const char* name;
    json::Value body;
    // A null key sends the request anonymously, which selects the 1 GiB limit; test::ownerKey
    // selects the 1 TiB one.
    const char* key;
    long status;
    std::string message;
  } cases[] = {
      {"no files", {{"siteName", "x"}, {"files", json::Value::array()}}, nullptr, 400,
       "目录中没有可上传的文件，请选择包含文件的目录。"},
      {"300 files", {{"files", files(300, 1)}}, nullptr, 200, ""},
      {"301 files", {{"files", files(301, 1)}}, nullptr, 400,
       "目录文件数量超出限制：当前 301 个文件，服务器最多允许 300 个文件。请拆分目录后重试。"},
      {"invalid path", {{"files", {{{"path", "../x"}, {"size", 1}}}}}, nullptr, 400, "目录中的文件路径无效：../x"},
      {"empty path", {{"files", {{{"path", ""}, {"size", 1}}}}}, nullptr, 400, "目录中的文件路径无效："},
      {"empty file", {{"files", {{{"path", "./a/b.txt"}, {"size", 0}}}}}, nullptr, 400,
       "目录中存在空文件或文件大小无效：a/b.txt"},
      {"duplicate", {{"files", {{{"path", "a\\b.txt"}, {"size", 1}}, {{"path", "a/b.txt"}, {"size", 1}}}}}, nullptr,
       400, "目录中存在重复的文件路径：a/b.txt"},
      {"anonymous 1 GiB", {{"files", {{{"path", "big.bin"}, {"size", GiB}}}}}, nullptr, 200, ""},
      {"anonymous 1 GiB + 1",
       {{"files", {{{"path", "big.bin"}, {"size", GiB - 1}}, {{"path", "b.bin"}, {"size", 2}}}}},
       nullptr, 400,
       "目录总大小超出限制：当前 1.0GB，最多允许 1.0GB（1073741824 字节）。注册/登录后可上传更大的文件和目录，"
       "目录总大小最多 1.0TB。请点击“登录”或输入“注册”。"},
      {"keyed 1 TiB", {{"files", {{{"path", "big.bin"}, {"size", TiB}}}}}, test::ownerKey, 200, ""},
      {"keyed 1 TiB + 1", {{"files", {{{"path", "big.bin"}, {"size", TiB + 1}}}}}, test::ownerKey, 400,
       "目录总大小超出限制：当前 1.0TB，最多允许 1.0TB（1099511627776 字节）。请拆分目录后重试。"},
      // Sizes that would wrap a 64-bit total around still count as too large.
      {"wrapping total",
       {{"files",
         {{{"path", "a"}, {"size", INT64_MAX}}, {{"path", "b"}, {"size", INT64_MAX}}, {{"path", "c"}, {"size", 3}}}}},
       test::ownerKey, 400,
       "目录总大小超出限制：当前 8388608.0TB，最多允许 1.0TB（1099511627776 字节）。请拆分目录后重试。"},
      {"missing entry", {{"entryPath", "/nope.html"}, {"files", {{{"path", "a.html"}, {"size", 1}}}}}, nullptr, 400,
       "目录入口文件不存在：/nope.html"},
      {"expiry in the past",
       {{"expiresAt", "2000-01-01T00:00:00Z"}, {"files", {{{"path", "a.html"}, {"size", 1}}}}},
       nullptr, 400, "expiresAt must be set to a future time"},
      {"unknown key", {{"files", {{{"path", "a.html"}, {"size", 1}}}}}, "no-such-key", 401, "Invalid API key"},
  };
  for (const auto& c : cases) {
    Answer a = test::postJSON(*t, "/api/site/prepare", c.body, c.key);
    // The body is printed on a mismatch because an unexpected refusal explains itself there.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    if (c.status != 200) {
      EXPECT_EQ(a.body.value("error", ""), c.message) << c.name;
    } else {
      EXPECT_TRUE(a.body.value("success", false)) << c.name;
    }
  }
  // Refusals leave nothing behind: only the three accepted sites exist.
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM sites WHERE id <> ?", ""), 3);
  // 300 rows come from the largest accepted folder and one from each of the two single-file sites.
  // A refused request that had already written part of its manifest would raise the number.
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM site_manifest WHERE site_id <> ?", ""), 302);

  // The body here is a JSON string, so it has no fields to read and has to be refused before files
  // are looked for.
  Answer bad = test::postJSON(*t, "/api/site/prepare", json::Value("not an object"));
  EXPECT_EQ(bad.status, 400);
}

// The cases cover how the entry file and the site name are chosen. An index.html becomes the entry
// when it lies at the root but not in a sub-folder, and a given entryPath wins over a root
// index.html. The name is trimmed, a blank one becomes "site", and a long one is cut at 100 bytes.
TEST(SitePublishing, PrepareAnswerEntryAndName) {
  auto t = test::newTransferApp();
  // No site domain is set in this test, so the links must be built on the configured base URL.
  const std::string base = t->app().config().BaseURL;
  struct Case {
    const char* name;
    json::Value body;
    // The two entry values differ for an automatically found index.html: entryPath names it, while
    // entryUrl stops at the site root.
    std::string entry, siteName, entrySuffix;
  } cases[] = {
      {"index at the root", {{"siteName", " docs "}, {"files", {{{"path", "index.html"}, {"size", 3}}}}}, "index.html",
       "docs", ""},
      {"index only in a sub-folder",
       {{"siteName", "   "}, {"files", {{{"path", "sub/index.html"}, {"size", 3}}}}},
       "", "site", ""},
      {"given entry",
       {{"siteName", std::string(150, 'n')},
        {"entryPath", "/start.html"},
        {"files", {{{"path", "start.html"}, {"size", 3}}, {{"path", "index.html"}, {"size", 3}}}}},
       "start.html", std::string(100, 'n'), "start.html"},
      // A cut at 100 bytes never splits a character (这 is three bytes).
      {"name of many characters",
       {{"siteName", [] {
          std::string s;
          // 40 characters of three bytes make 120 bytes, which is over the limit of 100.
          for (int i = 0; i < 40; i++) s += "这";
          return s;
        }()},
        {"files", {{{"path", "a.txt"}, {"size", 3}, {"contentType", ""}}}}},
       "", [] {
         std::string s;
         // 33 characters take 99 bytes. The 34th would end at byte 102, so it is dropped whole and
         // the result stays one byte under the limit.
         for (int i = 0; i < 33; i++) s += "这";
         return s;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    Answer a = test::postJSON(*t, "/api/site/prepare", c.body);
    // A fatal check, because the lines below read fields that a refusal does not carry.
    ASSERT_EQ(a.status, 200) << c.name << a.raw.body;
    const std::string id = a.body["siteId"];
    // The prefix st_ and ten more characters make 13.
    EXPECT_TRUE(id.starts_with("st_") && id.size() == 13) << id;
    EXPECT_EQ(a.body["siteToken"].get<std::string>().size(), 32u);
    EXPECT_EQ(a.body["subdomain"], "st-" + id.substr(3));
    // Without a site domain the host name is the base URL's own, here cut out after the three
    // characters of "://".
    EXPECT_EQ(a.body["siteHostname"], base.substr(base.find("://") + 3));
    EXPECT_EQ(a.body["siteName"], c.siteName) << c.name;
    EXPECT_EQ(a.body["entryPath"], c.entry) << c.name;
    EXPECT_EQ(a.body["pathRoot"], "");
    EXPECT_EQ(a.body["siteUrl"], base + "/sites/" + id + "/");
    EXPECT_EQ(a.body["entryUrl"], base + "/sites/" + id + "/" + c.entrySuffix) << c.name;
    EXPECT_EQ(a.body["uploadStrategy"], "reuse-file-upload-api");
    EXPECT_EQ(a.body["updateMode"], false);
    EXPECT_TRUE(a.body["releaseId"].get<std::string>().starts_with("rel_"));
    EXPECT_EQ(a.body["versionNo"], 1);
    EXPECT_TRUE(a.body["expiresAt"].is_string());
    EXPECT_EQ(test::queryText(*t, "SELECT status FROM sites WHERE id = ?", id), "preparing");
    // The token itself appears in the answer and the table keeps its hash, so completion has to
    // hash what it is sent before comparing.
    EXPECT_EQ(test::queryText(*t, "SELECT token_hash FROM sites WHERE id = ?", id),
              hashString(a.body["siteToken"].get<std::string>()));
  }
  // Declared types are kept; a missing one comes from the path.
  Answer typed = test::postJSON(
      *t, "/api/site/prepare",
      {{"files", {{{"path", "a.css"}, {"size", 1}}, {{"path", "b.bin"}, {"size", 1}, {"contentType", "x/y"}}}}});
  ASSERT_EQ(typed.status, 200);
  // Sorting by relative_path fixes the row order that the indexes below rely on: a.css first,
  // b.bin second.
  auto types = t->app().db()->query("SELECT relative_path, content_type FROM site_manifest WHERE site_id = ? ORDER BY 1",
                                  typed.body["siteId"].get<std::string>());
  ASSERT_TRUE(types && types->size() == 2);
  // The comparison takes just the beginning, which leaves room for a charset parameter after the
  // type.
  EXPECT_TRUE((*types)[0].text(1).starts_with("text/css")) << (*types)[0].text(1);
  EXPECT_EQ((*types)[1].text(1), "x/y");
}

// The domain is configured with a leading dot, which has to be dropped before the label is joined
// on. Otherwise the host would contain two dots in a row. With a domain set, the links move to the
// site's own https host and no longer contain /sites/.
TEST(SitePublishing, SiteLinksWithASiteDomain) {
  auto t = test::newTransferApp({{"LUMBRA_SITE_DOMAIN", ".sites.example.test"}});
  Answer a = test::postJSON(*t, "/api/site/prepare",
                            {{"entryPath", "docs/start.html"}, {"files", {{{"path", "docs/start.html"}, {"size", 2}}}}});
  ASSERT_EQ(a.status, 200) << a.raw.body;
  const std::string label = "st-" + a.body["siteId"].get<std::string>().substr(3);
  EXPECT_EQ(a.body["subdomain"], label);
  EXPECT_EQ(a.body["siteHostname"], label + ".sites.example.test");
  EXPECT_EQ(a.body["siteUrl"], "https://" + label + ".sites.example.test/");
  // An entry given by the publisher is spelled out in entryUrl, in contrast to an automatically
  // found index.html.
  EXPECT_EQ(a.body["entryUrl"], "https://" + label + ".sites.example.test/docs/start.html");
}

// A site of two files of the owner, prepared and waiting for completion.
struct PendingSite {
  // Completion needs both: the ID selects the site and the token proves that the caller prepared
  // it.
  std::string id, token;
  std::string a, b;  // the finished files of a.txt and b.txt
  std::string aToken, bToken;  // their upload tokens
};

// Prepares the manifest first and then uploads the two files separately, so nothing links them
// until completion. The contents have exactly the declared 3 and 5 bytes, which the size check at
// completion needs. The second upload is named b.txt although the manifest says dir/b.txt: the
// place in the site comes from relativePath, not from the upload's name. A null key makes both the
// site and its files anonymous.
PendingSite pendingSite(TestApp& t, const char* key) {
  PendingSite s;
  Answer p = test::postJSON(t, "/api/site/prepare",
                            {{"siteName", "pair"},
                             {"files", {{{"path", "a.txt"}, {"size", 3}}, {{"path", "dir/b.txt"}, {"size", 5}}}}},
                            key);
  // ASSERT_ macros return without a value and cannot be used in this function. After a failed
  // prepare the lookups below therefore fall back to empty strings.
  EXPECT_EQ(p.status, 200) << p.raw.body;
  s.id = p.body.value("siteId", "");
  s.token = p.body.value("siteToken", "");
  test::SiteUpload a = test::uploadSiteFile(t, "a.txt", "aaa", key);
  test::SiteUpload b = test::uploadSiteFile(t, "b.txt", "bbbbb", key);
  s.a = a.id;
  s.b = b.id;
  s.aToken = a.token;
  s.bToken = b.token;
  return s;
}

// An empty token argument means the site's own token, so this helper cannot send an empty one.
Answer completeWith(TestApp& t, const PendingSite& s, const json::Value& files, const std::string& token = "") {
  return test::postJSON(t, "/api/site/complete",
                        {{"siteId", s.id}, {"siteToken", token.empty() ? s.token : token}, {"files", files}});
}

// All the refusals run against one site, which must come through them unchanged and then complete.
// Each prepared file below is wrong in a single respect, so the expected message shows which check
// caught it.
TEST(SitePublishing, CompletionChecksBindNothingUntilCorrected) {
  auto t = test::newTransferApp();
  PendingSite s = pendingSite(*t, test::ownerKey);
  const std::string foreign = test::uploadFile(*t, "b.txt", "bbbbb", test::otherKey);
  const std::string anonymous = test::uploadFile(*t, "b.txt", "bbbbb", nullptr);
  // Four bytes where the manifest declares five; the owner and the finished state are right.
  const std::string wrongSize = test::uploadFile(*t, "b.txt", "bbbb", test::ownerKey);
  const std::string locked = test::uploadFile(*t, "b.txt", "bbbbb", test::ownerKey);
  // Written straight to the table, since the value need not be a real hash: completion is refused
  // because the file has a password, and nobody unlocks it here.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET password_hash = 'x' WHERE id = ?", locked));
  const std::string queued = test::uploadFile(*t, "b.txt", "bbbbb", test::ownerKey);
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET queue_id = 'q_1' WHERE id = ?", queued));
  // Only the upload's prepare step is done and no bytes are sent, so the file has an ID but is not
  // finished.
  Answer unfinished = test::prepare(*t, {{"filename", "b.txt"}, {"size", 5}}, test::ownerKey);
  ASSERT_EQ(unfinished.status, 200);

  // The first entry keeps the valid file a in all the cases built with this, so a refusal comes
  // from the paths or from the second file.
  auto pair = [&](const std::string& pathA, const std::string& pathB, const std::string& fileB) {
    return json::Value{{{"relativePath", pathA}, {"fileId", s.a}}, {{"relativePath", pathB}, {"fileId", fileB}}};
  };
  struct Case {
    const char* name;
    // The first three cases leave out the files list: a bad site ID or an unknown site has to be
    // reported before the entries matter.
    json::Value body;
    long status;
    std::string message;
  } cases[] = {
      {"short site id", {{"siteId", "st"}, {"siteToken", s.token}}, 400, "Invalid site ID"},
      {"foreign site id", {{"siteId", "xx_abc"}, {"siteToken", s.token}}, 400, "Invalid site ID"},
      {"unknown site", {{"siteId", "st_nothere00"}, {"siteToken", s.token}}, 404, "Site upload session not found"},
      {"wrong token", {{"siteId", s.id}, {"siteToken", "x" + s.token}, {"files", pair("a.txt", "dir/b.txt", s.b)}},
       403, "Invalid site completion token"},
      {"too few entries", {{"siteId", s.id}, {"siteToken", s.token}, {"files", {{{"relativePath", "a.txt"}, {"fileId", s.a}}}}},
       409, "Site file count does not match the prepare phase"},
      {"same path twice", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "./a.txt", s.b)}}, 400,
       "Invalid relativePath"},
      {"invalid path", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "../b.txt", s.b)}}, 400,
       "Invalid relativePath"},
      {"not in the manifest", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "b.txt", s.b)}}, 409,
       "File is not present in the prepare manifest: b.txt"},
      {"another owner's file", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "dir/b.txt", foreign)}},
       409, "File has not finished uploading: dir/b.txt"},
      {"an anonymous file", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "dir/b.txt", anonymous)}},
       409, "File has not finished uploading: dir/b.txt"},
      {"unfinished file",
       {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "dir/b.txt", unfinished.body["id"])}}, 409,
       "File has not finished uploading: dir/b.txt"},
      {"missing file", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "dir/b.txt", "nosuchfile")}},
       409, "File has not finished uploading: dir/b.txt"},
      {"password file", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "dir\\b.txt", locked)}}, 400,
       "Private queue or password-protected files cannot become public site assets"},
      {"queued file", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "dir/b.txt", queued)}}, 400,
       "Private queue or password-protected files cannot become public site assets"},
      {"size differs", {{"siteId", s.id}, {"siteToken", s.token}, {"files", pair("a.txt", "dir/b.txt", wrongSize)}},
       409, "File size does not match manifest: dir/b.txt"},
  };
  for (const auto& c : cases) {
    Answer a = test::postJSON(*t, "/api/site/complete", c.body);
    // In the case "same path twice" the second path is ./a.txt, which normalises to a.txt. The
    // duplicate is therefore found on normalised paths, not on the text that was sent.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    EXPECT_EQ(a.body.value("error", ""), c.message) << c.name;
    // Many of the lists begin with a valid entry. A count of zero shows that it was not bound
    // before the second entry was refused.
    EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM site_files WHERE site_id = ?", s.id), 0) << c.name;
    EXPECT_EQ(test::queryText(*t, "SELECT status FROM sites WHERE id = ?", s.id), "preparing") << c.name;
  }

  // Corrected, the same site completes; in a different order and with
  // paths that normalise to the manifest's.
  Answer done = completeWith(*t, s, {{{"relativePath", "/dir\\b.txt"}, {"fileId", s.b}}, {{"relativePath", "a.txt"}, {"fileId", s.a}}});
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.body["siteId"], s.id);
  // The first completion leaves this field out altogether instead of sending false, so a client
  // has to test for its presence.
  EXPECT_EQ(done.body.contains("idempotentReplay"), false);
  EXPECT_TRUE(done.body["releaseId"].get<std::string>().starts_with("rel_"));
  EXPECT_EQ(done.body["fileCount"], 2);
  // 3 bytes of a.txt and 5 of dir/b.txt.
  EXPECT_EQ(done.body["totalSize"], 8);
  EXPECT_EQ(done.body["publishOrigin"], t->app().config().BaseURL);
  EXPECT_EQ(done.body["entryPath"], "");
  EXPECT_EQ(done.body["siteName"], "pair");
  EXPECT_EQ(test::queryText(*t, "SELECT status FROM sites WHERE id = ?", s.id), "active");
  // The entry was sent as /dir\b.txt; the stored row carries the normalised path, by which the
  // file is later served.
  EXPECT_EQ(test::queryText(*t, "SELECT file_id FROM site_files WHERE site_id = ? AND relative_path = 'dir/b.txt'", s.id),
            s.b);
  // Kept for the replay below, which must not move the completion time.
  const std::string completedAt = test::queryText(*t, "SELECT completed_at FROM sites WHERE id = ?", s.id);

  // Replay: the entries are not even looked at, nothing changes.
  Answer again = completeWith(*t, s, json::Value::array());
  // A list of the wrong length got 409 while the site was preparing, so success with an empty one
  // shows that an active site answers from its stored state.
  ASSERT_EQ(again.status, 200) << again.raw.body;
  EXPECT_EQ(again.body["idempotentReplay"], true);
  EXPECT_EQ(again.body["siteUrl"], done.body["siteUrl"]);
  EXPECT_EQ(again.body["entryUrl"], done.body["entryUrl"]);
  EXPECT_EQ(again.body["fileCount"], 2);
  // A replay makes no release, so the answer names none.
  EXPECT_FALSE(again.body.contains("releaseId"));
  EXPECT_EQ(test::queryText(*t, "SELECT completed_at FROM sites WHERE id = ?", s.id), completedAt);
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM site_files WHERE site_id = ?", s.id), 2);
  // Once active, a wrong token is still refused.
  EXPECT_EQ(completeWith(*t, s, json::Value::array(), "wrong").status, 403);
}

// The subscriber is told once the site has really been completed. A refused attempt comes first to
// show that it records no event, and then the same site succeeds.
TEST(SitePublishing, AnonymousSitesTakeAnonymousFilesAndTellTheSubscriber) {
  auto t = test::newTransferApp();
  PendingSite s = pendingSite(*t, nullptr);
  const std::string keyed = test::uploadFile(*t, "b.txt", "bbbbb", test::ownerKey);
  // The subscription is stored under the site's ID, not a file's, because the event looked up
  // below is the site's as well.
  ASSERT_TRUE(t->app().db()->exec(
      "INSERT INTO share_subscriptions (resource_id, owner_id, email, on_upload, on_download) VALUES (?, 'k', "
      "'owner@example.test', 1, 0)",
      s.id));
  // The first entry is valid and carries its upload token; the refusal comes from the second file,
  // which was uploaded with a key and so does not belong to an anonymous publisher.
  Answer refused = completeWith(*t, s, {{{"relativePath", "a.txt"}, {"fileId", s.a}, {"uploadToken", s.aToken}},
                                        {{"relativePath", "dir/b.txt"}, {"fileId", keyed}}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM share_events WHERE resource_id = ?", s.id), 0);
  Answer ok = completeWith(*t, s, {{{"relativePath", "a.txt"}, {"fileId", s.a}, {"uploadToken", s.aToken}},
                                   {{"relativePath", "dir/b.txt"}, {"fileId", s.b}, {"uploadToken", s.bToken}}});
  ASSERT_EQ(ok.status, 200) << ok.raw.body;
  // The publisher named no expiry, yet an anonymous site gets one.
  EXPECT_TRUE(ok.body["expiresAt"].is_string());
  EXPECT_EQ(test::queryText(*t, "SELECT event FROM share_events WHERE resource_id = ?", s.id), "upload-completed");
}

// A publisher who holds only the link of someone else's upload cannot put
// that file into its site: not an anonymous publisher, whatever token it
// shows, and not the holder of another key. Nothing is bound, and the
// stranger's file keeps its own limits.
TEST(SitePublishing, StrangersFilesAreRefused) {
  auto t = test::newTransferApp();
  // One site of each kind is needed because ownership is proved differently: by the upload token
  // of each file for an anonymous site, by the key for the other.
  PendingSite anon = pendingSite(*t, nullptr);
  PendingSite keyed = pendingSite(*t, test::ownerKey);
  // A burn-after-read file shows any unwanted use, since a single download would consume it.
  const std::string burning =
      test::finishedUpload(*t, "b.txt", "bbbbb", nullptr, json::Value{{"burnAfterRead", true}});
  const test::SiteUpload anonymous = test::uploadSiteFile(*t, "b.txt", "bbbbb", nullptr);
  const std::string foreign = test::uploadFile(*t, "b.txt", "bbbbb", test::otherKey);
  // A missing, a wrong and a made-up token get the same text, so the answer does not tell them
  // apart.
  const std::string anonymousRefusal = "Anonymous site files need the uploadToken of their own upload: dir/b.txt";

  // The first entry is valid and carries its token for both kinds of site. The keyed site
  // completes with it further down, so an extra token does no harm there.
  auto entries = [](const PendingSite& s, json::Value second) {
    return json::Value{{{"relativePath", "a.txt"}, {"fileId", s.a}, {"uploadToken", s.aToken}}, std::move(second)};
  };
  struct Case {
    const char* name;
    // A reference, so the table depends on anon and keyed staying alive and unmoved while the loop
    // runs.
    const PendingSite& site;
    json::Value second;  // the entry of dir/b.txt
    long status;
    std::string message;
  } cases[] = {
      {"another's burn-after-read file, no token", anon, {{"relativePath", "dir/b.txt"}, {"fileId", burning}}, 403,
       anonymousRefusal},
      {"another's file with the publisher's own token", anon,
       {{"relativePath", "dir/b.txt"}, {"fileId", burning}, {"uploadToken", anon.bToken}}, 403, anonymousRefusal},
      {"another's file with a made-up token", anon,
       {{"relativePath", "dir/b.txt"}, {"fileId", burning}, {"uploadToken", "x" + anon.bToken}}, 403,
       anonymousRefusal},
      {"the publisher's own file without its token", anon, {{"relativePath", "dir/b.txt"}, {"fileId", anon.b}}, 403,
       anonymousRefusal},
      {"another key's file", keyed, {{"relativePath", "dir/b.txt"}, {"fileId", foreign}}, 409,
       "File has not finished uploading: dir/b.txt"},
      {"an anonymous file with its token", keyed,
       {{"relativePath", "dir/b.txt"}, {"fileId", anonymous.id}, {"uploadToken", anonymous.token}}, 409,
       "File has not finished uploading: dir/b.txt"},
  };
  for (const Case& c : cases) {
    Answer a = completeWith(*t, c.site, entries(c.site, c.second));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    // For the keyed site a stranger's file gets the message of an unfinished one, which does not
    // reveal that the file exists and belongs to someone else.
    EXPECT_EQ(a.body.value("error", ""), c.message) << c.name;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM site_files WHERE site_id = ?", c.site.id), 0) << c.name;
    EXPECT_EQ(test::queryText(*t, "SELECT status FROM sites WHERE id = ?", c.site.id), "preparing") << c.name;
  }
  // These two checks have to come before the downloads at the end, which consume the file. The
  // refused attempts must have left both its counter and its burn mark alone.
  EXPECT_EQ(test::queryInt(*t, "SELECT download_count FROM files WHERE id = ?", burning), 0);
  // The expression gives 1 while the column is still null.
  EXPECT_EQ(test::queryInt(*t, "SELECT burn_consumed_at IS NULL FROM files WHERE id = ?", burning), 1);

  // The publishers' own files, each with its token where the site is
  // anonymous, pass.
  Answer anonDone = completeWith(*t, anon, entries(anon, {{"relativePath", "dir/b.txt"}, {"fileId", anon.b},
                                                          {"uploadToken", anon.bToken}}));
  EXPECT_EQ(anonDone.status, 200) << anonDone.raw.body;
  // Here dir/b.txt carries no token; the key under which the site was prepared is enough.
  Answer keyedDone = completeWith(*t, keyed, entries(keyed, {{"relativePath", "dir/b.txt"}, {"fileId", keyed.b}}));
  EXPECT_EQ(keyedDone.status, 200) << keyedDone.raw.body;
  // The stranger's file is still burnt by its first download, not before.
  EXPECT_EQ(get(*t, "/d/" + burning).body, "bbbbb");
  // The second request fails because the first one used the file up. It also shows that the limit
  // still works after the refused attempts.
  EXPECT_NE(get(*t, "/d/" + burning).status, 200);
}

// Checks each file against what was published, under a path prefix or, with a Host header, under
// the site's own name. The prefix must end in "/" because the file path is appended directly.
void expectServed(TestApp& t, const std::string& prefix, const std::vector<SiteFile>& files,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  for (const SiteFile& f : files) {
    // The names contain spaces and Chinese characters, which have to be percent-encoded in a
    // request path.
    HttpResponse r = get(t, prefix + test::escapeSitePath(f.path), headers);
    EXPECT_EQ(r.status, 200) << f.path << ": " << r.body.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the length and not 70000 bytes of
    // binary data.
    EXPECT_TRUE(r.body == f.content) << f.path << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300") << f.path;
    EXPECT_FALSE(r.header("ETag").empty()) << f.path;
    // Each file runs in a sandbox of its own origin, which loads the
    // site's other files as a stranger would.
    EXPECT_EQ(r.header("Content-Security-Policy"), sandbox) << f.path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << f.path;
    // An empty type means that none was declared. The server derives one from the path then, so
    // there is no published value to compare with.
    if (!f.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), f.type) << f.path;
    }
  }
}

// The counts at the end cover the whole test. They hold because the loop over the manifest makes
// five /d/ downloads; another such request anywhere in this test would change them.
TEST(SiteServing, PublishedFoldersByPathWithEveryByteAndTheManifest) {
  auto t = test::newTransferApp();
  const test::PublishedSite site = test::publishSite(*t, "docs", withEntry, test::ownerKey);
  const std::string root = "/sites/" + site.id + "/";
  // No entry was named when publishing; the index.html at the root was picked.
  EXPECT_EQ(site.entryPath, "index.html");

  // The root is the entry file; every file by its path, byte for byte.
  HttpResponse home = get(*t, root);
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, withEntry[0].content);
  EXPECT_TRUE(home.header("Content-Type").starts_with("text/html"));
  expectServed(*t, root, withEntry);
  EXPECT_TRUE(get(*t, root + "css/site.css").header("Content-Type").starts_with("text/css"));

  // Without its final "/", the bare site path goes to the root first.
  HttpResponse bare = get(*t, "/sites/" + site.id);
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), root);

  // Ranges and HEAD through the common serving code.
  const std::string& logo = withEntry[4].content;
  // Both ends are inclusive, so 100-199 is 100 bytes starting at offset 100.
  HttpResponse part = get(*t, root + "docs/guide/img/logo.png", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, logo.substr(100, 100));
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/70000");
  EXPECT_EQ(part.header("Content-Type"), "image/png");
  EXPECT_EQ(part.header("Content-Security-Policy"), sandbox);
  HttpResponse head = test::http({.method = "HEAD", .url = t->url(root + "docs/readme.txt")});
  EXPECT_EQ(head.status, 200);
  // "read me first" is 13 bytes and the line feed makes 14. HEAD must announce the length of the
  // file although it sends no body.
  EXPECT_EQ(head.header("Content-Length"), "14");
  EXPECT_EQ(head.header("Content-Security-Policy"), sandbox);
  EXPECT_EQ(head.body, "");

  // A folder: 301 to the slash form, then its directory page.
  HttpResponse folder = get(*t, root + "docs/guide");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), root + "docs/guide/");
  HttpResponse page = get(*t, root + "docs/guide/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The directory page is the server's own, not the site's.
  EXPECT_EQ(page.header("Content-Security-Policy"), "");
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "");
  EXPECT_TRUE(has(page.body, "<title>guide · Lumbra 文件分享</title>"));
  // The sizes include sub-folders: 12 bytes of intro.html and 70000 of img/logo.png.
  EXPECT_TRUE(has(page.body, "<p class=\"meta\">2 个文件 · 70012B</p>"));
  // A path without a final slash that is not a file is redirected without asking whether such a
  // folder exists. The 404 comes with the slash form, as the next request shows.
  EXPECT_EQ(get(*t, root + "docs/nothing").status, 301);
  HttpResponse none = get(*t, root + "nothing/");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  // The manifest: every file with its size, checksum and download link.
  HttpResponse m = get(*t, "/api/sites/" + site.id + "/manifest");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.header("Cache-Control"), "no-store");
  auto doc = json::Value::parse(m.body);
  EXPECT_EQ(doc["siteId"], site.id);
  // Fixed at 64 characters; the token is sent back to the receipt route below.
  EXPECT_EQ(doc["receiptToken"].get<std::string>().size(), 64u);
  // The pointers lead into withEntry, which lives as long as the program.
  std::map<std::string, const SiteFile*> byPath;
  for (const SiteFile& f : withEntry) byPath[f.path] = &f;
  ASSERT_EQ(doc["files"].size(), withEntry.size());
  std::string last;
  for (const auto& f : doc["files"]) {
    const std::string path = f["path"];
    // Strictly less, so a path listed twice fails as well as one out of order. The empty start
    // value sorts before any real path.
    EXPECT_LT(last, path) << "ordered by path";
    last = path;
    // Has to be fatal: looking up an unknown path with [] would insert a null pointer, and the
    // next line would follow it.
    ASSERT_TRUE(byPath.count(path)) << path;
    EXPECT_EQ(f["size"], byPath[path]->content.size());
    EXPECT_EQ(f["checksum"], test::sha256Text(byPath[path]->content)) << path;
    const std::string url = f["downloadUrl"];
    // The link is the file's ordinary one, not a path inside the site, so using it counts as a
    // download.
    EXPECT_EQ(url, t->app().config().BaseURL + "/d/" + site.files.at(path));
    // One counted download per file, which gives the five expected at the end.
    HttpResponse d = get(*t, "/d/" + site.files.at(path));
    EXPECT_EQ(d.body, byPath[path]->content) << path;
  }
  // The receipt is the site's own: the receipt route takes it.
  Answer receipt = test::postJSON(*t, "/api/share/receipt",
                                  {{"fileId", site.id}, {"token", doc["receiptToken"]}, {"event", "download-reported-complete"}});
  EXPECT_EQ(receipt.status, 200) << receipt.raw.body;

  // Serving a site counts nothing: only the five /d/ downloads above did.
  EXPECT_EQ(test::queryInt(*t, "SELECT SUM(download_count) FROM files WHERE id IN (SELECT file_id FROM site_files "
                               "WHERE site_id = ?)",
                           site.id),
            5);
  // One traffic row for each of the five downloads, and none for the site requests or the receipt.
  EXPECT_EQ(test::queryIntReaching(*t, "SELECT COUNT(*) FROM download_traffic WHERE file_id <> ?", "", 5), 5);
}

// The folder has no index.html, so its root shows a listing instead of a file. The later part
// damages stored rows one after another. The order matters there, since each step relies on the
// earlier damage being repaired or not touching the page it asks for.
TEST(SiteServing, FolderWithoutAnEntryShowsItsDirectoryPages) {
  auto t = test::newTransferApp();
  const test::PublishedSite site = test::publishSite(*t, "shared <folder>", withoutEntry, nullptr);
  const std::string root = "/sites/" + site.id + "/";
  EXPECT_EQ(site.entryPath, "");
  expectServed(*t, root, withoutEntry);

  HttpResponse page = get(*t, root);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  // The site name contains angle brackets, which must arrive in the title as text.
  EXPECT_TRUE(has(page.body, "<title>shared &lt;folder&gt; · Lumbra 文件分享</title>"));
  // The root page lists all four files of the tree, not just top.txt, which is the one directly in
  // it.
  EXPECT_TRUE(has(page.body, "<span id=\"count\">4 个文件</span>"));
  const std::string base = t->app().config().BaseURL;
  EXPECT_TRUE(has(page.body, "data-url=\"" + base + root + "\""));
  EXPECT_TRUE(has(page.body, "href=\"lumbra://download?url=" + html::queryEscape(base + root) + "\""));
  // Escaped preview links, names shown unescaped, download links by id.
  EXPECT_TRUE(has(page.body, "href=\"" + base + root + "a/report%202.pdf\"")) << page.body;
  // The two characters of the name are six bytes in UTF-8, each written as its own %XX.
  EXPECT_TRUE(has(page.body, "href=\"" + base + root + "a/b/c/%E6%95%B0%E6%8D%AE.csv\""));
  EXPECT_TRUE(has(page.body, ">数据.csv</a><span class=\"folder\">a/b/c</span>"));
  // The name joins folder, slash and file name, so a file directly in the listed folder begins
  // with a slash: the folder part is empty. Deeper files do not, as b/c/数据.csv shows below.
  EXPECT_TRUE(has(page.body, "data-name=\"/top.txt\""));
  EXPECT_TRUE(has(page.body, "href=\"" + base + "/d/" + site.files.at("top.txt") + "?download=1\""));

  // The folder a lists a/ at any depth and nothing of a2/.
  HttpResponse a = get(*t, root + "a/");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "<h1>a</h1>"));
  // The report directly in a/ and the table in a/b/c/. Their names are given relative to a/, not
  // to the site root.
  EXPECT_TRUE(has(a.body, "<span id=\"count\">2 个文件</span>"));
  EXPECT_TRUE(has(a.body, "data-name=\"/report 2.pdf\""));
  EXPECT_TRUE(has(a.body, "data-name=\"b/c/数据.csv\""));
  EXPECT_FALSE(has(a.body, "other.txt"));
  // The site links name the root also on a folder page.
  EXPECT_TRUE(has(a.body, "data-url=\"" + base + root + "\""));
  HttpResponse b = get(*t, root + "a/b/");
  // The heading is the last part of the path, b, and not a/b.
  EXPECT_TRUE(has(b.body, "<h1>b</h1>"));

  // A stored time that does not parse shows a dash; a row that cannot be
  // read fails the page, and a manifest row that cannot be read the manifest.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET created_at = 'yesterday' WHERE id = ?", site.files.at("top.txt")));
  HttpResponse dashed = get(*t, root);
  // The stored text stays in the data attribute even though the visible cell shows a dash.
  EXPECT_TRUE(has(dashed.body, "data-time=\"yesterday\""));
  EXPECT_TRUE(has(dashed.body, "<td class=\"c-time time\" title=\"—\">—</td>"));
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET size = 'many' WHERE id = ?", site.files.at("top.txt")));
  HttpResponse broken = get(*t, root);
  // One unreadable row fails the whole page, so a visitor does not get a list that silently lacks
  // a file.
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "暂时无法读取文件列表\n");
  EXPECT_EQ(get(*t, root + "a/").status, 500) << "every row is read before the folder filter";
  // Puts back the true size, "top level" being 9 bytes, so that later failures have their own
  // cause.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET size = 9 WHERE id = ?", site.files.at("top.txt")));
  // This damage is not repaired. The directory page requested last still answers 404 and not 500,
  // so it is not affected by it.
  ASSERT_TRUE(t->app().db()->exec("UPDATE site_manifest SET size = 'many' WHERE site_id = ?", site.id));
  HttpResponse manifest = get(*t, "/api/sites/" + site.id + "/manifest");
  EXPECT_EQ(manifest.status, 500);
  EXPECT_TRUE(has(manifest.body, "\"error\":\"Cannot read site files\""));

  // Through the upload road a file could still be unfinished: it is not listed.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET status = 'preparing' WHERE id = ?", site.files.at("a2/other.txt")));
  // other.txt was the one file in a2/. With it unlisted the folder is empty, and an empty folder
  // is answered like one that does not exist.
  EXPECT_EQ(get(*t, root + "a2/").status, 404);
}

// The same files must be reachable at the root of the site's host and under /sites/ on the main
// one. Directory pages and redirects have to follow whichever form the visitor used.
TEST(SiteServing, TheSiteHostNameMapsOntoTheSite) {
  const std::string domain = "sites.example.test";
  auto t = test::newTransferApp({{"LUMBRA_SITE_DOMAIN", domain}});
  const test::PublishedSite site = test::publishSite(*t, "docs", withEntry, test::ownerKey);
  // The label is the ID with "st_" replaced by "st-"; the server has to undo this to find the
  // site.
  const std::string host = "st-" + site.id.substr(3) + "." + domain;
  EXPECT_EQ(site.siteURL, "https://" + host + "/");
  // The Host header carries a port here, which must be ignored when the name is matched. The
  // requests after this one send the name alone.
  expectServed(*t, "/", withEntry, {{"Host", host + ":8443"}});
  HttpResponse home = get(*t, "/", {{"Host", host}});
  EXPECT_EQ(home.body, withEntry[0].content);
  // The folder redirect goes to the path the visitor used.
  HttpResponse folder = get(*t, "/docs/guide", {{"Host", host}});
  EXPECT_EQ(folder.status, 301);
  // A Location with /sites/ and the ID in it would be wrong here, since the visitor's path did not
  // contain them.
  EXPECT_EQ(folder.header("Location"), "/docs/guide/");
  HttpResponse page = get(*t, "/docs/guide/", {{"Host", host}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<h1>guide</h1>"));
  // The path form still works beside it.
  expectServed(*t, "/sites/" + site.id + "/", withEntry);
}

// Two sites go through the stages, one still preparing and one published, because expiry and
// cleanup must treat both alike. The steps depend on order: waiting page, then 410 after expiry,
// then 404 once cleanup has removed the rows.
TEST(SiteServing, WaitingPageExpiryAndCleanup) {
  auto t = test::newTransferApp();
  Answer p = test::postJSON(*t, "/api/site/prepare",
                            {{"siteName", "coming soon"}, {"files", {{{"path", "a.txt"}, {"size", 4000}}, {{"path", "b/c.txt"}, {"size", 96}}}}});
  ASSERT_EQ(p.status, 200);
  const std::string id = p.body["siteId"];
  // While a site is preparing, any path gives the waiting page with status 200, even one that is
  // not in the manifest.
  for (const char* path : {"", "a.txt", "no/such/thing"}) {
    HttpResponse r = get(*t, "/sites/" + id + "/" + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(has(r.body, "<title>coming soon · 正在上传 · Lumbra</title>")) << path;
    // Nothing has been uploaded yet, so the count and the 4000 + 96 = 4096 bytes come from the
    // sizes declared at prepare.
    EXPECT_TRUE(has(r.body, "<p class=\"meta\">2 个文件 · 4096B</p>")) << path;
  }
  HttpResponse m = get(*t, "/api/sites/" + id + "/manifest");
  // 202 with Retry-After tells a client to ask again, which keeps an unfinished site distinct from
  // a missing one.
  EXPECT_EQ(m.status, 202);
  EXPECT_EQ(m.header("Retry-After"), "3");
  EXPECT_EQ(m.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(m.body, "{\"siteId\":\"" + id + "\",\"status\":\"preparing\",\"message\":\"发送方正在上传目录，请稍候\"}\n");

  const test::PublishedSite site = test::publishSite(*t, "docs", withEntry, nullptr);
  // There is no WHERE clause, so the preparing and the published site expire together.
  ASSERT_TRUE(t->app().db()->exec("UPDATE sites SET expires_at = '2000-01-01T00:00:00Z'"));
  for (const std::string& s : {id, site.id}) {
    for (const std::string& path : {"/sites/" + s + "/", "/sites/" + s + "/index.html", "/api/sites/" + s + "/manifest"}) {
      HttpResponse r = get(*t, path);
      // Expiry is decided before anything else: the preparing site no longer shows its waiting
      // page, and the published one no longer serves index.html.
      EXPECT_EQ(r.status, 410) << path;
      EXPECT_EQ(r.body, "Site expired\n") << path;
    }
  }
  // Both sites are counted, so cleanup also removes one that was prepared and not completed. It
  // has to run after the 410 checks, which need the rows.
  EXPECT_EQ(t->app().cleanup().cleanupExpired(http::BackgroundContext::instance()).sites, 2);
  // The last path names a site that did not exist and must look the same as a deleted one. It is
  // wrapped in std::string because the elements of a braced list in a range-for must share one
  // type.
  for (const std::string& path : {"/sites/" + id + "/", "/sites/" + site.id + "/index.html",
                                  "/api/sites/" + site.id + "/manifest", std::string("/api/sites/st_nothing00/manifest")}) {
    HttpResponse r = get(*t, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

// Cleanup runs twice over the same expired files. The first run finds them bound to a site and the
// second does not, so the difference comes from the site's deletion alone.
TEST(SiteServing, BoundFilesOutliveTheirOwnLinksUntilTheSiteGoes) {
  auto t = test::newTransferApp({{"LUMBRA_ADMIN_TOKEN", adminToken}});
  const test::PublishedSite site = test::publishSite(*t, "docs", withEntry, test::ownerKey);
  const std::string css = site.files.at("css/site.css");
  // The file's own link runs out: the hourly cleanup leaves it to the
  // site, and the administrator cannot delete it.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET expires_at = '2000-01-01T00:00:00Z', max_downloads = 0"));
  // All five files are past their expiry, yet none may be removed while the site uses them.
  EXPECT_EQ(t->app().cleanup().cleanupExpired(http::BackgroundContext::instance()).files, 0);
  // The site keeps serving the files although their own links have run out.
  expectServed(*t, "/sites/" + site.id + "/", withEntry);
  HttpResponse refused = test::http({.method = "DELETE",
                                     .url = t->url("/api/admin/files/" + css),
                                     .headers = {{"Authorization", "Bearer " + adminToken}}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(has(refused.body, "File is used by a published site"));
  // The refusal must come before anything is deleted, so the row is still there.
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM files WHERE id = ?", css), 1);
  // The administrator's site list names the site root.
  HttpResponse list = test::http({.method = "GET", .url = t->url("/api/admin/sites"),
                                  .headers = {{"Authorization", "Bearer " + adminToken}}});
  EXPECT_TRUE(has(list.body, "\"siteUrl\":\"" + t->app().config().BaseURL + "/sites/" + site.id + "/\""));

  // Once the site is deleted its files follow their own expiry again.
  HttpResponse deleted = test::http({.method = "DELETE", .url = t->url("/api/admin/sites/" + site.id),
                                     .headers = {{"Authorization", "Bearer " + adminToken}}});
  EXPECT_EQ(deleted.status, 200);
  // The expiry written earlier is still in the past, so all five files go in this run. Deleting
  // the site releases them; removing them is left to cleanup.
  EXPECT_EQ(t->app().cleanup().cleanupExpired(http::BackgroundContext::instance()).files, 5);
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM files WHERE id = ?", css), 0);
}

// The table pins down how types are matched. Parameters after ";" are cut off and image types
// ignore case, but "Video/MP4" does not match and a leading space is not trimmed. Images and
// videos with an icon of their own get a thumbnail, audio does not, and image/webp falls back to
// FILE.
TEST(SiteDirectory, IconRule) {
  struct Case {
    const char* type;
    const char* icon;
    bool thumb;
  } cases[] = {
      {"image/jpeg", "图片", true},      {"IMAGE/PNG; x=1", "图片", true}, {"image/gif", "图片", true},
      {"image/webp", "FILE", false},     {"video/mp4", "视频", true},      {"Video/MP4", "FILE", false},
      {"audio/mpeg", "音频", false},     {"text/plain; charset=utf-8", "TXT", false},
      {" image/png", "FILE", false},     {"application/pdf", "FILE", false},
  };
  for (const auto& c : cases) {
    directoryIcon i = directoryIconFor(c.type);
    EXPECT_EQ(i.Icon, c.icon) << c.type;
    EXPECT_EQ(i.Thumbnail, c.thumb) << c.type;
  }
}

// Each hostile name goes through text, attribute and link fields of one page, since these need
// different escaping. The names try to close an attribute, a title or a comment, to bring in a
// script scheme, or to be taken for template syntax.
TEST(SiteDirectory, RenderEscapesHostileNamesByContext) {
  // No app is started in this test, so the template is set up here before renderDirectoryPage
  // needs it.
  initSiteDirectoryTemplate();
  const std::vector<std::string> names = {
      "\"><script>alert(1)</script>.txt",
      "'><svg onload=alert(1)>.svg",
      "javascript:alert(1)",
      "</title><script>alert(1)</script>",
      "<!--<script>alert(1)</script>-->",
      "{{Name}}{{#Items}}x{{/Items}}.txt",
  };
  for (const std::string& n : names) {
    directoryPage p;
    p.Name = n;
    p.TotalSize = "1B";
    p.CreatedAt = "2026-12-15 06:00 UTC";
    p.SiteURL = "http://h/sites/st_x/";
    // The TrustedURL type lets the lumbra: scheme through. A plain string with an unexpected
    // scheme is replaced, as the javascript: name shows below.
    p.ClientURL = html::TrustedURL{"lumbra://download?url=" + html::queryEscape(p.SiteURL)};
    p.Count = 1;
    // Name, Folder, Timestamp and both preview links take the same hostile text, so a field that
    // is not escaped shows up whichever one it is.
    p.Items.push_back({.Name = n,
                       .Folder = n,
                       .SizeLabel = "1B",
                       .UploadedAt = "—",
                       .Timestamp = n,
                       .PreviewURL = n,
                       .DownloadURL = "http://h/d/x?download=1",
                       .ThumbnailURL = n,
                       .Icon = "图片",
                       .Size = 1});
    auto page = renderDirectoryPage(p);
    // Fatal, because the checks below dereference the page.
    ASSERT_TRUE(page) << page.error().message();
    // Names without these characters, such as javascript:alert(1), need no escaping as text and
    // may appear on the page unchanged.
    if (n.find_first_of("<>\"'") != std::string::npos) {
      EXPECT_FALSE(has(*page, n)) << n;
    }
    // Looks for the opened tag by itself: a partly escaped name would no longer match as a whole
    // but could still leave a working tag behind.
    EXPECT_FALSE(has(*page, "<script>alert")) << n;
    EXPECT_FALSE(has(*page, "<svg")) << n;
    // The colon and the slashes of the inner URL are encoded as %3A and %2F, and the outer scheme
    // is left as it is.
    EXPECT_TRUE(has(*page, "href=\"lumbra://download?url=http%3A%2F%2Fh%2Fsites%2Fst_x%2F\""));
    if (n.starts_with("javascript:")) {
      // Escaping alone would not help here, as the name has no special characters and would still
      // work as a script link. The whole URL is therefore replaced.
      EXPECT_TRUE(has(*page, "href=\"#blocked-url\""));
    }
    // The name must be shown in full, escaped once. For the name with {{Name}} in it, this also
    // proves that inserted text is not expanded a second time.
    EXPECT_TRUE(has(*page, "<h1>" + html::escapeText(n) + "</h1>")) << n;
  }
}

}  // namespace
}  // namespace lumbra
