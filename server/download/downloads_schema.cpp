// The download side's tables, as the first schema migration
// (server/schema.cpp) creates them: the password gate's sessions and
// attempts (file_password.h), which go with their file, and the traffic
// bookings (traffic.h), which outlive it.
#include "server/download/downloads_schema.h"

#include "server/download/downloads.h"

namespace lumbra {

namespace {

constexpr char downloadsTables[] = R"sql(
CREATE TABLE IF NOT EXISTS file_download_sessions (
  token_hash TEXT PRIMARY KEY,
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_download_sessions_expiry ON file_download_sessions(expires_at);
CREATE TABLE IF NOT EXISTS file_password_attempts (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  client_hash TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  PRIMARY KEY (file_id, client_hash)
);
CREATE TABLE IF NOT EXISTS download_traffic (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id TEXT NOT NULL,
  storage_profile TEXT NOT NULL,
  mode TEXT NOT NULL,
  bytes INTEGER NOT NULL CHECK (bytes >= 0),
  estimated INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_download_traffic_created_at ON download_traffic(created_at);
CREATE INDEX IF NOT EXISTS idx_download_traffic_file ON download_traffic(file_id);
CREATE INDEX IF NOT EXISTS idx_download_traffic_storage_mode ON download_traffic(storage_profile, mode);
)sql";

}  // namespace

Result<void> createDownloadsSchema(sql::Executor& db) { return db.execScript(downloadsTables); }

}  // namespace lumbra
