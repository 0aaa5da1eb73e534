// POST /api/upload/complete: turns a prepared session into a published
// file, or answers an already published one again as a replay.
//
// The whole completion runs under the file's exclusive "task" lock, so no
// part, append, cancel or cleanup of the file runs beside it; a single
// upload's look at its object runs under the shared "task" lock with the
// "data" lock, which keep those out as well but let a status be read while
// a stalled store makes the look wait. The switch to
// "done" is one UPDATE guarded by status='preparing'. A multipart
// completion may take several calls: the first assembles the object, and
// the whole-file digest (multipart_digest) carries its progress from call
// to call in the database.
//
// A checksum that the prepare declared (sourceChecksum) is compared with
// the digest each mode already has of its bytes, never with a pass of its
// own: the PUT's for a single upload, the staging file's for a sequential
// one, the multipart digest for parts. Other bytes are refused with 422
// CHECKSUM_MISMATCH and stay unpublished.
#include "server/upload/uploads_complete.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/s3/client.h"
#include "server/base/disk_space.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/storage/storage.h"
#include "server/upload/multipart_digest.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "server/upload/uploads.h"
#include "server/upload/uploads_put.h"

namespace lumbra {

// ---- the checks ----

Checked<liveChecksumPlan> planLiveChecksum(std::string_view given, const liveChecksumState& state,
                                           std::string_view callerKeyID, bool callerKnown,
                                           std::string_view ownerKeyID) {
  liveChecksumPlan plan{.checksum = state.checksum};
  if (state.deferred) {
    if (!callerKnown || callerKeyID.empty() || callerKeyID != ownerKeyID) {
      return refuse(403, "The owning API key is required to finalize a deferred live checksum");
    }
    if (state.checksum.empty()) {
      auto canon = canonicalWholeChecksum(given);
      if (!canon) return refuse(bodyFailureRefusal(canon.error()));
      if (canon->empty()) return refuse(400, "The final SHA-256 checksum is required");
      plan.bind = *canon;
      plan.checksum = *canon;
    }
  }
  plan.mismatch = !given.empty() && given != plan.checksum;
  return plan;
}

Checked<void> checkReplayChecksum(std::string_view mode, std::string_view given, std::string_view recorded) {
  if (mode != "multipart" || given.empty()) return {};
  auto canon = canonicalWholeChecksum(given);
  if (!canon) return refuse(bodyFailureRefusal(canon.error()));
  if (*canon != recorded) return refuse(bodyFailureRefusal(errChecksumMismatch));
  return {};
}

Checked<completedParts> checkCompletedParts(const std::vector<completedPartRequest>& listed,
                                            const std::vector<uploadPartRecord>& recorded) {
  json::Value missing = json::Value::array();
  int64_t received = 0, bytesReceived = 0;
  for (const uploadPartRecord& p : recorded) {
    if (p.received()) {
      received++;
      bytesReceived += p.Size;
    } else {
      missing.push_back(p.PartNumber);
    }
  }
  if (!missing.empty()) {
    return refuse(Refusal{
        .status = 409,
        .message = "Incomplete multipart upload",
        .code = "MULTIPART_INCOMPLETE",
        .retryable = true,
        .hint = "Upload only the part numbers listed in missingParts, then retry complete with all part ETags.",
        .action = "upload_missing_parts",
        .extra = json::Value{{"uploadedParts", received},
                             {"totalParts", static_cast<int64_t>(recorded.size())},
                             {"missingParts", missing},
                             {"bytesReceived", bytesReceived}}});
  }

  completedParts out;
  out.listed = !listed.empty();
  if (out.listed) {
    if (listed.size() != recorded.size()) {
      return refuse(409, "Client-reported part ETag count is incomplete: expected " + std::to_string(recorded.size()) +
                             ", got " + std::to_string(listed.size()));
    }
    std::map<int64_t, std::string> reported;
    for (const completedPartRequest& p : listed) {
      if (p.PartNumber < 1 || p.ETag.empty()) {
        return refuse(400, "Each completed part must include partNumber and etag");
      }
      if (reported.contains(p.PartNumber)) return refuse(400, "Duplicate multipart partNumber");
      reported[p.PartNumber] = trimETag(p.ETag);
    }
    for (const uploadPartRecord& p : recorded) {
      auto it = reported.find(p.PartNumber);
      const std::string etag = it == reported.end() ? std::string() : it->second;
      if (etag != p.ETag) return refuse(409, "ETag mismatch for part " + std::to_string(p.PartNumber));
    }
  }
  out.parts.reserve(recorded.size());
  for (const uploadPartRecord& p : recorded) out.parts.push_back({p.PartNumber, p.ETag});
  return out;
}

bool singleConfirmed(const fileRecord& f) { return f.Size == f.ExpectedSize && f.ETag.has_value(); }

Checked<std::string> checkSingleCompletion(const fileRecord& f, const std::optional<BlobInfo>& stored,
                                           std::string_view etag, std::string_view checksum,
                                           std::string_view declared) {
  if (!singleConfirmed(f)) return refuse(409, "Single upload has not been confirmed; retry PUT");
  if (!stored) return refuse(404, "The file is not present yet and cannot be finalized");
  if (stored->Size != f.ExpectedSize) {
    return refuse(409, "File size mismatch: expected " + std::to_string(f.ExpectedSize) + " bytes, got " +
                           std::to_string(stored->Size) + " bytes");
  }
  std::string published = stored->ETag.empty() ? *f.ETag : stored->ETag;
  if (!etag.empty() && trimETag(etag) != published) return refuse(409, "ETag mismatch");
  // The PUT hashed the bytes it stored; they are not the declared file.
  if (!declared.empty() && declared != f.Checksum.value_or("")) return refuse(bodyFailureRefusal(errChecksumMismatch));
  if (!checksum.empty() && checksum != f.Checksum.value_or("")) {
    return refuse(Refusal{.status = 422,
                          .message = "File checksum does not match",
                          .code = "CHECKSUM_MISMATCH",
                          .hint = "Use the Upload-Checksum returned by PUT.",
                          .action = "inspect_state"});
  }
  return published;
}

// ---- the effects ----

namespace {

// An answer of a completion, written once by the handler.
struct completionAnswer {
  int status = 200;
  json::Value body;
};

void writeCompletion(http::ResponseWriter& w, const Checked<completionAnswer>& answer) {
  if (answer) {
    jsonResponse(w, answer->status, answer->body);
  } else {
    writeRefusal(w, answer.error());
  }
}

}  // namespace

// The steps of one completion, each on the file as completeUpload read it
// under the exclusive "task" lock.
struct Uploads::Completion {
  using Answer = Checked<completionAnswer>;

  Uploads& up;
  http::ResponseWriter& w;
  http::Request& r;
  const fileRecord& f;

  // The file result of a file this completion has just published: the row
  // as read, with what the completion wrote.
  json::Value publishedResult(const std::string& etag, std::optional<std::string> checksum = std::nullopt) {
    fileRecord done = f;
    done.Status = fileStatus::done;
    done.ETag = etag;
    if (checksum) done.Checksum = std::move(checksum);
    return up.fileResult(r, done);
  }

  // The file result of a file that was published before (now), marked as a
  // replay.
  json::Value replayResult(const fileRecord& now) {
    json::Value out = up.fileResult(r, now);
    out["idempotentReplay"] = true;
    return out;
  }

  // The checksum a live upload completes with: the one its row holds; a
  // deferred one is bound here, by the owner, once.
  Checked<std::string> liveChecksum(std::string_view given) {
    auto row = up.db_.queryRow("SELECT checksum, deferred FROM live_uploads WHERE file_id = ?", f.ID);
    if (!row) return refuse(503, "Cannot read live checksum state", row.error());
    if (!*row) return refuse(500, "Cannot read live checksum state", errNotFound);
    const liveChecksumState state{.checksum = (*row)->text(0), .deferred = (*row)->int64(1) != 0};
    // Only a deferred checksum asks who the caller is.
    auto use = state.deferred ? up.needs_.useKey(r) : KeyUse(std::pair<std::string, bool>());
    if (!use) return std::unexpected(use.error());
    auto [keyID, known] = *use;
    auto plan = planLiveChecksum(given, state, keyID, known, f.APIKeyID.value_or(""));
    if (!plan) return std::unexpected(plan.error());
    if (!plan->bind.empty()) {
      auto bound =
          up.db_.exec("UPDATE live_uploads SET checksum = ? WHERE file_id = ? AND checksum = ''", plan->bind, f.ID);
      if (!bound) return refuse(503, "Cannot bind final checksum", bound.error());
    }
    if (plan->mismatch) return refuse(bodyFailureRefusal(errChecksumMismatch));
    return plan->checksum;
  }

  Answer sequential(const std::string& checksum, const std::string& declared) {
    // The finish may send the session back to offset 0; the headers tell
    // the row as it is then.
    fileRecord now = f;
    auto published = up.finalizeSequential(r.ctx(), checksum, declared, now);
    if (!published) {
      up.setUploadHeaders(w, now);
      return refuse(bodyFailureRefusal(published.error()));
    }
    w.header().set("Upload-Complete", "?1");
    return completionAnswer{200, up.fileResult(r, now)};
  }

  // Joins the recorded parts (once: a later call finds the object joined),
  // verifies the whole-file digest, which may take several calls, and
  // publishes the file.
  Answer multipart(const completeRequest& req, const std::string& checksum, bool live,
                   const std::vector<uploadPartRecord>& recorded) {
    const std::string& id = f.ID;
    auto selected = up.stores_.Select(f.StorageProfile);
    if (!selected) return refuse(500, "Multipart storage session is unavailable", selected.error());
    if (!f.ProviderUploadID)
      return refuse(500, "Multipart storage session is unavailable",
                    Error("the session has no multipart upload in its store"));
    BlobStore& store = **selected;
    // A verification row means an earlier call has assembled the object
    // already; it is looked at, not joined again.
    // A failed look is no answer: taken as "not joined", it would join
    // again parts a join already removed, and tell the upload lost.
    auto joined = up.multipartAssembled(id);
    if (!joined) return refuse(503, "Cannot check multipart verification state", joined.error());
    const bool assembled = *joined;
    // Before the join, a part the store holds other than recorded (cut
    // short on the disk) is one to send again, as the status lists it.
    std::vector<uploadPartRecord> held = recorded;
    if (!assembled) forgetPartsNotHeld(store, f, held);
    auto parts = checkCompletedParts(req.Parts, held);
    if (!parts) return std::unexpected(parts.error());
    auto object = assembled ? store.Stat(r.ctx(), f.StoragePath)
                            : store.CompleteMultipart(r.ctx(), f.StoragePath, *f.ProviderUploadID, parts->parts);
    if (!object) {
      // The join may have happened although its answer was lost; a store
      // that stalled would only stall the look as well, so the client is
      // told to retry at once (its retry finds the join, if it happened).
      auto again = is(object.error(), s3::errStalled) ? Result<BlobInfo>(fail(object.error()))
                                                      : store.Stat(r.ctx(), f.StoragePath);
      if (!again || again->Size != f.ExpectedSize) {
        up.log_.error("complete multipart upload",
                      {{"id", id}, {"storage", store.ID()}, {"error", object.error().message()}});
        // A part the store cannot find is lost for good: no retry can join it.
        if (is(object.error(), errNotExist)) {
          return refuse(Refusal{.status = 409,
                                .message = "A stored part of this upload is lost; the upload cannot be completed",
                                .code = "UPLOAD_DATA_LOST",
                                .retryable = false,
                                .hint = "Prepare a new upload and send the whole file again.",
                                .action = "restart_upload"});
        }
        return refuse(writeFailureRefusal(object.error(), 503, "Failed to complete multipart upload"));
      }
      object = *again;
    }

    multipartDigestResult digest =
        up.verifyMultipartDigest(r.ctx(), store, checksum, req.VerificationProgress, f, *object);
    if (!digest.ok()) {
      if (!is(*digest.Err, errChecksumMismatch)) return refuse(bodyFailureRefusal(*digest.Err));
      bestEffort("failure mark of a live transfer",
                 up.db_.exec("UPDATE live_uploads SET failure = 'checksum_mismatch' WHERE file_id = ?", id));
      return refuse(Refusal{.status = 422,
                            .message = "Assembled file SHA-256 does not match the source",
                            .code = "CHECKSUM_MISMATCH",
                            .hint = "Restart the upload; the unverified object has not been published.",
                            .action = "restart_upload"});
    }
    if (!digest.Finished) {
      return completionAnswer{202, json::Value{{"id", id},
                                               {"status", uploadProgress::verifying},
                                               {"verificationPending", true},
                                               {"bytesVerified", digest.VerifiedOffset},
                                               {"totalBytes", f.ExpectedSize}}};
    }

    w.header().set("Upload-Checksum", digest.Checksum);
    std::string etag = object->ETag;
    if (etag.empty()) {
      auto raw = crypto::decodeBase64Std(std::string_view(digest.Checksum).substr(7));
      etag = raw ? crypto::hexLower(*raw) : std::string();
    }
    auto published = up.db_.exec(
        "UPDATE files SET status = 'done', size = ?, etag = ?, checksum = ?, completed_at = ?, provider_upload_id = "
        "NULL WHERE id = ? AND status = 'preparing'",
        object->Size, etag, digest.Checksum, isoNow(), id);
    if (!published) return refuse(writeFailureRefusal(published.error(), 503, "Failed to finalize multipart upload"));
    if (*published == 1) {
      bestEffort("removal of a finished verification",
                 up.db_.exec("DELETE FROM multipart_verification WHERE file_id = ?", id));
      // A live transfer keeps its part rows until its live parts are
      // released.
      if (!live)
        bestEffort("removal of published part rows", up.db_.exec("DELETE FROM upload_parts WHERE file_id = ?", id));
      w.header().set("Upload-Complete", "?1");
      json::Value out = publishedResult(etag, digest.Checksum);
      out["partEtagValidated"] = parts->listed;
      return completionAnswer{200, std::move(out)};
    }
    // Under the exclusive task lock no other request changes the row, so
    // it is still the open session that was read; the guard changing no
    // row means something outside the upload locks did.
    return refuse(409, "Upload is not in a completable state");
  }

  // A single upload: the object its PUT stored, checked against the row
  // and the declared checksum.
  Answer single(const completeRequest& req, const std::string& checksum, const std::string& declared) {
    auto selected = up.stores_.Select(f.StorageProfile);
    if (!selected) return refuse(500, "Storage profile is unavailable", selected.error());
    // The store is asked only about a confirmed upload. An object it does
    // not hold is the client's to send again; a store that cannot tell (it
    // stalled, it is away) may hold it whole, so that is worth a retry.
    std::optional<BlobInfo> stored;
    if (singleConfirmed(f)) {
      auto stat = (*selected)->Stat(r.ctx(), f.StoragePath);
      if (stat) {
        stored = *stat;
      } else if (!is(stat.error(), errBlobNotFound)) {
        return refuse(503, "Failed to complete upload", stat.error());
      }
    }
    auto etag = checkSingleCompletion(f, stored, req.ETag, checksum, declared);
    if (!etag) return std::unexpected(etag.error());
    if (auto done = up.db_.exec(
            "UPDATE files SET status = 'done', size = ?, etag = ?, completed_at = ? WHERE id = ? AND status = "
            "'preparing'",
            stored->Size, *etag, isoNow(), f.ID);
        !done) {
      return refuse(writeFailureRefusal(done.error(), 503, "Failed to finalize upload"));
    }
    w.header().set("Upload-Complete", "?1");
    return completionAnswer{200, publishedResult(*etag)};
  }
};

void Uploads::completeUpload(http::ResponseWriter& w, http::Request& r) {
  completeRequest req;
  if (!decodeJSON(w, r, req)) return;

  // The gate comes before anything else the row would answer: a replay of
  // a published file, the state of a session, the binding of a live
  // checksum.
  auto session = enterSession(w, r, req.ID, {.exclusive = true, .refusal = uploadCompleteRefusal, .reconcile = true});
  if (!session) return;
  const fileRecord& f = session->f;
  const std::string& declared = session->declared;

  Completion steps{*this, w, r, f};
  auto liveRead = liveState(f.ID);
  if (!liveRead) {
    errorJSON(w, 503, "Cannot check whether the upload is live", liveRead.error());
    return;
  }
  const bool live = *liveRead;
  std::string checksum = req.Checksum;
  if (live) {
    auto bound = steps.liveChecksum(req.Checksum);
    if (!bound) {
      writeRefusal(w, bound.error());
      return;
    }
    checksum = *bound;
  }

  // A published file is a replay and a session that may not be written is
  // refused, each answered here (true); the rest goes on with the row's
  // headers.
  auto answeredByRow = [&] {
    if (f.Status == fileStatus::done) {
      auto checked = checkReplayChecksum(uploadMode(f), checksum, f.Checksum.value_or(""));
      if (!checked) {
        writeRefusal(w, checked.error());
      } else {
        setUploadHeaders(w, f);
        jsonResponse(w, 200, steps.replayResult(f));
      }
      return true;
    }
    if (!activeUpload(w, f)) return true;
    setUploadHeaders(w, f);
    return false;
  };
  if (answeredByRow()) return;

  const std::string mode = uploadMode(f);

  if (mode == "sequential") {
    writeCompletion(w, steps.sequential(checksum, declared));
    return;
  }
  if (mode == "multipart") {
    auto canon = canonicalWholeChecksum(checksum);
    if (!canon) {
      answerBodyFailure(w, canon.error());
      return;
    }
    checksum = *canon;
    // The digest of the assembled object is held to the declared checksum.
    // One given beside it that differs could never match both: refused
    // before anything is joined, so the parts stay as they are.
    if (!declared.empty()) {
      if (checksum.empty()) {
        checksum = declared;
      } else if (checksum != declared) {
        answerBodyFailure(w, errChecksumMismatch);
        return;
      }
    }
  }
  // A session with part rows is joined from them; one without (every
  // single upload) publishes the object its PUT stored.
  auto parts = readUploadParts(r.ctx(), db_, f.ID);
  if (!parts) {
    errorJSON(w, 503, "Failed to read multipart upload state", parts.error());
    return;
  }
  if (!parts->empty()) {
    writeCompletion(w, steps.multipart(req, checksum, live, *parts));
    return;
  }
  // A single completion's one wait is its look at the store, as long as a
  // stalled service's stall timeout. It waits holding the task lock shared
  // with the data lock, which keep out every writer of the session (its
  // PUT, an append, a cancel, another completion, the cleanup) but let a
  // status be read beside it; the row is read again under them.
  if (!reenterSession(w, r, *session, {.alsoLock = "data", .refusal = uploadCompleteRefusal}) ||
      answeredByRow()) {
    return;
  }
  writeCompletion(w, steps.single(req, checksum, declared));
}

}  // namespace lumbra
