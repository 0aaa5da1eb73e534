// ctest: whole-executable
// The S3 client against a real RADOS Gateway on loopback.
#include "lib/s3/client.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/http/context.h"
#include "tests/support/radosgw.h"
#include "tests/support/support.h"

namespace lumbra::s3 {
namespace {

const http::Context& bg() { return http::BackgroundContext::instance(); }

std::shared_ptr<Client> clientFor(const test::RadosGateway& gw, Config tweak = {}) {
  Config cfg = std::move(tweak);
  cfg.endpoint = gw.endpoint;
  cfg.region = gw.region;
  cfg.pathStyle = true;
  if (cfg.credentials.empty()) cfg.credentials = {gw.accessKey, gw.secretKey, ""};
  auto c = Client::make(cfg);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? *c : nullptr;
}

std::string readAll(ObjectReader& r, size_t step) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

Result<std::string> put(const Client& c, const std::string& bucket, const std::string& key, const std::string& body) {
  StringSource src(body);
  return c.putObject(bg(), bucket, key, src, static_cast<int64_t>(body.size()));
}

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// An ETag without its quotes (the gateway leaves them off in some answers).
std::string unq(std::string etag) {
  while (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
  while (!etag.empty() && etag.back() == '"') etag.pop_back();
  return etag;
}

std::string uniqueKey(const std::string& base) { return base + "-" + crypto::hexLower(crypto::randomBytes(4)); }

// Gives its bytes, then fails with the given error.
class FailingSource : public BodySource {
 public:
  FailingSource(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) return fail(err_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  Error err_;
  size_t pos_ = 0;
};

TEST(S3Client, ObjectsRoundTripWithRangesAndStreaming) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto c = clientFor(gw);
  ASSERT_TRUE(c);
  // Keys with bytes that the signer must encode exactly as the service
  // decodes them; "+" must never turn into a space.
  const std::vector<std::string> keys = {"objects/plain", "objects/a b+c=d&e", "objects/caf\xc3\xa9/%41~*", "x//y/./z"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::string body = "content of " + key;
    auto etag = put(*c, gw.bucket, key, body);
    ASSERT_TRUE(etag.has_value()) << etag.error().message();
    EXPECT_EQ(*etag, "\"" + crypto::hexLower(md5(body)) + "\"");
    auto head = c->headObject(bg(), gw.bucket, key);
    ASSERT_TRUE(head.has_value()) << head.error().message();
    EXPECT_EQ(head->contentLength, static_cast<int64_t>(body.size()));
    EXPECT_EQ(head->etag, *etag);
    EXPECT_TRUE(head->lastModified.has_value());
    auto get = c->getObject(bg(), gw.bucket, key);
    ASSERT_TRUE(get.has_value()) << get.error().message();
    EXPECT_EQ(readAll(**get, 7), body);
  }
  // A "+" key and a " " key are two objects.
  auto space = c->headObject(bg(), gw.bucket, "objects/a b c=d&e");
  ASSERT_FALSE(space.has_value());
  EXPECT_TRUE(is(space.error(), errNoSuchKey));

  const std::string big = test::patternBytes(5 * 1024 * 1024 + 3, 7);
  ASSERT_TRUE(put(*c, gw.bucket, "objects/big", big).has_value());
  struct Case {
    std::string range;
    size_t from, len;
    std::string wantRange;
  };
  const std::vector<Case> cases = {
      {"", 0, big.size(), ""},
      {"bytes=100-149", 100, 50, "bytes 100-149/5242883"},
      {"bytes=5242880-", 5242880, 3, "bytes 5242880-5242882/5242883"},
      {"bytes=1-4000000", 1, 4000000, "bytes 1-4000000/5242883"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range);
    auto r = c->getObject(bg(), gw.bucket, "objects/big", k.range);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->info().status, k.range.empty() ? 200 : 206);
    EXPECT_EQ((*r)->info().contentRange, k.wantRange);
    EXPECT_EQ((*r)->info().contentLength, static_cast<int64_t>(k.len));
    std::string got = readAll(**r, 100000);
    EXPECT_TRUE(got == big.substr(k.from, k.len)) << "got " << got.size() << " bytes";
  }
  // A reader closed early drops the transfer; the next request is fine.
  auto early = c->getObject(bg(), gw.bucket, "objects/big");
  ASSERT_TRUE(early.has_value());
  char b[10];
  ASSERT_TRUE((*early)->read(b).has_value());
  (*early)->close();
  EXPECT_FALSE((*early)->read(b).has_value());
  EXPECT_TRUE(c->deleteObject(bg(), gw.bucket, "objects/big").has_value());
  EXPECT_TRUE(is(c->headObject(bg(), gw.bucket, "objects/big").error(), errNoSuchKey));
}

TEST(S3Client, ServiceErrorsKeepTheirCodes) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto c = clientFor(gw);
  ASSERT_TRUE(c);
  auto get = c->getObject(bg(), gw.bucket, "objects/missing");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(is(get.error(), errNoSuchKey));
  EXPECT_TRUE(get.error().message().starts_with("s3 GetObject " + gw.bucket + "/objects/missing: 404 NoSuchKey"))
      << get.error().message();
  auto head = c->headObject(bg(), gw.bucket, "objects/missing");
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(is(head.error(), errNoSuchKey));
  EXPECT_EQ(head.error().message(), "s3 HeadObject " + gw.bucket + "/objects/missing: 404 NotFound");

  auto abort = c->abortMultipartUpload(bg(), gw.bucket, "objects/x", "2~nonexistent");
  ASSERT_FALSE(abort.has_value());
  EXPECT_TRUE(is(abort.error(), errNoSuchUpload)) << abort.error().message();

  Config wrong;
  wrong.credentials = {gw.accessKey, gw.secretKey + "x", ""};
  auto bad = clientFor(gw, wrong);
  ASSERT_TRUE(bad);
  auto refused = put(*bad, gw.bucket, "objects/refused", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(": 403 SignatureDoesNotMatch"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(is(c->headObject(bg(), gw.bucket, "objects/refused").error(), errNoSuchKey));

  Config unknown;
  unknown.credentials = {"NOSUCHKEY", "secret", ""};
  auto stranger = clientFor(gw, unknown);
  ASSERT_TRUE(stranger);
  auto denied = stranger->getObject(bg(), gw.bucket, "objects/plain");
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().message().find(": 403 InvalidAccessKeyId"), std::string::npos) << denied.error().message();

  // Nothing listens here: a transport failure with libcurl's text.
  Config closed;
  closed.endpoint = "http://127.0.0.1:" + std::to_string(test::freePort());
  closed.region = "us-east-1";
  closed.pathStyle = true;
  closed.credentials = {"k", "s", ""};
  auto nobody = Client::make(closed);
  ASSERT_TRUE(nobody.has_value());
  auto gone = (*nobody)->headObject(bg(), "b", "k");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "s3 HeadObject b/k: Couldn't connect to server");
}

TEST(S3Client, BodiesOfTheWrongLengthStoreNothing) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto c = clientFor(gw);
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    std::string body;
    int64_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", "abcd", 5, "body length mismatch: expected 5, got 4"},
      {"long", "abcdefghi", 5, "body length mismatch: expected 5, got 6"},
      {"long for an empty object", "x", 0, "body length mismatch: expected 0, got 1"},
      {"long by far", std::string(3 << 20, 'z'), 2 << 20, "body length mismatch: expected 2097152, got 2097153"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string key = uniqueKey("objects/len");
    StringSource src(k.body);
    auto r = c->putObject(bg(), gw.bucket, key, src, k.size);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), errBodyLength));
    EXPECT_EQ(r.error().message(), k.want);
    EXPECT_TRUE(is(c->headObject(bg(), gw.bucket, key).error(), errNoSuchKey));
  }
  const Error broken = Error::sentinel("client went away");
  FailingSource failing(std::string(100000, 'f'), broken);
  auto r = c->putObject(bg(), gw.bucket, "objects/broken", failing, 200000);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), broken));
  EXPECT_EQ(r.error().message(), "client went away");
  EXPECT_TRUE(is(c->headObject(bg(), gw.bucket, "objects/broken").error(), errNoSuchKey));

  http::CancelContext canceled;
  canceled.cancel();
  StringSource src("abc");
  auto stopped = c->putObject(canceled, gw.bucket, "objects/canceled", src, 3);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is(stopped.error(), http::errCanceled));
  EXPECT_EQ(stopped.error().message(), "s3 PutObject " + gw.bucket + "/objects/canceled: context canceled");
}

TEST(S3Client, PresignedGetWorksAndIsRefusedWhenTamperedOrExpired) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto c = clientFor(gw);
  ASSERT_TRUE(c);
  const std::string key = "objects/pre signed+1";
  ASSERT_TRUE(put(*c, gw.bucket, key, "presigned body").has_value());
  const std::string disposition = "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.txt";
  auto url = c->presignGetObject(gw.bucket, key, std::chrono::seconds(300), disposition);
  ASSERT_TRUE(url.has_value()) << url.error().message();

  test::HttpResponse got = test::httpGet(*url);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "presigned body");
  EXPECT_EQ(got.header("Content-Disposition"), disposition);
  test::HttpResponse ranged = test::httpGet(*url, {{"Range", "bytes=4-9"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "igned ");

  struct Case {
    std::string name;
    std::string url;
  };
  std::string tampered = *url;
  char& last = tampered.back();
  last = last == '0' ? '1' : '0';
  std::string otherDisposition = *url;
  otherDisposition.replace(otherDisposition.find("attachment"), 10, "inline%20%20");
  std::string otherKey = *url;
  otherKey.replace(otherKey.find("pre%20signed"), 12, "pre%20signeD");
  Config past;
  past.clock = [] { return std::chrono::system_clock::now() - std::chrono::hours(1); };
  auto expiredClient = clientFor(gw, past);
  ASSERT_TRUE(expiredClient);
  auto expired = expiredClient->presignGetObject(gw.bucket, key, std::chrono::seconds(60), disposition);
  ASSERT_TRUE(expired.has_value());
  const std::vector<Case> refused = {
      {"tampered signature", tampered},
      {"other disposition", otherDisposition},
      {"other key", otherKey},
      {"expired", *expired},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    test::HttpResponse r = test::httpGet(k.url);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body, "presigned body");
  }
}

TEST(S3Client, MultipartWithPresignedPartsCopiesAndPaging) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto c = clientFor(gw);
  ASSERT_TRUE(c);
  const std::string key = "objects/multi";
  auto id = c->createMultipartUpload(bg(), gw.bucket, key, "video/mp4");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_FALSE(id->empty());

  // Part 1 through the client, 5 MiB as the service wants of all but the last.
  const std::string one = test::patternBytes(5 << 20, 1);
  StringSource src(one);
  auto e1 = c->uploadPart(bg(), gw.bucket, key, *id, 1, src, static_cast<int64_t>(one.size()));
  ASSERT_TRUE(e1.has_value()) << e1.error().message();
  EXPECT_EQ(*e1, "\"" + crypto::hexLower(md5(one)) + "\"");

  // Part 2 copied from another object, its source escaped as one segment.
  const std::string two = test::patternBytes(5 << 20, 2);
  ASSERT_TRUE(put(*c, gw.bucket, "live-parts/f/00002", two).has_value());
  auto e2 = c->uploadPartCopy(bg(), gw.bucket, key, *id, 2, gw.bucket, "live-parts/f/00002");
  ASSERT_TRUE(e2.has_value()) << e2.error().message();
  EXPECT_EQ(unq(*e2), crypto::hexLower(md5(two)));

  // Part 3 sent by a third party with a presigned URL bound to its MD5.
  const std::string three = "the last part";
  std::string md5b64 = crypto::base64Std(md5(three));
  auto url = c->presignUploadPart(gw.bucket, key, *id, 3, static_cast<int64_t>(three.size()), md5b64,
                                  std::chrono::seconds(120));
  ASSERT_TRUE(url.has_value());
  struct Send {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    long want;
  };
  const std::vector<Send> sends = {
      {"without Content-MD5", three, {}, 403},
      {"another body of the same length", "the lost part", {{"Content-MD5", md5b64}}, 400},
      {"another MD5", "the lost part", {{"Content-MD5", crypto::base64Std(md5("the lost part"))}}, 403},
      {"the bound body", three, {{"Content-MD5", md5b64}}, 200},
  };
  std::string e3;
  for (const Send& s : sends) {
    SCOPED_TRACE(s.name);
    test::HttpRequest req;
    req.method = "PUT";
    req.url = *url;
    req.body = s.body;
    req.headers = s.headers;
    test::HttpResponse r = test::http(req);
    EXPECT_EQ(r.status, s.want) << r.body;
    if (r.status == 200) e3 = r.header("ETag");
  }
  EXPECT_EQ(e3, "\"" + crypto::hexLower(md5(three)) + "\"");

  // Pages of one part each, and the whole list.
  auto page = c->listParts(bg(), gw.bucket, key, *id, 1, 1);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->parts.size(), 1u);
  EXPECT_EQ(page->parts[0].number, 2);
  EXPECT_EQ(page->parts[0].size, static_cast<int64_t>(two.size()));
  EXPECT_EQ(unq(page->parts[0].etag), unq(*e2));
  EXPECT_TRUE(page->isTruncated);
  EXPECT_EQ(page->nextPartNumberMarker, 2);
  auto all = c->listAllParts(bg(), gw.bucket, key, *id, 1);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ((*all)[i].number, i + 1);

  auto done = c->completeMultipartUpload(bg(), gw.bucket, key, *id, {{1, *e1}, {2, *e2}, {3, e3}});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto r = c->getObject(bg(), gw.bucket, key);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->info().contentType, "video/mp4");
  EXPECT_TRUE(readAll(**r, 1 << 16) == one + two + three);
  auto head = c->headObject(bg(), gw.bucket, key);
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->etag.ends_with("-3\"")) << head->etag;

  // The finished upload is gone for the service.
  auto again = c->abortMultipartUpload(bg(), gw.bucket, key, *id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is(again.error(), errNoSuchUpload));
}

// Gives its bytes in steps with a pause before each, as a sender that is
// slow but keeps going does.
class SlowSource : public BodySource {
 public:
  SlowSource(std::string data, size_t step, std::chrono::milliseconds pause)
      : data_(std::move(data)), step_(step), pause_(pause) {}
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) return size_t{0};
    std::this_thread::sleep_for(pause_);
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  std::chrono::milliseconds pause_;
  size_t pos_ = 0;
};

// The stall time of these tests' clients; the gateway is stopped for much
// longer than this, and a slow caller waits longer than this between bytes.
constexpr std::chrono::milliseconds stallTime{1500};
// What bounds each request in place of a stall timer that never fires: a
// request that ends by it failed the test.
constexpr std::chrono::seconds testBound{120};

TEST(S3Client, EveryRequestToAStoppedServiceEndsStalled) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto c = clientFor(gw, Config{.stallTimeout = stallTime});
  ASSERT_TRUE(c);
  const std::string key = uniqueKey("stall/object");
  // Bigger than what the sockets' buffers hold between the two sides, so a
  // read under way meets the stopped service before the end.
  const std::string big = test::patternBytes(32 << 20, 31);
  ASSERT_TRUE(put(*c, gw.bucket, key, big).has_value());
  auto uploadID = c->createMultipartUpload(bg(), gw.bucket, key + ".parts");
  ASSERT_TRUE(uploadID.has_value()) << uploadID.error().message();
  const std::string part = test::patternBytes(6 << 20, 32);
  auto running = c->getObject(bg(), gw.bucket, key);
  ASSERT_TRUE(running.has_value()) << running.error().message();
  std::vector<char> buf(1 << 20);
  ASSERT_TRUE((*running)->read(buf).has_value());

  struct Case {
    const char* name;
    std::function<Result<void>(const http::Context&)> call;
  };
  const std::vector<Case> cases = {
      {"PutObject",
       [&](const http::Context& ctx) -> Result<void> {
         StringSource src(part);
         auto r = c->putObject(ctx, gw.bucket, key + ".put", src, static_cast<int64_t>(part.size()));
         return r ? ok() : fail(r.error());
       }},
      {"small PutObject",
       [&](const http::Context& ctx) -> Result<void> {
         StringSource src("small");
         auto r = c->putObject(ctx, gw.bucket, key + ".small", src, 5);
         return r ? ok() : fail(r.error());
       }},
      {"UploadPart",
       [&](const http::Context& ctx) -> Result<void> {
         StringSource src(part);
         auto r = c->uploadPart(ctx, gw.bucket, key + ".parts", *uploadID, 1, src, static_cast<int64_t>(part.size()));
         return r ? ok() : fail(r.error());
       }},
      {"HeadObject",
       [&](const http::Context& ctx) -> Result<void> {
         auto r = c->headObject(ctx, gw.bucket, key);
         return r ? ok() : fail(r.error());
       }},
      {"GetObject",
       [&](const http::Context& ctx) -> Result<void> {
         auto r = c->getObject(ctx, gw.bucket, key);
         return r ? ok() : fail(r.error());
       }},
      {"a GetObject under way",
       [&](const http::Context&) -> Result<void> {
         for (;;) {
           auto n = (*running)->read(buf);
           if (!n) return fail(n.error());
           if (*n == 0) return fail("the whole object came through a stopped service");
         }
       }},
  };
  {
    test::GatewayPause paused(gw);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      http::DeadlineContext ctx(testBound);
      auto r = k.call(ctx);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(is(r.error(), errStalled)) << r.error().message();
      EXPECT_NE(r.error().message().find("the service sent and took nothing for 1500 ms"), std::string::npos)
          << r.error().message();
    }
  }
  // Continued, the service takes the same requests again.
  StringSource src(part);
  EXPECT_TRUE(c->uploadPart(bg(), gw.bucket, key + ".parts", *uploadID, 1, src, static_cast<int64_t>(part.size())));
  auto again = c->getObject(bg(), gw.bucket, key);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(readAll(**again, 1 << 20) == big);
  EXPECT_TRUE(c->abortMultipartUpload(bg(), gw.bucket, key + ".parts", *uploadID));
  EXPECT_TRUE(c->deleteObject(bg(), gw.bucket, key));
}

TEST(S3Client, ASlowCallerOnEitherSideIsNoStalledService) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto c = clientFor(gw, Config{.stallTimeout = stallTime});
  ASSERT_TRUE(c);
  const std::string key = uniqueKey("stall/slow");
  // A body whose sender waits longer than the stall time before each step.
  const std::string body = test::patternBytes(3 * 64 * 1024, 33);
  SlowSource slow(body, 64 * 1024, stallTime + std::chrono::milliseconds(1000));
  http::DeadlineContext ctx(testBound);
  auto etag = c->putObject(ctx, gw.bucket, key, slow, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(etag.has_value()) << etag.error().message();
  EXPECT_EQ(*etag, "\"" + crypto::hexLower(md5(body)) + "\"");

  // A reader that stops reading for longer than the stall time holds the
  // transfer back; that is no stall of the service.
  const std::string big = test::patternBytes(8 << 20, 34);
  ASSERT_TRUE(put(*c, gw.bucket, key + ".big", big).has_value());
  auto r = c->getObject(ctx, gw.bucket, key + ".big");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string got;
  std::vector<char> buf(1 << 20);
  for (int round = 0;; round++) {
    if (round < 3) std::this_thread::sleep_for(stallTime + std::chrono::milliseconds(1000));
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
  EXPECT_TRUE(c->deleteObject(bg(), gw.bucket, key));
  EXPECT_TRUE(c->deleteObject(bg(), gw.bucket, key + ".big"));
}

}  // namespace
}  // namespace lumbra::s3
