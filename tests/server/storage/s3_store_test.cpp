// ctest: whole-executable
// The S3 blob store: its construction and key rules on their own, and the
// BlobStore contract that it shares with the local store, run against both
// a local directory and a real RADOS Gateway on loopback.
#include "server/storage/s3_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "server/base/config.h"
#include "server/download/downloads.h"
#include "server/storage/local_store.h"
#include "tests/support/radosgw.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

// The context is a shared instance handed out by reference, so a test can pass bg() straight into
// a call without keeping a context of its own alive.
http::Context& bg() { return http::BackgroundContext::instance(); }

// EVP_Digest writes the digest length into n, and just those n bytes are encoded: 16 bytes of MD5
// become 32 lower-case digits. S3 reports a plain single PUT in this form, so the result compares
// directly with an unquoted ETag.
std::string md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return crypto::hexLower(std::string_view(reinterpret_cast<char*>(out), n));
}

// Reads until a read yields 0 bytes, the sign of the end. A failed read is recorded as a test
// failure and ends the loop with what came so far, so the caller's comparison still runs. The step
// caps the bytes asked for per read; the small default forces many short reads. It must be above
// 0, or the buffer has no room.
std::string readAll(BlobReader& r, size_t step = 5) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Five random bytes give ten hex digits, enough to keep names from separate runs apart.
std::string uniqueName() { return crypto::hexLower(crypto::randomBytes(5)); }

// The endpoint gets a trailing slash and the prefix is passed on as given, so stores built from
// this profile also go through the trimming of both. Path style puts the bucket into the URL path;
// as part of the host name it would need a DNS entry that a loopback gateway lacks.
StorageProfileConfig s3Profile(const test::RadosGateway& gw, const std::string& prefix) {
  StorageProfileConfig p;
  p.ID = "bucket";
  p.Type = "s3";
  p.Endpoint = gw.endpoint + "/";
  p.Region = gw.region;
  p.Bucket = gw.bucket;
  p.Prefix = prefix;
  p.PathStyle = true;
  p.AccessKeyID = gw.accessKey;
  p.SecretAccessKey = gw.secretKey;
  return p;
}

// A variable of the process environment for the length of a scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, while an empty string sets it to empty.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is copied into a string before the environment changes, because setenv and
    // unsetenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  // Puts back the state found by the constructor. A variable that was absent is removed again, not
  // left behind as an empty one, so later tests in the same process see the environment unchanged.
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // No value means that the variable was not set at all, which differs from one set to the empty
  // string.
  std::optional<std::string> old_;
};

// ---- without a service ----

TEST(S3Store, ConstructionChecksTheProfile) {
  // With the standard AWS variables gone, the case without direct credentials cannot pick up a key
  // from the machine that runs the test; it expects an empty one.
  ScopedEnv noKey("AWS_ACCESS_KEY_ID", nullptr), noSecret("AWS_SECRET_ACCESS_KEY", nullptr);
  ScopedEnv setKey("LUMBRA_TEST_KEY", "from-env"), setSecret("LUMBRA_TEST_SECRET", "secret-env");
  // Removed explicitly, in case the surrounding environment happens to define it.
  ScopedEnv unset("LUMBRA_TEST_UNSET", nullptr);
  struct Case {
    std::string name;
    // Edits a profile that is otherwise complete, so a case fails or succeeds because of the
    // fields it touches.
    std::function<void(StorageProfileConfig&)> change;
    std::string want;  // error; empty: success
    // The access key that the client must hold after success. Empty also means that no session
    // token may be set.
    std::string wantKey = "";
  };
  // The profile ID contains a quote, so the expected messages show it escaped: p"1 appears as
  // "p\"1". In the case with the unset variable, the direct key AK is still present but is not
  // used as a fallback, which leaves the secret without a key and makes the credentials
  // incomplete.
  const std::vector<Case> cases = {
      {"complete", [](StorageProfileConfig&) {}, "", "AK"},
      {"no bucket", [](StorageProfileConfig& p) { p.Bucket = ""; },
       R"(s3 storage profile "p\"1" requires bucket and region)"},
      {"no region", [](StorageProfileConfig& p) { p.Region = ""; },
       R"(s3 storage profile "p\"1" requires bucket and region)"},
      {"key without secret", [](StorageProfileConfig& p) { p.SecretAccessKey = ""; },
       R"(s3 storage profile "p\"1" has incomplete credentials)"},
      {"secret without key", [](StorageProfileConfig& p) { p.AccessKeyID = ""; },
       R"(s3 storage profile "p\"1" has incomplete credentials)"},
      {"a key variable that is unset replaces the direct key",
       [](StorageProfileConfig& p) { p.AccessKeyEnv = "LUMBRA_TEST_UNSET"; },
       R"(s3 storage profile "p\"1" has incomplete credentials)"},
      {"variables replace both", [](StorageProfileConfig& p) {
         // AK and SK stay in the profile, so the expected key from-env shows that the named
         // variables win over direct values.
         p.AccessKeyEnv = "LUMBRA_TEST_KEY";
         p.SecretKeyEnv = "LUMBRA_TEST_SECRET";
       }, "", "from-env"},
      {"neither: the default chain", [](StorageProfileConfig& p) {
         p.AccessKeyID = "";
         p.SecretAccessKey = "";
         // A session token belongs to a key pair. With neither key nor secret it must be dropped,
         // which the check of sessionToken below confirms.
         p.SessionToken = "ignored alone";
       }, "", ""},
      {"an endpoint the client cannot use", [](StorageProfileConfig& p) { p.Endpoint = "ftp://x"; },
       R"(s3: invalid endpoint "ftp://x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageProfileConfig p;
    p.ID = "p\"1";
    p.Type = "s3";
    p.Region = "eu-central-1";
    p.Bucket = "b";
    p.AccessKeyID = "AK";
    p.SecretAccessKey = "SK";
    p.SessionToken = "ST";
    // The change comes after the defaults, otherwise they would overwrite it.
    c.change(p);
    auto s = newS3BlobStore(bg(), p);
    if (!c.want.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // The cast reaches the client configuration, where the resolved credentials and endpoint can
    // be compared.
    auto* store = dynamic_cast<s3BlobStore*>(s->get());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->ID(), "p\"1");
    EXPECT_EQ(store->Kind(), "s3");
    EXPECT_EQ(store->client().config().credentials.accessKeyID, c.wantKey);
    // The token ST is kept even when the key pair came from variables; it is absent just in the
    // case that has no pair.
    EXPECT_EQ(store->client().config().credentials.sessionToken, c.wantKey.empty() ? "" : "ST");
    // No successful case sets an endpoint, so it is derived from the region eu-central-1.
    EXPECT_EQ(store->client().config().endpoint, "https://s3.eu-central-1.amazonaws.com");
    EXPECT_FALSE(store->client().config().pathStyle);
  }
}

TEST(S3Store, KeyRuleAndEndpoint) {
  struct Case {
    std::string prefix, key, want;
  };
  // Backslashes become slashes, outer slashes of the prefix and leading slashes of the key go, and
  // one slash joins the two. So "//a/b//" with "//x" gives a/b/x, the inner slash staying. A
  // prefix that is empty, or empty once trimmed like "/", adds no leading slash.
  const std::vector<Case> cases = {
      {"/files/", "objects/abc", "files/objects/abc"}, {"/files/", "/objects/abc", "files/objects/abc"},
      {"/files/", "\\objects\\abc", "files/objects/abc"}, {"", "/objects/abc", "objects/abc"},
      {"//a/b//", "//x", "a/b/x"},                     {"/", "objects/abc", "objects/abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.key);
    StorageProfileConfig p;
    p.ID = "s";
    p.Region = "r";
    p.Bucket = "b";
    p.Prefix = c.prefix;
    // The test looks at key() and the configuration and sends no request, so nothing needs to
    // listen here. The trailing slash must be gone from the stored endpoint.
    p.Endpoint = "http://127.0.0.1:9/";
    p.PathStyle = true;
    auto s = newS3BlobStore(bg(), p);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto* store = dynamic_cast<s3BlobStore*>(s->get());
    EXPECT_EQ(store->key(c.key), c.want);
    EXPECT_EQ(store->client().config().endpoint, "http://127.0.0.1:9");
    EXPECT_TRUE(store->client().config().pathStyle);
  }
}

TEST(S3Store, TrimETag) {
  EXPECT_EQ(trimETag("\"abc\""), "abc");
  // Repeated quotes go from both ends, while the "-2" stays: S3 ends the ETag of a multipart
  // object with a dash and the number of parts.
  EXPECT_EQ(trimETag("\"\"abc-2\"\""), "abc-2");
  EXPECT_EQ(trimETag("abc"), "abc");
  EXPECT_EQ(trimETag("\"\""), "");
}

TEST(S3Store, TheManagerBuildsS3Profiles) {
  test::TempDir dir;
  Config cfg;
  cfg.DataDir = dir.path();
  StorageProfileConfig local;
  local.ID = "disk";
  local.Type = "local";
  StorageProfileConfig s3;
  s3.ID = "cloud";
  // The type is written in upper case on purpose: it must still select the S3 store and be
  // reported as "s3".
  s3.Type = "S3";
  s3.Region = "r";
  s3.Bucket = "b";
  cfg.Storage.Profiles = {local, s3};
  auto m = newStorageManager(cfg);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The JSON is compared as text, so the order of profiles and fields counts too. Here cloud
  // precedes disk although the configuration lists disk first, and disk is the default without the
  // test having named one.
  EXPECT_EQ(json::dump((*m)->PublicInfo()),
            R"([{"default":false,"id":"cloud","multipart":true,"type":"s3"},)"
            R"({"default":true,"id":"disk","multipart":true,"type":"local"}])");
  auto s = (*m)->Select("cloud");
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(dynamic_cast<s3BlobStore*>(s->get()), nullptr);
  // What a store can do beyond the common operations it tells itself: the
  // S3 store signs direct transfers and copies inside the bucket, the
  // local store does neither but puts an object of any size whole, on a
  // disk of this machine.
  EXPECT_NE((*s)->Direct(), nullptr);
  EXPECT_NE((*s)->Copies(), nullptr);
  EXPECT_FALSE((*s)->PutsAnySizeWhole());
  EXPECT_EQ((*s)->DiskDir(), "");
  auto disk = (*m)->Select("disk");
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ((*disk)->Direct(), nullptr);
  EXPECT_EQ((*disk)->Copies(), nullptr);
  EXPECT_TRUE((*disk)->PutsAnySizeWhole());
  EXPECT_EQ((*disk)->DiskDir(), dir.path());  // a local profile without a root of its own
}

TEST(S3Store, PresignDownloadSignsTheDispositionAndTruncatesTheValidity) {
  StorageProfileConfig p;
  p.ID = "s";
  p.Region = "us-east-1";
  p.Bucket = "bkt";
  p.Prefix = "pre";
  p.Endpoint = "http://127.0.0.1:7480";
  p.PathStyle = true;
  p.AccessKeyID = "AK";
  p.SecretAccessKey = "SK";
  auto s = newS3BlobStore(bg(), p);
  ASSERT_TRUE(s.has_value());
  auto* store = dynamic_cast<s3BlobStore*>(s->get());
  fileRecord f;
  f.StoragePath = "objects/f1";
  f.Name = "my report.pdf";
  // 90,900 ms is 90.9 s, but the URL carries whole seconds. It must say 90, since rounding up to
  // 91 would outlast the validity asked for.
  auto url = store->presignDownload(bg(), std::chrono::milliseconds(90'900), f);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // The path shows the order of the pieces: bucket bkt (path style), prefix pre, then the storage
  // path objects/f1.
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:7480/bkt/pre/objects/f1?X-Amz-Algorithm=AWS4-HMAC-SHA256&")) << *url;
  EXPECT_NE(url->find("&X-Amz-Expires=90&"), std::string::npos) << *url;
  // The decoded value is attachment; filename="my report.pdf". S3 sends this parameter back as the
  // Content-Disposition header of the download. Spaces must be %20, because the AWS signature
  // rules do not accept a plus sign for them.
  EXPECT_NE(url->find("&response-content-disposition=attachment%3B%20filename%3D%22my%20report.pdf%22"),
            std::string::npos)
      << *url;
}

// ---- the contract of both stores ----

struct StoreKind {
  // Becomes the last part of the test's name, so it may hold just letters, digits and underscores,
  // as GoogleTest demands.
  std::string name;
  bool s3;
};

// Each test body runs once per StoreKind and works through the BlobStore interface, with
// GetParam() deciding where the expected ETag differs. The fixture is built anew for every test,
// with its own directory or key prefix, so tests can reuse keys such as objects/f without meeting
// each other's objects.
class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  // A failed ASSERT in here also keeps the test body from running, so the tests may use store
  // without checking it for null.
  void SetUp() override {
    if (GetParam().s3) {
      LUMBRA_REQUIRE_RADOSGW(gw);
      // A prefix of its own keeps the cases apart in the shared bucket.
      auto s = newS3BlobStore(bg(), s3Profile(gw, "/contract-" + uniqueName() + "/"));
      ASSERT_TRUE(s.has_value()) << s.error().message();
      store = *s;
    } else {
      auto s = newLocalBlobStore("disk", dir.file("root"));
      ASSERT_TRUE(s.has_value()) << s.error().message();
      store = *s;
    }
  }

  // The ETag that each store gives for a whole object stored by Put.
  std::string putETag(const std::string& content) const {
    // This holds for a body stored in one Put. An object assembled from parts gets another kind of
    // ETag on S3, so the multipart test does not compare that one with a digest.
    return GetParam().s3 ? md5Hex(content) : crypto::sha256Hex(content);
  }

  // Declares the true size of the content. Tests that need a wrong size call the store's Put
  // themselves.
  Result<BlobInfo> put(const std::string& key, const std::string& content) {
    StringReader r(content);
    return store->Put(bg(), key, r, static_cast<int64_t>(content.size()), "text/plain");
  }

  Result<std::string> putPart(const std::string& key, const std::string& id, int number, const std::string& body) {
    StringReader r(body);
    return store->PutPart(bg(), key, id, number, r, static_cast<int64_t>(body.size()));
  }

  // Opens the range from 0 with length -1, meaning up to the end. If opening fails, the failure is
  // recorded before "" is returned, so a test that expects an empty object cannot pass by
  // accident.
  std::string content(const std::string& key) {
    auto opened = store->OpenRange(bg(), key, 0, -1);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (!opened) return "";
    return readAll(*opened->Reader, 1 << 16);
  }

  // Declared before store, so it is destroyed after it: the local store is released while its root
  // directory still exists.
  test::TempDir dir;
  std::shared_ptr<BlobStore> store;
};

TEST_P(StoreContract, PutStatAndReplace) {
  auto info = put("objects/f", "hello world");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 11);
  EXPECT_EQ(info->ETag, putETag("hello world"));
  EXPECT_NE(info->LastModified, BlobTime{});
  // Written under objects/f, looked up here with a leading slash and below with a backslash. Both
  // stores must take the three spellings for one object.
  auto st = store->Stat(bg(), "/objects/f");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Size, 11);
  EXPECT_NE(st->LastModified, BlobTime{});
  EXPECT_EQ(content("objects\\f"), "hello world");

  auto again = put("objects/f", "replaced");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ETag, putETag("replaced"));
  EXPECT_EQ(content("objects/f"), "replaced");

  // An empty object is a real object with size 0 and the digest of no bytes, distinct from a
  // missing one.
  auto empty = put("objects/empty", "");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->Size, 0);
  EXPECT_EQ(empty->ETag, putETag(""));
  EXPECT_EQ(store->Stat(bg(), "objects/empty")->Size, 0);
  EXPECT_EQ(content("objects/empty"), "");
}

TEST_P(StoreContract, OpenRange) {
  ASSERT_TRUE(put("objects/r", "0123456789ab").has_value());
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // A length past the end is cut: offset 10 with length 5 in 12 bytes leaves "ab". Length 0 yields
  // an empty reader, a case of its own for S3, since an HTTP byte range has an inclusive end and
  // cannot express zero bytes.
  const std::vector<Case> cases = {
      {0, -1, "0123456789ab"}, {10, 5, "ab"}, {3, 4, "3456"}, {0, 0, ""},
      {0, 12, "0123456789ab"}, {11, -1, "b"}, {11, 1, "b"},   {5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto opened = store->OpenRange(bg(), "objects/r", c.offset, c.length);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Info.Size is the size of the whole object whatever the range, while the reader's length()
    // counts the bytes of the range. For offset 3 and length 4 these are 12 and 4.
    EXPECT_EQ(opened->Info.Size, 12);
    EXPECT_EQ(opened->Reader->length(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(readAll(*opened->Reader, 3), c.want);
    EXPECT_TRUE(opened->Reader->close().has_value());
  }
}

TEST_P(StoreContract, MissingObjects) {
  auto st = store->Stat(bg(), "objects/none");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), errBlobNotFound)) << st.error().message();
  auto opened = store->OpenRange(bg(), "objects/none", 0, -1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(is(opened.error(), errBlobNotFound)) << opened.error().message();
  // A range on a missing object must also be reported as not found, not as a bad range.
  auto ranged = store->OpenRange(bg(), "objects/none", 2, 3);
  ASSERT_FALSE(ranged.has_value());
  EXPECT_TRUE(is(ranged.error(), errBlobNotFound)) << ranged.error().message();
  // Deleting a missing object succeeds, so a caller can repeat a deletion without treating the
  // second one as an error.
  EXPECT_TRUE(store->Delete(bg(), "objects/none").has_value());

  ASSERT_TRUE(put("objects/d", "doomed").has_value());
  EXPECT_TRUE(store->Delete(bg(), "objects/d").has_value());
  EXPECT_TRUE(is(store->Stat(bg(), "objects/d").error(), errBlobNotFound));
}

TEST_P(StoreContract, BodiesOfTheWrongSizeKeepTheOldObject) {
  struct Case {
    std::string name;
    int64_t size;
    std::string body;
    std::string want;
  };
  // A store reads at most one byte more than declared, enough to tell that the body is too long.
  // For size 5 and the nine bytes "abcdefghi" the message therefore says 6, not 9; for size 0 and
  // "x" it says 1.
  const std::vector<Case> cases = {
      {"short body", 5, "abcd", "blob size mismatch: expected 5, got 4"},
      {"long body stops at size + 1", 5, "abcdefghi", "blob size mismatch: expected 5, got 6"},
      {"empty body", 3, "", "blob size mismatch: expected 3, got 0"},
      {"body for an empty object", 0, "x", "blob size mismatch: expected 0, got 1"},
  };
  ASSERT_TRUE(put("objects/keep", "original").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.body);
    // The declared size comes from the case, not from the body, which is why the put helper cannot
    // serve here.
    auto info = store->Put(bg(), "objects/keep", r, c.size, "");
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(is(info.error(), errBlobSizeMismatch));
    EXPECT_EQ(info.error().message(), c.want);
    // Checked after each failure: a rejected body must leave the earlier object whole, not
    // truncated or removed.
    EXPECT_EQ(content("objects/keep"), "original");
  }
  StringReader r("abc");
  // With no earlier object, a failed Put must not leave a partial one behind under the key.
  ASSERT_FALSE(store->Put(bg(), "objects/new", r, 10, "").has_value());
  EXPECT_TRUE(is(store->Stat(bg(), "objects/new").error(), errBlobNotFound));
}

TEST_P(StoreContract, MultipartAssemblesTheListedParts) {
  auto id = store->CreateMultipart(bg(), "objects/m", "video/mp4");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_FALSE(id->empty());
  // Every part but the last must have 5 MiB for an S3 service.
  const std::string one = test::patternBytes(5 << 20, 1), two = test::patternBytes(5 << 20, 2), three = "the end";
  // Part 1 is sent twice, and the later body counts. The first is far below the minimum size, so
  // completion would fail or give wrong content if it survived.
  ASSERT_TRUE(putPart("objects/m", *id, 1, "first body, replaced below").has_value());
  auto e1 = putPart("objects/m", *id, 1, one);
  auto e2 = putPart("objects/m", *id, 2, two);
  auto e3 = putPart("objects/m", *id, 3, three);
  ASSERT_TRUE(e1 && e2 && e3);
  for (const std::string* e : {&*e1, &*e2, &*e3}) EXPECT_EQ(e->find('"'), std::string::npos) << *e;
  // A part's ETag is the digest of that part's own body, of the same kind as for a whole object.
  EXPECT_EQ(*e3, GetParam().s3 ? md5Hex(three) : crypto::sha256Hex(three));

  // Quotes around a part's ETag or not: the same part.
  auto info = store->CompleteMultipart(bg(), "objects/m", *id, {{1, "\"" + *e1 + "\""}, {2, *e2}, {3, *e3}});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, static_cast<int64_t>(one.size() + two.size() + three.size()));
  EXPECT_FALSE(info->ETag.empty());
  EXPECT_EQ(info->ETag.find('"'), std::string::npos);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than 10 MiB.
  EXPECT_TRUE(content("objects/m") == one + two + three);
  // The range crosses the seam between parts 2 and 3. The first two parts have 10,485,760 bytes
  // together, so it starts at 10,485,758 and takes the last two bytes of part 2 and "th" from part
  // 3.
  auto tail = store->OpenRange(bg(), "objects/m", static_cast<int64_t>(one.size() + two.size()) - 2, 4);
  ASSERT_TRUE(tail.has_value()) << tail.error().message();
  EXPECT_EQ(readAll(*tail->Reader), two.substr(two.size() - 2) + "th");
  // The upload is finished: giving it up again is still success.
  EXPECT_TRUE(store->AbortMultipart(bg(), "objects/m", *id).has_value());
}

TEST_P(StoreContract, CompletionWithAnUnsentPartFailsAndAbortFrees) {
  auto id = store->CreateMultipart(bg(), "objects/u", "");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // Full minimum size, so the unsent second part is the reason for the failure below, not a first
  // part that is too small.
  auto e1 = putPart("objects/u", *id, 1, test::patternBytes(5 << 20, 3));
  ASSERT_TRUE(e1.has_value()) << e1.error().message();
  auto info = store->CompleteMultipart(bg(), "objects/u", *id, {{1, *e1}, {2, "0123"}});
  ASSERT_FALSE(info.has_value());
  // The failure must stay distinguishable from a missing object, which callers recognise by
  // errBlobNotFound.
  EXPECT_FALSE(is(info.error(), errBlobNotFound));
  EXPECT_TRUE(is(store->Stat(bg(), "objects/u").error(), errBlobNotFound));

  // Giving up an upload succeeds for an empty id, for the live id and for an id already given up,
  // so cleanup can run more than once.
  EXPECT_TRUE(store->AbortMultipart(bg(), "objects/u", "").has_value());
  EXPECT_TRUE(store->AbortMultipart(bg(), "objects/u", *id).has_value());
  EXPECT_TRUE(store->AbortMultipart(bg(), "objects/u", *id).has_value());
  // The parts went with the upload.
  EXPECT_FALSE(store->CompleteMultipart(bg(), "objects/u", *id, {{1, *e1}}).has_value());
}

// The last argument names the instances after the store, as in
// BothStores/StoreContract.OpenRange/s3, so one store can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreContract,
                         ::testing::Values(StoreKind{"local", false}, StoreKind{"s3", true}),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return info.param.name; });

// ---- against the gateway only ----

TEST(S3StoreOnGateway, ObjectsLieUnderThePrefix) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  std::string prefix = "pfx-" + uniqueName();
  auto s = newS3BlobStore(bg(), s3Profile(gw, "/" + prefix + "/"));
  ASSERT_TRUE(s.has_value());
  auto* store = dynamic_cast<s3BlobStore*>(s->get());
  StringReader r("under the prefix");
  ASSERT_TRUE(store->Put(bg(), "\\objects\\p", r, 16, "").has_value());
  // Asks the client with the full key, going around the store's own key rule. Reading back through
  // the store would apply the same mapping twice and hide a wrong prefix.
  auto head = store->client().headObject(bg(), gw.bucket, prefix + "/objects/p");
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->contentLength, 16);
}

TEST(S3StoreOnGateway, PresignedDownloadsThroughLibcurl) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto s = newS3BlobStore(bg(), s3Profile(gw, "downloads"));
  ASSERT_TRUE(s.has_value());
  auto* store = dynamic_cast<s3BlobStore*>(s->get());
  const std::string body = test::patternBytes(300000, 9);
  StringReader r(body);
  ASSERT_TRUE(store->Put(bg(), "objects/dl", r, static_cast<int64_t>(body.size()), "application/pdf").has_value());

  // The names cover a plain one, one with spaces and parentheses, one with UTF-8 bytes outside
  // ASCII, and one with a quote and a backslash, which have a meaning of their own inside a quoted
  // header value.
  const std::vector<std::string> names = {"report.pdf", "my report (final).pdf", "r\xc3\xa9sum\xc3\xa9.pdf",
                                          "quote\"and\\slash.pdf"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fileRecord f;
    f.StoragePath = "objects/dl";
    f.Name = name;
    auto url = store->presignDownload(bg(), std::chrono::seconds(300), f);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    test::HttpResponse got = test::httpGet(*url);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(got.body == body);
    // The value has gone through URL encoding, signing and decoding by the gateway, and must come
    // out exactly as contentDisposition built it.
    EXPECT_EQ(got.header("Content-Disposition"), contentDisposition("attachment", name));
    EXPECT_EQ(got.header("Content-Type"), "application/pdf");
  }

  fileRecord f;
  f.StoragePath = "objects/dl";
  f.Name = "x.pdf";
  auto url = store->presignDownload(bg(), std::chrono::seconds(300), f);
  ASSERT_TRUE(url.has_value());
  std::string tampered = *url;
  // 16 is the length of "X-Amz-Signature=", so sig points at the first digit of the signature. The
  // next line swaps it for a different hex digit, whatever it was, leaving the URL well formed.
  size_t sig = tampered.find("X-Amz-Signature=") + 16;
  tampered[sig] = tampered[sig] == 'a' ? 'b' : 'a';
  test::HttpResponse refused = test::httpGet(tampered);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body, body);

  // A URL signed an hour ago for a minute has expired.
  s3::Config old = store->client().config();
  // Just the clock differs from the working configuration, so the signature itself is valid and
  // expiry is what remains to refuse the request. The 60 seconds ran out about 59 minutes ago.
  old.clock = [] { return std::chrono::system_clock::now() - std::chrono::hours(1); };
  auto oldClient = s3::Client::make(old);
  ASSERT_TRUE(oldClient.has_value());
  // Built through the constructor, which takes a ready client, with the same bucket and prefix so
  // that the URL names the object uploaded above.
  s3BlobStore past(store->ID(), store->bucket(), store->prefix(), *oldClient);
  auto expired = past.presignDownload(bg(), std::chrono::seconds(60), f);
  ASSERT_TRUE(expired.has_value());
  test::HttpResponse late = test::httpGet(*expired);
  EXPECT_EQ(late.status, 403);
  EXPECT_NE(late.body, body);
}

TEST(S3StoreOnGateway, WrongCredentialsAndStreamedReads) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  StorageProfileConfig bad = s3Profile(gw, "");
  bad.SecretAccessKey = "not the secret";
  auto s = newS3BlobStore(bg(), bad);
  // A wrong secret does not stop construction; it shows with the first request, here the Put.
  ASSERT_TRUE(s.has_value());
  StringReader r("x");
  auto refused = (*s)->Put(bg(), "objects/refused", r, 1, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("403 SignatureDoesNotMatch"), std::string::npos)
      << refused.error().message();

  // Credentials from the environment when the profile names variables.
  ScopedEnv key("LUMBRA_TEST_S3_KEY", gw.accessKey.c_str()), secret("LUMBRA_TEST_S3_SECRET", gw.secretKey.c_str());
  // The direct values are emptied, so the upload can succeed only with the pair from the
  // variables. Both ScopedEnv objects live to the end of the test.
  StorageProfileConfig viaEnv = s3Profile(gw, "env");
  viaEnv.AccessKeyID = "";
  viaEnv.SecretAccessKey = "";
  viaEnv.AccessKeyEnv = "LUMBRA_TEST_S3_KEY";
  viaEnv.SecretKeyEnv = "LUMBRA_TEST_S3_SECRET";
  auto good = newS3BlobStore(bg(), viaEnv);
  ASSERT_TRUE(good.has_value());
  const std::string big = test::patternBytes(9 << 20, 4);
  StringReader body(big);
  ASSERT_TRUE((*good)->Put(bg(), "objects/big", body, static_cast<int64_t>(big.size()), "").has_value());
  auto opened = (*good)->OpenRange(bg(), "objects/big", 0, -1);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->Info.Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(opened->Reader->length(), static_cast<int64_t>(big.size()));
  // No file descriptor stands behind an S3 reader, and -1 says so: its bytes must be fetched
  // through read().
  EXPECT_EQ(opened->Reader->nativeFd(), -1);
  // In steps of 4,096 bytes, 9 MiB takes at least 2,304 reads, so the body has to arrive whole and
  // in order over many calls.
  EXPECT_TRUE(readAll(*opened->Reader, 4096) == big);
}

}  // namespace
}  // namespace lumbra
