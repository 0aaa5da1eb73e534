// The connection loop and the socket work behind Request and ResponseWriter.
//
// Beast parses request headers and chunked bodies; the socket I/O is our
// own (poll + recv/sendmsg/sendfile on the native descriptor, lib/core/net.h) because the
// synchronous Beast/Asio calls have no time-outs, read in 64 KiB steps and
// cannot be woken by stop(). This is the only translation unit that
// includes Beast.
#include "lib/http/server.h"

// GCC 12 reports boost::optional inside Beast's parser as maybe used
// uninitialised after inlining; it is not, and the noise would hide ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "lib/core/ascii.h"
#include "lib/core/net.h"
#include "lib/core/os.h"
#include "lib/log/log.h"

namespace lumbra::http {

const Error errServerClosed = Error::sentinel("http: Server closed");

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Input is read in steps of this size while a header is awaited; the
// buffer grows up to the header limit only for headers that need it.
constexpr size_t kHeaderReadStep = 16 << 10;
// Staging for chunked bodies: large reads cost far less CPU per byte
// than the 64 KiB steps of a default Beast read.
constexpr size_t kBodyStep = 1 << 20;
// Where the kernel cannot send a file itself (Windows), the file goes out
// through a buffer of this size, read and sent in one step each.
constexpr size_t kCopyStep = 2 << 20;
// Body bytes held back before the header goes out, so that a small
// complete answer is sent with a Content-Length in one write.
constexpr size_t kBufferBeforeHeader = 8 << 10;
// Small writes after the header are gathered up to this size.
constexpr size_t kOutBuffer = 32 << 10;
// An unread rest of a request body up to this size is read and dropped to
// keep the connection; a larger one closes it.
constexpr uint64_t kMaxDrain = 256 << 10;
// How long a closing connection still reads what the client sends.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// A follower with nothing to do for this long ends; a busy spell that
// ends leaves no crowd of threads behind.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// The longest single wait of a leader: deadlines further off than this
// are seen at its end.
constexpr int kMaxWaitMs = 250;
// A leader that has run one request for this long is taken to block (a
// download, a body that comes slowly, a lock): another thread takes over
// the connections of its waiting set, so that they wait no longer than
// this behind it. Quick requests are run by the leader itself, with no
// hand-over between threads.
constexpr auto kStuck = std::chrono::milliseconds(2);
// Ready connections a leader takes from its poller at once.
constexpr int kReadyBatch = 64;
// The waiting sets: one per processor.
size_t shardCount() {
  static const size_t n = std::max<size_t>(1, std::thread::hardware_concurrency());
  return n;
}

constexpr ssize_t kTimedOut = -2;
constexpr ssize_t kWouldBlock = -3;
constexpr ssize_t kTooSlow = -4;        // the body fell below the minimum rate
constexpr ssize_t kTooManyWaits = -5;   // the bound of body waits was reached

// The operating system's text in lower case, as errors read elsewhere
// ("address already in use").
std::string errnoText(int e) {
  std::string s = net::errorText(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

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
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  return "unknown";
}

int remainingMs(const Deadline& dl) {
  if (!dl) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

Deadline after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

std::string hexSize(size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, r.ptr);
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (asciiEqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

class Conn;

// A waiting set: connections between requests (idle keep-alive
// connections, request headers still arriving, and closing connections
// that read out what the client still sends), their deadlines, and the
// thread that waits for their input, its leader. Waiting connections cost
// no thread. The server has one set per processor, each with its own
// poller and lock, and a new connection joins the next set in turn, so
// the threads of one set never contend with those of another.
//
// The leader takes the ready connections from its poller in batches and
// runs each request itself. When a request keeps it for kStuck, the
// watchdog makes another thread the set's leader (a follower of the set
// that waits to lead, or a new one, up to the cap); the batch's rest is
// kept in the set, so the new leader goes on with it. The old leader
// finishes its request and becomes a follower.
struct Shard {
  enum class Wait { Header, Idle, Linger };
  net::Poller poller;
  std::mutex mu;
  std::set<std::pair<Clock::time_point, Conn*>> timers;
  std::unordered_set<Conn*> parked;
  // The rest of the leader's last batch, under mu.
  std::vector<Conn*> ready;
  size_t readyAt = 0;
  // The first deadline (steady-clock ns; max when none), so that a leader
  // sees without the lock whether one is due.
  std::atomic<int64_t> firstDue{INT64_MAX};
  // The leader (a token of its thread; null while a new one is called),
  // the followers waiting to lead and the calls they have not yet taken,
  // under mu.
  const void* leader = nullptr;
  size_t followers = 0;
  size_t calls = 0;
  std::condition_variable followCv;
  // Since when the leader runs the request it runs (steady-clock ns), 0
  // while it waits for input; read by the watchdog without the lock.
  std::atomic<int64_t> busySince{0};
  // After a change of timers, under mu.
  void noteFirst() {
    firstDue.store(timers.empty() ? INT64_MAX : timers.begin()->first.time_since_epoch().count(),
                   std::memory_order_relaxed);
  }
};

// The connection state shared by the server and its threads. Threads hold
// it by shared_ptr, so it outlives the Server if one is still ending.
struct Shared {
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> stopping{false};
  std::atomic<bool> quit{false};  // the threads end
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<int> conns;  // sockets of open connections
  size_t active = 0;              // connections open (waiting, queued or served)
  // The threads, and those of them running a request.
  std::atomic<size_t> workers{0}, busy{0};
  // Of the busy threads, those whose handler waits for request body bytes:
  // they are outside the cap, so that slow bodies cannot take every
  // thread from the requests that come after them.
  std::atomic<size_t> bodyWaits{0};
  // Threads counted against the cap.
  size_t working() const {
    size_t w = workers.load(), b = bodyWaits.load();
    return w > b ? w - b : 0;
  }
  // Requests run at once, past those whose handler waits for body bytes.
  size_t running() const {
    size_t r = busy.load(), b = bodyWaits.load();
    return r > b ? r - b : 0;
  }
  size_t cap() const { return opts.maxWorkers > 0 ? opts.maxWorkers : 1; }
  // Threads that wait for a request to end so that theirs may run (at the
  // cap), on slotCv under mu.
  std::atomic<size_t> slotWaiters{0};
  std::condition_variable slotCv;
  void slotFreed() {
    if (slotWaiters.load() == 0) return;
    std::lock_guard lk(mu);
    slotCv.notify_one();
  }
  bool watched = false;  // the watchdog runs, under mu
  std::atomic<bool> napping{false};  // the watchdog waits long: no request runs
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<size_t> nextShard{0};
  Shared() {
    for (size_t i = 0; i < shardCount(); i++) shards.push_back(std::make_unique<Shard>());
  }
};

// A growable byte buffer with a consumed front.
class InBuf {
 public:
  char* data() { return buf_.get() + beg_; }
  size_t size() const { return end_ - beg_; }
  void consume(size_t n) {
    beg_ += n;
    if (beg_ == end_) beg_ = end_ = 0;
  }
  // At least minRoom bytes of room after the data, in a buffer of at
  // least targetCap bytes; growth doubles, so a large header costs no
  // quadratic copying.
  std::span<char> prepare(size_t minRoom, size_t targetCap) {
    size_t n = size();
    if (cap_ < targetCap || cap_ - n < minRoom) {
      size_t cap = std::max({targetCap, n + minRoom, cap_ * 2});
      std::unique_ptr<char[]> fresh(new char[cap]);
      if (n > 0) std::memcpy(fresh.get(), data(), n);
      buf_ = std::move(fresh);
      cap_ = cap;
      beg_ = 0;
      end_ = n;
    } else if (cap_ - end_ < minRoom) {
      std::memmove(buf_.get(), data(), n);
      beg_ = 0;
      end_ = n;
    }
    return {buf_.get() + end_, cap_ - end_};
  }
  void commit(size_t n) { end_ += n; }
  // Appends bytes, growing the buffer to fit only them.
  void append(const char* p, size_t n) {
    auto room = prepare(n, n);
    std::memcpy(room.data(), p, n);
    commit(n);
  }
  // Frees the buffer of an empty one: a waiting connection holds none.
  void release() {
    if (size() > 0) return;
    buf_.reset();
    cap_ = beg_ = end_ = 0;
  }
  // Gives back a large buffer between requests: an idle connection holds
  // only a small one.
  void shrink() {
    if (cap_ <= 2 * kHeaderReadStep || size() > kHeaderReadStep) return;
    size_t n = size();
    std::unique_ptr<char[]> fresh(new char[kHeaderReadStep]);
    if (n > 0) std::memcpy(fresh.get(), data(), n);
    buf_ = std::move(fresh);
    cap_ = kHeaderReadStep;
    beg_ = 0;
    end_ = n;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, beg_ = 0, end_ = 0;
};

class Conn;

class ConnContext : public Context {
 public:
  ConnContext(Conn& c) : c_(c) {}
  bool done() const override;

 private:
  Conn& c_;
};

class ConnBody : public Body {
 public:
  enum class Mode { None, Length, Chunked };
  explicit ConnBody(Conn& c) : c_(c) {}

  void reset(Mode mode, uint64_t length, Parser* parser, bool expectContinue) {
    mode_ = mode;
    remaining_ = length;
    parser_ = parser;
    expectContinue_ = expectContinue;
    sentContinue_ = false;
    finished_ = mode == Mode::None || (mode == Mode::Length && length == 0);
    err_.reset();
    limited_ = false;
    limitLeft_ = 0;
    delivered_ = 0;
    limitHit_ = false;
    startRate();
  }

  Result<size_t> read(std::span<char> buf) override;
  // The cap counts the body from its first byte, whenever it is set.
  void limit(uint64_t max) override {
    uint64_t left = max > delivered_ ? max - delivered_ : 0;
    limitLeft_ = limited_ ? std::min(limitLeft_, left) : left;
    limited_ = true;
  }
  bool finished() const override { return finished_; }

  bool failed() const { return err_.has_value(); }
  bool limitHit() const { return limitHit_; }
  // Whether the client waits for "100 Continue" that was never sent (it
  // may never send the body then).
  bool awaitingContinue() const { return expectContinue_ && !sentContinue_; }
  Mode mode() const { return mode_; }
  uint64_t remaining() const { return remaining_; }
  // Reads the body without a limit and without asking for it; `dl` bounds
  // each wait for bytes.
  Result<size_t> readRaw(char* p, size_t n, const Deadline& dl);

 private:
  Result<size_t> readLength(char* p, size_t n, const Deadline& dl);
  Result<size_t> readChunked(char* p, size_t n, const Deadline& dl);
  // Body bytes from the socket: >0, 0 at EOF, -1 on error (errno), or
  // kWouldBlock when nothing is there and `block` is false. Waiting, it
  // gives kTimedOut at `dl` (the stall limit), kTooSlow when the body fell
  // behind the minimum rate, kTooManyWaits when too many handlers wait.
  ssize_t recvBody(char* p, size_t n, const Deadline& dl, bool block);
  // Waits for the socket to have input: 0, or the failures of recvBody.
  ssize_t awaitBytes(const Deadline& dl);
  void startRate();
  void earn(size_t n);
  Error waitError(ssize_t r) const;
  // Keeps an error for the next read and hands back the bytes read so far.
  Result<size_t> failAfter(size_t got, Error err) {
    err_ = std::move(err);
    if (got > 0) return got;
    return fail(*err_);
  }

  Conn& c_;
  Mode mode_ = Mode::None;
  uint64_t remaining_ = 0;
  Parser* parser_ = nullptr;
  bool expectContinue_ = false, sentContinue_ = false;
  bool finished_ = true;
  std::optional<Error> err_;
  bool limited_ = false;
  uint64_t limitLeft_ = 0;
  uint64_t delivered_ = 0;  // bytes handed to the handler
  bool limitHit_ = false;
  // The minimum rate as waiting time in hand (ns): the grace to start
  // with, 1/rate s more per byte received up to creditCap_, less the time
  // spent waiting for bytes. A wait with none left ends the body.
  bool rated_ = false;
  int64_t credit_ = 0, creditCap_ = 0;
  uint64_t rate_ = 0;
};

class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Conn& c) : c_(c) {}

  void reset(bool head, bool http11, bool keepAlive) {
    keepAlive_ = keepAlive;
    header_ = Headers();
    sent_ = Headers();
    status_ = 0;
    wroteHeader_ = headerOut_ = wireStarted_ = chunked_ = false;
    bodyAllowed_ = true;
    head_ = head;
    http11_ = http11;
    declared_ = -1;
    written_ = 0;
    pending_.clear();
    out_.clear();
    closeAfter_ = closeNeeded_ = failed_ = false;
    if (pending_.capacity() > kBufferBeforeHeader) pending_.shrink_to_fit();
    if (out_.capacity() > kOutBuffer * 2) out_.shrink_to_fit();
  }

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Result<void> write(std::string_view bytes) override;
  Result<void> sendFile(int fd, uint64_t offset, uint64_t length) override;
  void flush() override;
  bool wroteHeader() const override { return wroteHeader_; }
  int status() const override { return wroteHeader_ ? status_ : 200; }
  void closeAfter() override { closeAfter_ = true; }

  // After the handler: completes the answer. `close` is the connection's
  // fate as known now; the result tells whether the connection may be
  // kept (the answer was framed completely).
  bool finish(bool close);
  // After a handler failure: a 500 when nothing went out yet.
  void fail500();

  bool failed() const { return failed_; }
  bool wantsClose() const { return closeAfter_ || closeNeeded_; }
  // Between requests: the buffers and the last answer's header go.
  void release() {
    header_ = Headers();
    sent_ = Headers();
    std::string().swap(pending_);
    std::string().swap(out_);
    copyBuf_.reset();
    copyCap_ = 0;
  }

 private:
  // Serialises the status line and the header into out_ and decides the
  // framing; `final` when the handler has returned (the length is known).
  void startBody(bool final, bool close);
  Result<void> emit(std::string_view bytes);
  Result<void> sendOut();
  Result<void> broken();
  Result<void> copyFile(int fd, uint64_t offset, uint64_t length);

  Conn& c_;
  Headers header_;  // the handler's, live
  Headers sent_;    // as it was at writeHeader
  int status_ = 0;
  bool wroteHeader_ = false;  // writeHeader called
  bool headerOut_ = false;    // header serialised, framing fixed
  bool wireStarted_ = false;  // some byte of the answer left
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  bool head_ = false;
  bool http11_ = true;
  bool keepAlive_ = true;  // the request allows another one after it
  int64_t declared_ = -1;  // the handler's Content-Length
  uint64_t written_ = 0;   // body bytes accepted from the handler
  std::string pending_;    // body bytes before the header
  std::string out_;        // wire bytes not yet sent
  std::unique_ptr<char[]> copyBuf_;  // copyFile's, kept while the connection is busy
  size_t copyCap_ = 0;
  bool closeAfter_ = false;
  bool closeNeeded_ = false;  // the framing needs the close (HTTP/1.0 stream)
  bool failed_ = false;
  Error err_;
};

class Conn {
 public:
  Conn(std::shared_ptr<Shared> sh, Shard& shard, int fd, std::string remote)
      : sh_(std::move(sh)), shard_(&shard), fd_(fd), remote_(std::move(remote)), ctx_(*this), body_(*this),
        writer_(*this) {}

  // ---- the stages of a connection ----
  // On a worker: serves the request whose header has arrived, and those
  // after it that are already here; then sets the connection waiting
  // again (or closes it).
  void work();
  // What becomes of a waiting connection next.
  enum class Next { Serve, Close, Wait };
  // When a waiting connection's socket has input: takes what is there
  // without waiting and tells whether a request header is complete.
  Next takeInput(char* scratch, size_t size);
  // Starts the end of the connection; whether the client's rest must still
  // be read (for a short while) before the socket is closed.
  bool beginClose();
  Shard::Wait waitingFor() const { return wait_; }
  // Set while park() arms the socket outside the waiting set's lock; a
  // deadline or the server's stop that takes the connection meanwhile
  // marks it instead (kDoomed), and park() ends it.
  static constexpr int kArming = 1, kDoomed = 2;
  std::atomic<int> arming{0};
  const Deadline& deadline() const { return deadline_; }
  void setWait(Shard::Wait w, Deadline dl) {
    wait_ = w;
    deadline_ = dl;
  }

  // ---- socket I/O ----
  // Bytes read (>0), 0 at EOF, -1 on error (errno), kTimedOut, kWouldBlock.
  ssize_t recvSome(char* p, size_t n, const Deadline& dl, bool dontWait) {
    for (;;) {
      if (!dontWait && dl) {
        net::PollFd pf{fd_, net::pollIn, 0};
        int r = net::poll(&pf, 1, remainingMs(dl));
        if (r < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if (r == 0) return kTimedOut;
      }
      ssize_t r = net::recv(fd_, p, n, dontWait ? net::dontWait : 0);
      if (r >= 0) {
        if (r == 0) sawEOF_ = true;
        return r;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (dontWait) return kWouldBlock;
        continue;
      }
      readErrno_ = errno;
      return -1;
    }
  }

  // Sends every piece, in one system call where the kernel takes it.
  bool sendAll(std::initializer_list<std::string_view> pieces) {
    net::Piece iov[8];
    int cnt = 0;
    for (auto p : pieces) {
      if (p.empty()) continue;
      iov[cnt].data = p.data();
      iov[cnt].size = p.size();
      ++cnt;
    }
    int first = 0;
    while (first < cnt) {
      ssize_t w = net::sendPieces(fd_, iov + first, static_cast<size_t>(cnt - first));
      if (w < 0) {
        if (errno == EINTR) continue;
        // A client that took no byte for the stall limit.
        writeErrno_ = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
        return false;
      }
      size_t left = static_cast<size_t>(w);
      while (first < cnt && left >= iov[first].size) {
        left -= iov[first].size;
        ++first;
      }
      if (first < cnt) {
        iov[first].data += left;
        iov[first].size -= left;
      }
    }
    return true;
  }

  void cork(bool on) {
    net::cork(fd_, on);
  }

  Error writeError() const { return Error("write tcp " + remote_ + ": " + errnoText(writeErrno_)); }
  Error readError() const {
    if (readErrno_ == 0) return Error("unexpected EOF");
    return Error("read tcp " + remote_ + ": " + errnoText(readErrno_));
  }

  int fd() const { return fd_; }
  Shared& shared() { return *sh_; }
  const std::shared_ptr<Shared>& sharedPtr() const { return sh_; }
  Shard& shard() { return *shard_; }
  InBuf& in() { return in_; }
  ConnWriter& writer() { return writer_; }
  ConnBody& body() { return body_; }
  bool sawEOF() const { return sawEOF_; }
  void readFailed(int err) { readErrno_ = err; }
  std::atomic<bool>& peerGone() { return peerGone_; }
  int& writeErrno() { return writeErrno_; }

 private:
  enum class HeaderOutcome { Ok, Quiet, Reject, NeedMore };
  // Parses what the buffer holds: Ok, Reject (with status) or NeedMore.
  HeaderOutcome parseBuffered(Parser& p, int& status);
  // Parses and reads until the header is complete (or fails).
  HeaderOutcome readHeader(Parser& p, const Deadline& dl, int& status);
  // A fresh parser for the next request.
  void newParser();
  void reject(int status, std::string_view detail = {});
  bool serveOne();
  // Gives back what a waiting connection need not hold.
  void releaseBuffers() {
    in_.shrink();
    in_.release();
    writer_.release();
  }
  // Whether what is left of the request body is small enough to read
  // and drop so that the connection can carry the next request.
  bool drainable() const;
  bool drainBody();

  std::shared_ptr<Shared> sh_;
  Shard* shard_;  // the waiting set the connection belongs to
  int fd_;
  std::string remote_;
  InBuf in_;
  ConnContext ctx_;
  ConnBody body_;
  ConnWriter writer_;
  std::unique_ptr<Parser> parser_;  // the request header being read
  HeaderOutcome parsed_ = HeaderOutcome::NeedMore;
  int rejectStatus_ = 0;
  Shard::Wait wait_ = Shard::Wait::Header;
  Deadline deadline_;  // of the current wait
  bool sawEOF_ = false;
  bool broken_ = false;
  std::atomic<bool> peerGone_{false};
  int readErrno_ = 0;
  int writeErrno_ = 0;
};

// ---- Context ----

bool ConnContext::done() const {
  if (c_.shared().stopping.load()) return true;
  if (c_.peerGone().load()) return true;
  char b;
  ssize_t r = net::recv(c_.fd(), &b, 1, net::peek | net::dontWait);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    c_.peerGone().store(true);
    return true;
  }
  return false;
}

// ---- Body ----

Result<size_t> ConnBody::read(std::span<char> buf) {
  if (err_) return fail(*err_);
  if (finished_ || buf.empty()) return size_t{0};
  // The client holds the body back until it hears that it is wanted;
  // once a final answer is on its way it is not.
  if (expectContinue_ && !sentContinue_ && !c_.writer().wroteHeader()) {
    sentContinue_ = true;
    if (!c_.sendAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return failAfter(0, c_.writeError());
  }
  size_t cap = buf.size();
  if (limited_ && limitLeft_ < cap) cap = static_cast<size_t>(limitLeft_) + 1;
  // No overall limit, only one on each wait and the minimum rate: a body
  // that keeps moving lives.
  auto r = readRaw(buf.data(), cap, after(c_.shared().opts.stallTimeout));
  if (!r) return r;
  if (limited_) {
    if (*r > limitLeft_) {
      size_t allowed = static_cast<size_t>(limitLeft_);
      limitLeft_ = 0;
      limitHit_ = true;
      delivered_ += allowed;
      return failAfter(allowed, errBodyTooLarge);
    }
    limitLeft_ -= *r;
  }
  delivered_ += *r;
  return r;
}

Result<size_t> ConnBody::readRaw(char* p, size_t n, const Deadline& dl) {
  if (err_) return fail(*err_);
  if (finished_ || n == 0) return size_t{0};
  if (mode_ == Mode::Length) return readLength(p, n, dl);
  return readChunked(p, n, dl);
}

Result<size_t> ConnBody::readLength(char* p, size_t n, const Deadline& dl) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  size_t got = 0;
  InBuf& in = c_.in();
  if (in.size() > 0) {
    got = std::min(want, in.size());
    std::memcpy(p, in.data(), got);
    in.consume(got);
  }
  // Straight into the caller's buffer: block for the first bytes only,
  // then take what has already arrived, so a slow stream is handed on
  // as it comes and a fast one in large steps. A read that came back
  // short has emptied the socket; asking again would only hear EAGAIN.
  while (got < want) {
    size_t ask = want - got;
    ssize_t r = recvBody(p + got, ask, dl, got == 0);
    if (r == kWouldBlock) break;
    if (r <= 0) {
      remaining_ -= got;
      return failAfter(got, waitError(r));
    }
    got += static_cast<size_t>(r);
    if (static_cast<size_t>(r) < ask) break;
  }
  remaining_ -= got;
  if (remaining_ == 0) finished_ = true;
  return got;
}

Result<size_t> ConnBody::readChunked(char* p, size_t n, const Deadline& dl) {
  auto& b = parser_->get().body();
  b.data = p;
  b.size = n;
  b.more = true;
  InBuf& in = c_.in();
  size_t got = 0;
  bool socketEmpty = false;  // the last read took all there was
  for (;;) {
    if (in.size() > 0) {
      boost::beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(boost::asio::const_buffer(in.data(), in.size()), ec);
      } catch (const std::exception&) {
        return failAfter(n - b.size, Error("http: chunked trailer too large"));  // a trailer field over 64 KiB
      }
      in.consume(used);
      got = n - b.size;
      if (parser_->is_done()) {
        finished_ = true;
        return got;
      }
      if (ec == bhttp::error::need_buffer) return got;
      if (ec && ec != bhttp::error::need_more) return failAfter(got, Error("http: malformed chunked encoding"));
      if (!ec && used > 0 && in.size() > 0) continue;
      if (got > 0 && socketEmpty) return got;
    }
    auto room = in.prepare(64 << 10, kBodyStep);
    ssize_t r = recvBody(room.data(), room.size(), dl, got == 0);
    if (r == kWouldBlock) return got;
    if (r <= 0) return failAfter(got, waitError(r));
    in.commit(static_cast<size_t>(r));
    socketEmpty = static_cast<size_t>(r) < room.size();
  }
}

void ConnBody::startRate() {
  const ServerOptions& o = c_.shared().opts;
  rated_ = o.minBodyRate > 0 && o.bodyRateGrace.count() > 0 && mode_ != Mode::None;
  if (!rated_) return;
  rate_ = o.minBodyRate;
  credit_ = std::chrono::nanoseconds(o.bodyRateGrace).count();
  // What a body may bank: enough to pause for the stall limit. Without a
  // stall limit the rate is the average since the body began.
  creditCap_ = o.stallTimeout.count() > 0 ? std::max(credit_, std::chrono::nanoseconds(o.stallTimeout).count())
                                          : INT64_MAX / 2;
  // Body bytes that came with the header count as received.
  earn(c_.in().size());
}

void ConnBody::earn(size_t n) {
  if (!rated_) return;
  uint64_t ns = std::min<uint64_t>(n, 1ull << 32) * 1'000'000'000ull / rate_;
  credit_ = std::min<int64_t>(credit_ + static_cast<int64_t>(std::min<uint64_t>(ns, INT64_MAX / 4)), creditCap_);
}

Error ConnBody::waitError(ssize_t r) const {
  switch (r) {
    case kTimedOut: return Error("http: timeout reading request body");
    case kTooSlow: return Error("http: request body too slow");
    case kTooManyWaits: return Error("http: too many request bodies waiting");
    default: return c_.readError();
  }
}

ssize_t ConnBody::recvBody(char* p, size_t n, const Deadline& dl, bool block) {
  // What has arrived is taken without a wait: a fast body costs no poll.
  for (;;) {
    ssize_t r = c_.recvSome(p, n, std::nullopt, true);
    if (r > 0) earn(static_cast<size_t>(r));
    if (r != kWouldBlock || !block) return r;
    if (ssize_t w = awaitBytes(dl); w != 0) return w;
  }
}

ssize_t ConnBody::awaitBytes(const Deadline& dl) {
  Shared& sh = c_.shared();
  for (;;) {
    int ms = remainingMs(dl);
    if (ms == 0) return kTimedOut;
    if (rated_) {
      if (credit_ <= 0) return kTooSlow;
      int64_t left = credit_ / 1'000'000 + 1;
      if (ms < 0 || left < ms) ms = static_cast<int>(left);
    }
    // While it waits, this thread is not one of the pool's: the pool may
    // start another for the requests that come in meanwhile.
    size_t bound = sh.opts.maxBodyWaits;
    if (sh.bodyWaits.fetch_add(1) >= bound && bound > 0) {
      sh.bodyWaits.fetch_sub(1);
      return kTooManyWaits;
    }
    sh.slotFreed();
    auto started = Clock::now();
    net::PollFd pf{c_.fd(), net::pollIn, 0};
    int r = net::poll(&pf, 1, ms);
    int err = errno;
    sh.bodyWaits.fetch_sub(1);
    if (rated_) credit_ -= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    if (r > 0) return 0;
    if (r < 0 && err != EINTR) {
      c_.readFailed(err);
      return -1;
    }
  }
}

// ---- ResponseWriter ----

void ConnWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999) throw std::invalid_argument("http: invalid status code " + std::to_string(status));
  if (status < 200 && status != 101) {
    // An informational answer (103 Early Hints) goes out at once with the
    // header as it stands; the final answer follows. HTTP/1.0 clients do
    // not know them.
    if (!http11_ || headerOut_ || failed_) return;
    std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
    for (const auto& [k, v] : header_.all()) {
      if (!validFieldName(k)) continue;
      msg += k + ": ";
      for (char c : v) msg += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      msg += "\r\n";
    }
    msg += "\r\n";
    if (!c_.sendAll({msg})) (void)broken();
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  // Later changes to the header map do not reach this answer.
  sent_ = header_;
  bodyAllowed_ = !(status < 200 || status == 204 || status == 304);
  if (sent_.has("Content-Length")) {
    std::string cl = sent_.get("Content-Length");
    int64_t v = -1;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (cl.empty() || r.ec != std::errc() || r.ptr != cl.data() + cl.size() || v < 0) {
      log::processLogger().warn("http: invalid Content-Length", {{"value", cl}});
      sent_.del("Content-Length");
    } else {
      declared_ = v;
    }
  }
  if (hasToken(sent_.get("Connection"), "close")) closeAfter_ = true;
}

void ConnWriter::startBody(bool final, bool close) {
  headerOut_ = true;
  Headers& h = sent_;
  // The framing is ours to choose; a handler's own would only contradict it.
  h.del("Transfer-Encoding");
  if (!bodyAllowed_) {
    if (status_ != 304) h.del("Content-Length");
    declared_ = -1;
  } else if (declared_ < 0) {
    if (final) {
      // A HEAD handler that wrote nothing says nothing about the length.
      if (!head_ || written_ > 0) h.set("Content-Length", std::to_string(written_));
    } else if (!head_) {
      if (http11_) {
        chunked_ = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        closeNeeded_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
      }
    }
  }
  if (close || !keepAlive_ || closeNeeded_ || closeAfter_) {
    h.set("Connection", "close");
  } else if (!http11_) {
    h.set("Connection", "keep-alive");
  }

  std::string_view text = statusText(status_);
  out_ += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  out_ += std::to_string(status_);
  out_ += ' ';
  if (text.empty()) {
    out_ += "status code " + std::to_string(status_);
  } else {
    out_ += text;
  }
  out_ += "\r\n";
  for (const auto& [k, v] : h.all()) {
    if (!validFieldName(k)) continue;
    out_ += k;
    out_ += ": ";
    // A line break inside a value would start a field (or a body) of the
    // value's author's choosing.
    for (char c : v) out_ += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out_ += "\r\n";
  }
  out_ += "\r\n";
  if (!pending_.empty()) {
    if (chunked_) {
      out_ += hexSize(pending_.size());
      out_ += "\r\n";
      out_ += pending_;
      out_ += "\r\n";
    } else if (!head_) {
      out_ += pending_;
    }
    pending_.clear();
  }
}

Result<void> ConnWriter::broken() {
  failed_ = true;
  err_ = c_.writeError();
  out_.clear();
  return fail(err_);
}

Result<void> ConnWriter::sendOut() {
  if (out_.empty()) return ok();
  wireStarted_ = true;
  if (!c_.sendAll({out_})) return broken();
  out_.clear();
  return ok();
}

Result<void> ConnWriter::emit(std::string_view bytes) {
  std::string sizeLine;
  size_t framed = bytes.size();
  if (chunked_) {
    sizeLine = hexSize(bytes.size()) + "\r\n";
    framed += sizeLine.size() + 2;
  }
  if (out_.size() + framed <= kOutBuffer) {
    out_ += sizeLine;
    out_ += bytes;
    if (chunked_) out_ += "\r\n";
    return ok();
  }
  wireStarted_ = true;
  if (!c_.sendAll({out_, sizeLine, bytes, chunked_ ? std::string_view("\r\n") : std::string_view()})) return broken();
  out_.clear();
  return ok();
}

Result<void> ConnWriter::write(std::string_view bytes) {
  if (failed_) return fail(err_);
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowed_) return fail("http: request method or response status code does not allow body");
  if (bytes.empty()) return ok();
  if (declared_ >= 0 && written_ + bytes.size() > static_cast<uint64_t>(declared_)) {
    return fail("http: wrote more than the declared Content-Length");
  }
  written_ += bytes.size();
  if (head_) return ok();
  if (!headerOut_) {
    if (pending_.size() + bytes.size() <= kBufferBeforeHeader) {
      pending_ += bytes;
      return ok();
    }
    startBody(false, c_.body().failed() || c_.shared().stopping.load());
  }
  return emit(bytes);
}

void ConnWriter::flush() {
  if (failed_) return;
  if (!wroteHeader_) writeHeader(200);
  if (!headerOut_) startBody(false, c_.body().failed() || c_.shared().stopping.load());
  (void)sendOut();
}

Result<void> ConnWriter::copyFile(int fd, uint64_t offset, uint64_t length) {
  // One buffer for the whole answer: a fresh one per step cost more than
  // the copy itself where a large allocation maps and faults in new pages
  // (three times the download time under wine).
  size_t need = static_cast<size_t>(std::min<uint64_t>(length, kCopyStep));
  if (copyCap_ < need) {
    copyBuf_.reset(new char[need]);
    copyCap_ = need;
  }
  char* buf = copyBuf_.get();
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, copyCap_));
    ssize_t r = os::pread(fd, buf, want, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      failed_ = true;
      err_ = Error(r == 0 ? "unexpected EOF" : "read file: " + errnoText(errno));
      return fail(err_);
    }
    if (!c_.sendAll({std::string_view(buf, static_cast<size_t>(r))})) return broken();
    written_ += static_cast<uint64_t>(r);
    offset += static_cast<uint64_t>(r);
    length -= static_cast<uint64_t>(r);
  }
  return ok();
}

Result<void> ConnWriter::sendFile(int fd, uint64_t offset, uint64_t length) {
  if (failed_) return fail(err_);
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowed_) return fail("http: request method or response status code does not allow body");
  if (length == 0) return ok();
  if (declared_ >= 0 && written_ + length > static_cast<uint64_t>(declared_)) {
    return fail("http: wrote more than the declared Content-Length");
  }
  if (head_) {
    written_ += length;
    return ok();
  }
  if (!headerOut_) startBody(false, c_.body().failed() || c_.shared().stopping.load());
  // While a large file goes out the socket leaves the waiting set (it joins
  // it again when the connection waits): every acknowledgement would
  // otherwise pass through the waiting set's bookkeeping too.
  if (length >= kBodyStep) c_.shard().poller.forget(c_.fd());
  // The header and the first file bytes leave in full segments; without
  // the cork the header goes out alone in a small packet.
  c_.cork(true);
  struct Uncork {
    Conn& c;
    ~Uncork() { c.cork(false); }
  } uncork{c_};
  if (chunked_) out_ += hexSize(static_cast<size_t>(length)) + "\r\n";
  if (auto r = sendOut(); !r) return r;
  uint64_t off = offset;
  uint64_t left = length;
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    ssize_t r = net::sendFile(c_.fd(), fd, off, step);
    if (r > 0) {
      written_ += static_cast<uint64_t>(r);
      left -= static_cast<uint64_t>(r);
      continue;
    }
    if (r == 0) {
      // The file is shorter than promised; the answer cannot be completed.
      failed_ = true;
      err_ = Error("unexpected EOF");
      return fail(err_);
    }
    if (errno == EINTR) continue;
    if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && left == length) {
      if (auto cr = copyFile(fd, offset, length); !cr) return cr;
      left = 0;
      break;
    }
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == EAGAIN || errno == EWOULDBLOCK) {
      // EAGAIN: the client took no byte for the stall limit.
      c_.writeErrno() = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ? errno : ETIMEDOUT;
      return broken();
    }
    failed_ = true;
    err_ = Error("sendfile: " + errnoText(errno));
    return fail(err_);
  }
  if (chunked_) out_ += "\r\n";
  return sendOut();
}

bool ConnWriter::finish(bool close) {
  if (failed_) return false;
  if (!wroteHeader_) writeHeader(200);
  if (!headerOut_) {
    startBody(true, close);
  } else if (chunked_) {
    out_ += "0\r\n\r\n";
  }
  if (!sendOut()) return false;
  if (declared_ >= 0 && bodyAllowed_ && !head_ && written_ != static_cast<uint64_t>(declared_)) {
    // Fewer bytes than declared: the client is left waiting for the rest,
    // and only the close tells it the answer is over.
    return false;
  }
  return !closeNeeded_ && !closeAfter_;
}

void ConnWriter::fail500() {
  if (wireStarted_ || failed_) return;
  out_.clear();
  pending_.clear();
  headerOut_ = chunked_ = false;
  const std::string_view body = "Internal Server Error\n";
  out_ = "HTTP/1.1 500 Internal Server Error\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n";
  if (!http11_) out_.replace(5, 3, "1.0");
  if (!head_) out_ += body;
  (void)sendOut();
}

// ---- the connection loop ----

Conn::HeaderOutcome Conn::parseBuffered(Parser& p, int& status) {
  for (;;) {
    if (!p.got_some()) {
      // Blank lines before a request line are tolerated (some clients
      // send one after a body).
      while (in_.size() > 0 && (in_.data()[0] == '\r' || in_.data()[0] == '\n')) in_.consume(1);
    }
    if (in_.size() == 0) return HeaderOutcome::NeedMore;
    boost::beast::error_code ec;
    size_t used = 0;
    try {
      used = p.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
    } catch (const std::exception&) {
      // Beast keeps a field in at most 64 KiB and throws beyond that.
      status = 431;
      return HeaderOutcome::Reject;
    }
    in_.consume(used);
    if (!ec) {
      if (p.is_header_done()) return HeaderOutcome::Ok;
      continue;
    }
    if (ec == bhttp::error::header_limit) {
      status = 431;
      return HeaderOutcome::Reject;
    }
    if (ec != bhttp::error::need_more) {
      status = 400;
      return HeaderOutcome::Reject;
    }
    return HeaderOutcome::NeedMore;
  }
}

Conn::HeaderOutcome Conn::readHeader(Parser& p, const Deadline& dl, int& status) {
  for (;;) {
    auto o = parseBuffered(p, status);
    if (o != HeaderOutcome::NeedMore) return o;
    auto room = in_.prepare(kHeaderReadStep, kHeaderReadStep);
    ssize_t r = recvSome(room.data(), room.size(), dl, false);
    if (r <= 0) {
      if (r == -1) broken_ = true;
      return HeaderOutcome::Quiet;  // EOF, reset or time-out: nobody to answer
    }
    in_.commit(static_cast<size_t>(r));
  }
}

void Conn::newParser() {
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(sh_->opts.maxHeaderBytes, UINT32_MAX)));
  // Bodies are streamed to the handler, never held whole: no size cap here.
  parser_->body_limit(boost::none);
  parsed_ = HeaderOutcome::NeedMore;
  rejectStatus_ = 0;
}

void Conn::reject(int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  if (!detail.empty()) text += ": " + std::string(detail);
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  if (!sendAll({msg})) broken_ = true;
}

bool Conn::drainable() const {
  if (body_.finished()) return true;
  if (body_.failed() || body_.awaitingContinue()) return false;
  return !(body_.mode() == ConnBody::Mode::Length && body_.remaining() > kMaxDrain);
}

// Reads what is left of a small request body so that the connection can
// carry the next request.
bool Conn::drainBody() {
  if (!drainable()) return false;
  char buf[16 << 10];
  uint64_t total = 0;
  while (!body_.finished() && total <= kMaxDrain) {
    auto r = body_.readRaw(buf, sizeof buf, after(sh_->opts.readHeaderTimeout));
    if (!r || *r == 0) break;
    total += *r;
  }
  return body_.finished();
}

// Closing a socket with unread input makes the kernel send a reset,
// which can destroy the answer before the client has read it; so the
// write side is shut first and what the client still sends is read and
// dropped until it closes (for a short while at most, without a thread).
bool Conn::beginClose() {
  if (broken_ || peerGone_.load()) return false;
  net::shutdown(fd_, net::shutWrite);
  return !sawEOF_;
}

Conn::Next Conn::takeInput(char* scratch, size_t size) {
  for (;;) {
    ssize_t r = net::recv(fd_, scratch, size, net::dontWait);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Next::Wait;
      readErrno_ = errno;
      broken_ = true;
      return Next::Close;
    }
    if (r == 0) {
      sawEOF_ = true;
      return Next::Close;  // a request cut short has nobody to answer
    }
    if (wait_ == Shard::Wait::Linger) {
      if (static_cast<size_t>(r) < size) return Next::Wait;
      continue;
    }
    if (wait_ == Shard::Wait::Idle) {
      // The next request has begun: its header has the header time.
      wait_ = Shard::Wait::Header;
      deadline_ = after(sh_->opts.readHeaderTimeout);
    }
    in_.append(scratch, static_cast<size_t>(r));
    if (!parser_) newParser();
    parsed_ = parseBuffered(*parser_, rejectStatus_);
    if (parsed_ != HeaderOutcome::NeedMore) return Next::Serve;
    if (static_cast<size_t>(r) < size) return Next::Wait;
  }
}

bool Conn::serveOne() {
  if (!parser_) newParser();
  if (parsed_ == HeaderOutcome::NeedMore) parsed_ = readHeader(*parser_, deadline_, rejectStatus_);
  switch (parsed_) {
    case HeaderOutcome::Quiet:
    case HeaderOutcome::NeedMore: return false;
    case HeaderOutcome::Reject: reject(rejectStatus_); return false;
    case HeaderOutcome::Ok: break;
  }
  Parser& parser = *parser_;

  auto& m = parser.get();
  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  int version = static_cast<int>(m.version());
  if (version < 10 || version >= 20) {
    reject(505);
    return false;
  }
  bool http11 = version >= 11;
  req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
  req.remoteAddr = remote_;
  int hostFields = 0, teFields = 0;
  std::string te;
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (asciiEqualFold(name, "Host")) ++hostFields;
    if (asciiEqualFold(name, "Transfer-Encoding")) {
      ++teFields;
      te = value;
    }
    req.header.add(name, value);
  }
  if (hostFields > 1) {
    reject(400, "too many Host headers");
    return false;
  }
  // Only plain chunked framing is understood; a body in any other coding
  // has no length we could trust.
  if (teFields > 0 && !(teFields == 1 && asciiEqualFold(te, "chunked") && parser.chunked())) {
    reject(501, "unsupported transfer encoding");
    return false;
  }
  req.host = req.header.get("Host");

  // The request target: origin form "/p?q", absolute form
  // "http://host/p?q", "*" (OPTIONS) or an authority (CONNECT).
  std::string_view target = req.target;
  std::string_view rawPath;
  if (target == "*") {
    rawPath = target;
  } else if (!target.empty() && target[0] == '/') {
    rawPath = target;
  } else if (size_t sep = target.find("://"); sep != std::string_view::npos && sep > 0 &&
                                             target.find_first_of("/?") > sep) {
    std::string_view rest = target.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    req.host = std::string(authority);
    rawPath = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (req.method == "CONNECT" && !target.empty()) {
    req.host = std::string(target);
  } else {
    reject(400);
    return false;
  }
  size_t q = rawPath.find('?');
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  req.rawPath = std::string(rawPath);
  if (req.rawPath.empty() && req.method != "CONNECT") req.rawPath = "/";
  auto path = unescapePath(req.rawPath);
  if (!path) {
    reject(400);
    return false;
  }
  req.path = std::move(*path);

  // The body.
  ConnBody::Mode mode = ConnBody::Mode::None;
  uint64_t length = 0;
  if (parser.chunked()) {
    mode = ConnBody::Mode::Chunked;
    req.contentLength = -1;
    parser.eager(true);
  } else if (auto cl = parser.content_length()) {
    if (*cl > static_cast<uint64_t>(INT64_MAX)) {
      reject(400);
      return false;
    }
    mode = ConnBody::Mode::Length;
    length = *cl;
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = 0;  // no framing: the body is known to be empty
  }
  bool hasBody = mode == ConnBody::Mode::Chunked || length > 0;
  std::string expect = req.header.get("Expect");
  bool expectContinue = false;
  if (req.header.has("Expect")) {
    if (asciiEqualFold(expect, "100-continue")) {
      expectContinue = http11 && hasBody;
    } else {
      reject(417);
      return false;
    }
  }
  body_.reset(mode, length, &parser, expectContinue);
  bool keepAlive = m.keep_alive();
  writer_.reset(req.method == "HEAD", http11, keepAlive);
  req.setBody(&body_);
  req.setContext(&ctx_);

  bool threw = false;
  try {
    sh_->handler(writer_, req);
  } catch (const std::exception& e) {
    threw = true;
    log::processLogger().error("http: panic serving", {{"remote", remote_}, {"error", e.what()}});
  } catch (...) {
    threw = true;
    log::processLogger().error("http: panic serving", {{"remote", remote_}, {"error", "unknown exception"}});
  }
  if (threw) {
    writer_.fail500();
    return false;
  }
  if (writer_.failed()) return false;

  bool close = !keepAlive || writer_.wantsClose() || body_.failed() || sh_->stopping.load();
  if (!close && !drainable()) close = true;
  bool complete = writer_.finish(close);
  if (!complete || close) return false;
  // The small rest of a body the handler left unread is read only after
  // the answer went out: a client that declared a body and then waits
  // (say, for the refusal) gets its answer at once, not after a timeout.
  return drainBody() && !sh_->stopping.load();
}

// ---- waiting connections and their threads ----

void closeConn(Conn* c) {
  std::shared_ptr<Shared> sh = c->sharedPtr();
  int fd = c->fd();
  c->shard().poller.forget(fd);
  delete c;
  std::lock_guard lk(sh->mu);
  sh->conns.erase(fd);
  net::close(fd);
  --sh->active;
  sh->cv.notify_all();
}

// Takes a waiting connection out of its set, under the set's lock: false
// when another thread (or its deadline) took it first.
bool claimLocked(Shard& s, Conn* c) {
  if (s.parked.erase(c) == 0) return false;
  if (c->deadline()) {
    s.timers.erase({*c->deadline(), c});
    s.noteFirst();
  }
  return true;
}

// Input can come before park() has had its last look at the connection (a
// moment); it is the claiming thread's only after that.
void settle(Conn* c) {
  while (c->arming.load() == Conn::kArming) std::this_thread::yield();
}

void finishClose(Conn* c);

// Sets a connection waiting for input (or its deadline), without a thread.
void park(Conn* c, Shard::Wait w, Deadline dl) {
  Shared& sh = c->shared();
  if (sh.stopping.load()) {
    closeConn(c);
    return;
  }
  c->setWait(w, dl);
  Shard& s = c->shard();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    s.parked.insert(c);
    c->arming.store(Conn::kArming);
    if (dl) {
      s.timers.emplace(*dl, c);
      s.noteFirst();
      // Waits are short anyway; only a deadline sooner than that wakes one.
      wake = *dl < Clock::now() + std::chrono::milliseconds(kMaxWaitMs);
    }
  }
  // Outside the lock: once armed, another thread may take the connection
  // for its input; a deadline or the stop only marks it while it is armed.
  bool watched = s.poller.watch(c->fd(), c) == 0;
  if (!watched) log::processLogger().error("http: cannot watch connection", {{"error", errnoText(errno)}});
  if (c->arming.exchange(0) == Conn::kDoomed) {
    // Taken out of the waiting set by its deadline or the stop meanwhile.
    if (c->waitingFor() == Shard::Wait::Linger || sh.stopping.load()) {
      closeConn(c);
    } else {
      finishClose(c);
    }
    return;
  }
  if (!watched) {
    bool mine;
    {
      std::lock_guard lk(s.mu);
      mine = claimLocked(s, c);
    }
    if (mine) {
      settle(c);
      closeConn(c);
    }
    return;
  }
  if (wake) s.poller.wake();
}

void finishClose(Conn* c) {
  if (c->beginClose()) {
    park(c, Shard::Wait::Linger, after(kLinger));
  } else {
    closeConn(c);
  }
}

void Conn::work() {
  for (;;) {
    if (sh_->stopping.load() || !serveOne()) {
      parser_.reset();
      finishClose(this);
      return;
    }
    parser_.reset();
    in_.shrink();
    if (sh_->stopping.load()) {
      finishClose(this);
      return;
    }
    if (in_.size() > 0) {
      // Pipelined: the next request is (partly) here already.
      deadline_ = after(sh_->opts.readHeaderTimeout);
      newParser();
      parsed_ = parseBuffered(*parser_, rejectStatus_);
      if (parsed_ != HeaderOutcome::NeedMore) continue;
      releaseBuffers();
      park(this, Shard::Wait::Header, deadline_);
      return;
    }
    releaseBuffers();
    park(this, Shard::Wait::Idle, after(sh_->opts.idleTimeout));
    return;
  }
}

// Counts a request in before it runs: past the cap (requests run at
// once, those waiting for body bytes not counted), it waits for one to end.
bool tryRun(Shared& sh) {
  size_t b = sh.busy.load();
  for (;;) {
    if (b >= sh.cap() + sh.bodyWaits.load()) return false;
    if (sh.busy.compare_exchange_weak(b, b + 1)) return true;
  }
}

void enterRun(Shared& sh) {
  if (tryRun(sh)) return;
  std::unique_lock lk(sh.mu);
  ++sh.slotWaiters;
  sh.slotCv.wait(lk, [&] { return tryRun(sh); });
  --sh.slotWaiters;
}

void exitRun(Shared& sh) {
  sh.busy.fetch_sub(1);
  sh.slotFreed();
}

void shardLoop(std::shared_ptr<Shared> sh, Shard* s, bool lead);

// One more thread of a set, its leader or a follower; under sh.mu.
bool addThread(const std::shared_ptr<Shared>& sh, Shard& s, bool lead) {
  ++sh->workers;
  try {
    std::thread(shardLoop, sh, &s, lead).detach();
    return true;
  } catch (const std::exception& e) {
    --sh->workers;
    log::processLogger().error("http: cannot start worker thread", {{"error", e.what()}});
    return false;
  }
}

// Gives a set whose leader is held by a request for kStuck a new leader: a
// waiting follower, or a new thread while the threads counted against the
// cap are fewer than it. Looks every kStuck / 2 while a leader runs a
// request, seldom otherwise; ends with the server.
void watchdog(std::shared_ptr<Shared> sh) {
  std::unique_lock lk(sh->mu);
  for (;;) {
    // Only a leader held by a request needs watching: a long transfer that
    // was already handed over costs no ticks. The mark comes before the
    // look, and a request sets its start before it looks at the mark, so
    // one of the two always sees the other.
    sh->napping.store(true);
    bool nap = true;
    for (auto& sp : sh->shards) {
      if (sp->busySince.load() != 0) nap = false;
    }
    if (!nap) sh->napping.store(false);
    sh->cv.wait_for(lk, nap ? std::chrono::milliseconds(20) : kStuck / 2);
    sh->napping.store(false);
    if (sh->quit.load()) break;
    const int64_t now = Clock::now().time_since_epoch().count();
    const int64_t stuck = std::chrono::nanoseconds(kStuck).count();
    const size_t cap = sh->cap();
    for (auto& sp : sh->shards) {
      Shard& s = *sp;
      int64_t since = s.busySince.load(std::memory_order_relaxed);
      if (since == 0 || now - since < stuck) continue;
      std::lock_guard slk(s.mu);
      if (s.busySince.load() == 0 || s.leader == nullptr) continue;
      // At the cap a new leader could run nothing: the set waits for its own.
      if (sh->running() >= cap) continue;
      if (s.followers > s.calls) {
        ++s.calls;
        s.followCv.notify_one();
      } else if (sh->working() >= cap + sh->shards.size() || !addThread(sh, s, true)) {
        continue;
      }
      s.leader = nullptr;
      s.busySince.store(0);
    }
  }
  sh->watched = false;
  sh->cv.notify_all();
}

// A thread of one waiting set. As the leader it waits for the set's input,
// keeps its deadlines, reads headers that arrive without blocking and runs
// each request itself once its header is complete, so a request costs no
// hand-over between threads. As a follower it waits to be called to lead,
// and ends after kWorkerIdle without a call; a leader never ends before
// the server.
void shardLoop(std::shared_ptr<Shared> sh, Shard* sp, bool lead) {
  Shard& s = *sp;
  const char token = 0;  // this thread, as the set's leader
  std::unique_ptr<char[]> scratch(new char[kHeaderReadStep]);
  std::vector<Conn*> due;
  void* tags[kReadyBatch];
  bool leading = false;
  auto retire = [&] {
    std::lock_guard lk(sh->mu);
    --sh->workers;
    sh->cv.notify_all();
  };
  {
    std::lock_guard lk(s.mu);
    if (lead && s.leader == nullptr) {
      s.leader = &token;
      leading = true;
    }
  }
  for (;;) {
    if (sh->quit.load()) break;
    if (!leading) {
      std::unique_lock lk(s.mu);
      ++s.followers;
      bool called = s.followCv.wait_for(lk, kWorkerIdle, [&] { return s.calls > 0 || sh->quit.load(); });
      --s.followers;
      if (sh->quit.load()) break;
      if (!called) {
        lk.unlock();
        retire();
        return;
      }
      --s.calls;
      s.leader = &token;
      leading = true;
    }

    int ms = kMaxWaitMs;
    auto nowNs = Clock::now().time_since_epoch().count();
    int64_t first = s.firstDue.load(std::memory_order_relaxed);
    Conn* c = nullptr;
    {
      std::lock_guard lk(s.mu);
      if (s.leader != &token) {
        leading = false;  // called away while it ran a request: now a follower
        continue;
      }
      s.busySince.store(0, std::memory_order_relaxed);
      if (sh->stopping.load()) {
        // Waiting connections end with the server; those still served
        // come back (and end) when their request is done.
        for (Conn* w : s.parked) {
          int arming = Conn::kArming;
          if (!w->arming.compare_exchange_strong(arming, Conn::kDoomed)) due.push_back(w);
        }
        s.parked.clear();
        s.timers.clear();
        s.ready.clear();
        s.readyAt = 0;
        s.noteFirst();
        ms = 50;
      } else {
        if (nowNs >= first) {
          auto now = Clock::now();
          while (!s.timers.empty() && s.timers.begin()->first <= now) {
            Conn* w = s.timers.begin()->second;
            s.timers.erase(s.timers.begin());
            s.parked.erase(w);
            int arming = Conn::kArming;
            if (!w->arming.compare_exchange_strong(arming, Conn::kDoomed)) due.push_back(w);
          }
          s.noteFirst();
        }
        while (!c && s.readyAt < s.ready.size()) {
          Conn* r = s.ready[s.readyAt++];
          if (claimLocked(s, r)) c = r;
        }
        if (s.readyAt == s.ready.size()) {
          s.ready.clear();
          s.readyAt = 0;
        }
      }
    }
    for (Conn* w : due) {
      // A header or an idle wait that ran out ends the connection quietly.
      if (w->waitingFor() == Shard::Wait::Linger) {
        closeConn(w);
      } else {
        finishClose(w);
      }
    }
    due.clear();

    if (!c) {
      int64_t firstNow = s.firstDue.load(std::memory_order_relaxed);
      nowNs = Clock::now().time_since_epoch().count();
      if (firstNow != INT64_MAX) {
        int64_t left = firstNow > nowNs ? (firstNow - nowNs) / 1'000'000 + 1 : 0;
        if (left < ms) ms = static_cast<int>(left);
      }
      int n = s.poller.wait(tags, kReadyBatch, ms);
      if (n < 0) {
        log::processLogger().error("http: poll failed", {{"error", errnoText(errno)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n == 0) continue;
      std::lock_guard lk(s.mu);
      for (int i = 0; i < n; i++) s.ready.push_back(static_cast<Conn*>(tags[i]));
      continue;
    }

    settle(c);
    switch (c->takeInput(scratch.get(), kHeaderReadStep)) {
      case Conn::Next::Wait:
        park(c, c->waitingFor(), c->deadline());
        break;
      case Conn::Next::Close:
        if (c->waitingFor() == Shard::Wait::Linger) {
          closeConn(c);
        } else {
          finishClose(c);
        }
        break;
      case Conn::Next::Serve:
        enterRun(*sh);
        s.busySince.store(Clock::now().time_since_epoch().count());
        // A watchdog that naps looks closer now; the first request to see
        // it napping wakes it. The watchdog holds the lock from its mark
        // until its wait, so once the lock is had the wake cannot be lost.
        if (sh->napping.load() && sh->napping.exchange(false)) {
          { std::lock_guard lk(sh->mu); }
          sh->cv.notify_all();
        }
        c->work();
        exitRun(*sh);
        break;
    }
  }
  // Wakes the set's other threads, so that an ending server's threads all
  // end soon.
  s.poller.wake();
  {
    std::lock_guard lk(s.mu);
    if (s.leader == &token) s.leader = nullptr;
    s.followCv.notify_all();
  }
  retire();
}

}  // namespace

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
  sh.quit.store(true);
  for (auto& s : sh.shards) {
    s->poller.wake();
    std::lock_guard lk(s->mu);
    s->followCv.notify_all();
  }
  {
    std::unique_lock lk(sh.mu);
    sh.cv.notify_all();
    sh.cv.wait(lk, [&] { return sh.workers == 0 && !sh.watched; });
  }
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
  {
    std::lock_guard lk(sh->mu);
    if (sh->workers == 0) {
      // A leader for every waiting set.
      for (auto& s : sh->shards) {
        if (!addThread(sh, *s, true)) return fail("http: cannot start a worker thread");
      }
    }
    if (!sh->watched) {
      try {
        std::thread(watchdog, sh).detach();
        sh->watched = true;
      } catch (const std::exception& e) {
        return fail(std::string("http: cannot start a thread: ") + e.what());
      }
    }
  }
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
    int fd = net::accept(im.listenFd, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end
        // instead of giving up the listener.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log::processLogger().warn("http: accept error", {{"error", errnoText(e)}, {"retry_ms", static_cast<int64_t>(backoff.count())}});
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
    if (sh->opts.stallTimeout.count() > 0) {
      net::sendTimeout(fd, static_cast<int>(std::min<int64_t>(sh->opts.stallTimeout.count(), INT32_MAX)));
    }
    Shard& shard = *sh->shards[sh->nextShard.fetch_add(1, std::memory_order_relaxed) % sh->shards.size()];
    Conn* c = new Conn(sh, shard, fd, formatAddr(peer));
    {
      std::lock_guard lk(sh->mu);
      if (sh->stopping.load()) {
        delete c;
        net::close(fd);
        return fail(errServerClosed);
      }
      sh->conns.insert(fd);
      ++sh->active;
    }
    // The first request's header has the header time from the accept on;
    // the pool waits for it, so this loop goes straight back to accept.
    park(c, Shard::Wait::Header, after(sh->opts.readHeaderTimeout));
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
