/*
 * Splits a multipart/form-data body into parts by scanning one buffer for the delimiter text, and
 * parses the header values that steer this. newMultipartReader() takes the boundary out of the
 * Content-Type; next() then moves past a delimiter and parses the part's header block, and read()
 * copies body bytes out. Both rely on content(), which decides how many bytes at pos_ are surely
 * content and calls fill() when the buffer cannot tell. The unread bytes are those from pos_ to
 * end_, and every step keeps to that window. parseHeaderParams() serves both the request's
 * Content-Type and each part's Content-Disposition.
 */
#include "lib/http/multipart.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace lumbra::http {

namespace {

// Buffer of a reader: large enough that a fast client costs few reads.
constexpr size_t minBuffer = 64 * 1024;
// Blanks allowed between a boundary and the CRLF of its line.
constexpr size_t maxPadding = 256;

Error malformedError(std::string what) { return errMalformedMultipart.withMessage("multipart: " + std::move(what)); }

std::unexpected<Error> malformed(std::string what) { return std::unexpected<Error>(malformedError(std::move(what))); }

// strchr also finds the terminating NUL of its string, so '\0' has to be excluded by hand.
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Gives -1 for anything that is not a hex digit, which percentDecode() turns into an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A raw parameter as it stood in the header.
struct RawParam {
  std::string attr;   // lower case, with any "*N*" suffix
  std::string value;  // unquoted
};

// Percent-decodes an RFC 2231 value section.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%41" passes with i = 0 and size 3 and gives 4 * 16 + 1 = 65, "A",
    // while "%4" is refused.
    if (i + 2 >= s.size()) return malformed("bad percent escape in parameter");
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return malformed("bad percent escape in parameter");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The text of bytes in a charset as UTF-8; nothing for a charset we do not
// know (the parameter is then ignored).
std::optional<std::string> toUTF8(std::string_view charset, std::string bytes) {
  const std::string cs = lower(charset);
  if (cs == "utf-8" || cs == "us-ascii") return bytes;
  if (cs == "iso-8859-1" || cs == "latin1") {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Code points 0x80 to 0xff take two bytes in UTF-8: 0xe9 becomes 0xc0 | 3 = 0xc3, then
        // 0x80 | 0x29 = 0xa9.
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    return out;
  }
  return std::nullopt;
}

// "charset'language'pct-encoded" -> (charset, decoded bytes).
Result<std::pair<std::string, std::string>> splitExtended(std::string_view v) {
  // Only the first two quotes separate, so later ones stay in the value. The language between them
  // is dropped: "UTF-8'en'a%20b" gives ("UTF-8", "a b").
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return malformed("bad extended parameter value");
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return malformed("bad extended parameter value");
  auto bytes = percentDecode(v.substr(q2 + 1));
  if (!bytes) return std::unexpected(bytes.error());
  return std::pair{std::string(v.substr(0, q1)), std::move(*bytes)};
}

// Splits "name*3*" into ("name", 3, true); a plain name gives (name, -1,
// false); "name*" gives (name, -1, true).
struct AttrParts {
  std::string base;
  // -1 means that the name carries no section number.
  long index = -1;
  bool extended = false;
  bool valid = true;
};

AttrParts splitAttr(std::string_view attr) {
  AttrParts p;
  const size_t star = attr.find('*');
  if (star == std::string_view::npos) {
    p.base = std::string(attr);
    return p;
  }
  p.base = std::string(attr.substr(0, star));
  std::string_view rest = attr.substr(star + 1);
  if (rest.empty()) {
    p.extended = true;
    return p;
  }
  if (rest.back() == '*') {
    p.extended = true;
    rest.remove_suffix(1);
  }
  // At most four digits keep the index within 9999, so stol cannot overflow. A leading zero is
  // refused, so "name*1" and "name*01" never stand for the same section.
  if (rest.empty() || rest.size() > 4 || (rest.size() > 1 && rest[0] == '0') ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    p.valid = false;
    return p;
  }
  p.index = std::stol(std::string(rest));
  return p;
}

}  // namespace

// The comparison is exact, so the caller passes lower case. parseHeaderParams() adds each name
// once at most, so the first match is the only one.
std::optional<std::string> HeaderParams::get(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Works in two passes: a cursor i walks the text and collects raw parameters, then the raw ones
// are grouped by plain name and each group is reduced to one value.
Result<HeaderParams> parseHeaderParams(std::string_view value) {
  HeaderParams out;
  size_t i = 0;
  const size_t n = value.size();
  auto skipBlanks = [&] {
    while (i < n && isBlank(value[i])) ++i;
  };
  // May give an empty view without moving i; the callers check for that.
  auto token = [&] {
    const size_t start = i;
    while (i < n && isTokenChar(value[i])) ++i;
    return value.substr(start, i - start);
  };

  skipBlanks();
  std::string type(token());
  if (i < n && value[i] == '/') {
    ++i;
    const std::string_view sub = token();
    if (sub.empty()) return malformed("bad media type");
    type += '/';
    type += sub;
  }
  if (type.empty()) return malformed("missing type in header value");
  out.type = lower(type);

  std::vector<RawParam> raw;
  for (;;) {
    skipBlanks();
    if (i >= n) break;
    if (value[i] != ';') return malformed("bad parameter list");
    ++i;
    skipBlanks();
    if (i >= n) break;  // a trailing ";" is harmless
    const std::string attr = lower(token());
    if (attr.empty()) return malformed("bad parameter name");
    skipBlanks();
    if (i >= n || value[i] != '=') return malformed("parameter without value");
    ++i;
    skipBlanks();
    std::string v;
    if (i < n && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = value[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Browsers send file paths unescaped, so a backslash escapes only
        // what a quoted string could not hold otherwise.
        if (c == '\\' && i + 1 < n && isTSpecial(value[i + 1])) {
          // In "C:\dir\a.txt" the backslashes stand before letters and are kept, while \" yields a
          // bare quote that does not end the string.
          v += value[i + 1];
          i += 2;
          continue;
        }
        v += c;
        ++i;
      }
      if (!closed) return malformed("unterminated quoted string");
    } else {
      // An unquoted value ends at the first non-token character: with "a=b c" the value is "b",
      // and the "c" then fails as a bad parameter list.
      const std::string_view t = token();
      if (t.empty()) return malformed("parameter without value");
      v = std::string(t);
    }
    // Names are compared with their suffix, so "filename" and "filename*" may stand together but
    // two "filename*0" may not.
    for (const RawParam& p : raw) {
      if (p.attr == attr) return malformed("duplicate parameter " + attr);
    }
    raw.push_back({attr, std::move(v)});
  }

  // Join the parameters under their plain names: an extended value first,
  // then a continued one, then the plain one.
  std::vector<std::string> bases;
  for (const RawParam& p : raw) {
    AttrParts a = splitAttr(p.attr);
    // A suffix that is no valid section number makes the whole name a plain one: "x*y" is stored
    // as "x*y", not under "x".
    if (!a.valid) a = AttrParts{p.attr};
    if (std::find(bases.begin(), bases.end(), a.base) == bases.end()) bases.push_back(a.base);
  }
  for (const std::string& base : bases) {
    std::optional<std::string> plain, extended;
    // The pointers lead into raw, which must not grow or be reordered from here on.
    std::map<long, const RawParam*> segments;
    for (const RawParam& p : raw) {
      AttrParts a = splitAttr(p.attr);
      if (!a.valid) {
        if (p.attr == base) plain = p.value;
        continue;
      }
      if (a.base != base) continue;
      if (a.index >= 0) {
        segments[a.index] = &p;
      } else if (a.extended) {
        auto parts = splitExtended(p.value);
        if (!parts) return std::unexpected(parts.error());
        // An unknown charset leaves this empty, so a continued or plain value can still be used; a
        // syntax fault in the value ends the whole parse instead.
        extended = toUTF8(parts->first, std::move(parts->second));
      } else {
        plain = p.value;
      }
    }
    if (!extended && segments.contains(0)) {
      std::string charset, bytes;
      bool firstExtended = false;
      // Sections are joined by number, whatever their order in the header, and the first gap ends
      // the value: of 0, 1 and 3 only 0 and 1 are used.
      for (long k = 0;; ++k) {
        auto it = segments.find(k);
        if (it == segments.end()) break;
        const RawParam& p = *it->second;
        const bool ext = p.attr.back() == '*';
        if (k == 0) {
          firstExtended = ext;
          if (ext) {
            // Only section 0 carries the charset and language; later sections are just
            // percent-decoded or taken as they are.
            auto parts = splitExtended(p.value);
            if (!parts) return std::unexpected(parts.error());
            charset = parts->first;
            bytes += parts->second;
            continue;
          }
        }
        if (ext) {
          auto dec = percentDecode(p.value);
          if (!dec) return std::unexpected(dec.error());
          bytes += *dec;
        } else {
          bytes += p.value;
        }
      }
      // The charset is applied once, to the joined bytes, so a character may be split between
      // sections. Example: filename*0*=UTF-8''a%20 and filename*1=b.txt give "a b.txt".
      extended = firstExtended ? toUTF8(charset, std::move(bytes)) : std::optional<std::string>(std::move(bytes));
    }
    // A name left with neither value is omitted, so get() reports it as absent.
    if (extended) {
      out.params.emplace_back(base, std::move(*extended));
    } else if (plain) {
      out.params.emplace_back(base, std::move(*plain));
    }
  }
  return out;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  // The type is checked before the full parse, so a request of another type gets this message even
  // when its parameters are malformed.
  if (lower(trimBlanks(contentType.substr(0, contentType.find(';')))) != "multipart/form-data") {
    return std::unexpected(errMalformedMultipart.withMessage("Content-Type is not multipart/form-data"));
  }
  auto parsed = parseHeaderParams(contentType);
  if (!parsed) {
    std::string_view why = parsed.error().message();
    // malformed() puts the 11-character prefix in front again; without this it would appear twice
    // in the message.
    if (why.starts_with("multipart: ")) why.remove_prefix(11);
    return malformed("malformed Content-Type: " + std::string(why));
  }
  auto boundary = parsed->get("boundary");
  if (!boundary) return malformed("no boundary in Content-Type");
  if (boundary->empty() || boundary->size() > 70) return malformed("boundary must be 1 to 70 characters");
  for (unsigned char c : *boundary) {
    if (c < 0x20 || c > 0x7e) return malformed("invalid character in boundary");
  }
  // The blanks after a boundary on its line are padding, so a boundary's own final blank could not
  // be told from them.
  if (boundary->back() == ' ') return malformed("boundary must not end with a blank");
  return *boundary;
}

// ---- the reader ----

MultipartReader::MultipartReader(Body& body, std::string boundary, MultipartLimits limits)
    : body_(body), delim_("\r\n--" + boundary), limits_(limits) {
  // A header block at its limit must fit together with a padded delimiter line. With the default
  // limits and a 70-character boundary that is 16384 + 74 + 256 + 16 = 16730, so the 64 KiB
  // minimum applies.
  cap_ = std::max(minBuffer, limits_.maxHeaderBytes + delim_.size() + maxPadding + 16);
  buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  // A delimiter at the very start needs no CRLF before it: with one put in
  // front, the first delimiter is found like every other.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

// Records the error before handing it on, so that later next() and read() calls can repeat it.
std::unexpected<Error> MultipartReader::fail(Error err) {
  state_ = State::Failed;
  err_ = err;
  return std::unexpected<Error>(std::move(err));
}

// Moving the unread bytes to the front invalidates every view into the buffer, so callers build
// theirs anew on each turn of their loops. False only means that eof_ is set; callers go round
// again and judge what is left.
Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // The window already starts at 0 here, so a full buffer has no room left to gain.
  if (end_ == cap_) {
    return fail(malformedError("line too long"));
  }
  auto n = body_.read(std::span<char>(buf_.get() + end_, cap_ - end_));
  if (!n) {
    return fail(n.error());
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

// Each turn looks at the window afresh and either returns, reads more or rules out a false
// delimiter. A positive result leaves pos_ alone: the caller must advance past those bytes.
Result<size_t> MultipartReader::content() {
  auto endOfBody = [&]() -> Result<size_t> {
    return fail(malformedError(state_ == State::Start ? "no boundary found in the body" : "unexpected end of body"));
  };
  auto more = [&] { return fill(); };
  const std::string_view dashBoundary = std::string_view(delim_).substr(2);

  // Counted from pos_, not from the buffer's start, so it stays right when fill() moves the bytes.
  size_t from = 0;
  for (;;) {
    const std::string_view data(buf_.get() + pos_, end_ - pos_);

    if (fresh_) {
      // pos_ holds the CRLF that ended the part's header block; a
      // delimiter right behind it means an empty body.
      const std::string_view after = data.substr(2);
      // Too few bytes to decide, and those present still agree with a delimiter. An empty rest
      // counts as agreeing.
      if (after.size() < dashBoundary.size() && dashBoundary.starts_with(after) && !eof_) {
        auto got = more();
        if (!got) return std::unexpected(got.error());
        continue;
      }
      if (!after.starts_with(dashBoundary)) {
        fresh_ = false;
        // An ordinary body follows, so the CRLF belongs to the header block and must not be handed
        // out as content.
        pos_ += 2;
        continue;
      }
    }

    const size_t i = fresh_ ? 0 : data.find(delim_, from);
    if (i == std::string_view::npos) {
      // Keep back a tail that could be the start of a delimiter.
      size_t cut = data.size();
      // An unfinished delimiter is at most one byte short of the whole. With a 6-byte delimiter
      // and 100 bytes of data, only the last 5, from offset 95, need checking.
      const size_t tail = data.size() >= delim_.size() ? data.size() - (delim_.size() - 1) : 0;
      for (size_t p = std::max(tail, from); p < data.size(); ++p) {
        if (data[p] == '\r' && std::string_view(delim_).starts_with(data.substr(p))) {
          cut = p;
          break;
        }
      }
      // What precedes the doubtful tail goes out at once. Zero means that the whole window may be
      // the start of a delimiter, or is empty, so more bytes are needed.
      if (cut > 0) return cut;
      if (eof_) return endOfBody();
      auto got = more();
      if (!got) return std::unexpected(got.error());
      continue;
    }
    // Content before the delimiter goes out first; the next call finds the delimiter at offset 0.
    if (i > 0) return i;

    // The delimiter text stands at pos_: what follows it decides.
    const size_t q = delim_.size();
    if (data.size() < q + 2) {
      if (eof_) return endOfBody();
      auto got = more();
      if (!got) return std::unexpected(got.error());
      continue;
    }
    if (data[q] == '-' && data[q + 1] == '-') {
      delimLen_ = q + 2;
      closing_ = true;
      fresh_ = false;
      return 0;
    }
    size_t k = q;
    while (k < data.size() && isBlank(data[k])) ++k;
    // Without this bound a long run of blanks would be buffered until the buffer is full.
    if (k - q > maxPadding) {
      return fail(malformedError("malformed delimiter line"));
    }
    if (data.size() < k + 2) {
      if (eof_) return endOfBody();
      auto got = more();
      if (!got) return std::unexpected(got.error());
      continue;
    }
    if (data[k] == '\r' && data[k + 1] == '\n') {
      // The length covers the line's CRLF, so next() lands on the first header byte: a 6-byte
      // delimiter with two blanks gives k = 8 and a length of 10.
      delimLen_ = k + 2;
      closing_ = false;
      fresh_ = false;
      return 0;
    }
    // Only looked like a delimiter: it is content.
    if (fresh_) {
      fresh_ = false;
      pos_ += 2;
      from = 0;
    } else {
      // The text at pos_ is settled as content, so the search resumes one byte on; at least that
      // byte is then returned.
      from = 1;
    }
  }
}

Result<void> MultipartReader::readHeaders() {
  part_ = MultipartPart{};
  std::vector<std::pair<std::string, std::string>> fields;
  size_t used = 0;
  for (;;) {
    const std::string_view data(buf_.get() + pos_, end_ - pos_);
    const size_t nl = data.find("\r\n");
    if (nl == std::string_view::npos) {
      // Checked before reading on, so an endless line meets the header limit before it can fill
      // the buffer.
      if (used + data.size() > limits_.maxHeaderBytes) return fail(malformedError("part header too large"));
      if (eof_) return fail(malformedError("unexpected end of body"));
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      continue;
    }
    used += nl + 2;
    if (used > limits_.maxHeaderBytes) return fail(malformedError("part header too large"));
    const std::string_view line = data.substr(0, nl);
    pos_ += nl + 2;
    if (line.empty()) break;
    for (unsigned char c : line) {
      // This also refuses a lone CR inside a line. Tabs and bytes from 0x80 up pass.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(malformedError("malformed part header"));
    }
    if (isBlank(line.front())) {
      // An obsolete folded line continues the field before it.
      if (fields.empty()) return fail(malformedError("malformed part header"));
      const std::string_view more = trimBlanks(line);
      if (!more.empty()) {
        std::string& v = fields.back().second;
        if (!v.empty()) v += ' ';
        v += more;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(malformedError("malformed part header"));
    const std::string_view name = line.substr(0, colon);
    // A blank before the colon fails here, as a blank is no token character.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return fail(malformedError("malformed part header"));
    if (fields.size() >= limits_.maxHeaders) return fail(malformedError("too many part header fields"));
    fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  // Added only now because a folded line may still extend the last value.
  for (auto& [k, v] : fields) part_.header.add(k, v);

  if (part_.header.has("Content-Disposition")) {
    auto cd = parseHeaderParams(part_.header.get("Content-Disposition"));
    if (!cd) {
      std::string_view why = cd.error().message();
      if (why.starts_with("multipart: ")) why.remove_prefix(11);
      return fail(malformedError("malformed Content-Disposition: " + std::string(why)));
    }
    part_.disposition = cd->type;
    part_.name = cd->get("name").value_or("");
    if (auto f = cd->get("filename")) {
      part_.filename = *f;
      // Tells a file name sent empty from one not sent at all.
      part_.hasFilename = true;
    }
  }
  part_.contentType = part_.header.get("Content-Type");
  return ok();
}

Result<bool> MultipartReader::next() {
  if (state_ == State::Failed) return std::unexpected(err_);
  if (state_ == State::Done) return false;
  // Skip what is left of the preamble or of the current part.
  pos_ += avail_;
  avail_ = 0;
  // When read() has already met the delimiter, pos_ and delimLen_ still describe it, so no scan is
  // needed.
  while (!atDelim_) {
    auto n = content();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    pos_ += *n;
  }
  atDelim_ = false;
  pos_ += delimLen_;
  if (closing_) {
    state_ = State::Done;
    return false;
  }
  if (++count_ > limits_.maxParts) {
    return fail(malformedError("too many parts"));
  }
  state_ = State::Headers;
  if (auto h = readHeaders(); !h) return std::unexpected(h.error());
  // The CRLF that ended the header block is still in the buffer just
  // before pos_; step back onto it so content() can tell an empty body.
  pos_ -= 2;
  fresh_ = true;
  state_ = State::Body;
  return true;
}

Result<size_t> MultipartReader::read(std::span<char> buf) {
  if (state_ == State::Failed) return std::unexpected(err_);
  // An empty buf gives 0 as well, so callers that take 0 as the part's end must pass room for at
  // least one byte.
  if (state_ != State::Body || atDelim_ || buf.empty()) return 0;
  // One scan can serve many small reads: avail_ keeps what is cleared but not yet copied.
  if (avail_ == 0) {
    auto n = content();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      atDelim_ = true;
      return 0;
    }
    avail_ = *n;
  }
  const size_t k = std::min(avail_, buf.size());
  std::memcpy(buf.data(), buf_.get() + pos_, k);
  pos_ += k;
  avail_ -= k;
  return k;
}

// The reader keeps a reference to the request's body, so the body must outlive it.
Result<std::unique_ptr<MultipartReader>> newMultipartReader(Request& r, MultipartLimits limits) {
  auto boundary = multipartBoundary(r.header.get("Content-Type"));
  if (!boundary) return std::unexpected(boundary.error());
  return std::make_unique<MultipartReader>(r.body(), std::move(*boundary), limits);
}

}  // namespace lumbra::http
