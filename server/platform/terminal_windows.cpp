// Standard input is interactive when it is a console, or the pseudo-terminal
// pipe of a Cygwin or MSYS terminal (its name holds "-pty" and ends in
// "-from-master"). A missing standard input is none.
#include <windows.h>

#include <string>
#include <vector>

#include "server/platform/terminal.h"

namespace lumbra::platform {

bool stdinIsTerminal() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return true;
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
  if (!GetFileInformationByHandleEx(h, FileNameInfo, buf.data(), static_cast<DWORD>(buf.size()))) return false;
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  bool cygOrMsys = name.find(L"\\cygwin-") == 0 || name.find(L"\\msys-") == 0;
  bool pty = name.find(L"-pty") != std::wstring::npos;
  bool master = name.size() >= 12 && name.compare(name.size() - 12, 12, L"-from-master") == 0;
  return cygOrMsys && pty && master;
}

}  // namespace lumbra::platform
