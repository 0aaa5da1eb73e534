/*
 * Checks how HTTP dates and Range headers are read, when a range applies under If-Range, and what
 * a whole response looks like once these are combined. The first tests call the parsing functions
 * directly with tables of headers and sizes. The last ones run `serveContent` against a recorder,
 * through a helper that offers ten bytes of content with a fixed modification time. Ranges are
 * compared as start and length, although the header gives an inclusive end. The time 1798761600
 * used throughout is midnight GMT on 1 January 2027, which is why the date strings one second
 * apart fall on either side of the year's turn.
 */
#include "lib/http/serve_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/timeutil.h"
#include "tests/support/recorder.h"

namespace lumbra::http {
namespace {

// All three accepted spellings must give the same instant, including the one with a two-digit
// year, where 94 is read as 1994. The refused ones show that a date has to be possible as well as
// well-formed: 31 February and hour 24 fail, as does a zone other than GMT.
TEST(ParseHTTPDate, AcceptsTheThreeFormsAndRejectsTheRest) {
  const int64_t want = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:49:37 GMT", false},
      {"06 Nov 1994 08:49:37 GMT", false},
      {"", false},
      {"\"etag\"", false},
  };
  for (const Case& c : cases) {
    auto t = timeutil::parseHTTPDate(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // A text that was accepted by mistake is already reported by the line above, so its value is
    // not compared too.
    if (t && c.ok) {
      // Rounded down to whole seconds, so the count compares with `want` whatever the resolution
      // of the clock type.
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count(), want) << c.text;
    }
  }
  // Formatting and parsing must be inverses for a time of whole seconds, the finest an HTTP date
  // can express.
  auto round = timeutil::parseHTTPDate(timeutil::formatHTTPDate(timeutil::Instant(std::chrono::seconds(1798761600))));
  ASSERT_TRUE(round);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*round).time_since_epoch().count(), 1798761600);
}

TEST(ParseRanges, ResolvesAgainstTheSize) {
  struct Case {
    const char* header;
    // The end in the header is inclusive, so 0-99 has length 100. Against 1000 bytes, "-10" means
    // the last ten and starts at 990, "-5000" is cut to the whole, and "900-5000" is cut to the
    // 100 bytes that exist.
    std::vector<std::pair<int64_t, int64_t>> want;  // start, length
    // Null for a header that must be accepted. Ranges beyond the end are dropped from a list as
    // long as another one overlaps the content; only when none does is it the "failed to overlap"
    // error. A malformed header gets the plain "invalid range".
    const char* error;
  } cases[] = {
      {"bytes=0-99", {{0, 100}}, nullptr},
      {"bytes=990-", {{990, 10}}, nullptr},
      {"bytes=-10", {{990, 10}}, nullptr},
      {"bytes=-5000", {{0, 1000}}, nullptr},
      {"bytes=900-5000", {{900, 100}}, nullptr},
      {"bytes=0-0, 10-19", {{0, 1}, {10, 10}}, nullptr},
      {"bytes=0-9,2000-3000", {{0, 10}}, nullptr},
      {"bytes=1000-", {}, "invalid range: failed to overlap"},
      {"bytes=2000-3000,5000-", {}, "invalid range: failed to overlap"},
      {"bytes=9-1", {}, "invalid range"},
      {"bytes=a-b", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      {"bytes=5", {}, "invalid range"},
  };
  for (const Case& c : cases) {
    // Without a third argument a list of ranges is accepted, unlike in the one-range table below,
    // which passes false.
    auto got = parseRanges(c.header, 1000);
    if (c.error) {
      ASSERT_FALSE(got) << c.header;
      EXPECT_EQ(got.error().message(), c.error) << c.header;
      continue;
    }
    ASSERT_TRUE(got) << c.header << ": " << got.error().message();
    // Fatal on a mismatch, because the loop below indexes `got` by the size of `want`.
    ASSERT_EQ(got->size(), c.want.size()) << c.header;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].start, c.want[i].first) << c.header;
      EXPECT_EQ((*got)[i].length, c.want[i].second) << c.header;
    }
  }
}

// The rule of the download paths: one range, "bytes=" in that case, any
// range against empty content refused.
TEST(ParseRanges, OneRangeTable) {
  // The rows mark the edges of the number syntax: blanks around the range and plus signs are
  // accepted, a blank inside it or a second minus is not. An end of 2^63-1 still fits and is cut
  // to the last byte, while one of twenty digits does not fit and makes the header invalid. "-0"
  // is well-formed but selects nothing, so it counts as past the end.
  struct Case {
    const char* header;
    int64_t size;
    bool ok;
    // Fillers in the refused rows, where they are not compared.
    int64_t start, length;
    bool pastTheEnd = false;  // the error is errRangeNotSatisfiable, not errInvalidRange
  } cases[] = {
      {"bytes=0-99", 100, true, 0, 100},
      {"bytes=0-999", 100, true, 0, 100},
      {"bytes=-10", 100, true, 90, 10},
      {"bytes=-1000", 100, true, 0, 100},
      {"bytes=99-", 100, true, 99, 1},
      {"bytes=10-19", 100, true, 10, 10},
      {"bytes=5-5", 100, true, 5, 1},
      {"bytes= 3-4 ", 100, true, 3, 2},
      {"bytes=+3-+4", 100, true, 3, 2},
      {"bytes=100-", 100, false, 0, 0, true},
      {"bytes=5-3", 100, false, 0, 0},
      {"bytes=0-1,5-6", 100, false, 0, 0},
      {"Bytes=0-1", 100, false, 0, 0},
      {"bytes=-0", 100, false, 0, 0, true},
      {"bytes=0-0", 0, false, 0, 0, true},
      {"bytes=-5", 0, false, 0, 0, true},
      {"bytes=5", 100, false, 0, 0},
      {"bytes=a-b", 100, false, 0, 0},
      {"bytes=-5-", 100, false, 0, 0},
      {"bytes=--5", 100, false, 0, 0},
      {"bytes=1 -2", 100, false, 0, 0},
      {"items=0-1", 100, false, 0, 0},
      {"bytes=0-99999999999999999999", 100, false, 0, 0},
      {"bytes=0-9223372036854775807", 100, true, 0, 100},
  };
  for (const auto& c : cases) {
    // With false, "0-1,5-6" is refused as invalid although both ranges lie within the 100 bytes.
    auto r = parseRanges(c.header, c.size, false);
    ASSERT_EQ(r.has_value(), c.ok) << c.header << " size " << c.size;
    if (!c.ok) {
      // The error is checked by identity and by text, so callers may branch on the one and show
      // the other.
      EXPECT_TRUE(is(r.error(), c.pastTheEnd ? errRangeNotSatisfiable : errInvalidRange)) << c.header;
      EXPECT_EQ(r.error().message(), c.pastTheEnd ? "invalid range: failed to overlap" : "invalid range") << c.header;
      continue;
    }
    ASSERT_EQ(r->size(), 1u) << c.header;
    EXPECT_EQ(r->front().start, c.start) << c.header;
    EXPECT_EQ(r->front().length, c.length) << c.header;
  }
}

// No Range header is a success with an empty list, not an error, and that holds for size 0 too,
// where any actual range would be refused.
TEST(ParseRanges, EmptyHeaderMeansWholeObject) {
  for (int64_t size : {0, 100}) {
    for (bool several : {false, true}) {
      auto r = parseRanges("", size, several);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->empty());
    }
  }
}

// Every road that serves stored bytes reads its ranges through
// requestedRanges, by its own rule. The stored files' paths (/d, /i, /raw,
// a site's files) take one range and hold If-Range to the quoted ETag; the
// estimate of a redirected download is theirs, but counts an If-Range sent
// empty as not holding; the carried static files (release archives,
// thumbnails) take a list and hold If-Range to their modification time.
TEST(RequestedRanges, EachRoadByItsRule) {
  const timeutil::Instant modtime(std::chrono::seconds(1798761600));
  const std::string at = "Fri, 01 Jan 2027 00:00:00 GMT";      // modtime
  const std::string before = "Thu, 31 Dec 2026 23:59:59 GMT";  // a second earlier
  // Sets no modification time, so an If-Range holding a date cannot match, even the right one. A
  // weak tag does not match either.
  const RangeRule stored{.etag = "\"e1\""};
  // Sets no ETag, so here it is a quoted tag that cannot match.
  const RangeRule statics{.several = true, .modtime = modtime};
  using Want = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* road;
    // The last row binds this to a temporary; initialising the aggregate with braces extends the
    // temporary's life to that of `cases`.
    const RangeRule& rule;
    int64_t size;
    std::string range;
    // Absent and empty are different cases: without the header the range applies, while an empty
    // one is a condition that fails and yields the whole content.
    std::optional<std::string> ifRange;
    Want want;              // start, length; empty: the whole content
    // An If-Range that fails takes precedence over a bad Range: "bytes=x" under a tag that does
    // not match gives the whole content and no error.
    const char* error = nullptr;
  } cases[] = {
      {"stored", stored, 100, "bytes=40-", std::nullopt, {{40, 60}}},
      {"stored", stored, 100, "bytes=-500", std::nullopt, {{0, 100}}},
      {"stored", stored, 100, "bytes=0-1,4-5", std::nullopt, {}, "invalid range"},
      {"stored", stored, 100, "bytes=100-", std::nullopt, {}, "invalid range: failed to overlap"},
      {"stored", stored, 0, "bytes=0-", std::nullopt, {}, "invalid range: failed to overlap"},
      {"stored", stored, 0, "", std::nullopt, {}},
      {"stored", stored, 100, "bytes=2-3", "\"e1\"", {{2, 2}}},
      {"stored", stored, 100, "bytes=2-3", "\"e2\"", {}},
      {"stored", stored, 100, "bytes=2-3", "W/\"e1\"", {}},
      {"stored", stored, 100, "bytes=2-3", at, {}},
      {"stored, If-Range sent empty", stored, 100, "bytes=2-3", "", {}},
      {"stored, a bad Range under an If-Range that fails", stored, 100, "bytes=x", "\"e2\"", {}},
      {"statics", statics, 100, "bytes=1-2,-3", std::nullopt, {{1, 2}, {97, 3}}},
      {"statics", statics, 100, "bytes=0-9,200-300", std::nullopt, {{0, 10}}},
      {"statics", statics, 100, "bytes=200-", std::nullopt, {}, "invalid range: failed to overlap"},
      {"statics", statics, 100, "bytes=2-3", at, {{2, 2}}},
      {"statics", statics, 100, "bytes=2-3", before, {}},
      {"statics", statics, 100, "bytes=2-3", "\"e1\"", {}},
      {"statics, no tag to match", RangeRule{.several = true}, 100, "bytes=2-3", at, {}},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.road) + ": " + c.range + " If-Range " + c.ifRange.value_or("(none)");
    std::optional<std::string_view> condition;
    // Assigned only when the row has a value, which keeps "not sent" apart from "sent empty". The
    // view points into the row, which outlives the call.
    if (c.ifRange) condition = *c.ifRange;
    auto got = requestedRanges(c.range, condition, c.size, c.rule);
    if (c.error) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    Want have;
    for (const ContentRange& r : *got) have.emplace_back(r.start, r.length);
    EXPECT_EQ(have, c.want) << label;
  }
}

// Serves "0123456789" with the given request headers.
void serve(test::ResponseRecorder& w, std::vector<std::pair<std::string, std::string>> headers,
           std::string method = "GET") {
  // Static, so the reader lambda below can use it without capturing it.
  static const std::string content = "0123456789";
  Request r;
  r.method = method;
  for (auto& [k, v] : headers) r.header.add(k, v);
  // Set before serving, as a handler would: the multipart test expects it repeated in every part,
  // and the 304 case expects it gone.
  w.header().set("Content-Type", "text/plain");
  serveContent(w, r, timeutil::Instant(std::chrono::seconds(1798761600)), static_cast<int64_t>(content.size()),
               [](int64_t off, std::span<char> buf) -> Result<size_t> {
                 // Copies no more than what is left after `off`. The offset must not exceed the
                 // content's size, or the unsigned subtraction would wrap round.
                 size_t n = std::min(buf.size(), content.size() - static_cast<size_t>(off));
                 std::copy_n(content.data() + off, n, buf.data());
                 return n;
               });
}

TEST(ServeContent, MultipleRangesMakeOneMultipartBodyOfItsDeclaredLength) {
  test::ResponseRecorder w;
  serve(w, {{"Range", "bytes=1-2,-3"}});
  ASSERT_EQ(w.status(), 206);
  std::string type = w.sentHeader().get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is taken from the response itself, so the expected body can be built without
  // knowing it beforehand.
  std::string boundary = type.substr(type.find('=') + 1);
  // The declared length has to cover the boundary lines and part headers as well as the five
  // content bytes.
  EXPECT_EQ(w.sentHeader().get("Content-Length"), std::to_string(w.body.size()));
  // Of ten bytes, "1-2" is "12" and the suffix "-3" resolves to 7-9, "789". Each part names its
  // resolved range, and the closing boundary carries two extra dashes.
  std::string want = "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 1-2/10\r\n\r\n12\r\n--" +
                     boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 7-9/10\r\n\r\n789\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(w.body, want);
}

TEST(ServeContent, ConditionsOnTheModificationTime) {
  const std::string at = "Fri, 01 Jan 2027 00:00:00 GMT";      // the content's time
  const std::string before = "Thu, 31 Dec 2026 23:59:59 GMT";  // a second earlier
  struct Case {
    // Equality counts as unmodified: the content's own time gives 304 under If-Modified-Since and
    // passes If-Unmodified-Since. Ranges 0-5 and 3-9 ask for 6 + 7 = 13 bytes of 10, so they are
    // ignored and the whole is sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {{}, "GET", 200, "0123456789"},
      {{}, "HEAD", 200, ""},
      {{{"If-Modified-Since", at}}, "GET", 304, ""},
      {{{"If-Modified-Since", before}}, "GET", 200, "0123456789"},
      {{{"If-Unmodified-Since", before}}, "GET", 412, ""},
      {{{"If-Unmodified-Since", at}, {"Range", "bytes=0-1"}}, "GET", 206, "01"},
      {{{"If-None-Match", "*"}}, "GET", 304, ""},
      {{{"If-Match", "\"x\""}}, "GET", 412, ""},
      {{{"Range", "bytes=2-3"}, {"If-Range", at}}, "GET", 206, "23"},
      {{{"Range", "bytes=2-3"}, {"If-Range", before}}, "GET", 200, "0123456789"},
      {{{"Range", "bytes=2-3"}, {"If-Range", "\"tag\""}}, "GET", 200, "0123456789"},
      {{{"Range", "bytes=2-3"}}, "HEAD", 206, ""},
      {{{"Range", "bytes=0-5,3-9"}}, "GET", 200, "0123456789"},  // more bytes than the content: ignored
      {{{"Range", "bytes=20-"}}, "GET", 416, "invalid range: failed to overlap\n"},
  };
  for (Case& c : cases) {
    test::ResponseRecorder w;
    serve(w, c.headers, c.method);
    std::string label = c.method + (c.headers.empty() ? "" : " " + c.headers[0].first + ": " + c.headers[0].second);
    EXPECT_EQ(w.status(), c.status) << label;
    EXPECT_EQ(w.body, c.body) << label;
    // Expected on every answer, including 304, 412 and 416.
    EXPECT_EQ(w.sentHeader().get("Last-Modified"), at) << label;
    if (c.status == 416) {
      // A refused range tells the client the real size, so that it can ask again within it.
      EXPECT_EQ(w.sentHeader().get("Content-Range"), "bytes */10");
    }
    if (c.status == 304) {
      // The helper set this header before serving, so its absence shows that a 304 removes it.
      EXPECT_FALSE(w.sentHeader().has("Content-Type")) << label;
    }
  }
}

}  // namespace
}  // namespace lumbra::http
