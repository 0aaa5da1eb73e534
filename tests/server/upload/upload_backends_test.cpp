// ctest: whole-executable
// The upload roads end to end over real HTTP, each run once with the
// default profile on local storage and once with it on a real RADOS
// Gateway: a single PUT, parts out of order with a refused and a retried
// one across more than one digest step, sequential appends published
// through a single Put and through parts, and a quick form upload. Every
// file is downloaded again, whole and in ranges.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "server/base/db.h"
#include "tests/support/radosgw.h"
#include "tests/support/transfer.h"
#include "tests/support/upload_session.h"

namespace lumbra {
namespace {

using test::Answer;
using test::TestApp;

constexpr int64_t MiB = 1048576;

struct Backend {
  std::string name;
  bool s3;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class UploadRoads : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> env;
    if (GetParam().s3) {
      LUMBRA_REQUIRE_RADOSGW(gw);
      env = test::gatewayDefaultEnv(dir_, gw, "roads-" + crypto::hexLower(crypto::randomBytes(4)));
    }
    t_ = test::newTransferApp(env);
  }

  TestApp& t() { return *t_; }
  std::string profile() const { return GetParam().s3 ? "bucket" : "local"; }

  // The file was stored where the default profile says, and a download
  // gives its bytes whole and in the ranges that cross part boundaries.
  void expectDownloads(const std::string& id, const std::string& data, std::vector<std::pair<int64_t, int64_t>> ranges) {
    auto f = getFile(http::BackgroundContext::instance(), *t().app().db(), id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Status, "done");
    EXPECT_EQ(f->StorageProfile, profile());
    EXPECT_EQ(f->Size, static_cast<int64_t>(data.size()));

    auto whole = test::httpGet(t().url("/d/" + id));
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
    EXPECT_EQ(whole.body.size(), data.size());
    EXPECT_TRUE(whole.body == data) << "downloaded bytes differ";
    for (auto [from, to] : ranges) {
      SCOPED_TRACE("bytes=" + std::to_string(from) + "-" + std::to_string(to));
      auto part = test::httpGet(t().url("/d/" + id),
                                {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
      ASSERT_EQ(part.status, 206) << part.body.substr(0, 200);
      EXPECT_EQ(part.header("Content-Range"),
                "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(data.size()));
      EXPECT_TRUE(part.body == data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1)));
    }
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<TestApp> t_;
};

TEST_P(UploadRoads, SinglePut) {
  const std::string data = test::patternBytes(3 * MiB + 5, 21);
  Answer p = test::prepare(t(), {{"filename", "one.bin"}, {"size", static_cast<int64_t>(data.size())}});
  ASSERT_EQ(p.status, 200) << p.raw.body;
  ASSERT_EQ(p.body["mode"], "single");
  const std::string id = p.body["id"];

  Answer wrong = test::putData(t(), id, data, test::sha256Text("other"));
  EXPECT_EQ(wrong.status, 422) << wrong.raw.body;
  Answer put = test::putData(t(), id, data, test::sha256Text(data));
  ASSERT_EQ(put.status, 200) << put.raw.body;
  Answer done = test::complete(t(), {{"id", id}, {"checksum", test::sha256Text(data)}});
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.body["checksum"], test::sha256Text(data));
  expectDownloads(id, data, {{0, 0}, {MiB - 1, 2 * MiB}, {static_cast<int64_t>(data.size()) - 1, static_cast<int64_t>(data.size()) - 1}});
}

TEST_P(UploadRoads, PartsOutOfOrderWithARefusedAndARetriedOne) {
  // Four parts of 10, 10, 10 and 3 MiB + 7 bytes: more than one 32 MiB
  // digest step, and every part but the last big enough for S3.
  const int64_t size = 33 * MiB + 7;
  const std::string data = test::patternBytes(static_cast<size_t>(size), 22);
  Answer p = test::prepare(t(), {{"filename", "parts.bin"}, {"size", size}}, test::ownerKey);
  ASSERT_EQ(p.status, 200) << p.raw.body;
  ASSERT_EQ(p.body["mode"], "multipart");
  ASSERT_EQ(p.body["totalParts"], 4);
  const std::string id = p.body["id"];
  auto part = [&](int n) { return data.substr(static_cast<size_t>((n - 1) * 10 * MiB), 10 * MiB); };

  std::map<int, std::string> etags;
  auto send = [&](int n) {
    Answer a = test::putPart(t(), id, n, part(n), test::sha256Text(part(n)));
    EXPECT_EQ(a.status, 200) << a.raw.body;
    etags[n] = a.header("ETag");
  };
  send(3);
  Answer bad = test::putPart(t(), id, 1, part(1), test::sha256Text(part(2)));
  EXPECT_EQ(bad.status, 422) << bad.raw.body;
  EXPECT_EQ(bad.body["code"], "CHECKSUM_MISMATCH");
  send(1);
  send(4);
  send(2);
  send(3);  // sent again: the later copy counts

  json::Value listed = json::Value::array();
  for (int n : {1, 2, 3, 4}) listed.push_back({{"partNumber", n}, {"etag", etags[n]}});
  const json::Value body{{"id", id}, {"checksum", test::sha256Text(data)}, {"parts", listed}};
  Answer done = test::complete(t(), body);
  // A client repeats the completion while it answers "verifying".
  for (int round = 0; round < 10 && done.status == 202; round++) done = test::complete(t(), body);
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.body["checksum"], test::sha256Text(data));
  // The store's own tag: the content's SHA-256 on local storage, the
  // service's multipart tag of four parts on S3.
  const std::string etag = done.body.value("etag", "");
  if (GetParam().s3) {
    EXPECT_TRUE(etag.ends_with("-4")) << etag;
  } else {
    EXPECT_EQ(etag, crypto::sha256Hex(data));
  }
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM upload_parts WHERE file_id = ?", id), 0);
  expectDownloads(id, data,
                  {{10 * MiB - 3, 10 * MiB + 3}, {0, 32 * MiB}, {30 * MiB, size - 1}, {20 * MiB, 20 * MiB}});
}

// Appends of a sequential session; the last one says Upload-Complete.
void appendAll(TestApp& t, const std::string& id, const std::string& data, size_t step) {
  for (size_t off = 0; off < data.size(); off += step) {
    const std::string piece = data.substr(off, step);
    const bool last = off + piece.size() == data.size();
    auto r = test::patchAppend(t, id, static_cast<int64_t>(off), piece,
                               {{"Upload-Checksum", test::sha256Text(piece)}, {"Upload-Complete", last ? "?1" : "?0"}});
    ASSERT_EQ(r.status, last ? 200 : 204) << r.body;
  }
}

TEST_P(UploadRoads, SequentialAppends) {
  // One below the single-Put threshold of 25 MiB, one above it.
  for (int64_t size : {int64_t{300 * 1024 + 7}, 26 * MiB + 11}) {
    SCOPED_TRACE(size);
    const std::string data = test::patternBytes(static_cast<size_t>(size), 23);
    auto a = test::prepareSession(t(), R"({"filename":"seq.bin","size":)" + std::to_string(size) +
                                           R"(,"mode":"sequential"})");
    ASSERT_EQ(a["mode"], "sequential") << a.dump();
    const std::string id = a.value("id", "");
    appendAll(t(), id, data, 9 * MiB);
    expectDownloads(id, data, {{0, 99}, {size / 2, size - 1}});
  }
}

TEST_P(UploadRoads, QuickForm) {
  const std::string content = test::patternBytes(200 * 1024 + 1, 24);
  const std::string boundary = "roads-boundary-7f3a";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"quick.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--" + boundary + "--\r\n";
  test::HttpRequest req;
  req.method = "POST";
  req.url = t().url("/api/upload/quick");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = form;
  req.sendBody = true;
  Answer a = test::answerOf(test::http(req));
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.body["storage"], profile());
  expectDownloads(a.body["id"], content, {{1, 1000}});
}

INSTANTIATE_TEST_SUITE_P(BothStores, UploadRoads, ::testing::Values(Backend{"local", false}, Backend{"s3", true}),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

}  // namespace
}  // namespace lumbra
