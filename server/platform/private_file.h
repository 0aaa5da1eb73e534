// Protection of secret-bearing files (the server token, the saved mail and
// chat-model settings): after protectPrivateFile only the running user, and
// on systems that have one the local system account, can read or change the
// file. The file must exist; nothing else about it is changed.
#pragma once

#include <string>

#include "lib/core/result.h"

namespace lumbra::platform {

Result<void> protectPrivateFile(const std::string& path);

}  // namespace lumbra::platform
