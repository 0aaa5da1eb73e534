// ctest: windows too
// The resumable SHA-256: its saved form byte for byte, resumption across
// arbitrary splits and saved states, and the refusal of foreign states.
#include "lib/crypto/sha256_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"

namespace lumbra::crypto {
namespace {

std::string hex(const Digest256& d) { return hexLower(d); }

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

std::string randomData(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ResumableSha256, FreshStateLayout) {
  const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string want = std::string("sha\x03", 4);
  for (uint32_t w : initial) want += be32(w);
  want += std::string(64, '\0');
  want += be64(0);
  ASSERT_EQ(want.size(), sha256StateSize);

  ResumableSha256 h;
  EXPECT_EQ(h.exportState(), want);
  EXPECT_EQ(h.length(), 0u);
  EXPECT_EQ(hex(h.sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ResumableSha256, ExportedBufferAndCount) {
  // 70 bytes: one full block is folded into the chaining words, six bytes
  // stay buffered, followed by zeros.
  std::string data;
  for (int i = 0; i < 70; i++) data += static_cast<char>('A' + i % 26);
  ResumableSha256 h;
  h.update(data);
  std::string st = h.exportState();
  ASSERT_EQ(st.size(), sha256StateSize);
  EXPECT_EQ(st.substr(0, 4), std::string("sha\x03", 4));
  EXPECT_EQ(st.substr(36, 6), data.substr(64));
  EXPECT_EQ(st.substr(42, 58), std::string(58, '\0'));
  EXPECT_EQ(st.substr(100), be64(70));

  // The chaining words after exactly one block equal those of a state that
  // saw only the first block.
  ResumableSha256 first;
  first.update(data.substr(0, 64));
  std::string fst = first.exportState();
  EXPECT_EQ(st.substr(4, 32), fst.substr(4, 32));
  EXPECT_EQ(fst.substr(36, 64), std::string(64, '\0'));
  EXPECT_EQ(fst.substr(100), be64(64));

  // Stale bytes from an earlier, longer buffer never leak into the saved form.
  const std::string longer = data + data;  // 140 bytes
  ResumableSha256 again;
  again.update(longer.substr(0, 100));  // 36 bytes buffered
  again.update(longer.substr(100, 28));  // completes the second block: nothing buffered
  std::string ast = again.exportState();
  EXPECT_EQ(ast.substr(36, 64), std::string(64, '\0'));
  EXPECT_EQ(ast.substr(100), be64(128));
}

TEST(ResumableSha256, KnownDigest) {
  ResumableSha256 h;
  h.update("abc");
  EXPECT_EQ(hex(h.sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // sum() leaves the state usable.
  h.update("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnop"
           "q");
  EXPECT_EQ(hex(h.sum()), hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")));
  EXPECT_EQ(hex(h.sum()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(ResumableSha256, ResumedAcrossSplitsEqualsOneShot) {
  std::mt19937_64 rng(20261023);
  for (size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                      size_t{127}, size_t{128}, size_t{1000}, size_t{4096 + 17}, size_t{300000}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = randomData(rng, size);
    const std::string want = hex(sha256(data));
    for (int round = 0; round < 20; round++) {
      // Random cut points; about half the rounds put extra cuts right
      // around block boundaries.
      std::vector<size_t> cuts;
      const size_t nCuts = size == 0 ? 0 : rng() % 12;
      for (size_t i = 0; i < nCuts; i++) cuts.push_back(rng() % (size + 1));
      if (round % 2 == 1 && size > 0) {
        for (size_t b = 64; b < size && cuts.size() < 40; b += 64 * (1 + rng() % 50)) {
          cuts.push_back(b - 1);
          cuts.push_back(b);
          cuts.push_back(std::min(size, b + 1));
        }
      }
      cuts.push_back(0);
      cuts.push_back(size);
      std::sort(cuts.begin(), cuts.end());

      // Each piece is fed into a state taken up from the previous piece's
      // saved form, as a later request would do.
      std::string saved = ResumableSha256().exportState();
      for (size_t i = 0; i + 1 < cuts.size(); i++) {
        auto h = ResumableSha256::importState(saved);
        ASSERT_TRUE(h) << h.error().message();
        ASSERT_EQ(h->length(), cuts[i]);
        h->update(data.data() + cuts[i], cuts[i + 1] - cuts[i]);
        saved = h->exportState();
        ASSERT_EQ(saved.size(), sha256StateSize);
      }
      auto last = ResumableSha256::importState(saved);
      ASSERT_TRUE(last);
      EXPECT_EQ(last->length(), size);
      EXPECT_EQ(hex(last->sum()), want) << "round " << round;
    }
  }
}

TEST(ResumableSha256, ExportImportIsStable) {
  std::mt19937_64 rng(7);
  const std::string data = randomData(rng, 777);
  ResumableSha256 h;
  h.update(data);
  std::string st = h.exportState();
  auto back = ResumableSha256::importState(st);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exportState(), st);
  EXPECT_EQ(hex(back->sum()), hex(h.sum()));
}

TEST(ResumableSha256, ImportIgnoresBytesPastTheBufferedCount) {
  // Only count % 64 buffer bytes belong to the state; whatever a writer left
  // behind them does not change the digest.
  ResumableSha256 h;
  h.update("hello");
  std::string st = h.exportState();
  std::string dirty = st;
  for (size_t i = 36 + 5; i < 100; i++) dirty[i] = '\x5a';
  auto a = ResumableSha256::importState(st);
  auto b = ResumableSha256::importState(dirty);
  ASSERT_TRUE(a && b);
  a->update(" world");
  b->update(" world");
  EXPECT_EQ(hex(a->sum()), hex(sha256("hello world")));
  EXPECT_EQ(hex(b->sum()), hex(sha256("hello world")));
  EXPECT_EQ(b->exportState(), a->exportState());
}

TEST(ResumableSha256, ImportKeepsCountsBeyondFourGibibits) {
  // Counts of 512 MiB and more no longer fit 32 bits once counted in bits;
  // a saved state of a large object must come back with its full count.
  for (uint64_t count : {uint64_t{1} << 29, (uint64_t{1} << 32) + 7, (uint64_t{5} << 40) + 63}) {
    SCOPED_TRACE(count);
    std::string st = ResumableSha256().exportState();
    st.replace(100, 8, be64(count));
    for (size_t i = 0; i < count % 64; i++) st[36 + i] = static_cast<char>('a' + i % 26);
    auto h = ResumableSha256::importState(st);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length(), count);
    EXPECT_EQ(h->exportState(), st);
    h->update("x");
    EXPECT_EQ(h->length(), count + 1);
    EXPECT_EQ(h->exportState().substr(100), be64(count + 1));
  }
}

TEST(ResumableSha256, RefusesForeignStates) {
  const std::string good = [] {
    ResumableSha256 h;
    h.update("some bytes");
    return h.exportState();
  }();
  ASSERT_TRUE(ResumableSha256::importState(good));

  auto with = [&](size_t i, char c) {
    std::string s = good;
    s[i] = c;
    return s;
  };
  struct Case {
    const char* name;
    std::string state;
  } cases[] = {
      {"empty", ""},
      {"identifier only", good.substr(0, 4)},
      {"107 bytes", good.substr(0, 107)},
      {"109 bytes", good + '\0'},
      {"twice as long", good + good},
      {"SHA-224 identifier", with(3, '\x02')},
      {"identifier byte 0", with(3, '\0')},
      {"capital letters", with(0, 'S')},
      {"other magic", with(1, 'm')},
  };
  for (const Case& c : cases) {
    auto r = ResumableSha256::importState(c.state);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(ResumableSha256, LargeStreamInSteps) {
  // A few MiB in uneven steps with a save after each, against EVP's
  // one-shot digest of the same bytes.
  std::mt19937_64 rng(99);
  const std::string data = randomData(rng, 5 * 1024 * 1024 + 3);
  StreamHash ref;
  ref.update(data);
  const std::string want = hexLower(ref.finish());
  std::string saved = ResumableSha256().exportState();
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min(data.size() - off, size_t{1 << 20} + rng() % 1000);
    auto h = ResumableSha256::importState(saved);
    ASSERT_TRUE(h);
    h->update(data.data() + off, n);
    saved = h->exportState();
    off += n;
  }
  auto h = ResumableSha256::importState(saved);
  ASSERT_TRUE(h);
  EXPECT_EQ(hex(h->sum()), want);
}

}  // namespace
}  // namespace lumbra::crypto
