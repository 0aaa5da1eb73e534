#include "lib/json/json.h"

#include <cctype>

namespace lumbra::json {

std::string escapeHTMLSafe(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < in.size() &&
            static_cast<unsigned char>(in[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(in[i + 2]) == 0xA8 || static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string dump(const Value& v) {
  return escapeHTMLSafe(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dump(const Ordered& v) {
  return escapeHTMLSafe(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpIndented(const Ordered& v) {
  return escapeHTMLSafe(v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Builds the DOM through nlohmann's own DOM builder and keeps the fault.
struct CapturingSax : nlohmann::detail::json_sax_dom_parser<Ordered> {
  using Base = nlohmann::detail::json_sax_dom_parser<Ordered>;
  explicit CapturingSax(Ordered& root) : Base(root, false) {}
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    failed = true;
    position = pos;
    lastToken = token;
    message = ex.what();
    return false;
  }
  bool failed = false;
  std::size_t position = 0;
  std::string lastToken;
  std::string message;
};

std::string cleanMessage(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> the tail
  auto p = what.find("] ");
  std::string s = p == std::string::npos ? what : what.substr(p + 2);
  return s;
}

}  // namespace

ParseOutcome parseFirst(std::string_view text) {
  ParseOutcome out;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  if (i == text.size()) {
    out.empty = true;
    out.endOfInput = true;
    out.error = "EOF";
    return out;
  }
  Ordered root;
  CapturingSax sax(root);
  bool good = Ordered::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  if (!good || sax.failed) {
    out.error = cleanMessage(sax.message);
    // Running out of input shows up as a fault one past the last byte.
    out.endOfInput = sax.position >= text.size() + 1 || sax.lastToken.empty() ||
                     sax.message.find("unexpected end of input") != std::string::npos;
    if (out.endOfInput) out.error = "unexpected EOF";
    return out;
  }
  out.ok = true;
  out.value = std::move(root);
  return out;
}

Result<Ordered> parseStrict(std::string_view text) {
  Ordered root;
  CapturingSax sax(root);
  bool good = Ordered::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!good || sax.failed) return fail(sax.message.empty() ? "invalid JSON" : cleanMessage(sax.message));
  return root;
}

namespace detail {

std::string kindName(const Ordered& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "number " + v.dump();
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace detail

}  // namespace lumbra::json
