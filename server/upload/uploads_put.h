// The bytes of prepared single and multipart sessions: the record of one
// upload_parts row and the reader of a file's part rows, which the part
// PUT, the completion, the status and the live transfers share.
//
// The handlers themselves are Uploads members (putUpload, putUploadPart);
// each request spools and checks its body before anything is stored, and
// writes the files or upload_parts row only after the store has accepted
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/storage/storage.h"

namespace lumbra {

// One upload_parts row. A part counts as received when its ETag is not
// empty and its size equals its expected size.
struct uploadPartRecord {
  int PartNumber = 0;        // from 1
  int64_t ExpectedSize = 0;  // fixed by the prepare; the last part the remainder
  int64_t Size = 0;          // 0 until stored
  std::string ETag;          // "" while NULL
  std::string StoragePath;   // "objects/<id>/parts/NNNNN" or "live-parts/<id>/NNNNN"
  std::string Checksum;      // "sha256 <base64>" of the stored bytes; "" while NULL

  bool received() const { return !ETag.empty() && Size == ExpectedSize; }
};

// The texts of checkDeclaredLength's refusals.
struct declaredRefusals {
  std::string_view tooLarge;  // the 413's message
  std::string_view mismatch;  // what the 409 says is mismatched ("File", "Part")
};

// The Content-Length of a body for `expected` bytes (-1: none declared),
// judged before any byte is read: above expected or limit, the 413; else
// a declared length other than expected, the 409 "<mismatch> size
// mismatch: expected N bytes, got M bytes". Gives expected.
Checked<int64_t> checkDeclaredLength(int64_t declared, int64_t expected, int64_t limit, const declaredRefusals& say);

// A part PUT that passed its checks (Uploads::checkPartPut).
struct partPutPlan {
  int64_t part = 0;
  int64_t expected = 0;  // the part's planned size
};

// Every part row of the file in ascending part number.
Result<std::vector<uploadPartRecord>> readUploadParts(const http::Context& ctx, DB& db, const std::string& fileID);

// Marks as not received the parts the store holds shorter or longer than
// recorded, or not at all, where it can tell (BlobStore::HeldPartSize): a
// part cut short or removed on the disk (its folder too, as a restored
// backup leaves an open session) must be sent again, and the status and the
// completion say so. A part the store cannot tell about is left as it is:
// the join tells whether it is lost or was joined already. Only while the
// parts are not joined yet.
void forgetPartsNotHeld(const BlobStore& store, const fileRecord& f, std::vector<uploadPartRecord>& parts);

}  // namespace lumbra
