// The HTTP/1.1 server: synchronous handlers on a bounded set of threads.
//
// Connections between requests cost no thread: idle keep-alive connections
// and request headers still arriving wait in waiting sets, one per
// processor, each with its own poller, lock and leader thread. A new
// connection joins the next set in turn. The leader takes the ready
// connections of its set in batches, reads each header that has arrived
// and runs the request itself: it hands it to the handler with a streaming
// body (the handler blocks on reads and writes as it likes), finishes the
// answer, serves any request already pipelined behind it, and sets the
// connection waiting again when the body was read to its end. A quick
// request so costs no hand-over between threads. When one request keeps a
// leader for 2 ms (a download, an upload, a lock), a watchdog makes
// another thread the set's leader (one that waits to lead, or a new one),
// so the set's other connections wait no longer than that behind it; the
// old leader finishes its request and waits to lead again, and ends when
// idle. At most maxWorkers requests run at once; further ones wait until
// one ends rather than being refused.
// There is no overall read or write time-out (uploads of hours must live);
// the wait for a request header (10 s) and the idle keep-alive wait (90 s)
// are bounded, and a body read or answer write that moves no byte at all
// for the stall limit ends the connection. A request body must also keep
// up a minimum rate once its grace is over, so that a client cannot hold
// a thread for hours with a byte now and then. A handler that waits for
// body bytes is not counted against maxWorkers: clients that send their
// bodies slowly (or not at all) cannot take the threads that other
// requests need. The same holds for an answer write that waits for the
// client to take bytes (its socket buffer is full): a client that reads
// slowly (or not at all) holds its thread but no place among maxWorkers,
// and an answer must keep up a minimum rate too once its grace is over.
// Either kind of wait has a bound of its own, and one client address may
// hold only a share of each, so that one client cannot take the places
// every other client's uploads and downloads need. Near the descriptor
// limit (maxConns) the waiting connections of the addresses that hold the
// most are closed, the oldest first, so that idle sockets cannot keep a
// new client out. A handler that
// throws is answered 500 and the server lives on. Malformed requests get
// 400, oversized header sections 431, and the connection is closed.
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
  // keep moving live on (request bodies down to the minimum rate below).
  std::chrono::milliseconds stallTimeout{90'000};
  // The least rate of a request body (bytes per second) after a grace: a
  // body slower than that ends its read ("http: request body too slow")
  // and the connection. Only the time the server waits for body bytes
  // counts, not the time a handler spends between its reads. A body earns
  // 1/minBodyRate s of waiting per byte, up to the stall limit's worth (or
  // the grace, if that is longer), and starts with the grace: a body that
  // kept ahead of the rate may pause until the stall limit, one that stays
  // below it ends soon after the grace. Zero (either) turns it off.
  uint64_t minBodyRate = 240;
  std::chrono::milliseconds bodyRateGrace{5'000};
  // Requests whose handlers run at once; more ready requests wait their
  // turn. A handler that waits for request body bytes does not count.
  size_t maxWorkers = 512;
  // Handlers waiting for body bytes at once (each holds a thread, outside
  // maxWorkers); a wait past this fails its read ("http: too many request
  // bodies waiting"). Zero: no bound.
  size_t maxBodyWaits = 4096;
  // The least rate at which a client takes its answer (bytes per second)
  // after a grace, counted as the body's is: only the time a write waits
  // for the client to make room counts, each byte the client takes
  // meanwhile earns 1/minSendRate s of such waiting, up to the stall
  // limit's worth (or the grace, if that is longer), and an answer starts
  // with the grace. A client that reads slower ends its answer's write
  // ("http: client takes the answer too slowly") and the connection. The
  // rate is looked at only when a write would block (and then at least a
  // second apart): a client that keeps up costs nothing. Where the system
  // does not tell how much the client took (Windows), the bytes the
  // kernel took of the answer count instead. Zero (either) turns it off.
  uint64_t minSendRate = 240;
  std::chrono::milliseconds sendRateGrace{5'000};
  // Answer writes waiting for their client at once (each holds a thread,
  // outside maxWorkers); a wait past this fails its write ("http: too many
  // answers waiting") and ends the connection. Zero: no bound.
  size_t maxSendWaits = 4096;
  // Of the places of maxBodyWaits and of those of maxSendWaits, how many
  // one client address may hold at once (each kind on its own); a wait
  // past it fails as one past the bound does. An IPv6 client counts by its
  // /64 network, which one holder mostly has whole. The default, an
  // eighth of either bound, leaves the rest to others until eight
  // addresses join in. Zero: no share.
  size_t maxWaitsPerClient = 512;
  // Connections open at once (waiting for a request or its header, or
  // served) past which waiting ones are closed to make room: each one
  // accepted past it closes, in a batch, the waiting connections of the
  // addresses that hold the most of them, the longest waiting first, so
  // that a new client is served however many sockets others keep idle.
  // Accepting that fails for want of descriptors does the same. Zero: the
  // descriptor limit when serve() starts, less a reserve for files, the
  // database and the listener (a quarter of it, at least 64); no bound
  // where the platform has no such limit.
  size_t maxConns = 0;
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
