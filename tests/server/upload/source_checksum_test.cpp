// The whole-file checksum that a prepare declares (sourceChecksum) against
// the bytes that were sent, in every mode that has a prepare: a completion
// of other bytes is refused with 422 CHECKSUM_MISMATCH, nothing is
// published or reused, and the session recovers the way its mode allows;
// the declared bytes complete and are reused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/json/json.h"
#include "tests/support/transfer.h"
#include "tests/support/upload_session.h"

namespace lumbra {
namespace {

using test::Answer;
using test::TestApp;

const std::string realBytes = "REAL REPORT!";
const std::string evilBytes = "EVIL PAYLOAD";

// A prepare of the real report under the owner's key (a key holder's plain
// file is reusable), in the given mode.
json::Value reportPrepare(const std::string& mode) {
  return {{"filename", "report.txt"},
          {"size", realBytes.size()},
          {"contentType", "text/plain"},
          {"mode", mode},
          {"sourceChecksum", test::sha256Text(realBytes)}};
}

// One append of the whole body at offset 0, completing.
Answer appendAll(TestApp& t, const std::string& id, const std::string& data, bool complete) {
  return test::answerOf(test::patchAppend(t, id, 0, data, {{"Upload-Complete", complete ? "?1" : "?0"}}));
}

struct Mode {
  const char* name;
  const char* mode;  // as prepared
  // Sends data to the session and finishes it; the finishing answer.
  std::function<Answer(TestApp&, const std::string& id, const std::string& data)> finish;
  // What the refusal tells the client to do, and how this mode recovers:
  // the declared bytes again on the same session (true), or a cancel.
  const char* message;
  const char* action;
  bool resend;
};

const Mode modes[] = {
    {"single PUT", "single",
     [](TestApp& t, const std::string& id, const std::string& data) {
       Answer put = test::putData(t, id, data);
       EXPECT_EQ(put.status, 200) << put.raw.body;
       return test::complete(t, {{"id", id}}, test::ownerKey);
     },
     "Upload checksum does not match", "retry_chunk", true},
    {"single PUT, its own checksum echoed", "single",
     [](TestApp& t, const std::string& id, const std::string& data) {
       Answer put = test::putData(t, id, data);
       EXPECT_EQ(put.status, 200) << put.raw.body;
       return test::complete(t, {{"id", id}, {"checksum", put.header("Upload-Checksum")}}, test::ownerKey);
     },
     "Upload checksum does not match", "retry_chunk", true},
    {"multipart parts", "multipart",
     [](TestApp& t, const std::string& id, const std::string& data) {
       Answer put = test::putPart(t, id, 1, data);
       EXPECT_EQ(put.status, 200) << put.raw.body;
       return test::complete(t, {{"id", id}}, test::ownerKey);
     },
     "Assembled file SHA-256 does not match the source", "restart_upload", false},
    {"multipart parts, stepwise verification", "multipart",
     [](TestApp& t, const std::string& id, const std::string& data) {
       Answer put = test::putPart(t, id, 1, data);
       EXPECT_EQ(put.status, 200) << put.raw.body;
       return test::complete(t, {{"id", id}, {"verificationProgress", true}}, test::ownerKey);
     },
     "Assembled file SHA-256 does not match the source", "restart_upload", false},
    {"multipart parts, the sent bytes' checksum given", "multipart",
     [](TestApp& t, const std::string& id, const std::string& data) {
       Answer put = test::putPart(t, id, 1, data);
       EXPECT_EQ(put.status, 200) << put.raw.body;
       return test::complete(t, {{"id", id}, {"checksum", test::sha256Text(data)}}, test::ownerKey);
     },
     "Upload checksum does not match", "retry_chunk", true},
    {"sequential, the completing append", "sequential",
     [](TestApp& t, const std::string& id, const std::string& data) { return appendAll(t, id, data, true); },
     "Upload checksum does not match", "retry_chunk", true},
    {"sequential, then the completion", "sequential",
     [](TestApp& t, const std::string& id, const std::string& data) {
       Answer appended = appendAll(t, id, data, false);
       EXPECT_EQ(appended.status, 204) << appended.raw.body;
       return test::complete(t, {{"id", id}}, test::ownerKey);
     },
     "Upload checksum does not match", "retry_chunk", true},
};

std::string prepareReport(TestApp& t, const Mode& m) {
  Answer p = test::prepare(t, reportPrepare(m.mode), test::ownerKey);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  EXPECT_FALSE(p.body.contains("reused")) << p.raw.body;
  return p.body.value("id", "");
}

// A second prepare of the same report: the id it answers with and whether
// that is a reused file.
std::pair<std::string, bool> prepareAgain(TestApp& t, const Mode& m) {
  Answer p = test::prepare(t, reportPrepare(m.mode), test::ownerKey);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  return {p.body.value("id", ""), p.body.value("reused", false)};
}

void expectUnpublished(TestApp& t, const std::string& id) {
  EXPECT_EQ(test::queryText(t, "SELECT status FROM files WHERE id = ?", id), "preparing");
  test::HttpResponse download = test::httpGet(t.url("/d/" + id + "?download=1"));
  EXPECT_NE(download.status, 200);
  EXPECT_EQ(download.body.find(evilBytes), std::string::npos) << download.body;
  Answer status = test::answerOf(test::httpGet(t.url("/api/upload/status/" + id)));
  EXPECT_NE(status.body.value("status", ""), "done") << status.raw.body;
}

TEST(SourceChecksum, OtherBytesAreRefusedAndNeverPublishedInEveryMode) {
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    auto t = test::newTransferApp();
    const std::string id = prepareReport(*t, m);

    Answer refused = m.finish(*t, id, evilBytes);
    EXPECT_EQ(refused.status, 422) << refused.raw.body;
    EXPECT_EQ(refused.body.value("code", ""), "CHECKSUM_MISMATCH") << refused.raw.body;
    EXPECT_EQ(refused.body.value("error", ""), m.message) << refused.raw.body;
    EXPECT_EQ(refused.body.value("action", ""), m.action) << refused.raw.body;
    EXPECT_EQ(refused.body.value("retryable", true), false) << refused.raw.body;
    EXPECT_EQ(refused.header("Upload-Complete"), "?0");
    expectUnpublished(*t, id);

    // A later prepare of the declared report is not handed these bytes.
    auto [again, reused] = prepareAgain(*t, m);
    EXPECT_FALSE(reused);
    EXPECT_NE(again, id);

    if (m.resend) {
      // The session is still open: the declared bytes complete it.
      if (std::string(m.mode) == "sequential") {
        test::HttpResponse head = test::headSession(*t, id);
        EXPECT_EQ(head.status, 204);
        EXPECT_EQ(head.header("Upload-Offset"), "0");
      }
      Answer done = m.finish(*t, id, realBytes);
      ASSERT_EQ(done.status, 200) << done.raw.body;
      EXPECT_EQ(done.body["checksum"], test::sha256Text(realBytes));
      EXPECT_EQ(test::httpGet(t->url("/d/" + id + "?download=1")).body, realBytes);
      auto [reusedID, wasReused] = prepareAgain(*t, m);
      EXPECT_TRUE(wasReused);
      EXPECT_EQ(reusedID, id);
    } else {
      // The parts are joined and cannot be sent again; the sender cancels.
      test::HttpRequest cancel;
      cancel.method = "DELETE";
      cancel.url = t->url("/api/upload/session/" + id);
      cancel.headers = {{"X-API-Key", test::ownerKey}};
      EXPECT_EQ(test::http(cancel).status, 204);
      EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), "cancelled");
    }
  }
}

TEST(SourceChecksum, TheDeclaredBytesCompleteAndAreReusedInEveryMode) {
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    auto t = test::newTransferApp();
    const std::string id = prepareReport(*t, m);
    Answer done = m.finish(*t, id, realBytes);
    ASSERT_EQ(done.status, 200) << done.raw.body;
    EXPECT_EQ(done.body["checksum"], test::sha256Text(realBytes));
    EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), "done");
    EXPECT_EQ(test::httpGet(t->url("/d/" + id + "?download=1")).body, realBytes);
    auto [again, reused] = prepareAgain(*t, m);
    EXPECT_TRUE(reused);
    EXPECT_EQ(again, id);
  }
}

// A completion checksum beside the declared one that differs from it is
// refused before the parts are joined, so they can still be completed.
TEST(SourceChecksum, AMultipartCompletionChecksumOtherThanTheDeclaredOneJoinsNothing) {
  auto t = test::newTransferApp();
  Answer p = test::prepare(*t, reportPrepare("multipart"), test::ownerKey);
  ASSERT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body["id"];
  ASSERT_EQ(test::putPart(*t, id, 1, realBytes).status, 200);
  Answer refused = test::complete(*t, {{"id", id}, {"checksum", test::sha256Text(evilBytes)}}, test::ownerKey);
  EXPECT_EQ(refused.status, 422) << refused.raw.body;
  EXPECT_EQ(refused.body.value("code", ""), "CHECKSUM_MISMATCH");
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM multipart_verification WHERE file_id = ?", id), 0);
  Answer done = test::complete(*t, {{"id", id}, {"checksum", test::sha256Text(realBytes)}}, test::ownerKey);
  ASSERT_EQ(done.status, 200) << done.raw.body;
}

}  // namespace
}  // namespace lumbra
