// The request-header readers of the download and upload roads: the Range
// header against an object size, the If-Range/ETag comparison text, the
// Upload-Checksum forms and the text helpers they share. Each answer is
// checked for the promises the callers rely on, not only for crashes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/html/template.h"
#include "server/base/helpers.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // The first eight bytes are the object size: small sizes, where the
  // edge cases are, are as likely as huge ones.
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  int64_t objectSize = (raw & 1) ? static_cast<int64_t>(raw >> 1) : static_cast<int64_t>((raw >> 1) % 4096) - 2;
  std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  auto range = lumbra::parseByteRange(text, objectSize);
  if (range) {
    if (text.empty()) {
      if (range->present || range->length != -1) broken();
    } else {
      if (!range->present || objectSize <= 0) broken();
      if (range->start < 0 || range->length <= 0 || range->start >= objectSize) broken();
      if (range->length > objectSize - range->start) broken();
    }
  }

  std::string etag = lumbra::trimETag(text);
  if (etag.size() > text.size()) broken();

  if (auto sum = lumbra::parseUploadChecksum(text); sum) {
    // A checksum that parses has one canonical text, and that text parses
    // to the same thing again.
    auto canon = lumbra::canonicalWholeChecksum(text);
    if (canon) {
      auto again = lumbra::canonicalWholeChecksum(*canon);
      if (!again || *again != *canon) broken();
    }
  }

  std::string_view trimmed = lumbra::trimSpace(text);
  if (trimmed.size() > text.size()) broken();
  (void)lumbra::unicodeLower(text);
  (void)lumbra::parseDecimalInt(text);
  (void)lumbra::quoted(text);
  std::string escaped = lumbra::html::escapeText(text, lumbra::html::numericStyle);
  if (escaped.find('<') != std::string::npos || escaped.find('"') != std::string::npos) broken();
  (void)lumbra::formatBytes(objectSize);
  (void)lumbra::contentType(text, "");
  return 0;
}
