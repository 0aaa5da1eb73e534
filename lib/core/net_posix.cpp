/*
 * Hands the socket calls to their Linux system calls, so a failure keeps the kernel's own -1 and
 * errno. Sockets, pipes and epoll descriptors are created close-on-exec. Poller keeps its sockets
 * in an epoll set: watch arms one with its tag, wait returns the tag and leaves the socket
 * disarmed, and whoever took it calls watch again for the next report. An eventfd in the same set,
 * registered under a null tag, lets wake end a wait from another thread.
 */
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "lib/core/net.h"

namespace lumbra::net {

// Equal bit values, with the equal size checked in poll, let a PollFd array go to the kernel by a
// cast, with no translation.
static_assert(pollIn == POLLIN && pollOut == POLLOUT && pollErr == POLLERR && pollHup == POLLHUP);

// sendfile has no MSG_NOSIGNAL: a client that hangs up in the middle of a
// file would otherwise end the whole process with SIGPIPE instead of failing
// that one write with EPIPE.
void startup() { ::signal(SIGPIPE, SIG_IGN); }

int poll(PollFd* fds, size_t n, int ms) {
  static_assert(sizeof(PollFd) == sizeof(pollfd));
  return ::poll(reinterpret_cast<pollfd*>(fds), static_cast<nfds_t>(n), ms);
}

// The flags go in with the creating call, so a fork and exec in another thread cannot inherit the
// socket before it is marked.
int socket(int family, int type, int protocol, bool nonBlocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}
// On Linux an accepted socket does not take over the listener's non-blocking mode, so it is asked
// for here.
int accept(int listenFd, sockaddr* peer, socklen* len, bool nonBlocking) {
  return ::accept4(listenFd, peer, len, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
}
int connect(int fd, const sockaddr* addr, socklen len) { return ::connect(fd, addr, len); }
// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come up.
int pendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int64_t recv(int fd, void* p, size_t n, int flags) {
  int f = 0;
  if (flags & dontWait) f |= MSG_DONTWAIT;
  if (flags & peek) f |= MSG_PEEK;
  return ::recv(fd, p, n, f);
}
int64_t send(int fd, const void* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); }

// Takes at most 16 pieces a call: of 20, the last four are left out and the result counts bytes of
// the first 16 only, so the caller must go on from the returned count.
int64_t sendPieces(int fd, const Piece* pieces, size_t n) {
  iovec iov[16];
  if (n > 16) n = 16;
  for (size_t i = 0; i < n; i++) {
    iov[i].iov_base = const_cast<char*>(pieces[i].data);
    iov[i].iov_len = pieces[i].size;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

int64_t sendFile(int fd, int fileFd, uint64_t& offset, size_t n) {
  off_t off = static_cast<off_t>(offset);
  ssize_t r = ::sendfile(fd, fileFd, &off, n);
  // sendfile moves off past what it sent: from 1000, a send of 300 bytes leaves 1300. The file's
  // own position stays where it was.
  offset = static_cast<uint64_t>(off);
  return r;
}

int64_t sendQueued(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

int bind(int fd, const sockaddr* addr, socklen len) { return ::bind(fd, addr, len); }
int listen(int fd, int backlog) { return ::listen(fd, backlog); }
int localAddress(int fd, sockaddr* addr, socklen* len) { return ::getsockname(fd, addr, len); }
void reuseAddress(int fd) { setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int setOption(int fd, int level, int name, int value) { return ::setsockopt(fd, level, name, &value, sizeof value); }
void cork(int fd, bool on) { setOption(fd, IPPROTO_TCP, TCP_CORK, on ? 1 : 0); }
void keepAlive(int fd, int idleSeconds, int intervalSeconds) {
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
}

int shutdown(int fd, int how) { return ::shutdown(fd, how == shutWrite ? SHUT_WR : SHUT_RDWR); }
int close(int fd) { return ::close(fd); }

void wakePair(int fds[2]) {
  // Non-blocking, so a wake on a full pipe returns at once; the bytes already waiting wake the
  // poll anyway.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}
void wake(int writeFd) {
  char b = 1;
  [[maybe_unused]] ssize_t w = ::write(writeFd, &b, 1);
}
void closeWake(int fd) { ::close(fd); }

// epoll in one-shot mode: a report disarms the socket, so the waiting
// thread and the one that takes the socket over never see it at once.
struct Poller::Impl {
  int ep = -1;
  int ev = -1;  // eventfd for wake()
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {
  impl_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->ep >= 0 && impl_->ev >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    // Null marks the eventfd in wait, so a socket's tag must not be null.
    e.data.ptr = nullptr;
    ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, impl_->ev, &e);
  }
}

Poller::~Poller() {
  if (impl_->ev >= 0) ::close(impl_->ev);
  if (impl_->ep >= 0) ::close(impl_->ep);
}

int Poller::watch(int fd, void* tag) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  e.data.ptr = tag;
  // A reported socket stays in the set disarmed, so changing it arms it again; ENOENT means it is
  // not in the set yet and has to be added.
  if (::epoll_ctl(impl_->ep, EPOLL_CTL_MOD, fd, &e) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, fd, &e);
}

void Poller::forget(int fd) { ::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, fd, nullptr); }

// The result can be lower than epoll's count: three events, one of them the eventfd, give two
// tags. A signal counts as an empty wait.
int Poller::wait(void** tags, int max, int ms) {
  epoll_event evs[256];
  if (max > 256) max = 256;
  int n = ::epoll_wait(impl_->ep, evs, max, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  int got = 0;
  for (int i = 0; i < n; i++) {
    if (evs[i].data.ptr == nullptr) {
      uint64_t v;
      // Reading resets the counter, so several wakes end one wait; left unread, it would end all
      // later waits at once.
      [[maybe_unused]] ssize_t r = ::read(impl_->ev, &v, sizeof v);
      continue;
    }
    tags[got++] = evs[i].data.ptr;
  }
  return got;
}

void Poller::wake() {
  // The count stays until wait reads it, so a wake sent before the wait is not lost.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->ev, &one, sizeof one);
}

std::string errorText(int err) { return std::strerror(err); }

}  // namespace lumbra::net
