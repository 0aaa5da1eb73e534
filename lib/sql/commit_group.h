// Group commit: small writes from many threads share one synced commit.
//
// Every synced commit waits for the disk (one fsync of the write-ahead log,
// a millisecond or more), and one Database commits one transaction at a
// time, so N threads each committing one small statement wait N fsyncs in
// a row. A CommitGroup lets the calls that arrive while a commit is on its
// way wait for the next one together: one thread (the first caller that
// finds no commit running) runs every waiting call's fn in one
// transaction, commits it once, and hands each caller its own result.
//
// Each call keeps its own outcome: its fn runs inside a savepoint, and an
// error it returns (or an exception it throws, rethrown on the caller's
// thread) undoes only its own statements. Once run returns success the
// call's changes are on disk as firmly as with Database::transaction; when
// the shared commit fails, every call of that batch gets its error and
// none of their changes stays.
//
// fn runs on whichever thread commits the batch, so it must not depend on
// the calling thread (thread-locals, Database::changes()), and it uses
// only the Tx it is handed. A thread that already holds the Database (in a
// transaction or with open Rows) must not call run: the commit would wait
// for that thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra::sql {

class CommitGroup {
 public:
  explicit CommitGroup(Database& db) : db_(db) {}
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  // Runs fn(tx) in the next shared transaction and returns once that has
  // committed (or failed): fn's own error, the commit's error, or success.
  [[nodiscard]] Result<void> run(const std::function<Result<void>(Tx&)>& fn);

  // Calls waiting for the next batch, and calls committed so far in
  // batches of more than one (figures for tests and diagnostics).
  size_t waiting() const;
  size_t joined() const;

 private:
  struct Outcome {
    Result<void> result;
    std::exception_ptr thrown;
  };
  struct Call {
    const std::function<Result<void>(Tx&)>* fn;
    std::optional<Outcome> outcome;  // set under mu_ once its batch is over
  };
  std::vector<Outcome> commitBatch(const std::vector<Call*>& batch);

  Database& db_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::vector<Call*> waiting_;
  bool committing_ = false;
  size_t joined_ = 0;
};

}  // namespace lumbra::sql
