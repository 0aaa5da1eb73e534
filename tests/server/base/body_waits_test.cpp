// The server's few places for handlers that wait for request body bytes,
// seen from its clients: a request whose body wait is refused gets the
// retryable 503 of the JSON error form, with Retry-After (the server is
// busy, the request is sound), and an address that holds no place gets
// one from the address that holds most.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/json/json.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra::test {
namespace {

using namespace std::chrono_literals;

// A prepare whose body trickles from one loopback address: once it is
// built, its handler waits for body bytes nearly all the time. The bursts,
// every 2 s, keep it above the minimum body rate until stop().
class SlowPrepare {
 public:
  SlowPrepare(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind " << from;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The server asks for the body when its handler first reads it: from
    // then on the handler waits for body bytes.
    send("POST /api/upload/prepare HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
    std::string asked = answer("\r\n\r\n");
    EXPECT_TRUE(asked.starts_with("HTTP/1.1 100 ")) << asked;
    send("{");
    trickle_ = std::thread([this] {
      while (!stop_.load()) {
        send(std::string(2400, ' '));
        for (int i = 0; i < 20 && !stop_.load(); i++) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowPrepare() {
    stop();
    ::close(fd_);
  }
  void stop() {
    stop_.store(true);
    if (trickle_.joinable()) trickle_.join();
  }
  // What the server answered, read until it closes (or sends `until`) or
  // 30 s pass.
  std::string answer(std::string_view until = {}) { return test::readAnswer(fd_, 30000, until); }

 private:
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

// A small prepare from `from` whose body (chunked) leaves 300 ms after its
// header, so that its handler waits for it.
HttpResponse pacedPrepare(const TestApp& t, const std::string& from) {
  HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/prepare");
  req.fromAddress = from;
  const std::string body = R"({"filename":"a.txt","size":5,"mode":"single"})";
  req.headers = {{"Content-Type", "application/json"}};
  auto sent = std::make_shared<size_t>(0);
  req.bodySource = [body, sent](char* buf, size_t n) -> size_t {
    if (*sent == 0) std::this_thread::sleep_for(300ms);
    size_t k = std::min(n, body.size() - *sent);
    std::copy_n(body.data() + *sent, k, buf);
    *sent += k;
    return k;
  };
  return http(req);
}

TEST(BodyWaits, ARefusedWaitIsARetryable503AndAnAddressHoldingNoneGetsAPlace) {
  TestApp t({{"LUMBRA_MAX_BODY_WAITS", "1"}, {"LUMBRA_MAX_WAITS_PER_CLIENT", "1"}});
  SlowPrepare holder(t.port(), "127.0.0.2");

  // While the holder waits, a prepare of its address finds its share taken.
  HttpResponse refused = pacedPrepare(t, "127.0.0.2");
  ASSERT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "5");
  auto body = json::Value::parse(refused.body, nullptr, false);
  EXPECT_EQ(body["code"], "UNAVAILABLE") << refused.body;
  EXPECT_EQ(body["retryable"], true) << refused.body;
  EXPECT_EQ(body["retryAfterSeconds"], 5) << refused.body;

  // Another address takes the holder's place: its prepare goes through,
  // and the holder, whose wait ends, is told to retry in the same form.
  holder.stop();
  HttpResponse other = pacedPrepare(t, "127.0.0.3");
  EXPECT_EQ(other.status, 200) << other.body;
  std::string told = holder.answer();
  EXPECT_TRUE(told.starts_with("HTTP/1.1 503 ")) << told.substr(0, 200);
  EXPECT_NE(told.find("\r\nRetry-After: 5\r\n"), std::string::npos) << told.substr(0, 400);
  EXPECT_NE(told.find("\"code\":\"UNAVAILABLE\""), std::string::npos) << told;
}

}  // namespace
}  // namespace lumbra::test
