// The presigned URLs that send a client straight to a bucket, for direct
// downloads and direct upload parts alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lumbra {

// The longest a presigned URL of a download or a part grant stays valid.
inline constexpr int64_t directURLSeconds = 300;

// (origin, ok): scheme + "://" + host (port included, as the URL gives it)
// of a URL that may carry bytes to or from the bucket: it must parse, have
// a host, no user information and no fragment, and be https, or http to
// exactly 127.0.0.1, localhost or ::1. Otherwise ("", false).
std::pair<std::string, bool> directStorageOrigin(std::string_view url);

}  // namespace lumbra
