// The setup program's platform on Windows (platform.h).
#pragma once

#include "cmd/lumbra-server-setup/platform.h"

namespace lumbra::setup {

// Carries the portable setup rules' requests to the running system through the Platform interface.
// The class declares no fields, so whatever spans several calls travels through the caller: the
// key from regCreateKey goes to regSetString and regCloseKey, and the number from createNew goes
// to writeFile, flushFile and closeFile. arguments() stands outside the interface and yields the
// kind of list that run takes.
class WindowsPlatform : public Platform {
 public:
  // The command line's arguments after the program name.
  std::vector<std::string> arguments();

  std::optional<std::string_view> embedded(std::string_view path) override;
  Result<std::string> executablePath() override;
  Result<std::string> workingDirectory() override;
  std::optional<std::string> lookupEnv(const std::string& name) override;
  // Elements have the form NAME=value: cleanupProcess finds an inherited variable by comparing an
  // element's start with the name and its equals sign.
  std::vector<std::string> environment() override;
  void writeStdout(std::string_view text) override;
  void writeStderr(std::string_view text) override;
  uint32_t randomNumber() override;
  int messageBox(const std::u16string& text, const std::u16string& caption, uint32_t style) override;
  intptr_t shellExecute(const std::u16string& verb, const std::u16string& file, const std::u16string& dir,
                        int show) override;
  Result<std::string> knownFolder(KnownFolder which) override;
  int32_t coInitializeEx(uint32_t flags) override;
  void coUninitialize() override;
  int32_t coCreateInstance(const Guid& clsid, uint32_t context, const Guid& iid, void** out) override;
  int32_t comCall(void* object, int entry, std::span<const uintptr_t> words) override;
  Result<uintptr_t> regCreateKey(const std::string& subkey, uint32_t access) override;
  Result<void> regSetString(uintptr_t key, const std::string& name, const std::string& value) override;
  void regCloseKey(uintptr_t key) override;
  Result<void> regDeleteKey(const std::string& subkey) override;
  Result<PathInfo> stat(const std::string& path) override;
  Result<std::vector<std::string>> listDir(const std::string& path) override;
  Result<std::string> readFile(const std::string& path) override;
  Result<void> makeDirs(const std::string& path) override;
  Result<uint64_t> createNew(const std::string& path) override;
  Result<void> writeFile(uint64_t file, std::string_view bytes) override;
  Result<void> flushFile(uint64_t file) override;
  Result<void> closeFile(uint64_t file) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  // A missing file has to come back as errNotExist, the one error that remove passes over for the
  // files in the record.
  Result<void> removeFile(const std::string& path) override;
  Result<void> removeDir(const std::string& path) override;
  Result<void> openForWriting(const std::string& path) override;
  Result<void> protectPrivate(const std::string& path) override;
  // cleanupProcess prepares these values: commandLine already starts with the quoted program, and
  // env is the whole environment for the child, not an addition to it.
  Result<void> startHidden(const std::string& program, const std::string& commandLine,
                           const std::vector<std::string>& env, const std::string& workingDir) override;
};

}  // namespace lumbra::setup
