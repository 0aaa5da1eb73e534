// The carried documentation over real HTTP on loopback: every route with
// its type and placeholders, the client archives, the install script run
// for real by sh against this server, the PowerShell scripts through a
// syntax parser, and the pages in headless Chromium.
#include "server/docs/docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/html/template.h"
#include "lib/json/json.h"
#include "server/base/assets.h"
#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using test::TestApp;

// A public URL with characters that HTML escapes.
const std::string kBase = "https://docs.example.test/a&b'c";
// The second public origin. A request selects it through its Host header, which carries this value
// without the scheme, so the literal in the alias check below has to change together with it.
const std::string kAlias = "http://lan.example.test:8080";

// The environment of the tests that look for the public address in served text: one primary URL
// and one alias. The Chromium test starts its app with an empty map instead.
std::map<std::string, std::string> docsEnv() {
  return {{"LUMBRA_BASE_URL", kBase}, {"LUMBRA_PUBLIC_URL_ALIASES", kAlias}};
}

// One row of the table that drives the main route test: where to ask, the exact Content-Type to
// expect, and how the public address has to stand in the body.
struct Route {
  std::string path;
  std::string type;
  // With none, the host must not occur at all; with escaped, the HTML-escaped URL must occur and
  // the unescaped one must not; with raw, the URL must occur character for character.
  enum { none, escaped, raw } server;
};

// Forms with a final slash have their own rows because each must answer 200 itself. The test
// client reports a redirect rather than following it, as the 302 checks further down show, so a
// redirect to the form without the slash would fail here.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"/help", "text/html; charset=utf-8", Route::none},
      {"/developers", "text/html; charset=utf-8", Route::escaped},
      {"/developers/", "text/html; charset=utf-8", Route::escaped},
      {"/self-hosted", "text/html; charset=utf-8", Route::escaped},
      {"/self-hosted/", "text/html; charset=utf-8", Route::escaped},
      {"/guide", "text/html; charset=utf-8", Route::escaped},
      {"/commands", "text/html; charset=utf-8", Route::escaped},
      {"/guide/powershell", "text/html; charset=utf-8", Route::escaped},
      {"/guide/chat", "text/html; charset=utf-8", Route::escaped},
      {"/SKILL.md", "text/markdown; charset=utf-8", Route::raw},
      {"/robots.txt", "text/plain; charset=utf-8", Route::none},
      {"/llms.txt", "text/plain; charset=utf-8", Route::raw},
      {"/cli", "text/plain; charset=utf-8", Route::raw},
      {"/install", "text/plain; charset=utf-8", Route::raw},
      {"/install.sh", "text/plain; charset=utf-8", Route::raw},
      {"/install.ps1", "text/plain; charset=utf-8", Route::raw},
      {"/update-client.ps1", "text/plain; charset=utf-8", Route::none},
      {"/api/mail/docs", "text/markdown; charset=utf-8", Route::none},
      {"/api/upload/docs", "text/markdown; charset=utf-8", Route::none},
      {"/api/upload/client-docs", "text/markdown; charset=utf-8", Route::none},
      {"/api/upload/password-docs", "text/markdown; charset=utf-8", Route::none},
      {"/api/upload/queue-docs", "text/markdown; charset=utf-8", Route::none},
  };
  return table;
}

TEST(DocsRoutes, EveryTextWithItsTypeAndTheServerFilledIn) {
  TestApp app(docsEnv());
  for (const Route& route : routes()) {
    auto r = test::httpGet(app.url(route.path));
    // A wrong status ends the whole test at this route, since checks on the body of an error
    // answer would only add noise.
    ASSERT_EQ(r.status, 200) << route.path;
    EXPECT_EQ(r.header("Content-Type"), route.type) << route.path;
    // The placeholder checks run for each row, also for rows marked none, so a placeholder added
    // to a text that is served without filling shows up here.
    EXPECT_EQ(r.body.find("__LUMBRA_SERVER__"), std::string::npos) << route.path;
    EXPECT_EQ(r.body.find("__SERVER_VERSION__"), std::string::npos) << route.path;
    EXPECT_EQ(r.body.find("__GUIDE_SCRIPT__"), std::string::npos) << route.path;
    EXPECT_GT(r.body.size(), 150u) << route.path;
    // The & and ' in kBase make this differ from kBase itself. With a plain URL the two strings
    // would be equal, and the escaped case would demand that the same text be both present and
    // absent.
    const std::string escaped = html::escapeText(kBase, html::numericStyle);
    switch (route.server) {
      case Route::escaped:
        EXPECT_NE(r.body.find(escaped), std::string::npos) << route.path;
        EXPECT_EQ(r.body.find(kBase), std::string::npos) << route.path;
        break;
      case Route::raw:
        EXPECT_NE(r.body.find(kBase), std::string::npos) << route.path;
        break;
      case Route::none:
        // The search is for the bare host, which has no character that escaping changes, so one
        // check covers both the raw and the escaped form of the URL.
        EXPECT_EQ(r.body.find("docs.example.test"), std::string::npos) << route.path;
        break;
    }
    if (route.path.starts_with("/api/")) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << route.path;
    }
    // The update script is the one row left out because it must say no-store, which is checked on
    // its own below.
    if (route.path != "/update-client.ps1") {
      EXPECT_EQ(r.header("Cache-Control"), "") << route.path;
    }
  }

  // Aliases are the same texts; a request through a public URL alias gets
  // the alias.
  EXPECT_EQ(test::httpGet(app.url("/commands")).body, test::httpGet(app.url("/guide")).body);
  EXPECT_EQ(test::httpGet(app.url("/install")).body, test::httpGet(app.url("/cli")).body);
  // The Host value alone moves the whole text to the alias: links start with kAlias, and the
  // primary host must be gone entirely, so a text that mixes both origins fails.
  auto viaAlias = test::httpGet(app.url("/llms.txt"), {{"Host", "lan.example.test:8080"}});
  EXPECT_NE(viaAlias.body.find(kAlias + "/SKILL.md"), std::string::npos);
  EXPECT_EQ(viaAlias.body.find("docs.example.test"), std::string::npos);

  auto self = test::httpGet(app.url("/self-hosted"));
  // The release version stands twice in each link, once as a directory and once in the file name.
  // A new release has to change both places in all three links.
  for (const char* link : {"/server-releases/windows-amd64/2026.10.23.1/Lumbra-Server-2026.10.23.1-windows-x64-setup.exe",
                           "/server-releases/windows-amd64/2026.10.23.1/lumbra-server-windows-amd64-2026.10.23.1.zip",
                           "/server-releases/linux-amd64/2026.10.23.1/lumbra-server-linux-amd64-2026.10.23.1.tar.gz"}) {
    EXPECT_NE(self.body.find(link), std::string::npos) << link;
  }

  for (const char* path : {"/skill", "/skill/", "/.well-known/skill"}) {
    auto r = test::httpGet(app.url(path));
    EXPECT_EQ(r.status, 302) << path;
    // The target is a bare path without an origin, so the redirect stays on whichever public
    // address the client used.
    EXPECT_EQ(r.header("Location"), "/SKILL.md") << path;
  }

  auto script = test::httpGet(app.url("/update-client.ps1"));
  EXPECT_EQ(script.header("Content-Disposition"), "attachment; filename=\"update-client.ps1\"");
  EXPECT_EQ(script.header("Cache-Control"), "no-store");
  // The script is compared byte for byte with the carried asset, which shows that nothing is
  // filled in on the way out.
  EXPECT_EQ(script.body, std::string(*assets::find("scripts/update-client.ps1")));
}

TEST(DocsRoutes, FactsAgreeWithTheServer) {
  TestApp app(docsEnv());
  // An error body's docs link names a section that the skill really has.
  auto err = test::httpGet(app.url("/api/no-such-route"));
  auto body = json::parseFirst(err.body).value;
  const std::string docs = body["docs"];
  // The fragment #errors is what a heading named Errors is reached by, so this check and the
  // heading check below stand or fall together. Renaming the section in the skill means changing
  // the link that error bodies carry.
  ASSERT_TRUE(docs.ends_with("/SKILL.md#errors")) << docs;
  auto skill = test::httpGet(app.url("/SKILL.md")).body;
  EXPECT_NE(skill.find("\n## Errors\n"), std::string::npos);
  // The front matter has to begin at the first byte. A blank line or any text before it would fail
  // the check.
  EXPECT_TRUE(skill.starts_with("---\nname: lumbra\ndescription: ")) << skill.substr(0, 80);
  auto config = json::parseFirst(test::httpGet(app.url("/api/upload/config")).body).value;
  EXPECT_EQ(config["client"]["docsUrl"], kBase + "/api/upload/client-docs");
  // These are names a client meets in error bodies. The check asks for a mention anywhere in the
  // skill, not for an explanation in a particular section.
  for (const char* field : {"requestId", "retryable", "retryAfterSeconds", "hint", "action", "code"}) {
    EXPECT_NE(skill.find(field), std::string::npos) << field;
  }
  // The quick start installs the archive that the capability document names.
  auto cli = test::httpGet(app.url("/cli")).body;
  // The quick start is compared with the URL from the live config rather than with a fixed
  // version, so the two cannot move to different archives unnoticed.
  EXPECT_NE(cli.find(std::string(config["client"]["wheelUrl"])), std::string::npos);
  EXPECT_TRUE(cli.starts_with("Lumbra CLI quickstart")) << cli.substr(0, 40);
  auto llms = test::httpGet(app.url("/llms.txt")).body;
  EXPECT_TRUE(llms.starts_with("# Lumbra Core\n"));
  auto robots = test::httpGet(app.url("/robots.txt")).body;
  EXPECT_TRUE(robots.starts_with("User-agent: *\nAllow: /\n\n#"));
}

// The statuses after which GET /api tells a client to retry, as the rule
// lists them ("HTTP 429/502/...").
std::vector<std::string> retryStatuses(const json::Value& protocol) {
  std::vector<std::string> out;
  for (const auto& rule : protocol["rules"]["retryWhen"]) {
    // The text is copied into a named string because the view taken below points into it. Each
    // status is copied again when it goes into the result, so nothing returned refers to this
    // local.
    const std::string text = rule;
    // Rules in other words are passed over. The five characters of this prefix are what the next
    // line cuts off.
    if (!text.starts_with("HTTP ")) continue;
    std::string_view rest = std::string_view(text).substr(5);
    // For "HTTP 429/502" the rest is "429/502": the slash at 3 gives "429" and leaves "502", then
    // no slash is found, "502" is taken whole and the rest becomes empty. Words after the last
    // status would stay attached to it and fail the comparison in the test below.
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      out.emplace_back(rest.substr(0, slash));
      // The case without a slash must be handled apart: npos + 1 wraps to 0, so substr would
      // return the same rest again and the loop would never end.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  }
  return out;
}

// The retry rules are one list wherever a client reads them: the API
// index, the capability document, the skill and the client's guide all
// name every retryable status, a full disk's 507 among them.
TEST(DocsRoutes, RetryRulesNameEveryRetryableStatus) {
  TestApp app(docsEnv());
  auto index = json::parseFirst(test::httpGet(app.url("/api")).body).value;
  auto config = json::parseFirst(test::httpGet(app.url("/api/upload/config")).body).value;
  // The whole protocol objects are compared, so the list read from the index below holds for the
  // capability document too.
  EXPECT_EQ(index["errorProtocol"], config["errorProtocol"]);
  const std::vector<std::string> statuses = retryStatuses(index["errorProtocol"]);
  // Order counts as well as content. Adding a retryable status means changing this list, the
  // skill's rule line and the client guide.
  EXPECT_EQ(statuses, (std::vector<std::string>{"429", "502", "503", "504", "507"}));
  const std::string skill = test::httpGet(app.url("/SKILL.md")).body;
  const size_t from = skill.find("- Retry when ");
  ASSERT_NE(from, std::string::npos);
  // The rule is cut down to its single line, so that a status mentioned elsewhere in the skill
  // cannot satisfy the check.
  const std::string skillRule = skill.substr(from, skill.find('\n', from) - from);
  const std::string guide = test::httpGet(app.url("/api/upload/client-docs")).body;
  const size_t at = guide.find("## 自动重试规则");
  ASSERT_NE(at, std::string::npos);
  // The guide's rule runs from its heading to the first "2.", which keeps later numbered items out
  // of the search for the same reason.
  const std::string guideRule = guide.substr(at, guide.find("2.", at) - at);
  for (const std::string& status : statuses) {
    EXPECT_NE(skillRule.find(status), std::string::npos) << status << " in " << skillRule;
    EXPECT_NE(guideRule.find(status), std::string::npos) << status << " in " << guideRule;
  }
}

// The README's list of the documents every server serves: each one it
// names answers, the five that a new user had to guess among them.
TEST(Readme, EveryServedDocumentItNamesAnswers) {
  const std::string readme = test::readFile(test::sourceDir() + "/README.md");
  const size_t start = readme.find("### What the server documents");
  ASSERT_NE(start, std::string::npos) << "the README lists the served documents";
  // The section ends at the next line that starts with #, whatever the heading level. Searching
  // from start + 1 steps past the section's own heading, and with no later heading the rest of the
  // file is taken.
  const std::string section = readme.substr(start, readme.find("\n#", start + 1) - start);
  std::vector<std::string> paths;
  size_t at = 0;
  // Each match sits on the newline before a bullet. Only the bullet's own line is read, so a path
  // on a wrapped continuation line is not collected.
  while ((at = section.find("\n- ", at)) != std::string::npos) {
    const size_t lineEnd = section.find('\n', at + 1);
    const std::string line = section.substr(at + 1, lineEnd - at - 1);
    // A path is text in backticks that starts with a slash. In "- `/api` lists" the opening
    // backtick is at 2 and the closing one at 7, so four characters from 3 give "/api". The
    // closing backtick has to be on the same line.
    for (size_t q = line.find("`/"); q != std::string::npos; q = line.find("`/", q + 1)) {
      const size_t close = line.find('`', q + 1);
      paths.push_back(line.substr(q + 1, close - q - 1));
      // Going on from the closing backtick keeps it from being read as the opening of another path
      // when a slash follows it.
      q = close;
    }
    // The position stays on the newline, not after it, because that newline is the start of the
    // next bullet's match. One step further and a bullet directly below would be missed.
    at = lineEnd;
  }
  // These names are checked against the README before any request. The loop below asks just for
  // what was collected, so a shortened or empty list would pass it without notice.
  for (const char* named : {"/api", "/api/upload/docs", "/SKILL.md", "/api/upload/password-docs",
                            "/api/upload/queue-docs"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), named), paths.end()) << named << " is not in the list";
  }
  TestApp app(docsEnv());
  for (const std::string& path : paths) {
    EXPECT_EQ(test::httpGet(app.url(path)).status, 200) << path;
  }
}

// make run on another address, as the README offers it: the dry run of the
// target starts the server there, with the base URL that address gives
// unless one is set, and prints the console's address under it.
TEST(Readme, MakeRunTakesAnotherAddress) {
  struct Case {
    std::vector<std::string> settings;
    std::string addr, base;
  } const cases[] = {
      {{}, ":8080", "http://localhost:8080"},
      {{"LUMBRA_ADDR=:9099"}, ":9099", "http://localhost:9099"},
      {{"LUMBRA_ADDR=127.0.0.2:9099"}, "127.0.0.2:9099", "http://127.0.0.2:9099"},
      {{"LUMBRA_ADDR=0.0.0.0:9099"}, "0.0.0.0:9099", "http://localhost:9099"},
      {{"LUMBRA_ADDR=:9099", "LUMBRA_BASE_URL=https://files.example"}, ":9099", "https://files.example"},
  };
  for (const Case& c : cases) {
    // The -n flag prints the recipe instead of running it, so no server is started and the
    // expected text can be read from the output. The flag --no-print-directory leaves out the
    // lines make adds about entering the directory given with -C.
    std::vector<std::string> argv = {"/usr/bin/make", "-n", "--no-print-directory", "-C", test::sourceDir(), "run"};
    argv.insert(argv.end(), c.settings.begin(), c.settings.end());
    // The last setting names the case in a failure message. For the case with two settings that is
    // the base URL, which tells it apart from the one with the same address alone.
    SCOPED_TRACE(c.settings.empty() ? "no settings" : c.settings.back());
    auto run = test::runProcess(argv, {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The two assignments are matched as one string, so their order, the single quotes and the one
    // space between them are part of what the Makefile must keep.
    EXPECT_NE(run.out.find("LUMBRA_ADDR='" + c.addr + "' LUMBRA_BASE_URL='" + c.base + "'"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("console " + c.base + "/admin/"), std::string::npos) << run.out;
  }
}

// make check with no suite named answers with the list of suites, and that
// is no failure.
TEST(Readme, MakeCheckAloneListsTheSuites) {
  // The suites are looked for beside the server binary under test, so the script has to be told
  // that directory rather than rely on a default.
  const std::string build = std::filesystem::path(test::serverBin()).parent_path().string();
  auto run = test::runProcess({test::sourceDir() + "/scripts/check.sh"}, {{"TEST_BUILD", build}});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("usage: make check T="), std::string::npos) << run.out;
  // The leading spaces tie the match to an indented entry of the list. One compiled suite and one
  // browser suite stand for the two kinds.
  EXPECT_NE(run.out.find("  server_queues_queues_test"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  browser_resumable_clients"), std::string::npos) << run.out;
}

TEST(ClientArchives, FortyThreeRoutesWithTheirVariants) {
  TestApp app(docsEnv());
  ASSERT_EQ(clientWheels().size(), 43u);
  // Keeps the served bytes of the current client for the checksum comparison after the loop. If no
  // row had this version the string would stay empty and that comparison would fail.
  std::string served2170;
  for (const clientWheel& c : clientWheels()) {
    const std::string name = clientWheelName(c.version);
    // Both headers invite a shorter answer: a handler that honoured them could send 206 with ten
    // bytes, or 304 with none. Expecting 200 and the full body shows that these routes ignore
    // them.
    auto r = test::httpGet(app.url("/downloads/" + name), {{"Range", "bytes=0-9"}, {"If-None-Match", "*"}});
    ASSERT_EQ(r.status, 200) << name;
    // The table of wheels and the carried assets must name the same files, because the lookup
    // result is dereferenced without a check.
    EXPECT_EQ(r.body, std::string(*assets::find("downloads/" + name))) << name;
    // A ZIP file with entries begins with this signature, so an error page served under an
    // archive's name is caught at once.
    EXPECT_TRUE(r.body.starts_with("PK\x03\x04")) << name;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"" + name + "\"") << name;
    // The variant settles two headers separately. One variant is sent as a plain byte stream, and
    // a different one goes without Cache-Control, so the three variants give three distinct pairs.
    EXPECT_EQ(r.header("Content-Type"), c.variant == wheelVariant::C ? "application/octet-stream" : "application/zip")
        << name;
    EXPECT_EQ(r.header("Cache-Control"), c.variant == wheelVariant::A ? "" : "public, max-age=31536000, immutable")
        << name;
    EXPECT_EQ(r.header("ETag"), "") << name;
    EXPECT_EQ(r.header("Last-Modified"), "") << name;
    if (c.version == "2.17.0") served2170 = r.body;
  }
  int counts[3] = {0, 0, 0};
  // The enumerators serve as indexes into an array of three, so their values must stay 0 to 2. The
  // expected counts 31, 8 and 4 add up to the 43 asserted above; a new archive changes the total
  // and one of them.
  for (const clientWheel& c : clientWheels()) counts[static_cast<int>(c.variant)]++;
  EXPECT_EQ(counts[0], 31);
  EXPECT_EQ(counts[1], 8);
  EXPECT_EQ(counts[2], 4);

  // A well-formed name with a version that is not carried gets the plain 404, not a nearby
  // version.
  auto missing = test::httpGet(app.url("/downloads/lumbra-2.16.6-py3-none-any.whl"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  auto config = json::parseFirst(test::httpGet(app.url("/api/upload/config")).body).value;
  // The published checksum is held against the bytes that were really downloaded, which is what a
  // client verifying its download compares.
  EXPECT_EQ(config["client"]["sha256"], hashString(served2170));
  EXPECT_EQ(config["client"]["version"], "2.17.0");
  EXPECT_EQ(config["client"]["wheelUrl"], kBase + "/downloads/lumbra-2.17.0-py3-none-any.whl");

  // Every archive is a wheel whose RECORD matches its files, for the
  // version its name says.
  test::TempDir dir;
  // The paths follow the script in argv, so Python sees them from sys.argv[1] on. The version is
  // the second part of the file name split at hyphens: lumbra-2.17.0-py3-none-any.whl gives
  // 2.17.0. RECORD's own row is skipped because a file cannot contain its own digest, and the
  // other digests are URL-safe base64 without padding. A failed assert ends the run with an error,
  // so "ok" is printed after the last archive has passed.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", R"(
import base64, csv, hashlib, io, sys, zipfile
for path in sys.argv[1:]:
    version = path.rsplit("/", 1)[1].split("-")[1]
    z = zipfile.ZipFile(path)
    assert z.testzip() is None, path
    info = "lumbra-%s.dist-info/" % version
    rows = list(csv.reader(io.TextIOWrapper(z.open(info + "RECORD"), "utf-8")))
    for name, digest, size in rows:
        if name == info + "RECORD":
            continue
        data = z.read(name)
        want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert digest == want and int(size) == len(data), name
    assert ('__version__ = "%s"' % version) in z.read("lumbra_cli/__init__.py").decode(), path
    assert "lumbra = lumbra_cli.__main__:main" in z.read(info + "entry_points.txt").decode(), path
print("ok")
)"};
  for (const clientWheel& c : clientWheels()) {
    // The copy keeps the wheel's own name, since the script reads the expected version from it.
    std::string path = dir.file(clientWheelName(c.version));
    test::writeFile(path, std::string(*assets::find("downloads/" + clientWheelName(c.version))));
    argv.push_back(path);
  }
  auto check = test::runProcess(argv, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
}

// ---- the install scripts ----

TEST(InstallShell, InstallsTheClientFromThisServerIntoATemporaryHome) {
  TestApp app(docsEnv());
  auto script = test::httpGet(app.url("/install.sh")).body;
  ASSERT_TRUE(script.starts_with("#!/bin/sh\n"));
  // A carriage return would become part of a command or word when sh reads the script, so the text
  // must have plain newlines.
  EXPECT_EQ(script.find('\r'), std::string::npos);
  // With these options the script stops at a failing command or an unset variable instead of going
  // on to write a launcher for a broken installation.
  EXPECT_NE(script.find("\nset -eu\n"), std::string::npos);

  test::TempDir home;
  test::writeFile(home.file("install.sh"), script);
  // Debian's python3 with its venv module; pip may use the server's URL
  // and nothing else.
  test::Env env = {{"HOME", home.path()},
                   {"PATH", "/usr/bin:/bin"},
                   {"LUMBRA_SERVER", app.url("/")},
                   {"PIP_NO_INDEX", "1"},
                   {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                   {"PIP_NO_CACHE_DIR", "1"}};
  auto first = test::runProcess({"/bin/sh", home.file("install.sh")}, env, "", 120000);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  // The whole of standard output is compared, so chatter from pip there would fail the test. The
  // printed address still has the final slash that LUMBRA_SERVER was given with.
  EXPECT_EQ(first.out,
            "Server-bundled client installed. Put ~/.local/bin first in PATH, then open a new terminal.\n"
            "Configure this server with: lumbra config --server " + app.url("/") + "\n");
  const std::string launcher = home.file(".local/bin/lumbra");
  auto run = test::runProcess({launcher, "--version"}, {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "lumbra 2.17.0\n");
  // The mask covers the nine read, write and execute bits, so the comparison is exact: group or
  // world write permission would fail as well as a missing execute bit.
  EXPECT_EQ(std::filesystem::status(launcher).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));

  // The carried client is a stand-in: any other command says so, names the
  // HTTP documents of the server and fails, instead of seeming to work.
  test::writeFile(home.file("report.pdf"), "%PDF-1.4\n");
  // The address without a final slash. The first case below adds one to LUMBRA_SERVER but expects
  // the same document URLs, so a double slash in the message fails.
  const std::string server = app.url("");
  struct Other {
    std::vector<std::string> args;
    std::string server;  // LUMBRA_SERVER of the call, or none
    std::string names;   // how the documents are named
  };
  // Without LUMBRA_SERVER the documents are named by bare path, even when an address is passed to
  // config --server. The case of --version with --json shows that the version is printed just for
  // --version alone, and site is never created, so the message comes before any look at the
  // arguments' files.
  for (const Other& c : std::vector<Other>{
           {{"upload", home.file("report.pdf")}, server + "/", server},
           {{"upload", home.file("report.pdf"), "--json"}, server, server},
           {{"publish", home.file("site")}, server, server},
           {{"config", "--server", server}, "", ""},
           {{}, "", ""},
           {{"--version", "--json"}, "", ""},
           {{"version"}, "", ""},
       }) {
    std::vector<std::string> argv = {launcher};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::Env callEnv = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
    // With no server the variable is left out of the environment altogether, which is not the same
    // as setting it to an empty string.
    if (!c.server.empty()) callEnv["LUMBRA_SERVER"] = c.server;
    auto other = test::runProcess(argv, callEnv);
    const std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_NE(other.exitCode, 0) << what;
    // Standard output stays empty, so a caller that parses it, as with --json, cannot mistake the
    // message for a result.
    EXPECT_EQ(other.out, "") << what;
    EXPECT_TRUE(other.err.starts_with("lumbra 2.17.0: this server build carries no command-line client")) << other.err;
    EXPECT_NE(other.err.find("Nothing was uploaded, downloaded or changed."), std::string::npos) << other.err;
    for (const char* doc : {"/SKILL.md", "/api/upload/docs", "/api/upload/queue-docs"}) {
      // The spaces on both sides pin the entry down. When names is empty, "  /SKILL.md " does not
      // match inside a full URL, because there the path has no spaces before it.
      EXPECT_NE(other.err.find("  " + c.names + doc + " "), std::string::npos) << what << ": " << other.err;
    }
  }

  // A second run makes a second environment; the launcher follows it.
  auto second = test::runProcess({"/bin/sh", home.file("install.sh")}, env, "", 120000);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  std::vector<std::string> envs;
  for (const auto& e : std::filesystem::directory_iterator(home.file(".local/share/lumbra/cli"))) {
    std::string name = e.path().filename().string();
    // The prefix is 14 characters long, so a length of 20 leaves a suffix of exactly six that
    // tells one installation from the next.
    EXPECT_TRUE(name.starts_with("server-2.17.0-") && name.size() == 20) << name;
    envs.push_back(e.path().string());
  }
  // The first environment must survive the second run. The check also guards the two indexes used
  // below.
  ASSERT_EQ(envs.size(), 2u);
  std::string text = test::readFile(launcher);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\nexec ")) << text;
  // Directory iteration has no promised order, so the newer environment is picked by its
  // modification time and not by its place in the list.
  auto newer = std::filesystem::last_write_time(envs[0]) > std::filesystem::last_write_time(envs[1]) ? envs[0] : envs[1];
  EXPECT_NE(text.find(newer + "/bin/python"), std::string::npos) << text;
  // After two runs no file with this hidden prefix may be left beside the launcher.
  for (const auto& e : std::filesystem::directory_iterator(home.file(".local/bin"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".lumbra-")) << e.path();
  }

  // Without any Python the script stops with its message.
  auto noPython = test::runProcess({"/bin/sh", home.file("install.sh")},
                                   {{"HOME", home.path()}, {"PATH", home.file("empty")}});
  // The directory in PATH was never created, so no command can be found by name, while sh itself
  // is started by its full path. The script therefore has to reach this message without help from
  // outside programs.
  EXPECT_EQ(noPython.exitCode, 1);
  EXPECT_EQ(noPython.err, "Python 3.10 or newer is required. Install Python, then run: python -m pip install lumbra\n");
}

TEST(InstallShell, ServerFromTheEnvironmentLosesOneFinalSlash) {
  TestApp app(docsEnv());
  test::TempDir home;
  test::writeFile(home.file("install.sh"), test::httpGet(app.url("/install.sh")).body);
  // pip is given a URL it cannot reach: the archive URL it asks for shows
  // in the failure.
  auto r = test::runProcess({"/bin/sh", home.file("install.sh")},
                            {{"HOME", home.path()},
                             {"PATH", "/usr/bin:/bin"},
                             {"LUMBRA_SERVER", "http://127.0.0.1:1//"},
                             {"PIP_NO_INDEX", "1"},
                             {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                             {"PIP_RETRIES", "0"},
                             {"PIP_TIMEOUT", "2"}},
                            "", 120000);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE((r.out + r.err).find("port=1): Max retries exceeded with url: //downloads/lumbra-2.17.0-py3-none-any.whl"),
            std::string::npos)
      << r.out << r.err;
  // A failed download must not leave a launcher that points at an unfinished environment.
  EXPECT_FALSE(std::filesystem::exists(home.file(".local/bin/lumbra")));
}

TEST(PowerShellScripts, ParseAsServedAndCarryTheirMessages) {
  TestApp app(docsEnv());
  test::TempDir dir;
  auto install = test::httpGet(app.url("/install.ps1")).body;
  auto update = test::httpGet(app.url("/update-client.ps1")).body;
  test::writeFile(dir.file("install.ps1"), install);
  test::writeFile(dir.file("update-client.ps1"), update);
  // The parameter list is never closed. This file has to be rejected, or the success for the two
  // real scripts would prove nothing about the checker.
  test::writeFile(dir.file("broken.ps1"), "function F {\n  param($a\n  \"x\"\n}\n");
  auto ok = test::runNode("tools/powershell", {"check.mjs", dir.file("install.ps1"), dir.file("update-client.ps1")});
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  auto broken = test::runNode("tools/powershell", {"check.mjs", dir.file("broken.ps1")});
  EXPECT_EQ(broken.exitCode, 1) << broken.out << broken.err;

  // The URL lands inside a double-quoted PowerShell string, where neither the & nor the ' of kBase
  // ends the string.
  EXPECT_NE(install.find("$Server = \"" + kBase + "\""), std::string::npos);
  // TrimEnd takes away all final slashes, unlike the shell script, which removes one.
  EXPECT_NE(install.find("$Server.TrimEnd(\"/\") + \"/downloads/lumbra-2.17.0-py3-none-any.whl\""), std::string::npos);
  // Messages that end in a space or a colon are followed by a value at run time, so just the fixed
  // part can be looked for.
  for (const char* message :
       {"Python 3.10 or newer is required. Install Python, then run: python -m pip install lumbra",
        "Client installation failed", "Unexpected installed version: ", "Added to user PATH: ",
        "Configure this server with: lumbra config --server "}) {
    EXPECT_NE(install.find(message), std::string::npos) << message;
  }
  // The script is searched, not run, so this shows that the messages are present and not when they
  // appear. Rewording one in the script means changing it here as well.
  for (const char* message :
       {"The server returned a client wheel outside its own origin.", "A version and SHA-256 are required.",
        "Use HTTPS or the selected LAN server origin.", "Python is required on the client computer.",
        "Client checksum verification failed.", "Refusing to downgrade the selected Python installation.",
        "In-place installation failed. If this Python belongs to the system, run this command in an Administrator "
        "terminal.",
        "Installed client version verification failed.", "The original executable did not load the new client.",
        "Original command updated: ", "Client bootstrap installation failed.",
        "Refusing to replace a newer managed client; use explicit rollback if needed",
        "Managed update failed. The previous client remains selected if installation failed.",
        "Installing an isolated client and switching the launcher after verification...",
        "Managed client ready: ", "Downloading and verifying Lumbra ", "Updating the existing installation: "}) {
    EXPECT_NE(update.find(message), std::string::npos) << message;
  }
}

// ---- the pages in a browser ----

TEST(DocsPages, WorkInHeadlessChromium) {
  // Read before the app clears the server's variables: where to keep the
  // screenshots for a person to look at.
  const char* keepEnv = std::getenv("LUMBRA_KEEP_SCREENSHOTS");
  // The value is copied into a string at once, because the pointer from getenv need not stay valid
  // when the environment changes.
  const std::string keep = keepEnv ? keepEnv : "";
  TestApp app(std::map<std::string, std::string>{});
  test::TempDir shots;
  // The browser tests learn the server's address and the screenshot directory through these two
  // variables. Failures here and below are expectations and not assertions, so the screenshots are
  // still copied out when a page test fails, which is when they are most useful.
  auto r = test::runNode("browser/docs", {"--test", "--test-concurrency=1", "docs.test.mjs"},
                         {{"LUMBRA_TEST_SERVER", app.url("")}, {"LUMBRA_SCREENSHOTS", shots.path()}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The names follow the page paths with the slash turned into a hyphen, as in guide-chat for
  // /guide/chat. Existence is all that is checked, not what the picture shows.
  for (const char* page : {"help", "developers", "self-hosted", "guide", "guide-powershell", "guide-chat"}) {
    EXPECT_TRUE(std::filesystem::exists(shots.file(std::string(page) + ".png"))) << page;
  }
  if (!keep.empty()) {
    // Without overwrite_existing the copy would throw on the files of an earlier run kept in the
    // same directory.
    std::filesystem::copy(shots.path(), keep, std::filesystem::copy_options::overwrite_existing |
                                                  std::filesystem::copy_options::recursive);
  }
}

}  // namespace
}  // namespace lumbra
