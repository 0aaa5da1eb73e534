// TCP sockets in one form for every platform: descriptors are ints, errors
// come back as -1 with a POSIX error number in errno, and the address
// structures and resolver calls are the system's own (included here).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumbra::net {

#ifdef _WIN32
using socklen = int;
#else
using socklen = socklen_t;
#endif

// Readiness for poll.
inline constexpr short pollIn = 0x1;
inline constexpr short pollOut = 0x4;
inline constexpr short pollErr = 0x8;
inline constexpr short pollHup = 0x10;
struct PollFd {
  int fd;
  short events;
  short revents;
};

// Once per process before any socket: sockets start up, and a peer that hangs
// up in the middle of a write fails that write rather than the process.
void startup();

// Waits up to ms milliseconds (-1: without limit); the count of ready
// entries, 0 at the time-out.
int poll(PollFd* fds, size_t n, int ms);

// A stream socket, closed to child programs, optionally non-blocking.
int socket(int family, int type, int protocol, bool nonBlocking = false);
int accept(int listenFd, sockaddr* peer, socklen* len, bool nonBlocking = false);
// A non-blocking connect that is under way fails with EINPROGRESS.
int connect(int fd, const sockaddr* addr, socklen len);
// The pending error of a socket (after a non-blocking connect).
int pendingError(int fd);

inline constexpr int dontWait = 1;  // fail with EAGAIN rather than block
inline constexpr int peek = 2;      // leave the bytes to read again
int64_t recv(int fd, void* p, size_t n, int flags = 0);
int64_t send(int fd, const void* p, size_t n);
struct Piece {
  const char* data;
  size_t size;
};
// Sends from several buffers in one call; may send fewer bytes.
int64_t sendPieces(int fd, const Piece* pieces, size_t n);
// Sends file bytes without copying them through user space where the
// system can; ENOSYS where it cannot, so the caller copies them itself.
int64_t sendFile(int fd, int fileFd, uint64_t& offset, size_t n);

// Bytes sent on a stream socket that its peer has not yet taken (queued
// or unacknowledged), -1 where the system does not tell.
int64_t sendQueued(int fd);

int bind(int fd, const sockaddr* addr, socklen len);
int listen(int fd, int backlog);
int localAddress(int fd, sockaddr* addr, socklen* len);
// A listener may take its port again at once after a restart, and no other
// program may take over a port it holds.
void reuseAddress(int fd);
int setOption(int fd, int level, int name, int value);
// Holds back partial segments (on) and pushes them out (off), where the
// system has such a switch.
void cork(int fd, bool on);
// Keep-alive probes after idle seconds, every interval seconds.
void keepAlive(int fd, int idleSeconds, int intervalSeconds);

inline constexpr int shutWrite = 1;
inline constexpr int shutBoth = 2;
int shutdown(int fd, int how);
int close(int fd);

// A pair of descriptors that wakes a poll on the first from a write to the
// second, -1 in both where there is none (pollers then wake on a timer).
void wakePair(int fds[2]);
void wake(int writeFd);
void closeWake(int fd);

// Many sockets waited on by one thread. A watched socket is reported once,
// with its tag, when it has input or was hung up; after that it stays quiet
// until it is watched again. Watch, forget and wake may be called from any
// thread while another waits; forget a socket before closing it.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // 0, or -1 with errno.
  int watch(int fd, void* tag);
  void forget(int fd);
  // Waits up to ms milliseconds (-1: without limit) and puts the tags of
  // ready sockets into tags; their count, 0 at the time-out or when woken,
  // -1 with errno on failure. Where the system has no wake-up, waits are
  // cut into short ones so that new sockets and wake() are seen soon.
  int wait(void** tags, int max, int ms);
  // Ends a wait under way (or the next one) early.
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of an errno value as the system reads it.
std::string errorText(int err);

}  // namespace lumbra::net
