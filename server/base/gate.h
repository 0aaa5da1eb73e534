// A gate handed to a domain by the composition root: a step of another
// domain that answers a refusal itself, false or empty meaning the request
// has been answered and the handler must return. It holds a std::function
// whose result may not be dropped, as the gate it stands for is marked.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace lumbra {

template <class Sig>
class GateFn;

template <class R, class... Args>
class GateFn<R(Args...)> {
 public:
  GateFn() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, GateFn> && std::is_constructible_v<std::function<R(Args...)>, F>)
  GateFn(F&& fn) : fn_(std::forward<F>(fn)) {}

  [[nodiscard]] R operator()(Args... args) const { return fn_(std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

 private:
  std::function<R(Args...)> fn_;
};

}  // namespace lumbra
