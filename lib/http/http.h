// Request and response types that every handler sees.
//
// Handlers are written as "read the request, write the answer": a Handler
// gets a ResponseWriter and a Request and returns when it is done. The
// request body is a stream (never buffered whole by the server); the
// response is streamed too: the header goes out with the first write (or
// writeHeader), the body with Content-Length when the handler set one,
// otherwise chunked. Small amounts are held back so that they leave in
// few packets: up to 8 KiB of body before the header (an answer that ends
// within that gets a Content-Length of its own) and up to 32 KiB after
// it; flush() sends everything held at once, which a handler that streams
// slowly (progress, live data) must call. A handler may return at any
// point; the server then finishes the message, keeps the connection when
// the request body was read to its end (or its small rest could be read
// and dropped), and closes it otherwise.
//
// One Request/ResponseWriter pair belongs to one connection thread; they
// are not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.h"

namespace lumbra::http {

// Case-insensitive multimap of header fields; keeps insertion order.
class Headers {
 public:
  // First value of the field, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // Drops every field and keeps the room they took, for the next message.
  void clear() { fields_.clear(); }

 private:
  // A message carries a handful of fields: room for them at once, not
  // grown by doubling from one.
  void makeRoom() {
    if (fields_.capacity() == 0) fields_.reserve(8);
  }
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Why a context ended (see Context::err).
inline const Error errCanceled = Error::sentinel("context canceled");
inline const Error errDeadlineExceeded = Error::sentinel("context deadline exceeded");

// Tells a handler whether its request is still wanted. done() is true when
// the client has gone away or the server is stopping; waits (lock polling,
// retries) end when it turns true. Work that must finish regardless runs
// without asking. More kinds (cancellable, with a deadline) are in
// lib/http/context.h.
class Context {
 public:
  virtual ~Context() = default;
  virtual bool done() const = 0;
  // Why the context ended: errCanceled, or errDeadlineExceeded for one
  // whose deadline ran out. Only meaningful once done() is true.
  virtual Error err() const { return errCanceled; }
};

// A context that never ends (background tasks, detached work).
class BackgroundContext : public Context {
 public:
  bool done() const override { return false; }
  static BackgroundContext& instance();
};

// The request body as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body. An error when
  // the client broke off (short body, bad chunking) or when the limit set
  // by limit() is passed ("http: request body too large").
  virtual Result<size_t> read(std::span<char> buf) = 0;
  // Caps the number of body bytes that may be read, counted from the
  // body's first byte even when set after some reads; reading past it
  // fails (after the bytes up to the cap were handed over).
  virtual void limit(uint64_t max) = 0;
  // Whether the body was read to its end (the server keeps the
  // connection only then).
  virtual bool finished() const = 0;
  // Makes the waits of later reads for body bytes end, failing with
  // errBodyStopped, once `stop` is done: looked at as each wait begins
  // and at least every second while it lasts, so that another thread that
  // ends the context ends a body that sends nothing, touching no
  // connection itself. Null: no such end. `stop` must outlive the reads
  // or be taken back (null) first.
  virtual void stopWhen(const Context* stop) { (void)stop; }
};

extern const Error errBodyTooLarge;  // "http: request body too large"
// A read that found no place among the waits for body bytes: the server
// is busy with other clients' bodies, not at fault with this one, so its
// answer is a retryable one ("http: too many request bodies waiting").
extern const Error errBodyWaitsFull;
// A wait for body bytes that the context given to stopWhen ended
// ("http: request body stopped").
extern const Error errBodyStopped;

struct Request {
  std::string method;
  std::string target;    // as sent: "/path?query"
  std::string path;      // decoded path
  std::string rawPath;   // path as sent (percent-encoded)
  std::string rawQuery;  // after "?", without it
  std::string host;      // Host header (or authority of an absolute target)
  std::string remoteAddr;  // "ip:port" of the peer
  std::string proto = "HTTP/1.1";
  Headers header;
  int64_t contentLength = -1;  // -1: unknown (chunked); 0 also when the request has no body framing at all
  bool tls = false;

  Body& body() { return *body_; }
  Context& ctx() { return *ctx_; }

  // Values set by the router for {name} wildcards.
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string value);

  // First value of a query parameter (decoded, "+" as space); empty when absent.
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

  // Wiring, for the server and for tests.
  void setBody(Body* b) { body_ = b; }
  void setContext(Context* c) { ctx_ = c; }

 private:
  Body* body_ = nullptr;
  Context* ctx_ = &BackgroundContext::instance();
  std::map<std::string, std::string, std::less<>> pathValues_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and the header; once. A second call is ignored.
  virtual void writeHeader(int status) = 0;
  // Sends the header (status 200) first if needed. Errors when the client
  // has gone; a HEAD answer discards the bytes.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Sends length bytes of the open file from offset (zero-copy where it can).
  virtual Result<void> sendFile(int fd, uint64_t offset, uint64_t length) = 0;
  virtual void flush() = 0;
  virtual bool wroteHeader() const = 0;
  virtual int status() const = 0;
  // Asks the server to close the connection after this answer.
  virtual void closeAfter() = 0;
  // For the log of a failed request: whether the client has gone (hung
  // up or reset the connection, mid-body for one), so that its failure is
  // not taken for the server's; and its address as the log shows it
  // ("127.0.0.1", an IPv6 one by its /64), "" where none is known.
  virtual bool clientGone() { return false; }
  virtual std::string clientName() const { return ""; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Percent-decoding of a path; fails on a malformed escape.
Result<std::string> unescapePath(std::string_view raw);
// Query decoding ("+" is a space).
Result<std::string> unescapeQuery(std::string_view raw);
// Parses "a=1&b=2" into ordered pairs (decoded); bad pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// Reason phrase for a status code ("Not Found").
std::string_view statusText(int status);

}  // namespace lumbra::http
