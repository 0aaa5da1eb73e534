// A thin wrapper over one SQLite connection, safe to share between threads.
//
// A Database owns exactly one connection behind one mutex, so every
// statement of every thread is serialised. A statement run through the
// Database holds the connection for its own duration only; open Rows hold
// it until they are destroyed, so collect or drop them before the next
// statement. db.transaction(fn) holds the connection from BEGIN to COMMIT
// or ROLLBACK: inside fn every statement goes through the Tx it is handed,
// never through the Database (that would wait for itself; it is detected
// and thrown as std::logic_error instead of hanging).
//
// Prepared statements are cached by their SQL text, so SQL must be constant
// text with `?` parameters; values are always bound, never spliced in.
// Failures are Result errors whose message is SQLite's own text
// ("UNIQUE constraint failed: t.c", "duplicate column name: c", ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumbra::sql {

class Database;
class Tx;

// A write refused because the disk (or the database's size limit) is full,
// whatever the statement; test it with is(err, errFull). Each such failure
// is also logged at ERROR with SQLite's text, since it is the cause an
// operator must see behind whatever answer the caller gives.
inline const Error errFull = Error::sentinel("database or disk is full");

// Argument values besides integers, doubles and texts.
struct Null {};
inline constexpr Null null{};

struct Blob {
  std::string_view bytes;
  Blob(std::string_view b) : bytes(b) {}
  Blob(std::span<const unsigned char> b) : bytes(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Blob(std::span<const std::byte> b) : bytes(reinterpret_cast<const char*>(b.data()), b.size()) {}
};

enum class Type { Null, Integer, Real, Text, Blob };

// Column access shared by a live cursor (Rows) and a collected Row.
// Indexes count from 0; an index past the last column reads as NULL.
class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual int columnCount() const = 0;
  virtual Type type(int i) const = 0;
  virtual int64_t int64(int i) const = 0;  // 0 for NULL
  virtual double real(int i) const = 0;    // 0 for NULL
  virtual std::string text(int i) const = 0;  // empty for NULL
  virtual std::string blob(int i) const = 0;  // the bytes; empty for NULL

  bool isNull(int i) const { return type(i) == Type::Null; }
  std::optional<std::string> optText(int i) const {
    if (isNull(i)) return std::nullopt;
    return text(i);
  }
  std::optional<int64_t> optInt64(int i) const {
    if (isNull(i)) return std::nullopt;
    return int64(i);
  }
  std::optional<double> optReal(int i) const {
    if (isNull(i)) return std::nullopt;
    return real(i);
  }
};

// One result row copied out of the statement; independent of the connection.
class Row : public RowReader {
 public:
  static Row copyOf(const RowReader& r);
  int columnCount() const override { return static_cast<int>(cols_.size()); }
  Type type(int i) const override;
  int64_t int64(int i) const override;
  double real(int i) const override;
  std::string text(int i) const override;
  std::string blob(int i) const override { return text(i); }

 private:
  struct Value {
    Type type = Type::Null;
    int64_t i = 0;
    double d = 0;
    std::string s;  // text and blob bytes
  };
  const Value* at(int i) const;
  std::vector<Value> cols_;
};

namespace detail {

// Exclusive use of the connection. A lease made inside a transaction is
// empty: the transaction already holds the connection.
class Lease {
 public:
  Lease() = default;
  explicit Lease(Database& db);
  Lease(Lease&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }
  void release();

 private:
  Database* db_ = nullptr;
};

// A prepared statement lent out of the cache (or prepared for one use when
// its cached twin is still busy). Used only while the connection is held.
class Stmt : public RowReader {
 public:
  // busy: the cache entry's in-use flag, cleared when the statement is
  // given back; null for a one-off statement, finalized instead.
  Stmt(Database* db, sqlite3_stmt* s, bool* busy) : db_(db), s_(s), busy_(busy) {}
  Stmt(Stmt&& o) noexcept
      : db_(o.db_), s_(std::exchange(o.s_, nullptr)), busy_(o.busy_), bindRc_(o.bindRc_) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() override;

  Result<void> checkArgCount(int n) const;
  void bindInt64(int i, int64_t v);
  void bindDouble(int i, double v);
  void bindText(int i, std::string_view v);
  void bindBlob(int i, std::string_view v);
  void bindNull(int i);
  Result<void> bindStatus() const;

  // true: a row is ready; false: the statement has finished.
  Result<bool> step();
  // Steps to the end, discarding rows; the number of rows changed.
  Result<int64_t> run();

  int columnCount() const override;
  Type type(int i) const override;
  int64_t int64(int i) const override;
  double real(int i) const override;
  std::string text(int i) const override;
  std::string blob(int i) const override;

 private:
  Database* db_;
  sqlite3_stmt* s_;
  bool* busy_;
  int bindRc_ = 0;
};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool alwaysFalse = false;

template <class T>
void bindOne(Stmt& s, int i, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    s.bindInt64(i, v ? 1 : 0);
  } else if constexpr (std::is_integral_v<U>) {
    s.bindInt64(i, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    s.bindDouble(i, static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, Blob>) {
    s.bindBlob(i, v.bytes);
  } else if constexpr (std::is_same_v<U, Null> || std::is_same_v<U, std::nullptr_t> ||
                       std::is_same_v<U, std::nullopt_t>) {
    s.bindNull(i);
  } else if constexpr (isOptional<U>::value) {
    if (v) {
      bindOne(s, i, *v);
    } else {
      s.bindNull(i);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    s.bindText(i, std::string_view(v));
  } else {
    static_assert(alwaysFalse<U>, "sql: unsupported argument type");
  }
}

template <class... A>
Result<void> bindAll(Stmt& s, const A&... args) {
  if (auto r = s.checkArgCount(static_cast<int>(sizeof...(A))); !r) return r;
  int i = 1;
  (bindOne(s, i++, args), ...);
  return s.bindStatus();
}

}  // namespace detail

// An open result set: holds the connection (outside a transaction) until it
// is destroyed. next() advances; the column accessors read the current row.
class Rows : public RowReader {
 public:
  Rows(detail::Lease lease, detail::Stmt stmt) : lease_(std::move(lease)), stmt_(std::move(stmt)) {}
  Rows(Rows&&) noexcept = default;
  Result<bool> next() { return stmt_.step(); }

  int columnCount() const override { return stmt_.columnCount(); }
  Type type(int i) const override { return stmt_.type(i); }
  int64_t int64(int i) const override { return stmt_.int64(i); }
  double real(int i) const override { return stmt_.real(i); }
  std::string text(int i) const override { return stmt_.text(i); }
  std::string blob(int i) const override { return stmt_.blob(i); }

 private:
  // Declared first so it is released last: the statement is reset while
  // the connection is still held.
  detail::Lease lease_;
  detail::Stmt stmt_;
};

// The statement methods shared by Database (each statement locks for its
// own duration) and Tx (the transaction already holds the connection).
// Code that can run either inside or outside a transaction takes an
// Executor&.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement to its end; the number of rows it changed.
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    auto lease = acquire();
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = detail::bindAll(*st, args...); !b) return fail(b.error());
    return st->run();
  }

  // Runs one INSERT; the rowid of the inserted row.
  template <class... A>
  Result<int64_t> insert(std::string_view sql, const A&... args) {
    auto lease = acquire();
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = detail::bindAll(*st, args...); !b) return fail(b.error());
    if (auto r = st->run(); !r) return fail(r.error());
    return lastRowidLocked();
  }

  // Every result row, copied.
  template <class... A>
  Result<std::vector<Row>> query(std::string_view sql, const A&... args) {
    auto lease = acquire();
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = detail::bindAll(*st, args...); !b) return fail(b.error());
    std::vector<Row> out;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      out.push_back(Row::copyOf(*st));
    }
  }

  // The first result row, or nullopt when there is none.
  template <class... A>
  Result<std::optional<Row>> queryRow(std::string_view sql, const A&... args) {
    auto lease = acquire();
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = detail::bindAll(*st, args...); !b) return fail(b.error());
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<Row>();
    return std::optional<Row>(Row::copyOf(*st));
  }

  // Calls fn(const RowReader&) for each row without copying it. fn returns
  // void, or a Result<void> whose error stops the walk and is returned.
  // The connection is held throughout: fn must not use this Executor.
  template <class F, class... A>
  Result<void> queryEach(std::string_view sql, F&& fn, const A&... args) {
    auto lease = acquire();
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = detail::bindAll(*st, args...); !b) return fail(b.error());
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return ok();
      const RowReader& row = *st;
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const RowReader&>>) {
        fn(row);
      } else {
        if (auto r = fn(row); !r) return r;
      }
    }
  }

  // An open cursor; it holds the connection until destroyed.
  template <class... A>
  Result<Rows> rows(std::string_view sql, const A&... args) {
    auto lease = acquire();
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = detail::bindAll(*st, args...); !b) return fail(b.error());
    return Rows(std::move(lease), std::move(*st));
  }

  // Runs statements separated by ";" in order, without a transaction of
  // its own; the first failure ends the script and what ran before stays.
  Result<void> execScript(std::string_view sql);

 protected:
  virtual detail::Lease acquire() = 0;
  virtual Database& database() = 0;

 private:
  Result<detail::Stmt> prepare(std::string_view sql);
  int64_t lastRowidLocked();
};

enum class TxMode {
  Immediate,  // BEGIN IMMEDIATE: takes the write lock at once (default)
  Deferred,   // BEGIN: read snapshot, write lock taken by the first write
};

// How a transaction's commit meets the disk.
enum class Durability {
  // As the connection is set (SQLite's default: the commit is on disk
  // before it returns).
  Synced,
  // With the write-ahead log: the commit is in the log but not yet synced.
  // It reaches the disk with the next synced commit or checkpoint, so a
  // power loss or a crash of the machine (not of the process) can undo
  // it, never a later synced commit nor the file's consistency. For
  // bookkeeping that may be lost that way, never for what a client is
  // told is kept. Without the write-ahead log it is Synced.
  Unsynced,
};

// The step of a transaction that failed: BEGIN, the callback's own
// statements (its error), or COMMIT.
enum class TxStep {
  Begin,
  Body,
  Commit,
};

// A failed transaction's error and the step it came from.
struct TxFailure {
  TxStep step;
  Error error;
};

// The handle of an open transaction; valid only inside the callback of
// Database::transaction, on the thread that runs it.
class Tx : public Executor {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Rows changed by the last statement, and the rowid of the last insert.
  int64_t changes();
  int64_t lastInsertRowid();

 protected:
  detail::Lease acquire() override;
  Database& database() override { return db_; }

 private:
  friend class Database;
  explicit Tx(Database& db) : db_(db) {}
  void check();
  Database& db_;
  bool active_ = true;
};

struct Options {
  int busyTimeoutMs = 5000;  // wait for locks held by other processes
  bool foreignKeys = true;
};

class Database : public Executor {
 public:
  static Result<std::unique_ptr<Database>> open(const std::string& path, const Options& opts = {});
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn(Tx&) inside one transaction holding the connection. fn returns
  // Result<T>; an error (or an exception, which propagates) rolls back,
  // success commits; a failing COMMIT rolls back and returns its error.
  // With Durability::Unsynced the commit does not wait for the disk (see
  // Durability); the connection's setting is back once it returns.
  template <class F>
  auto transaction(F&& fn, TxMode mode = TxMode::Immediate, Durability durability = Durability::Synced)
      -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    auto done = steppedTransaction(std::forward<F>(fn), mode, durability);
    if (!done) return std::unexpected(std::move(done.error().error));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return {};
    } else {
      return R(std::move(*done));
    }
  }

  // transaction, whose failure also says which step it came from, so that
  // a caller can answer a BEGIN that could not start (nothing was tried)
  // apart from a COMMIT that failed (everything was tried and undone).
  template <class F>
  [[nodiscard]] auto steppedTransaction(F&& fn, TxMode mode = TxMode::Immediate,
                                        Durability durability = Durability::Synced)
      -> std::expected<typename std::invoke_result_t<F&, Tx&>::value_type, TxFailure> {
    using R = std::invoke_result_t<F&, Tx&>;
    static_assert(std::is_same_v<R, Result<typename R::value_type>>, "the callback returns Result<T>");
    using Out = std::expected<typename R::value_type, TxFailure>;
    detail::Lease lease(*this);
    struct Resync {
      Database& db;
      int level;
      ~Resync() {
        if (level >= 0) db.resyncLocked(level);
      }
    } resync{*this, durability == Durability::Unsynced ? unsyncLocked() : -1};
    if (auto b = beginLocked(mode); !b) return std::unexpected(TxFailure{TxStep::Begin, b.error()});
    Tx tx(*this);
    std::optional<R> r;
    try {
      r.emplace(fn(tx));
    } catch (...) {
      tx.active_ = false;
      rollbackLocked();
      throw;
    }
    tx.active_ = false;
    if (!*r) {
      rollbackLocked();
      return std::unexpected(TxFailure{TxStep::Body, std::move(r->error())});
    }
    if (auto c = commitLocked(); !c) {
      rollbackLocked();
      return std::unexpected(TxFailure{TxStep::Commit, c.error()});
    }
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Out();
    } else {
      return Out(std::move(**r));
    }
  }

  // Puts every commit ended so far on disk, the Unsynced ones with the
  // rest: one sync of the write-ahead log, for which the connection is
  // held only a moment. Without the log every commit was synced when it
  // was made, and there is nothing to do.
  Result<void> syncLog();
  // Sets aside room on the disk for the write-ahead log up to logBytes and
  // for the database file to grow by databaseBytes, so that commits still
  // find room when something else fills the disk: SQLite writes the log
  // from its start again after a checkpoint without cutting it shorter,
  // and a checkpoint writes into the database file. Fails where the file
  // system cannot set room aside; a database in memory has none to keep.
  Result<void> keepRoom(uint64_t logBytes, uint64_t databaseBytes);

  // The seam through which a test makes chosen statements fail as if the
  // database had refused them: while a fault is set, it sees the text of
  // every statement about to be prepared (inside a transaction or not)
  // and of each transaction's "BEGIN IMMEDIATE" (or "BEGIN") and "COMMIT"
  // and of the "PRAGMA synchronous=N" around an Unsynced one, and an error
  // it returns is that statement's failure; nothing runs (a
  // failed COMMIT is rolled back, as one the disk refused). The ROLLBACK
  // that undoes a failed transaction is never failed. An
  // empty function takes the fault away. Only tests set one, and not from
  // inside a transaction of their own.
  using Fault = std::function<std::optional<Error>(std::string_view sql)>;
  void setFault(Fault fault);

  // The change count and insert rowid of the last statement that this
  // thread finished on this Database (directly or inside a transaction);
  // other threads' statements do not disturb them.
  int64_t changes() const;
  int64_t lastInsertRowid() const;

 protected:
  detail::Lease acquire() override { return detail::Lease(*this); }
  Database& database() override { return *this; }

 private:
  friend class detail::Lease;
  friend class detail::Stmt;
  friend class Executor;
  friend class Tx;
  explicit Database(sqlite3* conn) : conn_(conn) {}

  void lock();
  void unlock();
  bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }
  std::string errorText() const;
  // The last failure as an Error: errFull's identity for SQLITE_FULL.
  Error failure(int rc, std::string message) const;
  Result<void> execLocked(const char* sql);
  // execLocked, asking the test's fault (setFault) first.
  Result<void> faultedExecLocked(const char* sql);
  // Sets synchronous=NORMAL when the connection writes a write-ahead log
  // and syncs more than that: the level to restore, or -1 (nothing changed).
  int unsyncLocked();
  Result<void> setSynchronousLocked(int level);
  // Puts the level unsyncLocked changed back after the transaction. One
  // that fails (tried twice) is logged and stays owed: until a later try
  // restores it, every statement and BEGIN of the connection fails with
  // that error, so no commit meant to be synced is made unsynced.
  void resyncLocked(int level);
  Result<void> owedSyncLocked();
  std::string logPathLocked();
  Result<void> beginLocked(TxMode mode);
  Result<void> commitLocked();
  void rollbackLocked();
  Result<detail::Stmt> prepareLocked(std::string_view sql);
  void noteFinished(int64_t changes, int64_t rowid);

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* conn_;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  // syncLog's own descriptor of the write-ahead log, under logMu_.
  std::mutex logMu_;
  std::string logPath_;
  int logFd_ = -1;
  // keepRoom's descriptor of the database file, closed only after the
  // connection: closing any descriptor of the file would drop the locks
  // SQLite holds on it.
  int roomFd_ = -1;
  bool logNamed_ = false;  // the log's folder synced
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
  // setFault's function; read and changed with the connection held.
  Fault fault_;
  // The synchronous level a failed restore still owes (-1: none), with
  // the connection held.
  int owedSync_ = -1;
};

}  // namespace lumbra::sql
