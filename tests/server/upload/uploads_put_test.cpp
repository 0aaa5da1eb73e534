/*
 * Exercises the PUT endpoints of an upload session, for a whole body and for numbered parts, over
 * HTTP against a test server. A typical test opens a session, sends a body under the returned id,
 * then checks the answer together with the database row, the object file and the spool folder, so
 * that a refusal is shown to have left no trace. Half-sent bodies go through a raw socket, and
 * such tests wait until the server has spooled the bytes before they go on. Failing reads come
 * from a fault set on the database, which must be cleared before the test reads state through that
 * same database.
 */
#include "server/upload/uploads_put.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/base/helpers.h"
#include "server/upload/upload_lock.h"
#include "tests/support/log_capture.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;

// A fresh session; "single" of 11 bytes or "multipart" of 100 bytes (one
// part) unless a size is given.
std::string session(test::TestApp& t, const std::string& mode, int64_t size = 0, const char* key = nullptr) {
  // Zero stands for "not given", so this helper cannot open a session for an empty file.
  if (size == 0) size = mode == "multipart" ? 100 : 11;
  json::Value body{{"filename", "f.bin"}, {"size", size}};
  // An empty mode leaves the field out of the request altogether, instead of sending an empty
  // text.
  if (!mode.empty()) body["mode"] = mode;
  Answer a = test::prepare(t, body, key);
  // The fatal ASSERT macros need a function that returns void, so a failed prepare is only
  // recorded here and the caller goes on with whatever id comes back, possibly an empty one.
  EXPECT_EQ(a.status, 200) << a.raw.body;
  return a.body.value("id", "");
}

// Checks the whole error answer: status, code, retry flag and exact message. The raw body is
// printed on a mismatch, since the parsed fields alone would not show what the server really sent.
void expectError(const Answer& a, long status, const std::string& code, bool retryable, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.raw.body;
  EXPECT_EQ(a.body.value("code", ""), code) << a.raw.body;
  // The fallback is the opposite of the expected flag, so an answer without the field fails
  // whichever value is expected.
  EXPECT_EQ(a.body.value("retryable", !retryable), retryable) << a.raw.body;
  EXPECT_EQ(a.body.value("error", ""), message) << a.raw.body;
}

// No spool file is left: the folder is missing or empty.
bool noSpoolFiles(test::TestApp& t) {
  const std::string dir = t.dataDir() + "/tmp/upload-bodies";
  // The order matters: is_empty throws on a path that does not exist, so existence is tested
  // first.
  return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

// What the files row says about the stored bytes. A NULL etag or checksum reads as an empty text,
// so tests can compare a session without bytes against "".
struct FileBytes {
  int64_t size;
  std::string etag, checksum;
};

FileBytes storedColumns(test::TestApp& t, const std::string& id) {
  auto row = t.app().db()->queryRow("SELECT size, COALESCE(etag, ''), COALESCE(checksum, '') FROM files WHERE id = ?", id);
  // Two levels are checked: the outer value says the query ran, the inner one that it found a row.
  // The id must therefore belong to an existing session.
  EXPECT_TRUE(row && *row);
  return {(*row)->int64(0), (*row)->text(1), (*row)->text(2)};
}

// The normal case: one body is followed through the headers, the row and the object file, then
// replaced by a second body.
TEST(PutUpload, StoresTheBodyAndRecordsIt) {
  auto t = test::newTransferApp();
  const std::string id = session(*t, "single");
  const std::string data = "hello world";
  Answer a = test::putData(*t, id, data, test::sha256Text(data));
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.raw.body, "");
  const FileBytes row = storedColumns(*t, id);
  EXPECT_EQ(row.size, 11);
  EXPECT_EQ(row.checksum, test::sha256Text(data));
  // The ETag is the bare hex SHA-256 of the bytes, while the checksum column holds the digest in
  // the text form that the Upload-Checksum header uses.
  EXPECT_EQ(row.etag, crypto::sha256Hex(data));
  // The ETag header is the stored ETag in double quotes.
  EXPECT_EQ(a.header("ETag"), "\"" + row.etag + "\"");
  EXPECT_EQ(a.header("Upload-Checksum"), test::sha256Text(data));
  // "?0" is the structured-field form of false: the bytes have arrived, but the upload is not
  // completed by the PUT. The status below agrees, as it is still "preparing".
  EXPECT_EQ(a.header("Upload-Complete"), "?0");
  EXPECT_EQ(a.header("Upload-Length"), "11");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), "preparing");
  EXPECT_EQ(test::readFile(t->dataDir() + "/objects/" + id), data);

  // A later PUT replaces the bytes; the last one wins.
  const std::string other = "HELLO WORLD";
  // The replacement also has 11 bytes, because the session still expects its declared size. It is
  // sent without a checksum, yet the row must receive a freshly computed one.
  ASSERT_EQ(test::putData(*t, id, other).status, 200);
  EXPECT_EQ(storedColumns(*t, id).checksum, test::sha256Text(other));
  EXPECT_EQ(test::readFile(t->dataDir() + "/objects/" + id), other);
}

// SHA-1 serves only to verify the incoming body. The answer carries the SHA-256 of the same bytes,
// so a client gets one form whichever algorithm it sent.
TEST(PutUpload, ASha1ChecksumIsAcceptedAndAnsweredInSha256Form) {
  auto t = test::newTransferApp();
  const std::string id = session(*t, "single");
  Answer a = test::putData(*t, id, "hello world", test::sha1Text("hello world"));
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.header("Upload-Checksum"), test::sha256Text("hello world"));
}

// Bodies that do not fit the session or their checksum are refused, and the session stays as it
// was before the request.
TEST(PutUpload, Refusals) {
  struct Case {
    const char* name;
    std::string data;
    std::string checksum;
    // A chunked request declares no length, so a wrong size shows only as the body is read. That
    // is why the declared and undeclared cases expect different messages for the same fault.
    bool chunked;
    long status;
    const char* code;
    bool retryable;
    std::string message;
  };
  const std::string good = "hello world";  // the 11 bytes the session expects
  // Against the expected 11 bytes, 12 give a 413 and 10 give a 409. The case with both faults
  // expects the size error, which fixes the order: size is judged before the checksum. The last
  // case sends a correct digest under an upper-case algorithm name, so only the name can cause the
  // 400.
  const Case cases[] = {
      {"declared one byte long", good + "!", "", false, 413, "PAYLOAD_TOO_LARGE", false, "Upload body is too large"},
      {"declared one byte short", "hello worl", "", false, 409, "CONFLICT", false,
       "File size mismatch: expected 11 bytes, got 10 bytes"},
      {"undeclared one byte long", good + "!", "", true, 413, "PAYLOAD_TOO_LARGE", false,
       "Upload request exceeds the permitted size"},
      {"undeclared one byte short", "hello worl", "", true, 409, "CONFLICT", false,
       "blob size mismatch: expected 11, got 10"},
      {"wrong checksum", good, test::sha256Text("other"), false, 422, "CHECKSUM_MISMATCH", false,
       "Upload checksum does not match"},
      {"wrong size and wrong checksum", "hello worl", test::sha256Text("other"), true, 409, "CONFLICT", false,
       "blob size mismatch: expected 11, got 10"},
      {"algorithm in upper case", good, "SHA256 " + crypto::base64Std(crypto::bytesView(crypto::sha256(good))),
       false, 400, "INVALID_REQUEST", false,
       "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest"},
  };
  auto t = test::newTransferApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case keeps the checks below independent: no earlier body could have filled
    // the row or the object file.
    const std::string id = session(*t, "single");
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.checksum.empty()) h.push_back({"Upload-Checksum", c.checksum});
    Answer a = test::put(*t, "/api/upload/data/" + id, c.data, h, c.chunked);
    expectError(a, c.status, c.code, c.retryable, c.message);
    // A refused body changes nothing and leaves no spool file.
    const FileBytes row = storedColumns(*t, id);
    // The size column counts stored bytes, not the 11 that were declared, so it is still 0 after a
    // refusal.
    EXPECT_EQ(row.size, 0);
    EXPECT_EQ(row.etag, "");
    EXPECT_FALSE(std::filesystem::exists(t->dataDir() + "/objects/" + id));
    EXPECT_TRUE(noSpoolFiles(*t));
  }
}

// Requests that clash with the mode or state of their session. The states are set directly in the
// database, which reaches expiry and half-finished verification without waiting or running those
// flows.
TEST(PutUpload, SessionRefusals) {
  struct Case {
    const char* name;
    std::string mode;
    // The statement must have exactly one placeholder, which is bound to the session id. An empty
    // text leaves the session as it was prepared.
    std::string setup;  // SQL run on the session before the PUT
    bool part;          // PUT a part instead of the data
    long status;
    const char* code;
    bool retryable;
    std::string message;
  };
  const Case cases[] = {
      {"data on a multipart session", "multipart", "", false, 409, "CONFLICT", false,
       "PUT requires a single upload session"},
      {"part on a single session", "single", "", true, 409, "CONFLICT", false,
       "Part upload requires a multipart session"},
      {"data on a cancelled session", "single", "UPDATE files SET status = 'cancelled' WHERE id = ?", false, 410,
       "UPLOAD_GONE", false, "Upload session is cancelled or expired"},
      {"part on an expired session", "multipart",
       "UPDATE files SET upload_expires_at = '2000-01-01T00:00:00Z' WHERE id = ?", true, 410, "UPLOAD_GONE", false,
       "Upload session is cancelled or expired"},
      {"data on a published file", "single", "UPDATE files SET status = 'done' WHERE id = ?", false, 409, "CONFLICT",
       false, "Upload is not writable"},
      {"part of an assembled object", "multipart",
       "INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES (?, 'x', x'00')", true, 409,
       "CONFLICT", false, "Multipart object is assembled; finish checksum verification or restart the upload"},
  };
  auto t = test::newTransferApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = session(*t, c.mode);
    if (!c.setup.empty()) {
      ASSERT_TRUE(t->app().db()->exec(c.setup, id));
    }
    // The body has the size its session declared, 100 or 11 bytes, so the length cannot be the
    // cause of the refusal.
    const std::string data(c.mode == "multipart" ? 100 : 11, 'x');
    Answer a = c.part ? test::putPart(*t, id, 1, data) : test::putData(*t, id, data);
    expectError(a, c.status, c.code, c.retryable, c.message);
  }
}

TEST(PutUpload, UnknownIdsAndBadPartNumbers) {
  auto t = test::newTransferApp();
  const std::string id = session(*t, "multipart");
  struct Case {
    std::string path;
    long status;
    const char* code;
    std::string message;
  };
  // A number that is zero, negative or not numeric is malformed and gives 400. Part 2 is well
  // formed, but a session of 100 bytes has only one part, so it gives 404.
  const Case cases[] = {
      {"/api/upload/data/nosuchfile", 404, "NOT_FOUND", "Upload task not found"},
      {"/api/upload/data/nosuchfile/parts/1", 404, "NOT_FOUND", "Upload task not found"},
      {"/api/upload/data/" + id + "/parts/0", 400, "INVALID_REQUEST", "Invalid multipart part number"},
      {"/api/upload/data/" + id + "/parts/-1", 400, "INVALID_REQUEST", "Invalid multipart part number"},
      {"/api/upload/data/" + id + "/parts/x", 400, "INVALID_REQUEST", "Invalid multipart part number"},
      {"/api/upload/data/" + id + "/parts/2", 404, "NOT_FOUND", "Multipart part not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The body is exactly as long as part 1, which leaves the path as the only thing wrong with
    // the request.
    expectError(test::put(*t, c.path, std::string(100, 'x')), c.status, c.code, false, c.message);
  }
  // An unknown id leaves no lock file behind.
  EXPECT_FALSE(std::filesystem::exists(uploadLockPath(t->dataDir(), "nosuchfile", "task")));
}

TEST(PutUpload, ADeclaredLengthAboveTheSendersLimitIsRefused) {
  // Declared before the servers so that it is destroyed after them: the folder must outlive the
  // app that has its database and objects open.
  test::TempDir dir;
  std::string id;
  {
    // The inner scope shuts the first server down before the second one opens the same data
    // folder.
    test::TestApp before{test::ExistingDataDir(dir.path())};
    id = session(before, "single");
  }
  // The limit shrank after the prepare: the server restarted with a
  // changed configuration.
  test::TestApp t(test::ExistingDataDir(dir.path()), {{"LUMBRA_MAX_UPLOAD_SIZE", "10"}});
  // The session was granted 11 bytes under the old limit. The new limit of 10 still refuses them,
  // so an earlier grant does not override the current configuration.
  expectError(test::putData(t, id, "hello world"), 413, "PAYLOAD_TOO_LARGE", false, "Upload body is too large");
}

// A broken replacement must not damage what an earlier PUT stored, neither the row nor the object
// file.
TEST(PutUpload, ABodyThatEndsEarlyKeepsTheLastSuccessfulPut) {
  auto t = test::newTransferApp();
  const std::string id = session(*t, "single");
  ASSERT_EQ(test::putData(*t, id, "hello world").status, 200);
  const FileBytes before = storedColumns(*t, id);

  // Five of the eleven declared bytes; the client breaks off only once the
  // handler is reading the body.
  test::RawClient client(t->port());
  ASSERT_TRUE(client.connected());
  // Written by hand because the declared length has to be wrong on purpose: Content-Length says
  // 11, but only the five bytes of "hello" follow.
  client.send("PUT /api/upload/data/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\nUpload-Token: " +
              test::rememberedUploadToken(id) + "\r\n\r\nhello");
  ASSERT_TRUE(test::waitUntilSpooled(t->dataDir(), 5));
  // Only the sending side is closed. The server sees the body end early, while the reading side
  // stays open to receive its answer.
  const std::string answer = client.halfCloseAndRead();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_NE(answer.find("Cannot receive upload body"), std::string::npos) << answer;

  const FileBytes after = storedColumns(*t, id);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.etag, before.etag);
  EXPECT_EQ(after.checksum, before.checksum);
  EXPECT_EQ(test::readFile(t->dataDir() + "/objects/" + id), "hello world");
  EXPECT_TRUE(noSpoolFiles(*t));
}

// The same rule for a part: 40 of 100 declared bytes arrive, and the part stored before must stay
// received with its old checksum.
TEST(PutUploadPart, ABodyThatEndsEarlyKeepsTheStoredPart) {
  auto t = test::newTransferApp();
  const std::string id = session(*t, "multipart");
  const std::string data = test::patternBytes(100);
  ASSERT_EQ(test::putPart(*t, id, 1, data).status, 200);
  test::RawClient client(t->port());
  ASSERT_TRUE(client.connected());
  client.send("PUT /api/upload/data/" + id + "/parts/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\nUpload-Token: " +
              test::rememberedUploadToken(id) + "\r\n\r\n" + data.substr(0, 40));
  // Without this wait the connection could end before the handler has begun to read, and the test
  // would cover another path than a body cut off midway.
  ASSERT_TRUE(test::waitUntilSpooled(t->dataDir(), 40));
  const std::string answer = client.halfCloseAndRead();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_NE(answer.find("Cannot receive upload body"), std::string::npos) << answer;
  auto parts = readUploadParts(http::BackgroundContext::instance(), *t->app().db(), id);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_TRUE((*parts)[0].received());
  EXPECT_EQ((*parts)[0].Checksum, test::sha256Text(data));
}

// A body that stalls after 1 MiB holds no lock of its upload: while it is
// still open, the body sent again from another connection is stored and a
// completion or a cancel is answered. When the stalled body ends, what the
// others did stays; once its session is cancelled it is answered as gone.
TEST(PutUpload, AStalledBodyHoldsUpNoOtherRequestOfItsUpload) {
  constexpr int64_t MiB = 1 << 20;
  // With 1 MiB sent, 2 MiB remain outstanding, so the stalled request cannot finish by itself
  // during the test.
  const int64_t size = 3 * MiB;  // one part of a multipart session
  struct Case {
    const char* mode;
    const char* path;  // after /api/upload/data/{id}
    bool cancel;
  };
  const Case cases[] = {
      {"multipart", "/parts/1", false},
      {"multipart", "/parts/1", true},
      {"single", "", false},
  };
  auto t = test::newTransferApp();
  // Each case gets its own seed and so its own bytes; data left from an earlier case cannot pass
  // for the right result.
  uint32_t seed = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.cancel ? ", cancel" : ", completion"));
    const std::string id = session(*t, c.mode, size);
    const std::string data = test::patternBytes(static_cast<size_t>(size), seed++);
    const std::string target = "/api/upload/data/" + id + c.path;
    test::RawClient stalled(t->port());
    ASSERT_TRUE(stalled.connected());
    stalled.send("PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
                 "\r\nUpload-Token: " + test::rememberedUploadToken(id) + "\r\n\r\n" + data.substr(0, MiB));
    // Only once the first MiB is in the spool file is the handler known to be in the middle of
    // receiving, which is the state the other requests must get past.
    ASSERT_TRUE(test::waitUntilSpooled(t->dataDir(), MiB));

    // The server would wait a minute and more for the stalled body: these
    // must not wait for it.
    auto quick = [&](test::HttpRequest req) {
      // Ten seconds is far below the time the server allows a stalled body, so a request that
      // waits for it fails here instead of passing late.
      req.timeoutMs = 10000;
      return test::answerOf(test::http(req));
    };
    test::HttpRequest again;
    again.method = "PUT";
    again.url = t->url(target);
    again.body = data;
    Answer resent = quick(again);
    ASSERT_EQ(resent.status, 200) << resent.raw.body;
    test::HttpRequest last;
    // Either ending comes while the stalled body is still open: a cancel answers 204 without
    // content, a completion 200.
    if (c.cancel) {
      last.method = "DELETE";
      last.url = t->url("/api/upload/session/" + id);
      last.headers = {{"Upload-Token", test::rememberedUploadToken(id)}};
      EXPECT_EQ(quick(last).status, 204);
    } else {
      last.method = "POST";
      last.url = t->url("/api/upload/complete");
      last.headers = {{"Content-Type", "application/json"}};
      last.body = json::Value{{"id", id}}.dump();
      Answer done = quick(last);
      EXPECT_EQ(done.status, 200) << done.raw.body;
    }

    // A body whose session was cancelled is a gone session's; one that
    // broke off, a failed receive.
    const std::string answer = stalled.halfCloseAndRead();
    EXPECT_TRUE(answer.starts_with(c.cancel ? "HTTP/1.1 410" : "HTTP/1.1 503")) << answer;
    const std::string status = test::queryText(*t, "SELECT status FROM files WHERE id = ?", id);
    if (c.cancel) {
      EXPECT_EQ(status, "cancelled");
    } else {
      // The late end of the stalled body must not undo the completion: the file stays published
      // with the checksum of the full 3 MiB.
      EXPECT_EQ(status, "done");
      EXPECT_EQ(test::queryText(*t, "SELECT COALESCE(checksum, '') FROM files WHERE id = ?", id),
                test::sha256Text(data));
      // The location is taken from the row, relative to the data folder, so the check does not
      // depend on where completion puts the object.
      const std::string storagePath = test::queryText(*t, "SELECT storage_path FROM files WHERE id = ?", id);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB texts on a failure.
      EXPECT_TRUE(test::readFile(t->dataDir() + "/" + storagePath) == data) << "published bytes differ";
    }
    EXPECT_TRUE(noSpoolFiles(*t));
  }
}

// A read that fails is answered with the retryable 503 of its step, and
// the log line of that answer names what failed; nothing is stored.
TEST(PutUploadPart, AFailedReadIsLoggedWithItsCause) {
  auto t = test::newTransferApp();
  const std::string id = session(*t, "multipart");
  test::LogCapture logs(t->app().log());
  // The fault sees the text of each statement. Returning nullopt lets a statement run, so only the
  // read of the verification state fails.
  t->app().db()->setFault([](std::string_view sql) -> std::optional<Error> {
    if (sql.find("FROM multipart_verification") != std::string_view::npos) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  Answer a = test::putPart(*t, id, 1, test::patternBytes(100));
  // Cleared before the checks below, which use the same database.
  t->app().db()->setFault({});
  expectError(a, 503, "UNAVAILABLE", true, "Cannot check multipart verification state");
  // The log line pairs the message the client received with the underlying database error, which
  // the client's message does not mention.
  EXPECT_NE(logs.all().find("error=\"Cannot check multipart verification state\" cause=\"disk I/O error (injected)\""),
            std::string::npos)
      << logs.all();
  auto parts = readUploadParts(http::BackgroundContext::instance(), *t->app().db(), id);
  ASSERT_TRUE(parts);
  EXPECT_FALSE((*parts)[0].received());
  // The same request now succeeds, which bears out the retryable flag: the failed attempt left
  // nothing behind that blocks the part.
  EXPECT_EQ(test::putPart(*t, id, 1, test::patternBytes(100)).status, 200);
}

TEST(PutUploadPart, RefusedBodies) {
  struct Case {
    const char* name;
    std::string data;
    bool chunked;
    std::string checksum;
    long status;
    const char* code;
    std::string message;
  };
  const std::string good = test::patternBytes(100);
  const Case cases[] = {
      {"declared one byte long", good + "!", false, "", 413, "PAYLOAD_TOO_LARGE", "Multipart part body is too large"},
      {"declared one byte short", good.substr(1), false, "", 409, "CONFLICT",
       "Part size mismatch: expected 100 bytes, got 99 bytes"},
      {"undeclared one byte long", good + "!", true, "", 413, "PAYLOAD_TOO_LARGE",
       "Upload request exceeds the permitted size"},
      {"wrong checksum", good, false, test::sha256Text("other"), 422, "CHECKSUM_MISMATCH",
       "Upload checksum does not match"},
  };
  auto t = test::newTransferApp();
  // One session serves all the cases. This works only because a refused body leaves the part
  // unreceived, which is checked after each case.
  const std::string id = session(*t, "multipart");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.checksum.empty()) h.push_back({"Upload-Checksum", c.checksum});
    expectError(test::put(*t, "/api/upload/data/" + id + "/parts/1", c.data, h, c.chunked), c.status, c.code, false,
                c.message);
    auto parts = readUploadParts(http::BackgroundContext::instance(), *t->app().db(), id);
    ASSERT_TRUE(parts);
    EXPECT_FALSE((*parts)[0].received());
  }
}

TEST(PutUploadPart, ResendingAPart) {
  auto t = test::newTransferApp();
  const std::string id = session(*t, "multipart");
  // Different seeds give different bytes of equal length, so both fit the 100-byte part.
  const std::string first = test::patternBytes(100, 1), second = test::patternBytes(100, 2);
  Answer a = test::putPart(*t, id, 1, first, test::sha256Text(first));
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.raw.body, "");
  Answer b = test::putPart(*t, id, 1, first);
  ASSERT_EQ(b.status, 200);
  // The first request sent a checksum and the second did not. Both answers must match, since ETag
  // and checksum depend only on the bytes.
  EXPECT_EQ(a.header("Upload-Checksum"), b.header("Upload-Checksum"));
  EXPECT_EQ(a.header("ETag"), b.header("ETag"));
  EXPECT_EQ(a.header("ETag"), "\"" + crypto::sha256Hex(first) + "\"");

  // An ordinary part may be replaced by other bytes.
  Answer c = test::putPart(*t, id, 1, second);
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(c.header("Upload-Checksum"), test::sha256Text(second));
  auto parts = readUploadParts(http::BackgroundContext::instance(), *t->app().db(), id);
  ASSERT_TRUE(parts);
  EXPECT_EQ((*parts)[0].Checksum, test::sha256Text(second));
  EXPECT_EQ((*parts)[0].ETag, crypto::sha256Hex(second));
  EXPECT_EQ((*parts)[0].Size, 100);
}

// A live upload of one 100-byte part whose whole checksum is that of
// bytes; its id, or "" after a failure.
std::string liveSession(test::TestApp& t, const std::string& bytes) {
  Answer p = test::prepare(
      t, json::Value{{"filename", "live.bin"}, {"size", 100}, {"live", true}, {"liveChecksum", test::sha256Text(bytes)}},
      test::ownerKey);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  // An empty id lets the calling test stop with its own ASSERT, which this function cannot use
  // because it returns a value.
  return p.status == 200 ? p.body.value("id", "") : "";
}

// Once a live part is stored, the same bytes may be sent again but other bytes may not, unlike the
// ordinary part in the test above.
TEST(PutUploadPart, AnAdvertisedLivePartIsNeverRewritten) {
  auto t = test::newTransferApp();
  const std::string first = test::patternBytes(100, 1), second = test::patternBytes(100, 2);
  const std::string id = liveSession(*t, first);
  ASSERT_FALSE(id.empty());

  Answer a = test::putPart(*t, id, 1, first);
  ASSERT_EQ(a.status, 200) << a.raw.body;

  // The same bytes again: the stored ETag and checksum, nothing rewritten.
  ASSERT_TRUE(t->app().db()->exec("UPDATE upload_parts SET completed_at = '2001-01-01T00:00:00Z' WHERE file_id = ?", id));
  Answer b = test::putPart(*t, id, 1, first);
  ASSERT_EQ(b.status, 200) << b.raw.body;
  EXPECT_EQ(b.header("ETag"), a.header("ETag"));
  EXPECT_EQ(b.header("Upload-Checksum"), test::sha256Text(first));
  // The back-dated time serves as a marker: storing the part again would have replaced it with the
  // current time.
  EXPECT_EQ(test::queryText(*t, "SELECT completed_at FROM upload_parts WHERE file_id = ?", id), "2001-01-01T00:00:00Z");

  // The second text has the right length, so the refusal can only come from its different
  // contents.
  Answer c = test::putPart(*t, id, 1, second);
  expectError(c, 409, "LIVE_PART_IMMUTABLE", false, "An advertised live part cannot be replaced");
  EXPECT_EQ(c.body.value("action", ""), "restart_upload");
  EXPECT_EQ(test::queryText(*t, "SELECT checksum FROM upload_parts WHERE file_id = ?", id), test::sha256Text(first));
}

// A read that fails while an advertised live part is re-sent cannot tell
// it from an ordinary part: the write is refused for a retry and the
// stored bytes stay; once the read works again the rule holds as before.
TEST(PutUploadPart, AFailedLiveReadRefusesTheRewrite) {
  const struct {
    const char* name;
    const char* statement;  // the start of the statement that fails
    const char* message;
  } cases[] = {
      {"the live row", "SELECT 1 FROM live_uploads", "Cannot check whether the upload is live"},
      {"the stored part", "SELECT COALESCE(checksum, ''), COALESCE(etag, '')", "Cannot check the stored live part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, so that neither the fault nor the stored part of one case reaches
    // the next.
    auto t = test::newTransferApp();
    const std::string first = test::patternBytes(100, 1), second = test::patternBytes(100, 2);
    const std::string id = liveSession(*t, first);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(test::putPart(*t, id, 1, first).status, 200);

    auto& db = *t->app().db();
    const std::string statement = c.statement;
    // The match depends on how the handler's SQL begins. If that statement is reworded, the fault
    // no longer fires and the PUT answers 409 instead of the expected 503.
    db.setFault([statement](std::string_view sql) -> std::optional<Error> {
      if (sql.starts_with(statement)) return Error("disk I/O error");
      return std::nullopt;
    });
    Answer refused = test::putPart(*t, id, 1, second);
    // The stored checksum is read through this database next, and the final PUT needs working
    // reads.
    db.setFault({});
    EXPECT_EQ(refused.status, 503) << refused.raw.body;
    EXPECT_TRUE(refused.body.value("retryable", false)) << refused.raw.body;
    EXPECT_EQ(refused.body.value("error", ""), c.message);
    EXPECT_EQ(test::queryText(*t, "SELECT checksum FROM upload_parts WHERE file_id = ?", id), test::sha256Text(first));

    // The very same bytes now get the final 409 instead of a retryable 503: with the reads
    // working, the server can tell that the part is live.
    expectError(test::putPart(*t, id, 1, second), 409, "LIVE_PART_IMMUTABLE", false,
                "An advertised live part cannot be replaced");
  }
}

TEST(ReadUploadParts, InPartOrderWithEmptyTextsForMissingValues) {
  auto t = test::newTransferApp();
  // A single session brings no part rows of its own, so the three inserted below are the only
  // ones.
  const std::string id = session(*t, "single");
  auto& db = *t->app().db();
  // Inserted out of order on purpose, so a result in insertion order would fail the check of the
  // part numbers.
  for (int n : {3, 1, 2}) {
    ASSERT_TRUE(db.exec(
        "INSERT INTO upload_parts (file_id, part_number, expected_size, storage_path) VALUES (?, ?, 10, ?)", id, n,
        "objects/" + id + "/parts/0000" + std::to_string(n)));
  }
  // Only part 2 gets its stored values. Parts 1 and 3 keep NULL columns, which must read as empty
  // texts and as not received.
  ASSERT_TRUE(db.exec("UPDATE upload_parts SET size = 10, etag = 'e2', checksum = 'c2' WHERE file_id = ? AND "
                      "part_number = 2",
                      id));
  auto parts = readUploadParts(http::BackgroundContext::instance(), db, id);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ((*parts)[i].PartNumber, i + 1);
  EXPECT_EQ((*parts)[0].ETag, "");
  EXPECT_EQ((*parts)[0].Checksum, "");
  EXPECT_FALSE((*parts)[0].received());
  EXPECT_EQ((*parts)[1].ETag, "e2");
  EXPECT_EQ((*parts)[1].Checksum, "c2");
  EXPECT_EQ((*parts)[1].StoragePath, "objects/" + id + "/parts/00002");
  EXPECT_TRUE((*parts)[1].received());
  EXPECT_EQ((*parts)[2].ExpectedSize, 10);

  // An unknown id is not an error: the read succeeds with an empty list, so callers cannot use it
  // to tell whether an upload exists.
  auto none = readUploadParts(http::BackgroundContext::instance(), db, "nosuchfile");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lumbra
