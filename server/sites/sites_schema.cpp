// The static sites' tables, as the first schema migration
// (server/schema.cpp) creates them; site_files refers to files.
#include "server/sites/sites_schema.h"

#include "server/sites/sites.h"

namespace lumbra {

namespace {

// site_manifest and site_files share the key (site_id, relative_path), so a path occurs at most
// once per site in each. The primary key leads with site_id and cannot serve a search by file_id,
// hence the index: without it, the foreign-key check on deleting a files row would scan
// site_files.
constexpr char sitesTables[] = R"sql(
CREATE TABLE IF NOT EXISTS sites (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  name TEXT NOT NULL,
  entry_path TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'preparing',
  file_count INTEGER NOT NULL,
  total_size INTEGER NOT NULL,
  api_key_id TEXT,
  created_at TEXT NOT NULL,
  completed_at TEXT,
  expires_at TEXT
);
CREATE TABLE IF NOT EXISTS site_manifest (
  site_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  PRIMARY KEY (site_id, relative_path),
  FOREIGN KEY (site_id) REFERENCES sites(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS site_files (
  site_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  file_id TEXT NOT NULL,
  PRIMARY KEY (site_id, relative_path),
  FOREIGN KEY (site_id) REFERENCES sites(id) ON DELETE CASCADE,
  FOREIGN KEY (file_id) REFERENCES files(id)
);
CREATE INDEX IF NOT EXISTS idx_site_files_file_id ON site_files(file_id);
)sql";

}  // namespace

// IF NOT EXISTS makes a second run harmless, but it also leaves an existing table's columns as
// they are.
Result<void> createSitesSchema(sql::Executor& db) { return db.execScript(sitesTables); }

}  // namespace lumbra
