// Upload completion (POST /api/upload/complete, Uploads::completeUpload):
// the body a client sends, and the checks of what it claims against what
// the session recorded.
//
// The handler reads the session's state in steps (the row, the live
// checksum, the part rows, the stored object), each only once the checks
// before it have passed, and hands each check here what it has read; the
// effects (binding a deferred checksum, assembling and publishing the
// object) and the answer stay with the handler. Everything declared here
// works on its arguments alone, so any thread may call it at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/storage/storage.h"
#include "server/upload/uploads_put.h"

namespace lumbra {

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

// ---- live uploads ----

// The live_uploads row's checksum as the completion finds it.
struct liveChecksumState {
  std::string checksum;  // canonical; "" while a deferred one is not bound
  bool deferred = false;
};

// What the completion of a live upload goes on with.
struct liveChecksumPlan {
  std::string checksum;  // the whole-file checksum the upload completes with
  std::string bind;      // a deferred checksum to bind first; "" when there is nothing to bind
  // The given checksum, as sent, is not that one. The handler refuses it
  // (422) after the bind, so a checksum that is valid but not in its
  // canonical text is bound and still refused.
  bool mismatch = false;

  bool operator==(const liveChecksumPlan&) const = default;
};

// The checksum of a live upload's completion. A deferred checksum is the
// owner's: the caller (its API key id, and whether the key is known; looked
// at only for a deferred checksum) must be the key that owns the file
// (403), and while none is bound the given one must be a valid SHA-256
// checksum (bodyFailureRefusal) and not empty (400); it is then to be bound.
Checked<liveChecksumPlan> planLiveChecksum(std::string_view given, const liveChecksumState& state,
                                           std::string_view callerKeyID, bool callerKnown,
                                           std::string_view ownerKeyID);

// ---- a published file again ----

// A completion of a file that is published already is a replay. Only a
// multipart file compares the checksum given (when one is): it must be a
// valid SHA-256 checksum (bodyFailureRefusal) equal to the recorded one (422).
Checked<void> checkReplayChecksum(std::string_view mode, std::string_view given, std::string_view recorded);

// ---- multipart ----

// The parts a multipart completion joins.
struct completedParts {
  bool listed = false;                   // the client listed every part's ETag, and they matched
  std::vector<CompletedBlobPart> parts;  // every recorded part, in order, with its recorded ETag
};

// The recorded part rows (in part order, at least one) against the parts
// the client lists. Refused in this order: a part not received yet (409
// MULTIPART_INCOMPLETE, retryable, with uploadedParts, totalParts,
// missingParts and bytesReceived); when any parts are listed, a list of
// another length (409), a listed part without a number from 1 or without
// an ETag (400), a number listed twice (400), a listed ETag (without its
// quotes) that is not the recorded one (409). An empty list checks nothing.
Checked<completedParts> checkCompletedParts(const std::vector<completedPartRequest>& listed,
                                            const std::vector<uploadPartRecord>& recorded);

// ---- single ----

// Whether the PUT of a single upload has been confirmed: the row holds the
// whole expected size and an ETag.
bool singleConfirmed(const fileRecord& f);

// The ETag a single upload is published with: the stored object's, else
// the row's. stored is the object as the store describes it, none when the
// store says it is absent or it was not looked for because the upload is
// not confirmed (a store that cannot tell is the handler's retryable 503).
// Refused in this order: not confirmed (409), no stored object (404), an
// object of another size (409), a given ETag (without its quotes) other
// than the published one (409), a declared checksum (the prepare's
// sourceChecksum, canonical; "" for none) other than the recorded one
// (bodyFailureRefusal of errChecksumMismatch: the session stays open for
// another PUT), a given checksum other than the recorded one (422
// CHECKSUM_MISMATCH).
Checked<std::string> checkSingleCompletion(const fileRecord& f, const std::optional<BlobInfo>& stored,
                                           std::string_view etag, std::string_view checksum,
                                           std::string_view declared);

}  // namespace lumbra
