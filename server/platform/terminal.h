// Whether standard input is an interactive terminal. Redirected files and
// pipes are not, and neither is a closed standard input.
#pragma once

namespace lumbra::platform {

bool stdinIsTerminal();

}  // namespace lumbra::platform
