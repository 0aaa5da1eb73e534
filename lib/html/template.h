// HTML templates that escape every value by where it lands.
//
// A template is HTML with placeholders {{Name}}, sections {{#Name}} ...
// {{/Name}} (shown when the value is true, a non-empty text or a non-zero
// number; repeated once per row for a List, each row's values hiding the
// outer ones of the same name), inverted sections {{^Name}} ... {{/Name}}
// (shown for false, empty and an empty List) and comments {{! ... }}. There is no way to write a value unescaped. When the
// template is parsed, the HTML around each placeholder decides how its
// value is escaped:
//
//   element text and <title>          HTML-escaped
//   a quoted attribute                 HTML-escaped, both quotes included
//   a quoted URL attribute (href, src, action ...), at the start of the
//                                      value: schemes other than http,
//                                      https and mailto are replaced by an
//                                      inert "#blocked-url", the rest is
//                                      percent-normalised and HTML-escaped;
//                                      later in the value: query-escaped
//   inside a quoted string of <script> JavaScript-escaped (quotes, <, >, &,
//                                      line separators as \uXXXX)
//   elsewhere in <script>              a quoted JavaScript string
//
// A placeholder anywhere else (a tag or attribute name, an unquoted
// attribute, an event-handler or style attribute, <style>, a comment, a
// template literal of a script) makes parse fail, as does a section whose
// end lies in another HTML context than its start. A TrustedURL skips the
// scheme filter (and only that): it is how a link with the program's own
// scheme survives.
//
// A parsed Template is immutable; any number of threads may render it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/core/result.h"

namespace lumbra::html {

// A URL the program built itself and vouches for.
struct TrustedURL {
  std::string url;
};

struct Row;
// The rows of a repeated section.
struct List {
  std::vector<Row> rows;
};

using Value = std::variant<bool, int64_t, std::string, TrustedURL, List>;
using Data = std::map<std::string, Value, std::less<>>;

// The values of one row of a List.
struct Row {
  Data values;
};

class Template {
 public:
  static Result<Template> parse(std::string_view text);
  // Fails for a placeholder that has no value (or a flag used as text).
  Result<std::string> render(const Data& data) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// How escapeText spells the two characters on which its callers have always
// differed. Both spellings read the same to a browser; each caller keeps its
// own so that no page changes by a byte.
struct EscapeStyle {
  std::string_view quote;  // what a double quote becomes
  bool replaceNUL;         // a NUL byte becomes U+FFFD (else it passes through)
};
// The templates': &quot;, and a NUL (a parse error in a page) as U+FFFD.
inline constexpr EscapeStyle templateStyle{"&quot;", true};
// The server's hand-built pages' and the router's redirect note's: &#34;,
// and a NUL passed through.
inline constexpr EscapeStyle numericStyle{"&#34;", false};

// The escapers, one per context. escapeText is the one HTML escaper of the
// system: & < > " ' become entities (' as &#39;), everything else is kept,
// safe inside HTML elements and quoted attributes.
std::string escapeText(std::string_view s, EscapeStyle style = templateStyle);
std::string escapeJSString(std::string_view s);
// The scheme filter and normalisation of a URL attribute (not HTML-escaped).
std::string filterURL(std::string_view url);
std::string normalizeURL(std::string_view url);
// Percent-encodes everything but A-Z a-z 0-9 - . _ ~; a blank becomes "+"
// when spaceAsPlus, else "%20".
std::string queryEscape(std::string_view s, bool spaceAsPlus = true);

}  // namespace lumbra::html
