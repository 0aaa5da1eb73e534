#include "server/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "server/base/config.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

http::Context& bg() { return http::BackgroundContext::instance(); }

struct P {
  std::string id, type, root;
};

Config configWith(const std::string& dataDir, const std::string& def, const std::vector<P>& profiles) {
  Config cfg;
  cfg.DataDir = dataDir;
  cfg.Storage.Default = def;
  for (const P& p : profiles) {
    StorageProfileConfig c;
    c.ID = p.id;
    c.Type = p.type;
    c.Root = p.root;
    c.Bucket = "ignored-for-local";
    cfg.Storage.Profiles.push_back(c);
  }
  return cfg;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readAll(BlobReader& r) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Writes and reads back through a store, proving that it works.
void roundTrip(BlobStore& store, const std::string& key, const std::string& content) {
  StringReader body(content);
  auto put = store.Put(bg(), key, body, static_cast<int64_t>(content.size()), "");
  ASSERT_TRUE(put.has_value()) << put.error().message();
  auto opened = store.OpenRange(bg(), key, 0, -1);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(readAll(*opened->Reader), content);
}

TEST(StorageManager, NoProfilesGivesOneLocalProfileAtTheDataDirectory) {
  test::TempDir dir;
  auto m = newStorageManager(configWith(dir.path(), "", {}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ((*m)->DefaultID(), "local");
  EXPECT_EQ(json::dump((*m)->PublicInfo()), R"([{"default":true,"id":"local","multipart":true,"type":"local"}])");
  auto store = (*m)->Select("");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->ID(), "local");
  EXPECT_EQ((*store)->Kind(), "local");
  EXPECT_TRUE(isDir(dir.file("objects")));
  EXPECT_TRUE(isDir(dir.file("tmp/multipart")));
  roundTrip(**store, "objects/f1", "hello");
  EXPECT_EQ(test::readFile(dir.file("objects/f1")), "hello");
}

TEST(StorageManager, ValidConfigurations) {
  struct Case {
    std::string name;
    std::string def;
    std::vector<P> profiles;
    std::string wantDefault;
    std::string wantInfo;
  };
  const std::vector<Case> cases = {
      {"default of an empty list is ignored", "x", {}, "local",
       R"([{"default":true,"id":"local","multipart":true,"type":"local"}])"},
      {"first profile in file order is the default", "", {{"b", "local", "rb"}, {"a", "local", "ra"}}, "b",
       R"([{"default":false,"id":"a","multipart":true,"type":"local"},)"
       R"({"default":true,"id":"b","multipart":true,"type":"local"}])"},
      {"explicit default", "a", {{"b", "local", "rb"}, {"a", "local", "ra"}}, "a",
       R"([{"default":true,"id":"a","multipart":true,"type":"local"},)"
       R"({"default":false,"id":"b","multipart":true,"type":"local"}])"},
      {"type in any letter case", "", {{"x", "Local", "rx"}, {"y", "LOCAL", "ry"}}, "x",
       R"([{"default":true,"id":"x","multipart":true,"type":"local"},)"
       R"({"default":false,"id":"y","multipart":true,"type":"local"}])"},
      {"ids compare by bytes, case-sensitively", "", {{"a", "local", "r1"}, {"B", "local", "r2"}, {"A", "local", "r3"}},
       "a",
       R"([{"default":false,"id":"A","multipart":true,"type":"local"},)"
       R"({"default":false,"id":"B","multipart":true,"type":"local"},)"
       R"({"default":true,"id":"a","multipart":true,"type":"local"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::vector<P> profiles = c.profiles;
    for (P& p : profiles) p.root = dir.file(p.root);
    auto m = newStorageManager(configWith(dir.path(), c.def, profiles));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ((*m)->DefaultID(), c.wantDefault);
    EXPECT_EQ(json::dump((*m)->PublicInfo()), c.wantInfo);
    for (const P& p : profiles) {
      auto s = (*m)->Select(p.id);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ((*s)->ID(), p.id);
      EXPECT_TRUE(isDir(p.root + "/objects"));
      EXPECT_TRUE(isDir(p.root + "/tmp/multipart"));
    }
  }
}

TEST(StorageManager, InvalidConfigurationsFailWithTheirOwnText) {
  struct Case {
    std::string name;
    std::string def;
    std::vector<P> profiles;
    std::string want;  // "{dir}" stands for the temporary directory
  };
  const std::vector<Case> cases = {
      {"unsupported type keeps its spelling", "", {{"f", "ftp", ""}},
       R"(storage profile "f" has unsupported type "ftp")"},
      {"bad type is reported before an empty id", "", {{"", "FTP", ""}},
       R"(storage profile "" has unsupported type "FTP")"},
      {"bad type is reported before a duplicate id", "", {{"a", "local", "ra"}, {"a", "nfs", ""}},
       R"(storage profile "a" has unsupported type "nfs")"},
      {"ids are quoted with escapes", "", {{"a\"b\\c\n", "x y", ""}},
       R"(storage profile "a\"b\\c\n" has unsupported type "x y")"},
      {"empty id", "", {{"", "local", "r"}}, "storage profile id is required"},
      {"duplicate id", "", {{"a", "local", "r1"}, {"a", "local", "r2"}}, R"(duplicate storage profile "a")"},
      {"default names no profile", "zz", {{"a", "local", "r1"}}, R"(default storage profile "zz" does not exist)"},
      {"s3 needs a bucket and a region", "", {{"s", "s3", ""}},
       R"(s3 storage profile "s" requires bucket and region)"},
      {"S3 in capitals is an s3 profile", "", {{"a", "local", "r1"}, {"s", "S3", ""}},
       R"(s3 storage profile "s" requires bucket and region)"},
      {"an s3 profile's own fault comes before an empty id", "", {{"", "s3", ""}},
       R"(s3 storage profile "" requires bucket and region)"},
      {"a store's own failure comes before the id checks", "", {{"", "local", "file/below"}},
       "mkdir {dir}/file: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::writeFile(dir.file("file"), "not a directory");
    std::vector<P> profiles = c.profiles;
    for (P& p : profiles)
      if (!p.root.empty()) p.root = dir.file(p.root);
    auto m = newStorageManager(configWith(dir.path(), c.def, profiles));
    ASSERT_FALSE(m.has_value());
    std::string want = c.want;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
    EXPECT_EQ(m.error().message(), want);
  }
}

TEST(StorageManager, EmptyLocalRootIsTheDataDirectoryAndRelativeRootsFollowTheWorkingDirectory) {
  test::TempDir dir;
  char* real = ::realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string base = real;
  std::free(real);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(base.c_str()), 0);
  auto m = newStorageManager(configWith(base + "/data", "", {{"d", "local", ""}, {"r", "local", "rel/store"}}));
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();

  auto d = (*m)->Select("d");
  ASSERT_TRUE(d.has_value());
  roundTrip(**d, "objects/one", "1");
  EXPECT_EQ(test::readFile(base + "/data/objects/one"), "1");

  auto r = (*m)->Select("r");
  ASSERT_TRUE(r.has_value());
  roundTrip(**r, "objects/two", "22");
  EXPECT_EQ(test::readFile(base + "/rel/store/objects/two"), "22");
}

TEST(StorageManager, SelectTakesTheDefaultForAnEmptyIdAndRefusesUnknownIds) {
  test::TempDir dir;
  auto m = newStorageManager(configWith(dir.path(), "b", {{"a", "local", dir.file("a")}, {"b", "local", dir.file("b")}}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  auto def = (*m)->Select("");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->ID(), "b");
  auto a = (*m)->Select("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->ID(), "a");

  auto unknown = (*m)->Select("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), R"(unknown storage profile "nope")");
  // Ids are exact: another letter case is another profile.
  auto upper = (*m)->Select("A");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), R"(unknown storage profile "A")");
}

TEST(StorageManager, ReplaceSwapsTheProfilesWhileEarlierStoresKeepWorking) {
  test::TempDir dir;
  auto m = newStorageManager(configWith(dir.path(), "", {{"a", "local", dir.file("a")}}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  std::shared_ptr<StorageManager> appManager = *m;
  auto earlier = appManager->Select("a");
  ASSERT_TRUE(earlier.has_value());

  EXPECT_EQ(appManager->Settings().Profiles.size(), 1u);
  EXPECT_EQ(appManager->SettingsPath(), "");
  Config nextConfig = configWith(dir.path(), "", {{"b", "local", dir.file("b")}, {"c", "local", dir.file("c")}});
  nextConfig.StorageConfigPath = dir.file("storage.json");
  auto next = newStorageManager(nextConfig);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  appManager->Replace(**next);

  // The settings travel with the stores they built.
  EXPECT_EQ(appManager->Settings(), nextConfig.Storage);
  EXPECT_EQ(appManager->SettingsPath(), dir.file("storage.json"));
  EXPECT_EQ(appManager->DefaultID(), "b");
  EXPECT_EQ(json::dump(appManager->PublicInfo()),
            R"([{"default":true,"id":"b","multipart":true,"type":"local"},)"
            R"({"default":false,"id":"c","multipart":true,"type":"local"}])");
  auto gone = appManager->Select("a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), R"(unknown storage profile "a")");
  auto def = appManager->Select("");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->ID(), "b");

  roundTrip(**earlier, "objects/after-replace", "still here");
  EXPECT_EQ(test::readFile(dir.file("a/objects/after-replace")), "still here");
}

TEST(StorageManager, ReadersAlwaysSeeOneWholeGenerationOfTheMap) {
  test::TempDir dir;
  auto first = newStorageManager(configWith(dir.path(), "", {{"g0", "local", dir.file("g")}}));
  ASSERT_TRUE(first.has_value());
  std::shared_ptr<StorageManager> m = *first;
  std::vector<std::shared_ptr<StorageManager>> generations;
  for (int i = 1; i <= 40; i++) {
    auto g = newStorageManager(configWith(dir.path(), "", {{"g" + std::to_string(i), "local", dir.file("g")}}));
    ASSERT_TRUE(g.has_value());
    generations.push_back(*g);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop) {
        auto s = m->Select("");
        if (!s || (*s)->Kind() != "local") faults++;
        json::Value info = m->PublicInfo();
        if (info.size() != 1 || info[0]["default"] != true) faults++;
      }
    });
  }
  for (auto& g : generations) m->Replace(*g);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(m->DefaultID(), "g40");
}

}  // namespace
}  // namespace lumbra
