// A Windows console shows text in its code page: switching both directions
// to UTF-8 makes the log and the Chinese texts of the console dialogue read
// as they are written. Ctrl+C, Ctrl+Break and closing the console window end
// the server at once, like an interrupt on other systems: every write that
// was answered is already in the database and the files.
#include <windows.h>

#include <cstdio>

#include "server/platform/console.h"

namespace lumbra::platform {

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::fflush(stderr);
      std::fflush(stdout);
      ExitProcess(0);
    default:
      return FALSE;
  }
}

}  // namespace

void setUpConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace lumbra::platform
