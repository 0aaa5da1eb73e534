// A connection's request body and its answer, on the connection's socket.
//
// ConnBody streams the request body to the handler: Content-Length bodies
// straight from the socket into the handler's buffer, chunked ones through
// the request parser; each wait for bytes is bounded by the stall limit
// and the minimum rate, and counts outside maxWorkers (RateCredit keeps a
// minimum rate, of a body or of an answer). ConnWriter is the
// ResponseWriter: it holds back small answers so that they leave whole
// with a Content-Length, gathers small writes, frames a body of unknown
// length as chunked (HTTP/1.0: ends it with the connection), sends files
// with the kernel's sendfile or through one buffer where there is none,
// and completes the answer after the handler; a write that finds the
// client's side full waits for it as a body read does (Conn::awaitRoom).
// ConnContext tells the
// handler whether its client is still there. InBuf is the connection's
// input buffer.
//
// The socket I/O is our own (poll + recv/sendmsg/sendfile on the native
// descriptor, which does not block, lib/core/net.h, through the
// connection's calls in lib/http/server_conn.h) because the synchronous
// Beast/Asio calls have no time-outs, read in 64 KiB steps and cannot be
// woken by stop().
//
// Threads: each of these belongs to one connection and is used only by
// the thread that holds it (lib/http/server_conn.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/http/request_parser.h"
#include "lib/http/server_internal.h"

namespace lumbra::http::detail {

// Body bytes held back before the header goes out, so that a small
// complete answer is sent with a Content-Length in one write.
constexpr size_t kBufferBeforeHeader = 8 << 10;
// Small writes after the header are gathered up to this size.
constexpr size_t kOutBuffer = 32 << 10;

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
      moveTo(std::max({targetCap, n + minRoom, cap_ * 2}));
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
    moveTo(kHeaderReadStep);
  }

 private:
  // The data, moved to the front of a fresh buffer of cap bytes.
  void moveTo(size_t cap) {
    size_t n = size();
    std::unique_ptr<char[]> fresh(new char[cap]);
    if (n > 0) std::memcpy(fresh.get(), data(), n);
    buf_ = std::move(fresh);
    cap_ = cap;
    beg_ = 0;
    end_ = n;
  }

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, beg_ = 0, end_ = 0;
};

// A minimum rate of a transfer as waiting time in hand (ns): the grace
// to start with, 1/rate s more per byte moved, up to the stall limit's
// worth (or the grace, if that is longer), less the time spent waiting
// for the client. A wait with none left ends the transfer. Without a
// stall limit the rate is the average since the transfer began. Off when
// the rate or the grace is zero.
class RateCredit {
 public:
  void start(uint64_t rate, std::chrono::milliseconds grace, std::chrono::milliseconds stall) {
    on_ = rate > 0 && grace.count() > 0;
    if (!on_) return;
    rate_ = rate;
    credit_ = std::chrono::nanoseconds(grace).count();
    cap_ = stall.count() > 0 ? std::max(credit_, std::chrono::nanoseconds(stall).count()) : INT64_MAX / 2;
  }
  void stop() { on_ = false; }
  void earn(size_t n) {
    if (!on_) return;
    uint64_t ns = std::min<uint64_t>(n, 1ull << 32) * 1'000'000'000ull / rate_;
    credit_ = std::min<int64_t>(credit_ + static_cast<int64_t>(std::min<uint64_t>(ns, INT64_MAX / 4)), cap_);
  }
  // Whether a wait may begin; `ms` (-1: no limit) is cut to what is in
  // hand, but not below floorMs.
  bool allow(int& ms, int64_t floorMs = 0) const {
    if (!on_) return true;
    if (credit_ <= 0) return false;
    int64_t left = std::max(credit_ / 1'000'000 + 1, floorMs);
    if (ms < 0 || left < ms) ms = static_cast<int>(std::min<int64_t>(left, 1'000'000'000));
    return true;
  }
  // The wait that began at `started` is over.
  void spend(Clock::time_point started) {
    if (on_) credit_ -= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  }

 private:
  bool on_ = false;
  int64_t credit_ = 0, cap_ = 0;
  uint64_t rate_ = 0;
};

class ConnContext : public Context {
 public:
  ConnContext(Conn& c) : c_(c) {}
  bool done() const override;

 private:
  Conn& c_;
};

class ConnBody : public Body {
 public:
  using Mode = RequestParser::Framing;
  explicit ConnBody(Conn& c) : c_(c) {}

  void reset(Mode mode, uint64_t length, RequestParser* parser, bool expectContinue) {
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
    stop_ = nullptr;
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
  void stopWhen(const Context* stop) override { stop_ = stop; }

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
  RequestParser* parser_ = nullptr;
  bool expectContinue_ = false, sentContinue_ = false;
  bool finished_ = true;
  std::optional<Error> err_;
  bool limited_ = false;
  uint64_t limitLeft_ = 0;
  uint64_t delivered_ = 0;  // bytes handed to the handler
  bool limitHit_ = false;
  RateCredit rate_;  // the minimum rate of the body
  const Context* stop_ = nullptr;  // stopWhen's; the handler's thread alone sets it
};

class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Conn& c) : c_(c) {}

  void reset(bool head, bool http11, bool keepAlive);
  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Result<void> write(std::string_view bytes) override;
  Result<void> sendFile(int fd, uint64_t offset, uint64_t length) override;
  void flush() override;
  bool wroteHeader() const override { return wroteHeader_; }
  int status() const override { return wroteHeader_ ? status_ : 200; }
  void closeAfter() override { closeAfter_ = true; }
  bool clientGone() override;
  std::string clientName() const override;

  // After the handler: completes the answer. `close` is the connection's
  // fate as known now; the result tells whether the connection may be
  // kept (the answer was framed completely).
  bool finish(bool close);
  // After a handler failure: a 500 when nothing went out yet.
  void fail500();

  bool failed() const { return failed_; }
  bool wantsClose() const { return closeAfter_ || closeNeeded_; }
  // Between requests: the buffers and the last answer's header go (back
  // to the thread's spares, see reset()).
  void release();

 private:
  // Serialises the status line, the header fields taken at writeHeader
  // and the framing fields into out_, and decides the framing; `final`
  // when the handler has returned (the length is known).
  void startBody(bool final, bool close);
  Result<void> emit(std::string_view bytes);
  // Once the declared body is all written: sends what is buffered and
  // lets the cork go.
  Result<void> bodyEnded();
  Result<void> sendOut();
  Result<void> broken();
  Result<void> copyFile(int fd, uint64_t offset, uint64_t length);
  // Lets out what the cork of sendFile holds back.
  void uncork();

  Conn& c_;
  Headers header_;  // the handler's, live
  // The header as it was at writeHeader, already as wire lines: every
  // field but the framing ones (Content-Length, Transfer-Encoding,
  // Connection), which startBody writes once the framing is known; the
  // handler's Connection lines and its valid Content-Length value are kept
  // for it.
  std::string fields_;
  std::string connection_;     // the handler's Connection lines
  std::string contentLength_;  // the handler's valid Content-Length value ("" when none)
  int status_ = 0;
  bool wroteHeader_ = false;  // writeHeader called
  bool headerOut_ = false;    // header serialised, framing fixed
  bool wireStarted_ = false;  // some byte of the answer left
  bool chunked_ = false;
  bool offWaitingSet_ = false;  // the socket left the waiting set for a large file
  bool corked_ = false;         // corked by sendFile until the answer ends or is flushed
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

}  // namespace lumbra::http::detail
