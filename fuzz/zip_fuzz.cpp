// Feeds arbitrary bytes to the setup program's ZIP reader as a whole
// archive and reads every entry it lists. Besides crashes, hangs and leaks
// it checks what the payload checks rely on: an entry that reads back holds
// exactly its declared size, within the limit. (An entry whose local header
// lies outside the archive is listed; reading it is what fails.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/lumbra-server-setup/zip.h"

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

// Bounds what one run may inflate, so a small input cannot make runs slow.
constexpr uint64_t readLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumbra::setup::zip;
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto reader = Reader::open(archive);
  if (!reader) return 0;
  for (const Entry& e : reader->entries()) {
    auto got = reader->read(e, readLimit);
    if (!got) continue;
    if (got->size() != e.uncompressedSize || got->size() > readLimit) broken();
  }
  return 0;
}
