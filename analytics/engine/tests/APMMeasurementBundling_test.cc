// Bundling raw events into queued bundles: how runs are cut, what is dropped, the fields a
// bundle gets, engagement totals, audience results, and that a failing pass changes nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMAppMetadata.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/date.h"
#include "platform/regex.h"
#include "platform/url_session.h"
#include "tests/support/main_queue.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace bundling_test {
namespace {

using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

namespace bundleFields = APMPBMeasurementBundleFields;
namespace eventFields = APMPBEventFields;
namespace attributeFields = APMPBUserAttributeFields;

// The start of a clock hour, plus a minute, so that tests can stay inside or leave the hour.
constexpr double kHour = 1'699'999'200;
constexpr double kStart = kHour + 60;
constexpr const char* kAppID = analytics_test::kSharedProcessAppID;

// One raw event to plant: name, time, parameters and which of the metadata bundles it uses.
struct Planted {
  Planted(std::string name, double timestamp = kStart, Dictionary parameters = {}, int metadata = 0)
      : name(std::move(name)), timestamp(timestamp), parameters(std::move(parameters)),
        metadata(metadata) {}

  std::string name;
  double timestamp;
  Dictionary parameters;
  int metadata;
};

// What a queued bundle holds that the tests look at.
struct Queued {
  std::shared_ptr<APMPBMeasurementBundle> bundle;
  std::vector<std::shared_ptr<APMPBEvent>> events;

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& event : events)
      result.push_back(nano_get_string(event.get(), eventFields::kEventName).value_or(""));
    return result;
  }
  bool has(std::int32_t field) const { return nano_has_field(bundle.get(), field); }
  std::int64_t int64(std::int32_t field) const { return nano_get_int64(bundle.get(), field); }
  // The integer value and set time of a user property in field 3.
  std::optional<std::pair<std::int64_t, std::int64_t>> property(const std::string& name) const {
    for (const auto& attribute :
         APMMessagesAt<APMPBUserAttribute>(bundle.get(), bundleFields::kUserAttributes)) {
      if (nano_get_string(attribute.get(), attributeFields::kName) == name) {
        return std::make_pair(
            nano_get_int64(attribute.get(), attributeFields::kIntValue),
            nano_get_int64(attribute.get(), attributeFields::kSetTimestampMillis));
      }
    }
    return std::nullopt;
  }
};

class APMMeasurementBundlingTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementBundlingTest()
      : MeasurementCoreTest({.suite = "bundling-test",
                             .clockStart = kStart,
                             .monitorFromStart = false,
                             .followUps = 2}) {}

  void SetUp() override {
    home_.useBundle({{"CFBundleShortVersionString", Value("3.1.4")}});
    ASSERT_NO_FATAL_FAILURE(openPersistedConfig());
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID}));
    database_ = core_->database();
    config_ = core_->remoteConfigInstance();
    ASSERT_TRUE(database_ && config_ && core_->audience());
    publishCore();
    // Only what each case plants: what the start stored (first open, session) goes.
    clearTables({"raw_events", "raw_events_metadata", "events", "user_attributes", "queue"});
    recordMonitor();
  }

  void setting(const std::string& key, const std::string& value) {
    config_->cachedValueByRemoteConfigKeys().setObject(Value(value), key);
  }

  // Metadata bundle number `index`: they differ in the app version, so in the fingerprint.
  // Each carries a session stitching token.
  std::int64_t storeMetadata(int index) {
    auto metadata = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    nano_set_int32(metadata.get(), bundleFields::kProtocolVersion, 1);
    nano_set_string_field(metadata.get(), bundleFields::kAppID, kAppID);
    nano_set_string_field(metadata.get(), bundleFields::kAppVersion, "1." + std::to_string(index));
    nano_set_string_field(metadata.get(), bundleFields::kSessionStitchingToken, "token");
    ErrorPtr error;
    EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata.get(), &error));
    return apm_64LSBMD5(*metadata->protoBuffer());
  }

  // In one transaction, so that a thousand rows are quick to store.
  void plant(const std::vector<Planted>& events) {
    bool stored = false;
    onWorker([&] {
      stored = database_->performTransaction([&] {
        for (const Planted& planted : events) {
          const std::int64_t fingerprint = storeMetadata(planted.metadata);
          auto event = APMEvent::initWithOrigin("app", false, planted.name, planted.timestamp, 0,
                                                planted.parameters);
          if (!event || !database_->insertRawEvent(event, fingerprint, false, nullptr)) {
            ADD_FAILURE() << "not stored: " << planted.name;
            return false;
          }
        }
        return true;
      });
    });
    ASSERT_TRUE(stored);
  }

  bool bundleOnce() {
    bool answer = false;
    onWorker([&] { answer = core_->bundleRawEvents(); });
    return answer;
  }
  // Passes until one answers NO; the number that answered YES.
  int bundleAll() {
    int passes = 0;
    while (bundleOnce()) {
      if (++passes > 5000) break;
    }
    return passes;
  }

  std::vector<Queued> queued() {
    std::vector<Queued> result;
    onWorker([&] {
      ErrorPtr error;
      const auto bundles = database_->queryBundlesWithCountLimit(1000, 1 << 30, &error);
      ASSERT_TRUE(bundles);
      for (const APMQueuedBundle& row : *bundles) {
        result.push_back(
            {row.bundle, APMMessagesAt<APMPBEvent>(row.bundle.get(), bundleFields::kEvents)});
      }
    });
    return result;
  }

  std::int64_t rowCount(const std::string& table) {
    std::int64_t count = -1;
    onWorker([&] {
      const auto records = database_->sqliteStore()->recordsForQuery(
          "SELECT COUNT(*) AS n FROM " + table, {}, nullptr);
      ASSERT_TRUE(records && records->size() == 1);
      count = (*records)[0]["n"].integerValue();
    });
    return count;
  }

  // Every row of the tables a pass writes, as text, to compare before and after.
  std::string snapshot() {
    std::string text;
    onWorker([&] {
      for (const char* table : {"raw_events", "raw_events_metadata", "events", "user_attributes",
                                "queue", "app_metadata", "audience_filter_values"}) {
        const auto records = database_->sqliteStore()->recordsForQuery(
            std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid", {}, nullptr);
        ASSERT_TRUE(records) << table;
        text += std::string(table) + ":";
        for (const Dictionary& record : *records) text += Value(record).description() + ";";
      }
    });
    return text;
  }

  std::optional<std::int64_t> storedProperty(const std::string& name) {
    std::optional<std::int64_t> value;
    onWorker([&] {
      const auto attribute = database_->userAttributeWithName(name, nullptr);
      if (attribute && attribute->value()) value = attribute->value()->int64Value();
    });
    return value;
  }

  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
};

TEST_F(APMMeasurementBundlingTest, RunsAreCutByHourFingerprintAndCount) {
  struct Case {
    const char* what;
    std::vector<Planted> events;
    std::optional<std::string> maxEventsPerBundle;
    std::vector<std::vector<std::string>> bundles;
  };
  const std::vector<Case> cases = {
      {"one hour, one metadata",
       {{"a"}, {"b", kStart + 10}, {"c", kStart + 20}},
       std::nullopt,
       {{"a", "b", "c"}}},
      {"a new clock hour starts a new bundle",
       {{"a", kHour + 3599}, {"b", kHour + 3600}, {"c", kHour + 3601}},
       std::nullopt,
       {{"a"}, {"b", "c"}}},
      {"interleaved metadata",
       {{"a", kStart, {}, 0}, {"b", kStart, {}, 1}, {"c", kStart, {}, 0}, {"d", kStart, {}, 0}},
       std::nullopt,
       {{"a"}, {"b"}, {"c", "d"}}},
      {"cut at the configured count",
       {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}},
       "2",
       {{"a", "b"}, {"c", "d"}, {"e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onWorker([&] {
      for (const char* table : {"raw_events", "raw_events_metadata", "queue"})
        database_->sqliteStore()->deleteAllRecordsFromTableWithName(table, nullptr);
    });
    setting("measurement.upload.max_events_per_bundle", c.maxEventsPerBundle.value_or("1000"));
    plant(c.events);
    EXPECT_EQ(bundleAll(), static_cast<int>(c.bundles.size()));
    std::vector<std::vector<std::string>> names;
    for (const Queued& q : queued()) names.push_back(q.names());
    EXPECT_EQ(names, c.bundles);
    EXPECT_EQ(rowCount("raw_events"), 0);
    EXPECT_EQ(rowCount("raw_events_metadata"), 0);
  }
}

TEST_F(APMMeasurementBundlingTest, AtMostOneThousandEventsGoInOneBundle) {
  setting("measurement.upload.max_events_per_bundle", "5000");
  plant(std::vector<Planted>(1001, Planted{"tick"}));
  EXPECT_EQ(bundleAll(), 2);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].events.size(), 1000u);
  EXPECT_EQ(bundles[1].events.size(), 1u);
}

// An event as large as the batch limit used to leave the run empty, so that it stayed first in
// line and no later event was ever bundled.
TEST_F(APMMeasurementBundlingTest, AnOversizedOldestEventIsBundledAloneAndDoesNotBlockTheRest) {
  // Each big event alone is over the limit; the two small ones together are under it.
  setting("measurement.upload.max_batch_size", "100");
  const Dictionary big{{"text", Value(std::string(95, 'x'))}};
  plant({{"big", kStart, big}, {"big", kStart + 1, big}, {"small", kStart + 2}, {"small"}});
  EXPECT_EQ(bundleAll(), 3);
  std::vector<std::vector<std::string>> names;
  for (const Queued& q : queued()) names.push_back(q.names());
  EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"big"}, {"big"}, {"small", "small"}}));
  EXPECT_EQ(rowCount("raw_events"), 0);
}

TEST_F(APMMeasurementBundlingTest, WhichEventsAreRejected) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    Planted event;
    bool kept;
    // Not blocked in that case: it shows that the rest of the run goes on into the bundle.
    std::string companion;
  };
  const Dictionary freeRide{{"_et", Value(5)}, {"_fr", Value(1)}};
  const std::string publicBlocked = "measurement.upload.blacklist_public";
  const std::string internalBlocked = "measurement.upload.blacklist_internal";
  const std::vector<Case> cases = {
      {"public name, public events blocked", {{publicBlocked, "1"}}, {"drop_files"}, false, "_kc"},
      {"internal name blocked through its public name",
       {{publicBlocked, "1"}},
       {"_vs"},
       false,
       "_kc"},
      {"internal name of a public one, only internal events blocked",
       {{internalBlocked, "1"}},
       {"_vs"},
       true,
       "kept"},
      {"internal name without a public one, internal events blocked",
       {{internalBlocked, "1"}},
       {"_zzz"},
       false,
       "kept"},
      {"redundant engagement removed",
       {{"measurement.collection.redundant_engagement_removal_enabled", "1"}},
       {"_e", kStart, freeRide},
       false,
       "kept"},
      {"redundant engagement kept while removal is off",
       {},
       {"_e", kStart, freeRide},
       true,
       "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onWorker([&] {
      for (const char* table : {"raw_events", "raw_events_metadata", "queue"})
        database_->sqliteStore()->deleteAllRecordsFromTableWithName(table, nullptr);
    });
    config_->cachedValueByRemoteConfigKeys().removeAllObjects();
    for (const auto& [key, value] : c.settings) setting(key, value);
    plant({c.event, {c.companion}});
    EXPECT_TRUE(bundleOnce());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    const auto names = bundles[0].names();
    EXPECT_EQ(names.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(names.back(), c.companion);
  }
}

TEST_F(APMMeasurementBundlingTest, ARunOfOnlyRejectedEventsIsDeletedWithoutABundle) {
  setting("measurement.upload.blacklist_public", "1");
  plant({{"drop_files"}, {"rename_files"}});
  EXPECT_FALSE(bundleOnce());
  EXPECT_TRUE(logged(23100, "Rejected all events."));
  EXPECT_TRUE(logged(23099, "Rejected event. Event name"));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(rowCount("raw_events"), 0);
  EXPECT_EQ(rowCount("raw_events_metadata"), 0);
  // Nothing is left, and nothing was counted as a bundle.
  EXPECT_FALSE(bundleOnce());
  onWorker([&] { EXPECT_EQ(database_->queryAppMetadata(nullptr)->lastBundleIndex(), 0); });
}

TEST_F(APMMeasurementBundlingTest, BundlesCarryTheirSequenceAndTheTimesOfThePreviousBundle) {
  plant({{"a", kStart + 5}, {"b", kStart + 1.5}, {"c", kHour + 3600 + 7}});
  EXPECT_EQ(bundleAll(), 2);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  const Queued& first = bundles[0];
  const Queued& second = bundles[1];

  EXPECT_FALSE(first.has(bundleFields::kPreviousBundleEndTimestampMillis));
  EXPECT_FALSE(first.has(bundleFields::kPreviousBundleStartTimestampMillis));
  EXPECT_EQ(first.int64(bundleFields::kStartTimestampMillis),
            static_cast<std::int64_t>((kStart + 1.5) * 1000));
  EXPECT_EQ(first.int64(bundleFields::kEndTimestampMillis),
            static_cast<std::int64_t>((kStart + 5) * 1000));
  EXPECT_EQ(nano_get_int32(first.bundle.get(), bundleFields::kBundleIndex), 1);
  EXPECT_EQ(nano_get_string(first.bundle.get(), bundleFields::kAppID), kAppID);

  EXPECT_EQ(second.int64(bundleFields::kPreviousBundleEndTimestampMillis),
            first.int64(bundleFields::kEndTimestampMillis));
  EXPECT_EQ(second.int64(bundleFields::kPreviousBundleStartTimestampMillis),
            first.int64(bundleFields::kStartTimestampMillis));
  EXPECT_EQ(nano_get_int32(second.bundle.get(), bundleFields::kBundleIndex), 2);
  EXPECT_TRUE(logged(23116, "Bundle added to the upload queue. BundleID, timestamp (ms)"));
}

TEST_F(APMMeasurementBundlingTest, EventsGetTheirPreviousFireTimeFromTheAggregates) {
  plant({{"a", kStart}});
  EXPECT_TRUE(bundleOnce());
  plant({{"a", kStart + 30}});
  EXPECT_TRUE(bundleOnce());
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  ASSERT_EQ(bundles[0].events.size(), 1u);
  ASSERT_EQ(bundles[1].events.size(), 1u);
  EXPECT_FALSE(
      nano_has_field(bundles[0].events[0].get(), eventFields::kEventPreviousTimestampMillis));
  EXPECT_EQ(nano_get_int64(bundles[1].events[0].get(), eventFields::kEventPreviousTimestampMillis),
            static_cast<std::int64_t>(kStart * 1000));
  onWorker([&] {
    const auto aggregates = database_->eventAggregatesWithName("a", nullptr);
    ASSERT_TRUE(aggregates);
    EXPECT_EQ(aggregates->lifetimeCount(), 2);
    EXPECT_EQ(aggregates->lastFireTimestamp(), kStart + 30);
  });
}

TEST_F(APMMeasurementBundlingTest, EngagementTimeAddsUpAndASessionStartResetsTheSessionTotal) {
  onWorker([&] {
    for (const auto& [name, value] : {std::pair<const char*, int>{"_lte", 5000}, {"_se", 1000}}) {
      ASSERT_TRUE(core_->setUserPropertyInDatabaseOnWorkerQueue(APMUserAttribute::initWithOrigin(
          std::string("auto"), name, Value(APMValue::initWithInt64(value)), kStart - 100)));
    }
  });
  plant({{"_s", kStart},
         {"_e", kStart + 1, {{"_et", Value(100)}}},
         {"_e", kStart + 2, {{"_et", Value(50)}, {"_fr", Value(1)}}}});
  EXPECT_TRUE(bundleOnce());
  EXPECT_EQ(storedProperty("_lte"), 5100);
  EXPECT_EQ(storedProperty("_se"), 100);

  plant({{"_e", kStart + 3, {{"_et", Value(20)}}}});
  EXPECT_TRUE(bundleOnce());
  EXPECT_EQ(storedProperty("_lte"), 5120);
  EXPECT_EQ(storedProperty("_se"), 120);

  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  const std::int64_t nowMillis = static_cast<std::int64_t>(kStart * 1000);
  EXPECT_EQ(bundles[0].property("_lte"), std::make_pair(std::int64_t{5100}, nowMillis));
  EXPECT_EQ(bundles[0].property("_se"), std::make_pair(std::int64_t{100}, nowMillis));
  EXPECT_EQ(bundles[1].property("_lte"), std::make_pair(std::int64_t{5120}, nowMillis));
}

TEST_F(APMMeasurementBundlingTest, AudienceResultsGoIntoTheBundle) {
  using namespace audience_test;
  onWorker([&] {
    ASSERT_TRUE(core_->audience()->updateAudiences(
        {audience(7, {eventFilter(1, std::string("drop_files"))}),
         audience(8, {eventFilter(2, std::string("never_logged"))})}));
  });
  plant({{"drop_files"}});
  EXPECT_TRUE(bundleOnce());
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto results = APMMessagesAt<APMPBAudienceLeafFilterResult>(
      bundles[0].bundle.get(), bundleFields::kAudienceEvaluationResults);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(nano_get_int32(results[0].get(), APMPBResultDataFields::kLeafAudienceID), 7);
}

// Definitions within the default limits whose every pattern backtracks until its search gives
// up used to cost a thousand full searches per event, all inside the bundle's transaction.
TEST_F(APMMeasurementBundlingTest, HostileAudienceDefinitionsCostAPassOnlyItsAllowance) {
  using namespace audience_test;
  using Work = APMAudienceEvaluationWork;
  // 100 audiences of 10 filters, each with a pattern of its own; only the very first matches
  // at once.
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  for (int a = 0; a < 100; ++a) {
    std::vector<std::shared_ptr<APMPBEventFilter>> filters;
    for (int f = 0; f < 10; ++f) {
      const std::string pattern = a + f == 0 ? "^a" : "^(a|a)*$|" + std::to_string(a * 10 + f);
      filters.push_back(
          eventFilter(f, std::string("level_up"),
                      {parameterFilter("v", nullptr, stringFilter(kRegex, pattern))}));
    }
    audiences.push_back(audience(a + 1, filters));
  }
  auto config = analytics_test::makeMeasurementConfig(kAppID, 3);
  analytics_test::setMessages(config.get(), APMPBMeasurementConfigFields::kAudiences, audiences);
  core_->identity()->setAppIDFromVIZ(std::string(kAppID));
  platform::HTTPURLResponse response;
  response.statusCode = 200;
  onWorker([&] {
    core_->networkRemoteConfigFetchCompletionHandler(response, *config->protoBuffer(), nullptr);
  });
  onWorker([&] {
    const auto filters = database_->eventFiltersForEventName("level_up", nullptr);
    ASSERT_TRUE(filters);
    EXPECT_EQ(filters->size(), 1000u);
  });

  // Each more "a" doubles what the patterns try before they fail on the "b".
  const Dictionary parameters{{"v", Value(std::string(40, 'a') + "b")}};
  plant(std::vector<Planted>(5, Planted{"level_up", kStart, parameters}));
  const auto before = core_->audience()->workCounts();
  EXPECT_TRUE(bundleOnce());
  const auto after = core_->audience()->workCounts();

  // Each event stopped at its allowance (a search that runs out of its own time costs
  // fullSearch; an evaluation can overshoot by one time unit and one compilation).
  const std::int64_t fullSearch =
      platform::RegularExpression::kTimeLimit * Work::kUnitsPerRegexTimeUnit;
  const std::int64_t units = after.units - before.units;
  EXPECT_LE(units, 5 * (Work::kUnitsPerEvaluation + Work::kUnitsPerRegexTimeUnit + 8));
  EXPECT_LE(units, Work::kUnitsPerPass + Work::kUnitsPerRegexTimeUnit + 8);
  EXPECT_GT(units, 5 * (Work::kUnitsPerEvaluation - fullSearch));
  EXPECT_LE(after.searches - before.searches, 5 * (Work::kUnitsPerEvaluation / fullSearch + 2));
  EXPECT_TRUE(logged(6044));

  // The bundle was made all the same, with the audience that was evaluated.
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].names(), std::vector<std::string>(5, "level_up"));
  const auto results = APMMessagesAt<APMPBAudienceLeafFilterResult>(
      bundles[0].bundle.get(), bundleFields::kAudienceEvaluationResults);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(nano_get_int32(results[0].get(), APMPBResultDataFields::kLeafAudienceID), 1);
  EXPECT_EQ(rowCount("raw_events"), 0);
}

TEST_F(APMMeasurementBundlingTest, TheSessionStitchingTokenStaysOnlyWhileTheFeatureIsOn) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    onWorker(
        [&] { database_->sqliteStore()->deleteAllRecordsFromTableWithName("queue", nullptr); });
    setting("measurement.session_stitching_token_enabled", enabled ? "1" : "0");
    plant({{"a"}});
    EXPECT_TRUE(bundleOnce());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].has(bundleFields::kSessionStitchingToken), enabled);
  }
}

TEST_F(APMMeasurementBundlingTest, ARunThatSamplingEmptiesIsDeletedWithoutABundle) {
  auto config = analytics_test::makeMeasurementConfig(kAppID, 7);
  analytics_test::setSettings(config.get(), {{"measurement.event_sampling_enabled", "1"}});
  analytics_test::setEventConfigs(config.get(), {{"sampled", std::nullopt, std::nullopt, 10}});
  bool updated = false;
  onWorker([&] { updated = config_->updateMeasurementConfig(config); });
  ASSERT_TRUE(updated);
  // Every roll is lost: only the first event of the day is kept.
  core_->setRandomSourceForTesting([](std::uint32_t) { return 1u; });

  plant({{"sampled", kStart}});
  EXPECT_TRUE(bundleOnce());
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].int64(bundleFields::kConfigVersion), 7);

  plant({{"sampled", kStart + 60}, {"sampled", kStart + 120}});
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(logged(23159, "No events left after sampling. Dropping bundle"));
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(rowCount("raw_events"), 0);
  EXPECT_EQ(rowCount("raw_events_metadata"), 0);
  onWorker([&] { EXPECT_EQ(database_->queryAppMetadata(nullptr)->lastBundleIndex(), 1); });
  EXPECT_FALSE(bundleOnce());
}

// Events stored with no time make a bundle the queue refuses, after the aggregates, the
// engagement totals and the bundle index were already written in the pass.
TEST_F(APMMeasurementBundlingTest, AFailedPassLeavesTheDatabaseAsItWas) {
  plant({{"_s", 0}, {"_e", 0, {{"_et", Value(100)}}}, {"a", 0}});
  const std::string before = snapshot();
  EXPECT_FALSE(bundleOnce());
  EXPECT_TRUE(logged(23115, "Unable to insert bundle. Error"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(storedProperty("_lte"));
}

// Stored rows that can never become a bundle are dropped, so that they do not hold back the
// events stored after them for good.
TEST_F(APMMeasurementBundlingTest, AnUnreadableOldestRowIsDroppedAndTheNextEventsAreBundled) {
  onWorker([&] {
    const std::int64_t fingerprint = storeMetadata(0);
    ASSERT_TRUE(database_->insertDataType(
        Dictionary{{"name", Value("a")},
                   {"timestamp", Value(kStart)},
                   {"metadata_fingerprint", Value(fingerprint)},
                   {"data", Value(platform::Data(std::vector<std::uint8_t>{0xff, 0xff, 0xff}))},
                   {"is_realtime", Value(0)}},
        "raw_events", nullptr));
  });
  plant({{"b"}});
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(logged(23096, "Failed to filter raw event. Error"));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(rowCount("raw_events"), 1);

  EXPECT_TRUE(bundleOnce());
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].names(), std::vector<std::string>{"b"});
  EXPECT_EQ(rowCount("raw_events"), 0);
}

TEST_F(APMMeasurementBundlingTest, ARunWhoseMetadataIsGoneOrDamagedIsDroppedAndTheNextIsBundled) {
  const struct {
    const char* what;
    const char* statement;
  } cases[] = {
      {"gone", "DELETE FROM raw_events_metadata WHERE metadata_fingerprint = "},
      {"damaged", "UPDATE raw_events_metadata SET metadata = x'ffffff' "
                  "WHERE metadata_fingerprint = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plant({{"a", kStart, {}, 0}, {"b", kStart, {}, 1}});
    std::int64_t fingerprint = 0;
    onWorker([&] {
      ErrorPtr error;
      fingerprint = database_->nextMetadataFingerprintToProcess(&error).value_or(0);
      ASSERT_TRUE(
          database_->sqliteStore()->executeSQL(c.statement + std::to_string(fingerprint), &error));
    });
    EXPECT_TRUE(bundleOnce());
    EXPECT_TRUE(logged(23098, "Unable to fetch event metadata. Metadata fingerprint, error"));
    EXPECT_TRUE(bundleOnce());
    const auto bundles = queued();
    ASSERT_FALSE(bundles.empty());
    EXPECT_EQ(bundles.back().names(), std::vector<std::string>{"b"});
    EXPECT_EQ(rowCount("raw_events"), 0);
  }
}

TEST_F(APMMeasurementBundlingTest, NothingToBundleAnswersNo) {
  EXPECT_FALSE(bundleOnce());
  EXPECT_TRUE(queued().empty());
}

TEST(APMContainsRealtimeEventTest, AnyRealtimeEventCounts) {
  auto plain = APMEvent::initWithOrigin("app", false, "a", kStart, 0, {});
  auto realtime = APMEvent::initWithOrigin("app", false, "b", kStart, 0, {});
  ASSERT_TRUE(plain && realtime);
  realtime->setRealtime(true);
  EXPECT_FALSE(APMContainsRealtimeEvent({}));
  EXPECT_FALSE(APMContainsRealtimeEvent({plain}));
  EXPECT_TRUE(APMContainsRealtimeEvent({plain, realtime}));
}

}  // namespace
}  // namespace bundling_test
