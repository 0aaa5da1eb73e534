// Windows system errors as the server's errors, and UTF-8 paths for the
// wide-character API. Used by the Windows platform units only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "lib/core/result.h"

namespace lumbra::platform {

// "what: <system text> (error N)". A missing file or path carries the
// identity errNotExist, as the POSIX errors do.
Error windowsError(std::string_view what, DWORD code);

std::wstring widePath(std::string_view utf8);
std::string utf8Text(std::wstring_view wide);

}  // namespace lumbra::platform
