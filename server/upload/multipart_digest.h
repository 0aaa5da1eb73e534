// The whole-file SHA-256 of a multipart upload, computed by reading the
// assembled object back from its store.
//
// The digest advances in steps of 32 MiB; after every step the running
// hash state (108 bytes, lib/crypto/sha256_state.h) and the offset reached
// are saved in multipart_verification, so any later request, also after a
// restart, continues where the last one stopped. That row is the digest's
// only state. It also pins the identity of the object the digest started
// on: an object replaced or touched in between can no longer be verified.
//
// Uploads::verifyMultipartDigest runs under the file's exclusive "task"
// lock, so one digest per file runs at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/core/result.h"
#include "server/storage/storage.h"

namespace lumbra {

// One step of the digest: 32 MiB.
inline constexpr int64_t multipartDigestStep = 33554432;

// The object no longer is the one the digest started on.
inline const char multipartObjectChanged[] = "stored multipart object changed during verification";
// The saved hash state cannot be taken up again.
inline const char multipartStateUnreadable[] = "cannot recover multipart digest state";

// The identity of a stored object: the store's ETag, or for stores that
// report none (the local store) "local:<size>:<modification time in
// nanoseconds since the Unix epoch>".
std::string multipartObjectIdentity(int64_t size, const std::string& etag, BlobTime lastModified);

// What one call of Uploads::verifyMultipartDigest achieved.
struct multipartDigestResult {
  std::string Checksum;        // "sha256 <base64>" once finished, else ""
  int64_t VerifiedOffset = 0;  // bytes hashed so far (on failure: as saved)
  bool Finished = false;
  std::optional<Error> Err;    // set on failure

  bool ok() const { return !Err.has_value(); }
};

}  // namespace lumbra
