// The quick form upload over real HTTP: a small file published in one
// request, its options, every refusal, the failures after the bytes were
// taken, and bodies over the cap refused without being spooled whole.
#include "server/upload/quick_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/helpers.h"
#include "server/storage/storage.h"
#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"
#include "tests/support/recorder.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

constexpr int64_t MiB = 1048576;
const std::string boundary = "----quickBoundary7MA4YWxkTrZu0gW";
const std::string apiKey = "secret-key-1";

std::string sha256Text(std::string_view data) {
  return "sha256 " + crypto::base64Std(crypto::bytesView(crypto::sha256(data)));
}

struct Field {
  std::string name, value;
  std::optional<std::string> filename;  // set: a file part
  std::string contentType;
};

std::string buildForm(const std::vector<Field>& fields) {
  std::string out = "preamble to be ignored\r\n";
  for (const Field& f : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.filename) out += "; filename=\"" + *f.filename + "\"";
    out += "\r\n";
    if (!f.contentType.empty()) out += "Content-Type: " + f.contentType + "\r\n";
    out += "\r\n" + f.value + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

Field filePart(std::string content, std::string filename = "report.txt", std::string type = "") {
  return Field{"file", std::move(content), std::move(filename), std::move(type)};
}

struct Answer {
  long status = 0;
  json::Value body;
  test::HttpResponse raw;
};

Answer post(test::TestApp& t, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
            const std::string& query = "", const std::string& contentType = "") {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/quick" + query);
  req.headers = {{"Content-Type", contentType.empty() ? "multipart/form-data; boundary=" + boundary : contentType}};
  for (auto& h : headers) req.headers.push_back(h);
  req.body = body;
  req.sendBody = true;
  auto resp = test::http(req);
  EXPECT_EQ(resp.error, "");
  return Answer{resp.status, json::Value::parse(resp.body, nullptr, false), resp};
}

void seed(test::RunningApp& a) {
  const std::string now = isoNow();
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'se', ?, ?)",
      hashString(apiKey), now));
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, status, created_at) "
      "VALUES ('q_1', 'inbox', 'key1', 'work', 3600, 60, 100, 'active', ?)",
      now));
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, status, created_at) "
      "VALUES ('k_p', 'q_1', 'p', 'producer', ?, 'qk', 'active', ?)",
      hashString("qk_producer"), now));
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, status, created_at) "
      "VALUES ('k_c', 'q_1', 'c', 'consumer', ?, 'qc', 'active', ?)",
      hashString("qk_consumer"), now));
}

std::unique_ptr<test::TestApp> newApp(std::map<std::string, std::string> env = {}) {
  auto t = std::make_unique<test::TestApp>(std::move(env), [](test::RunningApp& a) {
    seed(a);
  });
  return t;
}

int64_t count(test::TestApp& t, const std::string& sql) {
  auto row = t.app().db()->queryRow(sql);
  EXPECT_TRUE(row && *row);
  return row && *row ? (*row)->int64(0) : -1;
}

size_t filesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    n++;
  }
  return n;
}

std::string readBlob(test::RunningApp& a, const std::string& key) {
  auto store = a.stores()->Select("");
  EXPECT_TRUE(store);
  auto range = (*store)->OpenRange(http::BackgroundContext::instance(), key, 0, -1);
  EXPECT_TRUE(range) << range.error().message();
  if (!range) return "";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = range->Reader->read(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

int64_t secondsAhead(const std::string& rfc3339) {
  auto t = timeutil::parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::duration_cast<std::chrono::seconds>(*t - timeutil::now()).count();
}

TEST(QuickUpload, SmallFileIsPublished) {
  auto t = newApp();
  const std::string content = "hello, quick upload\r\n--" + boundary.substr(0, 10) + "\r\n";
  auto a = post(*t, buildForm({{"note", "ignored"}, filePart(content, "C:\\Users\\me\\report.txt", "")}));
  ASSERT_EQ(a.status, 200) << a.raw.body;
  const std::string id = a.body["id"];
  EXPECT_EQ(id.size(), 10u);

  // The answer: the file result of an anonymous upload plus the profile.
  const std::string checksum = sha256Text(content);
  EXPECT_EQ(a.body["success"], true);
  EXPECT_EQ(a.body["type"], "document");
  EXPECT_EQ(a.body["checksum"], checksum);
  EXPECT_EQ(a.raw.header("Upload-Checksum"), checksum);
  EXPECT_EQ(a.body["storage"], "local");
  EXPECT_EQ(a.body["maxDownloads"], 10);
  EXPECT_EQ(a.body["downloadCount"], 0);
  EXPECT_EQ(a.body["remainingDownloads"], 10);
  EXPECT_EQ(a.body["burnAfterRead"], false);
  EXPECT_EQ(a.body["passwordProtected"], false);
  EXPECT_FALSE(a.body.contains("queueId"));
  EXPECT_FALSE(a.body.contains("clientEncryption"));
  const std::string url = a.body["url"];
  EXPECT_TRUE(url.ends_with("/i/" + id)) << url;
  EXPECT_EQ(a.body["downloadUrl"], url.substr(0, url.size() - id.size() - 3) + "/d/" + id);
  const int64_t ahead = secondsAhead(a.body["expiresAt"]);
  EXPECT_GE(ahead, 86390);
  EXPECT_LE(ahead, 86400);

  // The row: published at once, never a session.
  auto row = t->app().db()->queryRow(
      "SELECT name, content_type, size, expected_size, status, storage_path, storage_profile, api_key_id, "
      "created_at, completed_at, expires_at, max_downloads, burn_after_read, etag, password_hash, queue_id, "
      "queue_producer_id, checksum, upload_mode, upload_token_hash, upload_expires_at, client_encryption "
      "FROM files WHERE id = ?",
      id);
  ASSERT_TRUE(row && *row);
  const sql::Row& f = **row;
  EXPECT_EQ(f.text(0), "report.txt");
  EXPECT_EQ(f.text(1), "text/plain; charset=utf-8");
  EXPECT_EQ(f.int64(2), static_cast<int64_t>(content.size()));
  EXPECT_EQ(f.int64(3), static_cast<int64_t>(content.size()));
  EXPECT_EQ(f.text(4), "done");
  EXPECT_EQ(f.text(5), "objects/" + id);
  EXPECT_EQ(f.text(6), "local");
  EXPECT_TRUE(f.isNull(7));
  EXPECT_EQ(f.text(8), f.text(9));
  EXPECT_EQ(f.text(10), a.body["expiresAt"]);
  EXPECT_EQ(f.int64(11), 10);
  EXPECT_EQ(f.int64(12), 0);
  EXPECT_EQ(f.text(13), a.body["etag"]);
  EXPECT_FALSE(f.text(13).empty());
  for (int col : {14, 15, 16, 19, 20, 21}) EXPECT_TRUE(f.isNull(col)) << col;
  EXPECT_EQ(f.text(18), "");  // upload_mode keeps its default
  EXPECT_EQ(f.text(17), checksum);

  EXPECT_EQ(readBlob(t->app(), "objects/" + id), content);
  EXPECT_EQ(filesIn(t->dataDir() + "/tmp/upload-bodies"), 0u);
}

// The file is spooled and hashed once, as the form is read; the client's
// checksum, of either algorithm, is held to those digests, and the spool is
// what is stored: the bytes and the recorded SHA-256 are the file's, and a
// checksum of other bytes stores nothing.
TEST(QuickUpload, TheClientsChecksumIsHeldToTheBytesAsSpooled) {
  auto t = newApp();
  // Over one spool chunk, so that the hashing runs beside the writes.
  std::string content(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  crypto::StreamHash sha1(crypto::StreamHash::Alg::SHA1);
  sha1.update(content.data(), content.size());
  const std::string sha1Text = "sha1 " + crypto::base64Std(sha1.finish());
  struct Case {
    const char* name;
    std::string checksum;  // "": none sent
    long status;
  } cases[] = {
      {"no checksum", "", 200},
      {"its sha256", sha256Text(content), 200},
      {"its sha1", sha1Text, 200},
      {"the sha1 of other bytes", "sha1 " + crypto::base64Std(std::string(20, '\x01')), 422},
      {"the sha256 of other bytes", sha256Text(content + "x"), 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = count(*t, "SELECT COUNT(*) FROM files");
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.checksum.empty()) headers.emplace_back("Upload-Checksum", c.checksum);
    auto a = post(*t, buildForm({filePart(content, "big.bin")}), headers);
    ASSERT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_EQ(filesIn(t->dataDir() + "/tmp/upload-bodies"), 0u);
    if (c.status != 200) {
      EXPECT_EQ(a.body["code"], "CHECKSUM_MISMATCH");
      EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), before);
      continue;
    }
    const std::string id = a.body["id"];
    EXPECT_EQ(a.body["checksum"], sha256Text(content));
    EXPECT_EQ(a.raw.header("Upload-Checksum"), sha256Text(content));
    EXPECT_TRUE(readBlob(t->app(), "objects/" + id) == content) << "stored bytes differ";
    auto row = t->app().db()->queryRow("SELECT checksum, size FROM files WHERE id = ?", id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(0), sha256Text(content));
    EXPECT_EQ((*row)->int64(1), static_cast<int64_t>(content.size()));
  }
}

TEST(QuickUpload, OptionsAndOwner) {
  auto t = newApp();
  const std::string expires = timeutil::formatRFC3339(std::chrono::floor<std::chrono::seconds>(timeutil::now()) +
                                                      std::chrono::hours(2));
  auto a = post(*t,
                buildForm({filePart("\x89PNG....", "ignored.bin", "image/png"),
                           {"filename", "  given.png  "},
                           {"maxDownloads", " 3 "},
                           {"burnAfterRead", "TRUE"},
                           {"password", "open sesame"},
                           {"expiresAt", expires},
                           {"storage", " local "},
                           {"maxDownloads", "99"}}),
                {{"X-API-Key", apiKey}});
  ASSERT_EQ(a.status, 200) << a.raw.body;
  const std::string id = a.body["id"];
  EXPECT_EQ(a.body["type"], "image");
  EXPECT_EQ(a.body["maxDownloads"], 3);
  EXPECT_EQ(a.body["remainingDownloads"], 3);
  EXPECT_EQ(a.body["burnAfterRead"], true);
  EXPECT_EQ(a.body["passwordProtected"], true);
  EXPECT_EQ(a.body["expiresAt"], expires);
  auto row = t->app().db()->queryRow(
      "SELECT name, content_type, api_key_id, max_downloads, burn_after_read, password_hash, expires_at FROM files "
      "WHERE id = ?",
      id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "given.png");
  EXPECT_EQ((*row)->text(1), "image/png");
  EXPECT_EQ((*row)->text(2), "key1");
  EXPECT_EQ((*row)->int64(3), 3);
  EXPECT_EQ((*row)->int64(4), 1);
  EXPECT_TRUE((*row)->text(5).starts_with("pbkdf2-sha256$600000$"));
  EXPECT_EQ((*row)->text(6), expires);

  // A signed-in sender without a limit gets none; "1" burns, "yes" does not.
  struct Case {
    std::string burn;
    bool burns;
  } cases[] = {{"1", true}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.burn);
    auto b = post(*t, buildForm({filePart("x"), {"burnAfterRead", c.burn}}), {{"X-API-Key", apiKey}});
    ASSERT_EQ(b.status, 200) << b.raw.body;
    EXPECT_EQ(b.body["burnAfterRead"], c.burns);
    EXPECT_TRUE(b.body["maxDownloads"].is_null());
    EXPECT_TRUE(b.body["remainingDownloads"].is_null());
    const int64_t ahead = secondsAhead(b.body["expiresAt"]);
    EXPECT_GE(ahead, 168 * 3600 - 10);
  }
}

TEST(QuickUpload, NamesAndQueryValues) {
  auto t = newApp();
  struct Case {
    std::string label;
    std::vector<Field> fields;
    std::string query;
    std::string name;
  } cases[] = {
      {"last path element", {filePart("x", "dir/sub/a b.txt")}, "", "a b.txt"},
      {"windows path", {filePart("x", "D:\\x\\y\\z.csv")}, "", "z.csv"},
      {"blank filename field falls back", {filePart("x", " spaced.txt"), {"filename", "   "}}, "", " spaced.txt"},
      {"field wins over the part", {filePart("x", "part.txt"), {"filename", "field.txt"}}, "", "field.txt"},
      {"query counts among the values", {filePart("x", "part.txt"), {"filename", "field.txt"}}, "?filename=query.txt",
       "query.txt"},
      {"field before the file", {{"filename", "early.txt"}, filePart("x", "part.txt")}, "", "early.txt"},
      {"second file part ignored", {filePart("first", "one.txt"), filePart("second", "two.txt")}, "", "one.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = post(*t, buildForm(c.fields), {}, c.query);
    ASSERT_EQ(a.status, 200) << a.raw.body;
    auto row = t->app().db()->queryRow("SELECT name FROM files WHERE id = ?", std::string(a.body["id"]));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(0), c.name);
  }
  // The first file part's bytes are stored, not a later one's.
  auto a = post(*t, buildForm({filePart("first", "one.txt"), filePart("second", "two.txt")}));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(readBlob(t->app(), "objects/" + std::string(a.body["id"])), "first");
}

TEST(QuickUpload, QueueUpload) {
  auto t = newApp();
  auto a = post(*t, buildForm({filePart("queued bytes"), {"queue", "inbox"}, {"password", ""}}),
                {{"X-API-Key", "qk_producer"}});
  ASSERT_EQ(a.status, 200) << a.raw.body;
  const std::string id = a.body["id"];
  EXPECT_EQ(a.body["queueId"], "q_1");
  EXPECT_TRUE(a.body["maxDownloads"].is_null());
  const int64_t ahead = secondsAhead(a.body["expiresAt"]);
  EXPECT_GE(ahead, 3590);
  EXPECT_LE(ahead, 3600);
  auto row = t->app().db()->queryRow("SELECT queue_id, queue_producer_id, api_key_id FROM files WHERE id = ?", id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "q_1");
  EXPECT_EQ((*row)->text(1), "k_p");
  EXPECT_EQ((*row)->text(2), "key1");
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_jobs WHERE file_id = '" + id + "' AND queue_id = 'q_1'"), 1);
  EXPECT_EQ(count(*t, "SELECT size FROM queue_reservations WHERE file_id = '" + id + "'"), 12);
}

struct ErrorCase {
  std::string label;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string code;
  std::string message;
  std::string contentType = "";
};

TEST(QuickUpload, Refusals) {
  auto t = newApp();
  const std::string ok = buildForm({filePart("data")});
  const std::string far = timeutil::formatRFC3339(timeutil::now() + std::chrono::hours(48));
  const std::string multipartText = "Request body must be multipart/form-data: ";
  const ErrorCase cases[] = {
      {"idempotency key, body never read", "not a form at all", {{"Idempotency-Key", "k1"}}, 400,
       "IDEMPOTENCY_UNSUPPORTED", "Quick uploads do not support Idempotency-Key", "application/json"},
      {"not a form", "{}", {}, 400, "INVALID_REQUEST", multipartText + "Content-Type is not multipart/form-data",
       "application/json"},
      {"boundary too long", ok, {}, 400, "INVALID_REQUEST",
       multipartText + "multipart: boundary must be 1 to 70 characters",
       "multipart/form-data; boundary=" + std::string(71, 'x')},
      {"truncated form", ok.substr(0, ok.size() - 10), {}, 400, "INVALID_REQUEST",
       multipartText + "multipart: unexpected end of body"},
      {"broken part header", "--" + boundary + "\r\nno colon here\r\n\r\nx\r\n--" + boundary + "--\r\n", {}, 400,
       "INVALID_REQUEST", multipartText + "multipart: malformed part header"},
      {"unknown API key", ok, {{"X-API-Key", "nope"}}, 401, "QUEUE_UNAUTHORIZED",
       "Invalid API key; scoped queue credentials require a queue"},
      {"consumer may not upload", buildForm({filePart("d"), {"queue", "q_1"}}), {{"X-API-Key", "qk_consumer"}}, 403,
       "QUEUE_FORBIDDEN", "Queue credential does not permit this operation"},
      {"queue with password", buildForm({filePart("d"), {"queue", "q_1"}, {"password", "pw"}}),
       {{"X-API-Key", "qk_producer"}}, 400, "QUEUE_INVALID_REQUEST",
       "Queue credentials replace file passwords and download limits"},
      {"queue with burn false", buildForm({filePart("d"), {"queue", "q_1"}, {"burnAfterRead", "false"}}),
       {{"X-API-Key", "qk_producer"}}, 400, "QUEUE_INVALID_REQUEST",
       "Queue credentials replace file passwords and download limits"},
      {"queue with limit", buildForm({filePart("d"), {"queue", "q_1"}, {"maxDownloads", "2"}}),
       {{"X-API-Key", "qk_producer"}}, 400, "QUEUE_INVALID_REQUEST",
       "Queue credentials replace file passwords and download limits"},
      {"no file", buildForm({{"filename", "a.txt"}}), {}, 400, "INVALID_REQUEST", "Field file is required"},
      {"file part without a file name", buildForm({{"file", "data", std::string(""), ""}}), {}, 400,
       "INVALID_REQUEST", "Field file is required"},
      {"file under another name", buildForm({{"upload", "data", std::string("a.txt"), ""}}), {}, 400,
       "INVALID_REQUEST", "Field file is required"},
      {"unknown storage", buildForm({filePart("d"), {"storage", "s3-far"}}), {}, 400, "INVALID_REQUEST",
       "unknown storage profile \"s3-far\""},
      {"path in filename field", buildForm({filePart("d"), {"filename", "a/b.txt"}}), {}, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {"dot name", buildForm({filePart("d", "..")}), {}, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {"limit zero", buildForm({filePart("d"), {"maxDownloads", "0"}}), {}, 400, "INVALID_REQUEST",
       "maxDownloads must be an integer greater than 0"},
      {"limit negative", buildForm({filePart("d"), {"maxDownloads", "-1"}}), {}, 400, "INVALID_REQUEST",
       "maxDownloads must be an integer greater than 0"},
      {"limit text", buildForm({filePart("d"), {"maxDownloads", "abc"}}), {}, 400, "INVALID_REQUEST",
       "maxDownloads must be an integer greater than 0"},
      {"expiry too far", buildForm({filePart("d"), {"expiresAt", far}}), {}, 400, "INVALID_REQUEST",
       "链接有效期不能超过 24 小时"},
      {"empty file", buildForm({filePart("")}), {}, 400, "INVALID_REQUEST", "File is empty"},
      {"bad checksum form", ok, {{"Upload-Checksum", "md5 AAAA"}}, 400, "INVALID_REQUEST",
       "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest"},
      {"wrong checksum", ok, {{"Upload-Checksum", sha256Text("other")}}, 422, "CHECKSUM_MISMATCH",
       "Upload checksum does not match"},
      {"password too long", buildForm({filePart("d"), {"password", std::string(1025, 'p')}}), {}, 400,
       "INVALID_REQUEST", "password must be valid UTF-8 and at most 1024 bytes"},
      {"queue full", buildForm({filePart(std::string(101, 'q')), {"queue", "inbox"}}), {{"X-API-Key", "qk_producer"}},
       429, "QUEUE_QUOTA_EXCEEDED", "Queue storage capacity reached or queue closed"},
      {"queue upload with a wrong checksum", buildForm({filePart("d"), {"queue", "inbox"}}),
       {{"X-API-Key", "qk_producer"}, {"Upload-Checksum", sha256Text("other")}}, 422, "CHECKSUM_MISMATCH",
       "Upload checksum does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = post(*t, c.body, c.headers, "", c.contentType);
    EXPECT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_EQ(a.body["success"], false);
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["message"], c.message);
    EXPECT_EQ(a.raw.header("Upload-Checksum"), "");
    // Nothing remains: no row, no object, no reservation, no spool.
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_reservations"), 0);
    EXPECT_EQ(filesIn(t->dataDir() + "/objects"), 0u);
    EXPECT_EQ(filesIn(t->dataDir() + "/tmp/upload-bodies"), 0u);
  }
}

TEST(QuickUpload, SizeLimit) {
  auto t = newApp();
  // Exactly the maximum is published; one byte more is sent to the
  // prepared protocol.
  auto a = post(*t, buildForm({filePart(std::string(5 * MiB, 'a'))}));
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(count(*t, "SELECT size FROM files"), 5 * MiB);
  auto b = post(*t, buildForm({filePart(std::string(5 * MiB + 1, 'a'))}));
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body["message"], "Files larger than 5MB must use /api/upload/prepare + PUT + /api/upload/complete");

  // A maximum of 5.5 MiB still names 5.
  auto half = newApp({{"LUMBRA_QUICK_UPLOAD_MAX_SIZE", std::to_string(5 * MiB + MiB / 2)}});
  auto c = post(*half, buildForm({filePart(std::string(5 * MiB + MiB / 2 + 1, 'a'))}));
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body["message"], "Files larger than 5MB must use /api/upload/prepare + PUT + /api/upload/complete");
  auto d = post(*half, buildForm({filePart(std::string(5 * MiB + MiB / 2, 'a'))}));
  EXPECT_EQ(d.status, 200) << d.raw.body;
  EXPECT_EQ(filesIn(half->dataDir() + "/tmp/upload-bodies"), 0u);
}

// A body that makes up a form with an endless file part and notes the
// largest spool file that exists while it is being read.
class EndlessForm : public http::Body {
 public:
  EndlessForm(std::string spoolDir) : dir_(std::move(spoolDir)) {
    head_ = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  }
  Result<size_t> read(std::span<char> buf) override {
    noteSpools();
    if (served >= limit_) return fail(http::errBodyTooLarge);
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit_ - served));
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = served + i;
      buf[i] = at < head_.size() ? head_[at] : 'z';
    }
    served += n;
    return n;
  }
  void limit(uint64_t max) override { limit_ = max; }
  bool finished() const override { return false; }
  uint64_t served = 0;
  uint64_t largestSpool = 0;

 private:
  void noteSpools() {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) == 0) largestSpool = std::max<uint64_t>(largestSpool, st.st_size);
    }
  }
  std::string dir_, head_;
  uint64_t limit_ = UINT64_MAX;
};

TEST(QuickUpload, OversizedBodiesAreNotSpooledWhole) {
  auto t = newApp({{"LUMBRA_QUICK_UPLOAD_MAX_SIZE", std::to_string(2 * MiB)}});
  const int64_t cap = 3 * MiB;

  // A chunked body with no end: reading stops at the cap, the spool never
  // holds more than the maximum plus one byte, and nothing is left behind.
  {
    EndlessForm body(t->dataDir() + "/tmp/upload-bodies");
    http::Request r;
    r.method = "POST";
    r.path = "/api/upload/quick";
    r.header.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    r.contentLength = -1;
    r.setBody(&body);
    test::ResponseRecorder w;
    t->app().uploads().quickUpload(w, r);
    EXPECT_EQ(w.status(), 400);
    auto j = json::Value::parse(w.body, nullptr, false);
    EXPECT_EQ(j["message"], "Request body must be multipart/form-data: http: request body too large");
    EXPECT_LE(body.served, static_cast<uint64_t>(cap));
    EXPECT_GT(body.largestSpool, 0u);
    EXPECT_LE(body.largestSpool, static_cast<uint64_t>(2 * MiB + 1));
    EXPECT_EQ(filesIn(t->dataDir() + "/tmp/upload-bodies"), 0u);
  }

  // Over HTTP, a declared length over the cap is answered before the body
  // is sent at all.
  {
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\nzzzz";
    const std::string request = "POST /api/upload/quick HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                                "boundary=" +
                                boundary + "\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n" + head;
    const std::string answer = test::rawExchange(t->port(), request, 20000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Request body must be multipart/form-data: http: request body too large"),
              std::string::npos);
  }

  // A real chunked upload over the cap.
  {
    uint64_t sent = 0;
    const uint64_t total = 8 * MiB;
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    test::HttpRequest req;
    req.method = "POST";
    req.url = t->url("/api/upload/quick");
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.bodySource = [&](char* p, size_t n) -> size_t {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, total - sent));
      for (size_t i = 0; i < k; ++i) p[i] = sent + i < head.size() ? head[sent + i] : 'z';
      sent += k;
      return k;
    };
    auto resp = test::http(req);
    if (resp.error.empty()) {
      EXPECT_EQ(resp.status, 400);
      EXPECT_NE(resp.body.find("http: request body too large"), std::string::npos);
    }
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(filesIn(t->dataDir() + "/tmp/upload-bodies"), 0u);
  }
}

// Failures after the bytes were taken: what each leaves behind.
TEST(QuickUpload, StorageAndDatabaseFailures) {
  struct Case {
    std::string label;
    std::string trigger;  // SQL run before the upload
    bool breakStore;
    bool queued;
    int status;
    std::string message;
    int64_t rows;
    bool objectStays;
  } cases[] = {
      {"store refuses", "", true, false, 503, "Quick upload failed", 0, false},
      {"row refused", "CREATE TRIGGER t BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'no'); END", false, true,
       503, "Quick upload failed", 0, false},
      // The checksum is recorded with the row: refused, it leaves no
      // published file without it.
      {"checksum refused",
       "CREATE TRIGGER t BEFORE INSERT ON files WHEN NEW.checksum IS NOT NULL BEGIN SELECT RAISE(ABORT, 'no'); END",
       false, true, 503, "Quick upload failed", 0, false},
      {"queue item refused", "CREATE TRIGGER t BEFORE INSERT ON queue_jobs BEGIN SELECT RAISE(ABORT, 'no'); END",
       false, true, 503, "Cannot initialize queue item", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = newApp();
    if (!c.trigger.empty()) {
      ASSERT_TRUE(t->app().db()->exec(c.trigger));
    }
    if (c.breakStore) {
      std::filesystem::remove_all(t->dataDir() + "/objects");
      test::writeFile(t->dataDir() + "/objects", "not a directory");
    }
    std::vector<Field> fields = {filePart("payload")};
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.queued) {
      fields.push_back({"queue", "inbox"});
      headers.push_back({"X-API-Key", "qk_producer"});
    }
    auto a = post(*t, buildForm(fields), headers);
    EXPECT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_EQ(a.body["message"], c.message);
    EXPECT_EQ(a.body["retryable"], true);
    EXPECT_EQ(a.body["retryAfterSeconds"], 5);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), c.rows);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_reservations"), 0);
    EXPECT_EQ(filesIn(t->dataDir() + "/tmp/upload-bodies"), 0u);
    if (!c.breakStore) {
      EXPECT_EQ(filesIn(t->dataDir() + "/objects"), c.objectStays ? 1u : 0u);
    }
    if (c.label == "queue item refused") {
      auto row = t->app().db()->queryRow("SELECT expires_at FROM files");
      ASSERT_TRUE(row && *row);
      EXPECT_LE(secondsAhead((*row)->text(0)), 0);
    }
  }
}

// A database that takes no writes (made read-only under the running
// server) refuses every upload road alike: the retryable 503, and the
// same uploads go through once it writes again.
TEST(QuickUpload, AReadOnlyDatabaseIsRetryableOnEveryUploadRoad) {
  auto t = newApp();
  const std::string part = "the part's bytes";
  test::Answer p = test::prepare(*t, {{"filename", "p.bin"}, {"size", static_cast<int64_t>(part.size())},
                                      {"mode", "multipart"}});
  ASSERT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body["id"];
  ASSERT_TRUE(t->app().db()->exec("PRAGMA query_only = ON"));
  struct Road {
    const char* name;
    std::function<long()> send;
  } roads[] = {
      {"prepare", [&] { return test::prepare(*t, {{"filename", "r.bin"}, {"size", 10}}).status; }},
      {"part PUT", [&] { return test::putPart(*t, id, 1, part).status; }},
      {"quick upload", [&] { return post(*t, buildForm({filePart("payload")})).status; }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    EXPECT_EQ(road.send(), 503);
  }
  Answer refused = post(*t, buildForm({filePart("payload")}));
  EXPECT_EQ(refused.body["retryable"], true) << refused.raw.body;
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);
  ASSERT_TRUE(t->app().db()->exec("PRAGMA query_only = OFF"));
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    EXPECT_EQ(road.send(), 200);
  }
}

TEST(FormOptionalInt, Values) {
  struct Case {
    std::string value;
    bool ok;
    std::optional<int64_t> want;
  } cases[] = {
      {"", true, std::nullopt},   {"   ", true, std::nullopt}, {" 3 ", true, 3},    {"+7", true, 7},
      {"0", false, std::nullopt}, {"-1", false, std::nullopt}, {"abc", false, {}}, {"1.5", false, {}},
      {"3x", false, {}},          {"99999999999999999999", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    QuickForm form;
    form.values = {{"maxDownloads", c.value}, {"maxDownloads", "5"}};
    auto got = formOptionalInt(form, "maxDownloads");
    ASSERT_EQ(bool(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "invalid");
    }
  }
  QuickForm none;
  auto got = formOptionalInt(none, "maxDownloads");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(FormFileBase, Paths) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "a.txt"},         {"dir/a.txt", "a.txt"},   {"C:\\x\\a.txt", "a.txt"}, {"C:a.txt", "a.txt"},
      {"dir/", "dir"},            {"///", ""},              {" spaced ", " spaced "},  {"a\\b/c", "c"},
      {"\\\\host\\share\\f", "f"}, {"..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formFileBase(in), want) << in;
}

}  // namespace
}  // namespace lumbra
