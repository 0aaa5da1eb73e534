/*
 * Keeps an OpenSSL SHA256_CTX in the object's raw bytes and converts it to and from the portable
 * saved form. The constructor starts the context and update() advances it, while exportState() and
 * importState() move its words, pending bytes and count through the big-endian helpers. Both
 * derive the pending length from the count, so count and buffered bytes have to agree.
 */
#include "lib/crypto/sha256_state.h"

#include <openssl/sha.h>

#include <cstring>
#include <new>

namespace lumbra::crypto {

namespace {

constexpr char stateMagic[4] = {'s', 'h', 'a', '\x03'};
constexpr size_t blockSize = SHA256_CBLOCK;  // 64

static_assert(sizeof(SHA256_CTX) <= 112, "SHA256_CTX does not fit the opaque storage");
static_assert(alignof(SHA256_CTX) <= 8, "SHA256_CTX needs a stronger alignment");
static_assert(sizeof(SHA256_CTX::data) == blockSize, "unexpected SHA256_CTX block buffer");

// The context was created by placement new inside a char array; std::launder turns the array's
// address into a valid pointer to that object.
SHA256_CTX* ctxOf(unsigned char* raw) { return std::launder(reinterpret_cast<SHA256_CTX*>(raw)); }
const SHA256_CTX* ctxOf(const unsigned char* raw) {
  return std::launder(reinterpret_cast<const SHA256_CTX*>(raw));
}

// The context counts bits in two 32-bit halves; the saved form counts bytes.
uint64_t byteCount(const SHA256_CTX& c) {
  // Nh holds the high half: Nh = 1 with Nl = 0 is 2^32 bits, which is 536870912 bytes.
  uint64_t bits = (static_cast<uint64_t>(c.Nh) << 32) | c.Nl;
  return bits >> 3;
}

void putBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void putBE64(unsigned char* p, uint64_t v) {
  putBE32(p, static_cast<uint32_t>(v >> 32));
  putBE32(p + 4, static_cast<uint32_t>(v));
}

uint32_t getBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t getBE64(const unsigned char* p) {
  return (static_cast<uint64_t>(getBE32(p)) << 32) | getBE32(p + 4);
}

}  // namespace

ResumableSha256::ResumableSha256() {
  std::memset(ctx_, 0, sizeof ctx_);
  SHA256_CTX* c = new (ctx_) SHA256_CTX;
  SHA256_Init(c);
}

void ResumableSha256::update(const void* data, size_t n) {
  if (n == 0) return;
  SHA256_Update(ctxOf(ctx_), data, n);
}

Digest256 ResumableSha256::sum() const {
  // SHA256_Final pads and changes the context it is given, so it gets a copy.
  SHA256_CTX copy = *ctxOf(ctx_);
  Digest256 out;
  SHA256_Final(out.data(), &copy);
  return out;
}

uint64_t ResumableSha256::length() const { return byteCount(*ctxOf(ctx_)); }

std::string ResumableSha256::exportState() const {
  const SHA256_CTX& c = *ctxOf(ctx_);
  unsigned char out[sha256StateSize] = {};
  std::memcpy(out, stateMagic, sizeof stateMagic);
  for (int i = 0; i < 8; i++) putBE32(out + 4 + 4 * i, c.h[i]);
  // OpenSSL keeps the pending bytes in their input order in `data`; only
  // the first `num` are meaningful, the rest stays zero in the saved form.
  const uint64_t count = byteCount(c);
  // After 150 bytes, 150 % 64 = 22 bytes are still waiting for their block to fill.
  const size_t pending = static_cast<size_t>(count % blockSize);
  std::memcpy(out + 36, reinterpret_cast<const unsigned char*>(c.data), pending);
  putBE64(out + 100, count);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

Result<ResumableSha256> ResumableSha256::importState(std::string_view saved) {
  if (saved.size() < sizeof stateMagic || std::memcmp(saved.data(), stateMagic, sizeof stateMagic) != 0) {
    return fail("sha256: invalid hash state identifier");
  }
  if (saved.size() != sha256StateSize) return fail("sha256: invalid hash state size");
  const auto* in = reinterpret_cast<const unsigned char*>(saved.data());

  // The constructor's SHA256_Init also sets what is not restored below, such as the digest length
  // that SHA256_Final reads.
  ResumableSha256 s;
  SHA256_CTX& c = *ctxOf(s.ctx_);
  for (int i = 0; i < 8; i++) c.h[i] = getBE32(in + 4 + 4 * i);
  const uint64_t count = getBE64(in + 100);
  const uint64_t bits = count << 3;
  c.Nl = static_cast<SHA_LONG>(bits);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  const size_t pending = static_cast<size_t>(count % blockSize);
  std::memset(c.data, 0, sizeof c.data);
  std::memcpy(reinterpret_cast<unsigned char*>(c.data), in + 36, pending);
  // Tells SHA256_Update where in data to append; left at 0, the next bytes would overwrite the
  // restored ones.
  c.num = static_cast<unsigned int>(pending);
  return s;
}

}  // namespace lumbra::crypto
