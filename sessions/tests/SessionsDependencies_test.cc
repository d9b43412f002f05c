// The set of expected subscribers lives for the process and is never emptied: this case belongs
// in a process of its own, so that no tracker made later in the same process waits for what it
// declares.
#include "sessions/core/SessionsDependencies.h"

#include <set>

#include <gtest/gtest.h>

namespace sessions_dependencies_test {
namespace {

TEST(SessionsDependenciesTest, ANameDeclaredTwiceIsExpectedOnceAndAnyIntegerIsKept) {
  std::set<SessionsSubscriberName> expected = DEDOdoziverDependencies::dependencies();

  DEDOdoziverDependencies::addDependencyWithName(1);
  DEDOdoziverDependencies::addDependencyWithName(
      static_cast<std::int64_t>(SessionsSubscriberName::Zaruvika));
  DEDOdoziverDependencies::addDependencyWithName(42);

  expected.insert({SessionsSubscriberName::Zaruvika, static_cast<SessionsSubscriberName>(42)});
  EXPECT_EQ(DEDOdoziverDependencies::dependencies(), expected);
}

}  // namespace
}  // namespace sessions_dependencies_test
