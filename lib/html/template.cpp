/*
 * Parses a template into a tree of literals, values and sections, then renders it with escaping
 * that fits each value's place in the HTML. Template::parse() feeds literal text to a Scanner,
 * whose state carries on across placeholders, and stores the resulting Ctx in each Var node, so a
 * value in an unsupported place fails at parsing. render() walks the const tree, looks names up
 * from the innermost row outwards, and escaped() applies the function that the Ctx calls for.
 */
#include "lib/html/template.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace lumbra::html {

namespace {

// Decides how a value is escaped. At URLStart nothing precedes the value in its attribute, so it
// can choose the scheme; at URLPart it follows other content and is encoded as a single component.
enum class Ctx { Text, Attr, URLStart, URLPart, JSString, JSValue };

enum class St {
  Text,
  RCData,  // <title>, <textarea>: text up to their end tag
  TagName,
  BeforeAttr,
  AttrName,
  AfterAttrName,
  BeforeValue,
  ValueQuoted,
  ValueUnquoted,
  Comment,
  Decl,  // <!doctype ...>, end tags: up to '>'
  Script,
  ScriptString,
  ScriptTemplate,
  ScriptLineComment,
  ScriptBlockComment,
  Style,
};

bool lowerEq(std::string_view s, size_t at, std::string_view word) {
  // at must not exceed s.size(), because the subtraction is unsigned. Only s is folded, so word
  // has to be in lower case already.
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The comparison is exact; it relies on the Scanner storing attribute names in lower case.
bool urlAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 11> names = {
      "href", "src", "action", "formaction", "poster", "cite", "data", "background", "manifest", "ping", "xlink:href"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Where the HTML around the template's literal text stands. Only the
// states that a placeholder or a section boundary can see matter.
struct Scanner {
  St st = St::Text;
  char quote = 0;
  std::string tag, attr;
  // True until the current quoted value has received a literal byte or a placeholder. It is reset
  // at each opening quote.
  bool valueEmpty = true;
  std::string endTag;  // "</script", "</style", "</title", "</textarea"

  // The same context: outside tags the names of the last tag and
  // attribute no longer matter.
  bool operator==(const Scanner& o) const {
    // valueEmpty is not compared here; parse() merges it separately when a section closes.
    if (st != o.st || quote != o.quote) return false;
    return st == St::Text || (tag == o.tag && attr == o.attr);
  }

  // Called at the '>' of a tag. Tags inside script, style, title and textarea are not markup, so
  // the way back to Text goes through the element's own end tag, remembered in endTag.
  void enterBody() {
    if (tag == "script") {
      st = St::Script;
    } else if (tag == "style") {
      st = St::Style;
    } else if (tag == "title" || tag == "textarea") {
      st = St::RCData;
    } else {
      st = St::Text;
    }
    if (st != St::Text) endTag = "</" + tag;
  }

  // Feeds one literal chunk; i indexes into s.
  void feed(std::string_view s) {
    // The state survives from one chunk to the next, so after a placeholder in an attribute the
    // scanner is still inside that attribute. Lookahead reads the current chunk only.
    for (size_t i = 0; i < s.size(); i++) {
      const char c = s[i];
      switch (st) {
        case St::Text:
          if (c != '<') break;
          if (lowerEq(s, i, "<!--")) {
            st = St::Comment;
            // With the loop's own step this passes all four characters of "<!--", so its dashes
            // cannot count towards the closing "-->".
            i += 3;
          } else if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '/' || s[i + 1] == '?')) {
            st = St::Decl;
          } else if (i + 1 < s.size() && std::isalpha(static_cast<unsigned char>(s[i + 1]))) {
            st = St::TagName;
            tag.clear();
          }
          break;
        case St::RCData:
        case St::Style:
        case St::Script:
          if (c == '<' && lowerEq(s, i, endTag)) {
            // The rest of the end tag is skipped as Decl, which returns to Text at its '>'.
            st = St::Decl;
            break;
          }
          if (st != St::Script) break;
          if (c == '"' || c == '\'') {
            st = St::ScriptString;
            quote = c;
          } else if (c == '`') {
            st = St::ScriptTemplate;
          } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            st = St::ScriptLineComment;
            i++;
          } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            st = St::ScriptBlockComment;
            i++;
          }
          break;
        case St::ScriptString:
          if (c == '\\') {
            // Skips the escaped character, so an escaped quote does not end the string.
            i++;
          } else if (c == quote || c == '\n') {
            // A newline ends the string too, since a quoted JavaScript string cannot run over a
            // bare line break.
            st = St::Script;
            quote = 0;
          }
          break;
        case St::ScriptTemplate:
          if (c == '\\') {
            i++;
          } else if (c == '`') {
            st = St::Script;
          }
          break;
        case St::ScriptLineComment:
          if (c == '\n') st = St::Script;
          break;
        case St::ScriptBlockComment:
          if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            st = St::Script;
            i++;
          }
          break;
        case St::TagName:
          if (c == '<') break;
          if (isSpace(c) || c == '/') {
            st = St::BeforeAttr;
          } else if (c == '>') {
            enterBody();
          } else {
            tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          break;
        case St::BeforeAttr:
        // The two states differ only at '=': after a name it leads to that attribute's value,
        // otherwise it begins a new name. A slash counts as a space, so "<br/>" ends like "<br>".
        case St::AfterAttrName:
          if (isSpace(c) || c == '/') break;
          if (c == '>') {
            enterBody();
          } else if (c == '=' && st == St::AfterAttrName) {
            st = St::BeforeValue;
          } else {
            st = St::AttrName;
            attr.assign(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
          }
          break;
        case St::AttrName:
          if (c == '=') {
            st = St::BeforeValue;
          } else if (isSpace(c) || c == '/') {
            st = St::AfterAttrName;
          } else if (c == '>') {
            enterBody();
          } else {
            attr += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          break;
        case St::BeforeValue:
          if (isSpace(c)) break;
          if (c == '"' || c == '\'') {
            st = St::ValueQuoted;
            quote = c;
            valueEmpty = true;
          } else if (c == '>') {
            enterBody();
          } else {
            // A placeholder needs quotes around it: directly after '=' the state is still
            // BeforeValue, and within an unquoted value it is this one. context() refuses both.
            st = St::ValueUnquoted;
          }
          break;
        case St::ValueQuoted:
          if (c == quote) {
            st = St::BeforeAttr;
            quote = 0;
          } else {
            valueEmpty = false;
          }
          break;
        case St::ValueUnquoted:
          if (isSpace(c)) {
            st = St::BeforeAttr;
          } else if (c == '>') {
            enterBody();
          }
          break;
        case St::Comment:
          if (c == '-' && lowerEq(s, i, "-->")) {
            st = St::Text;
            i += 2;
          }
          break;
        case St::Decl:
          if (c == '>') st = St::Text;
          break;
      }
    }
  }

  // Fails where no escaping is offered, such as in comments, tag and attribute names, unquoted
  // values, style elements and script template literals.
  Result<Ctx> context() const {
    switch (st) {
      case St::Text:
      case St::RCData:
        return Ctx::Text;
      case St::Script:
        return Ctx::JSValue;
      case St::ScriptString:
        return Ctx::JSString;
      case St::ValueQuoted:
        // These attributes hold script, style rules or a list of image candidates, and no Ctx
        // covers those forms.
        if (attr.starts_with("on") || attr == "style" || attr == "srcset") {
          return fail("a value in the attribute " + attr + " is not allowed");
        }
        // In href="{{u}}" the value is still empty, which gives URLStart; in href="/s?q={{q}}" the
        // literal before it gives URLPart.
        if (urlAttribute(attr)) return valueEmpty ? Ctx::URLStart : Ctx::URLPart;
        return Ctx::Attr;
      default:
        return fail("a value in this place of the HTML is not allowed");
    }
  }
};

}  // namespace

// ctx has a meaning for Var nodes only, inverted and children for Section nodes only.
struct Template::Node {
  enum Kind { Literal, Var, Section } kind = Literal;
  std::string text;  // the literal, or the value's name
  Ctx ctx = Ctx::Text;
  bool inverted = false;
  std::vector<Node> children;
};

namespace {

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

// Decides whether a section counts as on: false, 0 and an empty text, URL or list are off.
bool truthy(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x;
        if constexpr (std::is_same_v<T, int64_t>) return x != 0;
        if constexpr (std::is_same_v<T, std::string>) return !x.empty();
        if constexpr (std::is_same_v<T, TrustedURL>) return !x.url.empty();
        if constexpr (std::is_same_v<T, List>) return !x.rows.empty();
      },
      v);
}

Result<std::string> escaped(const Value& v, Ctx ctx, std::string_view name) {
  // Flags and lists have to be turned away before the std::get below, which throws when the
  // variant holds another type.
  if (std::holds_alternative<bool>(v)) return fail("template value " + std::string(name) + " is a flag, not a text");
  if (std::holds_alternative<List>(v)) return fail("template value " + std::string(name) + " is a list, not a text");
  std::string text;
  bool trusted = false;
  if (const auto* u = std::get_if<TrustedURL>(&v)) {
    text = u->url;
    trusted = true;
  } else if (const auto* n = std::get_if<int64_t>(&v)) {
    text = std::to_string(*n);
  } else {
    text = std::get<std::string>(v);
  }
  switch (ctx) {
    case Ctx::Text:
    case Ctx::Attr:
      return escapeText(text);
    case Ctx::URLStart:
      // The filter judges the raw text, and a TrustedURL skips only that step. escapeText() comes
      // last because normalizeURL() keeps '&' and the single quote: "/a b?x=1&y=2" becomes
      // "/a%20b?x=1&amp;y=2".
      return escapeText(normalizeURL(trusted ? text : filterURL(text)));
    case Ctx::URLPart:
      // The result holds only letters, digits, "-._~" and percent codes, so it needs no HTML
      // escaping on top. A space becomes %20.
      return queryEscape(text, false);
    case Ctx::JSString:
      return escapeJSString(text);
    case Ctx::JSValue:
      // The quotes are added here, so the template writes the placeholder bare. A number comes out
      // as a string too: 5 gives "5".
      std::string quoted(1, '"');
      quoted += escapeJSString(text);
      quoted += '"';
      return quoted;
  }
  return std::string();
}

// The values in reach, innermost row first.
using Scope = std::vector<const Data*>;

// An inner row's value hides an outer one of the same name. The result points into the caller's
// data, or is null if no level has the name.
const Value* lookup(const Scope& scope, const std::string& name) {
  for (auto d = scope.rbegin(); d != scope.rend(); ++d) {
    if (auto it = (*d)->find(name); it != (*d)->end()) return &it->second;
  }
  return nullptr;
}

// Appends as it goes, so a failure leaves partial text in out; render() then returns the error
// instead of that text.
Result<void> renderNodes(const std::vector<Template::Node>& nodes, Scope& scope, std::string& out) {
  for (const auto& n : nodes) {
    if (n.kind == Template::Node::Literal) {
      out += n.text;
      continue;
    }
    const Value* v = lookup(scope, n.text);
    if (n.kind == Template::Node::Section) {
      // A missing name merely counts as off for a section, whereas a missing Var is an error.
      const bool on = v && truthy(*v);
      // A plain section is skipped when off, an inverted one when on; in both cases the two flags
      // are equal.
      if (on == n.inverted) continue;
      // A list repeats the children once per row, with that row's values innermost. Other values
      // that are on render them once in the unchanged scope.
      if (const auto* list = v ? std::get_if<List>(v) : nullptr; list && !n.inverted) {
        for (const Row& row : list->rows) {
          scope.push_back(&row.values);
          auto r = renderNodes(n.children, scope, out);
          // Popped before the result is checked, so the scope is balanced on failure as well.
          scope.pop_back();
          if (!r) return r;
        }
        continue;
      }
      if (auto r = renderNodes(n.children, scope, out); !r) return r;
      continue;
    }
    if (!v) return fail("template value " + n.text + " is missing");
    auto e = escaped(*v, n.ctx, n.text);
    if (!e) return fail(e.error());
    out += *e;
  }
  return ok();
}

}  // namespace

Result<Template> Template::parse(std::string_view text) {
  struct Open {
    std::vector<Node> nodes;
    std::string name;
    bool inverted = false;
    Scanner at;
  };
  // The bottom entry gathers the top-level nodes. Each open section adds an entry for its
  // children, which its closing tag folds into the parent as one Section node.
  std::vector<Open> stack(1);
  Scanner sc;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view lit = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!lit.empty()) {
      sc.feed(lit);
      stack.back().nodes.push_back({Node::Literal, std::string(lit)});
    }
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("unclosed tag at byte " + std::to_string(open));
    std::string_view tag = text.substr(open + 2, close - open - 2);
    pos = close + 2;
    // A comment yields no node and may hold any text up to the first "}}", because it leaves
    // before the name check.
    if (tag.starts_with("!")) continue;
    char sigil = tag.empty() ? 0 : tag[0];
    std::string_view name = (sigil == '#' || sigil == '^' || sigil == '/') ? tag.substr(1) : tag;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Spaces at the ends are gone by now: "{{ user.name }}" passes, while "{{a b}}" and "{{}}" are
    // refused.
    if (!validName(name)) return fail("bad tag {{" + std::string(tag) + "}} at byte " + std::to_string(open));
    if (sigil == '#' || sigil == '^') {
      // The scanner is stored as it stands at the opening, to be compared at the close.
      stack.push_back({{}, std::string(name), sigil == '^', sc});
    } else if (sigil == '/') {
      if (stack.size() < 2 || stack.back().name != name) {
        return fail("unexpected {{/" + std::string(name) + "}} at byte " + std::to_string(open));
      }
      // A section may render no times, once or repeatedly, so it has to leave the HTML state as it
      // found it; otherwise the escaping chosen for later values would be wrong in some of these
      // cases. A section holding just <a href=" is refused: it starts in Text and ends in a quoted
      // value.
      if (!(stack.back().at == sc)) {
        return fail("section " + std::string(name) + " ends in another HTML context than it starts");
      }
      // The value counts as empty only if it was so at both ends. In href="{{#a}}/x{{/a}}{{b}}" b
      // is therefore a URLPart, even when a is off at rendering.
      sc.valueEmpty = sc.valueEmpty && stack.back().at.valueEmpty;
      // Moved out before the pop destroys it; after the pop, back() is the parent that receives
      // the node.
      Open done = std::move(stack.back());
      stack.pop_back();
      stack.back().nodes.push_back({Node::Section, done.name, Ctx::Text, done.inverted, std::move(done.nodes)});
    } else {
      auto ctx = sc.context();
      if (!ctx) return fail("{{" + std::string(name) + "}} at byte " + std::to_string(open) + ": " + ctx.error().message());
      stack.back().nodes.push_back({Node::Var, std::string(name), *ctx});
      // A second placeholder directly after this one is then a URLPart, although no literal text
      // stands between them.
      sc.valueEmpty = false;
    }
  }
  if (stack.size() != 1) return fail("section " + stack.back().name + " is not closed");
  Template t;
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(stack.back().nodes));
  return t;
}

Result<std::string> Template::render(const Data& data) const {
  std::string out;
  // A Template that did not come from parse() has no tree and renders as empty text.
  if (!nodes_) return out;
  Scope scope{&data};
  if (auto r = renderNodes(*nodes_, scope, out); !r) return fail(r.error());
  return out;
}

// Works byte by byte. Multi-byte UTF-8 characters pass unchanged, since none of their bytes equals
// a character handled here.
std::string escapeText(std::string_view s, EscapeStyle style) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += style.quote; break;
      case '\'': out += "&#39;"; break;
      case '\0':
        if (style.replaceNUL) {
          // The UTF-8 form of U+FFFD, the replacement character.
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

std::string escapeJSString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[8];
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c == '`' || c == '/' ||
               c == 0x7f) {
      // Six characters and the terminator, which fit the eight bytes of buf.
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside a script.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string filterURL(std::string_view url) {
  size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return std::string(url);
  std::string scheme;
  for (char c : url.substr(0, end)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(url);
  return "#blocked-url";
}

// Keeps URL delimiters and complete percent codes, so "%20" stays while "100%" becomes "100%25".
// Applying it twice changes nothing more.
std::string normalizeURL(std::string_view url) {
  static constexpr std::string_view keep = "-._~!#$&'()*+,/:;=?@[]";
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  char buf[4];
  for (size_t i = 0; i < url.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos ||
        (c == '%' && i + 2 < url.size() && hex(url[i + 1]) && hex(url[i + 2]))) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Encodes delimiters as well, so the text cannot add parameters or path steps of its own: "a&b=c"
// gives "a%26b%3Dc".
std::string queryEscape(std::string_view s, bool spaceAsPlus) {
  std::string out;
  char buf[4];
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      // One code per byte, so a two-byte UTF-8 character gives two codes. Three characters and the
      // terminator fill buf exactly.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace lumbra::html
