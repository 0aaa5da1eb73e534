// File password hashing and the download gate, the gate over real HTTP on
// loopback behind a test route that answers "ok" when the gate lets the
// request through.
#include "lib/http/mux.h"
#include "server/download/downloads.h"
#include "server/download/file_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"

namespace lumbra {
namespace {

using test::http;
using test::HttpRequest;
using test::HttpResponse;
using test::TestApp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Holds spaces and two three-byte UTF-8 characters, 18 bytes in all. The form tests therefore have
// to percent-encode it, and the hash has to cover raw bytes and not just ASCII letters.
const std::string kPassword = "open sesame 密码";

// One hash for every row of the tests: deriving costs a noticeable moment.
const std::string& storedHash() {
  // The lambda runs once, on the first call, and later calls return the same string. A failed
  // derivation is reported by the EXPECT and leaves "" here for the rest of the run, so later
  // failures in other tests may stem from this one.
  static const std::string h = [] {
    auto r = hashFilePassword(kPassword);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  }();
  return h;
}

// Stored hashes carry base64 without padding, while base64Std may end in '='. Cutting it gives 22
// characters for a 16-byte salt (24 less two) and 43 for a 32-byte key (44 less one).
std::string b64Raw(std::string_view bytes) {
  std::string s = crypto::base64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Keeps empty pieces, so n separators give n + 1 parts: "a$$b" becomes "a", "", "b". The field
// count checks rely on this, since a stray '$' then shows up as an extra field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // On the last piece i is npos, so the length is far larger than what remains; substr cuts it
    // to the end of the string.
    out.push_back(s.substr(start, i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

// ---- hashing ----

TEST(HashFilePassword, StoredFormAndRoundTrip) {
  const std::string& h = storedHash();
  auto f = split(h, '$');
  ASSERT_EQ(f.size(), 4u) << h;
  EXPECT_EQ(f[0], "pbkdf2-sha256");
  EXPECT_EQ(f[1], "600000");
  // Unpadded base64 needs one character per started 6 bits: 128 bits of salt take 22 and 256 bits
  // of key take 43. The sizes are asserted first because the padding added below only fits these
  // lengths.
  ASSERT_EQ(f[2].size(), 22u);
  ASSERT_EQ(f[3].size(), 43u);
  // Puts back the padding the stored form leaves out, bringing the lengths to 24 and 44, both
  // multiples of four.
  auto salt = crypto::decodeBase64Std(f[2] + "==");
  auto key = crypto::decodeBase64Std(f[3] + "=");
  ASSERT_TRUE(salt && key);
  EXPECT_EQ(salt->size(), 16u);
  // The key is PBKDF2-HMAC-SHA256 of the password's bytes and the salt.
  EXPECT_EQ(*key, crypto::pbkdf2Sha256(kPassword, *salt, 600000, 32));

  EXPECT_TRUE(verifyFilePassword(h, kPassword));
  // A prefix of the password and the password with a trailing space must both fail: nothing is cut
  // off or trimmed before the comparison.
  EXPECT_FALSE(verifyFilePassword(h, "open sesame"));
  EXPECT_FALSE(verifyFilePassword(h, kPassword + " "));

  // A fresh salt every time.
  auto again = hashFilePassword(kPassword);
  ASSERT_TRUE(again);
  // The same password hashed twice differs through its salt alone, yet both texts verify. Hashes
  // can therefore not be compared with each other to see whether two files share a password.
  EXPECT_NE(*again, h);
  EXPECT_TRUE(verifyFilePassword(*again, kPassword));
}

TEST(HashFilePassword, Limits) {
  auto empty = hashFilePassword("");
  // An empty password is a success with an empty hash, not an error. Callers have to tell "no
  // password" from a refused one by the value and not by the result's state.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  const std::string limit = "password must be valid UTF-8 and at most 1024 bytes";
  // One byte over the limit, a byte that never occurs in UTF-8, and a two-byte lead with nothing
  // after it. All three give the same message, so a caller can't tell length from encoding.
  for (const std::string& bad : {std::string(1025, 'a'), std::string("pass\xff"), std::string("\xc3")}) {
    auto r = hashFilePassword(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error().message(), limit);
  }
  // The limit is inclusive: 1024 bytes hash and verify, 1025 are refused above.
  auto longest = hashFilePassword(std::string(1024, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_TRUE(verifyFilePassword(*longest, std::string(1024, 'a')));
}

TEST(VerifyFilePassword, MalformedInputIsFalse) {
  auto f = split(storedHash(), '$');
  ASSERT_EQ(f.size(), 4u);
  const std::string salt = f[2], key = f[3];
  // Inverse of split: puts '$' before each part but the first, so an empty last part leaves a
  // trailing '$'. The "five fields" case depends on that.
  auto join = [](std::vector<std::string> parts) {
    std::string s;
    for (size_t i = 0; i < parts.size(); i++) s += (i ? "$" : "") + parts[i];
    return s;
  };
  // Each text keeps the right salt and key, so only the broken field can
  // make the check fail.
  struct Case {
    // Printed when a case fails; the stored text alone would not show which field was changed.
    const char* name;
    std::string stored;
  } cases[] = {
      {"empty", ""},
      {"other scheme", join({"pbkdf2-sha512", "600000", salt, key})},
      {"scheme case", join({"PBKDF2-SHA256", "600000", salt, key})},
      {"other iterations", join({"pbkdf2-sha256", "600001", salt, key})},
      {"iterations with zero", join({"pbkdf2-sha256", "0600000", salt, key})},
      {"iterations with sign", join({"pbkdf2-sha256", "+600000", salt, key})},
      {"three fields", join({"pbkdf2-sha256", "600000", salt + key})},
      {"five fields", join({"pbkdf2-sha256", "600000", salt, key, ""})},
      {"padded salt", join({"pbkdf2-sha256", "600000", salt + "==", key})},
      {"padded key", join({"pbkdf2-sha256", "600000", salt, key + "="})},
      {"url alphabet", join({"pbkdf2-sha256", "600000", salt, key + "-"})},
      {"short key", join({"pbkdf2-sha256", "600000", salt, key.substr(0, 42)})},
  };
  // The password is the right one throughout, so each refusal comes from the stored text. Scheme
  // and iteration count must match character for character: "0600000" is numerically equal to
  // 600000 and still refused.
  for (const auto& c : cases) EXPECT_FALSE(verifyFilePassword(c.stored, kPassword)) << c.name;
  // Control for the table: the same parts, joined unchanged, do verify. Without it a mistake in
  // join would make the cases above pass for the wrong reason.
  EXPECT_TRUE(verifyFilePassword(join({"pbkdf2-sha256", "600000", salt, key}), kPassword));
  EXPECT_FALSE(verifyFilePassword(storedHash(), ""));

  // Keys that really are those of their salts and passwords, refused for
  // the salt's size or the password's length alone.
  std::string salt15(15, 's');
  // 15 bytes encode to exactly 20 characters with no padding, so the text is well formed and the
  // key is correct for it. Only a check of the decoded salt's size can refuse it.
  EXPECT_FALSE(verifyFilePassword(
      join({"pbkdf2-sha256", "600000", b64Raw(salt15), b64Raw(crypto::pbkdf2Sha256(kPassword, salt15, 600000, 32))}),
      kPassword));
  std::string salt16(16, 's');
  const std::string long1025(1025, 'p');
  // The key is derived directly with pbkdf2Sha256 because hashFilePassword refuses 1025 bytes. It
  // matches the password, so verification must apply the length limit itself and not lean on the
  // limit at hashing time.
  EXPECT_FALSE(verifyFilePassword(
      join({"pbkdf2-sha256", "600000", b64Raw(salt16), b64Raw(crypto::pbkdf2Sha256(long1025, salt16, 600000, 32))}),
      long1025));
  const std::string badUTF8 = "p\xff";
  // Same approach for the encoding rule: the derived key matches, and the lone 0xff byte is what
  // gets the password refused.
  EXPECT_FALSE(verifyFilePassword(
      join({"pbkdf2-sha256", "600000", b64Raw(salt16), b64Raw(crypto::pbkdf2Sha256(badUTF8, salt16, 600000, 32))}),
      badUTF8));
}

// ---- request helpers ----

TEST(ClientHost, Table) {
  struct Case {
    std::string addr, host;
  } cases[] = {
      {"127.0.0.1:5123", "127.0.0.1"},
      {"[::1]:443", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"host:", "host"},
      {"::1", "::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"[::1]", "[::1]"},
      {"[::1]x:1", "[::1]x:1"},
      {"a:b:c", "a:b:c"},
      {"", ""},
  };
  // The port and the brackets go only when the whole text reads as host and port; an empty port as
  // in "host:" still counts. Anything else, such as "[::1]" without a port or "a:b:c" with too
  // many colons, comes back unchanged, brackets included.
  for (const auto& c : cases) EXPECT_EQ(clientHost(c.addr), c.host) << c.addr;
}

TEST(EscapedPath, Table) {
  struct Case {
    std::string path, rawPath, want;
  } cases[] = {
      {"/d/abc", "/d/abc", "/d/abc"},
      {"/d/abc", "/d/ab%63", "/d/ab%63"},  // a valid encoding is kept as sent
      {"/d/a b", "/d/a%20b", "/d/a%20b"},
      {"/d/a b", "", "/d/a%20b"},                    // only the decoded path known
      {"/d/a\"<b>", "/d/a\"<b>", "/d/a%22%3Cb%3E"},  // bytes no encoded path holds
      {"/d/x?y", "/d/x%3Fy", "/d/x%3Fy"},
      {"/d/x", "/d/y", "/d/x"},  // raw path of another path
  };
  for (const auto& c : cases) {
    http::Request r;
    r.path = c.path;
    r.rawPath = c.rawPath;
    // The raw path is used only when it is a valid encoding that decodes to path. If it is empty,
    // holds bytes such as '"' or '<', or belongs to another path, the result is encoded afresh
    // from path.
    EXPECT_EQ(escapedPath(r), c.want) << c.rawPath;
  }
}

TEST(RequestCookie, Table) {
  // Each entry of lines becomes a Cookie header of its own, since a request may carry several. In
  // want, nullopt means no such cookie, which differs from "" for a cookie sent with an empty
  // value.
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"a=1; lumbra_access_f=tok; b=2"}, "tok"},
      {{"lumbra_access_f=first; lumbra_access_f=second"}, "first"},
      {{"x=1", "lumbra_access_f=tok"}, "tok"},
      {{"lumbra_access_f=\"quoted\""}, "quoted"},
      {{"lumbra_access_f=bad\\value; lumbra_access_f=good"}, "good"},
      {{"lumbra_access_fx=tok"}, std::nullopt},
      {{"LUMBRA_ACCESS_F=tok"}, std::nullopt},
      {{"  lumbra_access_f =tok ;"}, "tok"},  // blanks around the pair and the name
      {{"lumbra_access_f="}, ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& l : c.lines) r.header.add("Cookie", l);
    // The first acceptable match wins, across pairs and header lines. A pair with an invalid value
    // is skipped and does not end the search: "bad\value" followed by "good" gives "good". Names
    // match exactly, including case. The empty check guards lines[0] in the first row, which has
    // no headers.
    EXPECT_EQ(requestCookie(r, "lumbra_access_f"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(PasswordPage, Template) {
  // Prepares the template before the first render in this test, which builds no app.
  initFilePasswordTemplate();
  auto plain = renderFilePasswordPage("/d/abc", "");
  ASSERT_TRUE(plain);
  for (const char* want :
       {"<html lang=\"zh-CN\">", "<title>输入文件密码 · Lumbra</title>", "此文件需要密码",
        "请输入分享者提供的密码，验证后继续访问文件。", "<form method=\"post\" action=\"/d/abc\">",
        "<label for=\"password\">文件密码</label>", "id=\"password\"", "name=\"password\"", "type=\"password\"",
        "required", "autofocus", "autocomplete=\"current-password\"", "验证并继续"}) {
    EXPECT_NE(plain->find(want), std::string::npos) << want;
  }
  // An empty error text leaves out the whole alert paragraph. The gate tests use the absence of
  // role="alert" to tell a first request for the password from a rejected guess.
  EXPECT_EQ(plain->find("role=\"alert\""), std::string::npos);
  EXPECT_EQ(plain->find("<script"), std::string::npos);

  // Both inserted values must be escaped for the place they land in: a quote in the path would
  // otherwise end the action attribute, and '<' in the message would open a tag.
  auto withError = renderFilePasswordPage("/d/a\"b<c>&", "密码不正确，<请>重试。");
  ASSERT_TRUE(withError);
  EXPECT_NE(withError->find("<p class=\"error\" role=\"alert\">密码不正确，&lt;请&gt;重试。</p>"), std::string::npos);
  EXPECT_NE(withError->find("action=\"/d/a&quot;b&lt;c&gt;&amp;\""), std::string::npos);
}

// ---- the gate over HTTP ----

struct FileRow {
  // Rows are built with designated initializers, which C++ accepts only in declaration order.
  // Moving a member here can stop the tests from compiling.
  std::string status = "done";
  std::optional<std::string> password;  // stored hash
  std::optional<std::string> queueID;
  std::optional<std::string> expiresAt;
  std::optional<std::string> consumedAt;
};

// Stands in for a download handler. A missing file is answered with 404 before the gate is asked.
void gateRoute(test::RunningApp& app, http::ResponseWriter& w, http::Request& r) {
  auto f = getFile(r.ctx(), *app.db(), r.pathValue("id"));
  if (!f) {
    w.writeHeader(404);
    return;
  }
  // False means the gate has already answered, be it with the page, a JSON error or a redirect, so
  // nothing more may be written. On true the body is still the route's to send.
  if (!app.downloads().authorizeFile(w, r, *f)) return;
  (void)w.write("ok");
}

// Each TEST_F gets a fresh fixture and so its own TestApp. Helpers write rows straight into the
// app's database, while requests go through its HTTP front, so the tests see both the answer and
// what was stored.
class Gate : public ::testing::Test {
 protected:
  explicit Gate(std::map<std::string, std::string> env = {})
      : t_(std::move(env), [](test::RunningApp& app) {
          // Only GET and POST are registered; the HEAD request in AskingForThePassword has to
          // reach the gate through the GET pattern.
          for (const char* p : {"GET /t/gate/{id}", "POST /t/gate/{id}"}) {
            auto ok = app.mux().handle(p, [&app](http::ResponseWriter& w, http::Request& r) { gateRoute(app, w, r); });
            // Throwing aborts the fixture, so the test fails at setup and not later with answers
            // from a server that lacks the route.
            if (!ok) throw std::runtime_error(ok.error().message());
          }
        }) {}

  std::string addFile(const FileRow& row) {
    std::string id = newID(12);
    // The bound values follow the order of the placeholders, not of FileRow: expiry and
    // consumption come before password and queue. Swapping two would compile, as they are all
    // optional strings.
    auto r = t_.app().db()->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
        "expires_at, burn_consumed_at, password_hash, queue_id) VALUES (?, 'a.txt', 'text/plain', 1, 1, ?, 'x', ?, "
        "?, ?, ?, ?)",
        id, row.status, isoNow(), row.expiresAt, row.consumedAt, row.password, row.queueID);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return id;
  }
  // storedHash is shared, so files made here differ in id but have the same hash. Tests that use
  // one file's session or window against another therefore can't be passing because of different
  // passwords.
  std::string passwordFile() { return addFile({.password = storedHash()}); }

  HttpResponse call(const std::string& method, const std::string& path, Headers headers = {},
                    std::optional<std::string> body = std::nullopt) {
    // sendBody is set only when a body is given, which keeps a request with an empty body distinct
    // from one with none.
    HttpRequest r;
    r.method = method;
    r.url = t_.url(path);
    r.headers = std::move(headers);
    if (body) {
      r.body = *body;
      r.sendBody = true;
    }
    return http(r);
  }
  HttpResponse postForm(const std::string& path, const std::string& body, Headers extra = {}) {
    extra.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return call("POST", path, std::move(extra), body);
  }

  // No row reads as 0, so "nothing was counted" can be asserted without first checking that a
  // window exists. The query picks by file alone, which is enough while requests all come from one
  // client host.
  int64_t attempts(const std::string& id) {
    auto row = t_.app().db()->queryRow("SELECT attempts FROM file_password_attempts WHERE file_id = ?", id);
    EXPECT_TRUE(row);
    return row && *row ? (*row)->int64(0) : 0;
  }

  // The session token of a right form post.
  std::string login(const std::string& id) {
    auto res = postForm("/t/gate/" + id, "password=" + formEscape(kPassword));
    EXPECT_EQ(res.status, 303);
    std::string c = res.header("Set-Cookie");
    std::string prefix = passwordCookieName(id) + "=";
    EXPECT_EQ(c.rfind(prefix, 0), 0u) << c;
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }

  // Encodes as HTML forms do: letters and digits stay, a space becomes '+', other bytes become
  // %XX. kPassword turns into "open+sesame+%E5%AF%86%E7%A0%81".
  static std::string formEscape(const std::string& s) {
    std::string out;
    // The unsigned type matters: a negative char is not a valid argument to isalnum, and with %02X
    // it would print as FFFFFFE5 where E5 is wanted.
    for (unsigned char c : s) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        // Room for '%', two hex digits and the terminating zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  static json::Value body(const HttpResponse& r) {
    // The false argument turns off parse exceptions; text that isn't JSON yields a discarded
    // value, replaced below by a default one.
    auto v = json::Value::parse(r.body, nullptr, false);
    return v.is_discarded() ? json::Value() : v;
  }

  TestApp t_;
};

TEST_F(Gate, FileWithoutPasswordOrQueuePassesUntouched) {
  std::string id = addFile({});
  auto res = call("GET", "/t/gate/" + id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  // A file with neither password nor queue keeps its normal caching. The no-store header asserted
  // in the other tests is added only for files the gate restricts.
  EXPECT_EQ(res.header("Cache-Control"), "");
  EXPECT_EQ(res.header("Referrer-Policy"), "strict-origin-when-cross-origin");  // the front's own
}

TEST_F(Gate, QueuedFiles) {
  struct Case {
    const char* name;
    FileRow row;
    int status;
  } cases[] = {
      // No queue credential at all: the queue gate asks for one.
      {"done", {.queueID = "q1"}, 401},
      {"preparing", {.status = "preparing", .queueID = "q1"}, 410},
      {"expired", {.queueID = "q1", .expiresAt = "2000-01-01T00:00:00Z"}, 410},
      {"consumed", {.queueID = "q1", .consumedAt = "2020-01-01T00:00:00Z"}, 410},
      // The queue rule alone decides, whatever the password.
      {"with password", {.password = storedHash(), .queueID = "q1"}, 401},
  };
  for (const auto& c : cases) {
    std::string id = addFile(c.row);
    // The right password goes along in each case. It makes the "with password" row meaningful: a
    // correct password still gets 401, because a queued file is opened by its queue credential.
    auto res = call("GET", "/t/gate/" + id, {{"X-Download-Password", kPassword}});
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.header("Cache-Control"), "private, no-store") << c.name;
    // Files that can't be served are refused with 410 in plain text before any credential is asked
    // for; an available one gets the 401 in JSON.
    if (c.status == 410) {
      EXPECT_EQ(res.body, "File unavailable\n") << c.name;
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    } else {
      auto b = body(res);
      EXPECT_EQ(b.value("code", ""), "QUEUE_UNAUTHORIZED") << c.name;
      EXPECT_EQ(b.value("error", ""), "A queue credential or owning API key is required") << c.name;
      EXPECT_EQ(b.value("action", ""), "inspect_queue") << c.name;
      EXPECT_EQ(b.value("hint", ""), "Check queue, role, credential and lease receipt.") << c.name;
    }
  }
}

TEST_F(Gate, AskingForThePassword) {
  std::string id = passwordFile();
  const std::string path = "/t/gate/" + id;

  // A browser gets the page.
  auto page = call("GET", path, {{"Accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri "
            "'none'");
  EXPECT_EQ(page.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page.body.find("action=\"" + path + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("role=\"alert\""), std::string::npos);
  // The form posts back to the path without the query.
  auto withQuery = call("GET", path + "?download=1");
  // This request sends no Accept header and still gets the page, so HTML is the default and JSON
  // has to be asked for.
  EXPECT_NE(withQuery.body.find("action=\"" + path + "\""), std::string::npos);

  // Programs get the JSON error.
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
  } programs[] = {
      {"accept json", "GET", {{"Accept", "application/json"}}},
      {"accept list with json", "GET", {{"Accept", "text/plain, application/json;q=0.9"}}},
      {"wrong header password", "GET", {{"X-Download-Password", "nope"}}},
  };
  for (const auto& c : programs) {
    // The third case has no Accept header: sending X-Download-Password is by itself enough to be
    // treated as a program.
    auto res = call(c.method, path, c.headers);
    EXPECT_EQ(res.status, 401) << c.name;
    auto b = body(res);
    EXPECT_EQ(b.value("code", ""), "FILE_PASSWORD_REQUIRED") << c.name;
    EXPECT_EQ(b.value("error", ""), "A valid file password is required") << c.name;
    // The fallback is the opposite of the expected value, so a missing field fails the check as
    // well.
    EXPECT_EQ(b.value("retryable", true), false) << c.name;
    EXPECT_EQ(b.value("hint", ""), "Open this URL in a browser or send X-Download-Password.") << c.name;
    EXPECT_EQ(b.value("action", ""), "provide_password") << c.name;
    EXPECT_FALSE(b.contains("retryAfterSeconds")) << c.name;
    EXPECT_EQ(res.header("Retry-After"), "") << c.name;
  }
  // HEAD never gets the page.
  auto head = call("HEAD", path, {{"Accept", "text/html"}});
  EXPECT_EQ(head.status, 401);
  // Accept asks for HTML here, so the JSON type shows that the method outweighs the header.
  EXPECT_EQ(head.header("Content-Type"), "application/json; charset=utf-8");

  // Only the one request with a candidate counted an attempt.
  EXPECT_EQ(attempts(id), 1);
}

TEST_F(Gate, PasswordHeader) {
  std::string id = passwordFile();
  auto wrong = call("GET", "/t/gate/" + id, {{"X-Download-Password", "wrong"}, {"Accept", "text/html"}});
  EXPECT_EQ(wrong.status, 401);
  // JSON although Accept names HTML: the password header takes precedence when the form of the
  // answer is chosen.
  EXPECT_EQ(body(wrong).value("code", ""), "FILE_PASSWORD_REQUIRED");
  EXPECT_EQ(attempts(id), 1);

  auto right = call("GET", "/t/gate/" + id, {{"X-Download-Password", kPassword}});
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, "ok");
  // A header password is good for its own request only. No session is created, so a program sends
  // it each time.
  EXPECT_EQ(right.header("Set-Cookie"), "");
  EXPECT_EQ(right.header("Cache-Control"), "private, no-store");
  // A right password counts like a wrong one and does not reset the window.
  EXPECT_EQ(attempts(id), 2);

  // One window per file and client host.
  auto row = t_.app().db()->queryRow("SELECT client_hash FROM file_password_attempts WHERE file_id = ?", id);
  ASSERT_TRUE(row && *row);
  // The host is hashed without its port. Were the port included, each new connection would open a
  // window of its own and the limit would have no effect.
  EXPECT_EQ((*row)->text(0), hashString("127.0.0.1"));
}

TEST_F(Gate, AttemptWindow) {
  std::string id = passwordFile();
  const std::string path = "/t/gate/" + id;
  // Twelve right passwords at once: exactly ten get through.
  std::vector<std::future<HttpResponse>> inFlight;
  for (int i = 0; i < 12; i++) {
    // launch::async forces a thread per request; the default policy might defer them all until
    // get() and run them one by one. Capturing by reference works because the futures are
    // collected before path goes out of scope.
    inFlight.push_back(std::async(std::launch::async, [&] {
      return call("GET", path, {{"X-Download-Password", kPassword}});
    }));
  }
  int passed = 0, limited = 0;
  for (auto& f : inFlight) {
    HttpResponse res = f.get();
    if (res.status == 200) {
      passed++;
    } else if (res.status == 429) {
      limited++;
      EXPECT_EQ(res.header("Retry-After"), "60");
      auto b = body(res);
      EXPECT_EQ(b.value("code", ""), "FILE_PASSWORD_RATE_LIMIT");
      EXPECT_EQ(b.value("error", ""), "Too many password attempts; try again in a minute");
      EXPECT_EQ(b.value("retryable", false), true);
      EXPECT_EQ(b.value("retryAfterSeconds", 0), 60);
      EXPECT_EQ(b.value("hint", ""), "Wait 60 seconds before trying the file password again.");
      EXPECT_EQ(b.value("action", ""), "retry");
    } else {
      ADD_FAILURE() << "status " << res.status;
    }
  }
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(limited, 2);
  // Refused requests are counted too: ten passed and two limited leave 12.
  EXPECT_EQ(attempts(id), 12);

  // Refused while the window lasts, right or wrong, header or form.
  auto setWindow = [&](int64_t start, int64_t count) {
    // Moves the window back in time so that the test needn't wait a minute. An ASSERT inside a
    // lambda leaves only the lambda, not the test.
    ASSERT_TRUE(t_.app().db()->exec("UPDATE file_password_attempts SET window_start = ?, attempts = ? WHERE file_id = ?",
                                  start, count, id));
  };
  // Thirty seconds old with ten attempts used, so the next one is the eleventh. The wrong password
  // then gets 429 and not 401, which shows the limit is applied ahead of the password's verdict.
  setWindow(timeutil::nowUnix() - 30, 10);
  EXPECT_EQ(call("GET", path, {{"X-Download-Password", "wrong"}}).status, 429);
  EXPECT_EQ(postForm(path, "password=" + formEscape(kPassword)).status, 429);
  // Another file of the same client has a window of its own.
  std::string other = passwordFile();
  EXPECT_EQ(call("GET", "/t/gate/" + other, {{"X-Download-Password", kPassword}}).status, 200);

  // A minute after the window opened a new one starts with this attempt.
  setWindow(timeutil::nowUnix() - 60, 50);
  // Taken before the request so that the new window_start can't be smaller. The old start lies 60
  // seconds back and would fail the comparison at the end.
  const int64_t before = timeutil::nowUnix();
  EXPECT_EQ(call("GET", path, {{"X-Download-Password", kPassword}}).status, 200);
  // Back to 1, not 51: the old count is dropped, and the attempt that opens the window is its
  // first.
  EXPECT_EQ(attempts(id), 1);
  auto row = t_.app().db()->queryRow("SELECT window_start FROM file_password_attempts WHERE file_id = ?", id);
  ASSERT_TRUE(row && *row);
  EXPECT_GE((*row)->int64(0), before);
}

TEST_F(Gate, FormPostChecks) {
  std::string id = passwordFile();
  const std::string path = "/t/gate/" + id;
  std::string right = "password=" + formEscape(kPassword);

  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no content type", {}, right, 415, "Expected a password form"},
      {"json", {{"Content-Type", "application/json"}}, "{\"password\":\"x\"}", 415, "Expected a password form"},
      {"multipart", {{"Content-Type", "multipart/form-data; boundary=x"}}, right, 415, "Expected a password form"},
      {"bad escape",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "password=%zz",
       400,
       "Invalid password form"},
      {"semicolon",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1;password=x",
       400,
       "Invalid password form"},
      {"8193 bytes",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       right + "&pad=" + std::string(8193 - right.size() - 5, 'x'),
       400,
       "Invalid password form"},
  };
  for (const auto& c : cases) {
    // Uses call and not postForm, which would add the form content type that some cases must lack.
    // Three bodies hold the right password, so their refusals come from the type or size alone.
    auto res = call("POST", path, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(body(res).value("error", ""), c.error) << c.name;
    EXPECT_EQ(res.header("Set-Cookie"), "") << c.name;
  }
  // Requests refused as malformed never reach the counter, so a broken client does not use up its
  // attempts.
  EXPECT_EQ(attempts(id), 0);

  // An empty password asks again, without an error and without counting.
  auto empty = postForm(path, "password=&other=1");
  EXPECT_EQ(empty.status, 401);
  EXPECT_NE(empty.body.find("此文件需要密码"), std::string::npos);
  EXPECT_EQ(empty.body.find("role=\"alert\""), std::string::npos);
  // The header does not stand in for the form's field.
  auto headerOnly = postForm(path, "other=1", {{"X-Download-Password", kPassword}});
  EXPECT_EQ(headerOnly.status, 401);
  // The header is ignored as a password but still selects the JSON answer, where the empty form
  // above got the page.
  EXPECT_EQ(body(headerOnly).value("code", ""), "FILE_PASSWORD_REQUIRED");
  EXPECT_EQ(attempts(id), 0);

  auto wrong = postForm(path, "password=guess");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(wrong.body.find("<p class=\"error\" role=\"alert\">密码不正确，请重试。</p>"), std::string::npos);
  EXPECT_EQ(attempts(id), 1);

  // Exactly 8192 bytes is a form.
  std::string full = right + "&pad=" + std::string(8192 - right.size() - 5, 'x');
  ASSERT_EQ(full.size(), 8192u);
  auto ok = postForm(path, full);
  EXPECT_EQ(ok.status, 303);
  // One for the wrong guess and one for this success; the form shares the header's counting.
  EXPECT_EQ(attempts(id), 2);
}

TEST_F(Gate, BrowserRoad) {
  std::string id = passwordFile();
  const std::string path = "/t/gate/" + id;
  const std::string cookieName = passwordCookieName(id);
  // The file's id is part of the name, so with Path=/ a browser can hold sessions for several
  // files without one replacing another.
  EXPECT_EQ(cookieName, "lumbra_access_" + id);

  // The session's expiry is judged against the clock around the request
  // (key derivation can take seconds on a loaded machine).
  const int64_t before = timeutil::nowUnix();
  auto res = postForm(path + "?download=1", "password=" + formEscape(kPassword));
  const int64_t after = timeutil::nowUnix();
  EXPECT_EQ(res.status, 303);
  // The query "?download=1" is dropped from the redirect, just as it is from the form's action.
  EXPECT_EQ(res.header("Location"), path);
  EXPECT_EQ(res.header("Cache-Control"), "private, no-store");
  auto cookies = res.headerValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& c = cookies[0];
  // Skips the name and its '=' and stops at the first ';', so only the value remains.
  std::string token = c.substr(cookieName.size() + 1, c.find(';') - cookieName.size() - 1);
  EXPECT_EQ(token.size(), 43u);
  // Plain HTTP with an http public URL: no Secure.
  EXPECT_EQ(c, cookieName + "=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
  EXPECT_EQ(attempts(id), 1);

  // Found through hashString of the cookie value: the table is keyed by the token's hash, not by
  // the token the browser holds.
  auto row = t_.app().db()->queryRow("SELECT file_id, expires_at FROM file_download_sessions WHERE token_hash = ?",
                                   hashString(token));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), id);
  // 43200 seconds are 12 hours, the same as the cookie's Max-Age. The server set the expiry
  // somewhere between before and after, hence a range in place of an exact value.
  EXPECT_GE((*row)->int64(1), before + 43200);
  EXPECT_LE((*row)->int64(1), after + 43200);

  // The cookie opens the file to top-level visits only.
  const std::string cookie = cookieName + "=" + token;
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"no fetch mode", {{"Cookie", cookie}}, 200},
      {"navigate", {{"Cookie", "theme=dark; " + cookie}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      {"no-cors (media element)", {{"Cookie", cookie}, {"Sec-Fetch-Mode", "no-cors"}}, 401},
      {"cors (script)", {{"Cookie", cookie}, {"Sec-Fetch-Mode", "cors"}}, 401},
      {"navigate in capitals", {{"Cookie", cookie}, {"Sec-Fetch-Mode", "Navigate"}}, 401},
      {"other token", {{"Cookie", cookieName + "=" + randomString(32)}}, 401},
      {"another file's cookie", {{"Cookie", "lumbra_access_other=" + token}}, 401},
  };
  for (const auto& k : cases) {
    // The mode is compared with its case, so "Navigate" is refused. An absent Sec-Fetch-Mode is
    // accepted, which lets clients that don't send it use their cookie.
    auto r = call("GET", path, k.headers);
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.status == 200) {
      EXPECT_EQ(r.body, "ok") << k.name;
    } else {
      // Refused cookies get the ordinary page, so the visitor can simply enter the password again.
      EXPECT_NE(r.body.find("此文件需要密码"), std::string::npos) << k.name;
    }
  }
  // Cookie visits are not password attempts.
  EXPECT_EQ(attempts(id), 1);
  // The session belongs to this file only.
  std::string other = passwordFile();
  // The token travels under the other file's cookie name, so the name check passes and only the
  // file_id stored with the session can refuse it.
  EXPECT_EQ(call("GET", "/t/gate/" + other, {{"Cookie", passwordCookieName(other) + "=" + token}}).status, 401);

  // A session past its 12 hours asks for the password again.
  ASSERT_TRUE(t_.app().db()->exec("UPDATE file_download_sessions SET expires_at = ? WHERE token_hash = ?",
                                timeutil::nowUnix() - 1, hashString(token)));
  // This very cookie gave 200 above; with the row's expiry moved one second into the past, the
  // server refuses it whatever the browser's Max-Age says.
  EXPECT_EQ(call("GET", path, {{"Cookie", cookie}}).status, 401);
}

TEST_F(Gate, LongCookieValuesAreNotLookedUp) {
  std::string id = passwordFile();
  // Both lengths get a real, unexpired session row, so the row can't explain a refusal. 256 is the
  // longest value accepted; 257 is turned away for its length.
  for (size_t n : {size_t{256}, size_t{257}}) {
    std::string token(n, 't');
    ASSERT_TRUE(
        t_.app().db()->exec("INSERT INTO file_download_sessions (token_hash, file_id, expires_at) VALUES (?, ?, ?)",
                          hashString(token), id, timeutil::nowUnix() + 3600));
    auto res = call("GET", "/t/gate/" + id, {{"Cookie", passwordCookieName(id) + "=" + token}});
    EXPECT_EQ(res.status, n <= 256 ? 200 : 401) << n;
  }
}

TEST_F(Gate, SlowDerivationDoesNotStallOtherRequests) {
  std::string id = passwordFile();
  std::vector<std::future<HttpResponse>> guesses;
  for (int i = 0; i < 4; i++) {
    // The loop variable is captured by value, since the thread may run after i has moved on. Four
    // guesses stay below the limit of ten, so each is expected to end in 401 and not 429.
    guesses.push_back(std::async(std::launch::async, [&, i] {
      return call("GET", "/t/gate/" + id, {{"X-Download-Password", "guess-" + std::to_string(i)}});
    }));
  }
  // Started once the guesses are launched, so it measures only the health request made while they
  // may still be deriving keys.
  auto start = std::chrono::steady_clock::now();
  auto health = call("GET", "/healthz");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(health.status, 200);
  for (auto& g : guesses) EXPECT_EQ(g.get().status, 401);
  // The time is reported for a reader and not asserted, as it depends on the machine. The checks
  // cover only the status codes.
  std::printf("healthz answered in %lld ms while 4 passwords were checked\n", static_cast<long long>(took.count()));
}

// Same fixture under an https public URL. Requests still travel over plain HTTP on loopback, so
// the Secure attribute can only come from the configured URL.
class SecureGate : public Gate {
 protected:
  SecureGate() : Gate({{"LUMBRA_BASE_URL", "https://files.example.com"}}) {}
};

TEST_F(SecureGate, CookieIsSecureUnderAnHTTPSPublicURL) {
  std::string id = passwordFile();
  auto res = postForm("/t/gate/" + id, "password=" + formEscape(kPassword));
  EXPECT_EQ(res.status, 303);
  std::string c = res.header("Set-Cookie");
  // Searches for the attribute run as the token in front of it is random. Secure sits between
  // HttpOnly and SameSite, and the rest equals the plain cookie in BrowserRoad.
  EXPECT_NE(c.find("; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << c;
}

}  // namespace
}  // namespace lumbra
