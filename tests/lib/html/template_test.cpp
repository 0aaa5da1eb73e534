// Templates that escape by context: one hostile value in every place a
// page can put it, the places that are refused at parse, and sections; and
// the one HTML escaper in both of its spellings.
#include "lib/html/template.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lumbra::html {
namespace {

// Parses small templates, renders them with named values and compares the output byte for byte, so
// a change in any escape shows as a text difference. This helper joins the two fallible steps for
// cases meant to succeed: a failure in either is reported through EXPECT_TRUE and yields an empty
// string, so a table loop goes on to its next row. Tests of refusals call parse or render
// themselves, because a template can be turned down at either step. The last two tests leave
// templates aside and call queryEscape and escapeText directly.
std::string render(std::string_view tmpl, const Data& data) {
  auto t = Template::parse(tmpl);
  EXPECT_TRUE(t) << tmpl << ": " << (t ? "" : t.error().message());
  // The failure is already recorded above; returning here keeps the render call off a failed
  // result.
  if (!t) return "";
  auto out = t->render(data);
  EXPECT_TRUE(out) << tmpl << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

TEST(HtmlTemplate, EscapesByContext) {
  // Closes an attribute and a tag, opens a script, and holds both kinds of quote and an ampersand,
  // so one value tries to break out of text, attributes and script strings alike.
  const std::string evil = "\"><script>alert('x')</script>&";
  struct Case {
    const char* name;
    std::string tmpl;
    Value value;
    std::string want;
  } cases[] = {
      {"element text", "<p>{{V}}</p>", evil, "<p>&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;</p>"},
      {"title", "<title>{{V}} · x</title>", std::string("</title><b>"), "<title>&lt;/title&gt;&lt;b&gt; · x</title>"},
      {"attribute", "<h1 title=\"{{V}}\">", evil,
       "<h1 title=\"&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;\">"},
      {"single-quoted attribute", "<b data-x='{{V}}'>", std::string("a'b\"c"), "<b data-x='a&#39;b&quot;c'>"},
      {"http URL", "<a href=\"{{V}}\">", std::string("http://h/d/x?a=1&b=\"2\" 3"),
       "<a href=\"http://h/d/x?a=1&amp;b=%222%22%203\">"},
      {"javascript URL", "<a href=\"{{V}}\">", std::string("javascript:alert(1)"), "<a href=\"#blocked-url\">"},
      {"scheme in capitals", "<img src=\"{{V}}\">", std::string("JaVaScRiPt:alert(1)"), "<img src=\"#blocked-url\">"},
      {"data URL", "<a href='{{V}}'>", std::string("data:text/html,<script>"), "<a href='#blocked-url'>"},
      {"scheme with a tab", "<a href=\"{{V}}\">", std::string("java\tscript:x"), "<a href=\"#blocked-url\">"},
      {"relative URL with a colon later", "<a href=\"{{V}}\">", std::string("/d/a:b"), "<a href=\"/d/a:b\">"},
      {"percent escapes kept", "<a href=\"{{V}}\">", std::string("/a%20b%zz"), "<a href=\"/a%20b%25zz\">"},
      {"trusted URL keeps its scheme", "<a href=\"{{V}}\">",
       TrustedURL{"lumbra://download?url=http%3A%2F%2Fh%2Fd%2Fx"},
       "<a href=\"lumbra://download?url=http%3A%2F%2Fh%2Fd%2Fx\">"},
      {"trusted URL is still normalised", "<a href=\"{{V}}\">", TrustedURL{"lumbra://x?\"><b>"},
       "<a href=\"lumbra://x?%22%3E%3Cb%3E\">"},
      {"URL part", "<a href=\"/d/{{V}}?x=1\">", std::string("a/b?c&d e"), "<a href=\"/d/a%2Fb%3Fc%26d%20e?x=1\">"},
      {"script string", "<script>var s = \"{{V}}\";</script>", evil,
       "<script>var s = \"\\u0022\\u003e\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c\\u002fscript\\u003e\\u0026\";"
       "</script>"},
      {"script single-quoted string", "<script>f('{{V}}')</script>", std::string("a\\b\n\xE2\x80\xA8"),
       "<script>f('a\\\\b\\u000a\\u2028')</script>"},
      {"script value", "<script>var s = {{V}};</script>", std::string("x\"y"), "<script>var s = \"x\\u0022y\";</script>"},
      {"number", "<p>{{V}} 个</p>", int64_t{42}, "<p>42 个</p>"},
      {"after a comment in a script", "<script>// don't\nvar a = '{{V}}';</script>", std::string("'"),
       "<script>// don't\nvar a = '\\u0027';</script>"},
      {"text after a script", "<script>var a = \"</p>\";</script><p>{{V}}</p>", std::string("<"),
       "<script>var a = \"</p>\";</script><p>&lt;</p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.tmpl, {{"V", c.value}}), c.want) << c.name;
  }
}

// Refusal comes from parse, before there is any data, so such a template cannot work for some
// values and fail for others. In the last row the section opens in text and closes inside an href
// value, so the context of what follows would depend on whether A is shown.
TEST(HtmlTemplate, RefusesPlacesWithoutASafeEscape) {
  struct Case {
    const char* name;
    const char* tmpl;
  } cases[] = {
      {"unquoted attribute", "<a href={{V}}>"},
      {"tag name", "<a{{V}}>"},
      {"attribute name", "<a {{V}}=\"x\">"},
      {"event handler", "<img onerror=\"{{V}}\">"},
      {"style attribute", "<p style=\"color:{{V}}\">"},
      {"style element", "<style>p{color:{{V}}}</style>"},
      {"comment", "<!-- {{V}} -->"},
      {"template literal", "<script>`${1}{{V}}`</script>"},
      {"raw value", "<p>{{{V}}}</p>"},
      {"unclosed tag", "<p>{{V</p>"},
      {"unclosed section", "{{#A}}<p>"},
      {"mismatched section", "{{#A}}{{/B}}"},
      {"section across contexts", "{{#A}}<a href=\"{{/A}}x\">"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Template::parse(c.tmpl)) << c.name;
  }
}

// A section shows its body for true, a nonzero number or a nonempty string, and hides it for
// false, 0, an empty string or an absent name.
TEST(HtmlTemplate, SectionsAndMissingValues) {
  const char* tmpl = "{{#On}}<b>{{V}}</b>{{/On}}{{^On}}<i>off</i>{{/On}}{{! a note }}";
  EXPECT_EQ(render(tmpl, {{"On", true}, {"V", std::string("<x>")}}), "<b>&lt;x&gt;</b>");
  EXPECT_EQ(render(tmpl, {{"On", false}}), "<i>off</i>");
  EXPECT_EQ(render(tmpl, {}), "<i>off</i>");
  // With 0 the section is dropped and only z remains; with 3 the body is rendered once, not three
  // times.
  EXPECT_EQ(render("{{#N}}{{N}} · {{/N}}z", {{"N", int64_t{0}}}), "z");
  EXPECT_EQ(render("{{#N}}{{N}} · {{/N}}z", {{"N", int64_t{3}}}), "3 · z");
  EXPECT_EQ(render("<div>{{#U}}<img src=\"{{U}}\">{{/U}}</div>", {{"U", std::string()}}), "<div></div>");
  EXPECT_EQ(render("<span>x</span>{{#U}}<img src=\"{{U}}\">{{/U}}", {{"U", std::string("/t")}}),
            "<span>x</span><img src=\"/t\">");

  // Names are looked up at render time, so parsing succeeds. Printing an absent name is then an
  // error, unlike testing it in a section, and so is printing a bool.
  auto t = Template::parse("<p>{{Missing}}</p>");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->render({}));
  EXPECT_FALSE(t->render({{"Missing", true}}));
}

// A name inside a list section is looked up in the row first and then in the outer data: the first
// row has no Site and prints outer, the second has its own and prints inner.
TEST(HtmlTemplate, ListSectionsRepeatPerRow) {
  const char* tmpl =
      "<ul>{{#Items}}<li title=\"{{Name}}\"><a href=\"{{URL}}\">{{Name}}</a> {{Site}}{{#Thumb}}<img src=\"{{Thumb}}\">"
      "{{/Thumb}}</li>{{/Items}}</ul>{{^Items}}<p>none</p>{{/Items}}";
  // Thumb is set in the first row and empty in the second, so the nested section writes an img for
  // the first row only.
  List items{{Row{{{"Name", std::string("a<b")}, {"URL", std::string("javascript:x")}, {"Thumb", std::string("/t/1")}}},
              Row{{{"Name", std::string("c")}, {"URL", std::string("/s/c d")}, {"Thumb", std::string()},
                   {"Site", std::string("inner")}}}}};
  EXPECT_EQ(render(tmpl, {{"Items", items}, {"Site", std::string("outer")}}),
            "<ul><li title=\"a&lt;b\"><a href=\"#blocked-url\">a&lt;b</a> outer<img src=\"/t/1\"></li>"
            "<li title=\"c\"><a href=\"/s/c%20d\">c</a> inner</li></ul>");
  // An empty list counts as false: nothing between the ul tags, and the inverted section is shown.
  EXPECT_EQ(render(tmpl, {{"Items", List{}}, {"Site", std::string("x")}}), "<ul></ul><p>none</p>");
  // A list is no text, and a row does not leak its values past its end.
  auto t = Template::parse("<p>{{Items}}</p>");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->render({{"Items", items}}));
  auto after = Template::parse("{{#Items}}{{Name}}{{/Items}}{{Name}}");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->render({{"Items", items}}));
}

// A space becomes + by default and %20 when the second argument is false. Text outside ASCII is
// escaped byte by byte, so one three-byte character gives three escapes.
TEST(HtmlTemplate, QueryEscape) {
  EXPECT_EQ(queryEscape("http://h:8080/d/a b?x=1&y=~_.-"), "http%3A%2F%2Fh%3A8080%2Fd%2Fa+b%3Fx%3D1%26y%3D~_.-");
  EXPECT_EQ(queryEscape("a b", false), "a%20b");
  EXPECT_EQ(queryEscape("文"), "%E6%96%87");
}

// The system's one HTML escaper, in the spelling of each of its callers,
// byte for byte what each wrote before they shared it: the templates'
// (&quot;, NUL as U+FFFD) and that of the hand-built pages and the router's
// redirect note (&#34;, NUL kept).
TEST(HtmlEscapeText, EachSpellingKeepsItsBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and the g behind it; a plain literal turned into a std::string
  // would end after f.
  const std::string specials = "a&b<c>d\"e'f\0g"s;
  struct Case {
    const char* name;
    EscapeStyle style;
    std::string want;                              // what specials becomes
    std::map<unsigned char, std::string> changed;  // each byte that does not pass through
  } cases[] = {
      {"templates", templateStyle, "a&amp;b&lt;c&gt;d&quot;e&#39;f\xEF\xBF\xBDg",
       {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}, {'\0', "\xEF\xBF\xBD"}}},
      {"pages and redirects", numericStyle, "a&amp;b&lt;c&gt;d&#34;e&#39;f\0g"s,
       {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeText(specials, c.style), c.want) << c.name;
    std::string every, want;
    // Every byte value is tried, so an escape that is not listed in changed breaks the comparison
    // too. The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
    // would never end.
    for (int b = 0; b < 256; b++) {
      const auto byte = static_cast<unsigned char>(b);
      every += static_cast<char>(byte);
      auto it = c.changed.find(byte);
      want += it != c.changed.end() ? it->second : std::string(1, static_cast<char>(byte));
    }
    EXPECT_EQ(escapeText(every, c.style), want) << c.name;
  }
  // Leaving the style out means templateStyle.
  EXPECT_EQ(escapeText(specials), escapeText(specials, templateStyle));
}

}  // namespace
}  // namespace lumbra::html
