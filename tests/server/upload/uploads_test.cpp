/*
 * Checks how an upload is described to a client as JSON. The first three tests call free functions
 * directly: one sorts a content type into a coarse kind, one builds the id, link and type fields,
 * and two small ones turn empty or absent values into null. The last test starts an app with a
 * configured base URL and passes hand-made records through `fileResult`, which adds limits, expiry
 * and optional keys to those base fields. A conflicting database row is inserted for most of its
 * cases, so a result read from the table instead of the record would show up.
 */
#include "server/upload/uploads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"

namespace lumbra {
namespace {

// Matching is exact and case-sensitive. A parameter after text/plain does no harm because the
// text/ prefix decides, but application/pdf has to match as a whole, so "application/pdf; x=y"
// falls back to "file". A leading blank or a missing slash has the same effect.
TEST(ClassifyType, Table) {
  struct Case {
    std::string type, want;
  };
  const std::vector<Case> cases = {
      {"image/png", "image"},
      {"image/svg+xml", "image"},
      {"video/mp4", "video"},
      {"audio/ogg", "audio"},
      {"text/csv", "document"},
      {"text/plain; charset=utf-8", "document"},
      {"application/pdf", "document"},
      {"application/pdf; x=y", "file"},
      {"Image/PNG", "file"},
      {"TEXT/plain", "file"},
      {"application/zip", "file"},
      {"image", "file"},
      {"", "file"},
      {" image/png", "file"},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyType(c.type), c.want) << c.type;
}

// The base is passed without a trailing slash. The play link is the /i/ link with a query added,
// and the type is the classified kind, not the content type given.
TEST(FileResultBase, Keys) {
  json::Value v = fileResultBase("https://x.test", "abc123", "video/webm");
  EXPECT_EQ(v, (json::Value{{"success", true},
                            {"id", "abc123"},
                            {"url", "https://x.test/i/abc123"},
                            {"downloadUrl", "https://x.test/d/abc123"},
                            {"playUrl", "https://x.test/i/abc123?play=1"},
                            {"type", "video"}}));
}

TEST(NullHelpers, EmptyAndAbsentAreNull) {
  EXPECT_TRUE(nullStringValue("").is_null());
  EXPECT_EQ(nullStringValue("2030-01-01T00:00:00Z"), "2030-01-01T00:00:00Z");
  EXPECT_TRUE(nullIntValue(std::nullopt).is_null());
  // Zero is a real value and must not be taken for an absent one; negative numbers pass through as
  // well.
  EXPECT_EQ(nullIntValue(0), 0);
  EXPECT_EQ(nullIntValue(-3), -3);
}

// The keys of a dumped JSON object in the order they appear.
std::vector<std::string> dumpedKeyOrder(const json::Value& v) {
  std::vector<std::string> keys;
  std::string text = json::dump(v);
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::vector<std::pair<size_t, std::string>> found;
  // The colon in the pattern keeps a string value that happens to equal a key name from being
  // taken for the key. Pairs sort by position first, which gives the order in the text.
  for (const std::string& k : keys) found.emplace_back(text.find("\"" + k + "\":"), k);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [pos, k] : found) out.push_back(k);
  return out;
}

TEST(FileResult, TheRecordsColumnsAndFacts) {
  // The base URL ends in a slash, yet the links expected below hold just one, so it has to be
  // trimmed.
  test::TestApp t(std::map<std::string, std::string>{{"LUMBRA_BASE_URL", "https://files.example.test/"}});
  test::RunningApp& app = t.app();

  struct Case {
    std::string name, id;
    bool insert;
    std::optional<std::string> queueID, checksum, clientEncryption;
    std::string expiresAt;
    std::optional<int64_t> maxDownloads;
    int64_t downloadCount;
    // Expected optional keys; nullopt: absent.
    std::optional<std::string> wantQueue, wantChecksum, wantEncryption;
  };
  const std::vector<Case> cases = {
      {"all NULL, no limit, no expiry", "f1", true, std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, 0,
       std::nullopt, std::nullopt, std::nullopt},
      {"empty texts are left out, empty queue id is kept", "f2", true, std::string(""), std::string(""),
       std::string(""), "", std::nullopt, 0, std::string(""), std::nullopt, std::nullopt},
      {"every column set", "f3", true, std::string("q_1"), std::string("sha256 abc="), std::string("age-v1"),
       "2030-01-01T00:00:00Z", 5, 2, std::string("q_1"), std::string("sha256 abc="), std::string("age-v1")},
      {"remaining is not clamped", "f4", true, std::nullopt, std::nullopt, std::nullopt, "", 1, 3, std::nullopt,
       std::nullopt, std::nullopt},
      {"limit of zero", "f5", true, std::nullopt, std::nullopt, std::nullopt, "", 0, 0, std::nullopt, std::nullopt,
       std::nullopt},
      {"nothing of the three: their keys are left out", "missing", false, std::nullopt, std::nullopt, std::nullopt, "", 4, 1,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is made of the record as given: a row in the database
    // that says otherwise is not read.
    if (c.insert) {
      // The row carries a queue id, checksum and encryption text that differ from those in the
      // record, so reading any of them from the table would break the optional-key checks below.
      auto res = app.db()->exec(
          "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
          "queue_id, checksum, client_encryption) VALUES (?, 'a.txt', 'text/plain', 3, 3, 'done', 'files/x', "
          "'2030-01-01T00:00:00Z', 'q_row', 'sha256 row=', 'row-v1')",
          c.id);
      ASSERT_TRUE(res) << res.error().message();
    }
    http::Request r;
    // This host differs from the configured base URL, which shows that the links follow the
    // configuration and not the request.
    r.host = "127.0.0.1";
    fileRecord f{.ID = c.id,
                 .ContentType = "text/plain; charset=utf-8",
                 .Status = std::string(fileStatus::done),
                 .ExpiresAt = c.expiresAt,
                 .ETag = "\"etag-1\"",
                 .MaxDownloads = c.maxDownloads,
                 .DownloadCount = c.downloadCount,
                 .BurnAfterRead = true,
                 .Checksum = c.checksum,
                 .ClientEncryption = c.clientEncryption,
                 .QueueID = c.queueID};
    json::Value v = app.uploads().fileResult(r, f);

    EXPECT_EQ(v["success"], true);
    EXPECT_EQ(v["id"], c.id);
    EXPECT_EQ(v["url"], "https://files.example.test/i/" + c.id);
    EXPECT_EQ(v["downloadUrl"], "https://files.example.test/d/" + c.id);
    EXPECT_EQ(v["playUrl"], "https://files.example.test/i/" + c.id + "?play=1");
    EXPECT_EQ(v["type"], "document");
    EXPECT_EQ(v["etag"], "\"etag-1\"");
    EXPECT_EQ(v["burnAfterRead"], true);
    EXPECT_EQ(v["passwordProtected"], false);
    EXPECT_EQ(v["downloadCount"], c.downloadCount);
    if (c.expiresAt.empty()) {
      // No expiry is reported as a key holding null, unlike the three optional keys, which
      // disappear.
      EXPECT_TRUE(v.contains("expiresAt") && v["expiresAt"].is_null());
    } else {
      EXPECT_EQ(v["expiresAt"], c.expiresAt);
    }
    ASSERT_TRUE(v.contains("maxDownloads"));
    ASSERT_TRUE(v.contains("remainingDownloads"));
    if (c.maxDownloads) {
      EXPECT_EQ(v["maxDownloads"], *c.maxDownloads);
      // For f4 this is 1 - 3 = -2, and for f5 it is 0 - 0 = 0: a limit of zero is still a limit
      // and does not become null.
      EXPECT_EQ(v["remainingDownloads"], *c.maxDownloads - c.downloadCount);
    } else {
      EXPECT_TRUE(v["maxDownloads"].is_null());
      EXPECT_TRUE(v["remainingDownloads"].is_null());
    }
    auto optional = [&](const char* key, const std::optional<std::string>& want) {
      EXPECT_EQ(v.contains(key), want.has_value()) << key;
      if (want && v.contains(key)) {
        EXPECT_EQ(v[key], *want) << key;
      }
    };
    optional("queueId", c.wantQueue);
    optional("checksum", c.wantChecksum);
    optional("clientEncryption", c.wantEncryption);
    // Thirteen keys are fixed: six from the base fields and seven more. With the optional ones, f2
    // has 14 and f3 has 16.
    EXPECT_EQ(v.size(), 13u + (c.wantQueue ? 1 : 0) + (c.wantChecksum ? 1 : 0) + (c.wantEncryption ? 1 : 0));

    auto order = dumpedKeyOrder(v);
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted) << json::dump(v);
  }
}

}  // namespace
}  // namespace lumbra
