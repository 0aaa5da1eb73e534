// PUT /api/upload/data/{id} and PUT /api/upload/data/{id}/parts/{part}.
//
// Only the session's Upload-Token or the key that prepared it may write
// (the file's own queue decides for a queued file). Both enter the session
// under the shared "task" lock and take the declared length apart before
// reading a byte, then let go of it while they spool and check the body, so
// that a stalled body holds up no other request of the upload. They then
// enter again under the shared "task" lock plus their own exclusive lock
// (the "data" lock of the single body, the part's lock), check the row
// again, and only then touch the stored row: a body that fails its checks
// changes nothing, while one that passed clears the row just before the
// store is asked, so a failed store leaves a session that the completion
// refuses.
#include "server/upload/uploads_put.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/core/timeutil.h"
#include "lib/log/log.h"
#include "server/base/disk_space.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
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

void forgetPartsNotHeld(const BlobStore& store, const fileRecord& f, std::vector<uploadPartRecord>& parts) {
  if (!f.ProviderUploadID) return;
  for (uploadPartRecord& p : parts) {
    if (!p.received()) continue;
    // A part the store cannot tell about is left to the join, which tells
    // a lost part from one joined already (whose answer was lost).
    const std::optional<int64_t> held = store.HeldPartSize(f.StoragePath, *f.ProviderUploadID, p.PartNumber);
    if (!held || *held == p.Size) continue;
    log::processLogger().warn("stored part differs from its record",
                              {{"id", f.ID}, {"part", p.PartNumber}, {"recorded", p.Size}, {"held", *held}});
    p.Size = std::max<int64_t>(*held, 0);
  }
}

namespace {

// The refusal of a store that did not take a body: one of the wrong length
// is the client's 409, anything else the server's (storageFullRefusal for
// a full disk).
Refusal storeRefusal(const Error& err, std::string message) {
  if (is(err, errBlobSizeMismatch)) return Refusal{.status = 409, .message = err.message()};
  return writeFailureRefusal(err, 503, std::move(message));
}

}  // namespace

Checked<int64_t> checkDeclaredLength(int64_t declared, int64_t expected, int64_t limit, const declaredRefusals& say) {
  if (declared > expected || declared > limit) return refuse(413, std::string(say.tooLarge));
  if (declared >= 0 && declared != expected) {
    return refuse(409, std::string(say.mismatch) + " size mismatch: expected " + std::to_string(expected) +
                           " bytes, got " + std::to_string(declared) + " bytes");
  }
  return expected;
}

// The single PUT and the part PUT receive their body with no lock held (a
// stalled client holds up no other request of its upload), and re-enter
// with the lock of what they write ("data", or the part's) to check the
// session again before storing.
void Uploads::putUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  // What is checked of the session before the body and again after it;
  // the store it goes to, or null: answered.
  auto allowed = [&](const fileRecord& f) -> std::shared_ptr<BlobStore> {
    if (!activeUpload(w, f)) return nullptr;
    if (uploadMode(f) != "single") {
      errorJSON(w, 409, "PUT requires a single upload session");
      return nullptr;
    }
    setUploadHeaders(w, f);
    // The declared length is judged before any byte is read: too long for
    // the session or for the sender, then too short.
    auto declared = checkDeclaredLength(r.contentLength, f.ExpectedSize, fileUploadLimit(f),
                                        {.tooLarge = "Upload body is too large", .mismatch = "File"});
    if (!declared) {
      writeRefusal(w, declared.error());
      return nullptr;
    }
    auto selected = stores_.Select(f.StorageProfile);
    if (!selected) {
      errorJSON(w, 500, "Storage profile is unavailable", selected.error());
      return nullptr;
    }
    return *selected;
  };
  auto session = enterSession(w, r, id, {.refusal = uploadWriteRefusal});
  if (!session || !allowed(session->f) || !holdDeclaration(w, session->f)) return;
  session->leave();

  const int64_t expected = session->f.ExpectedSize;
  sessionBody reader = sessionBodyOf(r, session->f);
  auto body = checkedBody(reader, expected, expected, r.header.get("Upload-Checksum"));
  if (!body) {
    answerBodyFailure(w, body.error());
    return;
  }
  // The spooled file goes away with `body` on every way out below.

  if (!reenterSession(w, r, *session, {.alsoLock = "data", .refusal = uploadWriteRefusal})) return;
  const fileRecord& f = session->f;
  const auto store = allowed(f);
  if (!store) return;
  if (auto reset = db_.exec("UPDATE files SET size = 0, etag = NULL, checksum = NULL WHERE id = ? AND status = 'preparing'",
                            id);
      !reset) {
    answerWriteFailure(w, reset.error(), 503, "Cannot prepare upload write");
    return;
  }
  auto stored = store->Put(r.ctx(), f.StoragePath, body->file, f.ExpectedSize, f.ContentType);
  if (!stored) {
    log_.error("store upload", {{"id", id}, {"storage", store->ID()}, {"error", stored.error().message()}});
    writeRefusal(w, storeRefusal(stored.error(), "Cannot store upload"));
    return;
  }
  if (auto saved = db_.exec("UPDATE files SET size = ?, etag = ?, checksum = ? WHERE id = ? AND status = 'preparing'",
                            stored->Size, stored->ETag, body->checksum, id);
      !saved) {
    // The row does not say the object is there: it does not stay to be
    // taken for an acknowledged one (the retry writes it again).
    bestEffortRemoval("object of an upload whose PUT was not recorded", store->Delete(r.ctx(), f.StoragePath));
    answerWriteFailure(w, saved.error(), 503, "Cannot update upload");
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
  // What is checked of the session before the body and again after it:
  // the part's plan and the store it goes to. Empty: answered.
  auto allowed = [&](const fileRecord& f) -> std::optional<std::pair<partPutPlan, std::shared_ptr<BlobStore>>> {
    if (!activeUpload(w, f)) return std::nullopt;
    if (uploadMode(f) != "multipart") {
      errorJSON(w, 409, "Part upload requires a multipart session");
      return std::nullopt;
    }
    setUploadHeaders(w, f);
    auto plan = checkPartPut(f, *number, r.contentLength);
    if (!plan) {
      writeRefusal(w, plan.error());
      return std::nullopt;
    }
    auto selected = stores_.Select(f.StorageProfile);
    if (!selected || !f.ProviderUploadID) {
      errorJSON(w, 500, "Multipart storage session is unavailable", selected ? Error("the upload has no multipart session of its store") : selected.error());
      return std::nullopt;
    }
    return std::pair{*plan, *selected};
  };

  auto session = enterSession(w, r, id, {.refusal = uploadWriteRefusal});
  if (!session) return;
  const auto before = allowed(session->f);
  if (!before || !holdDeclaration(w, session->f)) return;
  session->leave();
  const partPutPlan& plan = before->first;

  sessionBody reader = sessionBodyOf(r, session->f);
  auto body = checkedBody(reader, plan.expected, plan.expected, r.header.get("Upload-Checksum"));
  if (!body) {
    answerBodyFailure(w, body.error());
    return;
  }

  // Two PUTs of one part store one after the other; the session is checked
  // again, as a completion or a cancel may have ended it meanwhile.
  const std::string partLock = "part:" + std::to_string(plan.part);
  if (!reenterSession(w, r, *session, {.alsoLock = partLock, .refusal = uploadWriteRefusal})) return;
  const auto now = allowed(session->f);
  if (!now) return;
  auto etag = storePartPut(r.ctx(), *now->second, session->f, now->first, *body);
  if (!etag) {
    writeRefusal(w, etag.error());
    return;
  }
  w.header().set("ETag", lumbra::quoted(*etag));
  w.header().set("Upload-Checksum", body->checksum);
  w.writeHeader(200);
}

Checked<partPutPlan> Uploads::checkPartPut(const fileRecord& f, int64_t part, int64_t declared) {
  // Part numbers beyond the prepared plan have no row and end here.
  auto planned =
      db_.queryRow("SELECT expected_size FROM upload_parts WHERE file_id = ? AND part_number = ?", f.ID, part);
  if (!planned) return refuse(503, "Cannot read the multipart part", planned.error());
  if (!*planned) return refuse(404, "Multipart part not found");
  auto expected = checkDeclaredLength(declared, (*planned)->int64(0), INT64_MAX,
                                      {.tooLarge = "Multipart part body is too large", .mismatch = "Part"});
  if (!expected) return std::unexpected(expected.error());
  // Once a completion has assembled the object its digest is running over
  // those bytes; a new part could no longer reach it.
  auto assembled = multipartAssembled(f.ID);
  if (!assembled) return refuse(503, "Cannot check multipart verification state", assembled.error());
  if (*assembled) {
    return refuse(409, "Multipart object is assembled; finish checksum verification or restart the upload");
  }
  return partPutPlan{.part = part, .expected = *expected};
}

Checked<std::string> Uploads::storePartPut(const http::Context& ctx, BlobStore& store, const fileRecord& f,
                                           const partPutPlan& plan, CheckedBody& body) {
  const std::string& id = f.ID;
  const int64_t part = plan.part;
  // A read that fails here cannot tell an advertised live part from an
  // ordinary one, so the write waits for a retry rather than risk changing
  // bytes that downloaders were given.
  auto liveRead = liveState(id);
  if (!liveRead) return refuse(503, "Cannot check whether the upload is live", liveRead.error());
  const bool live = *liveRead;
  if (live) {
    // A live part that has an ETag may already be in a downloader's hands:
    // the same bytes again are a harmless retry, other bytes are refused.
    std::string storedChecksum, storedETag;
    auto prior = db_.queryRow(
        "SELECT COALESCE(checksum, ''), COALESCE(etag, '') FROM upload_parts WHERE file_id = ? AND part_number = ? "
        "AND completed_at IS NOT NULL",
        id, part);
    if (!prior) return refuse(503, "Cannot check the stored live part", prior.error());
    if (*prior) {
      storedChecksum = (*prior)->text(0);
      storedETag = (*prior)->text(1);
    }
    if (!storedETag.empty()) {
      if (storedChecksum == body.checksum) return storedETag;
      return refuse(Refusal{.status = 409,
                            .message = "An advertised live part cannot be replaced",
                            .code = "LIVE_PART_IMMUTABLE",
                            .retryable = false,
                            .hint = "Restart the upload to send different bytes",
                            .action = "restart_upload"});
    }
  }

  if (auto reset = db_.exec(
          "UPDATE upload_parts SET size = 0, etag = NULL, checksum = NULL, completed_at = NULL WHERE file_id = ? AND "
          "part_number = ?",
          id, part);
      !reset) {
    return refuse(writeFailureRefusal(reset.error(), 503, "Cannot prepare part write"));
  }
  // A live part is kept as an object of its own under the row's
  // storage_path (readers fetch it from there) and added to the provider's
  // multipart upload as well.
  auto etag = live ? putLivePart(ctx, store, static_cast<int>(part), body.file, plan.expected, f)
                   : store.PutPart(ctx, f.StoragePath, *f.ProviderUploadID, static_cast<int>(part), body.file,
                                   plan.expected);
  if (!etag) {
    log_.error("store multipart part",
               {{"id", id}, {"part", part}, {"storage", store.ID()}, {"error", etag.error().message()}});
    return refuse(storeRefusal(etag.error(), "Cannot store multipart part"));
  }
  if (auto saved = db_.exec(
          "UPDATE upload_parts SET size = ?, etag = ?, checksum = ?, completed_at = ? WHERE file_id = ? AND "
          "part_number = ?",
          plan.expected, *etag, body.checksum, isoNow(), id, part);
      !saved) {
    return refuse(writeFailureRefusal(saved.error(), 503, "Cannot update multipart part"));
  }
  return *etag;
}

}  // namespace lumbra
