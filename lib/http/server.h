// The HTTP/1.1 server: one thread per connection, synchronous I/O.
//
// Each connection thread owns its loop: read a request header, hand the
// request to the handler with a streaming body, finish the answer, and
// keep the connection alive when the body was read to its end. There is
// no overall read or write time-out (uploads of hours must live); only
// the wait for a request header (10 s) and the idle keep-alive wait (90 s)
// are bounded. A handler that throws is answered 500 and the server
// lives on. Malformed requests get 400, oversized header sections 431,
// and the connection is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/result.h"
#include "lib/http/http.h"

namespace lumbra::http {

// What serve() returns once stop() has been called: "http: Server closed".
extern const Error errServerClosed;

// Time-outs of zero or less mean "no limit".
struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds idleTimeout{90'000};
  size_t maxHeaderBytes = 1 << 20;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", ":port" or "[v6]:port"; port 0 picks a free port.
  Result<void> listen(const std::string& addr);
  // The bound port (after listen).
  uint16_t port() const;
  // Accepts connections until the listener fails or stop() is called;
  // returns the listener's error (an error after stop() too).
  Result<void> serve();
  // listen + serve.
  Result<void> listenAndServe(const std::string& addr);
  // Stops accepting and ends serve(); open connections are shut down and
  // handlers see ctx().done(). Safe to call from any thread, more than once.
  // The destructor stops the server and waits for the connection threads
  // to end, so a handler never outlives what it captured.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumbra::http
