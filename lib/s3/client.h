// A small S3 client on libcurl: the object and multipart requests that a
// blob store needs, signed with SigV4, plus presigned URLs for GET and
// UploadPart.
//
// A Client is fixed at construction and holds no mutable state, so one
// client may serve any number of threads at once; every request uses its
// own connection. Bodies are streamed both ways: PutObject and UploadPart
// pull exactly the announced number of bytes from a BodySource, and
// GetObject hands back an ObjectReader that pulls the response from the
// network as the caller reads it, through a bounded buffer (the transfer
// pauses while the caller is not reading). XML answers are small and read
// whole (capped).
//
// Every request watches the caller's context: when it ends, the request is
// abandoned and the context's error comes back (wrapped, identity kept).
// Service errors come back as "s3 <Operation> <bucket>/<key>: <status>
// <Code>: <Message>", with the identities errNoSuchKey and errNoSuchUpload
// for the two codes callers act on; transport failures carry libcurl's
// text. Nothing is retried.
//
// A request whose service stops answering ends too: when, while the
// request waits on the service, no byte moves either way for the stall
// timeout, it is dropped with errStalled. The clock stops while the body
// source is reading and while a streamed answer waits for its reader, so a
// slow sender or a slow reader on the caller's side never trips it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/s3/sigv4.h"

namespace lumbra::s3 {

// The object (or the bucket) is not there: NoSuchKey, or 404 on HEAD.
inline const Error errNoSuchKey = Error::sentinel("s3: no such key");
// The multipart upload is not (or no longer) known to the service.
inline const Error errNoSuchUpload = Error::sentinel("s3: no such upload");
// The body source gave fewer or more bytes than announced:
// "body length mismatch: expected %d, got %d" (more is reported as size + 1).
inline const Error errBodyLength = Error::sentinel("body length mismatch");
// The service sent and took nothing for the stall timeout:
// "s3 <Operation> <bucket>/<key>: the service sent and took nothing for <n> ms".
// A retry may well succeed.
inline const Error errStalled = Error::sentinel("s3: the service stalled");

// Where request bodies come from. read gives up to buf.size() bytes, 0 at
// the end, or the source's own error, which the request passes on as it is.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Bytes held in memory (small bodies and tests).
class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Config {
  // Base URL ("https://s3.example.com", "http://127.0.0.1:7480/base");
  // empty: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, then the AWS endpoint of
  // the region. Trailing "/" are dropped.
  std::string endpoint;
  // Empty: AWS_REGION, then AWS_DEFAULT_REGION.
  std::string region;
  // Bucket in the path instead of the host name.
  bool pathStyle = false;
  // Static credentials; when empty, AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY),
  // AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY) and AWS_SESSION_TOKEN, read
  // once when the client is made.
  Credentials credentials;
  // Extra CA bundle for TLS (tests); empty: the system's roots.
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10'000};
  // How long a request may wait on the service with no byte moving either
  // way (see errStalled); zero: for ever.
  std::chrono::milliseconds stallTimeout{60'000};
  // The clock of signatures (tests); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// What the service tells of an object.
struct ObjectInfo {
  int status = 0;
  int64_t contentLength = -1;  // -1: absent
  std::string contentRange;    // "bytes 0-9/1234" or empty
  std::string etag;            // as sent, quotes included
  std::string contentType;
  std::optional<std::chrono::system_clock::time_point> lastModified;
};

// The body of a GetObject, pulled from the network as it is read. Closing
// (or destroying) it before the end drops the connection.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual Result<size_t> read(std::span<char> buf) = 0;
  virtual void close() = 0;
  virtual const ObjectInfo& info() const = 0;
};

struct PutOptions {
  std::string contentType;     // empty: none
  std::string checksumSHA256;  // base64 digest sent as x-amz-checksum-sha256; empty: none
  std::string contentMD5;      // base64 digest sent as Content-MD5; empty: none
};

struct PartInfo {
  int number = 0;
  std::string etag;  // as sent, quotes included
  int64_t size = 0;
  std::string lastModified;
};

struct ListPartsResult {
  std::vector<PartInfo> parts;
  bool isTruncated = false;
  int nextPartNumberMarker = 0;
};

struct CompletedPart {
  int number = 0;
  std::string etag;  // sent as given (callers quote it)
};

struct CompleteResult {
  std::string etag;  // as sent; some services leave it empty
  std::string location;
};

class Client {
 public:
  // Fills what the configuration leaves empty from the environment; fails
  // only on an endpoint that is not an http or https URL or a missing
  // region. Sends nothing.
  static Result<std::shared_ptr<Client>> make(Config cfg);

  const Config& config() const { return cfg_; }

  Result<std::string> putObject(const http::Context& ctx, const std::string& bucket, const std::string& key,
                                BodySource& body, int64_t size, const PutOptions& opts = {}) const;
  Result<ObjectInfo> headObject(const http::Context& ctx, const std::string& bucket, const std::string& key) const;
  // range: the Range header value ("bytes=0-9"), empty for the whole
  // object. The context must outlive the reader: reads watch it too.
  Result<std::unique_ptr<ObjectReader>> getObject(const http::Context& ctx, const std::string& bucket,
                                                  const std::string& key, const std::string& range = "") const;
  Result<void> deleteObject(const http::Context& ctx, const std::string& bucket, const std::string& key) const;
  // Creates the bucket (in the client's region as the service sees fit).
  Result<void> createBucket(const http::Context& ctx, const std::string& bucket) const;

  Result<std::string> createMultipartUpload(const http::Context& ctx, const std::string& bucket,
                                            const std::string& key, const std::string& contentType = "") const;
  // Gives the part's ETag as sent.
  Result<std::string> uploadPart(const http::Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& uploadID, int partNumber, BodySource& body, int64_t size,
                                 const PutOptions& opts = {}) const;
  // Copies an object (or the byte range "bytes=a-b" of it) into a part.
  Result<std::string> uploadPartCopy(const http::Context& ctx, const std::string& bucket, const std::string& key,
                                     const std::string& uploadID, int partNumber, const std::string& sourceBucket,
                                     const std::string& sourceKey, const std::string& sourceRange = "") const;
  Result<CompleteResult> completeMultipartUpload(const http::Context& ctx, const std::string& bucket,
                                                 const std::string& key, const std::string& uploadID,
                                                 const std::vector<CompletedPart>& parts) const;
  Result<void> abortMultipartUpload(const http::Context& ctx, const std::string& bucket, const std::string& key,
                                    const std::string& uploadID) const;
  // One page: parts after partNumberMarker, at most maxParts (0: the
  // service's default).
  Result<ListPartsResult> listParts(const http::Context& ctx, const std::string& bucket, const std::string& key,
                                    const std::string& uploadID, int partNumberMarker = 0, int maxParts = 0) const;
  // Every part, following the pages (of pageSize parts; 0: the
  // service's default).
  Result<std::vector<PartInfo>> listAllParts(const http::Context& ctx, const std::string& bucket,
                                             const std::string& key, const std::string& uploadID,
                                             int pageSize = 0) const;

  // A presigned GetObject URL; a non-empty disposition is signed in as
  // response-content-disposition. Sends nothing.
  Result<std::string> presignGetObject(const std::string& bucket, const std::string& key,
                                       std::chrono::seconds expires, const std::string& contentDisposition = "") const;
  // A presigned UploadPart URL bound to the body's length and MD5: the
  // sender must send exactly these Content-Length and Content-MD5 headers.
  Result<std::string> presignUploadPart(const std::string& bucket, const std::string& key,
                                        const std::string& uploadID, int partNumber, int64_t contentLength,
                                        const std::string& contentMD5, std::chrono::seconds expires) const;

  // Where a request for the object goes: the scheme and authority, and the
  // raw (unencoded) path. Exposed for tests of the addressing.
  struct Target {
    std::string scheme;     // "http" or "https"
    std::string authority;  // host[:port] as the Host header carries it
    std::string path;       // raw path: base path, bucket (path style) and key
  };
  Target target(const std::string& bucket, const std::string& key) const;

  explicit Client(Config cfg);

 private:
  Result<Credentials> credentials() const;
  std::chrono::system_clock::time_point now() const;

  Config cfg_;
  std::string scheme_, authority_, basePath_;
};

}  // namespace lumbra::s3
