// ctest: windows too
// The streaming multipart/form-data reader: boundaries, parameters, part
// headers, limits, malformed forms, and the same results whatever the split
// points of the body reads.
#include "lib/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "tests/support/recorder.h"

namespace lumbra::http {
namespace {

// A body that hands out its text in chunks whose sizes a seeded generator
// picks (seed 0: everything in one read).
class ChunkBody : public Body {
 public:
  // With a nonzero seed maxChunk must be at least 1, because chunk sizes are drawn from 1 to
  // maxChunk.
  ChunkBody(std::string data, uint32_t seed, size_t maxChunk = 7) : data_(std::move(data)), rng_(seed), seed_(seed), max_(maxChunk) {}
  Result<size_t> read(std::span<char> buf) override {
    reads++;
    // At the end of the data n is 0 and the draw below cannot raise it, which is how the reader
    // learns that the body is over. Before that, a nonempty buffer gets at least one byte, so a
    // short chunk is never taken for the end.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (seed_ != 0) n = std::min(n, std::uniform_int_distribution<size_t>(1, max_)(rng_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Ignored here; the test of a body limit uses test::StringBody instead.
  void limit(uint64_t) override {}
  bool finished() const override { return pos_ == data_.size(); }
  // Bytes handed out so far, which shows how much of a body was read before a refusal.
  size_t consumed() const { return pos_; }
  size_t reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  uint32_t seed_;
  size_t max_;
};

// A body cut in two at a fixed point.
class SplitBody : public Body {
 public:
  // The cuts must be in ascending order, since read() stops at the first one beyond its position.
  SplitBody(std::string data, std::vector<size_t> cuts) : data_(std::move(data)), cuts_(std::move(cuts)) {}
  Result<size_t> read(std::span<char> buf) override {
    // Each read ends at the next cut or at the end of the data. Ten bytes with cuts at 3 and 7 and
    // a large buffer come out as 3, 4, 3 and then 0. A cut at 0 or at the very end has no effect.
    size_t stop = data_.size();
    for (size_t c : cuts_) {
      if (c > pos_) {
        stop = std::min(stop, c);
        break;
      }
    }
    size_t n = std::min(buf.size(), stop - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void limit(uint64_t) override {}
  bool finished() const override { return pos_ == data_.size(); }

 private:
  std::string data_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
};

// One part as a caller sees it, copied out of the reader so that whole forms can be compared with
// ==. An empty filename and no filename at all look the same in the string, hence hasFilename.
struct PartOut {
  std::string disposition, name, filename;
  bool hasFilename = false;
  std::string contentType;
  std::string body;
  size_t headerCount = 0;
  bool operator==(const PartOut&) const = default;
};

// Parts completed before an error stay in the list, so two readings of a broken form must agree on
// them as well as on the error.
struct FormOut {
  std::vector<PartOut> parts;
  std::string error;  // empty when the form was read to its end
  // Set by comparing the error with is(), not by its text; it stays false for a form read to its
  // end.
  bool malformedIdentity = false;
  bool operator==(const FormOut&) const = default;
};

// Lets gtest print a mismatch. Bodies appear by size only, as they may be binary.
std::ostream& operator<<(std::ostream& os, const FormOut& f) {
  os << "error=\"" << f.error << "\" parts=" << f.parts.size();
  for (const auto& p : f.parts) os << " [" << p.name << "|" << p.filename << "|" << p.body.size() << "]";
  return os;
}

// Reads every part; readSeed != 0 makes the caller's own read sizes random
// too, and skipOdd leaves every second part unread (next() skips it).
FormOut readForm(Body& body, const std::string& boundary, MultipartLimits limits = {}, uint32_t readSeed = 0,
                 bool skipOdd = false) {
  FormOut out;
  MultipartReader mr(body, boundary, limits);
  std::mt19937 rng(readSeed);
  for (;;) {
    // Three outcomes: an error, false after the closing delimiter, or true with part() describing
    // the part just opened.
    auto more = mr.next();
    if (!more) {
      out.error = more.error().message();
      out.malformedIdentity = is(more.error(), errMalformedMultipart);
      return out;
    }
    if (!*more) break;
    PartOut p;
    p.disposition = mr.part().disposition;
    p.name = mr.part().name;
    p.filename = mr.part().filename;
    p.hasFilename = mr.part().hasFilename;
    p.contentType = mr.part().contentType;
    // A folded field counts once, however many lines it was sent on.
    p.headerCount = mr.part().header.all().size();
    // The part is pushed only at the end of the loop, so parts.size() is its index here and
    // indexes 1, 3, 5 are the ones skipped.
    if (!(skipOdd && out.parts.size() % 2 == 1)) {
      char buf[4096];
      for (;;) {
        // Reads of 1 to 13 bytes are shorter than the 19 bytes of a delimiter with its CRLF and
        // dashes, so the reader cannot count on the caller's buffer to hold one. The size is never
        // 0, because a result of 0 means the end of the part.
        size_t want = readSeed ? std::uniform_int_distribution<size_t>(1, 13)(rng) : sizeof buf;
        auto n = mr.read(std::span<char>(buf, want));
        // The part being read is dropped on an error; only complete ones are reported.
        if (!n) {
          out.error = n.error().message();
          out.malformedIdentity = is(n.error(), errMalformedMultipart);
          return out;
        }
        if (*n == 0) break;
        p.body.append(buf, *n);
      }
      // A part read to its end stays at its end.
      auto again = mr.read(std::span<char>(buf, sizeof buf));
      EXPECT_TRUE(again && *again == 0);
    } else {
      p.body = "<skipped>";
    }
    out.parts.push_back(std::move(p));
  }
  // After the end, the end again.
  auto after = mr.next();
  EXPECT_TRUE(after && !*after);
  return out;
}

// Seed 0 fills whatever the reader asks for. This is the reference that the split readings are
// compared with.
FormOut readWhole(const std::string& data, const std::string& boundary, MultipartLimits limits = {}) {
  ChunkBody b(data, 0);
  return readForm(b, boundary, limits);
}

const std::string B = "xYz-Boundary_01";

// The headers must bring a CRLF for each of their lines; the one added here is the empty line that
// ends the block. The CRLF after the body belongs to the next delimiter and not to the body, so a
// part has to be followed by another part or by closing().
std::string part(std::string headers, std::string body) { return "--" + B + "\r\n" + headers + "\r\n" + body + "\r\n"; }
std::string closing() { return "--" + B + "--\r\n"; }
std::string field(std::string name, std::string value) {
  return part("Content-Disposition: form-data; name=\"" + name + "\"\r\n", value);
}

struct FormCase {
  std::string label;
  std::string data;
  std::vector<PartOut> parts;  // expected when error is empty
  std::string error;           // expected error text
};

// The last number of an expected part is its count of header fields. Text before the first
// delimiter and after the closing one is ignored, even if it holds another delimiter. A filename*
// wins over filename when its charset is known; with x-unknown the plain one is used. The pieces
// filename*0, filename*1* and filename*2 join to "long name", and only the starred piece is
// percent-decoded.
std::vector<FormCase> goodForms() {
  // Each look-alike fails in its own way: the boundary cut short, a bare LF in front, or an X, a
  // blank and x, or a dash and x behind it. The explicit length 5 keeps the leading NUL. The final
  // CR stands right before the CRLF of the real delimiter, so the scan has to start afresh at the
  // second CR and leave the first in the body.
  const std::string bin = std::string("\0\r\n--", 5) + B.substr(0, 5) + "\r\r\n\n--" + B + "\r\n--" + B + "X" +
                          "\r\n--" + B + " x\r\n--" + B + "-x\r\n-\r\n--\r\n--" + B.substr(0, B.size() - 1) + "\r";
  return {
      {"two fields and a file",
       field("a", "1") + field("b", "two words") +
           part("Content-Disposition: form-data; name=\"file\"; filename=\"r.txt\"\r\nContent-Type: text/plain\r\n",
                "hello\r\nworld") +
           closing(),
       {{"form-data", "a", "", false, "", "1", 1},
        {"form-data", "b", "", false, "", "two words", 1},
        {"form-data", "file", "r.txt", true, "text/plain", "hello\r\nworld", 2}},
       ""},
      {"preamble and epilogue",
       "This is the preamble.\r\n--not-it\r\n" + field("x", "y") + "--" + B + "--\r\nepilogue --" + B + "\r\njunk",
       {{"form-data", "x", "", false, "", "y", 1}},
       ""},
      {"delimiter look-alikes inside a body",
       part("Content-Disposition: form-data; name=\"f\"; filename=\"b.bin\"\r\n", bin) + closing(),
       {{"form-data", "f", "b.bin", true, "", bin, 1}},
       ""},
      {"empty bodies and a headerless part",
       field("e", "") + "--" + B + "\r\n\r\n\r\n" + part("Content-Disposition: form-data; name=\"z\"\r\n", "") +
           closing(),
       {{"form-data", "e", "", false, "", "", 1}, {"", "", "", false, "", "", 0}, {"form-data", "z", "", false, "", "", 1}},
       ""},
      {"empty body without its own line",
       "--" + B + "\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n--" + B + "--",
       {{"form-data", "q", "", false, "", "", 1}},
       ""},
      {"transport padding and no final CRLF",
       "--" + B + " \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--" + B + "  \r\n" +
           "Content-Disposition: form-data; name=b\r\n\r\nw\r\n--" + B + "--",
       {{"form-data", "a", "", false, "", "v", 1}, {"form-data", "b", "", false, "", "w", 1}},
       ""},
      {"no parts at all", "--" + B + "--\r\n", {}, ""},
      {"quoted escapes, filename* and folded header",
       part("content-disposition: Form-Data; NAME=\"a\\\"b\"; filename=\"C:\\Users\\me\\x \\\\ y.txt\"; "
            "filename*=UTF-8''%E2%82%AC%20rates.txt\r\nX-Long: one\r\n  two\r\n",
            "eur") +
           closing(),
       {{"form-data", "a\"b", "\xE2\x82\xAC rates.txt", true, "", "eur", 2}},
       ""},
      {"windows path kept as sent",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"C:\\Users\\me\\x.txt\"\r\n", "p") + closing(),
       {{"form-data", "file", "C:\\Users\\me\\x.txt", true, "", "p", 1}},
       ""},
      {"continued and latin-1 names",
       part("Content-Disposition: form-data; name=\"c\"; filename*0=\"long\"; filename*1*=%20na; filename*2=me\r\n",
            "1") +
           part("Content-Disposition: form-data; name=\"d\"; filename*=iso-8859-1'en'caf%E9\r\n", "2") +
           part("Content-Disposition: form-data; name=\"e\"; filename=\"plain\"; filename*=x-unknown''zz\r\n", "3") +
           closing(),
       {{"form-data", "c", "long name", true, "", "1", 1},
        {"form-data", "d", "caf\xC3\xA9", true, "", "2", 1},
        {"form-data", "e", "plain", true, "", "3", 1}},
       ""},
      {"empty filename, trailing semicolon",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"\";\r\nContent-Type: application/octet-stream\r\n",
            "") +
           closing(),
       {{"form-data", "file", "", true, "application/octet-stream", "", 2}},
       ""},
  };
}

// The error depends on how far the reader got. Until a complete delimiter line has been seen,
// everything is preamble, so a boundary followed by x is passed over and the search ends with no
// boundary found. After one, running out of data is an unexpected end. The 300 blanks exceed the
// padding accepted on a delimiter line and fail at once, although a valid closing delimiter
// follows.
std::vector<FormCase> badForms() {
  // A valid header, so that the rows using it fail only for the reason in their label.
  const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
  return {
      {"empty body", "", {}, "multipart: no boundary found in the body"},
      {"no delimiter", "just some text\r\n--other--\r\n", {}, "multipart: no boundary found in the body"},
      {"truncated in a body", "--" + B + "\r\n" + cd + "\r\nabc", {}, "multipart: unexpected end of body"},
      {"truncated in headers", "--" + B + "\r\nContent-Disposition: form-da", {}, "multipart: unexpected end of body"},
      {"truncated after delimiter", field("a", "1") + "--" + B, {}, "multipart: unexpected end of body"},
      {"no closing delimiter", field("a", "1"), {}, "multipart: unexpected end of body"},
      {"header without colon", part("Content-Disposition form-data\r\n", "x") + closing(), {},
       "multipart: malformed part header"},
      {"header with a space in its name", part("Bad Name: v\r\n", "x") + closing(), {}, "multipart: malformed part header"},
      {"bare LF in a header", part("X-A: a\nb\r\n", "x") + closing(), {}, "multipart: malformed part header"},
      {"fold without a field", part(" folded\r\n", "x") + closing(), {}, "multipart: malformed part header"},
      {"unterminated quote", part("Content-Disposition: form-data; name=\"a\r\n", "x") + closing(), {},
       "multipart: malformed Content-Disposition: unterminated quoted string"},
      {"duplicate parameter", part("Content-Disposition: form-data; name=a; NAME=b\r\n", "x") + closing(), {},
       "multipart: malformed Content-Disposition: duplicate parameter name"},
      {"bad percent escape", part("Content-Disposition: form-data; name=a; filename*=UTF-8''%E2%8\r\n", "x") + closing(),
       {}, "multipart: malformed Content-Disposition: bad percent escape in parameter"},
      {"parameter without value", part("Content-Disposition: form-data; name=\r\n", "x") + closing(), {},
       "multipart: malformed Content-Disposition: parameter without value"},
      {"garbage after the boundary", "--" + B + "x\r\n" + cd + "\r\n1\r\n", {},
       "multipart: no boundary found in the body"},
      {"delimiter line with padding then text", "--" + B + " x\r\n" + cd + "\r\n1\r\n", {},
       "multipart: no boundary found in the body"},
      {"overlong padding", "--" + B + std::string(300, ' ') + "\r\n" + cd + "\r\n1\r\n" + closing(), {},
       "multipart: malformed delimiter line"},
  };
}

// Fields are compared one by one, because a failed comparison of whole forms would print only
// names and sizes.
TEST(Multipart, WellFormedForms) {
  for (const auto& c : goodForms()) {
    SCOPED_TRACE(c.label);
    FormOut got = readWhole(c.data, B);
    EXPECT_EQ(got.error, "");
    // Must stop the test on a mismatch, as the loop indexes got.parts by the expected count.
    ASSERT_EQ(got.parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.parts[i].disposition, c.parts[i].disposition);
      EXPECT_EQ(got.parts[i].name, c.parts[i].name);
      EXPECT_EQ(got.parts[i].filename, c.parts[i].filename);
      EXPECT_EQ(got.parts[i].hasFilename, c.parts[i].hasFilename);
      EXPECT_EQ(got.parts[i].contentType, c.parts[i].contentType);
      EXPECT_EQ(got.parts[i].body, c.parts[i].body);
      EXPECT_EQ(got.parts[i].headerCount, c.parts[i].headerCount);
    }
  }
}

// Both the exact text and the identity are checked: the text is for people, the identity is what a
// caller can test with is().
TEST(Multipart, MalformedForms) {
  for (const auto& c : badForms()) {
    SCOPED_TRACE(c.label);
    FormOut got = readWhole(c.data, B);
    EXPECT_EQ(got.error, c.error);
    EXPECT_TRUE(got.malformedIdentity);
  }
}

// The line break and the blanks around it shrink to a single blank and the trailing blank is
// removed. This has a test of its own because PartOut records only the number of fields, not their
// values.
TEST(Multipart, FoldedHeaderValue) {
  const std::string data = part("Content-Disposition: form-data; name=a\r\nX-Long: one\r\n\t two \r\n", "v") + closing();
  ChunkBody b(data, 0);
  MultipartReader mr(b, B);
  auto more = mr.next();
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(mr.part().header.get("x-long"), "one two");
}

// Every split of the body into two and three reads gives the result of one
// read; so do random chunk sizes on both sides, and parts left unread.
TEST(Multipart, SplitPointsEverywhere) {
  std::vector<FormCase> all = goodForms();
  for (auto& c : badForms()) all.push_back(c);
  for (const auto& c : all) {
    SCOPED_TRACE(c.label);
    // Broken forms are included, so the error and the parts before it must not depend on the split
    // either. That this reference itself is right is checked by the tests above.
    const FormOut want = readWhole(c.data, B);
    for (size_t i = 0; i <= c.data.size(); ++i) {
      SplitBody b(c.data, {i});
      ASSERT_EQ(readForm(b, B), want) << "split at " << i;
    }
    // The number of pairs grows with the square of the length, so only short forms get them and
    // the second cut moves in steps of 3. A form of 300 bytes still takes about 15,000 readings.
    if (c.data.size() < 400) {
      for (size_t i = 1; i < c.data.size(); ++i) {
        for (size_t j = i + 1; j < c.data.size(); j += 3) {
          SplitBody b(c.data, {i, j});
          ASSERT_EQ(readForm(b, B), want) << "split at " << i << "," << j;
        }
      }
    }
    // One seed drives both the body's chunks and the caller's read sizes. Every third seed limits
    // chunks to 2 bytes, which spreads each delimiter over many reads.
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      ChunkBody b(c.data, seed, seed % 3 == 0 ? 2 : 11);
      ASSERT_EQ(readForm(b, B, {}, seed), want) << "seed " << seed;
    }
    // Parts skipped by next() do not change the others.
    FormOut skipped;
    {
      ChunkBody b(c.data, 7);
      skipped = readForm(b, B, {}, 0, true);
    }
    EXPECT_EQ(skipped.error, want.error);
    ASSERT_EQ(skipped.parts.size(), want.parts.size());
    // Only even indexes were read; the odd ones hold a marker in place of their body.
    for (size_t i = 0; i < want.parts.size(); i += 2) EXPECT_EQ(skipped.parts[i], want.parts[i]);
  }
}

// A large file part goes through the fixed buffer intact.
TEST(Multipart, LargePartStreams) {
  std::string payload;
  std::mt19937 rng(42);
  payload.reserve(3 << 20);
  while (payload.size() < (3u << 20)) {
    // Many CR LF and dash runs so the delimiter scan has work everywhere.
    static const char alphabet[] = "\r\n-xY";
    // The modulus 5 leaves out the array's closing NUL. These characters begin the delimiter, so
    // CRLF, two dashes and xY come together by chance about 200 times in 3 MiB, and each time the
    // scan must give up at the next character, since z never occurs.
    payload += alphabet[rng() % 5];
  }
  const std::string data =
      part("Content-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n", payload) + field("after", "ok") + closing();
  // Seed 0 fills each request of the reader; seed 3 hands out chunks of random size up to 70,000
  // bytes.
  for (uint32_t seed : {0u, 3u}) {
    ChunkBody b(data, seed, 70000);
    MultipartReader mr(b, B);
    auto more = mr.next();
    ASSERT_TRUE(more && *more);
    crypto::StreamHash h(crypto::StreamHash::Alg::SHA256);
    size_t total = 0;
    std::vector<char> buf(100000);
    for (;;) {
      // A read may give fewer bytes than asked for, and only 0 marks the end of the part, so the
      // hash and the total are built up piece by piece.
      auto n = mr.read(std::span<char>(buf.data(), buf.size()));
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      h.update(buf.data(), *n);
      total += *n;
    }
    EXPECT_EQ(total, payload.size());
    EXPECT_EQ(h.finish(), crypto::bytesView(crypto::sha256(payload)));
    // Finding the small field behind the file shows that the reader stopped exactly at the
    // delimiter.
    more = mr.next();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(mr.part().name, "after");
    more = mr.next();
    ASSERT_TRUE(more && !*more);
  }
}

// Each limit is tried at the exact amount, which passes, and at one less, which fails.
TEST(Multipart, Limits) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += field("f" + std::to_string(i), "v");
  many += closing();
  EXPECT_EQ(readWhole(many, B, {.maxParts = 5}).error, "");
  EXPECT_EQ(readWhole(many, B, {.maxParts = 4}).error, "multipart: too many parts");

  std::string headers = "Content-Disposition: form-data; name=a\r\n";
  for (int i = 0; i < 3; ++i) headers += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string four = part(headers, "x") + closing();
  EXPECT_EQ(readWhole(four, B, {.maxHeaders = 4}).error, "");
  EXPECT_EQ(readWhole(four, B, {.maxHeaders = 3}).error, "multipart: too many part header fields");

  // The header block counts its line ends and the empty line.
  const std::string line = "X-Big: " + std::string(100, 'v') + "\r\n";  // 109 bytes
  const std::string big = part(line, "x") + closing();
  // The 109 bytes of the line and the 2 of the empty line make 111.
  EXPECT_EQ(readWhole(big, B, {.maxHeaderBytes = 111}).error, "");
  EXPECT_EQ(readWhole(big, B, {.maxHeaderBytes = 110}).error, "multipart: part header too large");
  // An endless header line is refused once it passes the limit, without
  // reading the rest of the body.
  const std::string endless = "--" + B + "\r\nX: " + std::string(1 << 20, 'a');
  ChunkBody b(endless, 0);
  MultipartReader mr(b, B, {.maxHeaderBytes = 1000});
  auto more = mr.next();
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "multipart: part header too large");
  // The body is a little over 1 MiB. The bound lies well above the limit of 1000 to leave room for
  // reading ahead, yet far below the whole body.
  EXPECT_LT(b.consumed(), size_t{200000});
}

TEST(Multipart, BodyErrorsKeepTheirIdentity) {
  test::StringBody body(field("a", std::string(5000, 'x')) + closing());
  // The limit falls inside the 5000-byte value, so the headers still arrive and the error comes up
  // while the part's body is being read.
  body.limit(3000);
  MultipartReader mr(body, B);
  auto more = mr.next();
  ASSERT_TRUE(more && *more);
  char buf[1024];
  Result<size_t> n;
  // Leaves the loop on an error or at the end of the part; the assertion below accepts only the
  // error.
  do {
    n = mr.read(std::span<char>(buf, sizeof buf));
  } while (n && *n > 0);
  ASSERT_FALSE(n);
  // The body's own error comes through with its identity, so a caller can tell a form that is too
  // large from a malformed one.
  EXPECT_TRUE(is(n.error(), errBodyTooLarge));
  // Sticky: later calls give the same error.
  auto again = mr.next();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), errBodyTooLarge));
}

// An empty error means the boundary is accepted. The type and the parameter name ignore case,
// quotes and their escapes are resolved, and 70 characters pass where 71 fail. The type is
// compared whole, so form-datax is refused although it begins with the right text.
TEST(Multipart, Boundary) {
  struct Case {
    std::string ct, boundary, error;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data ; BOUNDARY=\"a b:c?\" ; charset=utf-8", "a b:c?", ""},
      {"multipart/form-data;boundary=\"quoted\\\"q\"", "quoted\"q", ""},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), ""},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "multipart: boundary must be 1 to 70 characters"},
      {"multipart/form-data; boundary=\"\"", "", "multipart: boundary must be 1 to 70 characters"},
      {"multipart/form-data; boundary=\"ends \"", "", "multipart: boundary must not end with a blank"},
      {"multipart/form-data; boundary=\"caf\xC3\xA9\"", "", "multipart: invalid character in boundary"},
      {"multipart/form-data", "", "multipart: no boundary in Content-Type"},
      {"multipart/form-data; charset=utf-8", "", "multipart: no boundary in Content-Type"},
      {"multipart/mixed; boundary=abc", "", "Content-Type is not multipart/form-data"},
      {"application/x-www-form-urlencoded", "", "Content-Type is not multipart/form-data"},
      {"", "", "Content-Type is not multipart/form-data"},
      {"multipart/form-data; boundary=a; boundary=b", "", "multipart: malformed Content-Type: duplicate parameter boundary"},
      {"multipart/form-data; boundary", "", "multipart: malformed Content-Type: parameter without value"},
      {"multipart/form-datax; boundary=abc", "", "Content-Type is not multipart/form-data"},
      {" multipart/form-data ;boundary=abc", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ct);
    auto b = multipartBoundary(c.ct);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
      // Holds even when the type is not multipart at all, so one identity check covers each
      // refusal in the table.
      EXPECT_TRUE(is(b.error(), errMalformedMultipart));
    }
  }
}

// The boundary comes from the Content-Type header. The same request is refused as text/plain and
// works once the header is replaced.
TEST(Multipart, ReaderFromRequest) {
  Request r;
  test::StringBody body(field("k", "v") + closing());
  r.setBody(&body);
  r.header.set("Content-Type", "text/plain");
  EXPECT_FALSE(newMultipartReader(r));
  r.header.set("Content-Type", "multipart/form-data; boundary=\"" + B + "\"");
  auto mr = newMultipartReader(r);
  ASSERT_TRUE(mr);
  auto more = (*mr)->next();
  ASSERT_TRUE(more && *more);
  EXPECT_EQ((*mr)->part().name, "k");
  // The part that next() has just opened is already counted.
  EXPECT_EQ((*mr)->parts(), 1u);
}

// Mutated forms (flipped bytes, cuts, insertions) end in success or in a
// malformed-form error, never in anything else; the same at random splits.
TEST(Multipart, MutatedFormsNeverMisbehave) {
  std::vector<std::string> seeds;
  for (const auto& c : goodForms()) seeds.push_back(c.data);
  std::mt19937 rng(20240601);
  // Pieces with a meaning in a form, such as delimiters, quotes and the marks of a continued
  // parameter, which random bytes would seldom produce.
  const std::string inserts[] = {"\r\n", "--", "--" + B, "\r\n--" + B, "\r\n--" + B + "--", "\"", "\\", ";", "*0*=",
                                 "%", "'", " ", "\r", "\n", std::string(1, '\0')};
  size_t ok = 0, bad = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string data = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An earlier edit may have cut the text to nothing, and the modulus by its size below would
    // then divide by zero.
    for (int e = 0; e < edits && !data.empty(); ++e) {
      const size_t at = rng() % data.size();
      switch (rng() % 4) {
        case 0:
          data[at] = static_cast<char>(data[at] ^ (1u << (rng() % 8)));
          break;
        case 1:
          data.resize(at);
          break;
        case 2:
          data.insert(at, inserts[rng() % std::size(inserts)]);
          break;
        default:
          data.insert(at, std::string(1 + rng() % 3, static_cast<char>(rng() % 256)));
          break;
      }
    }
    // The limits are low enough for mutated forms to run into them; such errors are held to the
    // same identity check as broken syntax.
    const FormOut whole = readWhole(data, B, {.maxParts = 8, .maxHeaderBytes = 256, .maxHeaders = 6});
    if (whole.error.empty()) {
      ok++;
      size_t bytes = 0;
      for (const auto& p : whole.parts) bytes += p.body.size();
      // Bodies are stretches of the input that do not overlap, so a larger sum would mean bytes
      // invented or given out twice.
      EXPECT_LE(bytes, data.size());
    } else {
      bad++;
      EXPECT_TRUE(whole.malformedIdentity) << whole.error;
    }
    // Adding 1 keeps the seed off 0, which would turn the random chunks off; chunks are at most 1
    // to 9 bytes, depending on the round.
    ChunkBody b(data, static_cast<uint32_t>(round + 1), 1 + round % 9);
    ASSERT_EQ(readForm(b, B, {.maxParts = 8, .maxHeaderBytes = 256, .maxHeaders = 6}, static_cast<uint32_t>(round)),
              whole)
        << "round " << round;
  }
  // The mutations reach both outcomes.
  EXPECT_GT(ok, 100u);
  EXPECT_GT(bad, 100u);
}

// Numbered pieces are joined by number, not by position: f*1=b, f*0=a, f*2*=%43 gives abC. A gap
// ends the value, so with pieces 0 and 2 only the first counts. A number with a leading zero, as
// in f*01, is no piece but part of an ordinary name. A backslash is removed only before a quote or
// another backslash, so \n stays two characters, which also keeps Windows paths whole.
TEST(HeaderParams, Parsing) {
  struct Case {
    std::string in;
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    // Rows that leave this out must parse; for the others type and params are not looked at.
    bool ok = true;
  } cases[] = {
      {"form-data; name=\"a\"", "form-data", {{"name", "a"}}},
      {"  attachment ;filename = \"x y\" ;", "attachment", {{"filename", "x y"}}},
      {"a; b=\"\\\\\\\"\"", "a", {{"b", "\\\""}}},
      {"a; b=\"\\n\\t\"", "a", {{"b", "\\n\\t"}}},
      {"a; f*=UTF-8'de'%41%42", "a", {{"f", "AB"}}},
      {"a; f*=\"UTF-8''%41\"", "a", {{"f", "A"}}},
      {"a; f*1=b; f*0=a; f*2*=%43", "a", {{"f", "abC"}}},
      {"a; f*0*=utf-8''%41; f*2=skipped", "a", {{"f", "A"}}},
      {"a; f*01=x; f=plain", "a", {{"f*01", "x"}, {"f", "plain"}}},
      {"a; f*=us-ascii''ok; f=plain", "a", {{"f", "ok"}}},
      {"a; f*=koi8-r''zz; f=plain", "a", {{"f", "plain"}}},
      {"a; f*=noquotes", "", {}, false},
      {"a; f=\"x", "", {}, false},
      {"a; f=x y", "", {}, false},
      {"a b", "", {}, false},
      {"", "", {}, false},
      {"; x=1", "", {}, false},
      {"a; =1", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = parseHeaderParams(c.in);
    if (!c.ok) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->params, c.params);
  }
}

}  // namespace
}  // namespace lumbra::http
