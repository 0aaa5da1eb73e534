/*
 * Answers a client that asks where its upload stands, so that it can go on from there. Control
 * enters the session once and then branches on the row: a finished file gets its result, and an
 * open one gets a common set of members to which the sequential, multipart or single branch adds
 * its own. The multipart branch first checks the part rows against the store, then addPartsStatus
 * sums up what is left of them. What the store cannot tell is either refused with a 503
 * (multipart) or answered from the row (single body).
 */
#include "server/upload/upload_status.h"

#include <string>

#include "lib/core/timeutil.h"
#include "server/base/jsonapi.h"
#include "server/base/public_url.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "server/upload/uploads.h"

namespace lumbra {

namespace {

json::Value nullable(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// One pass gathers every total, so the rows must come in part order for contiguousBytes to mean
// anything. Parts of 8, 8 and 4 bytes with the second one missing give progress "2/3",
// bytesReceived 12, contiguousBytes 8 and missingParts [2].
void addPartsStatus(json::Value& out, const std::string& base, const std::string& id,
                    const std::vector<uploadPartRecord>& parts) {
  json::Value list = json::Value::array();
  json::Value missing = json::Value::array();
  int64_t completed = 0, received = 0, contiguous = 0;
  bool gap = false;
  for (const uploadPartRecord& p : parts) {
    const bool done = p.received();
    list.push_back(json::Value{
        {"partNumber", p.PartNumber},
        {"size", p.Size},
        {"expectedSize", p.ExpectedSize},
        {"etag", p.ETag},
        {"checksum", p.Checksum},
        {"completed", done},
        {"uploadUrl", base + "/api/upload/data/" + id + "/parts/" + std::to_string(p.PartNumber)},
    });
    if (done) {
      completed++;
      received += p.Size;
      // The first missing part ends the contiguous run for good: gap is never reset, so parts
      // received after it count in bytesReceived only.
      if (!gap) contiguous += p.Size;
    } else {
      gap = true;
      missing.push_back(p.PartNumber);
    }
  }
  out["mode"] = "multipart";
  out["parts"] = std::move(list);
  out["progress"] = std::to_string(completed) + "/" + std::to_string(parts.size());
  out["uploadedParts"] = completed;
  out["totalParts"] = static_cast<int64_t>(parts.size());
  out["bytesReceived"] = received;
  out["missingParts"] = std::move(missing);
  out["contiguousBytes"] = contiguous;
  // This is the first part's expected size, so for an upload of one part it is the size of the
  // whole file, which may be less than the part size that was planned.
  out["partSize"] = parts.empty() ? int64_t{0} : parts.front().ExpectedSize;
}

void Uploads::uploadStatus(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  // The session step writes its own answer when it gives no session. f below refers into session,
  // which therefore has to stay alive until the answer is written.
  auto session = enterSession(w, r, id, {.gate = sessionGate::look, .reconcile = true});
  if (!session) return;
  const fileRecord& f = session->f;
  setUploadHeaders(w, f);
  const std::string base = publicURL(cfg_, r);

  // A finished upload is an ordinary answer here, so it is handled before activeUpload, which
  // answers by itself when it returns false.
  if (f.Status == fileStatus::done) {
    jsonResponse(w, 200,
                 json::Value{
                     {"id", f.ID},
                     {"status", fileStatus::done},
                     {"queueId", nullable(f.QueueID)},
                     {"passwordProtected", hasPassword(f)},
                     {"clientEncryption", nullable(f.ClientEncryption)},
                     {"bytesReceived", f.Size},
                     {"storage", f.StorageProfile},
                     {"expiresAt", nullable(f.ExpiresAt)},
                     {"mode", uploadMode(f)},
                     {"etag", f.ETag.value_or("")},
                     {"checksum", f.Checksum.value_or("")},
                     {"url", base + "/i/" + f.ID},
                     {"uploadOffset", f.UploadOffset},
                 });
    return;
  }
  if (!activeUpload(w, f)) return;

  const std::string mode = uploadMode(f);
  json::Value out{
      {"id", f.ID},
      {"status", uploadProgress::uploading},
      {"queueId", nullable(f.QueueID)},
      {"passwordProtected", hasPassword(f)},
      {"clientEncryption", nullable(f.ClientEncryption)},
      {"mode", mode},
      {"expectedSize", f.ExpectedSize},
      {"storage", f.StorageProfile},
      {"uploadExpiresAt", timeutil::formatRFC3339(uploadDeadline(f))},
      {"cancelUrl", base + "/api/upload/session/" + f.ID},
      {"checksum", f.Checksum.value_or("")},
      {"directUpload", canDirectUpload(r.ctx(), f)},
  };

  if (mode == "sequential") {
    out["bytesReceived"] = f.UploadOffset;
    out["uploadOffset"] = f.UploadOffset;
    out["uploadUrl"] = base + "/api/upload/session/" + f.ID;
    out["method"] = "PATCH";
    out["maxAppendSize"] = appendLimit();
    // checkPrepare records an unknown length as -1, so the sign of expectedSize tells whether the
    // client still has to give the length.
    out["deferLength"] = f.ExpectedSize < 0;
    jsonResponse(w, 200, out);
    return;
  }

  auto parts = readUploadParts(r.ctx(), db_, f.ID);
  if (!parts) {
    errorJSON(w, 503, "Cannot read upload recovery state", parts.error());
    return;
  }
  // The rows decide here, not the mode: a session without part rows goes on to the single-body
  // answer below.
  if (!parts->empty()) {
    // A part cut short or gone on the disk is listed among the missing
    // ones, so the client sends it again (once joined, the store holds no
    // parts). A state that cannot be read would list parts the store may
    // not hold as received.
    auto joined = multipartAssembled(f.ID);
    if (!joined) {
      errorJSON(w, 503, "Cannot read upload recovery state", joined.error());
      return;
    }
    if (!*joined) {
      // This works on the same list that addPartsStatus reads next, so it has to come first. When
      // the profile cannot be selected, the parts are listed as their rows have them.
      if (auto store = stores_.Select(f.StorageProfile)) forgetPartsNotHeld(**store, f, *parts);
    }
    addPartsStatus(out, base, f.ID, *parts);
    jsonResponse(w, 200, out);
    return;
  }

  // A single body counts only while the stored object is really there
  // with the recorded size. A store that cannot tell (stalled, failing)
  // leaves the row's word: the size recorded when the PUT was
  // acknowledged, for a client told 0 would send its whole body again.
  int64_t received = 0;
  if (f.ETag) {
    if (auto store = stores_.Select(f.StorageProfile)) {
      // An object of the recorded size counts in full; one of another size, or a definite
      // errBlobNotFound, counts as 0; any other error counts the recorded size.
      auto info = (*store)->Stat(r.ctx(), f.StoragePath);
      if (info ? info->Size == f.Size : !is(info.error(), errBlobNotFound)) received = f.Size;
    }
  }
  out["progress"] = received == f.ExpectedSize ? "1/1" : "0/1";
  out["bytesReceived"] = received;
  out["etag"] = f.ETag.value_or("");
  out["uploadUrl"] = base + "/api/upload/data/" + f.ID;
  out["method"] = "PUT";
  jsonResponse(w, 200, out);
}

}  // namespace lumbra
