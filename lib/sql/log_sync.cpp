#include "lib/sql/log_sync.h"

#include <exception>
#include <system_error>
#include <utility>

namespace lumbra::sql {

LogSync::~LogSync() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  asked_.notify_all();
  if (thread_.joinable()) thread_.join();
}

LogSync::Ticket LogSync::request() {
  {
    std::lock_guard lk(mu_);
    bool running = thread_.joinable();
    if (!running) {
      try {
        thread_ = std::thread([this] { loop(); });
        running = true;
      } catch (const std::system_error&) {
        // No thread to be had: this caller syncs for itself, below.
      }
    }
    if (running) {
      // A round under way may have begun before the caller's commit ended:
      // the caller joins the one after it, which starts only once asked for.
      if (!next_) next_ = std::make_shared<Round>();
      asked_.notify_one();
      return Ticket(next_);
    }
  }
  auto round = std::make_shared<Round>();
  round->outcome = db_.syncLog();
  round->done = true;
  std::lock_guard lk(mu_);
  ++syncs_;
  return Ticket(round);
}

Result<void> LogSync::wait(const Ticket& t) {
  if (!t.round_) return ok();
  std::unique_lock lk(mu_);
  done_.wait(lk, [&] { return t.round_->done; });
  return t.round_->outcome;
}

size_t LogSync::syncs() const {
  std::lock_guard lk(mu_);
  return syncs_;
}

void LogSync::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    asked_.wait(lk, [&] { return next_ != nullptr || quit_; });
    // What was asked for before the end is still synced.
    if (!next_) return;
    std::shared_ptr<Round> round = std::move(next_);  // leaves next_ empty
    lk.unlock();
    Result<void> outcome;
    try {
      outcome = db_.syncLog();
    } catch (const std::exception& e) {
      outcome = fail(std::string("sync of the write-ahead log: ") + e.what());
    }
    lk.lock();
    round->outcome = std::move(outcome);
    round->done = true;
    ++syncs_;
    done_.notify_all();
  }
}

}  // namespace lumbra::sql
