#include "lib/sql/commit_group.h"

#include <utility>

namespace lumbra::sql {

Result<void> CommitGroup::run(const std::function<Result<void>(Tx&)>& fn) {
  Call me{&fn, std::nullopt};
  std::unique_lock lk(mu_);
  waiting_.push_back(&me);
  while (!me.outcome) {
    if (committing_) {
      done_.wait(lk);
      continue;
    }
    // No commit is on its way: this thread commits everything waiting,
    // its own call among it. Calls that arrive meanwhile wait for the
    // next batch, which one of them commits.
    committing_ = true;
    std::vector<Call*> batch;
    batch.swap(waiting_);
    lk.unlock();
    std::vector<Outcome> outcomes = commitBatch(batch);
    lk.lock();
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = std::move(outcomes[i]);
    if (batch.size() > 1) joined_ += batch.size();
    committing_ = false;
    done_.notify_all();
  }
  if (me.outcome->thrown) std::rethrow_exception(me.outcome->thrown);
  return std::move(me.outcome->result);
}

size_t CommitGroup::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

size_t CommitGroup::joined() const {
  std::lock_guard lk(mu_);
  return joined_;
}

std::vector<CommitGroup::Outcome> CommitGroup::commitBatch(const std::vector<Call*>& batch) {
  std::vector<Outcome> outcomes(batch.size(), Outcome{ok(), nullptr});
  std::vector<bool> ownError(batch.size(), false);
  Result<void> shared;
  try {
    shared = db_.transaction([&](Tx& tx) -> Result<void> {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (auto s = tx.exec("SAVEPOINT commit_group_call"); !s) return fail(s.error());
        Outcome& o = outcomes[i];
        try {
          o.result = (*batch[i]->fn)(tx);
        } catch (...) {
          o.thrown = std::current_exception();
        }
        ownError[i] = !o.result || o.thrown;
        if (ownError[i]) {
          if (auto u = tx.exec("ROLLBACK TO commit_group_call"); !u) return fail(u.error());
        }
        if (auto r = tx.exec("RELEASE commit_group_call"); !r) return fail(r.error());
      }
      return ok();
    });
  } catch (...) {
    // Beginning or ending the shared transaction threw (a fault below,
    // not any one call's): every call of the batch sees it.
    auto thrown = std::current_exception();
    for (auto& o : outcomes) o.thrown = thrown;
    return outcomes;
  }
  if (!shared) {
    // Nothing of the batch stays; a call that failed on its own keeps its
    // own error, the others (also those the batch never reached) get the
    // shared one.
    for (size_t i = 0; i < batch.size(); ++i)
      if (!ownError[i]) outcomes[i].result = fail(shared.error());
  }
  return outcomes;
}

}  // namespace lumbra::sql
