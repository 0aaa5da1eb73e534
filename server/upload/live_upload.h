// Live transfers: recipients read a multipart upload while its sender is
// still sending it.
//
// Every part of a live file is stored twice: as an object of its own under
// the part row's storage_path (the live part object, "live-parts/<id>/NNNNN")
// and as a part of the store's multipart upload that becomes the file. A
// reader polls the manifest (GET /api/download/live/{id}, at most
// liveManifestWindow parts per answer, paged by ?from=) and fetches the
// listed parts from this server (GET /api/download/live/{id}/parts/{n}) or,
// on stores that sign direct transfers and without a password, straight
// from the store through short presigned URLs. The whole file is delivered only once completion has
// checked its whole-file digest; a browser that asks for the bytes earlier
// gets a waiting page. The live part objects are deleted at the first
// cleanup pass liveReleaseDelay or more after publication, or when an
// unfinished upload is released.
//
// The members that do the work are Uploads' (upload_domain.h), defined in
// live_upload.cpp: liveState, putLivePart, liveAvailable, serveLivePending,
// liveManifest, livePart, releaseLiveParts, cleanupLiveParts.
//
// No lock is taken by the readers: a part turns visible only through the
// one update that the part upload makes after it has stored the bytes, and
// a complete live part is never replaced, so what a reader got stays valid.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/storage.h"
#include "server/upload/uploads.h"
#include "server/upload/uploads_put.h"

namespace lumbra {

// Part numbers listed by one manifest answer, from the cursor on.
inline constexpr int64_t liveManifestWindow = 16;
// The largest cursor a manifest request may name.
inline constexpr int64_t liveMaxCursor = 10001;
// How long a published live file keeps its live part objects at least.
inline constexpr std::chrono::minutes liveReleaseDelay{10};
// How long the release waits for a published file's task lock before it
// leaves the file to the next pass.
inline constexpr std::chrono::milliseconds liveReleaseLockWait{100};
// The longest validity of a presigned live part URL.
inline constexpr std::chrono::seconds livePresignMaxValidity{120};

// A manifest request that passed its checks (Uploads::checkLiveManifest):
// the live row's checksum and part size, where the upload stands, the
// cursor, the part rows and the file's store.
struct liveManifestPlan {
  std::string checksum;  // "" while deferred
  int64_t partSize = 0;
  std::string_view status = uploadProgress::uploading;  // or verifying, or fileStatus::done
  int64_t cursor = 1;
  std::vector<uploadPartRecord> parts;
  std::shared_ptr<BlobStore> store;
};

// The origin ("https://" + host[:port]) of a URL that is https and carries
// no user information; nothing for any other text.
std::optional<std::string> httpsOrigin(std::string_view url);

}  // namespace lumbra
