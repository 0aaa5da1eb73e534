// The transaction that may turn a request down.
//
// A Refusal (server/base/jsonapi.h) is an error answer not written yet;
// the handler that gets one writes it once, in its domain's error form.
// refusableTransaction runs a callback inside one transaction; the
// callback returns a value, `refuse(...)` or `passOn(err)`. A refusal rolls
// the transaction back and comes out as the Refused error with its refusal
// set; a failure of the database itself (BEGIN, COMMIT, or a statement
// error the callback passes on) comes out with the refusal empty and the
// database's error. So no refusal travels through variables outside the
// callback.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"
#include "server/base/jsonapi.h"

namespace lumbra {

// Why a refusable transaction gave no value: the refusal, or (when it is
// empty) the database's error. A Refusal or an Error converts to it, so
// the callback returns refuse(...) or passOn(err) alike.
struct Refused {
  Refused(Refusal r) : refusal(std::move(r)) {}
  Refused(Error e) : error(std::move(e)) {}
  std::optional<Refusal> refusal;
  Error error;
};

template <class T>
using Refusable = std::expected<T, Refused>;

// A database failure inside the callback, passed on as it is.
inline std::unexpected<Refused> passOn(const Error& err) { return std::unexpected<Refused>(Refused(err)); }

// Runs fn(tx) in one transaction of db; fn returns Refusable<T>. A refusal
// or an error rolls the transaction back.
template <class F>
auto refusableTransaction(sql::Database& db, F&& fn) -> std::invoke_result_t<F&, sql::Tx&> {
  using R = std::invoke_result_t<F&, sql::Tx&>;
  using T = typename R::value_type;
  std::optional<Refusal> refused;
  auto done = db.transaction([&](sql::Tx& tx) -> Result<T> {
    R r = fn(tx);
    if (!r) {
      if (r.error().refusal) {
        refused = std::move(r.error().refusal);
        return fail("refused");
      }
      return fail(r.error().error);
    }
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      return std::move(*r);
    }
  });
  if (refused) return std::unexpected<Refused>(Refused(std::move(*refused)));
  if (!done) return std::unexpected<Refused>(Refused(done.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

}  // namespace lumbra
