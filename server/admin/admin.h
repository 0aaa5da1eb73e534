// The administration area: the console page with its sign-in and first-run
// pages, sign-out, the JSON administration API (overview, lists, deletions,
// system keys, the cleanup on request, the traffic report) and the storage
// settings.
//
// AdminConsole holds only what these use: the configuration (the sign-in
// mode, the public and data addresses), the database, the storage manager
// (whose running settings the storage API reads and replaces), the logger
// and the administrator sessions (AdminAuth). What it asks of other
// domains (an upload's task lock and the release of its storage, a site's
// address, a cleanup pass, the traffic report) App hands it as functions
// (AdminConsole::Needs). It registers its routes itself, every API route
// behind the administrator gate.
//
// Threads: any number of request threads at once. It keeps no state of
// its own; the database and the storage manager guard themselves, and the
// storage manager's update lock keeps two storage changes apart. The
// compressed console copy is made once per process and shared read-only
// afterwards.
//
// The free functions below are pure functions of their arguments, but for
// the storage file's writer.
#pragma once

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
#include "server/cleanup/cleanup.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/gate.h"
#include "server/base/routes.h"
#include "server/storage/storage.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

// Whether an Accept-Encoding value admits gzip: the first entry naming
// gzip (any case) decides, by its quality (1 when absent; a quality that
// is not a number refuses). "*" and "x-gzip" do not count.
bool acceptsAdminGzip(std::string_view acceptEncoding);

// The gzip encoding of the console page, made at the fastest level on the
// first call and kept for the life of the process.
const std::string& compressedAdminConsole();

// The page with the light style sheet after its first "</style>".
std::string withAdminLightStyle(std::string_view page);

// The provider a storage view shows: the stored one, else "local" for a
// local profile, else one named by the endpoint's domain, else "aws".
std::string storageProvider(const StorageProfileConfig& p);

// {"default", "profiles"} with one view per profile, in the given order;
// the secrets are only told as present or not.
json::Ordered storageConfigResponse(const std::string& defaultID, const std::vector<StorageProfileConfig>& profiles);

// Writes the storage profile file as a private file: JSON indented by two
// spaces, <, > and & escaped, a final newline; synced, then moved over the
// target. The first error of any step is returned.
Result<void> writeStorageConfig(const std::string& path, const std::string& defaultID,
                                const std::vector<StorageProfileConfig>& profiles);

class AdminAuth;

class AdminConsole {
 public:
  // What the console's API asks of the other domains.
  struct Needs {
    // Holds the file (Uploads::holdUpload): its exclusive "task" lock,
    // waited for until ctx ends, and its row read once under it; a failure
    // is answered with holdRefusal.
    std::function<Result<heldUpload>(const http::Context&, const std::string& id)> holdFile;
    // Frees everything an upload holds in storage; the caller holds its
    // exclusive "task" lock.
    std::function<Result<void>(const http::Context&, const fileRecord&)> releaseUpload;
    // The address a site is visited at.
    std::function<std::string(const http::Request&, const std::string& siteID, const std::string& entryPath)>
        siteURL;
    // One cleanup pass, now.
    std::function<cleanupCounts(const http::Context&)> cleanupExpired;
    // GET /api/admin/traffic: the download traffic report.
    http::Handler trafficReport;
  };

  // Everything given outlives the AdminConsole.
  AdminConsole(const Config& cfg, DB& db, StorageManager& stores, log::Logger& log, AdminAuth& auth, Needs needs)
      : cfg_(cfg), db_(db), stores_(stores), log_(log), auth_(auth), needs_(std::move(needs)) {}
  AdminConsole(const AdminConsole&) = delete;
  AdminConsole& operator=(const AdminConsole&) = delete;

  // GET /admin and /admin/, POST /admin/logout, and /api/admin/... behind
  // the administrator gate.
  void routes(Routes& routes);

 private:
  // GET /admin: 302 to /admin/.
  void adminRedirect(http::ResponseWriter& w, http::Request& r);
  // GET /admin/ and every GET below it that no route claims: the setup
  // page, the console, or a sign-in page, by the server's state.
  void adminPage(http::ResponseWriter& w, http::Request& r);
  // Writes an inline page with the light style sheet after its first
  // style element (status 200; the caller set the headers).
  void writeAdminAuth(http::ResponseWriter& w, std::string_view page);
  // POST /admin/logout: clears the session cookie, 303 to /admin/.
  void adminLogout(http::ResponseWriter& w, http::Request& r);
  void adminOverview(http::ResponseWriter& w, http::Request& r);
  void adminUsers(http::ResponseWriter& w, http::Request& r);
  void adminInstances(http::ResponseWriter& w, http::Request& r);
  void adminFiles(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/admin/files/{id}: under the file's exclusive task lock,
  // releases its storage and deletes the row (409 for a site's file).
  void adminDeleteFile(http::ResponseWriter& w, http::Request& r);
  void adminSites(http::ResponseWriter& w, http::Request& r);
  void adminDeleteSite(http::ResponseWriter& w, http::Request& r);
  void adminKeys(http::ResponseWriter& w, http::Request& r);
  void adminCreateKey(http::ResponseWriter& w, http::Request& r);
  void adminUpdateKey(http::ResponseWriter& w, http::Request& r);
  void adminDeleteKey(http::ResponseWriter& w, http::Request& r);
  void adminCleanup(http::ResponseWriter& w, http::Request& r);
  // (admin_storage.cpp) GET and PUT /api/admin/storage: the storage
  // profiles without their secrets; a whole new set checked, written to
  // the storage profile file and swapped into the running server. The
  // running settings live with the storage manager, which also serialises
  // their updates; cfg_.Storage is what the server started with.
  void adminStorage(http::ResponseWriter& w, http::Request& r);
  void adminUpdateStorage(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
  DB& db_;
  StorageManager& stores_;
  log::Logger& log_;
  AdminAuth& auth_;
  Needs needs_;
};

}  // namespace lumbra
