// The standard answer for seekable content: what a static file server
// sends for a file of known size and modification time.
//
// serveContent honours the conditional headers on the modification time
// (If-Unmodified-Since, If-Modified-Since; If-Match and If-None-Match only
// with "*", as the content has no entity tag), If-Range with a date, and
// byte ranges: one satisfiable range answers 206 with Content-Range, several
// answer 206 as multipart/byteranges, none satisfiable answers 416 with
// "Content-Range: bytes */size". Ranges that together ask for more bytes
// than the content holds are ignored (the whole content is sent). It sets
// Accept-Ranges, Last-Modified (when the time is set) and Content-Length;
// the caller sets Content-Type (else "application/octet-stream") and any
// other header before calling. HEAD answers carry the header only.
//
// Threads: one call per request; readAt is called on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"

namespace lumbra::http {

// Reads up to buf.size() bytes at offset; fewer only at the end of the
// content.
using ReadAt = std::function<Result<size_t>(int64_t offset, std::span<char> buf)>;

// An unset time (the epoch) sends no Last-Modified and skips the date
// conditions.
void serveContent(ResponseWriter& w, const Request& r, timeutil::Instant modtime, int64_t size, const ReadAt& readAt);

// One range of a "Range" header resolved against a size.
struct ContentRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses a "bytes=" range list against size. Ranges that start at or past
// the end are dropped; the error "invalid range" for a malformed header,
// "invalid range: failed to overlap" when every range was dropped. An
// empty header gives no ranges.
Result<std::vector<ContentRange>> parseRanges(std::string_view header, int64_t size);

}  // namespace lumbra::http
