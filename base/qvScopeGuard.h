// Cleanups that run however a scope is left, and errors dropped on purpose.
// Every place that loses an error says why through IgnoreErrors.
#pragma once

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

namespace qv {

// IgnoreErrors<TqvAnyError>: an error of any type, also one that is no
// Exception.
struct TqvAnyError {};

// Runs AAction; an error of type TError (or derived) that it raises ends it
// and goes no further, any other goes on to the caller. AWhy says why losing
// it is right at the call site. True when AAction ran to its end.
template <class TError, std::size_t N, class TAction>
bool IgnoreErrors(const char (&AWhy)[N], TAction&& AAction) {
  static_assert(N > 1, "say why the error may be lost here");
  (void)AWhy;
  if constexpr (std::is_same_v<TError, TqvAnyError>) {
    try {
      std::forward<TAction>(AAction)();
      return true;
    } catch (...) {
      return false;
    }
  } else {
    try {
      std::forward<TAction>(AAction)();
      return true;
    } catch (const TError&) {
      return false;
    }
  }
}

// Runs an action when its scope ends: always (OnScopeExit) or only when an
// error leaves the scope (OnScopeError). On a normal exit an error of the
// action leaves the scope like one of the code before it; while an error
// leaves the scope, one of the action is dropped.
template <class TAction>
class TqvScopeGuard {
public:
  TqvScopeGuard(TAction AAction, bool AOnErrorOnly)
      : FAction(std::move(AAction)), FErrorsBefore(std::uncaught_exceptions()), FOnErrorOnly(AOnErrorOnly) {}
  ~TqvScopeGuard() noexcept(false) {
    if (std::uncaught_exceptions() > FErrorsBefore)
      IgnoreErrors<TqvAnyError>(
          "only one error can leave a scope: the one on its way says what went wrong, not the cleanup's", FAction);
    else if (!FOnErrorOnly)
      FAction();
  }
  TqvScopeGuard(const TqvScopeGuard&) = delete;
  TqvScopeGuard& operator=(const TqvScopeGuard&) = delete;

private:
  TAction FAction;
  int FErrorsBefore;
  bool FOnErrorOnly;
};

template <class TAction>
[[nodiscard]] TqvScopeGuard<std::decay_t<TAction>> OnScopeExit(TAction&& AAction) {
  return TqvScopeGuard<std::decay_t<TAction>>(std::forward<TAction>(AAction), false);
}

template <class TAction>
[[nodiscard]] TqvScopeGuard<std::decay_t<TAction>> OnScopeError(TAction&& AAction) {
  return TqvScopeGuard<std::decay_t<TAction>>(std::forward<TAction>(AAction), true);
}

// Gives AVariable the value AValue until the scope ends, then its old one.
template <class T, class TValue>
[[nodiscard]] auto SetForScope(T& AVariable, TValue&& AValue) {
  return OnScopeExit(
      [&AVariable, saved = std::exchange(AVariable, std::forward<TValue>(AValue))]() mutable {
        AVariable = std::move(saved);
      });
}

}  // namespace qv
