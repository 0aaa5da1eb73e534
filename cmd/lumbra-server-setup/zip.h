// A ZIP reader for archives held in memory: the end record and central
// directory are checked against the archive's bounds, entries are stored or
// deflated, and every read checks the entry's declared size and CRC-32.
// Multi-disk, ZIP64 and encrypted archives are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace lumbra::setup::zip {

struct Entry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
};

class Reader {
 public:
  static Result<Reader> open(std::string_view archive);
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry's content, read through `limit` bytes at most.
  Result<std::string> read(const Entry& e, uint64_t limit) const;

 private:
  std::string_view data_;
  std::vector<Entry> entries_;
};

inline constexpr const char* errFormat = "zip: not a valid zip file";
inline constexpr const char* errChecksum = "zip: checksum error";
inline constexpr const char* errAlgorithm = "zip: unsupported compression algorithm";

}  // namespace lumbra::setup::zip
