// POST /api/upload/complete: turns a prepared session into a published
// file, or answers an already published one again as a replay.
//
// The whole completion runs under the file's exclusive "task" lock, so no
// part, append, cancel or cleanup of the file runs beside it. The switch to
// "done" is one UPDATE guarded by status='preparing'; the multipart path
// reads its change count and turns a lost race into a replay. A multipart
// completion may take several calls: the first assembles the object, and
// the whole-file digest (multipart_digest) carries its progress from call
// to call in the database.
#include <algorithm>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/crypto.h"
#include "server/app.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/upload/multipart_digest.h"
#include "server/upload/resumable.h"
#include "server/storage/storage.h"
#include "server/upload/upload_lock.h"
#include "server/upload/uploads.h"
#include "server/upload/uploads_put.h"

namespace lumbra {

namespace {

// One finished part as the client lists it.
struct completedPartRequest {
  int64_t PartNumber = 0;
  std::string ETag;
};

inline void describe(json::Fields& f, completedPartRequest& p) {
  f("partNumber", p.PartNumber);
  f("etag", p.ETag);
}

// The body of a completion.
struct completeRequest {
  std::string ID;
  std::string ETag;
  std::string Checksum;
  bool VerificationProgress = false;
  std::vector<completedPartRequest> Parts;
};

inline void describe(json::Fields& f, completeRequest& c) {
  f("id", c.ID);
  f("etag", c.ETag);
  f("checksum", c.Checksum);
  f("verificationProgress", c.VerificationProgress);
  f("parts", c.Parts);
}

}  // namespace

void App::completeUpload(http::ResponseWriter& w, http::Request& r) {
  completeRequest req;
  if (!decodeJSON(w, r, req)) return;

  auto task = acquireUpload(w, r, req.ID, "task", true);
  if (!task) return;
  auto file = getFile(r.ctx(), *db, req.ID);
  if (!file) {
    errorJSON(w, 404, "Upload session not found. Reuse the exact id returned by the matching prepare call");
    return;
  }
  const fileRecord& f = *file;
  const std::string& id = f.ID;
  std::string checksum = req.Checksum;
  // Before anything else the row would answer: a replay of a published
  // file, the state of a session, the binding of a live checksum.
  if (!uploadWriter(w, r, f, uploadCompleteRefusal)) return;

  const bool live = isLive(r.ctx(), id);
  if (live) {
    // A live transfer's whole-file checksum is the one its row holds; a
    // deferred one is bound here, by the owner, once.
    auto row = db->queryRow("SELECT checksum, deferred FROM live_uploads WHERE file_id = ?", id);
    if (!row || !*row) {
      errorJSON(w, 500, "Cannot read live checksum state");
      return;
    }
    std::string liveChecksum = (*row)->text(0);
    const bool deferred = (*row)->int64(1) != 0;
    if (deferred) {
      auto [keyID, known] = actor(r);
      if (!known || keyID.empty() || keyID != f.APIKeyID.value_or("")) {
        errorJSON(w, 403, "The owning API key is required to finalize a deferred live checksum");
        return;
      }
      if (liveChecksum.empty()) {
        auto canon = canonicalWholeChecksum(req.Checksum);
        if (!canon) {
          checksumError(w, canon.error());
          return;
        }
        if (canon->empty()) {
          errorJSON(w, 400, "The final SHA-256 checksum is required");
          return;
        }
        if (!db->exec("UPDATE live_uploads SET checksum = ? WHERE file_id = ? AND checksum = ''", *canon, id)) {
          errorJSON(w, 500, "Cannot bind final checksum");
          return;
        }
        liveChecksum = *canon;
      }
    }
    if (!req.Checksum.empty() && req.Checksum != liveChecksum) {
      checksumError(w, errChecksumMismatch);
      return;
    }
    checksum = liveChecksum;
  }

  if (!authorizeQueueUpload(w, r, false, f)) return;

  const std::string mode = uploadMode(f);
  if (f.Status == fileStatus::done) {
    if (mode == "multipart" && !checksum.empty()) {
      auto canon = canonicalWholeChecksum(checksum);
      if (!canon) {
        checksumError(w, canon.error());
        return;
      }
      if (*canon != f.Checksum.value_or("")) {
        checksumError(w, errChecksumMismatch);
        return;
      }
    }
    setUploadHeaders(w, f);
    json::Value out = fileResult(r, id, f.ContentType, f.ETag.value_or(""), f.BurnAfterRead,
                                 f.ExpiresAt.value_or(""), f.MaxDownloads, f.DownloadCount, hasPassword(f));
    out["idempotentReplay"] = true;
    jsonResponse(w, 200, out);
    return;
  }

  if (!activeUpload(w, f)) return;
  setUploadHeaders(w, f);

  if (mode == "sequential") {
    auto published = finalizeSequential(r.ctx(), checksum, f);
    if (!published) {
      checksumError(w, published.error());
      return;
    }
    w.header().set("Upload-Complete", "?1");
    json::Value out = fileResult(r, id, f.ContentType, published->ETag, f.BurnAfterRead, f.ExpiresAt.value_or(""),
                                 f.MaxDownloads, 0, hasPassword(f));
    jsonResponse(w, 200, out);
    return;
  }

  if (mode == "multipart") {
    auto canon = canonicalWholeChecksum(checksum);
    if (!canon) {
      checksumError(w, canon.error());
      return;
    }
    checksum = *canon;
  }

  auto parts = readUploadParts(r.ctx(), *db, id);
  if (!parts) {
    errorJSON(w, 500, "Failed to read multipart upload state");
    return;
  }

  if (!parts->empty()) {
    auto selected = stores->Select(f.StorageProfile);
    if (!selected || !f.ProviderUploadID) {
      errorJSON(w, 500, "Multipart storage session is unavailable");
      return;
    }
    BlobStore& store = **selected;

    json::Value missing = json::Value::array();
    int64_t received = 0, bytesReceived = 0;
    for (const uploadPartRecord& p : *parts) {
      if (p.received()) {
        received++;
        bytesReceived += p.Size;
      } else {
        missing.push_back(p.PartNumber);
      }
    }
    if (!missing.empty()) {
      protocolError(w, 409, "MULTIPART_INCOMPLETE", "Incomplete multipart upload", true, 0,
                    "Upload only the part numbers listed in missingParts, then retry complete with all part ETags.",
                    "upload_missing_parts",
                    json::Value{{"uploadedParts", received},
                                {"totalParts", static_cast<int64_t>(parts->size())},
                                {"missingParts", missing},
                                {"bytesReceived", bytesReceived}});
      return;
    }

    const bool listed = !req.Parts.empty();
    if (listed) {
      if (req.Parts.size() != parts->size()) {
        errorJSON(w, 409, "Client-reported part ETag count is incomplete: expected " + std::to_string(parts->size()) +
                              ", got " + std::to_string(req.Parts.size()));
        return;
      }
      std::map<int64_t, std::string> reported;
      for (const completedPartRequest& p : req.Parts) {
        if (p.PartNumber < 1 || p.ETag.empty()) {
          errorJSON(w, 400, "Each completed part must include partNumber and etag");
          return;
        }
        if (reported.contains(p.PartNumber)) {
          errorJSON(w, 400, "Duplicate multipart partNumber");
          return;
        }
        reported[p.PartNumber] = trimETag(p.ETag);
      }
      for (const uploadPartRecord& p : *parts) {
        auto it = reported.find(p.PartNumber);
        const std::string etag = it == reported.end() ? std::string() : it->second;
        if (etag != p.ETag) {
          errorJSON(w, 409, "ETag mismatch for part " + std::to_string(p.PartNumber));
          return;
        }
      }
    }

    std::vector<CompletedBlobPart> completed;
    completed.reserve(parts->size());
    for (const uploadPartRecord& p : *parts) completed.push_back({p.PartNumber, p.ETag});
    // A verification row means an earlier call has assembled the object
    // already; it is looked at, not joined again.
    auto verifying = db->queryRow("SELECT COUNT(*) FROM multipart_verification WHERE file_id = ?", id);
    const bool assembled = verifying && *verifying && (*verifying)->int64(0) > 0;
    auto object = assembled ? store.Stat(r.ctx(), f.StoragePath)
                            : store.CompleteMultipart(r.ctx(), f.StoragePath, *f.ProviderUploadID, completed);
    if (!object) {
      // The join may have happened although its answer was lost.
      auto again = store.Stat(r.ctx(), f.StoragePath);
      if (!again || again->Size != f.ExpectedSize) {
        log.error("complete multipart upload",
                  {{"id", id}, {"storage", store.ID()}, {"error", object.error().message()}});
        errorJSON(w, 503, "Failed to complete multipart upload");
        return;
      }
      object = *again;
    }

    multipartDigestResult digest =
        verifyMultipartDigest(r.ctx(), store, checksum, req.VerificationProgress, f, *object);
    if (!digest.ok()) {
      if (is(*digest.Err, errChecksumMismatch)) {
        (void)db->exec("UPDATE live_uploads SET failure = 'checksum_mismatch' WHERE file_id = ?", id);
        protocolError(w, 422, "CHECKSUM_MISMATCH", "Assembled file SHA-256 does not match the source", false, 0,
                      "Restart the upload; the unverified object has not been published.", "restart_upload");
      } else {
        checksumError(w, *digest.Err);
      }
      return;
    }
    if (!digest.Finished) {
      jsonResponse(w, 202,
                   json::Value{{"id", id},
                               {"status", uploadProgress::verifying},
                               {"verificationPending", true},
                               {"bytesVerified", digest.VerifiedOffset},
                               {"totalBytes", f.ExpectedSize}});
      return;
    }

    w.header().set("Upload-Checksum", digest.Checksum);
    std::string etag = object->ETag;
    if (etag.empty()) {
      auto raw = crypto::decodeBase64Std(std::string_view(digest.Checksum).substr(7));
      etag = raw ? crypto::hexLower(*raw) : std::string();
    }
    auto published = db->exec(
        "UPDATE files SET status = 'done', size = ?, etag = ?, checksum = ?, completed_at = ?, provider_upload_id = "
        "NULL WHERE id = ? AND status = 'preparing'",
        object->Size, etag, digest.Checksum, isoNow(), id);
    if (!published) {
      errorJSON(w, 500, "Failed to finalize multipart upload");
      return;
    }
    if (*published == 1) {
      (void)db->exec("DELETE FROM multipart_verification WHERE file_id = ?", id);
      // A live transfer keeps its part rows until its live parts are
      // released.
      if (!live) (void)db->exec("DELETE FROM upload_parts WHERE file_id = ?", id);
      w.header().set("Upload-Complete", "?1");
      json::Value out = fileResult(r, id, f.ContentType, etag, f.BurnAfterRead, f.ExpiresAt.value_or(""),
                                   f.MaxDownloads, 0, hasPassword(f));
      out["partEtagValidated"] = listed;
      jsonResponse(w, 200, out);
      return;
    }
    auto now = getFile(r.ctx(), *db, id);
    if (!now || now->Status != fileStatus::done) {
      errorJSON(w, 409, "Upload is not in a completable state");
      return;
    }
    json::Value out = fileResult(r, id, now->ContentType, now->ETag.value_or(""), now->BurnAfterRead,
                                 now->ExpiresAt.value_or(""), now->MaxDownloads, now->DownloadCount, hasPassword(*now));
    out["idempotentReplay"] = true;
    jsonResponse(w, 200, out);
    return;
  }

  // ---- single ----
  auto selected = stores->Select(f.StorageProfile);
  if (!selected) {
    errorJSON(w, 500, "Storage profile is unavailable");
    return;
  }
  BlobStore& store = **selected;
  if (f.Size != f.ExpectedSize || !f.ETag) {
    errorJSON(w, 409, "Single upload has not been confirmed; retry PUT");
    return;
  }
  auto stat = store.Stat(r.ctx(), f.StoragePath);
  if (!stat) {
    errorJSON(w, 404, "The file is not present yet and cannot be finalized");
    return;
  }
  if (stat->Size != f.ExpectedSize) {
    errorJSON(w, 409, "File size mismatch: expected " + std::to_string(f.ExpectedSize) + " bytes, got " +
                          std::to_string(stat->Size) + " bytes");
    return;
  }
  const std::string etag = stat->ETag.empty() ? *f.ETag : stat->ETag;
  if (!req.ETag.empty() && trimETag(req.ETag) != etag) {
    errorJSON(w, 409, "ETag mismatch");
    return;
  }
  if (!checksum.empty() && checksum != f.Checksum.value_or("")) {
    protocolError(w, 422, "CHECKSUM_MISMATCH", "File checksum does not match", false, 0,
                  "Use the Upload-Checksum returned by PUT.", "inspect_state");
    return;
  }
  if (!db->exec("UPDATE files SET status = 'done', size = ?, etag = ?, completed_at = ? WHERE id = ? AND status = "
                "'preparing'",
                stat->Size, etag, isoNow(), id)) {
    errorJSON(w, 500, "Failed to finalize upload");
    return;
  }
  w.header().set("Upload-Complete", "?1");
  json::Value out = fileResult(r, id, f.ContentType, etag, f.BurnAfterRead, f.ExpiresAt.value_or(""), f.MaxDownloads,
                               0, hasPassword(f));
  jsonResponse(w, 200, out);
}

}  // namespace lumbra
