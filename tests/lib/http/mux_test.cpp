// ctest: windows too
#include "lib/http/mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/recorder.h"

namespace lumbra::http {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// The server's route table, in its registration order.
std::vector<std::string> serverPatterns() {
  // The patterns use three kinds of wildcard. A name in braces takes one segment, "{path...}"
  // takes the rest of the path, and "{$}" matches just the path that ends at its slash. A plain
  // final slash, as in "GET /admin/", covers the whole subtree below it.
  std::vector<std::string> p = {
      "GET /api/server/releases/latest",
      "GET /api/client/releases/latest",
      "GET /server-releases/{platform}/{version}/{filename}",
      "POST /api/instances/register",
      "POST /api/auth/request-code",
      "POST /api/auth/verify-code",
      "POST /api/auth/logout",
      "GET /api/account/me",
      "GET /api/account/api-keys",
      "POST /api/account/api-keys",
      "DELETE /api/account/api-keys/{id}",
      "POST /api/chat/relay/interpret",
      "POST /api/admin/chat-model/central/request-code",
      "POST /api/admin/chat-model/central/connect",
      "GET /api/admin/chat-model",
      "PUT /api/admin/chat-model",
      "POST /api/admin/chat-model/test",
      "POST /api/chat/interpret",
      "POST /api/queues",
      "GET /api/queues",
      "GET /api/queues/{queue}",
      "PATCH /api/queues/{queue}",
      "DELETE /api/queues/{queue}",
      "GET /api/queues/{queue}/keys",
      "POST /api/queues/{queue}/keys",
      "PATCH /api/queues/{queue}/keys/{key}",
      "DELETE /api/queues/{queue}/keys/{key}",
      "GET /api/queues/{queue}/files",
      "DELETE /api/queues/{queue}/files/{id}",
      "POST /api/queues/{queue}/claim",
      "POST /api/queues/{queue}/files/{id}/{action}",
      "GET /api/upload/config",
      "POST /api/notifications/completed",
      "POST /api/mail/send",
      "GET /api/mail/docs",
      "GET /api/upload/docs",
      "GET /api/upload/client-docs",
      "GET /api/upload/password-docs",
      "GET /api/upload/queue-docs",
      "POST /api/upload/quick",
      "POST /api/upload/prepare",
      "PUT /api/upload/data/{id}",
      "PUT /api/upload/data/{id}/parts/{part}",
      "POST /api/upload/direct/{id}/parts/{part}",
      "POST /api/upload/direct/{id}/parts/{part}/complete",
      "POST /api/upload/complete",
      "GET /api/upload/status/{id}",
      "HEAD /api/upload/session/{id}",
      "PATCH /api/upload/session/{id}",
      "DELETE /api/upload/session/{id}",
      "POST /api/site/prepare",
      "POST /api/site/complete",
      "GET /api/sites/{site}/manifest",
      "GET /api/sites/{site}/thumbnails/{id}",
      "GET /api/files/{id}/thumbnail",
      "PUT /api/upload/thumbnail/{id}",
      "GET /i/{id}",
      "HEAD /i/{id}",
      "GET /raw/{id}",
      "HEAD /raw/{id}",
      "GET /api/download/live/{id}",
      "GET /api/download/live/{id}/parts/{part}",
      "GET /d/{id}",
      "POST /d/{id}",
      "POST /i/{id}",
      "POST /raw/{id}",
      "HEAD /d/{id}",
      "GET /sites/{site}/{path...}",
      "GET /api",
      "GET /api/{$}",  // the exact "/api/", answered like "/api"
      "GET /SKILL.md",
      "GET /skill",
      "GET /skill/",
      "GET /.well-known/skill",
      "GET /robots.txt",
      "GET /llms.txt",
      "GET /cli",
      "GET /guide",
      "GET /guide/powershell",
      "GET /guide/chat",
      "GET /developers",
      "GET /help",
      "GET /developers/",
      "GET /self-hosted",
      "GET /self-hosted/",
      "GET /commands",
      "GET /install",
      "GET /install.sh",
      "GET /install.ps1",
  };
  // Captures p by reference, so a call appends in place and the archives keep their position among
  // the other routes. For "2.0.0" it adds "GET /downloads/lumbra-2.0.0-py3-none-any.whl".
  auto wheel = [&](const char* version) {
    p.push_back(std::string("GET /downloads/lumbra-") + version + "-py3-none-any.whl");
  };
  // Each archive is a literal route of its own, because a wildcard has to fill a whole segment and
  // could not stand for the version inside a file name. A version left out, such as 2.16.6,
  // therefore has no route, and a test row relies on that gap.
  for (const char* v : {"2.0.0",  "2.1.0",  "2.1.1",  "2.1.2",  "2.1.3",  "2.1.4",  "2.2.0",  "2.2.1",
                        "2.3.0",  "2.4.0",  "2.5.0",  "2.6.0",  "2.7.0",  "2.7.1",  "2.8.0",  "2.8.1",
                        "2.8.2",  "2.9.0",  "2.9.1",  "2.10.0", "2.11.0", "2.12.0", "2.12.1", "2.12.2",
                        "2.13.0", "2.13.1", "2.13.2", "2.14.0", "2.15.0", "2.15.1", "2.15.2", "2.15.3",
                        "2.15.4", "2.16.1", "2.16.2", "2.16.3", "2.16.5", "2.16.8", "2.17.0", "2.16.7"}) {
    wheel(v);
  }
  p.push_back("GET /update-client.ps1");
  // These come after the script route to keep the registration order. The row for 2.16.4 checks
  // that a literal from this second batch is found like those of the first.
  for (const char* v : {"2.16.4", "2.16.0", "2.15.5"}) wheel(v);
  for (const char* s : {
           "GET /healthz",
           "POST /admin/setup",
           "GET /admin",
           "GET /admin/",
           "POST /admin/auth/request",
           "POST /admin/auth/verify",
           "POST /admin/auth/token",
           "POST /admin/logout",
           "GET /api/admin/overview",
           "GET /api/admin/files",
           "GET /api/admin/users",
           "GET /api/admin/instances",
           "DELETE /api/admin/files/{id}",
           "GET /api/admin/sites",
           "DELETE /api/admin/sites/{id}",
           "GET /api/admin/api-keys",
           "POST /api/admin/api-keys",
           "PATCH /api/admin/api-keys/{id}",
           "DELETE /api/admin/api-keys/{id}",
           "POST /api/admin/cleanup-expired",
           "GET /api/admin/storage",
           "PUT /api/admin/storage",
           "GET /api/admin/traffic",
           "GET /",
           "GET /api/admin/sharing-policy",
           "PUT /api/admin/sharing-policy",
           "GET /api/account/usage",
           "PUT /api/share/subscription",
           "POST /api/share/receipt",
       }) {
    p.push_back(s);
  }
  return p;
}

// Every route answers with its own pattern, so a row can tell which won.
ServeMux load(const std::vector<std::string>& patterns) {
  // Registers the patterns in the order given. Callers load the same list forward and reversed,
  // and expect both muxes to answer alike.
  ServeMux mux;
  for (const auto& p : patterns) {
    // The handler holds its own copy of the pattern, so the mux does not depend on the caller's
    // vector staying alive.
    auto res = mux.handle(p, [p](ResponseWriter& w, Request&) { (void)w.write(p); });
    // A non-fatal check, since gtest's ASSERT macros need a function that returns void. The
    // streamed text is evaluated just on failure, so error() is not touched when the registration
    // succeeded.
    EXPECT_TRUE(res.has_value()) << p << ": " << res.error().message();
  }
  EXPECT_EQ(mux.size(), patterns.size());
  return mux;
}

// One request and its expected answer. What want holds depends on status. Rows for 404 leave it
// empty, and it is not compared for them.
struct Case {
  const char* name;
  const char* method;
  const char* target;  // path as sent, with the query
  int status;          // 200: a route answered
  std::string want;    // 200: the winning pattern; 301: Location; 405: Allow
  // Compared for 200 rows, as a vector, so the pairs must be listed in the order the mux reports
  // them: for "/api/queues/{queue}/keys/{key}" first queue, then key. The default suits patterns
  // that capture nothing.
  Values values = {};
};

// Each row goes through serveHTTP (and find, which must agree) on each mux.
void run(const std::vector<std::pair<std::string, const ServeMux*>>& muxes, const std::vector<Case>& cases) {
  // The rows are the same for each mux in the list, so a result that depended on registration
  // order would fail under one variant name and pass under the other.
  for (const auto& [variant, mux] : muxes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " [" + variant + "] " + c.method + " " + c.target);
      std::string_view target = c.target;
      // Splits the target at its first question mark: "/tree?q=1" gives the raw path "/tree" and
      // the query "q=1". With no question mark q is npos, and substr(0, npos) takes the whole
      // target.
      size_t q = target.find('?');
      Request req;
      req.method = c.method;
      req.target = c.target;
      req.rawPath = std::string(target.substr(0, q));
      // The npos test is needed, because npos + 1 wraps to 0 and substr(0) would then hand back
      // the entire target as its query.
      req.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
      // A path that cannot be unescaped is kept as written, so the request still has a path to
      // route. The row for "/files/%zz" covers this and expects the captured name to be "%zz".
      req.path = unescapePath(req.rawPath).value_or(req.rawPath);
      test::ResponseRecorder w;
      mux->serveHTTP(w, req);
      EXPECT_EQ(w.status(), c.status);

      // Asks again without running a handler, using the raw path. The raw form matters because
      // "/d/a%2Fb" has two segments, while its decoded form would have three.
      ServeMux::Match m = mux->find(req.method, req.rawPath, req.rawQuery);
      const Headers& h = w.sentHeader();
      // No default branch: a row with some other status would have its status codes compared, but
      // neither its want text nor its values.
      switch (c.status) {
        case 200:
          // The handlers made by load write their pattern, so the body names the winner. HEAD rows
          // expect that text as well: what the handler writes for "HEAD /healthz" is still
          // recorded as "GET /healthz".
          EXPECT_EQ(w.body, c.want);
          EXPECT_EQ(m.pattern, c.want);
          EXPECT_EQ(m.values, c.values);
          // The captures must also reach the request, since that is where handlers read them by
          // name. The line above checks the same values in the Match.
          for (const auto& [name, value] : c.values) EXPECT_EQ(req.pathValue(name), value) << name;
          break;
        case 301:
          EXPECT_EQ(h.get("Location"), c.want);
          EXPECT_EQ(m.location, c.want);
          break;
        case 405:
          EXPECT_EQ(h.get("Allow"), c.want);
          EXPECT_EQ(m.allow, c.want);
          EXPECT_EQ(w.body, "Method Not Allowed\n");
          break;
        case 404:
          EXPECT_EQ(w.body, "404 page not found\n");
          break;
      }
      // Both error answers share these headers. The headers of a redirect are checked in the
      // RedirectAnswer test instead.
      if (c.status == 404 || c.status == 405) {
        EXPECT_EQ(h.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
      }
      // For a 200 row the pattern and values were already compared above, so the Match's own
      // status is compared for redirects and errors.
      if (c.status != 200) {
        EXPECT_EQ(m.status(), c.status);
      }
    }
  }
}

// Runs the table twice over, with and without "GET /". That route matches any path, so while it is
// present an unknown path gives the home page for GET and 405 for DELETE. Taking it out is what
// lets 404 appear, and shows which methods the remaining routes add to Allow.
TEST(ServeMux, ServerRouteTable) {
  auto patterns = serverPatterns();
  // Fatal, so that a changed table stops here before any row runs. The 43 archives are the 40 and
  // the 3 of the two loops. A route added to or removed from the table needs this sum changed too.
  ASSERT_EQ(patterns.size(), 118u + 43u + 1u);  // 119 rows, one of them the 43 archives, and the exact "/api/"
  auto reversed = patterns;
  std::reverse(reversed.begin(), reversed.end());
  auto withoutHome = patterns;
  // Compares whole strings, so it removes the home route alone and leaves patterns that merely
  // begin with the same text. The reversed copy is made afterwards and so lacks it too.
  std::erase(withoutHome, "GET /");
  auto withoutHomeReversed = withoutHome;
  std::reverse(withoutHomeReversed.begin(), withoutHomeReversed.end());

  // run takes pointers to these muxes, so they are named locals that live until the end of the
  // test.
  ServeMux forward = load(patterns), backward = load(reversed);
  ServeMux bare = load(withoutHome), bareBackward = load(withoutHomeReversed);

  // The key path has just PATCH and DELETE routes of its own, and GET with HEAD come from "GET /",
  // which matches the path too. The upload session path has HEAD, PATCH and DELETE, and gets GET
  // the same way. The names are in alphabetical order.
  const std::string keyMethods = "DELETE, GET, HEAD, PATCH";
  // Three orders of precedence show here. Cleaning comes before routing, so DELETE "/x/../unknown"
  // gets 301 and not 405. The slash redirect beats a less specific match, so GET "/sites/st_x"
  // goes to "/sites/st_x/" although "GET /" would take it. A route for another method does not
  // hide a wider one: GET "/admin/setup" is served by "GET /admin/" even though a POST route names
  // that path exactly.
  std::vector<Case> full = {
      {"exact literal", "GET", "/healthz", 200, "GET /healthz"},
      {"HEAD reaches a GET pattern", "HEAD", "/healthz", 200, "GET /healthz"},
      {"other method on a GET path", "POST", "/healthz", 405, "GET, HEAD"},
      {"OPTIONS is just another method", "OPTIONS", "/healthz", 405, "GET, HEAD"},
      {"unknown path, other method: via GET /", "DELETE", "/unknown", 405, "GET, HEAD"},
      {"unknown path, GET: home", "GET", "/unknown", 200, "GET /"},
      {"root", "GET", "/", 200, "GET /"},
      {"slash kept, no redirect away from it", "GET", "/healthz/", 200, "GET /"},
      {"explicit HEAD beats GET", "HEAD", "/d/abc", 200, "HEAD /d/{id}", {{"id", "abc"}}},
      {"GET beside HEAD", "GET", "/d/abc", 200, "GET /d/{id}", {{"id", "abc"}}},
      {"POST beside GET", "POST", "/d/abc", 200, "POST /d/{id}", {{"id", "abc"}}},
      {"Allow lists every method of the path", "PUT", "/d/abc", 405, "GET, HEAD, POST"},
      {"explicit HEAD on /i", "HEAD", "/i/x1", 200, "HEAD /i/{id}", {{"id", "x1"}}},
      {"encoded slash stays in its segment", "GET", "/d/a%2Fb", 200, "GET /d/{id}", {{"id", "a/b"}}},
      {"PATCH+DELETE path, other method", "POST", "/api/queues/q1/keys/k1", 405, keyMethods},
      {"PATCH of two wildcards", "PATCH", "/api/queues/q1/keys/k1", 200, "PATCH /api/queues/{queue}/keys/{key}",
       {{"queue", "q1"}, {"key", "k1"}}},
      {"HEAD-only route, POST", "POST", "/api/upload/session/s1", 405, keyMethods},
      {"HEAD-only route, GET falls to home", "GET", "/api/upload/session/s1", 200, "GET /"},
      {"HEAD-only route, HEAD", "HEAD", "/api/upload/session/s1", 200, "HEAD /api/upload/session/{id}",
       {{"id", "s1"}}},
      {"decoded values", "DELETE", "/api/queues/q%2F1/files/a%20b", 200, "DELETE /api/queues/{queue}/files/{id}",
       {{"queue", "q/1"}, {"id", "a b"}}},
      {"three wildcards", "POST", "/api/queues/q/files/f/claim", 200, "POST /api/queues/{queue}/files/{id}/{action}",
       {{"queue", "q"}, {"id", "f"}, {"action", "claim"}}},
      {"literal beats wildcard", "POST", "/api/queues/q/claim", 200, "POST /api/queues/{queue}/claim",
       {{"queue", "q"}}},
      {"longer literal path", "POST", "/api/upload/direct/u1/parts/2/complete", 200,
       "POST /api/upload/direct/{id}/parts/{part}/complete", {{"id", "u1"}, {"part", "2"}}},
      {"wildcards mid-path", "PUT", "/api/upload/data/u1/parts/3", 200, "PUT /api/upload/data/{id}/parts/{part}",
       {{"id", "u1"}, {"part", "3"}}},
      {"release download", "GET", "/server-releases/linux/1.0/x.tar.gz", 200,
       "GET /server-releases/{platform}/{version}/{filename}",
       {{"platform", "linux"}, {"version", "1.0"}, {"filename", "x.tar.gz"}}},
      {"no redirect without a rest pattern", "GET", "/server-releases/linux/1.0", 200, "GET /"},
      {"subtree", "GET", "/admin/x/y", 200, "GET /admin/"},
      {"subtree root", "GET", "/admin/", 200, "GET /admin/"},
      {"path beside its subtree", "GET", "/admin", 200, "GET /admin"},
      {"other method inside a subtree", "POST", "/admin/setup", 200, "POST /admin/setup"},
      {"GET of a POST path inside a subtree", "GET", "/admin/setup", 200, "GET /admin/"},
      {"developers subtree", "GET", "/developers/docs", 200, "GET /developers/"},
      {"skill", "GET", "/skill", 200, "GET /skill"},
      {"skill subtree", "GET", "/skill/x", 200, "GET /skill/"},
      {"self-hosted subtree root", "GET", "/self-hosted/", 200, "GET /self-hosted/"},
      {"site root: slash added", "GET", "/sites/st_x", 301, "/sites/st_x/"},
      {"site root: query kept", "GET", "/sites/st_x?a=1&b=2", 301, "/sites/st_x/?a=1&b=2"},
      {"site root: HEAD redirected too", "HEAD", "/sites/st_x", 301, "/sites/st_x/"},
      {"site root: POST has no pattern", "POST", "/sites/st_x", 405, "GET, HEAD"},
      {"site: empty rest", "GET", "/sites/st_x/", 200, "GET /sites/{site}/{path...}",
       {{"site", "st_x"}, {"path", ""}}},
      {"site: rest", "GET", "/sites/st_x/a/b.txt", 200, "GET /sites/{site}/{path...}",
       {{"site", "st_x"}, {"path", "a/b.txt"}}},
      {"site: rest decoded", "GET", "/sites/st_x/a%20b/c%2Fd.txt", 200, "GET /sites/{site}/{path...}",
       {{"site", "st_x"}, {"path", "a b/c/d.txt"}}},
      {"site list path is not a site", "GET", "/sites", 200, "GET /"},
      {"empty segment cleaned", "GET", "//healthz", 301, "/healthz"},
      {"dot segments cleaned", "GET", "/a/./b/../c", 301, "/a/c"},
      {"cleaned with query", "GET", "/a/./b/../c?q=1", 301, "/a/c?q=1"},
      {"cleaning keeps the final slash", "GET", "/admin//x/", 301, "/admin/x/"},
      {"cleaning stops at the root", "GET", "/sites/st_x/../../../etc/passwd", 301, "/etc/passwd"},
      {"cleaned and slash added at once", "GET", "/sites//st_x", 301, "/sites/st_x/"},
      {"cleaning for any method", "DELETE", "/x/../unknown", 301, "/unknown"},
      {"api index", "GET", "/api", 200, "GET /api"},
      {"exact api slash", "GET", "/api/", 200, "GET /api/{$}"},
      {"below api slash: home", "GET", "/api/nothing", 200, "GET /"},
      {"api list literal", "GET", "/api/queues", 200, "GET /api/queues"},
      {"api one wildcard", "GET", "/api/queues/q9", 200, "GET /api/queues/{queue}", {{"queue", "q9"}}},
      {"archive registered after the script", "GET", "/downloads/lumbra-2.16.4-py3-none-any.whl", 200,
       "GET /downloads/lumbra-2.16.4-py3-none-any.whl"},
      {"archive with no route", "GET", "/downloads/lumbra-2.16.6-py3-none-any.whl", 200, "GET /"},
      {"thumbnails of a site", "GET", "/api/sites/s1/thumbnails/t1", 200, "GET /api/sites/{site}/thumbnails/{id}",
       {{"site", "s1"}, {"id", "t1"}}},
  };
  run({{"forward", &forward}, {"reverse", &backward}}, full);

  // With no catch-all, Allow is made up of the specific routes alone: the key path drops from four
  // methods to "DELETE, PATCH". PUT "/sites/st_x" is 405 and not 404, because the path with a
  // slash added would match a GET route. Cleaning still comes first, so "//nothing" redirects to a
  // path that itself has no route.
  std::vector<Case> noHome = {
      {"nothing matches", "GET", "/unknown", 404, ""},
      {"nothing matches, other method", "DELETE", "/unknown", 404, ""},
      {"GET path, other method", "POST", "/healthz", 405, "GET, HEAD"},
      {"PATCH+DELETE path", "POST", "/api/queues/q1/keys/k1", 405, "DELETE, PATCH"},
      {"HEAD without GET", "GET", "/api/upload/session/s1", 405, "DELETE, HEAD, PATCH"},
      {"slash redirect", "GET", "/sites/st_x", 301, "/sites/st_x/"},
      {"cleaning before 404", "GET", "//nothing", 301, "/nothing"},
      {"no rest, no site", "GET", "/sites", 404, ""},
      {"405 counts the slash form", "PUT", "/sites/st_x", 405, "GET, HEAD"},
  };
  run({{"no home", &bare}, {"no home reverse", &bareBackward}}, noHome);
}

// Router rules that the server's table does not exercise.
TEST(ServeMux, GeneralRules) {
  // No pattern here matches everything, so a miss is a plain 404. Some pairs overlap on purpose:
  // "/any/{x}" with and without a method, and "GET /tree/" with "GET /tree/{x}/{$}". These are
  // accepted because one of each pair matches a strict subset of what the other does.
  std::vector<std::string> patterns = {
      "/any/{x}",   "GET /any/{x}",      "GET /exact/{$}", "GET /lit/a%2Fb", "GET /files/{name...}",
      "GET /tree/", "GET /tree/{x}/{$}", "GET /{$}",       "POST /tree/",
  };
  auto reversed = patterns;
  std::reverse(reversed.begin(), reversed.end());
  ServeMux forward = load(patterns), backward = load(reversed);
  // For GET "/tree/a" the subtree "GET /tree/" matches directly, yet the answer is 301, since
  // "/tree/a/" belongs to the narrower "{$}" pattern. "/tree/a/b" fits just the subtree and is
  // served by it. A wildcard needs a non-empty segment, so PUT "/any/" is 404, while a rest may be
  // empty. Escapes in literals match whatever the case of their hex digits: "%2f" finds "%2F".
  std::vector<Case> cases = {
      {"method-less serves every method", "PUT", "/any/1", 200, "/any/{x}", {{"x", "1"}}},
      {"a method beats none", "GET", "/any/1", 200, "GET /any/{x}", {{"x", "1"}}},
      {"GET pattern also serves HEAD over a method-less one", "HEAD", "/any/1", 200, "GET /any/{x}",
       {{"x", "1"}}},
      {"a wildcard never takes the final slash", "PUT", "/any/", 404, ""},
      {"{$}: the path with its slash", "GET", "/exact/", 200, "GET /exact/{$}"},
      {"{$}: nothing below", "GET", "/exact/x", 404, ""},
      {"{$}: slash added", "GET", "/exact", 301, "/exact/"},
      {"root {$}", "GET", "/", 200, "GET /{$}"},
      {"subtree of another method", "POST", "/tree/x", 200, "POST /tree/"},
      {"literal with an encoded slash", "GET", "/lit/a%2fb", 200, "GET /lit/a%2Fb"},
      {"decoded slash is not a separator", "GET", "/lit/a/b", 404, ""},
      {"named rest, empty", "GET", "/files/", 200, "GET /files/{name...}", {{"name", ""}}},
      {"named rest, slash added", "GET", "/files", 301, "/files/"},
      {"named rest, decoded", "GET", "/files/a%2Fb/c", 200, "GET /files/{name...}", {{"name", "a/b/c"}}},
      {"bad escape routed as written", "GET", "/files/%zz", 200, "GET /files/{name...}", {{"name", "%zz"}}},
      {"subtree, slash added, query kept", "GET", "/tree?q=1", 301, "/tree/?q=1"},
      {"wildcard then {$} beats the subtree", "GET", "/tree/a/", 200, "GET /tree/{x}/{$}", {{"x", "a"}}},
      {"wildcard then {$}: slash added", "GET", "/tree/a", 301, "/tree/a/"},
      {"deeper path stays in the subtree", "GET", "/tree/a/b", 200, "GET /tree/"},
      {"405 lists every method", "PUT", "/tree/a", 405, "GET, HEAD, POST"},
      {"slash added for another method", "POST", "/tree", 301, "/tree/"},
  };
  run({{"forward", &forward}, {"reverse", &backward}}, cases);
}

// Lookups go through the routes of the path's first segment: those that
// name it, with every route that starts with a wildcard or matches all.
TEST(ServeMux, RoutesThatStartWithAWildcardStandBesideLiteralOnes) {
  // "lit" is named by two routes, while two others start with a wildcard that also accepts it.
  // Looking only at the routes that name "lit" would lose "/lit/q/deep", whose one specific match
  // is "GET /{a}/{b}/deep".
  std::vector<std::string> patterns = {"GET /", "GET /{a}/x", "GET /lit/x", "GET /lit/y", "GET /{a}/{b}/deep"};
  auto reversed = patterns;
  std::reverse(reversed.begin(), reversed.end());
  ServeMux forward = load(patterns), backward = load(reversed);
  // "/lit/x" fits both "GET /lit/x" and "GET /{a}/x", and the literal wins in either registration
  // order. "/lit/z" shares its first segment with the literal routes but fits none of them, so it
  // must still fall through to "GET /".
  std::vector<Case> cases = {
      {"the literal route", "GET", "/lit/x", 200, "GET /lit/x"},
      {"another literal route of the same first segment", "GET", "/lit/y", 200, "GET /lit/y"},
      {"a first segment no route names", "GET", "/zzz/x", 200, "GET /{a}/x", {{"a", "zzz"}}},
      {"a named first segment, then only the catch-all", "GET", "/lit/z", 200, "GET /"},
      {"a named first segment under a wildcard route", "GET", "/lit/q/deep", 200, "GET /{a}/{b}/deep",
       {{"a", "lit"}, {"b", "q"}}},
      {"the root", "GET", "/", 200, "GET /"},
      {"405 from routes of both kinds", "POST", "/lit/x", 405, "GET, HEAD"},
  };
  run({{"forward", &forward}, {"reverse", &backward}}, cases);
}

// Two patterns may overlap if one matches a strict subset of the other's requests. If they match
// the same requests, or each also matches some that the other does not, the second is refused. The
// rows cover that rule and the syntax of patterns.
TEST(ServeMux, RegistrationRefusals) {
  struct Refusal {
    const char* name;
    std::vector<std::string> before;
    std::string pattern;
    // Fragments that must each appear somewhere in the error text. Conflict rows may name both
    // patterns and a sample request that both would match.
    std::vector<std::string> inMessage;  // empty: accepted
  };
  // In the first row both patterns match "/a/b", but only one takes "/a/c" and only the other
  // "/z/b", so neither is narrower. "/x/a" against "GET /x/{y}" crosses by method: the first also
  // takes PUT "/x/a", the second GET "/x/q". "GET /x/a" under "/x/{y}" is narrower in both
  // respects and is accepted. HEAD conflicts with GET in the crossed row because a GET pattern
  // serves HEAD as well.
  std::vector<Refusal> rows = {
      {"overlap with neither more specific", {"GET /a/{x}"}, "GET /{y}/b",
       {"\"GET /{y}/b\"", "\"GET /a/{x}\"", "GET /a/b", "neither is more specific"}},
      {"duplicate", {"GET /healthz"}, "GET /healthz", {"\"GET /healthz\"", "same requests"}},
      {"same pattern, other wildcard names", {"GET /x/{id}"}, "GET /x/{name}", {"\"GET /x/{id}\"", "same requests"}},
      {"final slash is an unnamed rest", {"/a/"}, "/a/{rest...}", {"\"/a/\"", "same requests"}},
      {"method-less literal against a method wildcard", {"GET /x/{y}"}, "/x/a",
       {"\"/x/a\"", "\"GET /x/{y}\"", "GET /x/a", "neither"}},
      {"method and literal both narrower", {"/x/{y}"}, "GET /x/a", {}},
      {"HEAD against GET, crossed wildcards", {"GET /a/{x}"}, "HEAD /{y}/b", {"HEAD /a/b"}},
      {"rests crossed", {"GET /a/{x...}"}, "GET /{y}/b/", {"GET /a/b/"}},
      {"duplicate found among many", {"GET /", "GET /sites/{site}/{path...}", "POST /d/{id}"},
       "GET /sites/{s}/{p...}", {"same requests"}},
      {"other methods are disjoint", {"POST /a/{x}"}, "GET /{y}/b", {}},
      {"literal more specific", {"GET /a/{x}"}, "GET /a/b", {}},
      {"GET and HEAD of one path", {"GET /d/{id}"}, "HEAD /d/{id}", {}},
      {"{$} and subtree", {"GET /a/"}, "GET /a/{$}", {}},
      {"empty", {}, "", {"empty pattern"}},
      {"method only", {}, "GET", {"must begin with \"/\""}},
      {"relative path", {}, "GET a/b", {"must begin with \"/\""}},
      {"bad method", {}, "G(T /x", {"bad method"}},
      {"repeated wildcard", {}, "GET /a/{x}/{x}", {"duplicate wildcard name"}},
      {"rest not last", {}, "GET /{x...}/b", {"must be the last segment"}},
      {"{$} not last", {}, "GET /a/{$}/b", {"must be the last segment"}},
      {"part-segment wildcard", {}, "GET /a{x}", {"whole segment"}},
      {"bad wildcard name", {}, "GET /{1x}", {"bad wildcard name"}},
      {"empty segment", {}, "GET /a//b", {"empty path segment"}},
      {"dot segment", {}, "GET /a/../b", {"\"..\""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh mux for each row, so routes left by one row cannot conflict with the next and size()
    // counts this row's routes alone.
    ServeMux mux;
    Handler h = [](ResponseWriter&, Request&) {};
    // These must be accepted for the row to mean anything. A failure here ends the whole test, not
    // just the row.
    for (const auto& p : row.before) ASSERT_TRUE(mux.handle(p, h).has_value()) << p;
    auto res = mux.handle(row.pattern, h);
    // An accepted row is finished here. What follows reads the error, which exists just for a
    // refused route.
    if (row.inMessage.empty()) {
      EXPECT_TRUE(res.has_value()) << res.error().message();
      continue;
    }
    // Fatal because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(res.has_value());
    for (const auto& part : row.inMessage) EXPECT_NE(res.error().message().find(part), std::string::npos)
        << res.error().message() << " lacks " << part;
    EXPECT_EQ(mux.size(), row.before.size());  // a refused route is not kept
  }

  ServeMux mux;
  // A valid pattern is still refused when its handler is empty, so the mistake shows at
  // registration and not when a request arrives.
  EXPECT_FALSE(mux.handle("GET /x", Handler()).has_value());
}

// A request may carry the decoded path alone. The mux then has to route by path, and the captured
// value must come out unchanged: "100%" ends in a percent sign that starts no valid escape, and it
// must neither fail nor be altered.
TEST(ServeMux, DecodedPathWhenRawPathIsMissing) {
  ServeMux mux;
  ASSERT_TRUE(mux.handle("GET /d/{id}", [](ResponseWriter& w, Request& r) { (void)w.write(r.pathValue("id")); })
                  .has_value());
  Request req;
  req.method = "GET";
  // rawPath is left empty on purpose. Setting it would take the request off the fallback that this
  // test is for.
  req.path = "/d/100%";
  test::ResponseRecorder w;
  mux.serveHTTP(w, req);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "100%");
}

// Checks the full redirect response, where run compares the status and Location. The handler
// writes nothing, so a body seen here comes from the mux.
TEST(ServeMux, RedirectAnswer) {
  ServeMux mux;
  ASSERT_TRUE(mux.handle("GET /tree/", [](ResponseWriter&, Request&) {}).has_value());
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Request req;
    req.method = method;
    req.rawPath = req.path = "/tree";
    // The angle brackets tell the two outputs apart: Location must carry the query as it was sent,
    // while the link in the HTML body must show them as "&lt;" and "&gt;".
    req.rawQuery = "a=<b>";
    test::ResponseRecorder w;
    mux.serveHTTP(w, req);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sentHeader().get("Location"), "/tree/?a=<b>");
    EXPECT_EQ(w.sentHeader().get("Content-Type"), "text/html; charset=utf-8");
    // HEAD gets the same status and headers as GET but an empty body. Converting method to
    // std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(w.body, std::string(method) == "GET" ? "<a href=\"/tree/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n" : "");
  }
}

}  // namespace
}  // namespace lumbra::http
