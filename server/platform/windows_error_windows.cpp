/*
 * Converts text between UTF-8 and UTF-16 by measuring first and then filling a string of exactly
 * that size, and builds errors from Windows codes with it.
 */
#include "server/platform/windows_error.h"

#include "server/platform/os_error.h"

namespace lumbra::platform {

std::wstring widePath(std::string_view s) {
  // The conversion call reports a zero length as an error, so empty text is answered here.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8Text(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

Error windowsError(std::string_view what, DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast and the LocalFree. IGNORE_INSERTS leaves placeholders alone, as no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? utf8Text(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  // System texts end in a period and a line break: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "system error";
  std::string msg = std::string(what) + ": " + text + " (error " + std::to_string(code) + ")";
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return errNotExist.withMessage(std::move(msg));
  return Error(std::move(msg));
}

}  // namespace lumbra::platform
