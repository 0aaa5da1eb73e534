// ctest: windows too
#include "lib/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra::http {
namespace {

using Outcome = RequestParser::Outcome;
using Framing = RequestParser::Framing;
using BodyOutcome = RequestParser::BodyOutcome;

// A 1 MiB header limit, far above any header in these tables. The one with a 70 KiB field is about
// 72,000 bytes in all, so its refusal has to come from the bound on a single field and not from
// this total.
constexpr size_t kLimit = 1 << 20;

// Feeds `bytes` in steps of `step` bytes, keeping what the parser left as
// the server does; the last step, and the bytes consumed in all.
struct Fed {
  RequestParser::HeaderStep last;
  // Sum of what the parser reported as consumed over all steps, so it is also the offset of the
  // first byte it has not taken.
  size_t used = 0;
};
// Simulates bytes arriving from a socket: `have` is how much has arrived and `f.used` how much is
// consumed, and each call sees just the span between them. Bytes a step left unconsumed are
// therefore offered again, together with the new ones. `step` must be above zero, or `have` would
// not grow. With empty `bytes` the loop does not run and `last` is never assigned.
Fed feed(RequestParser& p, std::string_view bytes, size_t step) {
  Fed f;
  size_t have = 0;
  while (have < bytes.size()) {
    // The last step is cut to what is left: 27 bytes in steps of 7 arrive as 7, 14, 21 and 27.
    have = std::min(bytes.size(), have + step);
    f.last = p.parseHeader(bytes.substr(f.used, have - f.used));
    f.used += f.last.used;
    // Stops at the first verdict, so bytes after a complete header stay unconsumed. With two
    // requests in one buffer, `used` ends at the 19 bytes of the first.
    if (f.last.outcome != Outcome::NeedMore) break;
  }
  return f;
}

TEST(RequestParser, HeaderSectionsWhateverTheSteps) {
  const std::string longField = "GET / HTTP/1.1\r\nX-Long: " + std::string(70 << 10, 'a') + "\r\n\r\n";
  struct Case {
    std::string name, bytes;
    size_t limit;
    Outcome outcome;
    int status;
    // Counts skipped blank lines too: two leading CRLFs (4 bytes) and an 18-byte request give 22.
    size_t used;  // of an Ok
  } cases[] = {
      {"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kLimit, Outcome::Ok, 0, 27},
      {"blank lines before it", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", kLimit, Outcome::Ok, 0, 22},
      {"the next request stays", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", kLimit, Outcome::Ok, 0, 19},
      {"cut short", "GET / HTTP/1.1\r\nHost: a\r\n", kLimit, Outcome::NeedMore, 0, 0},
      {"only blank lines", "\r\n\r\n", kLimit, Outcome::NeedMore, 0, 0},
      {"malformed field", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", kLimit, Outcome::Reject, 400, 0},
      {"malformed request line", "GET\r\n\r\n", kLimit, Outcome::Reject, 400, 0},
      {"a version past 1.1", "GET / HTTP/2.0\r\n\r\n", kLimit, Outcome::Reject, 400, 0},
      {"past the limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 1024, Outcome::Reject, 431,
       0},
      {"one field past 64 KiB", longField, kLimit, Outcome::Reject, 431, 0},
  };
  for (const auto& c : cases) {
    // The verdict must not depend on how the bytes were split: all at once, one at a time, and in
    // sevens, which cut lines at arbitrary places.
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + ", in steps of " + std::to_string(step));
      RequestParser p;
      p.start(c.limit);
      Fed f = feed(p, c.bytes, step);
      EXPECT_EQ(f.last.outcome, c.outcome);
      if (c.outcome == Outcome::Reject) {
        EXPECT_EQ(f.last.status, c.status);
      }
      // The zero that other rows hold for `used` is a filler and is not compared.
      if (c.outcome == Outcome::Ok) {
        EXPECT_EQ(f.used, c.used);
      }
    }
  }
}

// The parsed request line and header, the framing, or the refusal.
TEST(RequestParser, DescribesTheRequestOrRefusesIt) {
  struct Case {
    std::string name, bytes;
    int status = 0;  // 0: accepted
    // Compared on every refusal, so a refusal row that leaves it out demands an empty detail.
    std::string detail;
    // accepted:
    std::string method, host, rawPath, path, rawQuery, proto;
    // The defaults from here on describe a bodiless request on a kept connection, so a row spells
    // out these fields only up to the last one that differs.
    Framing framing = Framing::None;
    // A chunked body has no length known in advance and is expected as -1; a request without
    // framing is expected as 0.
    int64_t contentLength = 0;
    // `expectContinue` is true in one row only: it takes HTTP/1.1, a body and the expectation
    // together, and the rows lacking a body or using HTTP/1.0 expect false. The value is matched
    // without regard to case, as "100-Continue" shows.
    bool keepAlive = true, expectContinue = false;
  } cases[] = {
      {"origin form", "GET /a%20b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", 0, "", "GET", "h", "/a%20b", "/a b", "x=1&y",
       "HTTP/1.1"},
      {"absolute form", "GET http://user@other:8/p?q HTTP/1.1\r\nHost: h\r\n\r\n", 0, "", "GET", "other:8", "/p", "/p",
       "q", "HTTP/1.1"},
      {"absolute form without a path", "GET http://other HTTP/1.1\r\n\r\n", 0, "", "GET", "other", "/", "/", "",
       "HTTP/1.1"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0, "", "OPTIONS", "h", "*", "*", "", "HTTP/1.1"},
      {"authority", "CONNECT h:443 HTTP/1.1\r\n\r\n", 0, "", "CONNECT", "h:443", "", "", "", "HTTP/1.1"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, "", "GET", "", "/", "/", "", "HTTP/1.0", Framing::None, 0,
       false},
      {"HTTP/1.0 kept", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, "", "GET", "", "/", "/", "", "HTTP/1.0"},
      {"close asked", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, "", "GET", "", "/", "/", "", "HTTP/1.1",
       Framing::None, 0, false},
      {"length", "PUT /u HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 0, "", "PUT", "", "/u", "/u", "", "HTTP/1.1",
       Framing::Length, 5},
      {"chunked", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "", "POST", "", "/u", "/u", "",
       "HTTP/1.1", Framing::Chunked, -1},
      {"waits for 100", "PUT /u HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", 0, "", "PUT", "", "/u",
       "/u", "", "HTTP/1.1", Framing::Length, 1, true, true},
      {"no 100 without a body", "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", 0, "", "PUT", "", "/u", "/u", "",
       "HTTP/1.1"},
      {"no 100 for HTTP/1.0", "PUT /u HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", 0, "", "PUT", "",
       "/u", "/u", "", "HTTP/1.0", Framing::Length, 1, false},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, "too many Host headers"},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "unsupported transfer encoding"},
      {"a coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "unsupported transfer encoding"},
      {"target in no form", "GET a/b HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"length past 2^63-1", "PUT / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"other expectation", "GET / HTTP/1.1\r\nExpect: later\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser p;
    p.start(kLimit);
    // Rows to be refused must pass this stage as well: two Host fields or an unsupported coding
    // are well-formed lines, and only `describe` judges what they mean together.
    ASSERT_EQ(p.parseHeader(c.bytes).outcome, Outcome::Ok);
    Request req;
    auto head = p.describe(req);
    if (c.status != 0) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().status, c.status);
      EXPECT_EQ(head.error().detail, c.detail);
      // A refused request has no head to look at, so the checks below are for accepted rows.
      continue;
    }
    ASSERT_TRUE(head) << head.error().status;
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.rawPath, c.rawPath);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.rawQuery, c.rawQuery);
    EXPECT_EQ(req.proto, c.proto);
    EXPECT_EQ(head->http11, c.proto == "HTTP/1.1");
    EXPECT_EQ(head->framing, c.framing);
    EXPECT_EQ(req.contentLength, c.contentLength);
    // `head->length` is checked only under Length framing; a chunked row's -1 would turn into a
    // huge unsigned number in this cast.
    if (c.framing == Framing::Length) {
      EXPECT_EQ(head->length, static_cast<uint64_t>(c.contentLength));
    }
    EXPECT_EQ(head->keepAlive, c.keepAlive);
    EXPECT_EQ(head->expectContinue, c.expectContinue);
  }
}

TEST(RequestParser, HeaderFieldsKeepTheirOrderAndCase) {
  RequestParser p;
  p.start(kLimit);
  ASSERT_EQ(p.parseHeader("GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nHost: h\r\n\r\n").outcome, Outcome::Ok);
  Request req;
  ASSERT_TRUE(p.describe(req));
  // "X-A" and "x-a" name the same field in HTTP, yet they stay two entries, neither merged nor
  // rewritten.
  ASSERT_EQ(req.header.all().size(), 3u);
  EXPECT_EQ(req.header.all()[0], (std::pair<std::string, std::string>{"X-A", "1"}));
  EXPECT_EQ(req.header.all()[1], (std::pair<std::string, std::string>{"x-a", "2"}));
  EXPECT_EQ(req.target, "/");
}

// Decodes a chunked body after its header into steps of `room` bytes.
struct Decoded {
  std::string body;
  // NeedMore with an empty body is also what `decode` returns when the header itself fails. No row
  // of the table expects that pair, so such a failure cannot pass unnoticed.
  BodyOutcome last = BodyOutcome::NeedMore;
};
// Plays the server's part after the header: it hands the parser the remaining input and an output
// buffer of `room` bytes, drops what was used, collects what was written, and repeats until the
// body ends, fails or runs out of input. The parser must have described the request first, since
// that is where chunked framing is established.
Decoded decode(std::string_view bytes, size_t room) {
  RequestParser p;
  p.start(kLimit);
  std::string_view head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string all = std::string(head) + std::string(bytes);
  auto step = p.parseHeader(all);
  Request req;
  if (step.outcome != Outcome::Ok || !p.describe(req)) return {};
  // A view into `all`, which therefore has to live as long as the loop. `step.used` is the
  // header's length, so the view starts at the first chunk size line.
  std::string_view in = std::string_view(all).substr(step.used);
  Decoded d;
  std::vector<char> out(room);
  // Bounds the loop, so a parser that stopped making progress would fail the comparison instead of
  // hanging the test.
  for (int guard = 0; guard < 100000; guard++) {
    auto s = p.parseChunked(in, out);
    EXPECT_LE(s.used, in.size());
    EXPECT_LE(s.written, out.size());
    in.remove_prefix(s.used);
    d.body.append(out.data(), s.written);
    d.last = s.outcome;
    // Any other outcome goes round again, and `out` can be refilled from its start because its
    // bytes were already appended to the body.
    if (s.outcome == BodyOutcome::Done || s.outcome == BodyOutcome::Malformed ||
        s.outcome == BodyOutcome::TrailerTooLarge || s.outcome == BodyOutcome::NeedMore) {
      break;
    }
    // This has to come after the check for an ending: a complete body also leaves the input empty,
    // and its Done would be overwritten here.
    if (in.empty()) {
      d.last = BodyOutcome::NeedMore;  // the bytes ran out before the body's end
      break;
    }
  }
  return d;
}

TEST(RequestParser, ChunkedBodies) {
  struct Case {
    std::string name, bytes;
    BodyOutcome last;
    // What was decoded before an error still counts. In "2\r\nabc" the chunk yields "ab", and the
    // "c" standing where the line end is due makes it malformed. Extensions and trailer fields
    // never show up in the body.
    std::string body;
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", BodyOutcome::Done, "hello world"},
      {"extension and trailer", "3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n", BodyOutcome::Done, "abc"},
      {"cut short", "5\r\nhel", BodyOutcome::NeedMore, "hel"},
      {"bad size", "zz\r\nhello\r\n", BodyOutcome::Malformed, ""},
      {"bad chunk end", "2\r\nabc\r\n0\r\n\r\n", BodyOutcome::Malformed, "ab"},
      {"trailer field past 64 KiB", "1\r\na\r\n0\r\nT: " + std::string(70 << 10, 'v') + "\r\n\r\n",
       BodyOutcome::TrailerTooLarge, "a"},
  };
  for (const auto& c : cases) {
    // Room for 1 or 4 bytes forces the five bytes of "hello" to be split over several calls, while
    // 64 KiB takes every body here whole. The result must be the same.
    for (size_t room : {size_t{1}, size_t{4}, size_t{1} << 16}) {
      SCOPED_TRACE(c.name + ", room " + std::to_string(room));
      Decoded d = decode(c.bytes, room);
      EXPECT_EQ(d.last, c.last);
      EXPECT_EQ(d.body, c.body);
    }
  }
}

TEST(RequestParser, ReleasedBetweenRequests) {
  RequestParser p;
  EXPECT_FALSE(p.started());
  // The second round shows that a released parser can be started again and describes the new
  // request, with nothing left of "/one".
  for (std::string_view path : {"/one", "/two"}) {
    p.start(kLimit);
    EXPECT_TRUE(p.started());
    std::string bytes = "GET " + std::string(path) + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(p.parseHeader(bytes).outcome, Outcome::Ok);
    Request req;
    ASSERT_TRUE(p.describe(req));
    EXPECT_EQ(req.path, path);
    p.release();
    EXPECT_FALSE(p.started());
  }
}

}  // namespace
}  // namespace lumbra::http
