// ctest: whole-executable
// The upload and download roads of an S3 profile whose gateway hangs: the
// real RADOS Gateway stopped with SIGSTOP keeps its sockets open and
// answers nothing. Each request ends with its retryable answer once the
// gateway has sent and taken nothing for the stall time, a download under
// way is cut, and once the gateway goes on the same uploads resume and
// complete byte-exact. A gateway that is not there at all is answered at
// once, as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "tests/support/radosgw.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;

constexpr int64_t MiB = 1048576;
// Generous beside the stall time of these apps (2 s): a request that only
// ends by this bound has hung.
constexpr long requestBound = 120000;

// A storage profile file with "bucket" on the gateway (or on endpoint in
// its place) as the default.
std::map<std::string, std::string> stallEnv(const test::TempDir& dir, const test::RadosGateway& gw,
                                            const std::string& endpoint = "") {
  const std::string prefix = "stall-" + crypto::hexLower(crypto::randomBytes(4));
  const json::Value cfg{{"default", "bucket"},
                        {"profiles", json::Value::array({test::gatewayProfile(gw, "bucket", prefix, endpoint)})}};
  const std::string path = dir.path() + "/storage.json";
  test::writeFile(path, json::dump(cfg));
  return {{"LUMBRA_STORAGE_CONFIG", path}, {"LUMBRA_S3_STALL_TIMEOUT", "2s"}};
}

Answer bounded(test::HttpRequest req) {
  req.timeoutMs = requestBound;
  return test::answerOf(test::http(req));
}

Answer putBody(test::TestApp& t, const std::string& path, const std::string& data) {
  test::HttpRequest req;
  req.method = "PUT";
  req.url = t.url(path);
  req.body = data;
  req.sendBody = true;
  return bounded(std::move(req));
}

Answer quickUpload(test::TestApp& t, const std::string& content) {
  return bounded(test::quickUploadRequest(t, content));
}

// The retryable answer of the JSON error form.
void expectRetryable(const Answer& a, const std::string& message) {
  EXPECT_EQ(a.status, 503) << a.raw.body;
  EXPECT_EQ(a.body.value("error", ""), message) << a.raw.body;
  EXPECT_EQ(a.body.value("code", ""), "UNAVAILABLE") << a.raw.body;
  EXPECT_EQ(a.body.value("retryable", false), true) << a.raw.body;
}

// A step made while the gateway is going. On a loaded machine a gateway
// that is up can still take nothing for the stall time, and the server
// then gives the retryable answer it gives a stalled one; a client sends
// the request again, and so does such a step, a few times.
Answer whileGoing(const std::function<Answer()>& send) {
  Answer a = send();
  for (int round = 0; round < 4 && (a.status == 503 || a.status == 502); round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    a = send();
  }
  return a;
}

// A multipart session of data in parts of 10 MiB; its id.
std::string prepareParts(test::TestApp& t, const std::string& name, const std::string& data) {
  Answer p = whileGoing([&] {
    return test::prepare(t, {{"filename", name}, {"size", static_cast<int64_t>(data.size())}, {"mode", "multipart"}},
                         test::ownerKey);
  });
  EXPECT_EQ(p.status, 200) << p.raw.body;
  EXPECT_EQ(p.body["mode"], "multipart") << p.raw.body;
  return p.body.value("id", "");
}

std::string part(const std::string& data, int n) {
  return data.substr(static_cast<size_t>((n - 1) * 10 * MiB), static_cast<size_t>(10 * MiB));
}

// Sends the parts from first on and completes the session.
void finishParts(test::TestApp& t, const std::string& id, const std::string& data, int first = 1) {
  const int parts = static_cast<int>((static_cast<int64_t>(data.size()) + 10 * MiB - 1) / (10 * MiB));
  for (int n = first; n <= parts; n++) {
    const std::string path = "/api/upload/data/" + id + "/parts/" + std::to_string(n);
    Answer a = whileGoing([&] { return putBody(t, path, part(data, n)); });
    ASSERT_EQ(a.status, 200) << "part " << n << ": " << a.raw.body;
  }
  const json::Value body{{"id", id}, {"checksum", test::sha256Text(data)}};
  auto completeIt = [&] { return test::complete(t, body); };
  Answer done = whileGoing(completeIt);
  for (int round = 0; round < 20 && done.status == 202; round++) done = whileGoing(completeIt);
  ASSERT_EQ(done.status, 200) << done.raw.body;
}

void expectDownload(test::TestApp& t, const std::string& id, const std::string& data) {
  Answer got = whileGoing([&] {
    test::HttpRequest req;
    req.url = t.url("/d/" + id);
    return bounded(std::move(req));
  });
  ASSERT_EQ(got.status, 200) << got.raw.body.substr(0, 200);
  EXPECT_EQ(got.raw.body.size(), data.size());
  EXPECT_TRUE(got.raw.body == data) << "downloaded bytes differ";
}

class StalledGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMBRA_REQUIRE_RADOSGW(gw);
    gw_ = &gw;
    t_ = test::newTransferApp(stallEnv(dir_, gw));
  }

  test::TestApp& t() { return *t_; }
  const test::RadosGateway& gw() const { return *gw_; }

 private:
  test::TempDir dir_;
  const test::RadosGateway* gw_ = nullptr;
  std::unique_ptr<test::TestApp> t_;
};

TEST_F(StalledGateway, UploadsEndRetryableAndResumeOnceItGoesOn) {
  const std::string single = test::patternBytes(3 * MiB + 5, 41);
  Answer p = test::prepare(t(), {{"filename", "single.bin"}, {"size", static_cast<int64_t>(single.size())}});
  ASSERT_EQ(p.status, 200) << p.raw.body;
  ASSERT_EQ(p.body["mode"], "single");
  const std::string singleID = p.body["id"];
  const std::string parted = test::patternBytes(10 * MiB + 7, 42);
  const std::string partsID = prepareParts(t(), "parts.bin", parted);
  const std::string quick = test::patternBytes(200 * 1024 + 3, 43);
  // A session whose parts are all in before the stall, completed in it.
  const std::string sent = test::patternBytes(10 * MiB + 11, 44);
  const std::string sentID = prepareParts(t(), "sent.bin", sent);
  for (int n : {1, 2}) {
    const std::string path = "/api/upload/data/" + sentID + "/parts/" + std::to_string(n);
    Answer a = whileGoing([&] { return putBody(t(), path, part(sent, n)); });
    ASSERT_EQ(a.status, 200) << a.raw.body;
  }

  struct Case {
    const char* name;
    std::function<Answer()> send;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"single PUT", [&] { return putBody(t(), "/api/upload/data/" + singleID, single); }, "Cannot store upload"},
      {"part PUT", [&] { return putBody(t(), "/api/upload/data/" + partsID + "/parts/1", part(parted, 1)); },
       "Cannot store multipart part"},
      {"quick upload", [&] { return quickUpload(t(), quick); }, "Quick upload failed"},
      {"multipart prepare",
       [&] {
         return test::prepare(t(), {{"filename", "new.bin"}, {"size", 20 * MiB}, {"mode", "multipart"}},
                              test::ownerKey);
       },
       "Failed to create multipart upload"},
      {"multipart completion",
       [&] { return test::complete(t(), {{"id", sentID}, {"checksum", test::sha256Text(sent)}}); },
       "Failed to complete multipart upload"},
  };
  {
    test::GatewayPause paused(gw());
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      expectRetryable(k.send(), k.message);
    }
    // A status is told from the database (a single body's object as far
    // as the stalled store tells it within one stall), with no lock left
    // behind by the refused completion.
    test::HttpRequest st;
    st.url = t().url("/api/upload/status/" + sentID);
    Answer parts = bounded(st);
    EXPECT_EQ(parts.status, 200) << parts.raw.body;
    EXPECT_TRUE(parts.body["missingParts"].empty()) << parts.raw.body;
    st.url = t().url("/api/upload/status/" + singleID);
    Answer one = bounded(st);
    EXPECT_EQ(one.status, 200) << one.raw.body;
  }

  // The same sessions take their bytes again: nothing of theirs stayed
  // locked or half-written.
  Answer put = whileGoing([&] { return putBody(t(), "/api/upload/data/" + singleID, single); });
  ASSERT_EQ(put.status, 200) << put.raw.body;
  const json::Value singleDone{{"id", singleID}, {"checksum", test::sha256Text(single)}};
  Answer done = whileGoing([&] { return test::complete(t(), singleDone); });
  ASSERT_EQ(done.status, 200) << done.raw.body;
  expectDownload(t(), singleID, single);

  finishParts(t(), partsID, parted);
  expectDownload(t(), partsID, parted);

  Answer q = whileGoing([&] { return quickUpload(t(), quick); });
  ASSERT_EQ(q.status, 200) << q.raw.body;
  expectDownload(t(), q.body.value("id", ""), quick);

  // The completion refused in the stall goes through now.
  finishParts(t(), sentID, sent, 3);
  expectDownload(t(), sentID, sent);
}

TEST_F(StalledGateway, DownloadsEndWithTheStorageErrorAndARunningOneIsCut) {
  // Far more than the sockets between gateway, server and client hold, so
  // the running download meets the stopped gateway before its end.
  const std::string data = test::patternBytes(64 * MiB, 44);
  const std::string id = prepareParts(t(), "big.bin", data);
  finishParts(t(), id, data);

  {
    test::GatewayPause paused(gw());
    test::HttpRequest req;
    req.url = t().url("/d/" + id);
    req.timeoutMs = requestBound;
    auto r = test::http(req);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 502) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, "Storage error\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }

  // The gateway stops once the first bytes are here; the answer was
  // promised whole, so the server closes the connection short of its end.
  std::optional<test::GatewayPause> paused;
  size_t received = 0;
  test::HttpRequest req;
  req.url = t().url("/d/" + id);
  req.timeoutMs = requestBound;
  req.bodySink = [&](const char*, size_t n) {
    received += n;
    if (!paused && received >= static_cast<size_t>(MiB)) paused.emplace(gw());
    return true;
  };
  auto cut = test::http(req);
  paused.reset();
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header("Content-Length"), std::to_string(data.size()));
  EXPECT_LT(received, data.size());
  EXPECT_NE(cut.error, "") << "the download ended without an error";
  // The server cut it, not the client's own bound (libcurl's text for that).
  EXPECT_NE(cut.error, "Timeout was reached");

  // Going on, the gateway serves the file whole again.
  expectDownload(t(), id, data);
}

TEST_F(StalledGateway, AClientSlowerThanTheStallTimeIsNoStalledGateway) {
  // Each step of the body waits longer than the stall time (but keeps
  // above the server's own minimum rate for bodies).
  const std::string data = test::patternBytes(4 * 16 * 1024, 46);
  Answer p = test::prepare(t(), {{"filename", "slow.bin"}, {"size", static_cast<int64_t>(data.size())}});
  ASSERT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body["id"];
  test::HttpRequest req;
  req.method = "PUT";
  req.url = t().url("/api/upload/data/" + id);
  auto pos = std::make_shared<size_t>(0);
  req.bodySource = [&data, pos](char* buf, size_t n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    size_t k = std::min({n, size_t{16 * 1024}, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
  Answer put = bounded(std::move(req));
  ASSERT_EQ(put.status, 200) << put.raw.body;
  Answer done = test::complete(t(), {{"id", id}, {"checksum", test::sha256Text(data)}});
  ASSERT_EQ(done.status, 200) << done.raw.body;
  expectDownload(t(), id, data);
}

// A single upload whose body is stored, completed while the gateway is
// stopped: the completion cannot tell whether the object is there, so it is
// the retryable answer (not "not present"), and the same completion goes
// through once the gateway goes on. Its status is not held up by the
// completion's wait on the store: asked beside it, and alone, it answers
// within the one stall of its own look (the client gives it one and a half).
TEST(StalledSingleUpload, TheCompletionIsRetryableAndTheStatusAnswersBesideIt) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  test::TempDir dir;
  auto env = stallEnv(dir, gw);
  env["LUMBRA_S3_STALL_TIMEOUT"] = "6s";
  auto t = test::newTransferApp(env);
  const std::string data = test::patternBytes(MiB + 9, 47);
  Answer p = whileGoing(
      [&] { return test::prepare(*t, {{"filename", "one.bin"}, {"size", static_cast<int64_t>(data.size())}}); });
  ASSERT_EQ(p.status, 200) << p.raw.body;
  ASSERT_EQ(p.body["mode"], "single");
  const std::string id = p.body["id"];
  Answer put = whileGoing([&] { return putBody(*t, "/api/upload/data/" + id, data); });
  ASSERT_EQ(put.status, 200) << put.raw.body;
  const json::Value body{{"id", id}, {"checksum", test::sha256Text(data)}};
  test::HttpRequest status;
  status.url = t->url("/api/upload/status/" + id);
  status.timeoutMs = 9000;

  {
    test::GatewayPause paused(gw);
    auto completion = std::async(std::launch::async, [&] { return test::complete(*t, body); });
    // By now the completion waits on the store.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Answer beside = test::answerOf(test::http(status));
    EXPECT_EQ(beside.status, 200) << beside.raw.body;
    EXPECT_TRUE(beside.body.is_object() && beside.body.value("status", "") == "uploading") << beside.raw.body;
    // The acknowledged PUT's bytes are told from the row while the store
    // cannot be asked: a client told 0 would send them all again.
    EXPECT_EQ(beside.body.value("bytesReceived", int64_t{-1}), static_cast<int64_t>(data.size())) << beside.raw.body;
    expectRetryable(completion.get(), "Failed to complete upload");
    Answer alone = test::answerOf(test::http(status));
    EXPECT_EQ(alone.status, 200) << alone.raw.body;
    EXPECT_EQ(alone.body.value("bytesReceived", int64_t{-1}), static_cast<int64_t>(data.size())) << alone.raw.body;
  }

  // The upload is whole (a look that meets a gateway still waking up tells
  // nothing, and is asked again).
  Answer st = whileGoing([&] { return test::answerOf(test::http(status)); });
  for (int round = 0; round < 4 && st.body.value("bytesReceived", int64_t{0}) == 0; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    st = test::answerOf(test::http(status));
  }
  ASSERT_EQ(st.status, 200) << st.raw.body;
  EXPECT_EQ(st.body["bytesReceived"], static_cast<int64_t>(data.size())) << st.raw.body;
  Answer done = whileGoing([&] { return test::complete(*t, body); });
  ASSERT_EQ(done.status, 200) << done.raw.body;
  expectDownload(*t, id, data);
}

TEST(GoneGateway, UploadsAreAnsweredRetryableAtOnce) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  test::TempDir dir;
  auto t = test::newTransferApp(stallEnv(dir, gw, "http://127.0.0.1:" + std::to_string(test::freePort())));
  const std::string data = test::patternBytes(64 * 1024, 45);
  Answer p = test::prepare(*t, {{"filename", "gone.bin"}, {"size", static_cast<int64_t>(data.size())}});
  ASSERT_EQ(p.status, 200) << p.raw.body;
  expectRetryable(putBody(*t, "/api/upload/data/" + p.body.value("id", ""), data), "Cannot store upload");
  expectRetryable(quickUpload(*t, data), "Quick upload failed");
}

}  // namespace
}  // namespace lumbra
