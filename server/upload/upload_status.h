// GET /api/upload/status/{id} (Uploads::uploadStatus, upload_status.cpp):
// where an upload stands, so that a client can resume it without records
// of its own. It reads under the shared "task" lock, so it never shows
// half of an append, a completion or a cancellation, and changes nothing.
//
// The part summary is a pure function of the part rows, declared here.
#pragma once

#include <string>
#include <vector>

#include "lib/json/json.h"
#include "server/upload/uploads_put.h"

namespace lumbra {

// The members of a multipart session's status that come from its part rows
// (in part order): parts, progress, uploadedParts, totalParts,
// bytesReceived, missingParts, contiguousBytes and partSize, added to out.
// base is the public base URL of the part upload URLs.
void addPartsStatus(json::Value& out, const std::string& base, const std::string& id,
                    const std::vector<uploadPartRecord>& parts);

}  // namespace lumbra
