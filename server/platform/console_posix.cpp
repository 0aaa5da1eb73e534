// Terminals take UTF-8 as it is written; nothing to set up.
#include "server/platform/console.h"

namespace lumbra::platform {

void setUpConsole() {}

}  // namespace lumbra::platform
