// Sequential uploads: the offset-based, resumable upload mode.
//
// A client sends the file as a series of appends (PATCH at the confirmed
// offset). The bytes received so far live in a staging file on the
// server's own disk (Uploads::streamPath), and the confirmed offset lives
// in the files row; both survive a restart, so any later request, in this
// process or the next, resumes where the last committed append ended.
//
// An append first receives its body into a spool file, holding the task
// lock only shared while it checks its headers and not at all while it
// reads, so that a connection that stalls holds up no other request of the
// session; then, under the exclusive lock, it checks the session again.
//
// Durability order of one append: the bytes are written to the staging
// file and synced to stable storage, and only then is the new offset
// committed in the row (under a commit that the client's going away cannot
// stop). Bytes beyond the confirmed offset, left by a crash or a failed
// append, are not part of the upload: every append first cuts the file
// back to the confirmed offset, and every failure after the copy cuts it
// back again.
//
// Finishing (Uploads::finalizeSequential, from the completing append or
// the completion route) hashes the staging file (bytes other than the
// declared ones send the session back to offset 0), publishes it to the
// file's blob store (Uploads::publishSequential: one Put up to
// sequentialSinglePutMax bytes or to the local store, which links the
// staging file into place, a multipart upload above) and marks the row
// done. Staging, committing and publishing run under the file's exclusive
// "task" lock (HEAD: shared), so appends, completion and cancellation of
// one session never overlap. A staging file that lost bytes behind the
// server's back makes the offset fall back to what it still holds
// (Uploads::reconcileStaging), so the client is told where to re-send from;
// a staging file that cannot be looked at, or a truth that cannot be
// recorded, is a retryable 503 rather than an offset nobody vouches for.
//
// An append's headers are checked against the session by checkAppend,
// which works on its arguments alone, before any byte is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/base/jsonapi.h"

namespace lumbra {

// The one content type an append may carry, compared byte for byte.
inline constexpr std::string_view partialUploadContentType = "application/partial-upload";

// Staging files up to this size are published with one Put; larger ones
// as a multipart upload.
inline constexpr int64_t sequentialSinglePutMax = 26214400;  // 25 MiB

// An append as its request states it: the headers as sent.
struct appendRequest {
  std::string contentType;     // Content-Type
  std::string offset;          // Upload-Offset
  std::string complete;        // Upload-Complete
  std::string length;          // Upload-Length
  int64_t contentLength = -1;  // -1: not declared (chunked)
};

// The session an append goes to, as its row and the settings give it.
struct appendSession {
  std::string mode;           // uploadMode of the row
  int64_t offset = 0;         // the confirmed offset
  int64_t expectedSize = -1;  // -1: the length is deferred
  int64_t byteLimit = 0;      // the sender's upload limit
  int64_t appendLimit = 0;    // the most one request may append
};

// A checked append.
struct appendPlan {
  int64_t offset = 0;         // the confirmed offset, where the bytes go
  bool complete = false;      // Upload-Complete: ?1
  int64_t expectedSize = -1;  // the session's, or the one Upload-Length fixes now
  int64_t room = 0;           // the most bytes this append may carry (negative: none)
  int64_t appendLimit = 0;    // the session's, for the refusal of a body past the room

  bool operator==(const appendPlan&) const = default;
};

// Refused in this order: a session that is not sequential (409), a
// Content-Type other than partialUploadContentType (415), an Upload-Offset
// that is not a non-negative decimal (400) or not the confirmed offset
// (409 UPLOAD_OFFSET_MISMATCH, retryable, with uploadOffset), an
// Upload-Complete other than ?0 or ?1 (400), an Upload-Length that is not
// a decimal from the offset up to the limit or differs from a length
// fixed before (400), a declared body larger than the room (413).
Checked<appendPlan> checkAppend(const appendRequest& req, const appendSession& session);

// The 413 of a body larger than its room. One larger than the append limit
// (overAppendLimit) is PAYLOAD_TOO_LARGE naming the limit, in bytes and
// MiB, with a hint to send smaller appends and the limit as maxAppendSize;
// any other is the plain "Append exceeds the request or upload size limit".
Refusal appendTooLarge(int64_t appendLimit, bool overAppendLimit);

}  // namespace lumbra
