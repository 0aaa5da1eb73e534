// Sequential uploads: the offset-based, resumable upload mode.
//
// A client sends the file as a series of appends (PATCH at the confirmed
// offset). The bytes received so far live in a staging file on the
// server's own disk (App::streamPath), and the confirmed offset lives in
// the files row; both survive a restart, so any later request, in this
// process or the next, resumes where the last committed append ended.
//
// Durability order of one append: the bytes are written to the staging
// file and synced to stable storage, and only then is the new offset
// committed in the row (under a commit that the client's going away cannot
// stop). Bytes beyond the confirmed offset, left by a crash or a failed
// append, are not part of the upload: every append first cuts the file
// back to the confirmed offset, and every failure after the copy cuts it
// back again.
//
// Finishing (App::finalizeSequential, from the completing append or the
// completion route) hashes the staging file, publishes it to the file's
// blob store (App::publishSequential: one Put up to
// sequentialSinglePutMax bytes, a multipart upload above) and marks the
// row done. Every operation here runs under the file's exclusive "task"
// lock (HEAD: shared), so appends, completion and cancellation of one
// session never overlap.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumbra {

// The one content type an append may carry, compared byte for byte.
inline constexpr std::string_view partialUploadContentType = "application/partial-upload";

// Staging files up to this size are published with one Put; larger ones
// as a multipart upload.
inline constexpr int64_t sequentialSinglePutMax = 26214400;  // 25 MiB

}  // namespace lumbra
