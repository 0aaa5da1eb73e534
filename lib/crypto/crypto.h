// Hashing, keyed digests, key derivation, encodings and the cryptographic
// random source, on OpenSSL 3. All functions are thread-safe and keep no
// state between calls. A failing random source ends the process: nothing
// the server issues may be drawn from a weak source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace lumbra::crypto {

using Digest256 = std::array<unsigned char, 32>;

Digest256 sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::array<unsigned char, 20> sha1(std::string_view data);
Digest256 hmacSha256(std::string_view key, std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// PBKDF2 with HMAC-SHA256.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length);

// Incremental SHA-256 / SHA-1 over a stream (EVP, hardware accelerated).
class StreamHash {
 public:
  enum class Alg { SHA256, SHA1 };
  explicit StreamHash(Alg alg = Alg::SHA256);
  ~StreamHash();
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string finish();  // raw digest bytes; the object is spent afterwards
  size_t size() const;   // digest size in bytes

 private:
  void* ctx_;
  Alg alg_;
};

// Fills buf from the operating system's random source; aborts on failure.
void randomBytes(void* buf, size_t n);
std::string randomBytes(size_t n);
// Like randomBytes but reports failure instead of aborting.
Result<void> tryRandomBytes(void* buf, size_t n);

std::string hexLower(std::string_view bytes);
template <size_t N>
std::string hexLower(const std::array<unsigned char, N>& a) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
template <size_t N>
std::string_view bytesView(const std::array<unsigned char, N>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), N);
}

std::string base64Std(std::string_view bytes);        // with padding
std::string base64URLRaw(std::string_view bytes);     // "-_" alphabet, no padding
// Strict standard base64 with padding; fails on anything else.
Result<std::string> decodeBase64Std(std::string_view text);
Result<std::string> decodeBase64URLRaw(std::string_view text);

// Compares secrets without leaking where they differ. Different lengths
// compare unequal (the length itself is not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

// Frees what the crypto library keeps for the calling thread (its random
// generator's state). A thread that others wait for calls it before it says
// it has ended: left to the thread's exit, that clean-up can run after the
// process's own exit has torn the library down, and crash there.
void releaseThreadState();

}  // namespace lumbra::crypto
