/*
 * Reads the host name with gethostname into a zeroed buffer, whose spared last byte keeps it
 * terminated.
 */
#include <limits.h>
#include <unistd.h>

#include "server/platform/host.h"

namespace lumbra::platform {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace lumbra::platform
