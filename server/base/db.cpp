#include "server/base/db.h"

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/log/log.h"
#include "server/base/fsutil.h"
#include "server/platform/private_file.h"

namespace lumbra {

void bestEffort(std::string_view what, const Result<int64_t>& done) {
  if (done) return;
  log::processLogger().warn("best-effort write failed", {{"write", what}, {"error", done.error().message()}});
}

Result<void> addColumnIfMissing(sql::Executor& db, const AddedColumn& c) {
  auto found = db.queryRow("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", c.table, c.column);
  if (!found) return fail(found.error());
  if (*found) return ok();
  // Names cannot be bound; these are the code's own constants.
  return db.execScript(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition);
}

namespace {

// The file's version; a version this build does not know is refused, as
// what a newer build migrated may hold what this one cannot keep right.
Result<int64_t> knownVersion(sql::Executor& db, int64_t newest) {
  auto row = db.queryRow("PRAGMA user_version");
  if (!row) return fail(row.error());
  int64_t v = *row ? (*row)->int64(0) : 0;
  if (v > newest) {
    return fail("database schema version " + std::to_string(v) + " is newer than this build knows (" +
                std::to_string(newest) + "): the file was written by a newer lumbra-server; start that one");
  }
  return v;
}

// Each migration commits together with its version, so a crash part-way
// leaves the file at the version before it and the next start runs the
// migration again from its beginning. The version is read again under the
// write lock: another process that opened the file at the same time may
// have migrated it meanwhile.
Result<void> migrate(DB& db, std::span<const Migration> migrations, int64_t from) {
  for (const Migration& m : migrations) {
    if (m.version <= from) continue;
    auto r = db.transaction([&](sql::Tx& tx) -> Result<void> {
      auto now = knownVersion(tx, migrations.back().version);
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

// Whether the folder holds a stored object: a file that a finished write
// moved into place, at any depth. A write's temporary sibling (".lumbra-"
// and a suffix, which a crash may leave behind) is none, and neither is a
// folder. A folder that is not there holds nothing.
Result<bool> holdsStoredObjects(const std::string& dir) {
  std::vector<os::DirEntry> entries;
  if (os::listDir(dir, entries) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(osError("list", dir, errno));
  }
  for (const os::DirEntry& e : entries) {
    if (e.isDir) {
      auto below = holdsStoredObjects(joinPath(dir, e.name));
      if (!below || *below) return below;
    } else if (!e.name.starts_with(".lumbra-")) {
      return true;
    }
  }
  return false;
}

// SQLite's quick check: every page and the structure of every table and
// index, without matching each index against its table's rows. A file
// damaged anywhere fails it, where a start that only reads its header and
// its schema would not notice and go on writing into it. It reads the
// whole file once: a start pays for it in proportion to the file's size.
Result<void> quickCheck(DB& db, const std::string& path) {
  auto row = db.queryRow("PRAGMA quick_check(1)");
  std::string problem = !row ? row.error().message() : !*row ? "no answer" : (*row)->text(0);
  if (problem == "ok") return ok();
  // SQLite spreads a problem over lines; the refusal is one.
  for (char& c : problem) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return fail("database " + path + " is damaged (" + problem +
              "); the server did not start: restore the file from a backup, or repair it, before starting again");
}

}  // namespace

Result<std::shared_ptr<DB>> openDatabase(const std::string& path, std::span<const Migration> migrations,
                                         const std::string& objectsDir) {
  // An empty file beside stored objects is a database that lost its rows:
  // taken as a new one, every stored file would answer 404 while its bytes
  // stayed. A fresh install has no file, or no objects yet.
  if (os::FileInfo st; !objectsDir.empty() && namesAFile(path) && os::stat(path, st) == 0 && !st.isDir &&
                       st.size == 0) {
    auto held = holdsStoredObjects(objectsDir);
    if (!held) return fail(held.error());
    if (*held) {
      return fail("database " + path + " is empty but " + objectsDir +
                  " holds stored files; the server did not start: restore the database file from a backup");
    }
  }
  // A new database starts as an empty private file. SQLite makes the log
  // and the index with the mode of the database file on POSIX systems, so
  // they are private from their first byte as well. When the file cannot
  // be made here, opening it says why.
  if (namesAFile(path)) {
    os::FileInfo st;
    const bool fresh = os::stat(path, st) != 0;
    const int fd = os::open(path, os::readWrite | os::create, 0600);
    if (fd >= 0) os::close(fd);
    // A new file's name is durable with its folder before anything is
    // committed to it.
    if (fresh && fd >= 0) {
      std::string folder = std::filesystem::path(path).parent_path().string();
      if (auto r = syncDir(folder.empty() ? "." : folder); !r) return fail(r.error());
    }
  }
  if (auto r = protectDatabaseFiles(path); !r) return fail(r.error());
  // One connection for the whole process: every statement is serialised
  // on it, and a lock held by another process is waited for up to 5 s.
  auto db = DB::open(path, sql::Options{.busyTimeoutMs = 5000, .foreignKeys = true});
  if (!db) return fail(db.error());
  auto version = knownVersion(**db, migrations.back().version);
  if (!version) return fail(version.error());
  // Before anything is written to it.
  if (auto r = quickCheck(**db, path); !r) return fail(r.error());
  // A connection setting that the file keeps; it cannot change inside a
  // transaction, so it comes before the migrations.
  if (auto r = (*db)->execScript("PRAGMA journal_mode=WAL"); !r) return fail(r.error());
  if (auto r = migrate(**db, migrations, *version); !r) return fail(r.error());
  // The log and the index exist now that the connection wrote; where the
  // system gives new files the folder's access list instead of the
  // database's mode, they are protected here and stay for the life of the
  // connection.
  if (auto r = protectDatabaseFiles(path); !r) return fail(r.error());
  // Room on the disk for the log to reach its usual length (SQLite folds it
  // into the file at about 4 MiB and then writes it from its start again)
  // and for the file to grow, set aside at every start: a download's
  // count, a completion or a cancel then commits on a disk that another
  // program has filled, and a cancel is how space comes back.
  constexpr uint64_t kLogRoom = uint64_t{8} << 20, kDatabaseRoom = uint64_t{8} << 20;
  if (auto r = (*db)->keepRoom(kLogRoom, kDatabaseRoom); !r) {
    log::processLogger().warn("cannot set aside room for the database", {{"database", path},
                                                                       {"error", r.error().message()}});
  }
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

Result<std::optional<fileRecord>> findFile(const http::Context& ctx, sql::Executor& db, std::string_view id) {
  (void)ctx;
  static const std::string query = std::string("SELECT ") + fileColumns + " FROM files WHERE id = ?";
  auto rows = db.rows(query, id);
  if (!rows) return fail(rows.error());
  auto more = rows->next();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<fileRecord>();
  fileRecord f;
  if (auto r = scanFile(*rows, f); !r) return fail(r.error());
  return std::optional<fileRecord>(std::move(f));
}

Result<fileRecord> getFile(const http::Context& ctx, sql::Executor& db, std::string_view id) {
  auto found = findFile(ctx, db, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(errNotFound);
  return std::move(**found);
}

bool expiredAt(std::string_view text, bool present, timeutil::Instant now) {
  if (!present || text.empty()) return false;
  auto t = timeutil::parseRFC3339(text);
  return t && *t <= now;
}

bool expired(std::string_view text, bool present) { return expiredAt(text, present, timeutil::now()); }

}  // namespace lumbra
