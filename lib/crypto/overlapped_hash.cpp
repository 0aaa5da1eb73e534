/*
 * Two slots alternate between the caller and one worker thread: submit() marks a slot queued under
 * mu_, run() hashes it and clears the mark, and next() and finish() wait on that mark through the
 * shared cv_.
 */
#include "lib/crypto/overlapped_hash.h"

#include <utility>

namespace lumbra::crypto {

OverlappedHash::OverlappedHash(std::vector<StreamHash*> hashers, size_t chunk)
    : hashers_(std::move(hashers)), chunk_(chunk) {
  for (Slot& s : slots_) s.data = std::make_unique_for_overwrite<char[]>(chunk_);
}

OverlappedHash::~OverlappedHash() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void OverlappedHash::hashSlot(const Slot& s) {
  for (StreamHash* h : hashers_) {
    if (h) h->update(s.data.get(), s.size);
  }
}

std::span<char> OverlappedHash::next() {
  Slot& s = slots_[lend_];
  if (thread_.joinable()) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !s.queued; });
  }
  return {s.data.get(), chunk_};
}

void OverlappedHash::submit(size_t n) {
  Slot& s = slots_[lend_];
  s.size = n;
  if (n == 0) return;
  if (!thread_.joinable()) {
    if (n < kThreadFrom) {
      // Hashed here and now: the same buffer can be lent again.
      hashSlot(s);
      return;
    }
    // The worker has to begin at the slot being submitted now. Setting head_ before the thread
    // exists needs no lock; afterwards only run() changes it.
    head_ = lend_;
    thread_ = std::thread([this] { run(); });
  }
  {
    std::lock_guard lk(mu_);
    s.queued = true;
  }
  cv_.notify_all();
  lend_ = (lend_ + 1) % 2;
}

void OverlappedHash::finish() {
  if (!thread_.joinable()) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !slots_[0].queued && !slots_[1].queued; });
}

void OverlappedHash::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || slots_[head_].queued; });
    if (stop_) return;
    Slot& s = slots_[head_];
    // Hashing without the lock lets submit() queue the other slot meanwhile. queued stays true
    // until the end, so next() cannot lend this one.
    lk.unlock();
    hashSlot(s);
    lk.lock();
    s.queued = false;
    head_ = (head_ + 1) % 2;
    cv_.notify_all();
  }
}

}  // namespace lumbra::crypto
