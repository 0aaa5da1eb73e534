// The entry point of lumbra-server-setup.exe: a GUI program without a window
// of its own; its exit status is the flow's.
#include <windows.h>

#include <exception>

#include "cmd/lumbra-server-setup/platform_windows.h"
#include "cmd/lumbra-server-setup/setup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  lumbra::setup::WindowsPlatform platform;
  try {
    return lumbra::setup::run(platform, platform.arguments());
  } catch (const std::exception& e) {
    // A system function that cannot be found.
    platform.writeStderr(std::string(lumbra::setup::text::failurePrefix) + e.what() + "\n");
    return 1;
  }
}
