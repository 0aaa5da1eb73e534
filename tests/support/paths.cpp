#include "tests/support/support.h"

namespace lumbra::test {

std::string sourceDir() { return LUMBRA_SOURCE_DIR; }
std::string serverBin() { return LUMBRA_SERVER_BIN; }
std::string payloadDir() { return LUMBRA_PAYLOAD_DIR; }

}  // namespace lumbra::test
