// ctest: windows too
// Hashing beside the caller: the digests equal a one-pass hash whatever the
// split of the stream, the caller's buffer is never changed under the
// hasher, and a stream given up midway ends without waiting.
#include "lib/crypto/overlapped_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"

namespace lumbra::crypto {
namespace {

constexpr size_t kChunk = 256 << 10;

std::string data(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(OverlappedHash, DigestsMatchOnePassForEverySplit) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // sizes submitted in turn (0: an empty submit)
  };
  const size_t small = OverlappedHash::kThreadFrom - 1;
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"one small piece, hashed inline", {100}},
      {"small pieces only", {small, small, 1, small}},
      {"small, then full chunks", {small, kChunk, kChunk, 7}},
      {"full chunks from the start", {kChunk, kChunk, kChunk, kChunk, kChunk}},
      {"empty submits between", {kChunk, 0, 1000, 0, kChunk, 0}},
      {"many short pieces after the thread started", {kChunk, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t p : c.pieces) total += p;
    const std::string stream = data(total);
    StreamHash sha256(StreamHash::Alg::SHA256), sha1(StreamHash::Alg::SHA1);
    std::string written;
    {
      OverlappedHash h({&sha256, nullptr, &sha1}, kChunk);
      size_t at = 0;
      for (size_t p : c.pieces) {
        std::span<char> buf = h.next();
        ASSERT_EQ(buf.size(), kChunk);
        std::memcpy(buf.data(), stream.data() + at, p);
        h.submit(p);
        written.append(buf.data(), p);  // the caller still reads what it submitted
        at += p;
      }
      h.finish();
    }
    EXPECT_EQ(written, stream);
    StreamHash want256(StreamHash::Alg::SHA256), want1(StreamHash::Alg::SHA1);
    want256.update(stream);
    want1.update(stream);
    EXPECT_EQ(hexLower(sha256.finish()), hexLower(want256.finish()));
    EXPECT_EQ(hexLower(sha1.finish()), hexLower(want1.finish()));
  }
}

TEST(OverlappedHash, AStreamGivenUpMidwayEnds) {
  StreamHash sha256(StreamHash::Alg::SHA256);
  {
    OverlappedHash h({&sha256}, kChunk);
    for (int i = 0; i < 3; i++) {
      std::span<char> buf = h.next();
      std::memset(buf.data(), i, buf.size());
      h.submit(buf.size());
    }
    // No finish(): the destructor stops the hasher with work queued.
  }
  SUCCEED();
}

}  // namespace
}  // namespace lumbra::crypto
