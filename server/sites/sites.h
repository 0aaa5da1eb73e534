// Static sites: a folder published as a small web site through the
// ordinary upload road, and served read-only below /sites/{site}/ (and on
// a host name of its own under the site domain).
//
// Publishing runs in two steps. POST /api/site/prepare declares the
// manifest (every relative path with its size and type), checks it
// against the site limits and stores the site as "preparing" with its
// manifest, answering a one-time site token; the client then uploads each
// file as an ordinary file and POST /api/site/complete binds every
// manifest path to one finished file of the same owner, making the site
// "active". An anonymous site has no owner to compare: each of its files
// comes with the upload token of its upload, which only the one who
// uploaded it holds. Both writes are single transactions: a failed prepare leaves
// no site, a failed completion no binding. A file bound to a site cannot
// be deleted (the foreign key of site_files), so the cleanup and the
// administrator's deletion leave it alone until the site is gone.
//
// The handlers are members of Sites (sites.cpp); the directory page of a
// folder without an entry file is site_directory.cpp, the thumbnails of
// files and of a site's pictures site_thumbnail.cpp. Sites holds the
// configuration, the database, the storage manager, the logger and the
// thumbnail slots; what it needs of the other domains (the
// caller's key, the sharing policy's expiry, the site size limit, the
// file gate and the serving of a stored file, the share events, the
// waiting page and the site receipt) App hands it as functions
// (Sites::Needs).
//
// Threads: any number of request threads; nothing is kept between
// requests but the thumbnail work (ThumbnailWork, site_thumbnail.h), which
// bounds the thumbnails made at once and the requests waiting for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/sql/sqlite.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/gate.h"
#include "server/base/jsonapi.h"
#include "server/base/refusal.h"
#include "server/base/routes.h"
#include "server/sites/site_thumbnail.h"

namespace lumbra {

class StorageManager;

// ---- request bodies (keys matched to the field names in any case) ----

struct siteManifestInput {
  std::string Path;
  int64_t Size = 0;
  std::string ContentType;
};

struct sitePrepareInput {
  std::string SiteName;
  std::string EntryPath;
  std::string ExpiresAt;
  std::vector<siteManifestInput> Files;
};

struct siteFileInput {
  std::string RelativePath;
  std::string FileID;
  // The Upload-Token of the file's upload: the publisher's proof that it
  // uploaded an anonymous file, which an anonymous site needs.
  std::string UploadToken;
};

struct siteCompleteInput {
  std::string SiteID;
  std::string SiteToken;
  std::vector<siteFileInput> Files;
};

void describe(json::Fields& f, siteManifestInput& m);
void describe(json::Fields& f, sitePrepareInput& p);
void describe(json::Fields& f, siteFileInput& s);
void describe(json::Fields& f, siteCompleteInput& c);

// ---- the path rule and the links of a site ----

// (path, ok): the relative path of a site file. Trims white space, turns
// "\" into "/", drops one leading "/" and cleans the path lexically ("//"
// collapsed, "." and ".." resolved, a final "/" dropped). Refused: an empty
// result, ".", "..", anything that climbs out ("../" at its start) and
// any NUL.
std::pair<std::string, bool> normalizeSitePath(std::string_view path);

// A site's host name, root URL and entry URL (Sites::siteLinks).
struct siteLinkSet {
  std::string Hostname;
  std::string SiteURL;
  std::string EntryURL;
};

// "st_" + 10 characters becomes "st-" + 10 characters: the host label of
// a site (called subdomain in the answers).
std::string siteLabel(std::string_view siteID);

// ---- serving ----

// The Content-Security-Policy of a site's files. A site is anyone's pages
// on this server's own host (or a sibling host under the site domain), so
// it runs in a sandbox with an opaque origin: its own scripts, forms,
// links that open a new window (which then leaves the sandbox, so that the
// sites it links to work as usual), dialogs and downloads keep working,
// but it never shares an origin with the server or with another site:
// no cookie, storage or API call of the administrator is within reach.
inline constexpr std::string_view siteContentPolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-modals allow-downloads";

// ---- the site row ----

// The states of a site are siteStatus (server/base/db.h).

struct siteRecord {
  std::string ID;
  std::string TokenHash;  // hashString of the site token
  std::string Name;
  std::string EntryPath;
  std::string Status;  // one of siteStatus
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  std::optional<std::string> APIKeyID;
  std::string CreatedAt;
  std::optional<std::string> CompletedAt;
  std::optional<std::string> ExpiresAt;
};

// The sites row with that id; nothing when there is none.
Result<std::optional<siteRecord>> readSite(sql::Executor& db, std::string_view id);

// Whether the site is active, unexpired and binds the file: what a route
// that serves one file of a published site (a thumbnail) checks first.
// Any database error is returned.
Result<bool> siteServesFile(sql::Executor& db, std::string_view siteID, std::string_view fileID);

// ---- the handlers ----

class Sites {
 public:
  // What the handlers ask of the other domains. A gate answers its
  // own refusal and then gives false.
  struct Needs {
    // (API key id, ok): "" and ok for an anonymous caller.
    // An active key is marked used (Accounts::useKey): a lookup that writes.
    std::function<KeyUse(http::Request&)> useKey;
    // The requested expiry checked against the link lifetime policy: its
    // refusal (a 400, or the 503 of a policy that cannot be read).
    std::function<Checked<std::string>(const std::string& keyID, const std::string& requested)> sharingExpiry;
    // The largest site of a sender ("" = anonymous).
    std::function<int64_t(const std::string& keyID)> siteTotalLimit;
    // The upload session's deadline of a file.
    std::function<std::chrono::sys_time<std::chrono::nanoseconds>(const fileRecord&)> uploadDeadline;
    // The download gate of a stored file.
    GateFn<bool(http::ResponseWriter&, http::Request&, const fileRecord&)> authorizeFile;
    // The file's bytes inline, uncounted (the headers set before stay).
    std::function<void(http::ResponseWriter&, http::Request&, const fileRecord&)> serveBlob;
    // The share event "ready" of a file or site.
    std::function<void(const http::Context&, const std::string& id)> notifyShareReady;
    // The page shown while an upload is still running.
    std::function<void(http::ResponseWriter&, http::Request&, const std::string& name, int64_t bytes,
                       int64_t count)>
        pendingSharePage;
    // (token, ok): the receipt of an active, unexpired site; the failure
    // of its read.
    std::function<Result<std::pair<std::string, bool>>(const http::Context&, const std::string& siteID)> siteReceipt;
    // Stores a client's thumbnail of `bytes` for the published file id
    // (Uploads::storeClientThumbnail): write() runs under the file's lock
    // once the bytes are held; refused when the file is gone, the disk
    // reaches its reserve or an anonymous sender's budget is used up.
    std::function<Refusable<void>(const http::Context&, const std::string& id, int64_t bytes,
                                  const std::function<Result<void>()>& write)>
        storeClientThumbnail;
  };

  // Everything given outlives the Sites.
  Sites(const Config& cfg, DB& db, StorageManager& stores, log::Logger& log, Needs needs)
      : cfg_(cfg), db_(db), stores_(stores), log_(log), needs_(std::move(needs)) {}
  Sites(const Sites&) = delete;
  Sites& operator=(const Sites&) = delete;

  // Publishing, serving, the manifest and the thumbnails of files and sites.
  void routes(Routes& routes);

  // The site's host name, root URL and entry URL.
  siteLinkSet siteLinks(const http::Request& r, const std::string& siteID, const std::string& entryPath) const;
  // Whether the request came in on a site's own host name (and was
  // rewritten to its /sites/ path by the front).
  bool onSiteHost(const http::Request& r) const;
  // Bounds the pictures decoded at once in the process (thumbnails made,
  // clients' thumbnails checked); a caller holding both makes every such
  // decode wait.
  std::counting_semaphore<2>& thumbnailSlots() { return thumbnailWork_.slots(); }
  // The stored pictures decoded for a thumbnail since the start.
  uint64_t thumbnailDecodes() const { return thumbnailDecodes_.load(); }

 private:
  // POST /api/site/prepare: checks a folder's manifest against the site
  // limits and stores the site as "preparing".
  void prepareSite(http::ResponseWriter& w, http::Request& r);
  // POST /api/site/complete: binds every manifest path to a finished file
  // of the site's owner and activates the site (or replays an active one).
  void completeSite(http::ResponseWriter& w, http::Request& r);
  // GET /api/sites/{site}/manifest: the bound files with their checksums
  // and download links, and a receipt token.
  void siteManifest(http::ResponseWriter& w, http::Request& r);
  // GET /sites/{site}/{path...} (and a site's own host name): the entry
  // file, a bound file, a folder's directory page or the waiting page.
  void serveSite(http::ResponseWriter& w, http::Request& r);
  // One bound file through the file gate, uncounted, cacheable for 5 minutes.
  void serveSiteFile(http::ResponseWriter& w, http::Request& r, const std::string& fileID);
  // (server/sites/site_directory.h) The directory page of the site's finished
  // files under folder ("" for the whole site), or its plain 404 or 500.
  void renderSiteDirectory(http::ResponseWriter& w, http::Request& r, const std::string& siteID,
                           const std::string& folder);

  // (server/sites/site_thumbnail.h) GET /api/files/{id}/thumbnail and PUT
  // /api/upload/thumbnail/{id} (a thumbnail made by the uploading client).
  void fileThumbnail(http::ResponseWriter& w, http::Request& r);
  void putFileThumbnail(http::ResponseWriter& w, http::Request& r);
  // GET /api/sites/{site}/thumbnails/{id}: the thumbnail of a file that an
  // active, unexpired site binds; 404 for anything else.
  void siteThumbnail(http::ResponseWriter& w, http::Request& r);
  // The thumbnail of a published file, from the cache or made now through
  // thumbnailWork_ (or taken from a request making it already); writes a
  // complete answer, a retryable 503 when every wait for a decode is
  // taken, or none when the request ends while it waits.
  void serveFileThumbnail(http::ResponseWriter& w, http::Request& r, const std::string& id);

  const Config& cfg_;
  DB& db_;
  StorageManager& stores_;
  log::Logger& log_;
  Needs needs_;
  ThumbnailWork thumbnailWork_;
  std::atomic<uint64_t> thumbnailDecodes_{0};
};

}  // namespace lumbra
