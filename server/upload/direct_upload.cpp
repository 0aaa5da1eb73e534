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
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

namespace {

// What a grant signs: the part's MD5 and how long the URL stays valid.
// A part confirmed before with the same bytes needs no URL: confirmedETag
// is its answer.
struct directGrant {
  std::string md5;
  std::chrono::seconds validity{0};
  std::string confirmedETag;
};

// The grant of a part before anything is signed: a Content-MD5 of 16
// bytes, then the confirmed part again, then the time left to the session
// (at most directURLSeconds, whole seconds, at least one).
Checked<directGrant> planGrant(const directPart& p, const std::string& md5, timeutil::Instant deadline,
                               timeutil::Instant now) {
  auto raw = crypto::decodeBase64Std(md5);
  if (!raw || raw->size() != 16) return refuse(400, "A Content-MD5 digest is required");
  // The same bytes again after they were confirmed: nothing to send.
  if (!p.storedETag.empty() && p.storedChecksum == p.checksum) return directGrant{.confirmedETag = p.storedETag};
  auto validity = deadline - now;
  if (validity > std::chrono::seconds(directURLSeconds)) validity = std::chrono::seconds(directURLSeconds);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(validity);
  if (seconds < std::chrono::seconds(1)) return refuse(410, "Upload grant expired");
  return directGrant{.md5 = md5, .validity = seconds};
}

}  // namespace

bool Uploads::canDirectUpload(const http::Context&, const fileRecord& f) {
  if (uploadMode(f) != "multipart" || !f.ProviderUploadID) return false;
  // Nor when the live state cannot be read: the direct road would skip
  // the check that keeps an advertised live part as it was.
  if (auto live = liveState(f.ID); !live || *live) return false;
  auto store = stores_.Select(f.StorageProfile);
  return store && (*store)->Direct() != nullptr;
}

void Uploads::directUploadPart(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  const auto number = partNumberParam(w, r, INT32_MAX);
  if (!number) return;
  const int part = static_cast<int>(*number);
  const bool confirmation = r.path.ends_with("/complete");

  // The owner sends the parts, also of a queued file its queue admits.
  // The small JSON body is read with no lock held, as any body is, and the
  // session is checked again under the part's lock.
  const sessionStep step{.gate = sessionGate::queueOwner, .refusal = "Upload-Token or owning API key required"};
  auto allowed = [&](const fileRecord& f) {
    if (!activeUpload(w, f)) return false;
    if (!canDirectUpload(r.ctx(), f)) {
      errorJSON(w, 409, "Direct upload is unavailable for this session");
      return false;
    }
    return true;
  };
  auto session = enterSession(w, r, id, step);
  if (!session || !allowed(session->f)) return;
  session->leave();

  directPartRequest req;
  if (!decodeJSON(w, r, req)) return;
  auto checksum = canonicalWholeChecksum(req.Checksum);
  if (!checksum || checksum->empty()) {
    errorJSON(w, 400, "A SHA-256 part checksum is required");
    return;
  }

  sessionStep again = step;
  const std::string partLock = "part:" + std::to_string(part);
  again.alsoLock = partLock;
  if (!reenterSession(w, r, *session, again) || !allowed(session->f)) return;
  const fileRecord& f = session->f;
  auto planned = checkDirectPart(f, part, *checksum);
  if (!planned) {
    writeRefusal(w, planned.error());
    return;
  }
  w.header().set("Cache-Control", "private, no-store");
  auto answer = confirmation ? confirmDirectPart(r.ctx(), f, *planned) : grantDirectPart(f, *planned, req.MD5);
  if (!answer) {
    writeRefusal(w, answer.error());
    return;
  }
  jsonResponse(w, 200, *answer);
}

Checked<directPart> Uploads::checkDirectPart(const fileRecord& f, int part, const std::string& checksum) {
  // Once the completion assembles the object, its parts are fixed.
  auto assembled = multipartAssembled(f.ID);
  if (!assembled) return refuse(503, "Cannot check multipart verification state", assembled.error());
  if (*assembled) return refuse(409, "Upload is already assembled or verifying");
  auto row = db_.queryRow(
      "SELECT expected_size, COALESCE(checksum, ''), COALESCE(etag, '') FROM upload_parts WHERE file_id = ? AND "
      "part_number = ?",
      f.ID, int64_t{part});
  if (!row) return refuse(503, "Cannot read the multipart part", row.error());
  if (!*row) return refuse(404, "Multipart part not found");
  // The profiles may have been replaced since canDirectUpload looked; a
  // store that is gone or can no longer sign leaves the part untouched.
  auto selected = stores_.Select(f.StorageProfile);
  const DirectTransfers* store = selected ? (*selected)->Direct() : nullptr;
  if (!store) return refuse(409, "Direct upload is unavailable for this session");
  return directPart{.store = store,
                    .number = part,
                    .checksum = checksum,
                    .expected = (*row)->int64(0),
                    .storedChecksum = (*row)->text(1),
                    .storedETag = (*row)->text(2)};
}

Checked<json::Value> Uploads::confirmDirectPart(const http::Context& ctx, const fileRecord& f, const directPart& p) {
  if (p.storedChecksum != p.checksum) return refuse(409, "Part checksum differs from its grant");
  auto stored = p.store->storedPart(ctx, f.StoragePath, *f.ProviderUploadID, p.number);
  if (!stored) {
    log_.error("confirm cloud upload part", {{"id", f.ID}, {"part", p.number}, {"error", stored.error().message()}});
    return refuse(503, "Cannot confirm cloud upload part", stored.error());
  }
  if (!*stored || (*stored)->ETag.empty() || (*stored)->Size != p.expected) {
    return refuse(409, "Cloud part is missing or has a different size");
  }
  const std::string& etag = (*stored)->ETag;
  if (auto saved = db_.exec(
          "UPDATE upload_parts SET size = ?, etag = ?, completed_at = ? WHERE file_id = ? AND part_number = ?",
          p.expected, etag, isoNow(), f.ID, int64_t{p.number});
      !saved) {
    return refuse(503, "Cannot record cloud upload part", saved.error());
  }
  return json::Value{{"completed", true}, {"etag", etag}};
}

Checked<json::Value> Uploads::grantDirectPart(const fileRecord& f, const directPart& p, const std::string& md5) {
  auto grant = planGrant(p, md5, uploadDeadline(f), timeutil::now());
  if (!grant) return std::unexpected(grant.error());
  if (!grant->confirmedETag.empty()) return json::Value{{"completed", true}, {"etag", grant->confirmedETag}};
  auto url = p.store->presignUploadPart(f.StoragePath, *f.ProviderUploadID, p.number, p.expected, grant->md5,
                                        grant->validity);
  if (!url) {
    log_.error("sign cloud upload part", {{"id", f.ID}, {"part", p.number}, {"error", url.error().message()}});
    return refuse(503, "Cannot sign cloud upload part", url.error());
  }
  auto [origin, ok] = directStorageOrigin(*url);
  if (!ok) return refuse(503, "Cloud upload requires HTTPS", Error("the store signs URLs that are not HTTPS"));
  if (auto bound = db_.exec(
          "UPDATE upload_parts SET size = 0, etag = NULL, checksum = ?, completed_at = NULL WHERE file_id = ? AND "
          "part_number = ?",
          p.checksum, f.ID, int64_t{p.number});
      !bound) {
    return refuse(503, "Cannot bind cloud part checksum", bound.error());
  }
  return json::Value{{"url", *url},
                     {"origin", origin},
                     {"headers", json::Value{{"Content-MD5", grant->md5}}},
                     {"expiresIn", grant->validity.count()}};
}

}  // namespace lumbra
