// The server's one database (lumbra.db) and the record of a files row.
//
// openDatabase opens the file on a single shared connection and brings its
// schema up to date with the migrations it is given (the server's list is
// server/schema.cpp, whose openDB every start calls once, before any
// request or background task). The schema is versioned by PRAGMA
// user_version: the migrations are numbered from 1, each runs in one
// transaction together with the update of user_version (a crash part-way
// leaves the version before it), and a start runs only those above the
// file's version. A file of a version above the last migration's was
// written by a newer build and is refused without being changed.
//
// fileRecord is how every subsystem reads a files row (an upload session
// or a published file); findFile reads one by id and tells "none" (no row
// has it) from a read that failed, as queryRow does; getFile gives the
// same with errNotFound for "none". A failed read is the caller's 503,
// never a 404. A record is a copy: decisions that race with other
// requests are taken by guarded UPDATEs, not from what was read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

using DB = sql::Database;

// The one "no such file" error; compare with is(err, errNotFound).
inline const Error errNotFound = Error::sentinel("not found");

// A write the request does not depend on (a prune of old rows, a time last
// used, a mark that lets a later try go ahead sooner): when it fails, the
// failure is logged as a warning naming what the write was for, and the
// caller goes on as if it had been made. Every such write goes through
// here, so none fails unseen.
void bestEffort(std::string_view what, const Result<int64_t>& done);
// The same for a write that gives another value (a transaction, an outbox
// insert).
template <class T>
void bestEffort(std::string_view what, const Result<T>& done) {
  if (!done) bestEffort(what, Result<int64_t>(std::unexpected(done.error())));
}

// One step of a database's schema: the version it brings the file to and
// its statements, which run without a transaction or version update of
// their own.
struct Migration {
  int64_t version;
  Result<void> (*apply)(sql::Executor&);
};

// Opens (creating when missing) the database at path and runs the
// migrations above its version; migrations is not empty and numbered from
// 1 without gaps, and a file of a version above the last one's is refused.
// A file that fails SQLite's quick check is refused before anything is
// written to it. With objectsDir (the local store's objects folder of the
// data directory), an empty file is refused while that folder holds stored
// objects. Each refusal names the file and asks for it to be restored.
Result<std::shared_ptr<DB>> openDatabase(const std::string& path, std::span<const Migration> migrations,
                                         const std::string& objectsDir = "");

// A column that a later build gave a table made earlier. The definition is
// the text after the name, e.g. "TEXT NOT NULL DEFAULT 'local'"; it becomes
// part of the table's CREATE text in sqlite_master, so it is written as it
// always was.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};

// Adds the column unless PRAGMA table_info shows the table has it already.
Result<void> addColumnIfMissing(sql::Executor& db, const AddedColumn& c);

// The states of a files row, the values of files.status: an upload session
// is preparing until its bytes are whole and checked, then done; a cancelled
// session stays as a tombstone, an abandoned one is retired to expired.
namespace fileStatus {
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view expired = "expired";
}  // namespace fileStatus

// The states of a site (sites.status), which the share receipts read too:
// preparing from the prepare until the completion binds every file, then
// active.
namespace siteStatus {
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view active = "active";
}  // namespace siteStatus

// The states of an API key and of a queue credential (api_keys.status and
// queue_keys.status): only an active one is let in.
namespace keyStatus {
inline constexpr std::string_view active = "active";
inline constexpr std::string_view disabled = "disabled";
}  // namespace keyStatus

struct fileRecord {
  std::string ID;
  std::string Name;
  std::string ContentType;
  std::string Status;  // one of fileStatus
  std::string StoragePath;
  std::string StorageProfile;
  std::string CreatedAt;
  std::optional<std::string> CompletedAt;
  std::optional<std::string> ExpiresAt;  // absent or empty: never
  std::optional<std::string> APIKeyID;
  std::optional<std::string> BurnConsumedAt;
  std::optional<std::string> ETag;
  std::optional<std::string> ProviderUploadID;
  int64_t Size = 0;
  int64_t ExpectedSize = 0;
  std::optional<int64_t> MaxDownloads;  // absent: unlimited
  int64_t DownloadCount = 0;
  bool BurnAfterRead = false;
  std::string UploadMode;  // "single", "multipart", "sequential" or empty
  std::optional<std::string> UploadExpiresAt;
  std::optional<std::string> UploadTokenHash;
  std::optional<std::string> Checksum;
  int64_t UploadOffset = 0;
  std::optional<std::string> PasswordHash;
  std::optional<std::string> ClientEncryption;
  std::optional<std::string> QueueID;
  std::optional<std::string> QueueProducerID;
};

// The 27 columns that scanFile reads, in its order (not the field order):
//   std::string("SELECT ") + fileColumns + " FROM files WHERE ..."
inline constexpr char fileColumns[] =
    "id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
    "provider_upload_id, api_key_id, created_at, completed_at, expires_at, max_downloads, "
    "download_count, burn_after_read, burn_consumed_at, etag, upload_mode, upload_expires_at, "
    "upload_token_hash, upload_offset, checksum, password_hash, client_encryption, queue_id, "
    "queue_producer_id";
inline constexpr int fileColumnCount = 27;

// Reads one row selected with fileColumns. On an error the record's
// content is not to be used.
Result<void> scanFile(const sql::RowReader& row, fileRecord& f);

// The files row with that id, errNotFound when there is none. Takes the
// Database or, inside a transaction, its Tx. SQLite statements are not
// cancellable; the context is the caller's for the shape of the call.
Result<std::optional<fileRecord>> findFile(const http::Context& ctx, sql::Executor& db, std::string_view id);
Result<fileRecord> getFile(const http::Context& ctx, sql::Executor& db, std::string_view id);

// Whether the file is behind a download password.
inline bool hasPassword(const fileRecord& f) { return f.PasswordHash && !f.PasswordHash->empty(); }

// Whether an optional expiry time (RFC 3339, any offset) has passed; an
// expiry equal to the current instant has. Absent, empty or unparsable
// text never counts as passed.
bool expired(std::string_view text, bool present);
inline bool expired(const std::optional<std::string>& t) { return t && expired(*t, true); }
// The same test at a chosen instant.
bool expiredAt(std::string_view text, bool present, std::chrono::sys_time<std::chrono::nanoseconds> now);
inline bool expiredAt(const std::optional<std::string>& t, std::chrono::sys_time<std::chrono::nanoseconds> now) {
  return t && expiredAt(*t, true, now);
}

}  // namespace lumbra
