// The setup program's platform on Windows. Every system function is looked
// up by name at run time in its system library (loaded from the system
// folder only, never from the folder the setup was downloaded to), so the
// program carries no import of them and a missing one is a clear error.
#include "cmd/lumbra-server-setup/platform_windows.h"

#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <stdexcept>

#include "cmd/lumbra-server-setup/setup.h"
#include "lib/crypto/crypto.h"

// The payload archive, linked in by the build.
extern "C" const char lumbra_setup_payload_begin[];
// There is no length symbol; embedded takes the size as the distance between the two symbols.
extern "C" const char lumbra_setup_payload_end[];

namespace lumbra::setup {

namespace {

// Uses the module if it is already loaded and loads it otherwise. The module is never freed, so
// the returned pointers stay valid while the program runs. A missing library and a missing
// function end in the same exception, which wWinMain turns into a message and exit status 1.
void* procAddress(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC f = m ? GetProcAddress(m, name) : nullptr;
  if (!f) throw std::runtime_error(std::string("Windows 函数不可用：") + name);
  return reinterpret_cast<void*>(f);
}

// The function `name` of `dll`, looked up once.
#define WINFN(dll, name)                                                                        \
  ([]() {                                                                                       \
    static const auto f = reinterpret_cast<decltype(&::name)>(procAddress(dll, #name));        \
    return f;                                                                                   \
  }())

// WINFN's lambda captures nothing, so a library name must be a namespace-scope constant like these
// or a literal.
constexpr const wchar_t* kernel32 = L"kernel32.dll";
constexpr const wchar_t* user32 = L"user32.dll";
constexpr const wchar_t* shell32 = L"shell32.dll";
constexpr const wchar_t* ole32 = L"ole32.dll";
constexpr const wchar_t* advapi32 = L"advapi32.dll";

// The text is already cut at the first NUL, so c_str() of the result covers all of it. Copying
// unit by unit works because wchar_t has 16 bits on Windows.
std::wstring wide(std::string_view utf8) {
  std::u16string s = utf16Lossy(utf8);
  return std::wstring(s.begin(), s.end());
}
std::wstring wide16(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
// The count is in UTF-16 units, without a terminator; the text need not end in NUL.
std::string narrow(const wchar_t* w, size_t n) {
  return utf8From16(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
}
std::string narrow(const wchar_t* w) { return narrow(w, wcslen(w)); }

// Gives the system's message without its line end and full stop, so it can stand inside a longer
// message: "Access is denied.\r\n" becomes "Access is denied". A code without a message gives
// "Windows error " and the number.
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system writes a pointer to its own buffer into the argument, hence
  // the cast; that buffer goes back through LocalFree. IGNORE_INSERTS is needed because no values
  // for placeholders are passed.
  DWORD n = WINFN(kernel32, FormatMessageW)(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string t;
  if (n && buf) {
    t = narrow(buf, n);
    WINFN(kernel32, LocalFree)(buf);
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.')) t.pop_back();
  if (t.empty()) t = "Windows error " + std::to_string(code);
  return t;
}

// Maps the codes for missing and already present paths to the two sentinel errors, keeping the
// full message, so that callers can test for these cases without knowing Windows codes. Other
// codes give a plain error.
Error sysError(const std::string& what, DWORD code) {
  Error e(what + ": " + systemText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return errNotExist.withMessage(e.message());
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return errExist.withMessage(e.message());
  return e;
}

// The value is overwritten by later system calls, so it must be read before any clean-up call such
// as CloseHandle.
DWORD lastError() { return WINFN(kernel32, GetLastError)(); }

std::string hresultHex(HRESULT hr) {
  char b[16];
  // The cast prints a negative HRESULT as its bit pattern, for example 0x80070005; these 10
  // characters and the terminator fit the buffer.
  snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(hr));
  return b;
}

constexpr GUID folderPrograms{0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
constexpr GUID folderDesktop{0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};

}  // namespace

std::vector<std::string> WindowsPlatform::arguments() {
  int argc = 0;
  wchar_t** argv = WINFN(shell32, CommandLineToArgvW)(WINFN(kernel32, GetCommandLineW)(), &argc);
  std::vector<std::string> out;
  // Starts at 1 to leave out the program's own name. If the command line cannot be split, argv is
  // null and the list is empty.
  for (int i = 1; argv && i < argc; i++) out.push_back(narrow(argv[i]));
  // The pointers and their texts are one block, so one LocalFree releases them all, after the
  // copies are made.
  if (argv) WINFN(kernel32, LocalFree)(argv);
  return out;
}

// The view points into the program's own image: nothing is copied and it stays valid while the
// program runs.
std::optional<std::string_view> WindowsPlatform::embedded(std::string_view path) {
  if (path != payloadPath) return std::nullopt;
  return std::string_view(lumbra_setup_payload_begin,
                          static_cast<size_t>(lumbra_setup_payload_end - lumbra_setup_payload_begin));
}

// The function does not report the length it needs, so the buffer doubles until the path fits.
Result<std::string> WindowsPlatform::executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = WINFN(kernel32, GetModuleFileNameW)(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(sysError("GetModuleFileNameW", lastError()));
    // A cut-off path returns the full buffer size. A path of 300 units returns 260 in the first
    // round, the buffer grows to 520, and the next round returns 300, the length without
    // terminator.
    if (n < buf.size()) return narrow(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> WindowsPlatform::workingDirectory() {
  // With no buffer the call returns the size needed, terminator included; the second call returns
  // the length without it.
  DWORD n = WINFN(kernel32, GetCurrentDirectoryW)(0, nullptr);
  if (n == 0) return fail(sysError("GetCurrentDirectoryW", lastError()));
  std::vector<wchar_t> buf(n + 1);
  n = WINFN(kernel32, GetCurrentDirectoryW)(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0) return fail(sysError("GetCurrentDirectoryW", lastError()));
  return narrow(buf.data(), n);
}

std::optional<std::string> WindowsPlatform::lookupEnv(const std::string& name) {
  std::wstring w = wide(name);
  // A zero result below has more than one meaning, which the error code decides. Clearing it keeps
  // an older code from being read as this call's result.
  WINFN(kernel32, SetLastError)(0);
  DWORD n = WINFN(kernel32, GetEnvironmentVariableW)(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (lastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // Present but empty, which callers can tell apart from nullopt.
    return std::string();
  }
  // n counts the terminator here. A variable set to nothing gives 1, and the second call then
  // returns 0 and an empty text.
  std::vector<wchar_t> buf(n);
  n = WINFN(kernel32, GetEnvironmentVariableW)(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  return narrow(buf.data(), n);
}

std::vector<std::string> WindowsPlatform::environment() {
  std::vector<std::string> out;
  wchar_t* block = WINFN(kernel32, GetEnvironmentStringsW)();
  if (!block) return out;
  // The block is a row of NUL-terminated texts closed by an empty one, as in "A=1\0B=2\0\0", so
  // each step is the length plus one. Entries that begin with "=", which Windows keeps for drive
  // folders, are passed on too.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  WINFN(kernel32, FreeEnvironmentStringsW)(block);
  return out;
}

namespace {
// A GUI program may have no standard handles; the text is then dropped silently. A failed write
// also ends the output without an error, since the interface has no way to report one.
void writeHandle(DWORD which, std::string_view text) {
  HANDLE h = WINFN(kernel32, GetStdHandle)(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD done = 0;
    // Each call writes at most 1 MiB, which keeps the size within a DWORD. A call that writes
    // nothing ends the loop, which would otherwise never finish.
    if (!WINFN(kernel32, WriteFile)(h, text.data(), static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20)), &done,
                                    nullptr) ||
        done == 0)
      return;
    text.remove_prefix(done);
  }
}
}  // namespace

void WindowsPlatform::writeStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void WindowsPlatform::writeStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

uint32_t WindowsPlatform::randomNumber() {
  uint32_t v = 0;
  crypto::randomBytes(&v, sizeof v);
  return v;
}

int WindowsPlatform::messageBox(const std::u16string& text, const std::u16string& caption, uint32_t style) {
  // The converted texts are temporaries that live until the end of the statement, so they last
  // until the user closes the box.
  return WINFN(user32, MessageBoxW)(nullptr, wide16(text).c_str(), wide16(caption).c_str(), style);
}

intptr_t WindowsPlatform::shellExecute(const std::u16string& verb, const std::u16string& file,
                                       const std::u16string& dir, int show) {
  HINSTANCE r = WINFN(shell32, ShellExecuteW)(nullptr, wide16(verb).c_str(), wide16(file).c_str(), nullptr,
                                              wide16(dir).c_str(), show);
  // The value is a handle in type only: above 32 means success, and the caller has to judge it.
  return reinterpret_cast<intptr_t>(r);
}

Result<std::string> WindowsPlatform::knownFolder(KnownFolder which) {
  PWSTR path = nullptr;
  // Any value other than Programs selects the desktop.
  HRESULT hr = WINFN(shell32, SHGetKnownFolderPath)(which == KnownFolder::Programs ? folderPrograms : folderDesktop, 0,
                                                    nullptr, &path);
  if (FAILED(hr)) {
    // The path belongs to the caller even when the call fails, so it is released on both ways out.
    if (path) WINFN(ole32, CoTaskMemFree)(path);
    // An HRESULT is not a last-error code, so this error never becomes errNotExist, even for a
    // missing folder.
    return fail(Error("SHGetKnownFolderPath: " + systemText(static_cast<DWORD>(hr)) + " (" + hresultHex(hr) + ")"));
  }
  std::string out = narrow(path);
  WINFN(ole32, CoTaskMemFree)(path);
  return out;
}

// Success includes S_FALSE, for a thread that was already initialized; that too needs its own
// coUninitialize.
int32_t WindowsPlatform::coInitializeEx(uint32_t flags) { return WINFN(ole32, CoInitializeEx)(nullptr, flags); }
void WindowsPlatform::coUninitialize() { WINFN(ole32, CoUninitialize)(); }

// The casts rely on Guid having the layout of GUID. On success the caller owns one reference in
// *out and must give it back by calling Release, entry 2 of the method table, through comCall.
int32_t WindowsPlatform::coCreateInstance(const Guid& clsid, uint32_t context, const Guid& iid, void** out) {
  return WINFN(ole32, CoCreateInstance)(reinterpret_cast<const GUID&>(clsid), nullptr, context,
                                        reinterpret_cast<const GUID&>(iid), out);
}

int32_t WindowsPlatform::comCall(void* object, int entry, std::span<const uintptr_t> words) {
  // A COM object begins with a pointer to its method table, so the object is read once to reach
  // the table, and entry then picks the function. The index is not checked and must fit the
  // interface that the pointer was obtained for.
  void* const* table = *static_cast<void* const* const*>(object);
  void* fn = table[entry];
  // The word count picks the function type, with the object as the implicit first argument. The
  // count must match the method's parameters, with pointers and integers each passed as one word.
  switch (words.size()) {
    case 0:
      // The low 32 bits are kept, which is the whole HRESULT.
      return static_cast<int32_t>(reinterpret_cast<uintptr_t(STDMETHODCALLTYPE*)(void*)>(fn)(object));
    case 1:
      return static_cast<int32_t>(
          reinterpret_cast<uintptr_t(STDMETHODCALLTYPE*)(void*, uintptr_t)>(fn)(object, words[0]));
    default:
      // Reads two words, so the span must hold both.
      return static_cast<int32_t>(reinterpret_cast<uintptr_t(STDMETHODCALLTYPE*)(void*, uintptr_t, uintptr_t)>(fn)(
          object, words[0], words[1]));
  }
}

// Opens the key if it exists and creates it otherwise, so repeating a setup does not fail here.
// The caller must close the returned key with regCloseKey.
Result<uintptr_t> WindowsPlatform::regCreateKey(const std::string& subkey, uint32_t access) {
  HKEY key = nullptr;
  LSTATUS rc = WINFN(advapi32, RegCreateKeyExW)(HKEY_CURRENT_USER, wide(subkey).c_str(), 0, nullptr,
                                                REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
  // Registry functions return their error code directly; lastError would not hold it.
  if (rc != ERROR_SUCCESS) return fail(sysError("RegCreateKeyExW " + subkey, static_cast<DWORD>(rc)));
  return reinterpret_cast<uintptr_t>(key);
}

Result<void> WindowsPlatform::regSetString(uintptr_t key, const std::string& name, const std::string& value) {
  std::wstring v = wide(value);
  // The size is in bytes and includes the terminator: "abc" gives (3 + 1) * 2 = 8.
  LSTATUS rc = WINFN(advapi32, RegSetValueExW)(reinterpret_cast<HKEY>(key), wide(name).c_str(), 0, REG_SZ,
                                               reinterpret_cast<const BYTE*>(v.c_str()),
                                               static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(sysError("RegSetValueExW " + name, static_cast<DWORD>(rc)));
  return ok();
}

void WindowsPlatform::regCloseKey(uintptr_t key) { WINFN(advapi32, RegCloseKey)(reinterpret_cast<HKEY>(key)); }

// Fails while the key still has subkeys, so these must be deleted first. A missing key comes back
// as errNotExist through sysError.
Result<void> WindowsPlatform::regDeleteKey(const std::string& subkey) {
  LSTATUS rc = WINFN(advapi32, RegDeleteKeyW)(HKEY_CURRENT_USER, wide(subkey).c_str());
  if (rc != ERROR_SUCCESS) return fail(sysError("RegDeleteKeyW " + subkey, static_cast<DWORD>(rc)));
  return ok();
}

Result<PathInfo> WindowsPlatform::stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  // This reads attributes without opening the file, so it also works on a file that another
  // program holds open.
  if (!WINFN(kernel32, GetFileAttributesExW)(wide(path).c_str(), GetFileExInfoStandard, &d))
    return fail(sysError("GetFileAttributesExW " + path, lastError()));
  bool dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool device = (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
  // A folder or device is not regular; a device is neither of the two.
  return PathInfo{!dir && !device, dir};
}

Result<std::vector<std::string>> WindowsPlatform::listDir(const std::string& path) {
  WIN32_FIND_DATAW fd{};
  std::wstring pattern = wide(path);
  // Adds a separator only where none is present: "C:\data" becomes "C:\data\*" and "C:\" becomes
  // "C:\*". An empty path gives "*", the current folder.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  HANDLE h = WINFN(kernel32, FindFirstFileW)(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = lastError();
    // A missing folder gives ERROR_PATH_NOT_FOUND instead, and so goes on to errNotExist below.
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // nothing matched
    return fail(sysError("open " + path, e));
  }
  std::vector<std::string> names;
  // FindFirstFileW has already filled fd with the first name, so the body runs before the first
  // FindNextFileW.
  do {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") names.push_back(narrow(n.c_str()));
  } while (WINFN(kernel32, FindNextFileW)(h, &fd));
  // Saved before FindClose can change it. Any code but "no more files" means the listing broke
  // off, and the partial list is discarded.
  DWORD e = lastError();
  WINFN(kernel32, FindClose)(h);
  if (e != ERROR_NO_MORE_FILES) return fail(sysError("readdir " + path, e));
  return names;
}

Result<std::string> WindowsPlatform::readFile(const std::string& path) {
  // Sharing everything lets the read succeed while another program has the file open for writing,
  // as long as that program shares reading.
  HANDLE h = WINFN(kernel32, CreateFileW)(wide(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysError("open " + path, lastError()));
  std::string out;
  LARGE_INTEGER size{};
  // The size only reserves memory. The loop reads until the end of the file, so a wrong or
  // outdated size does not shorten the result.
  if (WINFN(kernel32, GetFileSizeEx)(h, &size)) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!WINFN(kernel32, ReadFile)(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = lastError();
      WINFN(kernel32, CloseHandle)(h);
      return fail(sysError("read " + path, e));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  WINFN(kernel32, CloseHandle)(h);
  return out;
}

// Creates missing parents first by calling itself. For "C:\a\b" it handles "C:\a", whose parent
// "C:" stops the recursion, then creates "C:\a" and "C:\a\b". An existing folder counts as
// success. Folders made before a failure are left in place.
Result<void> WindowsPlatform::makeDirs(const std::string& path) {
  std::wstring w = wide(path);
  DWORD attr = WINFN(kernel32, GetFileAttributesW)(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return ok();
    // The name is taken by a file; the caller gets errExist.
    return fail(sysError("mkdir " + path, ERROR_ALREADY_EXISTS));
  }
  // Searching the UTF-8 bytes is correct, because neither separator can occur inside a multi-byte
  // character.
  size_t cut = path.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) {
    std::string parent = path.substr(0, cut);
    // Stop at a volume ("C:") or a share root.
    if (!(parent.size() == 2 && parent[1] == ':') && parent.find_first_not_of("\\/") != std::string::npos) {
      if (auto r = makeDirs(parent); !r) return r;
    }
  }
  if (!WINFN(kernel32, CreateDirectoryW)(w.c_str(), nullptr)) {
    DWORD e = lastError();
    // Someone else may create the folder between the check above and this call. That is success
    // too, provided the name is now a folder.
    if (e == ERROR_ALREADY_EXISTS) {
      DWORD a = WINFN(kernel32, GetFileAttributesW)(w.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return ok();
    }
    return fail(sysError("mkdir " + path, e));
  }
  return ok();
}

Result<uint64_t> WindowsPlatform::createNew(const std::string& path) {
  // CREATE_NEW lets the system test and create in one step, so two programs cannot both succeed.
  // Share mode 0 keeps others from opening the file until closeFile.
  HANDLE h = WINFN(kernel32, CreateFileW)(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysError("open " + path, lastError()));
  // The handle travels as a number; the caller must pass it to closeFile in every case, also after
  // a failed write.
  return reinterpret_cast<uint64_t>(h);
}

Result<void> WindowsPlatform::writeFile(uint64_t file, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  while (!bytes.empty()) {
    DWORD done = 0;
    // At most 16 MiB per call, so a large file still fits the DWORD size. A short write is
    // continued from where it stopped.
    DWORD step = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 24));
    if (!WINFN(kernel32, WriteFile)(h, bytes.data(), step, &done, nullptr))
      return fail(sysError("write", lastError()));
    bytes.remove_prefix(done);
  }
  return ok();
}

// A finished write may still sit in the system's cache; this waits until the data has gone to the
// disk. It has to come before closeFile, as it needs the open handle.
Result<void> WindowsPlatform::flushFile(uint64_t file) {
  if (!WINFN(kernel32, FlushFileBuffers)(reinterpret_cast<HANDLE>(file))) return fail(sysError("sync", lastError()));
  return ok();
}

Result<void> WindowsPlatform::closeFile(uint64_t file) {
  if (!WINFN(kernel32, CloseHandle)(reinterpret_cast<HANDLE>(file))) return fail(sysError("close", lastError()));
  return ok();
}

Result<void> WindowsPlatform::rename(const std::string& from, const std::string& to) {
  // WRITE_THROUGH returns after the move has reached the disk. Without MOVEFILE_COPY_ALLOWED a
  // move to another volume fails instead of turning into a copy, so both paths must be on one
  // volume.
  if (!WINFN(kernel32, MoveFileExW)(wide(from).c_str(), wide(to).c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(sysError("rename " + from + " " + to, lastError()));
  return ok();
}

Result<void> WindowsPlatform::removeFile(const std::string& path) {
  // A missing file is reported as errNotExist, which a caller that merely wants it gone can
  // ignore.
  if (!WINFN(kernel32, DeleteFileW)(wide(path).c_str())) return fail(sysError("remove " + path, lastError()));
  return ok();
}

Result<void> WindowsPlatform::removeDir(const std::string& path) {
  if (!WINFN(kernel32, RemoveDirectoryW)(wide(path).c_str())) return fail(sysError("remove " + path, lastError()));
  return ok();
}

Result<void> WindowsPlatform::openForWriting(const std::string& path) {
  // OPEN_EXISTING neither creates nor truncates, so the test leaves the contents as they were.
  // With everything shared on this side, a sharing failure comes from the other holder.
  HANDLE h = WINFN(kernel32, CreateFileW)(wide(path).c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysError("open " + path, lastError()));
  WINFN(kernel32, CloseHandle)(h);
  return ok();
}

// Takes the user's SID from the process token, writes an access list as text, lets the system turn
// it into a descriptor and sets that list on the file. Each step releases what the one before it
// allocated. A failure before the last step leaves the file's access as it was.
Result<void> WindowsPlatform::protectPrivate(const std::string& path) {
  HANDLE token = nullptr;
  if (!WINFN(advapi32, OpenProcessToken)(WINFN(kernel32, GetCurrentProcess)(), TOKEN_QUERY, &token))
    return fail(sysError("OpenProcessToken", lastError()));
  DWORD size = 0;
  // Expected to fail: without a buffer it only reports the size needed. A size of 0 is caught by
  // the second call.
  WINFN(advapi32, GetTokenInformation)(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (!WINFN(advapi32, GetTokenInformation)(token, TokenUser, buf.data(), size, &size)) {
    DWORD e = lastError();
    WINFN(kernel32, CloseHandle)(token);
    return fail(sysError("GetTokenInformation", e));
  }
  // The token is no longer needed, but buf is: the SID pointer used below points into it.
  WINFN(kernel32, CloseHandle)(token);
  wchar_t* sid = nullptr;
  if (!WINFN(advapi32, ConvertSidToStringSidW)(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid))
    return fail(sysError("ConvertSidToStringSidW", lastError()));
  // "D:P" is a list protected from inheritance, so entries of the parent folder do not apply. Each
  // "A" entry allows full access (FA), first to SYSTEM (SY), then to the user, whose SID has the
  // form S-1-5-21-...
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(sid) + L")";
  WINFN(kernel32, LocalFree)(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!WINFN(advapi32, ConvertStringSecurityDescriptorToSecurityDescriptorW)(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                             nullptr))
    return fail(sysError("ConvertStringSecurityDescriptorToSecurityDescriptorW", lastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  DWORD rc = ERROR_SUCCESS;
  // dacl points into sd, so sd must live until the list has been set. A descriptor without a list
  // is refused, since an absent list would not restrict anyone.
  if (!WINFN(advapi32, GetSecurityDescriptorDacl)(sd, &present, &dacl, &defaulted) || !present)
    rc = lastError() ? lastError() : ERROR_INVALID_SECURITY_DESCR;
  else
    rc = WINFN(advapi32, SetNamedSecurityInfoW)(const_cast<wchar_t*>(wide(path).c_str()), SE_FILE_OBJECT,
                                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, dacl, nullptr);
  WINFN(kernel32, LocalFree)(sd);
  if (rc != ERROR_SUCCESS) return fail(sysError("protect " + path, rc));
  return ok();
}

Result<void> WindowsPlatform::startHidden(const std::string& program, const std::string& commandLine,
                                          const std::vector<std::string>& env, const std::string& workingDir) {
  std::vector<std::wstring> vars;
  for (const auto& kv : env) vars.push_back(wide(kv));
  // The system wants the block sorted by name, without regard to case.
  std::sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  // Each text keeps its own NUL and one more closes the block: "A=1" and "B=2" give
  // "A=1\0B=2\0\0". CREATE_UNICODE_ENVIRONMENT below tells the system that the block is UTF-16.
  std::wstring block;
  for (const auto& v : vars) {
    block += v;
    block += L'\0';
  }
  block += L'\0';
  // CreateProcessW may write into the command line, so it gets a modifiable copy of its own.
  std::wstring cmd = wide(commandLine);
  std::wstring app = wide(program);
  std::wstring cwd = wide(workingDir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the system ignores wShowWindow.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The program path is given separately, so the system does not have to find it in the command
  // line. FALSE keeps this program's handles from being inherited. An empty working folder means
  // the current one.
  if (!WINFN(kernel32, CreateProcessW)(app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                       CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                       cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    return fail(sysError("CreateProcessW " + program, lastError()));
  // Closing both handles does not end the new process; it only gives up this program's hold on it.
  WINFN(kernel32, CloseHandle)(pi.hThread);
  WINFN(kernel32, CloseHandle)(pi.hProcess);
  return ok();
}

}  // namespace lumbra::setup
