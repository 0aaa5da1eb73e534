// Storage: the storage profile file, the BlobStore interface that every
// kind of store implements, and the StorageManager that maps profile ids to
// stores.
//
// The profile records (StorageConfig) are server/base/storage_config.h, as
// the process configuration carries them; newStorageManager checks the
// profiles when it builds its stores.
//
// Stores: every BlobStore may be used by any number of threads at once.
// Bodies travel as streams (BlobReader); nothing here holds a whole object
// in memory. Keys are relative paths with "/" (or "\") as separator.
//
// The manager: one per process, owned by the application. Select, DefaultID
// and PublicInfo take the read lock only while they read its fields; Replace
// swaps the fields under the write lock. A store handed out by Select stays
// usable after a Replace: stores are shared, never closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/core/result.h"
#include "lib/crypto/crypto.h"
#include "lib/http/http.h"
#include "lib/core/timeutil.h"
#include "lib/json/json.h"
#include "server/base/fsutil.h"
#include "server/base/leftovers.h"
#include "server/base/storage_config.h"

namespace lumbra {

// ---- blob stores ----

struct Config;

// A key with no object behind it (the local store's Stat and OpenRange).
inline const Error errBlobNotFound = Error::sentinel("blob not found");
// A body or stored object without the promised length.
inline const Error errBlobSizeMismatch = Error::sentinel("blob size mismatch");

using BlobTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// What a store tells of one stored object.
struct BlobInfo {
  int64_t Size = 0;        // the whole object, also for a range
  std::string ETag;        // without surrounding quotes; empty when unknown
  BlobTime LastModified{};  // UTC, to the nanosecond where the store has it; the epoch when unknown
};

// One finished part handed to CompleteMultipart.
struct CompletedBlobPart {
  int Number = 0;    // from 1
  std::string ETag;  // as PutPart returned it (quotes allowed)
};

// ETags arrive with or without the quotes of their header form: the tag
// without all leading and trailing double quotes.
std::string trimETag(std::string_view etag);

// A whole private file whose size and SHA-256 are already known, offered
// by a reader that owns it and deletes it afterwards (a spooled request
// body). A store on the same file system may take the file over by a link
// instead of copying and hashing its bytes a second time.
struct SpoolFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;  // the raw 32-byte digest
};

// A stream of bytes going into a store. read gives up to buf.size() bytes,
// 0 at the end, or the source's own error (which keeps its identity through
// the store, so a handler can still tell "body too large" from the rest).
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual Result<size_t> read(std::span<char> buf) = 0;
  // The file behind the reader, when it can be taken over whole: only
  // before anything was read from it.
  virtual const SpoolFile* spoolFile() const { return nullptr; }
};

// A request body as a blob source.
class BodyReader : public BlobReader {
 public:
  explicit BodyReader(http::Body& body) : body_(body) {}
  Result<size_t> read(std::span<char> buf) override { return body_.read(buf); }

 private:
  http::Body& body_;
};

// How copyHashed ended: the bytes copied, and what stopped it before the
// source's end, a read of the source (readFailed) or a write or the check
// after a chunk (writeFailed).
struct hashedCopy {
  int64_t copied = 0;
  std::optional<Error> readFailed;
  std::optional<Error> writeFailed;
};

// The one loop that copies a blob source into a file while hashing it:
// from source into fd at its position (path names it in errors) until the
// source ends or cap bytes have passed, in chunks of 1 MiB, each hashed
// into hash. A source that gives more than was asked for is a read
// failure. With writeBack, the write-back of the bytes is started as they
// go (from where writeBack was told the writing begins); afterChunk, when given, sees the
// total after each chunk and may stop the copy with a write-side error.
hashedCopy copyHashed(BlobReader& source, int fd, const std::string& path, int64_t cap, crypto::StreamHash& hash,
                      WriteBehind* writeBack = nullptr,
                      const std::function<Result<void>(int64_t copied)>& afterChunk = {});

// Bytes held in memory (small payloads and tests).
class StringReader : public BlobReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A stream of bytes coming out of a store; closed on destruction at the
// latest. A reader over a local file also tells its file descriptor and
// the span of the file that it offers, so that a download can hand that
// span to sendfile instead of copying it: a caller uses either read or the
// descriptor, not both.
class BlobReadCloser : public BlobReader {
 public:
  virtual Result<void> close() { return ok(); }
  // The open file behind the reader, or -1 when there is none.
  virtual int nativeFd() const { return -1; }
  // Where in that file the offered bytes begin.
  virtual uint64_t offset() const { return 0; }
  // How many bytes the reader offers; -1 when the store cannot tell.
  virtual int64_t length() const { return -1; }
};

// Bytes [start, start + length) of an open file, the one pread loop of
// every reader of a span of a file: reading by position keeps it
// independent of the file offset, so several readers (one per part) may
// share one descriptor and a download can hand the span to sendfile. A
// file that ends before the span does is a read error naming path. An
// owning reader closes the descriptor (close(), or its destructor); a
// borrowing one leaves it to its owner.
class FileSpanReader : public BlobReadCloser {
 public:
  FileSpanReader(int fd, std::string path, int64_t start, int64_t length, bool owning)
      : fd_(fd), path_(std::move(path)), start_(start), end_(start + length), pos_(start), owning_(owning) {}
  ~FileSpanReader() override;
  FileSpanReader(const FileSpanReader&) = delete;
  FileSpanReader& operator=(const FileSpanReader&) = delete;

  Result<size_t> read(std::span<char> buf) override;
  Result<void> close() override;
  int nativeFd() const override { return fd_; }
  uint64_t offset() const override { return static_cast<uint64_t>(start_); }
  int64_t length() const override { return end_ - start_; }

 private:
  int fd_;
  std::string path_;
  int64_t start_, end_, pos_;
  bool owning_;
};

// The result of OpenRange: the reader of the range and the object's info.
struct BlobRange {
  std::unique_ptr<BlobReadCloser> Reader;
  BlobInfo Info;
};

struct fileRecord;

// A part of an open multipart upload as the store itself holds it.
struct StoredBlobPart {
  int Number = 0;    // from 1
  std::string ETag;  // without surrounding quotes; empty when the store gave none
  int64_t Size = 0;
};

// Transfers between a client and the store that do not pass through the
// server: presigned URLs that carry the bytes straight to or from the
// store, and the store's own view of a part sent that way. Signing sends
// nothing; storedPart asks the store.
class DirectTransfers {
 public:
  virtual ~DirectTransfers() = default;
  // A presigned GET of the file's object that makes the store answer with
  // "Content-Disposition: attachment; filename=<the file's name>", valid
  // for the given time (whole seconds, rounded down).
  virtual Result<std::string> presignDownload(const http::Context& ctx, std::chrono::nanoseconds validity,
                                              const fileRecord& file) const = 0;
  // A presigned upload of part partNumber of the multipart upload of the
  // key, bound to exactly this Content-Length and Content-MD5 (base64).
  virtual Result<std::string> presignUploadPart(const std::string& key, const std::string& uploadID, int partNumber,
                                                int64_t size, const std::string& contentMD5,
                                                std::chrono::seconds validity) const = 0;
  // Part partNumber of the multipart upload of the key as the store holds
  // it; nothing when it holds no part of that number.
  virtual Result<std::optional<StoredBlobPart>> storedPart(const http::Context& ctx, const std::string& key,
                                                           const std::string& uploadID, int partNumber) const = 0;
};

// Copies inside the store, so that bytes it holds already need not be
// sent to it again.
class PartCopies {
 public:
  virtual ~PartCopies() = default;
  // Makes the whole object at sourceKey part partNumber of the multipart
  // upload of the key; gives the part's ETag (without quotes, maybe empty).
  virtual Result<std::string> copyPart(const http::Context& ctx, const std::string& key, const std::string& uploadID,
                                       int partNumber, const std::string& sourceKey) const = 0;
};

// A blob back end. The context carries the cancellation of the request on
// whose behalf an operation runs (a store may ignore it).
//
// What a store can do besides the operations every store has, it tells by
// the capabilities it gives (Direct, Copies): nullptr for a store that
// cannot; PutsAnySizeWhole and DiskDir tell how it keeps its bytes. Callers
// ask for the capability, never for the kind of store.
class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Presigned transfers straight between a client and the store.
  virtual const DirectTransfers* Direct() const { return nullptr; }
  // Copies of stored objects into multipart parts inside the store.
  virtual const PartCopies* Copies() const { return nullptr; }
  // True where one Put of any size costs no more than the same bytes in
  // parts (a file put into place, perhaps by a link), so a caller holding
  // a large object in a local file stores it whole.
  virtual bool PutsAnySizeWhole() const { return false; }
  // The directory on this machine whose file system takes the bytes the
  // store keeps, where the room for an upload is looked for; empty when
  // they go elsewhere (a remote service), so this machine's free space is
  // no concern of its uploads.
  virtual std::string DiskDir() const { return std::string(); }
  // The size of part partNumber of the multipart upload as the store holds
  // it, where the store can tell that with a look at this machine's disk
  // (-1: it holds no such part, nor an object at the key that the part may
  // have been joined into); nothing where it cannot without asking a
  // service. A part cut short or removed after it was taken shows here, and
  // one that cannot be read (its file unreadable, a file standing in its
  // folder's place) as one it does not hold.
  virtual std::optional<int64_t> HeldPartSize(const std::string& key, const std::string& uploadID,
                                              int partNumber) const {
    (void)key;
    (void)uploadID;
    (void)partNumber;
    return std::nullopt;
  }

  // Gives up a multipart upload and frees its parts. An empty upload id, or
  // an upload that no longer exists, is success.
  virtual Result<void> AbortMultipart(const http::Context& ctx, const std::string& key,
                                      const std::string& uploadID) = 0;
  // Joins the parts, in the order of the list, into the object at the key.
  virtual Result<BlobInfo> CompleteMultipart(const http::Context& ctx, const std::string& key,
                                             const std::string& uploadID,
                                             const std::vector<CompletedBlobPart>& parts) = 0;
  // Opens a multipart upload for the key; gives its upload id.
  virtual Result<std::string> CreateMultipart(const http::Context& ctx, const std::string& key,
                                              const std::string& contentType) = 0;
  virtual Result<void> Delete(const http::Context& ctx, const std::string& key) = 0;
  // The profile id of the store.
  virtual std::string ID() const = 0;
  // "local" or "s3".
  virtual std::string Kind() const = 0;
  // Opens the object from the byte offset; a negative length reads to the
  // end, otherwise at most that many bytes are offered. Info.Size is the
  // size of the whole object.
  virtual Result<BlobRange> OpenRange(const http::Context& ctx, const std::string& key, int64_t offset,
                                      int64_t length) = 0;
  // Stores exactly `size` bytes of the reader as the whole object at the
  // key, replacing an existing one. An empty content type means none.
  virtual Result<BlobInfo> Put(const http::Context& ctx, const std::string& key, BlobReader& body, int64_t size,
                               const std::string& contentType) = 0;
  // Stores one part of a multipart upload; gives the part's ETag.
  virtual Result<std::string> PutPart(const http::Context& ctx, const std::string& key,
                                      const std::string& uploadID, int partNumber, BlobReader& body,
                                      int64_t size) = 0;
  virtual Result<BlobInfo> Stat(const http::Context& ctx, const std::string& key) = 0;
};

// The store of an S3 profile. The context bounds the loading of the client
// configuration; stallTimeout is how long one of its requests may wait on
// the service with no byte moving before it fails (rounded up to whole
// milliseconds; zero: for ever).
Result<std::shared_ptr<BlobStore>> newS3BlobStore(const http::Context& ctx, const StorageProfileConfig& profile,
                                                  std::chrono::nanoseconds stallTimeout = std::chrono::seconds(60));

// ---- the manager ----

class StorageManager {
 public:
  // The store of the profile; an empty id means the default profile.
  Result<std::shared_ptr<BlobStore>> Select(const std::string& id) const;
  std::string DefaultID() const;
  // One object per profile, sorted by id: {"default","id","multipart","type"}.
  json::Value PublicInfo() const;
  // Takes over the other manager's default id, stores and settings. The
  // other manager is not locked and must not be used afterwards.
  void Replace(StorageManager& other);

  // The settings the stores were built from: the configured profiles with
  // their secrets (empty when the server runs on the implicit local
  // profile) and the profile file they are saved to ("" until one is).
  StorageConfig Settings() const;
  std::string SettingsPath() const;
  // Held by a change of the settings from reading them to the Replace, so
  // that two changes never interleave; readers do not take it.
  std::mutex& UpdateLock() { return updateMu; }
  // Removes the partial objects that no live writer owns and that are at
  // least minAge old from the local stores (localBlobStore::removeLeftovers),
  // with openUploads the part folders no open session claims, and with
  // namedObjects the objects no row names, an hour old. The S3 stores are
  // not swept.
  leftoverCounts RemoveLeftovers(std::chrono::nanoseconds minAge, timeutil::Instant now,
                                 const claimedKeys& openUploads = {}, const namedKey& namedObjects = {}) const;

 private:
  friend Result<std::shared_ptr<StorageManager>> newStorageManager(Config cfg);

  // Guards defaultID, stores, settings and settingsPath.
  mutable std::shared_mutex mu;
  std::string defaultID;
  std::unordered_map<std::string, std::shared_ptr<BlobStore>> stores;
  StorageConfig settings;
  std::string settingsPath;
  std::mutex updateMu;
};

// Builds one store per profile of cfg.Storage (or the single "local" profile
// rooted at cfg.DataDir when there is none). The first failure ends the
// build; directories that local stores created by then stay.
Result<std::shared_ptr<StorageManager>> newStorageManager(Config cfg);

}  // namespace lumbra
