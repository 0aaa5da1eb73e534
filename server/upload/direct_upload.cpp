// POST /api/upload/direct/{id}/parts/{part} (grant) and
// POST /api/upload/direct/{id}/parts/{part}/complete (confirmation).
//
// A grant binds the part's SHA-256 to its row before the client has sent
// a byte, and resets what the row held; a confirmation records the part
// only when the bucket itself reports it with the planned size. Each
// answer of a refusal leaves the row as it was.
#include "server/upload/direct_upload.h"

#include <chrono>
#include <string>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/storage/s3_store.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

bool Uploads::canDirectUpload(const http::Context& ctx, const fileRecord& f) {
  if (uploadMode(f) != "multipart" || !f.ProviderUploadID) return false;
  if (isLive(ctx, f.ID)) return false;
  auto store = stores_.Select(f.StorageProfile);
  return store && dynamic_cast<const s3BlobStore*>(store->get()) != nullptr;
}

void Uploads::directUploadPart(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  const auto number = partNumberParam(w, r, INT32_MAX);
  if (!number) return;
  const int part = static_cast<int>(*number);
  const bool confirmation = r.path.ends_with("/complete");

  auto task = acquireUpload(w, r, id, "task", false);
  if (!task) return;
  auto file = lockedUploadFile(w, r, id);
  if (!file) return;
  const fileRecord& f = *file;

  if (!queueSession(w, r, f, false)) return;
  if (!uploadOwner(r, f)) {
    errorJSON(w, 403, "Upload-Token or owning API key required");
    return;
  }
  if (!activeUpload(w, f)) return;
  if (!canDirectUpload(r.ctx(), f)) {
    errorJSON(w, 409, "Direct upload is unavailable for this session");
    return;
  }

  directPartRequest req;
  if (!decodeJSON(w, r, req)) return;
  auto checksum = canonicalWholeChecksum(req.Checksum);
  if (!checksum || checksum->empty()) {
    errorJSON(w, 400, "A SHA-256 part checksum is required");
    return;
  }

  auto partLock = acquireUpload(w, r, id, "part:" + std::to_string(part), true);
  if (!partLock) return;

  // Once the completion assembles the object, its parts are fixed.
  auto verifying = db_.queryRow("SELECT COUNT(*) FROM multipart_verification WHERE file_id = ?", id);
  if (!verifying || !*verifying || (*verifying)->int64(0) > 0) {
    errorJSON(w, 409, "Upload is already assembled or verifying");
    return;
  }
  auto row = db_.queryRow(
      "SELECT expected_size, COALESCE(checksum, ''), COALESCE(etag, '') FROM upload_parts WHERE file_id = ? AND "
      "part_number = ?",
      id, int64_t{part});
  if (!row || !*row) {
    errorJSON(w, 404, "Multipart part not found");
    return;
  }
  const int64_t expected = (*row)->int64(0);
  const std::string storedChecksum = (*row)->text(1);
  const std::string storedETag = (*row)->text(2);

  // The profiles may have been replaced since canDirectUpload looked; a
  // store that is gone or no longer S3 leaves the part untouched.
  auto selected = stores_.Select(f.StorageProfile);
  const auto* store = selected ? dynamic_cast<const s3BlobStore*>(selected->get()) : nullptr;
  if (!store) {
    errorJSON(w, 409, "Direct upload is unavailable for this session");
    return;
  }
  w.header().set("Cache-Control", "private, no-store");
  const std::string key = store->key(f.StoragePath);
  const std::string& uploadID = *f.ProviderUploadID;

  if (confirmation) {
    if (storedChecksum != *checksum) {
      errorJSON(w, 409, "Part checksum differs from its grant");
      return;
    }
    auto listed = store->client().listParts(r.ctx(), store->bucket(), key, uploadID, part - 1, 1);
    if (!listed) {
      log_.error("confirm cloud upload part", {{"id", id}, {"part", part}, {"error", listed.error().message()}});
      errorJSON(w, 503, "Cannot confirm cloud upload part");
      return;
    }
    const std::string etag = listed->parts.size() == 1 ? trimETag(listed->parts[0].etag) : "";
    if (etag.empty() || listed->parts[0].number != part || listed->parts[0].size != expected) {
      errorJSON(w, 409, "Cloud part is missing or has a different size");
      return;
    }
    if (auto saved = db_.exec(
            "UPDATE upload_parts SET size = ?, etag = ?, completed_at = ? WHERE file_id = ? AND part_number = ?",
            expected, etag, isoNow(), id, int64_t{part});
        !saved) {
      errorJSON(w, 503, "Cannot record cloud upload part");
      return;
    }
    jsonResponse(w, 200, json::Value{{"completed", true}, {"etag", etag}});
    return;
  }

  auto md5 = crypto::decodeBase64Std(req.MD5);
  if (!md5 || md5->size() != 16) {
    errorJSON(w, 400, "A Content-MD5 digest is required");
    return;
  }
  // The same bytes again after they were confirmed: nothing to send.
  if (!storedETag.empty() && storedChecksum == *checksum) {
    jsonResponse(w, 200, json::Value{{"completed", true}, {"etag", storedETag}});
    return;
  }
  auto validity = uploadDeadline(f) - timeutil::now();
  if (validity > std::chrono::seconds(directURLSeconds)) validity = std::chrono::seconds(directURLSeconds);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(validity);
  if (seconds < std::chrono::seconds(1)) {
    errorJSON(w, 410, "Upload grant expired");
    return;
  }
  auto url = store->client().presignUploadPart(store->bucket(), key, uploadID, part, expected, req.MD5, seconds);
  if (!url) {
    log_.error("sign cloud upload part", {{"id", id}, {"part", part}, {"error", url.error().message()}});
    errorJSON(w, 503, "Cannot sign cloud upload part");
    return;
  }
  auto [origin, ok] = directStorageOrigin(*url);
  if (!ok) {
    errorJSON(w, 503, "Cloud upload requires HTTPS");
    return;
  }
  if (auto bound = db_.exec(
          "UPDATE upload_parts SET size = 0, etag = NULL, checksum = ?, completed_at = NULL WHERE file_id = ? AND "
          "part_number = ?",
          *checksum, id, int64_t{part});
      !bound) {
    errorJSON(w, 503, "Cannot bind cloud part checksum");
    return;
  }
  jsonResponse(w, 200,
               json::Value{{"url", *url},
                           {"origin", origin},
                           {"headers", json::Value{{"Content-MD5", req.MD5}}},
                           {"expiresIn", seconds.count()}});
}

}  // namespace lumbra
