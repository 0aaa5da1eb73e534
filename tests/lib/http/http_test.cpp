// ctest: windows too
#include <gtest/gtest.h>

#include "lib/core/ascii.h"
#include "lib/http/http.h"

namespace lumbra::http {
namespace {

// Checks the parts of the HTTP layer that work without a connection: headers, unescaping, request
// values and status texts. Headers and query strings are both ordered lists in which a name may
// occur more than once, and a lookup of a single value gives the first. They differ in matching:
// header names ignore ASCII case, query names do not.
TEST(Headers, CaseInsensitiveInOrder) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("X-A", "1");
  h.add("x-a", "2");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("X-A"), "1");
  EXPECT_EQ(h.values("X-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.has("CONTENT-TYPE"));
  EXPECT_FALSE(h.has("Content"));
  EXPECT_EQ(h.get("missing"), "");
  ASSERT_EQ(h.all().size(), 3u);
  EXPECT_EQ(h.all()[2].first, "x-a");
}

// The new value takes the place of the first match and later matches go: A 1, B 2, a 3 becomes A
// 9, B 2. A name not yet there is appended, so adding C and deleting B leaves two entries again.
TEST(Headers, SetReplacesEveryValueInPlace) {
  Headers h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.set("A", "9");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0], (std::pair<std::string, std::string>{"A", "9"}));
  EXPECT_EQ(h.all()[1].first, "B");
  h.set("C", "new");
  EXPECT_EQ(h.all().back().first, "C");
  h.del("b");
  EXPECT_FALSE(h.has("B"));
  EXPECT_EQ(h.all().size(), 2u);
}

TEST(AsciiEqualFold, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"abc", "ABD", false},
      {"abc", "abcd", false},
      {"[x]", "{X}", false},  // no folding outside letters
      {"@Z", "`z", false},    // 0x40 and 0x60 lie 32 apart but are not a case pair
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9", false},  // nor is UTF-8 text folded
      {"\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(asciiEqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// A plus stays a plus in a path, and hex digits may be in either case. A decoded %2F can no longer
// be told from a real slash, so splitting a path into segments has to come before this step if the
// difference matters. A percent sign without two hex digits is an error, not literal text.
TEST(UnescapePath, Table) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a%2Fb", "/a/b"},
      {"/sp%20ace+plus", "/sp ace+plus"},
      {"/%e4%B8%AD", "/\xe4\xb8\xad"},
      {"/100%", nullptr},
      {"/%4", nullptr},
      {"/%zz", nullptr},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = unescapePath(c.raw);
    if (c.want) {
      ASSERT_TRUE(r) << c.raw;
      EXPECT_EQ(*r, c.want) << c.raw;
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_NE(r.error().message().find("invalid URL escape"), std::string::npos);
    }
  }
}

// The plus turns into a space while %2B turns into a plus; replacing pluses after the percent
// decoding would lose that difference.
TEST(UnescapeQuery, PlusIsSpace) {
  EXPECT_EQ(*unescapeQuery("a+b%2Bc"), "a b+c");
  EXPECT_FALSE(unescapeQuery("%g0"));
}

// A bad pair is dropped without failing the rest: here the one with an empty name, the one with a
// broken escape, the one with a semicolon and the empty piece between two ampersands. A bare flag
// is kept with an empty value.
TEST(ParseQuery, PairsInOrderBadOnesSkipped) {
  auto q = parseQuery("a=1&b=x+y&a=2&flag&=novalue&bad=%zz&semi=1;2&&c=%41");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "2"}, {"flag", ""}, {"c", "A"}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(parseQuery("").empty());
}

TEST(Request, QueryAndPathValues) {
  Request r;
  r.rawQuery = "name=J%C3%B6rg&empty=&download=1&name=second";
  EXPECT_EQ(r.queryValue("name"), "J\xc3\xb6rg");
  // hasQuery tells a parameter that is present but empty from an absent one; queryValue gives an
  // empty string for both.
  EXPECT_TRUE(r.hasQuery("empty"));
  EXPECT_EQ(r.queryValue("empty"), "");
  EXPECT_FALSE(r.hasQuery("Name"));  // names are exact
  EXPECT_EQ(r.queryValue("missing"), "");
  r.setPathValue("id", "abc");
  // A second set replaces the first, whereas a repeated query name keeps its first value.
  r.setPathValue("id", "def");
  EXPECT_EQ(r.pathValue("id"), "def");
  EXPECT_EQ(r.pathValue("other"), "");
  EXPECT_FALSE(r.ctx().done());  // a request outside a server never ends
}

// A code without a known text, 299 here, gives an empty string.
TEST(StatusText, Table) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {200, "OK"},
      {202, "Accepted"},
      {206, "Partial Content"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {503, "Service Unavailable"},
      {507, "Insufficient Storage"},
      {299, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.code), c.text) << c.code;
}

TEST(ErrBodyTooLarge, Text) { EXPECT_EQ(errBodyTooLarge.message(), "http: request body too large"); }

}  // namespace
}  // namespace lumbra::http
