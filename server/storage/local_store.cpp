#include "server/storage/local_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "lib/core/os.h"
#include "lib/crypto/crypto.h"
#include "server/base/config.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/leftovers.h"

namespace lumbra {

namespace {

constexpr unsigned dirMode = 0700;

Error invalidKey() { return Error("invalid object key"); }

// Both failures in one error, the first one's identity kept.
Error joinErrors(const Error& first, const Error& second) {
  return first.withMessage(first.message() + "\n" + second.message());
}

BlobTime modTime(const os::FileInfo& st) {
  return BlobTime(std::chrono::seconds(st.mtimeSec) + std::chrono::nanoseconds(st.mtimeNsec));
}

BlobTime currentTime() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string partName(int number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "part-%05d", number);
  return buf;
}

// removeAll made durable: the tree's entry is synced out of its parent, so
// a power cut cannot bring the tree back.
Result<void> removeAllDurably(const std::string& path) {
  if (auto r = removeAll(path); !r) return r;
  return syncRemovals(dirName(path));
}

// Removes a temporary file on every way out, unless it was renamed away.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) os::unlink(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Syncs a file that is written already (a spooled body) by its name.
bool syncPath(const std::string& path) {
  int fd = os::open(path, os::readWrite);
  if (fd < 0) return false;
  bool synced = static_cast<bool>(syncFile(fd, path));
  os::close(fd);
  return synced;
}

constexpr std::string_view tempPrefix = ".lumbra-";

// How old an object that no row names must be before a sweep takes it: a
// quick upload renames its object into place and then commits its row,
// and a spooled body linked into place keeps the time its last byte was
// written. An hour is far more than that takes.
constexpr auto unnamedObjectAge = std::chrono::hours(1);

// The owner's mark stays on the temporary file while its descriptor is
// open, which is until after the rename (a sweep must not take the file
// in between).
Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  return createOwnedFile(dir, tempPrefix, 16, os::writeOnly);
}

// The part files one after another, each opened only while it is read, so
// that an upload of thousands of parts needs one descriptor, not thousands.
class concatReader : public BlobReader {
 public:
  explicit concatReader(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~concatReader() override { closeCurrent(); }

  Result<size_t> read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    while (next_ < paths_.size() || fd_ >= 0) {
      if (fd_ < 0) {
        const std::string& p = paths_[next_];
        fd_ = os::open(p, os::readOnly);
        if (fd_ < 0) return fail(osError("open", p, errno));
        next_++;
      }
      int64_t n = os::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osError("read", paths_[next_ - 1], errno));
      }
      if (n > 0) return static_cast<size_t>(n);
      closeCurrent();
    }
    return size_t{0};
  }

 private:
  void closeCurrent() {
    if (fd_ >= 0) os::close(fd_);
    fd_ = -1;
  }

  std::vector<std::string> paths_;
  size_t next_ = 0;
  int fd_ = -1;
};

}  // namespace

Result<std::shared_ptr<localBlobStore>> newLocalBlobStore(const std::string& id, const std::string& root) {
  auto abs = absolutePath(root);
  if (!abs) return fail(abs.error());
  if (auto r = mkdirAllSynced(joinPath(*abs, "objects"), dirMode); !r) return fail(r.error());
  if (auto r = mkdirAllSynced(joinPath(*abs, "tmp/multipart"), dirMode); !r) return fail(r.error());
  return std::make_shared<localBlobStore>(id, *abs);
}

Result<std::string> localBlobStore::path(const std::string& key) const {
  // A NUL would cut the name short at the system call and alias another key.
  if (key.find('\0') != std::string::npos) return fail(invalidKey());
  std::string k = key;
  std::replace(k.begin(), k.end(), '\\', '/');
  // A drive designator names a place outside the root where the system has
  // drives; keys mean the same on every platform, so it is refused here too.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (k.size() >= 2 && letter(k[0]) && k[1] == ':') return fail(invalidKey());
  // A leading separator is not a way out of the root: cleaning a rooted path
  // cannot climb above its start, and the rest is taken under the root.
  std::string c = cleanFilePath(k);
  while (!c.empty() && os::isPathSeparator(c[0])) c.erase(0, 1);
  bool climbs = c.size() >= 3 && c.starts_with("..") && os::isPathSeparator(c[2]);
  if (c.empty() || c == "." || c == ".." || climbs) return fail(invalidKey());
  return joinPath(root_, c);
}

Result<std::string> localBlobStore::multipartDir(const std::string& uploadID) const {
  if (uploadID.empty() || uploadID == "." || uploadID == ".." ||
      uploadID.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail("invalid upload id");
  return joinPath(root_, "tmp/multipart/" + uploadID);
}

Result<BlobInfo> localBlobStore::Put(const http::Context&, const std::string& key, BlobReader& body, int64_t size,
                                     const std::string&) {
  auto target = path(key);
  if (!target) return fail(target.error());
  return putPath(*target, body, size);
}

namespace {

// A write that failed once its file had its name: the file does not stay
// at the key to be taken for one the store acknowledged.
std::unexpected<Error> withdrawn(const std::string& target, const Error& err) {
  if (os::unlink(target) != 0 && errno != ENOENT) {
    bestEffortRemoval("object of a failed write", fail(osError("unlink", target, errno)));
  }
  return fail(err);
}

}  // namespace

// Every object a write here acknowledges is on stable storage before the
// answer: its bytes are synced before the rename that gives it its name,
// and the directory after it (and every directory made for it), so that a
// power cut can leave the old object or the new one, never an empty or
// missing one that the database already counts.
Result<BlobInfo> localBlobStore::putPath(const std::string& target, BlobReader& body, int64_t size) {
  std::string dir = dirName(target);
  if (auto r = mkdirAllSynced(dir, dirMode); !r) return fail(r.error());

  // A spooled body was already hashed while it arrived: link it into place
  // rather than write and hash every byte again. Any failure (another file
  // system, say) falls back to the copy below.
  if (const SpoolFile* spool = body.spoolFile(); spool && spool->size == size && syncPath(spool->path)) {
    for (int attempt = 0; attempt < 100; attempt++) {
      // The link shares the spool file's owner's mark.
      std::string linkPath = joinPath(dir, std::string(tempPrefix) + newID(16));
      if (os::link(spool->path, linkPath) != 0) {
        if (errno == EEXIST) continue;
        break;
      }
      TempFile linked(linkPath);
      if (!replaceFile(linkPath, target)) break;
      linked.release();
      if (auto r = syncDir(dir); !r) return withdrawn(target, r.error());
      return BlobInfo{size, crypto::hexLower(spool->sha256), currentTime()};
    }
  }
  auto created = createTemp(dir);
  if (!created) return fail(created.error());
  auto [fd, tmpPath] = *created;
  TempFile temp(tmpPath);

  // One byte past the size is enough to notice a body that is too long
  // without reading it to its end.
  const int64_t limit = size < INT64_MAX ? size + 1 : size;
  crypto::StreamHash hash;
  WriteBehind writeBack(fd);
  const hashedCopy copy = copyHashed(body, fd, tmpPath, limit, hash, &writeBack);
  const int64_t count = copy.copied;
  std::optional<Error> copyErr = copy.readFailed ? copy.readFailed : copy.writeFailed;
  if (!copyErr && count == size) {
    if (auto r = syncFile(fd, tmpPath); !r) copyErr = r.error();
  }
  auto closeTemp = [fd = fd, tmpPath = tmpPath]() -> std::optional<Error> {
    if (os::close(fd) != 0) return osError("close", tmpPath, errno);
    return std::nullopt;
  };
  if (copyErr) {
    if (auto closeErr = closeTemp()) return fail(joinErrors(*copyErr, *closeErr));
    return fail(*copyErr);
  }
  if (count != size) {
    (void)closeTemp();
    return fail(errBlobSizeMismatch.withMessage(errBlobSizeMismatch.message() + ": expected " +
                                                std::to_string(size) + ", got " + std::to_string(count)));
  }
  if (auto r = replaceFile(tmpPath, target); !r) {
    (void)closeTemp();
    return fail(r.error());
  }
  temp.release();
  // The object is in place; a close that fails now (a delayed write error)
  // still fails the write.
  if (auto closeErr = closeTemp()) return withdrawn(target, *closeErr);
  if (auto r = syncDir(dir); !r) return withdrawn(target, r.error());
  return BlobInfo{count, crypto::hexLower(hash.finish()), currentTime()};
}

leftoverCounts localBlobStore::removeLeftovers(std::chrono::nanoseconds minAge, timeutil::Instant now,
                                               const claimedKeys& openUploads,
                                               const namedKey& namedObjects) const {
  leftoverCounts out =
      removeUnownedFiles(joinPath(root_, "objects"), tempPrefix, "", leftoverMark::owner, minAge, now, true);
  out += removeUnownedFiles(joinPath(root_, "tmp/multipart"), tempPrefix, "", leftoverMark::owner, minAge, now, true);
  // A part folder is named by its upload id (multipartDir).
  if (openUploads) out += removeUnclaimed(joinPath(root_, "tmp/multipart"), "", openUploads, minAge, now);
  if (namedObjects) {
    out += removeUnnamed(
        joinPath(root_, "objects"), [&](const std::string& name) { return namedObjects("objects/" + name); },
        std::max<std::chrono::nanoseconds>(minAge, unnamedObjectAge), now);
  }
  return out;
}

Result<BlobInfo> localBlobStore::Stat(const http::Context&, const std::string& key) {
  auto p = path(key);
  if (!p) return fail(p.error());
  os::FileInfo st;
  if (os::stat(*p, st) != 0) {
    int e = errno;
    if (e == ENOENT) return fail(errBlobNotFound);
    return fail(osError("stat", *p, e));
  }
  return BlobInfo{static_cast<int64_t>(st.size), "", modTime(st)};
}

Result<BlobRange> localBlobStore::OpenRange(const http::Context&, const std::string& key, int64_t offset,
                                            int64_t length) {
  auto p = path(key);
  if (!p) return fail(p.error());
  int fd = os::open(*p, os::readOnly);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return fail(errBlobNotFound);
    return fail(osError("open", *p, e));
  }
  os::FileInfo st;
  if (os::fstat(fd, st) != 0) {
    int e = errno;
    os::close(fd);
    return fail(osError("stat", *p, e));
  }
  const int64_t size = static_cast<int64_t>(st.size);
  const int64_t start = offset > 0 ? offset : 0;
  // The descriptor's own position follows the range too, for anyone who
  // reads it directly.
  if (start > 0 && os::seek(fd, static_cast<uint64_t>(start)) < 0) {
    int e = errno;
    os::close(fd);
    return fail(osError("seek", *p, e));
  }
  const int64_t available = size > start ? size - start : 0;
  const int64_t offered = length < 0 ? available : std::min(length, available);
  BlobRange out;
  out.Reader = std::make_unique<FileSpanReader>(fd, *p, start, offered, true);
  out.Info = BlobInfo{size, "", modTime(st)};
  return out;
}

Result<void> localBlobStore::Delete(const http::Context&, const std::string& key) {
  auto p = path(key);
  if (!p) return fail(p.error());
  return unlinkDurably(*p);
}

Result<std::string> localBlobStore::CreateMultipart(const http::Context&, const std::string&, const std::string&) {
  std::string id = newID(24);
  auto dir = multipartDir(id);
  if (!dir) return fail(dir.error());
  if (auto r = mkdirAllSynced(*dir, dirMode); !r) return fail(r.error());
  return id;
}

Result<std::string> localBlobStore::PutPart(const http::Context&, const std::string&, const std::string& uploadID,
                                            int partNumber, BlobReader& body, int64_t size) {
  auto dir = multipartDir(uploadID);
  if (!dir) return fail(dir.error());
  // What stands in the place of the upload's part folder (a file) holds
  // none of its parts: it goes, so that the part can be sent again.
  if (os::FileInfo st; os::lstat(*dir, st) == 0 && !st.isDir) {
    if (auto gone = unlinkDurably(*dir); !gone) return fail(gone.error());
  }
  auto info = putPath(joinPath(*dir, partName(partNumber)), body, size);
  if (!info) return fail(info.error());
  return info->ETag;
}

std::optional<int64_t> localBlobStore::HeldPartSize(const std::string& key, const std::string& uploadID,
                                                    int partNumber) const {
  auto dir = multipartDir(uploadID);
  if (!dir) return std::nullopt;
  os::FileInfo st;
  const std::string file = joinPath(*dir, partName(partNumber));
  if (os::stat(file, st) == 0) {
    // A part that cannot be read is as lost as a missing one: no join
    // can use it, and only the client can send it again.
    if (st.isDir) return int64_t{-1};
    const int fd = os::open(file, os::readOnly);
    if (fd < 0) return errno == EACCES || errno == EPERM ? std::optional<int64_t>(-1) : std::nullopt;
    os::close(fd);
    return static_cast<int64_t>(st.size);
  }
  // The part's folder with a file in its place holds no part.
  if (errno == ENOTDIR && os::stat(*dir, st) == 0 && !st.isDir) return int64_t{-1};
  if (errno != ENOENT) return std::nullopt;  // not known to be lost
  // A join removes the part files once the object is in place: with the
  // object there, the part went into it rather than being lost.
  auto object = path(key);
  if (!object) return std::nullopt;
  if (os::stat(*object, st) == 0 || errno != ENOENT) return std::nullopt;
  return int64_t{-1};
}

Result<BlobInfo> localBlobStore::CompleteMultipart(const http::Context& ctx, const std::string& key,
                                                   const std::string& uploadID,
                                                   const std::vector<CompletedBlobPart>& parts) {
  auto dir = multipartDir(uploadID);
  if (!dir) return fail(dir.error());
  // Every listed part must be there and readable before anything is
  // written; the sizes add up to the size the join must produce.
  std::vector<std::string> files;
  files.reserve(parts.size());
  int64_t total = 0;
  for (const CompletedBlobPart& part : parts) {
    std::string file = joinPath(*dir, partName(part.Number));
    int fd = os::open(file, os::readOnly);
    if (fd < 0) return fail(osError("open", file, errno));
    os::FileInfo st;
    int rc = os::fstat(fd, st);
    int e = errno;
    os::close(fd);
    if (rc != 0) return fail(osError("stat", file, e));
    total += static_cast<int64_t>(st.size);
    files.push_back(std::move(file));
  }
  concatReader joined(std::move(files));
  auto info = Put(ctx, key, joined, total, "");
  if (!info) {
    // A join that failed after its rename (the directory's sync, say) leaves
    // no object that a look would take for a durable join: every part is
    // still here, and the next join makes the object again.
    if (auto target = path(key)) os::unlink(*target);
    return info;
  }
  // The object is whole; parts left behind go with the sweep of part
  // folders no open session claims.
  bestEffortRemoval("parts of a joined local multipart upload", removeAll(*dir));
  return info;
}

Result<void> localBlobStore::AbortMultipart(const http::Context&, const std::string&, const std::string& uploadID) {
  if (uploadID.empty()) return ok();
  auto dir = multipartDir(uploadID);
  if (!dir) return fail(dir.error());
  return removeAllDurably(*dir);
}

}  // namespace lumbra
