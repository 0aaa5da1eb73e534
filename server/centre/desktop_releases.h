// The desktop client's release record: a fixed version whose download
// URLs are built on the public URL of each request
// (Releases::latestDesktopRelease). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace lumbra {

inline constexpr std::string_view desktopClientVersion = "1.0.22";

// The record on base (a public URL without a final "/"); members sorted.
json::Value desktopReleaseJSON(const std::string& base);

}  // namespace lumbra
