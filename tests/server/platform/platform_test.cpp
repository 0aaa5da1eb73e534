// ctest: windows too
// The operating-system units of the server: lock files whose locks belong to
// the open file, private files, and the path rules of the stores, on the
// platform the suite is built for.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/core/os.h"
#include "server/base/fsutil.h"
#include "server/platform/private_file.h"
#include "server/platform/upload_lock.h"

#ifdef _WIN32
#include "server/platform/private_file_windows.h"
#else
#include <sys/stat.h>
#endif

namespace lumbra {
namespace {

// Directory names are fixed, so leftovers of an earlier run are deleted before the directory is
// made. Two calls with one name would therefore wipe the first caller's files, so tests that may
// run side by side need names of their own.
std::string freshDir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("lumbra-platform-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return os::utf8Path(p);
}

// Keeps a failed call apart from a refused lock: an empty result reads "error", a result holding
// false reads "busy". The tests below depend on that difference.
std::string attempt(platform::lockFile f, bool exclusive) {
  auto r = platform::tryUploadLock(f, exclusive);
  if (!r) return "error";
  return *r ? "granted" : "busy";
}

// Both handles live in one process on purpose. Classic POSIX record locks belong to the process
// and would grant both, so the conflicts expected here need a lock that is tied to the open file.
TEST(PlatformLocks, LocksBelongToTheOpenFile) {
  const std::string path = joinPath(freshDir("locks"), "a.lock");
  auto a = platform::openUploadLockFile(path);
  auto b = platform::openUploadLockFile(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(attempt(*a, false), "granted");
  EXPECT_EQ(attempt(*b, false), "granted") << "shared holders coexist";
  // b gives up its own shared lock first, so that the refusal on the next line can come from a
  // alone.
  platform::unlockUploadFile(*b);
  EXPECT_EQ(attempt(*b, true), "busy") << "an exclusive lock waits for the shared holder";
  platform::unlockUploadFile(*a);
  EXPECT_EQ(attempt(*b, true), "granted");
  EXPECT_EQ(attempt(*a, true), "busy") << "a second open in the same process conflicts";
  EXPECT_EQ(attempt(*a, false), "busy");
  platform::closeUploadLockFile(*b);  // closing drops the lock
  EXPECT_EQ(attempt(*a, true), "granted");
  platform::closeUploadLockFile(*a);
  // Looked up after both handles are closed: closing doesn't remove the file, and size 0 shows
  // that locking wrote nothing into it.
  os::FileInfo st;
  ASSERT_EQ(os::stat(path, st), 0) << "the lock file stays";
  EXPECT_EQ(st.size, 0u);
  // A handle that stands for no file must give an error and not "busy", or a caller could wait for
  // a holder that doesn't exist.
  EXPECT_EQ(attempt(platform::noLockFile, true), "error");
  // The directory "absent" was never made. Opening creates the lock file but not its parents, and
  // the failure has to be recognisable as errNotExist.
  auto missingDir = platform::openUploadLockFile(joinPath(joinPath(freshDir("nolocks"), "absent"), "x.lock"));
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(is(missingDir.error(), errNotExist)) << missingDir.error().message();
}

// A path that no longer exists counts as "other", just like a path that now names a different
// file; "error" is left for a check that itself failed.
std::string same(platform::lockFile f, const std::string& path) {
  auto r = platform::sameFileAt(f, path);
  if (!r) return "error";
  return *r ? "same" : "other";
}

TEST(PlatformLocks, APathNamesItsOpenFileUntilRemovedOrMadeAnew) {
  const std::string path = joinPath(freshDir("same"), "a.lock");
  auto a = platform::openUploadLockFile(path);
  ASSERT_TRUE(a);
  EXPECT_EQ(same(*a, path), "same");
  // The handle is still open here. On Windows this works only if the file was opened with delete
  // sharing.
  ASSERT_EQ(os::unlink(path), 0);
  EXPECT_EQ(same(*a, path), "other") << "removed";
  auto b = platform::openUploadLockFile(path);
  ASSERT_TRUE(b);
  EXPECT_EQ(same(*a, path), "other") << "made anew";
  EXPECT_EQ(same(*b, path), "same");
  // The removed file still locks, but only against its own handles: the
  // new one is free. This is why a taker checks the path after the grant.
  EXPECT_EQ(attempt(*a, true), "granted");
  EXPECT_EQ(attempt(*b, true), "granted");
  platform::closeUploadLockFile(*a);
  platform::closeUploadLockFile(*b);
}

TEST(PlatformLocks, TheOwnersMarkKeepsOthersMarkOutButNotItsReadersOrWriters) {
  const std::string path = joinPath(freshDir("owner"), "body-1");
  int owner = os::open(path, os::readWrite | os::create | os::exclusive);
  ASSERT_GE(owner, 0);
  auto mark = [](int fd) {
    auto r = platform::tryOwnerLock(platform::descriptorLockFile(fd));
    return !r ? "error" : *r ? "granted" : "busy";
  };
  EXPECT_EQ(mark(owner), "granted");
  ASSERT_EQ(os::write(owner, "data", 4), 4);
  // Opened without the create flag, so this has to be a second descriptor on the owner's file and
  // can't be a new one.
  int other = os::open(path, os::readWrite);
  ASSERT_GE(other, 0);
  EXPECT_EQ(mark(other), "busy");
  char buf[4];
  // Reading bytes 0 to 3 and appending bytes 4 to 7 must work beside the owner's mark. Windows
  // enforces byte-range locks against plain reads and writes, so a mark lying over these bytes
  // would make both calls fail there.
  EXPECT_EQ(os::pread(other, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  EXPECT_EQ(os::pwrite(other, "more", 4, 4), 4);
  EXPECT_EQ(same(platform::descriptorLockFile(other), path), "same");
  os::close(owner);  // the mark goes with its descriptor
  EXPECT_EQ(mark(other), "granted");
  os::close(other);
}

#ifdef _WIN32

// The real access list. Under wine every call succeeds, but wine keeps no
// access list of its own: it reads one back made from the file's mode bits
// (unprotected, with a read entry for everyone). The exact list is checked
// where the system keeps it; the calls and their errors are checked on the
// stand-in below.
TEST(PlatformPrivateFiles, ProtectSetsTheSystemAndUserList) {
  const std::string path = joinPath(freshDir("private"), "server-token.txt");
  int fd = os::open(path, os::writeOnly | os::create | os::exclusive);
  ASSERT_GE(fd, 0);
  os::close(fd);
  auto r = platform::protectPrivateFile(path);
  ASSERT_TRUE(r) << r.error().message();
  std::wstring sid;
  // The account that runs the test isn't known beforehand, so its SID is asked of the system and
  // built into the expected list.
  ASSERT_EQ(platform::systemPrivateFileCalls().userSidString(sid), 0u);
  EXPECT_EQ(sid.rfind(L"S-1-5-", 0), 0u);
  auto sddl = platform::fileAccessListString(path);
  ASSERT_TRUE(sddl) << sddl.error().message();
  // In SDDL, D:P is an access list protected from inheritance, and each A;;FA entry allows full
  // file access, here to the local system (SY) and the user. A SID string is plain ASCII, so
  // narrowing it character by character loses nothing.
  const std::string want = "D:P(A;;FA;;;SY)(A;;FA;;;" + std::string(sid.begin(), sid.end()) + ")";
  if (sddl->rfind("D:P", 0) == 0) {
    EXPECT_EQ(*sddl, want);
  } else {
    std::printf("note: the system kept no access list of its own; it reads back %s\n", sddl->c_str());
  }
}

// A stand-in for the system: records the order of the calls and fails the
// step it is told to, with the error it is told to.
struct Fake {
  // The calls are static functions without an object, so their state is static too and outlives a
  // case. The loop below has to set it again for each one.
  static inline std::string log;
  static inline int failStep = 0;
  static inline DWORD failCode = 0;
  static inline bool daclPresent = true;
  static inline std::wstring sddlSeen, pathSeen;
  // Logs the name before deciding on failure, so a failing call shows up as well: failStep 2
  // leaves "sid;descriptor;". Steps count from 1, which makes failStep 0 a run without failures.
  static DWORD step(int n, const char* name) {
    log += name;
    log += ";";
    return failStep == n ? failCode : 0;
  }
  static DWORD sid(std::wstring& s) {
    s = L"S-1-5-21-1-2-3-1001";
    return step(1, "sid");
  }
  static DWORD fromString(const std::wstring& sddl, PSECURITY_DESCRIPTOR& sd) {
    sddlSeen = sddl;
    // A non-null placeholder that the fake doesn't dereference. It is set even when this step
    // fails, so code that released by looking at the pointer instead of the error would log an
    // unexpected "free;".
    sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(&log);
    return step(2, "descriptor");
  }
  static DWORD dacl(PSECURITY_DESCRIPTOR, bool& present, PACL& d) {
    present = daclPresent;
    d = reinterpret_cast<PACL>(&log);
    return step(3, "dacl");
  }
  static DWORD set(const std::wstring& path, PACL) {
    pathSeen = path;
    return step(4, "set");
  }
  static void release(PSECURITY_DESCRIPTOR) { log += "free;"; }
};

TEST(PlatformPrivateFiles, EveryFailingStepReturnsItsSystemError) {
  const platform::PrivateFileCalls fake{Fake::sid, Fake::fromString, Fake::dacl, Fake::set, Fake::release};
  struct Case {
    int failStep;
    DWORD code;
    bool daclPresent;
    const char* calls;
    const char* error;  // part of the message, "" for success
  };
  // Once the descriptor exists, each way out must end in "free;": failing step 3 gives
  // "sid;descriptor;dacl;free;", while failing step 2 has nothing to release. In the row with
  // daclPresent false no call fails, so error 4312 has to come from protectPrivateFileWith itself,
  // before "set" is reached.
  for (const Case& c : {
           Case{0, 0, true, "sid;descriptor;dacl;set;free;", ""},
           Case{1, 1314, true, "sid;", "(error 1314)"},
           Case{2, 1336, true, "sid;descriptor;", "(error 1336)"},
           Case{3, 87, true, "sid;descriptor;dacl;free;", "(error 87)"},
           Case{0, 0, false, "sid;descriptor;dacl;free;", "(error 4312)"},
           Case{4, 5, true, "sid;descriptor;dacl;set;free;", "(error 5)"},
       }) {
    Fake::log.clear();
    Fake::failStep = c.failStep;
    Fake::failCode = c.code;
    Fake::daclPresent = c.daclPresent;
    // The folder name isn't ASCII, so the wide path seen by the last call also checks the
    // conversion from UTF-8.
    auto r = platform::protectPrivateFileWith(fake, "C:\\数据\\server-token.txt");
    EXPECT_EQ(Fake::log, c.calls) << "failing step " << c.failStep;
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(Fake::sddlSeen, L"D:P(A;;FA;;;SY)(A;;FA;;;S-1-5-21-1-2-3-1001)");
      EXPECT_EQ(Fake::pathSeen, L"C:\\数据\\server-token.txt");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(PlatformPaths, WindowsPathsCleanAndJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  };
  // Cleaning resolves the path, while dirName just cuts the text. For "C:/data//files/./x/.."
  // cleaning gives "C:\data\files", but dirName drops the final ".." and keeps the rest as
  // written. A ".." above a drive root disappears, whereas a leading one in a relative path stays.
  for (const Case& c : {Case{"C:\\data\\files", "C:\\data\\files", "C:\\data"},
                        Case{"C:/data//files/./x/..", "C:\\data\\files", "C:/data//files/./x"},
                        Case{"C:\\", "C:\\", "C:\\"}, Case{"C:\\..\\x", "C:\\x", "C:\\.."},
                        Case{"\\\\server\\share\\d", "\\\\server\\share\\d", "\\\\server\\share"},
                        Case{"a/b\\c", "a\\b\\c", "a/b"}, Case{"..\\x", "..\\x", ".."}}) {
    EXPECT_EQ(cleanFilePath(c.in), c.clean) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(joinPath("C:\\data", "files"), "C:\\data\\files");
  EXPECT_EQ(joinPath("C:\\data\\", "\\files"), "C:\\data\\files");
  auto abs = absolutePath("C:/x/../data");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "C:\\data");
  auto rel = absolutePath("rel");
  ASSERT_TRUE(rel);
  // The result depends on the working directory, so just its root is checked: three characters, as
  // in "C:\".
  EXPECT_EQ(os::absoluteRootLength(*rel), 3u) << *rel;
}

#else

TEST(PlatformPrivateFiles, ProtectLeavesOnlyTheOwner) {
  const std::string path = joinPath(freshDir("private"), "server-token.txt");
  int fd = os::open(path, os::writeOnly | os::create | os::exclusive, 0644);
  ASSERT_GE(fd, 0);
  os::close(fd);
  // The umask may already have narrowed the mode at creation. Widening it explicitly makes sure
  // that protectPrivateFile has something to take away.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(platform::protectPrivateFile(path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(platform::protectPrivateFile(path + ".missing"));
}

#endif

}  // namespace
}  // namespace lumbra
