#include "server/upload/upload_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "lib/json/json.h"
#include "server/base/fsutil.h"
#include "server/platform/upload_lock.h"
#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough never to run out when the lock is free; a test that waits
// for it has failed.
constexpr auto generous = 30s;

Result<UploadLock> lockWithin(const std::string& dir, std::string_view id, std::string_view kind, bool exclusive,
                              std::chrono::nanoseconds timeout) {
  http::DeadlineContext ctx(timeout);
  return lockUploadIn(ctx, dir, id, kind, exclusive);
}

UploadLock mustLock(const std::string& dir, std::string_view id, std::string_view kind, bool exclusive) {
  auto l = lockWithin(dir, id, kind, exclusive, generous);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
  return l ? std::move(*l) : UploadLock();
}

// Whether the name is free for the mode right now, judged by a lock that
// gives up after 100 ms.
bool grantable(const std::string& dir, std::string_view id, std::string_view kind, bool exclusive) {
  auto l = lockWithin(dir, id, kind, exclusive, 100ms);
  if (!l) {
    EXPECT_TRUE(is(l.error(), http::errDeadlineExceeded)) << l.error().message();
  }
  return l.has_value();
}

class UploadLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  test::TempDir dir;
  const std::string& data() const { return dir.path(); }
};

TEST_F(UploadLockTest, LockFileIsNamedBySha256OfIdAndKindWithPrivateModes) {
  std::string expectedDir = data() + "/tmp/upload-locks";
  std::string expectedFile = expectedDir + "/d4a74f5b857387ee49410d19ea914c0dc5ab467ae139391958ffe755247ed360.lock";
  EXPECT_EQ(uploadLockDir(data()), expectedDir);
  EXPECT_EQ(uploadLockPath(data(), "abc", "task"), expectedFile);
  ASSERT_FALSE(fs::exists(data() + "/tmp"));

  UploadLock l = mustLock(data(), "abc", "task", true);
  EXPECT_TRUE(l.held());

  struct stat st;
  ASSERT_EQ(::stat(expectedDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data() + "/tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(expectedFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(UploadLockTest, ConflictsFollowTheModesOfOneName) {
  struct Case {
    const char* name;
    bool holder, requester;  // exclusive?
    bool granted;
  };
  const Case cases[] = {
      {"shared beside shared", false, false, true},
      {"exclusive beside shared", false, true, false},
      {"shared beside exclusive", true, false, false},
      {"exclusive beside exclusive", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadLock held = mustLock(data(), "f1", "task", c.holder);
    EXPECT_EQ(grantable(data(), "f1", "task", c.requester), c.granted);
  }
}

TEST_F(UploadLockTest, DifferentNamesNeverConflict) {
  struct Case {
    const char *id1, *kind1, *id2, *kind2;
  };
  const Case cases[] = {
      {"f1", "part:3", "f1", "part:4"},
      {"f1", "task", "f1", "data"},
      {"f1", "task", "f1", "part:1"},
      {"f1", "task", "f2", "task"},
      {"scope-hash", "idempotency", "scope-hash", "task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id1) + ":" + c.kind1 + " vs " + c.id2 + ":" + c.kind2);
    UploadLock first = mustLock(data(), c.id1, c.kind1, true);
    EXPECT_TRUE(grantable(data(), c.id2, c.kind2, true));
    EXPECT_NE(uploadLockPath(data(), c.id1, c.kind1), uploadLockPath(data(), c.id2, c.kind2));
  }
}

TEST_F(UploadLockTest, ExclusiveWaitsUntilBothSharedHoldersReleased) {
  UploadLock a = mustLock(data(), "f1", "task", false);
  UploadLock b = mustLock(data(), "f1", "task", false);

  std::atomic<bool> granted{false};
  std::optional<Result<UploadLock>> result;
  std::thread waiter([&] {
    result = lockWithin(data(), "f1", "task", true, generous);
    granted = true;
  });

  // The waiter must still be waiting whenever we look while a shared
  // holder remains.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(granted.load());
  a.release();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(granted.load());
  b.release();
  waiter.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_TRUE((*result)->held());
  // While the exclusive holder has it, no one else gets in.
  EXPECT_FALSE(grantable(data(), "f1", "task", false));
}

TEST_F(UploadLockTest, CancelledWaiterReturnsAtOnceHoldingNothing) {
  UploadLock holder = mustLock(data(), "f1", "task", true);

  // The waiter's context would run out after a minute; seeing "context
  // canceled" proves the cancellation, not the deadline, ended the wait.
  http::DeadlineContext outer(60s);
  http::CancelContext ctx(outer);
  std::optional<Result<UploadLock>> result;
  std::thread waiter([&] { result = lockUploadIn(ctx, data(), "f1", "task", false); });
  std::this_thread::sleep_for(60ms);
  ctx.cancel();
  waiter.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "context canceled");
  EXPECT_TRUE(is(result->error(), http::errCanceled));

  // The waiter left no shared lock behind: once the holder lets go, an
  // exclusive lock is free.
  holder.release();
  EXPECT_TRUE(grantable(data(), "f1", "task", true));
}

TEST_F(UploadLockTest, EndedContextFailsEvenWhenTheLockIsFree) {
  http::CancelContext ctx;
  ctx.cancel();
  auto l = lockUploadIn(ctx, data(), "f1", "task", true);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "context canceled");
  EXPECT_TRUE(grantable(data(), "f1", "task", true));
}

TEST_F(UploadLockTest, ShortDeadlineGivesUpOnABusyName) {
  // The cleanup's way: wait 100 ms for a busy upload, then skip it.
  UploadLock holder = mustLock(data(), "f1", "task", false);
  auto l = lockWithin(data(), "f1", "task", true, 100ms);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "context deadline exceeded");
  EXPECT_TRUE(is(l.error(), http::errDeadlineExceeded));
  // The holder is untouched.
  EXPECT_TRUE(holder.held());
  EXPECT_FALSE(grantable(data(), "f1", "task", true));
}

size_t filesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}

TEST_F(UploadLockTest, LockFileGoesWithItsLastHolder) {
  const std::string path = uploadLockPath(data(), "f1", "task");
  {
    UploadLock l = mustLock(data(), "f1", "task", true);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path)) << "an exclusive holder removes it on its way out";

  UploadLock a = mustLock(data(), "f1", "task", false);
  UploadLock b = mustLock(data(), "f1", "task", false);
  a.release();
  EXPECT_TRUE(fs::exists(path)) << "a shared holder is still there";
  EXPECT_FALSE(grantable(data(), "f1", "task", true));
  b.release();
  EXPECT_FALSE(fs::exists(path)) << "the last shared holder removes it";
  EXPECT_EQ(filesIn(uploadLockDir(data())), 0u);

  // A name used again gets a new file that locks as before.
  UploadLock again = mustLock(data(), "f1", "task", true);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(grantable(data(), "f1", "task", false));
}

TEST_F(UploadLockTest, SweepRemovesOnlyLockFilesNoOneHolds) {
  // What processes that ended holding their locks leave: files no one
  // holds. One name is held now, shared, and one exclusively.
  ASSERT_TRUE(mkdirAll(uploadLockDir(data()), 0700));
  for (const char* id : {"gone1", "gone2", "gone3"}) test::writeFile(uploadLockPath(data(), id, "task"), "");
  test::writeFile(uploadLockDir(data()) + "/not-a-lock", "x");
  UploadLock shared = mustLock(data(), "open1", "task", false);
  UploadLock exclusive = mustLock(data(), "open2", "data", true);

  struct Case {
    const char* name;
    std::chrono::nanoseconds minAge;
    int64_t removed;
  };
  const Case cases[] = {
      {"younger than the bound", 1h, 0},
      {"older than the bound", 0s, 3},
      {"nothing left to remove", 0s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const leftoverCounts n = removeIdleUploadLocks(data(), c.minAge, timeutil::now());
    EXPECT_EQ(n.lockFiles, c.removed);
    EXPECT_EQ(n.files, 0);
    EXPECT_TRUE(fs::exists(uploadLockPath(data(), "open1", "task")));
    EXPECT_TRUE(fs::exists(uploadLockPath(data(), "open2", "data")));
  }
  EXPECT_EQ(filesIn(uploadLockDir(data())), 3u);  // the held two and the stranger
  // The held locks still hold.
  EXPECT_FALSE(grantable(data(), "open1", "task", true));
  EXPECT_FALSE(grantable(data(), "open2", "data", false));
  EXPECT_TRUE(grantable(data(), "open1", "task", false));
}

TEST_F(UploadLockTest, WaiterOnARemovedFileLocksTheNewOne) {
  // The waiter opens the file while the holder has it; the holder removes
  // it on release. The waiter must not keep the lock of the removed file,
  // which a newcomer, locking the new file, would never see.
  UploadLock holder = mustLock(data(), "f1", "task", true);
  std::optional<Result<UploadLock>> result;
  std::thread waiter([&] { result = lockWithin(data(), "f1", "task", true, generous); });
  std::this_thread::sleep_for(60ms);
  holder.release();
  waiter.join();
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE(fs::exists(uploadLockPath(data(), "f1", "task")));
  EXPECT_FALSE(grantable(data(), "f1", "task", true)) << "a newcomer sees the waiter's lock";
  EXPECT_FALSE(grantable(data(), "f1", "task", false));
}

TEST_F(UploadLockTest, ReleaseEndsTheLockOnEveryWayOut) {
  struct Case {
    const char* name;
    void (*finish)(UploadLock&);
  };
  const Case cases[] = {
      {"release()", [](UploadLock& l) { l.release(); }},
      {"release() twice", [](UploadLock& l) { l.release(); l.release(); }},
      {"destructor", [](UploadLock& l) { UploadLock gone = std::move(l); }},
      {"move-assigned over", [](UploadLock& l) { l = UploadLock(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadLock l = mustLock(data(), "f1", "task", true);
    c.finish(l);
    EXPECT_FALSE(l.held());
    EXPECT_TRUE(grantable(data(), "f1", "task", true));
  }
}

TEST_F(UploadLockTest, MovedLockKeepsHolding) {
  UploadLock l = mustLock(data(), "f1", "task", true);
  UploadLock moved = std::move(l);
  EXPECT_FALSE(l.held());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(grantable(data(), "f1", "task", false));
}

TEST_F(UploadLockTest, FileSystemFailuresAreReturned) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& data);
  };
  const Case cases[] = {
      {"tmp is a file", [](const std::string& d) { test::writeFile(d + "/tmp", "x"); }},
      {"lock directory is a file",
       [](const std::string& d) {
         fs::create_directories(d + "/tmp");
         test::writeFile(d + "/tmp/upload-locks", "x");
       }},
      {"lock file is a directory",
       [](const std::string& d) { fs::create_directories(uploadLockPath(d, "f1", "task")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir fresh;
    c.arrange(fresh.path());
    auto l = lockUploadIn(http::BackgroundContext::instance(), fresh.path(), "f1", "task", true);
    ASSERT_FALSE(l.has_value());
    EXPECT_FALSE(is(l.error(), http::errCanceled));
    EXPECT_FALSE(is(l.error(), http::errDeadlineExceeded));
    EXPECT_FALSE(l.error().message().empty());
  }
}

// The lock file's own calls are behind the file seam: each one failed in
// turn fails the lock with that failure, holds nothing, leaves no lock file
// behind, and the same lock is granted once the fault is gone.
TEST_F(UploadLockTest, EachFailedLockFileCallFailsTheLockHoldingNothing) {
  const std::string path = uploadLockPath(data(), "f1", "task");
  for (const char* op : {"open", "lock", "fstat", "stat"}) {
    SCOPED_TRACE(op);
    std::vector<std::string> seen;
    os::setFileFault([&](const os::FileCall& c) {
      if (c.op != op || c.path != path) return 0;
      seen.emplace_back(c.path);
      return EIO;
    });
    auto l = lockUploadIn(http::BackgroundContext::instance(), data(), "f1", "task", true);
    os::setFileFault({});
    ASSERT_FALSE(l.has_value());
    EXPECT_NE(l.error().message().find(os::errorText(EIO)), std::string::npos) << l.error().message();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(grantable(data(), "f1", "task", true));
    EXPECT_TRUE(fs::is_empty(uploadLockDir(data())));
  }
}

// One system-level attempt as a word: "granted", "busy" or "error".
std::string attempt(platform::lockFile f, bool exclusive) {
  auto r = platform::tryUploadLock(f, exclusive);
  if (!r) return "error";
  return *r ? "granted" : "busy";
}

TEST_F(UploadLockTest, TwoOpensInOneProcessConflictAtTheSystemLevel) {
  ASSERT_TRUE(mkdirAll(uploadLockDir(data()), 0700));
  std::string path = uploadLockPath(data(), "f1", "task");
  auto a = platform::openUploadLockFile(path);
  auto b = platform::openUploadLockFile(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(attempt(*a, true), "granted");
  EXPECT_EQ(attempt(*b, true), "busy");
  EXPECT_EQ(attempt(*b, false), "busy");
  platform::unlockUploadFile(*a);
  EXPECT_EQ(attempt(*b, false), "granted");
  platform::closeUploadLockFile(*a);
  auto c = platform::openUploadLockFile(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(attempt(*c, true), "busy");  // b shares it
  platform::closeUploadLockFile(*b);     // closing drops b's lock
  EXPECT_EQ(attempt(*c, true), "granted");
  platform::closeUploadLockFile(*c);

  EXPECT_EQ(attempt(platform::noLockFile, true), "error");
}

TEST(UploadLockApp, LockUploadUsesTheDataDirectory) {
  test::TestApp t;
  auto l = t.app().uploads().lockUpload(http::BackgroundContext::instance(), "f1", "task", true);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE(fs::exists(uploadLockPath(t.dataDir(), "f1", "task")));
  // The App's lock and one taken directly on its data directory are the
  // same lock.
  EXPECT_FALSE(grantable(t.dataDir(), "f1", "task", false));
  l->release();
  EXPECT_TRUE(grantable(t.dataDir(), "f1", "task", false));
}

TEST(UploadLockApp, EverySessionRouteOfAnUnknownIdAnswers404AndLeavesNoLockFile) {
  auto t = test::newTransferApp();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"PUT", "/api/upload/data/nosuchfile", "hello", {}},
      {"PUT", "/api/upload/data/nosuchfile/parts/1", "hello", {}},
      {"POST", "/api/upload/complete", R"({"id":"nosuchfile"})", {{"Content-Type", "application/json"}}},
      {"HEAD", "/api/upload/session/nosuchfile", "", {}},
      {"PATCH", "/api/upload/session/nosuchfile", "hello",
       {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", "0"}}},
      {"POST", "/api/upload/direct/nosuchfile/parts/1", "{}", {{"Content-Type", "application/json"}}},
      {"POST", "/api/upload/direct/nosuchfile/parts/1/complete", "{}", {{"Content-Type", "application/json"}}},
      {"GET", "/api/upload/status/nosuchfile", "", {}},
      {"DELETE", "/api/upload/session/nosuchfile", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    test::HttpRequest req;
    req.method = c.method;
    req.url = t->url(c.path);
    req.headers = c.headers;
    req.body = c.body;
    req.sendBody = !c.body.empty();
    auto resp = test::http(req);
    EXPECT_EQ(resp.status, 404);
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(json::Value::parse(resp.body, nullptr, false).value("error", ""), "Upload task not found");
    }
    EXPECT_EQ(filesIn(uploadLockDir(t->dataDir())), 0u);
  }
}

TEST(UploadLockApp, LockDirectoryHoldsAboutAsManyFilesAsOpenUploads) {
  auto t = test::newTransferApp();
  // Uploads that finish, that are cancelled and that stay open (one part
  // sent, one not): every request takes its locks and lets them go.
  int open = 0;
  for (int i = 0; i < 24; i++) {
    SCOPED_TRACE(i);
    test::Answer p = test::prepare(*t, {{"filename", "f.bin"}, {"size", 5}});
    ASSERT_EQ(p.status, 200) << p.raw.body;
    const std::string id = p.body.value("id", "");
    switch (i % 4) {
      case 0:
        ASSERT_EQ(test::putData(*t, id, "hello").status, 200);
        ASSERT_EQ(test::complete(*t, {{"id", id}}).status, 200);
        break;
      case 1: {
        test::HttpRequest req;
        req.method = "DELETE";
        req.url = t->url("/api/upload/session/" + id);
        req.headers = {{"Upload-Token", p.body.value("uploadToken", "")}};
        ASSERT_EQ(test::http(req).status, 204);
        break;
      }
      case 2:
        ASSERT_EQ(test::putData(*t, id, "hello").status, 200);
        open++;
        break;
      default:
        open++;
    }
  }
  const std::string dir = uploadLockDir(t->dataDir());
  EXPECT_LE(filesIn(dir), static_cast<size_t>(open));
  // A lock taken now is there while it is held, and goes after.
  {
    auto l = t->app().uploads().lockUpload(http::BackgroundContext::instance(), "f1", "task", true);
    ASSERT_TRUE(l);
    EXPECT_TRUE(fs::exists(uploadLockPath(t->dataDir(), "f1", "task")));
  }
  EXPECT_LE(filesIn(dir), static_cast<size_t>(open));
}

// ---- across processes ----
//
// The other process is this test program started again with only the
// helper test selected; the environment tells it what to do.

constexpr const char* helperDirVar = "UPLOAD_LOCK_HELPER_DIR";
constexpr const char* helperModeVar = "UPLOAD_LOCK_HELPER_MODE";

// Rounds of lockStress per taker: enough to meet the others and the
// sweep many times, few enough to stay within seconds.
constexpr int stressRounds = 150;

// Takes "f1" "task" again and again, exclusively in two rounds of three
// and shared in the third, and while holding it checks the markers of the
// other holders in <dir>/markers: an exclusive holder must find none, a
// shared one no exclusive one. Gives the overlaps seen.
int lockStress(const std::string& dir, int rounds) {
  const std::string markers = dir + "/markers";
  fs::create_directories(markers);
  static std::atomic<int> takers{0};
  const std::string me = std::to_string(::getpid()) + "-" + std::to_string(takers++);
  int overlaps = 0;
  for (int i = 0; i < rounds; i++) {
    const bool exclusive = i % 3 != 2;
    UploadLock l = mustLock(dir, "f1", "task", exclusive);
    if (!l.held()) return -1;
    const std::string mine = markers + (exclusive ? "/exclusive-" : "/shared-") + me;
    test::writeFile(mine, "");
    std::this_thread::sleep_for(1ms);
    for (const auto& e : fs::directory_iterator(markers)) {
      const std::string n = e.path().filename().string();
      if (e.path() == mine) continue;
      if (exclusive || n.starts_with("exclusive-")) overlaps++;
    }
    fs::remove(mine);
  }
  return overlaps;
}

TEST(UploadLockHelper, Run) {
  const char* dir = std::getenv(helperDirVar);
  const char* mode = std::getenv(helperModeVar);
  if (!dir || !mode) GTEST_SKIP() << "runs only as the other process of the cross-process tests";
  std::string m = mode;
  if (m == "hold") {
    // Takes the exclusive lock, holds it until the parent asks for the
    // release, then lets go and keeps running a moment for the parent.
    UploadLock l = mustLock(dir, "f1", "task", true);
    ASSERT_TRUE(l.held());
    fprintf(stderr, "helper: locked\n");
    while (!fs::exists(std::string(dir) + "/release")) std::this_thread::sleep_for(5ms);
    l.release();
    fprintf(stderr, "helper: released\n");
    while (!fs::exists(std::string(dir) + "/exit")) std::this_thread::sleep_for(5ms);
  } else if (m == "try" || m == "wait") {
    // "try" expects a refusal and gives up soon; "wait" expects a grant
    // and allows for a slow machine.
    auto l = lockWithin(dir, "f1", "task", false, m == "try" ? 100ms : generous);
    fprintf(stderr, "helper: %s\n", l ? "granted" : l.error().message().c_str());
  } else if (m == "stress") {
    const int overlaps = lockStress(dir, stressRounds);
    fprintf(stderr, "helper: stress overlaps=%d\n", overlaps);
  }
}

class UploadLockAcrossProcesses : public ::testing::Test {
 protected:
  std::unique_ptr<test::Child> helper(const std::string& mode) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    return std::make_unique<test::Child>(std::vector<std::string>{self, "--gtest_filter=UploadLockHelper.Run", "--gtest_brief=1"},
                                         test::Env{{helperDirVar, dir.path()}, {helperModeVar, mode}});
  }
  test::TempDir dir;
};

TEST_F(UploadLockAcrossProcesses, HolderInAnotherProcessExcludesUntilItReleases) {
  auto child = helper("hold");
  ASSERT_TRUE(child->waitForErr("helper: locked", 30000)) << child->err();

  EXPECT_FALSE(grantable(dir.path(), "f1", "task", true));
  EXPECT_FALSE(grantable(dir.path(), "f1", "task", false));

  // A waiter started now is granted once the other process lets go.
  std::optional<Result<UploadLock>> result;
  std::thread waiter([&] { result = lockWithin(dir.path(), "f1", "task", true, generous); });
  test::writeFile(dir.path() + "/release", "");
  waiter.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_NE(child->err().find("helper: released"), std::string::npos);

  test::writeFile(dir.path() + "/exit", "");
  EXPECT_EQ(child->wait(30000), 0) << child->err();
}

TEST_F(UploadLockAcrossProcesses, EndOfTheHoldingProcessDropsTheLock) {
  auto child = helper("hold");
  ASSERT_TRUE(child->waitForErr("helper: locked", 30000)) << child->err();
  EXPECT_FALSE(grantable(dir.path(), "f1", "task", true));
  child->kill();  // never released
  UploadLock l = mustLock(dir.path(), "f1", "task", true);
  EXPECT_TRUE(l.held());
}

TEST_F(UploadLockAcrossProcesses, TakersInTwoProcessesAndASweepNeverHoldTogether) {
  // Two other processes and a thread here take one name over and over, and
  // a sweep removes its lock file whenever no one holds it, so takers keep
  // meeting files that were removed while they waited.
  std::vector<std::unique_ptr<test::Child>> children;
  for (int i = 0; i < 2; i++) children.push_back(helper("stress"));
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) {
      (void)removeIdleUploadLocks(dir.path(), 0s, timeutil::now());
      std::this_thread::sleep_for(1ms);
    }
  });
  int here = lockStress(dir.path(), stressRounds);
  for (auto& c : children) {
    EXPECT_EQ(c->wait(120000), 0) << c->err();
    EXPECT_NE(c->err().find("helper: stress overlaps=0\n"), std::string::npos) << c->err();
  }
  stop = true;
  sweeper.join();
  EXPECT_EQ(here, 0);
  // Nothing is held now: the last holder or the sweep removed the file.
  removeIdleUploadLocks(dir.path(), 0s, timeutil::now());
  EXPECT_EQ(filesIn(uploadLockDir(dir.path())), 0u);
}

TEST_F(UploadLockAcrossProcesses, HolderHereExcludesTheOtherProcess) {
  {
    UploadLock l = mustLock(dir.path(), "f1", "task", true);
    auto child = helper("try");
    EXPECT_EQ(child->wait(30000), 0) << child->err();
    EXPECT_NE(child->err().find("helper: context deadline exceeded"), std::string::npos) << child->err();
  }
  auto child = helper("wait");
  EXPECT_EQ(child->wait(30000), 0) << child->err();
  EXPECT_NE(child->err().find("helper: granted"), std::string::npos) << child->err();
}

}  // namespace
}  // namespace lumbra
