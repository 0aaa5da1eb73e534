/*
 * Builds the desktop client's fixed download record and answers it, with the links placed on the
 * public URL found for the request.
 */
#include "server/centre/desktop_releases.h"

#include "server/base/jsonapi.h"
#include "server/base/public_url.h"
#include "server/centre/server_releases.h"

namespace lumbra {

json::Value desktopReleaseJSON(const std::string& base) {
  const std::string v(desktopClientVersion);
  // The version is both a folder and part of each file name, so a new desktopClientVersion moves
  // all three links together.
  const std::string root = base + "/client-releases/go/";
  return {
      {"mac",
       {{"amd64Url", root + "darwin-amd64/" + v + "/Lumbra-" + v + "-macOS-x64.zip"},
        {"arm64Url", root + "darwin-arm64/" + v + "/Lumbra-" + v + "-macOS-arm64.zip"}}},
      {"setupUrl", root + "windows-amd64/" + v + "/Lumbra-Desktop-" + v + "-windows-x64-setup.exe"},
      {"version", v},
  };
}

void Releases::latestDesktopRelease(http::ResponseWriter& w, http::Request& r) {
  jsonResponse(w, 200, desktopReleaseJSON(publicURL(cfg_, r)));
}

}  // namespace lumbra
