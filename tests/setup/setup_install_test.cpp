// Installation, shortcuts, uninstallation and the command-line flow of the
// setup program, run on the fake platform's in-memory Windows tree.
#include <gtest/gtest.h>

#include "cmd/lumbra-server-setup/setup.h"
#include "cmd/lumbra-server-setup/winpath.h"
#include "lib/crypto/crypto.h"
#include "tests/support/setup_fake.h"

namespace lumbra::setup {
namespace {

using testing::FakePlatform;
using testing::FakeShortcut;

// The folder most tests install into. It is also the one the command-line flow picks by itself
// when LOCALAPPDATA is set and no folder is given.
const std::string kDir = "C:\\Users\\u\\AppData\\Local\\Programs\\Lumbra Server";

std::vector<std::string> payloadNames() {
  std::vector<std::string> names;
  for (const auto& it : testing::payloadEntries()) names.push_back(it.name);
  // The manifest is not among the payload entries but is written with them, so it has to be added
  // by hand.
  names.push_back(manifestName);
  return names;
}

// Gives the fixture's own platform a valid payload. Tests that create another FakePlatform start
// without one and have to copy the archive over before they install.
struct Fixture : ::testing::Test {
  FakePlatform p;
  void SetUp() override { p.embeddedData[payloadPath] = testing::payloadArchive(testing::payloadEntries()); }
  std::string at(const std::string& name) { return winpath::join(kDir, name); }
  std::string data(const std::string& name) {
    auto n = p.node(at(name));
    // The marker text makes a comparison with a missing file fail readably instead of going
    // through a null node.
    return n ? n->data : "<absent>";
  }
  // The setup program's own path is passed along because its bytes become the uninstaller in the
  // target folder.
  Result<void> doInstall(bool noIntegrate = false) { return install(p, kDir, p.exePath, noIntegrate); }
};

// The 20 names that an installation writes, in writing order.
std::vector<std::string> writeOrder() {
  auto names = payloadNames();
  names.push_back(uninstallerName);
  std::sort(names.begin(), names.end());
  // Added after the sort, so the record stays last whatever its name. The sort is by bytes, which
  // puts capitals first: README.md comes before lumbra-server.exe.
  names.push_back(recordName);
  return names;
}

using SetupInstall = Fixture;

TEST_F(SetupInstall, FreshInstallWritesPayloadRecordAndIntegration) {
  ASSERT_TRUE(doInstall());
  for (const auto& it : testing::payloadEntries()) EXPECT_EQ(data(it.name), it.data) << it.name;
  EXPECT_EQ(data(uninstallerName), "setup program bytes");
  // No temporary file is left behind.
  for (const auto& name : p.list(kDir)) EXPECT_FALSE(name.starts_with(".server-setup-")) << name;
  EXPECT_EQ(p.list(kDir).size(), 21u);

  installation want{"LumbraServer", "2026.10.23.1", kDir, {}, true};
  for (const auto& n : writeOrder())
    if (n != "settings.json" && n != recordName) want.Files.push_back(n);
  // The folder's 21 files less two. settings.json is not recorded, so an uninstallation leaves it
  // alone, and the record does not list itself.
  ASSERT_EQ(want.Files.size(), 19u);
  EXPECT_EQ(data(recordName), encodeRecord(want));
  // The record is compared as text too, since its member order, two-space indent and missing final
  // line feed are part of what is expected.
  EXPECT_TRUE(data(recordName).starts_with("{\n  \"Product\": \"LumbraServer\",\n  \"Version\": \"2026.10.23.1\",\n"));
  EXPECT_FALSE(data(recordName).ends_with("\n"));

  // Only the settings file is private.
  for (const auto& name : p.list(kDir)) EXPECT_EQ(p.node(at(name))->privateFile, name == "settings.json") << name;
  // Six shortcuts and one registry key make up the whole integration; later tests count against
  // these numbers.
  EXPECT_EQ(p.shortcuts().size(), 6u);
  EXPECT_EQ(p.registry.size(), 1u);
}

TEST_F(SetupInstall, FilesAreWrittenInByteOrderRecordLast) {
  ASSERT_TRUE(doInstall());
  // The fake's creations follow the writes: the k-th file failing shows the order.
  auto order = writeOrder();
  for (size_t k = 0; k < order.size(); k++) {
    FakePlatform q;
    q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
    // Each file gets its final name by a rename, so failing one rename picks out one file, whose
    // path then appears in the error. failAt counts from one while the list starts at zero, hence
    // k + 1.
    q.failAt("rename", static_cast<int>(k + 1));
    auto r = install(q, kDir, q.exePath, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(winpath::join(kDir, order[k])), std::string::npos) << r.error().message();
  }
}

TEST_F(SetupInstall, ReinstallKeepsSettingsAndUnknownFiles) {
  ASSERT_TRUE(doInstall());
  // Stands for settings changed by the operator. The payload brings its own settings.json, which
  // must not replace one that is already there.
  p.addFile(at("settings.json"), "{\"Port\": 8080}");
  p.addFile(at("admin-token.txt"), "secret-token-of-the-operator-1234567890");
  p.addFile(at("data\\files\\x.bin"), "user data");
  p.addFile(at("old-only.txt"), "from an earlier version");
  std::string record = data(recordName);
  ASSERT_TRUE(doInstall());
  EXPECT_EQ(data("settings.json"), "{\"Port\": 8080}");
  EXPECT_EQ(data("admin-token.txt"), "secret-token-of-the-operator-1234567890");
  EXPECT_EQ(data("data\\files\\x.bin"), "user data");
  EXPECT_EQ(data("old-only.txt"), "from an earlier version");
  // Equal bytes also show that the extra files above were not taken into the record, which would
  // have let an uninstallation delete them.
  EXPECT_EQ(data(recordName), record);  // same Files, same bytes
}

// Runs checkDir alone on a fresh platform for each row. The path's form is covered first, then
// what the folder holds: it must be absent, empty, carry a matching record, or hold the three
// files that mark a server unpacked by hand.
TEST_F(SetupInstall, FolderChecks) {
  struct Case {
    const char* what;
    std::string folder;
    std::function<void(FakePlatform&)> prepare;
    std::string want;  // empty: accepted
  } cases[] = {
      {"absent folder", kDir, [](FakePlatform&) {}, ""},
      {"empty folder", kDir, [](FakePlatform& q) { q.addDir(kDir); }, ""},
      {"relative folder", "Programs\\Lumbra", [](FakePlatform&) {}, text::badDir},
      {"drive root", "C:\\", [](FakePlatform&) {}, text::badDir},
      {"drive root with slash", "D:/", [](FakePlatform&) {}, text::badDir},
      {"share root", "\\\\server\\share\\", [](FakePlatform&) {}, text::badDir},
      {"share root without separator", "\\\\server\\share", [](FakePlatform&) {}, text::badDir},
      {"line feed", kDir + "\nx", [](FakePlatform&) {}, text::badDir},
      {"carriage return", kDir + "\rx", [](FakePlatform&) {}, text::badDir},
      {"NUL", kDir + std::string(1, '\0'), [](FakePlatform&) {}, text::badDir},
      {"foreign files", kDir, [](FakePlatform& q) { q.addFile(winpath::join(kDir, "notes.txt"), "mine"); },
       text::dirNotEmpty},
      {"hand-unpacked server folder", kDir,
       [](FakePlatform& q) {
         // The first three names together make the folder acceptable; other.txt shows that further
         // files do not spoil this.
         for (const char* n : {"lumbra-server.exe", "settings.json", "start.ps1", "other.txt"})
           q.addFile(winpath::join(kDir, n), "x");
       },
       ""},
      {"hand-unpacked but start.ps1 is a folder", kDir,
       [](FakePlatform& q) {
         for (const char* n : {"lumbra-server.exe", "settings.json"}) q.addFile(winpath::join(kDir, n), "x");
         q.addDir(winpath::join(kDir, "start.ps1"));
       },
       text::dirNotEmpty},
      {"record of another folder", kDir,
       [](FakePlatform& q) {
         // A record is accepted only for the folder it names, so one copied in from elsewhere
         // gives no right to write here.
         installation r{"LumbraServer", "1", "D:\\elsewhere", {}, true};
         q.addFile(winpath::join(kDir, recordName), encodeRecord(r));
       },
       text::dirNotEmpty},
      {"valid record, other case and trailing separator", kDir,
       [](FakePlatform& q) {
         std::string d = kDir;
         // The cast matters because toupper is undefined for negative char values.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The folder in the record differs from the real one in case and by a trailing backslash.
         // Both are ignored in the comparison, and an older version number is no obstacle.
         installation r{"LumbraServer", "2020.1.1.1", d + "\\", {"start.cmd"}, true};
         q.addFile(winpath::join(kDir, recordName), encodeRecord(r));
       },
       ""},
      {"server running", kDir,
       [](FakePlatform& q) {
         // With these three files the folder would be accepted, so the refusal has to come from
         // the running program and not from the folder's contents.
         for (const char* n : {"lumbra-server.exe", "settings.json", "start.ps1"}) q.addFile(winpath::join(kDir, n), "x");
         q.setRunning(winpath::join(kDir, "lumbra-server.exe"));
       },
       text::serverRunning},
  };
  for (const auto& c : cases) {
    FakePlatform q;
    c.prepare(q);
    auto r = checkDir(q, c.folder);
    // The error is read in the message only when the expectation fails, because gtest evaluates
    // the streamed part just then; an accepted folder has no error to read.
    if (c.want.empty())
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    else
      EXPECT_TRUE(!r && r.error().message() == c.want) << c.what << ": " << (r ? "accepted" : r.error().message());
  }
}

// Covers refusals that come before the first write. Several rows plant a valid record so that the
// folder check passes and a later check is the one that refuses.
TEST_F(SetupInstall, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> prepare;
    std::string want;
  } cases[] = {
      {"bad payload", [](FakePlatform& q) { q.embeddedData[payloadPath] = "nothing"; }, "zip: not a valid zip file"},
      {"foreign folder", [](FakePlatform& q) { q.addFile(winpath::join(kDir, "notes.txt"), "mine"); },
       text::dirNotEmpty},
      {"settings.json is a folder",
       [](FakePlatform& q) {
         // The record makes the folder a known installation. Without it the folder would be
         // refused as not empty before settings.json was looked at.
         installation r{"LumbraServer", "1", kDir, {"start.cmd"}, true};
         q.addFile(winpath::join(kDir, recordName), encodeRecord(r));
         q.addDir(winpath::join(kDir, "settings.json"));
       },
       text::settingsNotFile},
      {"running server",
       [](FakePlatform& q) {
         installation r{"LumbraServer", "1", kDir, {"lumbra-server.exe"}, true};
         q.addFile(winpath::join(kDir, recordName), encodeRecord(r));
         q.addFile(winpath::join(kDir, "lumbra-server.exe"), "old server");
         q.setRunning(winpath::join(kDir, "lumbra-server.exe"));
       },
       text::serverRunning},
      {"a file of the set cannot be read for the backup",
       [](FakePlatform& q) {
         // start.cmd is recorded but exists as a folder, so reading it for the backup fails.
         // Backups are taken before any file is written, which leaves nothing to undo.
         installation r{"LumbraServer", "1", kDir, {"start.cmd"}, true};
         q.addFile(winpath::join(kDir, recordName), encodeRecord(r));
         q.addDir(winpath::join(kDir, "start.cmd"));
       },
       "read " + winpath::join(kDir, "start.cmd") + ": is a folder"},
  };
  for (const auto& c : cases) {
    FakePlatform q;
    // Set before prepare runs, so that the first row can replace the payload with bytes that are
    // no archive.
    q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
    c.prepare(q);
    auto before = q.tree();
    auto r = install(q, kDir, q.exePath, false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    auto after = q.tree();
    // The created folder and its parents may stay.
    std::erase_if(after, [&](const auto& kv) { return kv.second.dir && !before.contains(kv.first); });
    EXPECT_EQ(after, before) << c.what;
    // The tree comparison alone would also pass after a write that was rolled back. A create count
    // of zero shows that no write was begun.
    EXPECT_EQ(q.count("create"), 0) << c.what;
    EXPECT_TRUE(q.shortcuts().empty()) << c.what;
  }
}

// A failure at each write of each kind restores exactly the tree that was
// there, over a fresh folder and over an earlier installation.
TEST_F(SetupInstall, FailureAtEachWriteRollsBackExactly) {
  for (bool over : {false, true}) {
    for (const char* op : {"create", "write", "flush", "close", "protect", "rename"}) {
      int total = over ? 20 : 20;
      // With a total of zero the inner loop does not run: over an existing installation
      // settings.json is kept, so there is no protect call to fail.
      if (std::string(op) == "protect") total = over ? 0 : 1;  // only a new settings.json is protected
      for (int k = 1; k <= total; k++) {
        FakePlatform q;
        q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
        if (over) {
          ASSERT_TRUE(install(q, kDir, q.exePath, false));
          q.addFile(winpath::join(kDir, "settings.json"), "{\"Port\": 81}");
          // A rollback has to bring back these edited bytes and not those of the earlier payload,
          // so the backup must come from the disk.
          q.addFile(winpath::join(kDir, "start.cmd"), "edited by hand");
          q.addFile(winpath::join(kDir, "keep.txt"), "unrelated");
          // Each entry gets new contents, so a file left behind from the failed run differs
          // visibly from the one restored.
          q.embeddedData[payloadPath] = [] {
            auto items = testing::payloadEntries();
            for (auto& it : items) it.data += " v2";
            return testing::payloadArchive(items);
          }();
        }
        auto before = q.tree();
        auto links = q.shortcuts();
        // failAt takes a call number counted over the platform's whole life. The calls of the
        // earlier installation are added, so k means the k-th call of the run under test.
        q.failAt(op, q.count(op) + k);
        auto r = install(q, kDir, q.exePath, false);
        ASSERT_FALSE(r) << op << " " << k;
        EXPECT_NE(r.error().message().find("fake failure"), std::string::npos) << r.error().message();
        auto after = q.tree();
        // Folders the run created may stay; private marks of restored
        // files are no part of "what was there".
        std::erase_if(after, [&](const auto& kv) { return kv.second.dir && !before.contains(kv.first); });
        for (auto* t : {&after, &before})
          for (auto& [k2, n] : *t) n.privateFile = false;
        EXPECT_EQ(after, before) << op << " " << k << (over ? " over an installation" : " fresh");
        // Files are written before the integration begins, so a failed write must leave the
        // shortcuts as they were.
        EXPECT_EQ(q.shortcuts(), links) << op << " " << k;
      }
    }
  }
}

// When the integration fails, the files go back to the earlier installation, but shortcuts and
// registry values already made stay. The test installs once, removes the integration, and installs
// a changed payload with one integration call failing.
TEST_F(SetupInstall, IntegrationFailureRestoresFilesKeepsShortcutsMade) {
  ASSERT_TRUE(doInstall());
  std::string oldRecord = data(recordName);
  auto oldFiles = p.tree();
  // Remove the shortcuts, so that the ones made again are visible.
  ASSERT_TRUE(integrate(p, kDir, true));
  p.embeddedData[payloadPath] = [] {
    auto items = testing::payloadEntries();
    for (auto& it : items) it.data += " v2";
    return testing::payloadArchive(items);
  }();
  // A row fails the k-th call of one operation and gives what is left. Failing the third save
  // leaves two shortcuts. Failing the fourth regSet leaves all six and three values, since the
  // registry comes after the shortcuts. The second knownFolder fails before any shortcut is made.
  struct Case {
    const char* op;
    int k;
    size_t linksLeft;
    size_t valuesLeft;
  } cases[] = {
      {"save", 3, 2, 0},  {"setPath", 1, 0, 0}, {"setDescription", 6, 5, 0}, {"queryInterface", 2, 1, 0},
      {"coCreate", 4, 3, 0}, {"regCreate", 1, 6, 0}, {"regSet", 4, 6, 3},     {"knownFolder", 2, 0, 0},
  };
  for (const auto& c : cases) {
    // A copy of the prepared platform, so that what one row leaves behind does not reach the next.
    FakePlatform q = p;
    q.failAt(c.op, q.count(c.op) + c.k);
    auto r = install(q, kDir, q.exePath, false);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(q.node(at(recordName))->data, oldRecord) << c.op;
    for (const auto& it : testing::payloadEntries())
      EXPECT_EQ(q.node(at(it.name))->data, it.data) << c.op << " " << it.name;
    EXPECT_EQ(q.shortcuts().size(), c.linksLeft) << c.op;
    // If the key could not be created the registry map is empty and has no first element to look
    // at.
    size_t values = q.registry.empty() ? 0 : q.registry.begin()->second.size();
    EXPECT_EQ(values, c.valuesLeft) << c.op;
    // Failure paths must still close registry keys, release COM interfaces and balance the COM
    // initialisation.
    EXPECT_EQ(q.openKeys(), 0) << c.op;
    EXPECT_EQ(q.liveComRefs(), 0) << c.op;
    EXPECT_EQ(q.comInitDepth(), 0) << c.op;
  }
  (void)oldFiles;
}

TEST_F(SetupInstall, ShortcutErrorsCarryTheResultCode) {
  // Copied before the installation below, so this platform has made no COM calls yet and its first
  // coCreate is the one to fail.
  FakePlatform q = p;
  q.failAt("coCreate", 1);
  auto r = doInstall();
  ASSERT_TRUE(r);
  r = install(q, kDir, q.exePath, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(text::shortcutCreate) + "0x80040154");
  FakePlatform s = p;
  // This copy was taken after a complete installation, so the calls already made are added and the
  // second shortcut of the new run fails.
  s.failAt("setPath", s.count("setPath") + 2);
  r = install(s, kDir, s.exePath, false);
  ASSERT_FALSE(r);
  // A failure in a call on the shell link has another text than a failure to create the object;
  // both end in the result code in hexadecimal.
  EXPECT_EQ(r.error().message(), std::string(text::shortcutInterface) + "0x80004005");
  // A target holding a NUL cannot be passed to the shell link.
  r = createShortcut(p, "C:\\x.lnk", std::string("a\0b", 3), "", kDir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), text::textHoldsNul);
  EXPECT_EQ(p.liveComRefs(), 0);
}

// Skipping the integration means not touching it: shortcuts and registry entry from before stay,
// although the new record says it was not integrated.
TEST_F(SetupInstall, NoIntegrateKeepsEarlierIntegration) {
  ASSERT_TRUE(doInstall());
  auto links = p.shortcuts();
  auto reg = p.registry;
  ASSERT_TRUE(doInstall(true));
  EXPECT_NE(data(recordName).find("\"Integrated\": false"), std::string::npos);
  EXPECT_EQ(p.shortcuts(), links);
  EXPECT_EQ(p.registry, reg);
}

TEST_F(SetupInstall, ServerStartedAfterTheCheckRollsBack) {
  ASSERT_TRUE(doInstall());
  // The changed payload matters here. README.md sorts before lumbra-server.exe, so it is already
  // replaced when the held program file stops the run, and it has to be put back.
  p.embeddedData[payloadPath] = [] {
    auto items = testing::payloadEntries();
    for (auto& it : items) it.data += " v2";
    return testing::payloadArchive(items);
  }();
  auto before = p.tree();
  // The check passes; then the server starts and holds its program file.
  p.startAfterCheck(at("lumbra-server.exe"));
  auto r = doInstall();
  ASSERT_FALSE(r);
  // The error comes from replacing the held file and not from the running check, which has its own
  // text.
  EXPECT_NE(r.error().message().find("in use"), std::string::npos) << r.error().message();
  EXPECT_EQ(p.tree(), before);
}

// ---- shortcuts and uninstall entry

using SetupIntegrate = Fixture;

TEST_F(SetupIntegrate, TablesWithBlanksInTheFolder) {
  // The blanks show where quoting is needed. Targets and working folders are fields of their own
  // and stay bare, while a path inside an argument string or an uninstall command has to be
  // quoted.
  const std::string dir = "C:\\Program Files x\\Lumbra Server";
  auto menu = winpath::join(p.programs, "Lumbra Server");
  // Nothing was installed in this folder: integrate builds its entries from the path and does not
  // need the files to be there.
  ASSERT_TRUE(integrate(p, dir, false));
  std::map<std::string, FakeShortcut> want{
      {FakePlatform::key(menu + "\\启动 Lumbra Server.lnk"), {dir + "\\start.cmd", "", dir, "Lumbra Core"}},
      {FakePlatform::key(p.desktop + "\\Lumbra Server.lnk"), {dir + "\\start.cmd", "", dir, "Lumbra Core"}},
      {FakePlatform::key(menu + "\\打开管理后台.lnk"),
       {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
        "-NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File \"" + dir + "\\open-admin.ps1\"", dir,
        "Lumbra Core"}},
      {FakePlatform::key(menu + "\\升级服务器.lnk"), {dir + "\\upgrade.cmd", "", dir, "Lumbra Core"}},
      {FakePlatform::key(menu + "\\服务器设置.lnk"),
       {"C:\\Windows\\System32\\notepad.exe", "\"" + dir + "\\settings.json\"", dir, "Lumbra Core"}},
      {FakePlatform::key(menu + "\\卸载 Lumbra Server.lnk"),
       {dir + "\\uninstall-server.exe", "--uninstall", dir, "Lumbra Core"}},
  };
  EXPECT_EQ(p.shortcuts(), want);
  // InstallLocation and DisplayIcon are plain paths. The two uninstall strings are command lines,
  // so the program is quoted in them, and the quiet one differs only by --silent.
  std::map<std::string, std::map<std::string, std::string>> reg{
      {"software\\microsoft\\windows\\currentversion\\uninstall\\lumbraserver",
       {{"DisplayName", "Lumbra Server"},
        {"Publisher", "Lumbra"},
        {"DisplayVersion", "2026.10.23.1"},
        {"InstallLocation", dir},
        {"DisplayIcon", dir + "\\lumbra-server.exe"},
        {"UninstallString", "\"" + dir + "\\uninstall-server.exe\" --uninstall"},
        {"QuietUninstallString", "\"" + dir + "\\uninstall-server.exe\" --uninstall --silent"}}}};
  EXPECT_EQ(p.registry, reg);
  EXPECT_EQ(p.openKeys(), 0);
  // Twice in a row: the same six and seven.
  ASSERT_TRUE(integrate(p, dir, false));
  EXPECT_EQ(p.shortcuts(), want);
  EXPECT_EQ(p.registry, reg);
}

TEST_F(SetupIntegrate, ComCallsInOrderAndReleasedLastFirst) {
  ASSERT_TRUE(createShortcut(p, p.desktop + "\\x.lnk", "C:\\t.exe", "a", "C:\\w"));
  // The file interface is obtained from the shell link and released before it. CoUninitialize
  // comes after both, since COM interfaces must not be used once COM is shut down.
  EXPECT_EQ(p.comLog, (std::vector<std::string>{"CoInitializeEx", "CoCreateInstance", "SetPath", "SetArguments",
                                                "SetWorkingDirectory", "SetDescription", "QueryInterface", "Save",
                                                "Release(IPersistFile)", "Release(IShellLinkW)", "CoUninitialize"}));
  p.comLog.clear();
  p.failAt("save", p.count("save") + 1);
  EXPECT_FALSE(createShortcut(p, p.desktop + "\\y.lnk", "C:\\t.exe", "a", "C:\\w"));
  // A failed save must go through the same clean-up as a successful one.
  EXPECT_EQ(p.comLog.back(), "CoUninitialize");
  // COM that cannot be initialised is not left afterwards either.
  p.comLog.clear();
  p.failAt("coInit", p.count("coInit") + 1);
  // A failed CoInitializeEx does not stop the shortcut from being made. COM requires
  // CoUninitialize to match successful initialisations only, so none may follow here.
  ASSERT_TRUE(createShortcut(p, p.desktop + "\\z.lnk", "C:\\t.exe", "", "C:\\w"));
  EXPECT_EQ(std::count(p.comLog.begin(), p.comLog.end(), "CoUninitialize"), 0);
  EXPECT_EQ(p.liveComRefs(), 0);
}

TEST_F(SetupIntegrate, RemoveMode) {
  ASSERT_TRUE(integrate(p, kDir, false));
  auto menu = winpath::join(p.programs, "Lumbra Server");
  // The user deleted the desktop shortcut and put a file of their own in the folder.
  ASSERT_TRUE(p.removeFile(p.desktop + "\\Lumbra Server.lnk"));
  p.addFile(menu + "\\mine.txt", "mine");
  ASSERT_TRUE(integrate(p, kDir, true));
  // The shortcut the user had already deleted counts as removed and does not stop the others from
  // going.
  EXPECT_TRUE(p.shortcuts().empty());
  // The menu folder is deleted only when empty, which protects files the user put there.
  EXPECT_EQ(p.list(menu), std::vector<std::string>{"mine.txt"});
  EXPECT_TRUE(p.registry.empty());
  // Without the file the folder goes; a missing key is no failure.
  ASSERT_TRUE(p.removeFile(menu + "\\mine.txt"));
  ASSERT_TRUE(integrate(p, kDir, true));
  EXPECT_FALSE(p.node(menu));

  // A shortcut that cannot be deleted stops it; the rest stays.
  ASSERT_TRUE(integrate(p, kDir, false));
  // Two deletions succeed and the third fails, so 6 - 2 = 4 shortcuts remain. The registry key is
  // still there because it is removed after the shortcuts.
  p.failAt("remove", p.count("remove") + 3);
  auto r = integrate(p, kDir, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(p.shortcuts().size(), 4u);
  EXPECT_EQ(p.registry.size(), 1u);
  // A known folder that cannot be resolved changes nothing.
  p.failAt("knownFolder", p.count("knownFolder") + 2);
  // The second known folder fails to resolve while four shortcuts still exist. Both folders are
  // resolved before the first deletion, so the count stays at four.
  EXPECT_FALSE(integrate(p, kDir, true));
  EXPECT_EQ(p.shortcuts().size(), 4u);
}

// ---- uninstallation

using SetupRemove = Fixture;

// Deletion goes by the record and not by what the folder holds. Files added later, such as the
// token, the database and backups, survive because they are not listed, and a listed file that is
// already gone is no error.
TEST_F(SetupRemove, RemovesExactlyTheRecordedFiles) {
  ASSERT_TRUE(doInstall());
  p.addFile(at("admin-token.txt"), "token");
  p.addFile(at("data\\lumbra.db"), "db");
  p.addFile(at(".updates\\backup.zip"), "pkg");
  p.addFile(at("settings.json.before-mail-20261215-101010-1234.bak"), "old");
  ASSERT_TRUE(p.removeFile(at("README.md")));  // deleted by the operator: skipped
  ASSERT_TRUE(remove(p, kDir, false));
  // uninstall-server.exe is listed in the record but stays for now; remove leaves it in place and
  // starts a separate process for the clean-up.
  EXPECT_EQ(p.list(kDir), (std::vector<std::string>{".updates", "admin-token.txt", "data", "settings.json",
                                                     "settings.json.before-mail-20261215-101010-1234.bak",
                                                     "uninstall-server.exe"}));
  EXPECT_TRUE(p.shortcuts().empty());
  EXPECT_TRUE(p.registry.empty());
  ASSERT_EQ(p.started.size(), 1u);
  // A second uninstallation finds no record.
  auto again = remove(p, kDir, false);
  ASSERT_FALSE(again);
  // The first run deleted the record, so reading it again reports a missing file and not a damaged
  // record.
  EXPECT_TRUE(is(again.error(), errNotExist));
  // After it, the folder that kept settings.json takes no new installation.
  ASSERT_TRUE(p.removeFile(at(uninstallerName)));
  // The fake records the started process without running it, so the uninstaller was deleted by
  // hand above. What remains has no record and lacks two of the three files that mark an unpacked
  // server.
  auto r = doInstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), text::dirNotEmpty);
}

TEST_F(SetupRemove, RefusalsAndPartialFailures) {
  // A running server: nothing removed.
  ASSERT_TRUE(doInstall());
  auto before = p.tree();
  p.setRunning(at("lumbra-server.exe"));
  auto r = remove(p, kDir, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), text::serverRunning);
  EXPECT_EQ(p.tree(), before);
  EXPECT_EQ(p.shortcuts().size(), 6u);
  p.clearRunning();

  // Records that are not this folder's or list protected names.
  struct Case {
    // An empty want marks a record that must be readable. The badRecord rows guard against
    // deleting the wrong things: settings.json is protected in any letter case, the admin token is
    // protected too, and a name with ".." would lead out of the folder.
    const char* what;
    std::string record;
    std::string want;
  } cases[] = {
      {"not JSON", "{", text::notInstallDir},
      {"other product", encodeRecord({"Other", "1", kDir, {}, true}), text::notInstallDir},
      {"other folder", encodeRecord({"LumbraServer", "1", "D:\\x", {}, true}), text::notInstallDir},
      {"wrong type", "{\"Product\":\"LumbraServer\",\"Dir\":\"" + std::string("C:\\\\x") + "\",\"Files\":\"a\"}",
       text::notInstallDir},
      {"settings.json listed", encodeRecord({"LumbraServer", "1", kDir, {"Settings.JSON"}, true}), text::badRecord},
      {"admin-token.txt listed", encodeRecord({"LumbraServer", "1", kDir, {"admin-token.txt"}, true}),
       text::badRecord},
      {"unsafe name", encodeRecord({"LumbraServer", "1", kDir, {"..\\..\\Windows\\x"}, true}), text::badRecord},
      {"member names in other case", "{\"product\":\"LumbraServer\",\"dir\":\"" + std::string("C:\\\\x") + "\"}",
       ""},
  };
  for (const auto& c : cases) {
    FakePlatform q;
    // The accepted row's record names C:\x, so it has to be read from there; anywhere else it
    // would count as the record of another folder.
    std::string dir = c.want.empty() ? "C:\\x" : kDir;
    q.addFile(winpath::join(dir, recordName), c.record);
    auto rec = readRecord(q, dir);
    if (c.want.empty()) {
      EXPECT_TRUE(rec) << c.what;
      continue;
    }
    ASSERT_FALSE(rec) << c.what;
    EXPECT_EQ(rec.error().message(), c.want) << c.what;
    auto before2 = q.tree();
    EXPECT_FALSE(remove(q, dir, false));
    // The record is checked as a whole before the first deletion, so a refused one costs no file.
    EXPECT_EQ(q.tree(), before2) << c.what;
  }

  // A file that cannot be deleted stops the run after the integration went.
  p.failAt("remove", p.count("remove") + 6 + 2);
  // The six shortcuts take the first six deletions, so the failing one lies among the recorded
  // files.
  r = remove(p, kDir, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(p.shortcuts().empty());
  // The record outlives a run that stops halfway. As missing files are skipped, a later
  // uninstallation can pick up from here.
  EXPECT_TRUE(p.node(at(recordName)));
  EXPECT_TRUE(p.started.empty());

  // Starting Windows PowerShell fails: everything but the uninstaller is gone.
  FakePlatform q;
  q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  ASSERT_TRUE(install(q, kDir, q.exePath, false));
  q.failAt("start", 1);
  r = remove(q, kDir, false);
  ASSERT_FALSE(r);
  // The process is started at the very end, so its failure is reported when the recorded files and
  // the record are already gone.
  EXPECT_EQ(q.list(kDir), (std::vector<std::string>{"settings.json", "uninstall-server.exe"}));
}

// Two things can keep the integration in place: the caller's flag, and a record saying that the
// installation did not make it.
TEST_F(SetupRemove, NoIntegrateKeepsShortcutsAndEntry) {
  ASSERT_TRUE(doInstall());
  ASSERT_TRUE(remove(p, kDir, true));
  EXPECT_EQ(p.shortcuts().size(), 6u);
  EXPECT_EQ(p.registry.size(), 1u);
  EXPECT_EQ(p.list(kDir), (std::vector<std::string>{"settings.json", "uninstall-server.exe"}));
  // A record that says it was not integrated leaves them as well.
  FakePlatform q;
  q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  ASSERT_TRUE(integrate(q, kDir, false));
  // Installed without integration over shortcuts made separately. The flag passed to remove is
  // false here, so what protects them is the record.
  ASSERT_TRUE(install(q, kDir, q.exePath, true));
  ASSERT_TRUE(remove(q, kDir, false));
  EXPECT_EQ(q.shortcuts().size(), 6u);
}

TEST_F(SetupRemove, CleanupProcessCarriesTheFolderInItsEnvironment) {
  // The apostrophe, blank and Chinese characters would need escaping inside a script. Passing the
  // folder through the environment avoids this, and the script text stays the same for any folder.
  const std::string dir = "C:\\Users\\o'Brien\\Lumbra Server 服务器";
  // Windows ignores case in variable names, so this inherited entry means the same variable. It
  // has to be replaced, not joined by a second one.
  p.env["lumbra_server_setup_dir"] = "inherited";
  p.addFile(winpath::join(dir, recordName), encodeRecord({"LumbraServer", "1", dir, {"start.cmd"}, true}));
  ASSERT_TRUE(remove(p, dir, false));
  ASSERT_EQ(p.started.size(), 1u);
  const auto& s = p.started[0];
  EXPECT_EQ(s.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // The parent folder is used because Windows does not delete a folder that is the current
  // directory of a running process.
  EXPECT_EQ(s.workingDir, "C:\\Users\\o'Brien");
  // Base64 contains no blanks, so whatever follows the last blank is the whole encoded script.
  std::string encoded = s.commandLine.substr(s.commandLine.rfind(' ') + 1);
  EXPECT_EQ(s.commandLine, s.program + " -NoProfile -NonInteractive -EncodedCommand " + encoded);
  auto raw = crypto::decodeBase64Std(encoded);
  ASSERT_TRUE(raw);
  std::u16string script;
  // PowerShell expects the encoded command as UTF-16 with the low byte first: bytes 53 00 give
  // 0053, the letter S. The unsigned casts keep bytes above 7F from being sign-extended into the
  // other half.
  for (size_t i = 0; i + 1 < raw->size(); i += 2)
    script += static_cast<char16_t>(static_cast<unsigned char>((*raw)[i]) |
                                    (static_cast<unsigned char>((*raw)[i + 1]) << 8));
  EXPECT_EQ(utf8From16(script), cleanupScript());
  EXPECT_EQ(cleanupScript().find("Lumbra Server"), std::string::npos);
  EXPECT_NE(cleanupScript().find("Start-Sleep -Seconds 2"), std::string::npos);
  EXPECT_NE(cleanupScript().find("$env:LUMBRA_SERVER_SETUP_DIR"), std::string::npos);
  EXPECT_NE(cleanupScript().find("Directory]::Delete($d, $false)"), std::string::npos);  // never recursive
  int found = 0;
  for (const auto& kv : s.env) {
    // 24 is the length of the variable name with its equals sign. The comparison ignores case, so
    // a leftover lower-case entry would be counted as well and push the count to two.
    if (winpath::equalFold(kv.substr(0, 24), "LUMBRA_SERVER_SETUP_DIR=")) {
      found++;
      EXPECT_EQ(kv, "LUMBRA_SERVER_SETUP_DIR=" + dir);
    }
  }
  EXPECT_EQ(found, 1);
  // The rest of the environment is passed on; the folder variable is added to it and does not
  // replace it.
  EXPECT_NE(std::find(s.env.begin(), s.env.end(), "SystemRoot=C:\\Windows"), s.env.end());
}

// Quotes are added for an empty argument, a blank or a quote. Backslashes are doubled only before
// a quote, including the closing one. In the last row two backslashes before a quote become four,
// and a fifth escapes the quote.
TEST(SetupEscapeArg, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\Windows\\x.exe", "C:\\Windows\\x.exe"},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"a\"b", "\"a\\\"b\""},
      {"dir with\\", "\"dir with\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeArg(c.in), c.want) << c.in;
  // The program path goes through the same quoting, which matters when the Windows folder contains
  // a blank.
  auto launch = cleanupProcess("C:\\Win dows", "C:\\x", {});
  EXPECT_TRUE(launch.commandLine.starts_with("\"C:\\Win dows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" "));
}

// ---- command line and flow

using SetupFlow = Fixture;

// One or two dashes are accepted alike. Parse errors give status 2 and help gives 0, though both
// write to standard error. A version request wins over an uninstallation, and parsing stops at the
// first argument that is not a flag.
TEST_F(SetupFlow, CommandLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;
  } cases[] = {
      {"version", {"--version"}, 0, "lumbra-server-setup 2026.10.23.1\n", ""},
      {"version and uninstall", {"-uninstall", "-version", "--silent"}, 0, "lumbra-server-setup 2026.10.23.1\n", ""},
      {"version=true", {"--version=true"}, 0, "lumbra-server-setup 2026.10.23.1\n", ""},
      {"undefined flag", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of lumbra-server-setup:\n"},
      {"bad switch value", {"-silent=maybe"}, 2, "", "invalid boolean value \"maybe\" for -silent"},
      {"dir without value", {"--dir"}, 2, "", "flag needs an argument: -dir"},
      {"help", {"-h"}, 0, "", "Usage of lumbra-server-setup:\n"},
      {"help long", {"-help"}, 0, "", "Usage of lumbra-server-setup:\n"},
      {"after a non-flag the rest is ignored", {"x", "--bogus", "--version"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    FakePlatform q;
    q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
    int st = run(q, c.args);
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_EQ(q.out, c.out) << c.what;
    EXPECT_TRUE(q.err.starts_with(c.errStart)) << c.what << ": " << q.err;
    // The std::string is needed because comparing two char pointers would compare addresses and
    // not text.
    if (c.what == std::string("after a non-flag the rest is ignored")) {
      // That run was a non-silent install declined at the box.
      EXPECT_EQ(q.boxes.size(), 1u);
    } else {
      EXPECT_TRUE(q.boxes.empty()) << c.what;
    }
  }
  FakePlatform q;
  run(q, {"-h"});
  // The flags are listed alphabetically, and only -dir shows a value type because the others are
  // switches.
  EXPECT_EQ(q.err,
            "Usage of lumbra-server-setup:\n"
            "  -dir string\n    \t安装目录\n"
            "  -no-integrate\n    \t不创建快捷方式和卸载入口\n"
            "  -silent\n    \t静默安装\n"
            "  -uninstall\n    \t卸载程序，保留配置和文件\n"
            "  -version\n    \t显示版本\n");
}

TEST_F(SetupFlow, DefaultFolders) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(FakePlatform&)> prepare;
    std::string folder;
  } cases[] = {
      {"local application data", {"--silent"}, [](FakePlatform&) {}, kDir},
      {"no LOCALAPPDATA", {"--silent"}, [](FakePlatform& q) { q.env.erase("LOCALAPPDATA"); },
       "C:\\Users\\u\\Programs\\Lumbra Server"},
      {"dir given with =", {"--silent", "--dir=D:\\srv\\..\\Lumbra"}, [](FakePlatform&) {}, "D:\\Lumbra"},
      {"dir as next argument, relative", {"-dir", "srv", "-silent"}, [](FakePlatform&) {}, "C:\\Users\\u\\srv"},
  };
  for (const auto& c : cases) {
    FakePlatform q;
    q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
    c.prepare(q);
    EXPECT_EQ(run(q, c.args), 0) << c.what << ": " << q.err;
    // readRecord refuses a record that names another folder, so success also shows that the
    // resolved path was the one written down.
    auto rec = readRecord(q, c.folder);
    EXPECT_TRUE(rec) << c.what;
    EXPECT_TRUE(q.boxes.empty()) << c.what;
    EXPECT_TRUE(q.shellCalls.empty()) << c.what;
    // A successful silent run prints nothing, so any output counts as a failure here.
    EXPECT_EQ(q.out + q.err, "") << c.what;
  }
  // Uninstall without dir works on the program's own folder: the download
  // folder holds no record and fails there.
  FakePlatform q;
  EXPECT_EQ(run(q, {"--uninstall", "--silent"}), 1);
  EXPECT_TRUE(q.err.starts_with("open C:\\Users\\u\\Downloads\\server-install.json")) << q.err;
  EXPECT_TRUE(q.err.ends_with("\n"));
  // Run as the installed uninstaller, it removes its own installation.
  q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  ASSERT_EQ(run(q, {"--silent"}), 0);
  // From here on the platform poses as the installed uninstaller, whose own folder is the
  // installation.
  q.exePath = winpath::join(kDir, uninstallerName);
  EXPECT_EQ(run(q, {"--uninstall", "--silent"}), 0) << q.err;
  EXPECT_FALSE(q.node(at(recordName)));
  // The program's own path cannot be found: the failure of step 3.
  FakePlatform e;
  e.failAt("exePath", 1);
  EXPECT_EQ(run(e, {"--silent"}), 1);
  EXPECT_EQ(e.err, "GetModuleFileNameW: fake failure\n");
}

TEST_F(SetupFlow, BoxesOfAnInstall) {
  // Yes to install, Yes to start.
  p.answers = {idYes, idYes};
  // The answers are used up in the order the boxes appear: first the question whether to install,
  // then whether to start the server.
  ASSERT_EQ(run(p, {"--no-integrate"}), 0);
  ASSERT_EQ(p.boxes.size(), 2u);
  EXPECT_EQ(p.boxes[0].caption, "Lumbra Server 安装程序");
  EXPECT_EQ(p.boxes[0].style, 36u);
  EXPECT_EQ(p.boxes[0].text, "安装 Lumbra Server 2026.10.23.1\n\n目录：" + kDir +
                                 "\n\n将创建桌面、开始菜单及卸载入口。已有配置、账户和文件会保留。是否继续？");
  EXPECT_EQ(p.boxes[1].style, 36u);
  EXPECT_EQ(p.boxes[1].text, text::installedStart);
  ASSERT_EQ(p.shellCalls.size(), 1u);
  EXPECT_EQ(p.shellCalls[0].verb, "open");
  EXPECT_EQ(p.shellCalls[0].file, kDir + "\\start.cmd");
  EXPECT_EQ(p.shellCalls[0].dir, kDir);
  EXPECT_EQ(p.shellCalls[0].show, 1);
  // Both answers were yes, so the lack of shortcuts comes from --no-integrate alone.
  EXPECT_TRUE(p.shortcuts().empty());

  // No to starting: installed, nothing started; a shell refusal is ignored.
  FakePlatform q;
  q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  q.answers = {idYes, 7};
  ASSERT_EQ(run(q, {}), 0);
  EXPECT_TRUE(q.shellCalls.empty());
  EXPECT_TRUE(readRecord(q, kDir));
  FakePlatform s;
  s.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  s.answers = {idYes, idYes};
  // This result makes shellOpen fail, as the direct call below shows. run still returns 0, because
  // the installation was complete before the start was tried.
  s.shellResult = 2;
  EXPECT_EQ(run(s, {}), 0);
  EXPECT_FALSE(shellOpen(s, "x", "y"));
  EXPECT_FALSE(shellOpen(s, std::string("a\0b", 3), "y"));

  // Declined, or no answer at all (a box that cannot be shown): nothing touched.
  for (int answer : {7, 2, -1, 0}) {
    // Only idYes counts as consent; these other values all decline. Declining is not an error, so
    // the status is 0, and the requested folder must not have been created before the question.
    FakePlatform d;
    d.embeddedData[payloadPath] = p.embeddedData[payloadPath];
    d.answers = {answer};
    auto before = d.tree();
    EXPECT_EQ(run(d, {"--dir", "D:\\new\\folder"}), 0);
    EXPECT_EQ(d.tree(), before);
    EXPECT_EQ(d.boxes.size(), 1u);
  }
}

TEST_F(SetupFlow, FailuresAndUninstallBoxes) {
  p.addFile(at("notes.txt"), "mine");
  p.answers = {idYes};
  EXPECT_EQ(run(p, {}), 1);
  // The question comes first and the folder is refused only after the yes, so the failure appears
  // in a second box.
  ASSERT_EQ(p.boxes.size(), 2u);
  EXPECT_EQ(p.boxes[1].style, 16u);
  EXPECT_EQ(p.boxes[1].text, std::string("未能完成：") + text::dirNotEmpty);
  EXPECT_EQ(p.err, "");
  // Silent: the text on standard error, no box.
  FakePlatform q;
  q.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  q.addFile(at("notes.txt"), "mine");
  EXPECT_EQ(run(q, {"--silent"}), 1);
  // The silent text is the bare message with a line feed; the prefix used in the box is left out.
  EXPECT_EQ(q.err, std::string(text::dirNotEmpty) + "\n");
  EXPECT_TRUE(q.boxes.empty());

  // Uninstall: the question and the information box, the same with no-integrate.
  FakePlatform u;
  u.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  ASSERT_TRUE(install(u, kDir, u.exePath, false));
  u.answers = {idYes};
  EXPECT_EQ(run(u, {"--uninstall", "--no-integrate", "--dir", kDir}), 0);
  ASSERT_EQ(u.boxes.size(), 2u);
  EXPECT_EQ(u.boxes[0].text, text::confirmUninstall);
  EXPECT_EQ(u.boxes[0].style, 36u);
  EXPECT_EQ(u.boxes[1].text, "程序已卸载，配置和文件已保留。");
  EXPECT_EQ(u.boxes[1].style, 64u);
  // --no-integrate keeps the six shortcuts but changes neither the question nor the closing
  // message.
  EXPECT_EQ(u.shortcuts().size(), 6u);
  // Declining the uninstallation keeps everything.
  FakePlatform v;
  v.embeddedData[payloadPath] = p.embeddedData[payloadPath];
  ASSERT_TRUE(install(v, kDir, v.exePath, false));
  auto before = v.tree();
  // Anything but idYes declines here too, and as with an installation the status stays 0.
  v.answers = {7};
  EXPECT_EQ(run(v, {"--uninstall", "--dir", kDir}), 0);
  EXPECT_EQ(v.tree(), before);
}

}  // namespace
}  // namespace lumbra::setup
