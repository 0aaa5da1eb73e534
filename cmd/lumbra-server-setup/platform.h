// What the setup program takes from the operating system, as one interface.
//
// The installer's rules (payload checks, folder checks, the write order and
// its rollback, the shortcut and registry tables, the clean-up command line)
// live in portable code that sees Windows only through this interface:
// platform_windows.cpp binds every Windows function by name at run time, and
// the tests run the same rules against an in-memory fake. Paths are UTF-8
// Windows paths; a platform converts them to UTF-16 itself. The COM calls
// take the words that the shell link methods take (UTF-16 text pointers,
// interface identifiers), so that the order of calls and releases is part of
// the portable code. One thread calls a platform at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace lumbra::setup {

// A path that does not exist (file or folder), and a file created
// exclusively that was already there.
inline const Error errNotExist = Error::sentinel("file does not exist");
inline const Error errExist = Error::sentinel("file already exists");

// Same layout as the system's GUID.
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline constexpr Guid CLSID_ShellLink{0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IShellLinkW{0x000214F9, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IPersistFile{0x0000010B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline bool operator==(const Guid& a, const Guid& b) {
  for (int i = 0; i < 8; i++)
    if (a.data4[i] != b.data4[i]) return false;
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3;
}

inline constexpr uint32_t COINIT_APARTMENTTHREADED_ = 0x2;
inline constexpr uint32_t CLSCTX_INPROC_SERVER_ = 0x1;
inline constexpr uint32_t KEY_SET_VALUE_ = 0x0002;

enum class KnownFolder { Programs, Desktop };

struct PathInfo {
  bool regular = false;
  bool directory = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- the program itself
  // Data compiled into the program, by path; nullopt when it holds none.
  virtual std::optional<std::string_view> embedded(std::string_view path) = 0;
  virtual Result<std::string> executablePath() = 0;
  virtual Result<std::string> workingDirectory() = 0;
  virtual std::optional<std::string> lookupEnv(const std::string& name) = 0;
  // The environment as "NAME=value" texts.
  virtual std::vector<std::string> environment() = 0;
  virtual void writeStdout(std::string_view text) = 0;
  virtual void writeStderr(std::string_view text) = 0;
  virtual uint32_t randomNumber() = 0;

  // ---- user interface and shell
  // MessageBoxW with no owner window; returns the button identifier.
  virtual int messageBox(const std::u16string& text, const std::u16string& caption, uint32_t style) = 0;
  // ShellExecuteW with no owner window and no parameters; returns its result.
  virtual intptr_t shellExecute(const std::u16string& verb, const std::u16string& file, const std::u16string& dir,
                                int show) = 0;
  // SHGetKnownFolderPath without token and flags.
  virtual Result<std::string> knownFolder(KnownFolder which) = 0;

  // ---- COM (HRESULTs as they come)
  virtual int32_t coInitializeEx(uint32_t flags) = 0;
  virtual void coUninitialize() = 0;
  virtual int32_t coCreateInstance(const Guid& clsid, uint32_t context, const Guid& iid, void** out) = 0;
  // Calls entry `entry` of the object's method table with the object and `words`.
  virtual int32_t comCall(void* object, int entry, std::span<const uintptr_t> words) = 0;

  // ---- registry under HKEY_CURRENT_USER
  virtual Result<uintptr_t> regCreateKey(const std::string& subkey, uint32_t access) = 0;
  virtual Result<void> regSetString(uintptr_t key, const std::string& name, const std::string& value) = 0;
  virtual void regCloseKey(uintptr_t key) = 0;
  virtual Result<void> regDeleteKey(const std::string& subkey) = 0;

  // ---- files (a missing path fails with errNotExist)
  virtual Result<PathInfo> stat(const std::string& path) = 0;
  virtual Result<std::vector<std::string>> listDir(const std::string& path) = 0;
  virtual Result<std::string> readFile(const std::string& path) = 0;
  virtual Result<void> makeDirs(const std::string& path) = 0;
  // A new file, created exclusively (errExist when present), open for writing.
  virtual Result<uint64_t> createNew(const std::string& path) = 0;
  virtual Result<void> writeFile(uint64_t file, std::string_view bytes) = 0;
  virtual Result<void> flushFile(uint64_t file) = 0;
  virtual Result<void> closeFile(uint64_t file) = 0;
  // Renames over an existing file.
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> removeFile(const std::string& path) = 0;
  // Removes a folder only when it is empty.
  virtual Result<void> removeDir(const std::string& path) = 0;
  // CreateFileW for writing (sharing read, write and delete; existing only),
  // closed at once: fails while a running program holds the file.
  virtual Result<void> openForWriting(const std::string& path) = 0;
  // Gives the file an access list of the current user and SYSTEM only.
  virtual Result<void> protectPrivate(const std::string& path) = 0;

  // ---- processes
  // Starts `program` with `commandLine`, the environment `env` and the
  // working folder `workingDir`, hidden and without a window
  // (CREATE_NO_WINDOW), and does not wait for it.
  virtual Result<void> startHidden(const std::string& program, const std::string& commandLine,
                                   const std::vector<std::string>& env, const std::string& workingDir) = 0;
};

}  // namespace lumbra::setup
