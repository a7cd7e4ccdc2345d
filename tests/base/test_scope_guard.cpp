/*
 * Checks which errors IgnoreErrors swallows and when the scope guards run their actions. The guard
 * tests share one pattern: a lambda creates a guard and then either returns or throws, and the
 * caller inspects what ran and which error came out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/qvException.h"
#include "base/qvScopeGuard.h"

using namespace qv;

namespace {

// What reached the caller of an IgnoreErrors call.
enum Outcome { Completed, Dropped, PassedOn };

// Turns the three possible endings into a value: IgnoreErrors returns true when the action
// finished and false when it dropped an error, while an error it does not handle lands in the
// catch here.
template <class TError>
Outcome RunIgnoring(const std::function<void()>& AAction) {
  try {
    return IgnoreErrors<TError>("the test looks at what is dropped", AAction) ? Completed : Dropped;
  } catch (...) {
    return PassedOn;
  }
}

}  // namespace

TEST(IgnoreErrors, DropsOnlyTheNamedTypeAndItsDescendants) {
  struct Case {
    const char* Name;
    std::function<void()> Action;
    Outcome ForConvertError;
    Outcome ForException;
    Outcome ForAny;
  };
  // The columns widen from left to right. EqvFileStreamError passes EConvertError but is dropped
  // as an Exception; runtime_error is no Exception, so only TqvAnyError drops it, as it does the
  // thrown int.
  const Case cases[] = {
      {"nothing raised", [] {}, Completed, Completed, Completed},
      {"the named type", [] { throw EConvertError("x"); }, Dropped, Dropped, Dropped},
      {"a sibling type", [] { throw EqvFileStreamError("x", 5); }, PassedOn, Dropped, Dropped},
      {"the base type", [] { throw Exception("x"); }, PassedOn, Dropped, Dropped},
      {"a standard error", [] { throw std::runtime_error("x"); }, PassedOn, PassedOn, Dropped},
      {"no exception class", [] { throw 42; }, PassedOn, PassedOn, Dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RunIgnoring<EConvertError>(c.Action), c.ForConvertError);
    EXPECT_EQ(RunIgnoring<Exception>(c.Action), c.ForException);
    EXPECT_EQ(RunIgnoring<TqvAnyError>(c.Action), c.ForAny);
  }
}

TEST(ScopeGuard, OnScopeExitRunsOnEveryWayOut) {
  int runs = 0;
  auto leave = [&](bool AFail) {
    // The guard needs a name: an unnamed temporary would run its action at the end of this
    // statement, before the throw.
    auto count = OnScopeExit([&] { ++runs; });
    if (AFail) throw Exception("failed");
  };
  leave(false);
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(leave(true), Exception);
  EXPECT_EQ(runs, 2);
}

TEST(ScopeGuard, OnScopeErrorRunsOnlyWhenAnErrorLeaves) {
  int runs = 0;
  auto leave = [&](bool AFail) {
    auto count = OnScopeError([&] { ++runs; });
    if (AFail) throw Exception("failed");
  };
  leave(false);
  EXPECT_EQ(runs, 0);
  EXPECT_THROW(leave(true), Exception);
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, TheCleanupsErrorLeavesANormalExitButNotAFailingOne) {
  auto leave = [](bool AFail) {
    // An error that leaves a destructor during unwinding ends the program, so the guard may let
    // this one out only when the scope ends normally.
    auto cleanup = OnScopeExit([] { throw EConvertError("cleanup failed"); });
    if (AFail) throw EqvFileStreamError("work failed", 5);
  };
  EXPECT_THROW(leave(false), EConvertError);
  // The work's error is the one the caller sees; the cleanup's is dropped.
  EXPECT_THROW(leave(true), EqvFileStreamError);
}

TEST(ScopeGuard, AScopeInsideAnUnwindingDestructorCountsItsOwnErrorsOnly) {
  // A destructor running while an error leaves its caller's scope: its own
  // scopes end normally, so their error guards stay quiet.
  int errorRuns = 0;
  int exitRuns = 0;
  struct Unwound {
    int& ErrorRuns;
    int& ExitRuns;
    ~Unwound() {
      // Both guards are created while an exception is already in flight. A mere check for an
      // active exception would run this action; only an error that starts after the guard's
      // creation may count.
      auto onError = OnScopeError([this] { ++ErrorRuns; });
      auto onExit = OnScopeExit([this] { ++ExitRuns; });
    }
  };
  auto leave = [&] {
    Unwound unwound{errorRuns, exitRuns};
    throw Exception("leaving");
  };
  EXPECT_THROW(leave(), Exception);
  EXPECT_EQ(errorRuns, 0);
  EXPECT_EQ(exitRuns, 1);
}

TEST(ScopeGuard, SetForScopeGivesTheOldValueBack) {
  std::string value = "before";
  auto leave = [&](bool AFail) {
    auto temporary = SetForScope(value, "during");
    EXPECT_EQ(value, "during");
    if (AFail) throw Exception("failed");
  };
  leave(false);
  EXPECT_EQ(value, "before");
  EXPECT_THROW(leave(true), Exception);
  EXPECT_EQ(value, "before");
}
