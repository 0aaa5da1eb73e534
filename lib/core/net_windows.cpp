// Winsock behind the POSIX-shaped calls. A SOCKET is a kernel handle whose
// value fits an int in practice (handles are small multiples of four), which
// keeps one descriptor type for the code above.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/core/net.h"

namespace lumbra::net {

namespace {

SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

int errnoFor(int e) {
  switch (e) {
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINTR: return EINTR;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEACCES: return EACCES;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEINVAL: return EINVAL;
    case WSAEFAULT: return EFAULT;
    default: return EIO;
  }
}

int failLast() {
  errno = errnoFor(WSAGetLastError());
  return -1;
}

// A new socket as a descriptor, made non-blocking if asked (closed and -1
// when that fails).
int finishSocket(SOCKET s, bool nonBlocking) {
  if (nonBlocking) {
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
      int e = failLast();
      closesocket(s);
      return e;
    }
  }
  return static_cast<int>(s);
}

bool readable(int fd) {
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) > 0;
}

}  // namespace

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

int poll(PollFd* fds, size_t n, int ms) {
  WSAPOLLFD p[8];
  if (n > 8) n = 8;
  for (size_t i = 0; i < n; i++) {
    p[i].fd = sock(fds[i].fd);
    p[i].events = 0;
    if (fds[i].events & pollIn) p[i].events |= POLLRDNORM;
    if (fds[i].events & pollOut) p[i].events |= POLLWRNORM;
    p[i].revents = 0;
  }
  int r = WSAPoll(p, static_cast<ULONG>(n), ms);
  if (r < 0) return failLast();
  for (size_t i = 0; i < n; i++) {
    short got = 0;
    if (p[i].revents & (POLLRDNORM | POLLRDBAND)) got |= pollIn;
    if (p[i].revents & POLLWRNORM) got |= pollOut;
    if (p[i].revents & (POLLERR | POLLNVAL)) got |= pollErr;
    if (p[i].revents & POLLHUP) got |= pollHup;
    fds[i].revents = got;
  }
  return r;
}

int socket(int family, int type, int protocol, bool nonBlocking) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return failLast();
  return finishSocket(s, nonBlocking);
}

int accept(int listenFd, sockaddr* peer, socklen* len, bool nonBlocking) {
  SOCKET s = ::accept(sock(listenFd), peer, len);
  if (s == INVALID_SOCKET) return failLast();
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return finishSocket(s, nonBlocking);
}

int connect(int fd, const sockaddr* addr, socklen len) {
  if (::connect(sock(fd), addr, len) == 0) return 0;
  int e = WSAGetLastError();
  errno = e == WSAEWOULDBLOCK ? EINPROGRESS : errnoFor(e);
  return -1;
}

int pendingError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    failLast();
    return errno;
  }
  return err == 0 ? 0 : errnoFor(err);
}

int64_t recv(int fd, void* p, size_t n, int flags) {
  if ((flags & dontWait) && !readable(fd)) {
    errno = EAGAIN;
    return -1;
  }
  int len = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  int r = ::recv(sock(fd), static_cast<char*>(p), len, (flags & peek) ? MSG_PEEK : 0);
  if (r == SOCKET_ERROR) return failLast();
  return r;
}

int64_t send(int fd, const void* p, size_t n) {
  int len = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  int r = ::send(sock(fd), static_cast<const char*>(p), len, 0);
  if (r == SOCKET_ERROR) return failLast();
  return r;
}

int64_t sendPieces(int fd, const Piece* pieces, size_t n) {
  WSABUF bufs[16];
  if (n > 16) n = 16;
  for (size_t i = 0; i < n; i++) {
    bufs[i].buf = const_cast<char*>(pieces[i].data);
    bufs[i].len = pieces[i].size > 0x7fffffff ? 0x7fffffff : static_cast<ULONG>(pieces[i].size);
  }
  DWORD sent = 0;
  if (WSASend(sock(fd), bufs, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0) return failLast();
  return sent;
}

// The file road copies through a buffer here (the caller's loop).
// TransmitFile, tried on this road, sent at half the buffered loop's rate
// under wine.
int64_t sendFile(int, int, uint64_t&, size_t) {
  errno = ENOSYS;
  return -1;
}

// Winsock has no such count that wine has too.
int64_t sendQueued(int) { return -1; }

int bind(int fd, const sockaddr* addr, socklen len) {
  if (::bind(sock(fd), addr, len) != 0) return failLast();
  return 0;
}
int listen(int fd, int backlog) {
  if (::listen(sock(fd), backlog) != 0) return failLast();
  return 0;
}
int localAddress(int fd, sockaddr* addr, socklen* len) {
  if (::getsockname(sock(fd), addr, len) != 0) return failLast();
  return 0;
}
// SO_REUSEADDR on Windows would let another program bind the same port;
// a closed listener's port is free again at once without it.
void reuseAddress(int fd) { setOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

int setOption(int fd, int level, int name, int value) {
  if (::setsockopt(sock(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) return failLast();
  return 0;
}

// Winsock has no cork; with Nagle off every send goes out as it is, which
// the writers above already gather into large sends.
void cork(int, bool) {}

void keepAlive(int fd, int idleSeconds, int intervalSeconds) {
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  tcp_keepalive ka{1, static_cast<ULONG>(idleSeconds) * 1000, static_cast<ULONG>(intervalSeconds) * 1000};
  DWORD got = 0;
  WSAIoctl(sock(fd), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

int shutdown(int fd, int how) {
  if (::shutdown(sock(fd), how == shutWrite ? SD_SEND : SD_BOTH) != 0) return failLast();
  return 0;
}

int close(int fd) {
  if (closesocket(sock(fd)) != 0) return failLast();
  return 0;
}

void wakePair(int fds[2]) { fds[0] = fds[1] = -1; }
void wake(int) {}
void closeWake(int) {}

// WSAPoll over the armed sockets. Winsock has no descriptor to wake a
// poll with, so waits are cut into short slices that notice new sockets.
struct Poller::Impl {
  std::mutex mu;
  std::unordered_map<int, void*> armed;
  bool woken = false;
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}
Poller::~Poller() = default;

int Poller::watch(int fd, void* tag) {
  std::lock_guard lk(impl_->mu);
  impl_->armed[fd] = tag;
  return 0;
}

void Poller::forget(int fd) {
  std::lock_guard lk(impl_->mu);
  impl_->armed.erase(fd);
}

int Poller::wait(void** tags, int max, int ms) {
  constexpr int kSlice = 20;
  std::vector<WSAPOLLFD> fds;
  std::vector<void*> want;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->woken) {
      impl_->woken = false;
      return 0;
    }
    for (auto& [fd, tag] : impl_->armed) {
      fds.push_back(WSAPOLLFD{sock(fd), POLLRDNORM, 0});
      want.push_back(tag);
    }
  }
  int slice = ms < 0 ? kSlice : std::min(ms, kSlice);
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(slice));
    return 0;
  }
  int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), slice);
  if (r < 0) {
    // Every socket of this look was forgotten and closed meanwhile (wine
    // fails the whole call then): nothing is ready, and the next look
    // leaves them out.
    if (WSAGetLastError() == WSAENOTSOCK) return 0;
    return failLast();
  }
  int got = 0;
  std::lock_guard lk(impl_->mu);
  for (size_t i = 0; i < fds.size() && got < max; i++) {
    if (fds[i].revents == 0) continue;
    int fd = static_cast<int>(fds[i].fd);
    auto it = impl_->armed.find(fd);
    // Forgotten or watched anew for another owner meanwhile: not this report's.
    if (it == impl_->armed.end() || it->second != want[i]) continue;
    impl_->armed.erase(it);
    tags[got++] = want[i];
  }
  return got;
}

void Poller::wake() {
  std::lock_guard lk(impl_->mu);
  impl_->woken = true;
}

std::string errorText(int err) {
  switch (err) {
    case EAGAIN: return "resource temporarily unavailable";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNREFUSED: return "connection refused";
    case ENOTCONN: return "transport endpoint is not connected";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "connection timed out";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EINPROGRESS: return "operation now in progress";
    default: return std::strerror(err);
  }
}

}  // namespace lumbra::net
