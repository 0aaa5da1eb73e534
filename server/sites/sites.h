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
// The handlers are members of App (sites.cpp); the directory page of a
// folder without an entry file is site_directory.cpp. What is declared
// here needs no App. Everything may run on any number of request threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.h"
#include "lib/json/json.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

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

// A site's host name, root URL and entry URL (App::siteLinks).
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

// The states of a site (sites.status): preparing from the prepare until the
// completion binds every file, then active.
namespace siteStatus {
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view active = "active";
}  // namespace siteStatus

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

// The sites' tables (sites_schema.cpp): their part of the first schema
// migration. A file that a site holds cannot be deleted before the site
// (site_files refers to it); deleting a site deletes its rows.
Result<void> createSitesSchema(sql::Executor& db);

}  // namespace lumbra
