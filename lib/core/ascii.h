// ASCII case: the case rule of protocol words (header names and tokens,
// schemes, media types, switches), in which A-Z and a-z pair up and every
// other byte, UTF-8 included, is only equal to itself. Unlike std::tolower
// it never asks the locale. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace lumbra {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b are the same text when ASCII case is ignored.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace lumbra
