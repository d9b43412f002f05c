// Resetting the analytics data to a fresh install, and the store queries the upload step asks:
// one process per case, since a reset renews the process-wide identity and consent state.
#include "analytics/engine/core/APMMeasurement.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/date.h"
#include "platform/store_kit.h"
#include "tests/support/main_queue.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace reset_test {
namespace {

using platform::Value;

// The app ID each core in this file is built with, including the one the purchase test builds by
// hand.
constexpr const char* kAppID = "1:123:ios:abc";
// Launch time in seconds: the fake clock starts here, SetUp sets it as the load timestamp, and
// planted properties use it as their set time. The reset test adds 5000 to it on each pass.
constexpr double kLaunch = 1'700'000'000;

// Each test body builds its own core by calling launch(), which calls recordMonitor() after
// makeCore(). The line() checks read what that monitor recorded. The helpers below share the
// base's core, persisted config, clock and worker queue.
class APMMeasurementResetTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementResetTest()
      : MeasurementCoreTest({.suite = "com.rerora.viz.measurement.reset",
                             .clockStart = kLaunch,
                             .monitorFromStart = false}) {}

  // The bundle version, the load timestamp and the persisted config are all set before any core
  // exists, because a core is only made when a test body calls launch().
  void SetUp() override {
    home_.useBundle({{"CFBundleShortVersionString", "2.0"}});
    APMAnalytics::setLoadTimestamp(kLaunch);
    openPersistedConfig();
  }

  void launch() {
    // A fatal failure here returns only from launch(), not from the test body, so the body goes on
    // and later checks fail on a missing core.
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID}));
    recordMonitor();
  }
  APMSqliteStore* store() const { return core_->database()->sqliteStore(); }
  // Runs the SQL on the worker queue, where the store is used. On failure the message is the
  // store's error description, or the SQL itself when no error was given.
  void execute(const std::string& sql) {
    onWorker([&] {
      platform::ErrorPtr error;
      ASSERT_TRUE(store()->executeSQL(sql, &error)) << (error ? error->description() : sql);
    });
  }
  // Returns -1 when the query gives no number, so a failed query never matches an expected 0 or 1.
  // The argument is pasted after FROM, which lets callers pass a table with a WHERE clause.
  std::int64_t count(const std::string& table) {
    std::int64_t rows = -1;
    onWorker([&] {
      const auto number = store()->numberForQuery("SELECT count(*) FROM " + table, {}, nullptr);
      if (number) rows = number->integerValue();
    });
    return rows;
  }

  // The internal API calls a reset from its own queue, never the worker queue or the main
  // thread.
  bool reset(const std::optional<std::string>& appInstanceID) {
    bool result = false;
    // The thread is joined before result is read, so result needs no atomic.
    std::thread caller([&] { result = core_->resetAnalyticsDataWithAppInstanceID(appInstanceID); });
    caller.join();
    // The empty sync waits until work the reset left on the worker queue has run, before the
    // caller reads the store.
    onWorker([] {});
    return result;
  }

  // Writes one user attribute with origin "auto", integer value 1 and the given set time.
  // firstOpenTimestamp picks among these set times.
  void storeProperty(const std::string& name, double setTime) {
    onWorker([&] {
      const auto attribute = APMUserAttribute::initWithOrigin(
          "auto", name, Value(APMValue::initWithInt64(1)), setTime);
      ASSERT_TRUE(attribute);
      ASSERT_TRUE(core_->database()->updateUserAttribute(attribute, nullptr));
    });
  }
  // Returns the name of each raw event in rowid order. An empty vector means no event was logged.
  std::vector<std::string> rawEventNames() {
    std::vector<std::string> names;
    onWorker([&] {
      const auto records =
          store()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, nullptr);
      ASSERT_TRUE(records);
      for (const auto& record : *records) names.push_back(*record["name"].asString());
    });
    return names;
  }
};

TEST_F(APMMeasurementResetTest, AnEmptyIdentifierIsRefusedWhileAnalyticsStorageIsGranted) {
  launch();
  persisted_->setAppInstanceID("BEFORE");
  storeProperty("planted", kLaunch);
  // Both an absent identifier and an empty one are tried, and each must return false.
  for (const std::optional<std::string>& identifier :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_FALSE(reset(identifier));
  }
  const auto refused = line(23167);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, 1);
  EXPECT_EQ(refused->message, "Cannot reset with an empty app instance ID");
  EXPECT_FALSE(line(23171)) << "no wipe was started";
  // Nothing was cleared: the old identifier and the planted property are both still stored.
  EXPECT_EQ(persisted_->appInstanceID(), "BEFORE");
  EXPECT_EQ(count("user_attributes WHERE name = 'planted'"), 1);
}

TEST_F(APMMeasurementResetTest, AnEmptyIdentifierResetsWhileAnalyticsStorageIsDenied) {
  launch();
  persisted_->setAppInstanceID("BEFORE");
  storeProperty("planted", kLaunch);
  // Consent is denied only after launch, so the core started with consent in its default state.
  APMConsentSettingsUtil::setConsentSettings(
      platform::Dictionary{{"analytics_storage", Value("denied")}});
  ASSERT_TRUE(APMConsentSettingsUtil::isAnalyticsStorageDenied());

  EXPECT_TRUE(reset(std::nullopt));
  const auto accepted = line(23218);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->level, 7);
  EXPECT_TRUE(line(23168));
  // With no identifier given, the stored one is removed rather than replaced.
  EXPECT_FALSE(persisted_->appInstanceID());
  EXPECT_EQ(count("user_attributes WHERE name = 'planted'"), 0);
}

// After a reset the store holds only what the new first open wrote, timed at the load time
// the internal API set for the reset; a disabled core reports nothing and keeps that time for
// its next start.
TEST_F(APMMeasurementResetTest, AResetClearsTheDataAndReportsANewFirstOpenWhenEnabled) {
  // later gains 5000 on each pass, so the enabled pass resets at kLaunch + 5000 and the disabled
  // pass at kLaunch + 10000.
  double later = kLaunch;
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    // Each pass makes a new core; the end of the loop drops the one from the pass before.
    launch();
    // Switched off after its start, so that there is stored data to clear.
    if (!enabled) {
      core_->setEnabled(false);
      onWorker([] {});
    }
    later += 5000;
    storeProperty("planted", kLaunch);
    // A bundle row, so that the reset has something in queue to clear.
    execute("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'00', 1)");
    // Cleared here so that the disabled pass can show the reset setting it to 1.
    APMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
    // The reset takes this load time as the core's init timestamp.
    APMAnalytics::setLoadTimestamp(later);
    clock_->advance(5000);

    ASSERT_TRUE(reset("NEW-INSTANCE"));
    const auto done = line(23168);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->level, 6);
    EXPECT_EQ(done->message, "Analytics data has been reset");
    EXPECT_EQ(persisted_->appInstanceID(), "NEW-INSTANCE");
    EXPECT_EQ(core_->initTimestamp(), later);
    EXPECT_EQ(count("user_attributes WHERE name = 'planted'"), 0);
    EXPECT_EQ(count("queue"), 0);
    if (enabled) {
      const auto names = rawEventNames();
      EXPECT_NE(std::find(names.begin(), names.end(), "_f"), names.end());
      double firstOpen = 0;
      onWorker([&] { firstOpen = core_->firstOpenTimestamp(); });
      EXPECT_EQ(firstOpen, later);
      // The first open took the stored load time with it.
      EXPECT_FALSE(persisted_->loadTimestampValue());
    } else {
      EXPECT_TRUE(rawEventNames().empty());
      EXPECT_EQ(persisted_->loadTimestampValue(), Value(later));
      EXPECT_EQ(APMAnalytics::deferredAnalyticsCollection(), Value(1));
    }
    // The worker queue is drained before the core is dropped, so none of its work runs after the
    // core is gone. launch() then calls recordMonitor() again for the next pass.
    onWorker([] {});
    core_.reset();
    monitor_.reset();
  }
}

// With no properties the answer is 0, with a level-2 line. A _fot property wins even over the
// earlier "b". Without one, the earliest set time wins: 100 out of 300, 100 and 200.
TEST_F(APMMeasurementResetTest, FirstOpenTimestampPrefersTheFirstOpenPropertyThenTheEarliest) {
  launch();
  const struct {
    const char* label;
    std::vector<std::pair<std::string, double>> properties;
    double expected;
    std::optional<std::int64_t> code;
  } cases[] = {
      {"no properties", {}, 0, 23124},
      {"first open among later and earlier ones",
       {{"a", 300}, {"_fot", 500}, {"b", 100}},
       500,
       std::nullopt},
      {"no first open: the earliest", {{"a", 300}, {"b", 100}, {"c", 200}}, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty attributes table, so no property from the case before takes
    // part.
    execute("DELETE FROM user_attributes");
    for (const auto& [name, setTime] : c.properties) storeProperty(name, setTime);
    // Recorded again here so that line() sees only this case's query.
    recordMonitor();
    double timestamp = -1;
    onWorker([&] { timestamp = core_->firstOpenTimestamp(); });
    EXPECT_EQ(timestamp, c.expected);
    if (c.code) {
      const auto logged = line(*c.code);
      ASSERT_TRUE(logged);
      EXPECT_EQ(logged->level, 2);
    }
  }
}

// hasDataToUpload is true when either raw_events or queue has rows. The steps go from both tables
// empty, to a raw event, to both tables filled, to queue alone.
TEST_F(APMMeasurementResetTest, StoreQueriesAnswerFromTheTables) {
  launch();
  execute("DELETE FROM raw_events");
  execute("DELETE FROM queue");
  const struct {
    const char* label;
    const char* sql;
    bool hasData;
  } steps[] = {
      {"both empty", nullptr, false},
      {"a raw event",
       "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
       "VALUES ('e', 1, 1, x'00')",
       true},
      {"a bundle as well", "INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'00', 1)",
       true},
      {"only the bundle", "DELETE FROM raw_events", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.sql != nullptr) execute(step.sql);
    // Starts as the opposite of the expected answer, so the check fails if the worker block never
    // runs.
    bool hasData = !step.hasData;
    onWorker([&] { hasData = core_->hasDataToUpload(); });
    EXPECT_EQ(hasData, step.hasData);
  }

  // A second bundle, so that removal by ID can be shown to leave the other one in place.
  execute("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'01', 2)");
  std::vector<std::int64_t> rowIDs;
  onWorker([&] {
    const auto records = store()->recordsForQuery("SELECT rowid FROM queue", {}, nullptr);
    ASSERT_TRUE(records);
    for (const auto& record : *records) rowIDs.push_back(record["rowid"].integerValue());
  });
  ASSERT_EQ(rowIDs.size(), 2u);
  bool removed = false;
  // Only the first rowid is removed: the second row stays and the table goes from 2 rows to 1.
  onWorker([&] { removed = core_->removeBundlesFromDatabaseWithIDs({rowIDs[0]}); });
  EXPECT_TRUE(removed);
  EXPECT_EQ(count("queue WHERE rowid = " + std::to_string(rowIDs[1])), 1);
  EXPECT_EQ(count("queue"), 1);
}

// Each failing query gives the neutral answer and an error line naming what failed.
TEST_F(APMMeasurementResetTest, FailingStoreQueriesGiveTheNeutralAnswerAndLogAtLevelOne) {
  // The two hasDataToUpload cases fail on different tables and log different codes. The neutral
  // answer is false for the checks and for removal, and 0 for the first-open time.
  const struct {
    const char* label;
    const char* sql;
    std::function<double(APMMeasurement&)> query;
    std::int64_t code;
  } cases[] = {
      {"queue", "DROP TABLE queue",
       [](APMMeasurement& core) { return core.hasDataToUpload() ? 1.0 : 0.0; }, 23117},
      {"raw events", "DROP TABLE raw_events",
       [](APMMeasurement& core) { return core.hasDataToUpload() ? 1.0 : 0.0; }, 23118},
      {"bundle removal", "DROP TABLE queue",
       [](APMMeasurement& core) { return core.removeBundlesFromDatabaseWithIDs({1}) ? 1.0 : 0.0; },
       23122},
      {"user properties", "DROP TABLE user_attributes",
       [](APMMeasurement& core) { return core.firstOpenTimestamp(); }, 23123},
  };
  launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resetting the database before each case brings back the table the case before dropped.
    onWorker([&] { ASSERT_TRUE(core_->database()->reset(nullptr)); });
    execute(c.sql);
    // Recorded again here so that line() finds only this case's error line.
    recordMonitor();
    double answer = -1;
    onWorker([&] { answer = c.query(*core_); });
    EXPECT_EQ(answer, 0);
    const auto logged = line(c.code);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->level, 1);
    ASSERT_EQ(logged->contexts.size(), 1u);
    EXPECT_FALSE(logged->contexts[0].isNull());
  }
}

// A purchased transaction as the payment queue hands it on.
platform::PaymentTransactionPtr
purchase(const std::string& identifier,
         platform::PaymentTransactionState state = platform::PaymentTransactionState::Purchased) {
  // Builds a transaction with payment {"coins", 1}, the given identifier and state, and the
  // Purchased state by default.
  platform::PaymentTransaction::Description description;
  description.state = state;
  description.payment = {"coins", 1};
  description.transactionIdentifier = identifier;
  return std::make_shared<platform::PaymentTransaction>(description);
}

TEST_F(APMMeasurementResetTest, PurchasesAreFilteredByTheirRememberedFingerprints) {
  launch();
  // Turns the callback into a promise. The test fails if no answer comes within ten seconds,
  // though get() still waits for the answer.
  const auto filter = [&](std::vector<platform::PaymentTransactionPtr> transactions) {
    std::promise<std::vector<platform::PaymentTransactionPtr>> answer;
    core_->filterPurchaseTransactions(
        std::move(transactions),
        [&](std::vector<platform::PaymentTransactionPtr> kept) { answer.set_value(kept); });
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };
  const auto first = purchase("1000000001");
  // Per the later check, this identifier gives no fingerprint, so it is never remembered.
  const auto unchecked = purchase("0000-0000");
  const auto restored = purchase("1000000002", platform::PaymentTransactionState::Restored);
  using Transactions = std::vector<platform::PaymentTransactionPtr>;
  // A repeat within one batch is caught as well as one in a later batch.
  EXPECT_EQ(filter({first, restored, unchecked, purchase("1000000001")}),
            (Transactions{first, unchecked}));
  ASSERT_TRUE(line(23141));
  EXPECT_EQ(line(23141)->level, 4);
  EXPECT_EQ(line(23141)->contexts, platform::Array{Value("coins")});
  ASSERT_TRUE(line(23139));
  EXPECT_TRUE(line(21017));
  // A transaction without a fingerprint is never remembered, so it is never a duplicate.
  EXPECT_EQ(filter({first, unchecked}), (Transactions{unchecked}));
  // Across both batches only first was remembered, as a single row.
  EXPECT_EQ(count("purchase_transactions"), 1);

  // Without the table nothing can be checked, and everything purchased goes through.
  execute("DROP TABLE purchase_transactions");
  EXPECT_EQ(filter({first}), (Transactions{first}));
  ASSERT_TRUE(line(23140));
  EXPECT_EQ(line(23140)->level, 1);

  // A core that is gone answers nothing.
  std::atomic<bool> answered = false;
  // A scheduler of its own, so this core's queue can be drained apart from the fixture's core.
  auto scheduler = std::make_shared<APMScheduler>("reset.gone");
  {
    auto gone = APMMeasurement::initWithDatabaseName(
        "gone.sql", persisted_, nullptr, scheduler,
        APMAlarm::initWithDispatchQueue(scheduler->workerQueue(), "Measurement timer"), kAppID,
        true, false, std::nullopt, nullptr);
    ASSERT_TRUE(gone);
    scheduler->workerQueue()->sync([] {});
    // The filter call and the drop of the last pointer happen in one worker block, so every later
    // step of the filter finds the core gone.
    scheduler->workerQueue()->sync([&] {
      gone->filterPurchaseTransactions({first}, [&](auto) { answered = true; });
      gone.reset();
    });
  }
  // Both queues are drained, so that a callback, if one had been scheduled, would have run before
  // answered is read.
  scheduler->workerQueue()->sync([] {});
  platform::Queue::global()->sync([] {});
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace reset_test
