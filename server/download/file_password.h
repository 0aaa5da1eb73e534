// File passwords and the download gate.
//
// A sender may protect a file with a password; the server keeps only a
// salted PBKDF2-HMAC-SHA256 hash of it in files.password_hash, as
// "pbkdf2-sha256$600000$<salt>$<key>" (16-byte salt and 32-byte key, both
// standard base64 without padding). Downloads::authorizeFile
// (file_password.cpp) is the gate that every route handing out a stored
// file calls first: it defers to the queue rule for queued files and, for
// password files, accepts an access cookie from an earlier password form,
// the password in X-Download-Password, or the password posted by the HTML
// form, counting every try per file and client host in
// file_password_attempts.
//
// Everything here is safe to call from any request thread. Deriving a key
// costs about 160 ms of one core on purpose; it runs on the request's own
// thread and holds no lock, so other requests go on meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"

namespace lumbra {

inline constexpr int filePasswordIterations = 600000;
inline constexpr size_t filePasswordSaltBytes = 16;
inline constexpr size_t filePasswordKeyBytes = 32;
inline constexpr size_t maxFilePasswordBytes = 1024;
// The body of the HTML password form.
inline constexpr uint64_t maxPasswordFormBytes = 8192;
// A download session (and its cookie) lasts 12 hours.
inline constexpr int64_t downloadSessionSeconds = 12 * 60 * 60;
// At most this many password attempts per file and client host in one
// window of passwordAttemptWindowSeconds.
inline constexpr int64_t maxPasswordAttempts = 10;
inline constexpr int64_t passwordAttemptWindowSeconds = 60;
// Longer cookie values are never looked up.
inline constexpr size_t maxAccessCookieBytes = 256;

// Why a password cannot be set.
inline constexpr std::string_view badFilePasswordMessage = "password must be valid UTF-8 and at most 1024 bytes";

// Whether a password may be set: valid UTF-8 of at most 1024 bytes (the
// empty one, no password, too). Checks without deriving anything.
bool acceptableFilePassword(std::string_view password);

// The stored hash text of a password; empty (no error) for an empty
// password, which means the file has none. A password that is not
// acceptableFilePassword is refused with badFilePasswordMessage; a failing
// random source is returned as its error.
Result<std::string> hashFilePassword(std::string_view password);

// Whether the password matches the stored hash text. False for every
// malformed input (an over-long password is refused before any key is
// derived); never fails otherwise.
bool verifyFilePassword(std::string_view stored, std::string_view password);

// "lumbra_access_" + file id: the access cookie of one file.
std::string passwordCookieName(std::string_view fileID);

// A decoded path percent-encoded for a URL: every byte but letters,
// digits, "/" and - _ . ~ $ & + , : ; = @ becomes %XX (upper-case hex).
std::string escapePathText(std::string_view path);

// The request's path in escaped form, without the query: the path as sent
// when it is a valid encoding of the decoded path, else the decoded path
// escaped afresh.
std::string escapedPath(const http::Request& r);

// The first valid cookie of that name among the request's Cookie headers
// (surrounding double quotes removed); nothing when there is none.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name);

// Parses the password page template carried by the server; a missing or
// broken template ends the process, so call it once at start.
void initFilePasswordTemplate();

// The password page for a form that posts to action, with an error
// paragraph when error is non-empty. Fails only when the template does.
Result<std::string> renderFilePasswordPage(std::string_view action, std::string_view error);

}  // namespace lumbra
