/*
 * Drives sequential uploads over HTTP, from the prepared session through PATCH appends to the
 * published object, and checks the row, the staging file and the answers against one another. An
 * append grows one staging file and then the row's confirmed offset. HEAD tells that offset, and
 * ?1 or a finalize request turns the staging file into the object. Helpers build sessions and
 * compare published bytes. Faults are put into file calls and SQL for a stretch of a test and must
 * be cleared before the recovery is checked. Later tests call publishSequential with a recording
 * store, and checkAppend with plain values.
 */
#include "server/upload/sequential.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "lib/sql/sqlite.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/cleanup/cleanup.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/refusal.h"
#include "tests/support/support.h"
#include "tests/support/upload_session.h"

namespace lumbra {
namespace {

using test::dropHeader;
using test::headSession;
using test::patchAppend;
using test::TestApp;

constexpr int64_t MiB = 1048576;

// Encodes the raw digest bytes, not their hex text, as the checksum headers and the row's checksum
// carry them after the algorithm's name. The ETag is the same sha256 in hex, so the two forms must
// not be compared directly.
std::string sha256B64(std::string_view data) { return crypto::base64Std(crypto::bytesView(crypto::sha256(data))); }
std::string sha1B64(std::string_view data) { return crypto::base64Std(crypto::bytesView(crypto::sha1(data))); }

// Gives the calling test an app of its own, so limits set through env, such as
// LUMBRA_MAX_APPEND_SIZE, do not reach other tests. The restart test builds its apps itself,
// because there the data directory has to outlive the app.
std::unique_ptr<TestApp> newApp(std::map<std::string, std::string> env = {}) {
  return std::make_unique<TestApp>(std::move(env), test::addUploadSessionRoutes);
}

// With defer set, size is not used: the body says size 0 and deferLength, and the session starts
// without a known length. A failed prepare marks the test failed but does not stop it; a missing
// id then comes back as an empty string.
std::string prepareSequential(TestApp& t, int64_t size, bool defer = false) {
  const std::string body = defer ? R"({"filename":"s.bin","size":0,"mode":"sequential","deferLength":true})"
                                 : R"({"filename":"s.bin","size":)" + std::to_string(size) +
                                       R"(,"mode":"sequential","contentType":"application/octet-stream"})";
  auto a = test::prepareSession(t, body);
  EXPECT_EQ(a["mode"], "sequential") << a.dump();
  return a.value("id", "");
}

// Reads the row straight from the database, so that a check sees what was stored and not what an
// answer claimed. A missing row marks the test failed and yields a default record, which lets the
// caller go on without touching an empty result.
fileRecord row(TestApp& t, const std::string& id) {
  auto f = getFile(http::BackgroundContext::instance(), *t.app().db(), id);
  EXPECT_TRUE(f) << id;
  return f ? *f : fileRecord{};
}

// Gives -1 when stat fails, as it does for a file that does not exist, and 0 for an empty one.
// Checks of the form "at most 0" therefore accept both a staging file never made and one made but
// left empty.
int64_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

json::Value bodyOf(const test::HttpResponse& r) { return json::Value::parse(r.body, nullptr, false); }

// The published object of a file on the default local profile is right:
// its bytes, the row's checksum and size, and no staging file left.
void expectPublished(TestApp& t, const std::string& id, const std::string& data) {
  fileRecord f = row(t, id);
  EXPECT_EQ(f.Status, "done");
  EXPECT_EQ(f.Size, static_cast<int64_t>(data.size()));
  // The checksum here and the ETag below are the same sha256 of the whole file in two encodings.
  // The row names sha256 even where the client announced a sha1, since the server computes its own
  // digest.
  EXPECT_EQ(f.Checksum.value_or(""), "sha256 " + sha256B64(data));
  // A provider upload id in the row means a multipart upload may still be open at the store, so a
  // finished file must have none left.
  EXPECT_FALSE(f.ProviderUploadID);
  EXPECT_TRUE(f.CompletedAt);
  // StoragePath is relative to the data directory, which holds for the default local profile; with
  // another store this read would not find the object.
  const std::string object = test::readFile(t.dataDir() + "/" + f.StoragePath);
  EXPECT_EQ(object.size(), data.size());
  EXPECT_TRUE(object == data) << "published bytes differ";
  EXPECT_EQ(f.ETag.value_or(""), crypto::hexLower(crypto::sha256(data)));
  EXPECT_EQ(fileSize(t.app().uploads().streamPath(id)), -1) << "staging file left behind";
}

// Writes the request head by hand so that a test can declare more bytes than it then sends, which
// a complete HTTP client would not do. The token has to be added here, because the request does
// not pass through patchAppend. The final empty line ends the head; body bytes, if wanted, are
// appended by the caller.
std::string rawPatchHead(const std::string& id, int64_t offset, int64_t contentLength, const std::string& checksum) {
  std::string s = "PATCH /api/upload/session/" + id +
                  " HTTP/1.1\r\nHost: x\r\nContent-Type: application/partial-upload\r\nUpload-Offset: " +
                  std::to_string(offset) + "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n";
  if (!checksum.empty()) s += "Upload-Checksum: " + checksum + "\r\n";
  s += "Upload-Token: " + test::rememberedUploadToken(id) + "\r\n";
  return s + "\r\n";
}

// Expects HEAD to answer 204, so it suits sessions whose offset can be told; where a 404 or 503 is
// wanted, tests call headSession themselves. A header that is missing or not a number gives -1,
// which no valid offset equals.
int64_t headOffset(TestApp& t, const std::string& id) {
  auto h = headSession(t, id);
  EXPECT_EQ(h.status, 204);
  auto v = parseDecimalInt(h.header("Upload-Offset"));
  return v.value_or(-1);
}

// ---- refusals ----

TEST(Sequential, AppendRefusalsChangeNothing) {
  auto t = newApp();
  // One session serves the whole table. Since each refusal has to leave the offset at 0, a case
  // that wrongly took bytes would also upset the cases after it.
  const std::string id = prepareSequential(*t, 10);
  const std::string ten = "0123456789";
  struct Case {
    std::string name;
    test::HeaderList headers;
    std::string body;
    long status;
    std::string error;
  };
  // Unless a case says otherwise, the append is the right one: 10 bytes at offset 0 of a 10-byte
  // session. One thing is changed per case, so the expected error has one cause. The two checksum
  // cases differ in kind: an unknown algorithm is a bad request (400), while a well-formed sha256
  // of other bytes is a mismatch (422). The 11-byte body is one more than the room of 10.
  const std::vector<Case> cases = {
      {"content type with a parameter", {{"Content-Type", "application/partial-upload; charset=x"}}, ten, 415,
       "Use Content-Type: application/partial-upload"},
      {"no content type", {{"Content-Type", dropHeader}}, ten, 415, "Use Content-Type: application/partial-upload"},
      {"negative offset", {{"Upload-Offset", "-1"}}, ten, 400, "Upload-Offset must be a non-negative integer"},
      {"missing offset", {{"Upload-Offset", dropHeader}}, ten, 400, "Upload-Offset must be a non-negative integer"},
      {"offset not a number", {{"Upload-Offset", "1x"}}, ten, 400, "Upload-Offset must be a non-negative integer"},
      {"offset one ahead", {{"Upload-Offset", "1"}}, ten, 409, "Upload offset does not match"},
      {"Upload-Complete ?2", {{"Upload-Complete", "?2"}}, ten, 400, "Upload-Complete must be ?0 or ?1"},
      {"Upload-Complete true", {{"Upload-Complete", "true"}}, ten, 400, "Upload-Complete must be ?0 or ?1"},
      {"length other than the fixed one", {{"Upload-Length", "11"}}, ten, 400, "Invalid or inconsistent Upload-Length"},
      {"length not a number", {{"Upload-Length", "ten"}}, ten, 400, "Invalid or inconsistent Upload-Length"},
      {"declared length beyond the room", {}, ten + "x", 413, "Append exceeds the request or upload size limit"},
      {"invalid checksum", {{"Upload-Checksum", "md5 " + sha256B64(ten)}}, ten, 400,
       errInvalidChecksum.message()},
      {"wrong checksum", {{"Upload-Checksum", "sha256 " + sha256B64("other")}}, ten, 422,
       "Upload checksum does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = patchAppend(*t, id, 0, c.body, c.headers);
    ASSERT_EQ(resp.error, "");
    EXPECT_EQ(resp.status, c.status) << resp.body;
    auto b = bodyOf(resp);
    EXPECT_EQ(b["error"], c.error) << resp.body;
    // Every answer tells the confirmed state.
    EXPECT_EQ(resp.header("Upload-Offset"), "0");
    EXPECT_EQ(resp.header("Upload-Length"), "10");
    EXPECT_EQ(resp.header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(row(*t, id).UploadOffset, 0);
  // The wrong checksum is found after the body has been received, so a staging file may exist by
  // now; it must then be empty.
  EXPECT_LE(fileSize(t->app().uploads().streamPath(id)), 0);

  // The offset mismatch says where to resume, in the body and the header.
  auto mismatch = patchAppend(*t, id, 1, ten);
  // The client is one byte ahead of the server, at 1 against 0. The answer is marked retryable and
  // carries the true offset, so the client can resume without guessing.
  auto b = bodyOf(mismatch);
  EXPECT_EQ(b["code"], "UPLOAD_OFFSET_MISMATCH");
  EXPECT_EQ(b["retryable"], true);
  EXPECT_EQ(b["uploadOffset"], 0);
  EXPECT_EQ(b["action"], "query_upload_status");

  // Not a sequential session, and no session at all.
  auto single = test::prepareSession(*t, R"({"filename":"a.bin","size":10})");
  // A single session has no confirmed offset, so the refusal must not carry an Upload-Offset
  // header that a client could take for a place to resume.
  auto onSingle = patchAppend(*t, single["id"], 0, ten);
  EXPECT_EQ(onSingle.status, 409);
  EXPECT_EQ(bodyOf(onSingle)["error"], "PATCH requires a sequential upload session");
  EXPECT_EQ(onSingle.header("Upload-Offset"), "");
  auto unknown = patchAppend(*t, "nosuchfile", 0, ten);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(bodyOf(unknown)["error"], "Upload task not found");
  EXPECT_EQ(headSession(*t, "nosuchfile").status, 404);
}

TEST(Sequential, DeferredLengthRules) {
  // The limit of 100 bytes makes 101 the smallest length refused for being too large.
  auto t = newApp({{"LUMBRA_MAX_UPLOAD_SIZE", "100"}});
  const std::string id = prepareSequential(*t, 0, true);
  // -1 in ExpectedSize means the length is not fixed yet. It is kept apart from 0, which would be
  // the length of an empty file, and HEAD leaves Upload-Length out while it lasts.
  EXPECT_EQ(row(*t, id).ExpectedSize, -1);
  auto h = headSession(*t, id);
  EXPECT_EQ(h.header("Upload-Length"), "");
  EXPECT_EQ(h.header("Upload-Offset"), "0");

  ASSERT_EQ(patchAppend(*t, id, 0, "abcde").status, 204);
  struct Case {
    std::string length;
    long status;
  };
  const Case cases[] = {
      {"4", 400},    // below the confirmed offset
      {"101", 400},  // above the byte limit
      {"x", 400},
      {"", 204},     // an empty header counts as absent
      {"8", 204},    // fixes the length
      {"8", 204},    // repeating it is fine
      {"9", 400},    // changing it is not
  };
  // Counts the confirmed offset along with the server, starting after "abcde". The accepted cases
  // add one byte apiece: the empty header takes it to 6, the first "8" to 7 and the repeated "8"
  // to 8. The refused ones must leave it alone, or the next append would meet an offset mismatch
  // instead of the expected answer.
  int64_t offset = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Refused cases send an empty body, so the length header alone can be the reason for the 400.
    auto resp = patchAppend(*t, id, offset, c.status == 204 ? "f" : "", {{"Upload-Length", c.length}});
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 204) offset++;
    if (c.status == 400) {
      EXPECT_EQ(bodyOf(resp)["error"], "Invalid or inconsistent Upload-Length");
    }
  }
  fileRecord f = row(*t, id);
  EXPECT_EQ(f.ExpectedSize, 8);
  EXPECT_EQ(f.UploadOffset, 8);
  // The room is now what the fixed length leaves: nothing.
  EXPECT_EQ(patchAppend(*t, id, 8, "z").status, 413);
}

// ---- the road of an upload ----

TEST(Sequential, AppendsPublishTheFile) {
  auto t = newApp();
  const std::string data = test::patternBytes(300 * 1024 + 7, 1);
  const std::string id = prepareSequential(*t, static_cast<int64_t>(data.size()));
  // The 307207 bytes are cut into 100000, 100000 and 107207, so the last append is longer than the
  // others and the boundaries do not fall on a power of two.
  const std::string a = data.substr(0, 100000), b = data.substr(100000, 100000), c = data.substr(200000);

  auto r1 = patchAppend(*t, id, 0, a, {{"Upload-Checksum", "sha256 " + sha256B64(a)}});
  ASSERT_EQ(r1.status, 204) << r1.body;
  EXPECT_EQ(r1.header("Upload-Offset"), "100000");
  // The answer's checksum covers the bytes of this append, not the file so far. The digest of the
  // whole file comes in the JSON result once the upload is complete.
  EXPECT_EQ(r1.header("Upload-Checksum"), "sha256 " + sha256B64(a));
  EXPECT_EQ(r1.header("Upload-Complete"), "?0");
  // sha1 is accepted for one append; the answer names the sha256.
  auto r2 = patchAppend(*t, id, 100000, b, {{"Upload-Checksum", "sha1 " + sha1B64(b)}, {"Upload-Complete", "?0"}});
  ASSERT_EQ(r2.status, 204) << r2.body;
  EXPECT_EQ(r2.header("Upload-Checksum"), "sha256 " + sha256B64(b));
  // The staging file is exactly as long as the confirmed offset, so the second append went on
  // where the first ended and left no bytes behind it.
  EXPECT_EQ(fileSize(t->app().uploads().streamPath(id)), 200000);
  EXPECT_EQ(headOffset(*t, id), 200000);

  auto r3 = patchAppend(*t, id, 200000, c, {{"Upload-Complete", "?1"}});
  // An append that completes the upload answers 200 with the file as JSON, where the earlier ones
  // answer 204 without a body.
  ASSERT_EQ(r3.status, 200) << r3.body;
  EXPECT_EQ(r3.header("Upload-Complete"), "?1");
  EXPECT_EQ(r3.header("Upload-Checksum"), "sha256 " + sha256B64(c));
  EXPECT_EQ(r3.header("Upload-Offset"), std::to_string(data.size()));
  auto result = bodyOf(r3);
  EXPECT_EQ(result["id"], id);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["etag"], crypto::hexLower(crypto::sha256(data)));
  EXPECT_EQ(result["checksum"], "sha256 " + sha256B64(data));
  EXPECT_EQ(result["downloadCount"], 0);
  EXPECT_EQ(result["passwordProtected"], false);
  expectPublished(*t, id, data);

  // Published: HEAD says complete; another PATCH is refused, and after the
  // deadline the session is gone while HEAD still says complete.
  auto h = headSession(*t, id);
  EXPECT_EQ(h.status, 204);
  EXPECT_EQ(h.header("Upload-Complete"), "?1");
  // Empty and at the right offset, so neither the room nor the offset can be the reason for the
  // refusal; what remains is the state of the file.
  auto again = patchAppend(*t, id, static_cast<int64_t>(data.size()), "");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(bodyOf(again)["error"], "Upload is not writable");
  // Moves the deadline an hour into the past in the row instead of waiting for it. The next two
  // requests then show that the deadline closes the session to PATCH with 410, although HEAD goes
  // on telling that the file is complete.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET upload_expires_at = ? WHERE id = ?",
                                timeutil::formatRFC3339(timeutil::now() - std::chrono::hours(1)), id));
  h = headSession(*t, id);
  EXPECT_EQ(h.status, 204);
  EXPECT_EQ(h.header("Upload-Complete"), "?1");
  auto late = patchAppend(*t, id, static_cast<int64_t>(data.size()), "");
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(bodyOf(late)["code"], "UPLOAD_GONE");
  EXPECT_EQ(bodyOf(late)["status"], "expired");
}

TEST(Sequential, DeferredLengthCompletedByUploadComplete) {
  auto t = newApp();
  const std::string data = test::patternBytes(70000, 2);
  const std::string id = prepareSequential(*t, 0, true);
  ASSERT_EQ(patchAppend(*t, id, 0, data.substr(0, 30000)).status, 204);
  // A chunked final append with no length anywhere: ?1 fixes the length.
  test::HttpRequest req;
  req.method = "PATCH";
  req.url = t->url("/api/upload/session/" + id);
  req.headers = {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", "30000"}, {"Upload-Complete", "?1"}};
  std::string rest = data.substr(30000);
  size_t pos = 0;
  // The lambda owns its copies of the rest and the position, hence mutable. It hands out at most n
  // bytes per call; once pos reaches the end, k is 0, which ends the body. No length is given to
  // the client, so the request goes out chunked and the server learns the size, 30000 + 40000,
  // from the bytes themselves.
  req.bodySource = [rest, pos](char* buf, size_t n) mutable {
    size_t k = std::min(n, rest.size() - pos);
    std::memcpy(buf, rest.data() + pos, k);
    pos += k;
    return k;
  };
  auto resp = test::http(req);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.header("Upload-Length"), "70000");
  EXPECT_EQ(row(*t, id).ExpectedSize, 70000);
  expectPublished(*t, id, data);
}

TEST(Sequential, IncompleteFinishKeepsTheBytesAndCanBeRetried) {
  auto t = newApp();
  const std::string data = "0123456789";
  const std::string id = prepareSequential(*t, 10);
  // The append is sound but ends at 6 of 10 bytes, so ?1 cannot be honoured. The 409 concerns the
  // finish alone: the 6 bytes are kept and confirmed, and the client goes on from there.
  auto early = patchAppend(*t, id, 0, data.substr(0, 6), {{"Upload-Complete", "?1"}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(bodyOf(early)["error"], "Upload is incomplete; continue at the confirmed offset");
  EXPECT_EQ(early.header("Upload-Offset"), "6");
  EXPECT_EQ(row(*t, id).UploadOffset, 6);

  // Asks for the finish without an append, which lets a checksum of the whole file be announced.
  // An empty string stands for no announced checksum.
  auto finalize = [&](const std::string& checksum) {
    test::HttpRequest req;
    req.method = "POST";
    req.url = t->url("/t/finalize/" + id);
    req.headers = {{"X-Checksum", checksum}};
    return test::http(req);
  };
  auto incomplete = finalize("");
  EXPECT_EQ(incomplete.status, 409);
  EXPECT_EQ(bodyOf(incomplete)["error"], "blob size mismatch: sequential upload is incomplete");

  // Without Upload-Complete the last bytes are stored but nothing is published, so the session is
  // full and still open for the finalize cases below.
  ASSERT_EQ(patchAppend(*t, id, 6, data.substr(6)).status, 204);
  struct Case {
    std::string checksum;
    long status;
  };
  // The first two are well-formed digests of other data and give a mismatch, 422; "abc" is no
  // sha256 digest and gives 400.
  const Case cases[] = {
      {"sha256 " + sha256B64("not the data"), 422},
      {"sha1 " + sha1B64("not the data"), 422},
      {"sha256 abc", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checksum);
    EXPECT_EQ(finalize(c.checksum).status, c.status);
    // A refused checksum must leave the session in "preparing", because the next case and the real
    // finish below use the same one.
    EXPECT_EQ(row(*t, id).Status, "preparing");
  }
  // An empty append at the final offset with ?1 finishes the job.
  auto done = patchAppend(*t, id, 10, "", {{"Upload-Complete", "?1"}});
  ASSERT_EQ(done.status, 200) << done.body;
  expectPublished(*t, id, data);
}

TEST(Sequential, FinalizeChecksAnnouncedChecksum) {
  auto t = newApp();
  const std::string data = test::patternBytes(5000, 3);
  for (const std::string alg : {"sha256", "sha1"}) {
    SCOPED_TRACE(alg);
    const std::string id = prepareSequential(*t, 5000);
    ASSERT_EQ(patchAppend(*t, id, 0, data).status, 204);
    test::HttpRequest req;
    req.method = "POST";
    req.url = t->url("/t/finalize/" + id);
    // Two spaces stand between algorithm and digest, so the header must be read with more than one
    // separating space. With sha1 announced the file is still published under its sha256, as
    // expectPublished checks.
    req.headers = {{"X-Checksum", alg + "  " + (alg == "sha1" ? sha1B64(data) : sha256B64(data))}};
    auto resp = test::http(req);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(bodyOf(resp)["size"], 5000);
    expectPublished(*t, id, data);
  }
}

// ---- interruptions, restarts and lost data ----

// A staging file that cannot be written or made durable takes nothing:
// the append is a retryable 503 whose log line names the failed call, the
// confirmed offset stays where it was, and the same append once the disk
// is well is taken.
TEST(Sequential, AFailedStagingCallKeepsTheConfirmedOffset) {
  struct Case {
    const char* op;
    const char* message;
  } const cases[] = {
      {"write", "Cannot write upload staging data"},
      {"sync", "Cannot sync upload staging data"},
  };
  auto t = newApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string data = test::patternBytes(4000, 9);
    const std::string id = prepareSequential(*t, static_cast<int64_t>(data.size()));
    ASSERT_EQ(patchAppend(*t, id, 0, data.substr(0, 1000)).status, 204);
    const std::string staging = t->app().uploads().streamPath(id);
    // Made anew in each round, so the cause found below belongs to this case and not to the one
    // before.
    test::LogCapture logs(t->app().log());
    // The fault strikes one kind of call on this session's staging file and lets other files
    // through. Without the path test, calls on unrelated files could fail too and the 503 would
    // prove little.
    os::setFileFault([&](const os::FileCall& call) { return call.op == c.op && call.path == staging ? EIO : 0; });
    auto refused = patchAppend(*t, id, 1000, data.substr(1000, 1000));
    // Cleared before the checks, as the append further down needs a working staging file.
    os::setFileFault({});
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find(c.message), std::string::npos) << refused.body;
    EXPECT_NE(logs.all().find("cause="), std::string::npos) << logs.all();
    EXPECT_EQ(headOffset(*t, id), 1000);
    // Sends the remaining 3000 bytes from offset 1000, including the 1000 just refused. Had the
    // failed append left bytes that count, the published content would differ or the offset would
    // not match.
    ASSERT_EQ(patchAppend(*t, id, 1000, data.substr(1000), {{"Upload-Complete", "?1"}}).status, 200);
    expectPublished(*t, id, data);
  }
}

// A connection that stalls halfway through an append (no reset, nothing
// more) holds up nobody: the resuming client's HEAD answers the committed
// offset, and its PATCH from there is taken, while the stalled one is still
// open; the stalled append, when it ends, changes nothing.
TEST(Sequential, AStalledAppendDoesNotHoldUpItsResumption) {
  auto t = newApp();
  const std::string data = test::patternBytes(2 * MiB, 21);
  const std::string id = prepareSequential(*t, static_cast<int64_t>(data.size()));
  ASSERT_EQ(patchAppend(*t, id, 0, data.substr(0, MiB)).status, 204);

  int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(t->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The head declares 1 MiB and half of that follows, so the server goes on waiting for 524288
  // bytes while the connection stays open.
  const std::string half = rawPatchHead(id, MiB, MiB, "") + data.substr(MiB, MiB / 2);
  // MSG_NOSIGNAL turns a connection closed by the server into an error of send; otherwise SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(::send(stalled, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

  EXPECT_EQ(headOffset(*t, id), MiB);
  // Sent while the stalled request is still open, for the same range from 1 MiB on. It must
  // neither wait for the other append nor mix with the half it has already delivered.
  auto rest = patchAppend(*t, id, MiB, data.substr(MiB), {{"Upload-Complete", "?1"}});
  ASSERT_EQ(rest.status, 200) << rest.body;
  // Checked here with the stalled connection still open, and again after it is closed. The second
  // look catches a late write or truncation by the ending append, which would damage the object
  // because it has already been published.
  expectPublished(*t, id, data);
  ::close(stalled);
  // The stalled append's end is handled in its own time; the published file
  // stays as it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectPublished(*t, id, data);
}

TEST(Sequential, ClientBrokenOffMidAppendThenResumes) {
  auto t = newApp();
  const int64_t size = 3 * MiB;
  // The append covers 2 MiB of the 3 MiB file, and the connection breaks after 1.5 MiB, or 1572864
  // bytes. The break thus falls inside the append, and the resumed part goes beyond what was first
  // declared.
  const int64_t declared = 2 * MiB, sent = 3 * MiB / 2;
  struct Case {
    std::string name;
    bool checksum;
    bool readAnswer;  // false: the client is killed, nothing is read
  };
  const Case cases[] = {
      {"stops sending, no checksum", false, true},
      {"stops sending, checksum", true, true},
      {"killed, no checksum", false, false},
      {"killed, checksum", true, false},
  };
  // Gives each case bytes of its own, so that data left by an earlier case cannot pass for the
  // right content.
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = test::patternBytes(static_cast<size_t>(size), seed++);
    const std::string id = prepareSequential(*t, size);
    const std::string chunk = data.substr(0, static_cast<size_t>(declared));
    // The checksum is that of the full 2 MiB chunk while 1.5 MiB is sent, so it can never be
    // confirmed for what arrives.
    const std::string raw = rawPatchHead(id, 0, declared, c.checksum ? "sha256 " + sha256B64(chunk) : "") +
                            chunk.substr(0, static_cast<size_t>(sent));
    const std::string answer = test::rawExchange(t->port(), raw, 30000, c.readAnswer ? test::RawEnd::HalfClose : test::RawEnd::Abort);
    // Without a checksum the received prefix is worth keeping, and the offset becomes 1572864.
    // With one, the prefix cannot be checked against a digest of the whole append, so nothing is
    // confirmed and the offset stays 0.
    const int64_t kept = c.checksum ? 0 : sent;
    if (c.readAnswer) {
      // The status follows from what was kept. With nothing kept, the append is a 503 for a body
      // that could not be received; with a prefix kept, it is a 400 UPLOAD_INTERRUPTED that names
      // the new offset in both body and header.
      if (c.checksum) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
        EXPECT_NE(answer.find("Cannot receive upload body"), std::string::npos) << answer;
      } else {
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
        EXPECT_NE(answer.find("\"code\":\"UPLOAD_INTERRUPTED\""), std::string::npos) << answer;
        EXPECT_NE(answer.find("\"uploadOffset\":" + std::to_string(sent)), std::string::npos) << answer;
        EXPECT_NE(answer.find("Upload-Offset: " + std::to_string(sent) + "\r\n"), std::string::npos) << answer;
      }
      EXPECT_EQ(headOffset(*t, id), kept);
    } else if (!c.checksum) {
      // The killed request is handled in its own time; the prefix it
      // received becomes the confirmed offset once it is.
      int64_t seen = 0;
      // Asks up to 3000 times with 10 ms between, so about 30 seconds at least before giving up.
      // The killed request with a checksum needs no such wait, since the offset expected after it
      // is the 0 it began with.
      for (int i = 0; i < 3000 && (seen = headOffset(*t, id)) != kept; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(seen, kept);
    }

    // A resuming client: ask HEAD for the confirmed offset, send the rest
    // from there; a late answer of the broken request shows as a mismatch
    // and the client asks again.
    bool sentAll = false;
    // More than one attempt may be needed: the broken request can still move the offset between
    // the HEAD and the PATCH. That shows as a 409 mismatch, and the loop then asks again; another
    // status fails the test.
    for (int attempt = 0; attempt < 20 && !sentAll; attempt++) {
      const int64_t from = headOffset(*t, id);
      ASSERT_GE(from, 0);
      // The staging file must not be longer than the confirmed offset. Offset 0 is excepted,
      // because a broken request may by then have written bytes that have not been confirmed.
      EXPECT_EQ(fileSize(t->app().uploads().streamPath(id)) <= from || from == 0, true);
      // Sent without ?1, so it answers 204 although it brings the last byte. The finish comes as a
      // separate request below, with the checksum of the whole file.
      auto resp = patchAppend(*t, id, from, data.substr(static_cast<size_t>(from)));
      if (resp.status == 204) {
        sentAll = true;
      } else {
        ASSERT_EQ(resp.status, 409) << resp.body;
        EXPECT_EQ(bodyOf(resp)["code"], "UPLOAD_OFFSET_MISMATCH");
      }
    }
    ASSERT_TRUE(sentAll);
    test::HttpRequest fin;
    fin.method = "POST";
    fin.url = t->url("/t/finalize/" + id);
    fin.headers = {{"X-Checksum", "sha256 " + sha256B64(data)}};
    auto done = test::http(fin);
    ASSERT_EQ(done.status, 200) << done.body;
    expectPublished(*t, id, data);
  }
}

TEST(Sequential, ResumesAfterRestart) {
  test::TempDir dir;
  const std::string data = test::patternBytes(200000, 4);
  std::string id;
  {
    // The directory belongs to the test and not to the app, so it survives the end of this block.
    // The first app is destroyed there, before the second one opens the same data.
    TestApp first(test::ExistingDataDir(dir.path()), {}, test::addUploadSessionRoutes);
    id = prepareSequential(first, static_cast<int64_t>(data.size()));
    ASSERT_EQ(patchAppend(first, id, 0, data.substr(0, 80000)).status, 204);
    // A crash after the sync but before the commit leaves bytes behind the
    // confirmed offset; they are not part of the upload.
    int fd = ::open(first.app().uploads().streamPath(id).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The file now holds 80000 confirmed and 100000 stray bytes, 180000 in all. The next append
    // reaches only 140000, so writing over the stray bytes is not enough: unless the file is first
    // cut back to 80000, 40000 of them would remain at its end.
    ASSERT_TRUE(writeAll(fd, test::patternBytes(100000, 99), "staging"));  // longer than the next append
    ::close(fd);
  }
  TestApp second(test::ExistingDataDir(dir.path()), {}, test::addUploadSessionRoutes);
  EXPECT_EQ(headOffset(second, id), 80000);
  ASSERT_EQ(patchAppend(second, id, 80000, data.substr(80000, 60000)).status, 204);
  // 80000 + 60000: the stray tail is gone, and the last append will land directly behind confirmed
  // bytes.
  EXPECT_EQ(fileSize(second.app().uploads().streamPath(id)), 140000);
  auto last = patchAppend(second, id, 140000, data.substr(140000), {{"Upload-Complete", "?1"}});
  ASSERT_EQ(last.status, 200) << last.body;
  expectPublished(second, id, data);
}

// Staging data lost behind the server's back (the file removed, or cut
// short): HEAD, the status and the next append tell the offset the file
// still holds, so the client re-sends from there and the upload completes.
TEST(Sequential, LostStagingDataMakesTheOffsetTellTheTruth) {
  auto t = newApp();
  const std::string data = "0123456789";
  struct Case {
    std::string name;
    size_t sent;    // appended before the loss
    int64_t kept;   // what the staging file keeps (-1: removed)
    // Whether the client had sent the whole file and is merely finishing. Its next append is then
    // empty, at offset 10; otherwise it carries the bytes from offset 5 on.
    bool completing;
  };
  // In the first case 5 bytes are confirmed and the file is removed, so the truth is 0. In the
  // second all 10 are confirmed and 4 are left, so the truth is 4, and even a finish without new
  // bytes has to be turned back.
  for (const Case& c : {Case{"removed", 5, -1, false}, Case{"cut short", 10, 4, true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = prepareSequential(*t, 10);
    ASSERT_EQ(patchAppend(*t, id, 0, data.substr(0, c.sent)).status, 204);
    const std::string staging = t->app().uploads().streamPath(id);
    if (c.kept < 0) {
      ASSERT_EQ(::unlink(staging.c_str()), 0);
    } else {
      ASSERT_EQ(::truncate(staging.c_str(), c.kept), 0);
    }
    // A removed file holds nothing, so its marker of -1 counts as offset 0.
    const int64_t truth = std::max<int64_t>(c.kept, 0);
    EXPECT_EQ(headOffset(*t, id), truth);
    auto status = test::httpGet(t->url("/api/upload/status/" + id));
    EXPECT_EQ(bodyOf(status)["uploadOffset"], truth) << status.body;
    // An append from the offset the client last heard is told the truth.
    auto stale = patchAppend(*t, id, static_cast<int64_t>(c.sent), c.completing ? "" : data.substr(c.sent),
                             {{"Upload-Complete", "?1"}});
    EXPECT_EQ(stale.status, 409) << stale.body;
    EXPECT_EQ(bodyOf(stale)["code"], "UPLOAD_OFFSET_MISMATCH");
    EXPECT_EQ(bodyOf(stale)["retryable"], true);
    EXPECT_EQ(bodyOf(stale)["uploadOffset"], truth);
    // Starts from the offset the server told, not from the client's earlier one, and sends again
    // what was lost together with what had never been sent.
    auto rest = patchAppend(*t, id, truth, data.substr(static_cast<size_t>(truth)), {{"Upload-Complete", "?1"}});
    ASSERT_EQ(rest.status, 200) << rest.body;
    expectPublished(*t, id, data);
  }

  // The completion of a session that holds all its bytes but lost them is
  // refused as incomplete, not as retryable, and HEAD tells where to go on.
  const std::string full = prepareSequential(*t, 10);
  // No ?1 here: the session has its 10 bytes confirmed but stays unpublished, so the loss can
  // happen before the completion request.
  ASSERT_EQ(patchAppend(*t, full, 0, data).status, 204);
  ASSERT_EQ(::unlink(t->app().uploads().streamPath(full).c_str()), 0);
  test::HttpRequest fin;
  fin.method = "POST";
  fin.url = t->url("/api/upload/complete");
  fin.headers = {{"Content-Type", "application/json"}};
  fin.body = json::dump(json::Value{{"id", full}});
  fin.sendBody = true;
  auto missing = test::http(fin);
  EXPECT_EQ(missing.status, 409) << missing.body;
  // Not retryable, because repeating the same completion cannot bring the bytes back. The client
  // has to append them again, and the session must stay "preparing" for that.
  EXPECT_EQ(bodyOf(missing)["retryable"], false);
  EXPECT_EQ(row(*t, full).Status, "preparing");
  EXPECT_EQ(headOffset(*t, full), 0);
}

// When the staging file cannot be looked at, or the offset it still holds
// cannot be recorded, no route tells an offset: HEAD, the status and an
// append are a retryable 503 naming the failure in the log, the row keeps
// its offset, and once the fault has gone the truth is told.
TEST(Sequential, AnUncheckableStagingFileIsARetryable503) {
  auto t = newApp();
  struct Case {
    std::string name;
    bool statFails;       // else the record of the loss fails
    std::string inCause;  // what the log line of the 503 names
  };
  for (const Case& c : {Case{"stat of the staging file fails", true, "stat"},
                        Case{"record of the loss fails", false, "disk I/O error (injected)"}}) {
    SCOPED_TRACE(c.name);
    const std::string id = prepareSequential(*t, 10);
    ASSERT_EQ(patchAppend(*t, id, 0, "01234").status, 204);
    const std::string staging = t->app().uploads().streamPath(id);
    // The row says 5 and the file now holds 2, so there is a loss to be found. In the first case
    // the look at the file fails; in the second it succeeds, and it is the update of the row that
    // fails.
    ASSERT_EQ(::truncate(staging.c_str(), 2), 0);
    if (c.statFails) {
      os::setFileFault([staging](const os::FileCall& call) {
        return call.op == "stat" && call.path == staging ? EIO : 0;
      });
    } else {
      // Picks the statement that records the loss by a piece of its SQL, so other statements still
      // work. If that statement is reworded, this text has to follow, or the fault no longer
      // strikes and the 503 does not come.
      t->app().db()->setFault([](std::string_view sql) -> std::optional<Error> {
        if (sql.find("AND upload_offset = ?") != std::string_view::npos) return Error("disk I/O error (injected)");
        return std::nullopt;
      });
    }
    test::LogCapture logs(t->app().log());
    EXPECT_EQ(headSession(*t, id).status, 503);
    auto status = test::httpGet(t->url("/api/upload/status/" + id));
    EXPECT_EQ(status.status, 503) << status.body;
    EXPECT_EQ(bodyOf(status)["message"], "Cannot check upload staging data") << status.body;
    EXPECT_EQ(bodyOf(status)["retryable"], true);
    auto append = patchAppend(*t, id, 5, "56789", {{"Upload-Complete", "?1"}});
    EXPECT_EQ(append.status, 503) << append.body;
    EXPECT_EQ(bodyOf(append)["message"], "Cannot check upload staging data") << append.body;
    EXPECT_NE(logs.all().find(c.inCause), std::string::npos) << logs.all();
    // Both faults are cleared whichever case set one, before the checks that need the file and the
    // database to work.
    os::setFileFault({});
    t->app().db()->setFault({});
    // Read before the HEAD below, for HEAD itself records the loss: afterwards the row would say 2
    // and this check could no longer tell whether the failed requests had left it alone.
    EXPECT_EQ(row(*t, id).UploadOffset, 5) << "the row keeps its offset while the truth is unknown";
    EXPECT_EQ(headOffset(*t, id), 2);
    auto rest = patchAppend(*t, id, 2, "23456789", {{"Upload-Complete", "?1"}});
    ASSERT_EQ(rest.status, 200) << rest.body;
    expectPublished(*t, id, "0123456789");
  }
}

// A chunked body of the given bytes appended at the offset, with the extra
// headers.
test::HttpResponse chunkedAppend(TestApp& t, const std::string& id, int64_t offset, std::string body,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  test::HttpRequest req;
  req.method = "PATCH";
  req.url = t.url("/api/upload/session/" + id);
  req.headers = {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", std::to_string(offset)}};
  req.headers.insert(req.headers.end(), extra.begin(), extra.end());
  size_t pos = 0;
  // The body is moved into the lambda, which keeps its own position and returns 0 at the end. As
  // no length is announced, the server cannot refuse the append by its header and has to notice an
  // excess while reading.
  req.bodySource = [body = std::move(body), pos](char* buf, size_t n) mutable {
    size_t k = std::min(n, body.size() - pos);
    std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  };
  return test::http(req);
}

TEST(Sequential, AppendBeyondTheRoomIsRefusedBeforeItsBody) {
  auto t = newApp({{"LUMBRA_MAX_APPEND_SIZE", "4096"}});
  const std::string id = prepareSequential(*t, 4 * MiB);
  // Only the header goes out; the answer comes without the body. An
  // append over the append limit is told the limit and to send less.
  const std::string answer = test::rawExchange(t->port(), rawPatchHead(id, 0, 4 * MiB, ""), 20000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("max-append-size=4096"), std::string::npos) << answer;
  // If the answer has no empty line, find gives npos, and substr with that would throw; the min
  // turns it into an empty text, which fails to parse and is reported with the whole answer.
  const auto over = json::parseFirst(answer.substr(std::min(answer.find("\r\n\r\n"), answer.size())));
  ASSERT_TRUE(over.ok) << answer;
  EXPECT_EQ(over.value.value("error", ""), "Append exceeds the append limit of 4096 bytes (0.00390625 MiB)");
  EXPECT_EQ(over.value.value("code", ""), "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(over.value.value("retryable", true), false);
  EXPECT_EQ(over.value.value("maxAppendSize", 0), 4096);
  EXPECT_EQ(over.value.value("hint", ""),
            "Send smaller appends of at most 4096 bytes each (sequential.maxAppendSize in /api/upload/config); "
            "HEAD the session for the confirmed Upload-Offset and continue from there.");
  // Refused on the header alone, so no staging file has been made at all. The chunked cases below
  // are refused later and may leave an empty one.
  EXPECT_EQ(fileSize(t->app().uploads().streamPath(id)), -1);

  // The same for a chunked body that turns out longer than the limit, with
  // or without a checksum: nothing of it is kept, and appends of the limit
  // go on from the same offset.
  const std::string big = test::patternBytes(4097, 3);
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "with a checksum" : "without a checksum");
    auto resp = chunkedAppend(*t, id, 0, big,
                              checked ? std::vector<std::pair<std::string, std::string>>{
                                            {"Upload-Checksum", "sha256 " + sha256B64(big)}}
                                      : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(resp.status, 413) << resp.body;
    EXPECT_EQ(bodyOf(resp)["error"], "Append exceeds the append limit of 4096 bytes (0.00390625 MiB)");
    EXPECT_EQ(bodyOf(resp)["code"], "PAYLOAD_TOO_LARGE");
    EXPECT_EQ(row(*t, id).UploadOffset, 0);
    EXPECT_LE(fileSize(t->app().uploads().streamPath(id)), 0);
  }
  // Exactly the limit is accepted, one byte above it was not: the bound of 4096 is inclusive.
  EXPECT_EQ(chunkedAppend(*t, id, 0, big.substr(0, 4096)).status, 204);
  EXPECT_EQ(row(*t, id).UploadOffset, 4096);

  // A chunked body that turns out one byte longer than the room: 413 and
  // the staging file keeps exactly the confirmed offset.
  const std::string small = prepareSequential(*t, 10);
  ASSERT_EQ(patchAppend(*t, small, 0, "0123").status, 204);
  // Seven bytes for the six left of 10 - 4. The excess shows when the seventh arrives, after
  // earlier bytes may already have been written, so the file has to be cut back to 4 and not left
  // at 10.
  auto resp = chunkedAppend(*t, small, 4, "4567890");  // room is 6
  EXPECT_EQ(resp.status, 413);
  EXPECT_EQ(bodyOf(resp)["error"], "Append exceeds the request or upload size limit");
  EXPECT_EQ(fileSize(t->app().uploads().streamPath(small)), 4);
  EXPECT_EQ(row(*t, small).UploadOffset, 4);
}

// ---- publication ----

// A local store that records what is asked of it and can fail on demand;
// it passes for a remote store ("s3") unless told to be what it wraps.
class RecordingStore : public BlobStore {
 public:
  // An empty kind makes the wrapper show the wrapped store's own kind, folder and way of putting
  // large objects; with another kind it hides them, and publishing takes the road for remote
  // stores.
  explicit RecordingStore(std::shared_ptr<BlobStore> inner, std::string kind = "s3")
      : inner_(std::move(inner)), kind_(std::move(kind)) {}
  std::vector<std::string> calls;
  // Part numbers begin at 1, so the default of 0 matches none.
  int failPart = 0;            // this part number fails
  bool failComplete = false;   // complete fails after doing its work
  bool loseComplete = false;   // complete fails without doing it

  Result<void> AbortMultipart(const http::Context& ctx, const std::string& key, const std::string& id) override {
    calls.push_back("abort " + id);
    return inner_->AbortMultipart(ctx, key, id);
  }
  Result<BlobInfo> CompleteMultipart(const http::Context& ctx, const std::string& key, const std::string& id,
                                     const std::vector<CompletedBlobPart>& parts) override {
    // Noted before either failure, so the list tells that completion was tried even when it was
    // not passed on.
    calls.push_back("complete " + std::to_string(parts.size()));
    // Returns before the wrapped store is asked, so no object comes into being. failComplete below
    // lets the work be done and then drops the answer. To the caller both are a failed completion,
    // and a look at the store is needed to tell them apart.
    if (loseComplete) return fail("connection reset");
    auto r = inner_->CompleteMultipart(ctx, key, id, parts);
    if (failComplete) return fail("answer lost");
    return r;
  }
  Result<std::string> CreateMultipart(const http::Context& ctx, const std::string& key,
                                      const std::string& ct) override {
    auto r = inner_->CreateMultipart(ctx, key, ct);
    calls.push_back("create");
    // Kept only for an upload the wrapped store really opened, so tests can compare this id with
    // the row's and with later aborts.
    if (r) lastUpload = *r;
    return r;
  }
  // Deletes and range reads pass through without an entry in calls, so the expected lists need not
  // mention them.
  Result<void> Delete(const http::Context& ctx, const std::string& key) override { return inner_->Delete(ctx, key); }
  std::string ID() const override { return inner_->ID(); }
  std::string Kind() const override { return kind_.empty() ? inner_->Kind() : kind_; }
  // A store passing for a remote one puts large objects in parts, as one does.
  bool PutsAnySizeWhole() const override { return kind_.empty() && inner_->PutsAnySizeWhole(); }
  // Empty while passing for a remote store, as such a store has no local folder into which the
  // staging file could be moved.
  std::string DiskDir() const override { return kind_.empty() ? inner_->DiskDir() : std::string(); }
  Result<BlobRange> OpenRange(const http::Context& ctx, const std::string& key, int64_t o, int64_t l) override {
    return inner_->OpenRange(ctx, key, o, l);
  }
  Result<BlobInfo> Put(const http::Context& ctx, const std::string& key, BlobReader& body, int64_t size,
                       const std::string& ct) override {
    calls.push_back("put " + std::to_string(size));
    return inner_->Put(ctx, key, body, size, ct);
  }
  Result<std::string> PutPart(const http::Context& ctx, const std::string& key, const std::string& id, int n,
                              BlobReader& body, int64_t size) override {
    // Noted before the refusal, which is why the list for a failing part 2 ends with that part.
    calls.push_back("part " + std::to_string(n) + " " + std::to_string(size));
    if (n == failPart) return fail("part refused");
    return inner_->PutPart(ctx, key, id, n, body, size);
  }
  Result<BlobInfo> Stat(const http::Context& ctx, const std::string& key) override {
    calls.push_back("stat");
    return inner_->Stat(ctx, key);
  }
  std::string lastUpload;

 private:
  std::shared_ptr<BlobStore> inner_;
  std::string kind_;
};

TEST(Sequential, PublishUsesOnePutUpTo25MiBAndPartsAbove) {
  auto t = newApp();
  test::RunningApp& app = t->app();
  auto local = app.stores()->Select("");
  ASSERT_TRUE(local);
  // One byte over the single-put limit, 26214401 in all. The case of exactly 25 MiB uses the same
  // file and reads one byte less, since the size is taken from the row and not from the file.
  const std::string data = test::patternBytes(static_cast<size_t>(sequentialSinglePutMax + 1), 5);
  const std::string stagingPath = t->dataDir() + "/staging.bin";
  test::writeFile(stagingPath, data);
  int fd = ::open(stagingPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  const std::string tenMiB = std::to_string(10 * MiB);
  // The calls expected above the limit: parts of 10 MiB and a shorter last one. 10485760 +
  // 10485760 + 5242881 makes 26214401, so no byte is missing or sent twice.
  const std::vector<std::string> multipart = {"create", "part 1 " + tenMiB, "part 2 " + tenMiB,
                                              "part 3 " + std::to_string(5 * MiB + 1), "complete 3"};
  struct Case {
    std::string name;
    int64_t size;
    int failPart;
    bool failComplete, loseComplete;
    bool ok;
    std::vector<std::string> calls;
    std::string kind = "s3";
  };
  // When completion fails, "stat" follows in both cases and decides: an object found whole means
  // success despite the lost answer, and none found means failure. A refused part ends the publish
  // at once, with no completion, no stat and no abort in that attempt.
  const std::vector<Case> cases = {
      {"exactly 25 MiB", sequentialSinglePutMax, 0, false, false, true, {"put 26214400"}},
      {"the local store, any size", sequentialSinglePutMax + 1, 0, false, false, true, {"put 26214401"}, ""},
      {"one byte more", sequentialSinglePutMax + 1, 0, false, false, true, multipart},
      {"completion answer lost, object complete", sequentialSinglePutMax + 1, 0, true, false, true,
       [&] {
         auto c = multipart;
         c.push_back("stat");
         return c;
       }()},
      {"completion failed, no object", sequentialSinglePutMax + 1, 0, false, true, false,
       [&] {
         auto c = multipart;
         c.push_back("stat");
         return c;
       }()},
      {"a part fails", sequentialSinglePutMax + 1, 2, false, false, false,
       {"create", "part 1 " + tenMiB, "part 2 " + tenMiB}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "pub" + std::to_string(n++);
    // Puts in a row that looks fully appended, with size, expected size and offset equal, so
    // publishing can be tested without sending 25 MiB over HTTP for each case. The ids differ, and
    // with them the storage paths, so no case finds the object of another.
    ASSERT_TRUE(app.db()->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
        "upload_mode, upload_offset) VALUES (?, 'p.bin', 'application/octet-stream', ?, ?, 'preparing', ?, ?, "
        "'sequential', ?)",
        id, c.size, c.size, "objects/" + id, isoNow(), c.size));
    RecordingStore store(*local, c.kind);
    store.failPart = c.failPart;
    store.failComplete = c.failComplete;
    store.loseComplete = c.loseComplete;
    // Called directly, without the finish that normally surrounds it. The file's status is
    // therefore not checked here, only the object, the calls and the provider upload id.
    auto info = app.uploads().publishSequential(http::BackgroundContext::instance(), store,
                                                sequentialStaging{fd, stagingPath, ""}, row(*t, id));
    EXPECT_EQ(info.has_value(), c.ok) << (info ? "" : info.error().message());
    EXPECT_EQ(store.calls, c.calls);
    if (c.ok) {
      EXPECT_EQ(info->Size, c.size);
      const std::string object = test::readFile(t->dataDir() + "/objects/" + id);
      EXPECT_TRUE(object == data.substr(0, static_cast<size_t>(c.size)));
    }
    // The id stays in the row even after a successful publish, since publishSequential does not
    // clear it. A file finished over HTTP has none left, as expectPublished demands. Cases with a
    // single put have opened no upload and are left out.
    if (c.size > sequentialSinglePutMax && !c.kind.empty()) {
      // The provider upload is recorded while it is open.
      EXPECT_EQ(row(*t, id).ProviderUploadID.value_or(""), store.lastUpload);
    }
    // The failed attempt left its upload open and its id in the row. The retry reads that row
    // again, aborts the old upload first and then starts afresh, so parts of the two attempts
    // cannot mix.
    if (c.failPart) {
      // The next attempt aborts the upload the failed one left open.
      RecordingStore retry(*local);
      auto again = app.uploads().publishSequential(http::BackgroundContext::instance(), retry,
                                                   sequentialStaging{fd, stagingPath, ""}, row(*t, id));
      ASSERT_TRUE(again) << again.error().message();
      ASSERT_FALSE(retry.calls.empty());
      EXPECT_EQ(retry.calls[0], "abort " + store.lastUpload);
      EXPECT_FALSE(std::filesystem::exists(t->dataDir() + "/tmp/multipart/" + store.lastUpload));
    }
  }
  ::close(fd);
}

// A provider upload whose id cannot be recorded is aborted at once; an
// abort that fails too is logged, naming it, and the part folder it left,
// which no open session claims, goes with a pass once it is an hour old.
TEST(Sequential, AnUnrecordedProviderUploadIsAbortedAndAFailedAbortIsLogged) {
  auto t = newApp();
  test::RunningApp& app = t->app();
  auto local = app.stores()->Select("");
  ASSERT_TRUE(local);
  // One byte above the single-put limit, because a provider upload is opened only on the road with
  // parts.
  const int64_t size = sequentialSinglePutMax + 1;
  const std::string stagingPath = t->dataDir() + "/staging.bin";
  test::writeFile(stagingPath, test::patternBytes(static_cast<size_t>(size), 4));
  int fd = ::open(stagingPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(app.db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
      "upload_mode, upload_offset) VALUES ('unrec', 'p.bin', 'application/octet-stream', ?, ?, 'preparing', "
      "'objects/unrec', ?, 'sequential', ?)",
      size, size, isoNow(), size));
  RecordingStore store(*local);
  const std::string parts = t->dataDir() + "/tmp/multipart/";
  test::LogCapture logs(app.log());
  // Makes the abort fail: the wrapped local store keeps parts in a folder below this path and
  // cannot remove it while the fault lasts.
  os::setFileFault([parts](const os::FileCall& c) {
    return (c.op == "remove" || c.op == "unlink") && c.path.starts_with(parts) ? EIO : 0;
  });
  // Lets the upload be opened but not written down. The row never learns its id, so a later
  // attempt could not abort it, which is why it has to be aborted on the spot.
  app.db()->setFault([](std::string_view sql) -> std::optional<Error> {
    if (sql.starts_with("UPDATE files SET provider_upload_id = ?")) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  auto info = app.uploads().publishSequential(http::BackgroundContext::instance(), store,
                                              sequentialStaging{fd, stagingPath, ""}, row(*t, "unrec"));
  // Cleared before the cleanup pass, which must be able to remove the very folder that the fault
  // protected.
  os::setFileFault({});
  app.db()->setFault({});
  ::close(fd);
  EXPECT_FALSE(info);
  // No "part" between the two calls: the id is recorded before data is sent, so a failure there
  // costs no transfer.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"create", "abort " + store.lastUpload}));
  EXPECT_NE(logs.all().find("WARN best-effort removal failed removal=\"multipart upload of a sequential publish "
                            "that was not recorded\""),
            std::string::npos)
      << logs.all();
  const std::string left = parts + store.lastUpload;
  ASSERT_TRUE(std::filesystem::exists(left));
  EXPECT_FALSE(row(*t, "unrec").ProviderUploadID);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  // Sets the folder's time two hours back, beyond the hour a pass waits, instead of letting the
  // test wait for it.
  std::filesystem::last_write_time(left, old);
  app.cleanup().cleanupExpired(http::BackgroundContext::instance());
  EXPECT_FALSE(std::filesystem::exists(left));
}

// A large upload to the local store is published without a copy: the
// staging file itself (its inode) becomes the object, with no parts, so
// the completion needs no free space beyond the upload.
TEST(Sequential, LargeUploadBecomesTheLocalObjectWithoutACopy) {
  auto t = newApp();
  const std::string data = test::patternBytes(static_cast<size_t>(sequentialSinglePutMax + 1), 6);
  const std::string id = prepareSequential(*t, static_cast<int64_t>(data.size()));
  const size_t half = data.size() / 2;
  ASSERT_EQ(patchAppend(*t, id, 0, data.substr(0, half)).status, 204);
  struct stat staging{};
  // Taken before the last append, for once the file is published the staging path no longer
  // exists. Both halves go into the same file, so its inode is already the final one.
  ASSERT_EQ(::stat(t->app().uploads().streamPath(id).c_str(), &staging), 0);
  auto resp = patchAppend(*t, id, static_cast<int64_t>(half), data.substr(half), {{"Upload-Complete", "?1"}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  expectPublished(*t, id, data);
  struct stat object{};
  ASSERT_EQ(::stat((t->dataDir() + "/" + row(*t, id).StoragePath).c_str(), &object), 0);
  // The same inode shows that the file was moved and not copied. A link count of 1 shows that no
  // second name for it remains, so deleting the object later frees its space.
  EXPECT_EQ(object.st_ino, staging.st_ino);
  EXPECT_EQ(object.st_nlink, 1u);
  EXPECT_FALSE(std::filesystem::exists(t->app().uploads().streamPath(id)));
  EXPECT_TRUE(std::filesystem::is_empty(t->dataDir() + "/tmp/multipart"));
}

// ---- the pure check of an append ----

TEST(CheckAppend, HeadersAgainstTheSession) {
  const std::string ct(partialUploadContentType);
  // 100 bytes confirmed of 1000, a limit of 10000 bytes, appends of 500.
  const appendSession fixed{.mode = "sequential", .offset = 100, .expectedSize = 1000, .byteLimit = 10000,
                            .appendLimit = 500};
  appendSession deferred = fixed, pastTheLimit = fixed, single = fixed, nearTheEnd = fixed;
  // With the length open, the byte limit bounds the room instead: 10000 - 100 is above 500, so the
  // append limit holds. A length given in the request takes over at once, as 300 - 100 = 200
  // shows.
  deferred.expectedSize = -1;
  pastTheLimit.expectedSize = -1;
  // The 100 confirmed bytes already exceed this limit of 50, so nothing is left to add and even a
  // body of unknown length is refused before it is read.
  pastTheLimit.byteLimit = 50;
  single.mode = "single";
  nearTheEnd.offset = 900;
  // Refusals made here carry no code, hint or action. As whole refusals are compared below, an
  // answer that gained one of these would fail the case.
  auto plain = [](RefusalStatus status, std::string message) {
    return Refusal{.status = status, .message = std::move(message)};
  };
  const Refusal badLength = plain(400, "Invalid or inconsistent Upload-Length");
  const Refusal tooLarge = plain(413, "Append exceeds the request or upload size limit");
  struct Case {
    std::string name;
    appendRequest req;
    appendSession session;
    std::optional<appendPlan> want;
    Refusal refusal;  // when want is empty
  };
  // A request lists content type, offset, Upload-Complete, Upload-Length and body size, with -1
  // for a chunked body; a plan lists offset, completion, length and room. Requests with two faults
  // pin the order of the checks: session mode, content type, offset, Upload-Complete, length, then
  // body size. For the size the append limit comes first: 501 bytes where 100 are left is answered
  // with the limit of 500, while 101 bytes, within the limit, get the answer about the file's
  // size.
  const std::vector<Case> cases = {
      {"an append of the whole room", {ct, "100", "", "", 500}, fixed, appendPlan{100, false, 1000, 500}, {}},
      {"a completing append", {ct, "100", "?1", "", 10}, fixed, appendPlan{100, true, 1000, 500}, {}},
      {"an append that says it does not complete", {ct, "100", "?0", "", 10}, fixed,
       appendPlan{100, false, 1000, 500}, {}},
      {"a chunked body", {ct, "100", "", "", -1}, fixed, appendPlan{100, false, 1000, 500}, {}},
      {"the room ends with the file", {ct, "900", "", "", 100}, nearTheEnd, appendPlan{900, false, 1000, 100}, {}},
      {"the length repeated", {ct, "100", "", "1000", 10}, fixed, appendPlan{100, false, 1000, 500}, {}},
      {"a deferred length bounded by the limit", {ct, "100", "", "", 500}, deferred,
       appendPlan{100, false, -1, 500}, {}},
      {"a deferred length fixed now", {ct, "100", "?1", "300", 200}, deferred, appendPlan{100, true, 300, 200}, {}},
      {"a length of exactly the offset leaves no room", {ct, "100", "?1", "100", 0}, deferred,
       appendPlan{100, true, 100, 0}, {}},
      {"a length of exactly the limit", {ct, "100", "", "10000", 500}, deferred, appendPlan{100, false, 10000, 500},
       {}},
      {"not a sequential session, before the content type", {"text/plain", "x", "", "", 5}, single, std::nullopt,
       plain(409, "PATCH requires a sequential upload session")},
      {"another content type, before the offset", {ct + "; charset=utf-8", "x", "", "", 5}, fixed, std::nullopt,
       plain(415, "Use Content-Type: application/partial-upload")},
      {"no offset", {ct, "", "", "", 5}, fixed, std::nullopt,
       plain(400, "Upload-Offset must be a non-negative integer")},
      {"a negative offset", {ct, "-1", "", "", 5}, fixed, std::nullopt,
       plain(400, "Upload-Offset must be a non-negative integer")},
      {"an offset with a unit", {ct, "100B", "", "", 5}, fixed, std::nullopt,
       plain(400, "Upload-Offset must be a non-negative integer")},
      {"another offset, before the Upload-Complete", {ct, "50", "?2", "", 5}, fixed, std::nullopt,
       Refusal{.status = 409,
               .message = "Upload offset does not match",
               .code = "UPLOAD_OFFSET_MISMATCH",
               .retryable = true,
               .hint = "Query HEAD or status and resume from the confirmed offset.",
               .action = "query_upload_status",
               .extra = {{"uploadOffset", 100}}}},
      {"an Upload-Complete that is no boolean, before the length", {ct, "100", "?2", "x", 5}, fixed, std::nullopt,
       plain(400, "Upload-Complete must be ?0 or ?1")},
      {"a length that is no number", {ct, "100", "", "x", 5}, deferred, std::nullopt, badLength},
      {"a length below the offset", {ct, "100", "", "99", 0}, deferred, std::nullopt, badLength},
      {"a length above the limit", {ct, "100", "", "10001", 5}, deferred, std::nullopt, badLength},
      {"a length other than the one fixed, before the body's size", {ct, "100", "", "999", 5000}, fixed, std::nullopt,
       badLength},
      {"a body larger than the append limit", {ct, "100", "", "", 501}, fixed, std::nullopt,
       Refusal{.status = 413,
               .message = "Append exceeds the append limit of 500 bytes (0.000476837 MiB)",
               .code = "PAYLOAD_TOO_LARGE",
               .retryable = false,
               .hint = "Send smaller appends of at most 500 bytes each (sequential.maxAppendSize in "
                       "/api/upload/config); HEAD the session for the confirmed Upload-Offset and continue from there.",
               .action = "reduce_payload",
               .extra = {{"maxAppendSize", 500}}}},
      {"a body larger than the append limit and the rest of the file", {ct, "900", "", "", 501}, nearTheEnd,
       std::nullopt, appendTooLarge(500, true)},
      {"a body larger than the rest of the file", {ct, "900", "", "", 101}, nearTheEnd, std::nullopt, tooLarge},
      {"a chunked body to a session past a lowered limit", {ct, "100", "", "", -1}, pastTheLimit, std::nullopt,
       tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkAppend(c.req, c.session);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(got.error());
    // Compared field by field, so a failure names the value that is wrong instead of reporting two
    // unequal plans.
    EXPECT_EQ(got->offset, c.want->offset);
    EXPECT_EQ(got->complete, c.want->complete);
    EXPECT_EQ(got->expectedSize, c.want->expectedSize);
    EXPECT_EQ(got->room, c.want->room);
  }
}

}  // namespace
}  // namespace lumbra
