#include "lib/http/server_io.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "lib/core/ascii.h"
#include "lib/core/net.h"
#include "lib/core/os.h"
#include "lib/http/server_conn.h"
#include "lib/log/log.h"

namespace lumbra::http::detail {

namespace {

// Staging for chunked bodies: large reads cost far less CPU per byte
// than the 64 KiB steps of a default Beast read.
constexpr size_t kBodyStep = 1 << 20;
// Where the kernel cannot send a file itself (Windows), the file goes out
// through a buffer of this size, read and sent in one step each.
constexpr size_t kCopyStep = 2 << 20;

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

// The characters of a token (field names): a table, as every field name
// of every answer passes through it.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// Appends "name: value\r\n". A line break inside a value would start a
// field (or a body) of the value's author's choosing: CR, LF and NUL
// become spaces.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  size_t at = out.size();
  out += value;
  for (size_t i = at; i < out.size(); i++) {
    char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

// What a thread lends the answer it writes: a quick request then
// allocates none of these buffers, and a connection that waits for its
// next request holds none (release() gives them back). Only the thread
// that runs a connection's request touches its writer, so the loan needs
// no lock; a connection that closes without giving them back frees them.
struct SpareBuffers {
  std::string out, pending, fields;
};
thread_local SpareBuffers spares;

// A spare larger than this is freed instead of kept.
constexpr size_t kSpareKeep = 16 << 10;

void borrow(std::string& s, std::string& spare) {
  if (s.capacity() <= std::string().capacity() && spare.capacity() > s.capacity()) s.swap(spare);
}

void giveBack(std::string& s, std::string& spare) {
  s.clear();
  if (spare.capacity() <= std::string().capacity() && s.capacity() <= kSpareKeep) {
    s.swap(spare);
  } else {
    std::string().swap(s);
  }
}

}  // namespace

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

bool ConnWriter::clientGone() { return !c_.shared().stopping.load() && c_.context().done(); }

std::string ConnWriter::clientName() const { return detail::clientName(c_.client()); }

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
  using Outcome = RequestParser::BodyOutcome;
  InBuf& in = c_.in();
  size_t got = 0;
  bool socketEmpty = false;  // the last read took all there was
  for (;;) {
    if (in.size() > 0) {
      auto step = parser_->parseChunked({in.data(), in.size()}, {p + got, n - got});
      in.consume(step.used);
      got += step.written;
      switch (step.outcome) {
        case Outcome::Done: finished_ = true; return got;
        case Outcome::Full: return got;
        case Outcome::Malformed: return failAfter(got, Error("http: malformed chunked encoding"));
        case Outcome::TrailerTooLarge: return failAfter(got, Error("http: chunked trailer too large"));
        case Outcome::Progress:
          if (step.used > 0 && in.size() > 0) continue;
          break;
        case Outcome::NeedMore: break;
      }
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
  if (mode_ == Mode::None) {
    rate_.stop();
    return;
  }
  rate_.start(o.minBodyRate, o.bodyRateGrace, o.stallTimeout);
  // Body bytes that came with the header count as received.
  rate_.earn(c_.in().size());
}

Error ConnBody::waitError(ssize_t r) const {
  switch (r) {
    case kTimedOut: return Error("http: timeout reading request body");
    case kTooSlow: return Error("http: request body too slow");
    case kTooManyWaits: return errBodyWaitsFull;
    case kStopped: return errBodyStopped;
    default: return c_.readError();
  }
}

ssize_t ConnBody::recvBody(char* p, size_t n, const Deadline& dl, bool block) {
  // What has arrived is taken without a wait: a fast body costs no poll.
  // A stop is looked at before each read too, so a body that keeps coming
  // after its stop ends as surely as one that waits.
  for (;;) {
    if (stop_ && stop_->done()) return kStopped;
    ssize_t r = c_.recvSome(p, n, std::nullopt, true);
    if (r > 0) rate_.earn(static_cast<size_t>(r));
    if (r != kWouldBlock || !block) return r;
    if (ssize_t w = awaitBytes(dl); w != 0) return w;
  }
}

ssize_t ConnBody::awaitBytes(const Deadline& dl) {
  WaitPlace place(c_, WaitKind::Body);
  if (!place) return kTooManyWaits;
  for (;;) {
    // Each slice ends within a second: a stop is seen that soon.
    if (stop_ && stop_->done()) return kStopped;
    int ms = remainingMs(dl);
    if (ms == 0) return kTimedOut;
    if (!rate_.allow(ms)) {
      c_.noteCap(CapCause::BodyTooSlow);
      return kTooSlow;
    }
    auto started = Clock::now();
    net::PollFd pf{c_.fd(), net::pollIn, 0};
    int r = net::poll(&pf, 1, WaitPlace::slice(ms));
    int err = errno;
    rate_.spend(started);
    if (place.cutNow()) return kTooManyWaits;
    // Still to wait, with the place given to another address: the wait
    // ends (one that got bytes pays the place by ending anyway).
    if (r == 0 && !place.kept()) {
      c_.noteCap(CapCause::BodyGivenUp);
      return kTooManyWaits;
    }
    if (r > 0) return 0;
    if (r < 0 && err != EINTR) {
      c_.readFailed(err);
      return -1;
    }
  }
}

// ---- ResponseWriter ----

void ConnWriter::reset(bool head, bool http11, bool keepAlive) {
  uncork();  // an answer that did not finish leaves none behind
  keepAlive_ = keepAlive;
  header_.clear();
  borrow(out_, spares.out);
  borrow(pending_, spares.pending);
  borrow(fields_, spares.fields);
  connection_.clear();
  contentLength_.clear();
  status_ = 0;
  wroteHeader_ = headerOut_ = wireStarted_ = chunked_ = offWaitingSet_ = false;
  bodyAllowed_ = true;
  head_ = head;
  http11_ = http11;
  declared_ = -1;
  written_ = 0;
  pending_.clear();
  out_.clear();
  fields_.clear();
  closeAfter_ = closeNeeded_ = failed_ = false;
  if (pending_.capacity() > kBufferBeforeHeader) pending_.shrink_to_fit();
  if (out_.capacity() > kOutBuffer * 2) out_.shrink_to_fit();
}

void ConnWriter::release() {
  header_ = Headers();
  giveBack(out_, spares.out);
  giveBack(pending_, spares.pending);
  giveBack(fields_, spares.fields);
  std::string().swap(connection_);
  std::string().swap(contentLength_);
  copyBuf_.reset();
  copyCap_ = 0;
}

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
      if (validFieldName(k)) appendField(msg, k, v);
    }
    msg += "\r\n";
    if (!c_.sendAll({msg})) (void)broken();
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  bodyAllowed_ = !(status < 200 || status == 204 || status == 304);
  // Later changes to the header map do not reach this answer: it is taken
  // now, as the lines it will be sent as.
  bool sawLength = false;
  for (const auto& [k, v] : header_.all()) {
    if (!validFieldName(k)) continue;
    if (asciiEqualFold(k, "Content-Length")) {
      // The first one counts; the framing's own line replaces them all.
      if (sawLength) continue;
      sawLength = true;
      int64_t n = -1;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) {
        log::processLogger().warn("http: invalid Content-Length", {{"value", v}});
      } else {
        declared_ = n;
        contentLength_ = v;
      }
    } else if (asciiEqualFold(k, "Transfer-Encoding")) {
      // The framing is ours to choose; a handler's own would only contradict it.
    } else if (asciiEqualFold(k, "Connection")) {
      if (connection_.empty() && hasToken(v, "close")) closeAfter_ = true;
      appendField(connection_, k, v);
    } else {
      appendField(fields_, k, v);
    }
  }
}

void ConnWriter::startBody(bool final, bool close) {
  headerOut_ = true;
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
  out_ += fields_;
  if (!bodyAllowed_) {
    if (status_ == 304 && !contentLength_.empty()) appendField(out_, "Content-Length", contentLength_);
    declared_ = -1;
  } else if (declared_ >= 0) {
    appendField(out_, "Content-Length", contentLength_);
  } else if (final) {
    // A HEAD handler that wrote nothing says nothing about the length.
    if (!head_ || written_ > 0) appendField(out_, "Content-Length", std::to_string(written_));
  } else if (!head_) {
    if (http11_) {
      chunked_ = true;
      out_ += "Transfer-Encoding: chunked\r\n";
    } else {
      closeNeeded_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
    }
  }
  if (close || !keepAlive_ || closeNeeded_ || closeAfter_) {
    out_ += "Connection: close\r\n";
  } else if (!http11_) {
    out_ += "Connection: keep-alive\r\n";
  } else {
    out_ += connection_;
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
  if (auto r = emit(bytes); !r) return r;
  return bodyEnded();
}

Result<void> ConnWriter::bodyEnded() {
  // The declared body is complete: its last bytes go now rather than when
  // the handler returns, which may be after bookkeeping of its own (a
  // download records its traffic once the file is out). A corked tail of
  // less than a segment would otherwise wait for that too.
  if (declared_ < 0 || written_ != static_cast<uint64_t>(declared_)) return ok();
  if (auto r = sendOut(); !r) return r;
  uncork();
  return ok();
}

void ConnWriter::flush() {
  if (failed_) return;
  if (!wroteHeader_) writeHeader(200);
  if (!headerOut_) startBody(false, c_.body().failed() || c_.shared().stopping.load());
  (void)sendOut();
  uncork();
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
  // Once per answer: a caller may send its file in steps.
  if (length >= kBodyStep && !offWaitingSet_) {
    c_.shard().poller.forget(c_.fd());
    offWaitingSet_ = true;
  }
  if (chunked_) out_ += hexSize(static_cast<size_t>(length)) + "\r\n";
  // The socket stays corked from here to the answer's end (finish) or an
  // explicit flush: the header leaves with the first file bytes rather than
  // alone, and the steps of a file sent in pieces join into full segments
  // instead of each pushing out a short one. Measured on loopback, a cork
  // taken and let go around every 2 MiB step cost a tenth of the rate.
  if (!corked_) {
    c_.cork(true);
    corked_ = true;
  }
  if (auto r = sendOut(); !r) return r;
  uint64_t off = offset;
  uint64_t left = length;
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    ssize_t r = net::sendFile(c_.fd(), fd, off, step);
    if (r > 0) {
      c_.sent(static_cast<size_t>(r));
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
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (c_.awaitRoom()) continue;
      return broken();
    }
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
      c_.writeErrno() = errno;
      return broken();
    }
    failed_ = true;
    err_ = Error("sendfile: " + errnoText(errno));
    return fail(err_);
  }
  if (chunked_) out_ += "\r\n";
  if (auto r = sendOut(); !r) return r;
  return bodyEnded();
}

void ConnWriter::uncork() {
  if (!corked_) return;
  c_.cork(false);
  corked_ = false;
}

bool ConnWriter::finish(bool close) {
  struct Uncork {
    ConnWriter& w;
    ~Uncork() { w.uncork(); }
  } uncorkAtEnd{*this};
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

}  // namespace lumbra::http::detail
