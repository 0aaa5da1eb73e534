// Lines that a client can make the server write as often as it likes (a
// failed request's, a refused wait's), gathered so that a flood writes a
// bounded number: per key, the first kBurst records after a quiet spell
// (kEvery without one) each at once, and then at most one line every
// kEvery with the count since the last, the number of client addresses
// and the busiest of them, e.g.
//   ERROR API request failed status=503 … count=77100 addresses=1 busiest=127.0.0.1=77100
// The attributes a line shows are those of the latest record of its key.
// What a burst left is written by the next record of its key past kEvery,
// or by flushAll(), which the HTTP server's watchdog calls about every
// second. Keys past kMaxKeys are gathered under one.
//
// Threads: any thread; one mutex per Throttle, held while a line is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/log/log.h"

namespace lumbra::log {

// The busiest addresses of a tally, most first: "127.0.0.1=480 127.0.0.2=3".
std::string busiest(const std::unordered_map<std::string, uint64_t>& byClient);

class Throttle {
 public:
  static constexpr auto kEvery = std::chrono::seconds(5);
  static constexpr size_t kMaxKeys = 1024;
  static constexpr uint64_t kBurst = 10;
  // A flood from many addresses keeps no more than this many names between
  // two lines; the count goes on.
  static constexpr size_t kMaxNamesKept = 4096;
  // and all keys together no more than this many, so that a flood of many
  // causes from many addresses stays a few MiB.
  static constexpr size_t kMaxNamesAll = 16384;

  // Lives as long as the process (it joins the list flushAll() goes over).
  explicit Throttle(Logger& log);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // One record of key from client (its address as the log shows it, or "").
  void note(std::string_view key, Level level, std::string_view msg, std::initializer_list<Attr> attrs,
            std::string_view client);
  // Writes the lines that are due (all that wait, with force).
  void flush(bool force = false);
  // flush() of every Throttle of the process.
  static void flushAll(bool force = false);

 private:
  using Clock = std::chrono::steady_clock;
  struct Tally {
    Level level = Level::Info;
    std::string msg;
    std::vector<Attr> attrs;
    uint64_t count = 0;
    std::unordered_map<std::string, uint64_t> byClient;
    Clock::time_point last{};      // the last line
    Clock::time_point lastNote{};  // the last record
    uint64_t written = 0;          // lines since the last quiet spell
  };
  void writeLocked(Tally& t, Clock::time_point now);
  Logger& log_;
  std::mutex mu_;
  std::unordered_map<std::string, Tally> tallies_;
  size_t namesKept_ = 0;  // of every tally, under mu_
};

}  // namespace lumbra::log
