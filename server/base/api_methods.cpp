/*
 * Folds the registered route patterns into method bits per path form, then answers which methods a
 * request path accepts. The constructor sorts each pattern into an exact path, a family or a
 * shape; lookup searches the same lists and text turns the bits it finds into words. Both sides
 * cut paths with segmentsOf, so pattern and request segments line up by index.
 */
#include "server/base/api_methods.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace lumbra {

namespace {

// The index is both the method's bit and its place in the text: GET is 1, POST is 4, and 5 reads
// "GET, POST".
constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

unsigned methodBit(std::string_view m) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == m) return 1u << i;
  }
  throw std::logic_error("API route with a method the front does not list: " + std::string(m));
}

// Gives one segment more than there are slashes, so empty ones stay: "queues/" gives "queues" and
// "".
std::vector<std::string_view> segmentsOf(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = rest.find('/');
    out.push_back(rest.substr(0, i));
    if (i == std::string_view::npos) return out;
    rest.remove_prefix(i + 1);
  }
}

bool isWildcard(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

ApiMethods::ApiMethods(const std::vector<std::string>& patterns, Families families) {
  for (auto& p : families.prefixes) prefixes_.emplace_back(std::move(p), 0);
  for (auto& p : families.oneSegment) oneSegment_.emplace_back(std::move(p), 0);
  for (const std::string& pattern : patterns) {
    size_t sp = pattern.find(' ');
    if (sp == std::string::npos) continue;
    std::string_view method = std::string_view(pattern).substr(0, sp);
    std::string_view path = std::string_view(pattern).substr(sp + 1);
    if (!path.starts_with("/api") || path.starts_with("/api/admin/")) continue;
    const unsigned bit = methodBit(method);
    // Drops "{$}" but keeps the slash; done later, the test for "{" below would take the marker
    // for a wildcard.
    if (path.ends_with("/{$}")) path.remove_suffix(3);
    const bool literal = path.find('{') == std::string_view::npos;
    if (literal) {
      exact_[std::string(path)] |= bit;
      continue;
    }
    // The first prefix that fits takes the route alone, so a longer prefix must stand before a
    // shorter one that it begins with.
    auto family = [&](auto& list) {
      for (auto& [prefix, methods] : list) {
        if (path.starts_with(prefix)) {
          methods |= bit;
          return true;
        }
      }
      return false;
    };
    if (family(oneSegment_) || family(prefixes_)) continue;
    Shape shape;
    for (std::string_view seg : segmentsOf(path.substr(1))) {
      const bool wild = isWildcard(seg);
      // A shape has a fixed number of segments, so a rest wildcard is accepted only under a
      // family.
      if (wild && seg.ends_with("...}")) throw std::logic_error("API route with a rest wildcard: " + pattern);
      shape.segments.emplace_back(wild ? std::string_view() : seg);
      shape.wildcard.push_back(wild);
    }
    // Wildcard names don't count: GET on "/api/x/{id}" and DELETE on "/api/x/{key}" share one
    // shape.
    auto same = std::find_if(shapes_.begin(), shapes_.end(), [&](const Shape& s) {
      return s.segments == shape.segments && s.wildcard == shape.wildcard;
    });
    if (same != shapes_.end()) {
      same->methods |= bit;
    } else {
      shape.methods = bit;
      shapes_.push_back(std::move(shape));
    }
  }
}

std::string ApiMethods::text(unsigned methods) {
  std::string out;
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (!(methods & (1u << i))) continue;
    if (!out.empty()) out += ", ";
    out += kMethods[i];
  }
  return out;
}

std::pair<std::string, bool> ApiMethods::lookup(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return {text(it->second), true};
  for (const auto& [prefix, methods] : oneSegment_) {
    if (methods && path.starts_with(prefix) && path.substr(prefix.size()).find('/') == std::string_view::npos)
      return {text(methods), true};
  }
  // Without this, "/api/queues/" would fit the shape of "/api/queues/{id}" with an empty id. The
  // prefix families are still tried for it.
  const bool ownSlash = path.ends_with('/') && exact_.contains(path.substr(0, path.size() - 1));
  if (!ownSlash && path.starts_with('/')) {
    const auto segs = segmentsOf(path.substr(1));
    for (const Shape& s : shapes_) {
      if (s.segments.size() != segs.size()) continue;
      bool match = true;
      for (size_t i = 0; i < segs.size() && match; ++i) match = s.wildcard[i] || s.segments[i] == segs[i];
      if (match) return {text(s.methods), true};
    }
  }
  for (const auto& [prefix, methods] : prefixes_) {
    if (methods && path.size() > prefix.size() && path.starts_with(prefix)) return {text(methods), true};
  }
  return {"", false};
}

}  // namespace lumbra
