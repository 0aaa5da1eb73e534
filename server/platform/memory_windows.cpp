// The Windows heap has no arenas per thread to bound.
#include "server/platform/memory.h"

namespace lumbra::platform {

void setUpAllocator() {}

}  // namespace lumbra::platform
