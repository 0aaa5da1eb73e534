// A SHA-256 whose running state can be saved and taken up again later, in
// another request or another process, so that a digest of a very large
// object advances in steps instead of in one go.
//
// The saved form is exactly sha256StateSize (108) bytes:
//   0..3     "sha" and the byte 0x03 (the identifier of a SHA-256 state)
//   4..35    the eight chaining words, each 32-bit big-endian
//   36..99   the bytes hashed since the last complete 64-byte block,
//            followed by zero bytes up to 64
//   100..107 the number of bytes hashed so far, 64-bit big-endian
// A fresh state is the standard initial words, a zero buffer and count 0.
// The number of buffered bytes is not stored: it is the count modulo 64.
//
// The hashing itself is OpenSSL's block function (SHA extensions where the
// processor has them), so resuming costs nothing on the hot path. A value
// belongs to one thread at a time; it is a plain value (copyable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/crypto/crypto.h"

namespace lumbra::crypto {

inline constexpr size_t sha256StateSize = 108;

class ResumableSha256 {
 public:
  ResumableSha256();  // a fresh state

  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }

  // The digest of everything fed so far; the state itself is left as it
  // is, so more bytes may follow.
  Digest256 sum() const;
  // The number of bytes fed so far (including those of an imported state).
  uint64_t length() const;

  // The 108-byte saved form of the current state.
  std::string exportState() const;
  // Takes up a saved state. Refuses anything that is not exactly 108 bytes
  // or does not start with the SHA-256 identifier.
  static Result<ResumableSha256> importState(std::string_view saved);

 private:
  // OpenSSL's SHA256_CTX, kept opaque so that this header does not pull in
  // OpenSSL; its size and alignment are checked where it is used.
  alignas(8) unsigned char ctx_[112];
};

}  // namespace lumbra::crypto
