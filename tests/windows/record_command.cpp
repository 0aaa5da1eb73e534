// Stands in for powershell.exe when the payload's .cmd wrappers are run
// under wine: appends the exact command line it was started with and its
// working folder, as UTF-8 lines, to the file that LUMBRA_RECORD_FILE names,
// and ends with the status that LUMBRA_RECORD_STATUS gives (0 without it).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(n < value.size() ? n : 0);
  return value;
}

}  // namespace

int main() {
  std::wstring cwd(32768, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  const std::string record = "cmdline=" + utf8(GetCommandLineW()) + "\ncwd=" + utf8(cwd) + "\n";

  const std::wstring path = variable(L"LUMBRA_RECORD_FILE");
  if (path.empty()) return 120;
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return 121;
  DWORD written = 0;
  BOOL ok = WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(f);
  if (!ok || written != record.size()) return 122;
  const std::wstring status = variable(L"LUMBRA_RECORD_STATUS");
  return status.empty() ? 0 : static_cast<int>(std::wcstol(status.c_str(), nullptr, 10));
}
