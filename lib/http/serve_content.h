// The standard answer for seekable content: what a static file server
// sends for a file of known size and modification time.
//
// serveContent honours the conditional headers on the modification time
// (If-Unmodified-Since, If-Modified-Since; If-Match and If-None-Match only
// with "*", as the content has no entity tag), If-Range with a date, and
// byte ranges (requestedRanges, several of them): one satisfiable range answers 206 with Content-Range, several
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
#include <optional>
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

// The one reading of a request's byte ranges, for every road that serves
// stored bytes: the Range header against the content's size, under its
// If-Range condition, by the rule of the road.
//
// A Range header that is not a byte-range list, and one whose ranges all
// lie past the content.
inline const Error errInvalidRange = Error::sentinel("invalid range");
inline const Error errRangeNotSatisfiable = Error::sentinel("invalid range: failed to overlap");

// What a road takes of a Range header, and the validators it holds an
// If-Range to.
struct RangeRule {
  // Whether a list of ranges is taken (answered as multipart/byteranges);
  // else a header with a "," in it is invalid.
  bool several = false;
  // The content's entity tag as its ETag header sends it, quotes and all
  // (empty: none), and its modification time (unset: none).
  std::string_view etag;
  timeutil::Instant modtime{};
};

// Parses a "bytes=" range list against size: "bytes=" in exactly that
// case, then ranges separated by "," (only one unless several), white space
// allowed around each: first-last, first- (to the end) or -n (the last n
// bytes), each number decimal digits after an optional "+". A last byte
// past the end is cut to it; a range that starts at or past the end, and a
// suffix of 0, are dropped. errInvalidRange for any other form,
// errRangeNotSatisfiable when every range was dropped (on empty content,
// every range is). An empty header gives no ranges.
Result<std::vector<ContentRange>> parseRanges(std::string_view header, int64_t size, bool several = true);

// Whether an If-Range condition lets the Range header count: no condition
// (nullopt) does; a given one only when it is byte for byte the rule's
// entity tag, or an HTTP date equal to its modification time to the
// second. A weak or another tag, or any other text, does not.
bool ifRangeHolds(std::optional<std::string_view> ifRange, const RangeRule& rule);

// The ranges a request asks for by the road's rule: none (the whole
// content) for an empty Range header or an If-Range that does not hold,
// else parseRanges.
Result<std::vector<ContentRange>> requestedRanges(std::string_view range, std::optional<std::string_view> ifRange,
                                                  int64_t size, const RangeRule& rule);

}  // namespace lumbra::http
