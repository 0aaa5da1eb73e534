// The request-header readers of the download and upload roads: the Range
// header against an object size, the If-Range/ETag comparison text, the
// Upload-Checksum forms and the text helpers they share. Each answer is
// checked for the promises the callers rely on, not only for crashes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/html/template.h"
#include "lib/http/serve_content.h"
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

  for (bool several : {false, true}) {
    auto ranges = lumbra::http::parseRanges(text, objectSize, several);
    if (!ranges) continue;
    if (text.empty() != ranges->empty()) broken();
    if (!several && ranges->size() > 1) broken();
    for (const lumbra::http::ContentRange& r : *ranges) {
      if (objectSize <= 0) broken();
      if (r.start < 0 || r.length <= 0 || r.start >= objectSize) broken();
      if (r.length > objectSize - r.start) broken();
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
