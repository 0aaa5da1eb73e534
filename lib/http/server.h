// The HTTP/1.1 server: synchronous handlers on a bounded pool of threads.
//
// Connections between requests cost no thread: idle keep-alive connections
// and request headers still arriving wait together, and the pool's free
// threads wait for their input. The thread that finds a request header
// complete runs the request: it hands it to the handler with a streaming
// body (the handler blocks on reads and writes as it likes), finishes the
// answer, serves any request already pipelined behind it, and sets the
// connection waiting again when the body was read to its end. Threads are
// started on demand up to a cap, reused, and end when idle; at the cap,
// further requests wait until a thread is free rather than being refused.
// There is no overall read or write time-out (uploads of hours must live);
// the wait for a request header (10 s) and the idle keep-alive wait (90 s)
// are bounded, and a body read or answer write that moves no byte at all
// for the stall limit ends the connection. A handler that throws is
// answered 500 and the server lives on. Malformed requests get 400,
// oversized header sections 431, and the connection is closed.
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
  // A request body that sends no byte, or a client that takes no byte of
  // the answer, for this long: the connection ends. Slow transfers that
  // keep moving live on.
  std::chrono::milliseconds stallTimeout{90'000};
  // Threads that run handlers at once; more ready requests wait their turn.
  size_t maxWorkers = 512;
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
  // The destructor stops the server and waits for every connection to
  // end, so a handler never outlives what it captured.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumbra::http
