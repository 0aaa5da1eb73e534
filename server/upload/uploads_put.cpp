// PUT /api/upload/data/{id} and PUT /api/upload/data/{id}/parts/{part}.
//
// Only the session's Upload-Token or the key that prepared it may write
// (the file's own queue decides for a queued file). Both run under the shared
// "task" lock plus their own exclusive lock (the "data" lock of the single
// body, the part's lock), take the declared length apart before reading a
// byte, spool and check the body, and only then touch the stored row: a
// body that fails its checks changes nothing, while one that passed clears
// the row just before the store is asked, so a failed store leaves a
// session that the completion refuses.
#include "server/upload/uploads_put.h"

#include <string>
#include <utility>

#include "lib/core/timeutil.h"
#include "server/base/disk_space.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

Result<std::vector<uploadPartRecord>> readUploadParts(const http::Context&, DB& db, const std::string& fileID) {
  std::vector<uploadPartRecord> parts;
  auto walked = db.queryEach(
      "SELECT part_number, expected_size, size, COALESCE(etag, ''), storage_path, COALESCE(checksum, '') "
      "FROM upload_parts WHERE file_id = ? ORDER BY part_number",
      [&parts](const sql::RowReader& row) {
        uploadPartRecord p;
        p.PartNumber = static_cast<int>(row.int64(0));
        p.ExpectedSize = row.int64(1);
        p.Size = row.int64(2);
        p.ETag = row.text(3);
        p.StoragePath = row.text(4);
        p.Checksum = row.text(5);
        parts.push_back(std::move(p));
      },
      fileID);
  if (!walked) return fail(walked.error());
  return parts;
}

void Uploads::putUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  auto task = acquireUpload(w, r, id, "task", false);
  if (!task) return;
  auto data = acquireUpload(w, r, id, "data", true);
  if (!data) return;
  auto file = lockedUploadFile(w, r, id);
  if (!file) return;
  const fileRecord& f = *file;
  if (!uploadWriter(w, r, f, uploadWriteRefusal)) return;
  if (!activeUpload(w, f)) return;
  if (uploadMode(f) != "single") {
    errorJSON(w, 409, "PUT requires a single upload session");
    return;
  }
  setUploadHeaders(w, f);

  // The declared length is judged before any byte is read: too long for the
  // session or for the sender, then too short.
  const int64_t declared = r.contentLength;
  if (declared > f.ExpectedSize || declared > fileUploadLimit(f)) {
    errorJSON(w, 413, "Upload body is too large");
    return;
  }
  if (declared >= 0 && declared != f.ExpectedSize) {
    errorJSON(w, 409, "File size mismatch: expected " + std::to_string(f.ExpectedSize) + " bytes, got " +
                          std::to_string(declared) + " bytes");
    return;
  }
  auto selected = stores_.Select(f.StorageProfile);
  if (!selected) {
    errorJSON(w, 500, "Storage profile is unavailable");
    return;
  }
  BlobStore& store = **selected;

  BodyReader reader(r.body());
  auto body = checkedBody(reader, f.ExpectedSize, f.ExpectedSize, r.header.get("Upload-Checksum"));
  if (!body) {
    checksumError(w, body.error());
    return;
  }
  // The spooled file goes away with `body` on every way out below.

  if (auto reset = db_.exec("UPDATE files SET size = 0, etag = NULL, checksum = NULL WHERE id = ? AND status = 'preparing'",
                            id);
      !reset) {
    answerWriteFailure(w, reset.error(), 500, "Cannot prepare upload write");
    return;
  }
  auto stored = store.Put(r.ctx(), f.StoragePath, body->file, f.ExpectedSize, f.ContentType);
  if (!stored) {
    log_.error("store upload", {{"id", id}, {"storage", store.ID()}, {"error", stored.error().message()}});
    if (is(stored.error(), errBlobSizeMismatch)) {
      errorJSON(w, 409, stored.error().message());
    } else {
      answerWriteFailure(w, stored.error(), 503, "Cannot store upload");
    }
    return;
  }
  if (auto saved = db_.exec("UPDATE files SET size = ?, etag = ?, checksum = ? WHERE id = ? AND status = 'preparing'",
                            stored->Size, stored->ETag, body->checksum, id);
      !saved) {
    answerWriteFailure(w, saved.error(), 500, "Cannot update upload");
    return;
  }
  w.header().set("ETag", lumbra::quoted(stored->ETag));
  w.header().set("Upload-Checksum", body->checksum);
  w.writeHeader(200);
}

void Uploads::putUploadPart(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  // Numbers beyond the prepared plan have no row and get their 404 below.
  const auto number = partNumberParam(w, r, INT64_MAX);
  if (!number) return;
  const int64_t part = *number;

  auto task = acquireUpload(w, r, id, "task", false);
  if (!task) return;
  auto file = lockedUploadFile(w, r, id);
  if (!file) return;
  const fileRecord& f = *file;
  if (!uploadWriter(w, r, f, uploadWriteRefusal)) return;
  if (!activeUpload(w, f)) return;
  if (uploadMode(f) != "multipart") {
    errorJSON(w, 409, "Part upload requires a multipart session");
    return;
  }
  setUploadHeaders(w, f);

  // Part numbers beyond the prepared plan have no row and end here.
  auto planned = db_.queryRow("SELECT expected_size FROM upload_parts WHERE file_id = ? AND part_number = ?", id, part);
  if (!planned || !*planned) {
    errorJSON(w, 404, "Multipart part not found");
    return;
  }
  const int64_t expected = (*planned)->int64(0);
  const int64_t declared = r.contentLength;
  if (declared > expected) {
    errorJSON(w, 413, "Multipart part body is too large");
    return;
  }
  if (declared >= 0 && declared != expected) {
    errorJSON(w, 409, "Part size mismatch: expected " + std::to_string(expected) + " bytes, got " +
                          std::to_string(declared) + " bytes");
    return;
  }
  // Once a completion has assembled the object its digest is running over
  // those bytes; a new part could no longer reach it.
  auto verifying = db_.queryRow("SELECT COUNT(*) FROM multipart_verification WHERE file_id = ?", id);
  if (!verifying) {
    errorJSON(w, 503, "Cannot check multipart verification state");
    return;
  }
  if (*verifying && (*verifying)->int64(0) > 0) {
    errorJSON(w, 409, "Multipart object is assembled; finish checksum verification or restart the upload");
    return;
  }

  auto partLock = acquireUpload(w, r, id, "part:" + std::to_string(part), true);
  if (!partLock) return;
  auto selected = stores_.Select(f.StorageProfile);
  if (!selected || !f.ProviderUploadID) {
    errorJSON(w, 500, "Multipart storage session is unavailable");
    return;
  }
  BlobStore& store = **selected;

  BodyReader reader(r.body());
  auto body = checkedBody(reader, expected, expected, r.header.get("Upload-Checksum"));
  if (!body) {
    checksumError(w, body.error());
    return;
  }

  const bool live = isLive(r.ctx(), id);
  if (live) {
    // A live part that has an ETag may already be in a downloader's hands:
    // the same bytes again are a harmless retry, other bytes are refused.
    std::string storedChecksum, storedETag;
    auto prior = db_.queryRow(
        "SELECT COALESCE(checksum, ''), COALESCE(etag, '') FROM upload_parts WHERE file_id = ? AND part_number = ? "
        "AND completed_at IS NOT NULL",
        id, part);
    if (prior && *prior) {
      storedChecksum = (*prior)->text(0);
      storedETag = (*prior)->text(1);
    }
    if (!storedETag.empty()) {
      if (storedChecksum == body->checksum) {
        w.header().set("ETag", lumbra::quoted(storedETag));
        w.header().set("Upload-Checksum", storedChecksum);
        w.writeHeader(200);
      } else {
        protocolError(w, 409, "LIVE_PART_IMMUTABLE", "An advertised live part cannot be replaced", false, 0,
                      "Restart the upload to send different bytes", "restart_upload");
      }
      return;
    }
  }

  if (auto reset = db_.exec(
          "UPDATE upload_parts SET size = 0, etag = NULL, checksum = NULL, completed_at = NULL WHERE file_id = ? AND "
          "part_number = ?",
          id, part);
      !reset) {
    answerWriteFailure(w, reset.error(), 500, "Cannot prepare part write");
    return;
  }
  // A live part is kept as an object of its own under the row's
  // storage_path (readers fetch it from there) and added to the provider's
  // multipart upload as well.
  auto etag = live ? putLivePart(r.ctx(), store, static_cast<int>(part), body->file, expected, f)
                   : store.PutPart(r.ctx(), f.StoragePath, *f.ProviderUploadID, static_cast<int>(part), body->file,
                                   expected);
  if (!etag) {
    log_.error("store multipart part",
              {{"id", id}, {"part", part}, {"storage", store.ID()}, {"error", etag.error().message()}});
    if (is(etag.error(), errBlobSizeMismatch)) {
      errorJSON(w, 409, etag.error().message());
    } else {
      answerWriteFailure(w, etag.error(), 503, "Cannot store multipart part");
    }
    return;
  }
  if (auto saved = db_.exec(
          "UPDATE upload_parts SET size = ?, etag = ?, checksum = ?, completed_at = ? WHERE file_id = ? AND "
          "part_number = ?",
          expected, *etag, body->checksum, isoNow(), id, part);
      !saved) {
    answerWriteFailure(w, saved.error(), 500, "Cannot update multipart part");
    return;
  }
  w.header().set("ETag", lumbra::quoted(*etag));
  w.header().set("Upload-Checksum", body->checksum);
  w.writeHeader(200);
}

}  // namespace lumbra
