// ctest: whole-executable
// Direct transfers against a real RADOS Gateway: parts granted by the
// server, sent straight to the bucket with the presigned URL, confirmed
// and completed; downloads redirected to a presigned GET; what the gateway
// refuses of a grant; the refusals of the part routes; and the
// directUpload member of the upload status.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <functional>
#include <memory>
#include <thread>
#include <string>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/storage/s3_store.h"
#include "server/upload/direct_upload.h"
#include "tests/support/radosgw.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::TestApp;

constexpr int64_t MiB = 1048576;

// Encodes the raw digest rather than its hex text, the form a Content-MD5 header takes. MD5 gives
// 16 bytes, so the result is 24 characters ending in "==". The Refusals test shows the server
// turning down a digest of 15 bytes.
std::string md5Base64(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the digest's real length, 16 here. The buffer is sized for the largest
  // digest OpenSSL has, so the encoding below must stop at n and not take the whole array.
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return crypto::base64Std(std::string_view(reinterpret_cast<char*>(out), n));
}

// An App whose profiles are "local" (the default), "bucket" on the gateway
// and "insecure", an S3 profile over plain http to a host that is not
// loopback (never contacted: presigning sends nothing).
struct DirectApp {
  // Declared before the app because members are destroyed in reverse order: the app goes first,
  // while the directory holding its storage.json is still there.
  test::TempDir dir;
  std::unique_ptr<TestApp> t;
};

// Returned through a pointer so that the directory and the app keep one address while a test holds
// references into them. "local" is the default profile, which is why open() has to name "bucket"
// explicitly.
std::unique_ptr<DirectApp> newApp(const test::RadosGateway& gw) {
  auto d = std::make_unique<DirectApp>();
  // Four random bytes give eight hex digits, so apps that share one gateway keep their objects
  // under different prefixes. "bucket" and "insecure" get the same prefix and differ in their id
  // and endpoint.
  const std::string prefix = "direct-" + crypto::hexLower(crypto::randomBytes(4));
  const json::Value cfg{{"default", "local"},
                        {"profiles", json::Value::array({json::Value{{"id", "local"}, {"type", "local"}},
                                                         test::gatewayProfile(gw, "bucket", prefix),
                                                         test::gatewayProfile(gw, "insecure", prefix,
                                                                              "http://storage.example.test:7480")})}};
  const std::string path = d->dir.path() + "/storage.json";
  // The configuration is on disk before the app is created, since the app is given nothing but its
  // path.
  test::writeFile(path, json::dump(cfg));
  d->t = test::newTransferApp({{"LUMBRA_STORAGE_CONFIG", path}});
  return d;
}

// What the part calls need to address and authorise an upload. Refusals changes the id in some
// setups, so its loop holds a Session that is not const.
struct Session {
  std::string id, token;
};

// Takes the body by value, so the defaults are filled into a copy and a shared body such as
// `multipart` stays as it was. A function that returns a value cannot use ASSERT: a failed prepare
// is recorded and gives a Session that may have empty strings, which callers must be ready for.
Session open(TestApp& t, json::Value body, const char* key = test::ownerKey) {
  // The space in the default name matters: the download test expects it back, quoted, in the
  // Content-Disposition that the bucket answers with.
  if (!body.contains("filename")) body["filename"] = "direct file.bin";
  if (!body.contains("storage")) body["storage"] = "bucket";
  Answer a = test::prepare(t, body, key);
  EXPECT_EQ(a.status, 200) << a.raw.body;
  return {a.body.value("id", ""), a.body.value("uploadToken", "")};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The one request behind both part routes: a grant posts to the part itself, a confirmation to its
// "/complete". The part number is text so that Refusals can send "-1" or "x". No credentials are
// added here; the caller's headers decide who is asking.
Answer partCall(TestApp& t, const std::string& id, const std::string& part, const std::string& body, bool confirm,
                Headers headers) {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/direct/" + id + "/parts/" + part + (confirm ? "/complete" : ""));
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body;
  req.sendBody = true;
  return test::answerOf(test::http(req));
}

// Announces the bytes without sending them. The SHA-256 is bound to the part's row and must be
// repeated by confirm(); the MD5 comes back as a header for the bucket to check the body against.
Answer grant(TestApp& t, const Session& s, int part, const std::string& data) {
  return partCall(t, s.id, std::to_string(part),
                  json::dump(json::Value{{"checksum", test::sha256Text(data)}, {"md5", md5Base64(data)}}), false,
                  {{"Upload-Token", s.token}});
}

// Sends the checksum without an MD5, since the bytes went to the bucket and not to this server.
// The checksum has to equal the one the last grant bound, or the answer is 409.
Answer confirm(TestApp& t, const Session& s, int part, const std::string& data) {
  return partCall(t, s.id, std::to_string(part), json::dump(json::Value{{"checksum", test::sha256Text(data)}}), true,
                  {{"Upload-Token", s.token}});
}

// The client's PUT of a part to the bucket, with the granted headers.
test::HttpResponse sendToBucket(const json::Value& granted, const std::string& data) {
  // Needs the form of a grant that carries "url" and "headers". The replay answer for a part
  // already confirmed has neither, so it must not be passed here. The data is a separate argument
  // so that tests can send bytes other than those granted.
  test::HttpRequest req;
  req.method = "PUT";
  req.url = granted.value("url", "");
  for (const auto& [k, v] : granted["headers"].items()) req.headers.push_back({k, v.get<std::string>()});
  req.body = data;
  req.sendBody = true;
  return test::http(req);
}

// The -1 tells a missing row from a part whose size was put back to 0 by a new grant.
struct PartRow {
  int64_t size = -1;
  std::string etag, checksum, completedAt;
};

// must: the row has to exist (a single session has none).
PartRow partRow(TestApp& t, const std::string& id, int part, bool must = true) {
  // COALESCE turns the NULLs of a part not yet confirmed into empty strings, so tests can compare
  // them as text.
  auto row = t.app().db()->queryRow(
      "SELECT size, COALESCE(etag, ''), COALESCE(checksum, ''), COALESCE(completed_at, '') FROM upload_parts WHERE "
      "file_id = ? AND part_number = ?",
      id, int64_t{part});
  if (must) {
    EXPECT_TRUE(row && *row);
  }
  // Two checks, since the query itself can fail and a query that worked can still find no row.
  // Both give the default PartRow.
  if (!row || !*row) return {};
  return {(*row)->int64(0), (*row)->text(1), (*row)->text(2), (*row)->text(3)};
}

Answer status(TestApp& t, const std::string& id) {
  test::HttpRequest req;
  req.url = t.url("/api/upload/status/" + id);
  return test::answerOf(test::http(req));
}

// A table of URLs and the origin expected from each; a refused URL must also give an empty origin.
TEST(DirectStorageOrigin, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string url, origin;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://s3.example.com/b/k?X-Amz-Signature=1", "https://s3.example.com", true},
      {"https://s3.example.com:8443/b", "https://s3.example.com:8443", true},
      {"HTTPS://S3.example.com/b", "https://S3.example.com", true},
      {"http://127.0.0.1:7480/b/k", "http://127.0.0.1:7480", true},
      {"http://localhost/b", "http://localhost", true},
      {"http://[::1]:9000/b", "http://[::1]:9000", true},
      {"http://s3.example.com/b", "", false},
      {"http://127.0.0.2/b", "", false},
      {"http://localhost.example.com/b", "", false},
      {"ftp://127.0.0.1/b", "", false},
      {"https://user:pw@s3.example.com/b", "", false},
      {"https://s3.example.com/b#frag", "", false},
      {"https:///b", "", false},
      {"/relative/path", "", false},
      {"not a url", "", false},
  };
  for (const Case& c : cases) {
    auto [origin, ok] = directStorageOrigin(c.url);
    EXPECT_EQ(ok, c.ok) << c.url;
    EXPECT_EQ(origin, c.origin) << c.url;
  }
}

// Follows one file through its whole life: grant, PUT to the bucket, confirmation, completion,
// then the ways to download it. The steps build on each other, and the traffic counts near the end
// depend on exactly which downloads were asked for before them.
TEST(DirectTransfer, PartsThroughTheBucketThenARedirectedDownload) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto d = newApp(gw);
  TestApp& t = *d->t;
  const int64_t size = 10 * MiB + 1000;  // two parts: 10 MiB and 1000 bytes
  const std::string data = test::patternBytes(static_cast<size_t>(size), 7);
  // The cut must fall where the server's plan puts it. Of 10486760 bytes, part 1 takes 10485760
  // and part 2 the remaining 1000.
  const std::string part1 = data.substr(0, 10 * MiB), part2 = data.substr(10 * MiB);
  const Session s = open(t, {{"size", size}, {"mode", "multipart"}});

  Answer before = status(t, s.id);
  ASSERT_EQ(before.status, 200) << before.raw.body;
  EXPECT_EQ(before.body["directUpload"], true);
  EXPECT_EQ(before.body["storage"], "bucket");

  // Part 2 granted; confirming it before the bucket has it is refused.
  Answer g2 = grant(t, s, 2, part2);
  ASSERT_EQ(g2.status, 200) << g2.raw.body;
  EXPECT_EQ(g2.body["origin"], gw.endpoint);
  EXPECT_EQ(g2.body["headers"], (json::Value{{"Content-MD5", md5Base64(part2)}}));
  // The lifetime is checked as a range, from 1 to 300 seconds, because the session's own deadline
  // can shorten it.
  EXPECT_GT(g2.body["expiresIn"].get<int64_t>(), 0);
  EXPECT_LE(g2.body["expiresIn"].get<int64_t>(), 300);
  EXPECT_EQ(g2.header("Cache-Control"), "private, no-store");
  // The grant alone already writes the checksum to the row, before the bucket has received a byte.
  // This is what a later confirmation is compared with.
  EXPECT_EQ(partRow(t, s.id, 2).checksum, test::sha256Text(part2));
  Answer early = confirm(t, s, 2, part2);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["error"], "Cloud part is missing or has a different size");

  std::map<int, std::string> etags;
  // The pairs hold pointers so that the 10 MiB part is not copied into the list.
  for (auto [n, bytes] : {std::pair{1, &part1}, std::pair{2, &part2}}) {
    SCOPED_TRACE(n);
    // Part 2 goes up with the grant taken earlier, which shows that the refused early confirmation
    // did not use it up.
    Answer g = n == 2 ? g2 : grant(t, s, n, *bytes);
    ASSERT_EQ(g.status, 200) << g.raw.body;
    test::HttpResponse sent = sendToBucket(g.body, *bytes);
    ASSERT_EQ(sent.status, 200) << sent.body;
    Answer c = confirm(t, s, n, *bytes);
    ASSERT_EQ(c.status, 200) << c.raw.body;
    EXPECT_EQ(c.body["completed"], true);
    // An ETag header carries quotes around its value, so it is trimmed before it is compared with
    // the server's plain one.
    EXPECT_EQ(c.body["etag"], trimETag(sent.header("ETag")));
    etags[n] = c.body["etag"];
    const PartRow row = partRow(t, s.id, n);
    EXPECT_EQ(row.size, static_cast<int64_t>(bytes->size()));
    EXPECT_EQ(row.etag, etags[n]);
    EXPECT_NE(row.completedAt, "");
  }

  // A grant of a confirmed part with its own checksum only replays.
  Answer replay = grant(t, s, 1, part1);
  ASSERT_EQ(replay.status, 200) << replay.raw.body;
  // Comparing the whole body also proves that no URL is handed out: a confirmed part cannot be
  // overwritten through a repeated grant with the same checksum.
  EXPECT_EQ(replay.body, (json::Value{{"completed", true}, {"etag", etags[1]}}));

  Answer mid = status(t, s.id);
  EXPECT_EQ(mid.body["progress"], "2/2");
  // Bytes that never passed through the server count once their parts are confirmed: 10485760 +
  // 1000 = 10486760.
  EXPECT_EQ(mid.body["bytesReceived"], size);

  Answer done = test::complete(t, {{"id", s.id}, {"checksum", test::sha256Text(data)}}, test::ownerKey);
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.body["checksum"], test::sha256Text(data));
  // No download limit is set, which the redirects below depend on: the rules at the end of this
  // test show that a limit keeps a file on the server.
  EXPECT_TRUE(done.body["maxDownloads"].is_null());

  // A published file: its parts are gone, the routes refuse.
  Answer after = grant(t, s, 1, part1);
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(after.body["error"], "Upload is not writable");

  // Asked for: a redirect to a presigned GET that gives the bytes.
  Answer redirect = test::answerOf(test::httpGet(t.url("/d/" + s.id), {{"Lumbra-Download-Mode", "direct"}}));
  ASSERT_EQ(redirect.status, 307) << redirect.raw.body;
  EXPECT_EQ(redirect.header("Lumbra-Download-Mode"), "direct");
  EXPECT_EQ(redirect.header("Lumbra-Storage-Origin"), gw.endpoint);
  EXPECT_EQ(redirect.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(redirect.header("Referrer-Policy"), "no-referrer");
  const std::string location = redirect.header("Location");
  // The slash after the endpoint closes the host and port, so a longer host or port that merely
  // begins with the same text does not pass.
  ASSERT_TRUE(location.starts_with(gw.endpoint + "/")) << location;
  test::HttpResponse fetched = test::httpGet(location);
  ASSERT_EQ(fetched.status, 200) << fetched.body.substr(0, 300);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 10 MiB.
  EXPECT_TRUE(fetched.body == data);
  EXPECT_EQ(fetched.header("Content-Disposition"), "attachment; filename=\"direct file.bin\"");

  // A browser that asks for the bytes is redirected by default.
  Answer browser =
      test::answerOf(test::httpGet(t.url("/d/" + s.id + "?download=1"), {{"Accept", "text/html,*/*"}}));
  EXPECT_EQ(browser.status, 307);
  // Other clients, and "proxy" always, are served through the server.
  for (const Headers& h : {Headers{}, Headers{{"Lumbra-Download-Mode", "proxy"}, {"Accept", "text/html"}},
                           Headers{{"Lumbra-Download-Mode", "Direct"}}}) {
    // The mode is matched by its exact case: "Direct" is not taken as a request for "direct". An
    // explicit "proxy" also wins over an Accept header that looks like a browser's.
    test::HttpResponse proxied = test::httpGet(t.url("/d/" + s.id + "?download=1"), h);
    EXPECT_EQ(proxied.status, 200);
    EXPECT_EQ(proxied.header("Lumbra-Download-Mode"), "proxy");
    EXPECT_TRUE(proxied.body == data);
  }
  // HEAD answers itself but names the direct URL.
  test::HttpRequest head;
  head.method = "HEAD";
  head.url = t.url("/d/" + s.id);
  head.headers = {{"Lumbra-Download-Mode", "direct"}};
  test::HttpResponse headed = test::http(head);
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.header("Lumbra-Download-Mode"), "direct");
  EXPECT_TRUE(headed.header("Lumbra-Direct-URL").starts_with(gw.endpoint + "/"));
  EXPECT_EQ(headed.header("Lumbra-Storage-Origin"), gw.endpoint);

  // Counts this file's direct bookings with the given status. They carry the full file size and
  // are marked as estimated, as the transfer itself runs between client and bucket. A failed query
  // gives -1, which matches no expected count.
  auto count = [&](const std::string& st) {
    auto row = t.app().db()->queryRow(
        "SELECT COUNT(*) FROM download_traffic WHERE file_id = ? AND mode = 'direct' AND status = ? AND estimated = 1 "
        "AND bytes = ?",
        s.id, st, size);
    return row && *row ? (*row)->int64(0) : -1;
  };
  // Two from the GETs answered with 307, the explicit one and the browser's. The three proxied
  // downloads do not count here, and the HEAD is booked under its own status below.
  EXPECT_EQ(count("granted"), 2);
  EXPECT_EQ(count("granted-head"), 1);

  // What must be enforced per download keeps it on the server.
  const std::vector<std::string> rules = {
      "UPDATE files SET max_downloads = 100 WHERE id = ?", "UPDATE files SET burn_after_read = 1 WHERE id = ?",
      "UPDATE files SET password_hash = 'x' WHERE id = ?"};
  for (const std::string& rule : rules) {
    SCOPED_TRACE(rule);
    // Clears all three columns first, so each rule is tested alone and not together with the one
    // before it.
    ASSERT_TRUE(t.app().db()->exec("UPDATE files SET max_downloads = NULL, burn_after_read = 0, password_hash = NULL "
                                 "WHERE id = ?",
                                 s.id));
    ASSERT_TRUE(t.app().db()->exec(rule, s.id));
    test::HttpRequest h = head;
    // The same password is sent for each rule, though one of them alone sets a hash. The status is
    // left unchecked: what counts is that no answer, served or refused, names a direct URL.
    h.headers.push_back({"X-Download-Password", "whatever"});
    test::HttpResponse r = test::http(h);
    EXPECT_NE(r.header("Lumbra-Download-Mode"), "direct");
    EXPECT_EQ(r.header("Lumbra-Direct-URL"), "");
  }
}

// Checks how long a presigned download stays valid, first at its full length and then with the
// file's expiry moved close, and last that an unsuitable profile falls back to the server.
TEST(DirectTransfer, DownloadValidityFollowsTheFilesExpiry) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto d = newApp(gw);
  TestApp& t = *d->t;
  const std::string data = "small direct object";
  const Session s = open(t, {{"size", data.size()}, {"mode", "single"}});
  ASSERT_EQ(test::putData(t, s.id, data).status, 200);
  ASSERT_EQ(test::complete(t, {{"id", s.id}}, test::ownerKey).status, 200);

  // The negative results keep the causes apart in a failed test: -1 means there was no redirect,
  // -2 a redirect whose URL has no expiry parameter.
  auto expiresParam = [&]() -> int64_t {
    test::HttpResponse r = test::httpGet(t.url("/d/" + s.id), {{"Lumbra-Download-Mode", "direct"}});
    if (r.status != 307) return -1;
    const std::string loc = r.header("Location");
    auto at = loc.find("X-Amz-Expires=");
    if (at == std::string::npos) return -2;
    // 14 is the length of "X-Amz-Expires=", and stoll stops at the first character that is not a
    // digit, such as the "&" before the next parameter.
    return std::stoll(loc.substr(at + 14));
  };
  EXPECT_EQ(expiresParam(), 300);
  const auto in90 = timeutil::formatRFC3339(timeutil::now() + std::chrono::seconds(90));
  ASSERT_TRUE(t.app().db()->exec("UPDATE files SET expires_at = ? WHERE id = ?", in90, s.id));
  // Asked once and kept, so that both bounds judge the same URL. The two seconds of slack cover
  // the time the calls take and the rounding to whole seconds.
  const int64_t v = expiresParam();
  EXPECT_GE(v, 88);
  EXPECT_LE(v, 90);

  // On a profile over plain http to a remote host nothing is redirected.
  ASSERT_TRUE(t.app().db()->exec("UPDATE files SET storage_profile = 'insecure', expires_at = NULL WHERE id = ?", s.id));
  test::HttpRequest head;
  // A HEAD is enough to see the decision in the headers. The object is not behind the "insecure"
  // profile, so a GET would have to reach a host that is not there.
  head.method = "HEAD";
  head.url = t.url("/d/" + s.id);
  head.headers = {{"Lumbra-Download-Mode", "direct"}};
  test::HttpResponse r = test::http(head);
  EXPECT_EQ(r.header("Lumbra-Download-Mode"), "proxy");
  EXPECT_EQ(r.header("Lumbra-Direct-URL"), "");
}

// Each upload here departs from its grant in one way. The confirmation after the first three shows
// that none of them left an object behind, so their order before it matters.
TEST(DirectTransfer, TheGatewayHoldsTheClientToItsGrant) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto d = newApp(gw);
  TestApp& t = *d->t;
  const std::string data = test::patternBytes(4096, 5);
  const Session s = open(t, {{"size", data.size()}, {"mode", "multipart"}});
  Answer g = grant(t, s, 1, data);
  ASSERT_EQ(g.status, 200) << g.raw.body;

  // Other bytes of the same length do not match the bound MD5.
  std::string other = data;
  // Flips one bit of one byte, which keeps the length at 4096 and leaves the digest as the sole
  // difference.
  other[100] ^= 1;
  EXPECT_EQ(sendToBucket(g.body, other).status, 400);
  // A URL whose signature was touched is refused.
  json::Value tampered = g.body;
  std::string url = tampered["url"];
  auto sig = url.find("X-Amz-Signature=");
  ASSERT_NE(sig, std::string::npos);
  // 16 is the length of "X-Amz-Signature=", so this is the signature's first digit. Swapping 0 for
  // 1, and anything else for 0, is certain to change it.
  char& c = url[sig + 16];
  c = c == '0' ? '1' : '0';
  tampered["url"] = url;
  EXPECT_EQ(sendToBucket(tampered, data).status, 403);
  // A length other than the granted one is refused.
  EXPECT_NE(sendToBucket(g.body, data + "x").status, 200);
  // Nothing arrived: the confirmation still finds no part.
  EXPECT_EQ(confirm(t, s, 1, data).status, 409);

  // A grant whose URL has expired: the session deadline two seconds away
  // gives a URL of at most one second.
  const auto soon = timeutil::formatRFC3339(timeutil::now() + std::chrono::seconds(3));
  ASSERT_TRUE(t.app().db()->exec("UPDATE files SET upload_expires_at = ? WHERE id = ?", soon, s.id));
  Answer shortGrant = grant(t, s, 1, data);
  ASSERT_EQ(shortGrant.status, 200) << shortGrant.raw.body;
  // A grant cannot outlive its session: with the deadline three seconds ahead, the usual limit of
  // 300 is cut to at most 3.
  EXPECT_LE(shortGrant.body["expiresIn"].get<int64_t>(), 3);
  // Waits 200 ms longer than the longest lifetime allowed above. The right bytes are then sent, so
  // the 403 can be put down to the expiry alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(sendToBucket(shortGrant.body, data).status, 403);
}

// A prepare that declares the report's checksum, then a part of other
// bytes sent straight to the bucket: the completion reads the object back,
// refuses it and publishes nothing; the declared bytes complete and are
// reused.
TEST(DirectTransfer, PartsInTheBucketAreHeldToTheDeclaredChecksum) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto d = newApp(gw);
  TestApp& t = *d->t;
  // Both texts are 12 bytes long, so the size checks pass for either and the content has to give
  // the wrong one away.
  const std::string real = "REAL REPORT!", evil = "EVIL PAYLOAD";
  const json::Value report{{"filename", "report.txt"},
                           {"size", real.size()},
                           {"mode", "multipart"},
                           {"sourceChecksum", test::sha256Text(real)}};
  // An ASSERT inside a lambda leaves the lambda and not the test, so after a failure here the test
  // carries on and later checks may fail as well.
  auto sendDirect = [&](const Session& s, const std::string& data) {
    // The grant announces the digests of the bytes really sent, so the bucket and the confirmation
    // have no reason to object. The mismatch with the declared file can show only at completion.
    Answer g = grant(t, s, 1, data);
    ASSERT_EQ(g.status, 200) << g.raw.body;
    ASSERT_EQ(sendToBucket(g.body, data).status, 200);
    ASSERT_EQ(confirm(t, s, 1, data).status, 200);
  };
  // Sends the same declaration as the first prepare, so whether an earlier upload is reused
  // depends on what has been published by then.
  auto prepareAgain = [&] {
    json::Value body = report;
    body["storage"] = "bucket";
    Answer a = test::prepare(t, body, test::ownerKey);
    EXPECT_EQ(a.status, 200) << a.raw.body;
    return a;
  };

  const Session s = open(t, report);
  sendDirect(s, evil);
  // No checksum is given with the completion, so the one declared at prepare is what the stored
  // object is held to.
  Answer refused = test::complete(t, {{"id", s.id}}, test::ownerKey);
  EXPECT_EQ(refused.status, 422) << refused.raw.body;
  EXPECT_EQ(refused.body.value("code", ""), "CHECKSUM_MISMATCH") << refused.raw.body;
  EXPECT_EQ(test::queryText(t, "SELECT status FROM files WHERE id = ?", s.id), "preparing");
  test::HttpResponse download = test::httpGet(t.url("/d/" + s.id + "?download=1"));
  EXPECT_NE(download.status, 200);
  EXPECT_EQ(download.body.find(evil), std::string::npos);

  Answer again = prepareAgain();
  // The refused session must not be offered as a finished file for this checksum; the client gets
  // a new upload with another id.
  EXPECT_FALSE(again.body.contains("reused")) << again.raw.body;
  const Session fresh{again.body.value("id", ""), again.body.value("uploadToken", "")};
  ASSERT_NE(fresh.id, s.id);
  sendDirect(fresh, real);
  Answer done = test::complete(t, {{"id", fresh.id}}, test::ownerKey);
  ASSERT_EQ(done.status, 200) << done.raw.body;
  EXPECT_EQ(done.body["checksum"], test::sha256Text(real));
  EXPECT_EQ(test::httpGet(t.url("/d/" + fresh.id + "?download=1")).body, real);
  Answer reused = prepareAgain();
  EXPECT_EQ(reused.body["reused"], true) << reused.raw.body;
  EXPECT_EQ(reused.body["id"], fresh.id);
}

// Runs a table of calls that must each be refused with a given status, code and message, then uses
// one session to show what the owning key, a differing checksum and a new grant do.
TEST(DirectTransfer, Refusals) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  auto d = newApp(gw);
  TestApp& t = *d->t;
  const std::string data = test::patternBytes(2048, 9);
  const std::string good = json::dump(json::Value{{"checksum", test::sha256Text(data)}, {"md5", md5Base64(data)}});

  // Fields with a default may be left as `{}` or "" in a row. The status has none, so each case
  // has to give its own.
  struct Case {
    std::string name;
    json::Value prepare;                     // the session's prepare body
    std::function<void(Session&)> setup;     // changes before the call
    std::string part = "1";
    std::string body;                        // empty: `good`
    bool confirm = false;
    std::function<Headers(const Session&)> headers;  // empty: the upload token
    long status;
    std::string code;
    std::string message;  // prefix of the error text
  };
  const json::Value multipart{{"size", data.size()}, {"mode", "multipart"}};
  // Makes a setup step from a statement with one placeholder, which is bound to the session's id.
  // The statement is captured by value because the returned function outlives this call.
  auto sql = [&](std::string stmt) {
    return [&t, stmt](Session& s) { ASSERT_TRUE(t.app().db()->exec(stmt, s.id)); };
  };
  // Each case changes one thing about an otherwise good call. The 2048 bytes fit in a single part,
  // so part "2" is already beyond the plan. Two cases send a checksum but a missing or short MD5,
  // and the SHA-1 case pairs a valid MD5 with the wrong kind of checksum. Confirmations are mixed
  // in to show that both routes share the checks on the part number and on an upload being
  // assembled.
  const std::vector<Case> cases = {
      {"part zero", multipart, {}, "0", "", false, {}, 400, "INVALID_REQUEST", "Invalid multipart part number"},
      {"negative part", multipart, {}, "-1", "", false, {}, 400, "INVALID_REQUEST", "Invalid multipart part number"},
      {"part not a number", multipart, {}, "x", "", true, {}, 400, "INVALID_REQUEST",
       "Invalid multipart part number"},
      {"unknown upload", multipart, [](Session& s) { s.id = "nosuchfile"; }, "1", "", false, {}, 404, "NOT_FOUND",
       "Upload task not found"},
      {"no token", multipart, {}, "1", "", false, [](const Session&) { return Headers{}; }, 403, "FORBIDDEN",
       "Upload-Token or owning API key required"},
      {"wrong token", multipart, {}, "1", "", false,
       [](const Session&) { return Headers{{"Upload-Token", "not-the-token"}}; }, 403, "FORBIDDEN",
       "Upload-Token or owning API key required"},
      {"another key", multipart, {}, "1", "", false,
       [](const Session&) { return Headers{{"X-API-Key", test::otherKey}}; }, 403, "FORBIDDEN",
       "Upload-Token or owning API key required"},
      {"unknown key", multipart, {}, "1", "", false,
       [](const Session&) { return Headers{{"X-API-Key", "no-such-key"}}; }, 403, "FORBIDDEN",
       "Upload-Token or owning API key required"},
      {"cancelled", multipart, sql("UPDATE files SET status = 'cancelled' WHERE id = ?"), "1", "", false, {}, 410,
       "UPLOAD_GONE", "Upload session is cancelled or expired"},
      {"past its deadline", multipart, sql("UPDATE files SET upload_expires_at = '2001-01-01T00:00:00Z' WHERE id = ?"),
       "1", "", false, {}, 410, "UPLOAD_GONE", "Upload session is cancelled or expired"},
      {"local profile", {{"size", data.size()}, {"mode", "multipart"}, {"storage", "local"}}, {}, "1", "", false, {},
       409, "CONFLICT", "Direct upload is unavailable for this session"},
      {"single mode", {{"size", data.size()}, {"mode", "single"}}, {}, "1", "", false, {}, 409, "CONFLICT",
       "Direct upload is unavailable for this session"},
      {"live transfer", multipart,
       sql("INSERT INTO live_uploads (file_id, checksum, part_size) VALUES (?, 'sha256 x', 2048)"), "1", "", false,
       {}, 409, "CONFLICT", "Direct upload is unavailable for this session"},
      {"invalid JSON", multipart, {}, "1", "{", false, {}, 400, "INVALID_REQUEST", "Request body must be valid JSON"},
      {"checksum of the wrong type", multipart, {}, "1", R"({"checksum": 5})", false, {}, 400, "INVALID_REQUEST",
       "Request body must be valid JSON: "},
      {"no checksum", multipart, {}, "1", R"({"md5": "AAAAAAAAAAAAAAAAAAAAAA=="})", false, {}, 400,
       "INVALID_REQUEST", "A SHA-256 part checksum is required"},
      {"sha1 checksum", multipart, {}, "1",
       json::dump(json::Value{{"checksum", test::sha1Text(data)}, {"md5", md5Base64(data)}}), false, {}, 400,
       "INVALID_REQUEST", "A SHA-256 part checksum is required"},
      {"assembling", multipart,
       sql("INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES (?, 'e', x'00')"), "1", "", false,
       {}, 409, "CONFLICT", "Upload is already assembled or verifying"},
      {"confirming while assembling", multipart,
       sql("INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES (?, 'e', x'00')"), "1", "", true,
       {}, 409, "CONFLICT", "Upload is already assembled or verifying"},
      {"part beyond the plan", multipart, {}, "2", "", false, {}, 404, "NOT_FOUND", "Multipart part not found"},
      {"no md5", multipart, {}, "1", json::dump(json::Value{{"checksum", test::sha256Text(data)}}), false, {}, 400,
       "INVALID_REQUEST", "A Content-MD5 digest is required"},
      {"md5 of 15 bytes", multipart, {}, "1",
       json::dump(json::Value{{"checksum", test::sha256Text(data)},
                              {"md5", crypto::base64Std(std::string(15, 'a'))}}),
       false, {}, 400, "INVALID_REQUEST", "A Content-MD5 digest is required"},
      {"confirmation without a grant", multipart, {}, "1", "", true, {}, 409, "CONFLICT",
       "Part checksum differs from its grant"},
      {"plain http to a remote host", multipart, sql("UPDATE files SET storage_profile = 'insecure' WHERE id = ?"),
       "1", "", false, {}, 503, "UNAVAILABLE", "Cloud upload requires HTTPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = open(t, c.prepare);
    ASSERT_FALSE(s.id.empty());
    // Kept before the setup runs, because the "unknown upload" case replaces s.id and the row to
    // compare is still the real one's.
    const std::string realID = s.id;
    if (c.setup) c.setup(s);
    // Read after the setup, so that changes made by the setup itself do not count against the
    // refusal. A single session has no part row; both readings are then the default PartRow and
    // compare equal.
    const PartRow before = partRow(t, realID, 1, false);
    Headers h = c.headers ? c.headers(s) : Headers{{"Upload-Token", s.token}};
    Answer a = partCall(t, s.id, c.part, c.body.empty() ? good : c.body, c.confirm, h);
    EXPECT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_EQ(a.body["code"], c.code) << a.raw.body;
    EXPECT_TRUE(a.body.value("error", "").starts_with(c.message)) << a.raw.body;
    // Of the refusals in the table, the 503 alone invites the client to try again; the others
    // would give the same answer to the same request.
    EXPECT_EQ(a.body["retryable"], c.status == 503);
    const PartRow after = partRow(t, realID, 1, false);
    EXPECT_EQ(after.checksum, before.checksum) << "a refusal binds nothing";
    EXPECT_EQ(after.etag, before.etag);
  }

  // The owning API key stands in for the token.
  const Session owned = open(t, multipart);
  // No Upload-Token is sent. The granted URL in this answer is used further down to upload the
  // part.
  Answer byKey = partCall(t, owned.id, "1", good, false, {{"X-API-Key", test::ownerKey}});
  EXPECT_EQ(byKey.status, 200) << byKey.raw.body;

  // A confirmation with a checksum other than the one bound.
  Answer other = partCall(t, owned.id, "1", json::dump(json::Value{{"checksum", test::sha256Text("other")}}), true,
                          {{"Upload-Token", owned.token}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], "Part checksum differs from its grant");

  // A new grant with another checksum puts a confirmed part back.
  ASSERT_EQ(sendToBucket(byKey.body, data).status, 200);
  ASSERT_EQ(confirm(t, owned, 1, data).status, 200);
  const std::string changed = test::patternBytes(2048, 10);
  Answer regrant = grant(t, owned, 1, changed);
  ASSERT_EQ(regrant.status, 200) << regrant.raw.body;
  // A URL shows that this was a real grant and not the replay a confirmed part gets for its own
  // checksum.
  EXPECT_TRUE(regrant.body.contains("url"));
  const PartRow reset = partRow(t, owned.id, 1);
  // The row is still there, as a missing one would read -1. Size, ETag and completion time are
  // cleared while the new checksum is bound, so the part has to be confirmed again before it
  // counts.
  EXPECT_EQ(reset.size, 0);
  EXPECT_EQ(reset.etag, "");
  EXPECT_EQ(reset.completedAt, "");
  EXPECT_EQ(reset.checksum, test::sha256Text(changed));
  // The bucket still holds the old bytes of the planned size: the
  // confirmation records them; the whole-file digest of the completion is
  // what refuses bytes other than announced.
  EXPECT_EQ(confirm(t, owned, 1, changed).status, 200);
}

}  // namespace
}  // namespace lumbra
