/*
 * Drives the completion of uploads, the step that turns received bytes into a published file, and
 * checks its answers, rows and stored objects. The first tests go over HTTP against a test app: a
 * session is prepared, bytes are put, then the completion is called, often after the database or
 * data directory has been changed by hand to reach a state that plain requests would not give. A
 * published file answers a further completion as a replay, while a refusal is expected to leave
 * the session unpublished. The last four tests call the decision functions directly with tables of
 * records, which pins down which check wins when several would refuse.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "server/base/helpers.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/uploads_complete.h"
#include "server/upload/uploads_put.h"
#include "tests/support/refusal.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;

constexpr int64_t MiB = 1048576;
// The context for the database and store calls that the tests make themselves, beside their HTTP
// requests.
const http::Context& bg() { return http::BackgroundContext::instance(); }

// Checks the four fields that the refusals share. A missing code or error reads as an empty string
// and so fails against the text wanted.
void expectError(const Answer& a, long status, const std::string& code, bool retryable, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.raw.body;
  EXPECT_EQ(a.body.value("code", ""), code) << a.raw.body;
  // The default is the opposite of the wanted value, so an answer without the field fails in both
  // directions: with false wanted, a missing field reads as true.
  EXPECT_EQ(a.body.value("retryable", !retryable), retryable) << a.raw.body;
  EXPECT_EQ(a.body.value("error", ""), message) << a.raw.body;
}

// The whole stored object, read back through the file's store.
std::string storedObject(test::TestApp& t, const std::string& id) {
  // The row names both the store profile and the path, so the read follows the same record that
  // the completion wrote instead of assuming where the object lies.
  auto f = getFile(bg(), *t.app().db(), id);
  EXPECT_TRUE(f);
  auto store = t.app().stores()->Select(f->StorageProfile);
  EXPECT_TRUE(store);
  // Offset 0 with length -1 asks for the range from the first byte to the end, whatever the
  // object's size.
  auto range = (*store)->OpenRange(bg(), f->StoragePath, 0, -1);
  EXPECT_TRUE(range) << range.error().message();
  // The reader cannot be used after a failed open. The empty string also makes the caller's
  // comparison fail when it expects bytes.
  if (!range) return "";
  std::string out;
  char buf[1 << 16];
  for (;;) {
    // Reads up to 64 KiB at a time, and a read of zero bytes is the end. An error ends the loop
    // too, after being reported, so a broken read yields a short string and not an endless loop.
    auto n = range->Reader->read(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Opens a session and returns its id. The body is taken by value, so adding the default filename
// does not touch the caller's table entry; a null key prepares anonymously. ASSERT macros need a
// void function, so a failed prepare is reported by EXPECT and the caller goes on with an empty
// id.
std::string prepareSession(test::TestApp& t, json::Value body, const char* key = nullptr) {
  if (!body.contains("filename")) body["filename"] = "f.bin";
  Answer a = test::prepare(t, body, key);
  EXPECT_EQ(a.status, 200) << a.raw.body;
  return a.body.value("id", "");
}

// The shortest full path: prepare, one PUT, completion. It then checks the answer, the row and the
// stored bytes separately, since a correct answer alone would not show that the object was kept.
TEST(CompleteUpload, SingleUploadEndToEnd) {
  auto t = test::newTransferApp();
  const std::string data = "hello world";
  // The size must be the length of the data: "hello world" has 11 bytes.
  const std::string id = prepareSession(*t, {{"size", 11}, {"contentType", "text/plain"}});
  Answer put = test::putData(*t, id, data);
  ASSERT_EQ(put.status, 200) << put.raw.body;

  // The ETag as the PUT gave it, quotes and all, and the PUT's checksum.
  Answer a = test::complete(*t, {{"id", id}, {"etag", put.header("ETag")}, {"checksum", put.header("Upload-Checksum")}});
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.header("Upload-Complete"), "?1");
  EXPECT_EQ(a.body["success"], true);
  EXPECT_EQ(a.body["id"], id);
  EXPECT_EQ(a.body["type"], "document");
  // The same digest appears in two forms: the ETag is bare hex here, although the PUT's header
  // carried quotes, and the checksum is the algorithm name followed by base64.
  EXPECT_EQ(a.body["etag"], crypto::sha256Hex(data));
  EXPECT_EQ(a.body["checksum"], test::sha256Text(data));
  EXPECT_EQ(a.body["downloadCount"], 0);
  EXPECT_EQ(a.body["maxDownloads"], 10);  // the anonymous default limit
  EXPECT_EQ(a.body["remainingDownloads"], 10);
  EXPECT_EQ(a.body["burnAfterRead"], false);
  EXPECT_EQ(a.body["passwordProtected"], false);
  EXPECT_TRUE(a.body["expiresAt"].is_string());
  // This field marks a replay, so a first completion must leave it out altogether, not send it as
  // false.
  EXPECT_FALSE(a.body.contains("idempotentReplay"));
  EXPECT_FALSE(a.body.contains("queueId"));

  auto f = getFile(bg(), *t->app().db(), id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Status, "done");
  EXPECT_EQ(f->Size, 11);
  EXPECT_EQ(f->ETag.value_or(""), crypto::sha256Hex(data));
  EXPECT_TRUE(f->CompletedAt);
  EXPECT_EQ(storedObject(*t, id), data);
}

// A second completion of a published file must succeed, so that a client which lost the first
// answer can ask again. It reports current values and is not stopped by the session's passed
// deadline.
TEST(CompleteUpload, ReplaysAPublishedFile) {
  auto t = test::newTransferApp();
  const std::string id = prepareSession(*t, {{"size", 11}});
  ASSERT_EQ(test::putData(*t, id, "hello world").status, 200);
  ASSERT_EQ(test::complete(*t, {{"id", id}}).status, 200);

  // Downloads happened, the session's deadline passed and the expiry was
  // removed: the replay answers the row as it is now.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET download_count = 3, upload_expires_at = '2000-01-01T00:00:00Z', "
                                "expires_at = NULL WHERE id = ?",
                                id));
  Answer a = test::complete(*t, {{"id", id}});
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.body["idempotentReplay"], true);
  EXPECT_EQ(a.body["etag"], crypto::sha256Hex("hello world"));
  EXPECT_EQ(a.body["downloadCount"], 3);
  // The anonymous default limit of 10 less the 3 downloads written into the row.
  EXPECT_EQ(a.body["remainingDownloads"], 7);
  EXPECT_TRUE(a.body["expiresAt"].is_null());
  EXPECT_EQ(a.header("Upload-Complete"), "?1");

  // A single replay checks no checksum.
  EXPECT_EQ(test::complete(*t, {{"id", id}, {"checksum", test::sha256Text("other")}}).status, 200);
}

// Takes one multipart file through its whole life: parts out of order, a refused part, a retried
// part, an early completion, a checksum verified over two calls, and replays. The steps depend on
// each other, since part 2 is held back until the incomplete answer has been checked.
TEST(CompleteUpload, MultipartEndToEndWithStepwiseVerification) {
  auto t = test::newTransferApp();
  // Four parts of 10, 10, 10 and 3 MiB + 7 bytes: more than one 32 MiB
  // digest step.
  const int64_t size = 33 * MiB + 7;
  const std::string data = test::patternBytes(static_cast<size_t>(size), 11);
  // No mode is asked for. The server is expected to choose multipart for this size and to plan the
  // four parts itself.
  Answer p = test::prepare(*t, {{"filename", "big.bin"}, {"size", size}}, test::ownerKey);
  ASSERT_EQ(p.status, 200) << p.raw.body;
  ASSERT_EQ(p.body["mode"], "multipart");
  ASSERT_EQ(p.body["totalParts"], 4);
  const std::string id = p.body["id"];
  // Part n starts at (n - 1) * 10 MiB. For part 4 that is 30 MiB, and substr stops at the end of
  // the data, which gives the short last part of 3 MiB + 7 bytes without a special case.
  auto part = [&](int n) { return data.substr(static_cast<size_t>((n - 1) * 10 * MiB), 10 * MiB); };

  // Keyed by part number, so a part sent again replaces its earlier ETag and the list built below
  // holds the latest ones.
  std::map<int, std::string> etags;
  auto send = [&](int n) {
    Answer a = test::putPart(*t, id, n, part(n), test::sha256Text(part(n)));
    EXPECT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.header("Upload-Checksum"), test::sha256Text(part(n)));
    etags[n] = a.header("ETag");
  };
  // Part 3 goes before part 1 to show that arrival order does not matter. Part 2 is left out on
  // purpose.
  send(3);
  send(1);
  // A part whose bytes do not match its checksum is refused, then re-sent.
  Answer bad = test::putPart(*t, id, 4, part(4), test::sha256Text(part(3)));
  // The refused bytes must not count as received; the part is sent correctly right after, and the
  // totals below include it once.
  expectError(bad, 422, "CHECKSUM_MISMATCH", false, "Upload checksum does not match");
  send(4);
  send(1);  // a retried part

  // Asked too early, the completion is retryable and says exactly what is lacking, so the client
  // need not send the whole file again.
  Answer incomplete = test::complete(*t, {{"id", id}});
  expectError(incomplete, 409, "MULTIPART_INCOMPLETE", true, "Incomplete multipart upload");
  EXPECT_EQ(incomplete.body["missingParts"], json::Value::array({2}));
  EXPECT_EQ(incomplete.body["uploadedParts"], 3);
  EXPECT_EQ(incomplete.body["totalParts"], 4);
  // Parts 1 and 3 give 20 MiB and part 4 gives the remainder past 30 MiB, 3 MiB + 7, together 23
  // MiB + 7 bytes. Part 1 was sent twice but counts once.
  EXPECT_EQ(incomplete.body["bytesReceived"], 20 * MiB + (size - 30 * MiB));
  EXPECT_EQ(incomplete.body["action"], "upload_missing_parts");
  EXPECT_EQ(incomplete.header("Upload-Complete"), "?0");
  EXPECT_NE(incomplete.header("Upload-Expires"), "");
  send(2);

  json::Value listed = json::Value::array();
  // Listed in a jumbled order, so the ETags have to be matched by part number and not by position.
  for (int n : {4, 2, 1, 3}) listed.push_back({{"partNumber", n}, {"etag", etags[n]}});
  // The same body serves both calls below. With verificationProgress set, a digest that needs more
  // than one step answers 202 in between instead of holding the request until the end.
  const json::Value body{
      {"id", id}, {"checksum", test::sha256Text(data)}, {"verificationProgress", true}, {"parts", listed}};

  Answer first = test::complete(*t, body);
  ASSERT_EQ(first.status, 202) << first.raw.body;
  // The whole body is compared, so an added or missing field fails too. One step covers 32 MiB of
  // the 33 MiB + 7 bytes, which leaves 1 MiB + 7 for the next call.
  EXPECT_EQ(first.body, (json::Value{{"id", id},
                                     {"status", "verifying"},
                                     {"verificationPending", true},
                                     {"bytesVerified", 32 * MiB},
                                     {"totalBytes", size}}));
  EXPECT_EQ(first.header("Upload-Complete"), "?0");
  // The object is assembled: no part may change under the digest now.
  expectError(test::putPart(*t, id, 2, part(2)), 409, "CONFLICT", false,
              "Multipart object is assembled; finish checksum verification or restart the upload");

  // Repeating the request carries the digest on from where the 202 left it; the remainder fits in
  // one step, so this call publishes.
  Answer done = test::complete(*t, body);
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.header("Upload-Complete"), "?1");
  EXPECT_EQ(done.header("Upload-Checksum"), test::sha256Text(data));
  EXPECT_EQ(done.body["checksum"], test::sha256Text(data));
  EXPECT_EQ(done.body["etag"], crypto::sha256Hex(data));
  EXPECT_EQ(done.body["partEtagValidated"], true);
  // Unlike the anonymous upload above with its limit of 10, this file was prepared with an account
  // key and has no limit, which is answered as null and not as 0.
  EXPECT_TRUE(done.body["maxDownloads"].is_null());
  EXPECT_TRUE(done.body["remainingDownloads"].is_null());

  auto f = getFile(bg(), *t->app().db(), id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Status, "done");
  EXPECT_EQ(f->Size, size);
  // Publishing must also clear what only the open session needed: the provider's upload id, the
  // part rows and the saved state of the digest.
  EXPECT_FALSE(f->ProviderUploadID);
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM upload_parts WHERE file_id = ?", id), 0);
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM multipart_verification WHERE file_id = ?", id), 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 33 MiB strings on a failure.
  EXPECT_TRUE(storedObject(*t, id) == data);

  // Replays of a multipart file compare the announced checksum.
  Answer replay = test::complete(*t, {{"id", id}, {"checksum", test::sha256Text(data)}});
  ASSERT_EQ(replay.status, 200) << replay.raw.body;
  EXPECT_EQ(replay.body["idempotentReplay"], true);
  expectError(test::complete(*t, {{"id", id}, {"checksum", test::sha256Text("other")}}), 422, "CHECKSUM_MISMATCH",
              false, "Upload checksum does not match");
  // A sha1 checksum is a bad request here even though it was computed from the right bytes: the
  // algorithm is refused before there is anything to compare.
  expectError(test::complete(*t, {{"id", id}, {"checksum", test::sha1Text(data)}}), 400, "INVALID_REQUEST", false,
              "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest");
}

// One table of refusals over HTTP. Each row that has a session prepares a fresh one in the shared
// app, brings it into the state wanted by SQL, by a PUT or by removing its object, and then
// completes it. Except for the unknown and the cancelled session, the file must still be
// "preparing" afterwards.
TEST(CompleteUpload, Refusals) {
  struct Case {
    const char* name;
    json::Value prepare;  // the session; null: none
    std::string setup;    // SQL run with the id
    bool putBytes;        // single: PUT "hello world" first
    json::Value body;     // the completion body; "id" is filled in
    long status;
    const char* code;
    bool retryable;
    std::string message;
  };
  const json::Value single{{"size", 11}};
  const json::Value fiveParts{{"size", 45 * MiB}};  // parts 1-4 of 10 MiB, part 5 of 5 MiB
  // Forges received parts without sending 45 MiB: a full size and an ETag make a row count as
  // received. Part n gets the ETag "e" followed by n, which the lists in the table refer to. Part
  // 3 stays untouched and is therefore the missing one.
  const std::string allButThree =
      "UPDATE upload_parts SET size = expected_size, etag = 'e' || part_number WHERE file_id = ? AND part_number != 3";
  const std::string allFive = "UPDATE upload_parts SET size = expected_size, etag = 'e' || part_number WHERE file_id = ?";
  // Builds the "parts" array of a completion body from pairs of number and ETag, in the order
  // given.
  auto listed = [](std::vector<std::pair<int, std::string>> parts) {
    json::Value out = json::Value::array();
    for (auto& [n, e] : parts) out.push_back({{"partNumber", n}, {"etag", e}});
    return out;
  };
  // The bad lists still have five entries where the fault is elsewhere, since a short list is
  // refused for its count. In "wrong ETag of part 2" parts 2 and 5 are both wrong and the lower
  // one is named, while the quoted ETag of part 1 passes. A sha1 checksum gives 422 for a single
  // upload but 400 for a multipart one.
  const Case cases[] = {
      {"unknown id", nullptr, "", false, json::Value::object(), 404, "NOT_FOUND", false, "Upload task not found"},
      {"cancelled session", single, "UPDATE files SET status = 'cancelled' WHERE id = ?", false,
       json::Value::object(), 410, "UPLOAD_GONE", false, "Upload session is cancelled or expired"},
      {"single before any PUT", single, "", false, json::Value::object(), 409, "CONFLICT", false,
       "Single upload has not been confirmed; retry PUT"},
      {"single with a sha1 checksum of its bytes", single, "", true, {{"checksum", test::sha1Text("hello world")}},
       422, "CHECKSUM_MISMATCH", false, "File checksum does not match"},
      {"single with another ETag", single, "", true, {{"etag", "\"abc\""}}, 409, "CONFLICT", false, "ETag mismatch"},
      {"single whose object is gone", single, "", true, json::Value::object(), 404, "NOT_FOUND", false,
       "The file is not present yet and cannot be finalized"},
      {"sequential session", {{"size", 11}, {"mode", "sequential"}}, "", false, json::Value::object(), 409,
       "CONFLICT", false, "blob size mismatch: sequential upload is incomplete"},
      {"multipart with a sha1 checksum", fiveParts, allFive, false, {{"checksum", test::sha1Text("x")}}, 400,
       "INVALID_REQUEST", false,
       "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest"},
      {"four ETags for five parts", fiveParts, allFive, false,
       {{"parts", listed({{1, "e1"}, {2, "e2"}, {3, "e3"}, {4, "e4"}})}}, 409, "CONFLICT", false,
       "Client-reported part ETag count is incomplete: expected 5, got 4"},
      {"part number 0", fiveParts, allFive, false,
       {{"parts", listed({{1, "e1"}, {2, "e2"}, {0, "e3"}, {4, "e4"}, {5, "e5"}})}}, 400, "INVALID_REQUEST", false,
       "Each completed part must include partNumber and etag"},
      {"empty ETag", fiveParts, allFive, false,
       {{"parts", listed({{1, "e1"}, {2, ""}, {3, "e3"}, {4, "e4"}, {5, "e5"}})}}, 400, "INVALID_REQUEST", false,
       "Each completed part must include partNumber and etag"},
      {"duplicate part number", fiveParts, allFive, false,
       {{"parts", listed({{1, "e1"}, {2, "e2"}, {2, "e2"}, {4, "e4"}, {5, "e5"}})}}, 400, "INVALID_REQUEST", false,
       "Duplicate multipart partNumber"},
      {"wrong ETag of part 2", fiveParts, allFive, false,
       {{"parts", listed({{1, "\"e1\""}, {2, "e9"}, {3, "e3"}, {4, "e4"}, {5, "e9"}})}}, 409, "CONFLICT", false,
       "ETag mismatch for part 2"},
      {"a part missing", fiveParts, allButThree, false, json::Value::object(), 409, "MULTIPART_INCOMPLETE", true,
       "Incomplete multipart upload"},
  };
  auto t = test::newTransferApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands for an id without a row; it is kept when the case prepares no session.
    std::string id = "nosuchfile";
    if (!c.prepare.is_null()) id = prepareSession(*t, c.prepare, test::ownerKey);
    if (!c.setup.empty()) {
      ASSERT_TRUE(t->app().db()->exec(c.setup, id));
    }
    // The parts a setup records as received are held by the store too, so
    // that only what the rows say is refused (sparse files of their sizes).
    if (auto f = getFile(bg(), *t->app().db(), id); f && f->ProviderUploadID) {
      // Read after the setup has run, so the rows carry the forged sizes and ETags.
      auto rows = readUploadParts(bg(), *t->app().db(), id);
      ASSERT_TRUE(rows);
      for (const uploadPartRecord& p : *rows) {
        // Part 3 of the incomplete case gets no file, so the store and the rows agree that it is
        // missing.
        if (!p.received()) continue;
        char name[16];
        // The number is padded to five digits, as in "part-00003": ten characters and the
        // terminator, which fit in the 16 bytes.
        std::snprintf(name, sizeof name, "part-%05d", p.PartNumber);
        const std::string file = t->dataDir() + "/tmp/multipart/" + *f->ProviderUploadID + "/" + name;
        test::writeFile(file, "");
        // resize_file works on an existing file only, hence the empty file written first. It then
        // grows to the recorded size without its bytes being written.
        std::filesystem::resize_file(file, static_cast<uintmax_t>(p.Size));
      }
    }
    if (c.putBytes) {
      ASSERT_EQ(test::putData(*t, id, "hello world").status, 200);
    }
    // Must come after the PUT: the row is then confirmed and only the object is lacking. Without
    // the PUT the case would be refused earlier, as not confirmed. remove returns false for a path
    // that does not exist, so the assertion also proves that the object was there.
    if (std::string(c.name) == "single whose object is gone") {
      ASSERT_TRUE(std::filesystem::remove(t->dataDir() + "/objects/" + id));
    }
    json::Value body = c.body;
    body["id"] = id;
    Answer a = test::complete(*t, body);
    expectError(a, c.status, c.code, c.retryable, c.message);
    // The unknown id has no row to read, and the cancelled session has left "preparing" by its own
    // setup.
    if (!c.prepare.is_null() && c.status != 410) {
      EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), "preparing");
    }
    if (c.status == 410) {
      EXPECT_EQ(a.body["status"], "cancelled");
    }
    if (std::string(c.code) == "MULTIPART_INCOMPLETE") {
      EXPECT_EQ(a.body["missingParts"], json::Value::array({3}));
      EXPECT_EQ(a.body["uploadedParts"], 4);
      EXPECT_EQ(a.body["totalParts"], 5);
      // Parts 1, 2 and 4 of 10 MiB and part 5 of 5 MiB.
      EXPECT_EQ(a.body["bytesReceived"], 35 * MiB);
    }
  }
}

// The request is built by hand because the completion helper takes a JSON value and could not send
// a body that fails to parse.
TEST(CompleteUpload, AnInvalidBodyIsABadRequest) {
  auto t = test::newTransferApp();
  test::HttpRequest req;
  req.method = "POST";
  req.url = t->url("/api/upload/complete");
  req.body = "{not json";
  req.sendBody = true;
  Answer a = test::answerOf(test::http(req));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.value("code", ""), "INVALID_REQUEST");
}

// The part is sent without a checksum of its own, so the difference shows only when the assembled
// object is digested. Here the bytes are as sent and the announced checksum is the wrong one.
TEST(CompleteUpload, AnAssembledObjectOtherThanAnnouncedIsNotPublished) {
  auto t = test::newTransferApp();
  const std::string data = test::patternBytes(100);
  const std::string id = prepareSession(*t, {{"size", 100}, {"mode", "multipart"}});
  ASSERT_EQ(test::putPart(*t, id, 1, data).status, 200);
  Answer a = test::complete(*t, {{"id", id}, {"checksum", test::sha256Text("other")}});
  expectError(a, 422, "CHECKSUM_MISMATCH", false, "Assembled file SHA-256 does not match the source");
  // Starting over is the action named, and the second completion below shows why: even the right
  // checksum no longer helps this session.
  EXPECT_EQ(a.body["action"], "restart_upload");
  EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), "preparing");
  // The announced checksum is fixed for the rest of the digest.
  expectError(test::complete(*t, {{"id", id}, {"checksum", test::sha256Text(data)}}), 422, "CHECKSUM_MISMATCH",
              false, "Assembled file SHA-256 does not match the source");
}

// A join that fails is looked for by Stat: an object already assembled is
// published; without one, a part the store no longer holds is listed as
// missing, so the client sends that part again instead of the whole file.
TEST(CompleteUpload, AJoinWhoseAnswerWasLostIsFoundByStat) {
  auto t = test::newTransferApp();
  const std::string data = test::patternBytes(100);
  struct Case {
    const char* name;
    bool objectThere;
    long status;
  };
  // Both cases lose the provider's upload before the completion. They differ only in whether an
  // object already lies at its final place.
  for (const Case& c : {Case{"object assembled", true, 200}, Case{"nothing assembled, a part lost", false, 409}}) {
    SCOPED_TRACE(c.name);
    const std::string id = prepareSession(*t, {{"size", 100}, {"mode", "multipart"}});
    ASSERT_EQ(test::putPart(*t, id, 1, data).status, 200);
    // The upload id is needed to find the directory of parts, so the row is read before anything
    // is removed.
    auto f = getFile(bg(), *t->app().db(), id);
    ASSERT_TRUE(f && f->ProviderUploadID);
    // The provider's upload is gone, so joining fails.
    std::filesystem::remove_all(t->dataDir() + "/tmp/multipart/" + *f->ProviderUploadID);
    // Put there by hand, as if the join had succeeded and only its answer had been lost.
    if (c.objectThere) test::writeFile(t->dataDir() + "/objects/" + id, data);
    const json::Value body{{"id", id}, {"checksum", test::sha256Text(data)}};
    Answer a = test::complete(*t, body);
    ASSERT_EQ(a.status, c.status) << a.raw.body;
    if (c.status == 409) {
      expectError(a, 409, "MULTIPART_INCOMPLETE", true, "Incomplete multipart upload");
      EXPECT_EQ(a.body["action"], "upload_missing_parts");
      EXPECT_EQ(a.body["missingParts"], json::Value::array({1}));
      EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), "preparing");
      // Recovery stays in the same session: part 1 alone is sent again and the unchanged
      // completion body then succeeds.
      ASSERT_EQ(test::putPart(*t, id, 1, data).status, 200);
      // Replaces the refused answer, so that the ETag check after this block looks at a published
      // file in both cases.
      a = test::complete(*t, body);
      ASSERT_EQ(a.status, 200) << a.raw.body;
      EXPECT_TRUE(test::httpGet(t->url("/d/" + id)).body == data);
    }
    EXPECT_EQ(a.body["etag"], crypto::sha256Hex(data));
  }
}

// A live transfer may be prepared before its checksum is known. The completion then has to supply
// it, and only the owning key may do so. The refused attempts come first on the same session, to
// show that none of them fixes a checksum.
TEST(CompleteUpload, DeferredLiveChecksumIsBoundByTheOwner) {
  auto t = test::newTransferApp();
  const std::string data = test::patternBytes(100, 7);
  Answer p = test::prepare(*t, {{"filename", "live.bin"}, {"size", 100}, {"live", true}, {"liveChecksumDeferred", true}},
                           test::ownerKey);
  ASSERT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body["id"];
  ASSERT_EQ(test::putPart(*t, id, 1, data).status, 200);

  const std::string forbidden = "The owning API key is required to finalize a deferred live checksum";
  // The checksum is correct in both refused calls, so what fails is the caller: first without any
  // key, then with another account's.
  expectError(test::complete(*t, {{"id", id}, {"checksum", test::sha256Text(data)}}), 403, "FORBIDDEN", false,
              forbidden);
  expectError(test::complete(*t, {{"id", id}, {"checksum", test::sha256Text(data)}}, test::otherKey), 403,
              "FORBIDDEN", false, forbidden);
  // The owner passes the key check and only then learns that the checksum is missing.
  expectError(test::complete(*t, {{"id", id}}, test::ownerKey), 400, "INVALID_REQUEST", false,
              "The final SHA-256 checksum is required");
  // Still empty after three refusals; had one of them stored a value, the owner could no longer
  // choose it.
  EXPECT_EQ(test::queryText(*t, "SELECT checksum FROM live_uploads WHERE file_id = ?", id), "");

  Answer a = test::complete(*t, {{"id", id}, {"checksum", test::sha256Text(data)}}, test::ownerKey);
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.body["checksum"], test::sha256Text(data));
  EXPECT_EQ(test::queryText(*t, "SELECT checksum FROM live_uploads WHERE file_id = ?", id), test::sha256Text(data));
  // A live transfer keeps its part rows for its downloaders.
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM upload_parts WHERE file_id = ?", id), 1);
}

// With a checksum fixed at prepare, two failures are told apart: a completion body that names
// another checksum, which leaves the transfer usable, and bytes that do not match, which mark it
// as failed.
TEST(CompleteUpload, ALiveTransferIsHeldToItsChecksum) {
  auto t = test::newTransferApp();
  const std::string data = test::patternBytes(100, 8);
  // Prepares a live transfer with the given checksum, sends its single part of 100 bytes and
  // returns the id, ready for completion.
  auto live = [&](const std::string& checksum) {
    Answer p = test::prepare(
        *t, {{"filename", "live.bin"}, {"size", 100}, {"live", true}, {"liveChecksum", checksum}}, test::ownerKey);
    EXPECT_EQ(p.status, 200) << p.raw.body;
    const std::string id = p.body.value("id", "");
    EXPECT_EQ(test::putPart(*t, id, 1, data).status, 200);
    return id;
  };
  // The body may not name another checksum than the one the transfer has.
  const std::string a = live(test::sha256Text(data));
  expectError(test::complete(*t, {{"id", a}, {"checksum", test::sha256Text("other")}}), 422, "CHECKSUM_MISMATCH",
              false, "Upload checksum does not match");
  // The wrong checksum in the refused body was not kept, so a completion that names none is still
  // measured against the one from prepare.
  EXPECT_EQ(test::complete(*t, {{"id", a}}).status, 200);

  // Bytes other than announced: refused and the transfer marked failed.
  const std::string b = live(test::sha256Text("other"));
  // The body gives no checksum; the comparison uses the one announced at prepare, which belongs to
  // other bytes.
  expectError(test::complete(*t, {{"id", b}}), 422, "CHECKSUM_MISMATCH", false,
              "Assembled file SHA-256 does not match the source");
  EXPECT_EQ(test::queryText(*t, "SELECT failure FROM live_uploads WHERE file_id = ?", b), "checksum_mismatch");
}

// ---- the pure checks of a completion ----

const std::string sumA = test::sha256Text("a"), sumB = test::sha256Text("b");
// sumA in another valid text: the same digest, words apart by two blanks.
const std::string sumAWide = "sha256  " + sumA.substr(7);
// Refusals are compared as whole values, so fields left out here must hold their defaults in the
// result as well.
const Refusal invalidChecksum{.status = 400, .message = errInvalidChecksum.message()};
const Refusal checksumMismatch{.status = 422,
                               .message = "Upload checksum does not match",
                               .code = "CHECKSUM_MISMATCH",
                               .hint = "Resend the original bytes with a correct checksum.",
                               .action = "retry_chunk"};

// planLiveChecksum decides from plain values, without a database: which checksum the object is
// held to, which one must be stored first, and whether the given text disagrees. An empty bind
// means there is nothing to store.
TEST(PlanLiveChecksum, OwnerBindingAndMismatch) {
  const Refusal notOwner{.status = 403,
                         .message = "The owning API key is required to finalize a deferred live checksum"};
  struct Case {
    std::string name;
    std::string given;
    liveChecksumState state;
    std::string caller;
    bool known;
    std::optional<liveChecksumPlan> want;
    Refusal refusal;  // when want is empty
  };
  // A checksum fixed at prepare asks for no key, but a deferred one does, even once bound, and
  // that check comes before the one for a missing checksum. The given text is compared as sent:
  // sumAWide is the same digest with two blanks, and the owner binding it stores the normal form
  // sumA yet still gets a mismatch.
  const std::vector<Case> cases = {
      {"a checksum fixed at prepare, none given", "", {sumA, false}, "", false, liveChecksumPlan{sumA, "", false}, {}},
      {"a checksum fixed at prepare, the same given", sumA, {sumA, false}, "", true, liveChecksumPlan{sumA, "", false},
       {}},
      {"a checksum fixed at prepare, another given", sumB, {sumA, false}, "key1", true,
       liveChecksumPlan{sumA, "", true}, {}},
      {"a checksum fixed at prepare is compared as sent", sumAWide, {sumA, false}, "key1", true,
       liveChecksumPlan{sumA, "", true}, {}},
      {"a deferred checksum bound before, the owner asks", "", {sumA, true}, "key1", true,
       liveChecksumPlan{sumA, "", false}, {}},
      {"a deferred checksum bound before, a stranger asks", "", {sumA, true}, "key2", true, std::nullopt, notOwner},
      {"the owner's id, but not a known key", sumA, {"", true}, "key1", false, std::nullopt, notOwner},
      {"no key at all", sumA, {"", true}, "", true, std::nullopt, notOwner},
      {"a stranger before the missing checksum", "", {"", true}, "key2", true, std::nullopt, notOwner},
      {"the owner binds the final checksum", sumA, {"", true}, "key1", true, liveChecksumPlan{sumA, sumA, false}, {}},
      {"the owner binds a checksum written otherwise, which is then refused", sumAWide, {"", true}, "key1", true,
       liveChecksumPlan{sumA, sumA, true}, {}},
      {"the owner gives none", "", {"", true}, "key1", true, std::nullopt,
       {.status = 400, .message = "The final SHA-256 checksum is required"}},
      {"the owner gives a sha1 checksum", "sha1 AAAAAAAAAAAAAAAAAAAAAAAAAAA=", {"", true}, "key1", true, std::nullopt,
       invalidChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "key1" owns the transfer in every case. The caller must both equal it and be a known key, so
    // the right id with known set to false is refused.
    auto got = planLiveChecksum(c.given, c.state, c.caller, c.known, "key1");
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(got.error());
    EXPECT_EQ(got->checksum, c.want->checksum);
    EXPECT_EQ(got->bind, c.want->bind);
    EXPECT_EQ(got->mismatch, c.want->mismatch);
  }
}

// A replay looks at the announced checksum for multipart files only; for the other modes even a
// text that is no checksum is accepted.
TEST(CheckReplayChecksum, OnlyMultipartFilesCompare) {
  struct Case {
    std::string mode, given, recorded;
    std::optional<Refusal> want;  // none: accepted
  };
  // Here digests are compared and not texts, so sumAWide matches sumA, unlike in planLiveChecksum.
  // Giving no checksum passes, but giving one when none is recorded is a mismatch, since it cannot
  // be confirmed.
  const std::vector<Case> cases = {
      {"single", "not a checksum", sumA, std::nullopt},
      {"sequential", sumB, sumA, std::nullopt},
      {"multipart", "", sumA, std::nullopt},
      {"multipart", sumA, sumA, std::nullopt},
      {"multipart", sumAWide, sumA, std::nullopt},
      {"multipart", "sha1 AAAAAAAAAAAAAAAAAAAAAAAAAAA=", sumA, invalidChecksum},
      {"multipart", sumB, sumA, checksumMismatch},
      {"multipart", sumA, "", checksumMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.given);
    auto got = checkReplayChecksum(c.mode, c.given, c.recorded);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << testing::PrintToString(got.error());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
    }
  }
}

// Checks the recorded parts first and the client's list second, and shows what is handed on to the
// join when both are in order.
TEST(CheckCompletedParts, MissingPartsThenTheListedETags) {
  // The size defaults to the expected 10 bytes, so a part is complete unless the case says
  // otherwise.
  auto part = [](int n, std::string etag, int64_t size = 10) {
    return uploadPartRecord{.PartNumber = n, .ExpectedSize = 10, .Size = size, .ETag = std::move(etag)};
  };
  const std::vector<uploadPartRecord> all = {part(1, "e1"), part(2, "e2"), part(3, "e3", 10)};
  // Two ways of not being received: part 2 has its full size but no ETag, and part 3 has an ETag
  // but 4 of its 10 bytes. Neither adds to the count, so the refusal below reports 10 bytes from
  // part 1 alone.
  const std::vector<uploadPartRecord> gaps = {part(1, "e1"), part(2, ""), part(3, "e3", 4)};
  const std::vector<completedPartRequest> full = {{1, "e1"}, {2, "\"e2\""}, {3, "e3"}};
  auto plain = [](RefusalStatus status, std::string message) {
    return Refusal{.status = status, .message = std::move(message)};
  };
  struct Case {
    std::string name;
    std::vector<uploadPartRecord> recorded;
    std::vector<completedPartRequest> listed;
    std::optional<Refusal> want;  // none: accepted
  };
  // In the case with gaps the list is too short as well, but the missing parts are reported first,
  // as the client can act on them. A list of 1, 2 and 4 has the right length, so it fails later,
  // at part 3, which has no matching entry.
  const std::vector<Case> cases = {
      {"no list checks nothing", all, {}, std::nullopt},
      {"every part listed, quotes and all", all, full, std::nullopt},
      {"listed in another order", all, {{3, "e3"}, {1, "e1"}, {2, "e2"}}, std::nullopt},
      {"parts not received, before the list",
       gaps,
       {{1, "e1"}},
       Refusal{.status = 409,
               .message = "Incomplete multipart upload",
               .code = "MULTIPART_INCOMPLETE",
               .retryable = true,
               .hint = "Upload only the part numbers listed in missingParts, then retry complete with all part ETags.",
               .action = "upload_missing_parts",
               .extra = {{"uploadedParts", 1}, {"totalParts", 3}, {"missingParts", {2, 3}}, {"bytesReceived", 10}}}},
      {"a list of another length", all, {{1, "e1"}, {2, "e2"}},
       plain(409, "Client-reported part ETag count is incomplete: expected 3, got 2")},
      {"a part number 0", all, {{0, "e1"}, {2, "e2"}, {3, "e3"}},
       plain(400, "Each completed part must include partNumber and etag")},
      {"a part without its ETag", all, {{1, "e1"}, {2, ""}, {3, "e3"}},
       plain(400, "Each completed part must include partNumber and etag")},
      {"a number listed twice", all, {{1, "e1"}, {1, "e1"}, {3, "e3"}}, plain(400, "Duplicate multipart partNumber")},
      {"a wrong ETag", all, {{1, "e1"}, {2, "e9"}, {3, "e3"}}, plain(409, "ETag mismatch for part 2")},
      {"a number never recorded", all, {{1, "e1"}, {2, "e2"}, {4, "e3"}}, plain(409, "ETag mismatch for part 3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkCompletedParts(c.listed, c.recorded);
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(got.error());
    // Says whether the client gave a list at all; the parts below are filled in either way.
    EXPECT_EQ(got->listed, !c.listed.empty());
    ASSERT_EQ(got->parts.size(), c.recorded.size());
    for (size_t i = 0; i < c.recorded.size(); ++i) {
      // The result follows the recorded rows in order and content. A client that listed 3, 1, 2,
      // or put quotes around "e2", still yields parts 1, 2, 3 with bare ETags.
      EXPECT_EQ(got->parts[i].Number, c.recorded[i].PartNumber);
      EXPECT_EQ(got->parts[i].ETag, c.recorded[i].ETag);
    }
  }
}

// Checks a single upload's completion from its row, the stored object and what the client sent.
// The result is the ETag to publish.
TEST(CheckSingleCompletion, TheStoredObjectAgainstTheRow) {
  fileRecord confirmed;
  confirmed.Size = confirmed.ExpectedSize = 11;
  confirmed.ETag = "rowtag";
  confirmed.Checksum = sumA;
  // Each copy lacks one half of what confirms a PUT: unsized still expects 11 bytes but has
  // recorded none, and untagged has the size but no ETag.
  fileRecord unsized = confirmed, untagged = confirmed;
  unsized.Size = 0;
  untagged.ETag.reset();
  // Its ETag differs from the row's, so the result shows which of the two was published: the
  // object's own, or the row's when the object has none.
  const BlobInfo object{.Size = 11, .ETag = "objtag"};
  auto plain = [](RefusalStatus status, std::string message) {
    return Refusal{.status = status, .message = std::move(message)};
  };
  struct Case {
    std::string name;
    fileRecord f;
    std::optional<BlobInfo> stored;
    std::string etag, checksum;
    std::string want;  // the published ETag; "" when refused
    Refusal refusal;
    std::string declared;  // the prepare's sourceChecksum
  };
  // Several cases break two rules at once to fix the order: an unconfirmed row goes before a
  // missing object, a wrong size before a wrong ETag, and the checksum declared at prepare before
  // the one given at completion.
  const std::vector<Case> cases = {
      {"the object's ETag", confirmed, object, "", "", "objtag", {}},
      {"the row's ETag for an object without one", confirmed, BlobInfo{.Size = 11}, "rowtag", sumA, "rowtag", {}},
      {"the given ETag in quotes and the recorded checksum", confirmed, object, "\"objtag\"", sumA, "objtag", {}},
      {"a size not confirmed, before the missing object", unsized, std::nullopt, "", "", "",
       plain(409, "Single upload has not been confirmed; retry PUT")},
      {"no ETag confirmed", untagged, object, "", "", "",
       plain(409, "Single upload has not been confirmed; retry PUT")},
      {"no stored object", confirmed, std::nullopt, "", "", "",
       plain(404, "The file is not present yet and cannot be finalized")},
      {"an object of another size, before the wrong ETag", confirmed, BlobInfo{.Size = 10, .ETag = "objtag"}, "x", "",
       "", plain(409, "File size mismatch: expected 11 bytes, got 10 bytes")},
      {"the row's ETag given for an object with its own", confirmed, object, "rowtag", "", "",
       plain(409, "ETag mismatch")},
      {"another checksum", confirmed, object, "objtag", sumB, "",
       {.status = 422,
        .message = "File checksum does not match",
        .code = "CHECKSUM_MISMATCH",
        .hint = "Use the Upload-Checksum returned by PUT.",
        .action = "inspect_state"}},
      {"the declared checksum", confirmed, object, "", sumA, "objtag", {}, sumA},
      {"other bytes than declared, before the given checksum", confirmed, object, "objtag", sumB, "",
       bodyFailureRefusal(errChecksumMismatch), sumB},
      {"a declared checksum and no recorded one", [&] {
         // With a checksum declared but none recorded there is nothing to show that the bytes are
         // right, so the completion is refused as a mismatch and not let through.
         fileRecord f = confirmed;
         f.Checksum.reset();
         return f;
       }(),
       object, "", "", "", bodyFailureRefusal(errChecksumMismatch), sumA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkSingleCompletion(c.f, c.stored, c.etag, c.checksum, c.declared);
    // An empty want marks a refusal, so an accepted case has to name a non-empty ETag.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.refusal);
    } else {
      ASSERT_TRUE(got.has_value()) << testing::PrintToString(got.error());
      EXPECT_EQ(*got, c.want);
    }
  }
  // The same three records without any stored object: confirmation depends on the row alone and
  // needs both the size and the ETag.
  EXPECT_TRUE(singleConfirmed(confirmed));
  EXPECT_FALSE(singleConfirmed(unsized));
  EXPECT_FALSE(singleConfirmed(untagged));
}

}  // namespace
}  // namespace lumbra
