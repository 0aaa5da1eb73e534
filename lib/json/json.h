// JSON helpers on nlohmann-json.
//
// Output: `dump` writes compact JSON with "<", ">", "&", U+2028 and U+2029
// escaped inside strings, so a JSON answer is safe to embed in HTML; invalid
// UTF-8 is replaced by U+FFFD instead of throwing. Maps use `Value` (keys
// sorted), records use `Ordered` (members in field order).
//
// Input: `parseFirst` reads the first JSON value of a text and ignores what
// follows it. `decode` binds a parsed value to a record declared with a
// `describe(Fields&, T&)` function next to the struct: a member matches a
// field by exact name, else without regard to case; unknown members are
// ignored; null leaves a field as it was; a value of the wrong type is an
// error (the other members are still bound, as far as they go).
//
// Cost: parsing is linear in the text, whatever the number of members of
// an object; values nest at most `maxDepth` deep, and a record takes an
// object of at most `maxRecordMembers` members (its own fields are a
// handful; anything near the bound is not a request of that shape).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/core/ascii.h"
#include "lib/core/result.h"

namespace lumbra::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr std::size_t maxDepth = 512;
inline constexpr std::size_t maxRecordMembers = 1000;

std::string dump(const Value& v);
std::string dump(const Ordered& v);
// Indented by two spaces per level, for settings files (no final newline).
std::string dumpIndented(const Ordered& v);

// Escapes <, >, &, U+2028 and U+2029 in already dumped JSON text.
std::string escapeHTMLSafe(std::string_view dumped);

struct ParseOutcome {
  Ordered value;
  bool ok = false;
  bool empty = false;        // the text held nothing but white space
  bool endOfInput = false;   // the failure was running out of input mid-value
  std::string error;         // description of the fault
};
ParseOutcome parseFirst(std::string_view text);

// Strict whole-text parse (settings files): trailing data is an error.
Result<Ordered> parseStrict(std::string_view text);

class Fields;

template <class T>
concept Record = requires(Fields& f, T& t) { describe(f, t); };

namespace detail {
std::string kindName(const Ordered& v);
}  // namespace detail

// Binds `v` into `dst`; returns the first type error.
template <class T>
Result<void> decode(const Ordered& v, T& dst);

class Fields {
 public:
  template <class T>
  void operator()(std::string_view name, T& dst) {
    entries_.push_back({std::string(name), [&dst](const Ordered& v) { return decode(v, dst); }});
  }

  Result<void> bindObject(const Ordered& obj) {
    std::optional<Error> first;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& key = it.key();
      const Entry* match = nullptr;
      for (const Entry& e : entries_) {
        if (e.name == key) {
          match = &e;
          break;
        }
      }
      if (!match) {
        for (const Entry& e : entries_) {
          if (asciiEqualFold(e.name, key)) {
            match = &e;
            break;
          }
        }
      }
      if (!match) continue;
      auto r = match->set(it.value());
      if (!r && !first) first = r.error().withMessage(r.error().message() + " (member \"" + key + "\")");
    }
    if (first) return fail(*first);
    return ok();
  }

 private:
  struct Entry {
    std::string name;
    std::function<Result<void>(const Ordered&)> set;
  };
  std::vector<Entry> entries_;
};

inline Error typeError(const Ordered& v, std::string_view want) {
  return Error("json: cannot unmarshal " + detail::kindName(v) + " into value of type " + std::string(want));
}

template <class T>
Result<void> decode(const Ordered& v, T& dst) {
  if (v.is_null()) return ok();  // null leaves the destination alone
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(typeError(v, "string"));
    dst = v.get_ref<const std::string&>();
    return ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(typeError(v, "bool"));
    dst = v.get<bool>();
    return ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(typeError(v, "integer"));
      dst = static_cast<T>(u);
      return ok();
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
          return fail(typeError(v, "integer"));
      } else {
        if (s < 0) return fail(typeError(v, "integer"));
      }
      dst = static_cast<T>(s);
      return ok();
    }
    return fail(typeError(v, "integer"));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail(typeError(v, "number"));
    dst = v.get<T>();
    return ok();
  } else if constexpr (std::is_same_v<T, Ordered>) {
    dst = v;
    return ok();
  } else if constexpr (requires { typename T::value_type; dst.has_value(); dst.emplace(); }) {
    // std::optional
    typename T::value_type inner{};
    if (dst.has_value()) inner = *dst;
    auto r = decode(v, inner);
    dst = std::move(inner);
    return r;
  } else if constexpr (requires { dst.push_back(std::declval<typename T::value_type>()); }) {
    if (!v.is_array()) return fail(typeError(v, "array"));
    dst.clear();
    std::optional<Error> first;
    for (const auto& item : v) {
      typename T::value_type x{};
      auto r = decode(item, x);
      if (!r && !first) first = r.error();
      dst.push_back(std::move(x));
    }
    if (first) return fail(*first);
    return ok();
  } else if constexpr (requires { typename T::mapped_type; dst.emplace(std::string(), std::declval<typename T::mapped_type>()); }) {
    if (!v.is_object()) return fail(typeError(v, "object"));
    std::optional<Error> first;
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type x{};
      auto r = decode(it.value(), x);
      if (!r && !first) first = r.error();
      dst[it.key()] = std::move(x);
    }
    if (first) return fail(*first);
    return ok();
  } else {
    static_assert(Record<T>, "type has no describe(Fields&, T&)");
    if (!v.is_object()) return fail(typeError(v, "object"));
    if (v.size() > maxRecordMembers) {
      return fail(Error("json: object of " + std::to_string(v.size()) + " members is more than the " +
                        std::to_string(maxRecordMembers) + " this request takes"));
    }
    Fields f;
    describe(f, dst);
    return f.bindObject(v);
  }
}

}  // namespace lumbra::json
