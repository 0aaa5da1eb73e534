// The request side of HTTP/1.x, from bytes: the request line and header
// section of one request, checked as the server checks them before a
// handler sees them, and the framing of a chunked body after it.
//
// Pure: bytes in, a parsed request or the status that refuses it out. It
// reads no socket and keeps no clock; the caller keeps the bytes it has not
// consumed and offers them again with whatever came after them. A header
// section is taken once it is complete; blank lines before a request line
// are skipped (some clients send one after a body).
//
// Refusals: parseHeader() gives 431 for a header section past the limit
// (or one field past 64 KiB) and 400 for a malformed one (a version other
// than 1.0 and 1.1 among them); describe() gives 400 for a second Host
// field, a target in no known form, a malformed escape in the path or a
// Content-Length past 2^63-1, 501 for any transfer coding but plain
// chunked, and 417 for an Expect other than 100-continue.
//
// One parser reads one request at a time: start() before each, release()
// when done (a connection between requests holds none). The parsing itself
// is in the unit, not here: it is the only one that includes Beast.
//
// Threads: one parser belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "lib/http/http.h"

namespace lumbra::http {

class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // A fresh parse for the next request, its header section bounded by
  // maxHeaderBytes; the one allocation a request's parse costs.
  void start(size_t maxHeaderBytes);
  // Gives the parse's memory back.
  void release();
  bool started() const { return impl_ != nullptr; }

  enum class Outcome { Ok, Reject, NeedMore };
  struct HeaderStep {
    Outcome outcome = Outcome::NeedMore;
    size_t used = 0;  // bytes consumed, skipped blank lines among them
    int status = 0;   // Reject: 431 or 400
  };
  // Parses what `bytes` holds of the header section. Ok: it is complete
  // (what follows `used` is the body or the next request).
  HeaderStep parseHeader(std::string_view bytes);

  // How the request's body is framed.
  enum class Framing { None, Length, Chunked };
  struct Head {
    Framing framing = Framing::None;
    uint64_t length = 0;          // Framing::Length
    bool http11 = true;           // HTTP/1.1 (else 1.0)
    bool keepAlive = true;        // the request allows another one after it
    bool expectContinue = false;  // the client waits for "100 Continue" before its body
  };
  struct Refusal {
    int status = 400;
    std::string_view detail;  // after the status text in the answer's body; may be empty
  };
  // After parseHeader() said Ok: fills req's method, target, proto,
  // header, host, rawPath, rawQuery, path and contentLength, and tells the
  // framing; or the refusal.
  std::expected<Head, Refusal> describe(Request& req);

  enum class BodyOutcome {
    Done,             // the body (and its trailer) ended
    Full,             // `out` is full
    Progress,         // some bytes were taken; offer the rest again
    NeedMore,         // more bytes are needed
    Malformed,        // bad chunk framing
    TrailerTooLarge,  // a trailer field past 64 KiB
  };
  struct BodyStep {
    BodyOutcome outcome = BodyOutcome::NeedMore;
    size_t used = 0;     // bytes of `bytes` consumed
    size_t written = 0;  // body bytes put into `out`, also when it failed
  };
  // After describe() said Framing::Chunked: decodes the body from `bytes`
  // into `out`.
  BodyStep parseChunked(std::string_view bytes, std::span<char> out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumbra::http
