/*
 * Speaks SMTP as a client over a plain or TLS socket and builds the mail text to send. A dialogue
 * runs dial, greeting, hello, then mail, rcpt, data, writeMessage, endData and quit; TLS starts
 * either with wrapTLS right after dial or with startTLS after hello. Commands leave through
 * writeAllTo, answers return through readReply, and both wait in waitReady, which watches the
 * context. The methods share conn_, which holds the socket, the TLS session and unread bytes, and
 * ext_, the extension list that ehlo fills and that startTLS and mail consult.
 */
#include "lib/smtp/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/core/net.h"
#include "lib/crypto/crypto.h"

namespace lumbra::smtp {

// ---- message pieces ----

namespace {

// CR and LF count as needing encoding, so a text with line breaks ends up inside base64 and cannot
// start a new header line.
bool needsEncoding(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c > 0x7e) return true;
  }
  return false;
}

// The length of the UTF-8 character at s[i]; 1 for a byte that does not
// start a well-formed sequence, so that malformed text is still split.
size_t charLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as single bytes, which also keeps the loop
  // below from reading past the end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string encodeHeaderText(std::string_view text) {
  if (!needsEncoding(text)) return std::string(text);
  // "=?UTF-8?B?" + base64 + "?=" within 75 characters leaves 63 for the
  // base64, which holds at most 45 bytes of text.
  constexpr std::string_view prefix = "=?UTF-8?B?", suffix = "?=";
  // 75 - 10 - 2 leaves 63; 63 / 4 is 15 whole base64 groups, and 15 * 3 gives 45 bytes. Rounding
  // down to whole groups keeps padding out of full chunks.
  constexpr size_t maxChunk = (75 - prefix.size() - suffix.size()) / 4 * 3;
  std::string out;
  size_t start = 0, len = 0;
  auto emit = [&](size_t end) {
    // Decoders drop the blank between two adjacent encoded words, so the pieces join again without
    // a gap.
    if (!out.empty()) out += ' ';
    out += prefix;
    out += crypto::base64Std(text.substr(start, end - start));
    out += suffix;
    start = end;
  };
  for (size_t i = 0; i < text.size(); i += len) {
    len = charLength(text, i);
    // The chunk is closed before the character that would overflow it, so no well-formed UTF-8
    // character is split between two words. With 44 bytes held and a 2-byte character next, 46
    // exceeds 45 and the word ends at 44. A character has at most 4 bytes, so a chunk is never
    // empty here.
    if (i + len - start > maxChunk) emit(i);
  }
  emit(text.size());
  return out;
}

std::string formatMailbox(std::string_view name, std::string_view address) {
  std::string angle = "<" + std::string(address) + ">";
  if (name.empty()) return angle;
  bool printable = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // This is the exact complement of needsEncoding, so a name that fails here is sure to be
    // encoded by encodeHeaderText. The encoded form stays outside quotes, where decoders would not
    // recognise it.
    if (!((c >= 0x21 && c <= 0x7e) || c == ' ' || c == '\t')) printable = false;
  }
  if (!printable) return encodeHeaderText(name) + " " + angle;
  std::string quoted = "\"";
  for (char c : name) {
    // A quote or backslash would otherwise end the quoted string or swallow the next character: A
    // "B" becomes "A \"B\"".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" " + angle;
}

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r') {
      // Skips the LF of a CR LF pair so that the pair gives one line end, not two. Text that is
      // already normalized comes out unchanged, which lets stuffLines run over the output of
      // buildMessage.
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Whether a CR LF text holds a line longer than SMTP's 998 octets.
bool hasOverlongLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    // The CR LF is not counted: 998 octets pass, 999 do not.
    if (end - start > 998) return true;
    // After the last line, end is text.size(), so start moves past it and the loop stops; this
    // also covers text without a final CR LF.
    start = end + 2;
  }
  return false;
}

}  // namespace

std::string buildMessage(std::string_view fromHeader, std::string_view to, std::string_view subject,
                         std::string_view body) {
  std::string m;
  m.reserve(body.size() + 256);
  m += "From: ";
  m += fromHeader;
  m += "\r\nTo: ";
  m += to;
  m += "\r\nSubject: ";
  // Only the subject is encoded here; fromHeader and to go in as given, so they must already be
  // finished header text, such as formatMailbox returns.
  m += encodeHeaderText(subject);
  m += "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n";
  std::string text = normalizeLineEnds(body);
  if (!hasOverlongLine(text)) {
    m += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    m += text;
    m += "\r\n";
    return m;
  }
  // SMTP carries lines of at most 998 octets and receivers refuse longer
  // ones, so such a text travels base64-encoded in lines of 76.
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  // The final CR LF is encoded with the text, so it belongs to the decoded body. The line breaks
  // added below are only transport and vanish on decoding.
  const std::string encoded = crypto::base64Std(text + "\r\n");
  for (size_t at = 0; at < encoded.size(); at += 76) {
    m.append(encoded, at, 76);
    m += "\r\n";
  }
  return m;
}

namespace {

// The data lines without the closing ".": every line ended by CR LF, a
// leading dot doubled.
std::string stuffLines(std::string_view message) {
  std::string lines = normalizeLineEnds(message);
  // The closing "." counts only on a line of its own, so unfinished last lines are completed. An
  // empty message stays empty.
  if (!lines.empty() && !lines.ends_with("\r\n")) lines += "\r\n";
  std::string out;
  out.reserve(lines.size() + 16);
  bool lineStart = true;
  for (char c : lines) {
    // The receiver removes one leading dot from each line, and a line holding just "." would end
    // the message early. ".a" goes out as "..a", while a dot further along a line is left alone.
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace

std::string dotStuff(std::string_view message) { return stuffLines(message) + ".\r\n"; }

// ---- the connection ----

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  // A colon in the host means an IPv6 address; the brackets keep its colons apart from the port's
  // and are what dial looks for: "::1" and 25 give "[::1]:25".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

namespace {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has closed; this one sends through net::send, which
// never does.
int bioWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  int64_t n = net::send(fd, data, static_cast<size_t>(len));
  if (n < 0) {
    // The retry flag is what makes SSL_get_error report a wanted write instead of a failure, so
    // that sslDrive waits and tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  int64_t n = net::recv(fd, data, static_cast<size_t>(len));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and gives up if that does not succeed. Nothing is
// buffered here, so a flush has nothing to do and reports 1.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
  // Built once, on first use, and shared by all connections; the static's initialization is
  // thread-safe and the method table is kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumbra smtp socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

std::string sslErrorText(std::string_view what) {
  // Takes the oldest queued error and then empties the queue, so that leftovers are not blamed on
  // a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Together these bound what a server can make the client hold for one reply: 256 lines of 16384
// bytes, about 4 MiB of text.
constexpr size_t maxReplyLine = 16384;
constexpr size_t maxReplyLines = 256;

}  // namespace

// Owns the socket and the TLS objects of one connection; destroying it releases whatever had been
// set up by then, so error paths need no cleanup of their own.
struct Client::Conn {
  int fd = -1;
  SSL_CTX* sslCtx = nullptr;
  SSL* ssl = nullptr;
  // Set by wrapTLS and cleared by whichever call completes the handshake. While it is set, no SMTP
  // data may be read or written.
  bool handshakePending = false;
  // Bytes received but not yet taken by readReply; they may hold part of a line or the start of a
  // later reply.
  std::string inbuf;
  // A tighter bound than the context for the polite end of a dialogue.
  std::optional<std::chrono::steady_clock::time_point> limit;

  ~Conn() {
    if (ssl) {
      // Must run before net::close, since close_notify is written through the BIO to fd. It is
      // skipped when the handshake never finished, as there is no session to close.
      if (!handshakePending) SSL_shutdown(ssl);  // close_notify, never waited for
      SSL_free(ssl);
    }
    if (sslCtx) SSL_CTX_free(sslCtx);
    if (fd >= 0) net::close(fd);
    ERR_clear_error();
  }
};

Client::Client(const http::Context& ctx) : ctx_(ctx) {}
// Defined here, where Conn is a complete type, because destroying conn_ needs its destructor.
Client::~Client() = default;

// Drops the connection without sending QUIT; calling it when nothing is connected does nothing.
void Client::close() { conn_.reset(); }

bool Client::tls() const { return conn_ && conn_->ssl; }

namespace {

// Waits until fd is ready for events, the context ends or the limit passes.
// Polls in short slices: the context is a flag to look at, not something
// that wakes a waiter.
Result<void> waitReady(const http::Context& ctx, const std::optional<std::chrono::steady_clock::time_point>& limit,
                       int fd, short events) {
  for (;;) {
    if (ctx.done()) return fail("smtp: " + ctx.err().message());
    int slice = 20;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("smtp: i/o timeout");
      // The cast drops fractions of a millisecond, so one is added to keep poll from waking just
      // short of the limit: with 7.6 ms left, the slice is 8.
      if (left.count() < slice) slice = static_cast<int>(left.count()) + 1;
    }
    net::PollFd p{fd, events, 0};
    int r = net::poll(&p, 1, slice);
    if (r > 0) return ok();  // errors and hang-ups show in the read or write that follows
    if (r < 0 && errno != EINTR) return fail(std::string("smtp: poll: ") + net::errorText(errno));
  }
}

// getaddrinfo has no timeout and cannot be interrupted, so the lookup runs
// on a thread of its own: the caller waits only while its context lasts,
// and a lookup it gave up on finishes (and frees its answer) by itself.
Result<addrinfo*> resolve(const http::Context& ctx, const std::string& host, const std::string& port) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false, abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
  };
  // Shared by the caller and the thread, because either may finish first; the last one to let go
  // frees it. The thread copies host and port for the same reason.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      std::lock_guard lk(lookup->mu);
      // The mutex makes the two flags decide who owns the answer: once abandoned is set the thread
      // frees it, otherwise it passes to the caller, who must call freeaddrinfo.
      if (lookup->abandoned) {
        if (rc == 0) ::freeaddrinfo(res);
        return;
      }
      lookup->rc = rc;
      lookup->res = rc == 0 ? res : nullptr;
      lookup->finished = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("smtp: resolve: ") + e.what());
  }
  std::unique_lock lk(lookup->mu);
  // finished is tested before the context, so an answer that is already there is returned even if
  // the context has just ended.
  while (!lookup->finished) {
    if (ctx.done()) {
      lookup->abandoned = true;
      return fail("smtp: " + ctx.err().message());
    }
    // wait_for releases the mutex while it sleeps, which lets the thread store its answer. The 20
    // ms slice bounds how long an ended context goes unnoticed.
    lookup->cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  if (lookup->rc != 0) return fail(std::string("smtp: resolve: ") + ::gai_strerror(lookup->rc));
  return lookup->res;
}

}  // namespace

Result<void> Client::dial(std::string_view address) {
  std::string host, port;
  if (address.starts_with("[")) {
    // For "[::1]:25" close is 4, so the host is "::1" and the port "25". The brackets are not
    // kept, which lets host_ match isLoopbackName in authPlain.
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return fail("smtp: bad address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("smtp: bad address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return fail("smtp: bad address");
  if (ctx_.done()) return fail("smtp: " + ctx_.err().message());

  net::startup();
  auto resolved = resolve(ctx_, host, port);
  if (!resolved) return fail(resolved.error());
  addrinfo* res = *resolved;
  std::string lastError = "smtp: no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = net::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
    if (fd < 0) {
      lastError = std::string("smtp: socket: ") + net::errorText(errno);
      continue;
    }
    // Conn takes the descriptor at once, so each continue or return below closes it.
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    if (net::connect(fd, ai->ai_addr, static_cast<net::socklen>(ai->ai_addrlen)) != 0) {
      // EINPROGRESS means the connect goes on in the background. Any other error rules out only
      // this address, and the loop tries the next one.
      if (errno != EINPROGRESS) {
        lastError = std::string("smtp: connect: ") + net::errorText(errno);
        continue;
      }
      // A failure here means that the context ended or poll itself failed, so the remaining
      // addresses are not tried.
      if (auto w = waitReady(ctx_, std::nullopt, fd, net::pollOut); !w) {
        ::freeaddrinfo(res);
        return fail(w.error());
      }
      // Writable means only that the attempt is over; the socket's pending error tells whether it
      // succeeded.
      int soErr = net::pendingError(fd);
      if (soErr != 0) {
        lastError = std::string("smtp: connect: ") + net::errorText(soErr);
        continue;
      }
    }
    ::freeaddrinfo(res);
    // An earlier connection is replaced only now, after the new one is known to work.
    conn_ = std::move(c);
    host_ = host;
    return ok();
  }
  ::freeaddrinfo(res);
  return fail(lastError);
}

// Prepares the TLS session without any network traffic; the handshake runs later, in startTLS or
// before the first reply or command. The context and session are handed to conn_ as soon as they
// exist, so the early returns leave them to ~Conn.
Result<void> Client::wrapTLS(const TLSOptions& tls) {
  if (!conn_) return fail("smtp: not connected");
  if (tls.serverName.empty()) return fail("smtp: TLS needs a server name");
  SSL_CTX* sc = SSL_CTX_new(TLS_client_method());
  if (!sc) return fail(sslErrorText("smtp: TLS context"));
  conn_->sslCtx = sc;
  SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(sc) != 1) return fail(sslErrorText("smtp: TLS roots"));
  // The CA file adds to the system's roots and does not replace them.
  if (!tls.caFile.empty() && SSL_CTX_load_verify_locations(sc, tls.caFile.c_str(), nullptr) != 1) {
    return fail(sslErrorText("smtp: TLS CA file"));
  }
  SSL* ssl = SSL_new(sc);
  if (!ssl) return fail(sslErrorText("smtp: TLS session"));
  conn_->ssl = ssl;
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // only DNS names. A host name is both checked and sent.
  if (isIPLiteral(tls.serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.serverName.c_str()) != 1) {
      return fail("smtp: TLS server address");
    }
  } else {
    if (SSL_set1_host(ssl, tls.serverName.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, tls.serverName.c_str()) != 1) {
      return fail("smtp: TLS server name");
    }
  }
  BIO* bio = BIO_new(socketMethod());
  if (!bio) return fail(sslErrorText("smtp: TLS bio"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(conn_->fd)));
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  // The session takes ownership of the BIO, used here for both directions, so SSL_free releases
  // it.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  conn_->handshakePending = true;
  return ok();
}

namespace {

// Drives one SSL call to completion, waiting on the socket as OpenSSL
// asks. A positive result is returned as is; the end of the stream is 0.
template <class Op>
Result<int> sslDrive(const http::Context& ctx, SSL* ssl, int fd,
                     const std::optional<std::chrono::steady_clock::time_point>& limit, std::string_view what, Op op) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
    // wait into a failure.
    ERR_clear_error();
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The direction comes from OpenSSL and not from the operation, because a read may need to
      // write first and the other way round.
      if (auto w = waitReady(ctx, limit, fd, e == SSL_ERROR_WANT_READ ? net::pollIn : net::pollOut); !w) return fail(w.error());
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SSL) {
      // A rejected certificate otherwise shows up as a general protocol error; the verify result
      // gives the actual reason.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return fail("smtp: " + std::string(what) + ": certificate: " + X509_verify_cert_error_string(verify));
      }
      return fail(sslErrorText("smtp: " + std::string(what)));
    }
    if (e == SSL_ERROR_SYSCALL && r == 0) return 0;  // the peer closed without close_notify
    return fail(sslErrorText("smtp: " + std::string(what)));
  }
}

Result<void> handshake(const http::Context& ctx, SSL* ssl, int fd,
                       const std::optional<std::chrono::steady_clock::time_point>& limit) {
  auto r = sslDrive(ctx, ssl, fd, limit, "TLS handshake", [&] { return SSL_do_handshake(ssl); });
  if (!r) return fail(r.error());
  if (*r == 0) return fail("smtp: TLS handshake: connection closed");
  return ok();
}

}  // namespace

// ---- replies and commands ----

Result<Client::Reply> Client::readReply() {
  if (!conn_) return fail("smtp: not connected");
  Conn& c = *conn_;
  auto fill = [&]() -> Result<void> {
    // With TLS from the start, the greeting is the first thing read, so the handshake has to be
    // completed here.
    if (c.ssl && c.handshakePending) {
      if (auto h = handshake(ctx_, c.ssl, c.fd, c.limit); !h) return h;
      c.handshakePending = false;
    }
    char buf[4096];
    for (;;) {
      // Reading comes before waiting: OpenSSL may already hold decrypted bytes, for which the
      // socket would never become ready.
      if (c.ssl) {
        auto r = sslDrive(ctx_, c.ssl, c.fd, c.limit, "read", [&] { return SSL_read(c.ssl, buf, sizeof buf); });
        if (!r) return fail(r.error());
        if (*r == 0) return fail("smtp: connection closed");
        c.inbuf.append(buf, static_cast<size_t>(*r));
        return ok();
      }
      int64_t n = net::recv(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.inbuf.append(buf, static_cast<size_t>(n));
        return ok();
      }
      if (n == 0) return fail("smtp: connection closed");
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(std::string("smtp: read: ") + net::errorText(errno));
      }
      if (auto w = waitReady(ctx_, c.limit, c.fd, net::pollIn); !w) return w;
    }
  };
  Reply reply;
  // One turn per reply line. "250-a" followed by "250 b" gives code 250 and the text "a\nb"; a
  // hyphen after the code announces more lines, while a space or a bare three-digit code ends the
  // reply.
  for (size_t lines = 0;; lines++) {
    size_t eol;
    while ((eol = c.inbuf.find('\n')) == std::string::npos) {
      // Stops a peer that sends without ever ending a line from filling memory.
      if (c.inbuf.size() > maxReplyLine) return fail("smtp: reply line too long");
      if (auto f = fill(); !f) return fail(f.error());
    }
    std::string line = c.inbuf.substr(0, eol);
    c.inbuf.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxReplyLine || lines >= maxReplyLines) return fail("smtp: reply too long");
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return fail("smtp: malformed reply");
    }
    int code = std::stoi(line.substr(0, 3));
    // Every line of a reply has to carry the same code; a change means that the two sides are out
    // of step.
    if (lines > 0 && code != reply.code) return fail("smtp: inconsistent reply");
    reply.code = code;
    if (lines > 0) reply.text += '\n';
    if (line.size() > 4) reply.text += line.substr(4);
    if (line.size() == 3 || line[3] == ' ') break;
  }
  // last_ changes only after a whole reply has been parsed, so a failed read leaves the previous
  // one in place.
  last_ = reply;
  return reply;
}

namespace {

Result<void> writeAllTo(const http::Context& ctx, int fd, SSL* ssl,
                        const std::optional<std::chrono::steady_clock::time_point>& limit, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // At most 1 MiB at a time, so the length always fits the int that SSL_write takes.
    size_t chunk = std::min<size_t>(bytes.size() - off, 1 << 20);
    if (ssl) {
      // off and chunk stay unchanged while sslDrive repeats the call, since OpenSSL requires a
      // retried write to have the same arguments.
      auto r = sslDrive(ctx, ssl, fd, limit, "write",
                        [&] { return SSL_write(ssl, bytes.data() + off, static_cast<int>(chunk)); });
      if (!r) return fail(r.error());
      if (*r == 0) return fail("smtp: connection closed");
      off += static_cast<size_t>(*r);
      continue;
    }
    int64_t n = net::send(fd, bytes.data() + off, chunk);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (auto w = waitReady(ctx, limit, fd, net::pollOut); !w) return w;
      continue;
    }
    return fail(std::string("smtp: write: ") + net::errorText(errno));
  }
  return ok();
}

}  // namespace

Result<Client::Reply> Client::command(std::string_view line) {
  if (!conn_) return fail("smtp: not connected");
  // A line break inside a command would start another command.
  if (line.find_first_of("\r\n") != std::string_view::npos) return fail("smtp: line break in command");
  Conn& c = *conn_;
  if (c.ssl && c.handshakePending) {
    if (auto h = handshake(ctx_, c.ssl, c.fd, c.limit); !h) return fail(h.error());
    c.handshakePending = false;
  }
  std::string out(line);
  out += "\r\n";
  if (auto w = writeAllTo(ctx_, c.fd, c.ssl, c.limit, out); !w) return fail(w.error());
  return readReply();
}

// For commands with a single good answer. The error names the step and the code, not the line that
// was sent.
Result<void> Client::expect(std::string_view line, int code, std::string_view what) {
  auto r = command(line);
  if (!r) return fail(r.error());
  if (r->code != code) return fail("smtp: " + std::string(what) + " refused: " + std::to_string(r->code));
  return ok();
}

Result<void> Client::greeting() {
  auto r = readReply();
  if (!r) return fail(r.error());
  if (r->code != 220) return fail("smtp: greeting: " + std::to_string(r->code));
  return ok();
}

Result<void> Client::ehlo() {
  auto r = command("EHLO " + helloName_);
  if (!r) return fail(r.error());
  // Extensions belong to the latest EHLO. Clearing them before the code is checked means that a
  // HELO-only server ends up with none.
  ext_.clear();
  if (r->code != 250) {
    // A server without ESMTP: plain HELO, no extensions.
    if (auto h = expect("HELO " + helloName_, 250, "HELO"); !h) return h;
    return ok();
  }
  size_t pos = 0;
  bool first = true;
  std::string_view text = r->text;
  // A value of text.size() + 1 marks the end, so a last line without a newline is still handled.
  // From "mx\nSIZE 1000\nSTARTTLS" the first line is skipped, SIZE gets "1000" and STARTTLS is
  // listed without parameters.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (first) {  // the server's name and greeting
      first = false;
      continue;
    }
    size_t sp = line.find(' ');
    std::string keyword(line.substr(0, sp));
    // Keywords are stored in upper case and extension converts its argument in the same way, so
    // lookups ignore case.
    for (char& ch : keyword) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!keyword.empty()) ext_[keyword] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  return ok();
}

Result<void> Client::hello(std::string_view name) {
  helloName_ = name;
  return ehlo();
}

bool Client::extension(std::string_view keyword) const {
  std::string k(keyword);
  for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return ext_.contains(k);
}

Result<void> Client::startTLS(const TLSOptions& tls) {
  if (!conn_) return fail("smtp: not connected");
  if (conn_->ssl) return fail("smtp: already under TLS");
  if (!extension("STARTTLS")) return fail("smtp: STARTTLS not offered");
  if (auto r = expect("STARTTLS", 220, "STARTTLS"); !r) return r;
  // Bytes that arrived with the answer were sent before the handshake by
  // whoever sits on the line; taking them as the TLS server's would let
  // them inject replies.
  if (!conn_->inbuf.empty()) return fail("smtp: data after STARTTLS reply");
  if (auto w = wrapTLS(tls); !w) return w;
  if (auto h = handshake(ctx_, conn_->ssl, conn_->fd, conn_->limit); !h) return h;
  conn_->handshakePending = false;
  // What the server offered before TLS came over an open line and no longer counts, so the list is
  // asked for again under encryption.
  return ehlo();
}

Result<void> Client::authPlain(std::string_view user, std::string_view password) {
  if (!conn_) return fail("smtp: not connected");
  // tls() is already true after wrapTLS, before any handshake; command completes a pending
  // handshake before it writes, so the password does not go out ahead of it.
  if (!tls() && !isLoopbackName(host_)) return fail("smtp: credentials refused over an unencrypted connection");
  std::string blob;
  // The empty part before the first NUL is the authorization identity, which leaves the server to
  // derive it from the user. User "u" and password "p" are sent as "AHUAcA==".
  blob += '\0';
  blob += user;
  blob += '\0';
  blob += password;
  std::string line = "AUTH PLAIN " + crypto::base64Std(blob);
  auto r = command(line);
  if (!r) return fail(r.error());
  if (r->code != 235) {
    if (r->code == 334) (void)command("*");  // a challenge after the initial response: give up
    return fail("smtp: authentication refused: " + std::to_string(r->code));
  }
  return ok();
}

Result<void> Client::mail(std::string_view from) {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // Parameters are added only when the server listed the extension, as others would refuse the
  // command. The 8-bit one covers the bodies that buildMessage leaves unencoded.
  if (extension("8BITMIME")) line += " BODY=8BITMIME";
  if (extension("SMTPUTF8")) line += " SMTPUTF8";
  return expect(line, 250, "MAIL");
}

Result<void> Client::rcpt(std::string_view to) {
  auto r = command("RCPT TO:<" + std::string(to) + ">");
  if (!r) return fail(r.error());
  // Accepts 250 to 259, so 251 (will forward) and 252 (cannot verify but will try) count as
  // success; 550 gives 55 and fails.
  if (r->code / 10 != 25) return fail("smtp: RCPT refused: " + std::to_string(r->code));
  return ok();
}

Result<void> Client::data() { return expect("DATA", 354, "DATA"); }

// Call it only after data has succeeded; no reply is read here. A message may be sent in several
// calls, but split it only at line ends, because stuffLines completes an unfinished last line with
// CR LF.
Result<void> Client::writeMessage(std::string_view message) {
  if (!conn_) return fail("smtp: not connected");
  return writeAllTo(ctx_, conn_->fd, conn_->ssl, conn_->limit, stuffLines(message));
}

Result<void> Client::endData() {
  if (!conn_) return fail("smtp: not connected");
  // The dot stands on a line of its own because stuffLines ends whatever it returns with CR LF.
  // Only the reply to it tells whether the server took the message.
  if (auto w = writeAllTo(ctx_, conn_->fd, conn_->ssl, conn_->limit, ".\r\n"); !w) return w;
  auto r = readReply();
  if (!r) return fail(r.error());
  if (r->code != 250) return fail("smtp: message refused: " + std::to_string(r->code));
  return ok();
}

void Client::quit() {
  if (!conn_) return;
  // The mail is already accepted; a slow goodbye must not hold the caller.
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // A limit that is already tighter is kept. The bound covers both sending QUIT and waiting for
  // its answer, and the outcome is ignored because the connection is closed either way.
  if (!conn_->limit || *conn_->limit > bound) conn_->limit = bound;
  (void)command("QUIT");
  close();
}

}  // namespace lumbra::smtp
