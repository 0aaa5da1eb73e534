#include "server/upload/sequential.h"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/os.h"
#include "lib/crypto/crypto.h"
#include "lib/http/context.h"
#include "server/base/disk_space.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
#include "server/base/refusal.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "server/upload/uploads.h"

namespace lumbra {

namespace {

// Bytes moved per read while copying an append or hashing the staging
// file: few system calls per gigabyte, bounded memory per upload.
constexpr size_t copyChunk = 1 << 20;

// How long a received append waits for the session's exclusive lock: the
// holders before it stage and commit an append or publish the file.
constexpr auto appendLockWait = std::chrono::minutes(5);

// An open file descriptor, closed on every way out unless closed earlier.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OpenFile() { close(); }
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close() {
    if (fd_ >= 0) os::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The whole staging file, offered to a store on the same file system to
// take over by a link (no copy) as well as to read.
class stagingFileReader : public FileSpanReader {
 public:
  explicit stagingFileReader(const sequentialStaging& staging, int64_t size)
      : FileSpanReader(staging.fd, staging.path, 0, size, false), spool_{staging.path, size, staging.sha256} {}
  const SpoolFile* spoolFile() const override { return spool_.sha256.empty() ? nullptr : &spool_; }

 private:
  SpoolFile spool_;
};

// Feeds the first `size` bytes of the file to the hasher.
Result<void> hashPrefix(int fd, int64_t size, crypto::StreamHash& hasher) {
  FileSpanReader reader(fd, "upload staging file", 0, size, false);
  auto buf = std::make_unique_for_overwrite<char[]>(copyChunk);
  for (;;) {
    auto n = reader.read(std::span<char>(buf.get(), copyChunk));
    if (!n) return fail(n.error());
    if (*n == 0) return ok();
    hasher.update(buf.get(), *n);
  }
}

// Cuts the staging file back to the confirmed offset after a failed
// append. A failure is left for the next append, which cuts it again
// before it writes.
void cutBack(int fd, int64_t offset) { (void)os::truncateFile(fd, static_cast<uint64_t>(offset)); }

// Opens the staging file read-write without truncating it, creating it
// (0600) when missing. created tells whether this call made it.
Result<OpenFile> openStaging(const std::string& path, bool& created) {
  created = false;
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = os::open(path, os::readWrite);
    if (fd >= 0) return OpenFile(fd, path);
    if (errno != ENOENT) return fail(osError("open", path, errno));
    fd = os::open(path, os::readWrite | os::create | os::exclusive, 0600);
    if (fd >= 0) {
      created = true;
      return OpenFile(fd, path);
    }
    if (errno != EEXIST) return fail(osError("open", path, errno));
  }
  return fail("open " + path + ": the file keeps appearing and vanishing");
}

}  // namespace

// ---- the staging file's truth ----

Result<void> Uploads::reconcileStaging(fileRecord& f) {
  if (f.Status != fileStatus::preparing || uploadMode(f) != "sequential" || f.UploadOffset <= 0) return ok();
  const std::string path = streamPath(f.ID);
  os::FileInfo st;
  int64_t kept = 0;
  if (os::stat(path, st) == 0) {
    kept = static_cast<int64_t>(st.size);
  } else if (errno != ENOENT) {
    // Whether the confirmed bytes are still there is not known: the offset
    // cannot be told as the truth.
    return fail(osError("stat", path, errno));
  }
  if (kept >= f.UploadOffset) return ok();
  log_.warn("sequential upload staging data lost",
            {{"id", f.ID}, {"confirmed", f.UploadOffset}, {"kept", kept}});
  // Guarded by the offset read: of several readers that find the loss at
  // once, all record the same truth.
  auto fixed = db_.exec(
      "UPDATE files SET upload_offset = ?, size = ? WHERE id = ? AND status = 'preparing' AND upload_offset = ?",
      kept, kept, f.ID, f.UploadOffset);
  // Unrecorded, the row still names bytes the file does not hold: an
  // answer from it would send the client on from there.
  if (!fixed) return fail(fixed.error());
  f.UploadOffset = kept;
  f.Size = kept;
  return ok();
}

// ---- HEAD ----

void Uploads::headUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  auto session = enterSession(w, r, id, {.gate = sessionGate::queue, .reconcile = true});
  if (!session) return;
  const fileRecord& f = session->f;
  setUploadHeaders(w, f);
  // A published file keeps answering with its final state, also after the
  // session's deadline, so a client that lost the completing answer can
  // still learn that it is done.
  if (f.Status == fileStatus::done) {
    w.writeHeader(204);
    return;
  }
  if (!activeUpload(w, f)) return;
  w.writeHeader(204);
}

// ---- PATCH ----

Refusal appendTooLarge(int64_t appendLimit, bool overAppendLimit) {
  if (!overAppendLimit) return Refusal{.status = 413, .message = "Append exceeds the request or upload size limit"};
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.6g MiB", static_cast<double>(appendLimit) / 1048576.0);
  const std::string bytes = std::to_string(appendLimit);
  return Refusal{.status = 413,
                 .message = "Append exceeds the append limit of " + bytes + " bytes (" + mib + ")",
                 .code = "PAYLOAD_TOO_LARGE",
                 .retryable = false,
                 .hint = "Send smaller appends of at most " + bytes +
                         " bytes each (sequential.maxAppendSize in /api/upload/config); "
                         "HEAD the session for the confirmed Upload-Offset and continue from there.",
                 .action = "reduce_payload",
                 .extra = json::Value{{"maxAppendSize", appendLimit}}};
}

Checked<appendPlan> checkAppend(const appendRequest& req, const appendSession& session) {
  if (session.mode != "sequential") return refuse(409, "PATCH requires a sequential upload session");
  if (req.contentType != partialUploadContentType) {
    return refuse(415, "Use Content-Type: application/partial-upload");
  }
  auto offset = parseDecimalInt(req.offset);
  if (!offset || *offset < 0) return refuse(400, "Upload-Offset must be a non-negative integer");
  const int64_t confirmed = session.offset;
  if (*offset != confirmed) {
    return refuse(Refusal{.status = 409,
                          .message = "Upload offset does not match",
                          .code = "UPLOAD_OFFSET_MISMATCH",
                          .retryable = true,
                          .hint = "Query HEAD or status and resume from the confirmed offset.",
                          .action = "query_upload_status",
                          .extra = json::Value{{"uploadOffset", confirmed}}});
  }
  if (!req.complete.empty() && req.complete != "?0" && req.complete != "?1") {
    return refuse(400, "Upload-Complete must be ?0 or ?1");
  }
  appendPlan plan{.offset = confirmed,
                 .complete = req.complete == "?1",
                 .expectedSize = session.expectedSize,
                 .appendLimit = session.appendLimit};
  if (!req.length.empty()) {
    auto length = parseDecimalInt(req.length);
    if (!length || *length < confirmed || *length > session.byteLimit ||
        (session.expectedSize >= 0 && *length != session.expectedSize)) {
      return refuse(400, "Invalid or inconsistent Upload-Length");
    }
    plan.expectedSize = *length;
  }
  const int64_t remaining = (plan.expectedSize >= 0 ? plan.expectedSize : session.byteLimit) - confirmed;
  plan.room = std::min(remaining, session.appendLimit);
  // Refused from the declared length alone, before any byte is read.
  if (req.contentLength > plan.room) {
    return refuse(appendTooLarge(session.appendLimit, req.contentLength > session.appendLimit));
  }
  return plan;
}

namespace {

// The bytes of one append, on stable storage past the confirmed offset
// but not yet counted.
struct stagedAppend {
  OpenFile staging;
  int64_t copied = 0;
  bool interrupted = false;  // the body ended early or could not be read
  std::string sha256;        // of the bytes copied
};

// Puts the body into the staging file at the confirmed offset: the file is
// cut back to that offset first, then at most room + 1 bytes are copied
// and synced. Every refusal after the copy has begun leaves the file cut
// back again.
Checked<stagedAppend> stageAppend(Uploads& up, http::Request& r, const std::string& id, const appendPlan& plan,
                                  BlobReader& source, bool checked, bool brokenOff) {
  const int64_t confirmed = plan.offset;
  const std::string path = up.streamPath(id);
  const std::string dir = dirName(path);
  if (auto made = mkdirAllSynced(dir, 0700); !made) {
    return refuse(503, "Cannot create upload staging directory", made.error());
  }
  bool created = false;
  auto opened = openStaging(path, created);
  if (!opened) return refuse(503, "Cannot open upload staging file", opened.error());
  stagedAppend out{.staging = std::move(*opened)};
  const int fd = out.staging.fd();
  os::FileInfo st;
  if (os::fstat(fd, st) != 0) return refuse(503, "Persisted upload data is unavailable", osError("stat", path, errno));
  if (static_cast<int64_t>(st.size) < confirmed) {
    return refuse(503, "Persisted upload data is unavailable",
                  Error("staging file holds " + std::to_string(st.size) + " of " + std::to_string(confirmed) +
                        " confirmed bytes"));
  }
  if (os::truncateFile(fd, static_cast<uint64_t>(confirmed)) != 0) {
    return refuse(503, "Cannot recover upload staging file", osError("truncate", path, errno));
  }
  if (os::seek(fd, static_cast<uint64_t>(confirmed)) < 0) {
    return refuse(503, "Cannot seek upload staging file", osError("seek", path, errno));
  }
  // The staging file takes the bytes a second time. A body whose checksum
  // was verified was held to the reserve whole before; the others are held
  // to it again as they reach the staging file.
  std::optional<SpaceWatch> space;
  if (!checked) space.emplace(up.watchSpace(r.contentLength));
  if (space) {
    if (auto looked = space->begin(); !looked) {
      return refuse(writeFailureRefusal(looked.error(), 503, "Cannot check the free storage space"));
    }
  }

  // One pass into the staging file and the hasher; at most room + 1 bytes
  // are read, so a chunked body that is too long costs one byte.
  // Its write-back starts as the bytes go, from the confirmed offset, so
  // that the sync below finds little left to do.
  crypto::StreamHash sha256(crypto::StreamHash::Alg::SHA256);
  const int64_t cap = plan.room < 0 ? 0 : plan.room + 1;
  WriteBehind writeBack(fd, static_cast<uint64_t>(confirmed));
  const hashedCopy copy = copyHashed(source, fd, path, cap, sha256, &writeBack,
                                     [&](int64_t copied) -> Result<void> {
                                       if (space) return space->received(copied);
                                       return {};
                                     });
  out.copied = copy.copied;
  const std::optional<Error>& copyFailed = copy.readFailed;
  const std::optional<Error>& writeFailed = copy.writeFailed;
  // A write that failed is the server's side, not an interrupted body:
  // the client must not be told to resume straight away, nor that its
  // request was wrong.
  if (writeFailed) {
    cutBack(fd, confirmed);
    return refuse(writeFailureRefusal(*writeFailed, 503, "Cannot write upload staging data"));
  }
  // The body was received whole into its spool before: a read of it that
  // fails is this machine's disk, not the client going away, and what was
  // read of it is no prefix the client sent and may resume after.
  if (copyFailed) {
    cutBack(fd, confirmed);
    return refuse(503, "Cannot read received upload body", *copyFailed);
  }
  out.interrupted = brokenOff || (r.contentLength >= 0 && out.copied != r.contentLength);

  if (out.copied > plan.room) {
    cutBack(fd, confirmed);
    return refuse(appendTooLarge(plan.appendLimit, plan.room >= plan.appendLimit));
  }
  if (out.interrupted && checked) {
    cutBack(fd, confirmed);
    return refuse(503, "Cannot persist checked chunk",
                  Error("the verified body ended after " + std::to_string(out.copied) + " bytes"));
  }
  auto synced = syncFile(fd, path);
  if (synced && created) synced = syncDir(dir);
  if (!synced) {
    cutBack(fd, confirmed);
    return refuse(503, "Cannot sync upload staging data", synced.error());
  }
  out.sha256 = sha256.finish();
  return out;
}

// The body of an append as it was received, before the exclusive lock.
struct receivedAppend {
  std::optional<CheckedBody> checked;    // with an Upload-Checksum: whole and verified
  std::optional<ReceivedBody> received;  // without: what arrived
  BlobReader& source() { return checked ? static_cast<BlobReader&>(checked->file) : received->file; }
  void discard() { discardBody(checked ? checked->file : received->file); }
};

// Records the received append in db: the new offset (and with it a length
// fixed now) is committed once the bytes are on stable storage, and a
// completing append publishes the file. Gives the file result of a
// published file, nothing for a 204.
Checked<std::optional<json::Value>> appendToSession(Uploads& up, DB& db, http::ResponseWriter& w, http::Request& r,
                                                    fileRecord& f, const std::string& declared,
                                                    const appendPlan& plan, receivedAppend& body) {
  const std::string& id = f.ID;
  // A length told later declared nothing at prepare: what arrives, or the
  // length an append tells, is what an anonymous sender's budgets hold
  // more, against the room there was before it came.
  const bool deferred = f.ExpectedSize < 0;
  const int64_t roomBefore = deferred ? up.roomFor(f) : -1;
  auto staged = stageAppend(up, r, id, plan, body.source(), body.checked.has_value(),
                            body.received && body.received->brokenOff);
  if (!staged) return std::unexpected(staged.error());

  const int64_t newOffset = plan.offset + staged->copied;
  int64_t expected = plan.expectedSize;
  if (!staged->interrupted && plan.complete && expected < 0) expected = newOffset;
  // The bytes are on stable storage; recording them must not depend on
  // the client still being there. Statements on the database are never
  // cancelled by the request, so this commit runs to its end even when the
  // client has gone (the whole point of keeping the received prefix).
  auto committed = refusableTransaction(db, [&](sql::Tx& tx) -> Refusable<void> {
    const int64_t growth = std::max(expected, newOffset) - std::max(f.ExpectedSize, plan.offset);
    if (deferred && growth > 0) {
      if (auto held = up.holdArrivingBytes(tx, id, growth, roomBefore); !held) {
        return std::unexpected(std::move(held.error()));
      }
    }
    auto res = tx.exec(
        "UPDATE files SET upload_offset = ?, size = ?, expected_size = ? WHERE id = ? AND status = 'preparing'",
        newOffset, newOffset, expected, id);
    if (!res) return passOn(res.error());
    return {};
  });
  if (!committed) {
    cutBack(staged->staging.fd(), plan.offset);
    return refuse(committed.error().refusalOr(Refusal{.status = 503, .message = "Cannot commit upload offset"}));
  }
  f.UploadOffset = newOffset;
  f.Size = newOffset;
  f.ExpectedSize = expected;
  up.setUploadHeaders(w, f);

  if (staged->interrupted) {
    return refuse(Refusal{.status = 400,
                          .message = "Upload interrupted; received prefix saved",
                          .code = "UPLOAD_INTERRUPTED",
                          .retryable = true,
                          .hint = "Resume from the confirmed upload offset.",
                          .action = "query_upload_status",
                          .extra = json::Value{{"uploadOffset", newOffset}}});
  }
  w.header().set("Upload-Checksum", sha256ChecksumText(staged->sha256));
  if (!plan.complete) return std::optional<json::Value>();
  if (newOffset != expected) return refuse(409, "Upload is incomplete; continue at the confirmed offset");
  staged->staging.close();
  body.discard();
  auto info = up.finalizeSequential(r.ctx(), "", declared, f);
  if (!info) {
    up.setUploadHeaders(w, f);  // a refused declared checksum reset the offset
    return refuse(bodyFailureRefusal(info.error()));
  }
  w.header().set("Upload-Complete", "?1");
  return std::optional<json::Value>(up.fileResult(r, f));
}

// The plan of the request's append on the session as f holds it.
Checked<appendPlan> planAppend(Uploads& up, http::Request& r, const fileRecord& f) {
  return checkAppend(
      appendRequest{.contentType = r.header.get("Content-Type"),
                    .offset = r.header.get("Upload-Offset"),
                    .complete = r.header.get("Upload-Complete"),
                    .length = r.header.get("Upload-Length"),
                    .contentLength = r.contentLength},
      appendSession{.mode = uploadMode(f),
                    .offset = f.UploadOffset,
                    .expectedSize = f.ExpectedSize,
                    .byteLimit = up.fileUploadLimit(f),
                    .appendLimit = up.appendLimit()});
}

}  // namespace

// The body is received before the exclusive lock is taken, checked against
// the session under a shared one first: a connection that stalls halfway
// holds up nobody, so the HEAD and the next PATCH of a client that resumes
// meanwhile are answered at once. Under the exclusive lock the session is
// read and checked again; an append that another one overtook meanwhile is
// refused with the offset it missed.
void Uploads::appendUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  receivedAppend body;
  // Refused before the session's headers are set: a stranger learns no
  // offset here.
  auto session = enterSession(w, r, id, {.refusal = uploadWriteRefusal, .reconcile = true});
  if (!session) return;
  setUploadHeaders(w, session->f);
  if (!activeUpload(w, session->f)) return;
  {
    auto plan = planAppend(*this, r, session->f);
    if (!plan) {
      writeRefusal(w, plan.error());
      return;
    }
    if (!holdDeclaration(w, session->f)) return;
    session->leave();
    // With a checksum the whole body is received and verified first, so a
    // broken or wrong body never reaches the staging file.
    sessionBody bodyReader = sessionBodyOf(r, session->f);
    if (const std::string checksum = r.header.get("Upload-Checksum"); !checksum.empty()) {
      auto got = checkedBody(bodyReader, r.contentLength, plan->room, checksum);
      if (!got) {
        writeRefusal(w, is(got.error(), http::errBodyTooLarge)
                            ? appendTooLarge(plan->appendLimit, plan->room >= plan->appendLimit)
                            : bodyFailureRefusal(got.error()));
        return;
      }
      body.checked = std::move(*got);
    } else {
      auto got = receiveBody(bodyReader, r.contentLength, plan->room);
      if (!got) {
        // A lack of space is the 507 of the other modes; anything else is
        // the 503 "Cannot receive upload body".
        writeRefusal(w, bodyFailureRefusal(got.error()));
        return;
      }
      body.received = std::move(*got);
    }
  }

  // What arrived is kept even when its client has gone meanwhile (whose
  // request context has then ended): the wait for the exclusive lock has a
  // bound of its own. Read again: an append that overtook this one moved
  // the offset.
  http::DeadlineContext keeping(appendLockWait);
  if (!reenterSession(w, r, *session,
                      {.exclusive = true, .refusal = uploadWriteRefusal, .reconcile = true, .lockWait = &keeping})) {
    return;
  }
  fileRecord& f = session->f;
  setUploadHeaders(w, f);
  if (!activeUpload(w, f)) return;
  auto plan = planAppend(*this, r, f);
  if (!plan) {
    writeRefusal(w, plan.error());
    return;
  }
  auto appended = appendToSession(*this, db_, w, r, f, session->declared, *plan, body);
  if (!appended) {
    writeRefusal(w, appended.error());
  } else if (*appended) {
    jsonResponse(w, 200, **appended);
  } else {
    w.writeHeader(204);
  }
}

// ---- finishing ----

Result<BlobInfo> Uploads::finalizeSequential(const http::Context& ctx, std::string_view expectedChecksum,
                                             const std::string& declared, fileRecord& f) {
  const int64_t size = f.UploadOffset;
  if (f.ExpectedSize < 0 || f.ExpectedSize != size) {
    return fail(errBlobSizeMismatch.withMessage(errBlobSizeMismatch.message() + ": sequential upload is incomplete"));
  }
  const std::string path = streamPath(f.ID);
  int fd = os::open(path, os::readWrite);
  if (fd < 0) return fail(osError("open", path, errno));
  OpenFile staging(fd, path);
  os::FileInfo st;
  if (os::fstat(staging.fd(), st) != 0) return fail(osError("stat", path, errno));
  if (static_cast<int64_t>(st.size) < size) return fail(errBlobSizeMismatch);
  // Bytes past the confirmed offset are not the upload's; cut off, the file
  // is the upload itself, so that a store may take it over whole.
  if (static_cast<int64_t>(st.size) > size && os::truncateFile(staging.fd(), static_cast<uint64_t>(size)) != 0) {
    return fail(osError("truncate", path, errno));
  }

  crypto::StreamHash sha256(crypto::StreamHash::Alg::SHA256);
  if (auto h = hashPrefix(staging.fd(), size, sha256); !h) return fail(h.error());
  const std::string digest = sha256.finish();
  const std::string wholeChecksum = sha256ChecksumText(digest);
  if (!declared.empty() && declared != wholeChecksum) {
    // These bytes are not the declared file and never will be: the session
    // goes back to offset 0 for the bytes to be sent again, and the
    // staging file goes (an append creates it anew).
    auto reset = db_.exec("UPDATE files SET upload_offset = 0, size = 0 WHERE id = ? AND status = 'preparing'", f.ID);
    if (!reset) return fail(reset.error());
    f.UploadOffset = 0;
    f.Size = 0;
    staging.close();
    (void)os::unlink(path);
    return fail(errChecksumMismatch);
  }
  if (!expectedChecksum.empty()) {
    auto announced = parseUploadChecksum(expectedChecksum);
    if (!announced) return fail(announced.error());
    // A sha256 checksum compares with the digest just made; another
    // algorithm needs a second pass over the same bytes.
    std::string actual = digest;
    if (announced->hasher->size() != digest.size()) {
      if (auto h = hashPrefix(staging.fd(), size, *announced->hasher); !h) return fail(h.error());
      actual = announced->hasher->finish();
    }
    if (!crypto::constantTimeEqual(actual, announced->digest)) return fail(errChecksumMismatch);
  }
  if (os::seek(staging.fd(), 0) < 0) return fail(osError("seek", path, errno));
  auto store = stores_.Select(f.StorageProfile);
  if (!store) return fail(store.error());

  auto info = publishSequential(ctx, **store, sequentialStaging{staging.fd(), path, digest}, f);
  if (!info) return fail(info.error());
  const std::string completedAt = isoNow();
  auto done = db_.exec(
      "UPDATE files SET status = 'done', size = ?, etag = ?, checksum = ?, completed_at = ?, "
      "provider_upload_id = NULL WHERE id = ? AND status = 'preparing'",
      info->Size, info->ETag, wholeChecksum, completedAt, f.ID);
  if (!done) return fail(done.error());
  staging.close();
  (void)os::unlink(path);
  f.Status = fileStatus::done;
  f.Size = info->Size;
  f.ETag = info->ETag;
  f.Checksum = wholeChecksum;
  f.CompletedAt = completedAt;
  f.ProviderUploadID.reset();
  return *info;
}

Result<BlobInfo> Uploads::publishSequential(const http::Context& ctx, BlobStore& store,
                                            const sequentialStaging& staging, const fileRecord& f) {
  const int64_t size = f.UploadOffset;
  const int stagingFd = staging.fd;
  // A store that puts any size whole (the local one links the staging
  // file into place where it can, or copies it once) takes one Put: parts
  // would cost a copy of the file each time, and twice its size in free
  // space.
  if (size <= sequentialSinglePutMax || store.PutsAnySizeWhole()) {
    stagingFileReader reader(staging, size);
    return store.Put(ctx, f.StoragePath, reader, size, f.ContentType);
  }

  // A provider upload left open by an earlier, failed attempt goes first,
  // so that at most one is ever open for the file.
  if (f.ProviderUploadID) {
    if (auto a = store.AbortMultipart(ctx, f.StoragePath, *f.ProviderUploadID); !a) return fail(a.error());
  }
  auto created = store.CreateMultipart(ctx, f.StoragePath, f.ContentType);
  if (!created) return fail(created.error());
  const std::string uploadID = *created;
  // Recorded before any part is sent: a provider upload the row does not
  // name could never be aborted by release or by a later attempt.
  if (auto rec = db_.exec("UPDATE files SET provider_upload_id = ? WHERE id = ?", uploadID, f.ID); !rec) {
    http::DeadlineContext detached(std::chrono::seconds(10));
    bestEffortRemoval("multipart upload of a sequential publish that was not recorded",
                      store.AbortMultipart(detached, f.StoragePath, uploadID));
    return fail(rec.error());
  }

  const int64_t partSize = std::min(resolvePartSize(size, 0), maxPartSize);
  std::vector<CompletedBlobPart> parts;
  int number = 1;
  for (int64_t offset = 0; offset < size; offset += partSize, number++) {
    const int64_t length = std::min(partSize, size - offset);
    FileSpanReader reader(stagingFd, "upload staging file", offset, length, false);
    auto etag = store.PutPart(ctx, f.StoragePath, uploadID, number, reader, length);
    if (!etag) return fail(etag.error());
    parts.push_back(CompletedBlobPart{number, *etag});
  }
  auto completed = store.CompleteMultipart(ctx, f.StoragePath, uploadID, parts);
  if (completed) return *completed;
  // The completion may have taken effect although its answer was lost: an
  // object of exactly the right size counts as published.
  if (auto st = store.Stat(ctx, f.StoragePath); st && st->Size == size) return *st;
  return fail(completed.error());
}

}  // namespace lumbra
