// The transaction that may turn a request down.
//
// A Refusal (server/base/jsonapi.h) is an error answer not written yet;
// the handler that gets one writes it once, in its domain's error form.
// refusableTransaction runs a callback inside one transaction; the
// callback returns a value (which commits), `refuse(...)` (a refusal that
// rolls back), `refuseAndCommit(...)` (a refusal whose writes are kept, as
// a count of tries that must last although this try is refused) or
// `passOn(err)` (a statement's error, which rolls back; with a refusal, the
// answer to give for it). Without a value what comes out is Refused: the
// refusal, if one was decided, and the step at which the database failed,
// if it did: BEGIN (the callback never ran), a statement, or COMMIT
// (everything was undone, a kept refusal's writes too). So no answer
// travels through variables outside the callback, and no caller has to
// note whether the callback ran.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"
#include "server/base/jsonapi.h"

namespace lumbra {

// Why a refusable transaction gave no value. A Refusal or an Error
// converts to it, so the callback returns refuse(...) or passOn(err) alike.
struct Refused {
  // The step at which the database failed, if it did.
  enum class Failure { none, begin, statement, commit };

  Refused(Refusal r) : refusal(std::move(r)) {}
  Refused(Error e) : error(std::move(e)), failed(Failure::statement) {}
  Refused(Refusal r, Error cause) : refusal(std::move(r)), error(std::move(cause)), failed(Failure::statement) {
    refusal->cause = error.message();
  }

  // The answer the callback decided on, if it decided one.
  std::optional<Refusal> refusal;
  // The database's error when failed is not none.
  Error error;
  Failure failed = Failure::none;
  // The refusal's writes are committed (it came from refuseAndCommit and
  // COMMIT succeeded).
  bool kept = false;

  bool beginFailed() const { return failed == Failure::begin; }
  bool commitFailed() const { return failed == Failure::commit; }
  // The refusal decided, else the answer given for a database failure;
  // after a failure it names the database's error as its cause.
  Refusal refusalOr(Refusal failure) const {
    Refusal out = refusal ? *refusal : std::move(failure);
    if (failed != Failure::none && out.cause.empty()) out.cause = error.message();
    return out;
  }
  // The refusal decided, else the errorJSON answer of status with one
  // message for a BEGIN that failed (nothing was tried) and another for a
  // later failure.
  Refusal refusalOr(ServerStatus status, std::string_view notBegun, std::string_view failedLater) const {
    return refusalOr(Refusal{.status = status, .message = std::string(beginFailed() ? notBegun : failedLater)});
  }
};

// A value, or why there is none; one dropped unlooked-at is a compiler
// warning.
template <class T>
class [[nodiscard]] Refusable : public std::expected<T, Refused> {
 public:
  using std::expected<T, Refused>::expected;
};

// A database failure inside the callback, passed on as it is; with an
// answer, the refusal that answers it. Either way the error is the
// answer's cause in the log: the one spelling of a failure inside the
// callback (refuse(...) is for what the callback decides).
inline std::unexpected<Refused> passOn(const Error& err) { return std::unexpected<Refused>(Refused(err)); }
inline std::unexpected<Refused> passOn(const Error& err, Refusal answer) {
  return std::unexpected<Refused>(Refused(std::move(answer), err));
}
inline std::unexpected<Refused> passOn(const Error& err, ServerStatus status, std::string message) {
  return passOn(err, Refusal{.status = status, .message = std::move(message)});
}

// A refusal whose writes commit all the same.
inline std::unexpected<Refused> refuseAndCommit(Refusal r) {
  Refused kept(std::move(r));
  kept.kept = true;
  return std::unexpected<Refused>(std::move(kept));
}
inline std::unexpected<Refused> refuseAndCommit(ClientStatus status, std::string message) {
  return refuseAndCommit(Refusal{.status = status, .message = std::move(message)});
}

// Runs fn(tx) in one transaction of db; fn returns Refusable<T>. A value
// and a refusal from refuseAndCommit commit; any other refusal or error
// rolls the transaction back.
template <class F>
auto refusableTransaction(sql::Database& db, F&& fn, sql::TxMode mode = sql::TxMode::Immediate,
                          sql::Durability durability = sql::Durability::Synced)
    -> Refusable<typename std::invoke_result_t<F&, sql::Tx&>::value_type> {
  using R = std::invoke_result_t<F&, sql::Tx&>;
  using T = typename R::value_type;
  static_assert(std::is_same_v<R, Refusable<T>>, "the callback returns Refusable<T>");
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // How the callback ended when it gave no value: the database's
  // transaction carries an Error only.
  std::optional<Refused> stopped;
  auto done = db.steppedTransaction(
      [&](sql::Tx& tx) -> Result<std::optional<Value>> {
        R r = fn(tx);
        if (r) {
          if constexpr (std::is_void_v<T>) {
            return std::optional<Value>(std::in_place);
          } else {
            return std::optional<Value>(std::move(*r));
          }
        }
        stopped.emplace(std::move(r.error()));
        if (stopped->kept) return std::optional<Value>();
        return fail(stopped->error);
      },
      mode, durability);
  if (!done) {
    const sql::TxFailure& f = done.error();
    if (f.step == sql::TxStep::Body) return std::unexpected(std::move(*stopped));
    Refused out = stopped ? std::move(*stopped) : Refused(f.error);
    out.error = f.error;
    out.failed = f.step == sql::TxStep::Begin ? Refused::Failure::begin : Refused::Failure::commit;
    out.kept = false;
    return std::unexpected(std::move(out));
  }
  if (!*done) return std::unexpected(std::move(*stopped));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**done);
  }
}

}  // namespace lumbra
