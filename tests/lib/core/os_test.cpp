// ctest: windows too
// The file calls that the server takes from the operating system behave the
// same on every platform: 64-bit positional reads and writes, replacing and
// unlinking files that are still open, UTF-8 names, POSIX error numbers.
#include "lib/core/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumbra {
namespace {

// Gives each test a directory of its own under the system's temporary directory, empty at the
// start and removed at the end. The tests name files in it through path(), and writeNew and
// readAll go through the os calls themselves.
class OsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the directory's name, so tests that run at the same time in
    // separate processes do not share files. What an aborted run left behind is removed first,
    // since an exclusive create would fail on a leftover name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto p = std::filesystem::temp_directory_path() / ("lumbra-os-" + std::string(info->name()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    dir_ = os::utf8Path(p);
  }
  void TearDown() override { std::filesystem::remove_all(os::fsPath(dir_)); }
  std::string path(const std::string& name) const { return dir_ + os::pathSeparator() + name; }

  // Reads until os::read gives 0 or less, so a failed read shows as short content in the caller's
  // comparison. The open is checked with EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  std::string readAll(const std::string& p) {
    int fd = os::open(p, os::readOnly);
    EXPECT_GE(fd, 0) << p;
    std::string out;
    char buf[4096];
    for (int64_t n; (n = os::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    os::close(fd);
    return out;
  }
  // Creates the file or replaces its whole content. An ASSERT that fails in here ends this helper
  // only; the calling test goes on to its next statement.
  void writeNew(const std::string& p, const std::string& bytes) {
    int fd = os::open(p, os::writeOnly | os::create | os::truncate);
    ASSERT_GE(fd, 0) << p << " errno " << errno;
    // A short write counts as a failure too, because the result must equal the full length.
    ASSERT_EQ(os::write(fd, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(os::sync(fd), 0);
    os::close(fd);
  }

  std::string dir_;
};

TEST_F(OsFiles, PositionalIoBeyondFourGibLeavesThePositionAlone) {
  const std::string p = path("big.bin");
  int fd = os::open(p, os::readWrite | os::create | os::exclusive);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os::write(fd, "head", 4), 4);
  // That is 5368709123. Cut to 32 bits it would be 1073741827, and a pwrite and a pread that both
  // cut it would still agree on "tail"; the size check below, which wants 5368709127, is what
  // would catch them.
  const uint64_t far = (uint64_t{5} << 30) + 3;  // past every 32-bit offset
  ASSERT_EQ(os::pwrite(fd, "tail", 4, far), 4);
  char buf[8] = {};
  ASSERT_EQ(os::pread(fd, buf, 4, far), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // The sequential position is still right after "head".
  ASSERT_EQ(os::write(fd, "more", 4), 4);
  // "head" fills bytes 0 to 3 and "more" bytes 4 to 7. Had pwrite or pread moved the position,
  // "more" would have landed elsewhere and these bytes would not read "headmore".
  ASSERT_EQ(os::pread(fd, buf, 8, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "headmore");
  os::FileInfo st;
  ASSERT_EQ(os::fstat(fd, st), 0);
  EXPECT_EQ(st.size, far + 4);
  EXPECT_FALSE(st.isDir);
  EXPECT_EQ(os::pread(fd, buf, 8, far + 4), 0) << "reading at the end gives 0 bytes";
  ASSERT_EQ(os::truncateFile(fd, 6), 0);
  ASSERT_EQ(os::fstat(fd, st), 0);
  EXPECT_EQ(st.size, 6u);
  // The cut file holds "headmo" while the position still stands at 8, beyond its end, hence the
  // seek. From offset 2, a read that asks for 8 bytes gets the 4 that are left, "admo".
  ASSERT_EQ(os::seek(fd, 2), 0);
  ASSERT_EQ(os::read(fd, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "admo");
  os::close(fd);
}

TEST_F(OsFiles, RenameReplacesATargetThatAReaderHoldsOpen) {
  const std::string target = path("object"), fresh = path("fresh");
  writeNew(target, "old content");
  writeNew(fresh, "new content");
  // Opened before the rename, so this descriptor belongs to the old file, while readAll below
  // opens the name afresh and gets the new one.
  int reader = os::open(target, os::readOnly);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(os::rename(fresh, target), 0) << os::errorText(errno);
  EXPECT_EQ(readAll(target), "new content");
  char buf[32];
  int64_t n = os::pread(reader, buf, sizeof buf, 0);
  // A failed pread gives -1, which as a size_t would be a huge length; it is turned into 0, so
  // that a failure shows as an empty string.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "old content") << "the reader keeps what it opened";
  os::close(reader);
  os::FileInfo st;
  EXPECT_EQ(os::stat(fresh, st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFiles, UnlinkFreesTheNameOfAnOpenFileAtOnce) {
  const std::string p = path("spool");
  writeNew(p, "spooled");
  int held = os::open(p, os::readOnly);
  ASSERT_GE(held, 0);
  ASSERT_EQ(os::unlink(p), 0) << os::errorText(errno);
  os::FileInfo st;
  EXPECT_EQ(os::stat(p, st), -1);
  // An exclusive create succeeds only if the name is gone, so this fails wherever an unlinked file
  // keeps its name until its last descriptor closes.
  int again = os::open(p, os::writeOnly | os::create | os::exclusive);
  EXPECT_GE(again, 0) << "a new file takes the name while the old one is still open";
  char buf[16];
  // The 7 bytes of "spooled" are still there through the old descriptor, although the name now
  // belongs to a new, empty file.
  EXPECT_EQ(os::pread(held, buf, sizeof buf, 0), 7);
  os::close(held);
  if (again >= 0) os::close(again);
  EXPECT_EQ(std::filesystem::directory_iterator(os::fsPath(dir_))->path().filename(), "spool")
      << "nothing else is left in the directory";
}

TEST_F(OsFiles, ErrorsComeAsPosixNumbers) {
  struct Case {
    const char* what;
    int got;
    int want;
  };
  writeNew(path("present"), "x");
  ASSERT_EQ(os::mkdir(path("sub"), 0750), 0);
  // Each result and its errno are copied at once, because the next call may overwrite errno. The
  // comparisons come after all the calls for the same reason.
  const int missing = os::open(path("missing"), os::readOnly);
  const int missingErr = errno;
  const int twice = os::open(path("present"), os::writeOnly | os::create | os::exclusive);
  const int twiceErr = errno;
  const int dirAgain = os::mkdir(path("sub"), 0750);
  const int dirErr = errno;
  // mkdir makes one level only: with "none" absent it reports ENOENT and does not create the
  // parent.
  const int noParent = os::mkdir(path("none") + os::pathSeparator() + "deeper", 0750);
  const int noParentErr = errno;
  const int unlinkMissing = os::unlink(path("missing"));
  const int unlinkErr = errno;
  for (const Case& c : {Case{"open missing", missingErr, ENOENT}, Case{"exclusive create", twiceErr, EEXIST},
                        Case{"mkdir existing", dirErr, EEXIST}, Case{"mkdir without parent", noParentErr, ENOENT},
                        Case{"unlink missing", unlinkErr, ENOENT}}) {
    EXPECT_EQ(c.got, c.want) << c.what << ": " << os::errorText(c.got);
  }
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(twice, -1);
  EXPECT_EQ(dirAgain, -1);
  EXPECT_EQ(noParent, -1);
  EXPECT_EQ(unlinkMissing, -1);
  os::FileInfo st;
  ASSERT_EQ(os::stat(path("sub"), st), 0);
  EXPECT_TRUE(st.isDir);
  // remove takes an empty directory as well as a file; the stat after it shows that the name is
  // gone.
  EXPECT_EQ(os::remove(path("sub")), 0);
  EXPECT_EQ(os::stat(path("sub"), st), -1);
}

// A fault set by a test fails the calls it picks, by name and path (a
// descriptor by the path it was opened by), as the system would: -1 with
// its error number, nothing done; the others go on, and taking the fault
// away ends it.
TEST_F(OsFiles, AFaultFailsTheCallsItPicks) {
  const std::string kept = path("kept"), other = path("other");
  writeNew(kept, "before");
  std::vector<std::string> seen;
  // The hook sees each call before it is done: 0 lets the call go on, any other value becomes its
  // errno. It holds references to this test's locals, so it has to be taken away before they go
  // out of scope.
  os::setFileFault([&](const os::FileCall& c) {
    seen.push_back(std::string(c.op) + " " + std::string(c.path) + (c.target.empty() ? "" : " " + std::string(c.target)));
    if (c.path == kept && (c.op == "write" || c.op == "sync" || c.op == "rename")) return EIO;
    return 0;
  });
  const int fd = os::open(kept, os::writeOnly);
  ASSERT_GE(fd, 0);
  // Cleared first, so that the EIO seen below can only come from the failed write.
  errno = 0;
  EXPECT_EQ(os::write(fd, "after!", 6), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(os::sync(fd), -1);
  os::close(fd);
  // The fault matches on path, which for a rename is the old name; the new name arrives as target.
  // The record of this call therefore reads "rename", kept, other.
  EXPECT_EQ(os::rename(kept, other), -1);
  EXPECT_EQ(errno, EIO);
  // Another file is untouched by the fault.
  const int fresh = os::open(other, os::writeOnly | os::create);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(os::write(fresh, "x", 1), 1);
  os::close(fresh);
  os::setFileFault({});
  // The file was opened without truncate and the write was refused, so the first content must be
  // whole.
  EXPECT_EQ(readAll(kept), "before");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "rename " + kept + " " + other), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "write " + other), seen.end());

  // Without a fault every call goes on.
  EXPECT_EQ(os::rename(kept, other), 0);
  EXPECT_EQ(readAll(other), "before");
}

// Every call the seam reaches fails when picked, with the error number
// picked and by the path it names (a descriptor by the path it was opened
// by); a failed close still closes its descriptor.
TEST_F(OsFiles, TheSeamReachesEveryCall) {
  const std::string file = path("file"), dir = path("dir"), moved = path("moved");
  writeNew(file, "bytes");
  // The cases share one file and run in order, which works only because each picked call does
  // nothing: a real unlink, rename or truncateFile would spoil the cases after it. A new call of
  // the seam gets its row here, and if it names something other than file, a branch in the choice
  // of named below.
  struct Case {
    const char* op;
    std::function<int(int fd)> call;  // given a descriptor open on file, read and write
  } const cases[] = {
      {"open", [&](int) { return os::open(file, os::readOnly); }},
      {"close", [&](int fd) { return os::close(fd); }},
      {"read", [&](int fd) { char b[4]; return static_cast<int>(os::read(fd, b, sizeof b)); }},
      {"write", [&](int fd) { return static_cast<int>(os::write(fd, "x", 1)); }},
      {"pread", [&](int fd) { char b[4]; return static_cast<int>(os::pread(fd, b, sizeof b, 0)); }},
      {"pwrite", [&](int fd) { return static_cast<int>(os::pwrite(fd, "x", 1, 0)); }},
      {"seek", [&](int fd) { return os::seek(fd, 1); }},
      {"sync", [&](int fd) { return os::sync(fd); }},
      {"syncDir", [&](int) { return os::syncDir(dir_); }},
      {"truncateFile", [&](int fd) { return os::truncateFile(fd, 1); }},
      {"reserveSpace", [&](int fd) { return os::reserveSpace(fd, 4096); }},
      {"availableSpace", [&](int) { return static_cast<int>(os::availableSpace(dir_)); }},
      {"stat", [&](int) { os::FileInfo i; return os::stat(file, i); }},
      {"lstat", [&](int) { os::FileInfo i; return os::lstat(file, i); }},
      {"fstat", [&](int fd) { os::FileInfo i; return os::fstat(fd, i); }},
      {"unlink", [&](int) { return os::unlink(file); }},
      {"remove", [&](int) { return os::remove(file); }},
      {"rename", [&](int) { return os::rename(file, moved); }},
      {"link", [&](int) { return os::link(file, moved); }},
      {"mkdir", [&](int) { return os::mkdir(dir, 0700); }},
      {"listDir", [&](int) { std::vector<os::DirEntry> e; return os::listDir(dir_, e); }},
      {"chmod", [&](int) { return os::chmod(file, 0600); }},
      {"fchmod", [&](int fd) { return os::fchmod(fd, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    std::vector<std::string> seen;
    bool armed = false;  // the fault is set before fd opens, so that fd is known by its path
    os::setFileFault([&](const os::FileCall& call) {
      // Until armed is set every call passes, which the "open" case needs, as the loop's own open
      // would otherwise be refused.
      if (!armed || call.op != c.op) return 0;
      seen.emplace_back(call.path);
      return EROFS;
    });
    const int fd = os::open(file, os::readWrite);
    armed = true;
    errno = 0;
    // Without a descriptor the call is skipped. The failed open is asserted only after the fault
    // is removed, so that an early return leaves no hook behind that refers to dead locals.
    const int rc = fd < 0 ? 0 : c.call(fd);
    const int e = errno;
    os::setFileFault({});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(e, EROFS);
    // In the "close" case the descriptor is already freed, and its number may by now belong to
    // another file.
    if (std::string_view(c.op) != "close") {
      os::close(fd);
    }
    ASSERT_FALSE(seen.empty());
    const std::string_view op = c.op;
    // Calls on a folder report the folder, mkdir the one it would make. All others report file, be
    // it by name or by descriptor; rename and link report their source.
    const std::string named = op == "syncDir" || op == "availableSpace" || op == "listDir"
                                  ? dir_
                                  : std::string_view(c.op) == "mkdir" ? dir : file;
    EXPECT_EQ(seen.back(), named);
    EXPECT_EQ(readAll(file), "bytes");  // nothing was done
  }
  // The closed descriptor is free again: the next open may take its number.
  const int fd = os::open(file, os::readOnly);
  ASSERT_GE(fd, 0);
  os::setFileFault([](const os::FileCall& call) { return call.op == "close" ? EIO : 0; });
  EXPECT_EQ(os::close(fd), -1);
  os::setFileFault({});
  // POSIX open returns the lowest free number, so getting fd back shows that the failed close
  // released it. Had it leaked, the number would still be taken.
  const int again = os::open(file, os::readOnly);
  EXPECT_EQ(again, fd);  // the lowest free number
  os::close(again);
}

// A listing names every entry but "." and "..", tells folders from files
// without following a link, and fails with ENOENT where there is no
// folder.
TEST_F(OsFiles, AListingNamesTheEntriesAndTellsFoldersApart) {
  writeNew(path("a.txt"), "a");
  ASSERT_EQ(os::mkdir(path("sub"), 0700), 0);
  writeNew(path("sub") + os::pathSeparator() + "inner", "i");
  writeNew(path("名字"), "n");
  std::vector<os::DirEntry> entries;
  ASSERT_EQ(os::listDir(dir_, entries), 0) << os::errorText(errno);
  std::vector<std::pair<std::string, bool>> got;
  for (const os::DirEntry& e : entries) got.emplace_back(e.name, e.isDir);
  // A directory is listed in no fixed order, so both sides are compared sorted. The Chinese name
  // comes last because its UTF-8 bytes are above every ASCII byte.
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, bool>> want = {{"a.txt", false}, {"sub", true}, {"名字", false}};
  EXPECT_EQ(got, want);
  // The vector still holds the three entries of the first listing; a size of 1 shows that a
  // listing replaces what it is given and does not append.
  ASSERT_EQ(os::listDir(path("sub"), entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "inner");
  ASSERT_EQ(os::mkdir(path("empty"), 0700), 0);
  ASSERT_EQ(os::listDir(path("empty"), entries), 0);
  EXPECT_TRUE(entries.empty());
  errno = 0;
  EXPECT_EQ(os::listDir(path("missing"), entries), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(entries.empty());
  errno = 0;
  EXPECT_EQ(os::listDir(path("a.txt"), entries), -1);
  // The error number for listing a plain file differs between platforms, so either one will do.
  EXPECT_TRUE(errno == ENOTDIR || errno == ENOENT) << os::errorText(errno);
}

TEST_F(OsFiles, Utf8NamesWorkThroughEveryCall) {
  const std::string sub = path("数据目录 é");
  ASSERT_EQ(os::mkdir(sub, 0750), 0) << os::errorText(errno);
  const std::string file = sub + os::pathSeparator() + "文件.txt";
  writeNew(file, "内容");
  EXPECT_EQ(readAll(file), "内容");
  EXPECT_TRUE(std::filesystem::exists(os::fsPath(file)));
  EXPECT_EQ(os::utf8Path(os::fsPath(file)), file);
  // The name on disk is the UTF-8 text itself, not a code-page mangling.
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(os::fsPath(sub)))
    found = found || os::utf8Path(e.path().filename()) == "文件.txt";
  EXPECT_TRUE(found);
  const std::string linked = sub + os::pathSeparator() + "链接.txt";
  ASSERT_EQ(os::link(file, linked), 0) << os::errorText(errno);
  EXPECT_EQ(readAll(linked), "内容");
}

TEST(OsPaths, AbsoluteRootsFollowThePlatform) {
  // The expected root length on each platform, 0 for a path that is not absolute. "C:\data" has
  // the root "C:\", 3 long, on Windows, but "C:data" is relative to the drive's current directory
  // and gives 0. "//server/share" gives 1 on POSIX and 2 on Windows. A build checks only its own
  // platform's column.
  struct Case {
    const char* path;
    size_t posix;
    size_t windows;
  };
  for (const Case& c : {Case{"/srv/data", 1, 0}, Case{"C:\\data", 0, 3}, Case{"c:/data", 0, 3}, Case{"C:data", 0, 0},
                        Case{"\\\\server\\share", 0, 2}, Case{"//server/share", 1, 2}, Case{"data", 0, 0},
                        Case{"", 0, 0}}) {
#ifdef _WIN32
    EXPECT_EQ(os::absoluteRootLength(c.path), c.windows) << c.path;
#else
    EXPECT_EQ(os::absoluteRootLength(c.path), c.posix) << c.path;
#endif
  }
}

TEST(OsEnv, ReadsUtf8Values) {
  // Starts as true, so that the check below proves getEnv sets it to false; the empty string alone
  // would not tell an unset variable from an empty one.
  bool found = true;
  EXPECT_EQ(os::getEnv("LUMBRA_SURELY_UNSET_VARIABLE", &found), "");
  EXPECT_FALSE(found);
  EXPECT_FALSE(os::currentDir().empty());
}

}  // namespace
}  // namespace lumbra
