/*
 * Gives tests the paths set by build macros, and reads CI from the environment: unset, empty, "0"
 * or "false" means no.
 */
#include "tests/support/support.h"

#include <cstdlib>

namespace lumbra::test {

std::string sourceDir() { return LUMBRA_SOURCE_DIR; }
std::string serverBin() { return LUMBRA_SERVER_BIN; }

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}
std::string payloadDir() { return LUMBRA_PAYLOAD_DIR; }

}  // namespace lumbra::test
