// The rollout interop types: a state is a set of assignment objects told apart by identity, and
// the namespace libraries subscribe under.
#include "crash/rollouts/ZAVArorovAvadozInterop.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav_arorov_avadoz_interop_test {

// Tests check that a rollouts state holds its assignments as a set of shared pointers. Listing the
// same object twice keeps one entry, while two separate objects with equal fields both stay. They
// also pin the namespace string and the protocol's name. Each call of this helper returns a new
// object with the same fields, and the identity test relies on that.
std::shared_ptr<ZIRRolloutAssignment> makeAssignment() {
  return ZIRRolloutAssignment::initWithRolloutId("rollout", "variant", 3, "key", "value");
}

TEST(ZIRRolloutsStateTest, AssignmentsAreToldApartByIdentityNotByFields) {
  const auto first = makeAssignment();
  const auto equalToFirst = makeAssignment();

  const auto sameTwice = ZIRRolloutsState::initWithAssignmentList({first, first});
  EXPECT_EQ(sameTwice->assignments().size(), 1u);
  EXPECT_TRUE(sameTwice->assignments().contains(first));

  // Three entries but only two distinct objects, so the size is 2.
  const auto twoEqual = ZIRRolloutsState::initWithAssignmentList({first, equalToFirst, first});
  EXPECT_EQ(twoEqual->assignments().size(), 2u);
  EXPECT_TRUE(twoEqual->assignments().contains(first));
  EXPECT_TRUE(twoEqual->assignments().contains(equalToFirst));

  EXPECT_TRUE(ZIRRolloutsState::initWithAssignmentList({})->assignments().empty());
}

TEST(ZAVArorovAvadozConstantsTest, NamespaceOfTheMobilePlatform) {
  EXPECT_EQ(ZAVArorovAvadozConstants::ZIRNamespaceReroraMobilePlatform(), "ziruzada");
  EXPECT_EQ(ZAVArorovAvadozInterop::protocol().name(), "ZAVArorovAvadozInterop");
}

}  // namespace zav_arorov_avadoz_interop_test
