// The machine's host name, as the operating system reports it; empty when
// it has none or cannot tell.
#pragma once

#include <string>

namespace lumbra::platform {

std::string hostName();

}  // namespace lumbra::platform
