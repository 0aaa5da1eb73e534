// Hashing that overlaps the caller's own work on the same bytes.
//
// A body that is written to disk and hashed costs the sum of the two when
// one thread does both in turn. Here the hashing runs on a thread of its
// own: the caller fills a buffer it was lent, hands it over, and writes it
// while it is hashed, so the stream goes at the pace of the slower of the
// two. The buffers go round in a ring; next() waits only when the hasher is
// still on the buffer it would lend. Small streams (a first chunk under
// kThreadFrom) are hashed inline and never start the thread.
//
// One caller thread; the hashers are updated in the order of submission
// and must not be touched by the caller until finish() has returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "lib/crypto/crypto.h"

namespace lumbra::crypto {

class OverlappedHash {
 public:
  static constexpr size_t kThreadFrom = 64 << 10;

  // Every byte submitted goes to each of hashers (borrowed; null entries
  // are skipped), in buffers of chunk bytes.
  OverlappedHash(std::vector<StreamHash*> hashers, size_t chunk);
  // Stops the hasher thread; what was submitted and not yet hashed is
  // dropped (the caller gave up on the stream).
  ~OverlappedHash();
  OverlappedHash(const OverlappedHash&) = delete;
  OverlappedHash& operator=(const OverlappedHash&) = delete;

  // A buffer of chunk bytes to fill, the same one until something is
  // submitted from it. Waits while the hasher still reads it.
  std::span<char> next();
  // The first n bytes of the buffer from next() are the stream's next
  // bytes: they are hashed while the caller goes on, and the caller may
  // still read them (write them out) until its next call of next().
  void submit(size_t n);
  // Returns once every submitted byte has been hashed.
  void finish();

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool queued = false;  // handed over and not yet hashed
  };
  void hashSlot(const Slot& s);
  void run();

  std::vector<StreamHash*> hashers_;
  size_t chunk_;
  Slot slots_[2];
  int lend_ = 0;  // the slot next() lends
  int head_ = 0;  // the next slot the hasher takes
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lumbra::crypto
