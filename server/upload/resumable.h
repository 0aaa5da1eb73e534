// The shared steps of every handler that touches an open upload session (a
// files row with status "preparing"): its deadline and writability, the
// per-upload locks, the Upload-Checksum header, the spooling and checking
// of a request body, the answers to body errors, the staging path of a
// sequential upload and the "Upload-" response headers.
//
// Handlers call them in one order: the session step (Uploads::enterSession:
// locks, the row, the gate), activeUpload, setUploadHeaders, then their own
// work; a handler with a body leaves its locks while it receives the body
// and re-enters (Uploads::reenterSession) to check again. The operations that
// take the response writer answer the client themselves when they refuse;
// the caller then returns at once without writing.
//
// Everything here is safe to call from any request thread. A SpooledBody
// belongs to the request that made it; it removes its file when it goes
// away, so no spool file outlives its request on any path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/crypto/crypto.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/storage/storage.h"

namespace lumbra {

namespace http {
class ResponseWriter;
class Request;
}  // namespace http

// The {part} of a part route: 1 to max. Empty: 400 answered.
[[nodiscard]] std::optional<int64_t> partNumberParam(http::ResponseWriter& w, http::Request& r, int64_t max);

// The refusals of uploadWriter: the writes of a session, and its completion.
inline constexpr std::string_view uploadWriteRefusal =
    "Upload-Token or the owning API key is required to write to this upload";
inline constexpr std::string_view uploadCompleteRefusal =
    "Upload-Token or the owning API key is required to complete this upload";

// The bytes do not match the digest the client announced.
inline const Error errChecksumMismatch = Error::sentinel("checksum mismatch");
// The session took no more bytes while its body was arriving: it was
// cancelled, completed or expired meanwhile (sessionBody).
inline const Error errUploadGone = Error::sentinel("the upload session takes no more bytes");
// An Upload-Checksum (or announced checksum) that is not one of the
// accepted forms.
inline const Error errInvalidChecksum = Error::sentinel(
    "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest");

// The body-too-large error: a body with more bytes than the limit allows.
// It shares the identity of http::errBodyTooLarge, so a body cut off by a
// handler's own request-body limit and one refused by checkedBody are
// recognised alike (is(err, http::errBodyTooLarge)); the text names the
// limit.
Error bodyTooLarge(int64_t limit);

// The mode of a files row: upload_mode when set; otherwise "multipart"
// when a provider upload id exists, else "single".
std::string uploadMode(const fileRecord& f);

// A parsed Upload-Checksum: the hasher of the named algorithm and the
// digest the client announced. Both empty when no checksum was given.
struct UploadChecksum {
  std::unique_ptr<crypto::StreamHash> hasher;
  std::string digest;  // raw bytes, exactly hasher->size() long
  bool given() const { return hasher != nullptr; }
};

// "sha256 <base64>" or "sha1 <base64>": exactly two white-space separated
// words, the algorithm in lower case, the digest in padded standard base64
// of exactly the digest's size. Empty text: no checksum, no error. Every
// other text: errInvalidChecksum.
Result<UploadChecksum> parseUploadChecksum(std::string_view text);

// The one text form of a whole-file SHA-256 checksum: "sha256 " + the
// standard base64 of the digest. Empty input gives "". A "sha1" checksum,
// or anything parseUploadChecksum refuses, is errInvalidChecksum.
Result<std::string> canonicalWholeChecksum(std::string_view text);

// "sha256 " + standard base64 of a 32-byte digest.
std::string sha256ChecksumText(std::string_view digest);

// A request body spooled to a private file under tmp/upload-bodies. It is
// itself a BlobReader over the file from its current position (the start,
// as checkedBody hands it over), so a blob store can read it as a source of
// known length. The file is closed and deleted when the object is
// destroyed or given to discardBody, whichever comes first.
class SpooledBody : public BlobReader {
 public:
  SpooledBody() = default;
  SpooledBody(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SpooledBody() override;
  SpooledBody(SpooledBody&& o) noexcept;
  SpooledBody& operator=(SpooledBody&& o) noexcept;
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  Result<size_t> read(std::span<char> buf) override;
  const SpoolFile* spoolFile() const override { return known_ && !consumed_ ? &*known_ : nullptr; }
  // Records the size and SHA-256 of the finished file.
  void setKnown(int64_t size, std::string sha256) { known_ = SpoolFile{path_, size, std::move(sha256)}; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool open() const { return fd_ >= 0; }

 private:
  friend void discardBody(SpooledBody& body);
  int fd_ = -1;
  std::string path_;
  std::optional<SpoolFile> known_;
  bool consumed_ = false;
};

// Closes the spool file and deletes it; errors are ignored. Safe to call
// more than once.
void discardBody(SpooledBody& body);

// What checkedBody gives back on success.
struct CheckedBody {
  SpooledBody file;      // positioned at its start
  int64_t size = 0;      // bytes read
  std::string checksum;  // "sha256 <base64>" of the bytes, whatever the client named
  std::string sha256;    // the raw digest of that checksum
  std::string sha1;      // the raw SHA-1 of the bytes, when it was asked for; else empty
};

// Holds the bytes of a checked body to a client's checksum text (the
// Upload-Checksum forms): none given passes; errInvalidChecksum for another
// form, errChecksumMismatch for other bytes (or a SHA-1 the body was not
// hashed with).
Result<void> matchChecksum(const CheckedBody& body, std::string_view checksum);

// What receiveBody gives back: the bytes that arrived, positioned at their
// start, and whether the body broke off before its end.
struct ReceivedBody {
  SpooledBody file;
  int64_t size = 0;
  bool brokenOff = false;
};

// The answer to a failure of receiving a body (checkedBody, receiveBody)
// or of a checksum step: errChecksumMismatch 422, errInvalidChecksum 400,
// body too large 413, errBlobSizeMismatch 409, errUploadGone the 410
// "UPLOAD_GONE" of an ended session, a full disk (or a reserve
// reached) the retryable 507 of storageFullRefusal, no place among the
// body waits the 503 of bodyWaitRefusal, anything else 503.
Refusal bodyFailureRefusal(const Error& err);
// Writes the bodyFailureRefusal.
void answerBodyFailure(http::ResponseWriter& w, const Error& err);

// Whether token is the upload token whose hash the upload stored; every
// byte of the hash is compared, whatever the earlier ones gave.
bool uploadTokenMatches(std::string_view token, const std::optional<std::string>& storedHash);

}  // namespace lumbra
