// The data the server carries (pages, templates, documents, archives),
// linked into the binary from server/assets at build time.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace lumbra::assets {

struct Entry {
  std::string_view name;  // path relative to server/assets, "/" separated
  std::string_view data;
};

std::span<const Entry> all();

// The bytes of one asset, or nothing when the server carries no such file.
std::optional<std::string_view> find(std::string_view name);

}  // namespace lumbra::assets
