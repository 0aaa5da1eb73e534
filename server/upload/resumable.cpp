#include "server/upload/resumable.h"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/crypto/overlapped_hash.h"
#include "lib/http/http.h"
#include "server/base/disk_space.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
#include "server/base/thumbnail_file.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

namespace {

// Bytes moved per read of a request body: large enough that a fast client
// costs few system calls, small enough to keep per-upload memory bounded.
constexpr size_t bodyChunk = 1 << 20;

constexpr std::string_view spoolPrefix = "body-";
// A thumbnail no row names is removed this old at least: one is put in
// place just after its row records it.
constexpr auto unnamedAge = std::chrono::hours(1);

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> whiteSpaceWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && asciiSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !asciiSpace(s[i])) i++;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// The first `count` columns of a row, for a reader that wants exactly the
// columns it knows (scanFile) of a row that carries more.
class leadingColumns : public sql::RowReader {
 public:
  leadingColumns(const sql::RowReader& row, int count) : row_(row), count_(count) {}
  int columnCount() const override { return count_; }
  sql::Type type(int i) const override { return row_.type(i); }
  int64_t int64(int i) const override { return row_.int64(i); }
  double real(int i) const override { return row_.real(i); }
  std::string text(int i) const override { return row_.text(i); }
  std::string blob(int i) const override { return row_.blob(i); }

 private:
  const sql::RowReader& row_;
  int count_;
};

// A new, never reused spool file "body-<random>" in dir, owned by this
// request until it is discarded (a sweep leaves it alone till then).
Result<SpooledBody> createSpoolFile(const std::string& dir) {
  auto created = createOwnedFile(dir, spoolPrefix, 20, os::readWrite);
  if (!created) return fail(created.error());
  return SpooledBody(created->first, std::move(created->second));
}

}  // namespace

Error bodyTooLarge(int64_t limit) {
  return http::errBodyTooLarge.withMessage(http::errBodyTooLarge.message() + " (limit " + std::to_string(limit) +
                                           " bytes)");
}

std::string uploadMode(const fileRecord& f) {
  if (!f.UploadMode.empty()) return f.UploadMode;
  return f.ProviderUploadID ? "multipart" : "single";
}

// ---- checksums ----

Result<UploadChecksum> parseUploadChecksum(std::string_view text) {
  UploadChecksum out;
  if (text.empty()) return out;
  auto words = whiteSpaceWords(text);
  if (words.size() != 2) return fail(errInvalidChecksum);
  if (words[0] == "sha256") {
    out.hasher = std::make_unique<crypto::StreamHash>(crypto::StreamHash::Alg::SHA256);
  } else if (words[0] == "sha1") {
    out.hasher = std::make_unique<crypto::StreamHash>(crypto::StreamHash::Alg::SHA1);
  } else {
    return fail(errInvalidChecksum);
  }
  auto digest = crypto::decodeBase64Std(words[1]);
  if (!digest || digest->size() != out.hasher->size()) return fail(errInvalidChecksum);
  out.digest = std::move(*digest);
  return out;
}

Result<std::string> canonicalWholeChecksum(std::string_view text) {
  if (text.empty()) return std::string();
  auto words = whiteSpaceWords(text);
  if (words.size() != 2 || words[0] != "sha256") return fail(errInvalidChecksum);
  auto parsed = parseUploadChecksum(text);
  if (!parsed) return fail(parsed.error());
  return sha256ChecksumText(parsed->digest);
}

std::string sha256ChecksumText(std::string_view digest) { return "sha256 " + crypto::base64Std(digest); }

// ---- spooled bodies ----

SpooledBody::~SpooledBody() { discardBody(*this); }

SpooledBody::SpooledBody(SpooledBody&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::exchange(o.path_, std::string())),
      known_(std::exchange(o.known_, std::nullopt)),
      consumed_(std::exchange(o.consumed_, false)) {}

SpooledBody& SpooledBody::operator=(SpooledBody&& o) noexcept {
  if (this != &o) {
    discardBody(*this);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::exchange(o.path_, std::string());
    known_ = std::exchange(o.known_, std::nullopt);
    consumed_ = std::exchange(o.consumed_, false);
  }
  return *this;
}

Result<size_t> SpooledBody::read(std::span<char> buf) {
  if (fd_ < 0) return fail("read spooled body: file already discarded");
  consumed_ = true;
  for (;;) {
    int64_t n = os::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path_, errno));
    }
    return static_cast<size_t>(n);
  }
}

void discardBody(SpooledBody& body) {
  if (body.fd_ >= 0) {
    os::close(body.fd_);
    body.fd_ = -1;
  }
  if (!body.path_.empty()) {
    os::unlink(body.path_);
    body.path_.clear();
  }
  body.known_.reset();
}

leftoverCounts Uploads::removeUnnamedThumbnails(std::chrono::nanoseconds minAge, timeutil::Instant now) {
  // A thumbnail's name is a digest of its file's row, so the names of the
  // files that may have one are read once, and only when a thumbnail is
  // old enough to be asked about. A thumbnail is named by a published
  // file whose bytes are there (a burnt one's go with its release).
  std::optional<std::unordered_set<std::string>> named;
  auto isNamed = [&](const std::string& name) -> Result<bool> {
    if (!named) {
      std::unordered_set<std::string> names;
      auto read = db_.queryEach(
          "SELECT id, storage_path, checksum FROM files WHERE status = 'done' AND released_at IS NULL",
          [&](const sql::RowReader& row) {
            fileRecord f;
            f.ID = row.text(0);
            f.StoragePath = row.text(1);
            if (!row.isNull(2)) f.Checksum = row.text(2);
            names.insert(thumbnailFileName(f));
          });
      if (!read) return fail(read.error());
      named = std::move(names);
    }
    return named->contains(name);
  };
  return removeUnnamed(thumbnailsDir(cfg_.DataDir), isNamed, minAge, now);
}

leftoverCounts Uploads::removeLeftovers(std::chrono::nanoseconds minAge, timeutil::Instant now) {
  leftoverCounts out = removeUnownedFiles(spoolDir(), spoolPrefix, "", leftoverMark::owner, minAge, now);
  // Only a session that is still preparing may write to its parts or its
  // staging file; every other state is final. One read of the open
  // sessions (by the status index) settles a whole folder, and only when
  // the folder holds anything.
  auto openUploads = [this]() -> Result<std::set<std::string>> {
    std::set<std::string> open;
    auto read = db_.queryEach(
        "SELECT provider_upload_id FROM files WHERE status = 'preparing' AND provider_upload_id IS NOT NULL",
        [&](const sql::RowReader& row) { open.insert(row.text(0)); });
    if (!read) return fail(read.error());
    return open;
  };
  // Every file's object is at "objects/<its id>" (prepare, quick upload),
  // so one look by the primary key tells whether a row names it, whatever
  // its status (a tombstone's object is its release's to remove).
  auto namedObject = [this](const std::string& key) -> Result<bool> {
    constexpr std::string_view objects = "objects/";
    if (!key.starts_with(objects)) return true;
    auto row = db_.queryRow("SELECT 1 FROM files WHERE id = ?", key.substr(objects.size()));
    if (!row) return fail(row.error());
    return row->has_value();
  };
  // Only the hourly pass looks for them (the start's sweep has no age,
  // minAge 0): none is taken younger than an hour anyway, and a start
  // beside many objects should not pay a look at the database for each.
  out += stores_.RemoveLeftovers(minAge, now, openUploads,
                                 minAge > std::chrono::nanoseconds::zero() ? namedKey(namedObject) : namedKey());
  // A staging file is named by its session id's digest (streamPath).
  auto openStaging = [this]() -> Result<std::set<std::string>> {
    std::set<std::string> open;
    auto read = db_.queryEach("SELECT id FROM files WHERE status = 'preparing'",
                              [&](const sql::RowReader& row) { open.insert(hashString(row.text(0))); });
    if (!read) return fail(read.error());
    return open;
  };
  out += removeUnclaimed(dirName(streamPath("")), ".part", openStaging, minAge, now);
  if (minAge > std::chrono::nanoseconds::zero()) out += removeUnnamedThumbnails(std::max<std::chrono::nanoseconds>(minAge, unnamedAge), now);
  out += removeIdleUploadLocks(cfg_.DataDir, minAge, now);
  return out;
}

Result<ReceivedBody> Uploads::spoolBody(BlobReader& reader, int64_t declared, int64_t limit,
                                       crypto::OverlappedHash* hashing, bool keepPrefix) {
  SpaceWatch space = watchSpace(declared);
  if (auto r = space.begin(); !r) return fail(r.error());
  const std::string dir = spoolDir();
  if (auto r = mkdirAll(dir, 0700); !r) return fail(r.error());
  auto spool = createSpoolFile(dir);
  if (!spool) return fail(spool.error());
  // From here on the spool file goes away with `out` on every failure.
  ReceivedBody out{std::move(*spool)};
  const int64_t cap = (limit < 0 ? 0 : limit) + 1;
  std::unique_ptr<char[]> own;
  if (!hashing) own = std::make_unique_for_overwrite<char[]>(bodyChunk);
  WriteBehind writeBack(out.file.fd());
  while (out.size < cap) {
    // With a hasher each chunk is read into its buffer and hashed while it
    // is written to the spool file.
    const std::span<char> buf = hashing ? hashing->next() : std::span<char>(own.get(), bodyChunk);
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bodyChunk), cap - out.size));
    auto n = reader.read(buf.first(want));
    if (!n) {
      if (!keepPrefix) return fail(n.error());
      out.brokenOff = true;
      break;
    }
    if (*n == 0) break;
    if (hashing) hashing->submit(*n);
    if (auto w = writeAll(out.file.fd(), std::string_view(buf.data(), *n), out.file.path()); !w) {
      return fail(w.error());
    }
    writeBack.wrote(*n);
    out.size += static_cast<int64_t>(*n);
    if (auto r = space.received(out.size); !r) return fail(r.error());
  }
  if (os::seek(out.file.fd(), 0) < 0) return fail(osError("seek", out.file.path(), errno));
  return out;
}

Result<CheckedBody> Uploads::checkedBody(BlobReader& reader, int64_t expected, int64_t limit,
                                         std::string_view checksum) {
  auto announced = parseUploadChecksum(checksum);
  if (!announced) return fail(announced.error());
  // SHA-256 is always computed; a second hasher runs only for another
  // algorithm, so a sha256 checksum costs one pass of hashing.
  auto body = hashedBody(reader, expected, limit, announced->given() && announced->hasher->size() != 32);
  if (!body) return fail(body.error());
  if (auto matched = matchChecksum(*body, checksum); !matched) return fail(matched.error());
  return body;
}

Result<CheckedBody> Uploads::hashedBody(BlobReader& reader, int64_t expected, int64_t limit, bool alsoSha1) {
  crypto::StreamHash sha256(crypto::StreamHash::Alg::SHA256);
  crypto::StreamHash sha1(crypto::StreamHash::Alg::SHA1);
  std::optional<ReceivedBody> spooled;
  {
    crypto::OverlappedHash hashing({&sha256, alsoSha1 ? &sha1 : nullptr}, bodyChunk);
    auto got = spoolBody(reader, expected, limit, &hashing, false);
    if (!got) return fail(got.error());
    hashing.finish();
    spooled = std::move(*got);
  }

  const int64_t got = spooled->size;
  if (got > (limit < 0 ? 0 : limit)) return fail(bodyTooLarge(limit));
  if (expected >= 0 && got != expected) {
    return fail(errBlobSizeMismatch.withMessage(errBlobSizeMismatch.message() + ": expected " +
                                                std::to_string(expected) + ", got " + std::to_string(got)));
  }
  const std::string digest = sha256.finish();
  CheckedBody out{std::move(spooled->file), got, sha256ChecksumText(digest), digest,
                  alsoSha1 ? sha1.finish() : std::string()};
  out.file.setKnown(got, digest);
  return out;
}

Result<void> matchChecksum(const CheckedBody& body, std::string_view checksum) {
  auto announced = parseUploadChecksum(checksum);
  if (!announced) return fail(announced.error());
  if (!announced->given()) return ok();
  const std::string& actual = announced->hasher->size() == 32 ? body.sha256 : body.sha1;
  if (actual.empty() || !crypto::constantTimeEqual(actual, announced->digest)) return fail(errChecksumMismatch);
  return ok();
}

Result<ReceivedBody> Uploads::receiveBody(BlobReader& reader, int64_t declared, int64_t limit) {
  return spoolBody(reader, declared, limit, nullptr, true);
}

Refusal bodyFailureRefusal(const Error& err) {
  if (is(err, errChecksumMismatch)) {
    return Refusal{.status = 422,
                   .message = "Upload checksum does not match",
                   .code = "CHECKSUM_MISMATCH",
                   .retryable = false,
                   .hint = "Resend the original bytes with a correct checksum.",
                   .action = "retry_chunk"};
  }
  if (is(err, errInvalidChecksum)) return Refusal{.status = 400, .message = err.message()};
  if (is(err, http::errBodyTooLarge)) {
    return Refusal{.status = 413, .message = "Upload request exceeds the permitted size"};
  }
  if (is(err, errBlobSizeMismatch)) return Refusal{.status = 409, .message = err.message()};
  if (is(err, errUploadGone)) {
    return Refusal{.status = 410,
                   .message = "Upload session is cancelled or expired",
                   .code = "UPLOAD_GONE",
                   .retryable = false,
                   .hint = "Create a new upload session.",
                   .action = "prepare_upload"};
  }
  if (outOfSpace(err)) return storageFullRefusal(err);
  if (bodyWaitRefused(err)) return bodyWaitRefusal();
  return Refusal{.status = 503, .message = "Cannot receive upload body", .cause = err.message()};
}

void answerBodyFailure(http::ResponseWriter& w, const Error& err) { writeRefusal(w, bodyFailureRefusal(err)); }

// ---- the session ----

int64_t Uploads::uploadLimit(std::string_view keyID) const {
  if (!keyID.empty() && cfg_.APIKeyMaxUploadSize >= 1) return cfg_.APIKeyMaxUploadSize;
  return cfg_.MaxUploadSize;
}

int64_t Uploads::fileUploadLimit(const fileRecord& f) const { return uploadLimit(f.APIKeyID.value_or("")); }

SpaceWatch Uploads::watchSpace(int64_t declared) const {
  return SpaceWatch(cfg_.DataDir, cfg_.FreeSpaceReserve, declared);
}

int64_t Uploads::roomFor(const BlobStore& store) const {
  const std::string dir = store.DiskDir();
  return dir.empty() ? -1 : spaceAboveReserve(dir, cfg_.FreeSpaceReserve);
}

int64_t Uploads::roomFor(const fileRecord& f) const {
  auto store = stores_.Select(f.StorageProfile);
  return store ? roomFor(**store) : -1;
}

int64_t Uploads::appendLimit() const { return cfg_.MaxAppendSize >= 1 ? cfg_.MaxAppendSize : 67108864; }

std::chrono::nanoseconds Uploads::sessionTTL() const {
  return cfg_.UploadSessionTTL > std::chrono::nanoseconds::zero() ? cfg_.UploadSessionTTL
                                                                   : std::chrono::nanoseconds(std::chrono::hours(24));
}

std::string Uploads::spoolDir() const { return joinPath(joinPath(cfg_.DataDir, "tmp"), "upload-bodies"); }

std::string Uploads::streamPath(std::string_view id) const {
  return joinPath(joinPath(joinPath(cfg_.DataDir, "tmp"), "resumable"), hashString(id) + ".part");
}

std::chrono::sys_time<std::chrono::nanoseconds> Uploads::uploadDeadline(const fileRecord& f) const {
  timeutil::Instant deadline;
  if (auto t = timeutil::parseRFC3339(f.UploadExpiresAt.value_or(""))) {
    deadline = *t;
  } else {
    // A row written before sessions had their own deadline: the fixed day
    // that uploads were always given, not today's configured lifetime.
    deadline = timeutil::parseRFC3339(f.CreatedAt).value_or(timeutil::Instant{}) + std::chrono::hours(24);
  }
  if (f.ExpiresAt) {
    if (auto e = timeutil::parseRFC3339(*f.ExpiresAt); e && *e < deadline) deadline = *e;
  }
  return deadline;
}

bool Uploads::activeUpload(http::ResponseWriter& w, const fileRecord& f) {
  const auto deadline = uploadDeadline(f);
  const bool gone =
      f.Status == fileStatus::cancelled || f.Status == fileStatus::expired || !(timeutil::now() < deadline);
  if (gone) {
    const std::string_view state = f.Status == fileStatus::cancelled ? fileStatus::cancelled : fileStatus::expired;
    protocolError(w, 410, "UPLOAD_GONE", "Upload session is cancelled or expired", false, 0,
                  "Create a new upload session.", "prepare_upload",
                  json::Value{{"status", state}, {"uploadExpiresAt", timeutil::formatRFC3339(deadline)}});
    return false;
  }
  if (f.Status == fileStatus::preparing) return true;
  errorJSON(w, 409, "Upload is not writable");
  return false;
}

Result<heldUpload> Uploads::holdUpload(const http::Context& ctx, const std::string& id, bool exclusive,
                                      std::string_view also) {
  // The row is read once, under the locks: what it says then is what the
  // holder acts on. A lock that cannot be taken tells an unknown id by
  // errNotFound all the same.
  heldUpload h;
  auto notLocked = [&](const Error& err) -> Result<heldUpload> {
    h.leave();
    if (auto probe = readUploadRow(id, h); !probe) return fail(probe.error());
    return fail(errUploadNotLocked.withMessage(errUploadNotLocked.message() + ": " + err.message()));
  };
  auto task = lockUpload(ctx, id, "task", exclusive);
  if (!task) return notLocked(task.error());
  h.task = std::move(*task);
  if (!also.empty()) {
    auto second = lockUpload(ctx, id, std::string(also), true);
    if (!second) return notLocked(second.error());
    h.also = std::move(*second);
  }
  if (auto read = readUploadRow(id, h); !read) return fail(read.error());
  return h;
}

Result<void> Uploads::readUploadRow(const std::string& id, heldUpload& h) {
  // The declared checksum comes with the row: a completion needs it, and a
  // second statement for one more column of the same row would be waste.
  static const std::string query =
      std::string("SELECT ") + fileColumns + ", COALESCE(source_checksum, '') FROM files WHERE id = ?";
  auto unreadable = [](const Error& cause) {
    return fail(errUploadUnreadable.withMessage(errUploadUnreadable.message() + ": " + cause.message()));
  };
  auto rows = db_.rows(query, id);
  if (!rows) return unreadable(rows.error());
  auto more = rows->next();
  if (!more) return unreadable(more.error());
  if (!*more) return fail(errNotFound);
  if (!scanFile(leadingColumns(*rows, fileColumnCount), h.f)) return unreadable(Error("the row does not scan"));
  h.declared = rows->text(fileColumnCount);
  return ok();
}

std::optional<heldUpload> Uploads::enterSession(http::ResponseWriter& w, http::Request& r, const std::string& id,
                                                  const sessionStep& step) {
  heldUpload s;
  if (!takeSession(w, r, id, step, s)) return std::nullopt;
  return s;
}

bool Uploads::reenterSession(http::ResponseWriter& w, http::Request& r, heldUpload& s, const sessionStep& step) {
  s.leave();
  const std::string id = s.f.ID;
  return takeSession(w, r, id, step, s);
}

bool Uploads::takeSession(http::ResponseWriter& w, http::Request& r, const std::string& id, const sessionStep& step,
                          heldUpload& s) {
  auto held = holdUpload(step.lockWait ? *step.lockWait : r.ctx(), id, step.exclusive, step.alsoLock);
  if (!held) {
    writeRefusal(w, holdRefusal(held.error()));
    return false;
  }
  s = std::move(*held);
  bool admitted = false;
  switch (step.gate) {
    case sessionGate::writer:
      admitted = uploadWriter(w, r, s.f, step.refusal);
      break;
    case sessionGate::look:
    case sessionGate::queue:
      admitted = queueSession(w, r, s.f, step.gate == sessionGate::look);
      break;
    case sessionGate::queueOwner:
      admitted = queueSession(w, r, s.f, false);
      if (admitted) {
        auto owner = uploadOwner(r, s.f);
        if (!owner || !*owner) {
          if (!owner) {
            writeRefusal(w, owner.error());
          } else {
            errorJSON(w, 403, std::string(step.refusal));
          }
          admitted = false;
        }
      }
      break;
  }
  if (!admitted) return false;
  if (step.reconcile) {
    if (auto checked = reconcileStaging(s.f); !checked) {
      errorJSON(w, 503, "Cannot check upload staging data", checked.error());
      return false;
    }
  }
  return true;
}

bool uploadTokenMatches(std::string_view token, const std::optional<std::string>& storedHash) {
  if (token.empty() || !storedHash || storedHash->empty()) return false;
  const std::string given = hashString(token);
  return given.size() == storedHash->size() && crypto::constantTimeEqual(given, *storedHash);
}

Checked<bool> Uploads::uploadOwner(http::Request& r, const fileRecord& f) {
  if (uploadTokenMatches(r.header.get("Upload-Token"), f.UploadTokenHash)) return true;
  auto use = needs_.useKey(r);
  if (!use) return std::unexpected(use.error());
  auto [keyID, keyOK] = *use;
  return keyOK && !keyID.empty() && f.APIKeyID && *f.APIKeyID == keyID;
}

bool Uploads::queueSession(http::ResponseWriter& w, http::Request& r, const fileRecord& f, bool readOnly) {
  return !f.QueueID || needs_.authorizeQueueUpload(w, r, readOnly, f);
}

bool Uploads::uploadWriter(http::ResponseWriter& w, http::Request& r, const fileRecord& f,
                           std::string_view refusal) {
  // The file id is the public link, so knowing it proves nothing: only what
  // the prepare handed to its caller does, or the file's own queue.
  if (f.QueueID) return queueSession(w, r, f, false);
  auto owner = uploadOwner(r, f);
  if (!owner) {
    writeRefusal(w, owner.error());
    return false;
  }
  if (*owner) return true;
  errorJSON(w, 403, std::string(refusal));
  return false;
}

std::optional<int64_t> partNumberParam(http::ResponseWriter& w, http::Request& r, int64_t max) {
  const auto number = parseDecimalInt(r.pathValue("part"));
  if (!number || *number < 1 || *number > max) {
    errorJSON(w, 400, "Invalid multipart part number");
    return std::nullopt;
  }
  return *number;
}

void Uploads::setUploadHeaders(http::ResponseWriter& w, const fileRecord& f) {
  const auto deadline = uploadDeadline(f);
  http::Headers& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("Upload-Expires", timeutil::formatHTTPDate(deadline));
  int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(deadline - timeutil::now()).count();
  if (maxAge < 1) maxAge = 0;
  h.set("Upload-Limit", "max-size=" + std::to_string(fileUploadLimit(f)) +
                            ", max-append-size=" + std::to_string(appendLimit()) +
                            ", max-age=" + std::to_string(maxAge));
  h.set("Upload-Complete", f.Status == fileStatus::done ? "?1" : "?0");
  if (f.ExpectedSize >= 0) h.set("Upload-Length", std::to_string(f.ExpectedSize));
  if (uploadMode(f) == "sequential") h.set("Upload-Offset", std::to_string(f.UploadOffset));
}

}  // namespace lumbra
