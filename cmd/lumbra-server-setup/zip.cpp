/*
 * Reads a ZIP archive from memory in two stages. Reader::open searches backwards for the end
 * record, then walks the central directory it points to and collects the entries. Reader::read
 * takes one of them, finds its data through the local header, and returns the content once size
 * and checksum agree. The reader keeps only a view of the archive, so those bytes must outlive it.
 */
#include "cmd/lumbra-server-setup/zip.h"

#include <zlib.h>

#include <algorithm>

namespace lumbra::setup::zip {

namespace {

constexpr uint32_t sigEnd = 0x06054b50;
constexpr uint32_t sigCentral = 0x02014b50;
constexpr uint32_t sigLocal = 0x04034b50;
// Lengths of the fixed parts; names, extra fields and comments follow them and are added
// separately.
constexpr size_t endLen = 22, centralLen = 46, localLen = 30;

// Little-endian, without a bounds check: callers make sure the bytes exist. The unsigned casts
// keep bytes from 0x80 up from being sign-extended.
uint16_t u16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}
uint32_t u32(std::string_view d, size_t at) { return u16(d, at) | (static_cast<uint32_t>(u16(d, at + 2)) << 16); }

}  // namespace

Result<Reader> Reader::open(std::string_view archive) {
  if (archive.size() < endLen) return fail(errFormat);
  // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
  size_t lowest = archive.size() > endLen + 65535 ? archive.size() - endLen - 65535 : 0;
  size_t at = archive.size() - endLen;
  bool found = false;
  for (;; at--) {
    // The comment length must fit the archive too, which passes over a chance signature whose
    // supposed comment would run past the end.
    if (u32(archive, at) == sigEnd && at + endLen + u16(archive, at + 20) <= archive.size()) {
      found = true;
      break;
    }
    // Tested before the decrement, because at is unsigned and would wrap below 0.
    if (at == lowest) break;
  }
  if (!found) return fail(errFormat);
  uint16_t disk = u16(archive, at + 4), cdDisk = u16(archive, at + 6);
  uint16_t onDisk = u16(archive, at + 8), total = u16(archive, at + 10);
  uint32_t cdSize = u32(archive, at + 12), cdOffset = u32(archive, at + 16);
  if (total == 0xFFFF || cdSize == 0xFFFFFFFFu || cdOffset == 0xFFFFFFFFu)
    return fail("zip: ZIP64 archives are not supported");
  if (disk != 0 || cdDisk != 0 || onDisk != total) return fail("zip: multi-disk archives are not supported");
  // Added in 64 bits so the sum cannot wrap; the directory has to end before the end record
  // starts.
  if (static_cast<uint64_t>(cdOffset) + cdSize > at) return fail(errFormat);

  Reader r;
  r.data_ = archive;
  size_t p = cdOffset, end = static_cast<size_t>(cdOffset) + cdSize;
  for (uint32_t i = 0; i < total; i++) {
    if (p + centralLen > end || u32(archive, p) != sigCentral) return fail(errFormat);
    Entry e;
    e.flags = u16(archive, p + 8);
    e.method = u16(archive, p + 10);
    e.crc32 = u32(archive, p + 16);
    e.compressedSize = u32(archive, p + 20);
    e.uncompressedSize = u32(archive, p + 24);
    size_t nameLen = u16(archive, p + 28), extraLen = u16(archive, p + 30), commentLen = u16(archive, p + 32);
    e.localHeaderOffset = u32(archive, p + 42);
    if (e.compressedSize == 0xFFFFFFFFu || e.uncompressedSize == 0xFFFFFFFFu || e.localHeaderOffset == 0xFFFFFFFFu)
      return fail("zip: ZIP64 archives are not supported");
    // The three variable lengths lead to the next header; checking them against end also keeps the
    // name inside the directory.
    size_t next = p + centralLen + nameLen + extraLen + commentLen;
    if (next > end) return fail(errFormat);
    e.name.assign(archive.substr(p + centralLen, nameLen));
    r.entries_.push_back(std::move(e));
    p = next;
  }
  return r;
}

Result<std::string> Reader::read(const Entry& e, uint64_t limit) const {
  if (e.flags & 0x1) return fail("zip: encrypted entries are not supported");
  if (e.method != 0 && e.method != 8) return fail(errAlgorithm);
  uint64_t lh = e.localHeaderOffset;
  if (lh + localLen > data_.size() || u32(data_, lh) != sigLocal) return fail(errFormat);
  // The local header's own name and extra lengths count here, as they may differ from the central
  // ones. Sizes and CRC come from the central directory.
  uint64_t start = lh + localLen + u16(data_, lh + 26) + u16(data_, lh + 28);
  // start is checked first, so the subtraction cannot go below zero.
  if (start > data_.size() || e.compressedSize > data_.size() - start) return fail(errFormat);
  std::string_view in = data_.substr(start, e.compressedSize);

  // At most one byte more than declared is produced, so that a longer
  // content is seen without inflating all of it.
  uint64_t cap = std::min(limit, e.uncompressedSize + 1);
  std::string out;
  if (e.method == 0) {
    out.assign(in.substr(0, std::min<uint64_t>(in.size(), cap)));
  } else {
    out.resize(cap);
    z_stream zs{};
    // Negative window bits select raw deflate, since ZIP entries carry no zlib header.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("zip: inflate could not start");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t inLeft = in.size(), produced = 0;
    int rc = Z_OK;
    while (true) {
      // zlib counts in uInt, so larger buffers are handed over in steps of at most 1 GiB.
      uInt inStep = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
      uInt outStep = static_cast<uInt>(std::min<size_t>(cap - produced, 1u << 30));
      zs.avail_in = inStep;
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = outStep;
      rc = inflate(&zs, Z_NO_FLUSH);
      inLeft -= inStep - zs.avail_in;
      produced += outStep - zs.avail_out;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only means that no progress was possible; the two checks below decide whether
      // to stop.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        inflateEnd(&zs);
        return fail("zip: damaged deflate data");
      }
      if (produced == cap) break;  // limit reached
      // Output room left with no input remaining means the stream was cut short.
      if (inLeft == 0 && zs.avail_out > 0) {
        inflateEnd(&zs);
        return fail("zip: unexpected end of deflate data");
      }
    }
    inflateEnd(&zs);
    out.resize(produced);
  }
  // Catches shorter and longer content as well as a read stopped by the limit, before the checksum
  // is computed.
  if (out.size() != e.uncompressedSize) return fail(errFormat);
  uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(out.data()), out.size());
  if (static_cast<uint32_t>(crc) != e.crc32) return fail(errChecksum);
  return out;
}

}  // namespace lumbra::setup::zip
