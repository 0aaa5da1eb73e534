// The setup program's portable rules that need no file tree: Windows path
// rules on text, the ZIP reader and the payload checks, the record bytes.
#include <gtest/gtest.h>

#include "cmd/lumbra-server-setup/setup.h"
#include "cmd/lumbra-server-setup/winpath.h"
#include "cmd/lumbra-server-setup/zip.h"
#include "lib/crypto/crypto.h"
#include "tests/support/setup_fake.h"

namespace lumbra::setup {
namespace {

using testing::buildZip;
using testing::payloadArchive;
using testing::payloadEntries;
using testing::ZipItem;
using testing::FakePlatform;

// Each row gives one input and the results of four functions on that same raw text, so volumeName,
// isAbs and isVolumeRoot must cope with uncleaned paths. For instance, `C:\a\\b\.\c\..\` cleans to
// `C:\a\b`: the doubled separator collapses, `.` drops out, `c\..` cancels and the trailing
// separator goes. Climbing above a root stops there, while a relative path keeps its leading `..`.
TEST(SetupWinPath, CleanVolumeAndAbs) {
  struct Case {
    const char* in;
    const char* clean;
    const char* volume;
    bool abs;
    // True when nothing but a separator follows the volume. A bare `C:` is not a root, since it
    // means the current directory on that drive, but a bare `\\host\share` is one.
    bool root;
  } cases[] = {
      {"C:\\", "C:\\", "C:", true, true},
      {"c:/", "c:\\", "c:", true, true},
      {"C:", "C:.", "C:", false, false},
      {"C:\\a\\\\b\\.\\c\\..\\", "C:\\a\\b", "C:", true, false},
      {"C:\\..\\..\\x", "C:\\x", "C:", true, false},
      {"C:\\Users\\u\\AppData\\Local\\Programs\\Lumbra Server\\", "C:\\Users\\u\\AppData\\Local\\Programs\\Lumbra Server",
       "C:", true, false},
      {"\\\\host\\share", "\\\\host\\share\\", "\\\\host\\share", true, true},
      {"\\\\host\\share\\", "\\\\host\\share\\", "\\\\host\\share", true, true},
      {"//host/share/dir/", "\\\\host\\share\\dir", "\\\\host\\share", true, false},
      {"\\\\?\\C:\\", "\\\\?\\C:\\", "\\\\?\\C:", true, true},
      {"\\\\?\\UNC\\host\\share\\x", "\\\\?\\UNC\\host\\share\\x", "\\\\?\\UNC\\host\\share", true, false},
      {"\\x\\y", "\\x\\y", "", false, false},
      {"a\\..\\..\\b", "..\\b", "", false, false},
      {"", ".", "", false, false},
      {"C:x\\y", "C:x\\y", "C:", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpath::clean(c.in), c.clean) << c.in;
    // The volume comes back with backslashes even when the input has forward ones, and the drive
    // letter keeps its case: `c:/` gives `c:`.
    EXPECT_EQ(winpath::volumeName(c.in), c.volume) << c.in;
    EXPECT_EQ(winpath::isAbs(c.in), c.abs) << c.in;
    EXPECT_EQ(winpath::isVolumeRoot(c.in), c.root) << c.in;
  }
}

// The current directory is passed to abs as an argument, so the rows do not depend on where the
// test runs. A rooted path such as `\x` takes just the volume of cwd. A drive-relative path joins
// cwd when the drives agree (`C:x` in `C:\w` is `C:\w\x`) and otherwise starts at the root of its
// own drive (`E:x` is `E:\x`).
TEST(SetupWinPath, AbsJoinDirBase) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"Programs\\Lumbra Server", "C:\\Users\\u", "C:\\Users\\u\\Programs\\Lumbra Server"},
      {"..\\x", "C:\\Users\\u", "C:\\Users\\x"},
      {"\\x", "D:\\work", "D:\\x"},
      {"C:x", "C:\\w", "C:\\w\\x"},
      {"E:x", "C:\\w", "E:\\x"},
      {"D:\\a\\b\\..", "C:\\w", "D:\\a"},
      {"x", "\\\\h\\s\\w", "\\\\h\\s\\w\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::abs(c.path, c.cwd), c.want) << c.path;
  // Empty parts are skipped; otherwise the result would begin with a separator and become a rooted
  // path.
  EXPECT_EQ(winpath::join({"", "Programs", "Lumbra Server"}), "Programs\\Lumbra Server");
  EXPECT_EQ(winpath::join({"C:\\a\\", "b", "c.txt"}), "C:\\a\\b\\c.txt");
  // Joining nothing stays empty, unlike clean, which turns an empty path into `.`.
  EXPECT_EQ(winpath::join({}), "");
  EXPECT_EQ(winpath::dir("C:\\Users\\u\\Downloads\\setup.exe"), "C:\\Users\\u\\Downloads");
  // At a root the separator must stay: `C:` alone would be a relative path.
  EXPECT_EQ(winpath::dir("C:\\setup.exe"), "C:\\");
  EXPECT_EQ(winpath::dir("\\\\h\\s\\setup.exe"), "\\\\h\\s\\");
  EXPECT_EQ(winpath::base("C:\\a\\b\\"), "b");
}

// The pairs cover Latin, Greek, Cyrillic and full-width letters. `Ё` and `ё` lie 0x50 apart where
// most basic Cyrillic pairs lie 0x20 apart, so one fixed offset is not enough. `×` and `÷` do
// differ by 0x20 but are not letters, and must stay unequal.
TEST(SetupWinPath, EqualFoldAndByteOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"C:\\Program Files\\Lumbra", "c:\\PROGRAM FILES\\lumbra", true},
      {"Ärger Ö", "ärger ö", true},
      {"ΑΒΓ", "αβγ", true},
      {"ДОМ Ёж", "дом ёж", true},
      {"ＡＢ", "ａｂ", true},
      {"服务器", "服务器", true},
      {"服务器", "服务", false},
      {"a", "b", false},
      {"×", "÷", false},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::equalFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  // Byte order puts upper-case names before lower-case ones.
  std::vector<std::string> names{"start.cmd", "BUILD-INFO.json", "lumbra.ico", "README.md", "SETUP-SHA256.json"};
  // std::string compares bytes, so `S` (0x53) sorts ahead of `l` (0x6C).
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BUILD-INFO.json", "README.md", "SETUP-SHA256.json", "lumbra.ico",
                                             "start.cmd"}));
}

TEST(SetupPayload, SafeNames) {
  // A leading dot is fine, and so is `..x`; the dot names are refused as whole names, not as
  // prefixes.
  for (const char* good : {"start.cmd", "README.md", "a b.txt", "服务器.txt", ".hidden", "..x"})
    EXPECT_TRUE(safeName(good)) << good;
  // The rows are std::string, with an explicit length for the NUL case: as a plain literal `a\0b`
  // would end at the NUL and test the acceptable name `a`.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "dir/", "a\\b", "C:x", "a:b",
                                                  std::string("a\0b", 3), "a\rb", "a\nb"})
    EXPECT_FALSE(safeName(bad)) << bad;
}

TEST(SetupPayload, ValidArchiveUnpacksEveryEntry) {
  auto items = payloadEntries();
  auto got = unpackArchive(payloadArchive(items));
  ASSERT_TRUE(got) << got.error().message();
  // The manifest is unpacked too: 18 payload entries plus the manifest make 19.
  EXPECT_EQ(got->size(), 19u);
  for (const auto& it : items) EXPECT_EQ(got->at(it.name), it.data);
  EXPECT_TRUE(got->contains(manifestName));
}

// Each row: what is wrong with the payload, and the one error it gives.
TEST(SetupPayload, BadArchivesFailWithTheirMessage) {
  auto base = payloadEntries();
  // Changes a copy of the entries before the manifest is made from them, so the manifest agrees
  // with the change and the row fails for the entry itself. `base` stays intact because later rows
  // and expected messages index into it.
  auto with = [&](auto change) {
    auto items = base;
    change(items);
    return payloadArchive(items);
  };
  // The opposite of `with`: the entries stay good and the manifest is supplied by the row, so
  // buildZip is called directly and no matching manifest is generated.
  auto replaceManifest = [&](std::string manifest) {
    auto items = base;
    items.push_back({manifestName, std::move(manifest)});
    return buildZip(items);
  };
  // The digests are right but written in upper-case hex. They count as mismatches, so the
  // comparison is exact on letter case.
  json::Ordered upper = json::Ordered::object();
  for (const auto& it : base) {
    std::string h = crypto::sha256Hex(it.data);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper[it.name] = h;
  }
  json::Ordered missingOne = json::Ordered::object();
  // Starts at 1 so that the first entry is the one left out.
  for (size_t i = 1; i < base.size(); i++) missingOne[base[i].name] = crypto::sha256Hex(base[i].data);
  json::Ordered numbers = json::parseStrict(testing::manifestFor(base)).value();
  numbers["start.cmd"] = 5;
  json::Ordered wrongName = json::parseStrict(testing::manifestFor(base)).value();
  // One name goes and another comes in, so the manifest lists as many names as before. The result
  // is then a digest mismatch naming the absent file, not the bad-manifest error that `missingOne`
  // gets.
  wrongName.erase("README.md");
  wrongName["README.txt"] = crypto::sha256Hex("x");
  json::Ordered twoBad = json::parseStrict(testing::manifestFor(base)).value();
  // 64 zeros have the length of a SHA-256 in hex, so the value is well formed and fails on
  // comparison.
  twoBad["start.cmd"] = std::string(64, '0');
  twoBad["start.ps1"] = std::string(64, '0');

  struct Case {
    const char* what;
    std::string archive;
    // The whole expected message; empty means that the archive must unpack.
    std::string want;
  } cases[] = {
      {"not a zip", "PK garbage", zip::errFormat},
      {"empty embedded data", "", zip::errFormat},
      {"folder entry", with([](auto& v) { v.insert(v.begin() + 2, ZipItem{"docs/", ""}); }), text::payloadBadFile},
      {"entry ..", with([](auto& v) { v.push_back({"..", "x"}); }), text::payloadBadFile},
      {"entry .", with([](auto& v) { v.push_back({".", "x"}); }), text::payloadBadFile},
      {"slash", with([](auto& v) { v.push_back({"a/b", "x"}); }), text::payloadBadFile},
      {"backslash", with([](auto& v) { v.push_back({"..\\evil.exe", "x"}); }), text::payloadBadFile},
      {"colon", with([](auto& v) { v.push_back({"C:evil", "x"}); }), text::payloadBadFile},
      {"declared one byte over the limit",
       with([](auto& v) { v.push_back({"big.bin", "x", 8, static_cast<uint32_t>(maxEntrySize + 1)}); }),
       text::payloadBadFile},
      {"declared at the limit passes the size check and fails as a size mismatch",
       with([](auto& v) { v.push_back({"big.bin", "x", 8, static_cast<uint32_t>(maxEntrySize)}); }), zip::errFormat},
      {"duplicate", with([](auto& v) { v.push_back({"start.cmd", "again"}); }), text::payloadDuplicate},
      {"the same name in other letter case is another entry",
       with([](auto& v) { v.push_back({"START.CMD", "again"}); }), ""},
      {"crc mismatch", with([](auto& v) { v[3].crc = 12345; }), zip::errChecksum},
      {"stored entry", with([](auto& v) { v[4].method = 0; }), ""},
      {"unknown method", with([](auto& v) { v[4].method = 12; }), zip::errAlgorithm},
      {"no manifest", buildZip(base), text::payloadBadManifest},
      {"manifest not JSON", replaceManifest("{"), text::payloadBadManifest},
      {"manifest an array", replaceManifest("[]"), text::payloadBadManifest},
      {"manifest with a number", replaceManifest(numbers.dump()), text::payloadBadManifest},
      {"manifest leaves out an entry", replaceManifest(missingOne.dump()), text::payloadBadManifest},
      {"manifest in upper case", replaceManifest(upper.dump()),
       std::string(text::payloadDigestMismatch) + base[0].name},
      {"manifest names a missing entry", replaceManifest(wrongName.dump()),
       std::string(text::payloadDigestMismatch) + "README.txt"},
      {"two bad digests: one name", replaceManifest(twoBad.dump()),
       std::string(text::payloadDigestMismatch) + "start.cmd"},
      {"content changed after the manifest",
       [&] {
         auto items = base;
         std::string m = testing::manifestFor(items);
         // Changed after the manifest was computed but before the ZIP is built, so the entry's CRC
         // fits the new content and the digest is what catches it.
         items[5].data += "!";
         items.push_back({manifestName, m});
         return buildZip(items);
       }(),
       std::string(text::payloadDigestMismatch) + base[5].name},
  };
  for (const auto& c : cases) {
    auto got = unpackArchive(c.archive);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
      continue;
    }
    // ASSERT ends the test here, because the next line needs an error to read.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

TEST(SetupPayload, RequiredEntriesInOrder) {
  for (const char* name : {"lumbra-server.exe", "settings.json", "start.cmd", "start.ps1", "BUILD-INFO.json"}) {
    auto items = payloadEntries();
    std::erase_if(items, [&](const ZipItem& i) { return i.name == name; });
    // 18 entries less one plus this filler is 18 again, so the archive differs from a valid one in
    // its names, not in its size.
    items.push_back({"extra.txt", "keeps the count"});
    auto got = unpackArchive(payloadArchive(items));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), std::string(text::payloadMissing) + name);
  }
  // Several missing: the first of the list is named.
  auto items = payloadEntries();
  // No filler this time: the missing name is still what gets reported. `settings.json` comes
  // before `start.ps1` in the order of the loop above, so it is the one named.
  std::erase_if(items, [](const ZipItem& i) { return i.name == "start.ps1" || i.name == "settings.json"; });
  auto got = unpackArchive(payloadArchive(items));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), std::string(text::payloadMissing) + "settings.json");
}

TEST(SetupPayload, SizeLimitsAgainstRealContent) {
  // 100 MiB of zeros deflate to a small entry: the limit itself passes, and
  // a total above 180 MiB stops before the entry that crosses it is read.
  std::string big(maxEntrySize, '\0');
  auto items = payloadEntries();
  items.push_back({"big.bin", big});
  auto got = unpackArchive(payloadArchive(items));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at("big.bin").size(), maxEntrySize);

  // Declares 180 - 100 = 80 MiB, which is under the limit for one entry. With big.bin that makes
  // exactly 180 MiB, and the small entries push the total over. The real content is four bytes, so
  // reading it would give a format error instead; the too-large message shows that the total is
  // checked first.
  items.push_back({"second.bin", "tiny", 8, static_cast<uint32_t>(maxTotalSize - maxEntrySize)});
  got = unpackArchive(payloadArchive(items));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), text::payloadTooLarge);

  // An entry that inflates to more than it declares is refused by the reader.
  items.pop_back();
  // With second.bin and now big.bin gone, neither size limit can be the cause of the next failure.
  items.pop_back();
  // Holds 5000 bytes but declares 4000. The manifest digest covers the real content, so the
  // declared size is the one thing wrong.
  items.push_back({"liar.bin", std::string(5000, 'x'), 8, 4000});
  got = unpackArchive(payloadArchive(items));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), zip::errFormat);
}

TEST(SetupPayload, UnpackReadsTheEmbeddedPath) {
  testing::FakePlatform p;
  // Nothing has been embedded yet, and the error is the same one an empty archive gives.
  auto none = unpack(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), zip::errFormat);
  p.embeddedData[payloadPath] = payloadArchive(payloadEntries());
  EXPECT_TRUE(unpack(p));
}

TEST(SetupRecord, ExactBytes) {
  // The directory holds backslashes, `<`, `&`, `>` and non-ASCII text, so one record exercises the
  // escaping.
  installation r{"LumbraServer", "2026.10.23.1", "C:\\Users\\u\\Lumbra <&> 服务器", {"BUILD-INFO.json", "start.cmd"}, true};
  EXPECT_EQ(encodeRecord(r),
            "{\n"
            "  \"Product\": \"LumbraServer\",\n"
            "  \"Version\": \"2026.10.23.1\",\n"
            "  \"Dir\": \"C:\\\\Users\\\\u\\\\Lumbra \\u003c\\u0026\\u003e 服务器\",\n"
            "  \"Files\": [\n"
            "    \"BUILD-INFO.json\",\n"
            "    \"start.cmd\"\n"
            "  ],\n"
            "  \"Integrated\": true\n"
            "}");
}

}  // namespace
}  // namespace lumbra::setup
