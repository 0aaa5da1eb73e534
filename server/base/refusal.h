// Refusals: a request turned down with an answer of its own, and the
// transaction that may turn it down.
//
// A Refusal is data (status, message, and for the protocol error form its
// code, hint and action); the handler that gets one writes it once, in its
// domain's error form. refusableTransaction runs a callback inside one
// transaction; the callback returns a value or `refuse(...)`. A refusal
// rolls the transaction back and comes out as the Refused error with its
// refusal set; a failure of the database itself (BEGIN, COMMIT, or a
// statement error the callback passes on) comes out with the refusal
// empty and the database's error. So no refusal travels through variables
// outside the callback.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

struct Refusal {
  int status = 0;
  std::string message;
  // The protocol error form's fields; an empty code means the plain form.
  std::string code;
  std::string hint;
  std::string action;

  bool operator==(const Refusal&) const = default;
};

// Why a refusable transaction gave no value: the refusal, or (when it is
// empty) the database's error.
struct Refused {
  std::optional<Refusal> refusal;
  Error error;
};

template <class T>
using Refusable = std::expected<T, Refused>;

inline std::unexpected<Refused> refuse(Refusal r) { return std::unexpected<Refused>(Refused{std::move(r), {}}); }
inline std::unexpected<Refused> refuse(int status, std::string message) {
  return refuse(Refusal{.status = status, .message = std::move(message)});
}

// A database failure inside the callback, passed on as it is.
inline std::unexpected<Refused> passOn(const Error& err) {
  return std::unexpected<Refused>(Refused{std::nullopt, err});
}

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
  if (refused) return std::unexpected<Refused>(Refused{std::move(refused), {}});
  if (!done) return std::unexpected<Refused>(Refused{std::nullopt, done.error()});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

}  // namespace lumbra
