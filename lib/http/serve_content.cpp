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

std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

enum class Cond { none, yes, no };

using Seconds = std::chrono::sys_seconds;

Seconds toSeconds(timeutil::Instant t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool unsetTime(timeutil::Instant t) { return t.time_since_epoch().count() <= 0; }

// Whether an entity-tag list condition holds for content without a tag:
// only "*" can hold.
Cond starOnly(const Request& r, std::string_view name) {
  if (!r.header.has(name)) return Cond::none;
  return trim(r.header.get(name)) == "*" ? Cond::yes : Cond::no;
}

Cond dateCondition(const Request& r, std::string_view name, timeutil::Instant modtime, bool modifiedSince) {
  std::string v(trim(r.header.get(name)));
  if (v.empty() || unsetTime(modtime)) return Cond::none;
  auto t = timeutil::parseHTTPDate(v);
  if (!t) return Cond::none;
  bool after = toSeconds(modtime) > toSeconds(*t);
  return (modifiedSince ? after : !after) ? Cond::yes : Cond::no;
}

// If-Range with a date holds when the content's time equals it exactly;
// an entity tag never matches content that has none.
bool ifRangeHolds(const Request& r, timeutil::Instant modtime) {
  std::string v(trim(r.header.get("If-Range")));
  if (v.empty()) return true;
  if (v.front() == '"' || v.starts_with("W/")) return false;
  auto t = timeutil::parseHTTPDate(v);
  return t && !unsetTime(modtime) && toSeconds(modtime) == toSeconds(*t);
}

std::string rangeText(const ContentRange& c, int64_t size) {
  return "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "/" +
         std::to_string(size);
}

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
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

}  // namespace

Result<std::vector<ContentRange>> parseRanges(std::string_view header, int64_t size) {
  std::vector<ContentRange> out;
  if (header.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return fail("invalid range");
  bool overlap = false;
  std::string_view rest = header.substr(prefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return fail("invalid range");
      std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
      ContentRange c;
      if (a.empty()) {
        // A suffix: the last n bytes.
        auto n = parseCount(b);
        if (!n) return fail("invalid range");
        if (*n == 0) {
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        c.length = std::min(*n, size);
        c.start = size - c.length;
        if (c.length > 0) {
          overlap = true;
          out.push_back(c);
        }
      } else {
        auto s = parseCount(a);
        if (!s) return fail("invalid range");
        std::optional<int64_t> e;
        if (!b.empty()) {
          e = parseCount(b);
          if (!e || *e < *s) return fail("invalid range");
        }
        if (*s < size) {
          c.start = *s;
          int64_t last = e ? std::min(*e, size - 1) : size - 1;
          c.length = last - c.start + 1;
          overlap = true;
          out.push_back(c);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!overlap) return fail("invalid range: failed to overlap");
  return out;
}

void serveContent(ResponseWriter& w, const Request& r, timeutil::Instant modtime, int64_t size, const ReadAt& readAt) {
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!unsetTime(modtime)) w.header().set("Last-Modified", timeutil::formatHTTPDate(modtime));

  // Preconditions, in the order HTTP defines them.
  Cond match = starOnly(r, "If-Match");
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

  std::string rangeHeader = getOrHead && ifRangeHolds(r, modtime) ? r.header.get("Range") : std::string();
  auto ranges = parseRanges(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().message().ends_with("failed to overlap")) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
    }
    plainError(w, 416, ranges.error().message());
    return;
  }
  int64_t total = 0;
  for (const ContentRange& c : *ranges) total += c.length;
  if (total > size) ranges->clear();

  if (ranges->empty()) {
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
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
  std::string partType = w.header().get("Content-Type");
  std::vector<std::string> heads;
  int64_t length = 0;
  for (size_t i = 0; i < ranges->size(); ++i) {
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
