// The outbox across a crash of the real lumbra-server: killed with SIGKILL
// while its worker waits on a send, the row it was sending is sent by the
// next process once the row's lease has run out, counted as a second
// attempt and with the same idempotency key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "lib/core/timeutil.h"
#include "lib/json/json.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/schema.h"
#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

// Runs the server binary twice over one data directory and checks that a mail interrupted by the
// kill is sent by the second process. The first run is pointed at a StallingPeer, which holds the
// request open so that the row is still marked as sending when the process dies. The test then
// reads the row directly from the database, moves its lease into the past and starts the second
// run against a FakeHTTP that answers. The row id links the two runs, as it is also the tail of
// the idempotency key.
const std::string kBin = test::serverBin();

// An HTTP peer that takes a request and never answers it: a send in
// flight for as long as the test likes.
class StallingPeer {
 public:
  // The address has port 0, so bind picks a free one and getsockname reads it back. The socket
  // already listens before the thread starts, so a connection made early waits in the backlog.
  StallingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread sees the flag after at most one 20 ms poll. Once it is joined nobody else uses
  // conns_, so the sockets can be closed without a lock.
  ~StallingPeer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  // Entry 0 is the listening socket and the rest are connections. The poll list is rebuilt in each
  // round, so a connection accepted now is read from the next round on. Nothing is written back
  // and the sockets stay open, which keeps the client waiting.
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) conns_.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          data_.append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Needs no lock: the thread has it to itself until the destructor has joined it. data_ is shared
  // with the test and does need one.
  std::vector<int> conns_;
  std::mutex mu_;
  std::string data_;
};

// Tries the condition 20 times a second, so the default of 30 seconds gives 600 tries and then a
// last one. Time spent inside the condition comes on top.
template <class F>
bool eventually(F&& cond, int seconds = 30) {
  for (int i = 0; i < seconds * 20; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

struct Row {
  std::string state;
  // The -1 defaults tell a row that was not found from one holding real zeros.
  int64_t attempts = -1, leaseUntil = -1;
};

// Opens the database anew for each reading, as the server process writes to it from outside.
// EXPECT does not leave the function, hence the separate check before the handle is used.
Row readRow(const std::string& dbPath, const std::string& id) {
  auto db = openDB(dbPath);
  EXPECT_TRUE(db);
  Row out;
  if (!db) return out;
  auto r = (*db)->queryRow("SELECT state, attempts, lease_until FROM command_notifications WHERE id = ?", id);
  if (r && *r) out = {(*r)->text(0), (*r)->int64(1), (*r)->int64(2)};
  return out;
}

TEST(OutboxCrash, RowBeingSentWhenKilledIsSentAfterItsLease) {
  test::TempDir dir;
  const std::string dataDir = dir.file("data");
  std::filesystem::create_directories(dataDir);
  const std::string dbPath = dataDir + "/lumbra.db";
  {
    // This handle lives in its own scope and is gone before the server starts on the same file.
    auto db = openDB(dbPath);
    ASSERT_TRUE(db) << db.error().message();
    // The table holds the hash of the key; the request below sends the plain text.
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES "
                    "('key1', 'k', 'ke', ?, ?)",
                    hashString("crash-test-key"), isoNow()));
    // An upload mail needs a finished file, and the row is enough for that: no object is written
    // at its storage path.
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, "
                    "api_key_id, created_at) VALUES ('f1', 'a.txt', 'text/plain', 3, 3, 'done', "
                    "'objects/f1', 'key1', ?)",
                    isoNow()));
  }
  // Both runs share the data directory and differ in port and API address. The base URL comes back
  // with the environment because the port is chosen here.
  auto env = [&](const std::string& apiURL) {
    uint16_t port = test::freePort();
    return std::pair{test::Env{{"LUMBRA_DATA_DIR", dataDir},
                               {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)},
                               {"LUMBRA_ADMIN_TOKEN", "test-admin-token-0123456789abcdef"},
                               {"RESEND_API_KEY", "re_test"},
                               {"MAIL_FROM", "Lumbra <noreply@example.test>"},
                               {"LUMBRA_RESEND_API_URL", apiURL}},
                     "http://127.0.0.1:" + std::to_string(port)};
  };

  std::string id;
  {
    // Declared before the server, so it also outlives it when the scope is left early by a failed
    // assertion.
    StallingPeer stall;
    auto [e, url] = env(stall.base());
    test::Child server({kBin, "-no-init"}, e);
    ASSERT_TRUE(server.waitServing(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))))) << server.err();
    test::HttpRequest req;
    req.method = "POST";
    req.url = url + "/api/notifications/completed";
    req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", "crash-test-key"}};
    req.body = R"({"commandID":"crash-command-0001","kind":"upload","fileID":"f1","email":"to@example.test"})";
    req.sendBody = true;
    test::HttpResponse resp;
    // A status of 0 stands for no HTTP answer, so the request is repeated until one arrives.
    ASSERT_TRUE(eventually([&] {
      resp = test::http(req);
      return resp.status != 0;
    }));
    ASSERT_EQ(resp.status, 202) << resp.body;
    id = json::Value::parse(resp.body)["notification"]["id"];
    // The worker's first pass takes the row within a few seconds; once the
    // peer has the request the send is in flight.
    ASSERT_TRUE(eventually([&] { return stall.received().find("\r\n\r\n") != std::string::npos; })) << stall.received();
    EXPECT_NE(stall.received().find("Idempotency-Key: lumbra-completion/" + id + "\r\n"), std::string::npos)
        << stall.received();
    // The peer has not answered, so the process dies before it can record the send as done or
    // failed.
    server.kill();
  }

  Row killed = readRow(dbPath, id);
  EXPECT_EQ(killed.state, "sending");
  // The attempt is counted when the row is claimed, before the outcome is known, so the
  // interrupted send is not lost from the count.
  EXPECT_EQ(killed.attempts, 1);
  // With the lease still running, a new process would leave the row alone for now.
  EXPECT_GT(killed.leaseUntil, timeutil::nowUnix());
  {
    // Stands for the 120 s that the lease outlives the killed process.
    auto db = openDB(dbPath);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->exec("UPDATE command_notifications SET lease_until = ? WHERE id = ?", timeutil::nowUnix() - 1, id));
  }

  test::FakeHTTP api;
  api.answer(200, R"({"id":"msg_1"})");
  auto [e, url] = env(api.base());
  test::Child server({kBin, "-no-init"}, e);
  ASSERT_TRUE(server.waitForErr("Lumbra Core listening")) << server.err();
  // The first request may arrive before the row is updated, so the test waits for the stored state
  // and not for the request.
  ASSERT_TRUE(eventually([&] { return readRow(dbPath, id).state == "sent"; })) << server.err();
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.get("Idempotency-Key"), "lumbra-completion/" + id);
  // The second claim adds to the count of the first instead of starting over.
  EXPECT_EQ(readRow(dbPath, id).attempts, 2);
}

}  // namespace
}  // namespace lumbra
