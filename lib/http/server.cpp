// The listener and the Server: binding the address, accepting
// connections (and setting their socket options) and handing each to a
// waiting set in turn, and the server's stop and end. The rest of the
// server is in units of its own; lib/http/server_internal.h names them.
#include "lib/http/server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/core/net.h"
#include "lib/core/os.h"
#include "lib/http/server_conn.h"
#include "lib/http/server_internal.h"
#include "lib/log/log.h"
#include "lib/log/throttle.h"

namespace lumbra::http {

const Error errServerClosed = Error::sentinel("http: Server closed");

namespace detail {

std::string errnoText(int e) {
  std::string s = net::errorText(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace detail

namespace {

using detail::after;
using detail::Conn;
using detail::ConnHandle;
using detail::errnoText;
using detail::Shard;
using detail::Shared;

std::string formatAddr(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    uint16_t port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; they are
      // IPv4 peers and read as such.
      in_addr v4;
      std::memcpy(&v4, reinterpret_cast<const unsigned char*>(&a->sin6_addr) + 12, 4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string out(1, '[');
    out += buf;
    out += "]:";
    out += std::to_string(port);
    return out;
  }
  return "unknown";
}

// The client as the shares of the waits count it: an IPv4 address whole
// (also one mapped into IPv6), an IPv6 one by its /64 network.
detail::ClientKey clientKey(const sockaddr_storage& sa) {
  detail::ClientKey k;
  if (sa.ss_family == AF_INET) {
    uint32_t v4;
    std::memcpy(&v4, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, 4);
    k.lo = (uint64_t{0xffff} << 32) | v4;
  } else if (sa.ss_family == AF_INET6) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr)) {
      uint32_t v4;
      std::memcpy(&v4, b + 12, 4);
      k.lo = (uint64_t{0xffff} << 32) | v4;
    } else {
      std::memcpy(&k.hi, b, 8);
      k.lo = 1;  // no IPv4 key has this low half
    }
  }
  return k;
}

// The open connections past which waiting ones make room: as set, or the
// descriptor limit less a reserve for what else the process opens.
size_t connBudget(size_t configured) {
  if (configured > 0) return configured;
  const size_t limit = os::descriptorLimit();
  if (limit == 0) return 0;
  const size_t reserve = std::max<size_t>(64, limit / 4);
  return limit > reserve * 2 ? limit - reserve : limit / 2;
}

}  // namespace

std::string detail::clientName(const ClientKey& k) {
  char buf[INET6_ADDRSTRLEN];
  if (k.hi == 0 && (k.lo >> 32) == 0xffff) {
    const uint32_t v4 = static_cast<uint32_t>(k.lo);
    in_addr a;
    std::memcpy(&a, &v4, 4);
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string("unknown");
  }
  if (k.lo != 1) return "unknown";
  in6_addr a{};
  std::memcpy(&a, &k.hi, 8);
  return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? std::string(buf) + "/64" : std::string("unknown");
}

// ---- Server ----

struct Server::Impl {
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  int listenFd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::string addr;  // as given to listen, for error texts
  std::mutex serveMu;
  std::condition_variable serveCv;
  bool serving = false;
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  net::startup();
  impl_->sh->handler = std::move(handler);
  impl_->sh->opts = options;
  net::wakePair(impl_->wake);
}

Server::~Server() {
  stop();
  {
    std::unique_lock lk(impl_->serveMu);
    impl_->serveCv.wait(lk, [&] { return !impl_->serving; });
  }
  // A connection thread still holds the shared state for a moment after
  // it has counted itself out, and would destroy whatever the handler
  // captured if it let go last: after the caller has moved on, maybe while
  // the process exits. The handler is released here, on this thread.
  Handler released;
  Shared& sh = *impl_->sh;
  {
    std::unique_lock lk(sh.mu);
    sh.cv.wait(lk, [&] { return sh.active == 0; });
    released.swap(sh.handler);
  }
  released = nullptr;
  detail::endThreads(sh);
  if (impl_->listenFd >= 0) net::close(impl_->listenFd);
  for (int fd : impl_->wake) {
    if (fd >= 0) net::closeWake(fd);
  }
}

Result<void> Server::listen(const std::string& addr) {
  if (impl_->listenFd >= 0) return fail("http: already listening");
  const std::string what = "listen tcp " + addr + ": ";
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail(what + "address " + addr + ": missing ']' in address");
    host = addr.substr(1, close - 1);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail(what + "address " + addr + ": missing port in address");
    }
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail(what + "address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail(what + "address " + addr + ": too many colons in address");
    port = addr.substr(colon + 1);
  }
  if (port.empty()) port = "0";

  sockaddr_storage sa{};
  net::socklen saLen = 0;
  bool dualStack = false;
  if (host.empty() || host == "::") {
    // All interfaces: one IPv6 socket that takes IPv4 too, where the
    // machine has IPv6 at all.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc != 0) return fail(what + "lookup port " + port + ": " + gai_strerror(rc));
    uint16_t p = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port;
    ::freeaddrinfo(res);
    int probe = net::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe >= 0) {
      net::close(probe);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_any;
      a6->sin6_port = p;
      saLen = sizeof(sockaddr_in6);
      dualStack = true;
    } else {
      if (host == "::") return fail(what + "socket: " + errnoText(errno));
      auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      a4->sin_port = p;
      saLen = sizeof(sockaddr_in);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return fail(what + "lookup " + host + ": " + gai_strerror(rc));
    // A name with both families (localhost) is served on its IPv4 address.
    addrinfo* pick = res;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&sa, pick->ai_addr, pick->ai_addrlen);
    saLen = static_cast<net::socklen>(pick->ai_addrlen);
    ::freeaddrinfo(res);
  }

  int fd = net::socket(sa.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return fail(what + "socket: " + errnoText(errno));
  net::reuseAddress(fd);
  if (dualStack) net::setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (net::bind(fd, reinterpret_cast<sockaddr*>(&sa), saLen) != 0) {
    int e = errno;
    net::close(fd);
    return fail(what + "bind: " + errnoText(e));
  }
  if (net::listen(fd, 4096) != 0) {
    int e = errno;
    net::close(fd);
    return fail(what + "listen: " + errnoText(e));
  }
  sockaddr_storage bound{};
  net::socklen len = sizeof bound;
  net::localAddress(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listenFd = fd;
  impl_->addr = addr;
  return ok();
}

uint16_t Server::port() const { return impl_->port; }

Result<void> Server::serve() {
  Impl& im = *impl_;
  if (im.listenFd < 0) return fail("http: serve called before listen");
  {
    std::lock_guard lk(im.serveMu);
    if (im.serving) return fail("http: already serving");
    im.serving = true;
  }
  struct Done {
    Impl& im;
    ~Done() {
      std::lock_guard lk(im.serveMu);
      im.serving = false;
      im.serveCv.notify_all();
    }
  } done{im};

  auto sh = im.sh;
  sh->connBudget = connBudget(sh->opts.maxConns);
  if (auto r = detail::startThreads(sh); !r) return r;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (sh->stopping.load()) return fail(errServerClosed);
    net::PollFd pf[2] = {{im.listenFd, net::pollIn, 0}, {im.wake[0], net::pollIn, 0}};
    int pr = net::poll(pf, im.wake[0] >= 0 ? 2 : 1, im.wake[0] >= 0 ? -1 : 100);
    if (pr < 0 && errno != EINTR) return fail("accept tcp " + im.addr + ": poll: " + errnoText(errno));
    if (sh->stopping.load()) return fail(errServerClosed);
    if (pr <= 0 || !(pf[0].revents & (net::pollIn | net::pollErr | net::pollHup))) continue;

    sockaddr_storage peer{};
    net::socklen plen = sizeof peer;
    int fd = net::accept(im.listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, true);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: waiting connections make room
        // (the files of requests being served took more than the reserve),
        // and transfers of the busiest addresses when none waits; else the
        // listener waits for connections to end instead of giving up.
        if (e == EMFILE || e == ENFILE) detail::tellDescriptorsRanOut("accept");
        if (sh->shedding.load() == 0 && detail::shedWaiting(*sh, detail::shedBatch(*sh)) > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (sh->cutsPending.load() == 0) sh->cutTransfers(detail::shedBatch(*sh));
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // Clients cause these as often as they connect: a bounded number
        // of lines, with counts.
        static log::Throttle lines(log::processLogger());
        lines.note(errnoText(e), log::Level::Warn, "http: accept error",
                   {{"error", errnoText(e)}, {"retry_ms", static_cast<int64_t>(backoff.count())}}, "");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return fail("accept tcp " + im.addr + ": " + errnoText(e));
    }
    backoff = std::chrono::milliseconds(0);
    net::setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // No read time-out guards a body, so a peer that vanished without a
    // word is found by TCP keep-alive probes.
    net::keepAlive(fd, 15, 15);
    Shard& shard = *sh->shards[sh->nextShard.fetch_add(1, std::memory_order_relaxed) % sh->shards.size()];
    auto fresh = std::make_unique<Conn>(sh, shard, fd, formatAddr(peer), clientKey(peer));
    size_t excess = 0;
    {
      std::lock_guard lk(sh->mu);
      if (sh->stopping.load()) {
        fresh.reset();
        net::close(fd);
        return fail(errServerClosed);
      }
      sh->conns.insert(fd);
      ++sh->active;
      excess = sh->excessHeld();
    }
    // Past the bound of what open connections hold, waiting ones make
    // room, a batch at a time, and transfers of the busiest addresses when
    // too few wait, before the descriptors run out and a new client waits.
    if (excess > 0) detail::makeRoom(*sh, excess);
    // Counted in: from here on its end is a close (CloseConn). The first
    // request's header has the header time from the accept on; the pool
    // waits for it, so this loop goes straight back to accept.
    detail::park(ConnHandle(fresh.release()), Shard::Wait::Header, after(sh->opts.readHeaderTimeout));
  }
}

Result<void> Server::listenAndServe(const std::string& addr) {
  if (auto r = listen(addr); !r) return r;
  return serve();
}

void Server::stop() {
  auto& sh = *impl_->sh;
  sh.stopping.store(true);
  if (impl_->wake[1] >= 0) net::wake(impl_->wake[1]);
  std::lock_guard lk(sh.mu);
  for (int fd : sh.conns) net::shutdown(fd, net::shutBoth);
}

}  // namespace lumbra::http
