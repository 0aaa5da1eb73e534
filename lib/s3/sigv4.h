// AWS Signature Version 4 for S3: the canonical request, the string to
// sign, the derived signing key, the Authorization header of an ordinary
// request and the query string of a presigned URL.
//
// Everything here is pure computation on its arguments (the time is
// passed in), so it can be checked against published example vectors and
// used from any thread. Paths and query values are given raw (not
// percent-encoded); the signer encodes them with its own encoder, which
// follows the S3 rules exactly: only A-Z a-z 0-9 - _ . ~ stay as they are,
// every other byte becomes %XX with upper-case hex, a space is %20 and a
// "+" is %2B (form decoders that read "+" as a space must never come near
// a signed URL), and "/" is kept in paths but encoded in query values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::s3 {

struct Credentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  // optional; sent as X-Amz-Security-Token

  bool empty() const { return accessKeyID.empty() && secretAccessKey.empty(); }
};

// The payload hash of requests whose body is not hashed.
inline constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of nothing: the payload hash of requests without a body.
inline constexpr std::string_view emptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encoding of SigV4. encodeSlash false keeps "/" (object paths).
std::string uriEncode(std::string_view s, bool encodeSlash);

// "20130524T000000Z" and "20130524".
std::string amzDate(std::chrono::system_clock::time_point t);
std::string dateStamp(std::chrono::system_clock::time_point t);

// One request as the signer sees it.
struct Canonical {
  std::string method;                                       // "GET"
  std::string path;                                         // raw path, e.g. "/bucket/a b+c"
  std::vector<std::pair<std::string, std::string>> query;   // raw names and values, any order
  std::vector<std::pair<std::string, std::string>> headers; // the headers to sign; must hold "host"
  std::string payloadHash;                                  // hex SHA-256 or unsignedPayload
};

// The canonical request text (method, encoded path, sorted query, sorted
// lower-case headers with trimmed values, signed header list, payload hash).
std::string canonicalRequest(const Canonical& req);
// "host;range;x-amz-date": the lower-case names, sorted, without repeats.
std::string signedHeaders(const Canonical& req);
// "20130524/us-east-1/s3/aws4_request"
std::string credentialScope(std::chrono::system_clock::time_point t, std::string_view region,
                            std::string_view service);
std::string stringToSign(std::chrono::system_clock::time_point t, std::string_view scope,
                         std::string_view canonical);
// The raw 32-byte key derived from the secret for one day, region and service.
std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header value
};

// Signs a request for the Authorization header. The caller must already
// have put x-amz-date (amzDate(t)), x-amz-content-sha256 and, with a
// session token, x-amz-security-token among the headers it sends and signs.
Signature sign(const Canonical& req, const Credentials& creds, std::string_view region, std::string_view service,
               std::chrono::system_clock::time_point t);

// Presigns a request: adds the X-Amz-* parameters (algorithm, credential,
// date, expiry in seconds, the session token when there is one, the signed
// header list) to req.query, signs with the unsigned payload hash, and
// gives the whole encoded query string with X-Amz-Signature last. The
// request's own parameters (response-content-disposition, uploadId, ...)
// must already be in req.query.
std::string presignQuery(Canonical req, const Credentials& creds, std::string_view region, std::string_view service,
                         std::chrono::system_clock::time_point t, std::chrono::seconds expires);

// The encoded query string of the pairs, sorted as SigV4 wants them.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> query);

}  // namespace lumbra::s3
