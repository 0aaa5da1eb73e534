// Syncs of the write-ahead log on a thread of their own.
//
// An Unsynced commit is in the log at once but on disk only with the next
// sync of the log. A caller whose commit must be on disk before some later
// step, and not before the work in between, asks for a sync right after
// its commit and waits for it only at that step: the disk works while the
// caller does. (A download counted against a limit sends its file
// meanwhile and waits before the file's last bytes.)
//
// Requests that arrive while a sync runs share the next one, so a crowd of
// callers costs a sync or two, not one each. The thread starts with the
// first request and sleeps while nobody asks; the destructor finishes the
// syncs asked for and ends it.
//
// The sync holds the Database only to find the log, not while the disk
// works. A thread that holds the Database (in a transaction or with open
// Rows) must not wait for a ticket: the sync would wait for that thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra::sql {

class LogSync {
  struct Round;

 public:
  // A request's claim on the sync that covers it; an empty ticket has
  // nothing to wait for.
  class Ticket {
   public:
    Ticket() = default;
    explicit operator bool() const { return round_ != nullptr; }

   private:
    friend class LogSync;
    explicit Ticket(std::shared_ptr<Round> r) : round_(std::move(r)) {}
    std::shared_ptr<Round> round_;
  };

  explicit LogSync(Database& db) : db_(db) {}
  ~LogSync();
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  // Asks for a sync that covers every commit finished before this call,
  // and returns at once (when no thread can be started, after syncing on
  // the caller's).
  Ticket request();
  // Waits for the ticket's sync: its outcome (success for an empty one).
  Result<void> wait(const Ticket& t);

  // Syncs run so far (a figure for tests and diagnostics).
  size_t syncs() const;

 private:
  struct Round {
    bool done = false;
    Result<void> outcome;
  };
  void loop();

  Database& db_;
  mutable std::mutex mu_;
  std::condition_variable asked_;
  std::condition_variable done_;
  std::shared_ptr<Round> next_;  // the round new requests join, if asked
  std::thread thread_;
  bool quit_ = false;
  size_t syncs_ = 0;
};

}  // namespace lumbra::sql
