// The operator files of the Windows payload as the build stages them, and
// the Windows server's release as the build packs it. No PowerShell engine
// runs here: the scripts are checked by a parser, their values against the
// server's own definitions, and the release through this server's feed.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "server/base/config.h"
#include "server/base/helpers.h"
#include "server/centre/desktop_releases.h"
#include "server/centre/instance_init.h"
#include "server/version.h"
#include "tests/support/app_fixture.h"

namespace lumbra {
namespace {

using test::TestApp;

// The tests share only constants. Most read files from kPayload, which must hold the staged build
// output before they run, and compare them with the lists below or with the server's own
// constants. The release test goes further: it packs those files into a temporary data directory,
// unpacks the result with another reader, then starts a server on the same directory.
const std::string kPayload = test::payloadDir();
const std::string kSource = test::sourceDir();
const std::string kCenter = defaultRegistrationCenter;

// The text keeps its CR LF line ends, and several searches below spell them out as \r\n, so a
// reader that normalised line ends would break them.
std::string staged(const std::string& name) { return test::readFile(kPayload + "/" + name); }

// The parse and command checks see only the scripts named here, so a new script in the payload has
// to be added to be covered.
const std::vector<std::string> kScripts = {"start.ps1",   "open-admin.ps1",    "enable-firewall.ps1",
                                           "upgrade.ps1", "update-client.ps1", "configure-mail-relay.ps1"};
// The files of payload/ that the build writes with CR LF line ends.
const std::vector<std::string> kOwnTexts = {
    "settings.json", "start.ps1", "start.cmd",   "initialize.cmd",    "open-admin.ps1",           "enable-firewall.ps1",
    "upgrade.ps1",   "upgrade.cmd", "update-client.cmd", "configure-mail-relay.ps1", "README.md"};
// What an upgrade package may carry, in the order an upgrade replaces it.
const std::vector<std::string> kUpgradeFiles = {
    "lumbra-server.exe",   "open-admin.ps1", "lumbra.ico",  "start.cmd",         "start.ps1",
    "initialize.cmd",      "enable-firewall.ps1", "upgrade.cmd", "upgrade.ps1", "update-client.cmd",
    "update-client.ps1",   "configure-mail-relay.ps1", "README.md", "MAIL-SETUP.md", "BUILD-INFO.json",
    "SHA256SUMS.txt"};

// The checker runs twice: it must exit with 0 for all six staged scripts and with 1 for a damaged
// one. The second run shows that a 0 means something, since a checker that accepted everything
// would fail there.
TEST(PayloadScripts, EveryScriptParsesAndABrokenOneIsCaught) {
  std::vector<std::string> args = {"check.mjs"};
  for (const auto& s : kScripts) args.push_back(kPayload + "/" + s);
  auto ok = test::runNode("tools/powershell", args);
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;

  // The same upgrade script with one closing brace taken away.
  test::TempDir dir;
  // Only this copy in memory is damaged, and it is written to a temporary directory. The staged
  // script stays whole for the other tests.
  std::string broken = staged("upgrade.ps1");
  // The match depends on the script's exact layout: four spaces before the call, CR LF, then a
  // brace in the first column. Reformatting that block in upgrade.ps1 means changing this text
  // too.
  const std::string cut = "    $probe.Dispose()\r\n}";
  // This has to stop the test, because replace() throws when its position is npos.
  ASSERT_NE(broken.find(cut), std::string::npos);
  // The Dispose line is put back and only the brace is lost, so the block it closed stays open to
  // the end of the script.
  broken.replace(broken.find(cut), cut.size(), "    $probe.Dispose()\r\n");
  test::writeFile(dir.file("upgrade.ps1"), broken);
  auto bad = test::runNode("tools/powershell", {"check.mjs", dir.file("upgrade.ps1")});
  EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
}

// With no engine to run them, a misspelt command would show only on
// Windows: every command the scripts call is one of their own functions or
// a command that Windows PowerShell 5.1 has (python: the client computer's,
// which the client update script needs).
TEST(PayloadScripts, EveryCommandExistsInWindowsPowerShell) {
  // The comparison is exact in case, though PowerShell itself is not: a script that calls
  // write-host would fail here. The scripts' own functions, such as Set-ServerVariable, are not in
  // the set, so the checker must leave them out of its command lines.
  const std::set<std::string> known = {
      "Add-Member",  "Add-Type",     "ConvertFrom-Json", "ConvertTo-Json",  "Copy-Item",         "ForEach-Object",
      "Get-ChildItem", "Get-Command", "Get-Content",     "Get-Date",        "Get-FileHash",      "Get-Item",
      "Invoke-RestMethod", "Invoke-WebRequest", "Join-Path", "New-Item",    "New-NetFirewallRule", "New-Object",
      "Out-Null",    "Out-String",   "Read-Host",        "Remove-Item",     "Resolve-Path",      "Split-Path",
      "Start-Process", "Test-Path",  "Where-Object",     "Write-Host",      "Write-Output",      "python"};
  std::vector<std::string> args = {"check.mjs", "--commands"};
  for (const auto& s : kScripts) args.push_back(kPayload + "/" + s);
  auto r = test::runNode("tools/powershell", args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::set<std::string> used;
  // This is a view into r.out, which must stay alive and unchanged. FindAndConsume moves the start
  // of the view past each match, which is what ends the loop, and the set folds repeated calls
  // into one name.
  re2::StringPiece out = r.out;
  std::string name;
  while (RE2::FindAndConsume(&out, R"(: command (\S+)\n)", &name)) used.insert(name);
  // If the checker's output changed form and the pattern matched nothing, the loop below would
  // have nothing to test and would pass. The lower bound catches that.
  EXPECT_GE(used.size(), 20u) << r.out;
  for (const auto& command : used) EXPECT_TRUE(known.contains(command)) << command;
}

// The launcher's table: exactly these variables, each from the settings
// member of that name.
TEST(PayloadScripts, LauncherSetsTheWholeEnvironmentTable) {
  const std::string script = staged("start.ps1");
  // Being a set, it ignores the order of the calls and repeated ones. The comparison works both
  // ways: a variable missing from the launcher fails, and so does an extra one.
  std::set<std::string> set;
  re2::StringPiece rest = script;
  std::string variable;
  while (RE2::FindAndConsume(&rest, R"re(Set-ServerVariable "([A-Z_]+)")re", &variable)) set.insert(variable);
  EXPECT_EQ(set, (std::set<std::string>{"LUMBRA_ADDR", "LUMBRA_BASE_URL", "LUMBRA_DATA_DIR", "LUMBRA_ADMIN_TOKEN",
                                        "LUMBRA_ADMIN_TOKEN_LOGIN", "LUMBRA_ADMIN_EMAILS", "RESEND_API_KEY",
                                        "LUMBRA_MAIL_RELAY_URL", "LUMBRA_MAIL_RELAY_KEY", "MAIL_FROM",
                                        "LUMBRA_SMTP_HOST", "LUMBRA_SMTP_PORT", "LUMBRA_SMTP_USER",
                                        "LUMBRA_SMTP_PASSWORD", "LUMBRA_SMTP_TLS", "LUMBRA_REGISTRATION_CENTER",
                                        "LUMBRA_STORAGE_CONFIG", "LUMBRA_SITE_DOMAIN"}));
  // These ten of the eighteen variables are plain copies of a settings member, so the whole call
  // can be checked. For the other eight, only the name is checked, in the set above.
  struct Pair {
    const char* variable;
    const char* member;
  } fromSettings[] = {{"RESEND_API_KEY", "ResendApiKey"},    {"LUMBRA_MAIL_RELAY_URL", "MailRelayUrl"},
                      {"LUMBRA_MAIL_RELAY_KEY", "MailRelayKey"}, {"MAIL_FROM", "MailFrom"},
                      {"LUMBRA_SMTP_HOST", "SmtpHost"},      {"LUMBRA_SMTP_PORT", "SmtpPort"},
                      {"LUMBRA_SMTP_USER", "SmtpUser"},      {"LUMBRA_SMTP_PASSWORD", "SmtpPassword"},
                      {"LUMBRA_SMTP_TLS", "SmtpTls"},        {"LUMBRA_REGISTRATION_CENTER", "RegistrationCenter"}};
  for (const auto& p : fromSettings) {
    // For LUMBRA_SMTP_HOST the line is: Set-ServerVariable "LUMBRA_SMTP_HOST" (Get-SettingText
    // $settings "SmtpHost"). The spacing must match the script exactly.
    const std::string line =
        std::string("Set-ServerVariable \"") + p.variable + "\" (Get-SettingText $settings \"" + p.member + "\")";
    EXPECT_NE(script.find(line), std::string::npos) << line;
  }
  // Every member the scripts read is one of the sixteen.
  auto settings = json::parseStrict(staged("settings.json"));
  // The loop below dereferences settings, so a parse failure must end the test here.
  ASSERT_TRUE(settings);
  for (const auto& file : {"start.ps1", "open-admin.ps1", "enable-firewall.ps1"}) {
    const std::string body = staged(file);
    re2::StringPiece text = body;
    std::string member;
    // Counts the matches in each script. Without it, a script that came to read its settings in
    // another way would match nothing and pass unchecked.
    int n = 0;
    // Three forms are recognised: Get-Setting $settings "X", Get-SettingText $settings "X" and
    // Properties["X". The inner groups do not capture, so the member name is the only value handed
    // back.
    while (RE2::FindAndConsume(&text, R"re((?:Get-Setting(?:Text)? \$settings |Properties\[)"([A-Za-z]+)")re", &member)) {
      EXPECT_TRUE(settings->contains(member)) << file << ": " << member;
      n++;
    }
    EXPECT_GT(n, 0) << file;
  }
}

// Both sides are compared as dumped text, so order and type count as well as value: a port written
// as "80" instead of 80, or two members swapped, would fail. A new setting must be added here at
// its place in the file.
TEST(PayloadScripts, SettingsCarryTheSixteenDefaultsInOrder) {
  auto settings = json::parseStrict(staged("settings.json"));
  ASSERT_TRUE(settings) << settings.error().message();
  const json::Ordered want = {{"Port", 80},
                              {"ListenAddress", "0.0.0.0"},
                              {"PublicHost", ""},
                              {"DataDirectory", "data"},
                              {"AdminTokenLogin", true},
                              {"AdminEmails", json::Ordered::array()},
                              {"ResendApiKey", ""},
                              {"MailRelayUrl", kCenter + "/api/mail/send"},
                              {"MailRelayKey", ""},
                              {"MailFrom", ""},
                              {"RegistrationCenter", kCenter},
                              {"SmtpHost", ""},
                              {"SmtpPort", 587},
                              {"SmtpUser", ""},
                              {"SmtpPassword", ""},
                              {"SmtpTls", "starttls"}};
  EXPECT_EQ(json::dump(*settings), json::dump(want));
}

// The centre origin and the placeholder administrator have one definition
// each, in the server; every carried file that names them agrees.
TEST(PayloadScripts, ServerValuesAreTheServersOwn) {
  // Each text runs through the closing quote of the value, so a longer address that merely begins
  // with the centre's would not match.
  struct Case {
    std::string file, text;
  } cases[] = {
      {"start.ps1", std::string("$PlaceholderAdminEmail = \"") + placeholderAdminEmail + "\""},
      {"upgrade.ps1", "[string]$Server = \"" + kCenter + "\","},
      {"update-client.ps1", "[string]$Server = \"" + kCenter + "\","},
      {"configure-mail-relay.ps1", "[string]$RelayUrl = \"" + kCenter + "/api/mail/send\""},
  };
  for (const auto& c : cases) EXPECT_NE(staged(c.file).find(c.text), std::string::npos) << c.file << ": " << c.text;
  // Goes through the directory rather than a list, so a newly staged file is covered at once. It
  // does not descend into subdirectories.
  for (const auto& entry : std::filesystem::directory_iterator(kPayload)) {
    EXPECT_EQ(test::readFile(entry.path().string()).find("__LUMBRA_"), std::string::npos) << entry.path();
  }
}

// Starts a server and compares its responses with the staged copies byte for byte, line ends
// included, so a change to either copy alone fails.
TEST(PayloadScripts, DocumentsAreTheBytesTheServerServes) {
  TestApp app;
  auto docs = test::httpGet(app.url("/api/mail/docs"));
  ASSERT_EQ(docs.status, 200);
  EXPECT_EQ(staged("MAIL-SETUP.md"), docs.body);
  auto update = test::httpGet(app.url("/update-client.ps1"));
  ASSERT_EQ(update.status, 200);
  EXPECT_EQ(staged("update-client.ps1"), update.body);

  // The notices get a looser check than the other texts: they must mention vue and hold at least
  // one CR LF, but not every line end is examined.
  const std::string notices = staged("ADMIN-UI-NOTICES.txt");
  EXPECT_NE(notices.find("vue"), std::string::npos);
  EXPECT_NE(notices.find("\r\n"), std::string::npos);
}

// Whether text ends with a line end and every line end is CR LF.
bool linesEndWithCRLF(const std::string& text) {
  // The length is tested first because size() - 2 is unsigned and would wrap round for a shorter
  // text. Empty text therefore returns false.
  if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") return false;
  // Looks at the character before every line feed. For "a\r\nb\n\r\n" the ending is right, but the
  // line feed at index 4 follows b, so the result is false. The test for 0 keeps i - 1 from
  // wrapping.
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    if (i == 0 || text[i - 1] != '\r') return false;
  }
  return true;
}

// MAIL-SETUP.md and update-client.ps1 are not in this list; the test above holds them to the
// server's bytes instead.
TEST(PayloadScripts, OwnTextFilesEndLinesWithCarriageReturnLineFeed) {
  for (const auto& name : kOwnTexts) EXPECT_TRUE(linesEndWithCRLF(staged(name))) << name;
}

TEST(PayloadScripts, IconHoldsTheFourSizes) {
  const std::string ico = staged("lumbra.ico");
  // An icon file starts with a 6-byte header followed by 16 bytes for each image, so four images
  // need at least 70 bytes. Stopping here keeps the reads below within the string.
  ASSERT_GE(ico.size(), 6u + 4 * 16);
  // Reads a little-endian 16-bit number: bytes 4 and 0 give 4. The casts matter where char is
  // signed, as a byte of 128 or more would otherwise turn negative and spoil the result.
  auto u16 = [&](size_t at) { return static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8; };
  // The header holds a reserved zero, the type, which is 1 for an icon, and the number of images.
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);
  ASSERT_EQ(u16(4), 4);
  std::vector<int> sizes;
  for (size_t i = 0; i < 4; i++) {
    // The first byte of an image's entry is its width. One byte cannot hold 256, so the format
    // writes it as 0. The fourth entry, for example, starts at 6 + 48 = 54.
    int w = static_cast<unsigned char>(ico[6 + 16 * i]);
    sizes.push_back(w == 0 ? 256 : w);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
}

// These are plain substring searches over the script source. Entries with quotes inside them match
// a whole PowerShell string literal, quotes included, so a trailing space such as the one in
// "Server: " is checked too. Rewording a message in a script means changing it here as well.
TEST(PayloadScripts, MessagesAreWordForWord) {
  struct Case {
    std::string file;
    std::vector<std::string> messages;
  } cases[] = {
      {"start.ps1",
       {"Port must be between 1 and 65535.",
        "PublicHost must be a machine name, IPv4 address, or DNS name without a scheme or port.",
        "DataDirectory is required.", "admin-token.txt must contain at least 32 characters.",
        "lumbra-server.exe is missing.", "\"Server: \"", "\"Admin:  \"", "\"Admin credential file: \"",
        "\"Data directory: \"", "\"--init\"", "\"--no-init\"", "LUMBRA_MAIL_RELAY_KEY"}},
      {"open-admin.ps1", {"Invalid server hostname.", "Invalid server port.", "/admin/"}},
      {"enable-firewall.ps1",
       {"#Requires -RunAsAdministrator", "Invalid port.", "\"Lumbra LAN TCP \"",
        "\" for Private/Domain networks.\"", "\"Allowed local subnet access on TCP port \""}},
      {"configure-mail-relay.ps1",
       {"Place this script in the Lumbra server folder, or pass -ConfigPath with the full settings.json path.",
        "Update lumbra-server.exe and start.ps1 from the 2.16.4 Windows package first. Keep settings.json, "
        "admin-token.txt and data.",
        "Central server API key (hidden input)", "Use an API key created on the central Lumbra server.",
        "\".before-mail-\"", "\"yyyyMMdd-HHmmss-ffff\"", "Central mail relay configured. The key has not been printed.",
        "\"Previous settings saved at: \"", "Stop the server with Ctrl+C, then run start.cmd again.",
        "After restart, retry register/login in the client."}},
      {"upgrade.ps1",
       {"The installation directory does not exist.", "Upgrade path escaped the installation directory.",
        "Use a center HTTPS origin. HTTP is only allowed for loopback testing.",
        "\"/api/server/releases/latest?platform=windows-amd64\"", "The server release manifest is invalid.",
        "The upgrade archive must come from the selected center origin.", "\"Installed server: \"",
        "unversioned earlier package", "\"Latest server:    \"",
        "The installed server is newer. Automatic downgrade is refused.",
        "Already up to date. Use -Force to reinstall this version.",
        "lumbra-server.exe was not found in this installation.",
        "The server program is running or locked. Stop it with Ctrl+C, then run upgrade.cmd again.",
        "Downloading the server package...", "The downloaded archive has the wrong size.",
        "The server package checksum is invalid. No installed program files were changed.",
        "The package must contain exactly one server program.", "Invalid archive folder.",
        "\"Duplicate archive entry: \"", "An unpacked program file is too large.",
        "The server upgrade package is incomplete.", "The archive version does not match the release manifest.",
        "The new server executable failed its version check.",
        "\"Upgrade failed and replaced program files were restored: \"", "\"Server upgraded to \"",
        "\"Previous program files: \"", "settings.json, admin-token.txt, database and stored files were preserved.",
        "Run start.cmd to start the upgraded server."}},
  };
  for (const auto& c : cases) {
    const std::string text = staged(c.file);
    for (const auto& m : c.messages) EXPECT_NE(text.find(m), std::string::npos) << c.file << ": " << m;
  }
  // The upgrade takes exactly the allowed files, in replacement order.
  std::string list;
  // Builds the names as the script writes them, quoted and parted by a comma and a space, with no
  // separator before the first.
  for (const auto& name : kUpgradeFiles) list += (list.empty() ? "" : ", ") + ("\"" + name + "\"");
  std::string script = staged("upgrade.ps1");
  // The script may wrap its list over several lines. Turning each comma and line break into a
  // comma and a space makes the match independent of where it wraps; the last name has no comma,
  // so the break before the closing bracket survives.
  RE2::GlobalReplace(&script, R"(,\s*\r\n\s*)", ", ");
  // Matching from the opening bracket to the closing one makes an extra name at either end fail,
  // as well as a missing or moved one.
  EXPECT_NE(script.find("$AllowList = @(\r\n    " + list + "\r\n)"), std::string::npos) << list;
}

// ---- the release archive and its feed record ----

struct ArchiveEntry {
  // The members stand in the order of the columns that unpack() receives from Python, since it
  // fills them by position.
  std::string name, sha256;
  int64_t size = 0;
  int method = 0;
};

// Lists and unpacks a ZIP archive with Python's own reader, independent of
// the writer under test.
std::vector<ArchiveEntry> unpack(const std::string& zip, const std::string& into) {
  // Prints one row for each entry, in the order of the archive's directory: name, hash of the
  // content, unpacked size and compression method. Reading an entry also makes Python verify its
  // CRC, so a damaged one ends the script with an error.
  const char* code =
      "import hashlib, json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([[i.filename, hashlib.sha256(z.read(i)).hexdigest(), i.file_size, i.compress_type]"
      " for i in z.infolist()]))\n"
      "z.extractall(sys.argv[2])\n";
  auto r = test::runProcess({"/usr/bin/python3", "-c", code, zip, into}, {}, "", 60000);
  // ASSERT_EQ cannot be used in a function that returns a value, so a failure is recorded and the
  // code goes on. Output that does not parse then gives an empty list, which the caller's size
  // check rejects.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<ArchiveEntry> out;
  auto list = json::parseStrict(r.out);
  if (!list) return out;
  for (const auto& e : *list) out.push_back({e[0], e[1], e[2].get<int64_t>(), e[3].get<int>()});
  return out;
}

// The steps build on each other: the packer fills the data directory, the archive is unpacked and
// compared with the staged files, and a server started on that directory must offer the same
// archive.
TEST(ServerRelease, PackedArchiveIsTheOneTheReleaseFeedServes) {
  test::TempDir work;
  // These bytes are followed through the whole test: they must come back unchanged from the
  // archive, and their hash must stand in the build record.
  const std::string exe = test::patternBytes(300000, 7);
  test::writeFile(work.file("lumbra-server.exe"), exe);
  const std::string data = work.file("data");
  // The output directory is the one the server is started on later, so the packer has to write to
  // the very place where the feed looks.
  auto packed = test::runProcess({"/usr/bin/python3", kSource + "/scripts/windows-payload.py", "release", "--root",
                                  kSource, "--exe", work.file("lumbra-server.exe"), "--payload", kPayload, "--out", data},
                                 {}, "", 60000);
  ASSERT_EQ(packed.exitCode, 0) << packed.err;

  // The expected path is built from the version compiled into this server. A packer that took
  // another version from the source tree would leave no archive under this name.
  const std::string version = programVersion;
  const std::string fileName = "lumbra-server-windows-amd64-" + version + ".zip";
  const std::string zipPath = data + "/server-releases/windows-amd64/" + version + "/" + fileName;
  const std::string archive = test::readFile(zipPath);

  // The archive: every allowed name once, at the top level, deflated; the
  // program byte for byte; the operator files as staged.
  auto entries = unpack(zipPath, work.file("unpacked"));
  // The loop uses the same index for both lists, so their sizes must agree first. Equal size and
  // equal names at each position also rule out duplicates, extra entries and folder prefixes.
  ASSERT_EQ(entries.size(), kUpgradeFiles.size());
  for (size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(entries[i].name, kUpgradeFiles[i]);
    // Method 8 is deflate in the ZIP format; an entry stored without compression would show 0.
    EXPECT_EQ(entries[i].method, 8) << entries[i].name;
    EXPECT_EQ(entries[i].sha256, hashString(test::readFile(work.file("unpacked/" + entries[i].name))));
  }
  EXPECT_EQ(test::readFile(work.file("unpacked/lumbra-server.exe")), exe);
  for (const auto& name : kUpgradeFiles) {
    // These three are not compared with staged copies; the program is checked above, the build
    // record and the checksum list below.
    if (name == "lumbra-server.exe" || name == "BUILD-INFO.json" || name == "SHA256SUMS.txt") continue;
    EXPECT_EQ(test::readFile(work.file("unpacked/" + name)), staged(name)) << name;
  }

  // The build record: eight members in order, CR LF, the server's values.
  const std::string infoText = test::readFile(work.file("unpacked/BUILD-INFO.json"));
  EXPECT_TRUE(linesEndWithCRLF(infoText));
  EXPECT_NE(infoText.find("{\r\n  \"serverVersion\": "), std::string::npos);
  auto info = json::parseStrict(infoText);
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->items()) keys.push_back(k);
  // Compared as a list, so the order of the members counts too.
  EXPECT_EQ(keys, (std::vector<std::string>{"serverVersion", "serverBuild", "clientVersion", "nativeClientVersion",
                                            "platform", "builtAt", "exeSha256", "features"}));
  EXPECT_EQ((*info)["serverVersion"], version);
  EXPECT_EQ((*info)["serverBuild"], "standard-http-and-manual-upgrade");
  // This version is written out here, while the native client's comes from the server's constant,
  // so a change to it has to be made here by hand.
  EXPECT_EQ((*info)["clientVersion"], "2.16.5");
  EXPECT_EQ((*info)["nativeClientVersion"], std::string(desktopClientVersion));
  EXPECT_EQ((*info)["platform"], "windows-amd64");
  // The whole value must match: exactly six fraction digits and the offset +00:00, so a time
  // ending in Z would fail.
  EXPECT_TRUE(RE2::FullMatch((*info)["builtAt"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)"))
      << (*info)["builtAt"];
  EXPECT_EQ((*info)["exeSha256"], hashString(exe));
  EXPECT_EQ(json::dump((*info)["features"]),
            R"(["default-http-port-80","manual-server-upgrade","program-backup-and-rollback","shared-mail-ai-key",)"
            R"("registered-instance-list","direct-s3-upload-download","server-whole-file-sha256"])");

  // The checksum list: the other entries, by name without regard to case.
  std::vector<std::string> others;
  // The list cannot contain its own checksum, because writing it in would change the file.
  for (const auto& name : kUpgradeFiles)
    if (name != "SHA256SUMS.txt") others.push_back(name);
  // Case changes the order: MAIL-SETUP.md comes after lumbra.ico here, while a plain byte sort
  // would put it ahead of all the lower-case names.
  std::sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
    return unicodeLower(a) < unicodeLower(b);
  });
  std::string sums;
  // Each line is the hash, two spaces, the name and CR LF. The file is compared as a whole, so a
  // heading or a blank line would fail.
  for (const auto& name : others) sums += hashString(test::readFile(work.file("unpacked/" + name))) + "  " + name + "\r\n";
  EXPECT_EQ(test::readFile(work.file("unpacked/SHA256SUMS.txt")), sums);

  // Served by this server's release feed, the record describes the archive,
  // and its download URL lies on the server's public origin, the one that
  // upgraders ask.
  const std::string publicOrigin = "https://centre.example.test";
  // The public origin is deliberately different from the address that app.url() gives, so the
  // download URL in the record shows which of the two the server used.
  TestApp app{test::ExistingDataDir(data), {{"LUMBRA_BASE_URL", publicOrigin}}};
  auto feed = test::httpGet(app.url("/api/server/releases/latest?platform=windows-amd64"), {{"Cache-Control", "no-cache"}});
  ASSERT_EQ(feed.status, 200) << feed.body;
  auto record = json::parseStrict(feed.body);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["schemaVersion"], 1);
  EXPECT_EQ((*record)["platform"], "windows-amd64");
  EXPECT_EQ((*record)["version"], version);
  EXPECT_EQ((*record)["fileName"], fileName);
  EXPECT_EQ((*record)["size"].get<int64_t>(), static_cast<int64_t>(archive.size()));
  EXPECT_EQ((*record)["sha256"], hashString(archive));
  const std::string path = "/server-releases/windows-amd64/" + version + "/" + fileName;
  EXPECT_EQ((*record)["downloadUrl"], publicOrigin + path);
  // Only the path is taken from the record's URL and asked of the running server, because names
  // under .test are reserved and do not resolve publicly.
  auto download = test::httpGet(app.url(path));
  ASSERT_EQ(download.status, 200);
  // Comparing hashes keeps a failure message short; comparing the bodies would print binary
  // archives.
  EXPECT_EQ(hashString(download.body), hashString(archive));
}

}  // namespace
}  // namespace lumbra
