// Runs the real lumbra-server binary: flags, exit statuses, start-up log
// lines and the data directory it prepares.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using test::Env;
using test::runProcess;
using test::TempDir;

const std::string kBin = test::serverBin();

Env baseEnv(const TempDir& dir, uint16_t port) {
  return {{"LUMBRA_DATA_DIR", dir.file("data")},
          {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"LUMBRA_ADMIN_TOKEN", "test-admin-token-0123456789abcdef"}};
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(ServerFlags, ExitStatusesAndOutput) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;       // exact stdout
    std::string errHas;    // substring of stderr
  } cases[] = {
      {{"-version"}, 0, "lumbra-server 2026.10.23.1\n", ""},
      {{"--version"}, 0, "lumbra-server 2026.10.23.1\n", ""},
      {{"-version", "-init", "-no-init"}, 0, "lumbra-server 2026.10.23.1\n", ""},
      {{"-version=true"}, 0, "lumbra-server 2026.10.23.1\n", ""},
      {{"-h"}, 0, "", "Usage of lumbra-server:"},
      {{"--help"}, 0, "", "-no-init"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, "", "invalid boolean value"},
      {{"--init", "--no-init"}, 1, "", "ERROR --init and --no-init cannot be used together"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv, baseEnv(dir, 1));
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(contains(r.err, c.errHas)) << r.err;
  }
}

TEST(ServerFlags, UsageListsFlagsAlphabetically) {
  TempDir dir;
  auto r = runProcess({kBin, "-nope"}, baseEnv(dir, 1));
  EXPECT_EQ(r.exitCode, 2);
  size_t a = r.err.find("-init\n"), b = r.err.find("-no-init\n"), c = r.err.find("-version\n");
  ASSERT_NE(a, std::string::npos) << r.err;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(contains(r.err, "Register this instance using a central email verification code"));
  EXPECT_TRUE(contains(r.err, "Start without interactive mail initialization"));
  EXPECT_TRUE(contains(r.err, "Show the server program version and exit"));
}

TEST(ServerFlags, PositionalArgumentStopsFlagParsing) {
  TempDir dir;
  // "-version" after a positional argument is ignored, so the server starts.
  uint16_t port = test::freePort();
  test::Child child({kBin, "serve", "-version"}, baseEnv(dir, port));
  EXPECT_TRUE(child.waitForErr("Lumbra Core listening")) << child.err();
}

// A keep-alive client of loopback that asks for /healthz from the address
// it was given, and keeps its connection open afterwards.
class KeptClient {
 public:
  KeptClient(uint16_t port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << from;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect from " << from;
  }
  ~KeptClient() { ::close(fd_); }
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;
  // Whether /healthz is answered 200 on this connection (within 30 s).
  bool healthy() {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    for (;;) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        if (at != std::string::npos && at < end &&
            got.size() >= end + 4 + std::stoul(got.substr(at + 16))) {
          return got.starts_with("HTTP/1.1 200");
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server has closed the connection (looks without waiting).
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  int fd_ = -1;
};

// A server started from a shell with a soft descriptor limit of 256 takes
// the hard one (640); idle keep-alive connections from five addresses,
// more than it has descriptors for, cannot keep a new client out: near
// the limit the idle ones of the addresses that hold the most close,
// while below it every one of them stays.
TEST(ServerStartup, IdleConnectionsNearTheDescriptorLimitLeaveRoomForANewClient) {
  TempDir dir;
  const uint16_t port = test::freePort();
  test::Child server({"/usr/bin/prlimit", "--nofile=256:640", "--", kBin, "-no-init"}, baseEnv(dir, port));
  ASSERT_TRUE(server.waitServing(port)) << server.err();
  EXPECT_TRUE(contains(server.err(), "INFO descriptor limit raised from=256 to=640")) << server.err();

  const std::vector<std::string> from = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<std::unique_ptr<KeptClient>> idle;
  auto hold = [&](int n) {
    for (int i = 0; i < n; i++) {
      idle.push_back(std::make_unique<KeptClient>(port, from[idle.size() % from.size()]));
      if (!idle.back()->healthy()) return false;
    }
    return true;
  };
  // Well below the limit: every connection stays open and is served again.
  ASSERT_TRUE(hold(300));
  for (size_t i = 0; i < idle.size(); i++) {
    EXPECT_FALSE(idle[i]->closed()) << i;
    ASSERT_TRUE(idle[i]->healthy()) << i;
  }
  // Past the descriptors the server has: each new one is still served.
  ASSERT_TRUE(hold(500)) << "connection " << idle.size() << " was not served\n" << server.err();
  KeptClient honest(port, "127.0.0.1");
  EXPECT_TRUE(honest.healthy());
  size_t open = 0;
  for (auto& c : idle) open += c->closed() ? 0 : 1;
  EXPECT_GT(open, 0u);
  EXPECT_LT(open, idle.size());
  EXPECT_TRUE(server.waitForErr("WARN http: waiting connections closed")) << server.err();
  EXPECT_FALSE(contains(server.err(), "too many open files")) << server.err();
}

TEST(ServerStartup, NoInitWithoutMailWarnsAndServes) {
  TempDir dir;
  uint16_t port = test::freePort();
  test::Child child({kBin, "-no-init"}, baseEnv(dir, port));
  ASSERT_TRUE(child.waitForErr("Lumbra Core listening")) << child.err();
  std::string err = child.err();
  EXPECT_TRUE(contains(err, "WARN Email is not configured; run lumbra-server --init in a console, or configure your "
                            "own SMTP server"))
      << err;
  EXPECT_TRUE(contains(err, "addr=127.0.0.1:" + std::to_string(port) + " base_url=http://localhost data_dir=" +
                                dir.file("data")))
      << err;
  test::HttpResponse h;
  for (int i = 0; i < 100; i++) {
    h = test::httpGet("http://127.0.0.1:" + std::to_string(port) + "/healthz");
    if (h.status == 200) break;
    usleep(50000);
  }
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"ok\":true,\"version\":\"2026.10.23.1\"}\n");
  for (const char* sub : {"", "/files", "/tmp"}) {
    struct stat st{};
    ASSERT_EQ(stat((dir.file("data") + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("data/lumbra.db")));
}

TEST(ServerStartup, MailConfiguredLogsNothingAboutMail) {
  TempDir dir;
  uint16_t port = test::freePort();
  Env env = baseEnv(dir, port);
  env["LUMBRA_SMTP_HOST"] = "127.0.0.1";
  env["MAIL_FROM"] = "sender@example.test";
  test::Child child({kBin}, env);
  ASSERT_TRUE(child.waitForErr("Lumbra Core listening")) << child.err();
  EXPECT_FALSE(contains(child.err(), "Email is not configured")) << child.err();
}

TEST(ServerStartup, PipedStdinWithoutMailSkipsInitialisation) {
  TempDir dir;
  uint16_t port = test::freePort();
  // runProcess gives the child a pipe as stdin: not a terminal.
  auto r = runProcess({kBin}, baseEnv(dir, port), "", 5000);
  EXPECT_TRUE(r.timedOut);  // it was serving
  EXPECT_TRUE(contains(r.err, "WARN Email is not configured")) << r.err;
  EXPECT_TRUE(contains(r.err, "INFO Lumbra Core listening")) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(ServerStartup, InitRunsEvenWithMailConfiguredAndSkipSucceeds) {
  TempDir dir;
  uint16_t port = test::freePort();
  Env env = baseEnv(dir, port);
  env["LUMBRA_SMTP_HOST"] = "127.0.0.1";
  env["MAIL_FROM"] = "sender@example.test";
  env["LUMBRA_REGISTRATION_CENTER"] = "http://127.0.0.1:9/";
  auto r = runProcess({kBin, "--init"}, env, "SKIP\n", 5000);
  EXPECT_TRUE(contains(r.out, "已跳过邮件初始化")) << r.out;
  EXPECT_TRUE(contains(r.out, "中心：http://127.0.0.1:9；实例：http://localhost")) << r.out;
  EXPECT_TRUE(contains(r.err, "Lumbra Core listening")) << r.err;
  // The instance identifier chosen before the first question is saved.
  std::string saved = test::readFile(dir.file("data/mail-settings.json"));
  EXPECT_TRUE(contains(saved, "\"instanceId\": \"inst_")) << saved;
}

TEST(ServerStartup, InitFailuresEndWithStatusOne) {
  struct Case {
    std::string center, input, errHas;
  } cases[] = {
      {"http://center.example.test", "skip\n", "registration center requires HTTPS"},
      {"https://center.example.test/path", "skip\n", "invalid registration center origin"},
      {"http://127.0.0.1:9", "", "初始化输入已结束"},
      {"http://127.0.0.1:9", "not an address\n", "请输入有效的邮箱地址"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Env env = baseEnv(dir, test::freePort());
    env["LUMBRA_REGISTRATION_CENTER"] = c.center;
    auto r = runProcess({kBin, "-init"}, env, c.input);
    SCOPED_TRACE(c.center + " / " + c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "ERROR instance initialization failed; run --init to retry error=")) << r.err;
    EXPECT_TRUE(contains(r.err, c.errHas)) << r.err;
    EXPECT_FALSE(contains(r.err, "Lumbra Core listening"));
  }
}

TEST(ServerStartup, AddressInUseLogsListeningThenServerStopped) {
  TempDir dir;
  uint16_t port = test::freePort();
  test::Child first({kBin, "-no-init"}, baseEnv(dir, port));
  ASSERT_TRUE(first.waitForErr("Lumbra Core listening"));
  usleep(200000);
  TempDir dir2;
  auto r = runProcess({kBin, "-no-init"}, baseEnv(dir2, port));
  EXPECT_EQ(r.exitCode, 1);
  size_t listening = r.err.find("INFO Lumbra Core listening");
  size_t stopped = r.err.find("ERROR server stopped error=");
  ASSERT_NE(listening, std::string::npos) << r.err;
  ASSERT_NE(stopped, std::string::npos) << r.err;
  EXPECT_LT(listening, stopped);
}

TEST(ServerStartup, ConfigurationErrorEndsWithStatusOne) {
  TempDir dir;
  Env env = baseEnv(dir, 1);
  env["LUMBRA_BASE_URL"] = "/";
  auto r = runProcess({kBin, "-no-init"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "ERROR configuration error error=\"invalid LUMBRA_BASE_URL: ")) << r.err;
}

TEST(ServerStartup, ExistingDataDirectoryIsReusedAndFirstStartCreatesToken) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("data"));
  uint16_t port = test::freePort();
  Env env = baseEnv(dir, port);
  env.erase("LUMBRA_ADMIN_TOKEN");
  {
    test::Child child({kBin, "-no-init"}, env);
    ASSERT_TRUE(child.waitForErr("Lumbra Core listening")) << child.err();
  }
  struct stat st{};
  ASSERT_EQ(stat(dir.file("data/server-token.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = test::readFile(dir.file("data/server-token.txt"));
  EXPECT_EQ(token.size(), 65u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("data/files")));
  {
    test::Child child({kBin, "-no-init"}, env);
    ASSERT_TRUE(child.waitForErr("Lumbra Core listening")) << child.err();
  }
  EXPECT_EQ(test::readFile(dir.file("data/server-token.txt")), token);
}

// A database damaged in its middle, or emptied while the stored objects
// beside it stayed, stops the start with status 1 and one line that names
// the file and asks for it to be restored. A database emptied where
// nothing was stored yet, like a fresh data directory, starts.
TEST(ServerStartup, ADamagedOrEmptiedDatabaseStopsTheStart) {
  struct Case {
    const char* name;
    bool garble;                      // else emptied
    std::vector<std::string> stored;  // files written under data/
    const char* says;                 // empty: the server starts
  } cases[] = {
      {"4 KiB of garbage in the middle", true, {}, " is damaged ("},
      {"emptied beside a stored file", false, {"objects/f1"},
       " is empty but DATA/objects holds stored files; the server did not start: restore the database file from a "
       "backup\""},
      {"emptied beside an empty objects folder and a thumbnail", false, {"thumbnails/t1.jpg"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.file("data"), db = dir.file("data/lumbra.db");
    uint16_t port = test::freePort();
    {
      test::Child first({kBin, "-no-init"}, baseEnv(dir, port));
      ASSERT_TRUE(first.waitForErr("Lumbra Core listening")) << first.err();
    }
    // What the killed server left in its log goes into the file.
    auto checkpoint = runProcess({"/usr/bin/sqlite3", db, "PRAGMA wal_checkpoint(TRUNCATE);"}, {});
    ASSERT_EQ(checkpoint.exitCode, 0) << checkpoint.err;
    ASSERT_TRUE(std::filesystem::is_directory(data + "/objects"));
    if (c.garble) {
      test::garbleMiddle(db);
    } else {
      std::filesystem::resize_file(db, 0);
    }
    for (const std::string& f : c.stored) {
      std::filesystem::create_directories(std::filesystem::path(data + "/" + f).parent_path());
      test::writeFile(data + "/" + f, "stored bytes");
    }
    const std::string before = test::readFile(db);
    if (std::string(c.says).empty()) {
      test::Child again({kBin, "-no-init"}, baseEnv(dir, port));
      EXPECT_TRUE(again.waitForErr("Lumbra Core listening")) << again.err();
      continue;
    }
    auto r = runProcess({kBin, "-no-init"}, baseEnv(dir, port));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::string says = c.says;
    if (size_t at = says.find("DATA"); at != std::string::npos) says.replace(at, 4, data);
    EXPECT_TRUE(contains(r.err, "ERROR open database error=\"database " + db + says)) << r.err;
    EXPECT_TRUE(contains(r.err, "restore")) << r.err;
    size_t errorLines = 0;
    for (size_t at = r.err.find(" ERROR "); at != std::string::npos; at = r.err.find(" ERROR ", at + 1)) errorLines++;
    EXPECT_EQ(errorLines, 1u) << r.err;
    EXPECT_FALSE(contains(r.err, "Lumbra Core listening")) << r.err;
    EXPECT_EQ(test::readFile(db), before) << "nothing was written";
  }
}

// The README's backup of a running server, run as written: the first
// block under "### Backing up", by /bin/sh -e in the folder that holds
// data/, while uploads go on completing (so that objects/ grows while it is
// read). The server is then killed (it has no orderly stop), the data
// directory taken away and the second block, the restore, run as written;
// a server started over the restored copy has every file uploaded before
// the backup, byte for byte, although most of them were still only in the
// database's log. The backup and the restored secrets are as private as
// the data directory keeps them, under a usual login's umask.
std::string readmeBackupBlock(int which) {
  const std::string readme = test::readFile(test::sourceDir() + "/README.md");
  size_t at = readme.find("### Backing up");
  const size_t sectionEnd = readme.find("\n## ", at);
  for (int i = 0; at != std::string::npos && i <= which; i++) {
    at = readme.find("```sh\n", at);
    if (at == std::string::npos || at > sectionEnd) return "";
    at += 6;
    if (i < which) at = readme.find("```", at) + 3;
  }
  if (at == std::string::npos) return "";
  return readme.substr(at, readme.find("```", at) - at);
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Everything under root (root too) that allows what `allowed` gives back
// for its path (relative to root) does not.
std::vector<std::string> moreOpenThan(const std::string& root,
                                      const std::function<mode_t(const std::string&)>& allowed) {
  std::vector<std::string> out;
  auto check = [&](const std::filesystem::path& p) {
    const std::string rel = std::filesystem::relative(p, root).string();
    if ((modeOf(p.string()) & ~allowed(rel)) != 0) out.push_back(rel);
  };
  check(root);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) check(e.path());
  return out;
}

TEST(ServerBackup, TheReadmeBackupOfARunningServerUnderUploadsKeepsEveryFileAndItsSecrets) {
  const std::string backupBlock = readmeBackupBlock(0), restoreBlock = readmeBackupBlock(1);
  ASSERT_NE(backupBlock.find("sqlite3 data/lumbra.db"), std::string::npos) << backupBlock;
  ASSERT_NE(restoreBlock.find("backup/files.tar"), std::string::npos) << restoreBlock;
  struct Umask {
    mode_t before;
    ~Umask() { ::umask(before); }
  } restoreUmask{::umask(022)};
  TempDir dir;
  uint16_t port = test::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The server makes its own token (server-token.txt) when it is given none.
  const Env env{{"LUMBRA_DATA_DIR", dir.file("data")}, {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)}};
  test::Child server({kBin, "-no-init"}, env);
  ASSERT_TRUE(server.waitServing(port)) << server.err();
  ASSERT_EQ(modeOf(dir.file("data/server-token.txt")), 0600u);
  // The model settings as the console saves them: the key is the secret.
  test::writeFile(dir.file("data/chat-model.json"), R"({"apiKey":"sk-secret"})");
  ASSERT_EQ(::chmod(dir.file("data/chat-model.json").c_str(), 0600), 0);

  auto uploadOne = [&](const std::string& name, const std::string& bytes) -> std::string {
    auto prep = test::http({.method = "POST",
                            .url = base + "/api/upload/prepare",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = json::dump(
                                json::Value{{"filename", name}, {"size", bytes.size()}, {"mode", "single"}})});
    if (prep.status != 200) return "";
    const std::string id = json::Value::parse(prep.body)["id"].get<std::string>();
    if (test::http({.method = "PUT", .url = base + "/api/upload/data/" + id, .body = bytes}).status != 200) return "";
    auto done = test::http({.method = "POST",
                            .url = base + "/api/upload/complete",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = json::dump(json::Value{{"id", id}})});
    return done.status == 200 ? id : "";
  };
  std::vector<std::pair<std::string, std::string>> files;  // id, bytes
  for (int i = 0; i < 40; i++) {
    // Large enough that tar takes a while over objects/.
    const std::string bytes =
        test::patternBytes((512 << 10) + static_cast<size_t>(i) * 37, static_cast<unsigned>(i + 1));
    const std::string id = uploadOne("f" + std::to_string(i) + ".bin", bytes);
    ASSERT_FALSE(id.empty());
    files.emplace_back(id, bytes);
  }
  // Uploads that complete while the backup reads objects/.
  std::atomic<bool> stop{false};
  std::atomic<int> completed{0};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < 4; t++) {
    uploaders.emplace_back([&, t] {
      for (int n = 0; !stop; n++) {
        const std::string bytes = test::patternBytes(4096, static_cast<unsigned>(1000 * t + n));
        if (!uploadOne("during.bin", bytes).empty()) completed++;
      }
    });
  }
  while (completed < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  test::ProcessResult backup;
  // A few rounds: each one's tar must see the folder grow for the test to
  // count (the uploads go on all the while).
  for (int round = 0; round < 10; round++) {
    std::filesystem::remove_all(dir.file("backup"));
    backup = runProcess({"/bin/sh", "-e", "-c", backupBlock}, {}, "", 60000, dir.path());
    if (backup.exitCode != 0) break;
  }
  stop = true;
  for (auto& u : uploaders) u.join();
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  EXPECT_EQ(moreOpenThan(dir.file("backup"), [](const std::string&) { return mode_t{0700}; }),
            std::vector<std::string>{})
      << "the backup is open to others";
  server.kill();
  ASSERT_GT(std::filesystem::file_size(dir.file("data/lumbra.db-wal")), 0u)
      << "the rows were all in the database file already: the backup was not put to the test";

  std::filesystem::rename(dir.file("data"), dir.file("data.before"));
  auto restore = runProcess({"/bin/sh", "-e", "-c", restoreBlock}, {}, "", 60000, dir.path());
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(modeOf(dir.file("data/server-token.txt")), 0600u);
  EXPECT_EQ(modeOf(dir.file("data/chat-model.json")), 0600u);
  EXPECT_EQ(test::readFile(dir.file("data/chat-model.json")), R"({"apiKey":"sk-secret"})");
  // No file or folder is more open than the data directory kept it.
  const std::string before = dir.file("data.before");
  EXPECT_EQ(moreOpenThan(dir.file("data"),
                         [&](const std::string& rel) {
                           return rel == "lumbra.db" ? mode_t{0600} : modeOf(before + "/" + rel);
                         }),
            std::vector<std::string>{});
  uint16_t again = test::freePort();
  test::Child second({kBin, "-no-init"}, baseEnv(dir, again));
  ASSERT_TRUE(second.waitServing(again)) << second.err();
  for (const auto& [id, bytes] : files) {
    auto got = test::httpGet("http://127.0.0.1:" + std::to_string(again) + "/raw/" + id);
    EXPECT_EQ(got.status, 200) << id;
    EXPECT_TRUE(got.body == bytes) << id;
  }
}

// The database, its log and its index are private to the running user
// from the first start, and become so on an install whose files were
// readable by the group and others. The umask of a usual login keeps
// nothing private by itself.
TEST(ServerStartup, DatabaseFilesArePrivateFromTheFirstStartAndAfterARestart) {
  struct Umask {
    mode_t before;
    ~Umask() { ::umask(before); }
  } restore{::umask(022)};
  TempDir dir;
  uint16_t port = test::freePort();
  const Env env = baseEnv(dir, port);
  const std::vector<std::string> files = {"data/lumbra.db", "data/lumbra.db-wal", "data/lumbra.db-shm"};
  auto expectPrivate = [&](const std::string& when) {
    for (const std::string& f : files) {
      struct stat st{};
      ASSERT_EQ(stat(dir.file(f).c_str(), &st), 0) << when << ": " << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << when << ": " << f;
    }
  };
  {
    test::Child child({kBin, "-no-init"}, env);
    ASSERT_TRUE(child.waitForErr("Lumbra Core listening")) << child.err();
    expectPrivate("first start");
  }  // killed: the log and the index stay, as after a crash
  for (const std::string& f : files) ASSERT_EQ(chmod(dir.file(f).c_str(), 0644), 0) << f;
  {
    test::Child child({kBin, "-no-init"}, env);
    ASSERT_TRUE(child.waitForErr("Lumbra Core listening")) << child.err();
    expectPrivate("restart of an install whose files were 0644");
  }
}

}  // namespace
}  // namespace lumbra
