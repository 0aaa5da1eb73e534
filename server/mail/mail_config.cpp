/*
 * Chooses the effective mail settings, judges whether SMTP settings are usable, parses mail
 * addresses and draws login codes. MailboxParser is the core: parseMailbox runs it over one text,
 * smtpSettingsReady uses the outcome to accept a sender, and validEmailAddress compares the parsed
 * address with its input. The parser moves a single cursor forward through small grammar steps and
 * goes back only once, in parse(). The character classes work on bytes and let every byte from
 * 0x80 up through, so they rely on parse() having checked the UTF-8 first.
 */
#include "server/mail/mail_config.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <cstring>
#include <vector>

#include "lib/core/ascii.h"
#include "lib/crypto/crypto.h"
#include "server/base/config.h"
#include "server/base/helpers.h"

namespace lumbra {

// ---- effective settings ----

MailSettings configuredMail(const Config& cfg) {
  MailSettings out;
  // Each source is used whole and never topped up from another. With an environment SMTP host but
  // no MAIL_FROM, From stays empty even if the saved settings hold a sender.
  if (std::string host = envString(envSMTPHost, ""); !host.empty()) {
    out.SMTPHost = host;
    out.SMTPPort = envInt(envSMTPPort, 587);
    out.SMTPUser = envRaw(envSMTPUser);
    out.SMTPPassword = envRaw(envSMTPPassword);
    out.SMTPTLS = envString(envSMTPTLS, "starttls");
    out.From = envString(envMailFrom, "");
    return out;
  }
  if (std::string key = envString(envResendAPIKey, ""); !key.empty()) {
    out.ResendKey = key;
    out.From = envString(envMailFrom, "");
    return out;
  }
  const MailSettings& saved = cfg.Mail;
  if (!saved.SMTPHost.empty() || !saved.ResendKey.empty() || !saved.RelayKey.empty()) return saved;
  std::string relayURL = envString(envMailRelayURL, ""), relayKey = envString(envMailRelayKey, "");
  // The relay needs both values; a URL without a key, or the reverse, falls through to the saved
  // settings.
  if (!relayURL.empty() && !relayKey.empty()) {
    out.RelayURL = relayURL;
    out.RelayKey = relayKey;
    return out;
  }
  return saved;
}

namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

bool smtpSettingsReady(const MailSettings& m) {
  // The host does not pass through the mailbox parser, so its line breaks have to be checked here.
  if (m.SMTPHost.empty() || hasLineBreak(m.SMTPHost)) return false;
  if (hasLineBreak(m.From) || !parseMailbox(m.From)) return false;
  if (m.SMTPPort < 1 || m.SMTPPort > 65535) return false;
  return m.SMTPTLS == "starttls" || m.SMTPTLS == "tls" || m.SMTPTLS == "none";
}

// ---- mailbox parser ----
//
// The grammar is that of RFC 5322 section 3.4 for one mailbox, with UTF-8
// allowed wherever printable text is (RFC 6532). White space is space and
// tab only: header folding never reaches these texts, and a line break in a
// sender or recipient is refused outright.

namespace {

bool isWSP(unsigned char c) { return c == ' ' || c == '\t'; }
bool isMultibyte(unsigned char c) { return c >= 0x80; }
bool isVchar(unsigned char c) { return isMultibyte(c) || (c >= 33 && c <= 126); }
bool isAtext(unsigned char c) {
  if (isMultibyte(c)) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so without the c != 0 test a NUL byte
  // would count as an atom character.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}
// The gaps in these three ranges are the characters with a meaning of their own: quote and
// backslash (34, 92) in quoted strings, parentheses and backslash (40, 41, 92) in comments,
// brackets and backslash (91 to 93) in domain literals. Blanks are in none of them, so callers
// that allow blanks also test isWSP.
bool isQtext(unsigned char c) { return isMultibyte(c) || c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126); }
bool isCtext(unsigned char c) { return isMultibyte(c) || (c >= 33 && c <= 39) || (c >= 42 && c <= 91) || (c >= 93 && c <= 126); }
bool isDtext(unsigned char c) { return isMultibyte(c) || (c >= 33 && c <= 90) || (c >= 94 && c <= 126); }

bool isDotAtomText(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    if (c != '.' && !isAtext(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Puts back the escapes that quotedString removed: the content a"b is written as "a\"b".
std::string quoteLocalPart(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Latin-1 values equal the Unicode code points, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// encoded is true only for a word that was really decoded; phrase() uses it to decide whether a
// blank belongs between two words.
struct PhraseWord {
  std::string text;
  bool encoded = false;
};

// An RFC 2047 encoded word in UTF-8, US-ASCII or ISO-8859-1. A word that is
// not well formed stays as it was written; a well-formed word in another
// character set is an error, since its text cannot be shown faithfully.
Result<PhraseWord> decodeEncodedWord(std::string_view w) {
  PhraseWord literal{std::string(w), false};
  if (w.size() < 8 || w.substr(0, 2) != "=?" || w.substr(w.size() - 2) != "?=") return literal;
  std::string_view inner = w.substr(2, w.size() - 4);
  size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos) return literal;
  size_t q2 = inner.find('?', q1 + 1);
  // Exactly two question marks must remain inside, separating character set, encoding and data.
  if (q2 == std::string_view::npos || inner.find('?', q2 + 1) != std::string_view::npos) return literal;
  std::string charset = unicodeLower(inner.substr(0, q1));
  std::string_view enc = inner.substr(q1 + 1, q2 - q1 - 1), data = inner.substr(q2 + 1);
  // A language tag may follow the character set after a star: "utf-8*en" is treated as "utf-8".
  if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);
  if (charset.empty()) return literal;
  std::string raw;
  if (enc == "B" || enc == "b") {
    auto d = crypto::decodeBase64Std(data);
    if (!d) return literal;
    raw = std::move(*d);
  } else if (enc == "Q" || enc == "q") {
    for (size_t i = 0; i < data.size(); i++) {
      char c = data[i];
      if (c == '_') {
        raw += ' ';
      } else if (c == '=') {
        // An escape needs two hex digits after the sign, so "=C3" gives byte 195 (12 * 16 + 3),
        // while a cut-off "=C" leaves the entire word as written.
        if (i + 2 >= data.size()) return literal;
        int hi = hexValue(data[i + 1]), lo = hexValue(data[i + 2]);
        if (hi < 0 || lo < 0) return literal;
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        raw += c;
      }
    }
  } else {
    return literal;
  }
  if (charset == "utf-8") return PhraseWord{std::move(raw), true};
  if (charset == "iso-8859-1") return PhraseWord{latin1ToUTF8(raw), true};
  if (charset == "us-ascii") {
    std::string out;
    // Each byte outside ASCII becomes the replacement character U+FFFD, which keeps the result
    // valid UTF-8.
    for (char c : raw) out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    return PhraseWord{std::move(out), true};
  }
  return fail("mail: charset not supported: \"" + charset + "\"");
}

// A cursor parser over a view, so the text must outlive it. Each step starts at i_ and leaves it
// after what it consumed; a failing step does not restore it.
class MailboxParser {
 public:
  explicit MailboxParser(std::string_view s) : s_(s) {}

  Result<Mailbox> parse() {
    // Refusing control characters up front also rules out line breaks inside quoted strings and
    // comments.
    for (char c : s_) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 32 && u != '\t') || u == 127) return fail("mail: control character in address");
    }
    if (!validUTF8(s_)) return fail("mail: invalid UTF-8 in address");
    if (auto r = skipCFWS(); !r) return fail(r.error());
    if (empty()) return fail("mail: no address");

    // The bare address is the narrower form; try it first.
    size_t start = i_;
    if (auto bare = bareAddress()) {
      // A complete address followed by more text, as in "a@b, c@d", is a list; trying the named
      // form could not make it valid.
      if (!empty()) return fail("mail: expected single address");
      return Mailbox{"", std::move(*bare)};
    }
    // The failed attempt has moved the cursor. In "Sales <a@b>" it read "Sales" and stopped at
    // "<", so the name must be read again from the start.
    i_ = start;

    std::string name;
    if (peek() != '<') {
      auto p = phrase();
      if (!p) return fail(p.error());
      name = std::move(*p);
    }
    if (auto r = skipCFWS(); !r) return fail(r.error());
    // In "team: a@b;" the phrase ends at the colon, and this test gives a group its own message
    // instead of the one for a missing "<".
    if (!empty() && peek() == ':') return fail("mail: a group is not a mailbox");
    if (!consume('<')) return fail("mail: no angle-addr");
    auto address = bareAddress();
    if (!address) return fail(address.error());
    if (!consume('>')) return fail("mail: unclosed angle-addr");
    if (auto r = skipCFWS(); !r) return fail(r.error());
    if (!empty()) return fail("mail: expected single address");
    return Mailbox{std::move(name), std::move(*address)};
  }

 private:
  std::string_view s_;
  size_t i_ = 0;

  bool empty() const { return i_ >= s_.size(); }
  // There is no bounds check here, so a caller must have ruled out empty() first.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  bool consume(char c) {
    if (!empty() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }

  // Blanks and comments may alternate, so the loop goes on until neither is next.
  Result<void> skipCFWS() {
    for (;;) {
      while (!empty() && isWSP(peek())) i_++;
      if (empty() || peek() != '(') return ok();
      if (auto r = comment(); !r) return r;
    }
  }

  Result<void> comment() {
    i_++;  // "("
    // Nesting is counted instead of recursed into: "(a (b) c)" takes depth through 1, 2, 1 and 0,
    // and the text is dropped.
    int depth = 1;
    while (!empty()) {
      unsigned char c = peek();
      if (c == '\\') {
        i_++;
        if (empty() || !(isVchar(peek()) || isWSP(peek()))) return fail("mail: bad quoted-pair in comment");
        i_++;
      } else if (c == '(') {
        depth++;
        i_++;
      } else if (c == ')') {
        i_++;
        if (--depth == 0) return ok();
      } else if (isCtext(c) || isWSP(c)) {
        i_++;
      } else {
        return fail("mail: bad character in comment");
      }
    }
    return fail("mail: unclosed comment");
  }

  // The content of a quoted string, quotes and escapes removed.
  Result<std::string> quotedString() {
    i_++;  // opening quote
    std::string out;
    while (!empty()) {
      unsigned char c = peek();
      if (c == '"') {
        i_++;
        return out;
      }
      if (c == '\\') {
        i_++;
        if (empty() || !(isVchar(peek()) || isWSP(peek()))) return fail("mail: bad quoted-pair in quoted-string");
        // Only the character after the backslash is kept, which is how an escaped quote gets into
        // the content without ending it.
        out += s_[i_++];
      } else if (isQtext(c) || isWSP(c)) {
        out += s_[i_++];
      } else {
        return fail("mail: bad character in quoted-string");
      }
    }
    return fail("mail: unclosed quoted-string");
  }

  Result<std::string> dotAtomText() {
    size_t start = i_;
    for (;;) {
      // Every round needs at least one atom character, which refuses ".a", "a..b" and "a." alike.
      if (empty() || !isAtext(peek())) return fail("mail: invalid string");
      while (!empty() && isAtext(peek())) i_++;
      if (!consume('.')) break;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  Result<std::string> domainLiteral() {
    size_t start = i_;
    i_++;  // "["
    while (!empty() && isDtext(peek())) i_++;
    if (i_ == start + 1) return fail("mail: empty domain literal");
    if (!consume(']')) return fail("mail: unclosed domain literal");
    // The brackets stay in the result, since they are part of the written domain.
    return std::string(s_.substr(start, i_ - start));
  }

  // Reads local part, "@" and domain, dropping comments and blanks around each. Trailing ones are
  // consumed too, so parse() can test at once for the end of the text or for ">".
  Result<std::string> bareAddress() {
    if (auto r = skipCFWS(); !r) return fail(r.error());
    if (empty()) return fail("mail: no address");
    std::string local;
    if (peek() == '"') {
      auto q = quotedString();
      if (!q) return fail(q.error());
      if (q->empty()) return fail("mail: empty quoted-string in address");
      // Quotes that are not needed go: "ann"@b becomes ann@b, while "a b"@c keeps them because of
      // the blank.
      local = isDotAtomText(*q) ? *q : quoteLocalPart(*q);
    } else {
      auto a = dotAtomText();
      if (!a) return fail(a.error());
      local = std::move(*a);
    }
    if (auto r = skipCFWS(); !r) return fail(r.error());
    if (!consume('@')) return fail("mail: missing @ in address");
    if (auto r = skipCFWS(); !r) return fail(r.error());
    if (empty()) return fail("mail: no domain in address");
    auto domain = peek() == '[' ? domainLiteral() : dotAtomText();
    if (!domain) return fail(domain.error());
    if (auto r = skipCFWS(); !r) return fail(r.error());
    return local + "@" + *domain;
  }

  // A display name: words (atoms or quoted strings) separated by blanks or
  // comments, joined by single blanks. Dots between words are taken as part
  // of them, as in "John Q. Public".
  Result<std::string> phrase() {
    std::vector<std::string> words;
    bool prevEncoded = false;
    for (;;) {
      if (auto r = skipCFWS(); !r) return fail(r.error());
      if (empty()) break;
      PhraseWord w;
      if (peek() == '"') {
        auto q = quotedString();
        if (!q) return fail(q.error());
        w.text = std::move(*q);
      } else if (isAtext(peek()) || peek() == '.') {
        size_t start = i_;
        while (!empty() && (isAtext(peek()) || peek() == '.')) i_++;
        auto d = decodeEncodedWord(s_.substr(start, i_ - start));
        if (!d) return fail(d.error());
        w = std::move(*d);
      } else {
        break;
      }
      // Blanks between two encoded words are not part of the text.
      if (prevEncoded && w.encoded) {
        // words cannot be empty here, because prevEncoded is set only after a word was stored.
        // Text split over two encoded words is thus rejoined without a gap.
        words.back() += w.text;
      } else {
        words.push_back(std::move(w.text));
      }
      prevEncoded = w.encoded;
    }
    if (words.empty()) return fail("mail: missing word in phrase");
    std::string out;
    for (size_t k = 0; k < words.size(); k++) {
      if (k > 0) out += ' ';
      out += words[k];
    }
    return out;
  }
};

}  // namespace

Result<Mailbox> parseMailbox(std::string_view text) { return MailboxParser(text).parse(); }

std::string normalizeAdminEmail(std::string_view text) { return unicodeLower(trimSpace(text)); }

bool validEmailAddress(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return false;
  auto m = parseMailbox(text);
  // Whatever the parser drops makes the two texts differ, so "Sales <a@b>" and "ann"@b are both
  // refused. Length is not checked here; callers have to do it.
  return m && asciiEqualFold(m->Address, text);
}

Result<std::string> generateAdminCode() {
  // Rejection sampling keeps the draw uniform over the million codes.
  constexpr uint64_t codes = 1000000;
  // 2^32 is 4294967296, so the limit is 4294000000. Keeping the 967296 values above it would make
  // the codes up to 967295 slightly more likely than the rest.
  constexpr uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % codes);
  for (;;) {
    unsigned char b[4];
    if (auto r = crypto::tryRandomBytes(b, sizeof b); !r) return fail(r.error());
    uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    if (v >= limit) continue;
    char buf[8];
    // Zero padding keeps the length at six: a draw of 4000042 leaves 42 and gives "000042".
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % codes));
    return std::string(buf);
  }
}

}  // namespace lumbra
