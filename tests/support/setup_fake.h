// A fake platform for the setup program's rules: an in-memory Windows file
// tree (case-insensitive, backslash paths), a registry under HKCU, a shell
// link object with its method table, message boxes with prepared answers,
// and a started-process log. Any operation can be made to fail at its k-th
// call (failAt("write", 3)), and a program file can be marked as running.
// Also builds ZIP archives with chosen (also broken) fields for the payload.
#pragma once

#include <deque>
#include <ostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/lumbra-server-setup/platform.h"
#include "cmd/lumbra-server-setup/setup.h"

namespace lumbra::setup::testing {

struct FakeNode {
  std::string path;  // as created
  bool dir = false;
  std::string data;
  bool privateFile = false;
  bool operator==(const FakeNode&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const FakeNode& n) {
  return o << (n.dir ? "folder " : "file ") << n.path << (n.dir ? "" : " \"" + n.data.substr(0, 40) + "\"");
}

struct FakeShortcut {
  std::string target, arguments, workingDir, description;
  bool operator==(const FakeShortcut&) const = default;
};

struct FakeBox {
  std::string text, caption;
  uint32_t style;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();

  // ---- set-up
  void addFile(const std::string& path, std::string data);
  void addDir(const std::string& path);
  void failAt(const std::string& op, int k) { failAt_[op] = k; }
  void setRunning(const std::string& path) { running_.insert(key(path)); }
  void clearRunning() { running_.clear(); }
  // The program passes the write-open test once and runs from then on.
  void startAfterCheck(const std::string& path) { startLater_.insert(key(path)); }
  std::deque<int> answers;  // message box answers, in order; 7 (No) once used up
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> embeddedData;
  std::string exePath = "C:\\Users\\u\\Downloads\\lumbra-server-setup.exe";
  std::string cwd = "C:\\Users\\u";
  std::string programs = "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
  std::string desktop = "C:\\Users\\u\\Desktop";
  intptr_t shellResult = 42;

  // ---- what happened
  std::map<std::string, FakeNode> tree() const { return tree_; }  // by folded path
  std::optional<FakeNode> node(const std::string& path) const;
  std::vector<std::string> list(const std::string& folder) const;  // names, sorted
  std::map<std::string, FakeShortcut> shortcuts() const;            // by folded .lnk path, existing ones
  std::map<std::string, std::map<std::string, std::string>> registry;  // folded key -> values
  std::vector<FakeBox> boxes;
  struct Shell {
    std::string verb, file, dir;
    int show;
  };
  std::vector<Shell> shellCalls;
  struct Started {
    std::string program, commandLine;
    std::vector<std::string> env;
    std::string workingDir;
  };
  std::vector<Started> started;
  std::vector<std::string> comLog;  // method names in call order
  std::string out, err;
  int count(const std::string& op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  int liveComRefs() const;
  int comInitDepth() const { return comInit_; }
  int openKeys() const { return openKeys_; }

  static std::string key(const std::string& path);

  // ---- Platform
  std::optional<std::string_view> embedded(std::string_view path) override;
  Result<std::string> executablePath() override;
  Result<std::string> workingDirectory() override;
  std::optional<std::string> lookupEnv(const std::string& name) override;
  std::vector<std::string> environment() override;
  void writeStdout(std::string_view t) override { out += t; }
  void writeStderr(std::string_view t) override { err += t; }
  uint32_t randomNumber() override { return ++random_; }
  int messageBox(const std::u16string& text, const std::u16string& caption, uint32_t style) override;
  intptr_t shellExecute(const std::u16string& verb, const std::u16string& file, const std::u16string& dir,
                        int show) override;
  Result<std::string> knownFolder(KnownFolder which) override;
  int32_t coInitializeEx(uint32_t flags) override;
  void coUninitialize() override;
  int32_t coCreateInstance(const Guid& clsid, uint32_t context, const Guid& iid, void** out) override;
  int32_t comCall(void* object, int entry, std::span<const uintptr_t> words) override;
  Result<uintptr_t> regCreateKey(const std::string& subkey, uint32_t access) override;
  Result<void> regSetString(uintptr_t k, const std::string& name, const std::string& value) override;
  void regCloseKey(uintptr_t k) override;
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
  Result<void> removeFile(const std::string& path) override;
  Result<void> removeDir(const std::string& path) override;
  Result<void> openForWriting(const std::string& path) override;
  Result<void> protectPrivate(const std::string& path) override;
  Result<void> startHidden(const std::string& program, const std::string& commandLine,
                           const std::vector<std::string>& env, const std::string& workingDir) override;

 private:
  bool failing(const std::string& op);  // counts the call; true when it is the one to fail
  bool parentIsDir(const std::string& path) const;
  struct Com {
    bool persist = false;
    int refs = 1;
    FakeShortcut link;
    Com* owner = nullptr;  // the link object behind a persist object
  };
  std::map<std::string, FakeNode> tree_;
  std::map<std::string, int> calls_, failAt_;
  std::set<std::string> running_, startLater_;
  std::map<uint64_t, std::string> open_;
  uint64_t nextHandle_ = 1;
  uint32_t random_ = 100;
  std::deque<Com> com_;
  std::map<std::string, FakeShortcut> savedLinks_;
  int comInit_ = 0;
  int openKeys_ = 0;
  std::map<uintptr_t, std::string> keys_;
  uintptr_t nextKey_ = 1;
};

// ---- ZIP archives for the payload tests
struct ZipItem {
  std::string name;
  std::string data;
  uint16_t method = 8;
  std::optional<uint32_t> declaredSize;  // central directory's uncompressed size
  std::optional<uint32_t> crc;           // central directory's CRC-32
};
std::string buildZip(const std::vector<ZipItem>& items);

// The 18 entries of a payload (small contents), without the manifest.
std::vector<ZipItem> payloadEntries();
// The manifest over `items` (names to lower-case SHA-256).
std::string manifestFor(const std::vector<ZipItem>& items);
// A whole valid archive: the entries plus their manifest, last.
std::string payloadArchive(std::vector<ZipItem> items);

}  // namespace lumbra::setup::testing
