// The files table and the upload road's own tables, as the first schema
// migration (server/schema.cpp) creates them. Every other part that
// refers to files comes after this one.
#include "server/upload/uploads_schema.h"

#include <string>
#include <string_view>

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

namespace {

// The text with every "$" replaced by the row it speaks of (NEW, OLD or a
// table alias).
std::string ofRow(std::string_view text, std::string_view row) {
  std::string out;
  for (char c : text) {
    if (c == '$') {
      out += row;
    } else {
      out += c;
    }
  }
  return out;
}

// What one files row adds to the holdings (anonymous_budget.h): nothing
// unless an anonymous sender's row still has its bytes (a session or a
// published file; a cancelled or retired one, a burnt one, whose bytes go
// when its one download ends, or a deleted row, has given them up). Its written bytes are its size and, while it is a session, its
// parts'; it holds the larger of its declared and received size, or only
// what it has written once its declaration has lapsed; an open session
// counts once.
constexpr char rowCounts[] =
    "$.anonymous_client IS NOT NULL AND $.status IN ('preparing', 'done') AND $.burn_consumed_at IS NULL";
constexpr char rowWritten[] =
    "($.size + CASE WHEN $.status = 'preparing' THEN "
    "(SELECT COALESCE(SUM(p.size), 0) FROM upload_parts p WHERE p.file_id = $.id) ELSE 0 END)";

std::string rowHoldings(std::string_view row) {
  return ofRow(std::string("SELECT CASE WHEN $.status = 'preparing' AND $.anonymous_hold_until IS NULL THEN ") +
                   rowWritten + " ELSE MAX($.expected_size, $.size) END AS held, " + rowWritten +
                   " AS written, CASE WHEN $.status = 'preparing' THEN 1 ELSE 0 END AS sessions",
               row);
}

// Adds (sign "") or takes away (sign "-") what the trigger's row holds, at
// its network and at '' (all anonymous senders).
std::string bookRow(std::string_view row, std::string_view sign) {
  const std::string s(sign);
  return "INSERT INTO anonymous_holdings (client, held, written, sessions) SELECT k.client, " + s + "v.held, " + s +
         "v.written, " + s + "v.sessions FROM (" + rowHoldings(row) + " WHERE " + ofRow(rowCounts, row) +
         ") v, (SELECT " + std::string(row) +
         ".anonymous_client AS client UNION ALL SELECT '') k WHERE true ON CONFLICT(client) DO UPDATE SET "
         "held = held + excluded.held, written = written + excluded.written, sessions = sessions + "
         "excluded.sessions;";
}

// A part's bytes that changed by `delta`, booked while its file is an
// anonymous session ($ is the part's row); they are held too once the
// session's declaration has lapsed.
std::string bookPart(std::string_view row, std::string_view delta) {
  const std::string d(delta);
  const std::string session =
      "FROM files WHERE id = $.file_id AND status = 'preparing' AND anonymous_client IS NOT NULL";
  return ofRow("UPDATE anonymous_holdings SET written = written + " + d +
                   ", held = held + CASE WHEN (SELECT anonymous_hold_until IS NULL FROM files WHERE id = $.file_id) "
                   "THEN " + d + " ELSE 0 END WHERE client IN (SELECT anonymous_client " + session +
                   " UNION ALL SELECT '' " + session + ");",
               row);
}

// The columns whose change can change what a row holds.
constexpr char heldColumns[] =
    "status, size, expected_size, anonymous_client, anonymous_hold_until, burn_consumed_at";
constexpr char heldChange[] =
    "(OLD.anonymous_client IS NOT NULL OR NEW.anonymous_client IS NOT NULL) AND (OLD.status IS NOT NEW.status "
    "OR OLD.size IS NOT NEW.size OR OLD.expected_size IS NOT NEW.expected_size "
    "OR OLD.anonymous_client IS NOT NEW.anonymous_client "
    "OR (OLD.anonymous_hold_until IS NULL) <> (NEW.anonymous_hold_until IS NULL) "
    "OR (OLD.burn_consumed_at IS NULL) <> (NEW.burn_consumed_at IS NULL))";

}  // namespace

Result<void> addAnonymousHoldings(sql::Executor& db) {
  if (auto r = addColumnIfMissing(db, AddedColumn{"files", "anonymous_hold_until", "TEXT"}); !r) return r;
  std::string script = R"sql(
CREATE TABLE IF NOT EXISTS anonymous_holdings (
  client TEXT PRIMARY KEY,
  held INTEGER NOT NULL DEFAULT 0,
  written INTEGER NOT NULL DEFAULT 0,
  sessions INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_files_anonymous_hold ON files(anonymous_hold_until)
  WHERE anonymous_hold_until IS NOT NULL AND status = 'preparing';
CREATE INDEX IF NOT EXISTS idx_files_anonymous_expiry ON files(expires_at)
  WHERE anonymous_client IS NOT NULL AND status IN ('preparing', 'done');
CREATE INDEX IF NOT EXISTS idx_files_anonymous_deadline ON files(upload_expires_at)
  WHERE anonymous_client IS NOT NULL AND status = 'preparing';
DELETE FROM anonymous_holdings;
)sql";
  // What the rows of the last release hold: their sessions' declarations
  // have lapsed (they are held again when bytes come).
  const std::string rows = rowHoldings("f") + ", f.anonymous_client AS client FROM files f WHERE " + ofRow(rowCounts, "f");
  script += "INSERT INTO anonymous_holdings (client, held, written, sessions) SELECT client, SUM(held), SUM(written), "
            "SUM(sessions) FROM (" + rows + ") GROUP BY client UNION ALL SELECT '', COALESCE(SUM(held), 0), "
            "COALESCE(SUM(written), 0), COALESCE(SUM(sessions), 0) FROM (" + rows + ");\n";
  script += std::string("CREATE TRIGGER IF NOT EXISTS anonymous_holdings_insert AFTER INSERT ON files WHEN ") +
            ofRow(rowCounts, "NEW") + " BEGIN " + bookRow("NEW", "") + " END;\n";
  script += std::string("CREATE TRIGGER IF NOT EXISTS anonymous_holdings_update AFTER UPDATE OF ") + heldColumns +
            " ON files WHEN " + heldChange + " BEGIN " + bookRow("OLD", "-") + " " + bookRow("NEW", "") + " END;\n";
  // Before the row goes, while its parts are still there; the parts its
  // deletion takes with it find no session to book against.
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_holdings_delete BEFORE DELETE ON files WHEN " +
            ofRow(rowCounts, "OLD") + " BEGIN " + bookRow("OLD", "-") + " END;\n";
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_parts_insert AFTER INSERT ON upload_parts WHEN NEW.size <> 0 "
            "BEGIN " + bookPart("NEW", "NEW.size") + " END;\n";
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_parts_update AFTER UPDATE OF size ON upload_parts "
            "WHEN NEW.size IS NOT OLD.size BEGIN " + bookPart("NEW", "(NEW.size - OLD.size)") + " END;\n";
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_parts_delete AFTER DELETE ON upload_parts WHEN OLD.size <> 0 "
            "BEGIN " + bookPart("OLD", "(-OLD.size)") + " END;\n";
  return db.execScript(script);
}

}  // namespace lumbra
