// The release feeds over real HTTP on loopback: an operator's release tree
// written into the data directory, the feed read against it, and the
// release files fetched with curl as upgraders and proxies fetch them.
#include "server/centre/server_releases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"

namespace lumbra {
namespace {

using test::TestApp;

// Starts the application for each test and checks its release feed and release downloads against
// files written below its data directory. ReleaseTree puts archives, setup programs and manifests
// there; the files on disk are the state that links the writing to the asking, so a test writes
// before it requests. Feed answers are read through feed() with the test HTTP client, while the
// download test runs the curl program and picks status and headers out of its dumped header file.
// The desktop client's record is checked last and needs no tree.
const std::string kVersion = "2026.10.23.1";
// The version stands inside these three names as literal text and is not built from kVersion, so a
// new kVersion needs the same change here. The tests put these files into a folder named after
// kVersion.
const std::string kZip = "lumbra-server-windows-amd64-2026.10.23.1.zip";
const std::string kSetup = "Lumbra-Server-2026.10.23.1-windows-x64-setup.exe";
const std::string kTar = "lumbra-server-linux-arm64-2026.10.23.1.tar.gz";

// Two public addresses are set up. A request with the loopback Host gets URLs on the base URL; one
// whose Host is the alias gets URLs on the alias, port and scheme included.
std::map<std::string, std::string> releaseEnv() {
  return {{"LUMBRA_BASE_URL", "https://centre.example.test"},
          {"LUMBRA_PUBLIC_URL_ALIASES", "http://lan.example.test:8080"}};
}

class ReleaseTree {
 public:
  // The folder name is also the first path segment of the download URLs. Nothing is created here;
  // the first put() makes the folders.
  explicit ReleaseTree(const std::string& dataDir) : root_(dataDir + "/server-releases") {}

  // Writes a file of the release tree (folders made as needed).
  void put(const std::string& rel, const std::string& bytes) {
    // Keep rel relative: joining a path that starts with a slash would replace root_ and write
    // outside the data directory.
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    test::writeFile(p.string(), bytes);
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }

  // A consistent Windows release with a setup program; change the record
  // before writing it to break one rule.
  json::Ordered windows(const std::string& archive, const std::string& setup) {
    // Both files are written again on every call, which restores an archive or setup program that
    // an earlier step damaged. The manifest is not touched: the returned record has no effect
    // until it goes through latest().
    put("windows-amd64/" + kVersion + "/" + kZip, archive);
    put("windows-amd64/" + kVersion + "/" + kSetup, setup);
    // Digests and sizes are computed from the bytes just written, so the record agrees with the
    // disk. Its downloadUrl names a foreign host and there is no setupUrl; the feed is expected to
    // form both itself.
    return {{"schemaVersion", 1},
            {"version", kVersion},
            {"platform", "windows-amd64"},
            {"fileName", kZip},
            {"sha256", hashString(archive)},
            {"size", archive.size()},
            {"publishedAt", "2026-10-23T08:00:00Z"},
            {"downloadUrl", "https://elsewhere.example.test/x.zip"},
            {"setupFileName", kSetup},
            {"setupSha256", hashString(setup)},
            {"setupSize", setup.size()}};
  }
  // The platform argument chooses the folder and is not compared with the record, so a record
  // naming another platform can be placed in this one.
  void latest(const std::string& platform, const json::Ordered& record) {
    put(platform + "/latest.json", json::dump(record));
  }

 private:
  std::filesystem::path root_;
};

// The query is appended as given, so it carries its own question mark. With an empty host no Host
// header is added and the client's default for the loopback address applies.
test::HttpResponse feed(TestApp& app, const std::string& query, const std::string& host = "") {
  std::vector<std::pair<std::string, std::string>> h;
  if (!host.empty()) h.push_back({"Host", host});
  return test::httpGet(app.url("/api/server/releases/latest" + query), h);
}

TEST(ServerReleaseFeed, AnswersTheCheckedRecordOnThePublicURL) {
  TestApp app(releaseEnv());
  ReleaseTree tree(app.dataDir());
  tree.latest("windows-amd64", tree.windows(std::string(3000, 'z'), "setup-bytes"));

  // No platform is asked for, and the Windows release is the answer.
  auto r = feed(app, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  const std::string base = "https://centre.example.test/server-releases/windows-amd64/" + kVersion + "/";
  // Ordered keeps the members as listed, and the reply is compared as text, so their order counts
  // here, and so does the final newline. The sizes are those of the written bytes: 3000 times z,
  // and 11 for "setup-bytes".
  json::Ordered want = {{"schemaVersion", 1},
                        {"version", kVersion},
                        {"platform", "windows-amd64"},
                        {"fileName", kZip},
                        {"sha256", hashString(std::string(3000, 'z'))},
                        {"size", 3000},
                        {"publishedAt", "2026-10-23T08:00:00Z"},
                        {"downloadUrl", base + kZip},
                        {"setupFileName", kSetup},
                        {"setupSha256", hashString("setup-bytes")},
                        {"setupSize", 11},
                        {"setupUrl", base + kSetup}};
  EXPECT_EQ(r.body, json::dump(want) + "\n");

  // Through the alias, the URLs follow it; HEAD answers the header only.
  auto alias = feed(app, "?platform=windows-amd64", "lan.example.test:8080");
  EXPECT_NE(alias.body.find("\"downloadUrl\":\"http://lan.example.test:8080/server-releases/"), std::string::npos);
  auto head = test::http({.method = "HEAD", .url = app.url("/api/server/releases/latest")});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // Without a setup program the setup members are left out; members of the
  // file that the record does not know are dropped.
  json::Ordered linux = {{"SCHEMAVERSION", 1}, {"version", kVersion}, {"platform", "linux-arm64"},
                         {"fileName", kTar}, {"sha256", hashString("tar")},   {"size", 3},
                         {"note", "ignored"}};
  // The archive is the three bytes "tar", matching the digest and the size of 3 in the record. The
  // record spells its first member SCHEMAVERSION and is still accepted.
  tree.put("linux-arm64/" + kVersion + "/" + kTar, "tar");
  tree.latest("linux-arm64", linux);
  auto l = feed(app, "?platform=linux-arm64");
  ASSERT_EQ(l.status, 200) << l.body;
  auto doc = json::parseFirst(l.body).value;
  EXPECT_FALSE(doc.contains("setupUrl"));
  EXPECT_FALSE(doc.contains("note"));
  // The file gives no publishedAt. Unlike the setup members it stays in the answer, as an empty
  // text.
  EXPECT_EQ(doc["publishedAt"], "");
  EXPECT_EQ(doc["downloadUrl"], "https://centre.example.test/server-releases/linux-arm64/" + kVersion + "/" + kTar);
}

TEST(ServerReleaseFeed, RefusesEveryBrokenRule) {
  TestApp app(releaseEnv());
  ReleaseTree tree(app.dataDir());
  const std::string archive(100, 'a');

  auto unsupported = feed(app, "?platform=darwin-arm64");
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_NE(unsupported.body.find("\"Unsupported server platform\""), std::string::npos);
  EXPECT_EQ(unsupported.header("Cache-Control"), "no-store");
  // An empty platform is not refused as unsupported but goes on to the lookup. That finds nothing
  // because the tree is still empty, so this check has to stay ahead of the first write.
  auto none = feed(app, "?platform=");
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("\"No server release is published yet\""), std::string::npos);
  EXPECT_NE(none.body.find("\"code\":\"NOT_FOUND\""), std::string::npos);

  // Each case starts from a record that passes and breaks one thing in it; message is the whole
  // error text expected for it.
  struct Case {
    const char* label;
    std::function<void(json::Ordered&)> change;
    std::string message;
  } cases[] = {
      {"schema 2", [](json::Ordered& j) { j["schemaVersion"] = 2; }, "The server release manifest is invalid"},
      {"platform", [](json::Ordered& j) { j["platform"] = "linux-amd64"; }, "The server release manifest is invalid"},
      {"version", [](json::Ordered& j) { j["version"] = "26.10.23.1"; }, "The server release manifest is invalid"},
      {"file name", [](json::Ordered& j) { j["fileName"] = "other.zip"; }, "The server release manifest is invalid"},
      {"upper-case digest",
       [&](json::Ordered& j) {
         // The digest keeps its value and changes only its spelling, so the refusal comes from the
         // letter case. The cast to unsigned char is needed because toupper is undefined for
         // negative values.
         std::string d = hashString(archive);
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["sha256"] = d;
       },
       "The server release manifest is invalid"},
      {"size 0", [](json::Ordered& j) { j["size"] = 0; }, "The server release manifest is invalid"},
      {"size over 100 MiB", [](json::Ordered& j) { j["size"] = 104857601; }, "The server release manifest is invalid"},
      {"size a text", [](json::Ordered& j) { j["size"] = "100"; }, "The server release manifest is invalid"},
      {"archive longer", [](json::Ordered& j) { j["size"] = 101; }, "Server release archive is unavailable"},
      {"setup name", [](json::Ordered& j) { j["setupFileName"] = "setup.exe"; }, "The server setup manifest is invalid"},
      {"setup digest", [](json::Ordered& j) { j["setupSha256"] = "x"; }, "The server setup manifest is invalid"},
      {"setup size", [](json::Ordered& j) { j["setupSize"] = 0; }, "The server setup manifest is invalid"},
      {"setup shorter", [](json::Ordered& j) { j["setupSize"] = 4; }, "Server setup is unavailable"},
  };
  // The numbers sit just past a limit: 104857601 is 100 * 1024 * 1024 + 1, 101 is one more than
  // the archive's 100 bytes, and 4 is one less than the five bytes of "setup". A well-formed size
  // that disagrees with the disk is reported as an unavailable file, not as an invalid manifest.
  for (const Case& c : cases) {
    // A fresh record for each pass keeps one case's change from reaching the next.
    json::Ordered rec = tree.windows(archive, "setup");
    c.change(rec);
    tree.latest("windows-amd64", rec);
    auto r = feed(app, "?platform=windows-amd64");
    EXPECT_EQ(r.status, 503) << c.label;
    // The quotes around the message make this match the complete JSON string and not a part of a
    // longer one.
    EXPECT_NE(r.body.find("\"" + c.message + "\""), std::string::npos) << c.label << ": " << r.body;
    EXPECT_NE(r.body.find("\"code\":\"UNAVAILABLE\""), std::string::npos) << c.label;
    EXPECT_EQ(r.header("Retry-After"), "5") << c.label;
  }

  // An archive one byte short of the record, a manifest that is no JSON,
  // and a Linux record that names a setup program.
  tree.latest("windows-amd64", tree.windows(archive, "setup"));
  // This must follow windows(), which has just written the full archive. The file now has 99 bytes
  // while the record says 100.
  tree.put("windows-amd64/" + kVersion + "/" + kZip, archive.substr(1));
  EXPECT_NE(feed(app, "").body.find("Server release archive is unavailable"), std::string::npos);
  // The archive is still one byte short, yet the manifest's message is expected: the manifest is
  // judged before the file.
  tree.put("windows-amd64/latest.json", "{\"schemaVersion\":1,");
  EXPECT_NE(feed(app, "").body.find("The server release manifest is invalid"), std::string::npos);
  // The archive matches its record and the setup digest and size are well formed, which leaves the
  // setup program itself as the reason for the refusal.
  tree.put("linux-arm64/" + kVersion + "/" + kTar, "tar");
  tree.latest("linux-arm64", {{"schemaVersion", 1}, {"version", kVersion}, {"platform", "linux-arm64"},
                              {"fileName", kTar}, {"sha256", hashString("tar")}, {"size", 3},
                              {"setupFileName", kSetup}, {"setupSha256", hashString("s")}, {"setupSize", 1}});
  EXPECT_NE(feed(app, "?platform=linux-arm64").body.find("The server setup manifest is invalid"), std::string::npos);
}

// curl as a client of the release files: its exit status, headers and body.
struct Curl {
  // Without curl's -f option an HTTP error status does not make curl fail, so tests read the
  // status from the headers.
  int exit;
  std::string headers;
  std::string body;
};

// A new temporary folder for each call keeps the headers and body of an earlier request out of
// this result.
Curl curl(const std::vector<std::string>& args) {
  test::TempDir tmp;
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-D", tmp.file("h"), "-o", tmp.file("b")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = test::runProcess(argv, {});
  Curl c{res.exitCode, "", ""};
  // Either file may be missing, for example when no connection was made; the field then stays
  // empty.
  if (std::filesystem::exists(tmp.file("h"))) c.headers = test::readFile(tmp.file("h"));
  if (std::filesystem::exists(tmp.file("b"))) c.body = test::readFile(tmp.file("b"));
  return c;
}

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one both give an empty text.
std::string headerOf(const std::string& headers, const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The line is split at its first colon only, so a date such as 08:00:00 in the value stays
      // whole.
      if (key == lower) return std::string(trimSpace(line.substr(colon + 1)));
    }
    pos = end + 2;
  }
  return "";
}

// Expects a status line like "HTTP/1.1 206": the code starts at offset 9 and has three digits.
// Shorter or empty headers give 0, which matches no expected status.
int statusOf(const std::string& headers) { return headers.size() > 12 ? std::stoi(headers.substr(9, 3)) : 0; }

TEST(ServerReleaseDownload, ServesTheFilesAsAStaticFileServer) {
  TestApp app(releaseEnv());
  ReleaseTree tree(app.dataDir());
  // The length fixes the range numbers below: the last byte is 299999, so the last ten bytes start
  // at 299990.
  std::string archive = test::patternBytes(300000, 7);
  tree.windows(archive, "setup-program");
  // No latest.json: every correctly named file of a version folder is served.
  const std::string url = app.url("/server-releases/windows-amd64/" + kVersion + "/" + kZip);

  auto whole = curl({url});
  ASSERT_EQ(whole.exit, 0);
  EXPECT_EQ(statusOf(whole.headers), 200);
  EXPECT_EQ(whole.body, archive);
  EXPECT_EQ(headerOf(whole.headers, "Content-Type"), "application/zip");
  EXPECT_EQ(headerOf(whole.headers, "Content-Disposition"), "attachment; filename=\"" + kZip + "\"");
  EXPECT_EQ(headerOf(whole.headers, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(headerOf(whole.headers, "Accept-Ranges"), "bytes");
  EXPECT_EQ(headerOf(whole.headers, "ETag"), "");
  // With no ETag, this date is the validator for the conditional requests below and is sent back
  // exactly as received.
  const std::string modified = headerOf(whole.headers, "Last-Modified");
  ASSERT_FALSE(modified.empty());

  auto first = curl({"-r", "0-99", url});
  EXPECT_EQ(statusOf(first.headers), 206);
  EXPECT_EQ(first.body, archive.substr(0, 100));
  EXPECT_EQ(headerOf(first.headers, "Content-Range"), "bytes 0-99/300000");

  // The second range is open and runs to the end. In each part Content-Range must be the last
  // header, directly before the blank line and the ten bytes.
  auto multi = curl({"-r", "0-9,299990-", url});
  EXPECT_EQ(statusOf(multi.headers), 206);
  std::string type = headerOf(multi.headers, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-9/300000\r\n\r\n" + archive.substr(0, 10) + "\r\n"),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 299990-299999/300000\r\n\r\n" + archive.substr(299990) + "\r\n"),
            std::string::npos);

  auto beyond = curl({"-r", "400000-", url});
  EXPECT_EQ(statusOf(beyond.headers), 416);
  EXPECT_EQ(headerOf(beyond.headers, "Content-Range"), "bytes */300000");

  // If-Range with the current date lets the range through as 206; with an older date the range is
  // dropped and the whole file comes with 200.
  auto sameDate = curl({"-r", "10-19", "-H", "If-Range: " + modified, url});
  EXPECT_EQ(statusOf(sameDate.headers), 206);
  EXPECT_EQ(sameDate.body, archive.substr(10, 10));
  auto oldDate = curl({"-r", "10-19", "-H", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT", url});
  EXPECT_EQ(statusOf(oldDate.headers), 200);
  EXPECT_EQ(oldDate.body.size(), archive.size());

  auto cached = curl({"-H", "If-Modified-Since: " + modified, url});
  EXPECT_EQ(statusOf(cached.headers), 304);
  EXPECT_TRUE(cached.body.empty());

  auto head = curl({"-I", url});
  EXPECT_EQ(statusOf(head.headers), 200);
  EXPECT_EQ(headerOf(head.headers, "Content-Length"), "300000");

  auto setup = curl({app.url("/server-releases/windows-amd64/" + kVersion + "/" + kSetup)});
  EXPECT_EQ(statusOf(setup.headers), 200);
  EXPECT_EQ(headerOf(setup.headers, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(setup.body, "setup-program");

  tree.put("linux-amd64/" + kVersion + "/lumbra-server-linux-amd64-" + kVersion + ".tar.gz", "gz");
  auto tar = curl({app.url("/server-releases/linux-amd64/" + kVersion + "/lumbra-server-linux-amd64-" + kVersion +
                           ".tar.gz")});
  EXPECT_EQ(headerOf(tar.headers, "Content-Type"), "application/gzip");

  // Names outside the rule, bad versions and missing files: the plain 404.
  tree.put("windows-amd64/" + kVersion + "/NOTES.txt", "note");
  tree.put("windows-amd64/latest.json", "{}");
  // A folder carries a correct archive name here, so the path exists but is no file to serve.
  std::filesystem::create_directories(tree.path("linux-arm64/" + kVersion + "/" + kTar));
  // In turn: an unlisted name, a version of three parts, a Windows setup name under Linux, a
  // well-formed version with no files, the folder made above, and an escaped "../" that leads to
  // the existing latest.json.
  for (const std::string& path : std::vector<std::string>{
           "/server-releases/windows-amd64/" + kVersion + "/NOTES.txt",
        "/server-releases/windows-amd64/2026.10.23/lumbra-server-windows-amd64-2026.10.23.zip",
        "/server-releases/linux-amd64/" + kVersion + "/" + kSetup,
        "/server-releases/windows-amd64/2026.10.24.1/lumbra-server-windows-amd64-2026.10.24.1.zip",
        "/server-releases/linux-arm64/" + kVersion + "/" + kTar,
        "/server-releases/windows-amd64/" + kVersion + "/%2e%2e%2flatest.json"}) {
    auto r = curl({app.url(path)});
    EXPECT_EQ(statusOf(r.headers), 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST(DesktopRelease, FixedRecordOnTheRequestsPublicURL) {
  TestApp app(releaseEnv());
  auto r = test::httpGet(app.url("/api/client/releases/latest"), {{"Host", "lan.example.test:8080"}});
  ASSERT_EQ(r.status, 200);
  const std::string root = "http://lan.example.test:8080/client-releases/go/";
  // The answer is compared as text, trailing newline included. No release files are written, so
  // the record does not depend on the tree.
  json::Value want = {
      {"mac",
       {{"amd64Url", root + "darwin-amd64/1.0.22/Lumbra-1.0.22-macOS-x64.zip"},
        {"arm64Url", root + "darwin-arm64/1.0.22/Lumbra-1.0.22-macOS-arm64.zip"}}},
      {"setupUrl", root + "windows-amd64/1.0.22/Lumbra-Desktop-1.0.22-windows-x64-setup.exe"},
      {"version", "1.0.22"}};
  EXPECT_EQ(r.body, json::dump(want) + "\n");
  // Unlike the server feed, which answers HEAD with 200, this route accepts GET alone.
  auto head = test::http({.method = "HEAD", .url = app.url("/api/client/releases/latest")});
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("Allow"), "GET");
}

}  // namespace
}  // namespace lumbra
