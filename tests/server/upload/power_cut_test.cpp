// Power cuts under the real server: its data directory lives on a file
// system that forgets every write not yet synced (tests/support/
// volatile_fs.py, a FUSE layer kept in memory). Uploads of every kind run
// until the "power" is cut at a random moment; the server is killed, the
// unsynced state thrown away, the server started again, and every upload
// the server had acknowledged must come back byte for byte. Sessions that
// were still open are resumed from what the server then reports, and must
// complete byte for byte too.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <ctime>
#include <random>
#include <set>
#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::HttpRequest;
using test::HttpResponse;

bool mounted(const std::string& dir) {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  }
  return false;
}

// One command to the file system's control socket; true once it answered.
bool control(const std::string& socketPath, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, (command + "\n").data(), command.size() + 1) == static_cast<ssize_t>(command.size() + 1);
  char buf[8] = {};
  ok = ok && ::read(fd, buf, sizeof buf) >= 2 && std::string(buf, 2) == "ok";
  ::close(fd);
  return ok;
}

// The volatile file system, mounted for the test and unmounted after it.
class VolatileMount {
 public:
  explicit VolatileMount(const test::TempDir& dir)
      : point_(dir.file("mnt")), socket_(dir.file("control.sock")) {
    std::filesystem::create_directories(point_);
    fs_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/python3", test::sourceDir() + "/tests/support/volatile_fs.py", point_,
                                 socket_},
        test::Env{});
    for (int i = 0; i < 200 && !(mounted(point_) && std::filesystem::exists(socket_)); i++) usleep(25000);
  }
  ~VolatileMount() {
    // Detached first, so that the file system's end cannot leave a dead
    // mount behind.
    if (::geteuid() == 0) {
      ::umount2(point_.c_str(), MNT_DETACH);
    } else {
      test::runProcess({"/usr/bin/fusermount", "-u", "-z", point_}, {});
    }
    fs_.reset();
  }
  bool ready() { return mounted(point_) && control(socket_, "flush"); }
  std::string log() { return fs_->err(); }
  const std::string& point() const { return point_; }
  bool cut() { return control(socket_, "cut"); }
  bool flush() { return control(socket_, "flush"); }

 private:
  std::string point_, socket_;
  std::unique_ptr<test::Child> fs_;
};

std::string fuseUnavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
  auto probe = test::runProcess({"/usr/bin/python3", "-c", "import fusepy"}, {});
  if (probe.exitCode != 0) return "python3-fusepy is not installed (scripts/install-deps.sh)";
  if (::geteuid() != 0 && ::access("/usr/bin/fusermount", X_OK) != 0) return "fusermount is not installed";
  return "";
}

struct Server {
  std::string base;
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.headers = std::move(headers);
    req.body = body;
    req.sendBody = method != "GET" && method != "HEAD";
    req.timeoutMs = 20000;
    return test::http(req);
  }
  HttpResponse postJSON(const std::string& path, const json::Value& body) const {
    return call("POST", path, json::dump(body), {{"Content-Type", "application/json"}});
  }
};

json::Value parsed(const HttpResponse& r) { return json::Value::parse(r.body, nullptr, false); }

// What the server acknowledged of one upload.
struct Upload {
  std::string kind;  // "single", "multipart", "sequential", "quick"
  std::string id;
  std::string data;
  bool done = false;  // the publishing answer (200) was received
};

// Runs uploads of every kind, one after another, until a request fails
// (the server is gone); every upload's acknowledgements go to `out`.
void workload(const Server& s, unsigned seed, std::mutex& mu, std::vector<Upload>& out) {
  for (int n = 0;; n++) {
    static const char* kinds[] = {"single", "multipart", "sequential", "quick"};
    Upload u{.kind = kinds[n % 4], .data = test::patternBytes(200 * 1024 + 4096 * (n % 7), seed + n)};
    const int64_t size = static_cast<int64_t>(u.data.size());
    if (u.kind == "quick") {
      // One request; acknowledged by its answer, which names the file.
      HttpRequest req = test::quickUploadRequest(s.base, u.data);
      req.timeoutMs = 20000;
      auto q = test::http(req);
      if (q.status != 200) return;
      u.id = parsed(q).value("id", "");
      u.done = true;
      std::lock_guard lock(mu);
      out.push_back(u);
      continue;
    }
    json::Value prep{{"filename", "f" + std::to_string(n) + ".bin"}, {"size", size}};
    if (u.kind != "single") prep["mode"] = u.kind;
    auto p = s.postJSON("/api/upload/prepare", prep);
    if (p.status != 200) return;
    u.id = parsed(p).value("id", "");
    size_t slot;
    {
      std::lock_guard lock(mu);
      out.push_back(u);
      slot = out.size() - 1;
    }
    auto markDone = [&] {
      std::lock_guard lock(mu);
      out[slot].done = true;
    };
    if (u.kind == "single") {
      if (s.call("PUT", "/api/upload/data/" + u.id, u.data).status != 200) return;
      auto c = s.postJSON("/api/upload/complete", {{"id", u.id}});
      if (c.status != 200) return;
      markDone();
    } else if (u.kind == "multipart") {
      if (s.call("PUT", "/api/upload/data/" + u.id + "/parts/1", u.data).status != 200) return;
      auto c = s.postJSON("/api/upload/complete", {{"id", u.id}, {"checksum", test::sha256Text(u.data)}});
      if (c.status != 200) return;
      markDone();
    } else {
      const size_t half = u.data.size() / 2;
      auto first = s.call("PATCH", "/api/upload/session/" + u.id, u.data.substr(0, half),
                          {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", "0"}});
      if (first.status != 204) return;
      auto last = s.call("PATCH", "/api/upload/session/" + u.id, u.data.substr(half),
                         {{"Content-Type", "application/partial-upload"},
                          {"Upload-Offset", std::to_string(half)},
                          {"Upload-Complete", "?1"}});
      if (last.status != 200) return;
      markDone();
    }
  }
}

// Finishes an upload that was still open at the cut from what the server
// reports now; false (with a failure recorded) when it cannot.
void resume(const Server& s, const Upload& u) {
  SCOPED_TRACE(u.kind + " " + u.id);
  auto st = s.call("GET", "/api/upload/status/" + u.id);
  // A session whose prepare did not survive the cut was never acknowledged.
  if (st.status == 404) return;
  ASSERT_EQ(st.status, 200) << st.body;
  json::Value status = parsed(st);
  if (status.value("status", "") == "done") return;
  if (u.kind == "single") {
    ASSERT_EQ(s.call("PUT", "/api/upload/data/" + u.id, u.data).status, 200);
    ASSERT_EQ(s.postJSON("/api/upload/complete", {{"id", u.id}}).status, 200);
  } else if (u.kind == "multipart") {
    for (const auto& missing : status["missingParts"]) {
      ASSERT_EQ(missing.get<int>(), 1);
      ASSERT_EQ(s.call("PUT", "/api/upload/data/" + u.id + "/parts/1", u.data).status, 200);
    }
    auto c = s.postJSON("/api/upload/complete", {{"id", u.id}, {"checksum", test::sha256Text(u.data)}});
    ASSERT_EQ(c.status, 200) << c.body;
  } else {
    auto head = s.call("HEAD", "/api/upload/session/" + u.id);
    ASSERT_EQ(head.status, 204);
    const size_t offset = std::stoul(head.header("Upload-Offset"));
    ASSERT_LE(offset, u.data.size());
    auto last = s.call("PATCH", "/api/upload/session/" + u.id, u.data.substr(offset),
                       {{"Content-Type", "application/partial-upload"},
                        {"Upload-Offset", std::to_string(offset)},
                        {"Upload-Complete", "?1"}});
    ASSERT_EQ(last.status, 200) << last.body;
  }
}

// CI installs the layer (scripts/install-deps.sh): there a missing one is a
// fault of the run, not a reason to pass without the test.
#define REQUIRE_VOLATILE_LAYER()                                                 \
  do {                                                                           \
    if (std::string why = fuseUnavailable(); !why.empty()) {                     \
      if (test::inCI()) FAIL() << "power-cut test cannot run in CI: " << why;    \
      GTEST_SKIP() << "power-cut test skipped: " << why;                         \
    }                                                                            \
  } while (0)

TEST(PowerCut, AcknowledgedUploadsSurviveAndOpenOnesResume) {
  REQUIRE_VOLATILE_LAYER();
  test::TempDir dir;
  VolatileMount mnt(dir);
  ASSERT_TRUE(mnt.ready()) << mnt.log();
  const std::string dataDir = mnt.point() + "/data";
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::vector<Upload> all;
  constexpr int rounds = 6;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint16_t port = test::freePort();
    const test::Env env{{"LUMBRA_DATA_DIR", dataDir},
                        {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)},
                        {"LUMBRA_ADMIN_TOKEN", "test-admin-token-0123456789abcdef"}};
    auto server = std::make_unique<test::Child>(std::vector<std::string>{test::serverBin(), "-no-init"}, env);
    ASSERT_TRUE(server->waitServing(port, 60000)) << server->err();
    const Server s{"http://127.0.0.1:" + std::to_string(port)};

    // What the last round left is checked first: every acknowledged
    // upload byte for byte, every open one finished from the server's
    // own account of it.
    for (const Upload& u : all) {
      if (!u.done) resume(s, u);
      auto got = s.call("GET", "/raw/" + u.id);
      if (!u.done && got.status == 404) continue;
      ASSERT_EQ(got.status, 200) << u.kind << " " << u.id << (u.done ? " (acknowledged)" : " (resumed)");
      ASSERT_TRUE(got.body == u.data) << u.kind << " " << u.id << ": " << got.body.size() << " bytes, want "
                                      << u.data.size();
    }
    all.clear();
    if (round == rounds - 1) break;
    // The first cut comes before anything the start wrote (the data
    // folder, the token, a new database) was written back by the system:
    // what the server acknowledged must not hang on them. Later starts'
    // files are written back, as on a machine that has been running for a
    // while, and the cut hits the uploads alone.
    if (round > 0) {
      ASSERT_TRUE(mnt.flush());
    }

    std::mutex mu;
    std::thread client([&] { workload(s, seed + 1000 * round, mu, all); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 2500)(rng)));
    server->kill();
    ASSERT_TRUE(mnt.cut()) << mnt.log();
    client.join();
    server.reset();
    int done = 0;
    for (const Upload& u : all) done += u.done;
    std::cerr << "round " << round << ": " << all.size() << " uploads begun, " << done << " acknowledged\n";
  }
}


// The names in a folder of the data directory (none when it is missing).
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// A file as an earlier process left it three hours ago. Both times are
// set: the layer takes a modification time only together with the access
// time.
void plantFile(const std::string& path, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  const timespec back{.tv_sec = ::time(nullptr) - 3 * 3600, .tv_nsec = 0};
  const timespec times[2] = {back, back};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A cancel's removals are on disk before its 204: a cut right after it
// brings back none of the session's parts or staging bytes, while the
// sessions left open keep theirs and complete byte for byte. What a cut
// undid of an earlier build's cancels (part folders and staging files that
// no open session owns) goes at the next start, and what appears later at
// the next cleanup pass.
TEST(PowerCut, ACancelledSessionLeavesNothingOnDiskAfterACutAStartOrACleanup) {
  REQUIRE_VOLATILE_LAYER();
  test::TempDir dir;
  VolatileMount mnt(dir);
  ASSERT_TRUE(mnt.ready()) << mnt.log();
  const std::string dataDir = mnt.point() + "/data";
  const std::string partsDir = dataDir + "/tmp/multipart";
  const std::string stagingDir = dataDir + "/tmp/resumable";
  const std::string token = "test-admin-token-0123456789abcdef";
  auto start = [&](uint16_t port) {
    const test::Env env{{"LUMBRA_DATA_DIR", dataDir},
                        {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)},
                        {"LUMBRA_ADMIN_TOKEN", token}};
    return std::make_unique<test::Child>(std::vector<std::string>{test::serverBin(), "-no-init"}, env);
  };

  struct Session {
    std::string mode;
    bool cancel = false;
    std::string id, token, data;
    std::string held;  // the part folder or the staging file
  };
  std::vector<Session> sessions;
  for (const char* mode : {"multipart", "sequential"}) {
    for (bool cancel : {true, false}) {
      sessions.push_back({.mode = mode, .cancel = cancel,
                          .data = test::patternBytes(300 * 1024, static_cast<unsigned>(sessions.size() + 7))});
    }
  }
  {
    const uint16_t port = test::freePort();
    auto server = start(port);
    ASSERT_TRUE(server->waitServing(port, 60000)) << server->err();
    const Server s{"http://127.0.0.1:" + std::to_string(port)};
    for (Session& u : sessions) {
      SCOPED_TRACE(u.mode);
      const std::set<std::string> before = namesIn(partsDir);
      auto p = s.postJSON("/api/upload/prepare",
                          {{"filename", u.mode + ".bin"}, {"size", u.data.size()}, {"mode", u.mode}});
      ASSERT_EQ(p.status, 200) << p.body;
      u.id = parsed(p).value("id", "");
      u.token = parsed(p).value("uploadToken", "");
      if (u.mode == "multipart") {
        ASSERT_EQ(s.call("PUT", "/api/upload/data/" + u.id + "/parts/1", u.data).status, 200);
        std::set<std::string> made;
        for (const std::string& n : namesIn(partsDir)) {
          if (!before.contains(n)) made.insert(n);
        }
        ASSERT_EQ(made.size(), 1u);
        u.held = partsDir + "/" + *made.begin();
      } else {
        auto first = s.call("PATCH", "/api/upload/session/" + u.id, u.data.substr(0, u.data.size() / 2),
                            {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", "0"}});
        ASSERT_EQ(first.status, 204) << first.body;
        u.held = stagingDir + "/" + crypto::sha256Hex(u.id) + ".part";
      }
      ASSERT_TRUE(std::filesystem::exists(u.held)) << u.held;
    }
    // Written back, as on a machine that has run a while: the cut below
    // takes only what the cancels did not make durable.
    ASSERT_TRUE(mnt.flush());
    for (const Session& u : sessions) {
      if (u.cancel) {
        auto c = s.call("DELETE", "/api/upload/session/" + u.id, "", {{"Upload-Token", u.token}});
        ASSERT_EQ(c.status, 204) << u.mode << " " << c.body;
      }
    }
    for (const Session& u : sessions) {
      EXPECT_EQ(std::filesystem::exists(u.held), !u.cancel) << u.mode << (u.cancel ? " cancelled" : " open");
    }
    server->kill();
    ASSERT_TRUE(mnt.cut()) << mnt.log();
  }
  for (const Session& u : sessions) {
    EXPECT_EQ(std::filesystem::exists(u.held), !u.cancel)
        << u.mode << (u.cancel ? " cancelled, back after the cut" : " open, lost in the cut");
  }

  // What a cancel that a cut undid used to leave: a part folder and a
  // staging file of sessions that are no longer open.
  const Session& cancelledSequential = sessions[2];
  ASSERT_TRUE(cancelledSequential.cancel && cancelledSequential.mode == "sequential");
  const std::string strayFolder = partsDir + "/strayuploadid000000000000";
  plantFile(strayFolder + "/part-00001", 4096);
  plantFile(cancelledSequential.held, 2048);
  ASSERT_TRUE(mnt.flush());

  const uint16_t port = test::freePort();
  auto server = start(port);
  ASSERT_TRUE(server->waitServing(port, 60000)) << server->err();
  const Server s{"http://127.0.0.1:" + std::to_string(port)};
  EXPECT_FALSE(std::filesystem::exists(strayFolder)) << "the start left a part folder no session owns";
  EXPECT_FALSE(std::filesystem::exists(cancelledSequential.held)) << "the start left a cancelled staging file";
  for (const Session& u : sessions) {
    SCOPED_TRACE(u.mode + (u.cancel ? " cancelled" : " open"));
    auto st = s.call("GET", "/api/upload/status/" + u.id);
    EXPECT_EQ(st.status, u.cancel ? 410 : 200) << st.body;
    if (u.cancel) {
      EXPECT_EQ(parsed(st).value("status", ""), "cancelled");
    }
    EXPECT_EQ(std::filesystem::exists(u.held), !u.cancel);
  }

  // The same leftovers appearing while the server runs, three hours old,
  // go with a cleanup pass; the open sessions' bytes stay.
  plantFile(strayFolder + "/part-00001", 4096);
  plantFile(cancelledSequential.held, 2048);
  auto pass = s.call("POST", "/api/admin/cleanup-expired", "", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(pass.status, 200) << pass.body;
  EXPECT_FALSE(std::filesystem::exists(strayFolder)) << "the cleanup left a part folder no session owns";
  EXPECT_FALSE(std::filesystem::exists(cancelledSequential.held)) << "the cleanup left a cancelled staging file";
  EXPECT_GE(parsed(pass).value("leftoverFilesDeleted", int64_t{0}), 2);
  for (const Session& u : sessions) {
    if (!u.cancel) resume(s, Upload{.kind = u.mode, .id = u.id, .data = u.data});
  }
  for (const Session& u : sessions) {
    if (u.cancel) continue;
    auto got = s.call("GET", "/raw/" + u.id);
    ASSERT_EQ(got.status, 200) << u.mode;
    EXPECT_TRUE(got.body == u.data) << u.mode;
  }
  EXPECT_EQ(namesIn(partsDir), std::set<std::string>{}) << "completed sessions keep no part folder";
  EXPECT_EQ(namesIn(stagingDir), std::set<std::string>{}) << "completed sessions keep no staging file";
}

}  // namespace
}  // namespace lumbra
