/*
 * Hashes an assembled object range by range and compares the result with the expected checksum,
 * carrying the running hash from call to call in its database row. A call first settles which
 * object and which checksum the digest is bound to, then restores the hash, reads on from the
 * saved offset and saves after each range. Only when the offset reaches the expected size is the
 * object looked up once more and the digest finished. Any failure leaves the row at the last
 * completed range, so a later call repeats at most one range.
 */
#include "server/upload/multipart_digest.h"

#include <algorithm>
#include <memory>
#include <span>

#include "lib/crypto/crypto.h"
#include "lib/crypto/sha256_state.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"

namespace lumbra {

namespace {

// Bytes moved per read while hashing: few calls per step, bounded memory.
constexpr size_t readChunk = size_t{1} << 20;

Error objectChanged() { return Error(multipartObjectChanged); }

// Both failures in one error; the first one's identity is kept.
Error joinErrors(const Error& first, const Error& second) {
  return first.withMessage(first.message() + "\n" + second.message());
}

// A count below the limit without an error means the reader ended early; with an error, it covers
// the bytes hashed before the failure.
struct hashedRange {
  int64_t count = 0;
  std::optional<Error> err;
};

// Feeds at most limit bytes of the reader into the hash.
hashedRange hashFrom(BlobReader& reader, crypto::ResumableSha256& hash, int64_t limit) {
  hashedRange out;
  auto buf = std::make_unique_for_overwrite<char[]>(readChunk);
  while (out.count < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(readChunk), limit - out.count));
    auto n = reader.read(std::span<char>(buf.get(), want));
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    hash.update(buf.get(), *n);
    out.count += static_cast<int64_t>(*n);
  }
  return out;
}

}  // namespace

// An ETag decides alone; size and time count only without one. With no ETag, 5 bytes modified at 7
// ns give "local:5:7".
std::string multipartObjectIdentity(int64_t size, const std::string& etag, BlobTime lastModified) {
  if (!etag.empty()) return etag;
  const int64_t nanos = lastModified.time_since_epoch().count();
  return "local:" + std::to_string(size) + ":" + std::to_string(nanos);
}

// verifyMultipartDigest inserts the row only after Stat has found the object, so a row shows that
// the parts were already joined.
Result<bool> Uploads::multipartAssembled(const std::string& id) {
  auto n = db_.queryRow("SELECT COUNT(*) FROM multipart_verification WHERE file_id = ?", id);
  if (!n) return fail(n.error());
  return *n && (*n)->int64(0) > 0;
}

multipartDigestResult Uploads::verifyMultipartDigest(const http::Context& ctx, BlobStore& store,
                                                     const std::string& expected, bool step, const fileRecord& f,
                                                     const BlobInfo& object) {
  multipartDigestResult out;
  // VerifiedOffset is left as it stands, so the caller still learns how far the saved digest has
  // come.
  auto failed = [&out](Error err) {
    out.Checksum.clear();
    out.Finished = false;
    out.Err = std::move(err);
    return out;
  };

  auto current = store.Stat(ctx, f.StoragePath);
  if (!current) return failed(current.error());
  const std::string identity = multipartObjectIdentity(current->Size, current->ETag, current->LastModified);
  if (object.Size != f.ExpectedSize) return failed(errBlobSizeMismatch);

  std::string savedIdentity, savedChecksum, savedState;
  int64_t offset = 0;
  auto row = db_.queryRow(
      "SELECT etag, expected_checksum, verified_offset, hash_state FROM multipart_verification WHERE file_id = ?",
      f.ID);
  if (!row) return failed(row.error());
  if (*row) {
    savedIdentity = (*row)->text(0);
    savedChecksum = (*row)->text(1);
    offset = (*row)->int64(2);
    savedState = (*row)->blob(3);
  } else {
    savedIdentity = identity;
    savedChecksum = expected;
    savedState = crypto::ResumableSha256().exportState();
    auto inserted = db_.exec(
        "INSERT INTO multipart_verification (file_id, etag, expected_checksum, hash_state) VALUES (?, ?, ?, ?)", f.ID,
        identity, expected, sql::Blob(savedState));
    if (!inserted) return failed(inserted.error());
  }
  out.VerifiedOffset = offset;

  // An offset equal to the expected size is valid: the loop is then skipped and only the final
  // checks run again.
  if (savedIdentity != identity || offset < 0 || offset > f.ExpectedSize) return failed(objectChanged());
  // The checksum a digest started with is the one it ends with.
  if (!savedChecksum.empty() && !expected.empty() && savedChecksum != expected) return failed(errChecksumMismatch);
  std::string want = savedChecksum;
  if (want.empty() && !expected.empty()) {
    auto updated =
        db_.exec("UPDATE multipart_verification SET expected_checksum = ? WHERE file_id = ?", expected, f.ID);
    if (!updated) return failed(updated.error());
    want = expected;
  }
  auto restored = crypto::ResumableSha256::importState(savedState);
  if (!restored) return failed(Error(multipartStateUnreadable));
  crypto::ResumableSha256 hash = *restored;

  // For an 80 MiB file saved at 64 MiB, a step ends at min(80, 96) = 80 MiB. Without step, a fresh
  // digest reads 32, 32 and 16 MiB in one call.
  const int64_t goal = step ? std::min(f.ExpectedSize, offset + multipartDigestStep) : f.ExpectedSize;
  while (offset < goal) {
    // A client that went away stops the work between steps; the steps it
    // already paid for are saved.
    if (ctx.done()) return failed(ctx.err());
    const int64_t length = std::min(goal - offset, multipartDigestStep);
    auto range = store.OpenRange(ctx, f.StoragePath, offset, length);
    if (!range) return failed(range.error());
    BlobReadCloser& reader = *range->Reader;
    // The object may be replaced after the Stat above; checking each opened range keeps bytes of
    // two objects out of one hash.
    if (multipartObjectIdentity(range->Info.Size, range->Info.ETag, range->Info.LastModified) != identity) {
      (void)reader.close();
      return failed(objectChanged());
    }
    // One byte past the length tells a range that offers too much.
    hashedRange hashed = hashFrom(reader, hash, length + 1);
    auto closed = reader.close();
    if (hashed.err && !closed) return failed(joinErrors(*hashed.err, closed.error()));
    if (hashed.err) return failed(*hashed.err);
    if (!closed) return failed(closed.error());
    // A short or overlong range has already altered the hash in memory, but returning before the
    // save keeps the row's state usable for a retry.
    if (hashed.count != length) return failed(errBlobSizeMismatch);

    const int64_t next = offset + length;
    const std::string state = hash.exportState();
    // The save runs whatever became of the request (database statements
    // follow no request context), so a hashed step is never lost to a
    // client that went away.
    auto saved = db_.exec("UPDATE multipart_verification SET verified_offset = ?, hash_state = ? WHERE file_id = ?",
                          next, sql::Blob(state), f.ID);
    if (!saved) return failed(saved.error());
    offset = next;
    out.VerifiedOffset = offset;
  }
  // Unfinished without an error: the caller has to call again to continue.
  if (offset < f.ExpectedSize) return out;

  auto last = store.Stat(ctx, f.StoragePath);
  if (!last) return failed(last.error());
  // Size is compared separately because an identity made from an ETag does not contain it.
  if (last->Size != object.Size || multipartObjectIdentity(last->Size, last->ETag, last->LastModified) != identity) {
    return failed(objectChanged());
  }
  const crypto::Digest256 digest = hash.sum();
  const std::string checksum = sha256ChecksumText(crypto::bytesView(digest));
  // Without an expected checksum, the computed one is returned unchecked. After a mismatch the row
  // stays at the full offset, so a repeated call fails again without rereading the object.
  if (!want.empty() && !crypto::constantTimeEqual(checksum, want)) return failed(errChecksumMismatch);
  out.Checksum = checksum;
  out.VerifiedOffset = offset;
  out.Finished = true;
  return out;
}

}  // namespace lumbra
