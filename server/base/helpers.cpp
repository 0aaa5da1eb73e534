/*
 * Makes identifiers and digests, handles UTF-8 text, maps file names to content types and reduces
 * peer addresses to the client behind them. decodeRune carries the text functions: validation,
 * trimming, lower-casing and quoting step by the length it reports, which is at least 1, so they
 * get past broken bytes or stop at them. A ContentTypeTable is filled through set, where a later
 * entry replaces an earlier one, and contentType then reads it through lookup. Two things outlive
 * a call: the request-id generator of each thread, and the system's table, which is built once and
 * constant from then on.
 */
#include "server/base/helpers.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/url_view_base.hpp>


#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/config.h"

namespace lumbra {

std::string keyedDigest(const Config& cfg, std::string_view text) { return crypto::hmacSha256Hex(cfg.AdminToken, text); }

std::string hashString(std::string_view text) { return crypto::sha256Hex(text); }

std::string randomString(size_t n) { return crypto::base64URLRaw(crypto::randomBytes(n)); }

std::string newID(size_t n) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = crypto::randomBytes(n);
  std::string out(n, 'a');
  // The cast keeps bytes from 0x80 up from turning into negative numbers where char is signed, so
  // the index stays within 0 to 35: byte 200 gives 200 % 36 = 20, the letter "u".
  for (size_t i = 0; i < n; i++) out[i] = alphabet[static_cast<unsigned char>(bytes[i]) % alphabet.size()];
  return out;
}

// An all-zero state would yield zeros for good, so the seeding loop draws until some bit is set;
// zero can therefore also mark a thread that has not been seeded yet.
std::string newRequestID() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // xoshiro256**, one per thread; all zero only until it is seeded.
  thread_local uint64_t st[4] = {};
  while ((st[0] | st[1] | st[2] | st[3]) == 0) crypto::randomBytes(st, sizeof st);
  auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  auto next = [&] {
    // Both values come from st[1] before the lines below change it; the order of these steps is
    // part of the generator.
    const uint64_t out = rotl(st[1] * 5, 7) * 9, t = st[1] << 17;
    st[2] ^= st[0];
    st[3] ^= st[1];
    st[1] ^= st[2];
    st[0] ^= st[3];
    st[2] ^= t;
    st[3] = rotl(st[3], 45);
    return out;
  };
  std::string id = "req_";
  id.reserve(20);
  // Each 64-bit output is used up a byte at a time, lowest first, for eight characters; two
  // outputs give the 16 that follow "req_", 20 in all as reserved.
  for (int half = 0; half < 2; half++) {
    uint64_t bits = next();
    for (int i = 0; i < 8; i++, bits >>= 8) id += alphabet[(bits & 0xff) % alphabet.size()];
  }
  return id;
}

std::string isoNow() { return timeutil::formatRFC3339(timeutil::now()); }

// ---- text primitives ----

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and length 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  int32_t cp, min;
  // The lead bytes left out cannot start a valid sequence: 0xC0 and 0xC1 would only spell ASCII in
  // two bytes, and 0xF5 upwards lies beyond U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min is the smallest code point that needs this length, so E0 80 80, a three-byte spelling of
  // zero, is refused; surrogates are refused as well. C3 A9 passes as (3 << 6) | 0x29 = 0xE9.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// The reverse of decodeRune, without its checks: the caller must pass a real code point. 0xE9
// becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The length of the valid sequence that ends at s[end-1], or 0.
size_t lastRuneStart(std::string_view s, size_t end) {
  // The view may go on past end, so a decode can run beyond it; only one of exactly len bytes ends
  // there. For U+3000 (E3 80 80) lengths 1 and 2 start on continuation bytes and fail, and 3
  // matches.
  for (size_t len = 1; len <= 4 && len <= end; len++) {
    size_t start = end - len;
    auto [cp, n] = decodeRune(s, start);
    if (cp >= 0 && n == len) return len;
  }
  return 0;
}

}  // namespace

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

// The result points into the caller's text and lives no longer than it. A byte that is not valid
// UTF-8 counts as content and ends the trimming on its side; text of white space alone gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = decodeRune(s, b);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = lastRuneStart(s, e);
    if (n == 0) break;
    auto [cp, m] = decodeRune(s, e - n);
    (void)m;
    if (!isUnicodeSpace(cp)) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  // Only an estimate: a lower-case letter may take another number of bytes than its capital, which
  // is why the text is built anew rather than changed in place.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) {
      out += s[i];
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else {
      appendRune(out, os::lowerRune(static_cast<uint32_t>(cp)));
    }
    i += n;
  }
  return out;
}

std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
      continue;
    }
    // Moved on before the switch, because its cases continue the loop directly; the printable case
    // below therefore reaches back to i - n for the bytes it copies.
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    bool unprintable = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD ||
                       (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
                       (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF || cp == 0x1680;
    if (!unprintable) {
      out.append(s.substr(i - n, n));
    } else if (cp < 0x80) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

// ---- content types ----

ContentTypeTable ContentTypeTable::builtin() {
  // Extensions of one type are separated by blanks, and each keeps its dot, as lookup expects it.
  static const std::pair<const char*, const char*> types[] = {
      {"application/json", ".json"},
      {"application/msword", ".doc"},
      {"application/octet-stream", ".bin .com .exe"},
      {"application/pdf", ".pdf"},
      {"application/postscript", ".ai .eps .ps"},
      {"application/rdf+xml", ".rdf"},
      {"application/rtf", ".rtf"},
      {"application/vnd.android.package-archive", ".apk"},
      {"application/vnd.ms-excel", ".xls"},
      {"application/vnd.ms-powerpoint", ".ppt"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/wasm", ".wasm"},
      {"application/xhtml+xml", ".xht .xhtml"},
      {"application/zip", ".zip"},
      {"application/gzip", ".gz"},
      {"audio/flac", ".flac"},
      {"audio/mp4", ".m4a"},
      {"audio/mpeg", ".mp3"},
      {"audio/ogg", ".oga .ogg .opus"},
      {"audio/wav", ".wav"},
      {"audio/webm", ".webm"},
      {"image/apng", ".apng"},
      {"image/avif", ".avif"},
      {"image/bmp", ".bmp"},
      {"image/gif", ".gif"},
      {"image/jpeg", ".jfif .jpeg .jpg .pjp .pjpeg"},
      {"image/png", ".png"},
      {"image/svg+xml", ".svg"},
      {"image/tiff", ".tif .tiff"},
      {"image/vnd.microsoft.icon", ".ico"},
      {"image/webp", ".webp"},
      {"image/x-xbitmap", ".xbm"},
      {"message/rfc822", ".eml"},
      {"text/calendar; charset=utf-8", ".ics"},
      {"text/css; charset=utf-8", ".css"},
      {"text/csv; charset=utf-8", ".csv"},
      {"text/html; charset=utf-8", ".ehtml .htm .html .shtml"},
      {"text/javascript; charset=utf-8", ".js .mjs"},
      {"text/plain; charset=utf-8", ".text .txt"},
      {"text/vtt; charset=utf-8", ".vtt"},
      {"text/xml; charset=utf-8", ".xbl .xml .xsl"},
      {"video/mp4", ".mp4"},
      {"video/ogg", ".ogv"},
  };
  ContentTypeTable t;
  for (const auto& [type, exts] : types) {
    std::istringstream in(exts);
    std::string ext;
    while (in >> ext) t.set(ext, type);
  }
  return t;
}

// Both maps are written together. If ".C" and ".c" are set to different types, exact_ keeps both
// apart while lower_ holds the one set last; ".PDF" misses exact_ and is found through lower_ as
// ".pdf".
void ContentTypeTable::set(std::string_view ext, std::string_view type) {
  exact_[std::string(ext)] = std::string(type);
  lower_[unicodeLower(ext)] = std::string(type);
}

void ContentTypeTable::addSystemTypes(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type) || type[0] == '#') continue;
    // A type needs a "/" and nothing odd; a malformed line is skipped.
    if (type.find('/') == std::string::npos || type.front() == '/' || type.back() == '/') continue;
    // The charset is looked for in a lower-cased copy, so "Charset=" counts too and the type keeps
    // its own spelling. A line "text/markdown md markdown" sets ".md" and ".markdown" to
    // "text/markdown; charset=utf-8".
    if (type.rfind("text/", 0) == 0) {
      std::string lowerType = unicodeLower(type);
      if (lowerType.find("charset=") == std::string::npos) type += "; charset=utf-8";
    }
    while (fields >> ext) {
      if (ext[0] == '#') break;
      set("." + ext, type);
    }
  }
}

std::optional<std::string> ContentTypeTable::lookup(std::string_view ext) const {
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(unicodeLower(ext)); it != lower_.end()) return it->second;
  return std::nullopt;
}

const ContentTypeTable& systemContentTypes() {
  // The language runs this initialiser once and lets other threads wait for it; afterwards the
  // table is only read, so it needs no lock. Without the file the built-in types stand alone, and
  // a later change to the file has no effect on a running process.
  static const ContentTypeTable table = [] {
    ContentTypeTable t = ContentTypeTable::builtin();
    std::ifstream in("/etc/mime.types", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      t.addSystemTypes(ss.str());
    }
    return t;
  }();
  return table;
}

std::string contentType(const ContentTypeTable& table, std::string_view name, std::string_view declared) {
  if (!declared.empty() && declared != "application/octet-stream") return std::string(declared);
  size_t dot = name.rfind('.');
  // A dot with a separator after it belongs to a directory, so "v1.2/readme" has no extension.
  // Only the last dot counts: "a.tar.gz" is looked up as ".gz".
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    if (auto t = table.lookup(name.substr(dot))) return *t;
  }
  return "application/octet-stream";
}

std::string contentType(std::string_view name, std::string_view declared) {
  return contentType(systemContentTypes(), name, declared);
}

// ---- numbers ----

std::optional<int64_t> parseDecimalInt(std::string_view s) {
  // from_chars accepts "-" but not "+", so the plus is taken off here; the digit required after it
  // keeps "+-5" out.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number beyond 64 bits arrives as an error in ec, and trailing text such as the "x" of "12x"
  // leaves p short of the end; both give no value.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ---- sizes and request ids ----

std::string formatBytes(int64_t n) {
  constexpr int64_t MiB = int64_t{1} << 20, GiB = int64_t{1} << 30, TiB = int64_t{1} << 40;
  char buf[64];
  // The unit is chosen before rounding: 1572864 gives "1.5MB", and one byte under a GiB gives
  // "1024.0MB". Negative numbers fall to the plain byte form.
  if (n >= TiB) {
    std::snprintf(buf, sizeof buf, "%.1fTB", static_cast<double>(n) / static_cast<double>(TiB));
  } else if (n >= GiB) {
    std::snprintf(buf, sizeof buf, "%.1fGB", static_cast<double>(n) / static_cast<double>(GiB));
  } else if (n < MiB) {
    std::snprintf(buf, sizeof buf, "%lldB", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(n) / static_cast<double>(MiB));
  }
  return buf;
}

bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validFilename(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() >= 256) return false;
  // unsigned, because bytes of UTF-8 text would be negative in a signed char and fail the test
  // against 0x20.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20) return false;
  }
  return true;
}

std::string urlHost(const boost::urls::url_view_base& u) {
  // The encoded host of an IPv6 literal carries its brackets, so the address is printed instead;
  // that yields "::1", the form isLoopbackHost compares with. Other hosts keep their
  // percent-encoding.
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return std::string(u.encoded_host());
}

bool isLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string clientHost(std::string_view addr) {
  const std::string whole(addr);
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return whole;
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    // The port's colon must follow the bracket directly: in "[::1]:80" the bracket is at 4 and the
    // colon at 5. In "[::1]" the last colon is inside the brackets, so the text comes back whole.
    if (end == std::string_view::npos || end + 1 != colon) return whole;
    host = addr.substr(1, end - 1);
  } else {
    host = addr.substr(0, colon);
    // A second colon without brackets means a bare IPv6 address such as "::1", whose last group
    // must not be taken for a port.
    if (host.find(':') != std::string_view::npos) return whole;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return whole;
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return whole;
  return std::string(host);
}

std::string clientNetwork(std::string_view remoteAddr) {
  const std::string host = clientHost(remoteAddr);
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->to_string();
  auto v6 = boost::urls::parse_ipv6_address(host);
  if (!v6) return host;
  auto bytes = v6->to_bytes();
  if (v6->is_v4_mapped()) {
    return boost::urls::ipv4_address(boost::urls::ipv4_address::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]})
        .to_string();
  }
  // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 and its neighbours in that network share one
  // result.
  std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
  return boost::urls::ipv6_address(bytes).to_string() + "/64";
}

}  // namespace lumbra
