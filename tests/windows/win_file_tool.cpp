// A small Windows program for the tests under wine that look at what the
// server left behind from the Windows side:
//   win_file_tool acl PATH           prints the file's access list as a descriptor string
//   win_file_tool sid                prints the user SID of the running process
//   win_file_tool lock PATH SECONDS  takes the exclusive upload lock on PATH without
//                                    waiting, prints "granted" or "busy", and holds a
//                                    granted lock for SECONDS before it exits
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/platform/private_file_windows.h"
#include "server/platform/upload_lock.h"
#include "server/platform/windows_error.h"

using namespace lumbra;

int main() {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.push_back(platform::utf8Text(wargv[i]));
  LocalFree(wargv);
  if (args.size() >= 3 && args[1] == "acl") {
    auto s = platform::fileAccessListString(args[2]);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", s->c_str());
    return 0;
  }
  if (args.size() >= 2 && args[1] == "sid") {
    std::wstring sid;
    if (DWORD e = platform::systemPrivateFileCalls().userSidString(sid); e != 0) return 1;
    std::printf("%s\n", platform::utf8Text(sid).c_str());
    return 0;
  }
  if (args.size() >= 4 && args[1] == "lock") {
    auto f = platform::openUploadLockFile(args[2]);
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().message().c_str());
      return 1;
    }
    auto granted = platform::tryUploadLock(*f, true);
    if (!granted) {
      std::fprintf(stderr, "%s\n", granted.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", *granted ? "granted" : "busy");
    std::fflush(stdout);
    if (*granted) Sleep(static_cast<DWORD>(std::stoi(args[3])) * 1000);
    // The process ends with the handle open: the system drops the lock.
    return 0;
  }
  std::fprintf(stderr, "usage: win_file_tool acl PATH | sid | lock PATH SECONDS\n");
  return 2;
}
