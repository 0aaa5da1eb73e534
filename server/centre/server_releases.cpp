/*
 * Answers which server build is the newest for a platform and serves its files for download.
 * latestServerRelease reads the platform's latest.json, checks its fields and the sizes of the
 * files it names, and fills in the links; downloadServerRelease answers those links from the same
 * folders. Both rely on the same platform and version checks and on releaseArchiveName and
 * releaseSetupName, so a link that the feed hands out is one that the download accepts. Nothing is
 * cached between requests.
 */
#include "server/centre/server_releases.h"

#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/http/serve_content.h"
#include "server/base/fsutil.h"
#include "server/base/jsonapi.h"
#include "server/base/public_url.h"

namespace lumbra {

// Used to read latest.json. The two URL members may stand in that file, but latestServerRelease
// overwrites or clears them before answering.
void describe(json::Fields& f, ServerRelease& r) {
  f("schemaVersion", r.SchemaVersion);
  f("version", r.Version);
  f("platform", r.Platform);
  f("fileName", r.FileName);
  f("sha256", r.Sha256);
  f("size", r.Size);
  f("publishedAt", r.PublishedAt);
  f("downloadUrl", r.DownloadURL);
  f("setupFileName", r.SetupFileName);
  f("setupSha256", r.SetupSha256);
  f("setupSize", r.SetupSize);
  f("setupUrl", r.SetupURL);
}

json::Ordered serverReleaseJSON(const ServerRelease& r) {
  json::Ordered o = json::Ordered::object();
  o["schemaVersion"] = r.SchemaVersion;
  o["version"] = r.Version;
  o["platform"] = r.Platform;
  o["fileName"] = r.FileName;
  o["sha256"] = r.Sha256;
  o["size"] = r.Size;
  o["publishedAt"] = r.PublishedAt;
  if (!r.DownloadURL.empty()) o["downloadUrl"] = r.DownloadURL;
  if (!r.SetupFileName.empty()) o["setupFileName"] = r.SetupFileName;
  if (!r.SetupSha256.empty()) o["setupSha256"] = r.SetupSha256;
  if (r.SetupSize != 0) o["setupSize"] = r.SetupSize;
  if (!r.SetupURL.empty()) o["setupUrl"] = r.SetupURL;
  return o;
}

bool validReleasePlatform(std::string_view p) {
  return p == "windows-amd64" || p == "linux-amd64" || p == "linux-arm64";
}

bool validReleaseVersion(std::string_view v) {
  // The pattern admits digits and dots only, which lets handlers use a version as a folder name:
  // "2026.10.23.1" matches, while "2026.10.23" and anything with a slash do not.
  static const RE2 pattern(R"(^[0-9]{4}\.[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{1,6}$)");
  return RE2::FullMatch(v, pattern);
}

bool validReleaseDigest(std::string_view d) {
  static const RE2 pattern("^[a-f0-9]{64}$");
  return RE2::FullMatch(d, pattern);
}

// The arguments are not checked here; callers validate them first. For example, "linux-arm64" and
// "2026.10.23.1" give "lumbra-server-linux-arm64-2026.10.23.1.tar.gz".
std::string releaseArchiveName(std::string_view platform, std::string_view version) {
  if (platform == "windows-amd64") return "lumbra-server-windows-amd64-" + std::string(version) + ".zip";
  return "lumbra-server-" + std::string(platform) + "-" + std::string(version) + ".tar.gz";
}

std::string releaseSetupName(std::string_view version) {
  return "Lumbra-Server-" + std::string(version) + "-windows-x64-setup.exe";
}

namespace {

// Zero is out of range, so a manifest that leaves its size out is refused, since the field then
// keeps its default of 0.
bool inSizeRange(int64_t n) { return n >= 1 && n <= maxServerReleaseSize; }

// Whether path is a regular file of exactly size bytes.
bool regularFileOfSize(const std::filesystem::path& path, int64_t size) {
  // The error_code overloads keep a missing file from throwing; it is simply reported as false.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto n = std::filesystem::file_size(path, ec);
  return !ec && static_cast<int64_t>(n) == size;
}

std::filesystem::path releaseRoot(const Config& cfg) {
  return std::filesystem::path(cfg.DataDir) / "server-releases";
}

void notFoundPlain(http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  (void)w.write("404 page not found\n");
}

}  // namespace

void Releases::latestServerRelease(http::ResponseWriter& w, http::Request& r) {
  // Set before the first check so that the error answers carry it too; a stored "not published
  // yet" could otherwise hide a new release.
  w.header().set("Cache-Control", "no-store");
  std::string platform = r.queryValue("platform");
  if (platform.empty()) platform = "windows-amd64";
  if (!validReleasePlatform(platform)) {
    errorJSON(w, 400, "Unsupported server platform");
    return;
  }
  const std::filesystem::path dir = releaseRoot(cfg_) / platform;
  auto text = readFileAll((dir / "latest.json").string());
  if (!text) {
    // A missing manifest is the normal state before the first release and gives a 404. Any other
    // read failure is a 503 with its cause passed along.
    if (is(text.error(), errNotExist)) {
      errorJSON(w, 404, "No server release is published yet");
    } else {
      errorJSON(w, 503, "The server release manifest is invalid", text.error());
    }
    return;
  }
  ServerRelease rel;
  auto parsed = json::parseStrict(*text);
  // The order matters: parsed is tested before it is dereferenced, and rel is filled by decode
  // before its fields are compared. The platform inside the file must match the folder it was read
  // from, and the file name must be the computed one, which keeps the paths built below inside the
  // version folder.
  if (!parsed || !json::decode(*parsed, rel) || !parsed->is_object() || rel.SchemaVersion != 1 ||
      rel.Platform != platform || !validReleaseVersion(rel.Version) ||
      rel.FileName != releaseArchiveName(platform, rel.Version) || !validReleaseDigest(rel.Sha256) ||
      !inSizeRange(rel.Size)) {
    errorJSON(w, 503, "The server release manifest is invalid",
              Error("latest.json of " + platform + " holds no valid release"));
    return;
  }
  const std::filesystem::path versionDir = dir / rel.Version;
  // Compares the size only, so a request does not have to read an archive of up to 100 MiB. An
  // archive that is still being copied and is shorter than stated gives a 503 instead of a link.
  if (!regularFileOfSize(versionDir / rel.FileName, rel.Size)) {
    errorJSON(w, 503, "Server release archive is unavailable",
              Error((versionDir / rel.FileName).string() + " is missing or of another size"));
    return;
  }
  const std::string base = publicURL(cfg_, r) + "/server-releases/" + platform + "/" + rel.Version + "/";
  rel.DownloadURL = base + rel.FileName;
  // The setup program is optional, but once named it must be complete: a fault in it turns the
  // whole answer into a 503, even though the archive has passed.
  if (!rel.SetupFileName.empty()) {
    if (platform != "windows-amd64" || rel.SetupFileName != releaseSetupName(rel.Version) ||
        !validReleaseDigest(rel.SetupSha256) || !inSizeRange(rel.SetupSize)) {
      errorJSON(w, 503, "The server setup manifest is invalid",
                Error("latest.json of " + platform + " holds no valid setup program"));
      return;
    }
    if (!regularFileOfSize(versionDir / rel.SetupFileName, rel.SetupSize)) {
      errorJSON(w, 503, "Server setup is unavailable",
                Error((versionDir / rel.SetupFileName).string() + " is missing or of another size"));
      return;
    }
    rel.SetupURL = base + rel.SetupFileName;
  } else {
    // Drops a setupUrl that the manifest holds without a setup file name, so it never reaches the
    // answer.
    rel.SetupURL.clear();
  }
  jsonResponse(w, 200, serverReleaseJSON(rel));
}

void Releases::downloadServerRelease(http::ResponseWriter& w, http::Request& r) {
  const std::string platform = r.pathValue("platform");
  const std::string version = r.pathValue("version");
  const std::string filename = r.pathValue("filename");
  // Only the fixed names of the release files: nothing else under the
  // release folder (notes, latest.json, other trees) is ever served, and
  // no path value can step out of its folder.
  if (!validReleasePlatform(platform) || !validReleaseVersion(version)) return notFoundPlain(w);
  // The requested name is compared with the names computed from platform and version, so
  // latest.json or a name with ".." matches neither and ends as a 404.
  const bool archive = filename == releaseArchiveName(platform, version);
  const bool setup = platform == "windows-amd64" && filename == releaseSetupName(version);
  if (!archive && !setup) return notFoundPlain(w);

  const std::filesystem::path path = releaseRoot(cfg_) / platform / version / filename;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return notFoundPlain(w);
  // Shared because the read callback below captures it: a stream cannot be copied, and it has to
  // stay open as long as the callback exists.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return notFoundPlain(w);
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return notFoundPlain(w);
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return notFoundPlain(w);
  auto modtime = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(mtime));

  // setup is tested first, because a setup request is also a windows-amd64 request and would
  // otherwise be labelled a zip.
  w.header().set("Content-Type", setup ? "application/octet-stream"
                                 : platform == "windows-amd64" ? "application/zip"
                                                               : "application/gzip");
  w.header().set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  // Caches may keep the file for a year without asking again, so changed contents need a new
  // version and with it a new URL.
  w.header().set("Cache-Control", "public, max-age=31536000, immutable");
  http::serveContent(w, r, modtime, static_cast<int64_t>(size),
                     [file](int64_t offset, std::span<char> buf) -> Result<size_t> {
                       // A read that reached the end leaves the stream failed, and seekg would
                       // then do nothing; clearing first lets a later range be read. A short read
                       // is no error: with 100 bytes left and a buffer of 4096, the callback
                       // returns 100.
                       file->clear();
                       file->seekg(offset);
                       file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                       if (file->bad()) return fail("read release file");
                       return static_cast<size_t>(file->gcount());
                     });
}

void Releases::routes(Routes& routes) {
  routes.handle("GET /api/server/releases/latest", *this, &Releases::latestServerRelease);
  // Listed on its own: this is the one API path whose HEAD the front lets through.
  routes.handle("HEAD /api/server/releases/latest", *this, &Releases::latestServerRelease);
  routes.handle("GET /api/client/releases/latest", *this, &Releases::latestDesktopRelease);
  // This pattern has to match the base that latestServerRelease puts in front of file names, or
  // the links it hands out lead nowhere.
  routes.handle("GET /server-releases/{platform}/{version}/{filename}", *this, &Releases::downloadServerRelease);
}

}  // namespace lumbra
