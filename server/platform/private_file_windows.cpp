// A private file's access list on Windows: a protected discretionary list
// (nothing inherited from the folder) that grants full access to the local
// system account and to the user of the running process, and to nobody else.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "server/platform/private_file.h"
#include "server/platform/private_file_windows.h"
#include "server/platform/windows_error.h"

namespace lumbra::platform {

namespace {

// Writes sid only on success; on failure the code of the failing call is returned and sid stays as
// it was.
DWORD userSidString(std::wstring& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made for the byte count it leaves in
  // size. The second call decides whether the step succeeded.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    // Saved before CloseHandle, which may replace the thread's last error.
    DWORD e = GetLastError();
    CloseHandle(token);
    return e;
  }
  CloseHandle(token);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return GetLastError();
  sid = text;
  LocalFree(text);
  return ERROR_SUCCESS;
}

// On success sd is memory of the local heap, which the caller must hand to freeDescriptor.
DWORD descriptorFromString(const std::wstring& sddl, PSECURITY_DESCRIPTOR& sd) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return GetLastError();
  return ERROR_SUCCESS;
}

// dacl points into sd, not to a copy, so it must not be used after sd is freed.
DWORD descriptorDacl(PSECURITY_DESCRIPTOR sd, bool& present, PACL& dacl) {
  BOOL has = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(sd, &has, &dacl, &defaulted)) return GetLastError();
  present = has != FALSE;
  return ERROR_SUCCESS;
}

// The protected flag is what cuts off entries inherited from the folder. Owner and group are not
// named in the flags, so their null arguments leave them unchanged.
DWORD setProtectedDacl(const std::wstring& path, PACL dacl) {
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               dacl, nullptr);
}

void freeDescriptor(PSECURITY_DESCRIPTOR sd) { LocalFree(sd); }

}  // namespace

const PrivateFileCalls& systemPrivateFileCalls() {
  static const PrivateFileCalls calls{userSidString, descriptorFromString, descriptorDacl, setProtectedDacl,
                                      freeDescriptor};
  return calls;
}

// D:P opens a protected list; each A;;FA entry allows full file access, first to SY (local
// system), then to the given SID.
std::wstring privateDescriptorString(const std::wstring& sid) { return L"D:P(A;;FA;;;SY)(A;;FA;;;" + sid + L")"; }

Result<void> protectPrivateFileWith(const PrivateFileCalls& calls, const std::string& path) {
  std::wstring sid;
  if (DWORD e = calls.userSidString(sid); e != ERROR_SUCCESS) return fail(windowsError("read process user", e));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (DWORD e = calls.descriptorFromString(privateDescriptorString(sid), sd); e != ERROR_SUCCESS)
    return fail(windowsError("build security descriptor", e));
  // Frees sd on each return below, the error returns included. It lives to the end of the function
  // because dacl still points into sd when the list is set.
  struct Free {
    const PrivateFileCalls& c;
    PSECURITY_DESCRIPTOR sd;
    ~Free() { c.freeDescriptor(sd); }
  } freeLater{calls, sd};
  bool present = false;
  PACL dacl = nullptr;
  if (DWORD e = calls.descriptorDacl(sd, present, dacl); e != ERROR_SUCCESS)
    return fail(windowsError("read security descriptor", e));
  // Without a list there is nothing to restrict access with, and setting a null one would open the
  // file to everybody, so this counts as an error.
  if (!present) return fail(windowsError("read security descriptor", ERROR_OBJECT_NOT_FOUND));  // 4312
  if (DWORD e = calls.setProtectedDacl(widePath(path), dacl); e != ERROR_SUCCESS)
    return fail(windowsError("protect " + path, e));
  return ok();
}

Result<void> protectPrivateFile(const std::string& path) {
  return protectPrivateFileWith(systemPrivateFileCalls(), path);
}

Result<std::string> fileAccessListString(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  DWORD e = GetNamedSecurityInfoW(widePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd);
  if (e != ERROR_SUCCESS) return fail(windowsError("read access list of " + path, e));
  wchar_t* text = nullptr;
  BOOL okay = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr);
  // Read before LocalFree can change it; it has a meaning only when okay is false.
  DWORD convErr = GetLastError();
  LocalFree(sd);
  if (!okay) return fail(windowsError("convert access list", convErr));
  std::string out = utf8Text(text);
  LocalFree(text);
  return out;
}

}  // namespace lumbra::platform
