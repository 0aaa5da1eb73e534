/*
 * Carries out the setup program's system calls on maps in memory, so a test can prepare a machine,
 * let the setup code act and look at what is left. Files and folders live in tree_ under the path
 * folded by key(); open handles, running programs and saved links use the same key, so they meet
 * on one entry. Operations that can be made to fail ask failing(), which also counts the call.
 * Shell links pass from coCreateInstance() to comCall(), which picks the method by its table
 * entry. The last part writes ZIP archives field by field and adds a manifest of hashes.
 */
#include "tests/support/setup_fake.h"

#include <zlib.h>

#include <algorithm>

#include "cmd/lumbra-server-setup/winpath.h"
#include "lib/crypto/crypto.h"

namespace lumbra::setup::testing {

namespace wp = winpath;

namespace {

Error fakeError(const std::string& op, const std::string& path) { return Error(op + " " + path + ": fake failure"); }

// Folds A to Z only; other letters keep their case, so two paths that differ in the case of an
// accented letter are two entries.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Each folder created here has already passed through failing("mkdir"), as have those from
// addFile() and addDir(). A test that wants the next mkdir to fail must therefore start from
// count("mkdir"), not from 0.
FakePlatform::FakePlatform() {
  env["LOCALAPPDATA"] = "C:\\Users\\u\\AppData\\Local";
  env["SystemRoot"] = "C:\\Windows";
  addDir("C:\\");
  addDir(cwd);
  addDir(programs);
  addDir(desktop);
  addFile(exePath, "setup program bytes");
}

std::string FakePlatform::key(const std::string& path) { return lower(wp::clean(path)); }

void FakePlatform::addFile(const std::string& path, std::string data) {
  (void)makeDirs(wp::dir(path));
  // Replaces an earlier file of that path whole, which also clears its private mark.
  tree_[key(path)] = FakeNode{wp::clean(path), false, std::move(data), false};
}

void FakePlatform::addDir(const std::string& path) { (void)makeDirs(path); }

std::optional<FakeNode> FakePlatform::node(const std::string& path) const {
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakePlatform::list(const std::string& folder) const {
  std::vector<std::string> names;
  std::string k = key(folder);
  for (const auto& [p, n] : tree_) {
    // The folder itself is left out because the parent of a drive root is the root again. Names
    // come from the path as created, so they keep their case, and the byte-wise sort puts
    // "README.md" before "initialize.cmd".
    if (p != k && key(wp::dir(n.path)) == k) names.push_back(wp::base(n.path));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, FakeShortcut> FakePlatform::shortcuts() const {
  std::map<std::string, FakeShortcut> out;
  for (const auto& [k, s] : savedLinks_)
    if (tree_.contains(k)) out[k] = s;
  return out;
}

// Counts from 1 and fails a single call: after failAt("write", 3) the first two writes work, the
// third fails and the fourth works again. Since asking is counting, an operation must ask just
// once per call.
bool FakePlatform::failing(const std::string& op) {
  int n = ++calls_[op];
  auto it = failAt_.find(op);
  return it != failAt_.end() && it->second == n;
}

bool FakePlatform::parentIsDir(const std::string& path) const {
  auto it = tree_.find(key(wp::dir(path)));
  return it != tree_.end() && it->second.dir;
}

std::optional<std::string_view> FakePlatform::embedded(std::string_view path) {
  auto it = embeddedData.find(std::string(path));
  if (it == embeddedData.end()) return std::nullopt;
  return std::string_view(it->second);
}

Result<std::string> FakePlatform::executablePath() {
  if (failing("exePath")) return fail(Error("GetModuleFileNameW: fake failure"));
  return exePath;
}

Result<std::string> FakePlatform::workingDirectory() {
  if (failing("cwd")) return fail(Error("getwd: fake failure"));
  return cwd;
}

// Names match without regard to case, as on Windows, so "SYSTEMROOT" finds "SystemRoot".
std::optional<std::string> FakePlatform::lookupEnv(const std::string& name) {
  for (const auto& [k, v] : env)
    if (wp::equalFold(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> FakePlatform::environment() {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int FakePlatform::messageBox(const std::u16string& text, const std::u16string& caption, uint32_t style) {
  boxes.push_back({utf8From16(text), utf8From16(caption), style});
  if (answers.empty()) return 7;
  int a = answers.front();
  answers.pop_front();
  return a;
}

intptr_t FakePlatform::shellExecute(const std::u16string& verb, const std::u16string& file,
                                    const std::u16string& dir, int show) {
  shellCalls.push_back({utf8From16(verb), utf8From16(file), utf8From16(dir), show});
  return shellResult;
}

Result<std::string> FakePlatform::knownFolder(KnownFolder which) {
  if (failing("knownFolder")) return fail(Error("SHGetKnownFolderPath: fake failure"));
  return which == KnownFolder::Programs ? programs : desktop;
}

int32_t FakePlatform::coInitializeEx(uint32_t flags) {
  comLog.push_back("CoInitializeEx");
  // The flags are tested first, so a call with wrong flags isn't counted under "coInit". The depth
  // rises on success only; a caller that uninitializes after a failure drives comInitDepth() below
  // zero.
  if (flags != COINIT_APARTMENTTHREADED_ || failing("coInit")) return static_cast<int32_t>(0x80010106u);
  comInit_++;
  return 0;
}

void FakePlatform::coUninitialize() {
  comLog.push_back("CoUninitialize");
  comInit_--;
}

int32_t FakePlatform::coCreateInstance(const Guid& clsid, uint32_t context, const Guid& iid, void** out) {
  comLog.push_back("CoCreateInstance");
  if (failing("coCreate") || !(clsid == CLSID_ShellLink) || context != CLSCTX_INPROC_SERVER_ ||
      !(iid == IID_IShellLinkW))
    return static_cast<int32_t>(0x80040154u);  // class not registered
  // com_ is a deque because push_back leaves the addresses of its elements valid; callers hold
  // these pointers, and a vector could move the objects. Nothing is erased, so the counts can
  // still be read after the last Release.
  com_.push_back(Com{});
  *out = &com_.back();
  return 0;
}

// `entry` is the position in the object's method table, and `words` holds the arguments after the
// object pointer, so words[0] is the first real one. Texts arrive without a length and must be
// zero-terminated.
int32_t FakePlatform::comCall(void* object, int entry, std::span<const uintptr_t> words) {
  Com* c = static_cast<Com*>(object);
  auto text = [&](size_t i) { return utf8From16(reinterpret_cast<const char16_t*>(words[i])); };
  constexpr int32_t failed = static_cast<int32_t>(0x80004005u);
  // Handled before the split by kind because Release has the same position in both tables. It
  // answers the references left, not a result code.
  if (entry == 2) {
    comLog.push_back(c->persist ? "Release(IPersistFile)" : "Release(IShellLinkW)");
    c->refs--;
    return c->refs;
  }
  if (c->persist) {
    if (entry != 6) return failed;
    comLog.push_back("Save");
    std::string path = text(0);
    // The tests run left to right: a wrong second argument isn't counted as a "save" call, and a
    // missing folder is noticed only after the counting.
    if (words[1] != 1 || failing("save") || !parentIsDir(path)) return static_cast<int32_t>(0x80070003u);
    // The link is stored twice under one key: as a plain file, so that stat, rename and remove see
    // it, and as its fields for shortcuts(). The fields are copied from the owner, so setters
    // called later don't change a saved link.
    tree_[key(path)] = FakeNode{wp::clean(path), false, "shell link", false};
    savedLinks_[key(path)] = c->owner->link;
    return 0;
  }
  switch (entry) {
    case 0: {
      comLog.push_back("QueryInterface");
      if (failing("queryInterface")) return static_cast<int32_t>(0x80004002u);
      const Guid* iid = reinterpret_cast<const Guid*>(words[0]);
      if (!(*iid == IID_IPersistFile)) return static_cast<int32_t>(0x80004002u);
      // The second interface gets a reference count of its own, starting at 1, so a forgotten
      // Release of either one shows in liveComRefs(). `owner` leads Save back to the fields set on
      // the link object.
      Com p;
      p.persist = true;
      p.owner = c;
      com_.push_back(p);
      *reinterpret_cast<void**>(words[1]) = &com_.back();
      return 0;
    }
    case 7:
      comLog.push_back("SetDescription");
      if (failing("setDescription")) return failed;
      c->link.description = text(0);
      return 0;
    case 9:
      comLog.push_back("SetWorkingDirectory");
      c->link.workingDir = text(0);
      return 0;
    case 11:
      comLog.push_back("SetArguments");
      c->link.arguments = text(0);
      return 0;
    case 20:
      comLog.push_back("SetPath");
      if (failing("setPath")) return failed;
      c->link.target = text(0);
      return 0;
  }
  return failed;
}

int FakePlatform::liveComRefs() const {
  int n = 0;
  for (const auto& c : com_) n += c.refs;
  return n;
}

Result<uintptr_t> FakePlatform::regCreateKey(const std::string& subkey, uint32_t access) {
  if (failing("regCreate") || access != KEY_SET_VALUE_) return fail(Error("RegCreateKeyExW: fake failure"));
  // The lookup alone creates the key with no values; an existing key keeps its values.
  registry[lower(subkey)];
  keys_[nextKey_] = lower(subkey);
  openKeys_++;
  return nextKey_++;
}

Result<void> FakePlatform::regSetString(uintptr_t k, const std::string& name, const std::string& value) {
  if (failing("regSet")) return fail(Error("RegSetValueExW " + name + ": fake failure"));
  // at() throws for a handle that was never given out or is already closed, so such a use can't
  // pass unnoticed.
  registry[keys_.at(k)][name] = value;
  return ok();
}

void FakePlatform::regCloseKey(uintptr_t k) {
  keys_.erase(k);
  // The count drops even for an unknown handle, so one close too many lowers openKeys() as well.
  openKeys_--;
}

Result<void> FakePlatform::regDeleteKey(const std::string& subkey) {
  if (failing("regDelete")) return fail(Error("RegDeleteKeyW: fake failure"));
  if (!registry.erase(lower(subkey))) return fail(errNotExist);
  return ok();
}

Result<PathInfo> FakePlatform::stat(const std::string& path) {
  if (failing("stat")) return fail(fakeError("stat", path));
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return fail(errNotExist.withMessage("stat " + path + ": not found"));
  return PathInfo{!it->second.dir, it->second.dir};
}

Result<std::vector<std::string>> FakePlatform::listDir(const std::string& path) {
  if (failing("list")) return fail(fakeError("list", path));
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return fail(errNotExist.withMessage("open " + path + ": not found"));
  if (!it->second.dir) return fail(Error("readdir " + path + ": not a folder"));
  return list(path);
}

Result<std::string> FakePlatform::readFile(const std::string& path) {
  if (failing("read")) return fail(fakeError("read", path));
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return fail(errNotExist.withMessage("open " + path + ": not found"));
  if (it->second.dir) return fail(Error("read " + path + ": is a folder"));
  return it->second.data;
}

Result<void> FakePlatform::makeDirs(const std::string& path) {
  std::string c = wp::clean(path);
  std::string parent = wp::dir(c);
  if (key(parent) != key(c)) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  auto it = tree_.find(key(c));
  if (it != tree_.end()) {
    if (!it->second.dir) return fail(Error("mkdir " + c + ": a file is in the way"));
    return ok();
  }
  if (failing("mkdir")) return fail(fakeError("mkdir", c));
  tree_[key(c)] = FakeNode{c, true, "", false};
  return ok();
}

Result<uint64_t> FakePlatform::createNew(const std::string& path) {
  if (failing("create")) return fail(fakeError("create", path));
  // The key is folded, so "Setup.exe" is refused when "setup.exe" exists.
  if (tree_.contains(key(path))) return fail(errExist.withMessage("open " + path + ": exists"));
  if (!parentIsDir(path)) return fail(errNotExist.withMessage("open " + path + ": folder not found"));
  tree_[key(path)] = FakeNode{wp::clean(path), false, "", false};
  open_[nextHandle_] = key(path);
  return nextHandle_++;
}

Result<void> FakePlatform::writeFile(uint64_t file, std::string_view bytes) {
  const std::string& k = open_.at(file);
  if (failing("write")) {
    // Half of the bytes, rounded down, stay in the file: 7 bytes leave 3. The caller finds a
    // partial file to clean up.
    tree_[k].data.append(bytes.substr(0, bytes.size() / 2));  // a torn write
    return fail(fakeError("write", tree_[k].path));
  }
  tree_[k].data.append(bytes);
  return ok();
}

Result<void> FakePlatform::flushFile(uint64_t file) {
  if (failing("flush")) return fail(fakeError("flush", tree_[open_.at(file)].path));
  return ok();
}

Result<void> FakePlatform::closeFile(uint64_t file) {
  // Copied, because the erase destroys the stored string. The handle is gone even when the close
  // fails, so closing it again throws.
  std::string k = open_.at(file);
  open_.erase(file);
  if (failing("close")) return fail(fakeError("close", tree_[k].path));
  return ok();
}

Result<void> FakePlatform::rename(const std::string& from, const std::string& to) {
  if (failing("rename")) return fail(fakeError("rename", to));
  auto it = tree_.find(key(from));
  if (it == tree_.end()) return fail(errNotExist.withMessage("rename " + from + ": not found"));
  if (auto t = tree_.find(key(to)); t != tree_.end() && t->second.dir)
    return fail(Error("rename " + to + ": is a folder"));
  // Only a running target blocks the move; a running source may be renamed, and an ordinary file
  // at the target is replaced.
  if (running_.contains(key(to))) return fail(Error("rename " + to + ": the file is in use"));
  // The node is copied because the erase invalidates `it`. Erasing before inserting also makes a
  // change of case work: "a.txt" and "A.txt" share one key, and the reverse order would delete the
  // result.
  FakeNode n = it->second;
  tree_.erase(it);
  n.path = wp::clean(to);
  tree_[key(to)] = n;
  return ok();
}

Result<void> FakePlatform::removeFile(const std::string& path) {
  if (failing("remove")) return fail(fakeError("remove", path));
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return fail(errNotExist.withMessage("remove " + path + ": not found"));
  if (it->second.dir) return fail(Error("remove " + path + ": is a folder"));
  if (running_.contains(key(path))) return fail(Error("remove " + path + ": the file is in use"));
  tree_.erase(it);
  return ok();
}

Result<void> FakePlatform::removeDir(const std::string& path) {
  if (failing("rmdir")) return fail(fakeError("rmdir", path));
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return fail(errNotExist.withMessage("rmdir " + path + ": not found"));
  if (!it->second.dir) return fail(Error("rmdir " + path + ": not a folder"));
  if (!list(path).empty()) return fail(Error("rmdir " + path + ": the folder is not empty"));
  tree_.erase(it);
  return ok();
}

Result<void> FakePlatform::openForWriting(const std::string& path) {
  // The first check succeeds and marks the program as running, so a later check, a removal or a
  // rename onto it fails. That models a program started between the test and the replacement. This
  // first call isn't counted as "openWrite".
  if (startLater_.erase(key(path))) {
    running_.insert(key(path));
    return ok();
  }
  if (failing("openWrite") || running_.contains(key(path)))
    return fail(Error("open " + path + ": the process cannot access the file"));
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return fail(errNotExist.withMessage("open " + path + ": not found"));
  if (it->second.dir) return fail(Error("open " + path + ": access is denied"));
  return ok();
}

Result<void> FakePlatform::protectPrivate(const std::string& path) {
  if (failing("protect")) return fail(fakeError("protect", path));
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return fail(errNotExist.withMessage("protect " + path + ": not found"));
  it->second.privateFile = true;
  return ok();
}

Result<void> FakePlatform::startHidden(const std::string& program, const std::string& commandLine,
                                       const std::vector<std::string>& e, const std::string& workingDir) {
  if (failing("start")) return fail(Error("CreateProcessW " + program + ": fake failure"));
  started.push_back({program, commandLine, e, workingDir});
  return ok();
}

// ---- ZIP archives

namespace {

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, as ZIP fields are little-endian: 0x04034b50 becomes the bytes 50 4b 03 04.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

std::string deflateRaw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give raw deflate data without the zlib header and checksum, which is the
  // form a ZIP entry holds.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings made by deflateInit2, so it comes after it. With that much
  // room a single Z_FINISH call takes the whole input.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string buildZip(const std::vector<ZipItem>& items) {
  std::string body, central;
  for (const auto& it : items) {
    // Any method other than 8 leaves the bytes as they are but is still written as the entry's
    // method, so a test can declare one that a reader doesn't know.
    std::string data = it.method == 8 ? deflateRaw(it.data) : it.data;
    uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(it.data.data()), it.data.size()));
    // A chosen checksum or size goes into both the local header and the directory, so the two
    // agree with each other and differ only from the data. The compressed size is always the real
    // one.
    uint32_t crcDecl = it.crc.value_or(crc);
    uint32_t size = it.declaredSize.value_or(static_cast<uint32_t>(it.data.size()));
    // Taken before this entry adds anything. After a first entry with a 5-letter name and 10
    // stored bytes, the second starts at 30 + 5 + 10 = 45.
    uint32_t offset = static_cast<uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    // This flag marks the name as UTF-8.
    put16(body, 0x800);
    put16(body, it.method);
    put16(body, 0);
    // A fixed DOS date, month 1 and day 1 of its first year (1 * 32 + 1 = 33), keeps the archive
    // free of the clock.
    put16(body, 0x21);
    put32(body, crcDecl);
    put32(body, static_cast<uint32_t>(data.size()));
    put32(body, size);
    put16(body, static_cast<uint32_t>(it.name.size()));
    put16(body, 0);
    body += it.name;
    body += data;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x800);
    put16(central, it.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crcDecl);
    put32(central, static_cast<uint32_t>(data.size()));
    put32(central, size);
    put16(central, static_cast<uint32_t>(it.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += it.name;
  }
  std::string out = body + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(items.size()));
  put16(out, static_cast<uint32_t>(items.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  // The directory follows the entries directly, so the size of `body` is also the directory's
  // offset.
  put32(out, static_cast<uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

std::vector<ZipItem> payloadEntries() {
  std::vector<ZipItem> items;
  for (const char* name :
       {"ADMIN-UI-NOTICES.txt", "BUILD-INFO.json", "configure-mail-relay.ps1", "enable-firewall.ps1", "initialize.cmd",
        "MAIL-SETUP.md", "lumbra-server.exe", "lumbra.ico", "open-admin.ps1", "README.md", "settings.json",
        "SHA256SUMS.txt", "start.cmd", "start.ps1", "update-client.cmd", "update-client.ps1", "upgrade.cmd",
        "upgrade.ps1"})
    items.push_back({name, std::string("content of ") + name});
  return items;
}

std::string manifestFor(const std::vector<ZipItem>& items) {
  json::Ordered m = json::Ordered::object();
  // Hashes the real content, whatever checksum or size the item declares. Entries keep the order
  // of `items`; a repeated name keeps the hash of its last item.
  for (const auto& it : items) m[it.name] = crypto::sha256Hex(it.data);
  return m.dump(2);
}

std::string payloadArchive(std::vector<ZipItem> items) {
  // Computed before the manifest is added, so it doesn't list itself. `items` is a copy, and the
  // caller's list stays without the manifest.
  std::string manifest = manifestFor(items);
  items.push_back({manifestName, manifest});
  return buildZip(items);
}

}  // namespace lumbra::setup::testing
