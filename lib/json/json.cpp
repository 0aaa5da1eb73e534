#include "lib/json/json.h"

#include <optional>
#include <unordered_map>
#include <vector>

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

// Builds the value tree itself instead of through nlohmann's DOM builder:
// that one inserts every object member with the ordered map's linear
// lookup, so an object of n distinct members costs n^2/2 key comparisons
// (a 2 MiB body of 185,000 short keys took half a minute). Here members
// are appended and a duplicate key is found through a hash index once an
// object grows past a few members; as before, a repeated key keeps its
// first position and takes the last value. Nesting is bounded, so no later
// recursive walk over the value can run out of stack.
class TreeBuilder {
 public:
  using string_t = Ordered::string_t;
  using binary_t = Ordered::binary_t;

  bool null() { return put(Ordered(nullptr)); }
  bool boolean(bool b) { return put(Ordered(b)); }
  bool number_integer(Ordered::number_integer_t v) { return put(Ordered(v)); }
  bool number_unsigned(Ordered::number_unsigned_t v) { return put(Ordered(v)); }
  bool number_float(Ordered::number_float_t v, const string_t&) { return put(Ordered(v)); }
  bool string(string_t& v) { return put(Ordered(std::move(v))); }
  bool binary(binary_t& v) { return put(Ordered::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    failed = true;
    position = pos;
    lastToken = token;
    message = ex.what();
    return false;
  }

  Ordered root;
  bool failed = false;
  std::size_t position = 0;
  std::string lastToken;
  std::string message;

 private:
  static constexpr std::size_t indexFrom = 8;

  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Ordered>> members;  // movable, unlike the map's own pairs
    Ordered::array_t items;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;  // built once members pass indexFrom
  };

  bool open(bool object) {
    if (frames_.size() >= maxDepth) {
      failed = true;
      message = "exceeded max depth";
      lastToken = "x";
      return false;
    }
    frames_.emplace_back();
    frames_.back().object = object;
    return true;
  }

  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.object) return put(Ordered(std::move(f.items)));
    // The vector under the ordered map is filled directly: the map's own
    // insertion would search every member first.
    Ordered::object_t map;
    auto& list = static_cast<Ordered::object_t::Container&>(map);
    list.reserve(f.members.size());
    for (auto& [k, v] : f.members) list.emplace_back(std::move(k), std::move(v));
    return put(Ordered(std::move(map)));
  }

  bool put(Ordered v) {
    if (frames_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (!f.object) {
      f.items.push_back(std::move(v));
      return true;
    }
    auto& list = f.members;
    if (f.index.empty() && list.size() >= indexFrom) {
      f.index.reserve(list.size() * 2);
      for (std::size_t i = 0; i < list.size(); i++) f.index.emplace(list[i].first, i);
    }
    std::optional<std::size_t> at;
    if (!f.index.empty()) {
      if (auto it = f.index.find(f.key); it != f.index.end()) at = it->second;
    } else {
      for (std::size_t i = 0; i < list.size(); i++) {
        if (list[i].first == f.key) {
          at = i;
          break;
        }
      }
    }
    if (at) {
      list[*at].second = std::move(v);
      return true;
    }
    if (!f.index.empty()) f.index.emplace(f.key, list.size());
    list.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  std::vector<Frame> frames_;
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
  TreeBuilder sax;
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
  out.value = std::move(sax.root);
  return out;
}

Result<Ordered> parseStrict(std::string_view text) {
  TreeBuilder sax;
  bool good = Ordered::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!good || sax.failed) return fail(sax.message.empty() ? "invalid JSON" : cleanMessage(sax.message));
  return std::move(sax.root);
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

}  // namespace detail

}  // namespace lumbra::json
