// Errors as values.
//
// An Error carries a human-readable message and, optionally, an identity:
// sentinel errors (errNotFound and friends) are made once with
// Error::sentinel() and recognised with is(err, sentinel) even after
// wrap() has put context in front of the message. Result<T> is the return
// type of every fallible operation, and one that is ignored draws a warning;
// exceptions are kept for programming faults only.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace lumbra {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A distinct error identity with a fixed message. Keep the value in an
  // inline const so every translation unit shares one identity.
  static Error sentinel(std::string message) {
    static std::atomic<uint64_t> next{1};
    Error e(std::move(message));
    e.id_ = next.fetch_add(1);
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  uint64_t id() const { return id_; }

  // The same identity with a different message (used by wrap).
  Error withMessage(std::string message) const {
    Error e(std::move(message));
    e.id_ = id_;
    return e;
  }

 private:
  std::string message_;
  uint64_t id_ = 0;
};

// std::expected<T, Error> that may not be dropped: a call whose Result is
// left unlooked-at is a compiler warning, since an error nobody reads is an
// error lost. Where dropping one is right the caller says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Shorthands for returning failures: `return fail("bad thing");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& err) { return std::unexpected<Error>(err); }

// Puts context in front of an error's text; the identity survives.
inline Error wrap(const Error& err, std::string_view prefix) {
  return err.withMessage(std::string(prefix) + err.message());
}

// Whether err has the identity of the sentinel (err may be wrapped).
inline bool is(const Error& err, const Error& sentinel) {
  return sentinel.id() != 0 && err.id() == sentinel.id();
}

// Success value for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace lumbra
