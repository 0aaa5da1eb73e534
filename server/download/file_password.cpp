// File password hashing and checking, and the access gate of stored files.
#include "server/download/file_password.h"

#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/ascii.h"
#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/assets.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/public_url.h"
#include "server/download/downloads.h"

namespace lumbra {

namespace {

// A stored hash has four fields joined by "$": scheme, iterations, salt and key. The iteration
// text must name the same count as filePasswordIterations, which is what the derivation uses.
// verifyFilePassword compares both texts exactly, so changing either one makes the hashes already
// stored fail.
constexpr std::string_view kHashScheme = "pbkdf2-sha256";
constexpr std::string_view kHashIterations = "600000";
constexpr std::string_view kWrongPassword = "密码不正确，请重试。";
// The page may load nothing but its inline styles, may post only to its own origin and cannot be
// framed.
constexpr std::string_view kPasswordPageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Drops the padding, which the length implies: 16 bytes encode to 24 characters ending in "==",
// and 22 remain.
std::string base64StdRaw(std::string_view bytes) {
  std::string s = crypto::base64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Standard base64 without padding, canonical only.
std::optional<std::string> decodeBase64StdRaw(std::string_view text) {
  // One character left over after groups of four carries only 6 bits, too few for a byte, so no
  // encoder produces that length.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // 22 characters get two "=", 43 get one. The outer remainder turns the 4 that a full length such
  // as 24 would give into 0.
  padded.append((4 - text.size() % 4) % 4, '=');
  auto out = crypto::decodeBase64Std(padded);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Keeps empty pieces, so the field count is the number of separators plus one: "a$$b" gives three
// fields and an empty text gives one. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// ---- paths ----

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a byte of a path must be percent-encoded.
bool pathByteNeedsEscape(unsigned char c) {
  if (isAlnum(c)) return false;
  // "/" stays bare so that the separators survive. "?", "#" and "%" fall to the default, since
  // bare they would end the path or begin an escape.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Whether a path as sent uses only bytes that may stand in an encoded path.
bool validEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    // This set is wider than what escapePathText leaves bare: "!", "(" or "[" is accepted as the
    // client sent it, though the encoder would escape it.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // The two digits after "%" are not looked at here; escapedPath decodes the whole text
      // afterwards and compares the result.
      case '%':
        continue;
      default:
        if (pathByteNeedsEscape(c)) return false;
    }
  }
  return true;
}

}  // namespace

// Works byte by byte, so a multibyte UTF-8 character becomes one escape per byte: "é" is C3 A9 and
// gives "%C3%A9". The unsigned byte keeps c >> 4 within 0 to 15, the range of the hex table.
std::string escapePathText(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (!pathByteNeedsEscape(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// ---- cookies and forms ----

bool cookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first value of field in an urlencoded form body; nothing when the
// body is not a well-formed form (bad escapes and ";" separators are
// refused rather than guessed at).
Result<std::string> formValue(std::string_view body, std::string_view field) {
  // The loop runs to the end of the body even after a match, because a malformed pair further on
  // refuses the whole form.
  std::optional<std::string> found;
  bool bad = false;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Tested before unescaping, so a password holding ";" still passes when it is sent as "%3B".
    if (pair.find(';') != std::string_view::npos) {
      bad = true;
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = http::unescapeQuery(pair.substr(0, eq));
    auto value = http::unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      bad = true;
      continue;
    }
    if (!found && *key == field) found = std::move(*value);
  }
  if (bad) return fail("invalid form");
  // A missing field and an empty one both give an empty text, which authorizeFile treats as no
  // attempt.
  return found.value_or(std::string());
}

// The password field of the form body, read through the form's size limit.
Result<std::string> readPasswordForm(http::ResponseWriter& w, http::Request& r) {
  http::Body& body = r.body();
  // The limit has to stand before the first read, since the loop below appends whatever it is
  // given.
  body.limit(maxPasswordFormBytes);
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = body.read(std::span<char>(buf, sizeof buf));
    if (!n) {
      // The rest of an over-long body is not worth reading.
      if (is(n.error(), http::errBodyTooLarge)) w.closeAfter();
      return fail(n.error());
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return formValue(text, "password");
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiEqualFold(s.substr(0, prefix.size()), prefix);
}

// ---- the password page ----

const kainjow::mustache::mustache& passwordTemplate() {
  // A function static is built once, even when threads arrive together. initFilePasswordTemplate
  // forces this ahead of the first page, so a missing or broken template ends the process there
  // and not during a request.
  static const kainjow::mustache::mustache tmpl = [] {
    auto text = assets::find("templates/file-password.html");
    if (!text) {
      std::fprintf(stderr, "fatal: template file-password: not carried by this build\n");
      std::abort();
    }
    kainjow::mustache::mustache m{std::string(*text)};
    if (!m.is_valid()) {
      std::fprintf(stderr, "fatal: template file-password: %s\n", m.error_message().c_str());
      std::abort();
    }
    return m;
  }();
  return tmpl;
}

// One statement counts the attempt and tells the new count, so concurrent
// attempts of one client are each counted once and cannot outrun the
// limit. A window that opened a full minute ago or earlier starts afresh.
constexpr std::string_view kCountAttempt =
    "INSERT INTO file_password_attempts (file_id, client_hash, window_start, attempts) VALUES (?, ?, ?, 1) "
    "ON CONFLICT (file_id, client_hash) DO UPDATE SET "
    "attempts = CASE WHEN window_start <= excluded.window_start - 60 THEN 1 ELSE attempts + 1 END, "
    "window_start = CASE WHEN window_start <= excluded.window_start - 60 THEN excluded.window_start "
    "ELSE window_start END "
    "RETURNING attempts";

}  // namespace

// ---- hashing ----

bool acceptableFilePassword(std::string_view password) {
  // The limit counts bytes, not characters, so a password outside ASCII reaches it sooner. Hashing
  // and checking share this rule, which also bounds the input of the key derivation.
  return password.size() <= maxFilePasswordBytes && validUTF8(password);
}

Result<std::string> hashFilePassword(std::string_view password) {
  // No password gives an empty text as a success, not a hash. verifyFilePassword would refuse that
  // text, as it splits into one field and not four.
  if (password.empty()) return std::string();
  if (!acceptableFilePassword(password)) return fail(std::string(badFilePasswordMessage));
  std::string salt(filePasswordSaltBytes, '\0');
  // A fresh salt for each hash makes equal passwords give different stored texts. Without random
  // bytes the hashing fails instead of going on with the zero-filled salt.
  if (auto r = crypto::tryRandomBytes(salt.data(), salt.size()); !r) return fail(r.error());
  std::string key = crypto::pbkdf2Sha256(password, salt, filePasswordIterations, filePasswordKeyBytes);
  return std::string(kHashScheme) + "$" + std::string(kHashIterations) + "$" + base64StdRaw(salt) + "$" +
         base64StdRaw(key);
}

bool verifyFilePassword(std::string_view stored, std::string_view password) {
  if (password.empty() || !acceptableFilePassword(password)) return false;
  auto fields = splitAll(stored, '$');
  // Cheap checks of the stored text come first; the slow derivation runs only for a row with the
  // expected shape and sizes.
  if (fields.size() != 4 || fields[0] != kHashScheme || fields[1] != kHashIterations) return false;
  auto salt = decodeBase64StdRaw(fields[2]);
  auto want = decodeBase64StdRaw(fields[3]);
  if (!salt || salt->size() != filePasswordSaltBytes || !want || want->size() != filePasswordKeyBytes) return false;
  std::string got = crypto::pbkdf2Sha256(password, *salt, filePasswordIterations, filePasswordKeyBytes);
  // Every byte is compared, so the time taken tells nothing about where
  // the keys differ.
  return crypto::constantTimeEqual(got, *want);
}

// The file's ID is part of the name because the cookies are set with Path=/: sessions of several
// files can then stand side by side in one browser.
std::string passwordCookieName(std::string_view fileID) { return "lumbra_access_" + std::string(fileID); }

// ---- request helpers ----

std::string escapedPath(const http::Request& r) {
  // The path as sent is reused only if it decodes to r.path. For "/d/a%2Fb" the decoded path is
  // "/d/a/b", and encoding that again would lose the escaped slash.
  if (!r.rawPath.empty() && validEncodedPath(r.rawPath)) {
    auto decoded = http::unescapePath(r.rawPath);
    if (decoded && *decoded == r.path) return r.rawPath;
  }
  return escapePathText(r.path);
}

// Goes through every Cookie line and returns the first match with an acceptable value. A match
// with a bad byte is skipped, so a later cookie of the same name can still count.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name) {
  for (const std::string& line : r.header.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimOWS(rest.substr(0, semi));
      // Advanced before any continue below, so that skipped parts cannot stall the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = trimOWS(part.substr(0, eq));
      if (n.empty() || n != name) continue;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // The size test keeps a lone quote from being taken for an opening and closing pair; it
      // stays in the value and is then refused as a bad byte.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool validValue = true;
      for (unsigned char c : v) validValue = validValue && cookieValueByte(c);
      if (!validValue) continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

// ---- the password page ----

void initFilePasswordTemplate() { (void)passwordTemplate(); }

Result<std::string> renderFilePasswordPage(std::string_view action, std::string_view error) {
  // Rendering writes into the template object (its error state), so every
  // page renders a copy of the one parsed at start.
  kainjow::mustache::mustache tmpl = passwordTemplate();
  kainjow::mustache::data values;
  values.set("Action", std::string(action));
  // An empty text would still open the section; false keeps it shut.
  values.set("Error", error.empty() ? kainjow::mustache::data(false) : kainjow::mustache::data(std::string(error)));
  std::string page = tmpl.render(values);
  if (!tmpl.is_valid()) return fail("template file-password: " + tmpl.error_message());
  return page;
}

// ---- the gate ----

bool Downloads::authorizeFile(http::ResponseWriter& w, http::Request& r, const fileRecord& f) {
  // For a file of a queue the queue's rule decides alone, and a password on the file is not asked
  // for. An empty queue ID counts as none.
  if (f.QueueID && !f.QueueID->empty()) return needs_.authorizeQueueDownload(w, r, f);
  if (!hasPassword(f)) return true;

  // Set before the outcome is known, so these headers also stand on the file's own answer when the
  // gate lets the caller go on.
  w.header().set("Cache-Control", "private, no-store");
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("X-Content-Type-Options", "nosniff");

  const bool post = r.method == "POST";
  // The session is looked up before any password, so a visitor with a valid cookie uses up no
  // attempts. A POST skips this and is judged by its form.
  if (!post) {
    // Elements of a page (images, media, scripts) fetch with other modes;
    // the cookie opens the file to top-level visits only.
    std::string mode = r.header.get("Sec-Fetch-Mode");
    auto cookie = requestCookie(r, passwordCookieName(f.ID));
    // An empty mode admits clients that do not send the header. The size is tested before the
    // cookie is hashed.
    if (cookie && cookie->size() <= maxAccessCookieBytes && (mode.empty() || mode == "navigate")) {
      auto row =
          db_.queryRow("SELECT 1 FROM file_download_sessions WHERE token_hash = ? AND file_id = ? AND expires_at > ?",
                       hashString(*cookie), f.ID, timeutil::nowUnix());
      // A failed lookup is no answer of its own: the password is asked for.
      if (row && *row) return true;
    }
  }

  std::string candidate = r.header.get("X-Download-Password");
  if (post) {
    if (!r.header.get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      errorJSON(w, 415, "Expected a password form");
      return false;
    }
    auto form = readPasswordForm(w, r);
    if (!form) {
      if (bodyWaitRefused(form.error())) {
        writeRefusal(w, bodyWaitRefusal());
      } else {
        errorJSON(w, 400, "Invalid password form");
      }
      return false;
    }
    // The form replaces a password from the header, even when its field is empty.
    candidate = std::move(*form);
  }

  std::string_view pageError;
  if (!candidate.empty()) {
    const int64_t now = timeutil::nowUnix();
    // Counted before the password is checked, so right passwords count too and the slow derivation
    // is not reached beyond the limit. The count is per file and client host. A window opened at
    // second 100 still counts an attempt at 159; one at 160 starts again at 1.
    auto counted = db_.queryRow(kCountAttempt, f.ID, hashString(clientHost(r.remoteAddr)), now);
    if (!counted || !*counted) {
      errorJSON(w, 503, "Cannot verify file password", counted ? Error("the attempt count gave no row") : counted.error());
      return false;
    }
    // The count includes this attempt, so exactly maxPasswordAttempts of them are checked in a
    // window and the next is refused.
    if ((*counted)->int64(0) > maxPasswordAttempts) {
      protocolError(w, 429, "FILE_PASSWORD_RATE_LIMIT", "Too many password attempts; try again in a minute", true,
                    passwordAttemptWindowSeconds, "Wait 60 seconds before trying the file password again.", "retry");
      return false;
    }
    if (verifyFilePassword(*f.PasswordHash, candidate)) {
      // A password in the header opens this one request and creates no session.
      if (!post) return true;
      std::string token = randomString(32);
      // The table gets only the token's hash, while the token itself goes out in the cookie. The
      // row is written first, so no cookie is sent without a session behind it.
      auto stored = db_.exec("INSERT INTO file_download_sessions (token_hash, file_id, expires_at) VALUES (?, ?, ?)",
                             hashString(token), f.ID, now + downloadSessionSeconds);
      if (!stored) {
        errorJSON(w, 503, "Cannot create download session", stored.error());
        return false;
      }
      std::string cookie = passwordCookieName(f.ID) + "=" + token +
                           "; Path=/; Max-Age=" + std::to_string(downloadSessionSeconds) + "; HttpOnly";
      // Secure is added only when the site is reached over https; on plain http a browser would
      // not keep such a cookie.
      if (r.tls || hasPrefixFold(publicURL(cfg_, r), "https://")) cookie += "; Secure";
      // Lax still sends the cookie when a link on another site opens the file as a top-level
      // visit.
      cookie += "; SameSite=Lax";
      w.header().add("Set-Cookie", cookie);
      // The 303 makes the browser come back with a GET, which passes by the cookie just set. The
      // result is false although the password was right, because the answer has been written.
      w.header().set("Location", escapedPath(r));
      w.writeHeader(303);
      return false;
    }
    pageError = kWrongPassword;
  }

  // Clients that would not show a page get a structured error: HEAD, requests that sent the
  // password header, wrong or not needed for a form, and those that accept JSON.
  if (r.method == "HEAD" || !r.header.get("X-Download-Password").empty() ||
      r.header.get("Accept").find("application/json") != std::string::npos) {
    protocolError(w, 401, "FILE_PASSWORD_REQUIRED", "A valid file password is required", false, 0,
                  "Open this URL in a browser or send X-Download-Password.", "provide_password");
    return false;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Security-Policy", kPasswordPageCSP);
  // The page is a 401 on a first visit as well; pageError is then empty, and only a wrong password
  // fills it.
  w.writeHeader(401);
  // Once the status is out, a page that cannot be rendered or sent has
  // nothing left to say.
  if (auto page = renderFilePasswordPage(escapedPath(r), pageError)) (void)w.write(*page);
  return false;
}

}  // namespace lumbra
