/*
 * Finds an embedded asset by its exact name, scanning all() for the first match.
 */
#include "server/base/assets.h"

namespace lumbra::assets {

std::optional<std::string_view> find(std::string_view name) {
  for (const Entry& e : all()) {
    if (e.name == name) return e.data;
  }
  return std::nullopt;
}

}  // namespace lumbra::assets
