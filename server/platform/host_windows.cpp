// The DNS host name of the machine in UTF-8.
#include <windows.h>

#include <string>

#include "server/platform/host.h"

namespace lumbra::platform {

std::string hostName() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "";
  // The first call only measures. On success size leaves out the terminator, so n counts just the
  // bytes of the name and out ends up without a trailing zero.
  int n = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace lumbra::platform
