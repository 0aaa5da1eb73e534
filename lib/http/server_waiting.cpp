// The waiting sets and their threads (lib/http/server_internal.h has
// their data, lib/http/server.h the scheme): park() and the claim that end
// a connection's wait, the leader/follower loop of each set, the caps on
// requests run at once, and the watchdog that gives a set held by one
// request a new leader.
#include <algorithm>
#include <exception>
#include <thread>

#include "lib/core/os.h"
#include "lib/crypto/crypto.h"
#include "lib/http/server_conn.h"
#include "lib/http/server_internal.h"
#include "lib/log/log.h"
#include "lib/log/throttle.h"

namespace lumbra::http::detail {

namespace {

// How long a closing connection still reads what the client sends.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// A follower with nothing to do for this long ends; a busy spell that
// ends leaves no crowd of threads behind.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// The longest single wait of a leader: deadlines further off than this
// are seen at its end.
constexpr int kMaxWaitMs = 250;
// A leader that has run one request for this long is taken to block (a
// download, a body that comes slowly, a lock): another thread takes over
// the connections of its waiting set, so that they wait no longer than
// this behind it. Quick requests are run by the leader itself, with no
// hand-over between threads.
constexpr auto kStuck = std::chrono::milliseconds(2);
// The watchdog's wait while no leader runs a request: the first request to
// start wakes it, so the wait has no need to be short.
constexpr auto kWatchdogNap = std::chrono::seconds(1);
// Ready connections a leader takes from its poller at once.
constexpr int kReadyBatch = 64;
// The waiting sets: one per processor.
size_t shardCount() {
  static const size_t n = std::max<size_t>(1, std::thread::hardware_concurrency());
  return n;
}

// Ends a connection now; what letting go of its handle does anyway, said
// where it is meant.
void closeConn(ConnHandle c) { c.reset(); }

}  // namespace

Shared::Shared() {
  for (size_t i = 0; i < shardCount(); i++) shards.push_back(std::make_unique<Shard>());
}

// ---- the waits for the client, outside the cap ----

ClientLoad* Shared::holdClient(const ClientKey& k) {
  std::lock_guard lk(clientsMu);
  auto [it, fresh] = clients.try_emplace(k);
  if (fresh) it->second.name = clientName(k);
  ++it->second.holders;
  return &it->second;
}

void Shared::dropClient(const ClientKey& k) {
  std::lock_guard lk(clientsMu);
  auto it = clients.find(k);
  if (it != clients.end() && --it->second.holders == 0) {
    // An address with no connection waits for nothing: its cuts go too.
    if (const size_t left = it->second.cuts.exchange(0); left > 0) cutsPending.fetch_sub(left);
    clients.erase(it);
  }
}

void WaitBook::move(ClientLoad* c, std::atomic<size_t>& count, int delta) {
  const size_t was = count.load();
  const size_t now = delta > 0 ? was + 1 : was - 1;
  count.store(now);
  // The node is moved, not made anew: a wait costs no allocation.
  auto node = byCount.extract({was, c});
  if (now == 0) return;
  if (node.empty()) {
    byCount.emplace(now, c);
    return;
  }
  node.value().first = now;
  byCount.insert(std::move(node));
}

bool Shared::enterWait(WaitKind k, ClientLoad* client) {
  const int i = static_cast<int>(k);
  const bool body = k == WaitKind::Body;
  std::atomic<size_t>& total = body ? bodyWaits : sendWaits;
  if (!client) {
    total.fetch_add(1);
    slotFreed();
    return true;
  }
  const size_t bound = body ? opts.maxBodyWaits : opts.maxSendWaits;
  WaitBook& book = books[i];
  {
    std::unique_lock lk(book.mu);
    const size_t mine = client->waits[i].load();
    if (opts.maxWaitsPerClient > 0 && mine >= opts.maxWaitsPerClient) {
      lk.unlock();
      capLog.note(body ? CapCause::BodyShare : CapCause::SendShare, client->name);
      return false;
    }
    if (bound > 0 && total.load() >= bound) {
      // The places are all taken: this address gets one only from the one
      // that holds most, and only if that one holds more than it does.
      // So many connections of a few addresses cannot keep others out,
      // and the bound holds: the place changes hands at once, and the
      // holder's first waiter to end or look gives it up.
      ClientLoad* top = book.byCount.empty() ? nullptr : book.byCount.rbegin()->second;
      if (!top || top == client || top->waits[i].load() <= mine) {
        lk.unlock();
        capLog.note(body ? CapCause::BodyBound : CapCause::SendBound, client->name);
        return false;
      }
      book.move(top, top->waits[i], -1);
      top->owed[i].fetch_add(1);
    } else {
      total.fetch_add(1);
    }
    book.move(client, client->waits[i], +1);
  }
  // While it waits, this thread is not one of the pool's: the pool may
  // start another for the requests that come in meanwhile.
  slotFreed();
  return true;
}

void Shared::leaveWait(WaitKind k, ClientLoad* client) {
  const int i = static_cast<int>(k);
  std::atomic<size_t>& total = k == WaitKind::Body ? bodyWaits : sendWaits;
  if (!client) {
    total.fetch_sub(1);
    return;
  }
  WaitBook& book = books[i];
  std::lock_guard lk(book.mu);
  // A place the address owes is this one: it went to another already.
  if (client->owed[i].load() > 0) {
    client->owed[i].fetch_sub(1);
    return;
  }
  total.fetch_sub(1);
  book.move(client, client->waits[i], -1);
  // Cuts of an address that waits no more have no transfer left to end.
  if (client->cuts.load() > 0 && client->waits[0].load() + client->waits[1].load() == 0) {
    if (const size_t left = client->cuts.exchange(0); left > 0) cutsPending.fetch_sub(left);
  }
}

bool Shared::payOwed(WaitKind k, ClientLoad* client) {
  const int i = static_cast<int>(k);
  if (!client || client->owed[i].load() == 0) return false;
  {
    std::lock_guard lk(books[i].mu);
    if (client->owed[i].load() == 0) return false;
    client->owed[i].fetch_sub(1);
  }
  return true;
}

size_t Shared::cutTransfers(size_t want) {
  // Both books, always in this order (a waiter takes one at a time).
  std::scoped_lock lk(books[0].mu, books[1].mu);
  // What an address holds still, less the cuts it owes already.
  auto holds = [](const ClientLoad* c) {
    const size_t w = c->waits[0].load() + c->waits[1].load(), cut = c->cuts.load();
    return w > cut ? w - cut : 0;
  };
  // The most places one address holds of either kind, its cuts not
  // counted: while it is more than one, an address that holds a single
  // transfer keeps it (the busier ones' cuts are still to be taken).
  size_t mostHeld = 0;
  for (WaitBook& book : books) {
    if (!book.byCount.empty()) mostHeld = std::max(mostHeld, book.byCount.rbegin()->first);
  }
  size_t picked = 0;
  for (; picked < want; picked++) {
    // The busiest address is near the top of either book: some of each
    // are looked at.
    ClientLoad* best = nullptr;
    size_t most = 0;
    for (WaitBook& book : books) {
      int looked = 0;
      for (auto it = book.byCount.rbegin(); it != book.byCount.rend() && looked < 32; ++it, ++looked) {
        if (const size_t h = holds(it->second); h > most) {
          most = h;
          best = it->second;
        }
      }
    }
    // An address that holds only the one transfer keeps it while another
    // holds (or held) more.
    if (!best || (most <= 1 && (picked > 0 || mostHeld > 1))) break;
    best->cuts.fetch_add(1);
    cutsPending.fetch_add(1);
  }
  return picked;
}

bool Shared::takeCut(ClientLoad* client) {
  if (!client) return false;
  size_t n = client->cuts.load();
  while (n > 0) {
    if (client->cuts.compare_exchange_weak(n, n - 1)) {
      cutsPending.fetch_sub(1);
      return true;
    }
  }
  return false;
}

// ---- the log of the caps ----

namespace {

const char* capText(CapCause c) {
  switch (c) {
    case CapCause::BodyBound: return "request bodies refused: every body wait is taken";
    case CapCause::SendBound: return "answers cut: every answer wait is taken";
    case CapCause::BodyShare: return "request bodies refused: the address holds its share of body waits";
    case CapCause::SendShare: return "answers cut: the address holds its share of answer waits";
    case CapCause::BodyGivenUp: return "request bodies ended: their wait went to an address holding fewer";
    case CapCause::SendGivenUp: return "answers cut: their wait went to an address holding fewer";
    case CapCause::BodyTooSlow: return "request bodies ended: below the minimum rate";
    case CapCause::SendTooSlow: return "answers cut: the client takes them below the minimum rate";
    case CapCause::IdleShed: return "waiting connections closed: the server is near its limit of open connections";
    case CapCause::BodyCut: return "request bodies ended: the server is near its descriptor limit";
    case CapCause::SendCut: return "answers cut: the server is near its descriptor limit";
    case CapCause::Count: break;
  }
  return "";
}

// A flood from many addresses keeps no more than this many names between
// two lines; the count goes on.
constexpr size_t kMaxNamesKept = 4096;

}  // namespace

void CapLog::note(CapCause c, const std::string& client) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  Tally& t = tallies_[static_cast<int>(c)];
  ++t.count;
  if (auto it = t.byClient.find(client); it != t.byClient.end()) {
    ++it->second;
  } else if (t.byClient.size() < kMaxNamesKept) {
    t.byClient.emplace(client, 1);
  }
  if (now - t.last >= kEvery) writeLocked(c, t, now);
}

void CapLog::flush(bool force) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  for (int i = 0; i < static_cast<int>(CapCause::Count); i++) {
    Tally& t = tallies_[i];
    if (t.count > 0 && (force || now - t.last >= kEvery)) writeLocked(static_cast<CapCause>(i), t, now);
  }
}

void CapLog::writeLocked(CapCause c, Tally& t, Clock::time_point now) {
  log::processLogger().warn("http: " + std::string(capText(c)),
                            {{"count", t.count},
                             {"addresses", t.byClient.size()},
                             {"busiest", log::busiest(t.byClient)}});
  t.count = 0;
  t.byClient.clear();
  t.last = now;
}

// ---- a connection's waits ----

void CloseConn::operator()(Conn* c) const {
  std::shared_ptr<Shared> sh = c->sharedPtr();
  int fd = c->fd();
  if (c->shed) sh->shedding.fetch_sub(1);
  c->shard().poller.forget(fd);
  delete c;
  std::lock_guard lk(sh->mu);
  sh->conns.erase(fd);
  net::close(fd);
  --sh->active;
  sh->cv.notify_all();
}

namespace {

// Takes a waiting connection out of its set, under the set's lock: false
// when another thread (or its deadline) took it first. The caller then
// holds it.
bool claimLocked(Shard& s, Conn* c) {
  auto entry = s.parked.extract(c);
  if (entry.empty()) return false;
  c->parkedNode = std::move(entry);
  if (c->deadline()) {
    if (auto timer = s.timers.extract({*c->deadline(), c}); !timer.empty()) c->timerNode = std::move(timer);
    s.noteFirst();
  }
  return true;
}

// Input can come before park() has had its last look at the connection (a
// moment); it is the claiming thread's only after that.
void settle(Conn* c) {
  while (c->arming.load() == Conn::kArming) std::this_thread::yield();
}

void finishClose(ConnHandle c);

}  // namespace

void park(ConnHandle h, Shard::Wait w, Deadline dl) {
  Shared& sh = h->shared();
  if (sh.stopping.load()) {
    closeConn(std::move(h));
    return;
  }
  // The set's from here on; until the exchange below this thread may still
  // look at it (a deadline or the stop only marks it meanwhile).
  Conn* c = h.release();
  c->setWait(w, dl);
  Shard& s = c->shard();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    if (c->parkedNode) {
      c->parkedNode.value() = c;
      s.parked.insert(std::move(c->parkedNode));
    } else {
      s.parked.insert(c);
    }
    c->arming.store(Conn::kArming);
    if (dl) {
      if (c->timerNode) {
        c->timerNode.value() = {*dl, c};
        s.timers.insert(std::move(c->timerNode));
      } else {
        s.timers.emplace(*dl, c);
      }
      s.noteFirst();
      // Waits are short anyway; only a deadline sooner than that wakes one.
      wake = *dl < Clock::now() + std::chrono::milliseconds(kMaxWaitMs);
    }
  }
  // Outside the lock: once armed, another thread may take the connection
  // for its input; a deadline or the stop only marks it while it is armed.
  bool watched = s.poller.watch(c->fd(), c) == 0;
  if (!watched) {
    // As often as clients connect, when the poller is full: with counts.
    static log::Throttle lines(log::processLogger());
    const std::string why = errnoText(errno);
    lines.note(why, log::Level::Error, "http: cannot watch connection", {{"error", why}}, clientName(c->client()));
  }
  if (c->arming.exchange(0) == Conn::kDoomed) {
    // Taken out of the waiting set by its deadline or the stop meanwhile:
    // this thread's again.
    ConnHandle back(c);
    if (back->waitingFor() == Shard::Wait::Linger || sh.stopping.load()) {
      closeConn(std::move(back));
    } else {
      finishClose(std::move(back));
    }
    return;
  }
  if (!watched) {
    bool mine;
    {
      std::lock_guard lk(s.mu);
      mine = claimLocked(s, c);
    }
    if (mine) {
      settle(c);
      closeConn(ConnHandle(c));
    }
    return;
  }
  if (wake) s.poller.wake();
}

namespace {

void finishClose(ConnHandle c) {
  if (c->beginClose()) {
    park(std::move(c), Shard::Wait::Linger, after(kLinger));
  } else {
    closeConn(std::move(c));
  }
}

// A connection whose wait ended with nothing to serve (the client closed,
// an error, its deadline): a lingering one closes, another begins its
// close.
void closeWaiting(ConnHandle c) {
  if (c->waitingFor() == Shard::Wait::Linger) {
    closeConn(std::move(c));
  } else {
    finishClose(std::move(c));
  }
}

// What its holder does with a connection it is done with for now.
void carryOn(ConnHandle c, Conn::Next next) {
  if (next == Conn::Next::Wait) {
    Shard::Wait w = c->waitingFor();
    Deadline dl = c->deadline();
    park(std::move(c), w, dl);
  } else {
    closeWaiting(std::move(c));
  }
}

// ---- the threads of a set ----

// Counts a request in before it runs: past the cap (requests run at
// once, those waiting for their client not counted), it waits for one to
// end.
bool tryRun(Shared& sh) {
  size_t b = sh.busy.load();
  for (;;) {
    if (b >= sh.cap() + sh.waiting()) return false;
    if (sh.busy.compare_exchange_weak(b, b + 1)) return true;
  }
}

void enterRun(Shared& sh) {
  if (tryRun(sh)) return;
  std::unique_lock lk(sh.mu);
  ++sh.slotWaiters;
  sh.slotCv.wait(lk, [&] { return tryRun(sh); });
  --sh.slotWaiters;
}

void exitRun(Shared& sh) {
  sh.busy.fetch_sub(1);
  sh.slotFreed();
}

void shardLoop(std::shared_ptr<Shared> sh, Shard* s, bool lead);

// One more thread of a set, its leader or a follower; under sh.mu.
bool addThread(const std::shared_ptr<Shared>& sh, Shard& s, bool lead) {
  ++sh->workers;
  try {
    std::thread(shardLoop, sh, &s, lead).detach();
    return true;
  } catch (const std::exception& e) {
    --sh->workers;
    log::processLogger().error("http: cannot start worker thread", {{"error", e.what()}});
    return false;
  }
}

// Gives a set whose leader is held by a request for kStuck a new leader: a
// waiting follower, or a new thread while the threads counted against the
// cap are fewer than it. Looks every kStuck / 2 while a leader runs a
// request, seldom otherwise; ends with the server.
void watchdog(std::shared_ptr<Shared> sh) {
  std::unique_lock lk(sh->mu);
  auto nextCapFlush = Clock::now();
  for (;;) {
    // Only a leader held by a request needs watching: a long transfer that
    // was already handed over costs no ticks. The mark comes before the
    // look, and a request sets its start before it looks at the mark, so
    // one of the two always sees the other.
    sh->napping.store(true);
    bool nap = true;
    for (auto& sp : sh->shards) {
      if (sp->busySince.load() != 0) nap = false;
    }
    if (!nap) sh->napping.store(false);
    if (nap) {
      sh->cv.wait_for(lk, kWatchdogNap);
    } else {
      sh->cv.wait_for(lk, kStuck / 2);
    }
    sh->napping.store(false);
    if (sh->quit.load()) break;
    // The last refusals of a burst are written too, a few seconds late.
    if (Clock::now() >= nextCapFlush) {
      lk.unlock();
      sh->capLog.flush();
      log::Throttle::flushAll();
      if (os::descriptorShortages() > 0) tellDescriptorsRanOut("open");
      lk.lock();
      // Connections that began transfers since the last accept may hold
      // more than the budget: they make room as a new one would.
      if (const size_t excess = sh->excessHeld(); excess > 0) {
        lk.unlock();
        makeRoom(*sh, excess);
        lk.lock();
      }
      nextCapFlush = Clock::now() + kWatchdogNap;
    }
    const int64_t now = Clock::now().time_since_epoch().count();
    const int64_t stuck = std::chrono::nanoseconds(kStuck).count();
    const size_t cap = sh->cap();
    for (auto& sp : sh->shards) {
      Shard& s = *sp;
      int64_t since = s.busySince.load(std::memory_order_relaxed);
      if (since == 0 || now - since < stuck) continue;
      std::lock_guard slk(s.mu);
      if (s.busySince.load() == 0 || s.leader == nullptr) continue;
      // At the cap a new leader could run nothing: the set waits for its own.
      if (sh->running() >= cap) continue;
      if (s.followers > s.calls) {
        ++s.calls;
        s.followCv.notify_one();
      } else if (sh->working() >= cap + sh->shards.size() || !addThread(sh, s, true)) {
        continue;
      }
      s.leader = nullptr;
      s.busySince.store(0);
    }
  }
  crypto::releaseThreadState();
  sh->watched = false;
  sh->cv.notify_all();
}

// A thread of one waiting set. As the leader it waits for the set's input,
// keeps its deadlines, reads headers that arrive without blocking and runs
// each request itself once its header is complete, so a request costs no
// hand-over between threads. As a follower it waits to be called to lead,
// and ends after kWorkerIdle without a call; a leader never ends before
// the server.
void shardLoop(std::shared_ptr<Shared> sh, Shard* sp, bool lead) {
  Shard& s = *sp;
  const char token = 0;  // this thread, as the set's leader
  std::unique_ptr<char[]> scratch(new char[kHeaderReadStep]);
  std::vector<ConnHandle> due;
  void* tags[kReadyBatch];
  bool leading = false;
  auto retire = [&] {
    crypto::releaseThreadState();
    std::lock_guard lk(sh->mu);
    --sh->workers;
    sh->cv.notify_all();
  };
  {
    std::lock_guard lk(s.mu);
    if (lead && s.leader == nullptr) {
      s.leader = &token;
      leading = true;
    }
  }
  for (;;) {
    if (sh->quit.load()) break;
    if (!leading) {
      std::unique_lock lk(s.mu);
      ++s.followers;
      bool called = s.followCv.wait_for(lk, kWorkerIdle, [&] { return s.calls > 0 || sh->quit.load(); });
      --s.followers;
      if (sh->quit.load()) break;
      if (!called) {
        lk.unlock();
        retire();
        return;
      }
      --s.calls;
      s.leader = &token;
      leading = true;
    }

    int ms = kMaxWaitMs;
    auto nowNs = Clock::now().time_since_epoch().count();
    int64_t first = s.firstDue.load(std::memory_order_relaxed);
    ConnHandle c;
    {
      std::lock_guard lk(s.mu);
      if (s.leader != &token) {
        leading = false;  // called away while it ran a request: now a follower
        continue;
      }
      s.busySince.store(0, std::memory_order_relaxed);
      if (sh->stopping.load()) {
        // Waiting connections end with the server; those still served
        // come back (and end) when their request is done.
        for (Conn* w : s.parked) {
          int arming = Conn::kArming;
          if (!w->arming.compare_exchange_strong(arming, Conn::kDoomed)) due.emplace_back(w);
        }
        s.parked.clear();
        s.timers.clear();
        s.ready.clear();
        s.readyAt = 0;
        s.noteFirst();
        ms = 50;
      } else {
        if (nowNs >= first) {
          auto now = Clock::now();
          while (!s.timers.empty() && s.timers.begin()->first <= now) {
            Conn* w = s.timers.begin()->second;
            s.timers.erase(s.timers.begin());
            s.parked.erase(w);
            int arming = Conn::kArming;
            if (!w->arming.compare_exchange_strong(arming, Conn::kDoomed)) due.emplace_back(w);
          }
          s.noteFirst();
        }
        while (!c && s.readyAt < s.ready.size()) {
          Conn* r = s.ready[s.readyAt++];
          if (claimLocked(s, r)) c.reset(r);
        }
        if (s.readyAt == s.ready.size()) {
          s.ready.clear();
          s.readyAt = 0;
        }
      }
    }
    // A header or an idle wait that ran out ends the connection quietly;
    // one closed to make room ends at once.
    for (ConnHandle& w : due) {
      if (w->shed) {
        closeConn(std::move(w));
      } else {
        closeWaiting(std::move(w));
      }
    }
    due.clear();

    if (!c) {
      int64_t firstNow = s.firstDue.load(std::memory_order_relaxed);
      nowNs = Clock::now().time_since_epoch().count();
      if (firstNow != INT64_MAX) {
        int64_t left = firstNow > nowNs ? (firstNow - nowNs) / 1'000'000 + 1 : 0;
        if (left < ms) ms = static_cast<int>(left);
      }
      int n = s.poller.wait(tags, kReadyBatch, ms);
      if (n < 0) {
        log::processLogger().error("http: poll failed", {{"error", errnoText(errno)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n == 0) continue;
      std::lock_guard lk(s.mu);
      for (int i = 0; i < n; i++) s.ready.push_back(static_cast<Conn*>(tags[i]));
      continue;
    }

    settle(c.get());
    if (c->shed) {
      // Picked to make room before its input was seen: the client sends
      // its request again on a new connection, as after an idle close.
      closeConn(std::move(c));
      continue;
    }
    Conn::Next next = c->takeInput(scratch.get(), kHeaderReadStep);
    if (next != Conn::Next::Serve) {
      carryOn(std::move(c), next);
      continue;
    }
    enterRun(*sh);
    s.busySince.store(Clock::now().time_since_epoch().count());
    // A watchdog that naps looks closer now; the first request to see it
    // napping wakes it. The watchdog holds the lock from its mark until its
    // wait, so once the lock is had the wake cannot be lost.
    if (sh->napping.load() && sh->napping.exchange(false)) {
      { std::lock_guard lk(sh->mu); }
      sh->cv.notify_all();
    }
    // A request that begins may open a file or a spool: near the limit
    // room is made before, as at an accept (those accepted in a burst
    // begin their requests later than the accepts were counted).
    if (sh->connBudget > 0) {
      if (const size_t excess = sh->excessHeld(); excess > 0 && sh->roomPassDue()) makeRoom(*sh, excess);
    }
    next = c->work();
    carryOn(std::move(c), next);
    exitRun(*sh);
  }
  // Wakes the set's other threads, so that an ending server's threads all
  // end soon.
  s.poller.wake();
  {
    std::lock_guard lk(s.mu);
    if (s.leader == &token) s.leader = nullptr;
    s.followCv.notify_all();
  }
  retire();
}

}  // namespace

size_t shedWaiting(Shared& sh, size_t want) {
  struct Candidate {
    Clock::time_point since;
    Conn* conn;
    size_t shard;
  };
  // What each address keeps waiting, seen set by set. A connection that
  // moves on meanwhile is looked for again below, under its set's lock.
  std::unordered_map<ClientKey, std::vector<Candidate>, ClientKeyHash> byClient;
  for (size_t i = 0; i < sh.shards.size(); i++) {
    Shard& s = *sh.shards[i];
    std::lock_guard lk(s.mu);
    for (Conn* c : s.parked) {
      if (c->shed || c->arming.load() != 0) continue;
      byClient[c->client()].push_back({c->idleSince(), c, i});
    }
  }
  // What an address holds counts whole, its transfers (waits of either
  // kind) too, so that the busiest makes room first; and the most any
  // address holds of them.
  size_t mostTransfers = 0;
  for (WaitBook& book : sh.books) {
    std::lock_guard lk(book.mu);
    if (!book.byCount.empty()) mostTransfers = std::max(mostTransfers, book.byCount.rbegin()->first);
  }
  std::vector<std::pair<size_t, std::vector<Candidate>*>> heap;
  {
    std::lock_guard lk(sh.clientsMu);
    for (auto& [key, list] : byClient) {
      std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.since > b.since; });
      size_t transfers = 0;
      if (auto it = sh.clients.find(key); it != sh.clients.end()) {
        transfers = it->second.waits[0].load() + it->second.waits[1].load();
      }
      heap.emplace_back(list.size() + transfers, &list);
    }
  }
  // One at a time from the address that holds the most at that moment,
  // the longest waiting of its first. An address that holds only the one
  // connection keeps it while another holds more (their transfers make
  // room then, Shared::cutTransfers): a new client is not closed to make
  // room for itself.
  std::make_heap(heap.begin(), heap.end());
  std::vector<std::vector<Candidate>> picked(sh.shards.size());
  for (size_t n = 0; n < want && !heap.empty(); n++) {
    std::pop_heap(heap.begin(), heap.end());
    auto& [count, list] = heap.back();
    if (count <= 1 && (n > 0 || mostTransfers > 1)) break;
    picked[list->back().shard].push_back(list->back());
    list->pop_back();
    --count;
    if (list->empty()) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end());
    }
  }
  size_t marked = 0;
  for (size_t i = 0; i < picked.size(); i++) {
    if (picked[i].empty()) continue;
    Shard& s = *sh.shards[i];
    {
      std::lock_guard lk(s.mu);
      for (const Candidate& p : picked[i]) {
        Conn* c = p.conn;
        // Still the one seen, still waiting; else it is left alone.
        if (!s.parked.contains(c) || c->shed || c->arming.load() != 0 || c->idleSince() != p.since) continue;
        if (c->deadline()) {
          if (auto timer = s.timers.extract({*c->deadline(), c}); !timer.empty()) c->timerNode = std::move(timer);
        }
        const Clock::time_point past{};
        c->setWait(c->waitingFor(), past);
        if (c->timerNode) {
          c->timerNode.value() = {past, c};
          s.timers.insert(std::move(c->timerNode));
        } else {
          s.timers.emplace(past, c);
        }
        c->shed = true;
        sh.shedding.fetch_add(1);
        sh.capLog.note(CapCause::IdleShed, clientName(c->client()));
        ++marked;
      }
      s.noteFirst();
    }
    s.poller.wake();
  }
  return marked;
}

void makeRoom(Shared& sh, size_t excess) {
  const size_t batch = shedBatch(sh);
  const size_t shed = shedWaiting(sh, batch);
  if (excess > shed) sh.cutTransfers(std::min(excess - shed, batch));
}

void tellDescriptorsRanOut(std::string_view where) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  log::processLogger().error(
      "descriptors ran out: connections and files are refused until some close; raise the descriptor limit "
      "(the lines of what failed are counted)",
      {{"limit", os::descriptorLimit()}, {"where", where}});
}

Result<void> startThreads(const std::shared_ptr<Shared>& sh) {
  std::lock_guard lk(sh->mu);
  if (sh->workers == 0) {
    // A leader for every waiting set.
    for (auto& s : sh->shards) {
      if (!addThread(sh, *s, true)) return fail("http: cannot start a worker thread");
    }
  }
  if (!sh->watched) {
    try {
      std::thread(watchdog, sh).detach();
      sh->watched = true;
    } catch (const std::exception& e) {
      return fail(std::string("http: cannot start a thread: ") + e.what());
    }
  }
  return ok();
}

void endThreads(Shared& sh) {
  sh.quit.store(true);
  for (auto& s : sh.shards) {
    s->poller.wake();
    std::lock_guard lk(s->mu);
    s->followCv.notify_all();
  }
  std::unique_lock lk(sh.mu);
  sh.cv.notify_all();
  sh.cv.wait(lk, [&] { return sh.workers == 0 && !sh.watched; });
  lk.unlock();
  sh.capLog.flush(true);
}

}  // namespace lumbra::http::detail
