// What the units of the HTTP server share with one another, and nothing
// its users see (theirs is lib/http/server.h):
//   request_parser  the request line, header section and chunked framing, from bytes;
//   server_io       a connection's request body and its answer on the socket;
//   server_conn     a connection from one request to the next, and its states;
//   server_waiting  the waiting sets, their threads, the watchdog and the caps;
//   server          the listener and the Server itself.
// Here: the clock and its deadlines, the state the server shares with its
// threads (Shared), a waiting set's data (Shard), the handle that holds a
// connection off its set, and what the waiting-set unit offers the others.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/core/net.h"
#include "lib/core/result.h"
#include "lib/http/server.h"

namespace lumbra::http::detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Input is read in steps of this size while a header is awaited; the
// buffer grows up to the header limit only for headers that need it.
constexpr size_t kHeaderReadStep = 16 << 10;

// What a socket read gives besides a count, 0 (EOF) and -1 (errno).
constexpr ssize_t kTimedOut = -2;
constexpr ssize_t kWouldBlock = -3;
constexpr ssize_t kTooSlow = -4;        // the body fell below the minimum rate
constexpr ssize_t kTooManyWaits = -5;   // the bound of body waits was reached
constexpr ssize_t kStopped = -6;        // the body's stop context ended (Body::stopWhen)

// The operating system's text in lower case, as errors read elsewhere
// ("address already in use").
std::string errnoText(int e);

inline int remainingMs(const Deadline& dl) {
  if (!dl) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

inline Deadline after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

class Conn;

// A client address as the shares of the waits count it: an IPv4 address
// (also one mapped into IPv6), or the /64 network of an IPv6 one.
struct ClientKey {
  uint64_t hi = 0, lo = 0;
  bool operator==(const ClientKey&) const = default;
};
struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const { return std::hash<uint64_t>()(k.hi * 0x9E3779B97F4A7C15ull ^ k.lo); }
};

// The waits for the client that are outside maxWorkers: a handler's wait
// for request body bytes, and an answer write's wait for room.
enum class WaitKind { Body = 0, Send = 1 };

// What one client address holds of those waits, by kind; the entry lives
// while a connection of the address holds it (holders, under
// Shared::clientsMu). waits and owed change under the kind's
// WaitBook::mu; they are atomic so that a waiter may look without it.
struct ClientLoad {
  // Places held.
  std::atomic<size_t> waits[2]{};
  // Places the address gave to another, more modest one while the bound
  // was reached, that its waiters still owe: the first of them to end its
  // wait gives its place up without counting it out (it was already), and
  // one still waiting when it looks ends its wait.
  std::atomic<size_t> owed[2]{};
  // Its transfers (waits of either kind) picked to end so that their
  // descriptors make room near the descriptor limit (Shared::cutTransfers):
  // the first of its waiters to look ends its transfer, and its
  // connection, for each. Changed under both books' mu, taken by a waiter
  // without them; gone when the address holds no wait any more.
  std::atomic<size_t> cuts{0};
  size_t holders = 0;
  std::string name;  // as the log shows it: the address, or the /64
};

// The places of one kind of wait and who holds them, so that the address
// holding most is found at once when the bound is reached: the addresses
// that hold any, ordered by how many (under mu).
struct WaitBook {
  std::mutex mu;
  std::set<std::pair<size_t, ClientLoad*>> byCount;
  // Moves an address's count by delta (+1 or -1), keeping byCount.
  void move(ClientLoad* c, std::atomic<size_t>& count, int delta);
};

// The caps that refuse or end a client's wait, as the log counts them.
enum class CapCause {
  BodyBound, SendBound, BodyShare, SendShare, BodyGivenUp, SendGivenUp, BodyTooSlow, SendTooSlow, IdleShed, BodyCut,
  SendCut, Count
};

// Refusals by the caps, gathered and written as one warning line per
// cause at most every kEvery, with the count and the busiest
// addresses, so that an operator sees an attack without a line for each
// of its connections.
class CapLog {
 public:
  static constexpr auto kEvery = std::chrono::seconds(5);
  void note(CapCause c, const std::string& client);
  // Writes the lines that are due (the watchdog calls it every second or
  // so, so that the last of a burst is written too).
  void flush(bool force = false);

 private:
  struct Tally {
    uint64_t count = 0;
    std::unordered_map<std::string, uint64_t> byClient;
    Clock::time_point last{};
  };
  std::mutex mu_;
  Tally tallies_[static_cast<int>(CapCause::Count)];
  void writeLocked(CapCause c, Tally& t, Clock::time_point now);
};

// The one holder of a connection while it is off its waiting set: a
// thread that holds a handle may act on the connection, and no other may.
// Letting go of the handle ends the connection (CloseConn: the socket
// leaves its poller and closes, the server counts the connection out).
struct CloseConn {
  void operator()(Conn* c) const;
};
using ConnHandle = std::unique_ptr<Conn, CloseConn>;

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
  using Timers = std::set<std::pair<Clock::time_point, Conn*>>;
  using Parked = std::unordered_set<Conn*>;
  Timers timers;
  Parked parked;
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
  // Connections open (waiting, queued or served); changed under mu, read
  // without it where a glance will do.
  std::atomic<size_t> active{0};
  // The threads, and those of them running a request.
  std::atomic<size_t> workers{0}, busy{0};
  // Of the busy threads, those whose handler waits for request body bytes
  // and those whose answer waits for the client to take bytes: they are
  // outside the cap, so that slow clients cannot take every thread from
  // the requests that come after them.
  std::atomic<size_t> bodyWaits{0}, sendWaits{0};
  size_t waiting() const { return bodyWaits.load() + sendWaits.load(); }
  // Threads counted against the cap.
  size_t working() const {
    size_t w = workers.load(), b = waiting();
    return w > b ? w - b : 0;
  }
  // Requests run at once, past those that wait for their client.
  size_t running() const {
    size_t r = busy.load(), b = waiting();
    return r > b ? r - b : 0;
  }
  // The client addresses that hold places of the waits (or did), each held
  // by its connections that looked it up.
  std::mutex clientsMu;
  std::unordered_map<ClientKey, ClientLoad, ClientKeyHash> clients;
  ClientLoad* holdClient(const ClientKey& k);
  void dropClient(const ClientKey& k);
  // Whether the waits have a bound or a share, so that clients are counted.
  bool waitsCounted() const { return opts.maxBodyWaits > 0 || opts.maxSendWaits > 0 || opts.maxWaitsPerClient > 0; }
  WaitBook books[2];
  CapLog capLog;
  // Takes a place among the waits of a kind, within the client's share
  // and the bound (a null client: no share, no bound): false when there
  // is none. At the bound, a client that holds fewer places than the one
  // that holds most takes one of that one's (which owes it from then on:
  // ClientLoad::owed), so that an address holding none always gets one.
  // The place counts the thread out of the cap until leaveWait.
  bool enterWait(WaitKind k, ClientLoad* client);
  void leaveWait(WaitKind k, ClientLoad* client);
  // A waiter that is still waiting looks whether its address owes a place:
  // true when it paid it, and so has none any more and must end its wait.
  bool payOwed(WaitKind k, ClientLoad* client);
  // Near the descriptor limit, with no waiting connection left to close:
  // picks up to `want` transfers to end (ClientLoad::cuts), one at a time
  // from the address that holds the most waits of both kinds, less those
  // already picked. How many were picked.
  size_t cutTransfers(size_t want);
  // A waiter of the client takes one of its address's cuts: true when it
  // did, and must end its transfer.
  bool takeCut(ClientLoad* client);
  // Cuts picked and not yet taken.
  std::atomic<size_t> cutsPending{0};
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
  // The open connections past which waiting ones are closed to make room
  // (0: no bound), set by serve() before its first accept; and the closes
  // asked for (Conn::shed) that have not happened yet, so that a batch
  // under way is not asked for again.
  size_t connBudget = 0;
  std::atomic<size_t> shedding{0};
  // The descriptors the open connections hold, as the budget counts them
  // (under mu): each its socket, and each one whose request runs one more
  // for the file it sends or the body it spools (a download's stored
  // file, an upload's spool), so that slow transfers cannot take the
  // descriptors the budget keeps for files.
  size_t held() const { return active.load(std::memory_order_relaxed) + busy.load(std::memory_order_relaxed); }
  // How much more the connections hold than the budget, less what was
  // asked to close already (under mu, or a glance without it); 0 within
  // it.
  size_t excessHeld() const {
    if (connBudget == 0) return 0;
    const size_t now = held(), room = connBudget + shedding.load() + cutsPending.load();
    return now > room ? now - room : 0;
  }
  // Whether a request that begins past the budget makes room itself: one
  // such pass in every 10 ms at most. While the excess stays (nothing left
  // to close), each request beginning would otherwise walk every waiting
  // set again; the accepts and the watchdog's second make room besides.
  bool roomPassDue() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = roomPassAt.load(std::memory_order_relaxed);
    constexpr int64_t every = std::chrono::nanoseconds(std::chrono::milliseconds(10)).count();
    return now - last >= every && roomPassAt.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }
  std::atomic<int64_t> roomPassAt{0};  // steady clock ns of roomPassDue's last yes
  Shared();  // a waiting set per processor
};

// The name of a client address in the log: "127.0.0.1", "2001:db8:1:2::/64".
std::string clientName(const ClientKey& k);

// ---- the waiting sets (server_waiting.cpp) ----

// Sets a connection waiting for input (or its deadline), without a thread;
// its waiting set holds it from then on.
void park(ConnHandle c, Shard::Wait w, Deadline dl);
// Starts the threads serve() needs that do not run yet: a leader for every
// waiting set and the watchdog. The caller holds none of the server's
// locks.
Result<void> startThreads(const std::shared_ptr<Shared>& sh);
// Once no connection is left: ends the server's threads and waits for them.
void endThreads(Shared& sh);
// Marks up to `want` waiting connections to be closed (Conn::shed): those
// of the addresses that hold the most (waiting connections and transfers),
// the longest waiting of each first, taken one at a time from whichever
// address holds the most at that moment; an address's one connection
// stays while another address holds more. Each set's leader closes its own marked ones
// at its next look (it is woken for that), as it ends those whose
// deadline ran out; so no other thread moves a connection. Any thread
// (the listener); how many were marked.
size_t shedWaiting(Shared& sh, size_t want);
// Connections made to close at once to make room: a few per cent of the
// bound, so that a flood of new connections costs a look over the waiting
// sets only now and then.
inline size_t shedBatch(const Shared& sh) { return std::max<size_t>(16, sh.connBudget / 64); }
// Makes room near the descriptor limit, `excess` past the budget: a batch
// of waiting connections first (shedWaiting), and for what they do not
// cover, as many transfers of the busiest addresses (Shared::cutTransfers,
// a batch at most): a transfer costs its client more than an idle
// connection does, so no more end than the budget needs.
void makeRoom(Shared& sh, size_t excess);
// The one line that tells the operator that the process ran out of
// descriptors, written the first time only; `where` says what found none.
void tellDescriptorsRanOut(std::string_view where);

}  // namespace lumbra::http::detail
