/*
 * Checks APMLifetimeValueRecorder, which keeps one running total per currency in millionths, as an
 * "auto" user attribute named _ltv_ followed by the upper-case currency code. The fixture opens a
 * user-attributes database under a temporary home and installs a remote config whose cached values
 * a case may change. The record helper builds an "app" event, steps a manual clock and passes the
 * event to recordLifetimeValueToDatabase, whose boolean answer the tests check. The totals helper
 * reads back every lifetime-value attribute in the order the database lists them. The tests cover
 * adding and subtracting, rounding, the limit on tracked currencies, input that is skipped or
 * refused with its monitor code, overflow, and a failing database.
 */
#include "analytics/audiences/purchases/APMLifetimeValueRecorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabaseUserAttributes.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/value.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace lifetime_value_test {

using platform::Dictionary;
using platform::Value;

// Adds nothing to APMDatabaseUserAttributes; the fixture holds it by value.
class LifetimeValueDatabase final : public APMDatabaseUserAttributes {};

class APMLifetimeValueRecorderTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database_.initializeDatabaseResourcesWithContext(
        "Init", (home_.path() / "ltv.sql").string(), nullptr));
    // Installing the fixture's config lets a case set max_currency_tracked; TearDown removes it
    // again.
    APMMeasurementSetRemoteConfig(config_);
  }
  void TearDown() override { APMMeasurementSetRemoteConfig(nullptr); }

  bool record(const std::string& name, Dictionary parameters) {
    const auto event = APMEvent::initWithOrigin("app", false, name, 1, 0, parameters);
    // An event that cannot be built fails the test and answers false. Otherwise the manual clock
    // moves one step before each write, so each write happens at a later time than the one before.
    EXPECT_TRUE(event) << name;
    if (!event) return false;
    clock_.advance(1);
    return APMLifetimeValueRecorder::recordLifetimeValueToDatabase(database_, *event);
  }

  // Name to total, most recently set first as the database lists them.
  std::vector<std::pair<std::string, Value>> totals() {
    std::vector<std::pair<std::string, Value>> result;
    const auto all = database_.allLifetimeValueUserAttributes(nullptr);
    EXPECT_TRUE(all);
    if (!all) return result;
    for (const auto& attribute : *all) {
      // Every total must come back with origin "auto" and an int64 value.
      EXPECT_EQ(attribute->origin(), std::optional<std::string>("auto"));
      EXPECT_TRUE(attribute->value()->isInt64()) << attribute->name();
      result.emplace_back(attribute->name(), attribute->value()->value());
    }
    return result;
  }

  testing_support::ManualClockScope clock_;
  analytics_test::ScopedMonitor monitor_;
  std::shared_ptr<APMRemoteConfig> config_ = std::make_shared<APMRemoteConfig>();
  LifetimeValueDatabase database_;
};

TEST_F(APMLifetimeValueRecorderTest, PurchasesAddAndRefundsSubtractInMillionths) {
  // The lower-case "usd" is stored under _ltv_USD, and 9.99 becomes 9'990'000.
  EXPECT_TRUE(record("purchase", {{"currency", Value("usd")}, {"value", Value(9.99)}}));
  using Totals = std::vector<std::pair<std::string, Value>>;
  EXPECT_EQ(totals(), (Totals{{"_ltv_USD", Value(9'990'000)}}));
  ASSERT_TRUE(monitor_->logged(22006));

  // A refund of the same amount brings the total back to 0 without removing it.
  EXPECT_TRUE(record("refund", {{"currency", Value("USD")}, {"value", Value(9.99)}}));
  EXPECT_EQ(totals(), (Totals{{"_ltv_USD", Value(0)}}));

  // An integer value of an e-commerce event is whole units; "_iap" carries micros already,
  // and a fractional micro is cut off rather than rounded.
  EXPECT_TRUE(record("ecommerce_purchase", {{"currency", Value("USD")}, {"value", Value(2)}}));
  EXPECT_TRUE(record("_iap", {{"currency", Value("USD")}, {"value", Value(990'000)}}));
  EXPECT_TRUE(record("_iap", {{"currency", Value("USD")}, {"value", Value(10.9)}}));
  // Worked total: 0 + 2 whole units (2'000'000) + 990'000 micros + 10.9 cut to 10 = 2'990'010.
  EXPECT_EQ(totals(), (Totals{{"_ltv_USD", Value(2'990'010)}}));

  // Half a micro rounds away from zero in both directions.
  EXPECT_TRUE(record("purchase", {{"currency", Value("EUR")}, {"value", Value(0.0000015)}}));
  EXPECT_TRUE(record("refund", {{"currency", Value("CHF")}, {"value", Value(0.0000015)}}));
  // 0.0000015 is 1.5 micros, which becomes 2 for the purchase and -2 for the refund. CHF, set
  // last, is listed first.
  EXPECT_EQ(
      totals(),
      (Totals{{"_ltv_CHF", Value(-2)}, {"_ltv_EUR", Value(2)}, {"_ltv_USD", Value(2'990'010)}}));
}

TEST_F(APMLifetimeValueRecorderTest, ANewCurrencyOverTheLimitEvictsTheLeastRecentlySetTotal) {
  struct Case {
    std::optional<std::string> setting;
    std::vector<std::string> currencies;
    std::vector<std::string> kept;
  };
  // With the default limit, four of five currencies remain and AAA, the least recently set, goes.
  // Buying AAA again before EEE makes BBB the oldest instead. With the limit set to "2", only the
  // last two remain.
  const std::vector<Case> cases = {
      {std::nullopt,
       {"AAA", "BBB", "CCC", "DDD", "EEE"},
       {"_ltv_EEE", "_ltv_DDD", "_ltv_CCC", "_ltv_BBB"}},
      // Touching a total makes it the most recent one, so it survives.
      {std::nullopt,
       {"AAA", "BBB", "CCC", "DDD", "AAA", "EEE"},
       {"_ltv_EEE", "_ltv_AAA", "_ltv_DDD", "_ltv_CCC"}},
      {"2", {"AAA", "BBB", "CCC"}, {"_ltv_CCC", "_ltv_BBB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("default"));
    // Empties the table, so each case starts without any totals.
    ASSERT_TRUE(
        database_.sqliteStore()->deleteAllRecordsFromTableWithName("user_attributes", nullptr));
    if (c.setting) {
      // The limit is given as a string value. Once set it stays for later cases, though only the
      // last case sets it.
      config_->cachedValueByRemoteConfigKeys().setObject(
          Value(*c.setting), "measurement.lifetimevalue.max_currency_tracked");
    }
    for (const std::string& currency : c.currencies) {
      EXPECT_TRUE(record("purchase", {{"currency", Value(currency)}, {"value", Value(1)}}));
    }
    std::vector<std::string> names;
    for (const auto& [name, total] : totals()) names.push_back(name);
    EXPECT_EQ(names, c.kept);
  }
}

TEST_F(APMLifetimeValueRecorderTest, InvalidInputIsSkippedAndOutOfBoundsAmountsFail) {
  struct Case {
    const char* what;
    std::string name;
    Dictionary parameters;
    bool answer;
    std::optional<std::int64_t> code;
  };
  // Unusable input is skipped: a currency that is not three letters or not text, or is absent, and
  // a value that is text or missing. The call still answers true and logs one code. An amount past
  // the bound, such as 1e13 units or an _iap of 1e19 micros, answers false. An event that is not a
  // purchase answers true and logs nothing.
  const std::vector<Case> cases = {
      {"not a purchase",
       "select_content",
       {{"currency", Value("USD")}, {"value", Value(1)}},
       true,
       std::nullopt},
      {"two letters", "purchase", {{"currency", Value("US")}, {"value", Value(1)}}, true, 22000},
      {"four letters", "purchase", {{"currency", Value("USDX")}, {"value", Value(1)}}, true, 22000},
      {"not letters", "purchase", {{"currency", Value("U$D")}, {"value", Value(1)}}, true, 22000},
      {"a number", "purchase", {{"currency", Value(840)}, {"value", Value(1)}}, true, 22000},
      {"no currency", "purchase", {{"value", Value(1)}}, true, 22000},
      {"text value", "purchase", {{"currency", Value("USD")}, {"value", Value("1")}}, true, 22001},
      {"no value", "_iap", {{"currency", Value("USD")}}, true, 22001},
      {"1e13", "purchase", {{"currency", Value("USD")}, {"value", Value(1e13)}}, false, 22002},
      {"refund of -1e13",
       "refund",
       {{"currency", Value("USD")}, {"value", Value(-1e13)}},
       false,
       22002},
      {"huge _iap", "_iap", {{"currency", Value("USD")}, {"value", Value(1e19)}}, false, 22002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t mark = monitor_->lines().size();
    EXPECT_EQ(record(c.name, c.parameters), c.answer);
    std::vector<std::int64_t> codes;
    const auto lines = monitor_->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) codes.push_back(lines[i].messageCode);
    EXPECT_EQ(codes, c.code ? std::vector<std::int64_t>{*c.code} : std::vector<std::int64_t>{});
    // No case, whatever its answer, leaves a total behind.
    EXPECT_TRUE(totals().empty());
  }
}

TEST_F(APMLifetimeValueRecorderTest, ATotalThatWouldWrapAroundIsRefused) {
  // INT64_MAX micros is accepted as a total. Adding 1 would wrap around, so the next call answers
  // false, logs 22002 and leaves the total at INT64_MAX.
  EXPECT_TRUE(record("_iap", {{"currency", Value("USD")}, {"value", Value(INT64_MAX)}}));
  EXPECT_FALSE(record("_iap", {{"currency", Value("USD")}, {"value", Value(1)}}));
  EXPECT_TRUE(monitor_->logged(22002));
  EXPECT_EQ(totals().at(0).second, Value(INT64_MAX));
}

TEST_F(APMLifetimeValueRecorderTest, ADatabaseFailureAnswersNo) {
  // With the table dropped, the write fails, and the recorder answers false and logs 22003.
  ASSERT_TRUE(analytics_test::executedSQL(database_.sqliteStore()->sqliteHandle(),
                                          "DROP TABLE user_attributes"));
  EXPECT_FALSE(record("purchase", {{"currency", Value("USD")}, {"value", Value(1)}}));
  EXPECT_TRUE(monitor_->logged(22003));
}

}  // namespace lifetime_value_test
