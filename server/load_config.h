// The process configuration as a start reads it.
#pragma once

#include "lib/core/result.h"
#include "server/base/config.h"

namespace lumbra {

// Reads the environment and the settings files (the server token, the saved
// mail settings, the storage profile file) and refuses mail settings that
// cannot send. Any failure ends it with one error and no configuration.
Result<Config> loadConfig();

}  // namespace lumbra
