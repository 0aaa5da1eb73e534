/*
 * Checks the path helpers and the file calls that work beside them. The path tests compare
 * strings, while the file tests act in a temporary directory and look at what is then on disk.
 * Failures come back as values, so a test checks has_value first and then the kind or the message
 * of the error. Two tests change state of the whole process, the umask and the file fault hook,
 * and put it back before their first assertion on the result.
 */
#include "server/base/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "lib/core/os.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

// Cleaning works on the text alone. In "a/../.." the first ".." cancels "a" and the second has
// nothing left to cancel, so it stays; in "/.." it is dropped, since nothing lies above the root.
TEST(CleanFilePath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//", "/"},         {"/a/b/", "/a/b"},
      {"a//b", "a/b"},    {"./data", "data"},   {"/a/./b/../c", "/a/c"}, {"/..", "/"},
      {"../x", "../x"},   {"a/../..", ".."},    {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFilePath(c.in), c.want) << c.in;
}

TEST(AbsolutePath, ResolvesAgainstWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  std::string cwd = buf;
  EXPECT_EQ(*absolutePath("./data"), cleanFilePath(cwd + "/data"));
  EXPECT_EQ(*absolutePath("/x/y/"), "/x/y");
}

TEST(DirName, Table) {
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("a//b"), "a");
}

TEST(ReadFileAll, MissingFileIsErrNotExistOtherFaultsAreNot) {
  test::TempDir dir;
  // The explicit length 3 keeps the NUL byte; built from the literal alone, the string would end
  // after "a".
  test::writeFile(dir.file("f"), std::string("a\0b", 3));
  auto r = readFileAll(dir.file("f"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::string("a\0b", 3));

  auto missing = readFileAll(dir.file("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), errNotExist));
  EXPECT_NE(missing.error().message().find(dir.file("nope")), std::string::npos);

  auto isDir = readFileAll(dir.path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_FALSE(is(isDir.error(), errNotExist));
}

TEST(MkdirAll, CreatesParentsWithModeAndRefusesFiles) {
  test::TempDir dir;
  // 0700 & ~022 is still 0700, so this umask must not change the mode that arrives on disk.
  mode_t old = umask(022);
  auto r = mkdirAll(dir.file("a/b/c"), 0700);
  umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.file(p).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(mkdirAll(dir.file("a/b"), 0700).has_value());
  test::writeFile(dir.file("file"), "x");
  EXPECT_FALSE(mkdirAll(dir.file("file"), 0700).has_value());
  EXPECT_FALSE(mkdirAll(dir.file("file/sub"), 0700).has_value());
}

// removeAll takes a tree through the file calls of lib/core/os.h: a
// missing path is success, and a removal the system refuses ends it with
// that failure, naming the path, the rest still there to be removed again.
TEST(RemoveAll, RemovesATreeAndReportsARefusedRemoval) {
  test::TempDir dir;
  const std::string root = dir.file("tree");
  std::filesystem::create_directories(dir.file("tree/a"));
  test::writeFile(dir.file("tree/a/one"), "1");
  test::writeFile(dir.file("tree/two"), "2");
  // The hook answers 0 for calls it lets through, so only the removal of the directory tree/a
  // itself fails.
  os::setFileFault([&](const os::FileCall& c) { return c.op == "remove" && c.path == dir.file("tree/a") ? EACCES : 0; });
  auto refused = removeAll(root);
  os::setFileFault({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(dir.file("tree/a")), std::string::npos) << refused.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.file("tree/a")));

  ASSERT_TRUE(removeAll(root).has_value());
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(removeAll(root).has_value());
}

}  // namespace
}  // namespace lumbra
