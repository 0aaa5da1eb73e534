// ctest: windows too
#include "lib/json/json.h"

#include <gtest/gtest.h>

namespace lumbra::json {
namespace {

struct Sample {
  std::string Name;
  int64_t Size = 0;
  std::optional<int64_t> MaxDownloads;
  bool Burn = false;
  std::vector<std::string> Tags;
};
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
  Ordered r;
  r["b"] = 1;
  r["a"] = 2;
  EXPECT_EQ(dump(r), R"({"b":1,"a":2})");
}

TEST(JsonDump, InvalidUtf8Replaced) {
  Value v = std::string("a\xff");
  EXPECT_EQ(dump(v), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonParse, FirstValueOnlyAndFaults) {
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

// A repeated key keeps the place of its first occurrence and the value of
// its last, in small objects and in ones large enough to be indexed.
TEST(JsonParse, RepeatedKeysKeepFirstPlaceAndLastValue) {
  for (int extra : {0, 3, 40}) {
    std::string text = R"({"a":1,"b":2)";
    for (int i = 0; i < extra; i++) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += R"(,"a":{"x":[1,{"y":2,"y":3}]},"b":null})";
    auto p = parseFirst(text);
    ASSERT_TRUE(p.ok) << text;
    ASSERT_EQ(p.value.size(), static_cast<size_t>(2 + extra)) << extra;
    auto it = p.value.begin();
    EXPECT_EQ(it.key(), "a");
    EXPECT_EQ(dump(it.value()), R"({"x":[1,{"y":3}]})");
    ++it;
    EXPECT_EQ(it.key(), "b");
    EXPECT_TRUE(it.value().is_null());
    EXPECT_EQ(dump(parseStrict(text).value()), dump(p.value)) << extra;
  }
}

// Shapes that cost a parser more than their size: a flat object of many
// distinct keys (the members used to be inserted with a linear search
// each), and deep nesting (bounded, so walking the value never overflows
// the stack).
TEST(JsonParse, WideAndDeepBodies) {
  std::string wide = "{";
  for (int i = 0; i < 185000; i++) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += "}";
  auto p = parseFirst(wide);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.value.size(), 185000u);
  EXPECT_EQ(p.value.begin().key(), "0");
  EXPECT_EQ((--p.value.end()).key(), "184999");
  Sample s;
  auto bound = decode(p.value, s);
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message().find("185000 members"), std::string::npos) << bound.error().message();

  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseFirst(nested(maxDepth)).ok);
  for (size_t depth : {maxDepth + 1, size_t{1000000}}) {
    auto deep = parseFirst(nested(depth));
    EXPECT_FALSE(deep.ok) << depth;
    EXPECT_FALSE(deep.endOfInput) << depth;
    EXPECT_EQ(deep.error, "exceeded max depth") << depth;
    EXPECT_FALSE(parseStrict(nested(depth))) << depth;
  }
}

TEST(JsonDecode, BindsByNameIgnoringCaseAndUnknowns) {
  Sample s;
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
  auto p = parseFirst(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(decode(p.value, s));
  // Members are bound in document order; both match, the later one wins.
  EXPECT_EQ(s.Name, "folded");
}

TEST(JsonDecode, WrongTypesFail) {
  for (const char* text : {R"({"size":"5"})", R"({"size":1.5})", R"({"name":3})", R"({"burn":1})",
                           R"({"size":99999999999999999999})", R"([1])"}) {
    Sample s;
    auto p = parseFirst(text);
    ASSERT_TRUE(p.ok) << text;
    EXPECT_FALSE(decode(p.value, s)) << text;
  }
}

}  // namespace
}  // namespace lumbra::json
