/*
 * Builds the header value by testing the name's bytes, the extended form first, so that the token
 * and quoted forms only ever meet tab and printable ASCII.
 */
#include "server/base/content_disposition.h"

#include <algorithm>

namespace lumbra {

namespace {

bool tspecial(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool tokenByte(unsigned char c) { return c > 0x20 && c < 0x7f && !tspecial(c); }

// An empty name is no token, so it is written as a pair of quotes, not as nothing after the equals
// sign.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tokenByte(static_cast<unsigned char>(c)); });
}

// Text that the quoted form cannot carry: controls other than tab, DEL and
// every byte of a non-ASCII character.
bool needsExtendedForm(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 || c > 0x7e) && c != '\t';
  });
}

// A percent sign starts an escape and single quotes delimit the charset prefix, so "100%" must
// become "100%25".
bool attributeByte(unsigned char c) { return tokenByte(c) && c != '*' && c != '\'' && c != '%'; }

}  // namespace

std::string contentDisposition(std::string_view type, std::string_view filename) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out(type);
  if (needsExtendedForm(filename)) {
    out += "; filename*=utf-8''";
    for (char ch : filename) {
      // Unsigned, since a negative char shifted right would index before the hex digits; byte 0xC3
      // gives "%C3".
      unsigned char c = static_cast<unsigned char>(ch);
      if (attributeByte(c)) {
        out += ch;
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }
  out += "; filename=";
  if (isToken(filename)) {
    out += filename;
    return out;
  }
  out += '"';
  for (char c : filename) {
    // The backslash goes before the byte it protects.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace lumbra
