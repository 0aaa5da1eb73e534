// A connection from one request to the next: the header read from the
// socket, the request run, the answer completed, and the next wait.
//
// Its life, and who may move it on. At any moment a connection has one
// holder, and only the holder acts on it: a thread with its ConnHandle
// (lib/http/server_internal.h), or its waiting set, which keeps it as a
// raw pointer in `parked`, in `timers` and as the tag of its socket in the
// set's poller. A call that takes a ConnHandle takes the connection over.
//
//   accept -> held -park()-> arming -> waiting -(input, deadline, stop)-> held
//   held -work()-> held, and then Next::Wait: park(); Next::Close: finishClose()
//   held -finishClose()-> lingering (waiting with Wait::Linger) -(EOF, deadline)-> closed
//   held -handle let go-> closed
//
// - held: the accept thread holds a new connection once it is counted in
//   (Shared's conns and active); a set's leader holds one it claimed; the
//   thread that runs its requests holds it through work(), also after the
//   watchdog made another thread the set's leader. The holder parks it,
//   begins its close (finishClose(): lingering, or closed at once) or lets
//   it go.
// - arming: park() has put it into the set (parked, timers) under the
//   set's lock and arms its socket after that, with `arming` at kArming;
//   until its exchange of `arming` the parking thread still looks at it.
//   Meanwhile only the set's leader moves it: it may claim it for input
//   that came at once, and then waits (settle()) until `arming` leaves
//   kArming before it acts on it; or, sweeping the deadlines that ran out
//   or the stop, it takes it out of the set and marks it kDoomed instead
//   of holding it, and the parking thread, seeing kDoomed, holds it again
//   and ends it. A socket that cannot be watched is claimed back by the
//   parking thread and closed.
// - waiting (`arming` 0, in `parked`): the set holds it. Only the set's
//   leader, under the set's lock, makes it held again: by claimLocked()
//   when the poller reported input, or by the sweep when its deadline ran
//   out or the server stops (waitingFor() says what it waited for). A
//   pointer from the poller or in the leader's ready list is only a
//   candidate, used only if that connection is still in `parked`: should a
//   closed connection's address come back as a new connection of the same
//   set, that one is claimed in its place, finds no input and waits again.
// - lingering: its answer is out and its write side shut; what the client
//   still sends is read and dropped until EOF, kLinger at most.
// - closed: the last handle let go (CloseConn): the socket leaves the
//   poller, the connection is deleted, the socket closed and the server
//   counts it out; Server's destructor waits for that count to reach 0.
// Server::stop() (any thread) only shuts the sockets down, and the
// watchdog never touches a connection.
// Near the descriptor limit the listener picks waiting connections to be
// closed (shedWaiting): under the set's lock it only marks one that is
// waiting (`arming` 0, in `parked`: `shed`) and brings its deadline to
// the past; the set's leader then ends it as one whose deadline ran out,
// or, should it claim it for input first, closes it instead of serving it.
//
// A new connection waits for its first header (Wait::Header, the header
// time from the accept on). work() serves each request whose header is
// complete and those pipelined behind it, and then the connection waits
// for the rest of the next header (Wait::Header), for the next request
// (Wait::Idle), or closes.
//
// Threads: a connection's state is its holder's; `arming` is the one
// field that other threads of its set touch.
#pragma once

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/net.h"
#include "lib/http/request_parser.h"
#include "lib/http/server_internal.h"
#include "lib/http/server_io.h"

namespace lumbra::http::detail {

class Conn {
 public:
  Conn(std::shared_ptr<Shared> sh, Shard& shard, int fd, std::string remote, ClientKey client)
      : sh_(std::move(sh)), shard_(&shard), fd_(fd), remote_(std::move(remote)), client_(client), ctx_(*this),
        body_(*this), writer_(*this) {}
  ~Conn() {
    if (load_) sh_->dropClient(client_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- the stages of a connection ----
  // What becomes of a connection next.
  enum class Next { Serve, Close, Wait };
  // On a worker: serves the request whose header has arrived, and those
  // after it that are already here; then tells whether the connection
  // waits again (for what and until when: waitingFor(), deadline()) or
  // closes.
  Next work();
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
  // Its entries of its set's `parked` and `timers`, kept while it is held
  // so that parking it again allocates nothing; only under the set's lock.
  Shard::Parked::node_type parkedNode;
  Shard::Timers::node_type timerNode;
  const Deadline& deadline() const { return deadline_; }
  void setWait(Shard::Wait w, Deadline dl) {
    wait_ = w;
    deadline_ = dl;
  }
  // Marked to be closed to make room (shedWaiting), under its set's lock
  // while the set holds it; the leader that takes it next closes it.
  bool shed = false;
  // Since when the connection waits for a request: its accept, or the end
  // of its last answer (bytes of a header arriving do not make it young).
  Clock::time_point idleSince() const { return idleSince_; }
  const ClientKey& client() const { return client_; }

  // ---- socket I/O ----
  // The socket does not block: every wait is a poll of ours, so that a
  // wait for the client can be counted outside maxWorkers and bounded.
  // Bytes read (>0), 0 at EOF, -1 on error (errno), kTimedOut, kWouldBlock.
  ssize_t recvSome(char* p, size_t n, const Deadline& dl, bool dontWait) {
    for (;;) {
      ssize_t r = net::recv(fd_, p, n, dontWait ? net::dontWait : 0);
      if (r >= 0) {
        if (r == 0) sawEOF_ = true;
        return r;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        readErrno_ = errno;
        return -1;
      }
      if (dontWait) return kWouldBlock;
      net::PollFd pf{fd_, net::pollIn, 0};
      int pr = net::poll(&pf, 1, remainingMs(dl));
      if (pr < 0 && errno != EINTR) {
        readErrno_ = errno;
        return -1;
      }
      if (pr == 0) return kTimedOut;
    }
  }

  // Sends every piece, in one system call where the kernel takes it; while
  // the client's side is full it waits for room (awaitRoom).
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (awaitRoom()) continue;
          return false;
        }
        writeErrno_ = errno;
        return false;
      }
      size_t left = static_cast<size_t>(w);
      sent(left);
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
  // Waits until the socket takes bytes again (a wait outside maxWorkers):
  // false, with the write's error set, when the client took nothing for
  // the stall limit, took the answer below the minimum rate, or no place
  // among the waits was free. The rate counts the bytes the client took
  // while the write waited.
  bool awaitRoom();
  // Bytes the kernel took of the answer: they count for the minimum rate
  // only where the system does not tell what the client took.
  void sent(size_t n) {
    if (countSent_) sendRate_.earn(n);
  }
  // An answer begins: its minimum rate starts with the grace.
  void startAnswer() {
    const ServerOptions& o = sh_->opts;
    sendRate_.start(o.minSendRate, o.sendRateGrace, o.stallTimeout);
  }
  // The entry of the connection's client address among the shares of the
  // waits (looked up at the first wait); null when the waits have neither
  // a bound nor a share.
  ClientLoad* clientLoad() {
    if (!load_ && sh_->waitsCounted()) load_ = sh_->holdClient(client_);
    return load_;
  }
  // A cap refused or ended a wait of this connection's (for the log).
  void noteCap(CapCause c) {
    ClientLoad* load = clientLoad();
    sh_->capLog.note(c, load ? load->name : clientName(client_));
  }

  void cork(bool on) {
    net::cork(fd_, on);
  }

  Error writeError() const {
    if (writeText_) return Error(writeText_);
    return Error("write tcp " + remote_ + ": " + errnoText(writeErrno_));
  }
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
  ConnContext& context() { return ctx_; }
  bool sawEOF() const { return sawEOF_; }
  void readFailed(int err) { readErrno_ = err; }
  std::atomic<bool>& peerGone() { return peerGone_; }
  int& writeErrno() { return writeErrno_; }

 private:
  enum class HeaderOutcome { Ok, Quiet, Reject, NeedMore };
  // Parses what the buffer holds: Ok, Reject (with status) or NeedMore.
  HeaderOutcome parseBuffered(int& status);
  // The same on bytes outside the buffer; `used` tells how many it took.
  HeaderOutcome parseBytes(std::string_view bytes, size_t& used, int& status);
  // Parses and reads until the header is complete (or fails).
  HeaderOutcome readHeader(const Deadline& dl, int& status);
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
  ClientKey client_;
  ClientLoad* load_ = nullptr;  // clientLoad()'s, held until the connection ends
  RateCredit sendRate_;         // the minimum rate of the answer being sent
  bool countSent_ = false;      // the system does not tell what the client took
  InBuf in_;
  ConnContext ctx_;
  ConnBody body_;
  ConnWriter writer_;
  RequestParser parser_;  // the request being read
  HeaderOutcome parsed_ = HeaderOutcome::NeedMore;
  int rejectStatus_ = 0;
  Shard::Wait wait_ = Shard::Wait::Header;
  Deadline deadline_;  // of the current wait
  Clock::time_point idleSince_ = Clock::now();
  bool sawEOF_ = false;
  bool broken_ = false;
  std::atomic<bool> peerGone_{false};
  int readErrno_ = 0;
  int writeErrno_ = 0;
  const char* writeText_ = nullptr;  // a write's failure of the server's own
};

// A place among the waits for the client (outside maxWorkers) while it
// lives; false when the bound of its kind or the client's share was
// reached, or when the address owes a transfer to make room near the
// descriptor limit (cut()). One wait holds its place throughout, polling in
// slices of at most kSliceMs, and looks after each whether its address
// owes the place to another (Shared::enterWait): then it ends, so that a
// place given away is free within a slice. A wait also ends when its
// address owes a transfer's end (Shared::cutTransfers), whether the poll
// saw the client or not.
class WaitPlace {
 public:
  static constexpr int kSliceMs = 1000;
  WaitPlace(Conn& c, WaitKind k) : conn_(c), sh_(c.shared()), client_(c.clientLoad()), kind_(k) {
    if (sh_.takeCut(client_)) {
      noteCut();
      return;
    }
    held_ = sh_.enterWait(k, client_);
  }
  ~WaitPlace() {
    if (held_) sh_.leaveWait(kind_, client_);
  }
  WaitPlace(const WaitPlace&) = delete;
  WaitPlace& operator=(const WaitPlace&) = delete;
  explicit operator bool() const { return held_; }
  // The transfer ends to make room near the descriptor limit.
  bool cut() const { return cut_; }
  // The next poll's wait, of ms in all (-1: no limit).
  static int slice(int ms) { return ms < 0 || ms > kSliceMs ? kSliceMs : ms; }
  // After a poll: false when the place went to another address, and the
  // wait must end.
  bool kept() {
    if (held_ && sh_.payOwed(kind_, client_)) held_ = false;
    return held_;
  }
  // After a poll: true when the address owes a transfer's end, which this
  // one now pays; its wait ends.
  bool cutNow() {
    if (!held_ || !sh_.takeCut(client_)) return false;
    sh_.leaveWait(kind_, client_);
    held_ = false;
    noteCut();
    return true;
  }

 private:
  void noteCut() {
    cut_ = true;
    conn_.noteCap(kind_ == WaitKind::Body ? CapCause::BodyCut : CapCause::SendCut);
  }
  Conn& conn_;
  Shared& sh_;
  ClientLoad* client_;
  WaitKind kind_;
  bool held_ = false;
  bool cut_ = false;
};

}  // namespace lumbra::http::detail
