#include "lib/s3/sigv4.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/s3/client.h"

namespace lumbra::s3 {
namespace {

// The published example of the S3 SigV4 documentation: this key pair,
// bucket "examplebucket" in us-east-1, signed at 2013-05-24 00:00:00 UTC.
const Credentials exampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const auto exampleTime = std::chrono::system_clock::from_time_t(1369353600);

TEST(SigV4, UriEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    bool encodeSlash;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"a b", true, "a%20b"},
      {"a+b", true, "a%2Bb"},  // never a space
      {"a/b", true, "a%2Fb"},
      {"a/b", false, "a/b"},
      {"test$file.text", false, "test%24file.text"},
      {"*'()!", true, "%2A%27%28%29%21"},
      {"=&?#%", true, "%3D%26%3F%23%25"},
      {"\xc3\xa9", true, "%C3%A9"},
      {std::string("\0\x7f", 2), true, "%00%7F"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(uriEncode(c.in, c.encodeSlash), c.want);
  }
}

TEST(SigV4, DatesAndSigningKey) {
  EXPECT_EQ(amzDate(exampleTime), "20130524T000000Z");
  EXPECT_EQ(dateStamp(exampleTime), "20130524");
  EXPECT_EQ(credentialScope(exampleTime, "us-east-1", "s3"), "20130524/us-east-1/s3/aws4_request");
  // The derived key of the general SigV4 documentation's example (IAM,
  // 2015-08-30).
  EXPECT_EQ(crypto::hexLower(signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

Canonical exampleGet() {
  Canonical c;
  c.method = "GET";
  c.path = "/test.txt";
  c.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", std::string(emptyPayloadHash)},
               {"x-amz-date", "20130524T000000Z"}};
  c.payloadHash = std::string(emptyPayloadHash);
  return c;
}

TEST(SigV4, PublishedGetObjectExample) {
  Signature s = sign(exampleGet(), exampleKey, "us-east-1", "s3", exampleTime);
  EXPECT_EQ(s.canonicalRequest,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PublishedPutObjectExample) {
  Canonical c;
  c.method = "PUT";
  c.path = "/test$file.text";
  std::string payload = crypto::sha256Hex("Welcome to Amazon S3.");
  ASSERT_EQ(payload, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  c.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
               {"x-amz-date", "20130524T000000Z"},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
               {"x-amz-content-sha256", payload}};
  c.payloadHash = payload;
  Signature s = sign(c, exampleKey, "us-east-1", "s3", exampleTime);
  EXPECT_EQ(s.canonicalRequest,
            "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
            "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
            "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
            "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(s.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4, PublishedBucketExamplesWithQueries) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> query;
    std::string wantQuery;
    std::string wantSignature;
  };
  const std::vector<Case> cases = {
      {"lifecycle (a parameter without value)", {{"lifecycle", ""}}, "lifecycle=",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects (parameters sorted)", {{"prefix", "J"}, {"max-keys", "2"}}, "max-keys=2&prefix=J",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Canonical c;
    c.method = "GET";
    c.path = "/";
    c.query = k.query;
    c.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-content-sha256", std::string(emptyPayloadHash)}};
    c.payloadHash = std::string(emptyPayloadHash);
    Signature s = sign(c, exampleKey, "us-east-1", "s3", exampleTime);
    EXPECT_EQ(canonicalQuery(k.query), k.wantQuery);
    EXPECT_EQ(s.signature, k.wantSignature);
  }
}

TEST(SigV4, PublishedPresignedUrlExample) {
  Canonical c;
  c.method = "GET";
  c.path = "/test.txt";
  c.headers = {{"host", "examplebucket.s3.amazonaws.com"}};
  std::string q = presignQuery(c, exampleKey, "us-east-1", "s3", exampleTime, std::chrono::seconds(86400));
  EXPECT_EQ(q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, HeaderValuesAreTrimmedAndRepeatedNamesJoined) {
  Canonical c;
  c.method = "GET";
  c.path = "/a b/c+d";
  c.query = {{"b", "2 3"}, {"a", "x/y"}, {"a", "+"}};
  c.headers = {{"Host", "h"}, {"X-Amz-Meta-A", "  one   two  "}, {"x-amz-meta-a", "three"}};
  c.payloadHash = "p";
  EXPECT_EQ(canonicalRequest(c),
            "GET\n/a%20b/c%2Bd\na=%2B&a=x%2Fy&b=2%203\nhost:h\nx-amz-meta-a:one two,three\n\nhost;x-amz-meta-a\np");
}

TEST(SigV4, SessionTokensAreSignedIntoPresignedUrls) {
  Credentials withToken = exampleKey;
  withToken.sessionToken = "tok/en+";
  Canonical c;
  c.method = "GET";
  c.path = "/k";
  c.headers = {{"host", "h"}};
  std::string q = presignQuery(c, withToken, "us-east-1", "s3", exampleTime, std::chrono::seconds(60));
  EXPECT_NE(q.find("&X-Amz-Security-Token=tok%2Fen%2B&X-Amz-SignedHeaders=host&X-Amz-Signature="),
            std::string::npos)
      << q;
  std::string without = presignQuery(c, exampleKey, "us-east-1", "s3", exampleTime, std::chrono::seconds(60));
  EXPECT_NE(q.substr(q.find("X-Amz-Signature=")), without.substr(without.find("X-Amz-Signature=")));
}

TEST(S3Client, PresignedGetCarriesTheDispositionAndTheAddressing) {
  struct Case {
    std::string name;
    std::string endpoint;
    bool pathStyle;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"virtual host on AWS", "", false, "https://examplebucket.s3.us-east-1.amazonaws.com/test.txt?"},
      {"path style on a gateway", "http://127.0.0.1:7480/", true, "http://127.0.0.1:7480/examplebucket/test.txt?"},
      {"virtual host with a base path", "https://s3.example.com/base//", false,
       "https://examplebucket.s3.example.com/base/test.txt?"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config cfg;
    cfg.endpoint = k.endpoint;
    cfg.region = "us-east-1";
    cfg.pathStyle = k.pathStyle;
    cfg.credentials = exampleKey;
    cfg.clock = [] { return exampleTime; };
    auto client = Client::make(cfg);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto url = (*client)->presignGetObject("examplebucket", "test.txt", std::chrono::seconds(300),
                                           "attachment; filename=\"a b+c.txt\"");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_TRUE(url->starts_with(k.wantPrefix)) << *url;
    EXPECT_NE(url->find("&response-content-disposition=attachment%3B%20filename%3D%22a%20b%2Bc.txt%22"),
              std::string::npos)
        << *url;
    EXPECT_NE(url->find("X-Amz-Expires=300&"), std::string::npos);
  }
}

TEST(S3Client, PresignedUploadPartSignsLengthAndMD5) {
  Config cfg;
  cfg.endpoint = "http://127.0.0.1:7480";
  cfg.region = "us-east-1";
  cfg.pathStyle = true;
  cfg.credentials = exampleKey;
  cfg.clock = [] { return exampleTime; };
  auto client = Client::make(cfg);
  ASSERT_TRUE(client.has_value());
  auto url = (*client)->presignUploadPart("b", "objects/x", "up/1", 3, 5, "XUFAKrxLKna5cZ2REBfFkg==",
                                          std::chrono::seconds(120));
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:7480/b/objects/x?X-Amz-Algorithm=")) << *url;
  EXPECT_NE(url->find("&X-Amz-SignedHeaders=content-length%3Bcontent-md5%3Bhost&"), std::string::npos) << *url;
  EXPECT_NE(url->find("&partNumber=3&uploadId=up%2F1&"), std::string::npos) << *url;
}

TEST(S3Client, ConfigurationFromTheEnvironmentAndItsFaults) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string want;  // error text; empty: success
  };
  const std::vector<Case> cases = {
      {"plain http", "http://localhost:9000", ""},
      {"no scheme", "localhost:9000", "s3: invalid endpoint \"localhost:9000\""},
      {"ftp", "ftp://x", "s3: invalid endpoint \"ftp://x\""},
      {"user info", "https://u:p@x", "s3: invalid endpoint \"https://u:p@x\""},
      {"query", "https://x/?a", "s3: invalid endpoint \"https://x/?a\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config cfg;
    cfg.endpoint = k.endpoint;
    cfg.region = "r";
    auto c = Client::make(cfg);
    if (k.want.empty()) {
      EXPECT_TRUE(c.has_value());
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().message(), k.want);
    }
  }

  ::setenv("AWS_ACCESS_KEY_ID", "envkey", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  ::setenv("AWS_SESSION_TOKEN", "envtoken", 1);
  ::setenv("AWS_REGION", "eu-west-3", 1);
  auto c = Client::make(Config{});
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  ::unsetenv("AWS_REGION");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ((*c)->config().region, "eu-west-3");
  EXPECT_EQ((*c)->config().endpoint, "https://s3.eu-west-3.amazonaws.com");
  EXPECT_EQ((*c)->config().credentials.accessKeyID, "envkey");
  EXPECT_EQ((*c)->config().credentials.secretAccessKey, "envsecret");
  EXPECT_EQ((*c)->config().credentials.sessionToken, "envtoken");

  Config none;
  none.region = "r";
  auto anon = Client::make(none);
  ASSERT_TRUE(anon.has_value());
  auto url = (*anon)->presignGetObject("b", "k", std::chrono::seconds(1));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(), "s3: no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  EXPECT_FALSE(Client::make(Config{}).has_value());
}

}  // namespace
}  // namespace lumbra::s3
