/*
 * Checks a SQLite wrapper on real files in a temporary directory, with a fresh database for each
 * test. Arguments are bound to a statement, and results come back as copied rows, a live cursor or
 * callbacks. One connection is shared between threads, and a transaction or an open cursor holds
 * it until it ends, so work inside a transaction has to go through its Tx. Injected faults play
 * the part of disk errors, and second connections show what was really committed. Commits made
 * without a sync are paired with LogSync, whose request must follow the commit it is to cover.
 */
#include "lib/sql/sqlite.h"

#include "lib/sql/log_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace lumbra::sql {
namespace {

using namespace std::chrono_literals;

// ASSERT macros work only in functions that return void, so a failed open is recorded with
// ADD_FAILURE and gives null. The caller has to check the pointer before using it.
std::unique_ptr<Database> openAt(const std::string& path, Options o = {}) {
  auto db = Database::open(path, o);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return nullptr;
  }
  return std::move(*db);
}

// A failed ASSERT leaves only this helper; the test that called it goes on and is marked as
// failed.
void mustExec(Executor& db, std::string_view sql) {
  auto r = db.execScript(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

int64_t count(Executor& db, std::string_view sql) {
  auto r = db.queryRow(sql);
  EXPECT_TRUE(r && *r) << sql;
  return r && *r ? (*r)->int64(0) : -1;
}

// Puts the connection in WAL mode with a table t(v): its synchronous level.
int64_t loggedTable(Database& db) {
  // SQLite stores this mode in the file, so a connection opened to the same path later uses the
  // write-ahead log too. The synchronous level, in contrast, belongs to the connection.
  mustExec(db, "PRAGMA journal_mode=WAL");
  mustExec(db, "CREATE TABLE t(v TEXT)");
  return count(db, "PRAGMA synchronous");
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = openAt(dir.file("t.db"));
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use db without
    // checking it.
    ASSERT_TRUE(db);
  }
  // Declared before db so that it is destroyed after it: the database closes its file before the
  // directory goes away.
  test::TempDir dir;
  std::unique_ptr<Database> db;
};

// Sends one value of each kind through "SELECT ?" and reads the same column with several
// accessors. The integer column of the table holds the converted value: 1.5 reads as 1, and text
// that is no number, a blob and NULL read as 0.
TEST_F(SqliteTest, BindsAndReadsEveryKindOfValue) {
  struct Case {
    std::string name;
    std::function<Result<std::optional<Row>>(Database&)> run;
    Type type;
    std::string text;
    int64_t integer;
  };
  // The length has to be given, since the constructor that takes only a pointer would stop at the
  // NUL and keep just "a".
  const std::string withNul("a\0b", 3);
  const unsigned char bytes[] = {0, 1, 255};
  const char* cText = "plain";
  const Case cases[] = {
      {"int64 max", [](Database& d) { return d.queryRow("SELECT ?", INT64_MAX); }, Type::Integer,
       "9223372036854775807", INT64_MAX},
      {"int64 min", [](Database& d) { return d.queryRow("SELECT ?", INT64_MIN); }, Type::Integer,
       "-9223372036854775808", INT64_MIN},
      {"int", [](Database& d) { return d.queryRow("SELECT ?", 7); }, Type::Integer, "7", 7},
      {"bool", [](Database& d) { return d.queryRow("SELECT ?", true); }, Type::Integer, "1", 1},
      {"double", [](Database& d) { return d.queryRow("SELECT ?", 1.5); }, Type::Real, "1.5", 1},
      {"std::string keeps NUL", [&](Database& d) { return d.queryRow("SELECT ?", withNul); }, Type::Text,
       withNul, 0},
      {"string_view", [](Database& d) { return d.queryRow("SELECT ?", std::string_view("view")); }, Type::Text,
       "view", 0},
      {"const char*", [&](Database& d) { return d.queryRow("SELECT ?", cText); }, Type::Text, "plain", 0},
      {"empty text is not NULL", [](Database& d) { return d.queryRow("SELECT ?", std::string()); }, Type::Text,
       "", 0},
      {"blob", [&](Database& d) { return d.queryRow("SELECT ?", Blob(std::span<const unsigned char>(bytes))); },
       Type::Blob, std::string("\0\1\xff", 3), 0},
      {"empty blob is not NULL", [](Database& d) { return d.queryRow("SELECT ?", Blob(std::string_view())); },
       Type::Blob, "", 0},
      {"null", [](Database& d) { return d.queryRow("SELECT ?", null); }, Type::Null, "", 0},
      {"nullptr", [](Database& d) { return d.queryRow("SELECT ?", nullptr); }, Type::Null, "", 0},
      {"absent optional", [](Database& d) { return d.queryRow("SELECT ?", std::optional<int64_t>()); },
       Type::Null, "", 0},
      {"present optional", [](Database& d) { return d.queryRow("SELECT ?", std::optional<std::string>("x")); },
       Type::Text, "x", 0},
  };
  for (const auto& c : cases) {
    auto r = c.run(*db);
    ASSERT_TRUE(r && *r) << c.name;
    const Row& row = **r;
    EXPECT_EQ(row.columnCount(), 1) << c.name;
    EXPECT_EQ(row.type(0), c.type) << c.name;
    // NULL also reads as empty text, so text alone cannot tell it from an empty string. The isNull
    // and optText checks below are what separate the two.
    EXPECT_EQ(c.type == Type::Blob ? row.blob(0) : row.text(0), c.text) << c.name;
    EXPECT_EQ(row.int64(0), c.integer) << c.name;
    EXPECT_EQ(row.isNull(0), c.type == Type::Null) << c.name;
    EXPECT_EQ(row.optText(0).has_value(), c.type != Type::Null) << c.name;
  }
}

// SQLite leaves the result undefined for a column index out of range, so the wrapper has to check
// it. Columns count from 0, which makes 1 the first index past a single column. The rule holds for
// a copied row and for a live cursor, and for a negative index too.
TEST_F(SqliteTest, ColumnsPastTheEndReadAsNull) {
  auto r = db->queryRow("SELECT 1");
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->isNull(1));
  EXPECT_EQ((*r)->int64(5), 0);
  auto rows = db->rows("SELECT 1");
  ASSERT_TRUE(rows);
  // A cursor starts before the first row; next has to return true before a column can be read.
  ASSERT_TRUE(rows->next().value());
  EXPECT_TRUE(rows->isNull(1));
  EXPECT_EQ(rows->text(-1), "");
}

// insert returns the new rowid, and exec returns the number of rows changed. The id column is an
// alias of the rowid, so the first two inserts give 1 and 2. The UPDATE then finds ids 2 and 3 and
// reports 2, while a DELETE that finds nothing succeeds with 0.
TEST_F(SqliteTest, ExecCountsChangesAndInsertGivesRowid) {
  mustExec(*db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  EXPECT_EQ(db->insert("INSERT INTO t(v) VALUES (?)", "a").value(), 1);
  EXPECT_EQ(db->insert("INSERT INTO t(v) VALUES (?)", "b").value(), 2);
  EXPECT_EQ(db->lastInsertRowid(), 2);
  EXPECT_EQ(db->exec("INSERT INTO t(v) VALUES (?)", "c").value(), 1);
  EXPECT_EQ(db->exec("UPDATE t SET v = 'z' WHERE id >= ?", 2).value(), 2);
  EXPECT_EQ(db->changes(), 2);
  EXPECT_EQ(db->exec("DELETE FROM t WHERE v = ?", "none").value(), 0);
}

// SQLite keeps one change count for the connection, which another thread's statement would
// overwrite. Here the first UPDATE turns 1, 2, 3 into 2, 3, 4 and counts 3; the second thread then
// changes the one row with 2. Each thread must still read its own number afterwards.
TEST_F(SqliteTest, ChangesBelongToTheThreadThatRanTheStatement) {
  mustExec(*db, "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  ASSERT_EQ(db->exec("UPDATE t SET v = v + 1").value(), 3);
  int64_t other = -1;
  // The thread is joined within the same statement, so other can be read below without a lock.
  std::thread([&] {
    EXPECT_EQ(db->exec("UPDATE t SET v = 0 WHERE v = 2").value(), 1);
    other = db->changes();
  }).join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(db->changes(), 3);
}

// Finding nothing is not an error. queryRow then gives a successful result with an empty optional,
// and query one with an empty list, so callers of queryRow have two things to check: whether it
// failed and whether there was a row.
TEST_F(SqliteTest, QueryCollectsQueryRowMayFindNone) {
  mustExec(*db, "CREATE TABLE t(k INTEGER, v TEXT); INSERT INTO t VALUES (1,'a'), (2,'b'), (3,'c')");
  auto rows = db->query("SELECT k, v FROM t WHERE k >= ? ORDER BY k", 2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text(1), "b");
  EXPECT_EQ((*rows)[1].int64(0), 3);
  auto none = db->queryRow("SELECT v FROM t WHERE k = ?", 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = db->query("SELECT v FROM t WHERE k = ?", 9);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The callback may return nothing, and then sees each row, or a Result, and then a failure ends
// the walk and becomes the result of queryEach. With the failure at 2, rows 3 and 4 are not
// visited.
TEST_F(SqliteTest, QueryEachWalksRowsAndStopsAtTheFirstError) {
  mustExec(*db, "CREATE TABLE t(k INTEGER); INSERT INTO t VALUES (1), (2), (3), (4)");
  std::vector<int64_t> seen;
  auto all = db->queryEach("SELECT k FROM t ORDER BY k", [&](const RowReader& r) { seen.push_back(r.int64(0)); });
  ASSERT_TRUE(all);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
  seen.clear();
  auto stopped = db->queryEach("SELECT k FROM t ORDER BY k", [&](const RowReader& r) -> Result<void> {
    seen.push_back(r.int64(0));
    if (r.int64(0) == 2) return fail("enough");
    return ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  // The statement was given back in a usable state.
  EXPECT_EQ(db->query("SELECT k FROM t ORDER BY k").value().size(), 4u);
}

TEST_F(SqliteTest, FailuresCarrySqliteText) {
  // Table p stays empty, so whatever non-null value goes into c.pid breaks the foreign key. The
  // row in u is there for the UNIQUE case to collide with.
  mustExec(*db,
           "CREATE TABLE p(id TEXT PRIMARY KEY);"
           "CREATE TABLE c(pid TEXT REFERENCES p(id));"
           "CREATE TABLE u(k TEXT UNIQUE NOT NULL);"
           "INSERT INTO u VALUES ('x')");
  // The wanted text is searched for within the message, so the wrapper may add to SQLite's words
  // but must not drop them. The argument counts and the single-statement rule are checked as well:
  // exec takes exactly one statement, and several belong in execScript.
  struct Case {
    std::string name;
    std::function<Result<int64_t>()> run;
    std::string want;
  } cases[] = {
      {"syntax", [&] { return db->exec("SELEC 1"); }, "syntax error"},
      {"missing table", [&] { return db->exec("SELECT * FROM nowhere"); }, "no such table: nowhere"},
      {"unique", [&] { return db->exec("INSERT INTO u VALUES (?)", "x"); }, "UNIQUE constraint failed: u.k"},
      {"not null", [&] { return db->exec("INSERT INTO u VALUES (?)", null); }, "NOT NULL constraint failed: u.k"},
      {"foreign key", [&] { return db->exec("INSERT INTO c VALUES (?)", "nobody"); },
       "FOREIGN KEY constraint failed"},
      {"too many arguments", [&] { return db->exec("SELECT ?", 1, 2); }, "expected 1 arguments, got 2"},
      {"too few arguments", [&] { return db->exec("SELECT ?, ?", 1); }, "expected 2 arguments, got 1"},
      {"two statements", [&] { return db->exec("SELECT 1; SELECT 2"); }, "more than one statement"},
  };
  for (auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  // A trailing semicolon or comment is still one statement.
  EXPECT_TRUE(db->exec("SELECT 1;  -- done\n"));
}

// execScript opens no transaction of its own. The statements before the failure have been
// committed one by one and stay, and those after it are not run: table a has its row, and table b
// does not exist.
TEST_F(SqliteTest, ScriptKeepsWhatRanBeforeItsFailure) {
  auto r = db->execScript("CREATE TABLE a(x); INSERT INTO a VALUES (1); INSERT INTO nowhere VALUES (2); "
                          "CREATE TABLE b(x)");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no such table: nowhere"), std::string::npos);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM a"), 1);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0);
}

TEST_F(SqliteTest, OpenFailures) {
  // SQLite creates a missing file but not a missing directory, which is why this path fails.
  auto missingDir = Database::open(dir.file("no/such/dir/t.db"));
  ASSERT_FALSE(missingDir);
  EXPECT_NE(missingDir.error().message().find("unable to open database file"), std::string::npos);

  test::writeFile(dir.file("junk.db"), std::string(4096, 'x'));
  // SQLite by itself opens such a file without complaint and notices the content only at the first
  // read. That open fails here means it already touches the file, so callers learn of a bad file
  // at once.
  auto junk = Database::open(dir.file("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().message().find("file is not a database"), std::string::npos);
}

// The first two checks fix the defaults: foreign keys on and a busy timeout of 5000 ms. SQLite
// keeps both per connection and not in the file, so they have to be set at each open.
TEST_F(SqliteTest, OptionsApplyToTheConnection) {
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(*db, "PRAGMA busy_timeout"), 5000);
  auto loose = openAt(dir.file("loose.db"), Options{.busyTimeoutMs = 0, .foreignKeys = false});
  ASSERT_TRUE(loose);
  EXPECT_EQ(count(*loose, "PRAGMA foreign_keys"), 0);
  EXPECT_EQ(count(*loose, "PRAGMA busy_timeout"), 0);
}

// Covers the three ways a body can end. A returned value commits and is passed on to the caller, a
// returned failure rolls back and keeps its message, and an exception rolls back and travels on
// unchanged. Only the first row may remain.
TEST_F(SqliteTest, TransactionCommitsValueAndRollsBackOnErrorOrThrow) {
  mustExec(*db, "CREATE TABLE t(v TEXT)");
  auto committed = db->transaction([&](Tx& tx) -> Result<int64_t> {
    if (auto r = tx.exec("INSERT INTO t VALUES (?)", "kept"); !r) return fail(r.error());
    return tx.lastInsertRowid();
  });
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, 1);

  auto failed = db->transaction([&](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t VALUES (?)", "undone"));
    EXPECT_EQ(tx.changes(), 1);
    return fail("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");

  // The insert succeeds before the throw, so there is something for the rollback to take away.
  EXPECT_THROW(db->transaction([&](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t VALUES (?)", "thrown"));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  auto rows = db->query("SELECT v FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0), "kept");
  // The connection is free again after each of them.
  EXPECT_TRUE(db->exec("INSERT INTO t VALUES ('after')"));
}

// A set fault fails the statements it picks, already cached or not, in a
// transaction or not, with its own error and without running them; the
// others run, and taking the fault away leaves the connection as it was.
TEST_F(SqliteTest, AFaultFailsTheStatementsItPicks) {
  mustExec(*db, "CREATE TABLE t(v TEXT)");
  // The same text is used for the calls with and without the fault, so the refused ones meet a
  // statement that is already cached.
  const std::string insert = "INSERT INTO t VALUES (?)";
  ASSERT_TRUE(db->exec(insert, "before"));  // now cached
  const Error injected("disk I/O error");
  std::vector<std::string> seen;
  // The callback gets the SQL text before the statement runs. Returning an error fails the
  // statement with it, and returning nullopt lets it run.
  db->setFault([&](std::string_view sql) -> std::optional<Error> {
    seen.emplace_back(sql);
    if (sql.starts_with("INSERT")) return injected;
    return std::nullopt;
  });

  auto direct = db->exec(insert, "refused");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "disk I/O error");
  // The UPDATE passes the fault and changes the first row, then the INSERT is refused and the body
  // returns its error. The failure therefore counts as the Body step, and the rollback has a real
  // change to undo.
  auto inTx = db->steppedTransaction([&](Tx& tx) -> Result<void> {
    if (auto r = tx.exec("UPDATE t SET v = 'changed'"); !r) return fail(r.error());
    if (auto r = tx.exec(insert, "refused too"); !r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(inTx);
  EXPECT_EQ(inTx.error().step, TxStep::Body);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t WHERE v = 'before'"), 1);  // the update was undone
  // Without this check the count above would also hold if the UPDATE had not been tried at all.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "UPDATE t SET v = 'changed'"), seen.end());

  // An empty function takes the fault away. Two rows are left, "before" and "after", so neither
  // refused insert ran.
  db->setFault({});
  ASSERT_TRUE(db->exec(insert, "after"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 2);
}

// The seam sees each transaction's BEGIN and COMMIT too: a failed BEGIN
// runs nothing, a failed COMMIT undoes everything the transaction did, and
// each says which step it was.
TEST_F(SqliteTest, AFaultFailsATransactionsBeginOrCommit) {
  mustExec(*db, "CREATE TABLE t(v TEXT)");
  for (const auto& [statement, step] : {std::pair{"BEGIN IMMEDIATE", TxStep::Begin}, {"COMMIT", TxStep::Commit}}) {
    SCOPED_TRACE(statement);
    // Counts the runs of the body: 0 when BEGIN fails, and 1 when COMMIT fails, as the body has
    // finished by then.
    int ran = 0;
    db->setFault([&](std::string_view sql) -> std::optional<Error> {
      if (sql == statement) return Error("disk I/O error");
      return std::nullopt;
    });
    auto r = db->steppedTransaction([&](Tx& tx) -> Result<void> {
      ran++;
      if (auto e = tx.exec("INSERT INTO t VALUES ('refused')"); !e) return fail(e.error());
      return {};
    });
    // The fault goes before the checks, so that the statements below run on an ordinary
    // connection.
    db->setFault({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, step);
    EXPECT_EQ(ran, step == TxStep::Begin ? 0 : 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 0);
    // SQLite can stay inside a transaction after a failed COMMIT, and a new BEGIN would then be
    // refused. That this one works shows that the wrapper has rolled back. The row is deleted
    // afterwards because the next round expects an empty table.
    ASSERT_TRUE(db->transaction([&](Tx& tx) -> Result<void> {
      if (auto e = tx.exec("INSERT INTO t VALUES ('after')"); !e) return fail(e.error());
      return {};
    }));
    mustExec(*db, "DELETE FROM t");
  }
}

// An unsynced transaction relaxes the sync of its own commit only: in a
// write-ahead log it commits like any other (a second connection and a
// reopened file see it), and whatever way it ends the connection's level
// is back; without the log nothing is relaxed at all.
TEST_F(SqliteTest, UnsyncedTransactionCommitsAndLeavesTheSyncLevelAsItWas) {
  auto level = [](Database& d) { return count(d, "PRAGMA synchronous"); };
  const int64_t before = loggedTable(*db);
  // Level 1 is NORMAL, the one an unsynced transaction uses. If the connection already stood
  // there, restoring it could not be told from doing nothing.
  ASSERT_GT(before, 1) << "the test needs a connection that syncs each commit";

  int64_t inside = -1;
  auto kept = db->transaction(
      [&](Tx& tx) -> Result<void> {
        // The level is read through the Tx, because the database itself throws when the thread
        // already holds it.
        inside = count(tx, "PRAGMA synchronous");
        if (auto r = tx.exec("INSERT INTO t VALUES ('kept')"); !r) return fail(r.error());
        return ok();
      },
      TxMode::Immediate, Durability::Unsynced);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(inside, 1);  // NORMAL for the commit
  EXPECT_EQ(level(*db), before);

  auto undone = db->transaction(
      [&](Tx& tx) -> Result<void> {
        EXPECT_TRUE(tx.exec("INSERT INTO t VALUES ('undone')"));
        return fail("changed my mind");
      },
      TxMode::Immediate, Durability::Unsynced);
  EXPECT_FALSE(undone);
  EXPECT_EQ(level(*db), before);
  EXPECT_THROW(db->transaction([&](Tx&) -> Result<void> { throw std::runtime_error("boom"); }, TxMode::Immediate,
                               Durability::Unsynced),
               std::runtime_error);
  EXPECT_EQ(level(*db), before);

  // A second connection sees only what is committed. It finds "kept" and a total of one row, so
  // the rolled-back insert is gone.
  auto other = openAt(dir.file("t.db"));
  ASSERT_TRUE(other);
  EXPECT_EQ(count(*other, "SELECT count(*) FROM t WHERE v = 'kept'"), 1);
  EXPECT_EQ(count(*other, "SELECT count(*) FROM t"), 1);
  other.reset();
  // With both connections closed, the reopened one has to find the row in the files and cannot
  // profit from the state of an open connection.
  db.reset();
  db = openAt(dir.file("t.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM t"), 1);

  // A rollback journal gains nothing from NORMAL and risks more: left alone.
  auto plain = openAt(dir.file("plain.db"));
  ASSERT_TRUE(plain);
  mustExec(*plain, "CREATE TABLE t(v TEXT)");
  const int64_t plainLevel = level(*plain);
  // Set back to -1, since it still holds the 1 from the first transaction and would hide a body
  // that did not run.
  inside = -1;
  ASSERT_TRUE(plain->transaction(
      [&](Tx& tx) -> Result<void> {
        inside = count(tx, "PRAGMA synchronous");
        return ok();
      },
      TxMode::Immediate, Durability::Unsynced));
  EXPECT_EQ(inside, plainLevel);
}

// A restore of the level that fails after an unsynced commit is tried
// again, and when that fails too it is logged and the connection is not
// used unsynced: every statement and BEGIN fails, naming why, until a
// later try restores the level.
TEST_F(SqliteTest, AFailedRestoreOfTheSyncLevelStopsTheConnectionUntilItIsBack) {
  auto level = [](Database& d) { return count(d, "PRAGMA synchronous"); };
  const int64_t before = loggedTable(*db);
  ASSERT_GT(before, 1) << "the test needs a connection that syncs each commit";
  const std::string restore = "PRAGMA synchronous=" + std::to_string(before);
  auto unsynced = [&](std::string_view v) {
    return db->transaction(
        [&](Tx& tx) -> Result<void> {
          if (auto r = tx.exec("INSERT INTO t VALUES (?)", v); !r) return fail(r.error());
          return ok();
        },
        TxMode::Immediate, Durability::Unsynced);
  };

  // One failed try is made good by the second.
  int tries = 0;
  db->setFault([&](std::string_view sql) -> std::optional<Error> {
    // The && makes sure that only restore statements are counted. The first finds tries at 0 and
    // fails, the second finds 1 and passes, so tries ends at 2.
    if (sql == restore && tries++ == 0) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  ASSERT_TRUE(unsynced("once"));
  db->setFault({});
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(level(*db), before);

  test::LogCapture logs(log::processLogger());
  bool failing = true;
  // The callback reads failing by reference, so the test can later let the restore through without
  // replacing the fault.
  db->setFault([&](std::string_view sql) -> std::optional<Error> {
    if (failing && sql == restore) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  // The commit itself stands; what follows it is refused.
  ASSERT_TRUE(unsynced("kept"));
  EXPECT_NE(logs.all().find("synchronous setting not restored"), std::string::npos) << logs.all();
  EXPECT_NE(logs.all().find("disk I/O error (injected)"), std::string::npos) << logs.all();
  auto refusedTx = db->transaction([&](Tx& tx) -> Result<void> {
    if (auto r = tx.exec("INSERT INTO t VALUES ('no')"); !r) return fail(r.error());
    return ok();
  });
  ASSERT_FALSE(refusedTx);
  EXPECT_NE(refusedTx.error().message().find("synchronous setting is not restored"), std::string::npos)
      << refusedTx.error().message();
  auto refusedExec = db->exec("INSERT INTO t VALUES ('no')");
  ASSERT_FALSE(refusedExec);
  // The refused statement names the error that kept the level from being restored, not just the
  // fact that it was refused.
  EXPECT_NE(refusedExec.error().message().find("disk I/O error (injected)"), std::string::npos);

  failing = false;
  // This read is itself the later try: the connection restores the level before it runs the
  // statement, so the value is already the old one.
  EXPECT_EQ(level(*db), before);
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('after')"));
  db->setFault({});
  EXPECT_EQ(count(*db, "SELECT count(*) FROM t WHERE v = 'no'"), 0);
  // The three rows are "once", "kept" and "after"; both commits whose restore failed at first are
  // still there.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM t"), 3);
}

// A sync asked for after Unsynced commits answers each caller once it has
// run; requests that arrive while a sync cannot start share the next one;
// a sync that cannot reach the log tells every request of its round; and
// a database without the log has nothing to sync.
TEST_F(SqliteTest, LogSyncSharesSyncsAndReportsWhatFails) {
  mustExec(*db, "PRAGMA journal_mode=WAL");
  mustExec(*db, "CREATE TABLE t(v INTEGER)");
  auto syncs = std::make_unique<LogSync>(*db);
  // A ticket that no request gave out has nothing to wait for, so wait returns at once and no sync
  // is run.
  EXPECT_TRUE(syncs->wait({}));
  EXPECT_EQ(syncs->syncs(), 0u);

  auto commit = [&](int v) {
    return db->transaction([&](Tx& tx) { return tx.exec("INSERT INTO t VALUES (?)", v); }, TxMode::Immediate,
                           Durability::Unsynced);
  };
  std::vector<std::future<int>> writers;
  // Eight writers make 25 commits each, 200 in all, with distinct values because w * 100 keeps
  // their ranges apart. Failures are counted and returned, and the main thread checks them.
  for (int w = 0; w < 8; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      int failures = 0;
      for (int i = 0; i < 25; ++i) {
        if (!commit(w * 100 + i)) failures++;
        // The request comes after the commit, so the sync that answers it covers that commit. As a
        // writer waits before it goes on, it has at most one request open.
        if (!syncs->wait(syncs->request())) failures++;
      }
      return failures;
    }));
  }
  for (auto& w : writers) EXPECT_EQ(w.get(), 0);
  // The bounds are wide because the sharing depends on timing: 200 requests cost at most 200 syncs
  // if none is shared, and at least one in any case.
  EXPECT_GE(syncs->syncs(), 1u);
  EXPECT_LE(syncs->syncs(), 200u);
  auto other = openAt(dir.file("t.db"));
  ASSERT_TRUE(other);
  EXPECT_EQ(count(*other, "SELECT count(*) FROM t"), 200);
  other.reset();

  // While another thread holds the connection no sync can find the log:
  // ten requests made meanwhile cost at most two syncs (one may have begun
  // before the rest arrived).
  const size_t before = syncs->syncs();
  // held tells the test that the other thread is inside its transaction, and release lets that
  // transaction end.
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return db->transaction([&](Tx&) -> Result<void> {
      held.set_value();
      released.wait();
      return ok();
    });
  });
  // Without this wait the requests could be served before the connection is taken, one sync after
  // another, and the upper bound of two would not hold.
  held.get_future().wait();
  std::vector<LogSync::Ticket> tickets;
  for (int i = 0; i < 10; ++i) tickets.push_back(syncs->request());
  // The release has to come before holder.get() and the waits on the tickets, since both need the
  // transaction to end and would otherwise block for good.
  release.set_value();
  EXPECT_TRUE(holder.get());
  for (auto& t : tickets) EXPECT_TRUE(syncs->wait(t));
  EXPECT_GE(syncs->syncs() - before, 1u);
  EXPECT_LE(syncs->syncs() - before, 2u);

#ifndef _WIN32
  // The log taken away from under the connection (POSIX lets an open file
  // go): the sync says so rather than claiming the commit is on disk.
  std::filesystem::remove(dir.file("t.db-wal"));
  // The commit still succeeds, as the connection goes on writing to the log file it has open. Only
  // the sync afterwards notices that the file is gone from its path.
  ASSERT_TRUE(commit(-1));
  auto lost = syncs->wait(syncs->request());
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("write-ahead log"), std::string::npos) << lost.error().message();
#endif
  syncs.reset();  // ends its thread

  auto plain = openAt(dir.file("plain.db"));
  ASSERT_TRUE(plain);
  mustExec(*plain, "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1)");
  // This file keeps its rollback journal, so there is no write-ahead log waiting for a sync and
  // syncLog simply succeeds. The same goes for the database in memory, which has no file at all.
  EXPECT_TRUE(plain->syncLog());
  auto memory = openAt(":memory:");
  ASSERT_TRUE(memory);
  EXPECT_TRUE(memory->syncLog());
}

// The thread that holds the connection would wait for itself if it asked for it again. The wrapper
// throws std::logic_error instead, for a statement and for a second transaction inside a
// transaction, and for a statement while a cursor is open.
TEST_F(SqliteTest, ReentryOnTheHoldingThreadThrowsInsteadOfHanging) {
  mustExec(*db, "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1)");
  auto r = db->transaction([&](Tx&) -> Result<void> {
    EXPECT_THROW((void)db->exec("INSERT INTO t VALUES (2)"), std::logic_error);
    EXPECT_THROW((void)db->transaction([](Tx&) -> Result<void> { return ok(); }), std::logic_error);
    return ok();
  });
  EXPECT_TRUE(r);
  {
    // The cursor lives only in this block; its destruction gives the connection back, and so the
    // insert after it works.
    auto rows = db->rows("SELECT v FROM t");
    ASSERT_TRUE(rows);
    EXPECT_THROW((void)db->exec("INSERT INTO t VALUES (3)"), std::logic_error);
  }
  EXPECT_TRUE(db->exec("INSERT INTO t VALUES (4)"));
  // The two rows are 1 and 4. The refused inserts of 2 and 3 left nothing behind.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM t"), 2);
}

// A Tx belongs to the thread that runs the transaction. The exception is caught inside the new
// thread because one that escaped there would end the process, and refused is read only after the
// join.
TEST_F(SqliteTest, TxRefusesUseFromAnotherThread) {
  auto r = db->transaction([&](Tx& tx) -> Result<void> {
    bool refused = false;
    std::thread([&] {
      try {
        (void)tx.exec("SELECT 1");
      } catch (const std::logic_error&) {
        refused = true;
      }
    }).join();
    EXPECT_TRUE(refused);
    return ok();
  });
  EXPECT_TRUE(r);
}

// Uses one SQL text for the outer walk and for a query inside its callback. If both shared a
// single cached statement, the inner query would reset the outer walk and rebind its argument. The
// outer one starts at 1 and visits 1, 2 and 3; from there the inner one finds 3, 2 and 1 rows.
TEST_F(SqliteTest, NestedUseOfTheSameStatementInsideATransaction) {
  mustExec(*db, "CREATE TABLE t(k INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const char* q = "SELECT k FROM t WHERE k >= ? ORDER BY k";
  std::vector<std::pair<int64_t, size_t>> seen;
  auto r = db->transaction([&](Tx& tx) -> Result<void> {
    // The arguments to bind come after the callback, so the 1 at the end is the lower limit of the
    // outer walk.
    return tx.queryEach(
        q,
        [&](const RowReader& row) -> Result<void> {
          auto inner = tx.query(q, row.int64(0));
          if (!inner) return fail(inner.error());
          seen.emplace_back(row.int64(0), inner->size());
          return ok();
        },
        1);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, size_t>>{{1, 3}, {2, 2}, {3, 1}}));
}

// A second thread's statement must wait for the whole transaction, not
// slip in between its statements: if it did, the rollback would take it
// away too.
TEST_F(SqliteTest, TransactionHoldsTheConnectionUntilItEnds) {
  mustExec(*db, "CREATE TABLE t(v TEXT)");
  std::promise<void> starting;
  std::atomic<bool> otherDone{false};
  // Declared outside the transaction so that it can be joined after it. A join inside the body
  // would not return, as the thread waits for the connection that the body holds.
  std::thread other;
  auto r = db->transaction([&](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t VALUES ('inside')"));
    other = std::thread([&] {
      starting.set_value();
      EXPECT_TRUE(db->exec("INSERT INTO t VALUES ('outside')"));
      otherDone = true;
    });
    starting.get_future().wait();
    // Give a wrongly unguarded statement every chance to land here.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(otherDone.load());
    // Together with the flag this shows from the inside that only the transaction's own row is
    // there.
    EXPECT_EQ(count(tx, "SELECT count(*) FROM t"), 1);
    EXPECT_TRUE(tx.exec("INSERT INTO t VALUES ('inside 2')"));
    return fail("undo");
  });
  // The join comes before the first ASSERT, which might leave the test while the thread is still
  // joinable.
  other.join();
  ASSERT_FALSE(r);
  auto rows = db->query("SELECT v FROM t");
  ASSERT_TRUE(rows);
  // The rollback takes both inside rows. The other thread's insert ran after it, as a commit of
  // its own, and so it stays.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0), "outside");
}

// A cursor keeps the connection for as long as it lives, and not only during a call to next. The
// other thread's DELETE has to wait, so the walk still finds the second row.
TEST_F(SqliteTest, OpenRowsHoldTheConnectionUntilDestroyed) {
  mustExec(*db, "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2)");
  std::atomic<bool> otherDone{false};
  std::thread other;
  {
    auto rows = db->rows("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next().value());
    std::promise<void> starting;
    other = std::thread([&] {
      starting.set_value();
      EXPECT_TRUE(db->exec("DELETE FROM t"));
      otherDone = true;
    });
    starting.get_future().wait();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(otherDone.load());
    ASSERT_TRUE(rows->next().value());
    EXPECT_EQ(rows->int64(0), 2);
    // Reaching the end does not have to free the connection; the test relies only on the end of
    // the block.
    EXPECT_FALSE(rows->next().value());
  }
  other.join();
  // Zero rows show that the DELETE did run once the cursor was gone.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM t"), 0);
}

// Read-modify-write inside transactions loses updates unless each
// transaction owns the connection; single statements must not corrupt
// anything either.
TEST_F(SqliteTest, ConcurrentWritersKeepCountsExact) {
  mustExec(*db,
           "PRAGMA journal_mode=WAL;"
           "CREATE TABLE counter(n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"
           "CREATE TABLE log(thread INTEGER, i INTEGER, PRIMARY KEY (thread, i))");
  // Eight threads with 150 rounds each must bring the counter to 1200. The primary key of the log
  // table makes a repeated round fail instead of passing unseen.
  constexpr int threads = 8, rounds = 150;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; i++) {
        Result<void> r;
        // Even threads add 1 within one statement, which needs no transaction. Odd threads read
        // the value and write it back as two statements, the case where updates can get lost.
        if (t % 2 == 0) {
          auto a = db->exec("UPDATE counter SET n = n + 1");
          auto b = db->exec("INSERT INTO log VALUES (?, ?)", t, i);
          if (!a || !b) r = fail("single statement failed");
        } else {
          r = db->transaction([&](Tx& tx) -> Result<void> {
            auto n = tx.queryRow("SELECT n FROM counter");
            if (!n || !*n) return fail("read failed");
            int64_t v = (*n)->int64(0);
            // Gives the other threads a chance between the read and the write. Without exclusive
            // use two threads could both read 5 and both write 6, and one step would be missing
            // from the total.
            std::this_thread::yield();
            if (auto u = tx.exec("UPDATE counter SET n = ?", v + 1); !u) return fail(u.error());
            if (auto l = tx.exec("INSERT INTO log VALUES (?, ?)", t, i); !l) return fail(l.error());
            return ok();
          });
        }
        if (!r) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(*db, "SELECT n FROM counter"), threads * rounds);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM log"), threads * rounds);
}

// BEGIN IMMEDIATE takes the write lock at once, so another connection to
// the same file (another process) is refused instead of deadlocking later.
TEST_F(SqliteTest, WriteTransactionLocksOutOtherConnections) {
  mustExec(*db, "CREATE TABLE t(v INTEGER)");
  // With no busy timeout the second connection fails at once. With the default it would wait five
  // seconds for a lock that cannot go away meanwhile, as the holder runs on this same thread.
  auto second = openAt(dir.file("t.db"), Options{.busyTimeoutMs = 0});
  ASSERT_TRUE(second);
  auto r = db->transaction([&](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t VALUES (1)"));
    auto blocked = second->exec("INSERT INTO t VALUES (2)");
    EXPECT_FALSE(blocked);
    if (!blocked) {
      EXPECT_NE(blocked.error().message().find("database is locked"), std::string::npos);
    }
    // The body does nothing, so the failure can only come from the transaction itself: the default
    // mode takes the write lock at BEGIN.
    auto beginBlocked = second->transaction([](Tx&) -> Result<void> { return ok(); });
    EXPECT_FALSE(beginBlocked);
    return ok();
  });
  ASSERT_TRUE(r);
  // The commit has released the lock, so the second connection can write again. The rows are then
  // 1 and 3, as the refused 2 was not stored.
  EXPECT_TRUE(second->exec("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM t"), 2);
}

}  // namespace
}  // namespace lumbra::sql
