/*
 * Checks how an upload is prepared, at two levels. The server-level tests start a test app, post
 * JSON to the prepare endpoint, and compare the HTTP answer with the database rows it leaves
 * behind. The pure tests call the size planning and the request checks directly, with a hand-built
 * context and a fixed clock, so expiry edges can be tested to the second. Each server-level test
 * builds its own app through newApp, which also registers the API key that prepare can send, so
 * row counts start from zero. The table-driven cases sit on both sides of the limits and pin which
 * refusal wins when a request breaks two rules.
 */
#include "server/upload/uploads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/helpers.h"
#include "server/download/file_password.h"
#include "server/queues/queues.h"
#include "server/upload/resumable.h"
#include "tests/support/app_fixture.h"
#include "tests/support/refusal.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

// Typed as int64_t so that products such as 10000 * 5 * GiB are computed in 64 bits; in 32-bit int
// they would overflow.
constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1024 * MiB;
constexpr int64_t TiB = 1024 * GiB;

// The plain key goes out in the request header, while the database row made by newApp holds only
// its hash. Both sides must use this same constant or keyed requests stop being recognised.
const std::string keyHolder = "secret-key-1";

// Builds the checksum text that requests and rows carry: the algorithm name, one space, then the
// standard base64 of the raw digest bytes, not of a hex string.
std::string sha256Text(std::string_view data) {
  return "sha256 " + crypto::base64Std(crypto::bytesView(crypto::sha256(data)));
}

// Starts an app with optional environment overrides and inserts one API key with the id key1.
// Tests compare api_key_id with that id, and checkContext uses the same one.
std::unique_ptr<test::TestApp> newApp(std::map<std::string, std::string> env = {}) {
  auto t = std::make_unique<test::TestApp>(std::move(env));
  auto res = t->app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'se', ?, ?)",
      hashString(keyHolder), isoNow());
  // An EXPECT is used because the ASSERT macros return without a value and so compile only in
  // functions returning void. After a failed insert the app is still handed back, and keyed tests
  // fail later.
  EXPECT_TRUE(res) << res.error().message();
  return t;
}

// The status starts at 0, which is no HTTP status, so an unfilled answer cannot pass for a
// success.
struct Answer {
  long status = 0;
  json::Value body;
};

// Sends one prepare request and returns status and parsed body without judging the status, so the
// same helper serves accepted and refused requests. Only a transport error is reported here.
// Without withKey the caller is anonymous.
Answer prepare(test::TestApp& t, const std::string& body, bool withKey = false) {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/prepare");
  req.headers = {{"Content-Type", "application/json"}};
  if (withKey) req.headers.push_back({"X-API-Key", keyHolder});
  req.body = body;
  req.sendBody = true;
  auto resp = test::http(req);
  EXPECT_EQ(resp.error, "");
  // The false argument turns off parse exceptions: a body that is not JSON becomes a discarded
  // value, and the caller's own checks then fail.
  Answer a{resp.status, json::Value::parse(resp.body, nullptr, false)};
  return a;
}

// The public base the answers were built with.
std::string baseOf(const Answer& a) {
  // Cuts the url field just before "/i/", so the other links can be compared without knowing the
  // test server's address. It needs an answer that has a string url.
  const std::string url = a.body["url"];
  return url.substr(0, url.find("/i/"));
}

// Returns the first column of the first row as an integer. It therefore serves COUNT(*) queries
// and also reads a single numeric column.
int64_t count(test::TestApp& t, const std::string& sql) {
  auto row = t.app().db()->queryRow(sql);
  EXPECT_TRUE(row && *row);
  // EXPECT_TRUE records a failure but does not leave the function, so the row is tested again
  // before it is dereferenced. The outer test is for a failed query, the inner one for an empty
  // result.
  return row && *row ? (*row)->int64(0) : -1;
}

// Checks the part size chosen for a file together with the two values derived from it, the number
// of parts and the size of the last part.
TEST(ResolvePartSize, Plan) {
  struct Case {
    int64_t size, preferred, part, parts, last;
  };
  // Parts are 10 MiB until that would need over 10000 of them; then the size grows in whole MiB.
  // For 1024 GiB, a ten-thousandth is about 104.86 MiB, so parts are 105 MiB: 9986 full ones and a
  // last of 46 MiB. A preference below 10 MiB or above 5 GiB falls back to the default, as the 4
  // MiB and 6 GiB cases show, while 64 MiB is taken as given.
  const Case cases[] = {
      {26214401, 0, 10 * MiB, 3, 5 * MiB + 1},
      {10000 * 10 * MiB, 0, 10 * MiB, 10000, 10 * MiB},
      {10000 * 10 * MiB + 1, 0, 11534336, 9091, 10000 * 10 * MiB + 1 - int64_t{9090} * 11534336},
      {1024 * GiB, 0, 110100480, 9987, 48234496},
      {GiB, 4 * MiB, 10 * MiB, 103, GiB - 102 * 10 * MiB},
      {GiB, 64 * MiB, 64 * MiB, 16, 64 * MiB},
      {GiB, 6 * GiB, 10 * MiB, 103, GiB - 102 * 10 * MiB},
      {1, 0, 10 * MiB, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    int64_t part = resolvePartSize(c.size, c.preferred);
    EXPECT_EQ(part, c.part);
    EXPECT_EQ(partCount(c.size, part), c.parts);
    // Asking for the part whose number equals the count gives the remainder: 26214401 bytes less
    // two parts of 10 MiB leaves 5 MiB + 1. When the size divides evenly, the last part is a full
    // one.
    EXPECT_EQ(partExpectedSize(c.size, part, c.parts), c.last);
  }
  // One byte more than 10000 parts of 5 GiB. The part size stays at 5 GiB and the count runs to
  // 10001, so resolvePartSize itself does not refuse; planParts does that.
  const int64_t huge = 10000 * 5 * GiB + 1;
  EXPECT_EQ(resolvePartSize(huge, 0), 5 * GiB);
  EXPECT_EQ(partCount(huge, 5 * GiB), 10001);
}

TEST(Prepare, SingleModeRowsAndAnswer) {
  auto t = newApp();
  // 26214400 bytes is exactly 25 MiB, the largest size that still gets single mode by default. The
  // odd key spellings show that field names match regardless of case, the unknown field is
  // ignored, and the blanks around the name must be trimmed.
  auto a = prepare(*t, R"({"FileName":"  report.txt  ","SIZE":26214400,"contentType":"text/plain","unknown":1})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::string id = a.body["id"];
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(a.body["mode"], "single");
  EXPECT_EQ(a.body["method"], "PUT");
  EXPECT_EQ(a.body["url"], baseOf(a) + "/i/" + id);
  EXPECT_EQ(a.body["uploadUrl"], baseOf(a) + ("/api/upload/data/" + id));
  EXPECT_EQ(a.body["statusUrl"], baseOf(a) + ("/api/upload/status/" + id));
  EXPECT_EQ(a.body["cancelUrl"], baseOf(a) + ("/api/upload/session/" + id));
  EXPECT_EQ(a.body["type"], "document");
  EXPECT_EQ(a.body["maxDownloads"], 10);  // anonymous default
  EXPECT_EQ(a.body["storage"], "local");
  // Fields of the multipart, direct-upload and queue answers must be absent altogether, not
  // present as null, since clients can tell the two apart.
  EXPECT_FALSE(a.body.contains("parts"));
  EXPECT_FALSE(a.body.contains("partSize"));
  EXPECT_FALSE(a.body.contains("directUpload"));
  EXPECT_FALSE(a.body.contains("queueId"));
  EXPECT_EQ(a.body["integrity"]["etag"]["multipartField"], "parts[].etag");
  // The token appears in plain form in the answer, while the row is expected to hold only its
  // hash, which is compared further down.
  const std::string token = a.body["uploadToken"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // Anonymous expiry 24 h ahead equals the session deadline.
  EXPECT_EQ(a.body["uploadExpiresAt"], a.body["expiresAt"]);
  // The lifetime is 24 * 3600 = 86400 seconds; the ten seconds of slack cover the time that passes
  // between fixing the expiry and computing the remainder.
  int64_t in = a.body["expiresIn"];
  EXPECT_GE(in, 86390);
  EXPECT_LE(in, 86400);

  auto row = t->app().db()->queryRow(
      "SELECT name, size, expected_size, status, storage_path, upload_mode, upload_token_hash, api_key_id, "
      "max_downloads, password_hash, client_encryption, upload_expires_at FROM files WHERE id = ?",
      id);
  ASSERT_TRUE(row && *row);
  const sql::Row& f = **row;
  EXPECT_EQ(f.text(0), "report.txt");
  // No data has arrived yet, so size is 0 and the declared length sits in expected_size.
  EXPECT_EQ(f.int64(1), 0);
  EXPECT_EQ(f.int64(2), 26214400);
  EXPECT_EQ(f.text(3), "preparing");
  EXPECT_EQ(f.text(4), "objects/" + id);
  EXPECT_EQ(f.text(5), "single");
  EXPECT_EQ(f.text(6), hashString(token));
  // NULL columns mark an anonymous upload without password and without client encryption.
  EXPECT_TRUE(f.isNull(7));
  EXPECT_EQ(f.int64(8), 10);
  EXPECT_TRUE(f.isNull(9));
  EXPECT_TRUE(f.isNull(10));
  EXPECT_EQ(f.text(11), a.body["uploadExpiresAt"].get<std::string>());
  // Single mode must leave no part rows; the multipart test expects one row for each part.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_parts"), 0);
}

TEST(Prepare, MultipartModeRowsAndAnswer) {
  auto t = newApp();
  // One byte above 25 MiB, which is enough to switch the default mode from single to multipart.
  auto a = prepare(*t, R"({"filename":"big.bin","size":26214401})", true);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::string id = a.body["id"];
  EXPECT_EQ(a.body["mode"], "multipart");
  EXPECT_EQ(a.body["uploadId"], id);
  EXPECT_EQ(a.body["partSize"], 10 * MiB);
  EXPECT_EQ(a.body["totalParts"], 3);
  EXPECT_EQ(a.body["directUpload"], false);
  // A key holder has no default download limit, and the answer says so with an explicit null,
  // where an anonymous caller gets 10.
  EXPECT_EQ(a.body["maxDownloads"], nullptr);
  // Multipart answers give an upload address for each part, so the method and address of the whole
  // file are left out.
  EXPECT_FALSE(a.body.contains("method"));
  EXPECT_FALSE(a.body.contains("uploadUrl"));
  ASSERT_EQ(a.body["parts"].size(), 3u);
  EXPECT_EQ(a.body["parts"][2]["partNumber"], 3);
  EXPECT_EQ(a.body["parts"][2]["uploadUrl"], baseOf(a) + ("/api/upload/data/" + id + "/parts/3"));
  // The ORDER BY matters: the checks below pick rows by position and would otherwise depend on the
  // order the database happens to return.
  auto rows = t->app().db()->query(
      "SELECT part_number, expected_size, storage_path FROM upload_parts WHERE file_id = ? ORDER BY part_number", id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].int64(1), 10 * MiB);
  // 26214401 - 2 * 10485760 = 5242881, which is 5 MiB + 1, so the last row holds the remainder and
  // not the full part size.
  EXPECT_EQ((*rows)[2].int64(1), 5 * MiB + 1);
  // The stored path pads the part number to five digits, unlike the upload address above, which
  // ends in a plain 3.
  EXPECT_EQ((*rows)[1].text(2), "objects/" + id + "/parts/00002");
  auto f = t->app().db()->queryRow("SELECT upload_mode, api_key_id, provider_upload_id FROM files WHERE id = ?", id);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->text(0), "multipart");
  EXPECT_EQ((*f)->text(1), "key1");
  EXPECT_FALSE((*f)->text(2).empty());
}

TEST(Prepare, SequentialAndLiveModes) {
  auto t = newApp();
  // With deferLength the size must be sent as 0, which would otherwise be refused as an empty
  // file.
  auto a = prepare(*t, R"({"filename":"s.bin","size":0,"mode":"sequential","deferLength":true})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["method"], "PATCH");
  EXPECT_EQ(a.body["deferLength"], true);
  EXPECT_EQ(a.body["uploadOffset"], 0);
  EXPECT_EQ(a.body["maxAppendSize"], 67108864);
  // An unknown length is stored as -1, not 0. The helper also returns -1 when its query fails, but
  // then its own expectation has already failed the test.
  EXPECT_EQ(count(*t, "SELECT expected_size FROM files WHERE id = '" + a.body["id"].get<std::string>() + "'"), -1);

  // 100 bytes would normally go in single mode; live mode makes the upload multipart whatever its
  // size. The digest is deferred, so none is sent with the request.
  auto live = prepare(*t, R"({"filename":"l.bin","size":100,"live":true,"liveChecksumDeferred":true})", true);
  ASSERT_EQ(live.status, 200) << live.body.dump();
  const std::string id = live.body["id"];
  EXPECT_EQ(live.body["mode"], "multipart");
  EXPECT_EQ(live.body["live"], true);
  EXPECT_EQ(live.body["liveUrl"], baseOf(live) + ("/d/" + id));
  EXPECT_EQ(live.body["directUpload"], false);
  auto lr = t->app().db()->queryRow("SELECT checksum, deferred, part_size FROM live_uploads WHERE file_id = ?", id);
  ASSERT_TRUE(lr && *lr);
  EXPECT_EQ((*lr)->text(0), "");
  // The flag records that the digest is still owed, and the part size is kept in the same row.
  EXPECT_EQ((*lr)->int64(1), 1);
  EXPECT_EQ((*lr)->int64(2), 10 * MiB);
  auto pr = t->app().db()->queryRow("SELECT storage_path FROM upload_parts WHERE file_id = ?", id);
  ASSERT_TRUE(pr && *pr);
  // Parts of a live upload are stored under live-parts/, apart from the objects/ prefix that
  // ordinary parts use.
  EXPECT_EQ((*pr)->text(0), "live-parts/" + id + "/00001");
}

// Sends bad requests to a single app and checks status, code and message. Because the app is
// shared, a row left behind by one case would show up in the count made after it.
TEST(Prepare, Refusals) {
  auto t = newApp();
  const std::string sum = sha256Text("x");
  struct Case {
    std::string body;
    bool key;
    long status;
    std::string code;
    std::string message;  // exact, or prefix when it ends in "*"
  };
  // 256 bytes is one more than the longest name accepted; NameBoundariesAccepted covers 255.
  const std::string longName(256, 'n');
  // Wrong types, such as a size given as text or a fractional maxDownloads, are reported as JSON
  // errors, whereas values of the right type get a message about the field itself. The two sizes
  // 1073741825 and 1099511627777 are one byte over the anonymous limit of 1 GiB and the key
  // holder's limit of 1 TiB; only the anonymous message also names the higher limit.
  const std::vector<Case> cases = {
      {"{", false, 400, "INVALID_REQUEST", "Request body must be valid JSON: *"},
      {R"({"filename":"a","size":"5"})", false, 400, "INVALID_REQUEST", "Request body must be valid JSON: *"},
      {R"({"filename":"a","size":5,"maxDownloads":1.5})", false, 400, "INVALID_REQUEST",
       "Request body must be valid JSON: *"},
      {R"({"filename":"a","size":5,"sourceChecksum":"sha1 AAAAAAAAAAAAAAAAAAAAAAAAAAA="})", false, 400,
       "INVALID_REQUEST", "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest"},
      {R"({"filename":"   ","size":5})", false, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {R"({"filename":"..","size":5})", false, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {R"({"filename":"a/b","size":5})", false, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {R"({"filename":"a\\b","size":5})", false, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {R"({"filename":"a\tb","size":5})", false, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {R"({"filename":")" + longName + R"(","size":5})", false, 400, "INVALID_REQUEST",
       "filename is required and must not contain path separators or control characters"},
      {R"({"filename":"a","size":5,"mode":"Single"})", false, 400, "INVALID_REQUEST",
       "mode must be single, multipart or sequential"},
      {R"({"filename":"a","size":0,"deferLength":true})", false, 400, "INVALID_REQUEST",
       "deferLength requires sequential mode and size 0"},
      {R"({"filename":"a","size":5,"mode":"sequential","deferLength":true})", false, 400, "INVALID_REQUEST",
       "deferLength requires sequential mode and size 0"},
      {R"({"filename":"a","size":0})", false, 400, "INVALID_REQUEST", "File is empty"},
      {R"({"filename":"a","size":-3})", false, 400, "INVALID_REQUEST", "File is empty"},
      {R"({"filename":"a","size":5,"clientEncryption":"aes"})", false, 400, "INVALID_REQUEST",
       "clientEncryption must be password-v1 when provided"},
      {R"({"filename":"a","size":1073741825})", false, 400, "INVALID_REQUEST",
       "文件大小超出限制：当前 " + formatBytes(1073741825) + "，最多允许 " + formatBytes(GiB) +
           "。注册/登录后可上传更大的文件，单文件最多 1.0TB。请点击“登录”或输入“注册”。"},
      {R"({"filename":"a","size":1099511627777})", true, 400, "INVALID_REQUEST",
       "文件大小超出限制：当前 " + formatBytes(1099511627777) + "，最多允许 1.0TB。"},
      {R"({"filename":"a","size":5,"maxDownloads":0})", false, 400, "INVALID_REQUEST",
       "maxDownloads must be an integer greater than 0"},
      {R"({"filename":"a","size":5,"expiresAt":"yesterday"})", false, 400, "INVALID_REQUEST",
       "expiresAt must be a valid RFC 3339 timestamp: *"},
      {R"({"filename":"a","size":5,"expiresAt":"2001-01-01T00:00:00Z"})", false, 400, "INVALID_REQUEST",
       "expiresAt must be set to a future time"},
      {R"({"filename":"a","size":5,"liveChecksumDeferred":true})", true, 400, "INVALID_REQUEST",
       "Deferred live checksum requires live mode"},
      {R"({"filename":"a","size":5,"live":true,"liveChecksum":")" + sum + R"("})", false, 400, "INVALID_REQUEST",
       "Live uploads require a signed-in API key and an ordinary, unlimited multipart file"},
      {R"({"filename":"a","size":5,"live":true,"mode":"single","liveChecksum":")" + sum + R"("})", true, 400,
       "INVALID_REQUEST", "Live uploads require a signed-in API key and an ordinary, unlimited multipart file"},
      {R"({"filename":"a","size":5,"live":true,"burnAfterRead":true,"liveChecksum":")" + sum + R"("})", true, 400,
       "INVALID_REQUEST", "Live uploads require a signed-in API key and an ordinary, unlimited multipart file"},
      {R"({"filename":"a","size":5,"live":true})", true, 400, "INVALID_REQUEST",
       "Live uploads require an expected SHA-256 digest"},
      {R"({"filename":"a","size":5,"live":true,"liveChecksumDeferred":true,"liveChecksum":")" + sum + R"("})", true,
       400, "INVALID_REQUEST", "Choose an initial checksum or deferred checksum, not both"},
      {R"({"filename":"a","size":5,"live":true,"liveChecksum":"sha256 abc"})", true, 400, "INVALID_REQUEST",
       "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest"},
      {R"({"filename":"a","size":5,"storage":"nowhere"})", false, 400, "INVALID_REQUEST",
       "unknown storage profile \"nowhere\""},
      {R"({"filename":"a","size":5,"password":")" + std::string(1025, 'p') + R"("})", false, 400, "INVALID_REQUEST",
       "password must be valid UTF-8 and at most 1024 bytes"},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters because some bodies carry names or passwords of hundreds of bytes.
    SCOPED_TRACE(c.body.substr(0, 120));
    auto a = prepare(*t, c.body, c.key);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body["code"], c.code);
    // Falls back to an empty string if the field is absent, so a missing message shows as a failed
    // comparison instead of an exception.
    const std::string msg = a.body.value("error", std::string());
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 1))) << msg;
      // The size without the star is the prefix length, so this demands some detail after the
      // prefix, not just the prefix alone.
      EXPECT_GT(msg.size(), c.message.size() - 1);
    } else {
      EXPECT_EQ(msg, c.message);
    }
    // A refused request must leave nothing in the files table.
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 0);
  }
}

TEST(Prepare, NameBoundariesAccepted) {
  auto t = newApp();
  // 255 bytes is the longest name that passes.
  auto a = prepare(*t, R"({"filename":")" + std::string(255, 'n') + R"(","size":5})");
  EXPECT_EQ(a.status, 200) << a.body.dump();
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the letter b is one. The byte 0x7f is accepted in a name, although a tab is refused.
  auto b = prepare(*t, "{\"filename\":\"a\x7f" "b\",\"size\":5}");
  EXPECT_EQ(b.status, 200) << b.body.dump();
}

TEST(Prepare, TooManyParts) {
  // Raises the key holder's limit above the size used below; with the default of 1 TiB the size
  // check would answer first and the part limit would not be reached.
  auto t = newApp({{"LUMBRA_API_KEY_MAX_UPLOAD_SIZE", "100000000000000"}});
  // 53687091200001 is 10000 * 5 GiB + 1, so even parts of the largest size would number 10001.
  auto a = prepare(*t, R"({"filename":"h.bin","size":53687091200001})", true);
  EXPECT_EQ(a.status, 400) << a.body.dump();
  EXPECT_EQ(a.body["error"], "Multipart upload would require too many parts; increase preferredPartSize and retry");
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 0);
}

// A key holder who announces a file already stored gets that file back instead of a new upload,
// while an anonymous caller sending the same body starts afresh.
TEST(Prepare, ReuseOfIdenticalFile) {
  auto t = newApp();
  const std::string sum = sha256Text("hello");
  const std::string expiry = timeutil::formatRFC3339(timeutil::now() + std::chrono::hours(168));
  // Inserted directly as a finished file, so no data has to be uploaded first. Key, name, content
  // type, size and checksum agree with the request below.
  auto ins = t->app().db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, created_at, "
      "completed_at, expires_at, checksum) VALUES ('done000001', 'h.txt', 'text/plain; charset=utf-8', 5, 5, 'done', "
      "'objects/done000001', 'key1', ?, ?, ?, ?)",
      isoNow(), isoNow(), expiry, sum);
  ASSERT_TRUE(ins) << ins.error().message();
  const std::string body =
      R"({"filename":"h.txt","size":5,"contentType":"text/plain; charset=utf-8","sourceChecksum":")" + sum + R"("})";
  auto a = prepare(*t, body, true);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["id"], "done000001");
  EXPECT_EQ(a.body["reused"], true);
  EXPECT_EQ(a.body["status"], "done");
  EXPECT_EQ(a.body["checksum"], sum);
  // The answer carries the expiry of the stored row, not one newly computed for this request.
  EXPECT_EQ(a.body["expiresAt"], expiry);
  // There is nothing left to upload, so no token is handed out.
  EXPECT_FALSE(a.body.contains("uploadToken"));
  // Still only the row inserted above: reuse adds no file.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);

  // Anonymous callers never reuse.
  auto anon = prepare(*t, body);
  ASSERT_EQ(anon.status, 200) << anon.body.dump();
  EXPECT_NE(anon.body["id"], "done000001");
  EXPECT_TRUE(anon.body.contains("uploadToken"));
  EXPECT_FALSE(anon.body.contains("reused"));
}

TEST(Prepare, ConcurrentPreparesStayApart) {
  auto t = newApp();
  constexpr int n = 8;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<Answer> answers(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is captured by value because the loop variable changes while the threads run; the rest is
    // shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, i] {
      answers[i] = prepare(*t, R"({"filename":"c.bin","size":30000000})", true);
    });
  }
  // All threads are joined before the answers are read, and before the app goes out of scope.
  for (auto& th : threads) th.join();
  std::set<std::string> ids, tokens;
  for (const Answer& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body.dump();
    ids.insert(a.body["id"].get<std::string>());
    tokens.insert(a.body["uploadToken"].get<std::string>());
  }
  // Sets drop duplicates, so a size of n proves that no two requests received the same id or
  // token.
  EXPECT_EQ(ids.size(), size_t(n));
  EXPECT_EQ(tokens.size(), size_t(n));
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files WHERE upload_mode = 'multipart' AND upload_token_hash IS NOT NULL"),
            n);
  // 30000000 bytes need three parts of 10 MiB, so eight uploads leave 24 rows; fewer would mean
  // that parts were lost or overwritten.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_parts"), 3 * n);
}

// ---- the pure checks of a prepare ----

const timeutil::Instant checkNow = *timeutil::parseRFC3339("2030-01-01T00:00:00Z");

// Times in the pure tests count from checkNow, not from the real clock, so expected expiries can
// be compared exactly.
std::string hoursAfterNow(int64_t hours) { return timeutil::formatRFC3339(checkNow + std::chrono::hours(hours)); }

// The table is built on first use and lives until the program ends, so the pointer that
// checkContext stores stays valid.
const ContentTypeTable& builtinTypes() {
  static const ContentTypeTable table = ContentTypeTable::builtin();
  return table;
}

// A queue credential of a queue that keeps files for two hours.
const queueAccess producer{.Q = {.ID = "q1", .Retention = 7200}, .Member = "owner:key1", .Role = "producer"};

// The kinds of caller that checkContext tells apart: without a key, with a key, and with a key
// plus a queue credential.
enum class Caller { anonymous, keyHolder, queue };

// The server's default settings, the local profile, at checkNow.
prepareContext checkContext(Caller caller) {
  // A queue caller also has a key id and the 1 TiB limit, and differs from a key holder only in
  // access. keyUploadLimit is the same for everyone because the message to an anonymous caller
  // over the limit quotes it. Tests may replace single fields of the returned copy.
  return prepareContext{.keyID = caller == Caller::anonymous ? "" : "key1",
                        .access = caller == Caller::queue ? &producer : nullptr,
                        .uploadLimit = caller == Caller::anonymous ? GiB : TiB,
                        .keyUploadLimit = TiB,
                        .anonymousDownloads = 10,
                        .policy = SharingPolicy{},
                        .storage = std::string("local"),
                        .types = &builtinTypes(),
                        .now = checkNow,
                        .sessionTTL = std::chrono::hours(24)};
}

// Drops fractions of a second to match the whole-second deadline. The text must be a valid
// timestamp, since the parse result is dereferenced unchecked.
std::chrono::sys_seconds secondsOf(const std::string& rfc3339) {
  return std::chrono::floor<std::chrono::seconds>(*timeutil::parseRFC3339(rfc3339));
}

// What a plain file passes as: single mode, the local profile, the whole
// session lifetime, and the options' expiry as the file's.
checkedPrepare passedAs(std::string name, std::string type, int64_t size, effectiveOptionsResult options) {
  // The fields not set here, the two checksums and reusable, keep their defaults. Cases that
  // expect something else change the returned value through the with helper in the test below.
  return checkedPrepare{.name = std::move(name),
                        .contentType = std::move(type),
                        .mode = "single",
                        .expectedSize = size,
                        .options = options,
                        .expiresAt = options.expiresAt,
                        .profile = "local",
                        .deadline = secondsOf(hoursAfterNow(24))};
}

TEST(CheckPrepare, AcceptedRequests) {
  const std::string sum = sha256Text("x");
  // The members are the download limit, whether a limit applies, and the expiry. A registered
  // caller has limited set to false, so the 0 there means no limit, not zero downloads.
  const effectiveOptionsResult anonymous{10, true, hoursAfterNow(24)}, registered{0, false, hoursAfterNow(168)};
  const std::string octets = "application/octet-stream", text = "text/plain; charset=utf-8";
  struct Case {
    std::string name;
    prepareRequest req;
    Caller caller;
    checkedPrepare want;
  };
  // Takes the expected value by copy, applies one change and returns it, so that each case spells
  // out only how it differs from a plain file.
  auto with = [](checkedPrepare c, const std::function<void(checkedPrepare&)>& change) {
    change(c);
    return c;
  };
  // Some expectations are less obvious. The expiry 02:00:00.7+01:00 becomes 01:00:00Z: converted
  // to UTC, with the fraction dropped. Since that is before the 24-hour session would end, the
  // deadline moves to it too. An anonymous expiry one second past 24 hours still passes, while
  // RefusalsInTheirOrder shows that two seconds are refused.
  const std::vector<Case> cases = {
      {"anonymous single, trimmed name, default limit and lifetime",
       {.Filename = "  report.txt  ", .Size = 26214400, .ContentType = "text/plain"}, Caller::anonymous,
       passedAs("report.txt", "text/plain", 26214400, anonymous)},
      {"a key holder above the single limit goes multipart, unlimited, for a week",
       {.Filename = "big.bin", .Size = 26214401, .ContentType = "application/x-big"}, Caller::keyHolder,
       with(passedAs("big.bin", "application/x-big", 26214401, registered), [](auto& c) { c.mode = "multipart"; })},
      {"a size of exactly the caller's limit", {.Filename = "g.bin", .Size = GiB, .Mode = "single"}, Caller::anonymous,
       passedAs("g.bin", octets, GiB, anonymous)},
      {"deferred length of a sequential upload",
       {.Filename = "s.bin", .Size = 0, .Mode = "sequential", .DeferLength = true}, Caller::anonymous,
       with(passedAs("s.bin", octets, -1, anonymous), [](auto& c) { c.mode = "sequential"; })},
      {"an expiry before the session's end shortens the session",
       {.Filename = "e.bin", .Size = 5, .MaxDownloads = 3, .ExpiresAt = "2030-01-01T02:00:00.7+01:00"},
       Caller::keyHolder,
       with(passedAs("e.bin", octets, 5, {3, true, "2030-01-01T01:00:00Z"}),
            [](auto& c) { c.deadline = secondsOf("2030-01-01T01:00:00Z"); })},
      {"an expiry a second beyond the anonymous lifetime still passes",
       {.Filename = "e.bin", .Size = 5, .ExpiresAt = "2030-01-02T00:00:01Z"}, Caller::anonymous,
       passedAs("e.bin", octets, 5, {10, true, "2030-01-02T00:00:01Z"})},
      {"a source checksum of a plain file makes it reusable", {.SourceChecksum = sum, .Filename = "h.txt", .Size = 5},
       Caller::keyHolder, with(passedAs("h.txt", text, 5, registered), [&](auto& c) {
         c.sourceChecksum = sum;
         // Reuse needs a source checksum and a file without password, client encryption, download
         // limit or queue; the cases that follow take away one condition at a time.
         c.reusable = true;
       })},
      {"a password rules reuse out", {.SourceChecksum = sum, .Filename = "h.txt", .Size = 5, .Password = "pw"},
       Caller::keyHolder, with(passedAs("h.txt", text, 5, registered), [&](auto& c) { c.sourceChecksum = sum; })},
      {"client encryption rules reuse out",
       {.SourceChecksum = sum, .Filename = "h.txt", .Size = 5, .ClientEncryption = "password-v1"}, Caller::keyHolder,
       with(passedAs("h.txt", text, 5, registered), [&](auto& c) { c.sourceChecksum = sum; })},
      {"an anonymous download limit rules reuse out", {.SourceChecksum = sum, .Filename = "h.txt", .Size = 5},
       Caller::anonymous, with(passedAs("h.txt", text, 5, anonymous), [&](auto& c) { c.sourceChecksum = sum; })},
      {"a queue caps the expiry at its retention and rules reuse out",
       {.SourceChecksum = sum, .Filename = "q.bin", .Size = 5}, Caller::queue,
       with(passedAs("q.bin", octets, 5, registered), [&](auto& c) {
         c.sourceChecksum = sum;
         // Only the file's expiry and the session deadline fall to the queue's two hours;
         // options.expiresAt stays at the registered 168 hours, so the two expiries differ here.
         c.expiresAt = hoursAfterNow(2);
         c.deadline = secondsOf(hoursAfterNow(2));
       })},
      {"a live upload with its digest is multipart",
       {.Filename = "l.bin", .Size = 100, .Live = true, .LiveChecksum = sum}, Caller::keyHolder, with(passedAs("l.bin", octets, 100, registered), [&](auto& c) {
         // 100 bytes would give single mode for a plain file; the live flag alone moves it to
         // multipart when no mode is requested.
         c.mode = "multipart";
         c.liveChecksum = sum;
       })},
      {"a live upload with its digest deferred",
       {.Filename = "l.bin", .Size = 100, .Mode = "multipart", .Live = true, .LiveChecksumDeferred = true},
       Caller::keyHolder, with(passedAs("l.bin", octets, 100, registered), [](auto& c) { c.mode = "multipart"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkPrepare(c.req, checkContext(c.caller));
    // Stops the test here on a refusal, because the lines below dereference the result; the
    // refusal is printed to show which rule fired.
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(got.error());
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->contentType, c.want.contentType);
    EXPECT_EQ(got->mode, c.want.mode);
    EXPECT_EQ(got->expectedSize, c.want.expectedSize);
    EXPECT_EQ(got->sourceChecksum, c.want.sourceChecksum);
    EXPECT_EQ(got->liveChecksum, c.want.liveChecksum);
    EXPECT_EQ(got->options.maxDownloads, c.want.options.maxDownloads);
    EXPECT_EQ(got->options.limited, c.want.options.limited);
    EXPECT_EQ(got->options.expiresAt, c.want.options.expiresAt);
    EXPECT_EQ(got->expiresAt, c.want.expiresAt);
    EXPECT_EQ(got->profile, c.want.profile);
    // Both deadlines are formatted first, so a mismatch prints as readable timestamps.
    EXPECT_EQ(timeutil::formatRFC3339(got->deadline), timeutil::formatRFC3339(c.want.deadline));
    EXPECT_EQ(got->reusable, c.want.reusable);
  }
}

// Pins the order of the checks as well as their messages. Where a case name says "before", the
// request also breaks a later rule, and the earlier one must win; moving a check would change
// which message the client sees.
TEST(CheckPrepare, RefusalsInTheirOrder) {
  const std::string sum = sha256Text("x");
  // Shared by the source checksum and the live digest, which are refused with the same message.
  const Refusal badChecksum{.status = 400, .message = errInvalidChecksum.message()};
  const Refusal badName{.status = 400,
                        .message = "filename is required and must not contain path separators or control characters"};
  const Refusal liveRule{
      .status = 400, .message = "Live uploads require a signed-in API key and an ordinary, unlimited multipart file"};
  // Sets only status and message. The queue refusal is written out in full below because it also
  // carries a code, a hint and an action.
  auto plain = [](std::string message) { return Refusal{.status = 400, .message = std::move(message)}; };
  struct Case {
    std::string name;
    prepareRequest req;
    Caller caller;
    Refusal want;
    // When set, the context's storage profile is an error. That shows whether a check runs before
    // or after the storage one, without changing the request.
    bool noStorage = false;
  };
  // The anonymous size case also has a download limit of 0, so the size check must come first. In
  // the live case with a deferred length, size 0 and sequential mode pass the earlier checks, so
  // it really reaches the live rule. An expiry equal to the current time counts as past, not
  // future.
  const std::vector<Case> cases = {
      {"a sha1 source checksum, before the bad name",
       {.SourceChecksum = "sha1 AAAAAAAAAAAAAAAAAAAAAAAAAAA=", .Filename = "a/b", .Size = 5}, Caller::anonymous,
       badChecksum},
      {"an empty name, before the bad mode", {.Filename = "   ", .Size = 5, .Mode = "Single"}, Caller::anonymous,
       badName},
      {"a name of 256 bytes", {.Filename = std::string(256, 'n'), .Size = 5}, Caller::anonymous, badName},
      {"a control character in the name", {.Filename = "a\tb", .Size = 5}, Caller::anonymous, badName},
      {"an unknown mode, before deferLength", {.Filename = "a", .Size = 5, .Mode = "parallel", .DeferLength = true},
       Caller::anonymous, plain("mode must be single, multipart or sequential")},
      {"deferLength without sequential mode", {.Filename = "a", .Size = 0, .DeferLength = true}, Caller::anonymous,
       plain("deferLength requires sequential mode and size 0")},
      {"deferLength with a size", {.Filename = "a", .Size = 5, .Mode = "sequential", .DeferLength = true},
       Caller::anonymous, plain("deferLength requires sequential mode and size 0")},
      {"an empty file, before the encryption", {.Filename = "a", .Size = 0, .ClientEncryption = "aes"},
       Caller::anonymous, plain("File is empty")},
      {"a negative size", {.Filename = "a", .Size = -3}, Caller::anonymous, plain("File is empty")},
      {"an unknown encryption, before the size limit", {.Filename = "a", .Size = 2 * TiB, .ClientEncryption = "aes"},
       Caller::anonymous, plain("clientEncryption must be password-v1 when provided")},
      {"over the anonymous limit, with the key holder's named",
       {.Filename = "a", .Size = GiB + 1, .MaxDownloads = 0},
       Caller::anonymous,
       plain("文件大小超出限制：当前 " + formatBytes(GiB + 1) + "，最多允许 1.0GB。注册/登录后可上传更大的文件，单文件最多 "
             "1.0TB。请点击“登录”或输入“注册”。")},
      {"over a key holder's limit", {.Filename = "a", .Size = TiB + 1}, Caller::keyHolder,
       plain("文件大小超出限制：当前 " + formatBytes(TiB + 1) + "，最多允许 1.0TB。")},
      {"a queue credential with a password, before the download limit",
       {.Filename = "a", .Size = 5, .MaxDownloads = 0, .Password = "pw"},
       Caller::queue,
       {.status = 400,
        .message = "Queue credentials replace file passwords, download limits and burn-after-read; fixed upload "
                   "length is required",
        .code = "QUEUE_INVALID_REQUEST",
        .hint = "Check queue, role, credential and lease receipt.",
        .action = "inspect_queue"}},
      {"a download limit of 0, before the expiry", {.Filename = "a", .Size = 5, .MaxDownloads = 0, .ExpiresAt = "x"},
       Caller::anonymous, plain("maxDownloads must be an integer greater than 0")},
      {"an expiry in the past", {.Filename = "a", .Size = 5, .ExpiresAt = "2029-12-31T23:59:59Z"}, Caller::anonymous,
       plain("expiresAt must be set to a future time")},
      {"an expiry of exactly now", {.Filename = "a", .Size = 5, .ExpiresAt = "2030-01-01T00:00:00Z"},
       Caller::anonymous, plain("expiresAt must be set to a future time")},
      {"an expiry beyond the anonymous lifetime", {.Filename = "a", .Size = 5, .ExpiresAt = "2030-01-02T00:00:02Z"},
       Caller::anonymous, plain("链接有效期不能超过 24 小时")},
      {"a deferred live checksum without live mode, before the storage",
       {.Filename = "a", .Size = 5, .Storage = "nowhere", .LiveChecksumDeferred = true},
       Caller::keyHolder, plain("Deferred live checksum requires live mode"), true},
      {"live for an anonymous caller", {.Filename = "a", .Size = 5, .Live = true, .LiveChecksum = sum},
       Caller::anonymous, liveRule},
      {"live for a queue", {.Filename = "a", .Size = 5, .Live = true, .LiveChecksum = sum}, Caller::queue, liveRule},
      {"live with a download limit", {.Filename = "a", .Size = 5, .MaxDownloads = 2, .Live = true, .LiveChecksum = sum},
       Caller::keyHolder, liveRule},
      {"live with burn-after-read",
       {.Filename = "a", .Size = 5, .BurnAfterRead = true, .Live = true, .LiveChecksum = sum}, Caller::keyHolder,
       liveRule},
      {"live in single mode", {.Filename = "a", .Size = 5, .Mode = "single", .Live = true, .LiveChecksum = sum},
       Caller::keyHolder, liveRule},
      {"live with a deferred length",
       {.Filename = "a", .Size = 0, .Mode = "sequential", .DeferLength = true, .Live = true, .LiveChecksum = sum},
       Caller::keyHolder, liveRule},
      {"live without a digest", {.Filename = "a", .Size = 5, .Live = true}, Caller::keyHolder,
       plain("Live uploads require an expected SHA-256 digest")},
      {"live with a digest and a deferred one",
       {.Filename = "a", .Size = 5, .Live = true, .LiveChecksum = sum, .LiveChecksumDeferred = true},
       Caller::keyHolder, plain("Choose an initial checksum or deferred checksum, not both")},
      {"live with a malformed digest, before the storage",
       {.Filename = "a", .Size = 5, .Live = true, .LiveChecksum = "sha256 abc"}, Caller::keyHolder, badChecksum, true},
      {"an unknown storage profile, before the password",
       {.Filename = "a", .Size = 5, .Password = std::string(1025, 'p')}, Caller::anonymous,
       plain("unknown storage profile \"nowhere\""), true},
      {"a password of 1025 bytes", {.Filename = "a", .Size = 5, .Password = std::string(1025, 'p')}, Caller::anonymous,
       plain(std::string(badFilePasswordMessage))},
      {"a password that is not UTF-8", {.Filename = "a", .Size = 5, .Password = "\xff\xfe"}, Caller::anonymous,
       plain(std::string(badFilePasswordMessage))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case, so the storage error set for one does not carry over to the
    // next.
    prepareContext ctx = checkContext(c.caller);
    // The refusal is expected to repeat this error's text word for word as its message.
    if (c.noStorage) ctx.storage = std::unexpected(Error("unknown storage profile \"nowhere\""));
    auto got = checkPrepare(c.req, ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

// Covers the step that turns a size and a preferred part size into a plan, or refuses when the
// parts would be too many.
TEST(PlanParts, PlansAndTheLimit) {
  struct Case {
    int64_t size, preferred;
    std::optional<partPlan> want;  // none: refused
  };
  // 10000 parts of 5 GiB is the last size that passes, and one byte more is refused. Asking for 6
  // GiB parts does not rescue it, although 10000 of them would be enough, because a preference
  // above 5 GiB is not used.
  const Case cases[] = {
      {1, 0, partPlan{10 * MiB, 1}},
      {26214401, 0, partPlan{10 * MiB, 3}},
      {GiB, 64 * MiB, partPlan{64 * MiB, 16}},
      {GiB, 4 * MiB, partPlan{10 * MiB, 103}},
      {10000 * 5 * GiB, 0, partPlan{5 * GiB, 10000}},
      {10000 * 5 * GiB + 1, 0, std::nullopt},
      {10000 * 5 * GiB + 1, 6 * GiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto got = planParts(c.size, c.preferred);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(),
                (Refusal{.status = 400,
                         .message = "Multipart upload would require too many parts; increase preferredPartSize and "
                                    "retry"}));
      // A refused case has no plan, so the loop must move on before the checks below read one.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(got.error());
    EXPECT_EQ(got->partSize, c.want->partSize);
    EXPECT_EQ(got->parts, c.want->parts);
  }
}

}  // namespace
}  // namespace lumbra
