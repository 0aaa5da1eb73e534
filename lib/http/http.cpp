/*
 * Holds the parts of the request and response types that need no connection: header lookup and
 * editing, path and query values, percent-decoding and reason phrases. Header fields sit in one
 * ordered list that is searched linearly, ignoring ASCII case. Query lookups parse the raw query
 * afresh on each call, and parseQuery splits it before decoding, so that an encoded separator
 * stays part of its key or value. Path and query decoding share one routine and differ only in how
 * they treat "+".
 */
#include "lib/http/http.h"

#include <algorithm>

#include "lib/core/ascii.h"

namespace lumbra::http {

// The extern declarations in the header give these constants external linkage; a namespace-level
// const would otherwise be private to its source file.
const Error errBodyTooLarge = Error::sentinel("http: request body too large");
const Error errBodyWaitsFull = Error::sentinel("http: too many request bodies waiting");
const Error errBodyStopped = Error::sentinel("http: request body stopped");

namespace {

// Returns 0 to 15 for a hex digit of either case and -1 for any other character, which unescape
// takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding shared by paths and queries; only the query form turns
// "+" into a space.
Result<std::string> unescape(std::string_view raw, bool plusIsSpace) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" fails here (0 + 2 >= 2), while "%41" passes (2
      // < 3).
      if (i + 2 >= raw.size()) {
        return fail("invalid URL escape \"" + std::string(raw.substr(i)) + "\"");
      }
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) {
        return fail("invalid URL escape \"" + std::string(raw.substr(i, 3)) + "\"");
      }
      // "%2F" gives 2 * 16 + 15 = 47, a "/". The result is not scanned again, so "%2541" becomes
      // "%41" and not "A". Any byte can come out, NUL included.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Headers ----

std::string Headers::get(std::string_view name) const {
  // An absent field and one with an empty value both give an empty string; has() tells them apart.
  for (const auto& [k, v] : fields_) {
    if (asciiEqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return asciiEqualFold(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (asciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // The field keeps the place of its first occurrence, so a handler that
  // overrides a value does not reorder the answer's header.
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return asciiEqualFold(f.first, name); });
  if (first == fields_.end()) {
    makeRoom();
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Only the value changes: the field keeps the spelling of its name from the first occurrence,
  // whatever case the caller used.
  first->second.assign(value);
  // Later duplicates go, starting after the field just set, so exactly one remains and the other
  // fields keep their order.
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return asciiEqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Existing fields of the same name stay, which is what lets a field occur several times.
  makeRoom();
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  auto rest =
      std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return asciiEqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

// ---- Context ----

BackgroundContext& BackgroundContext::instance() {
  // Built on first use, so it is ready even for a Request created during static initialisation,
  // whose context pointer starts out here. The language makes that first use thread-safe.
  static BackgroundContext ctx;
  return ctx;
}

// ---- Request ----

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string() : it->second;
}

void Request::setPathValue(std::string_view name, std::string value) {
  // The map's transparent comparison lets a string_view be looked up directly; a key string is
  // built only for a new name. Setting a name again replaces its value.
  auto it = pathValues_.find(name);
  if (it == pathValues_.end()) {
    pathValues_.emplace(std::string(name), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

std::string Request::queryValue(std::string_view name) const {
  // Names are compared after decoding and with case: "%61=1" is found as "a" but not as "A". A
  // caller that needs many parameters does better to call parseQuery once.
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return "";
}

bool Request::hasQuery(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    // True also for a parameter without a value, such as "b" in "a=1&b", where queryValue gives an
    // empty string.
    if (k == name) return true;
  }
  return false;
}

// ---- decoding ----

Result<std::string> unescapePath(std::string_view raw) { return unescape(raw, false); }

Result<std::string> unescapeQuery(std::string_view raw) { return unescape(raw, true); }

// Keeps the order and the duplicates of the query. "a=1&b&c=%zz&d=x=y" gives (a, 1), (b, empty)
// and (d, x=y): the malformed escape drops only its own pair, and a value may itself contain "=".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Moves past the "&" before any of the checks below can skip the pair, so each round shortens
    // the input and the loop ends.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" used to separate pairs too; it is ambiguous between parsers
    // (and so a way to smuggle parameters past a proxy), so such a pair is
    // dropped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = unescapeQuery(k);
    // A pair with an empty name, such as "=1", is dropped like one whose name does not decode.
    if (!key || key->empty()) continue;
    auto value = unescapeQuery(v);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The views point at string literals and stay valid for the life of the program. A code not
// listed, such as 299, gives an empty phrase, which callers must be ready for.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace lumbra::http
