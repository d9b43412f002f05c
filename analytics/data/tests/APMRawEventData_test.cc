// A stored raw event with its row id and metadata fingerprint: which of them are refused.

#include "analytics/data/model/APMRawEventData.h"

#include <gtest/gtest.h>

#include "analytics/data/model/APMEvent.h"
#include "analytics/messages/tests/recording_monitor.h"

namespace {

using analytics_test::ScopedMonitor;

// A row id of 0 and a negative fingerprint are both accepted unchanged, while a row id of -1 or a
// null event returns nullptr; each refusal logs one line of its own, and a successful construction
// logs nothing.
TEST(APMRawEventDataTest, TakesAnyFingerprintAndRowIDsFromZeroButRefusesNoEventOrANegativeRow) {
  const auto event = APMEvent::initWithOrigin("app", false, "e", 1, 0, {});
  ASSERT_NE(event, nullptr);

  // The monitor records log lines from this point on, so the checks below see only what the three
  // constructions log.
  ScopedMonitor monitor;
  // Row id 0 is the lowest value accepted, and the fingerprint -7 passes as it is, so no range
  // check applies to the fingerprint.
  const auto first = APMRawEventData::initWithRawEvent(event, 0, -7);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rawEvent(), event);
  EXPECT_EQ(first->rowID(), 0);
  EXPECT_EQ(first->metadataFingerprint(), -7);
  EXPECT_TRUE(monitor->lines().empty());

  // The two refusals run in this order, so lines[0] belongs to the bad row id and lines[1] to the
  // null event.
  EXPECT_EQ(APMRawEventData::initWithRawEvent(event, -1, 5), nullptr);
  EXPECT_EQ(APMRawEventData::initWithRawEvent(nullptr, 3, 5), nullptr);
  const auto lines = monitor->lines();
  ASSERT_EQ(lines.size(), 2u);
  // Both refusals log at level 4; the row-id refusal also carries the refused value -1 as its only
  // context.
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].messageCode, 28001);
  EXPECT_EQ(lines[0].message, "Failed to create raw event data. Received invalid row ID. Row ID");
  ASSERT_EQ(lines[0].contexts.size(), 1u);
  EXPECT_EQ(lines[0].contexts[0], platform::Value(-1));
  EXPECT_EQ(lines[1].level, 4);
  EXPECT_EQ(lines[1].messageCode, 28000);
  EXPECT_EQ(lines[1].message, "Failed to create raw event data. Received invalid raw event.");
}

}  // namespace
