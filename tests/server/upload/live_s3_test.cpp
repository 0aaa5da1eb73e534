// ctest: whole-executable
// Live transfers on an S3 profile, against a real RADOS Gateway: a reader
// follows the upload while it runs, each part is kept as an object of its
// own and copied into the multipart upload inside the bucket, and the live
// part objects go once released.
#include <gtest/gtest.h>

#include <string>

#include "lib/http/http.h"
#include "server/base/db.h"
#include "server/storage/s3_store.h"
#include "server/upload/upload_domain.h"
#include "server/upload/uploads.h"
#include "tests/support/live.h"
#include "tests/support/radosgw.h"

namespace lumbra {
namespace {

using test::Answer;

// The prepare calls below name no part size, so the payloads are cut by the server's default.
constexpr int64_t partSize = defaultPartSize;

// Writes a storage configuration with the gateway as its one profile, which is also the default,
// and returns its path. Each test passes a prefix with a new random id, so objects from other runs
// in the same bucket cannot be mistaken for its own.
std::string storageFile(test::TempDir& dir, const test::RadosGateway& gw, const std::string& prefix) {
  const std::string path = dir.file("storage.json");
  const json::Value cfg{{"default", "gw"}, {"profiles", json::Value::array({test::gatewayProfile(gw, "gw", prefix)})}};
  test::writeFile(path, json::dump(cfg));
  return path;
}

// Gives the tests direct access to the bucket behind the app's "gw" profile. The function returns
// a reference, so it cannot use ASSERT; a store of another type is reported by throwing, which
// gtest records as a failure.
s3BlobStore& gatewayStore(test::TestApp& t) {
  auto store = t.app().stores()->Select("gw");
  EXPECT_TRUE(store);
  auto* s3 = dynamic_cast<s3BlobStore*>(store->get());
  if (!s3) throw std::runtime_error("not an s3 store");
  return *s3;
}

// The object key of a live part, with the number padded to five digits: part 3 of upload abc is
// live-parts/abc/00003. The configured prefix is not included, since the store is asked by the
// same key the server uses.
std::string partKey(const std::string& id, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05d", n);
  return "live-parts/" + id + "/" + buf;
}

TEST(LiveTransferS3, AReaderAssemblesTheFileWhileThePartsArrive) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  test::TempDir dir;
  auto t = test::newLiveApp({{"LUMBRA_STORAGE_CONFIG", storageFile(dir, gw, "live-" + newID(8))}});
  // Three parts: two full ones and a last one of 4321 bytes.
  const std::string data = test::patternBytes(2 * partSize + 4321, 11);
  Answer p = test::prepare(*t,
                           {{"filename", "film.bin"},
                            {"size", data.size()},
                            {"live", true},
                            {"liveChecksum", test::sha256Text(data)}},
                           test::ownerKey);
  ASSERT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body["id"];

  // The parts are listed out of order with the short last one first, so the reader has to place
  // them by their position in the file and not by arrival.
  test::LiveSender sender(*t, id, data, partSize, {3, 1, 2});
  sender.start();
  // The gateway is plain http, so the parts come through this server.
  test::LiveReading got = test::followLiveUpload(*t, id, static_cast<int64_t>(data.size()), 3, sender,
                                                 [&t](const std::string& url) {
                                                   // rfind with position 0 only matches at the start,
                                                   // so this is a prefix check: the URL must lead to
                                                   // this server and not to the bucket.
                                                   EXPECT_EQ(url.rfind(test::publicBase + "/api/download/live/", 0), 0u)
                                                       << url;
                                                   auto resp = test::httpGet(test::onServer(*t, url));
                                                   EXPECT_EQ(resp.status, 200) << resp.body;
                                                   return resp.body;
                                                 });
  sender.join();
  EXPECT_EQ(sender.failures(), "");
  EXPECT_TRUE(got.bytes == data) << "the assembled bytes differ from the file";
  // At least one request has to come too early; otherwise the reader would only have followed a
  // finished upload.
  EXPECT_GE(got.notReadyAnswers, 1);
  EXPECT_TRUE(got.statuses.contains("done"));

  // The assembled object and the live part objects are in the bucket.
  s3BlobStore& store = gatewayStore(*t);
  const http::Context& ctx = http::BackgroundContext::instance();
  auto whole = test::httpGet(t->url("/d/" + id));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  for (int n = 1; n <= 3; n++) {
    // The bucket is asked directly, past the HTTP routes. The expected sizes are partSize,
    // partSize and 4321.
    auto info = store.Stat(ctx, partKey(id, n));
    ASSERT_TRUE(info) << n << ": " << info.error().message();
    EXPECT_EQ(info->Size, static_cast<int64_t>(test::sliceOf(data, partSize, n).size()));
  }

  // Released: the objects are gone, the part route answers 503.
  auto f = getFile(ctx, *t->app().db(), id);
  // The release works on the file's record, so it is read again now that the upload is finished.
  ASSERT_TRUE(f);
  ASSERT_TRUE(t->app().uploads().releaseLiveParts(ctx, *f));
  for (int n = 1; n <= 3; n++) EXPECT_FALSE(store.Stat(ctx, partKey(id, n))) << n;
  EXPECT_EQ(test::getLive(*t, "/api/download/live/" + id + "/parts/1").status, 503);
  // The assembled file is downloaded once more after the release, to show that only the part
  // objects were deleted and that the download never depended on them.
  EXPECT_TRUE(test::httpGet(t->url("/d/" + id)).body == data);
}

TEST(LiveTransferS3, AStoredPartIsServedFromItsOwnObjectAndCancelFreesIt) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  test::TempDir dir;
  auto t = test::newLiveApp({{"LUMBRA_STORAGE_CONFIG", storageFile(dir, gw, "live-" + newID(8))}});
  // Both payloads have the same length, so the refusal of the second one can only come from its
  // content.
  const std::string first = test::patternBytes(partSize, 12), second = test::patternBytes(partSize, 13);
  Answer p = test::prepare(*t,
                           {{"filename", "c.bin"},
                            {"size", 2 * partSize},
                            {"live", true},
                            {"liveChecksum", test::sha256Text(first + first)}},
                           test::ownerKey);
  ASSERT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body["id"];
  Answer a = test::putPart(*t, id, 1, first);
  ASSERT_EQ(a.status, 200) << a.raw.body;
  // Other bytes are refused and the object keeps the advertised ones.
  EXPECT_EQ(test::putPart(*t, id, 1, second).status, 409);
  Answer part = test::getLive(*t, "/api/download/live/" + id + "/parts/1");
  EXPECT_EQ(part.status, 200);
  EXPECT_TRUE(part.raw.body == first);
  EXPECT_EQ(part.header("Upload-Checksum"), test::sha256Text(first));

  s3BlobStore& store = gatewayStore(*t);
  const http::Context& ctx = http::BackgroundContext::instance();
  // Seen in the bucket before the DELETE, so that its absence afterwards is the work of the
  // cancel.
  ASSERT_TRUE(store.Stat(ctx, partKey(id, 1)));
  test::HttpRequest del;
  del.method = "DELETE";
  del.url = t->url("/api/upload/session/" + id);
  del.headers = {{"X-API-Key", test::ownerKey}};
  EXPECT_EQ(test::http(del).status, 204);
  // No cleanup pass is run in between: the object has to be gone by the time the cancel is
  // answered.
  EXPECT_FALSE(store.Stat(ctx, partKey(id, 1)));
}

}  // namespace
}  // namespace lumbra
