// The quick form upload: a small file and its options in one
// multipart/form-data request, stored and published at once.
//
// The form is read as a stream: its values are kept in memory (the body
// cap bounds them) and its "file" part goes straight into a spool file,
// so the request body is never held whole. Uploads::quickUpload
// (quick_upload.cpp) then checks the options in a fixed order
// (checkQuickUpload, which writes nothing), and its effect
// (publishQuickUpload) holds the client's Upload-Checksum to the digests
// the spooling took (the file is spooled and hashed once), stores the
// spool and writes the files row in status 'done'.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/uploads.h"

namespace lumbra {

struct queueAccess;

// What the body of a quick upload may hold beyond the file itself.
inline constexpr int64_t quickFormOverhead = 1048576;

// A quick upload's form as read.
struct QuickForm {
  // Name and value of every query parameter, then of every form part that
  // is not a file, in the order sent.
  std::vector<std::pair<std::string, std::string>> values;
  // The first value of the name, or empty.
  std::string value(std::string_view name) const;

  // The first part named "file" that carries a file name.
  bool hasFile = false;
  std::string fileName;  // the last element of the path the part names
  std::string fileType;  // the part's own Content-Type
  // The part had more bytes than the reader was allowed to keep; file is
  // then empty.
  bool fileTooLarge = false;
  CheckedBody file;  // the spooled bytes, their count, SHA-256 and (for a sha1 checksum) SHA-1
};

// A quick upload that passed its checks (Uploads::checkQuickUpload): what
// the stored file and its row are made of.
struct quickPlan {
  std::string keyID;                    // "" = anonymous
  const queueAccess* access = nullptr;  // the queue credential's access, if any
  std::shared_ptr<BlobStore> store;
  std::string profile;  // the store's id
  std::string name;
  std::string contentType;
  effectiveOptionsResult options;
  std::string expiresAt;  // "" for none; capped by the queue's retention
  bool burn = false;
  std::string id;  // the new file's
  std::string storageKey;
  int64_t size = 0;
};

// The last element of a path as a browser or a client sends it as a part's
// file name: drive letter and trailing separators dropped, "/" and "\" both
// separate.
std::string formFileBase(std::string_view path);

// The form value of name as a download limit: surrounding white space
// removed; empty gives no value; a decimal integer (optionally signed)
// above 0 is returned; anything else is the error "invalid".
Result<std::optional<int64_t>> formOptionalInt(const QuickForm& form, std::string_view name);

}  // namespace lumbra
