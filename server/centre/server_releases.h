// The server release feed: the builds of this server that an operator
// publishes under <data>/server-releases/<platform>/ so that other
// installations upgrade from this one.
//
// No program writes that tree; the operator copies a version's files into
// its version folder first and then replaces the platform's latest.json.
// Every request reads latest.json and the files' status afresh, so the
// handlers (Releases) keep no state but the configuration and may run on
// any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/json/json.h"
#include "server/base/config.h"
#include "server/base/routes.h"

namespace lumbra {

// The record of latest.json and of the feed's answer.
struct ServerRelease {
  int64_t SchemaVersion = 0;
  std::string Version;
  std::string Platform;
  std::string FileName;
  std::string Sha256;
  int64_t Size = 0;
  std::string PublishedAt;
  std::string DownloadURL;
  std::string SetupFileName;
  std::string SetupSha256;
  int64_t SetupSize = 0;
  std::string SetupURL;
};

void describe(json::Fields& f, ServerRelease& r);

// The answer's JSON: members in field order, the setup members and the
// download URL left out when empty (zero).
json::Ordered serverReleaseJSON(const ServerRelease& r);

inline constexpr int64_t maxServerReleaseSize = 104857600;

// "windows-amd64", "linux-amd64" or "linux-arm64".
bool validReleasePlatform(std::string_view platform);
// Four dot-separated numbers, the first of four digits ("2026.10.23.1").
bool validReleaseVersion(std::string_view version);
// 64 lower-case hex digits.
bool validReleaseDigest(std::string_view digest);
// The release archive's file name of a platform and version.
std::string releaseArchiveName(std::string_view platform, std::string_view version);
// The setup program's file name of a Windows version.
std::string releaseSetupName(std::string_view version);

// The release feeds: this server's own builds, and the desktop client's
// fixed record (server/centre/desktop_releases.cpp).
class Releases {
 public:
  // cfg outlives the Releases.
  explicit Releases(const Config& cfg) : cfg_(cfg) {}
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;

  // GET /api/server/releases/latest, GET /api/client/releases/latest and
  // GET /server-releases/{platform}/{version}/{filename}.
  void routes(Routes& routes);

 private:
  // GET and HEAD /api/server/releases/latest: the operator's latest.json of
  // a platform, checked against the files on disk, its URLs on the public
  // URL.
  void latestServerRelease(http::ResponseWriter& w, http::Request& r);
  // GET /server-releases/{platform}/{version}/{filename}: a release file,
  // with ranges and conditions, cacheable for a year.
  void downloadServerRelease(http::ResponseWriter& w, http::Request& r);
  // GET /api/client/releases/latest: the desktop client's fixed release
  // record.
  void latestDesktopRelease(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
};

}  // namespace lumbra
