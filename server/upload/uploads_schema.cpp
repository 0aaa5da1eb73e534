// The files table and the upload road's own tables, as the first schema
// migration (server/schema.cpp) creates them. Every other part that
// refers to files comes after this one.
#include "server/upload/uploads_schema.h"

#include "server/upload/uploads.h"

namespace lumbra {

namespace {

// files and upload_parts as the earliest databases had them, with the
// later columns added below, so that the same steps serve a new file and
// an old one and both end with the same CREATE text.
constexpr char uploadsTables[] = R"sql(
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  expected_size INTEGER NOT NULL,
  status TEXT NOT NULL,
  storage_path TEXT NOT NULL,
  api_key_id TEXT,
  created_at TEXT NOT NULL,
  completed_at TEXT,
  expires_at TEXT,
  max_downloads INTEGER,
  download_count INTEGER NOT NULL DEFAULT 0,
  burn_after_read INTEGER NOT NULL DEFAULT 0,
  burn_consumed_at TEXT,
  etag TEXT
);
CREATE INDEX IF NOT EXISTS idx_files_created_at ON files(created_at);
CREATE INDEX IF NOT EXISTS idx_files_status ON files(status);
CREATE TABLE IF NOT EXISTS upload_parts (
  file_id TEXT NOT NULL,
  part_number INTEGER NOT NULL,
  expected_size INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  etag TEXT,
  storage_path TEXT NOT NULL,
  completed_at TEXT,
  PRIMARY KEY (file_id, part_number),
  FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_upload_parts_file_id ON upload_parts(file_id);
CREATE TABLE IF NOT EXISTS live_uploads (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  checksum TEXT NOT NULL,
  part_size INTEGER NOT NULL,
  failure TEXT NOT NULL DEFAULT '',
  released INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS multipart_verification (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  etag TEXT NOT NULL,
  expected_checksum TEXT NOT NULL DEFAULT '',
  verified_offset INTEGER NOT NULL DEFAULT 0,
  hash_state BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS upload_idempotency (
  scope TEXT NOT NULL,
  key_hash TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  file_id TEXT NOT NULL,
  response TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (scope, key_hash)
);
)sql";

// In the order they were added: the order of the columns in the table.
constexpr AddedColumn addedColumns[] = {
    {"files", "storage_profile", "TEXT NOT NULL DEFAULT 'local'"},
    {"files", "provider_upload_id", "TEXT"},
    {"files", "upload_mode", "TEXT NOT NULL DEFAULT ''"},
    {"files", "upload_expires_at", "TEXT"},
    {"files", "upload_token_hash", "TEXT"},
    {"files", "upload_offset", "INTEGER NOT NULL DEFAULT 0"},
    {"files", "checksum", "TEXT"},
    {"files", "password_hash", "TEXT"},
    {"files", "client_encryption", "TEXT"},
    {"files", "queue_id", "TEXT"},
    {"files", "queue_producer_id", "TEXT"},
    {"upload_parts", "checksum", "TEXT"},
    {"live_uploads", "deferred", "INTEGER NOT NULL DEFAULT 0"},
};

}  // namespace

Result<void> createUploadsSchema(sql::Executor& db) {
  if (auto r = db.execScript(uploadsTables); !r) return r;
  for (const AddedColumn& c : addedColumns) {
    if (auto r = addColumnIfMissing(db, c); !r) return r;
  }
  return ok();
}

Result<void> addSourceChecksumColumn(sql::Executor& db) {
  return addColumnIfMissing(db, AddedColumn{"files", "source_checksum", "TEXT"});
}

Result<void> addAnonymousClientColumn(sql::Executor& db) {
  if (auto r = addColumnIfMissing(db, AddedColumn{"files", "anonymous_client", "TEXT"}); !r) return r;
  return db.execScript(
      "CREATE INDEX IF NOT EXISTS idx_files_anonymous_client ON files(anonymous_client) "
      "WHERE anonymous_client IS NOT NULL;");
}

}  // namespace lumbra
