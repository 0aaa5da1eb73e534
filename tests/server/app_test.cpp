// The front, the foundation's own routes, the caller and the public
// address, over real HTTP on loopback.
#include "server/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"

namespace lumbra {
namespace {

using test::http;
using test::HttpRequest;
using test::HttpResponse;
using test::TestApp;

// Sends one request to the running test server and returns its whole answer. The path goes to
// t.url() unchanged, so it may carry a query, as the site host cases do. The headers are taken by
// value and moved on, which lets callers pass a braced list or nothing.
HttpResponse call(TestApp& t, const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = method;
  r.url = t.url(path);
  r.headers = std::move(headers);
  return http(r);
}

// Asks the method table directly, without a request, so a failure here points at the table and not
// at the front that uses it. The list is compared as whole text, so the order of methods and the
// comma with a space are part of what is checked. A trailing slash matters: /api/account/api-keys/
// has an entry and /api/queues/ has none, while the empty inner segment of /api/queues//keys
// counts as a value.
TEST(ApiRouteMethod, Table) {
  TestApp t;
  const ApiMethods& table = t.whole().apiMethods();
  struct Case {
    std::string path;
    std::string methods;  // "" = no entry
  } cases[] = {
      {"/api/server/releases/latest", "GET, HEAD"},
      {"/api/account/api-keys/", "DELETE"},
      {"/api/account/api-keys/k1", "DELETE"},
      {"/api/account/api-keys/k1/x", ""},
      {"/api/account/api-keys", "GET, POST"},
      {"/api/queues", "GET, POST"},
      {"/api/queues/", ""},
      {"/api/queues/q", "GET, PATCH, DELETE"},
      {"/api/queues/q/keys", "GET, POST"},
      {"/api/queues/q/claim", "POST"},
      {"/api/queues/q/files", "GET"},
      {"/api/queues/q/other", ""},
      {"/api/queues/q/keys/k", "PATCH, DELETE"},
      {"/api/queues/q/files/f", "DELETE"},
      {"/api/queues/q/claim/x", ""},
      {"/api/queues/q/files/f/ack", "POST"},
      {"/api/queues/q/files/f/renew", "POST"},
      {"/api/queues/q/files/f/release", "POST"},
      {"/api/queues/q/files/f/drop", ""},
      {"/api/queues/q/files/f/ack/x", ""},
      {"/api/queues//keys", "GET, POST"},
      {"/api/client/releases/latest", "GET"},
      {"/api/chat/interpret", "POST"},
      {"/api/auth/request-code", "POST"},
      {"/api/auth/verify-code", "POST"},
      {"/api/instances/register", "POST"},
      {"/api/chat/relay/interpret", "POST"},
      {"/api/auth/logout", "POST"},
      {"/api/account/me", "GET"},
      {"/api/account/usage", "GET"},
      {"/api/share/subscription", "PUT"},
      {"/api/share/receipt", "POST"},
      {"/api", "GET"},
      {"/api/", "GET"},
      {"/api/upload/config", "GET"},
      {"/api/notifications/completed", "POST"},
      {"/api/mail/send", "POST"},
      {"/api/mail/docs", "GET"},
      {"/api/upload/docs", "GET"},
      {"/api/upload/client-docs", "GET"},
      {"/api/upload/password-docs", "GET"},
      {"/api/upload/queue-docs", "GET"},
      {"/api/upload/quick", "POST"},
      {"/api/upload/prepare", "POST"},
      {"/api/upload/complete", "POST"},
      {"/api/site/prepare", "POST"},
      {"/api/site/complete", "POST"},
      {"/api/files/f1/thumbnail", "GET"},
      {"/api/files/", ""},
      {"/api/upload/thumbnail/f1", "PUT"},
      {"/api/sites/st_x/manifest", "GET"},
      {"/api/upload/session/f1", "HEAD, PATCH, DELETE"},
      {"/api/upload/data/f1", "PUT"},
      {"/api/upload/data/f1/parts/2", "PUT"},
      {"/api/upload/data/", ""},
      {"/api/upload/direct/f1/parts/1", "POST"},
      {"/api/upload/status/f1", "GET"},
      {"/api/download/live/f1", "GET"},
      {"/api/download/live/", ""},
      {"/apix", ""},
      {"/api/admin", ""},
      {"/api/upload", ""},
      {"/API/upload/config", ""},
  };
  for (const auto& c : cases) {
    auto [methods, found] = table.lookup(c.path);
    // Both halves of the result are checked, because an entry with an empty list would otherwise
    // look the same as no entry.
    EXPECT_EQ(found, !c.methods.empty()) << c.path;
    EXPECT_EQ(methods, c.methods) << c.path;
  }
}

// Each pair reaches a different kind of answer: a handler, the plain 404 and 405, the JSON 404, a
// preflight, and the plain text form under /api/admin/. The shared headers have to be set before
// these ways part, or one of the rows loses them.
TEST(Front, SharedHeadersOnEveryAnswer) {
  TestApp t;
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/healthz"}, {"GET", "/nothing"}, {"DELETE", "/nothing"}, {"GET", "/api/nothing"},
           {"OPTIONS", "/x"}, {"GET", "/api/admin/nothing"}}) {
    auto r = call(t, method, path);
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin");
    // No id was sent, so the server makes one. Only its fixed prefix can be compared, as the rest
    // differs from request to request.
    EXPECT_EQ(r.header("X-Request-ID").substr(0, 4), "req_");
  }
}

// A client's own id comes back only if it fits the rules after the blanks around it are trimmed.
// The length limit is 80: eighty letters are echoed and eighty-one are replaced. An inner space or
// a byte outside ASCII also leads to a fresh id, not to an error.
TEST(Front, RequestIdEchoRules) {
  TestApp t;
  std::string eighty(80, 'a');
  struct Case {
    std::string sent;
    std::string echoed;  // "" = replaced by a fresh id
  } cases[] = {
      {"  abc-1.2_3  ", "abc-1.2_3"},
      {eighty, eighty},
      {eighty + "b", ""},
      {"has space", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto r = call(t, "GET", "/healthz", {{"X-Request-ID", c.sent}});
    std::string got = r.header("X-Request-ID");
    if (c.echoed.empty()) {
      // A fresh id has 20 characters, the 4 of "req_" and 16 more.
      EXPECT_EQ(got.size(), 20u) << c.sent;
      EXPECT_EQ(got.substr(0, 4), "req_");
      // The search starts at index 4 because the underscore of the prefix is not in the allowed
      // set.
      EXPECT_EQ(got.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 4), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.echoed);
    }
  }
}

// A preflight is answered by the front itself: even a path with no route gets 204 and the full
// list of methods. Paths under /api/upload/ get the upload limits on top.
TEST(Front, Preflight) {
  TestApp t;
  auto plain = call(t, "OPTIONS", "/not/a/route");
  EXPECT_EQ(plain.status, 204);
  EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(plain.header("Access-Control-Allow-Methods"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(plain.header("Access-Control-Allow-Headers"),
            "Idempotency-Key, Content-Type, Range, X-Download-Password, Queue-Receipt, X-API-Key, Authorization, "
            "X-Request-ID, Upload-Token, Upload-Offset, Upload-Length, Upload-Complete, Upload-Checksum");
  // Upload limits and exposed headers belong to the upload paths, so the plain preflight must show
  // neither.
  EXPECT_EQ(plain.header("Upload-Limit"), "");
  EXPECT_EQ(plain.header("Access-Control-Expose-Headers"), "");
  EXPECT_TRUE(plain.body.empty());

  auto upload = call(t, "OPTIONS", "/api/upload/prepare");
  EXPECT_EQ(upload.status, 204);
  // The three limits are 1 GiB for a file, 64 MiB for one append, and a session lifetime of 24 h
  // given in seconds, 86400.
  EXPECT_EQ(upload.header("Upload-Limit"), "max-size=1073741824, max-append-size=67108864, max-age=86400");
  // A browser hides most response headers from scripts of another origin unless they are listed
  // here, so an upload client could not read the checksum without this.
  EXPECT_NE(upload.header("Access-Control-Expose-Headers").find("Upload-Checksum"), std::string::npos);
}

// The advertised limits come from the configuration and not from constants. The lifetime is cut to
// whole seconds: 90m30.5s is 5400 + 30.5 = 5430.5 s and is sent as 5430.
TEST(Front, UploadLimitFollowsConfiguration) {
  TestApp t({{"LUMBRA_MAX_UPLOAD_SIZE", "1000"}, {"LUMBRA_MAX_APPEND_SIZE", "500"},
             {"LUMBRA_UPLOAD_SESSION_TTL", "90m30.5s"}});
  // No session named x exists. The preflight goes by the path alone and does not look one up.
  auto r = call(t, "OPTIONS", "/api/upload/session/x");
  EXPECT_EQ(r.header("Upload-Limit"), "max-size=1000, max-append-size=500, max-age=5430");
}

// Fixes which paths get the JSON error form and which get plain text. API paths answer in JSON,
// and so do /apix and /api/admin without a slash, but everything below /api/admin/ is plain text
// like the pages. The Allow header differs too: JSON rows name the methods of the table entry,
// plain rows name GET, HEAD.
TEST(Front, JsonAndPlainTextFamilies) {
  TestApp t;
  struct Case {
    std::string method, path;
    long status;
    bool json;
    std::string allow;
    std::string code;
  } cases[] = {
      {"HEAD", "/api/upload/config", 405, true, "GET", "METHOD_NOT_ALLOWED"},
      {"DELETE", "/api/upload/data/abc", 405, true, "PUT", "METHOD_NOT_ALLOWED"},
      {"POST", "/api", 405, true, "GET", "METHOD_NOT_ALLOWED"},
      {"GET", "/api/upload/data/", 404, true, "", "NOT_FOUND"},
      {"GET", "/apix", 404, true, "", "NOT_FOUND"},
      {"GET", "/api/admin", 404, true, "", "NOT_FOUND"},
      {"POST", "/api/queues/q/files/f/drop", 404, true, "", "NOT_FOUND"},
      {"GET", "/api/admin/nothing", 404, false, "", ""},
      {"POST", "/api/admin/nothing", 405, false, "GET, HEAD", ""},
      {"GET", "/nothing", 404, false, "", ""},
      {"DELETE", "/nothing", 405, false, "GET, HEAD", ""},
      {"POST", "/healthz", 405, false, "GET, HEAD", ""},
  };
  for (const auto& c : cases) {
    auto r = call(t, c.method, c.path);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow"), c.allow);
    // An answer to HEAD carries no body, so there is nothing to parse. Status and Allow are
    // already compared by then.
    if (c.method == "HEAD") continue;
    if (c.json) {
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
      auto b = json::Value::parse(r.body);
      EXPECT_EQ(b["code"], c.code);
      // The id in the body must equal the one in the header, so that an error a user quotes can be
      // matched to its request.
      EXPECT_EQ(b["requestId"], r.header("X-Request-ID"));
      EXPECT_EQ(b["docs"], "http://localhost/SKILL.md#errors");
      if (c.status == 405) {
        // The body repeats the Allow header for clients that read only the JSON.
        EXPECT_EQ(b["allow"], c.allow);
        EXPECT_EQ(b["action"], "change_method");
        EXPECT_EQ(b["message"], "Method not allowed");
      } else {
        EXPECT_EQ(b["message"], "API endpoint not found");
        EXPECT_EQ(b["action"], "check_endpoint");
        EXPECT_EQ(b["hint"], "Use GET /api to list supported endpoints.");
      }
    } else {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
    }
  }
}

TEST(Front, HeadReachesAHandlerWhereTheTableAllowsIt) {
  // The release feed is the API route whose table entry names HEAD: a
  // published release answers HEAD with the feed's header and no body.
  TestApp t;
  const std::string dir = t.dataDir() + "/server-releases/windows-amd64";
  std::filesystem::create_directories(dir + "/2026.10.23.1");
  test::writeFile(dir + "/2026.10.23.1/lumbra-server-windows-amd64-2026.10.23.1.zip", "zip");
  // The description agrees with the package written above: size 3 is the length of "zip", and the
  // hash is taken from the same text. Change one of them and the others have to follow.
  test::writeFile(dir + "/latest.json",
                  "{\"schemaVersion\":1,\"version\":\"2026.10.23.1\",\"platform\":\"windows-amd64\","
                  "\"fileName\":\"lumbra-server-windows-amd64-2026.10.23.1.zip\",\"sha256\":\"" +
                      hashString("zip") + "\",\"size\":3}");
  auto r = call(t, "HEAD", "/api/server/releases/latest");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

// A host of the form st-k3x9 below the site domain is turned into the path /sites/st_k3x9/ plus
// the original path, with the query kept and the port ignored. The leading dot of the configured
// domain does not matter. On a site host even /api/upload/config belongs to the site. A label in
// capitals, a label without the st- prefix and the bare domain are not rewritten and end in the
// plain 404.
TEST(Front, SiteHostRewrite) {
  const std::string domain = "sites.example.test";
  TestApp t({{"LUMBRA_SITE_DOMAIN", "." + domain}}, [](test::RunningApp& a) {
    // More specific than the site route, so the probe answers for this site.
    ASSERT_TRUE(a.mux().handle("GET /sites/st_k3x9/{path...}", [](lumbra::http::ResponseWriter& w,
                                                               lumbra::http::Request& r) {
      (void)w.write("site=" + r.path.substr(7, 7) + " path=" + r.pathValue("path") + " q=" + r.rawQuery);
    }));
  });
  struct Case {
    std::string host, path, body;
  } cases[] = {
      {"st-k3x9." + domain + ":8080", "/img/a.png?x=1", "site=st_k3x9 path=img/a.png q=x=1"},
      {"st-k3x9." + domain, "/", "site=st_k3x9 path= q="},
      {"st-k3x9." + domain, "/api/upload/config", "site=st_k3x9 path=api/upload/config q="},
      {"ST-k3x9." + domain, "/img/a.png", "404 page not found\n"},
      {"blog." + domain, "/img/a.png", "404 page not found\n"},
      {domain, "/img/a.png", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // Only the Host header names the site. The connection itself still goes to the loopback
    // address of the fixture, so no name has to resolve.
    auto r = call(t, "GET", c.path, {{"Host", c.host}});
    EXPECT_EQ(r.body, c.body) << c.host << c.path;
  }
}

TEST(Routes, HealthIndexAndHome) {
  TestApp t;
  auto h = call(t, "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"ok\":true,\"version\":\"2026.10.23.1\"}\n");
  auto hh = call(t, "HEAD", "/healthz");
  EXPECT_EQ(hh.status, 200);
  EXPECT_EQ(hh.body, "");

  // Both spellings have their own entry in the method table and must serve the same index.
  for (const char* path : {"/api", "/api/"}) {
    auto r = call(t, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    auto b = json::Ordered::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
    // The keys are compared as one list, so a member that is added, dropped or moved fails here
    // and not first in a client.
    EXPECT_EQ(keys, (std::vector<std::string>{"auth", "compatible", "endpoints", "errorProtocol", "name",
                                              "protocolVersion", "recommendedFlows", "retrySafety", "server",
                                              "storage", "uploadModes"}));
    EXPECT_EQ(b["server"], "http://localhost");
    EXPECT_EQ(b["storage"]["default"], "local");
    EXPECT_EQ(json::dump(b["storage"]["profiles"]), R"([{"default":true,"id":"local","multipart":true,"type":"local"}])");
    EXPECT_EQ(b["endpoints"].size(), 12u);
  }

  auto home = call(t, "GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");
  // Only a few fragments of the page are checked, so its text can change without touching this
  // test.
  EXPECT_NE(home.body.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(home.body.find("href=\"/self-hosted\""), std::string::npos);
  EXPECT_NE(home.body.find("/client-releases/"), std::string::npos);
}

// The front answers 404 and 405 for API paths from its own method table,
// before the router sees them: a route the table does not name, or a
// method it names without a route, would be unreachable or a 404 from the
// router. Every API route the domains register is held against the table.
TEST(Routes, MethodTableAgreesWithTheRouter) {
  TestApp t;
  const auto& mux = t.app().mux();
  // A value for each wildcard that the table's own rules accept.
  auto concrete = [](std::string_view pattern) {
    // Copies the pattern and replaces each wildcard with a value. For example,
    // /api/things/{id}/info becomes /api/things/w1/info.
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] != '{') {
        out += pattern[i++];
        continue;
      }
      size_t end = pattern.find('}', i);
      std::string_view name = pattern.substr(i + 1, end - i - 1);
      // {$} matches only the end of the path, so it adds nothing: /api/{$} becomes /api/.
      if (name == "$") {
      } else if (name.ends_with("...")) {
        // Two segments, so that a wildcard for the rest of a path really spans a slash.
        out += "a/b";
      } else if (name == "action") {
        // The table accepts only fixed words in this place. A made-up value such as w1 would find
        // no entry, just as drop finds none in the first test.
        out += "ack";
      } else {
        out += "w1";
      }
      i = end + 1;
    }
    return out;
  };
  size_t checked = 0;
  for (const std::string& pattern : mux.patterns()) {
    size_t sp = pattern.find(' ');
    ASSERT_NE(sp, std::string::npos) << pattern;
    const std::string method = pattern.substr(0, sp);
    const std::string path = concrete(std::string_view(pattern).substr(sp + 1));
    // Pages and the routes below /api/admin/ have no entries in the table, so they cannot be
    // compared with it.
    if (!path.starts_with("/api") || path.starts_with("/api/admin/")) continue;
    ++checked;
    auto [methods, found] = t.whole().apiMethods().lookup(path);
    ASSERT_TRUE(found) << pattern << " is routed but the method table does not know " << path;
    // Commas on both sides let every method be searched as a whole word, including the first and
    // the last: "GET, HEAD" becomes ", GET, HEAD, ".
    const std::string list = ", " + methods + ", ";
    EXPECT_NE(list.find(", " + method + ", "), std::string::npos) << pattern << ": the table allows " << methods;
    // The opposite direction: each method the table allows must lead to a route. With "GET, PATCH,
    // DELETE" the loop starts its words at 0, 5 and 12, and then at takes the full length and ends
    // it.
    for (size_t at = 0; at < methods.size();) {
      size_t comma = methods.find(", ", at);
      std::string allowed = methods.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      auto m = mux.find(allowed, path);
      EXPECT_EQ(m.outcome, lumbra::http::ServeMux::Match::Outcome::route)
          << "the table allows " << allowed << " " << path << " but no route takes it";
      at = comma == std::string::npos ? methods.size() : comma + 2;
    }
  }
  // Without a lower bound the test would pass with nothing checked, for instance if the filter
  // above skipped every pattern.
  EXPECT_GT(checked, 50u);
}

// The public address follows the Host header only when host and port fit an alias. Port 443 is the
// default of https and may be left out, while :80 does not fit an https alias. The alias with port
// 8080 needs that port in the header. Aliases are compared without regard to case and lose their
// trailing slash, and the entry that is no URL does not stop the start.
TEST(Caller, PublicURLFollowsAliases) {
  TestApp t({{"LUMBRA_BASE_URL", "https://main.example.test/"},
             {"LUMBRA_PUBLIC_URL_ALIASES", "https://Files.Example.test/, http://lan.example.test:8080, notaurl"}});
  App& a = t.whole();
  struct Case {
    std::string host, want;
  } cases[] = {
      {"files.example.test:443", "https://files.example.test"},
      {"FILES.example.test", "https://files.example.test"},
      {"files.example.test:80", "https://main.example.test"},
      {"lan.example.test:8080", "http://lan.example.test:8080"},
      {"lan.example.test", "https://main.example.test"},
      {"other", "https://main.example.test"},
  };
  for (const auto& c : cases) {
    // publicURL() needs nothing but the host here, so a bare request is enough and no connection
    // is made.
    lumbra::http::Request r;
    r.host = c.host;
    EXPECT_EQ(a.publicURL(r), c.want) << c.host;
  }
  // The index's server member follows the alias too.
  auto idx = call(t, "GET", "/api", {{"Host", "files.example.test"}});
  EXPECT_EQ(json::Value::parse(idx.body)["server"], "https://files.example.test");
}

// The result has three cases: no key, or only blanks, is accepted with an empty id; an active key
// gives its id; an unknown or disabled key is refused. The rows are inserted directly, with the
// hash in place of the secret, and last_used_at is left out so that it starts as null.
TEST(Caller, ActorResolvesActiveKeysOnly) {
  TestApp t;
  App& a = t.whole();
  ASSERT_TRUE(a.db()->exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                         "k1", "live", "lmf_live", hashString("lmf_live_secret"), "active", isoNow()));
  ASSERT_TRUE(a.db()->exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                         "k2", "off", "lmf_off", hashString("lmf_off_secret"), "disabled", isoNow()));
  struct Case {
    std::string header;
    std::string id;
    bool ok;
  } cases[] = {
      {"", "", true}, {"   ", "", true}, {" lmf_live_secret ", "k1", true}, {"lmf_off_secret", "", false},
      {"unknown", "", false},
  };
  for (const auto& c : cases) {
    lumbra::http::Request r;
    // The empty row sends no header at all, which is a different input from the row with blanks
    // only.
    if (!c.header.empty()) r.header.set("X-API-Key", c.header);
    auto use = a.accounts().useKey(r);
    // A refused key is still a value, with ok false. An empty result would mean that the lookup
    // itself failed.
    ASSERT_TRUE(use) << c.header;
    auto [id, ok] = *use;
    EXPECT_EQ(id, c.id) << c.header;
    EXPECT_EQ(ok, c.ok) << c.header;
  }
  auto used = a.db()->queryRow("SELECT last_used_at FROM api_keys WHERE id = 'k1'");
  ASSERT_TRUE(used && *used);
  // Resolving k1 stamped its time of use. The refused attempt with k2 must leave no such trace.
  EXPECT_FALSE((*used)->isNull(0));
  auto unused = a.db()->queryRow("SELECT last_used_at FROM api_keys WHERE id = 'k2'");
  EXPECT_TRUE((*unused)->isNull(0));
}

}  // namespace
}  // namespace lumbra
