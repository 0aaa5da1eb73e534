/*
 * Opens real SQLite files in temporary folders through openDB and checks what comes out: the
 * tables, indexes, triggers, foreign keys and defaults, the step from older files to the latest
 * schema version, and the refusal of damaged, emptied or newer files. The name lists at the top
 * are the expected schema, and a new database is compared with them as a whole, so a schema change
 * has to be made in both places. The helpers below turn query results into plain values, and a
 * fixture gives its tests a new database each. Migration tests close a file before they open it
 * again, since a start does its work at open. The later tests use the open database to check
 * cascades, usage bookings and how getFile, scanFile and expired read stored values.
 */
#include "server/base/db.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "lib/core/timeutil.h"
#include "server/queues/queues.h"
#include "server/schema.h"
#include "server/sites/sites.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using Columns = std::vector<std::string>;

// Every table in creation order with its columns in column order.
const std::vector<std::pair<std::string, Columns>> schemaTables = {
    {"api_keys", {"id", "name", "key_prefix", "key_hash", "status", "created_at", "last_used_at"}},
    {"files",
     {"id", "name", "content_type", "size", "expected_size", "status", "storage_path", "api_key_id", "created_at",
      "completed_at", "expires_at", "max_downloads", "download_count", "burn_after_read", "burn_consumed_at", "etag",
      "storage_profile", "provider_upload_id", "upload_mode", "upload_expires_at", "upload_token_hash",
      "upload_offset", "checksum", "password_hash", "client_encryption", "queue_id", "queue_producer_id",
      "source_checksum", "anonymous_client", "anonymous_hold_until", "thumbnail_size", "released_at"}},
    {"upload_parts",
     {"file_id", "part_number", "expected_size", "size", "etag", "storage_path", "completed_at", "checksum"}},
    {"sites",
     {"id", "token_hash", "name", "entry_path", "status", "file_count", "total_size", "api_key_id", "created_at",
      "completed_at", "expires_at"}},
    {"site_manifest", {"site_id", "relative_path", "size", "content_type"}},
    {"site_files", {"site_id", "relative_path", "file_id"}},
    {"admin_login_codes", {"email", "code_hash", "expires_at", "attempts", "sent_at"}},
    {"file_download_sessions", {"token_hash", "file_id", "expires_at"}},
    {"file_password_attempts", {"file_id", "client_hash", "window_start", "attempts"}},
    {"live_uploads", {"file_id", "checksum", "part_size", "failure", "released", "deferred"}},
    {"chat_model_usage", {"owner_id", "window_start", "count"}},
    {"admin_bootstrap", {"id", "email", "created_at"}},
    {"accounts", {"id", "email", "created_at"}},
    {"account_codes", {"email", "code_hash", "expires_at", "attempts", "sent_at"}},
    {"account_sessions", {"token_hash", "account_id", "expires_at"}},
    {"account_api_keys", {"key_id", "account_id"}},
    {"account_mail_limits", {"identity", "window_start", "count"}},
    {"account_login_activity", {"account_id", "last_login_at"}},
    {"queues",
     {"id", "name", "owner_id", "mode", "retention", "lease_seconds", "max_bytes", "status", "created_at"}},
    {"queue_keys", {"id", "queue_id", "name", "role", "key_hash", "key_prefix", "status", "created_at"}},
    {"queue_jobs",
     {"file_id", "queue_id", "state", "lease_owner", "receipt_hash", "lease_until", "acked_at", "file_created_at"}},
    {"queue_acks", {"file_id", "consumer_id", "acked_at"}},
    {"queue_reservations", {"file_id", "queue_id", "size", "created_at"}},
    {"command_notifications",
     {"id", "owner_id", "request_hash", "recipient", "subject", "body", "state", "attempts", "created_at", "next_at",
      "lease_until"}},
    {"mail_relay_requests", {"owner_id", "request_id", "payload_hash", "state", "created_at", "lease_until"}},
    {"registered_instances",
     {"id", "account_id", "name", "base_url", "key_hash", "status", "created_at", "updated_at", "last_used_at"}},
    {"multipart_verification", {"file_id", "etag", "expected_checksum", "verified_offset", "hash_state"}},
    {"upload_idempotency", {"scope", "key_hash", "request_hash", "file_id", "response", "created_at"}},
    {"download_traffic",
     {"id", "file_id", "storage_profile", "mode", "bytes", "estimated", "status", "created_at"}},
    {"sharing_policy", {"id", "anonymous_hours", "registered_hours"}},
    {"share_subscriptions", {"resource_id", "owner_id", "email", "on_upload", "on_download"}},
    {"share_events", {"resource_id", "event", "created_at"}},
    {"account_usage_events", {"id", "identity", "kind", "bytes", "estimated", "created_at"}},
    {"anonymous_holdings", {"client", "held", "written", "sessions"}},
};

// Names as objects() returns them, without the indexes SQLite makes itself for PRIMARY KEY and
// UNIQUE. The comparison is of whole sets, so an index that is missing and one that is extra both
// fail. A new index needs its name here and the count of 23 in NewFileHasTheWholeSchema raised.
const std::set<std::string> schemaIndexes = {
    "idx_files_created_at",          "idx_files_status",
    "idx_upload_parts_file_id",      "idx_site_files_file_id",
    "idx_admin_login_codes_expires_at", "idx_download_sessions_expiry",
    "idx_account_sessions_expiry",   "idx_account_keys_owner",
    "idx_queue_jobs",                "idx_queue_jobs_order",
    "idx_queue_reservations",
    "idx_files_queue",               "idx_notifications_due",
    "idx_notifications_owner",       "idx_instances_owner",
    "idx_download_traffic_created_at", "idx_download_traffic_file",
    "idx_download_traffic_storage_mode", "idx_usage_identity",
    "idx_files_anonymous_client",    "idx_files_anonymous_hold",
    "idx_files_anonymous_expiry",    "idx_files_anonymous_deadline",
};

// The usage and queue triggers write rows in other tables when a files or queue row changes, so
// losing one would not show in the columns. Presence is checked by name here; what the usage
// triggers do is checked in UsageTriggersBookEachFinishedUploadOnce.
const std::set<std::string> schemaTriggers = {"queue_jobs_order_follow", "queue_jobs_order_insert",
                                              "queue_release_quota", "usage_uploaded_insert",
                                              "usage_uploaded_update", "anonymous_holdings_insert",
                                              "anonymous_holdings_update", "anonymous_holdings_delete",
                                              "anonymous_parts_insert", "anonymous_parts_update",
                                              "anonymous_parts_delete"};

// (table, column, referenced table, referenced column, ON DELETE)
using ForeignKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
// NO ACTION is what SQLite reports for a reference without an ON DELETE clause: the delete of the
// parent is refused while a child row remains. CASCADE removes the child rows with the parent. The
// two entries for site_files differ on purpose of the test below: deleting a site drops its links,
// while a linked file cannot be deleted.
const std::set<ForeignKey> schemaForeignKeys = {
    {"upload_parts", "file_id", "files", "id", "CASCADE"},
    {"site_manifest", "site_id", "sites", "id", "CASCADE"},
    {"site_files", "site_id", "sites", "id", "CASCADE"},
    {"site_files", "file_id", "files", "id", "NO ACTION"},
    {"file_download_sessions", "file_id", "files", "id", "CASCADE"},
    {"file_password_attempts", "file_id", "files", "id", "CASCADE"},
    {"live_uploads", "file_id", "files", "id", "CASCADE"},
    {"account_sessions", "account_id", "accounts", "id", "NO ACTION"},
    {"account_api_keys", "key_id", "api_keys", "id", "CASCADE"},
    {"account_api_keys", "account_id", "accounts", "id", "NO ACTION"},
    {"account_login_activity", "account_id", "accounts", "id", "NO ACTION"},
    {"queue_keys", "queue_id", "queues", "id", "NO ACTION"},
    {"queue_jobs", "file_id", "files", "id", "CASCADE"},
    {"queue_jobs", "queue_id", "queues", "id", "NO ACTION"},
    {"queue_acks", "file_id", "files", "id", "CASCADE"},
    {"queue_reservations", "queue_id", "queues", "id", "NO ACTION"},
    {"registered_instances", "account_id", "accounts", "id", "NO ACTION"},
    {"multipart_verification", "file_id", "files", "id", "CASCADE"},
};

// Calls openDB with the path alone, so no objects folder is looked at. On failure it records the
// error and returns null without ending the test, which is why callers put ASSERT_TRUE on the
// result before they dereference it.
std::shared_ptr<DB> mustOpen(const std::string& path) {
  auto db = openDB(path);
  if (!db) {
    ADD_FAILURE() << "openDB: " << db.error().message();
    return nullptr;
  }
  return *db;
}

// Runs a script of several statements separated by semicolons. ASSERT_TRUE leaves just this helper
// when it fails, so the calling test goes on and later checks may fail as a consequence; the first
// reported failure is the one to read.
void mustExec(sql::Executor& db, std::string_view sql) {
  auto r = db.execScript(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// Reads the first column of the first row as an integer. A failed query or an empty result records
// a failure and gives -1, which no count can equal, so the caller's comparison fails as well
// instead of reading a missing row.
int64_t scalar(sql::Executor& db, const std::string& sql) {
  auto r = db.queryRow(sql);
  // The error text is read just when the query itself failed; a query that succeeds without a row
  // has no error to ask for.
  EXPECT_TRUE(r && *r) << sql << (r ? "" : ": " + r.error().message());
  return r && *r ? (*r)->int64(0) : -1;
}

// Takes column 0 of each row, in the order the query gives. Callers that want several columns join
// them with || in the SQL, and wrap nullable ones in ifnull, because joining a NULL makes the
// whole text NULL.
std::vector<std::string> texts(sql::Executor& db, const std::string& sql) {
  auto rows = db.query(sql);
  EXPECT_TRUE(rows) << sql;
  std::vector<std::string> out;
  if (rows)
    for (auto& r : *rows) out.push_back(r.text(0));
  return out;
}

// Leaves out names that begin with sqlite_, which SQLite reserves for its own tables and automatic
// indexes. The result is a set because the order in which objects were made is of no interest to
// the callers.
std::set<std::string> objects(DB& db, const std::string& type) {
  auto v = texts(db, "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
  return {v.begin(), v.end()};
}

// Sorted by cid, the column's position in the table, so a comparison also fails when columns have
// the right names in another order. A table that does not exist gives no rows and therefore an
// empty list.
Columns columnsOf(DB& db, const std::string& table) {
  return texts(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// name|type|notnull|default|pk of every column: the whole shape of a table.
std::vector<std::string> shapeOf(DB& db, const std::string& table) {
  // The word notnull is quoted because SQLite reads it as an operator otherwise. The default is
  // given as its SQL text, quotes included: api_keys.status reads status|TEXT|1|'active'|0. A
  // column without a default gets the word NULL, as the bare value would wipe out the joined line.
  return texts(db, "SELECT name || '|' || type || '|' || \"notnull\" || '|' || ifnull(dflt_value, 'NULL') || '|' || pk "
                   "FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Keeps the CREATE text byte for byte, so it suits comparing one file with itself across two
// opens. Two files with different histories can differ in that text alone; normalisedSchema is for
// those. Automatic indexes have no SQL text, hence the ifnull.
std::vector<std::string> masterDump(DB& db) {
  return texts(db, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY type, name");
}

// The context handed to getFile in these tests.
const http::Context& bg() { return http::BackgroundContext::instance(); }

// GoogleTest makes a new fixture object for each test, so the tests share neither folder nor
// database and may write rows with the same ids.
class DBTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so the bodies can use db
  // without checking it for null.
  void SetUp() override {
    db = mustOpen(dir.file("lumbra.db"));
    ASSERT_TRUE(db);
  }
  // A files row with the given id and the columns that have no default.
  void insertFile(const std::string& id, const std::string& status = "done",
                  std::optional<std::string> key = std::nullopt, int64_t size = 5) {
    // The size is bound twice, for size and expected_size, as if the upload were complete. An
    // absent key is bound as NULL. files.api_key_id has no foreign key, so a key such as 'k1'
    // needs no api_keys row. A row that is done and has a key also makes the usage trigger book an
    // account_usage_events row, dated with the fixed creation time.
    auto r = db->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, "
        "created_at) VALUES (?, 'a.txt', 'text/plain', ?, ?, ?, ?, ?, '2026-03-01T10:00:00Z')",
        id, size, size, status, "objects/" + id, key);
    ASSERT_TRUE(r) << r.error().message();
  }
  // One row each of the tables whose columns have defaults, with only the
  // columns that have none.
  void insertDefaultedRows() {
    // The queues row comes before the queue_keys row that refers to it: foreign keys are enforced
    // on this connection, and the other order would be refused.
    mustExec(*db,
             "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('k', 'n', 'p', 'h', 't');"
             "INSERT INTO sites (id, token_hash, name, file_count, total_size, created_at) VALUES ('s', 'h', 'n', 0, "
             "0, 't');"
             "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at) VALUES "
             "('q', 'n', 'o', 'm', 1, 1, 1, 't');"
             "INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, created_at) VALUES "
             "('qk', 'q', 'n', 'r', 'h', 'p', 't');"
             "INSERT INTO command_notifications (id, owner_id, request_hash, recipient, subject, body, created_at, "
             "next_at) VALUES ('c', 'o', 'h', 'r', 's', 'b', 1, 1);");
  }
  // Members are destroyed in reverse order, so the fixture lets go of the database before the
  // folder that holds its file.
  test::TempDir dir;
  std::shared_ptr<DB> db;
};

// Compares a new database with the lists at the top in both directions: what they name must exist
// and nothing else may.
TEST_F(DBTest, NewFileHasTheWholeSchema) {
  std::set<std::string> wantTables;
  for (auto& [name, cols] : schemaTables) wantTables.insert(name);
  // The set merges equal names, so this count also fails when a table is entered twice in the
  // list.
  ASSERT_EQ(wantTables.size(), 34u);
  EXPECT_EQ(objects(*db, "table"), wantTables);
  EXPECT_EQ(objects(*db, "index"), schemaIndexes);
  EXPECT_EQ(schemaIndexes.size(), 23u);
  EXPECT_EQ(objects(*db, "trigger"), schemaTriggers);
  // Column order matters as much as the names, because statements such as INSERT INTO queue_acks
  // VALUES (...) fill columns by position.
  for (auto& [name, cols] : schemaTables) EXPECT_EQ(columnsOf(*db, name), cols) << name;
  EXPECT_EQ(columnsOf(*db, "files").size(), 32u);
  EXPECT_EQ(columnsOf(*db, "upload_parts").size(), 8u);

  std::set<ForeignKey> fks;
  for (auto& [table, cols] : schemaTables) {
    // from, table and to are SQL keywords and need the quotes. SQLite gives NULL for the
    // referenced column when the reference names none; ifnull makes that an empty text, which
    // would then differ from the expected 'id'.
    auto rows = db->query(
        "SELECT \"from\", \"table\", ifnull(\"to\", ''), on_delete FROM pragma_foreign_key_list(?)", table);
    ASSERT_TRUE(rows);
    for (auto& r : *rows) fks.emplace(table, r.text(0), r.text(1), r.text(2), r.text(3));
  }
  EXPECT_EQ(fks, schemaForeignKeys);

  // The first migration books usage for finished uploads it finds; in a new file there are none,
  // so it must add nothing.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM account_usage_events"), 0);
}

// WAL mode is stored in the database file, while foreign_keys and busy_timeout belong to the
// connection and have to be set at every open. SQLite's usual default for foreign_keys is off, and
// without it the cascades and refusals tested below would not happen. The timeout is in
// milliseconds.
TEST_F(DBTest, ConnectionSettings) {
  EXPECT_EQ(texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);
}

// Inserts rows that name just the columns without a default and reads back the others, so the
// values seen are the ones the schema supplies.
TEST_F(DBTest, ColumnDefaults) {
  insertFile("f1", "preparing");
  auto r = db->queryRow(
      "SELECT storage_profile, upload_mode, upload_offset, download_count, burn_after_read, provider_upload_id "
      "FROM files WHERE id = 'f1'");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->text(0), "local");
  // The type is checked besides the text because a NULL column also reads as an empty text; this
  // tells a real text default from a missing one.
  EXPECT_EQ((*r)->type(1), sql::Type::Text);
  EXPECT_EQ((*r)->text(1), "");
  EXPECT_EQ((*r)->int64(2), 0);
  EXPECT_EQ((*r)->int64(3), 0);
  EXPECT_EQ((*r)->int64(4), 0);
  EXPECT_TRUE((*r)->isNull(5));
  insertDefaultedRows();
  EXPECT_EQ(texts(*db, "SELECT status FROM api_keys"), std::vector<std::string>{"active"});
  // Joining also proves that entry_path is not NULL: a NULL would turn the whole expression into
  // NULL rather than /preparing.
  EXPECT_EQ(texts(*db, "SELECT entry_path || '/' || status FROM sites"), std::vector<std::string>{"/preparing"});
  EXPECT_EQ(texts(*db, "SELECT status FROM queues"), std::vector<std::string>{"active"});
  EXPECT_EQ(texts(*db, "SELECT state || '/' || attempts || '/' || lease_until FROM command_notifications"),
            std::vector<std::string>{"pending/0/0"});
}

TEST_F(DBTest, ConstraintsRefuseBadRows) {
  // want is a fragment of SQLite's own message, so a row refused for some other reason than the
  // one under test still fails the case.
  struct Case {
    std::string name, sql, want;
  } cases[] = {
      {"negative traffic bytes",
       "INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, status, created_at) VALUES ('f', "
       "'local', 'proxy', -1, 'ok', 't')",
       "CHECK constraint failed"},
      {"second sharing policy", "INSERT INTO sharing_policy VALUES (2, 1, 1)", "CHECK constraint failed"},
      {"second bootstrap", "INSERT INTO admin_bootstrap VALUES (2, 'a@b', 't')", "CHECK constraint failed"},
      {"duplicate key hash",
       "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('a', 'n', 'p', 'same', 't'), "
       "('b', 'n', 'p', 'same', 't')",
       "UNIQUE constraint failed: api_keys.key_hash"},
      {"part of a missing file",
       "INSERT INTO upload_parts (file_id, part_number, expected_size, storage_path) VALUES ('nope', 1, 1, 'p')",
       "FOREIGN KEY constraint failed"},
  };
  // Each statement runs on the same database. The duplicate hash case inserts both rows in one
  // statement, so its refusal undoes the first row too and nothing is left for the later cases.
  for (auto& c : cases) {
    auto r = db->exec(c.sql);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  // The accepted side of two limits: the policy row with id 1 goes in where id 2 was refused, and
  // 0 bytes where -1 was. The traffic row names a file that does not exist, which is allowed
  // because download_traffic has no foreign key to files.
  EXPECT_TRUE(db->exec("INSERT INTO sharing_policy VALUES (1, 24, 168)"));
  EXPECT_TRUE(db->exec(
      "INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, status, created_at) VALUES ('f', 'local', "
      "'proxy', 0, 'ok', 't')"));
}

// Opens the same file twice and compares everything in sqlite_master with what it was. The row
// inserted first is done and has a key, so the trigger books one usage row; a second open that
// booked it again would raise the count to 2.
TEST_F(DBTest, SecondOpenChangesNothing) {
  insertFile("f1", "done", "k1");
  auto before = masterDump(*db);
  auto usage = scalar(*db, "SELECT count(*) FROM account_usage_events");
  // The old handle is given up before the new open. Assigning straight away would open the file
  // while the first connection still held it, which is not the restart this test is about.
  db.reset();
  db = mustOpen(dir.file("lumbra.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(masterDump(*db), before);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM account_usage_events"), usage);
  EXPECT_EQ(usage, 1);
}

// Two failures at different stages. SQLite creates a missing file but not a missing folder, so the
// first path cannot be opened. The second file exists and is found not to be a database when its
// header is read. Both must come back as an error that carries SQLite's text.
TEST(OpenDB, FailsWithTheHandleClosed) {
  test::TempDir dir;
  auto missing = openDB(dir.file("absent/lumbra.db"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("unable to open database file"), std::string::npos);
  // 8192 bytes of one letter: long enough for a whole header, and without the signature every
  // non-empty SQLite file starts with.
  test::writeFile(dir.file("junk.db"), std::string(8192, 'j'));
  auto junk = openDB(dir.file("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().message().find("file is not a database"), std::string::npos);
}

// A database damaged in its middle, or emptied while the local store's
// objects beside it stayed, is refused without a byte of it changing; the
// refusal names the file and asks for it to be restored. An empty file
// with no stored object beside it is a new database.
TEST(OpenDB, RefusesADamagedFileAndAnEmptyOneBesideStoredObjects) {
  struct Case {
    // In says, the word OBJECTS stands for the objects folder, whose path is known only once the
    // case has its temporary folder. The text is compared as the start of the message, so a case
    // may give just the part that matters to it.
    const char* name;
    bool garble;                        // else emptied
    std::vector<std::string> objects;   // files under objects/, "" for none
    bool refused;
    std::string says;                   // after the file's path
  } cases[] = {
      {"4 KiB of garbage in the middle", true, {}, true, " is damaged ("},
      {"emptied, a stored file beside it", false, {"objects/f1"}, true,
       " is empty but OBJECTS holds stored files; the server did not start: restore the database file from a backup"},
      {"emptied, an upload's part beside it", false, {"objects/f2/parts/00001"}, true, " is empty but OBJECTS"},
      {"emptied, only a write's leftover and empty folders", false, {"objects/.lumbra-0123456789abcdef", "objects/f3/parts/"},
       false, ""},
      {"emptied, no objects folder", false, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Both paths are in one folder, but openDB learns of the objects folder through its second
    // argument alone, as the last part of this test shows.
    const std::string path = dir.file("lumbra.db"), objectsDir = dir.file("objects");
    {
      // The database lives in a block of its own, so it is closed before the file underneath is
      // damaged or cut.
      auto db = mustOpen(path);
      ASSERT_TRUE(db);
      // Enough rows that the middle of the file is a page of them.
      mustExec(*db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
               "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) "
               "SELECT 'k' || i, hex(randomblob(40)), 'lmk_x', hex(randomblob(32)), '2026-01-01T00:00:00Z' FROM n");
      // Moves the rows from the write-ahead log into the main file and empties the log. While they
      // sat in the log, the file could be too short to have rows in its middle.
      mustExec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Guards the set-up: 3000 rows with 80 and 64 hex digits each come to 432000 bytes of digits
    // alone, so a smaller file means the rows did not reach it and the damage might miss them.
    ASSERT_GT(std::filesystem::file_size(path), 200000u);
    if (c.garble) {
      test::garbleMiddle(path);
    } else {
      std::filesystem::resize_file(path, 0);
    }
    // An entry that ends in a slash makes a folder and no file: the parent path of
    // objects/f3/parts/ is objects/f3/parts, which is created, and the write is skipped. Other
    // entries get their parent folders and then a small file.
    for (const std::string& o : c.objects) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(o)).parent_path());
      if (!o.ends_with("/")) test::writeFile(dir.file(o), "stored bytes");
    }
    // Read after the damage, since it is the damaged file that openDB has to leave as it found it.
    const std::string before = test::readFile(path);
    auto opened = openDB(path, objectsDir);
    if (!c.refused) {
      ASSERT_TRUE(opened) << opened.error().message();
      // An accepted empty file must not merely open: it has to have been brought to the latest
      // schema version like a new one.
      EXPECT_EQ(scalar(**opened, "PRAGMA user_version"), schemaVersion);
      continue;
    }
    ASSERT_FALSE(opened);
    std::string says = c.says;
    // 7 is the length of the word OBJECTS. A case whose text lacks the word, such as the garbled
    // one, is left as it is.
    if (size_t at = says.find("OBJECTS"); at != std::string::npos) says.replace(at, 7, objectsDir);
    const std::string message = opened.error().message();
    // rfind with position 0 can match just at the start, so this is a test for the beginning of
    // the message. What follows the bracket in the damaged case is left open.
    EXPECT_EQ(message.rfind("database " + path + says, 0), 0u) << message;
    EXPECT_NE(message.find("restore"), std::string::npos) << message;
    // The message has to stay on one line.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(test::readFile(path), before) << "nothing was written";
  }

  // Without an objects folder to look at, an empty file is a new database,
  // as it always was.
  test::TempDir dir;
  // mustOpen passes no objects folder, so the stored file made below has no influence although it
  // lies beside the database.
  test::writeFile(dir.file("lumbra.db"), "");
  std::filesystem::create_directories(dir.file("objects"));
  test::writeFile(dir.file("objects/f1"), "stored bytes");
  EXPECT_TRUE(mustOpen(dir.file("lumbra.db")));
}

// An older file: files and upload_parts as the base script had them, live
// uploads without `deferred`, accounts already present, no usage table.
constexpr char oldSchema[] = R"sql(
CREATE TABLE api_keys (id TEXT PRIMARY KEY, name TEXT NOT NULL, key_prefix TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE, status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL, last_used_at TEXT);
CREATE TABLE files (id TEXT PRIMARY KEY, name TEXT NOT NULL, content_type TEXT NOT NULL, size INTEGER NOT NULL,
  expected_size INTEGER NOT NULL, status TEXT NOT NULL, storage_path TEXT NOT NULL, api_key_id TEXT,
  created_at TEXT NOT NULL, completed_at TEXT, expires_at TEXT, max_downloads INTEGER,
  download_count INTEGER NOT NULL DEFAULT 0, burn_after_read INTEGER NOT NULL DEFAULT 0, burn_consumed_at TEXT,
  etag TEXT);
CREATE TABLE upload_parts (file_id TEXT NOT NULL, part_number INTEGER NOT NULL, expected_size INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0, etag TEXT, storage_path TEXT NOT NULL, completed_at TEXT,
  PRIMARY KEY (file_id, part_number), FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE);
CREATE TABLE live_uploads (file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  checksum TEXT NOT NULL, part_size INTEGER NOT NULL, failure TEXT NOT NULL DEFAULT '',
  released INTEGER NOT NULL DEFAULT 0);
CREATE TABLE accounts (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE account_api_keys (key_id TEXT PRIMARY KEY REFERENCES api_keys(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts(id));
INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES
  ('k1', 'plain', 'lmk_aaaaaaaa', 'h1', '2026-01-01T00:00:00Z'),
  ('k2', 'owned', 'lmk_bbbbbbbb', 'h2', '2026-01-01T00:00:00Z');
INSERT INTO accounts VALUES ('acc1', 'a@example.com', '2026-01-01T00:00:00Z');
INSERT INTO account_api_keys VALUES ('k2', 'acc1');
INSERT INTO files VALUES
  ('f1', 'a.txt', 'text/plain', 5, 5, 'done', 'objects/f1', 'k1', '2026-01-01T00:00:00Z', '2026-01-01T00:01:00Z',
   NULL, 3, 1, 0, NULL, 'e1'),
  ('f2', 'b.txt', 'text/plain', 7, 7, 'done', 'objects/f2', 'k2', '2026-01-02T00:00:00Z', NULL,
   NULL, NULL, 0, 1, NULL, NULL),
  ('f3', 'c.bin', 'application/octet-stream', 0, 9, 'preparing', 'objects/f3', 'k1', '2026-01-03T00:00:00Z', NULL,
   NULL, NULL, 0, 0, NULL, NULL),
  ('f4', 'd.txt', 'text/plain', 2, 2, 'done', 'objects/f4', NULL, '2026-01-04T00:00:00Z', '2026-01-04T00:00:01Z',
   NULL, NULL, 0, 0, NULL, NULL);
INSERT INTO upload_parts VALUES ('f3', 1, 9, 0, NULL, 'parts/f3/00001', NULL);
INSERT INTO live_uploads VALUES ('f3', 'sha256 abc=', 9, '', 0);
)sql";

// Builds a file from oldSchema, opens it and checks four things: the added columns and their
// values on old rows, the same shape as a new file, the usage rows booked for past uploads, and
// that a second open changes nothing.
TEST(OpenDB, MigratesAnOlderFile) {
  test::TempDir dir;
  std::string path = dir.file("lumbra.db");
  // The sqlite3 program reads the script from standard input and makes the file without any code
  // of openDB taking part. The script sets no schema version, so it stays 0 and every migration is
  // due. The test needs that program at this path.
  auto made = test::runProcess({"/usr/bin/sqlite3", path}, {}, oldSchema);
  ASSERT_EQ(made.exitCode, 0) << made.err;

  auto db = mustOpen(path);
  ASSERT_TRUE(db);

  // The added columns took their defaults on the existing rows.
  auto files = db->query(
      "SELECT id, storage_profile, upload_mode, upload_offset, provider_upload_id, upload_expires_at, "
      "upload_token_hash, checksum, password_hash, client_encryption, queue_id, queue_producer_id "
      "FROM files ORDER BY id");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 4u);
  for (auto& r : *files) {
    EXPECT_EQ(r.text(1), "local") << r.text(0);
    // As in ColumnDefaults, the type tells a stored text from NULL, which would read the same.
    EXPECT_EQ(r.type(2), sql::Type::Text) << r.text(0);
    EXPECT_EQ(r.text(2), "") << r.text(0);
    EXPECT_EQ(r.type(3), sql::Type::Integer) << r.text(0);
    EXPECT_EQ(r.int64(3), 0) << r.text(0);
    // Columns 4 to 11 are the nullable ones, from provider_upload_id to queue_producer_id. They
    // must be NULL on old rows, because code reads them as absent optional values.
    for (int i = 4; i < 12; i++) EXPECT_TRUE(r.isNull(i)) << r.text(0) << " column " << i;
  }
  // The script has a single upload part, the one of f3, and its new checksum column must be NULL.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM upload_parts WHERE checksum IS NULL"), 1);
  EXPECT_EQ(scalar(*db, "SELECT deferred FROM live_uploads WHERE file_id = 'f3'"), 0);

  // The migrated tables have exactly the shape of a new file's.
  test::TempDir freshDir;
  auto fresh = mustOpen(freshDir.file("lumbra.db"));
  ASSERT_TRUE(fresh);
  // shapeOf compares order, types, NOT NULL, defaults and key positions, so a column added by a
  // migration with another default than a new file's fails here even where the existing rows look
  // right.
  for (const char* t : {"files", "upload_parts", "live_uploads"}) EXPECT_EQ(shapeOf(*db, t), shapeOf(*fresh, t)) << t;
  EXPECT_EQ(objects(*db, "table"), objects(*fresh, "table"));
  EXPECT_EQ(objects(*db, "index"), schemaIndexes);
  EXPECT_EQ(objects(*db, "trigger"), schemaTriggers);

  // Finished key-owned uploads got their usage rows; nothing else did.
  auto usage = texts(*db,
                     "SELECT id || '|' || identity || '|' || kind || '|' || bytes || '|' || estimated || '|' || "
                     "created_at FROM account_usage_events ORDER BY id");
  EXPECT_EQ(usage, (std::vector<std::string>{"upload:f1|key:k1|upload|5|0|2026-01-01T00:01:00Z",
                                             "upload:f2|account:acc1|upload|7|0|2026-01-02T00:00:00Z"}));

  // The old rows read as records.
  auto f1 = getFile(bg(), *db, "f1");
  ASSERT_TRUE(f1) << f1.error().message();
  EXPECT_EQ(f1->StorageProfile, "local");
  EXPECT_EQ(f1->MaxDownloads, std::optional<int64_t>(3));
  EXPECT_EQ(f1->ETag, std::optional<std::string>("e1"));

  // Another start adds nothing: the back-fill finds every row booked.
  auto dump = masterDump(*db);
  // Closed before the reopen, for the same reason as in SecondOpenChangesNothing.
  db.reset();
  db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(masterDump(*db), dump);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM account_usage_events"), 2);
}

// ---- the schema version ----

std::string gunzip(const std::string& path) {
  // Returns the whole unpacked content. When the file cannot be opened it records a failure and
  // returns an empty text, so the test goes on to fail at its later checks.
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) {
    ADD_FAILURE() << "gzopen " << path;
    return "";
  }
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread gives 0 at the end of the data and a negative number on an error. The loop stops at
  // both, so this line is what tells a complete read from a broken one.
  EXPECT_EQ(n, 0) << path;
  gzclose(in);
  return out;
}

// Every table's rows in rowid order, each as the type and value of every
// column.
std::map<std::string, std::vector<std::string>> contentOf(DB& db) {
  // Used before and after a migration: equal maps mean the same tables with the same rows in the
  // same order and with the same types.
  std::map<std::string, std::vector<std::string>> out;
  // Unlike objects(), this does not leave out SQLite's internal tables, so a table such as
  // sqlite_sequence is compared too if the file has one.
  for (const std::string& table : texts(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    auto rows = db.query("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    EXPECT_TRUE(rows) << table;
    if (!rows) continue;
    // Taken before the rows are read, so an empty table still gets an entry. Otherwise a table
    // that exists without rows would look the same as one that does not exist.
    auto& lines = out[table];
    for (auto& r : *rows) {
      std::string line;
      for (int i = 0; i < r.columnCount(); i++) {
        // The type number keeps apart values whose text is alike: a NULL gives 0:| and the integer
        // zero gives 1:0|. The bar after each column lets a test append the text of added columns
        // to a row.
        line += std::to_string(static_cast<int>(r.type(i))) + ":" + r.text(i) + "|";
      }
      lines.push_back(line);
    }
  }
  return out;
}

// sqlite_master without what depends on a file's history: the order in
// which its objects were made, their root pages and the layout of their
// CREATE text.
std::vector<std::string> normalisedSchema(DB& db) {
  // Lets a migrated file be compared with a new one. Everything but white space still counts:
  // names, types, defaults, constraints and the order of columns.
  std::vector<std::string> out;
  for (const std::string& entry :
       texts(db, "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || ifnull(sql, '') FROM sqlite_master "
                 "ORDER BY type, name")) {
    std::string s;
    for (char c : entry) {
      // The cast matters because std::isspace is undefined for negative values, which a plain char
      // can have for bytes above 127.
      bool space = std::isspace(static_cast<unsigned char>(c));
      if (!space) {
        s += c;
      } else if (!s.empty() && s.back() != ' ') {
        // A run of blanks and line breaks becomes one space and leading ones are dropped, so a
        // column on a new line equals one after a single space. A space on just one side still
        // differs: "( a" is not "(a".
        s += ' ';
      }
    }
    out.push_back(s);
  }
  return out;
}

// Opens the file without openDB, so no migration runs and the state on disk can be looked at or
// prepared, such as a schema version of 0. Like mustOpen, it records a failure and returns null.
std::unique_ptr<sql::Database> mustOpenPlain(const std::string& path) {
  auto db = sql::Database::open(path);
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().message();
    return nullptr;
  }
  return std::move(*db);
}

// A lumbra.db that the last build without a schema version wrote, with
// rows in every table (testdata/README.md tells how it was made): the
// first start of this build keeps every row, sets the latest version and
// leaves the schema a new file gets.
TEST(SchemaVersion, FileOfTheUnversionedBuildKeepsEveryRow) {
  test::TempDir dir;
  const std::string path = dir.file("lumbra.db");
  // The packed file is written out anew for each run, so the migration changes a copy in the
  // temporary folder and not the test data.
  test::writeFile(path, gunzip(test::sourceDir() + "/tests/server/base/testdata/unversioned.db.gz"));
  std::map<std::string, std::vector<std::string>> before;
  {
    // The plain handle is closed at the end of this block, before openDB gets the file.
    auto plain = mustOpenPlain(path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(scalar(*plain, "PRAGMA user_version"), 0);
    before = contentOf(*plain);
  }
  // Every table but the running totals of migration 4, which the build
  // did not have.
  for (auto& [table, cols] : schemaTables) {
    // Guards the test data: a table without rows would pass the comparison below without proving
    // that its rows are kept. A table added by a later migration needs an exception here too.
    if (table != "anonymous_holdings") EXPECT_FALSE(before[table].empty()) << table;
  }
  EXPECT_EQ(before["files"].size(), 9u);

  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), schemaVersion);
  // Migrations 2, 3, 4 and 5 gave every files row an empty
  // source_checksum, anonymous_client, anonymous_hold_until, no thumbnail
  // and no release (none was burnt); no row holds anonymous bytes.
  auto want = before;
  // The five texts are the added columns in order: source_checksum, anonymous_client and
  // anonymous_hold_until are NULL, thumbnail_size is the integer 0 and released_at is NULL. A
  // migration that adds a column to files needs its text appended here.
  for (std::string& row : want["files"]) row += "0:|0:|0:|1:0|0:|";
  // The totals table begins with one row whose held, written and sessions are 0, though none of
  // the files has an anonymous sender.
  want["anonymous_holdings"] = {"3:|1:0|1:0|1:0|"};
  EXPECT_EQ(contentOf(*db), want);
  test::TempDir freshDir;
  auto fresh = mustOpen(freshDir.file("lumbra.db"));
  ASSERT_TRUE(fresh);
  // The normalised form is needed because SQLite rewrites the stored CREATE text when a column is
  // added, so its layout differs from that of a table made in one go.
  EXPECT_EQ(normalisedSchema(*db), normalisedSchema(*fresh));
  EXPECT_EQ(objects(*db, "trigger"), schemaTriggers);

  // One row is read through getFile as well, to see that the migrated values arrive in the right
  // fields.
  auto f = getFile(bg(), *db, "f_done");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->PasswordHash, std::optional<std::string>("pbkdf2$secret"));
  EXPECT_EQ(f->MaxDownloads, std::optional<int64_t>(5));
}

// A new file is at the latest version. A later start runs no migration, so
// what the first one made and was dropped since stays dropped; the same
// file put back to version 0 gets the first migration again.
TEST(SchemaVersion, EachMigrationRunsOnce) {
  test::TempDir dir;
  const std::string path = dir.file("lumbra.db");
  // A change of the version stops this test first. The row texts in the test above and the cases
  // in the one below depend on which migrations exist and have to follow it.
  ASSERT_EQ(schemaVersion, 5);
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), schemaVersion);
    // The dropped index and trigger serve as markers: both come from the first migration, so their
    // return would show that it ran again.
    mustExec(*db, "DROP INDEX idx_files_status; DROP TRIGGER queue_release_quota");
  }
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), schemaVersion);
    EXPECT_FALSE(objects(*db, "index").contains("idx_files_status"));
    EXPECT_FALSE(objects(*db, "trigger").contains("queue_release_quota"));
    // Sets back the number and leaves the tables and columns in place. The next open therefore
    // runs the migrations over a schema that already has most of what they make, and they have to
    // accept that.
    mustExec(*db, "PRAGMA user_version = 0");
  }
  // The dropped index and trigger must come back, and the version must reach the latest again.
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), schemaVersion);
  EXPECT_EQ(objects(*db, "index"), schemaIndexes);
  EXPECT_EQ(objects(*db, "trigger"), schemaTriggers);
}

// A file of an earlier version gets the migrations above it alone: of
// version 1, files.source_checksum, then files.anonymous_client with its
// index, then the running totals of the anonymous budgets, then their
// count in blocks with thumbnails and releases; of version 2, the last
// three; of version 3, the totals, which start from what its rows hold; of
// version 4, the count in blocks. Every row is kept, and none made before version 3 counts against
// an anonymous budget.
TEST(SchemaVersion, AFileOfAnEarlierVersionGetsTheLaterColumns) {
  // Takes away what migrations 4 and above added. The order counts: SQLite refuses to drop a
  // column that an index or a trigger still uses, so the triggers and indexes go before the
  // column.
  const std::string totals =
      "DROP TRIGGER anonymous_holdings_insert; DROP TRIGGER anonymous_holdings_update; "
      "DROP TRIGGER anonymous_holdings_delete; DROP TRIGGER anonymous_parts_insert; "
      "DROP TRIGGER anonymous_parts_update; DROP TRIGGER anonymous_parts_delete; DROP TABLE anonymous_holdings; "
      "DROP INDEX idx_files_anonymous_hold; DROP INDEX idx_files_anonymous_expiry; "
      "DROP INDEX idx_files_anonymous_deadline; ALTER TABLE files DROP COLUMN anonymous_hold_until; ";
  // Migration 5's columns go with the triggers that name them.
  const std::string blocks = "ALTER TABLE files DROP COLUMN thumbnail_size; ALTER TABLE files DROP COLUMN released_at; ";
  // For a file of version 4, which has the totals table and its columns: just the triggers go,
  // because they name the columns that blocks removes next.
  const std::string triggers =
      "DROP TRIGGER anonymous_holdings_insert; DROP TRIGGER anonymous_holdings_update; "
      "DROP TRIGGER anonymous_holdings_delete; DROP TRIGGER anonymous_parts_insert; "
      "DROP TRIGGER anonymous_parts_update; DROP TRIGGER anonymous_parts_delete; ";
  // drop turns a new database back into one of the given version, and rows are added after it.
  // held is in bytes and counts whole blocks of 4096: in case 3, g with 7 bytes and h with 3
  // written bytes take one block each, 8192 together. In case 4, z is burnt and adds nothing; its
  // 9000 bytes would otherwise take three blocks.
  const struct {
    int64_t version;
    std::string drop;
    std::string rows;  // rows of anonymous senders the version could write
    int64_t held;      // what they hold after the migration
  } cases[] = {
      {1, totals + blocks + "DROP INDEX idx_files_anonymous_client; ALTER TABLE files DROP COLUMN anonymous_client; "
                   "ALTER TABLE files DROP COLUMN source_checksum;", "", 0},
      {2, totals + blocks + "DROP INDEX idx_files_anonymous_client; ALTER TABLE files DROP COLUMN anonymous_client;",
       "", 0},
      // A published file holds its size; a session's declaration has
      // lapsed, and it holds what it has written: each a block.
      {3, totals + blocks,
       "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
       "anonymous_client) VALUES ('g', 'n', 't', 7, 7, 'done', 'objects/g', 't', 'n1'), "
       "('h', 'n', 't', 3, 50, 'preparing', 'objects/h', 't', 'n1');",
       2 * 4096},
      // The totals are counted anew in blocks; a file burnt before counts
      // as released.
      {4, triggers + blocks,
       "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
       "anonymous_client, burn_after_read, burn_consumed_at) VALUES "
       "('g', 'n', 't', 7, 7, 'done', 'objects/g', 't', 'n1', 0, NULL), "
       "('h', 'n', 't', 3, 50, 'preparing', 'objects/h', 't', 'n1', 0, NULL), "
       "('z', 'n', 't', 9000, 9000, 'done', 'objects/z', 't', 'n1', 1, 't');",
       2 * 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test::TempDir dir;
    const std::string path = dir.file("lumbra.db");
    {
      auto db = mustOpen(path);
      ASSERT_TRUE(db);
      // The triggers are gone before the rows go in, so nothing is counted on insert and the
      // totals checked below can come from the migration alone. Dropping idx_files_status marks
      // the file: its return would mean that migration 1 ran again.
      mustExec(*db, std::string(c.drop) + " PRAGMA user_version = " + std::to_string(c.version) +
                        "; DROP INDEX idx_files_status; "
                        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, "
                        "created_at) VALUES ('f', 'n', 't', 5, 5, 'done', 'objects/f', 't'); " + c.rows);
    }
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), schemaVersion);
    // Entry 1 of schemaTables is files, so that list's order matters here. The columns put back
    // must end up in the same places as in a new file.
    EXPECT_EQ(columnsOf(*db, "files"), schemaTables[1].second);
    EXPECT_EQ(objects(*db, "index"), [] {
      auto want = schemaIndexes;
      want.erase("idx_files_status");  // migration 1 did not run again
      return want;
    }());
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM files WHERE id = 'f' AND anonymous_client IS NULL"), 1);
    // SUM over no rows gives NULL, as in the first two cases, where no anonymous sender has a row;
    // COALESCE makes that 0.
    EXPECT_EQ(scalar(*db, "SELECT COALESCE(SUM(held), 0) FROM anonymous_holdings WHERE client = 'n1'"), c.held);
    // Of the rows added, h alone is still preparing, so one session is expected in the two cases
    // that have it and none in the others.
    EXPECT_EQ(scalar(*db, "SELECT COALESCE(SUM(sessions), 0) FROM anonymous_holdings WHERE client = ''"),
              c.held > 0 ? 1 : 0);
  }
}

// A migration that fails part-way leaves nothing of itself, neither the
// tables of the parts before the failure nor the version; once the cause
// is gone, the next start runs it whole. Here the cause is a view by the
// name of a table that the migration indexes, late in its course.
TEST(SchemaVersion, FailedMigrationLeavesTheFileAsItWas) {
  test::TempDir dir;
  const std::string path = dir.file("lumbra.db");
  {
    auto plain = mustOpenPlain(path);
    ASSERT_TRUE(plain);
    // The view has the one column account_id and takes the table's name. It is made with a plain
    // handle, so the version is still 0 and the next open starts with migration 1.
    mustExec(*plain, "CREATE VIEW registered_instances AS SELECT 'a' AS account_id");
  }
  auto failed = openDB(path);
  ASSERT_FALSE(failed);
  // The message names the migration that failed, which tells the reader of a log where the start
  // stopped.
  EXPECT_NE(failed.error().message().find("schema migration 1: "), std::string::npos) << failed.error().message();
  {
    auto plain = mustOpenPlain(path);
    ASSERT_TRUE(plain);
    // Looked at through a plain handle, because another openDB would try the migration again. No
    // table at all and version 0 show that the tables made before the failure were rolled back
    // with it; the view made by the test stays.
    EXPECT_EQ(scalar(*plain, "PRAGMA user_version"), 0);
    EXPECT_EQ(objects(*plain, "table"), std::set<std::string>{});
    EXPECT_EQ(objects(*plain, "view"), std::set<std::string>{"registered_instances"});
    // Removes the cause, so the following open must succeed on the very file that failed before.
    mustExec(*plain, "DROP VIEW registered_instances");
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), schemaVersion);
  EXPECT_EQ(objects(*db, "table").size(), schemaTables.size());
}

// A file of a version above this build's was migrated by a newer build:
// it is refused, and not a byte of it changes.
TEST(SchemaVersion, NewerFileIsRefusedUnchanged) {
  test::TempDir dir;
  const std::string path = dir.file("lumbra.db");
  // One above the latest, the smallest version this build cannot know.
  const int64_t newer = schemaVersion + 1;
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    // The dropped index would be made again if any migration ran on the file, which would change
    // its bytes.
    mustExec(*db, "DROP INDEX idx_files_status; PRAGMA user_version = " + std::to_string(newer));
  }
  // Read once the handle is closed, so that the changes just made are in the file.
  const std::string bytes = test::readFile(path);
  auto refused = openDB(path);
  ASSERT_FALSE(refused);
  // With a latest version of 5, the message begins: database schema version 6 is newer than this
  // build knows (5).
  EXPECT_EQ(refused.error().message(),
            "database schema version " + std::to_string(newer) + " is newer than this build knows (" +
                std::to_string(schemaVersion) + "): the file was written by a newer lumbra-server; start that one");
  EXPECT_EQ(test::readFile(path), bytes);
  std::error_code ec;
  // A write in WAL mode can sit in the log while the main file stays the same, so the log is
  // checked too. If there is no log, file_size sets ec and returns the largest value of its type,
  // which is above 0; the test of ec keeps that from counting as changes.
  EXPECT_FALSE(std::filesystem::file_size(path + "-wal", ec) > 0 && !ec) << "the log holds changes";
}

// Gives f1 a row in each table that refers to a file by its id, some enforced by a foreign key and
// some not, deletes f1 and counts what is left. f2 and the pending reservation show that rows of
// others stay.
TEST_F(DBTest, DeletingAFileCascadesWhereItShould) {
  insertFile("f1", "done", "k1");
  insertFile("f2", "done");
  // Runs on its own because the value is bound as a blob, which the script below has no means for.
  // The length of 6 covers the byte 1 and the five letters after it.
  auto st = db->exec(
      "INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES ('f1', 'e', ?)",
      sql::Blob(std::string_view("\x01state", 6)));
  ASSERT_TRUE(st) << st.error().message();
  // The queue comes before the job and the reservations that refer to it. The reservation for
  // 'pending' is accepted without a files row, because file_id in that table has no foreign key.
  mustExec(*db, R"sql(
    INSERT INTO upload_parts (file_id, part_number, expected_size, storage_path) VALUES ('f1', 1, 5, 'p1'), ('f2', 1, 5, 'p2');
    INSERT INTO live_uploads (file_id, checksum, part_size) VALUES ('f1', 'sha256 x', 5);
    INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at)
      VALUES ('q1', 'inbox', 'o', 'fifo', 1, 60, 100, 't');
    INSERT INTO queue_jobs (file_id, queue_id) VALUES ('f1', 'q1');
    INSERT INTO queue_acks VALUES ('f1', 'c1', 't');
    INSERT INTO queue_reservations VALUES ('f1', 'q1', 5, 1), ('pending', 'q1', 5, 1);
    INSERT INTO file_download_sessions VALUES ('tok', 'f1', 1);
    INSERT INTO file_password_attempts VALUES ('f1', 'client', 1, 1);
    INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, status, created_at)
      VALUES ('f1', 'local', 'proxy', 5, 'ok', 't');
    INSERT INTO upload_idempotency VALUES ('scope', 'kh', 'rh', 'f1', '{}', 1);
    INSERT INTO share_subscriptions VALUES ('f1', 'o', 'a@b', 1, 1);
    INSERT INTO share_events VALUES ('f1', 'upload', 't');
  )sql");
  // Not inserted by the script: the trigger booked it when insertFile added f1 as done with a key.
  // It is asserted first so that the row left after the delete is known to be this one.
  ASSERT_EQ(scalar(*db, "SELECT count(*) FROM account_usage_events WHERE id = 'upload:f1'"), 1);

  // The result is the number of files rows deleted, without the rows removed by the cascades.
  ASSERT_EQ(db->exec("DELETE FROM files WHERE id = 'f1'").value(), 1);

  // Tables with a cascading reference to files lose their f1 rows. Traffic, idempotency, usage and
  // sharing rows have no such reference and outlive the file. queue_reservations has none either,
  // so f1's reservation does not go by a cascade, and yet it must go.
  struct Case {
    std::string table;
    int64_t left;
  } cases[] = {
      {"upload_parts", 1},  // f2's part stays
      {"live_uploads", 0},
      {"multipart_verification", 0},
      {"queue_jobs", 0},
      {"queue_acks", 0},
      {"queue_reservations", 1},  // the one for a file not yet created stays
      {"file_download_sessions", 0},
      {"file_password_attempts", 0},
      {"download_traffic", 1},
      {"upload_idempotency", 1},
      {"account_usage_events", 1},
      {"share_subscriptions", 1},
      {"share_events", 1},
      {"queues", 1},
  };
  for (auto& c : cases) EXPECT_EQ(scalar(*db, "SELECT count(*) FROM " + c.table), c.left) << c.table;
  // The count of 1 would also be right if the wrong reservation had gone, so the one that is left
  // is named.
  EXPECT_EQ(texts(*db, "SELECT file_id FROM queue_reservations"), std::vector<std::string>{"pending"});
}

// The link from a site to a file works one way: while site_files names the file, deleting it is
// refused, and deleting the site removes the links but not the file. Code that removes both has to
// delete the site first.
TEST_F(DBTest, SiteFilesKeepTheirFilesUntilTheSiteGoes) {
  insertFile("f1");
  mustExec(*db,
           "INSERT INTO sites (id, token_hash, name, file_count, total_size, created_at) VALUES ('s1', 'h', 'site', "
           "1, 5, 't');"
           "INSERT INTO site_manifest VALUES ('s1', 'index.html', 5, 'text/html');"
           "INSERT INTO site_files VALUES ('s1', 'index.html', 'f1');");
  auto refused = db->exec("DELETE FROM files WHERE id = 'f1'");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM files"), 1);

  // Cascades to the links and the manifest. The file stays, and the last line shows that it can
  // now be deleted.
  ASSERT_TRUE(db->exec("DELETE FROM sites WHERE id = 's1'"));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM site_files"), 0);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM site_manifest"), 0);
  EXPECT_EQ(db->exec("DELETE FROM files WHERE id = 'f1'").value(), 1);
}

// Goes through the ways a files row can become done, and the updates that must not book anything.
// A booking has the id upload: plus the file's id, which is what keeps it to one for each file.
TEST_F(DBTest, UsageTriggersBookEachFinishedUploadOnce) {
  // k1 belongs to no account and k2 to acc1, so the two kinds of identity, key and account, can
  // both be expected below.
  mustExec(*db,
           "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('k1', 'n', 'p', 'h1', 't'), "
           "('k2', 'n', 'p', 'h2', 't');"
           "INSERT INTO accounts VALUES ('acc1', 'a@example.com', 't');"
           "INSERT INTO account_api_keys VALUES ('k2', 'acc1');");
  // Returns a list rather than one text, so that no booking gives an empty list and a second
  // booking would show as an extra entry.
  auto usageOf = [&](const std::string& id) {
    return texts(*db, "SELECT identity || '|' || kind || '|' || bytes || '|' || estimated || '|' || created_at "
                      "FROM account_usage_events WHERE id = 'upload:" + id + "'");
  };
  using V = std::vector<std::string>;

  // Inserted as done.
  insertFile("a", "done", "k1", 11);
  insertFile("b", "done", "k2", 12);
  // Without a key there is nobody to book the upload to, so c gets no row, although it is done.
  insertFile("c", "done", std::nullopt, 13);
  insertFile("d", "preparing", "k1", 14);
  EXPECT_EQ(usageOf("a"), V{"key:k1|upload|11|0|2026-03-01T10:00:00Z"});
  EXPECT_EQ(usageOf("b"), V{"account:acc1|upload|12|0|2026-03-01T10:00:00Z"});
  EXPECT_EQ(usageOf("c"), V{});
  EXPECT_EQ(usageOf("d"), V{});

  // Turned done later: booked at the completion time.
  ASSERT_TRUE(db->exec(
      "UPDATE files SET status = 'done', completed_at = '2026-03-01T11:00:00Z' WHERE id = 'd' AND status = 'preparing'"));
  EXPECT_EQ(usageOf("d"), V{"key:k1|upload|14|0|2026-03-01T11:00:00Z"});

  // Turned done without a completion time: booked at the creation time.
  insertFile("e", "preparing", "k2", 15);
  ASSERT_TRUE(db->exec("UPDATE files SET status = 'done' WHERE id = 'e'"));
  EXPECT_EQ(usageOf("e"), V{"account:acc1|upload|15|0|2026-03-01T10:00:00Z"});

  // Further updates of a done row add nothing and change nothing.
  ASSERT_TRUE(db->exec("UPDATE files SET status = 'done', size = 99, completed_at = 'later' WHERE id = 'd'"));
  // The size of 99 and the new completion time from the line above must not reach the booking: it
  // keeps 14 bytes and 11:00.
  ASSERT_TRUE(db->exec("UPDATE files SET download_count = download_count + 1 WHERE id = 'd'"));
  EXPECT_EQ(usageOf("d"), V{"key:k1|upload|14|0|2026-03-01T11:00:00Z"});

  // A cancelled session never books.
  insertFile("f", "preparing", "k1");
  ASSERT_TRUE(db->exec("UPDATE files SET status = 'cancelled' WHERE id = 'f'"));
  EXPECT_EQ(usageOf("f"), V{});

  // A usage row that already exists is left as it is.
  mustExec(*db, "INSERT INTO account_usage_events VALUES ('upload:g', 'key:old', 'upload', 1, 1, 'then')");
  // The row for g exists before the file does. The trigger must neither fail, which would refuse
  // the files row, nor overwrite what is there.
  insertFile("g", "done", "k1", 16);
  EXPECT_EQ(usageOf("g"), V{"key:old|upload|1|1|then"});

  // The bookings are those of a, b, d, e and g; c had no key and f was cancelled.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM account_usage_events"), 5);
}

// Every value is different from the others in its kind, such as 1001, 1002 and 1003 for the three
// sizes, so two fields read from each other's columns would show.
TEST_F(DBTest, GetFileReadsEveryField) {
  auto r = db->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, created_at, "
      "completed_at, expires_at, max_downloads, download_count, burn_after_read, burn_consumed_at, etag, "
      "storage_profile, provider_upload_id, upload_mode, upload_expires_at, upload_token_hash, upload_offset, "
      "checksum, password_hash, client_encryption, queue_id, queue_producer_id) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "abcdefghij", "report.pdf", "application/pdf", 1001, 1002, "done", "objects/abcdefghij", "key1",
      "2026-01-01T00:00:00Z", "2026-01-01T00:00:05Z", "2026-02-01T00:00:00Z", 7, 3, 1, "2026-01-01T00:10:00Z",
      "etag-1", "s3-main", "up-1", "multipart", "2026-01-02T00:00:00Z", "tokhash", 1003, "sha256 AAAA", "pbkdf2$x",
      "age", "q1", "prod1");
  ASSERT_TRUE(r) << r.error().message();
  // The record covers the 27 columns inserted above. The columns that later migrations added keep
  // their defaults and have no check here.
  auto f = getFile(bg(), *db, "abcdefghij");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->ID, "abcdefghij");
  EXPECT_EQ(f->Name, "report.pdf");
  EXPECT_EQ(f->ContentType, "application/pdf");
  EXPECT_EQ(f->Status, "done");
  EXPECT_EQ(f->StoragePath, "objects/abcdefghij");
  EXPECT_EQ(f->StorageProfile, "s3-main");
  EXPECT_EQ(f->CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(f->CompletedAt, "2026-01-01T00:00:05Z");
  EXPECT_EQ(f->ExpiresAt, "2026-02-01T00:00:00Z");
  EXPECT_EQ(f->APIKeyID, "key1");
  EXPECT_EQ(f->BurnConsumedAt, "2026-01-01T00:10:00Z");
  EXPECT_EQ(f->ETag, "etag-1");
  EXPECT_EQ(f->ProviderUploadID, "up-1");
  EXPECT_EQ(f->Size, 1001);
  EXPECT_EQ(f->ExpectedSize, 1002);
  EXPECT_EQ(f->MaxDownloads, std::optional<int64_t>(7));
  EXPECT_EQ(f->DownloadCount, 3);
  EXPECT_TRUE(f->BurnAfterRead);
  EXPECT_EQ(f->UploadMode, "multipart");
  EXPECT_EQ(f->UploadExpiresAt, "2026-01-02T00:00:00Z");
  EXPECT_EQ(f->UploadTokenHash, "tokhash");
  EXPECT_EQ(f->Checksum, "sha256 AAAA");
  EXPECT_EQ(f->UploadOffset, 1003);
  EXPECT_EQ(f->PasswordHash, "pbkdf2$x");
  EXPECT_EQ(f->ClientEncryption, "age");
  EXPECT_EQ(f->QueueID, "q1");
  EXPECT_EQ(f->QueueProducerID, "prod1");
}

// Reads a row with the nullable columns left out, then changes two of its columns to see how their
// values are mapped.
TEST_F(DBTest, GetFileNullablesAndFlags) {
  insertFile("plain", "preparing");
  auto f = getFile(bg(), *db, "plain");
  ASSERT_TRUE(f) << f.error().message();
  // These pointers have to be of one type for the list, so MaxDownloads, an optional number, is
  // not among them; the cases below cover it.
  for (auto* o : {&f->CompletedAt, &f->ExpiresAt, &f->APIKeyID, &f->BurnConsumedAt, &f->ETag, &f->ProviderUploadID,
                  &f->UploadExpiresAt, &f->UploadTokenHash, &f->Checksum, &f->PasswordHash, &f->ClientEncryption,
                  &f->QueueID, &f->QueueProducerID})
    EXPECT_FALSE(o->has_value());

  // A burn value of 2 must read as true, so the flag means non-zero and not equal to 1. A limit of
  // 0 must stay apart from no limit at all, which an optional can express and a plain number could
  // not.
  struct Case {
    int64_t burn;
    std::optional<int64_t> maxDownloads;
    bool wantBurn;
  } cases[] = {
      {0, std::nullopt, false},
      {1, 0, true},
      {2, 5, true},
  };
  for (auto& c : cases) {
    // An absent maxDownloads is bound as NULL, so the first case also writes the column
    // explicitly.
    ASSERT_TRUE(db->exec("UPDATE files SET burn_after_read = ?, max_downloads = ? WHERE id = 'plain'", c.burn,
                         c.maxDownloads));
    auto g = getFile(bg(), *db, "plain");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->BurnAfterRead, c.wantBurn) << c.burn;
    EXPECT_EQ(g->MaxDownloads, c.maxDownloads) << c.burn;
  }
}

// A missing row is an error of its own that callers can tell from a failed query; the next test
// checks the other side.
TEST_F(DBTest, GetFileMissingIsNotFound) {
  auto f = getFile(bg(), *db, "nosuchfile");
  ASSERT_FALSE(f);
  EXPECT_TRUE(is(f.error(), errNotFound));
  EXPECT_EQ(f.error().message(), "not found");
  // The identity is the value, not the text.
  EXPECT_FALSE(is(Error("not found"), errNotFound));
}

// The database has no tables at all, so the query itself fails. If that came back as not found, a
// broken database would look like a deleted file.
TEST_F(DBTest, GetFileQueryFailureIsNotNotFound) {
  auto bare = sql::Database::open(dir.file("bare.db"));
  ASSERT_TRUE(bare);
  auto f = getFile(bg(), **bare, "x");
  ASSERT_FALSE(f);
  EXPECT_FALSE(is(f.error(), errNotFound));
  EXPECT_NE(f.error().message().find("no such table: files"), std::string::npos);
}

// getFile takes the transaction in place of the database and must read through it: the row was
// inserted as preparing, and just the uncommitted update inside makes it done.
TEST_F(DBTest, GetFileInsideATransaction) {
  insertFile("f1", "preparing");
  auto r = db->transaction([&](sql::Tx& tx) -> Result<std::string> {
    // An error is handed on as the result of the lambda, so the check after the transaction
    // reports it.
    if (auto u = tx.exec("UPDATE files SET status = 'done' WHERE id = 'f1'"); !u) return fail(u.error());
    auto f = getFile(bg(), tx, "f1");
    if (!f) return fail(f.error());
    return f->Status;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "done");
}

// scanFile has to refuse a row it cannot fill a record from, instead of leaving fields at whatever
// they were. Three rows are tried: too few columns, a proper one, and one with a NULL in a
// required field.
TEST_F(DBTest, ScanFileRefusesRowsOfAnotherShape) {
  auto few = db->queryRow("SELECT 'x', 'y'");
  ASSERT_TRUE(few && *few);
  fileRecord f;
  EXPECT_FALSE(scanFile(**few, f));

  insertFile("f1");
  // fileColumns is the column list that scanFile expects. This row has NULLs in its nullable
  // columns and must be accepted, which shows that the refusal below is about the name.
  auto nulled = db->queryRow(std::string("SELECT ") + fileColumns + " FROM files");
  ASSERT_TRUE(nulled && *nulled);
  EXPECT_TRUE(scanFile(**nulled, f));
  // Has the full number of columns, 27, with NULL in the place of the name.
  auto withNullName = db->queryRow(
      "SELECT id, NULL, content_type, size, expected_size, status, storage_path, storage_profile, provider_upload_id, "
      "api_key_id, created_at, completed_at, expires_at, max_downloads, download_count, burn_after_read, "
      "burn_consumed_at, etag, upload_mode, upload_expires_at, upload_token_hash, upload_offset, checksum, "
      "password_hash, client_encryption, queue_id, queue_producer_id FROM files");
  ASSERT_TRUE(withNullName && *withNullName);
  EXPECT_FALSE(scanFile(**withNullName, f));
}

// The named states are the very words the statements write and the stored
// rows hold: renaming one must not change what a database says.
TEST_F(DBTest, NamedStatesAreTheStoredWords) {
  // name is the constant used in the code and word the text spelled out by hand; taking both from
  // the constant would prove nothing.
  struct Case {
    std::string_view name;
    const char* word;
  } cases[] = {
      {fileStatus::preparing, "preparing"}, {fileStatus::done, "done"},     {fileStatus::cancelled, "cancelled"},
      {fileStatus::expired, "expired"},     {keyStatus::active, "active"},  {keyStatus::disabled, "disabled"},
      {siteStatus::preparing, "preparing"}, {siteStatus::active, "active"}, {queueStatus::active, "active"},
      {queueStatus::deleted, "deleted"},
  };
  // A string_view against a C string compares the characters, not the addresses.
  for (const auto& c : cases) EXPECT_EQ(c.name, c.word);
  // Each table's default is its first state.
  insertDefaultedRows();
  // The expected value is built from the constant, so this ties the DEFAULT words in the schema to
  // the constants, which are written in different places.
  EXPECT_EQ(texts(*db, "SELECT status FROM api_keys"), std::vector<std::string>{std::string(keyStatus::active)});
  EXPECT_EQ(texts(*db, "SELECT status FROM queue_keys"), std::vector<std::string>{std::string(keyStatus::active)});
  EXPECT_EQ(texts(*db, "SELECT status FROM sites"), std::vector<std::string>{std::string(siteStatus::preparing)});
  EXPECT_EQ(texts(*db, "SELECT status FROM queues"), std::vector<std::string>{std::string(queueStatus::active)});
}

TEST(Expired, OptionalExpiryTimes) {
  using namespace std::chrono;
  // Taken once, so that all cases are built around the same moment. expired is called a little
  // later, which the hour-wide margins of the future cases easily cover.
  auto now = timeutil::now();
  auto utc = [](timeutil::Instant t) { return timeutil::formatRFC3339(t); };
  // The same instant written with a +08:00 offset.
  auto plus8 = [](timeutil::Instant t) {
    // The clock time is moved eight hours ahead, then the closing Z is replaced by the offset:
    // 10:00:00Z becomes 18:00:00+08:00, the same instant. A comparison of the texts alone would
    // take the later clock time for a later moment.
    std::string s = timeutil::formatRFC3339(t + hours(8));
    return s.substr(0, s.size() - 1) + "+08:00";
  };
  // present says whether there is an expiry at all; when it is false, the text is ignored, even a
  // time in the past.
  struct Case {
    std::string name;
    std::string text;
    bool present;
    bool want;
  } cases[] = {
      {"absent", "", false, false},
      {"absent with text", utc(now - hours(1)), false, false},
      {"empty", "", true, false},
      {"not RFC 3339", "tomorrow", true, false},
      {"date only", "2020-01-01", true, false},
      {"one second past", utc(now - seconds(1)), true, true},
      {"equal to the current second", utc(now), true, true},
      {"one hour ahead", utc(now + hours(1)), true, false},
      {"+08:00, an hour past", plus8(now - hours(1)), true, true},
      {"+08:00, an hour ahead", plus8(now + hours(1)), true, false},
      {"long past", "2001-02-03T04:05:06Z", true, true},
  };
  // Text that is empty or not a full RFC 3339 time counts as not expired, so a value that cannot
  // be read keeps the item available. A time equal to the current second already counts as
  // expired.
  for (auto& c : cases) EXPECT_EQ(expired(c.text, c.present), c.want) << c.name << ": " << c.text;
  // The overload for an optional gives the same answers: an empty one does not expire, and one
  // with a time is judged by that time.
  EXPECT_FALSE(expired(std::optional<std::string>()));
  EXPECT_TRUE(expired(std::optional<std::string>(utc(now - seconds(1)))));
}

}  // namespace
}  // namespace lumbra
