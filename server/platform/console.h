// The console the server runs in: set up once at the start of main, so that
// the log and the console dialogue read and write UTF-8 text.
#pragma once

namespace lumbra::platform {

void setUpConsole();

}  // namespace lumbra::platform
