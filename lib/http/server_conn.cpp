#include "lib/http/server_conn.h"

#include <exception>

#include "lib/log/log.h"

namespace lumbra::http::detail {

namespace {

// An unread rest of a request body up to this size is read and dropped to
// keep the connection; a larger one closes it.
constexpr uint64_t kMaxDrain = 256 << 10;
// The shortest wait for a slow client that the minimum rate of an answer
// allows, so that what little it takes is seen.
constexpr int64_t kRateLookMs = 1000;
// An answer ended so that its descriptors make room.
constexpr const char* kCutText = "http: answer cut: the server is near its descriptor limit";

}  // namespace

// ---- socket I/O ----

// A socket's readiness to write comes only once a good part of its buffer
// is free again, which a slow client may take a long time to make: what
// tells whether the client still takes bytes, and how fast, is how much of
// what was sent it has not yet taken, looked at when a wait ends.
bool Conn::awaitRoom() {
  Deadline dl = after(sh_->opts.stallTimeout);
  int64_t queued = countSent_ ? -1 : net::sendQueued(fd_);
  if (queued < 0) countSent_ = true;  // the bytes the kernel takes count instead
  WaitPlace place(*this, WaitKind::Send);
  if (!place) {
    writeText_ = place.cut() ? kCutText : "http: too many answers waiting";
    return false;
  }
  for (;;) {
    int ms = remainingMs(dl);
    if (ms == 0) {
      writeErrno_ = ETIMEDOUT;  // the client took no byte for the stall limit
      return false;
    }
    // A wait that the rate bounds is long enough to see the client take
    // some bytes.
    if (!sendRate_.allow(ms, kRateLookMs)) {
      writeText_ = "http: client takes the answer too slowly";
      noteCap(CapCause::SendTooSlow);
      return false;
    }
    auto started = Clock::now();
    net::PollFd pf{fd_, net::pollOut, 0};
    int r = net::poll(&pf, 1, WaitPlace::slice(ms));
    int err = errno;
    sendRate_.spend(started);
    if (place.cutNow()) {
      writeText_ = kCutText;
      return false;
    }
    // Still to wait, with the place given to another address: the wait
    // ends (one that got room pays the place by ending anyway).
    if (r == 0 && !place.kept()) {
      writeText_ = "http: too many answers waiting";
      noteCap(CapCause::SendGivenUp);
      return false;
    }
    if (queued >= 0) {
      int64_t now = net::sendQueued(fd_);
      if (now >= 0 && now < queued) {
        sendRate_.earn(static_cast<size_t>(queued - now));
        dl = after(sh_->opts.stallTimeout);
        queued = now;
      }
    }
    // Room, or an error or hang-up that the next write reports.
    if (r > 0) return true;
    if (r < 0 && err != EINTR) {
      writeErrno_ = err;
      return false;
    }
  }
}

// ---- the connection loop ----

Conn::HeaderOutcome Conn::parseBuffered(int& status) {
  size_t used = 0;
  auto o = parseBytes({in_.data(), in_.size()}, used, status);
  in_.consume(used);
  return o;
}

Conn::HeaderOutcome Conn::parseBytes(std::string_view bytes, size_t& used, int& status) {
  auto step = parser_.parseHeader(bytes);
  used = step.used;
  switch (step.outcome) {
    case RequestParser::Outcome::Ok: return HeaderOutcome::Ok;
    case RequestParser::Outcome::NeedMore: return HeaderOutcome::NeedMore;
    case RequestParser::Outcome::Reject: break;
  }
  status = step.status;
  return HeaderOutcome::Reject;
}

Conn::HeaderOutcome Conn::readHeader(const Deadline& dl, int& status) {
  for (;;) {
    auto o = parseBuffered(status);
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
  parser_.start(sh_->opts.maxHeaderBytes);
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
    if (!parser_.started()) newParser();
    if (in_.size() == 0) {
      // Mostly the whole header comes in one read: it is parsed where it
      // landed, and only what follows it (a body's start, a pipelined
      // request) or an unfinished header is kept in the connection.
      size_t used = 0;
      parsed_ = parseBytes({scratch, static_cast<size_t>(r)}, used, rejectStatus_);
      if (used < static_cast<size_t>(r)) in_.append(scratch + used, static_cast<size_t>(r) - used);
    } else {
      in_.append(scratch, static_cast<size_t>(r));
      parsed_ = parseBuffered(rejectStatus_);
    }
    if (parsed_ != HeaderOutcome::NeedMore) return Next::Serve;
    if (static_cast<size_t>(r) < size) return Next::Wait;
  }
}

bool Conn::serveOne() {
  startAnswer();
  if (!parser_.started()) newParser();
  if (parsed_ == HeaderOutcome::NeedMore) parsed_ = readHeader(deadline_, rejectStatus_);
  switch (parsed_) {
    case HeaderOutcome::Quiet:
    case HeaderOutcome::NeedMore: return false;
    case HeaderOutcome::Reject: reject(rejectStatus_); return false;
    case HeaderOutcome::Ok: break;
  }
  Request req;
  req.remoteAddr = remote_;
  auto head = parser_.describe(req);
  if (!head) {
    reject(head.error().status, head.error().detail);
    return false;
  }
  body_.reset(head->framing, head->length, &parser_, head->expectContinue);
  bool keepAlive = head->keepAlive;
  writer_.reset(req.method == "HEAD", head->http11, keepAlive);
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

Conn::Next Conn::work() {
  for (;;) {
    if (sh_->stopping.load() || !serveOne()) {
      parser_.release();
      return Next::Close;
    }
    parser_.release();
    in_.shrink();
    if (sh_->stopping.load()) return Next::Close;
    if (in_.size() > 0) {
      // Pipelined: the next request is (partly) here already.
      deadline_ = after(sh_->opts.readHeaderTimeout);
      newParser();
      parsed_ = parseBuffered(rejectStatus_);
      if (parsed_ != HeaderOutcome::NeedMore) continue;
      releaseBuffers();
      wait_ = Shard::Wait::Header;
      idleSince_ = Clock::now();
      return Next::Wait;
    }
    releaseBuffers();
    setWait(Shard::Wait::Idle, after(sh_->opts.idleTimeout));
    idleSince_ = Clock::now();
    return Next::Wait;
  }
}

}  // namespace lumbra::http::detail
