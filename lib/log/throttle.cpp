/*
 * Gathers repeated log records by key and writes them as summary lines at a bounded rate. note()
 * adds a record to its key's tally and writes at once while the burst lasts or the interval has
 * passed; flush() writes what still waits and drops idle keys. Both end in writeLocked(), which
 * expects mu_ to be held and resets the counters. flushAll() takes the registry mutex first and
 * then each throttle's own.
 */
#include "lib/log/throttle.h"

#include <algorithm>

namespace lumbra::log {

namespace {

// Built on first use, so a Throttle with static storage in another source file can register
// whatever the initialization order.
std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
std::vector<Throttle*>& registry() {
  static std::vector<Throttle*> all;
  return all;
}

}  // namespace

std::string busiest(const std::unordered_map<std::string, uint64_t>& byClient) {
  constexpr size_t kShown = 5;
  std::vector<std::pair<uint64_t, const std::string*>> top;
  for (const auto& [name, n] : byClient) top.emplace_back(n, &name);
  const size_t shown = std::min(kShown, top.size());
  // Equal counts are ordered by name, so the text does not depend on the hash map's order.
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(shown), top.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && *a.second < *b.second); });
  std::string out;
  for (size_t j = 0; j < shown; j++) {
    if (!out.empty()) out += ' ';
    out += *top[j].second + "=" + std::to_string(top[j].first);
  }
  return out;
}

Throttle::Throttle(Logger& log) : log_(log) {
  std::lock_guard lk(registryMu());
  registry().push_back(this);
}

void Throttle::note(std::string_view key, Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                    std::string_view client) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  auto it = tallies_.find(std::string(key));
  if (it == tallies_.end()) {
    // The shared key comes on top of the limit, so the map holds at most kMaxKeys + 1 tallies.
    const std::string_view kept = tallies_.size() < kMaxKeys ? key : std::string_view("(other keys)");
    it = tallies_.try_emplace(std::string(kept)).first;
  }
  Tally& t = it->second;
  t.level = level;
  t.msg.assign(msg);
  t.attrs.assign(attrs.begin(), attrs.end());
  ++t.count;
  const std::string name(client.empty() ? "unknown" : client);
  if (auto c = t.byClient.find(name); c != t.byClient.end()) {
    ++c->second;
  } else if (t.byClient.size() < kMaxNamesKept && namesKept_ < kMaxNamesAll) {
    t.byClient.emplace(name, 1);
    ++namesKept_;
  }
  if (now - t.lastNote >= kEvery) t.written = 0;
  t.lastNote = now;
  if (t.written < kBurst || now - t.last >= kEvery) {
    ++t.written;
    writeLocked(t, now);
  }
}

void Throttle::flush(bool force) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  for (auto it = tallies_.begin(); it != tallies_.end();) {
    Tally& t = it->second;
    if (t.count > 0 && (force || now - t.last >= kEvery)) writeLocked(t, now);
    // A key quiet for a whole spell is forgotten, so the keys stay few.
    if (t.count == 0 && now - t.lastNote >= kEvery) {
      it = tallies_.erase(it);
    } else {
      ++it;
    }
  }
}

void Throttle::flushAll(bool force) {
  std::lock_guard lk(registryMu());
  for (Throttle* t : registry()) t->flush(force);
}

void Throttle::writeLocked(Tally& t, Clock::time_point now) {
  std::vector<Attr> attrs = t.attrs;
  attrs.emplace_back("count", t.count);
  attrs.emplace_back("addresses", t.byClient.size());
  attrs.emplace_back("busiest", busiest(t.byClient));
  log_.write(t.level, t.msg, attrs);
  t.count = 0;
  // Must come before the clear: namesKept_ gives back exactly the names this tally held.
  namesKept_ -= t.byClient.size();
  t.byClient.clear();
  t.last = now;
}

}  // namespace lumbra::log
