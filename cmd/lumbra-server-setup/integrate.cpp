// The installation's place in the user's profile: six shortcuts through the
// shell's link object and the per-user uninstall entry.
#include <cstdio>

#include "cmd/lumbra-server-setup/setup.h"
#include "cmd/lumbra-server-setup/winpath.h"

namespace lumbra::setup {

namespace {

// Keeps a path with spaces as one argument: C:\Lumbra Server\settings.json would otherwise be
// split at the space. Nothing inside is escaped, which suffices since Windows file names cannot
// contain a quotation mark.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// The cast gives a negative code its usual unsigned form: -2147467259 becomes 0x80004005. That is
// ten characters and the terminator, within the 16 bytes.
std::string hresultText(const char* prefix, int32_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<uint32_t>(hr));
  return std::string(prefix) + code;
}

// Method table entries of IShellLinkW and IPersistFile.
constexpr int entryQueryInterface = 0, entryRelease = 2, entrySetDescription = 7, entrySetWorkingDirectory = 9,
              entrySetArguments = 11, entrySetPath = 20, entrySave = 6;

}  // namespace

// Installing and removing both work from this table. A link whose path changes here is therefore
// no longer found by a later removal, and stays behind under its old name.
std::vector<Shortcut> shortcutTable(const std::string& programs, const std::string& desktop,
                                    const std::string& folder, const std::string& systemRoot) {
  std::string menu = winpath::join(programs, shortcutFolderName);
  auto in = [&](const char* name) { return winpath::join(folder, name); };
  return {
      {winpath::join(menu, "启动 Lumbra Server.lnk"), in("start.cmd"), ""},
      {winpath::join(desktop, "Lumbra Server.lnk"), in("start.cmd"), ""},
      {winpath::join(menu, "打开管理后台.lnk"),
       winpath::join({systemRoot, "System32", "WindowsPowerShell", "v1.0", "powershell.exe"}),
       "-NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File " + quoted(in("open-admin.ps1"))},
      {winpath::join(menu, "升级服务器.lnk"), in("upgrade.cmd"), ""},
      {winpath::join(menu, "服务器设置.lnk"), winpath::join({systemRoot, "System32", "notepad.exe"}),
       quoted(in("settings.json"))},
      {winpath::join(menu, "卸载 Lumbra Server.lnk"), in(uninstallerName), "--uninstall"},
  };
}

// The two commands quote the program's path because the folder may contain spaces, as the default
// one does. DisplayIcon and InstallLocation are plain paths, not command lines, and stay unquoted.
std::vector<std::pair<std::string, std::string>> uninstallValues(const std::string& folder) {
  std::string uninstaller = quoted(winpath::join(folder, uninstallerName));
  return {
      {"DisplayName", "Lumbra Server"},
      {"Publisher", "Lumbra"},
      {"DisplayVersion", setupVersion},
      {"InstallLocation", folder},
      {"DisplayIcon", winpath::join(folder, "lumbra-server.exe")},
      {"UninstallString", uninstaller + " --uninstall"},
      {"QuietUninstallString", uninstaller + " --uninstall --silent"},
  };
}

// The words carry pointers as integers, so whatever they point to must outlive the call. Only
// negative codes are failures; S_FALSE, which is 1, passes as success.
Result<void> comObject::call(Platform& p, int entry, std::vector<uintptr_t> words) const {
  int32_t hr = p.comCall(ptr, entry, words);
  if (hr < 0) return fail(hresultText(text::shortcutInterface, hr));
  return ok();
}

// Goes past call() because Release returns the remaining reference count, not an HRESULT.
void comObject::release(Platform& p) const { (void)p.comCall(ptr, entryRelease, {}); }

Result<void> createShortcut(Platform& p, const std::string& path, const std::string& target,
                            const std::string& arguments, const std::string& workingDir) {
  // One thread runs the whole program, so the apartment stays on it.
  bool initialized = p.coInitializeEx(COINIT_APARTMENTTHREADED_) >= 0;
  // Only a successful initialization is balanced, S_FALSE included. Declared before the Release
  // guard below, this one is destroyed after it, so the objects are released while COM is still
  // up.
  struct Uninit {
    Platform& p;
    bool on;
    ~Uninit() {
      if (on) p.coUninitialize();
    }
  } uninit{p, initialized};

  void* raw = nullptr;
  int32_t hr = p.coCreateInstance(CLSID_ShellLink, CLSCTX_INPROC_SERVER_, IID_IShellLinkW, &raw);
  if (hr < 0 || raw == nullptr) return fail(hresultText(text::shortcutCreate, hr));
  comObject link{raw};
  comObject persist;
  // Released last obtained first, before COM is left.
  struct Release {
    Platform& p;
    comObject& link;
    // A reference, because persist gets its pointer only after this guard exists. If a step before
    // that returns early, the pointer is still null and only the link is released.
    comObject& persist;
    ~Release() {
      if (persist.ptr) persist.release(p);
      link.release(p);
    }
  } release{p, link, persist};

  // The converted string is held in w until the call has returned, so the pointer passed stays
  // valid throughout it.
  auto setText = [&](int entry, const std::string& value) -> Result<void> {
    auto w = utf16z(value);
    if (!w) return fail(w.error());
    return link.call(p, entry, {reinterpret_cast<uintptr_t>(w->c_str())});
  };
  // These setters change only the object in memory. The link file is written by the save at the
  // end, so a failure here leaves nothing on disk.
  if (auto r = setText(entrySetPath, target); !r) return r;
  if (auto r = setText(entrySetArguments, arguments); !r) return r;
  if (auto r = setText(entrySetWorkingDirectory, workingDir); !r) return r;
  if (auto r = setText(entrySetDescription, shortcutDescription); !r) return r;

  void* pf = nullptr;
  // QueryInterface hands out a second interface of the same object with a reference of its own,
  // which is why persist is released separately from link.
  if (auto r = link.call(p, entryQueryInterface,
                         {reinterpret_cast<uintptr_t>(&IID_IPersistFile), reinterpret_cast<uintptr_t>(&pf)});
      !r)
    return r;
  persist.ptr = pf;
  if (!pf) return fail(hresultText(text::shortcutInterface, 0));
  auto file = utf16z(path);
  if (!file) return fail(file.error());
  // The 1 is the fRemember argument of IPersistFile::Save, which makes the saved path the object's
  // current file.
  return persist.call(p, entrySave, {reinterpret_cast<uintptr_t>(file->c_str()), 1});
}

// Stops at the first error it does not tolerate. When installing, the uninstall entry comes after
// the shortcuts, so it is written only once all of them exist.
Result<void> integrate(Platform& p, const std::string& folder, bool removeMode) {
  auto programs = p.knownFolder(KnownFolder::Programs);
  if (!programs) return fail(programs.error());
  auto desktop = p.knownFolder(KnownFolder::Desktop);
  if (!desktop) return fail(desktop.error());
  std::string systemRoot = p.lookupEnv("SystemRoot").value_or("");
  auto table = shortcutTable(*programs, *desktop, folder, systemRoot);
  std::string menu = winpath::join(*programs, shortcutFolderName);

  if (removeMode) {
    // A link that is already gone counts as removed, so a removal can be repeated. The links go
    // first because the menu folder can be removed only when empty.
    for (const auto& s : table) {
      auto r = p.removeFile(s.path);
      if (!r && !is(r.error(), errNotExist)) return r;
    }
    (void)p.removeDir(menu);           // stays when the user keeps other files in it
    (void)p.regDeleteKey(uninstallKey);  // a missing key is no failure
    return ok();
  }

  // The menu folder must exist before the links are saved, since most of them lie in it.
  if (auto r = p.makeDirs(menu); !r) return r;
  for (const auto& s : table) {
    if (auto r = createShortcut(p, s.path, s.target, s.arguments, folder); !r) return r;
  }
  auto key = p.regCreateKey(uninstallKey, KEY_SET_VALUE_);
  if (!key) return fail(key.error());
  for (const auto& [name, value] : uninstallValues(folder)) {
    // The key is closed on this early return as well as after the loop, so the handle does not
    // leak.
    if (auto r = p.regSetString(*key, name, value); !r) {
      p.regCloseKey(*key);
      return r;
    }
  }
  p.regCloseKey(*key);
  return ok();
}

}  // namespace lumbra::setup
