// Small shared helpers: the identifier forms of the server, its one way of
// storing secrets, its time stamps, content types, byte ranges, size texts
// and request identifiers, plus the text primitives (trimming, Unicode
// lower-casing) that the configuration and the e-mail helpers build on.
//
// Everything here works on its arguments alone and shares no mutable
// state between threads (newRequestID keeps a generator per thread), so
// any thread may call any function at any time. The functions
// that draw randomness use the operating system's cryptographic source;
// randomString and newID end the process when it fails, because nothing
// the server issues may come from a weak source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/core/result.h"

namespace boost::urls {
class url_view_base;
}  // namespace boost::urls

namespace lumbra {

struct Config;

// The stored form of every secret: 64 lower-case hex digits of SHA-256.
std::string hashString(std::string_view text);

// HMAC-SHA256 of text under the administrator token, 64 lower-case hex:
// the one keyed digest of sign-in codes, receipts and idempotency tokens,
// so that a new administrator token retires all of them at once.
std::string keyedDigest(const Config& cfg, std::string_view text);

// n random bytes as unpadded base64url (48 bytes give 64 characters).
std::string randomString(size_t n);

// n characters of "abcdefghijklmnopqrstuvwxyz0123456789"; character i is
// random byte i modulo 36.
std::string newID(size_t n);

// The current time as "2026-10-23T04:05:06Z" (UTC, whole seconds).
std::string isoNow();

// Extension -> content type. Lookups try the extension as given, then in
// lower case. Built from the 64 built-in types, overlaid by the types the
// system registers (on this platform /etc/mime.types), which win.
class ContentTypeTable {
 public:
  static ContentTypeTable builtin();
  // Adds the entries of a mime.types text ("type ext ext ..." per line,
  // "#" comments); text/* types without a charset get "; charset=utf-8"
  // so they read like the built-in ones.
  void addSystemTypes(std::string_view mimeTypes);
  void set(std::string_view ext, std::string_view type);
  std::optional<std::string> lookup(std::string_view ext) const;
  size_t size() const { return exact_.size(); }

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The process-wide table: built-in types plus /etc/mime.types when present,
// read once on first use.
const ContentTypeTable& systemContentTypes();

// The declared type unless it is empty or exactly "application/octet-stream";
// else the type of the name's extension; else "application/octet-stream".
std::string contentType(std::string_view name, std::string_view declared);
std::string contentType(const ContentTypeTable& table, std::string_view name, std::string_view declared);

// "1048575B", "1.0MB", "5.0GB", "1.0TB": no kilobyte step, no blank.
std::string formatBytes(int64_t n);

// 1 to 80 characters, each an ASCII letter, a digit, "-", "." or "_".
bool validRequestID(std::string_view id);

// Not empty, not "." or "..", under 256 bytes, no "/" or backslash and no
// character below U+0020 (DEL and invalid UTF-8 bytes pass).
bool validFilename(std::string_view name);

// A new request identifier: "req_" and 16 characters of newID's alphabet.
// It only tells requests apart (a client may send its own), so it comes
// from a per-thread generator seeded once from the cryptographic source
// rather than from that source on every request; nothing may rely on it
// being unguessable.
std::string newRequestID();

// ---- text primitives ----

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Unicode simple lower-casing of UTF-8 text; invalid bytes stay as they are.
std::string unicodeLower(std::string_view s);
bool validUTF8(std::string_view s);
// A decimal integer with an optional "+" or "-" and nothing else around it.
std::optional<int64_t> parseDecimalInt(std::string_view s);
// The text in double quotes with backslash escapes for quotes, backslashes
// and unprintable characters (the %q of messages).
std::string quoted(std::string_view s);

// The host of a parsed URL as written, without the brackets of an IPv6
// literal and without the port.
std::string urlHost(const boost::urls::url_view_base& u);

// Whether a host name is exactly one of the loopback names this system
// lets go without TLS: 127.0.0.1, localhost or ::1.
bool isLoopbackHost(std::string_view host);

// The text without its trailing "/" characters: the form origins are
// stored and compared in.
std::string withoutTrailingSlashes(std::string_view s);

// The host part of an "ip:port" peer address ("[v6]:port" too), or the
// whole text when it does not split into host and port.
std::string clientHost(std::string_view remoteAddr);

// The client of an "ip:port" peer address as a budget per client counts
// it, the way the HTTP server's shares of its waits do: an IPv4 address
// whole (also one mapped into IPv6), an IPv6 one by its /64 network
// ("2001:db8:1:2::/64"), which one holder mostly has whole; a host that is
// no IP address as clientHost gives it.
std::string clientNetwork(std::string_view remoteAddr);

}  // namespace lumbra
