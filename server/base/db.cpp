#include "server/base/db.h"

#include <iterator>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "server/platform/private_file.h"

namespace lumbra {

namespace {

// The first tables, as the earliest files had them. Later columns of
// files and upload_parts are added after them, so the same text serves
// new and old files alike.
constexpr char baseSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  key_prefix TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  last_used_at TEXT
);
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
CREATE TABLE IF NOT EXISTS admin_login_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  sent_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_admin_login_codes_expires_at ON admin_login_codes(expires_at);
)sql";

// Columns added after the first release, in the order they were added.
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
};

constexpr char downloadGateSchema[] = R"sql(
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
)sql";

constexpr char liveUploadsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS live_uploads (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  checksum TEXT NOT NULL,
  part_size INTEGER NOT NULL,
  failure TEXT NOT NULL DEFAULT '',
  released INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr AddedColumn liveUploadsDeferred = {"live_uploads", "deferred", "INTEGER NOT NULL DEFAULT 0"};

constexpr char chatModelUsageSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS chat_model_usage (
  owner_id TEXT PRIMARY KEY,
  window_start INTEGER NOT NULL,
  count INTEGER NOT NULL
);
)sql";

constexpr char adminBootstrapSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS admin_bootstrap (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  email TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

constexpr char accountsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS account_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS account_sessions (
  token_hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_account_sessions_expiry ON account_sessions(expires_at);
CREATE TABLE IF NOT EXISTS account_api_keys (
  key_id TEXT PRIMARY KEY REFERENCES api_keys(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts(id)
);
CREATE INDEX IF NOT EXISTS idx_account_keys_owner ON account_api_keys(account_id);
CREATE TABLE IF NOT EXISTS account_mail_limits (
  identity TEXT PRIMARY KEY,
  window_start INTEGER NOT NULL,
  count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS account_login_activity (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id),
  last_login_at TEXT NOT NULL
);
)sql";

constexpr char queuesSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS queues (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  retention INTEGER NOT NULL,
  lease_seconds INTEGER NOT NULL,
  max_bytes INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  UNIQUE (owner_id, name)
);
CREATE TABLE IF NOT EXISTS queue_keys (
  id TEXT PRIMARY KEY,
  queue_id TEXT NOT NULL REFERENCES queues(id),
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  key_prefix TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS queue_jobs (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  queue_id TEXT NOT NULL REFERENCES queues(id),
  state TEXT NOT NULL DEFAULT 'ready',
  lease_owner TEXT,
  receipt_hash TEXT,
  lease_until INTEGER,
  acked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_queue_jobs ON queue_jobs(queue_id, state, lease_until);
CREATE TABLE IF NOT EXISTS queue_acks (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  consumer_id TEXT NOT NULL,
  acked_at TEXT NOT NULL,
  PRIMARY KEY (file_id, consumer_id)
);
CREATE TABLE IF NOT EXISTS queue_reservations (
  file_id TEXT PRIMARY KEY,
  queue_id TEXT NOT NULL REFERENCES queues(id),
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_queue_reservations ON queue_reservations(queue_id);
CREATE INDEX IF NOT EXISTS idx_files_queue ON files(queue_id, created_at, id);
CREATE TRIGGER IF NOT EXISTS queue_release_quota AFTER DELETE ON files
BEGIN
  DELETE FROM queue_reservations WHERE file_id = OLD.id;
END;
)sql";

// A claim takes the oldest claimable job of a queue. Walking the queue's
// files in age order would step over every acknowledged file first (they
// stay until their retention ends), so each job carries its file's
// creation time, kept by the database itself, and the claim walks an index
// of ready jobs in that order.
constexpr AddedColumn jobsOrderColumn = {"queue_jobs", "file_created_at", "TEXT"};
constexpr char jobsOrderSchema[] = R"sql(
CREATE TRIGGER IF NOT EXISTS queue_jobs_order_insert AFTER INSERT ON queue_jobs
BEGIN
  UPDATE queue_jobs SET file_created_at = (SELECT created_at FROM files WHERE id = NEW.file_id)
  WHERE file_id = NEW.file_id;
END;
CREATE TRIGGER IF NOT EXISTS queue_jobs_order_follow AFTER UPDATE OF created_at ON files
BEGIN
  UPDATE queue_jobs SET file_created_at = NEW.created_at WHERE file_id = NEW.id;
END;
UPDATE queue_jobs SET file_created_at = (SELECT created_at FROM files WHERE id = queue_jobs.file_id)
WHERE file_created_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_queue_jobs_order ON queue_jobs(queue_id, state, file_created_at, file_id);
)sql";

constexpr char notificationsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS command_notifications (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  next_at INTEGER NOT NULL,
  lease_until INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_notifications_due ON command_notifications(state, next_at);
CREATE INDEX IF NOT EXISTS idx_notifications_owner ON command_notifications(owner_id, created_at);
)sql";

constexpr char mailRelaySchema[] = R"sql(
CREATE TABLE IF NOT EXISTS mail_relay_requests (
  owner_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  lease_until INTEGER NOT NULL,
  PRIMARY KEY (owner_id, request_id)
);
)sql";

constexpr char instancesSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS registered_instances (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  base_url TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_instances_owner ON registered_instances(account_id);
)sql";

constexpr AddedColumn instancesLastUsed = {"registered_instances", "last_used_at", "TEXT"};

constexpr char multipartVerificationSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS multipart_verification (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  etag TEXT NOT NULL,
  expected_checksum TEXT NOT NULL DEFAULT '',
  verified_offset INTEGER NOT NULL DEFAULT 0,
  hash_state BLOB NOT NULL
);
)sql";

constexpr char idempotencySchema[] = R"sql(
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

constexpr char trafficSchema[] = R"sql(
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

// Sharing and usage. An upload is booked once, under the account that owns
// the key when there is one, else under the key itself; the triggers book
// new uploads and the back-fill books those finished before the triggers
// existed.
constexpr char sharingSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS sharing_policy (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  anonymous_hours INTEGER NOT NULL,
  registered_hours INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS share_subscriptions (
  resource_id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  email TEXT NOT NULL,
  on_upload INTEGER NOT NULL,
  on_download INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS share_events (
  resource_id TEXT NOT NULL,
  event TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (resource_id, event)
);
CREATE TABLE IF NOT EXISTS account_usage_events (
  id TEXT PRIMARY KEY,
  identity TEXT NOT NULL,
  kind TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  estimated INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_identity ON account_usage_events(identity, kind);
CREATE TRIGGER IF NOT EXISTS usage_uploaded_insert AFTER INSERT ON files
WHEN NEW.status = 'done' AND NEW.api_key_id IS NOT NULL
BEGIN
  INSERT INTO account_usage_events (id, identity, kind, bytes, estimated, created_at)
  SELECT 'upload:' || NEW.id,
         COALESCE((SELECT 'account:' || account_id FROM account_api_keys WHERE key_id = NEW.api_key_id),
                  'key:' || NEW.api_key_id),
         'upload', NEW.size, 0, NEW.created_at
  WHERE NOT EXISTS (SELECT 1 FROM account_usage_events WHERE id = 'upload:' || NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS usage_uploaded_update AFTER UPDATE OF status ON files
WHEN NEW.status = 'done' AND OLD.status IS NOT 'done' AND NEW.api_key_id IS NOT NULL
BEGIN
  INSERT INTO account_usage_events (id, identity, kind, bytes, estimated, created_at)
  SELECT 'upload:' || NEW.id,
         COALESCE((SELECT 'account:' || account_id FROM account_api_keys WHERE key_id = NEW.api_key_id),
                  'key:' || NEW.api_key_id),
         'upload', NEW.size, 0, COALESCE(NEW.completed_at, NEW.created_at)
  WHERE NOT EXISTS (SELECT 1 FROM account_usage_events WHERE id = 'upload:' || NEW.id);
END;
INSERT INTO account_usage_events (id, identity, kind, bytes, estimated, created_at)
SELECT 'upload:' || f.id,
       COALESCE((SELECT 'account:' || k.account_id FROM account_api_keys k WHERE k.key_id = f.api_key_id),
                'key:' || f.api_key_id),
       'upload', f.size, 0, COALESCE(f.completed_at, f.created_at)
FROM files f
WHERE f.status = 'done' AND f.api_key_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM account_usage_events e WHERE e.id = 'upload:' || f.id);
)sql";

}  // namespace

// The first versioned schema: the base tables, the later columns and the
// later tables, each step creating only what is missing, so that the same
// steps bring any earlier layout, an empty file among them, to it.
Result<void> migrateStorageSchema(sql::Executor& db) {
  if (auto r = db.execScript(baseSchema); !r) return r;
  for (const AddedColumn& c : addedColumns) {
    if (auto r = addColumnIfMissing(db, c); !r) return r;
  }
  // A step is a script or, where sql is null, a column.
  struct Step {
    const char* sql;
    const AddedColumn* column;
  };
  static constexpr Step steps[] = {
      {downloadGateSchema, nullptr},
      {liveUploadsSchema, nullptr},
      {nullptr, &liveUploadsDeferred},
      {chatModelUsageSchema, nullptr},
      {adminBootstrapSchema, nullptr},
      {accountsSchema, nullptr},
      {queuesSchema, nullptr},
      {nullptr, &jobsOrderColumn},
      {jobsOrderSchema, nullptr},
      {notificationsSchema, nullptr},
      {mailRelaySchema, nullptr},
      {instancesSchema, nullptr},
      {nullptr, &instancesLastUsed},
      {multipartVerificationSchema, nullptr},
      {idempotencySchema, nullptr},
      {trafficSchema, nullptr},
      {sharingSchema, nullptr},
  };
  for (const Step& s : steps) {
    auto r = s.sql ? db.execScript(s.sql) : addColumnIfMissing(db, *s.column);
    if (!r) return r;
  }
  return ok();
}

Result<void> addColumnIfMissing(sql::Executor& db, const AddedColumn& c) {
  auto found = db.queryRow("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", c.table, c.column);
  if (!found) return fail(found.error());
  if (*found) return ok();
  // Names cannot be bound; these are the code's own constants.
  return db.execScript(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition);
}

namespace {

// The migrations, numbered from 1 without gaps. A released migration is
// never edited, since a database that has its number never runs it again:
// a change of the schema is a new migration at the end (and schemaVersion
// moves with it).
struct Migration {
  int64_t version;
  Result<void> (*apply)(sql::Executor&);
};

constexpr Migration migrations[] = {
    {1, migrateStorageSchema},
};
static_assert(static_cast<int64_t>(std::size(migrations)) == schemaVersion &&
              migrations[std::size(migrations) - 1].version == schemaVersion);

// The file's version; a version this build does not know is refused, as
// what a newer build migrated may hold what this one cannot keep right.
Result<int64_t> knownVersion(sql::Executor& db) {
  auto row = db.queryRow("PRAGMA user_version");
  if (!row) return fail(row.error());
  int64_t v = *row ? (*row)->int64(0) : 0;
  if (v > schemaVersion) {
    return fail("database schema version " + std::to_string(v) + " is newer than this build knows (" +
                std::to_string(schemaVersion) + "): the file was written by a newer lumbra-server; start that one");
  }
  return v;
}

// Each migration commits together with its version, so a crash part-way
// leaves the file at the version before it and the next start runs the
// migration again from its beginning. The version is read again under the
// write lock: another process that opened the file at the same time may
// have migrated it meanwhile.
Result<void> migrate(DB& db, int64_t from) {
  for (const Migration& m : migrations) {
    if (m.version <= from) continue;
    auto r = db.transaction([&](sql::Tx& tx) -> Result<void> {
      auto now = knownVersion(tx);
      if (!now) return fail(now.error());
      if (*now >= m.version) return ok();
      if (auto a = m.apply(tx); !a) {
        return fail("schema migration " + std::to_string(m.version) + ": " + a.error().message());
      }
      return tx.execScript("PRAGMA user_version = " + std::to_string(m.version));
    });
    if (!r) return r;
  }
  return ok();
}

// The database and the write-ahead log and index beside it hold account
// addresses, file names and secret hashes: only the running user may read
// them, on a new install and on one whose files were made readable to
// others. Files that are not there are not made.
bool namesAFile(const std::string& path) { return !path.empty() && path != ":memory:"; }

Result<void> protectDatabaseFiles(const std::string& path) {
  if (!namesAFile(path)) return ok();
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    os::FileInfo st;
    if (os::stat(file, st) != 0) continue;
    if (auto r = platform::protectPrivateFile(file); !r) return r;
  }
  return ok();
}

}  // namespace

Result<std::shared_ptr<DB>> openDB(const std::string& path) {
  // A new database starts as an empty private file. SQLite makes the log
  // and the index with the mode of the database file on POSIX systems, so
  // they are private from their first byte as well. When the file cannot
  // be made here, opening it says why.
  if (namesAFile(path)) {
    if (int fd = os::open(path, os::readWrite | os::create, 0600); fd >= 0) os::close(fd);
  }
  if (auto r = protectDatabaseFiles(path); !r) return fail(r.error());
  // One connection for the whole process: every statement is serialised
  // on it, and a lock held by another process is waited for up to 5 s.
  auto db = DB::open(path, sql::Options{.busyTimeoutMs = 5000, .foreignKeys = true});
  if (!db) return fail(db.error());
  auto version = knownVersion(**db);
  if (!version) return fail(version.error());
  // A connection setting that the file keeps; it cannot change inside a
  // transaction, so it comes before the migrations.
  if (auto r = (*db)->execScript("PRAGMA journal_mode=WAL"); !r) return fail(r.error());
  if (auto r = migrate(**db, *version); !r) return fail(r.error());
  // The log and the index exist now that the connection wrote; where the
  // system gives new files the folder's access list instead of the
  // database's mode, they are protected here and stay for the life of the
  // connection.
  if (auto r = protectDatabaseFiles(path); !r) return fail(r.error());
  return std::shared_ptr<DB>(std::move(*db));
}

// ---- file record ----

namespace {

Result<void> scanText(const sql::RowReader& row, int i, std::string& out) {
  if (row.type(i) == sql::Type::Null) {
    return fail("scan files row: column " + std::to_string(i) + ": converting NULL to text is unsupported");
  }
  out = row.text(i);
  return ok();
}

void scanOptText(const sql::RowReader& row, int i, std::optional<std::string>& out) { out = row.optText(i); }

Result<void> scanInt(const sql::RowReader& row, int i, int64_t& out) {
  if (row.type(i) != sql::Type::Integer) {
    return fail("scan files row: column " + std::to_string(i) + ": not an integer");
  }
  out = row.int64(i);
  return ok();
}

Result<void> scanOptInt(const sql::RowReader& row, int i, std::optional<int64_t>& out) {
  if (row.type(i) == sql::Type::Null) {
    out.reset();
    return ok();
  }
  int64_t v = 0;
  if (auto r = scanInt(row, i, v); !r) return r;
  out = v;
  return ok();
}

}  // namespace

Result<void> scanFile(const sql::RowReader& row, fileRecord& f) {
  if (row.columnCount() != fileColumnCount) {
    return fail("scan files row: expected " + std::to_string(fileColumnCount) + " columns, got " +
                std::to_string(row.columnCount()));
  }
  int64_t burn = 0;
  Result<void> r;
  // In fileColumns order.
  if (!(r = scanText(row, 0, f.ID)) || !(r = scanText(row, 1, f.Name)) || !(r = scanText(row, 2, f.ContentType)) ||
      !(r = scanInt(row, 3, f.Size)) || !(r = scanInt(row, 4, f.ExpectedSize)) ||
      !(r = scanText(row, 5, f.Status)) || !(r = scanText(row, 6, f.StoragePath)) ||
      !(r = scanText(row, 7, f.StorageProfile)))
    return r;
  scanOptText(row, 8, f.ProviderUploadID);
  scanOptText(row, 9, f.APIKeyID);
  if (!(r = scanText(row, 10, f.CreatedAt))) return r;
  scanOptText(row, 11, f.CompletedAt);
  scanOptText(row, 12, f.ExpiresAt);
  if (!(r = scanOptInt(row, 13, f.MaxDownloads)) || !(r = scanInt(row, 14, f.DownloadCount)) ||
      !(r = scanInt(row, 15, burn)))
    return r;
  f.BurnAfterRead = burn != 0;
  scanOptText(row, 16, f.BurnConsumedAt);
  scanOptText(row, 17, f.ETag);
  if (!(r = scanText(row, 18, f.UploadMode))) return r;
  scanOptText(row, 19, f.UploadExpiresAt);
  scanOptText(row, 20, f.UploadTokenHash);
  if (!(r = scanInt(row, 21, f.UploadOffset))) return r;
  scanOptText(row, 22, f.Checksum);
  scanOptText(row, 23, f.PasswordHash);
  scanOptText(row, 24, f.ClientEncryption);
  scanOptText(row, 25, f.QueueID);
  scanOptText(row, 26, f.QueueProducerID);
  return ok();
}

Result<fileRecord> getFile(const http::Context& ctx, sql::Executor& db, std::string_view id) {
  (void)ctx;
  static const std::string query = std::string("SELECT ") + fileColumns + " FROM files WHERE id = ?";
  auto rows = db.rows(query, id);
  if (!rows) return fail(rows.error());
  auto more = rows->next();
  if (!more) return fail(more.error());
  if (!*more) return fail(errNotFound);
  fileRecord f;
  if (auto r = scanFile(*rows, f); !r) return fail(r.error());
  return f;
}

bool expiredAt(std::string_view text, bool present, timeutil::Instant now) {
  if (!present || text.empty()) return false;
  auto t = timeutil::parseRFC3339(text);
  return t && *t <= now;
}

bool expired(std::string_view text, bool present) { return expiredAt(text, present, timeutil::now()); }

}  // namespace lumbra
