// The files table and the upload road's own tables, as the first schema
// migration (server/schema.cpp) creates them. Every other part that
// refers to files comes after this one.
#include "server/upload/uploads_schema.h"

#include <string>
#include <string_view>

#include "server/base/thumbnail_file.h"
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

// How a files row and its parts are counted in the holdings
// (anonymous_budget.h), as each migration of them left it ($ is the row).
struct holdingRules {
  // Whether the row holds anything.
  std::string counts;
  // The bytes of the row's own stored files.
  std::string own;
  // What a session holds while its declaration holds (and a published
  // file always).
  std::string declared;
  // The bytes a part of `size` takes.
  std::string (*part)(std::string_view size);
  // The columns whose change can change what a row holds, and the test
  // that one did.
  std::string columns;
  std::string changed;
};

std::string asSent(std::string_view size) { return std::string(size); }

// Migration 4: a row holds while an anonymous sender's row still has its
// bytes (a session or a published file; a cancelled or retired one, a
// burnt one, or a deleted row, has given them up), what it was sent.
const holdingRules& sentRules() {
  static const holdingRules rules{
      .counts = "$.anonymous_client IS NOT NULL AND $.status IN ('preparing', 'done') AND $.burn_consumed_at IS NULL",
      .own = "$.size",
      .declared = "MAX($.expected_size, $.size)",
      .part = asSent,
      .columns = "status, size, expected_size, anonymous_client, anonymous_hold_until, burn_consumed_at",
      .changed = "(OLD.anonymous_client IS NOT NULL OR NEW.anonymous_client IS NOT NULL) AND (OLD.status IS NOT "
                 "NEW.status OR OLD.size IS NOT NEW.size OR OLD.expected_size IS NOT NEW.expected_size "
                 "OR OLD.anonymous_client IS NOT NEW.anonymous_client "
                 "OR (OLD.anonymous_hold_until IS NULL) <> (NEW.anonymous_hold_until IS NULL) "
                 "OR (OLD.burn_consumed_at IS NULL) <> (NEW.burn_consumed_at IS NULL))"};
  return rules;
}

// `size` in whole blocks of the disk (inBlocks).
std::string blocks(std::string_view size) {
  const std::string block = std::to_string(storedBlock);
  return "((" + std::string(size) + " + " + block + " - 1) / " + block + " * " + block + ")";
}

// Migration 5: what the disk gives the row. Its object (a session's
// staging file) takes a block at least, each part its own blocks, and a
// client's thumbnail is its file's; a burnt file holds until its bytes are
// released (released_at), not from when its one download began.
const holdingRules& blockRules() {
  static const holdingRules rules{
      .counts = "$.anonymous_client IS NOT NULL AND $.status IN ('preparing', 'done') AND $.released_at IS NULL",
      .own = "(" + blocks("MAX($.size, 1)") + " + " + blocks("$.thumbnail_size") + ")",
      .declared = "(MAX(" + blocks("$.expected_size") + ", " + blocks("MAX($.size, 1)") + ") + " +
                  blocks("$.thumbnail_size") + ")",
      .part = blocks,
      .columns = sentRules().columns + ", thumbnail_size, released_at",
      .changed = sentRules().changed.substr(0, sentRules().changed.size() - 1) +
                 " OR OLD.thumbnail_size IS NOT NEW.thumbnail_size "
                 "OR (OLD.released_at IS NULL) <> (NEW.released_at IS NULL))"};
  return rules;
}

// What one files row adds: its written bytes are its own and, while it is
// a session, its parts'; it holds what it declared, or only what it has
// written once its declaration has lapsed; an open session counts once.
std::string rowHoldings(const holdingRules& rules, std::string_view row) {
  const std::string written = "(" + rules.own + " + CASE WHEN $.status = 'preparing' THEN (SELECT COALESCE(SUM(" +
                              rules.part("p.size") + "), 0) FROM upload_parts p WHERE p.file_id = $.id) ELSE 0 END)";
  return ofRow("SELECT CASE WHEN $.status = 'preparing' AND $.anonymous_hold_until IS NULL THEN " + written +
                   " ELSE " + rules.declared + " END AS held, " + written +
                   " AS written, CASE WHEN $.status = 'preparing' THEN 1 ELSE 0 END AS sessions",
               row);
}

// Adds (sign "") or takes away (sign "-") what the trigger's row holds, at
// its network and at '' (all anonymous senders).
std::string bookRow(const holdingRules& rules, std::string_view row, std::string_view sign) {
  const std::string s(sign);
  return "INSERT INTO anonymous_holdings (client, held, written, sessions) SELECT k.client, " + s + "v.held, " + s +
         "v.written, " + s + "v.sessions FROM (" + rowHoldings(rules, row) + " WHERE " + ofRow(rules.counts, row) +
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

// The totals recounted from the rows, and the triggers that keep them.
std::string holdingsScript(const holdingRules& rules) {
  std::string script = "DELETE FROM anonymous_holdings;\n";
  const std::string rows =
      rowHoldings(rules, "f") + ", f.anonymous_client AS client FROM files f WHERE " + ofRow(rules.counts, "f");
  script += "INSERT INTO anonymous_holdings (client, held, written, sessions) SELECT client, SUM(held), SUM(written), "
            "SUM(sessions) FROM (" + rows + ") GROUP BY client UNION ALL SELECT '', COALESCE(SUM(held), 0), "
            "COALESCE(SUM(written), 0), COALESCE(SUM(sessions), 0) FROM (" + rows + ");\n";
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_holdings_insert AFTER INSERT ON files WHEN " +
            ofRow(rules.counts, "NEW") + " BEGIN " + bookRow(rules, "NEW", "") + " END;\n";
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_holdings_update AFTER UPDATE OF " + rules.columns +
            " ON files WHEN " + rules.changed + " BEGIN " + bookRow(rules, "OLD", "-") + " " +
            bookRow(rules, "NEW", "") + " END;\n";
  // Before the row goes, while its parts are still there; the parts its
  // deletion takes with it find no session to book against.
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_holdings_delete BEFORE DELETE ON files WHEN " +
            ofRow(rules.counts, "OLD") + " BEGIN " + bookRow(rules, "OLD", "-") + " END;\n";
  const std::string added = rules.part("NEW.size"), removed = rules.part("OLD.size");
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_parts_insert AFTER INSERT ON upload_parts WHEN NEW.size <> 0 "
            "BEGIN " + bookPart("NEW", added) + " END;\n";
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_parts_update AFTER UPDATE OF size ON upload_parts "
            "WHEN NEW.size IS NOT OLD.size BEGIN " + bookPart("NEW", "(" + added + " - " + removed + ")") + " END;\n";
  script += "CREATE TRIGGER IF NOT EXISTS anonymous_parts_delete AFTER DELETE ON upload_parts WHEN OLD.size <> 0 "
            "BEGIN " + bookPart("OLD", "(-" + removed + ")") + " END;\n";
  return script;
}

}  // namespace

Result<void> addAnonymousHoldings(sql::Executor& db) {
  if (auto r = addColumnIfMissing(db, AddedColumn{"files", "anonymous_hold_until", "TEXT"}); !r) return r;
  // What the rows of the last release hold: their sessions' declarations
  // have lapsed (they are held again when bytes come).
  return db.execScript(R"sql(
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
)sql" + holdingsScript(sentRules()));
}

Result<void> countStoredBlocks(sql::Executor& db) {
  if (auto r = addColumnIfMissing(db, AddedColumn{"files", "thumbnail_size", "INTEGER NOT NULL DEFAULT 0"}); !r) {
    return r;
  }
  if (auto r = addColumnIfMissing(db, AddedColumn{"files", "released_at", "TEXT"}); !r) return r;
  // A file burnt before this release is taken as released: its download
  // ended, or the cleanup frees what a killed process left of it.
  return db.execScript(R"sql(
DROP TRIGGER IF EXISTS anonymous_holdings_insert;
DROP TRIGGER IF EXISTS anonymous_holdings_update;
DROP TRIGGER IF EXISTS anonymous_holdings_delete;
DROP TRIGGER IF EXISTS anonymous_parts_insert;
DROP TRIGGER IF EXISTS anonymous_parts_update;
DROP TRIGGER IF EXISTS anonymous_parts_delete;
UPDATE files SET released_at = burn_consumed_at WHERE burn_consumed_at IS NOT NULL AND released_at IS NULL;
)sql" + holdingsScript(blockRules()));
}

}  // namespace lumbra
