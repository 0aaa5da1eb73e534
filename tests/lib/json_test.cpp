// ctest: windows too
#include "lib/json/json.h"

#include <gtest/gtest.h>

namespace lumbra::json {
namespace {

// Checks JSON text in both directions: dump's exact output, parseFirst's result flags, and decode
// binding a parsed value to this struct. Binding goes through describe, which pairs each member
// name with a field, so a parse must succeed before decode is given its value.
struct Sample {
  std::string Name;
  int64_t Size = 0;
  std::optional<int64_t> MaxDownloads;
  bool Burn = false;
  std::vector<std::string> Tags;
};
// The spelling here need not match the input's case: "maxdownloads" still binds to "maxDownloads".
void describe(Fields& f, Sample& s) {
  f("name", s.Name);
  f("size", s.Size);
  f("maxDownloads", s.MaxDownloads);
  f("burn", s.Burn);
  f("tags", s.Tags);
}

TEST(JsonDump, EscapesHtmlAndSeparators) {
  Value v = {{"m", "<b>&\u2028\u2029"}};
  EXPECT_EQ(dump(v), R"({"m":"\u003cb\u003e\u0026\u2028\u2029"})");
}

TEST(JsonDump, MapsSortedRecordsInOrder) {
  Value m;
  m["b"] = 1;
  m["a"] = 2;
  EXPECT_EQ(dump(m), R"({"a":2,"b":1})");
  // Ordered keeps insertion order where Value sorts its keys.
  Ordered r;
  r["b"] = 1;
  r["a"] = 2;
  EXPECT_EQ(dump(r), R"({"b":1,"a":2})");
}

TEST(JsonDump, InvalidUtf8Replaced) {
  // The byte 0xff cannot occur in UTF-8; it comes out as U+FFFD, written as its three raw bytes.
  Value v = std::string("a\xff");
  EXPECT_EQ(dump(v), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonParse, FirstValueOnlyAndFaults) {
  // Text after the first value is ignored. empty means there was nothing but whitespace;
  // endOfInput separates text that stops too early from a syntax error in the middle.
  struct Case {
    std::string text;
    bool ok;
    bool empty;
    bool endOfInput;
  } cases[] = {
      {R"({"a":1} {"b":2})", true, false, false},
      {R"({"a":1}garbage)", true, false, false},
      {"", false, true, true},
      {"  \n ", false, true, true},
      {R"({"a":)", false, false, true},
      {R"({"a" 1})", false, false, false},
  };
  for (auto& c : cases) {
    auto r = parseFirst(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.empty, c.empty) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.endOfInput, c.endOfInput) << c.text;
    }
  }
  EXPECT_EQ(parseFirst("").error, "EOF");
}

TEST(JsonDecode, BindsByNameIgnoringCaseAndUnknowns) {
  Sample s;
  // Set to true beforehand, so a null that reset the field to false would show.
  s.Burn = true;
  auto p = parseFirst(R"({"NAME":"x","Size":5,"extra":1,"burn":null,"tags":["a","b"],"maxdownloads":3})");
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(decode(p.value, s));
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.Size, 5);
  EXPECT_TRUE(s.Burn);  // null leaves the field
  EXPECT_EQ(s.Tags.size(), 2u);
  ASSERT_TRUE(s.MaxDownloads);
  EXPECT_EQ(*s.MaxDownloads, 3);
}

TEST(JsonDecode, FoldedDuplicateLaterMemberWins) {
  Sample s;
  // Document order matters: sorted by bytes, "NAME" would come before "name" and "exact" would
  // win.
  auto p = parseFirst(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(decode(p.value, s));
  // Members are bound in document order; both match, the later one wins.
  EXPECT_EQ(s.Name, "folded");
}

TEST(JsonDecode, WrongTypesFail) {
  // Nothing is converted: a quoted number, a fraction or a 1 for a bool is refused. The 20-digit
  // number parses but exceeds int64_t, and the last text is not an object.
  for (const char* text : {R"({"size":"5"})", R"({"size":1.5})", R"({"name":3})", R"({"burn":1})",
                           R"({"size":99999999999999999999})", R"([1])"}) {
    Sample s;
    auto p = parseFirst(text);
    // Parsing must succeed, so that the failure below is decode's own.
    ASSERT_TRUE(p.ok) << text;
    EXPECT_FALSE(decode(p.value, s)) << text;
  }
}

}  // namespace
}  // namespace lumbra::json
