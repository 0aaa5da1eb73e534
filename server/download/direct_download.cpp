// Downloads redirected to a presigned storage URL.
#include <chrono>
#include <memory>
#include <string>

#include "lib/core/timeutil.h"
#include "server/base/helpers.h"
#include "server/download/downloads.h"
#include "server/download/traffic.h"
#include "server/storage/direct_url.h"
#include "server/storage/storage.h"

namespace lumbra {

// Returns false at the first condition that fails, which leaves the bytes to the caller. The
// checks run from request headers to file record to store, so a URL is signed only once the rest
// allow it. A GET with no mode header and "text/html" in Accept passes the header checks; "direct"
// passes whatever Accept says.
bool Downloads::directDownload(http::ResponseWriter& w, http::Request& r, const fileRecord& f) {
  // Browsers go to the bucket by default; other clients must ask.
  const std::string mode = r.header.get("Lumbra-Download-Mode");
  if (mode == "proxy") return false;
  if (mode != "direct" && r.header.get("Accept").find("text/html") == std::string::npos) return false;

  // Whatever must be enforced per download stays on the server.
  if (f.QueueID || hasPassword(f) || f.MaxDownloads || f.BurnAfterRead) return false;

  auto selected = stores_.Select(f.StorageProfile);
  if (!selected) return false;
  const DirectTransfers* store = (*selected)->Direct();
  if (!store) return false;

  // The URL must not outlive the file.
  std::chrono::nanoseconds validity = std::chrono::seconds(directURLSeconds);
  if (f.ExpiresAt && !f.ExpiresAt->empty()) {
    if (auto exp = timeutil::parseRFC3339(*f.ExpiresAt)) {
      const auto left = *exp - timeutil::now();
      if (left < validity) validity = left;
    }
  }
  // A file with 40 seconds left gets at most a 40 second URL; one with half a second left, or a
  // negative rest because it has expired, is refused here.
  if (validity < std::chrono::seconds(1)) return false;

  auto url = store->presignDownload(r.ctx(), validity, f);
  if (!url) {
    log_.warn("direct download unavailable", {{"id", f.ID}, {"storage", f.StorageProfile}});
    return false;
  }
  auto [origin, ok] = directStorageOrigin(*url);
  if (!ok) return false;

  http::Headers& h = w.header();
  h.set("Lumbra-Download-Mode", "direct");
  h.set("Lumbra-Storage-Origin", origin);
  h.set("Cache-Control", "private, no-store");
  h.set("Referrer-Policy", "no-referrer");
  // HEAD gets the URL in a header and still returns false, so the caller writes the status. The
  // headers set above stay on that answer.
  if (r.method == "HEAD") {
    h.set("Lumbra-Direct-URL", *url);
    recordDownloadTraffic(r.ctx(), f, "direct", requestedDownloadBytes(r, f), true, "granted-head",
                          needs_.downloadActor(r));
    return false;
  }
  recordDownloadTraffic(r.ctx(), f, "direct", requestedDownloadBytes(r, f), true, "granted", needs_.downloadActor(r));
  h.set("Location", *url);
  w.writeHeader(307);
  return true;
}

}  // namespace lumbra
