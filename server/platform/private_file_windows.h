// The system calls behind protectPrivateFile on Windows, as a table, so that
// the order of the steps and the errors each one returns can be tested with
// a stand-in for the system.
#pragma once

#include <windows.h>

#include <string>

#include "lib/core/result.h"

namespace lumbra::platform {

struct PrivateFileCalls {
  // Each returns the system error of its step, ERROR_SUCCESS (0) on success.
  DWORD (*userSidString)(std::wstring& sid);  // the running process token's user, as a SID string
  DWORD (*descriptorFromString)(const std::wstring& sddl, PSECURITY_DESCRIPTOR& sd);
  DWORD (*descriptorDacl)(PSECURITY_DESCRIPTOR sd, bool& present, PACL& dacl);
  DWORD (*setProtectedDacl)(const std::wstring& path, PACL dacl);
  void (*freeDescriptor)(PSECURITY_DESCRIPTOR sd);
};

const PrivateFileCalls& systemPrivateFileCalls();

// The descriptor string of the private access list for a user SID.
std::wstring privateDescriptorString(const std::wstring& sid);

Result<void> protectPrivateFileWith(const PrivateFileCalls& calls, const std::string& path);

// The file's discretionary access list as a descriptor string ("D:P(...)").
Result<std::string> fileAccessListString(const std::string& path);

}  // namespace lumbra::platform
