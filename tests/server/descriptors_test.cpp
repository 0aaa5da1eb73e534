// The real lumbra-server binary under a low descriptor limit: slow readers
// of a stored file and slow request bodies from many loopback addresses
// cannot take every descriptor from an honest client, and a server whose
// descriptors ran out writes a bounded log about it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = test::serverBin();

test::Env serverEnv(const test::TempDir& dir, uint16_t port) {
  return {{"LUMBRA_DATA_DIR", dir.file("data")},
          {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"LUMBRA_ADMIN_TOKEN", "test-admin-token-0123456789abcdef"},
          {"LUMBRA_ANONYMOUS_MAX_DOWNLOADS", "1000000"},
          {"LUMBRA_QUICK_UPLOAD_MAX_SIZE", std::to_string(32 << 20)}};
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) n++;
  return n;
}

// A quick anonymous upload from `from`; the stored file's id, or "".
std::string quickUpload(uint16_t port, const std::string& content, const std::string& from = "127.0.0.1",
                        long timeoutMs = 30000) {
  const std::string boundary = "----descriptorsBoundary";
  test::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/upload/quick";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
             content + "\r\n--" + boundary + "--\r\n";
  req.sendBody = true;
  req.fromAddress = from;
  req.timeoutMs = timeoutMs;
  auto resp = test::http(req);
  if (resp.status != 200) return "";
  auto body = json::Value::parse(resp.body, nullptr, false);
  return body.is_object() && body.contains("id") ? body["id"].get<std::string>() : "";
}

// A connection from a loopback address with a small receive buffer, so
// that a slow reader holds little of the answer in its kernel; -1 when it
// could not be made.
int connectFrom(uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Many slow clients on one thread: readers that take a download at about
// 1 KiB/s and bodies that send a prepare's JSON at about 320 bytes/s, both
// above the server's minimum rates. One that the server ends connects
// again at once, as an attacker keeps up the pressure.
class SlowCrowd {
 public:
  enum class Kind { Reader, Body };
  SlowCrowd(uint16_t port, std::string downloadPath) : port_(port), path_(std::move(downloadPath)) {}
  ~SlowCrowd() { stop(); }
  void add(Kind k, const std::string& from, int n) {
    for (int i = 0; i < n; i++) slots_.push_back({k, from, -1});
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
  }
  // Connections the server ended (or that could not be made).
  size_t ended() const { return ended_.load(); }
  // Slow clients connected and sending or reading now.
  size_t open() const { return open_.load(); }

 private:
  struct Slot {
    Kind kind;
    std::string from;
    int fd;
  };
  void begin(Slot& s) {
    s.fd = connectFrom(port_, s.from);
    if (s.fd < 0) return;
    std::string req;
    if (s.kind == Kind::Reader) {
      req = "GET " + path_ + " HTTP/1.1\r\nHost: t\r\n\r\n";
    } else {
      req = "POST /api/upload/prepare HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            "Content-Length: 1000000\r\n\r\n{\"filename\": \"slow.bin\", \"size\": 1,";
    }
    if (::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) end(s);
  }
  void end(Slot& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    ++ended_;
  }
  void run() {
    const std::string spaces(80, ' ');
    char buf[256];
    while (!stopping_) {
      const auto tick = Clock::now();
      size_t open = 0;
      for (auto& s : slots_) {
        if (stopping_) break;
        if (s.fd < 0) begin(s);
        if (s.fd < 0) {
          ++ended_;
          continue;
        }
        if (s.kind == Kind::Reader) {
          const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            end(s);
            continue;
          }
        } else {
          // An answer before the body's end is the server's refusal.
          const ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
              ::send(s.fd, spaces.data(), spaces.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            end(s);
            continue;
          }
        }
        ++open;
      }
      open_ = open;
      std::this_thread::sleep_until(tick + 250ms);
    }
  }
  uint16_t port_;
  std::string path_;
  std::vector<Slot> slots_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> ended_{0}, open_{0};
};

// A server whose hard limit is 384 descriptors, from 60 addresses read
// slowly by connections of one stored file (each holds its socket and
// the file) and sent slow request bodies (300 in all): near the limit the
// busiest addresses' transfers make room as idle connections do, so an
// honest client of another address gets /healthz, a whole download and
// an upload, and no file open or accept of the server's runs out of
// descriptors.
TEST(ServerDescriptors, SlowReadersAndSlowBodiesNearTheLimitLeaveRoomForAnHonestClient) {
  struct Case {
    const char* name;
    int readers, bodies;  // of each address
  } cases[] = {{"readers and bodies", 3, 2}, {"bodies", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const uint16_t port = test::freePort();
    test::Child server({"/usr/bin/prlimit", "--nofile=192:384", "--", kBin, "-no-init"}, serverEnv(dir, port));
    ASSERT_TRUE(server.waitServing(port)) << server.err();
    const std::string content = test::patternBytes(16 << 20, 7);
    const std::string id = quickUpload(port, content);
    ASSERT_FALSE(id.empty()) << server.err();

    SlowCrowd crowd(port, "/d/" + id);
    for (int a = 0; a < 60; a++) {
      const std::string from = "127.0.0." + std::to_string(10 + a);
      crowd.add(SlowCrowd::Kind::Reader, from, c.readers);
      crowd.add(SlowCrowd::Kind::Body, from, c.bodies);
    }
    crowd.start();
    // The crowd takes what the server gives it: its connections are cut
    // and made again, so the limit is reached and held, past the grace of
    // the minimum rates.
    const auto began = Clock::now();
    while ((crowd.ended() < 50 || Clock::now() < began + 6s) && Clock::now() < began + 30s) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(crowd.ended(), 50u) << "open " << crowd.open() << "\n" << server.err();
    EXPECT_GE(crowd.open(), 100u) << server.err();

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    int healthy = 0;
    for (int i = 0; i < 10; i++) {
      test::HttpRequest req;
      req.url = base + "/healthz";
      req.fromAddress = "127.0.0.2";
      req.timeoutMs = 20000;
      healthy += test::http(req).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(healthy, 10) << server.err();
    int whole = 0;
    for (int i = 0; i < 2; i++) {
      test::HttpRequest req;
      req.url = base + "/d/" + id;
      req.fromAddress = "127.0.0.2";
      req.timeoutMs = 30000;
      auto got = test::http(req);
      whole += got.status == 200 && got.body == content ? 1 : 0;
    }
    EXPECT_EQ(whole, 2) << server.err();
    EXPECT_FALSE(quickUpload(port, test::patternBytes(64 << 10, 3), "127.0.0.2").empty()) << server.err();
    crowd.stop();

    const std::string log = server.err();
    EXPECT_EQ(countOf(log, "too many open files"), 0u) << log;
    EXPECT_EQ(countOf(log, "descriptors ran out"), 0u) << log;
    if (c.readers > 0) {
      EXPECT_GE(countOf(log, "WARN http: answers cut: the server is near its descriptor limit"), 1u) << log;
    }
    EXPECT_GE(countOf(log, "WARN http: request bodies ended: the server is near its descriptor limit"), 1u) << log;
    EXPECT_EQ(countOf(log, "127.0.0.2="), 0u) << "the honest address lost a transfer\n" << log;
  }
}

// The descriptors open in a process.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
  ::closedir(d);
  return n;
}

// Sets the soft descriptor limit of a running process.
bool setSoftLimit(pid_t pid, size_t soft) {
  return test::runProcess({"/usr/bin/prlimit", "--pid", std::to_string(pid), "--nofile=" + std::to_string(soft) + ":"},
                          {})
             .exitCode == 0;
}

// A server whose descriptors run out (its soft limit is brought down to
// what it holds, and one more) while clients ask for a download again and
// again on new connections: the accepts that find no descriptor and the
// downloads whose file cannot be opened are written as a few lines with
// their counts, and the operator is told once that descriptors ran out.
// Once the limit is back, the server serves again.
TEST(ServerDescriptors, TheLogOfRunOutDescriptorsIsThrottledAndSaysSoOnce) {
  test::TempDir dir;
  const uint16_t port = test::freePort();
  test::Child server({"/usr/bin/prlimit", "--nofile=256:512", "--", kBin, "-no-init"}, serverEnv(dir, port));
  ASSERT_TRUE(server.waitServing(port)) << server.err();
  const std::string content = test::patternBytes(1 << 10, 5);
  const std::string id = quickUpload(port, content);
  ASSERT_FALSE(id.empty()) << server.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/d/" + id;
  ASSERT_EQ(test::httpGet(url).status, 200);

  // What the server holds when quiet: its connections gone, nothing opened.
  size_t held = 0;
  for (int i = 0, same = 0; i < 100 && same < 3; i++) {
    std::this_thread::sleep_for(100ms);
    const size_t now = openDescriptors(server.pid());
    same = now == held ? same + 1 : 0;
    held = now;
  }
  ASSERT_GT(held, 0u);
  ASSERT_TRUE(setSoftLimit(server.pid(), held + 1));

  std::atomic<int> failed{0}, tried{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&, t] {
      const auto until = Clock::now() + 6s;
      while (Clock::now() < until) {
        test::HttpRequest req;
        req.url = url;
        req.fromAddress = "127.0.0." + std::to_string(2 + t);
        req.timeoutMs = 1000;
        ++tried;
        if (test::http(req).status != 200) ++failed;
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE(setSoftLimit(server.pid(), 256));
  EXPECT_GE(failed.load(), 20) << "of " << tried.load() << "\n" << server.err();

  // The counts of the last burst are written within a few seconds.
  EXPECT_TRUE(server.waitForErr("descriptors ran out", 10000)) << server.err();
  std::this_thread::sleep_for(7s);
  test::HttpRequest req;
  req.url = url;
  req.timeoutMs = 20000;
  auto again = test::http(req);
  EXPECT_EQ(again.status, 200) << server.err();
  EXPECT_EQ(again.body, content);

  const std::string log = server.err();
  EXPECT_EQ(countOf(log, "descriptors ran out"), 1u) << log;
  for (const char* line : {"read stored object", "accept error"}) {
    SCOPED_TRACE(line);
    const size_t lines = countOf(log, line);
    EXPECT_LE(lines, 20u) << log;
  }
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 120) << log;
  EXPECT_NE(log.find("count="), std::string::npos) << log;
}

}  // namespace
}  // namespace lumbra
