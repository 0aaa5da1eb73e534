/*
 * Answers a request for content of known size read through a callback, and turns a Range header
 * into byte spans that other code can also ask for through requestedRanges. serveContent settles
 * the preconditions first, then the ranges, and ends in 412, 304, 416, 200 or 206. Each span is a
 * start and a length already cut to the content's size, so the copying code checks no bounds.
 * Header fields must all be set before writeHeader, so a multipart body is measured in full before
 * its first byte goes out.
 */
#include "lib/http/serve_content.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "lib/crypto/crypto.h"

namespace lumbra::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits after an optional "+", within 64 bits.
std::optional<int64_t> rangeNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, so v never overflows: at v = 922337203685477580 a digit 7 still
    // fits and gives INT64_MAX, while 8 is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One range of the list against size; empty when it is dropped (it starts
// past the end, or is a suffix of nothing).
Result<std::optional<ContentRange>> parseOneRange(std::string_view part, int64_t size) {
  const size_t dash = part.find('-');
  if (dash == std::string_view::npos) return fail(errInvalidRange);
  const std::string_view first = part.substr(0, dash), last = part.substr(dash + 1);
  if (first.empty()) {
    auto n = rangeNumber(last);
    if (!n) return fail(errInvalidRange);
    // A suffix longer than the content means all of it: "-500" of 200 bytes gives start 0, length
    // 200.
    const int64_t length = std::min(*n, size);
    if (length <= 0) return std::optional<ContentRange>();
    return std::optional<ContentRange>(ContentRange{size - length, length});
  }
  auto start = rangeNumber(first);
  if (!start) return fail(errInvalidRange);
  std::optional<int64_t> end;
  if (!last.empty()) {
    end = rangeNumber(last);
    // Checked before the size is looked at, so "5-3" is malformed for content of any length, not
    // merely dropped.
    if (!end || *end < *start) return fail(errInvalidRange);
  }
  if (*start >= size) return std::optional<ContentRange>();
  // The last byte is inclusive, hence the + 1 below: "900-2000" of 1000 bytes ends at 999 and
  // gives start 900, length 100.
  const int64_t lastByte = end ? std::min(*end, size - 1) : size - 1;
  return std::optional<ContentRange>(ContentRange{*start, lastByte - *start + 1});
}

// "none" means the condition is absent or can't be judged, and lets the caller go on to the next
// one; "no" is a condition that was judged and failed.
enum class Cond { none, yes, no };

using Seconds = std::chrono::sys_seconds;

// HTTP dates carry whole seconds. Unfloored, content changed at 10.4 s would look newer than the
// Last-Modified of 10 s the client sends back.
Seconds toSeconds(timeutil::Instant t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool unsetTime(timeutil::Instant t) { return t.time_since_epoch().count() <= 0; }

// Whether an entity-tag list condition holds for content without a tag:
// only "*" can hold.
Cond starOnly(const Request& r, std::string_view name) {
  if (!r.header.has(name)) return Cond::none;
  return trim(r.header.get(name)) == "*" ? Cond::yes : Cond::no;
}

// The flag picks the question: with it, yes means changed after the date; without it, yes means
// not changed after it. Equal seconds count as unchanged. A missing or unreadable date, or an
// unset modtime, gives none.
Cond dateCondition(const Request& r, std::string_view name, timeutil::Instant modtime, bool modifiedSince) {
  std::string v(trim(r.header.get(name)));
  if (v.empty() || unsetTime(modtime)) return Cond::none;
  auto t = timeutil::parseHTTPDate(v);
  if (!t) return Cond::none;
  bool after = toSeconds(modtime) > toSeconds(*t);
  return (modifiedSince ? after : !after) ? Cond::yes : Cond::no;
}

std::string rangeText(const ContentRange& c, int64_t size) {
  return "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "/" +
         std::to_string(size);
}

// Holds at most 256 KiB at a time. readAt may return less than asked, and the loop goes on from
// there; a read of 0 bytes is an error, as the loop would otherwise never end.
Result<void> copyRange(ResponseWriter& w, const ReadAt& readAt, int64_t start, int64_t length) {
  std::string buf(std::min<int64_t>(length, 256 * 1024), '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = readAt(start, std::span<char>(buf.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("content ended early");
    if (auto ok = w.write(std::string_view(buf.data(), *n)); !ok) return ok;
    start += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return {};
}

void plainError(ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier for the content would not fit this short text.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

}  // namespace

Result<std::vector<ContentRange>> parseRanges(std::string_view header, int64_t size, bool several) {
  std::vector<ContentRange> out;
  if (header.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return fail(errInvalidRange);
  std::string_view rest = header.substr(prefix.size());
  if (!several && rest.find(',') != std::string_view::npos) return fail(errInvalidRange);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    // An empty element of a list is no range; one range must be there.
    if (!part.empty() || !several) {
      auto range = parseOneRange(part, size);
      if (!range) return fail(range.error());
      // A dropped range leaves the others standing, whereas one malformed range fails the whole
      // list.
      if (*range) out.push_back(**range);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Keeps an empty result unambiguous: it comes only from an empty header and means the whole
  // content.
  if (out.empty()) return fail(errRangeNotSatisfiable);
  return out;
}

// A tag must match exactly, and a date must equal modtime to the second; a later date does not
// hold. A quoted or W/ value that did not match is never tried as a date.
bool ifRangeHolds(std::optional<std::string_view> ifRange, const RangeRule& rule) {
  if (!ifRange) return true;
  if (!rule.etag.empty() && *ifRange == rule.etag) return true;
  const std::string_view v = trim(*ifRange);
  if (v.empty() || v.front() == '"' || v.starts_with("W/")) return false;
  auto t = timeutil::parseHTTPDate(std::string(v));
  return t && !unsetTime(rule.modtime) && toSeconds(rule.modtime) == toSeconds(*t);
}

Result<std::vector<ContentRange>> requestedRanges(std::string_view range, std::optional<std::string_view> ifRange,
                                                  int64_t size, const RangeRule& rule) {
  // When If-Range fails, the Range header is not even parsed, so a malformed one yields the whole
  // content and no error.
  if (range.empty() || !ifRangeHolds(ifRange, rule)) return std::vector<ContentRange>();
  return parseRanges(range, size, rule.several);
}

void serveContent(ResponseWriter& w, const Request& r, timeutil::Instant modtime, int64_t size, const ReadAt& readAt) {
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!unsetTime(modtime)) w.header().set("Last-Modified", timeutil::formatHTTPDate(modtime));

  // Preconditions, in the order HTTP defines them.
  Cond match = starOnly(r, "If-Match");
  // The date counts only when If-Match is absent. With no tag to compare, an If-Match that lists
  // tags is a "no" and ends in 412.
  if (match == Cond::none) match = dateCondition(r, "If-Unmodified-Since", modtime, false);
  if (match == Cond::no) {
    w.writeHeader(412);
    return;
  }
  Cond noneMatch = starOnly(r, "If-None-Match");
  bool notModified = false;
  if (noneMatch == Cond::yes) {
    // "*" names any current content: it is never "none of these".
    notModified = getOrHead;
    if (!getOrHead) {
      w.writeHeader(412);
      return;
    }
  } else if (noneMatch == Cond::none && getOrHead &&
             dateCondition(r, "If-Modified-Since", modtime, true) == Cond::no) {
    notModified = true;
  }
  if (notModified) {
    w.header().del("Content-Type");
    w.header().del("Content-Length");
    w.writeHeader(304);
    return;
  }

  if (w.header().get("Content-Type").empty()) w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Accept-Ranges", "bytes");

  // An If-Range of nothing but white space is no condition here.
  const std::string ifRange = r.header.get("If-Range");
  const std::optional<std::string_view> condition =
      trim(ifRange).empty() ? std::nullopt : std::optional<std::string_view>(ifRange);
  const std::string rangeHeader = getOrHead ? r.header.get("Range") : std::string();
  // The rule is given no tag, so only a date can make If-Range hold here; a tag leads to the full
  // 200 answer.
  auto ranges = requestedRanges(rangeHeader, condition, size, {.several = true, .modtime = modtime});
  if (!ranges) {
    if (is(ranges.error(), errRangeNotSatisfiable)) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
    }
    plainError(w, 416, ranges.error().message());
    return;
  }
  int64_t total = 0;
  for (const ContentRange& c : *ranges) total += c.length;
  // Overlapping ranges can ask for more than the content holds: "0-99,0-99" of 150 bytes totals
  // 200, so the whole is sent once instead.
  if (total > size) ranges->clear();

  if (ranges->empty()) {
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    // The status and length are already out, so a failed copy can't change the answer and its
    // result is dropped.
    if (r.method != "HEAD") (void)copyRange(w, readAt, 0, size);
    return;
  }
  if (ranges->size() == 1) {
    const ContentRange& c = ranges->front();
    w.header().set("Content-Range", rangeText(c, size));
    w.header().set("Content-Length", std::to_string(c.length));
    w.writeHeader(206);
    if (r.method != "HEAD") (void)copyRange(w, readAt, c.start, c.length);
    return;
  }

  // Several ranges: one multipart/byteranges body of exactly known length.
  std::string boundary = crypto::hexLower(crypto::randomBytes(16));
  // Read before Content-Type is replaced by the multipart type below, since each part names the
  // content's own type.
  std::string partType = w.header().get("Content-Type");
  std::vector<std::string> heads;
  int64_t length = 0;
  for (size_t i = 0; i < ranges->size(); ++i) {
    // The line break before a later delimiter ends the previous part's data; the first part has
    // none before it.
    std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + partType +
                       "\r\nContent-Range: " + rangeText((*ranges)[i], size) + "\r\n\r\n";
    length += static_cast<int64_t>(head.size()) + (*ranges)[i].length;
    heads.push_back(std::move(head));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(206);
  if (r.method == "HEAD") return;
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (!w.write(heads[i])) return;
    if (!copyRange(w, readAt, (*ranges)[i].start, (*ranges)[i].length)) return;
  }
  (void)w.write(tail);
}

}  // namespace lumbra::http
