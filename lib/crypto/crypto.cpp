/*
 * Wraps OpenSSL's hashing, HMAC, key derivation and random bytes, and adds its own hex and base64
 * coding. Digests come back as raw bytes, and the functions ending in Hex pass them through
 * hexLower. Both base64 variants share one encoder and one decoder, differing only in alphabet and
 * padding. Bad base64 and a failed tryRandomBytes are returned as errors, whereas pbkdf2Sha256 and
 * randomBytes end the process on failure, so their callers have no error to handle.
 */
#include "lib/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace lumbra::crypto {

Digest256 sha256(std::string_view data) {
  Digest256 out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

std::array<unsigned char, 20> sha1(std::string_view data) {
  std::array<unsigned char, 20> out;
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Digest256 hmacSha256(std::string_view key, std::string_view data) {
  Digest256 out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  return hexLower(hmacSha256(key, data));
}

// Returns exactly length raw bytes, not hex. On failure the process aborts, so a buffer that was
// not derived never reaches the caller.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    std::fprintf(stderr, "fatal: PBKDF2 failed\n");
    std::abort();
  }
  return out;
}

// The object owns its OpenSSL context from here until the destructor frees it. Any algorithm other
// than SHA256 selects SHA-1, the same split that size() makes.
StreamHash::StreamHash(Alg alg) : ctx_(EVP_MD_CTX_new()), alg_(alg) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), alg == Alg::SHA256 ? EVP_sha256() : EVP_sha1(), nullptr);
}
StreamHash::~StreamHash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void StreamHash::update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
// Returns the raw digest, 32 or 20 bytes long. It closes the hash, so call it once, after the last
// update.
std::string StreamHash::finish() {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), buf, &n);
  return std::string(reinterpret_cast<char*>(buf), n);
}
size_t StreamHash::size() const { return alg_ == Alg::SHA256 ? 32 : 20; }

Result<void> tryRandomBytes(void* buf, size_t n) {
  // An empty request succeeds without touching buf.
  if (n == 0) return ok();
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    return fail("crypto/rand: random source failed");
  }
  return ok();
}

// For callers that cannot go on without randomness: it either fills the whole buffer or aborts.
void randomBytes(void* buf, size_t n) {
  if (!tryRandomBytes(buf, n)) {
    std::fprintf(stderr, "fatal: random source failed\n");
    std::abort();
  }
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  randomBytes(s.data(), n);
  return s;
}

std::string hexLower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes of 0x80 and above from becoming negative indexes. 0xAF gives 'a'
  // and then 'f'.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" becomes "TWFu".
// The alphabet must hold 64 characters.
static std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left fills two characters, the second ending in four zero bits: "M" gives "TQ==", or
  // "TQ" unpadded.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two bytes left need three characters, the last ending in two zero bits: "Ma" gives "TWE=".
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

static const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Std(std::string_view bytes) { return encode64(bytes, kStd, true); }
std::string base64URLRaw(std::string_view bytes) { return encode64(bytes, kURL, false); }

static Result<std::string> decode64(std::string_view text, const char* alphabet, bool padded) {
  int8_t rev[256];
  // Marks characters outside the alphabet with -1. The '=' sign is one of them, so it is refused
  // anywhere but in the stripped padding.
  for (auto& r : rev) r = -1;
  for (int k = 0; k < 64; k++) rev[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  size_t n = text.size();
  size_t padCount = 0;
  if (padded) {
    if (n % 4 != 0) return fail("illegal base64 data");
    // Strips at most two signs; a third stays in the text and fails the lookup below.
    while (padCount < 2 && n > 0 && text[n - 1] == '=') {
      n--;
      padCount++;
    }
  } else if (n % 4 == 1) {
    // A single leftover character carries six bits, too few for a byte.
    return fail("illegal base64 data");
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    // Old bits simply shift out of the top of acc; at most 12 unread bits are pending at a time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("illegal base64 data");
  if (padded) {
    // The padding must match what is left: "TQ==" leaves 2 characters and 2 signs, "TWE=" leaves 3
    // and 1.
    size_t rem = n % 4;
    if ((rem == 0 && padCount != 0) || (rem == 2 && padCount != 2) || (rem == 3 && padCount != 1) || rem == 1)
      return fail("illegal base64 data");
  }
  return out;
}

Result<std::string> decodeBase64Std(std::string_view text) { return decode64(text, kStd, true); }
Result<std::string> decodeBase64URLRaw(std::string_view text) { return decode64(text, kURL, false); }

// Compares contents in a time that does not depend on where they differ. Unequal lengths return at
// once.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Frees what OpenSSL keeps for the calling thread only, so it has to run on the thread that is
// finishing.
void releaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace lumbra::crypto
