/*
 * Exercises the manager that decides whether a silent push message was seen before, using a real
 * store on the "rmq2" file. SetUp creates the store and hands the same shared instance to the
 * manager, so a test can check the manager's answers against rows read directly through the store.
 * A manual clock pinned at kNow drives expiry. The tests cover duplicates, messages without
 * identifiers, rows recorded by the other channel, and the expiry computed from rcm.ttl, including
 * clamping to the int64 range.
 */
#include "messaging/rmq/ZIRMessagingSyncMessageManager.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/log_capture.h"
#include "messaging/common/ZIRMessagingDirectories.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace messaging_sync_message_manager_test {

using platform::Dictionary;
using platform::Value;

constexpr std::int64_t kNow = 1'700'000'000;
// The int64 limits. Expiries that would overflow or underflow are expected to clamp to these
// values.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

class ZIRMessagingSyncMessageManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({});
    ZIRMessagingDirectories::setupFileManagerSubDirectory();
    // The store is shared, so the manager's writes are visible to the test's queries.
    store_ = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
    manager_ = std::make_unique<ZIRMessagingSyncMessageManager>(store_);
  }

  static Dictionary message(const std::string& id) {
    Dictionary message;
    message.set("rcm.message_id", id);
    message.set("content-available", 1);
    return message;
  }

  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
  std::shared_ptr<ZIRMessagingRmqManager> store_;
  std::unique_ptr<ZIRMessagingSyncMessageManager> manager_;
};

TEST_F(ZIRMessagingSyncMessageManagerTest, TheFirstDeliveryIsNewAndStoredTheSecondADuplicate) {
  for (const std::string id : {"0:1700000000%m1", "it's a 'quoted' id"}) {
    SCOPED_TRACE(id);
    // False means new. The first delivery stores a row with the default expiry of kNow + 2419200
    // (used when rcm.ttl is absent), the APNS flag set and the MCS flag clear.
    EXPECT_FALSE(manager_->didReceiveAPNSSyncMessage(message(id)));
    const auto stored = store_->querySyncMessageWithRmqID(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->expirationTime(), kNow + 2419200);
    EXPECT_TRUE(stored->apnsReceived());
    EXPECT_FALSE(stored->mcsReceived());
    EXPECT_TRUE(manager_->didReceiveAPNSSyncMessage(message(id)));
    EXPECT_TRUE(manager_->didReceiveAPNSSyncMessage(message(id)));
  }
  // The rfind at position 0 tests for this prefix only. The expiry text after it is not compared.
  EXPECT_EQ(
      store_->querySyncMessageWithRmqID("0:1700000000%m1")
          ->description()
          .rfind("ZIRMessagingPersistentSyncMessage: (rmqID: 0:1700000000%m1, apns: 1, mcs: 0, "
                 "expiry: ",
                 0),
      0u);

  // A message without an identifier is never a duplicate and leaves nothing behind.
  LogCapture capture;
  Dictionary withoutID = message("x");
  withoutID.erase("rcm.message_id");
  // The message without an identifier is delivered twice. The second answer is still false, which
  // shows nothing was stored. An empty identifier is handled the same way.
  for (const Dictionary& m : {withoutID, message(""), withoutID}) {
    EXPECT_FALSE(manager_->didReceiveAPNSSyncMessage(m));
  }
  EXPECT_TRUE(capture.contains("[I-ZCM016002] Invalid nil rmqID for sync message."));
  EXPECT_FALSE(store_->querySyncMessageWithRmqID(""));
}

TEST_F(ZIRMessagingSyncMessageManagerTest, ARecordSeenOnlyByTheOtherChannelGetsThePushFlag) {
  // A row as a direct connection would leave it: not through the push service.
  store_->saveSyncMessageWithRmqID("m2", kNow + 60);
  store_->databaseOperationQueue()->sync([&] {
    EXPECT_TRUE(store_->updateSyncMessageWithRmqID("m2", "apns_recv", false));
    EXPECT_TRUE(store_->updateSyncMessageWithRmqID("m2", "mcs_recv", true));
  });
  // True means duplicate. The manager also sets the APNS flag on that row.
  EXPECT_TRUE(manager_->didReceiveAPNSSyncMessage(message("m2")));
  EXPECT_TRUE(store_->querySyncMessageWithRmqID("m2")->apnsReceived());
  // Received by both channels: the clean-up removes it, and it counts as new again.
  manager_->removeExpiredSyncMessages();
  EXPECT_FALSE(manager_->didReceiveAPNSSyncMessage(message("m2")));
}

TEST_F(ZIRMessagingSyncMessageManagerTest, TheTimeToLiveSetsTheExpiryWithinTheNumberRange) {
  struct Case {
    const char* name;
    std::optional<Value> ttl;
    std::int64_t expected;
  };
  // Text is parsed as a number. Unreadable text gives an offset of 0. Results that would exceed
  // the range clamp to kMax, so kNow + kMax gives kMax. The negative extremes give kNow + kMin,
  // which is still in range because kNow is positive.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, kNow + 2419200},
      {"text", Value("60"), kNow + 60},
      {"number", Value(60), kNow + 60},
      {"negative", Value("-60"), kNow - 60},
      {"unreadable text", Value("soon"), kNow},
      {"largest number", Value(kMax), kMax},
      {"huge text", Value("99999999999999999999999"), kMax},
      {"huge double", Value(1e300), kMax},
      {"smallest number", Value(kMin), kNow + kMin},
      {"hugely negative text", Value("-99999999999999999999999"), kNow + kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dictionary m = message("m");
    if (c.ttl) m.set("rcm.ttl", *c.ttl);
    EXPECT_EQ(ZIRMessagingSyncMessageManager::expirationTimeForSyncMessage(m), c.expected);
  }

  // The stored expiry decides when the message is new again.
  Dictionary m = message("short");
  m.set("rcm.ttl", "60");
  // Stored with expiry kNow + 60.
  EXPECT_FALSE(manager_->didReceiveAPNSSyncMessage(m));
  clock_.advance(60);
  manager_->removeExpiredSyncMessages();
  // At kNow + 60 the clean-up keeps the row, since its expiry equals now, so the message is still
  // a duplicate. One second later it is removed and counts as new.
  EXPECT_TRUE(manager_->didReceiveAPNSSyncMessage(m));
  clock_.advance(1);
  manager_->removeExpiredSyncMessages();
  EXPECT_FALSE(manager_->didReceiveAPNSSyncMessage(m));

  // Before 1970 the sum can fall below the range too.
  testing_support::ManualClockScope early(platform::Date::fromTimeIntervalSince1970(-100));
  m.set("rcm.ttl", Value(kMin));
  EXPECT_EQ(ZIRMessagingSyncMessageManager::expirationTimeForSyncMessage(m), kMin);
}

}  // namespace messaging_sync_message_manager_test
