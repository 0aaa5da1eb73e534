/*
 * Asks isatty about descriptor 0; an error counts as no terminal.
 */
#include <unistd.h>

#include "server/platform/terminal.h"

namespace lumbra::platform {

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace lumbra::platform
