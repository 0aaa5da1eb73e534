#include "lib/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/core/ascii.h"
#include "lib/crypto/crypto.h"
#include "lib/log/log.h"
#include "tests/support/support.h"

namespace lumbra::http {
namespace {

using namespace std::chrono_literals;
using test::http;
using test::HttpRequest;

// A server on 127.0.0.1 with a free port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) : srv_(std::move(h), o) {
    auto r = srv_.listen("127.0.0.1:0");
    if (!r) ADD_FAILURE() << r.error().message();
    th_ = std::thread([this] { result_ = srv_.serve(); });
  }
  ~TestServer() {
    srv_.stop();
    th_.join();
  }
  uint16_t port() const { return srv_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  Server& server() { return srv_; }

 private:
  Server srv_;
  std::thread th_;
  Result<void> result_;
};

struct RawResponse {
  int status = 0;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (asciiEqualFold(k, name)) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (asciiEqualFold(k, name)) return true;
    return false;
  }
};

// Makes a client socket come from a loopback address of its own.
void bindFrom(int fd, const char* addr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << addr << " failed";
}

void connectLoopback(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
}

// A hand-driven client connection: what goes on the wire is exactly what
// the test writes, and what comes back is parsed here.
class RawClient {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.x), so
  // that a test can be several clients at once.
  explicit RawClient(uint16_t port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from) bindFrom(fd_, from);
    connectLoopback(fd_, port);
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t w = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (w <= 0) return;
      s.remove_prefix(static_cast<size_t>(w));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One response; std::nullopt when the connection ended first.
  std::optional<RawResponse> read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string head_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head_.find("\r\n");
    std::string status = head_.substr(0, lineEnd);
    r.version = status.substr(0, 8);
    r.status = std::atoi(status.c_str() + 9);
    size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
      size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos) e = head_.size();
      std::string line = head_.substr(pos, e - pos);
      size_t colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
      pos = e + 2;
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (asciiEqualFold(r.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < n + 2)
          if (!fill()) return std::nullopt;
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else if (r.has("Content-Length")) {
      size_t n = std::stoul(r.header("Content-Length"));
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Whether the server has sent something (or closed) within waitMs.
  bool readable(int waitMs) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, waitMs) > 0;
  }

  // Whether the server closes the connection (rather than sending more or
  // leaving it open for the wait).
  bool closedByPeer(int waitMs = 10000) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char c;
    ssize_t r = recv(fd_, &c, 1, 0);
    if (r > 0) buf_.push_back(c);
    return r <= 0;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) return false;
    char tmp[65536];
    ssize_t r = recv(fd_, tmp, sizeof tmp, 0);
    if (r <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(r));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string drainBody(Request& r, std::optional<Error>* err = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.body().read(buf);
    if (!n) {
      if (err) *err = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A deterministic byte stream that does not repeat within a block: a
// random block with the block number stamped into it.
class Pattern {
 public:
  Pattern() : block_(crypto::randomBytes(kBlock)) {}
  size_t fill(char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t in = static_cast<size_t>(pos_ % kBlock);
      if (in == 0) std::memcpy(block_.data(), &pos_, sizeof pos_);
      size_t k = std::min(n - done, kBlock - in);
      std::memcpy(p + done, block_.data() + in, k);
      done += k;
      pos_ += k;
    }
    return done;
  }
  void reset() { pos_ = 0; }

 private:
  static constexpr size_t kBlock = 1 << 20;
  std::string block_;
  uint64_t pos_ = 0;
};

// ---- connections ----

TEST(HttpServer, KeepAliveServesRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      peers.push_back(r.remoteAddr);
    }
    (void)w.write("hello " + r.path);
  });
  RawClient c(s.port());
  c.send(get("/one"));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello /one");
  EXPECT_EQ(a->header("Content-Length"), "10");
  EXPECT_FALSE(a->has("Connection"));
  // Two requests in one write: answered in order.
  c.send(get("/two") + get("/three"));
  auto b = c.read(), d = c.read();
  ASSERT_TRUE(b && d);
  EXPECT_EQ(b->body, "hello /two");
  EXPECT_EQ(d->body, "hello /three");
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
  EXPECT_EQ(peers[0].rfind("127.0.0.1:", 0), 0u);
}

TEST(HttpServer, ConnectionEndsAsTheClientAsks) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("x"); });
  struct Case {
    const char* name;
    std::string request;
    const char* version;
    const char* connection;
    bool closes;
  } cases[] = {
      {"1.1 close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1", "close", true},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0", "close", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0", "keep-alive", false},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    cl.send(c.request);
    auto r = cl.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->version, c.version) << c.name;
    EXPECT_EQ(r->header("Connection"), c.connection) << c.name;
    EXPECT_EQ(r->body, "x") << c.name;
    if (c.closes) {
      EXPECT_TRUE(cl.closedByPeer()) << c.name;
    } else {
      cl.send(c.request);
      EXPECT_TRUE(cl.read()) << c.name;
    }
  }
}

TEST(HttpServer, Http10StreamEndsWithTheConnection) {
  TestServer s([](ResponseWriter& w, Request&) {
    for (int i = 0; i < 4; ++i) (void)w.write(std::string(10000, static_cast<char>('a' + i)));
  });
  RawClient c(s.port());
  c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has("Content-Length"));
  EXPECT_FALSE(r->has("Transfer-Encoding"));
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body.size(), 40000u);
}

TEST(HttpServer, PortZeroAndListenAddresses) {
  Server srv([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  EXPECT_NE(srv.port(), 0);
  // The port is taken now.
  Server other([](ResponseWriter&, Request&) {});
  std::string addr = "127.0.0.1:" + std::to_string(srv.port());
  auto r = other.listen(addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp " + addr + ": bind: address already in use");

  for (std::string a : {":0", "localhost:0", "0.0.0.0:0"}) {
    Server s2([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
    ASSERT_TRUE(s2.listen(a)) << a;
    std::thread t([&] { (void)s2.serve(); });
    auto resp = test::httpGet("http://127.0.0.1:" + std::to_string(s2.port()) + "/");
    EXPECT_EQ(resp.body, "ok") << a;
    s2.stop();
    t.join();
  }
  for (std::string bad : {"nonsense", "1.2.3.4:5:6", "[::1"}) {
    Server s3([](ResponseWriter&, Request&) {});
    auto e = s3.listen(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message().rfind("listen tcp " + bad + ": ", 0), 0u) << e.error().message();
  }
}

TEST(HttpServer, ListensOnIPv6Loopback) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool have = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  if (!have) GTEST_SKIP() << "no IPv6 loopback here";
  std::string seen;
  Server srv([&](ResponseWriter& w, Request& r) {
    seen = r.remoteAddr;
    (void)w.write("v6");
  });
  ASSERT_TRUE(srv.listen("[::1]:0"));
  std::thread t([&] { (void)srv.serve(); });
  auto resp = test::httpGet("http://[::1]:" + std::to_string(srv.port()) + "/");
  EXPECT_EQ(resp.body, "v6");
  EXPECT_EQ(seen.rfind("[::1]:", 0), 0u) << seen;
  srv.stop();
  t.join();
}

TEST(HttpServer, StopEndsServeAndOpenConnections) {
  auto srv = std::make_unique<Server>([](ResponseWriter& w, Request&) { (void)w.write("x"); });
  ASSERT_TRUE(srv->listen("127.0.0.1:0"));
  std::promise<Result<void>> served;
  std::thread t([&] { served.set_value(srv->serve()); });
  RawClient c(srv->port());
  c.send(get("/"));
  ASSERT_TRUE(c.read());
  srv->stop();
  auto fut = served.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errServerClosed));
  EXPECT_TRUE(c.closedByPeer());
  t.join();
}

// What a handler captures (an application, say) must be gone when the
// server's destructor returns, and gone on the thread that destroyed the
// server: a connection thread that let go of it last would tear it down
// after its owner moved on.
TEST(HttpServer, WhatTheHandlerCapturedEndsWithTheServer) {
  struct Captured {
    std::atomic<std::thread::id>* endedOn;
    ~Captured() { endedOn->store(std::this_thread::get_id()); }
  };
  for (int round = 0; round < 20; round++) {
    std::atomic<std::thread::id> endedOn{};
    {
      std::shared_ptr<Captured> captured(new Captured{&endedOn});
      Server srv([captured](ResponseWriter& w, Request&) { (void)w.write("x"); });
      captured.reset();
      ASSERT_TRUE(srv.listen("127.0.0.1:0"));
      std::thread t([&] { (void)srv.serve(); });
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < 4; i++) {
        clients.push_back(std::make_unique<RawClient>(srv.port()));
        clients.back()->send(get("/"));
        ASSERT_TRUE(clients.back()->read());
      }
      srv.stop();
      t.join();
    }
    ASSERT_EQ(endedOn.load(), std::this_thread::get_id()) << "round " << round;
  }
}

// ---- request bodies ----

TEST(HttpServer, ChunkedBodyIsStreamedToTheHandler) {
  std::string seenHash;
  int64_t seenLength = 0;
  bool finished = false;
  TestServer s([&](ResponseWriter& w, Request& r) {
    seenLength = r.contentLength;
    crypto::StreamHash h;
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
      auto n = r.body().read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      h.update(buf.data(), *n);
      total += *n;
    }
    finished = r.body().finished();
    seenHash = crypto::hexLower(h.finish());
    (void)w.write(std::to_string(total));
  });
  Pattern gen;
  const size_t size = 5 * 1000 * 1000 + 7;
  size_t sent = 0;
  crypto::StreamHash want;
  HttpRequest req;
  req.method = "PUT";
  req.url = s.url("/up");
  req.bodySource = [&](char* p, size_t n) {
    size_t k = gen.fill(p, std::min(n, size - sent));
    want.update(p, k);
    sent += k;
    return k;
  };
  auto resp = http(req);
  ASSERT_EQ(resp.error, "");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::to_string(size));
  EXPECT_EQ(seenLength, -1);
  EXPECT_TRUE(finished);
  EXPECT_EQ(seenHash, crypto::hexLower(want.finish()));
}

TEST(HttpServer, ContentLengthBody) {
  std::string seen;
  int64_t seenLength = 0;
  TestServer s([&](ResponseWriter& w, Request& r) {
    seenLength = r.contentLength;
    seen = drainBody(r);
    (void)w.write("ok");
  });
  std::string body = crypto::randomBytes(300000);
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/post");
  req.body = body;
  auto resp = http(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(seenLength, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(seen == body);

  // No framing at all: an empty body of known length.
  RawClient c(s.port());
  c.send("DELETE /x HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.read());
  EXPECT_EQ(seenLength, 0);
  EXPECT_EQ(seen, "");
}

TEST(HttpServer, ShortBodyIsAnErrorForTheHandler) {
  std::promise<std::pair<std::string, std::optional<Error>>> got;
  TestServer s([&](ResponseWriter&, Request& r) {
    std::optional<Error> err;
    std::string data = drainBody(r, &err);
    bool fin = r.body().finished();
    got.set_value({data, err});
    EXPECT_FALSE(fin);
  });
  RawClient c(s.port());
  c.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'z'));
  c.shutdownWrite();
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto [data, err] = fut.get();
  EXPECT_EQ(data, std::string(400, 'z'));  // what arrived is handed over first
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "unexpected EOF");
}

TEST(HttpServer, BrokenChunkingIsAnError) {
  std::promise<std::optional<Error>> got;
  TestServer s([&](ResponseWriter&, Request& r) {
    std::optional<Error> err;
    drainBody(r, &err);
    got.set_value(err);
  });
  RawClient c(s.port());
  c.send("PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n");
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto err = fut.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("chunked"), std::string::npos);
  EXPECT_TRUE(c.read());
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServer, LimitStopsTheBody) {
  struct Seen {
    std::string data;
    std::optional<Error> err;
  };
  std::mutex mu;
  Seen seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    Seen local;
    if (r.path == "/late") {  // a cap set after reading counts what was read
      local.data.resize(600);
      auto n = r.body().read(std::span<char>(local.data.data(), 600));
      ASSERT_TRUE(n);
      local.data.resize(*n);
    }
    r.body().limit(1000);
    local.data += drainBody(r, &local.err);
    {
      std::lock_guard lk(mu);
      seen = local;
    }
    (void)w.write(local.err ? "too large" : "fine");
  });
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    bool tooLarge;
    const char* path = "/x";
  } cases[] = {
      {"exactly the limit", 1000, false, false},
      {"one byte over", 1001, false, true},
      {"chunked at the limit", 1000, true, false},
      {"chunked far over", 50000, true, true},
      {"set after reading", 1001, false, true, "/late"},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    std::string body(c.size, 'b');
    if (c.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      cl.send("PUT " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
              std::string(size) + body + "\r\n0\r\n\r\n");
    } else {
      cl.send("PUT " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.size) +
              "\r\n\r\n" + body);
    }
    auto r = cl.read();
    ASSERT_TRUE(r) << c.name;
    std::lock_guard lk(mu);
    if (c.tooLarge) {
      ASSERT_TRUE(seen.err) << c.name;
      EXPECT_TRUE(is(*seen.err, errBodyTooLarge)) << c.name;
      EXPECT_EQ(seen.err->message(), "http: request body too large");
      EXPECT_EQ(seen.data.size(), 1000u) << c.name;
      EXPECT_EQ(r->header("Connection"), "close") << c.name;
      EXPECT_TRUE(cl.closedByPeer()) << c.name;
    } else {
      EXPECT_FALSE(seen.err) << c.name;
      EXPECT_EQ(seen.data, body) << c.name;
      EXPECT_FALSE(r->has("Connection")) << c.name;
    }
  }
}

TEST(HttpServer, UnreadBodyKeepsOnlySmallConnections) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ignored the body"); });
  struct Case {
    const char* name;
    size_t size;
    bool kept;
  } cases[] = {
      {"small rest is drained", 10000, true},
      {"large rest closes", 4 << 20, false},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    cl.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n");
    std::thread sender([&] { cl.send(std::string(c.size, 'q')); });
    auto r = cl.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, "ignored the body");
    if (c.kept) {
      sender.join();
      cl.send(get("/again"));
      auto again = cl.read();
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_EQ(r->header("Connection"), "close") << c.name;
      cl.shutdownWrite();
      cl.close();
      sender.join();
    }
  }
}

TEST(HttpServer, AnswerDoesNotWaitForAnUnreadBody) {
  // The drain wait is longer than the client's read wait: an answer held
  // back until the body arrives would fail the read.
  ServerOptions o;
  o.readHeaderTimeout = 60s;
  TestServer s([](ResponseWriter& w, Request&) {
    w.writeHeader(413);
    (void)w.write("too big");
  }, o);
  RawClient cl(s.port());
  cl.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_NE(r->header("Connection"), "close");
  // The body sent late is still drained, and the connection goes on.
  cl.send("0123456789" + get("/again"));
  auto again = cl.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 413);
}

TEST(HttpServer, ExpectContinue) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/refuse") {
      w.writeHeader(413);
      (void)w.write("no");
      return;
    }
    (void)w.write("got " + drainBody(r));
  });
  {
    RawClient c(s.port());
    c.send("PUT /take HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read(true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send("hello");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got hello");
  }
  {
    RawClient c(s.port());
    c.send("PUT /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);  // no 100 first: the body was never asked for
    EXPECT_EQ(r->header("Connection"), "close");
  }
}

TEST(HttpServer, BodySlowerThanTheHeaderTimeoutLives) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write(drainBody(r)); }, o);
  RawClient c(s.port());
  c.send("PUT /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n");
  for (const char* part : {"abc", "def", "ghi"}) {
    std::this_thread::sleep_for(300ms);
    c.send(part);
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdefghi");
}

// ---- responses ----

TEST(HttpServer, ResponseFraming) {
  TestServer s([](ResponseWriter& w, Request& r) {
    std::string p = r.path;
    if (p == "/stream") {
      for (int i = 0; i < 3; ++i) (void)w.write(std::string(100000, 's'));
    } else if (p == "/declared") {
      w.header().set("Content-Length", "300000");
      for (int i = 0; i < 3; ++i) (void)w.write(std::string(100000, 'd'));
    } else if (p == "/small") {
      (void)w.write("tiny");
    } else if (p == "/nothing") {
    } else if (p == "/nocontent") {
      w.writeHeader(204);
      EXPECT_FALSE(w.write("x"));
    } else if (p == "/notmodified") {
      w.header().set("Content-Length", "50");
      w.writeHeader(304);
    } else if (p == "/flushed") {
      (void)w.write("a");
      w.flush();
      (void)w.write("b");
    } else if (p == "/selfframed") {
      // The framing is the server's: a handler's own is dropped.
      w.header().set("Transfer-Encoding", "gzip");
      (void)w.write("abc");
    } else if (p == "/badlength") {
      w.header().set("Content-Length", "12x");
      w.header().set("Bad Name", "dropped");
      (void)w.write("four");
    } else if (p == "/teapot") {
      w.header().set("X-Custom", "evil\r\nInjected: yes");
      w.writeHeader(418);
      w.writeHeader(500);  // ignored
      w.header().set("X-Late", "not sent");
      (void)w.write("short and stout");
    }
  });
  struct Case {
    const char* path;
    int status;
    const char* contentLength;  // nullptr: absent
    bool chunked;
    size_t bodySize;
  } cases[] = {
      {"/stream", 200, nullptr, true, 300000},
      {"/declared", 200, "300000", false, 300000},
      {"/small", 200, "4", false, 4},
      {"/nothing", 200, "0", false, 0},
      {"/nocontent", 204, nullptr, false, 0},
      {"/notmodified", 304, "50", false, 0},
      {"/flushed", 200, nullptr, true, 2},
      {"/selfframed", 200, "3", false, 3},
      {"/badlength", 200, "4", false, 4},
      {"/teapot", 418, "15", false, 15},
  };
  RawClient c(s.port());  // all on one connection: each answer must be framed exactly
  for (const auto& cs : cases) {
    c.send(get(cs.path));
    auto r = c.read();
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, cs.status) << cs.path;
    EXPECT_EQ(r->has("Content-Length"), cs.contentLength != nullptr) << cs.path;
    if (cs.contentLength) {
      EXPECT_EQ(r->header("Content-Length"), cs.contentLength) << cs.path;
    }
    EXPECT_EQ(r->header("Transfer-Encoding") == "chunked", cs.chunked) << cs.path;
    EXPECT_EQ(r->body.size(), cs.bodySize) << cs.path;
    if (std::string(cs.path) == "/badlength") EXPECT_FALSE(r->has("Bad Name"));
    if (std::string(cs.path) == "/teapot") {
      EXPECT_EQ(r->header("X-Custom"), "evil  Injected: yes");
      EXPECT_FALSE(r->has("Injected"));
      EXPECT_FALSE(r->has("X-Late"));
    }
  }
}

TEST(HttpServer, InformationalAnswerPrecedesTheFinalOne) {
  TestServer s([](ResponseWriter& w, Request&) {
    w.header().set("Link", "</style.css>; rel=preload");
    w.writeHeader(103);
    w.header().set("Content-Type", "text/plain");
    (void)w.write("final");
  });
  RawClient c(s.port());
  c.send(get("/"));
  auto hints = c.read();
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->status, 103);
  EXPECT_EQ(hints->header("Link"), "</style.css>; rel=preload");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->body, "final");
}

TEST(HttpServer, HeadHasNoBodyButKeepsTheLength) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/declared") {
      w.header().set("Content-Length", "123456");
      w.writeHeader(202);
      (void)w.write(std::string(1000, 'x'));
    } else if (r.path == "/written") {
      (void)w.write(std::string(50000, 'y'));
    } else {
      w.header().set("X-Only", "headers");
    }
  });
  struct Case {
    const char* path;
    int status;
    const char* contentLength;
  } cases[] = {
      {"/declared", 202, "123456"},
      {"/written", 200, "50000"},  // the length the GET would have
      {"/silent", 200, nullptr},
  };
  RawClient c(s.port());
  for (const auto& cs : cases) {
    // A HEAD answer followed by a GET answer on the same connection: any
    // stray body byte of the HEAD would break the second parse.
    c.send("HEAD " + std::string(cs.path) + " HTTP/1.1\r\nHost: t\r\n\r\n" + get("/written"));
    auto h = c.read(true);
    ASSERT_TRUE(h) << cs.path;
    EXPECT_EQ(h->status, cs.status) << cs.path;
    EXPECT_EQ(h->has("Content-Length"), cs.contentLength != nullptr) << cs.path;
    if (cs.contentLength) {
      EXPECT_EQ(h->header("Content-Length"), cs.contentLength) << cs.path;
    }
    EXPECT_FALSE(h->has("Transfer-Encoding")) << cs.path;
    auto g = c.read();
    ASSERT_TRUE(g) << cs.path;
    EXPECT_EQ(g->body, std::string(50000, 'y')) << cs.path;
  }
}

TEST(HttpServer, WrongDeclaredLengthClosesTheConnection) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Length", "10");
    if (r.path == "/more") {
      EXPECT_TRUE(w.write("12345678"));
      auto e = w.write("9abc");
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message(), "http: wrote more than the declared Content-Length");
    } else {
      (void)w.write("12345");
    }
  });
  for (const char* path : {"/more", "/less"}) {
    RawClient c(s.port());
    c.send(get(path));
    // The ten bytes never come complete: the connection ends first.
    EXPECT_FALSE(c.read()) << path;
  }
}

TEST(HttpServer, SendFileRange) {
  test::TempDir dir;
  std::string content = crypto::randomBytes(3 << 20);
  test::writeFile(dir.file("blob"), content);
  TestServer s([&](ResponseWriter& w, Request& r) {
    int fd = open(dir.file("blob").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t off = std::stoull(r.queryValue("off")), len = std::stoull(r.queryValue("len"));
    if (r.hasQuery("declare")) w.header().set("Content-Length", std::to_string(len));
    if (r.hasQuery("prefix")) (void)w.write("prefix:");
    auto res = w.sendFile(fd, off, len);
    if (r.hasQuery("short")) {
      EXPECT_FALSE(res);
    } else {
      EXPECT_TRUE(res) << res.error().message();
    }
    close(fd);
  });
  struct Case {
    const char* query;
    size_t off, len;
    const char* prefix;
  } cases[] = {
      {"declare", 1000, 2 << 20, ""},
      {"declare", 0, 3 << 20, ""},
      {"chunked", 12345, 100000, ""},
      {"prefix", 7, 500000, "prefix:"},
  };
  RawClient c(s.port());
  for (const auto& cs : cases) {
    std::string q = std::string("/f?") + cs.query + "=1&off=" + std::to_string(cs.off) + "&len=" + std::to_string(cs.len);
    c.send(get(q));
    auto r = c.read();
    ASSERT_TRUE(r) << q;
    EXPECT_TRUE(r->body == cs.prefix + content.substr(cs.off, cs.len)) << q;
  }
  c.send("HEAD /f?declare=1&off=0&len=5000 HTTP/1.1\r\nHost: t\r\n\r\n" + get("/f?declare=1&off=0&len=3"));
  auto h = c.read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("Content-Length"), "5000");
  auto after = c.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, content.substr(0, 3));

  // A file shorter than the promised range: the answer is cut off by the close.
  RawClient d(s.port());
  d.send(get("/f?declare=1&short=1&off=" + std::to_string(content.size() - 10) + "&len=100"));
  auto cut = d.read(true);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->header("Content-Length"), "100");
}

// A handler may go on with work of its own once its declared body is
// written (a download books its traffic): the client has the whole answer
// meanwhile, whether the tail sat in the output buffer or behind the cork
// of a file sent by the kernel.
TEST(HttpServer, DeclaredBodyIsOutBeforeTheHandlerReturns) {
  test::TempDir dir;
  const std::string content = crypto::randomBytes(300000);
  test::writeFile(dir.file("blob"), content);
  std::mutex mu;
  std::condition_variable cv;
  bool clientHasAll = false;
  std::atomic<int> sawItRunning{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/done") return;  // served once the handlers before it have returned
    w.header().set("Content-Length", std::to_string(content.size()));
    if (r.hasQuery("file")) {
      int fd = open(dir.file("blob").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(w.sendFile(fd, 0, content.size()));
      close(fd);
    } else {
      // The header goes with the first write; the last 1000 bytes fit the
      // output buffer.
      EXPECT_TRUE(w.write(std::string_view(content).substr(0, content.size() - 1000)));
      EXPECT_TRUE(w.write(std::string_view(content).substr(content.size() - 1000)));
    }
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 10s, [&] { return clientHasAll; })) sawItRunning++;
    clientHasAll = false;
  });
  RawClient c(s.port());
  for (const char* path : {"/written", "/sent?file=1"}) {
    c.send(get(path));
    auto r = c.read();
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(r->body == content) << path;
    {
      std::lock_guard lk(mu);
      clientHasAll = true;
    }
    cv.notify_all();
  }
  c.send(get("/done"));
  ASSERT_TRUE(c.read());
  EXPECT_EQ(sawItRunning.load(), 2);
}

// ---- failures ----

TEST(HttpServer, MalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.write("handled");
  });
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zzb HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET relative HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad content length", "PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 12x\r\n\r\n", 400},
      {"length and chunked", "PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown coding", "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding before chunked", "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"http/2 on 1.1", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"unknown expectation", "PUT / HTTP/1.1\r\nHost: t\r\nExpect: tea\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    cl.send(c.request);
    auto r = cl.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_EQ(r->body.rfind(std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << r->body;
    EXPECT_TRUE(cl.closedByPeer()) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, OversizedHeaderIs431) {
  ServerOptions o;
  o.maxHeaderBytes = 8192;
  TestServer small([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  TestServer dflt([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  struct Case {
    const char* name;
    TestServer* server;
    int fields;
    size_t fieldSize;
    int status;
  } cases[] = {
      {"under a small limit", &small, 1, 4000, 200},
      {"over a small limit", &small, 1, 9000, 431},
      {"just under the default", &dflt, 20, 50000, 200},
      {"over the default", &dflt, 21, 50000, 431},
      {"one field over 64 KiB", &dflt, 1, 70000, 431},
  };
  for (const auto& c : cases) {
    RawClient cl(c.server->port());
    std::string fields;
    for (int i = 0; i < c.fields; ++i) fields += "X-Big-" + std::to_string(i) + ": " + std::string(c.fieldSize, 'h') + "\r\n";
    cl.send(get("/", fields));
    auto r = cl.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(cl.closedByPeer()) << c.name;
    }
  }
}

TEST(HttpServer, ThrowingHandlerGets500AndTheServerLivesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::processLogger().setSink([&](const std::string& line) {
    std::lock_guard lk(mu);
    lines.push_back(line);
  });
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("handler exploded");
    if (r.path == "/late") {
      w.header().set("Content-Length", "100000");
      (void)w.write(std::string(50000, 'l'));
      throw std::runtime_error("after the header");
    }
    if (r.path == "/badstatus") w.writeHeader(42);
    (void)w.write("fine");
  });
  auto boom = test::httpGet(s.url("/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error\n");
  EXPECT_EQ(test::httpGet(s.url("/badstatus")).status, 500);
  auto late = test::httpGet(s.url("/late"));
  EXPECT_NE(late.error, "");  // the answer was cut off, not completed
  auto ok = test::httpGet(s.url("/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
  log::processLogger().setSink(nullptr);
  std::lock_guard lk(mu);
  int panics = 0;
  for (auto& l : lines) {
    if (l.find("ERROR http: panic serving") == std::string::npos) continue;
    ++panics;
    EXPECT_NE(l.find("remote=127.0.0.1:"), std::string::npos) << l;
  }
  EXPECT_EQ(panics, 3);
  bool sawText = false;
  for (auto& l : lines) sawText |= l.find("handler exploded") != std::string::npos;
  EXPECT_TRUE(sawText);
}

// ---- request fields ----

TEST(HttpServer, RequestFields) {
  std::mutex mu;
  Request seen;
  TestServer s([&](ResponseWriter&, Request& r) {
    std::lock_guard lk(mu);
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.rawPath = r.rawPath;
    seen.rawQuery = r.rawQuery;
    seen.host = r.host;
    seen.proto = r.proto;
    seen.header = r.header;
  });
  struct Case {
    std::string request;
    const char *method, *path, *rawPath, *rawQuery, *host;
  } cases[] = {
      {"GET /a%2Fb/c%20d?x=1&y=%2F HTTP/1.1\r\nHost: files.test\r\n\r\n", "GET", "/a/b/c d", "/a%2Fb/c%20d",
       "x=1&y=%2F", "files.test"},
      {"POST http://abs.test:8080/p/q?z HTTP/1.1\r\nHost: other.test\r\nContent-Length: 0\r\n\r\n", "POST", "/p/q",
       "/p/q", "z", "abs.test:8080"},
      {"GET http://bare.test HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", "/", "", "bare.test"},
      {"OPTIONS * HTTP/1.1\r\nHost: star.test\r\n\r\n", "OPTIONS", "*", "*", "", "star.test"},
      {"GET /plus+sign HTTP/1.0\r\n\r\n", "GET", "/plus+sign", "/plus+sign", "", ""},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    cl.send(c.request);
    ASSERT_TRUE(cl.read()) << c.request;
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path) << c.request;
    EXPECT_EQ(seen.rawPath, c.rawPath) << c.request;
    EXPECT_EQ(seen.rawQuery, c.rawQuery) << c.request;
    EXPECT_EQ(seen.host, c.host) << c.request;
  }
  RawClient cl(s.port());
  cl.send("GET /h HTTP/1.1\r\nHost: t\r\nX-One: 1\r\nx-two:  spaced  \r\nX-One: again\r\n\r\n");
  ASSERT_TRUE(cl.read());
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_EQ(seen.target, "/h");
  ASSERT_EQ(seen.header.all().size(), 4u);
  EXPECT_EQ(seen.header.all()[1].first, "X-One");
  EXPECT_EQ(seen.header.get("X-TWO"), "spaced");
  EXPECT_EQ(seen.header.values("x-one"), (std::vector<std::string>{"1", "again"}));
}

// ---- cancellation and time-outs ----

TEST(HttpServer, ContextEndsWhenTheClientLeaves) {
  std::promise<bool> result;
  std::promise<void> entered;
  TestServer s([&](ResponseWriter&, Request& r) {
    entered.set_value();
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!r.ctx().done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    result.set_value(r.ctx().done());
  });
  {
    RawClient c(s.port());
    c.send(get("/wait"));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  }
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(HttpServer, ContextEndsWhenTheServerStops) {
  std::promise<bool> result;
  std::promise<void> entered;
  auto srv = std::make_unique<Server>([&](ResponseWriter&, Request& r) {
    EXPECT_FALSE(r.ctx().done());
    entered.set_value();
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!r.ctx().done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    result.set_value(r.ctx().done());
  });
  ASSERT_TRUE(srv->listen("127.0.0.1:0"));
  std::thread t([&] { (void)srv->serve(); });
  RawClient c(srv->port());
  c.send(get("/wait"));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  srv->stop();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  t.join();
  srv.reset();  // waits for the connection thread
}

TEST(HttpServer, HalfAHeaderIsClosedAfterTheTimeout) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("x"); }, o);
  {
    RawClient c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\n");  // never finished
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(s.port());  // silent from the start
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // After one request the header wait starts with the next request's
    // first byte.
    RawClient c(s.port());
    c.send(get("/"));
    ASSERT_TRUE(c.read());
    std::this_thread::sleep_for(400ms);
    c.send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HttpServer, IdleConnectionsAreClosed) {
  ServerOptions o;
  o.idleTimeout = 200ms;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("x"); }, o);
  RawClient c(s.port());
  c.send(get("/"));
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedByPeer());
}

// ---- many clients ----

// Threads of this process, from /proc.
int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// How many loopback connections this process can hold with both ends in
// it, up to want: the descriptor limit is raised to its ceiling first.
int connectionBudget(int want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  long room = static_cast<long>(rl.rlim_cur) - 200;
  return static_cast<int>(std::max(16L, std::min<long>(want, room / 2)));
}

TEST(HttpServer, IdleConnectionsHoldNoThreadWhileOthersAreServed) {
  ServerOptions o;
  o.readHeaderTimeout = 600s;  // the silent half must outlive the test
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write("ok " + r.path); }, o);
  const int n = connectionBudget(2000);
  const int threadsBefore = threadCount();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < n; i++) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    if (i % 2 == 0) {
      // Half have been served once and wait on keep-alive; the other half
      // connected and said nothing yet.
      idle.back()->send(get("/warm"));
      auto r = idle.back()->read();
      ASSERT_TRUE(r) << "connection " << i;
      ASSERT_EQ(r->body, "ok /warm");
    }
  }
  for (int i = 0; i < 100; i++) {
    RawClient c(s.port());
    c.send(get("/busy"));
    auto r = c.read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "ok /busy");
  }
  // Waiting connections cost no thread each (the old thread per connection
  // made n of them).
  EXPECT_LT(threadCount() - threadsBefore, 32) << n << " connections held";
  for (int i = 0; i < n; i++) {
    idle[static_cast<size_t>(i)]->send(get("/again"));
    auto r = idle[static_cast<size_t>(i)]->read();
    ASSERT_TRUE(r) << "connection " << i;
    EXPECT_EQ(r->body, "ok /again");
  }
}

TEST(HttpServer, BurstOfNewConnectionsIsAnsweredInFull) {
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write("ok " + r.path); });
  const int n = connectionBudget(2000);
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < n; i++) burst.push_back(std::make_unique<RawClient>(s.port()));
  for (int i = 0; i < n; i++) burst[static_cast<size_t>(i)]->send(get("/b/" + std::to_string(i)));
  // A probe in the middle of the burst gets its answer too.
  RawClient probe(s.port());
  probe.send(get("/healthz"));
  auto p = probe.read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "ok /healthz");
  for (int i = 0; i < n; i++) {
    auto r = burst[static_cast<size_t>(i)]->read();
    ASSERT_TRUE(r) << "connection " << i;
    EXPECT_EQ(r->body, "ok /b/" + std::to_string(i));
  }
}

// A plain socket with a small receive buffer, for clients that read at a
// pace of their own.
int slowSocket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 16 << 10;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  connectLoopback(fd, port);
  return fd;
}

unsigned char patternByte(uint64_t i) { return static_cast<unsigned char>((i * 131 + i / 4099) & 0xff); }

TEST(HttpServer, SlowAndStalledClients) {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  o.stallTimeout = 600ms;
  constexpr uint64_t kDownload = 8 << 20;
  std::promise<std::string> stalledWrite, stalledBody;
  std::string slowUpload;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/download" || r.path == "/stalled") {
      uint64_t size = r.path == "/download" ? kDownload : (256ull << 20);
      w.header().set("Content-Length", std::to_string(size));
      std::string buf(256 << 10, '\0');
      for (uint64_t done = 0; done < size; done += buf.size()) {
        for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<char>(patternByte(done + i));
        auto wr = w.write(buf);
        if (!wr) {
          if (r.path == "/stalled") stalledWrite.set_value(wr.error().message());
          return;
        }
      }
      if (r.path == "/stalled") stalledWrite.set_value("");
      return;
    }
    std::optional<Error> err;
    std::string got = drainBody(r, &err);
    if (r.path == "/stalled-body") {
      stalledBody.set_value(err ? err->message() : "");
      w.writeHeader(400);
      return;
    }
    slowUpload = got;
    (void)w.write(got);
  }, o);

  // A download read slowly, far longer than the stall limit in all.
  std::atomic<bool> downloadOk{false};
  std::thread downloader([&] {
    int fd = slowSocket(s.port());
    std::string req = get("/download");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    uint64_t body = 0;
    bool good = true;
    char buf[64 << 10];
    for (;;) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      size_t off = 0;
      if (head.find("\r\n\r\n") == std::string::npos) {
        head.append(buf, static_cast<size_t>(r));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        off = static_cast<size_t>(r) - (head.size() - end - 4);
        head.resize(end + 4);
      }
      for (size_t i = off; i < static_cast<size_t>(r); i++) {
        if (static_cast<unsigned char>(buf[i]) != patternByte(body++)) good = false;
      }
      if (body >= kDownload) break;
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    downloadOk.store(good && body == kDownload && head.rfind("HTTP/1.1 200", 0) == 0);
  });

  // A header sent a byte at a time is dropped at the header deadline.
  {
    RawClient c(s.port());
    std::string header = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(200, 'a');
    bool closed = false;
    for (char ch : header) {
      c.send(std::string(1, ch));
      if (c.closedByPeer(50)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed) << "a 200 ms header kept for " << header.size() * 50 << " ms";
  }
  // A body that keeps moving lives, however long it takes in all.
  {
    RawClient c(s.port());
    c.send("PUT /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 15\r\n\r\n");
    for (const char* part : {"abc", "def", "ghi", "jkl", "mno"}) {
      std::this_thread::sleep_for(250ms);
      c.send(part);
    }
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abcdefghijklmno");
  }
  // A body that stops fails the handler's read and ends the connection.
  {
    RawClient c(s.port());
    c.send("PUT /stalled-body HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
    auto fut = stalledBody.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "http: timeout reading request body");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  // A client that takes nothing of its answer ends its writer.
  {
    int fd = slowSocket(s.port());
    std::string req = get("/stalled");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto fut = stalledWrite.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_NE(fut.get(), "");
    ::close(fd);
  }
  downloader.join();
  EXPECT_TRUE(downloadOk.load());
}

TEST(HttpServer, SaturatedPoolAnswersLaterRatherThanFailing) {
  ServerOptions o;
  o.maxWorkers = 2;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool open = false;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::unique_lock lk(mu);
      ++inside;
      most = std::max(most, inside);
      cv.notify_all();
      if (r.path == "/block") cv.wait(lk, [&] { return open; });
      --inside;
    }
    (void)w.write("done " + r.path);
  }, o);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; i++) {
    clients.push_back(std::make_unique<RawClient>(s.port()));
    clients.back()->send(get("/block"));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return inside == 2; }));
  }
  // Requests past the cap wait for a worker; a quick one queues too.
  clients.push_back(std::make_unique<RawClient>(s.port()));
  clients.back()->send(get("/quick"));
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  for (size_t i = 0; i < clients.size(); i++) {
    auto r = clients[i]->read();
    ASSERT_TRUE(r) << "client " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, i < 6 ? "done /block" : "done /quick");
  }
  EXPECT_EQ(most, 2);
}

// A body slower than the minimum rate is ended once its grace is over,
// also while the server reads and drops the unread rest of a body after
// the answer; one that keeps up, or that pauses while it is ahead of the
// rate, lives. Small figures: 1000 bytes/s after a 600 ms grace, with a
// 3 s stall limit (the most a body may bank).
TEST(HttpServer, BodyBelowTheMinimumRateIsEnded) {
  ServerOptions o;
  o.minBodyRate = 1000;
  o.bodyRateGrace = 600ms;
  o.stallTimeout = 3s;
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/ignore") {
      (void)w.write("ignored");
      return;
    }
    std::optional<Error> err;
    std::string got = drainBody(r, &err);
    if (err) {
      w.writeHeader(400);
      (void)w.write(err->message());
      return;
    }
    (void)w.write(std::to_string(got.size()));
  }, o);
  struct Step {
    std::chrono::milliseconds pause;  // before the bytes
    size_t bytes;
  };
  auto every = [](std::chrono::milliseconds pause, size_t bytes, int times) {
    return std::vector<Step>(static_cast<size_t>(times), Step{pause, bytes});
  };
  struct Case {
    const char* name;
    const char* path;
    bool chunked;
    std::vector<Step> steps;
    bool ended;
  } cases[] = {
      {"10 bytes every 100 ms", "/read", false, every(100ms, 10, 100), true},
      {"chunked, 10 bytes every 100 ms", "/read", true, every(100ms, 10, 100), true},
      {"unread rest, 10 bytes every 100 ms", "/ignore", false, every(100ms, 10, 100), true},
      {"all at once", "/read", false, {{0ms, 200000}}, false},
      {"chunked, all at once", "/read", true, {{0ms, 200000}}, false},
      {"200 bytes every 100 ms", "/read", false, every(100ms, 200, 20), false},
      {"first byte late in the grace", "/read", false, {{250ms, 1}, {0ms, 50000}}, false},
      {"ahead, then a pause past the grace", "/read", false, {{0ms, 100000}, {1500ms, 1000}}, false},
      {"unread rest, ahead, then a pause", "/ignore", false, {{0ms, 10000}, {1500ms, 1000}}, false},
  };
  for (const auto& c : cases) {
    size_t total = 0;
    for (const auto& st : c.steps) total += st.bytes;
    RawClient cl(s.port());
    std::string header = "PUT " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\n";
    header += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                        : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    cl.send(header);
    std::optional<RawResponse> answer;
    if (std::string(c.path) == "/ignore") {
      answer = cl.read();  // before any body byte
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->body, "ignored") << c.name;
    }
    bool cut = false;
    for (const auto& st : c.steps) {
      // An answer (or the close) before the body is all sent: it was ended.
      if (st.pause.count() > 0 && cl.readable(static_cast<int>(st.pause.count()))) {
        cut = true;
        break;
      }
      std::string bytes(st.bytes, 'r');
      if (c.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        bytes = size + bytes + "\r\n";
      }
      cl.send(bytes);
    }
    if (c.chunked && !cut) cl.send("0\r\n\r\n");
    EXPECT_EQ(cut, c.ended) << c.name;
    if (std::string(c.path) == "/ignore") {
      if (c.ended) {
        EXPECT_TRUE(cl.closedByPeer()) << c.name;
      } else {
        // The rest was read and dropped: the connection carries on.
        cl.send(get("/ignore"));
        auto again = cl.read();
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->body, "ignored") << c.name;
      }
      continue;
    }
    answer = cl.read();
    ASSERT_TRUE(answer) << c.name;
    if (c.ended) {
      EXPECT_EQ(answer->status, 400) << c.name;
      EXPECT_EQ(answer->body, "http: request body too slow") << c.name;
      EXPECT_EQ(answer->header("Connection"), "close") << c.name;
    } else {
      EXPECT_EQ(answer->status, 200) << c.name;
      EXPECT_EQ(answer->body, std::to_string(total)) << c.name;
    }
  }
}

// Waiting for body bytes holds a thread but not one of the pool's: with
// both workers' worth of requests waiting for their bodies, others are
// still answered. The waits have a bound of their own, past which a read
// fails at once rather than holding one more thread.
TEST(HttpServer, BodyWaitsAreOutsideThePoolWithABoundOfTheirOwn) {
  ServerOptions o;
  o.maxWorkers = 2;
  o.maxBodyWaits = 3;
  o.minBodyRate = 0;  // the slow bodies stay as long as the test needs them
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<std::string> failures;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path != "/slow") {
      (void)w.write("ok");
      return;
    }
    {
      std::lock_guard lk(mu);
      ++entered;
      cv.notify_all();
    }
    std::optional<Error> err;
    std::string got = drainBody(r, &err);
    if (err) {
      {
        std::lock_guard lk(mu);
        failures.push_back(err->message());
        cv.notify_all();
      }
      w.writeHeader(503);
      return;
    }
    (void)w.write(std::to_string(got.size()));
  }, o);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; i++) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    slow.back()->send("PUT /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx");
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered == 4 && failures.size() == 1; }))
        << entered << " handlers in, " << failures.size() << " failed";
    EXPECT_EQ(failures[0], "http: too many request bodies waiting");
  }
  for (int i = 0; i < 3; i++) {
    RawClient probe(s.port());
    probe.send(get("/healthz"));
    auto r = probe.read();
    ASSERT_TRUE(r) << "probe " << i;
    EXPECT_EQ(r->body, "ok");
  }
  int served = 0, refused = 0;
  for (auto& c : slow) {
    c->send("123456789");
    auto r = c->read();
    ASSERT_TRUE(r);
    if (r->status == 200) {
      EXPECT_EQ(r->body, "10");
      ++served;
    } else {
      EXPECT_EQ(r->status, 503);
      ++refused;
    }
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(refused, 1);
}

// 2,000 clients in the middle of a request body that they send a byte at a
// time (the minimum rate is off here, so that nothing ends them): a probe
// is answered and a 100 MiB upload goes through meanwhile, and the slow
// bodies are served in full when they come.
TEST(HttpServer, SlowBodiesLeaveThreadsForOtherRequests) {
  ServerOptions o;
  o.minBodyRate = 0;
  o.maxWaitsPerClient = 0;  // all of them come from one address here
  o.readHeaderTimeout = 600s;
  std::atomic<int> inBody{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/healthz") {
      (void)w.write("ok");
      return;
    }
    if (r.path == "/slow") ++inBody;
    crypto::StreamHash h;
    std::vector<char> buf(r.path == "/slow" ? 4096 : 1 << 20);
    uint64_t total = 0;
    for (;;) {
      auto n = r.body().read(buf);
      if (!n) {
        w.writeHeader(400);
        (void)w.write(n.error().message());
        return;
      }
      if (*n == 0) break;
      h.update(buf.data(), *n);
      total += *n;
    }
    w.header().set("X-Upload-Sha256", crypto::hexLower(h.finish()));
    (void)w.write(std::to_string(total));
  }, o);
  const int n = connectionBudget(2000);
  constexpr size_t kSlowBody = 100000;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < n; i++) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    slow.back()->send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kSlowBody) + "\r\n\r\ns");
  }
  // Every one of them has its handler reading its body (a pool capped at
  // 512 threads would stop there).
  auto until = std::chrono::steady_clock::now() + 120s;
  while (inBody.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(inBody.load(), n);

  RawClient probe(s.port());
  probe.send(get("/healthz"));
  auto p = probe.read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "ok");

  constexpr uint64_t kUpload = 100ull << 20;
  Pattern gen;
  crypto::StreamHash want;
  uint64_t sent = 0;
  HttpRequest req;
  req.method = "PUT";
  req.url = s.url("/upload");
  req.timeoutMs = 300000;
  req.bodySource = [&](char* b, size_t k) {
    size_t got = gen.fill(b, static_cast<size_t>(std::min<uint64_t>(k, kUpload - sent)));
    want.update(b, got);
    sent += got;
    return got;
  };
  auto up = http(req);
  ASSERT_EQ(up.error, "");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, std::to_string(kUpload));
  EXPECT_EQ(up.header("X-Upload-Sha256"), crypto::hexLower(want.finish()));

  const std::string rest(kSlowBody - 1, 's');
  for (int i = 0; i < n; i++) {
    slow[static_cast<size_t>(i)]->send(rest);
    auto r = slow[static_cast<size_t>(i)]->read();
    ASSERT_TRUE(r) << "slow body " << i;
    EXPECT_EQ(r->body, std::to_string(kSlowBody)) << "slow body " << i;
  }
}

// ---- clients that read their answers slowly ----

// A client socket from a loopback address of its own that reads its answer
// at a pace of its own: a small receive buffer and small segments, so that
// the server's side of an answer that waits for it holds little kernel
// memory (some 140 KiB rather than megabytes on loopback), even with
// hundreds of them.
int readerSocket(uint16_t port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 16 << 10, segment = 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  bindFrom(fd, from);
  connectLoopback(fd, port);
  return fd;
}

// What a reader took of its answer: body bytes, and whether the server
// closed the connection.
struct Taken {
  uint64_t body = 0;
  bool closed = false;
  bool exact = true;  // every body byte is the file's (patternByte)
};

// Reads the answer on fd, `step` bytes at a time with `pause` between the
// reads (none: as fast as it comes), until `want` body bytes, the close or
// `most` in all; once it has `pauseAt` body bytes (0: before the first
// read) it pauses for `gap`.
Taken take(int fd, uint64_t want, size_t step, std::chrono::milliseconds pause, std::chrono::seconds most,
           uint64_t pauseAt = UINT64_MAX, std::chrono::milliseconds gap = {}) {
  Taken t;
  std::string head;
  bool inBody = false, paused = false;
  std::vector<char> buf(step);
  auto until = std::chrono::steady_clock::now() + most;
  while (t.body < want && std::chrono::steady_clock::now() < until) {
    if (!paused && t.body >= pauseAt) {
      paused = true;
      std::this_thread::sleep_for(gap);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) {
      t.closed = true;
      break;
    }
    size_t got = static_cast<size_t>(r);
    if (!inBody) {
      head.append(buf.data(), got);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      inBody = true;
      got = head.size() - end - 4;
    }
    const char* bytes = buf.data() + (static_cast<size_t>(r) - got);
    for (size_t i = 0; i < got && t.exact; i++) t.exact = bytes[i] == static_cast<char>(patternByte(t.body + i));
    t.body += got;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return t;
}

// A server that answers /file with a file by sendFile, /write with the
// same bytes by writes, /upload with the size of the body it read and
// anything else with "ok"; it keeps how each answer's writing ended.
struct AnswerServer {
  static constexpr uint64_t kFileSize = 8 << 20;
  explicit AnswerServer(ServerOptions o)
      : path(dir.file("answer.bin")), srv([this](ResponseWriter& w, Request& r) { handle(w, r); }, o) {}

  void handle(ResponseWriter& w, Request& r) {
    if (r.path == "/upload") {
      std::optional<Error> err;
      std::string got = drainBody(r, &err);
      if (err) {
        w.writeHeader(503);
        std::lock_guard lk(mu);
        ++uploadFailures;
        cv.notify_all();
      }
      (void)w.write(err ? err->message() : std::to_string(got.size()));
      return;
    }
    if (r.path != "/file" && r.path != "/write") {
      (void)w.write("ok");
      return;
    }
    {
      std::lock_guard lk(mu);
      ++entered;
      cv.notify_all();
    }
    w.header().set("Content-Length", std::to_string(kFileSize));
    Result<void> res = ok();
    int fd = ::open(path.c_str(), O_RDONLY);
    if (r.path == "/file") {
      res = w.sendFile(fd, 0, kFileSize);
    } else {
      std::string buf(256 << 10, '\0');
      for (uint64_t off = 0; off < kFileSize && res; off += buf.size()) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
        res = w.write(std::string_view(buf.data(), static_cast<size_t>(std::max<ssize_t>(n, 0))));
      }
    }
    ::close(fd);
    std::lock_guard lk(mu);
    ++ended;
    if (!res) failures.push_back(res.error().message());
    cv.notify_all();
  }

  // Waits (30 s at most) until `pred` holds, under the lock.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds most = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, most, [&] { return pred(); });
  }
  std::vector<std::string> failuresNow() {
    std::lock_guard lk(mu);
    return failures;
  }

  // A quick request, answered.
  void probe(const char* from = nullptr) {
    RawClient c(srv.port(), from);
    c.send(get("/healthz"));
    auto r = c.read();
    ASSERT_TRUE(r) << "no answer to /healthz";
    EXPECT_EQ(r->body, "ok");
  }
  // An upload whose handler waits for its bytes: half the body, a pause,
  // the rest. Its answer: the status and body.
  std::pair<int, std::string> pacedUpload(const char* from = nullptr) {
    RawClient c(srv.port(), from);
    const std::string half(32 << 10, 'u');
    c.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(2 * half.size()) + "\r\n\r\n" + half);
    if (!c.readable(300)) c.send(half);
    auto r = c.read();
    if (!r) return {0, "no answer"};
    return {r->status, r->body};
  }

  test::TempDir dir;
  std::string path;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, ended = 0, uploadFailures = 0;
  std::vector<std::string> failures;
  TestServer srv;  // last: its handler uses the rest
};

AnswerServer& withFile(AnswerServer& s) {
  std::string bytes(AnswerServer::kFileSize, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(patternByte(i));
  test::writeFile(s.path, bytes);
  return s;
}

// A write that waits for its client to take bytes holds a thread but not
// one of the pool's: with more answers waiting than there are workers,
// others are still answered. The waits have a bound of their own, past
// which a write fails at once rather than holding one more thread.
TEST(HttpServer, AnswerWaitsAreOutsideThePoolWithABoundOfTheirOwn) {
  ServerOptions o;
  o.maxWorkers = 2;
  o.maxSendWaits = 3;
  o.minSendRate = 0;  // the stalled readers stay as long as the test needs them
  AnswerServer s(o);
  withFile(s);
  std::vector<int> readers;
  for (const char* path : {"/file", "/file", "/write", "/write"}) {
    readers.push_back(readerSocket(s.srv.port()));
    std::string req = get(path);
    ::send(readers.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(s.waitFor([&] { return s.entered == 4 && s.failures.size() == 1; }))
      << s.entered << " handlers in, " << s.failuresNow().size() << " failed";
  EXPECT_EQ(s.failuresNow()[0], "http: too many answers waiting");
  for (int i = 0; i < 3; i++) s.probe();
  int whole = 0, cut = 0;
  for (int fd : readers) {
    Taken t = take(fd, AnswerServer::kFileSize, 64 << 10, {}, 60s);
    (t.body == AnswerServer::kFileSize ? whole : cut)++;
    ::close(fd);
  }
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(cut, 1);
}

// 600 clients from one address that take nothing of an 8 MiB file (as
// slow readers of a shared download would): /healthz is answered and an
// upload goes through meanwhile. The address holds only its share of the
// answer waits, past which its writes fail; a reader from another address
// still gets a place and its whole answer.
TEST(HttpServer, SlowReadersLeaveThreadsForOtherRequests) {
  ServerOptions o;
  o.readHeaderTimeout = 600s;
  o.minSendRate = 0;  // the stalled readers stay as long as the test needs them
  AnswerServer s(o);
  withFile(s);
  // Each takes a descriptor of the file too.
  const int n = std::min(600, connectionBudget(900) * 2 / 3);
  const int share = static_cast<int>(o.maxWaitsPerClient);
  std::vector<int> readers;
  for (int i = 0; i < n; i++) {
    readers.push_back(readerSocket(s.srv.port()));
    std::string req = get("/file");
    ::send(readers.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  // Every one of them has its handler in (a pool capped at 512 threads
  // would stop there); those past the share have failed.
  const int refused = std::max(0, n - share);
  ASSERT_TRUE(s.waitFor([&] { return s.entered == n && static_cast<int>(s.failures.size()) == refused; }, 120s))
      << s.entered << " of " << n << " handlers in, " << s.failuresNow().size() << " failed";
  for (const auto& f : s.failuresNow()) EXPECT_EQ(f, "http: too many answers waiting");

  s.probe();
  EXPECT_EQ(s.pacedUpload(), std::make_pair(200, std::to_string(64 << 10)));
  // Another address waits for its reader as long as that needs.
  int other = readerSocket(s.srv.port(), "127.0.0.2");
  std::string req = get("/file");
  ::send(other, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(s.waitFor([&] { return s.entered == n + 1; }));
  std::this_thread::sleep_for(500ms);  // its write meanwhile waits for room
  Taken t = take(other, AnswerServer::kFileSize, 64 << 10, {}, 60s);
  EXPECT_EQ(t.body, AnswerServer::kFileSize);
  ::close(other);
  for (int fd : readers) ::close(fd);
}

// Thousands of slow bodies from one address take only its share of the
// body waits: an upload from another address whose handler waits for its
// bytes still goes through, while the address's own gets no place.
TEST(HttpServer, SlowBodiesOfOneAddressLeaveWaitsForOthers) {
  ServerOptions o;
  o.maxBodyWaits = 64;
  o.maxWaitsPerClient = 16;
  o.minBodyRate = 0;  // the slow bodies stay as long as the test needs them
  o.readHeaderTimeout = 600s;
  AnswerServer s(o);
  const int n = connectionBudget(2000);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < n; i++) {
    slow.push_back(std::make_unique<RawClient>(s.srv.port()));
    slow.back()->send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx");
  }
  // Past the share, the address's bodies were refused at once.
  ASSERT_TRUE(s.waitFor([&] { return s.uploadFailures == n - 16; }, 120s)) << s.uploadFailures << " of " << n << " refused";
  for (int i = 0; i < 3; i++) {
    auto r = slow[static_cast<size_t>(n - 1 - i)]->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "http: too many request bodies waiting");
  }
  EXPECT_EQ(s.pacedUpload("127.0.0.2"), std::make_pair(200, std::to_string(64 << 10)));
  EXPECT_EQ(s.pacedUpload("127.0.0.1"), std::make_pair(503, std::string("http: too many request bodies waiting")));
}

// Many connections from a few addresses, each address within its share,
// fill every place of one kind of wait. An address that holds none still
// gets one (the busiest address gives one up: the waiter of its that looks
// first ends), so an honest download or upload from it finishes whole,
// while the bound holds. Each cap that refused or ended a wait is logged
// as a warning line with the count and the busiest addresses.
struct ManyAddresses {
  static constexpr int kAddresses = 10, kEach = 8;
  static constexpr size_t kBound = 48;
  static const char* address(int i) {
    static std::vector<std::string> names = [] {
      std::vector<std::string> v;
      for (int j = 0; j < kAddresses; j++) v.push_back("127.0.0." + std::to_string(j + 2));
      return v;
    }();
    return names[static_cast<size_t>(i)].c_str();
  }
  static ServerOptions options() {
    ServerOptions o;
    o.maxBodyWaits = o.maxSendWaits = kBound;
    o.maxWaitsPerClient = kEach;
    o.minBodyRate = o.minSendRate = 0;  // the slow clients stay as long as the test needs them
    o.readHeaderTimeout = 600s;
    return o;
  }
};

struct LogLines {
  LogLines() {
    log::processLogger().setSink([this](const std::string& line) {
      std::lock_guard lk(mu);
      lines.push_back(line);
    });
  }
  ~LogLines() { log::processLogger().setSink(nullptr); }
  std::vector<std::string> with(std::string_view text) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(HttpServer, SlowReadersOfManyAddressesLeaveAPlaceForAnHonestDownload) {
  LogLines log;
  AnswerServer s(ManyAddresses::options());
  withFile(s);
  const int n = ManyAddresses::kAddresses * ManyAddresses::kEach;
  std::vector<int> readers;
  for (int a = 0; a < ManyAddresses::kAddresses; a++) {
    for (int j = 0; j < ManyAddresses::kEach; j++) {
      readers.push_back(readerSocket(s.srv.port(), ManyAddresses::address(a)));
      std::string req = get("/file");
      ::send(readers.back(), req.data(), req.size(), MSG_NOSIGNAL);
    }
  }
  // The bound holds: past it the readers' answers were cut.
  const int over = n - static_cast<int>(ManyAddresses::kBound);
  ASSERT_TRUE(s.waitFor([&] { return s.entered == n && static_cast<int>(s.failures.size()) == over; }, 120s))
      << s.entered << " of " << n << " handlers in, " << s.failuresNow().size() << " failed";
  for (const auto& f : s.failuresNow()) EXPECT_EQ(f, "http: too many answers waiting");

  // Three honest downloads at once from an address that holds no place.
  std::vector<int> honest;
  for (int i = 0; i < 3; i++) {
    honest.push_back(readerSocket(s.srv.port(), "127.0.0.100"));
    std::string req = get(i % 2 ? "/write" : "/file");
    ::send(honest.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  std::vector<Taken> got(honest.size());
  {
    std::vector<std::thread> takers;
    for (size_t i = 0; i < honest.size(); i++) {
      takers.emplace_back([&, i] { got[i] = take(honest[i], AnswerServer::kFileSize, 4 << 10, 2ms, 120s); });
    }
    for (auto& t : takers) t.join();
  }
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].body, AnswerServer::kFileSize) << "honest download " << i;
    EXPECT_TRUE(got[i].exact) << "honest download " << i;
    ::close(honest[i]);
  }
  // Their places came from the slow readers: the bound still holds.
  ASSERT_TRUE(s.waitFor([&] { return static_cast<int>(s.failures.size()) >= over + 1; }, 30s));
  for (int fd : readers) ::close(fd);

  // The first refusal of each cause is written at once.
  auto bound = log.with("WARN http: answers cut: every answer wait is taken");
  ASSERT_FALSE(bound.empty());
  EXPECT_NE(bound[0].find("count="), std::string::npos) << bound[0];
  EXPECT_NE(bound[0].find("busiest=\"127.0.0."), std::string::npos) << bound[0];
  auto given = log.with("WARN http: answers cut: their wait went to an address holding fewer");
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(log.with("127.0.0.100=").size(), 0u) << "the honest address was refused";
}

// Past the bound of open connections the waiting ones of the address
// that holds the most make room, the longest waiting first (a batch of
// sixteen), so that a new client is served; the idle and silent
// connections of the addresses that hold fewer stay, as do the rest of
// the busiest's, and each closed one is counted in one warning line.
TEST(HttpServer, NearTheBoundOfOpenConnectionsTheBusiestAddressesIdleOnesMakeRoom) {
  LogLines log;
  ServerOptions o;
  o.maxConns = 38;
  o.readHeaderTimeout = 600s;  // the silent ones stay as long as the test needs them
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write("ok " + r.path); }, o);
  auto served = [&](RawClient& c, const std::string& path) {
    c.send(get(path));
    auto r = c.read();
    return r && r->body == "ok " + path;
  };
  struct Holder {
    const char* from;
    int idle, silent;
  } holders[] = {{"127.0.0.2", 30, 0}, {"127.0.0.3", 5, 0}, {"127.0.0.4", 0, 3}};
  std::vector<std::vector<std::unique_ptr<RawClient>>> held;
  for (const Holder& h : holders) {
    held.emplace_back();
    for (int i = 0; i < h.idle + h.silent; i++) {
      held.back().push_back(std::make_unique<RawClient>(s.port(), h.from));
      if (i < h.idle) {
        ASSERT_TRUE(served(*held.back().back(), "/warm")) << h.from << " " << i;
        // The answer reaches the client before its thread notes when the
        // connection began to wait: a pause keeps their order that of the
        // requests on a loaded machine.
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  // At the bound nothing is closed yet.
  EXPECT_FALSE(held[0][0]->readable(100));

  RawClient honest(s.port(), "127.0.0.5");
  EXPECT_TRUE(served(honest, "/healthz"));
  for (int i = 0; i < 16; i++) EXPECT_TRUE(held[0][static_cast<size_t>(i)]->closedByPeer()) << "oldest " << i;
  for (int i = 16; i < 30; i++) EXPECT_TRUE(served(*held[0][static_cast<size_t>(i)], "/again")) << "younger " << i;
  for (auto& c : held[1]) EXPECT_TRUE(served(*c, "/again"));
  for (auto& c : held[2]) EXPECT_TRUE(served(*c, "/late"));

  s.server().stop();
  auto closed = log.with("WARN http: waiting connections closed: the server is near its limit of open connections");
  ASSERT_FALSE(closed.empty());
  EXPECT_NE(closed[0].find("127.0.0.2=1"), std::string::npos) << closed[0];
  EXPECT_EQ(log.with("127.0.0.3=").size() + log.with("127.0.0.4=").size() + log.with("127.0.0.5=").size(), 0u);
}

// What a connection holds counts against the bound of open connections: a
// download its socket and its file. Below the bound slow readers stay;
// past it, with no connection waiting, the transfers of the address that
// holds the most end, as many as the bound is passed by, while the
// readers of the addresses that hold fewer stay.
TEST(HttpServer, NearTheBoundOfOpenConnectionsTheBusiestAddressesTransfersMakeRoom) {
  LogLines log;
  ServerOptions o;
  o.maxConns = 40;
  o.minBodyRate = o.minSendRate = 0;  // the slow readers stay as long as the test needs them
  o.readHeaderTimeout = 600s;
  AnswerServer s(o);
  withFile(s);
  std::vector<int> readers;
  // One at a time, so that none still waits for its header when the next
  // comes.
  auto read = [&](const char* from, int n) {
    for (int i = 0; i < n; i++) {
      readers.push_back(readerSocket(s.srv.port(), from));
      std::string req = get("/file");
      ::send(readers.back(), req.data(), req.size(), MSG_NOSIGNAL);
      const int want = static_cast<int>(readers.size());
      ASSERT_TRUE(s.waitFor([&] { return s.entered == want; })) << from << " " << i;
    }
  };
  // 16 downloads hold 32 descriptors: within the bound, over a watchdog's look.
  read("127.0.0.2", 12);
  read("127.0.0.3", 4);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(s.failuresNow().empty());
  // Six more pass it by a few.
  read("127.0.0.4", 6);
  ASSERT_TRUE(s.waitFor([&] { return !s.failures.empty(); }, 30s));
  std::this_thread::sleep_for(1500ms);
  const auto cut = s.failuresNow();
  EXPECT_LE(cut.size(), 8u);
  for (const auto& f : cut) EXPECT_EQ(f, "http: answer cut: the server is near its descriptor limit");
  for (int fd : readers) ::close(fd);
  ASSERT_TRUE(s.waitFor([&] { return s.ended == static_cast<int>(readers.size()); }, 60s));
  s.srv.server().stop();

  // Written at once, and the rest of the burst when the server ends.
  auto lines = log.with("WARN http: answers cut: the server is near its descriptor limit");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_NE(line.find("addresses=1 busiest=\"127.0.0.2="), std::string::npos) << line;
  }
}

TEST(HttpServer, SlowBodiesOfManyAddressesLeaveAPlaceForAnHonestUpload) {
  LogLines log;
  AnswerServer s(ManyAddresses::options());
  const int n = ManyAddresses::kAddresses * ManyAddresses::kEach;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int a = 0; a < ManyAddresses::kAddresses; a++) {
    for (int j = 0; j < ManyAddresses::kEach; j++) {
      slow.push_back(std::make_unique<RawClient>(s.srv.port(), ManyAddresses::address(a)));
      slow.back()->send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx");
    }
  }
  const int over = n - static_cast<int>(ManyAddresses::kBound);
  ASSERT_TRUE(s.waitFor([&] { return s.uploadFailures == over; }, 120s)) << s.uploadFailures << " of " << n << " refused";
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(s.pacedUpload("127.0.0.100"), std::make_pair(200, std::to_string(64 << 10))) << "honest upload " << i;
  }
  s.probe("127.0.0.101");
  auto bound = log.with("WARN http: request bodies refused: every body wait is taken");
  ASSERT_FALSE(bound.empty());
  EXPECT_NE(bound[0].find("busiest=\"127.0.0."), std::string::npos) << bound[0];
  EXPECT_EQ(log.with("127.0.0.100=").size(), 0u) << "the honest address was refused";
}

// An answer that its client takes more slowly than the minimum rate is
// ended once the grace and what it banked are spent; one that keeps up,
// or that pauses while it is ahead, lives. Small figures: 200 KB/s after
// a 500 ms grace, with a 10 s stall limit (the most an answer may bank):
// the half of the file taken before the pause banks 21 s, cut to those
// 10 s, so a loaded machine's slower reading before it still leaves far
// more than the 1.5 s pause in the bank.
TEST(HttpServer, AnswerBelowTheMinimumRateIsEnded) {
  ServerOptions o;
  o.minSendRate = 200'000;
  o.sendRateGrace = 500ms;
  o.stallTimeout = 10s;
  AnswerServer s(o);
  withFile(s);
  constexpr uint64_t kSize = AnswerServer::kFileSize;
  struct Case {
    const char* name;
    const char* path;
    size_t step;
    std::chrono::milliseconds pause;
    uint64_t pauseAt;
    std::chrono::milliseconds gap;
    bool ended;
  } cases[] = {
      {"file, 8 KiB every 100 ms", "/file", 8 << 10, 100ms, UINT64_MAX, {}, true},
      {"writes, 8 KiB every 100 ms", "/write", 8 << 10, 100ms, UINT64_MAX, {}, true},
      {"file, nothing taken for a while", "/file", 64 << 10, 0ms, 0, 5000ms, true},
      {"file, as fast as it comes", "/file", 64 << 10, 0ms, UINT64_MAX, {}, false},
      {"writes, as fast as it comes", "/write", 64 << 10, 0ms, UINT64_MAX, {}, false},
      {"file, ahead, then a pause within the bank", "/file", 64 << 10, 0ms, kSize / 2, 1500ms, false},
  };
  for (const auto& c : cases) {
    size_t failedBefore = s.failuresNow().size();
    int fd = readerSocket(s.srv.port());
    std::string req = get(c.path);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    Taken t = take(fd, kSize, c.step, c.pause, 60s, c.pauseAt, c.gap);
    ::close(fd);
    EXPECT_EQ(t.body < kSize, c.ended) << c.name << ": " << t.body << " bytes";
    if (c.ended) {
      EXPECT_TRUE(t.closed) << c.name;
      ASSERT_TRUE(s.waitFor([&] { return s.failures.size() == failedBefore + 1; })) << c.name;
      EXPECT_EQ(s.failuresNow().back(), "http: client takes the answer too slowly") << c.name;
    }
  }
  EXPECT_TRUE(s.waitFor([&] { return s.ended == static_cast<int>(std::size(cases)); }));
  EXPECT_EQ(s.failuresNow().size(), 3u);
}

// ---- volume ----

// 1 GiB up through a handler that hashes it and 1 GiB back in 1 MiB
// writes, with the process's resident memory watched throughout.
TEST(HttpServer, GigabyteBothWaysInBoundedMemory) {
  constexpr uint64_t kSize = 1ull << 30;
  Pattern expectGen;
  crypto::StreamHash expect;
  {
    std::vector<char> buf(1 << 20);
    for (uint64_t done = 0; done < kSize; done += buf.size()) {
      expectGen.fill(buf.data(), buf.size());
      expect.update(buf.data(), buf.size());
    }
  }
  const std::string want = crypto::hexLower(expect.finish());

  TestServer s([&](ResponseWriter& w, Request& r) {
    crypto::StreamHash h;
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
      auto n = r.body().read(buf);
      if (!n) {
        w.writeHeader(400);
        return;
      }
      if (*n == 0) break;
      h.update(buf.data(), *n);
      total += *n;
    }
    w.header().set("X-Upload-Sha256", crypto::hexLower(h.finish()));
    w.header().set("X-Upload-Size", std::to_string(total));
    Pattern out = expectGen;
    out.reset();
    for (uint64_t done = 0; done < kSize; done += buf.size()) {
      out.fill(buf.data(), buf.size());
      if (!w.write(std::string_view(buf.data(), buf.size()))) return;
    }
  });

  std::atomic<bool> running{true};
  long before = test::rssKiB(getpid());
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (running.load()) {
      long now = test::rssKiB(getpid());
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(20ms);
    }
  });

  Pattern upGen = expectGen;
  upGen.reset();
  uint64_t sent = 0;
  crypto::StreamHash down;
  uint64_t received = 0;
  HttpRequest req;
  req.method = "PUT";
  req.url = s.url("/gig");
  req.timeoutMs = 600000;
  req.bodySource = [&](char* p, size_t n) {
    size_t k = upGen.fill(p, static_cast<size_t>(std::min<uint64_t>(n, kSize - sent)));
    sent += k;
    return k;
  };
  req.bodySink = [&](const char* p, size_t n) {
    down.update(p, n);
    received += n;
    return true;
  };
  auto resp = http(req);
  running.store(false);
  sampler.join();
  long after = test::rssKiB(getpid());

  ASSERT_EQ(resp.error, "");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("X-Upload-Size"), std::to_string(kSize));
  EXPECT_EQ(resp.header("X-Upload-Sha256"), want);
  EXPECT_EQ(resp.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(crypto::hexLower(down.finish()), want);
  EXPECT_LT(peak.load() - before, 100 * 1024) << "before " << before << " KiB, peak " << peak.load() << " KiB";
  EXPECT_LT(after - before, 100 * 1024);
}

}  // namespace
}  // namespace lumbra::http
