#include "lib/sql/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "lib/core/os.h"
#include "lib/log/log.h"

namespace lumbra::sql {

namespace {

// The statements cached per connection are the program's constant SQL
// texts; the cap only guards against a caller that builds SQL at run time.
constexpr size_t maxCachedStatements = 512;

// What the last statement a thread ran through a Database changed, so that
// changes() and lastInsertRowid() answer for that thread alone.
struct LastRun {
  const Database* db = nullptr;
  int64_t changes = 0;
  int64_t rowid = 0;
};
thread_local LastRun lastRun;

bool onlySpaceOrComments(const char* p) {
  while (*p) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      p++;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') p++;
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p && !(p[0] == '*' && p[1] == '/')) p++;
      if (*p) p += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Row ----

Row Row::copyOf(const RowReader& r) {
  Row row;
  int n = r.columnCount();
  row.cols_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Value& v = row.cols_[static_cast<size_t>(i)];
    v.type = r.type(i);
    switch (v.type) {
      case Type::Null:
        break;
      case Type::Integer:
        v.i = r.int64(i);
        v.d = static_cast<double>(v.i);
        break;
      case Type::Real:
        v.d = r.real(i);
        v.i = static_cast<int64_t>(v.d);
        break;
      case Type::Text:
        v.s = r.text(i);
        break;
      case Type::Blob:
        v.s = r.blob(i);
        break;
    }
  }
  return row;
}

const Row::Value* Row::at(int i) const {
  if (i < 0 || i >= columnCount()) return nullptr;
  return &cols_[static_cast<size_t>(i)];
}

Type Row::type(int i) const {
  auto v = at(i);
  return v ? v->type : Type::Null;
}

int64_t Row::int64(int i) const {
  auto v = at(i);
  if (!v) return 0;
  if (v->type == Type::Text) return std::strtoll(v->s.c_str(), nullptr, 10);
  return v->i;
}

double Row::real(int i) const {
  auto v = at(i);
  if (!v) return 0;
  if (v->type == Type::Text) return std::strtod(v->s.c_str(), nullptr);
  return v->d;
}

std::string Row::text(int i) const {
  auto v = at(i);
  if (!v) return {};
  switch (v->type) {
    case Type::Null:
      return {};
    case Type::Integer:
      return std::to_string(v->i);
    case Type::Real: {
      // The same rendering SQLite gives a REAL read as text.
      char buf[32];
      sqlite3_snprintf(sizeof buf, buf, "%!.15g", v->d);
      return buf;
    }
    default:
      return v->s;
  }
}

// ---- Lease ----

detail::Lease::Lease(Database& db) : db_(&db) { db.lock(); }

detail::Lease& detail::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

void detail::Lease::release() {
  if (db_) std::exchange(db_, nullptr)->unlock();
}

// ---- Stmt ----

detail::Stmt::~Stmt() {
  if (!s_) return;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  if (busy_) {
    *busy_ = false;
  } else {
    sqlite3_finalize(s_);
  }
}

Result<void> detail::Stmt::checkArgCount(int n) const {
  int want = sqlite3_bind_parameter_count(s_);
  if (want != n) {
    return fail("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(n));
  }
  return ok();
}

void detail::Stmt::bindInt64(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

void detail::Stmt::bindDouble(int i, double v) {
  int rc = sqlite3_bind_double(s_, i, v);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

void detail::Stmt::bindText(int i, std::string_view v) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  int rc = sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

void detail::Stmt::bindBlob(int i, std::string_view v) {
  int rc = v.empty() ? sqlite3_bind_zeroblob(s_, i, 0)
                     : sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

void detail::Stmt::bindNull(int i) {
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

Result<void> detail::Stmt::bindStatus() const {
  if (bindRc_ == SQLITE_OK) return ok();
  return fail(std::string("sql: bind: ") + sqlite3_errstr(bindRc_));
}

Result<bool> detail::Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3* c = sqlite3_db_handle(s_);
    db_->noteFinished(sqlite3_changes64(c), sqlite3_last_insert_rowid(c));
    return false;
  }
  Error err = db_->failure(sqlite3_extended_errcode(sqlite3_db_handle(s_)), db_->errorText());
  // Reset now so a failed statement never keeps a read lock or an open
  // implicit transaction while it waits in the cache.
  sqlite3_reset(s_);
  return fail(err);
}

Result<int64_t> detail::Stmt::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return sqlite3_changes64(sqlite3_db_handle(s_));
  }
}

int detail::Stmt::columnCount() const { return sqlite3_data_count(s_); }

Type detail::Stmt::type(int i) const {
  if (i < 0 || i >= sqlite3_data_count(s_)) return Type::Null;
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER:
      return Type::Integer;
    case SQLITE_FLOAT:
      return Type::Real;
    case SQLITE_TEXT:
      return Type::Text;
    case SQLITE_BLOB:
      return Type::Blob;
    default:
      return Type::Null;
  }
}

int64_t detail::Stmt::int64(int i) const {
  if (i < 0 || i >= sqlite3_data_count(s_)) return 0;
  return sqlite3_column_int64(s_, i);
}

double detail::Stmt::real(int i) const {
  if (i < 0 || i >= sqlite3_data_count(s_)) return 0;
  return sqlite3_column_double(s_, i);
}

std::string detail::Stmt::text(int i) const {
  if (i < 0 || i >= sqlite3_data_count(s_)) return {};
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}

std::string detail::Stmt::blob(int i) const {
  if (i < 0 || i >= sqlite3_data_count(s_)) return {};
  auto p = static_cast<const char*>(sqlite3_column_blob(s_, i));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}

// ---- Executor ----

Result<detail::Stmt> Executor::prepare(std::string_view sql) { return database().prepareLocked(sql); }

int64_t Executor::lastRowidLocked() { return sqlite3_last_insert_rowid(database().conn_); }

Result<void> Executor::execScript(std::string_view sql) {
  auto lease = acquire();
  return database().execLocked(std::string(sql).c_str());
}

// ---- Tx ----

void Tx::check() {
  if (!active_ || !db_.heldByThisThread()) {
    throw std::logic_error("sql: transaction used after its end or from another thread");
  }
}

detail::Lease Tx::acquire() {
  check();
  return detail::Lease();
}

int64_t Tx::changes() {
  check();
  return sqlite3_changes64(db_.conn_);
}

int64_t Tx::lastInsertRowid() {
  check();
  return sqlite3_last_insert_rowid(db_.conn_);
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::open(const std::string& path, const Options& opts) {
  sqlite3* conn = nullptr;
  // The connection is serialised by our own mutex, so SQLite's is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    return fail(msg);
  }
  std::unique_ptr<Database> db(new Database(conn));
  sqlite3_busy_timeout(conn, opts.busyTimeoutMs);
  if (opts.foreignKeys) {
    if (auto r = db->execScript("PRAGMA foreign_keys=ON"); !r) return fail(r.error());
  }
  // Opening is lazy: read the header now so that a file that is not a
  // database fails here rather than at the first statement.
  if (auto r = db->execScript("SELECT count(*) FROM sqlite_master"); !r) return fail(r.error());
  return db;
}

Database::~Database() {
  // Before the close, which removes the log when it is the last connection.
  if (logFd_ >= 0) os::close(logFd_);
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(conn_);
  if (roomFd_ >= 0) os::close(roomFd_);
}

void Database::lock() {
  if (heldByThisThread()) {
    // Waiting here would wait for ourselves forever: a statement through
    // the Database inside its own transaction, or while our Rows are open.
    throw std::logic_error("sql: connection already held by this thread (use the Tx, or close the Rows first)");
  }
  mu_.lock();
  owner_.store(std::this_thread::get_id());
}

void Database::unlock() {
  owner_.store(std::thread::id{});
  mu_.unlock();
}

std::string Database::errorText() const { return sqlite3_errmsg(conn_); }

Error Database::failure(int rc, std::string message) const {
  if ((rc & 0xff) != SQLITE_FULL) return Error(std::move(message));
  const char* file = sqlite3_db_filename(conn_, "main");
  log::processLogger().error("database write failed: no space left",
                             {{"database", file ? file : ""}, {"error", message}});
  return errFull.withMessage(std::move(message));
}

Result<void> Database::faultedExecLocked(const char* sql) {
  if (fault_) {
    if (auto err = fault_(sql)) return std::unexpected(std::move(*err));
  }
  return execLocked(sql);
}

Result<void> Database::execLocked(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return ok();
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return fail(failure(rc, std::move(msg)));
}

namespace {

// The first column of the first row of a PRAGMA, as text ("" when none).
std::string pragmaText(sqlite3* conn, const char* sql) {
  std::string out;
  auto first = [](void* to, int n, char** values, char**) {
    if (n > 0 && values[0]) *static_cast<std::string*>(to) = values[0];
    return 1;  // one row is enough
  };
  (void)sqlite3_exec(conn, sql, first, &out, nullptr);
  return out;
}

}  // namespace

int Database::unsyncLocked() {
  constexpr int normal = 1;
  if (pragmaText(conn_, "PRAGMA journal_mode") != "wal") return -1;
  const std::string level = pragmaText(conn_, "PRAGMA synchronous");
  if (level.size() != 1 || level[0] < '0' || level[0] > '3') return -1;
  const int was = level[0] - '0';
  if (was <= normal) return -1;
  // Nothing changed when the level cannot be lowered: the commit is synced.
  if (!setSynchronousLocked(normal)) return -1;
  return was;
}

Result<void> Database::setSynchronousLocked(int level) {
  return faultedExecLocked(("PRAGMA synchronous=" + std::to_string(level)).c_str());
}

void Database::resyncLocked(int level) {
  auto restored = setSynchronousLocked(level);
  if (!restored) restored = setSynchronousLocked(level);
  if (restored) return;
  owedSync_ = level;
  log::processLogger().error("database synchronous setting not restored after an unsynced commit; the connection "
                             "refuses statements until it is",
                             {{"level", level}, {"error", restored.error().message()}});
}

Result<void> Database::owedSyncLocked() {
  if (owedSync_ < 0) return ok();
  if (auto restored = setSynchronousLocked(owedSync_); !restored) {
    return fail(restored.error().withMessage("the connection's synchronous setting is not restored: " +
                                             restored.error().message()));
  }
  log::processLogger().info("database synchronous setting restored", {{"level", owedSync_}});
  owedSync_ = -1;
  return ok();
}

Result<void> Database::beginLocked(TxMode mode) {
  const char* sql = mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto owed = owedSyncLocked(); !owed) return owed;
  return faultedExecLocked(sql);
}

// A faulted COMMIT is one that failed: the transaction is still open, and
// the caller's rollback undoes it, as after a commit the disk refused.
Result<void> Database::commitLocked() { return faultedExecLocked("COMMIT"); }

// The journal mode and the log's name, read under the connection: "" when
// the connection writes no write-ahead log (or the database is in memory).
std::string Database::logPathLocked() {
  if (pragmaText(conn_, "PRAGMA journal_mode") != "wal") return "";
  const char* main = sqlite3_db_filename(conn_, "main");
  if (main == nullptr || *main == '\0') return "";
  return sqlite3_filename_wal(main);
}

Result<void> Database::syncLog() {
  std::lock_guard g(logMu_);
  if (logFd_ < 0) {
    {
      detail::Lease lease(*this);
      logPath_ = logPathLocked();
    }
    if (logPath_.empty()) return ok();
    // Kept open for the connection's life: a failed write-back of the log
    // is reported to every descriptor that was open when it happened, and
    // one opened afterwards would not hear of it.
    logFd_ = os::open(logPath_, os::writeOnly);
    if (logFd_ < 0) return fail("sync of the write-ahead log: " + os::errorText(errno));
  }
  // The log the connection writes keeps its name while the connection
  // lives; if the name is gone, so is what the log held (unless the
  // journal mode changed, and every commit is synced by itself now).
  os::FileInfo named;
  if (os::stat(logPath_, named) != 0) {
    const int err = errno;
    std::string now;
    {
      detail::Lease lease(*this);
      now = logPathLocked();
    }
    if (now.empty()) {
      os::close(logFd_);
      logFd_ = -1;
      return ok();
    }
    return fail("sync of the write-ahead log: " + os::errorText(err));
  }
  // The sync itself holds up no statement: the commits it must carry have
  // ended, so their frames are in the log file, and the sync of any open
  // descriptor of a file carries all that was written to it.
  if (os::sync(logFd_) != 0) return fail("sync of the write-ahead log: " + os::errorText(errno));
  // The log's own name is durable once its folder is synced; SQLite does
  // that with its first sync of a new log, which a connection that only
  // commits Unsynced never makes.
  if (!logNamed_) {
    if (os::syncDir(std::filesystem::path(logPath_).parent_path().string()) != 0) {
      return fail("sync of the write-ahead log's folder: " + os::errorText(errno));
    }
    logNamed_ = true;
  }
  return ok();
}

Result<void> Database::keepRoom(uint64_t logBytes, uint64_t databaseBytes) {
  std::lock_guard g(logMu_);
  std::string mainPath;
  {
    detail::Lease lease(*this);
    if (const char* m = sqlite3_db_filename(conn_, "main"); m != nullptr && *m != '\0') mainPath = m;
    if (logFd_ < 0) logPath_ = logPathLocked();
  }
  if (mainPath.empty()) return ok();
  if (!logPath_.empty()) {
    // A log that is not there yet is made empty, as SQLite would make it:
    // SQLite takes an empty log for one without frames.
    if (logFd_ < 0) logFd_ = os::open(logPath_, os::writeOnly | os::create, 0600);
    if (logFd_ < 0) return fail("room for the write-ahead log: " + os::errorText(errno));
    if (os::reserveSpace(logFd_, logBytes) != 0) return fail("room for the write-ahead log: " + os::errorText(errno));
  }
  if (roomFd_ < 0) roomFd_ = os::open(mainPath, os::readWrite);
  if (roomFd_ < 0) return fail("room for the database file: " + os::errorText(errno));
  os::FileInfo info;
  if (os::fstat(roomFd_, info) != 0) return fail("room for the database file: " + os::errorText(errno));
  if (os::reserveSpace(roomFd_, info.size + databaseBytes) != 0) {
    return fail("room for the database file: " + os::errorText(errno));
  }
  return ok();
}

void Database::rollbackLocked() {
  // Some failures (a full disk, an interrupt) end the transaction by
  // themselves; there is nothing left to roll back then.
  if (!sqlite3_get_autocommit(conn_)) (void)execLocked("ROLLBACK");
}

void Database::setFault(Fault fault) {
  detail::Lease lease(*this);
  fault_ = std::move(fault);
}

Result<detail::Stmt> Database::prepareLocked(std::string_view sql) {
  // Inside a transaction the level was checked at its BEGIN.
  if (sqlite3_get_autocommit(conn_)) {
    if (auto owed = owedSyncLocked(); !owed) return fail(owed.error());
  }
  if (fault_) {
    if (auto err = fault_(sql)) return std::unexpected(std::move(*err));
  }
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return detail::Stmt(this, it->second.stmt, &it->second.busy);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return fail(errorText());
  }
  if (!s) return fail("sql: empty statement");
  if (tail && !onlySpaceOrComments(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
    sqlite3_finalize(s);
    return fail("sql: more than one statement; use execScript");
  }
  // A second use of a statement that is still open (a nested query with
  // the same text) gets a one-off copy; the cached one stays with its user.
  if (it != cache_.end() || cache_.size() >= maxCachedStatements) return detail::Stmt(this, s, nullptr);
  // Map nodes stay put when the table rehashes, so the flag's address
  // stays valid for as long as the Database lives.
  auto [slot, inserted] = cache_.emplace(std::string(sql), Cached{s, true});
  (void)inserted;
  return detail::Stmt(this, s, &slot->second.busy);
}

void Database::noteFinished(int64_t changes, int64_t rowid) {
  lastRun = LastRun{this, changes, rowid};
}

int64_t Database::changes() const { return lastRun.db == this ? lastRun.changes : 0; }

int64_t Database::lastInsertRowid() const { return lastRun.db == this ? lastRun.rowid : 0; }

}  // namespace lumbra::sql
