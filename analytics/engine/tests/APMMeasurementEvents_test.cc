// The road of one event through the measurement core: what is stored as a raw event and under
// which metadata, the daily limits, first-open counting, the dedupes, the safelist, sessions
// of background events, real-time marking, event editing and the checks of bundling.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMAppMetadata.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMConditionalUserPropertyController.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMPEvent.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/engine/tests/error_events.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/date.h"
#include "tests/support/main_queue.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Array;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// Tests the path of one event through the measurement core, from logging to rows in raw_events and
// raw_events_metadata, daily counts, user attributes, persisted settings and monitor lines. SetUp
// opens the persisted configuration and calls startCore. startCore clears the tables the start
// wrote, zeroes today's daily counts and resets first-open and rollout state, then begins
// recording error events and monitor lines, so each case sees only its own effects. Cases log
// through handle() or the worker-queue entry points, or call the bundling checks directly, then
// read the results back on the worker queue. APMMeasurementEditingTest reuses the fixture with
// ScriptedEngine, whose ScriptedEditing answers event editing as each case sets it.
constexpr double kStart = 1'700'000'000;
constexpr const char* kAppID = analytics_test::kSharedProcessAppID;
// Field indexes of the encoded metadata bundle read with nano_get_*: app ID, platform, protocol
// version, user attributes and consent signals.
constexpr std::int32_t kMetadataAppIDIndex = 14;
constexpr std::int32_t kMetadataPlatformIndex = 8;
constexpr std::int32_t kMetadataProtocolVersionIndex = 0;
constexpr std::int32_t kMetadataUserAttributesIndex = 2;
constexpr std::int32_t kMetadataConsentSignalsIndex = 40;

using analytics_test::ErrorEvents;

// One stored raw event as the tests look at it.
struct Stored {
  std::string name;
  // The row's metadata_fingerprint column; it matches a key of storedMetadata().
  std::int64_t fingerprint = 0;
  // True only when the row's is_realtime column is exactly 1.
  bool realtime = false;
  std::shared_ptr<APMEvent> event;

  std::optional<Value> parameter(const std::string& parameterName) const {
    const Value* value = event ? event->parameters().find(parameterName) : nullptr;
    if (value == nullptr) return std::nullopt;
    if (const auto typed = APMValueOf(*value)) return typed->value();
    return *value;
  }
};

// Names in storage order, so cases can compare both which events were kept and their order in one
// check.
std::vector<std::string> namesOf(const std::vector<Stored>& stored) {
  std::vector<std::string> names;
  for (const Stored& s : stored) names.push_back(s.name);
  return names;
}

class APMMeasurementEventsTest : public analytics_test::MeasurementCoreTest {
 protected:
  // Monitor recording is left to startCore, which turns it on only after clearing what the start
  // stored.
  APMMeasurementEventsTest()
      : MeasurementCoreTest({.suite = "pipeline-test",
                             .clockStart = kStart,
                             .monitorFromStart = false,
                             .followUps = 2}) {}

  void SetUp() override {
    // The bundle's short version is set before the core starts, so the core reads it at start.
    home_.useBundle({{"CFBundleShortVersionString", Value("3.1.4")}});
    ASSERT_NO_FATAL_FAILURE(openPersistedConfig());
    startCore(std::nullopt);
  }

  // The base teardown runs first. The shared screen-view reporter is then set back to active,
  // because the background-session case marks it inactive and the instance outlives the test.
  void TearDown() override {
    MeasurementCoreTest::TearDown();
    APMScreenViewReporter::sharedInstance()->setAppActiveForTesting(true);
  }

  // A started core over this case's database, with what its start stored (first open,
  // session, their properties and counts) cleared, so that each case sees only its own events.
  void startCore(const std::optional<Array>& safelist) {
    // The safelist goes to makeCore, so changing it means starting a new core;
    // ASSERT_NO_FATAL_FAILURE stops startCore when the core fails to build.
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID, .safelist = safelist}));
    database_ = core_->database();
    identity_ = core_->identity();
    config_ = core_->remoteConfigInstance();
    reporter_ = core_->sessionReporter();
    ASSERT_TRUE(database_ && identity_ && config_ && reporter_);
    // Publishing happens before the clean-up below, so the tables are cleared only after the
    // start's own writes.
    publishCore();
    clearTables({"raw_events", "raw_events_metadata", "events", "user_attributes"});
    onWorker([&] {
      // initWithDay takes the day and then six counts. Elsewhere the cases fill positions three to
      // seven with all, public, error, real-time and dcu real-time counts, so this row has every
      // count at zero for today.
      const auto zero = APMDailyCounts::initWithDay(today(), 0, 0, 0, 0, 0, 0);
      ASSERT_TRUE(database_->updateDailyCounts(zero.get(), nullptr));
    });
    // Each case starts with no previous first-open count, no owed consented first open and no
    // stored rollouts.
    core_->setPreviousFirstOpenCount(std::nullopt);
    persisted_->setUnmatchedFirstOpenWithoutIDFA(false);
    persisted_->setZiruzadaFeatureRollouts(std::nullopt);
    // From here on error events are recorded; cases compare code lists against this recorder.
    errorEvents_ = recordErrorEvents();
    recordMonitor();
  }

  // Writes the value as a string into the remote-config cache under the key; limits such as "5"
  // are given as strings.
  void setting(const std::string& key, const std::string& value) {
    config_->cachedValueByRemoteConfigKeys().setObject(Value(value), key);
  }

  // The public flag follows from the name: public unless it is empty or starts with '_'.
  // EXPECT_TRUE lets a failed build return null and the case go on.
  std::shared_ptr<APMEvent> event(const std::string& name, Dictionary parameters = {},
                                  const std::string& origin = "app") {
    auto made = APMEvent::initWithOrigin(origin, !name.empty() && name[0] != '_', name, now(), 0,
                                         parameters);
    EXPECT_TRUE(made) << name;
    return made;
  }
  // Runs on the worker queue, where the core expects handleEventOnWorkerQueue to be called.
  void handle(const std::shared_ptr<APMEvent>& e) {
    onWorker([&] { core_->handleEventOnWorkerQueue(e); });
  }
  void handle(const std::string& name, Dictionary parameters = {},
              const std::string& origin = "app") {
    handle(event(name, std::move(parameters), origin));
  }

  // Seconds since 1970 from platform::Date; event timestamps and today() both come from here.
  double now() const { return platform::Date::now().timeIntervalSince1970(); }

  // Rows come back in rowid order. Fingerprint and real-time flag come from their columns, and the
  // event is decoded from the row and stays null when decoding fails.
  std::vector<Stored> stored() {
    std::vector<Stored> result;
    onWorker([&] {
      ErrorPtr error;
      const auto records = database_->sqliteStore()->recordsForQuery(
          "SELECT rowid, * FROM raw_events ORDER BY rowid", {}, &error);
      ASSERT_TRUE(records) << (error ? error->description() : "");
      for (const Dictionary& record : *records) {
        Stored s;
        s.name = *record["name"].asString();
        s.fingerprint = record["metadata_fingerprint"].integerValue();
        s.realtime = record["is_realtime"].integerValue() == 1;
        const auto data = database_->rawEventDataFromDictionary(&record, &error);
        if (data) s.event = data->rawEvent();
        result.push_back(std::move(s));
      }
    });
    return result;
  }

  // Fingerprint to the stored metadata bytes.
  std::map<std::int64_t, platform::Data> storedMetadata() {
    std::map<std::int64_t, platform::Data> result;
    onWorker([&] {
      const auto records = database_->sqliteStore()->recordsForQuery(
          "SELECT metadata_fingerprint, metadata FROM raw_events_metadata", {}, nullptr);
      ASSERT_TRUE(records);
      for (const Dictionary& record : *records) {
        // Keyed by fingerprint, so a map size of 1 shows that only one metadata row exists.
        result[record["metadata_fingerprint"].integerValue()] = *record["metadata"].asData();
      }
    });
    return result;
  }

  // Today's stored counts as the database returns them; this may be null.
  std::shared_ptr<APMDailyCounts> counts() {
    std::shared_ptr<APMDailyCounts> result;
    onWorker([&] { result = database_->dailyCounts(nullptr); });
    return result;
  }
  // Stores one counts row for the given day. The first and last count slots are always 0, and
  // real-time defaults to 0.
  void storeCounts(std::int32_t day, std::int32_t all, std::int32_t publicEvents,
                   std::int32_t errors, std::int32_t realtime = 0) {
    onWorker([&] {
      const auto counts =
          APMDailyCounts::initWithDay(day, 0, all, publicEvents, errors, realtime, 0);
      ASSERT_TRUE(database_->updateDailyCounts(counts.get(), nullptr));
    });
  }
  // The day number of now() under the persisted midnight offset; a stored counts row with an
  // earlier day is treated as a past day by the daily-limit cases.
  std::int32_t today() { return APMDayNumber(now(), persisted_->midnightOffset()); }

  // Every member below is taken from the core in startCore, so restarting the core replaces them.
  std::shared_ptr<ErrorEvents> errorEvents_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMIdentity> identity_;
  std::shared_ptr<APMSessionReporter> reporter_;
  std::shared_ptr<APMRemoteConfig> config_;
};

// Two events with equal metadata share one metadata row. Its key is apm_64LSBMD5 of the encoded
// bytes, so identical metadata always gives an identical fingerprint.
TEST_F(APMMeasurementEventsTest, AnEventIsStoredUnderTheFingerprintOfItsEncodedMetadata) {
  handle("drop_files", {{"count", Value(3)}});
  handle("drop_files", {{"count", Value(4)}});

  auto events = stored();
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"drop_files", "drop_files"}));
  EXPECT_EQ(events[0].parameter("count"), Value(3));
  EXPECT_EQ(events[0].parameter("_o"), Value("app"));
  EXPECT_FALSE(events[0].realtime);

  // The same metadata is stored once and both events point at it.
  auto metadata = storedMetadata();
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(events[0].fingerprint, events[1].fingerprint);
  const auto& [fingerprint, bytes] = *metadata.begin();
  EXPECT_EQ(fingerprint, events[0].fingerprint);
  EXPECT_EQ(fingerprint, apm_64LSBMD5(bytes));
  const auto bundle = APMPBMeasurementBundle::initWithBuffer(&bytes);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(nano_get_int32(bundle.get(), kMetadataProtocolVersionIndex), 1);
  EXPECT_EQ(nano_get_string(bundle.get(), kMetadataPlatformIndex), "macos");
  EXPECT_EQ(nano_get_string(bundle.get(), kMetadataAppIDIndex), identity_->appID());
  EXPECT_TRUE(nano_get_string(bundle.get(), kMetadataConsentSignalsIndex));

  // A user property changes the metadata: the next event gets metadata of its own, carrying
  // the property.
  onWorker([&] {
    ASSERT_TRUE(database_->updateUserAttribute(
        APMUserAttribute::initWithOrigin("app", "favourite", APMValue::initWithString(Value("x")),
                                         now()),
        nullptr));
  });
  handle("drop_files");
  events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[2].fingerprint, events[0].fingerprint);
  metadata = storedMetadata();
  ASSERT_EQ(metadata.size(), 2u);
  const auto withProperty =
      APMPBMeasurementBundle::initWithBuffer(&metadata.at(events[2].fingerprint));
  ASSERT_TRUE(withProperty);
  EXPECT_EQ(apm_64LSBMD5(metadata.at(events[2].fingerprint)), events[2].fingerprint);
  const auto properties = nano_get_array(withProperty.get(), kMetadataUserAttributesIndex,
                                         &APMPBUserAttribute::messageClass());
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->size(), 1u);

  EXPECT_TRUE(logged(23072)) << testing::PrintToString(codes());
}

// Every stored event runs the statements the one before it ran: none is compiled again (a
// compilation parses its text and plans it anew, which cost more than the row's insert).
TEST_F(APMMeasurementEventsTest, AStoredEventCompilesNoStatementTheEventBeforeItCompiled) {
  // The counter is built and later reset on the worker queue, the thread that owns the SQLite
  // handle.
  std::optional<analytics_test::CompileCounter> compiled;
  onWorker([&] { compiled.emplace(database_->sqliteStore()->sqliteHandle()); });
  handle("drop_files", {{"count", Value(3)}});
  handle("drop_files", {{"count", Value(4)}});
  // The baseline is taken after two events, so statements compiled for the first stores are
  // already counted; the third event must add none.
  int before = 0;
  onWorker([&] { before = compiled->count(); });
  EXPECT_GT(before, 0);
  handle("drop_files", {{"count", Value(5)}});
  onWorker([&] {
    EXPECT_EQ(compiled->count(), before);
    compiled.reset();
  });
  EXPECT_EQ(namesOf(stored()), (std::vector<std::string>(3, "drop_files")));
}

// Outside a transaction every read locks the file, checks it for a hot journal and a changed
// counter, and unlocks it again: a stored event, the schedule's reads after it included, runs
// every statement inside a transaction.
TEST_F(APMMeasurementEventsTest, AStoredEventRunsEveryStatementInsideATransaction) {
  // This first event is stored before tracing starts, so only the second event's statements are
  // traced.
  handle("drop_files", {{"count", Value(3)}});
  struct Statements {
    std::vector<std::string> all;
    std::vector<std::string> outside;
  } statements;
  sqlite3* db = nullptr;
  onWorker([&] {
    db = database_->sqliteStore()->sqliteHandle();
    // SQLITE_TRACE_STMT passes the statement and its SQL text for each statement run. A nonzero
    // autocommit on its connection means no transaction is open, so the statement ran outside one.
    // BEGIN itself always runs in autocommit mode and is skipped.
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void* text) {
          auto& seen = *static_cast<Statements*>(context);
          const std::string sql = static_cast<const char*>(text);
          seen.all.push_back(sql);
          sqlite3* handle = sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement));
          if (sqlite3_get_autocommit(handle) != 0 && sql.rfind("BEGIN", 0) != 0)
            seen.outside.push_back(sql);
          // A trace callback must return 0.
          return 0;
        },
        &statements);
  });
  handle("drop_files", {{"count", Value(4)}});
  // Tracing is switched off on the worker queue before statements, a stack local the callback
  // points to, goes out of scope.
  onWorker([&] { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
  EXPECT_EQ(statements.outside, std::vector<std::string>());
  // The schedule's reads were among them.
  EXPECT_NE(std::find(statements.all.begin(), statements.all.end(),
                      "SELECT MAX(timestamp) FROM raw_events"),
            statements.all.end());
  EXPECT_EQ(namesOf(stored()), (std::vector<std::string>(2, "drop_files")));
}

// "level_cup" is set when "go" is logged: "wait" triggers nothing, and "_cup_on" is stored right
// after "go". The property's value 5 is stored as the user attribute.
TEST_F(APMMeasurementEventsTest, EventsAConditionalPropertyTriggersAreStoredAfterTheirTrigger) {
  APMConditionalUserProperty property;
  property.origin = "frc";
  property.value = APMValue::initWithInt64(5);
  property.triggerEventName = "go";
  property.triggerTimeout = 60;
  property.timeToLive = 3600;
  property.triggeredEvent = APMEvent::initWithOrigin("frc", false, "_cup_on", kStart, 0, {});
  ASSERT_TRUE(property.triggeredEvent);
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property,
                                                                                     "level_cup");
  // Drained before any event is logged, so the property is in place when "go" arrives.
  drain();
  handle("wait");
  handle("go");

  EXPECT_EQ(namesOf(stored()), (std::vector<std::string>{"wait", "go", "_cup_on"}));
  std::shared_ptr<const APMUserAttribute> attribute;
  onWorker([&] { attribute = database_->userAttributeWithName("level_cup", nullptr); });
  ASSERT_TRUE(attribute);
  EXPECT_EQ(attribute->value()->int64Value(), 5);
}

TEST_F(APMMeasurementEventsTest, ADisabledCoreStoresNothing) {
  onWorker([&] { core_->setEnabledOnWorkerQueue(false); });
  handle("drop_files");
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(logged(23049));
}

// Three item dictionaries. The table below expects an event carrying them to count 4 against the
// all and public counts.
Array threeItems() {
  return Array{Value(Dictionary{{"item_id", Value("a")}}),
               Value(Dictionary{{"item_id", Value("b")}}),
               Value(Dictionary{{"item_id", Value("c")}})};
}

// Limits are 5 events, 3 public and 2 error events per day. Each row stores counts, handles one
// event and checks what was kept, the counts after, the limit line and the new error-event codes.
// For example, "the day changed" stores {5, 3, 2} for yesterday, and the kept "tap" leaves today's
// counts at {1, 1, 0}.
TEST_F(APMMeasurementEventsTest, DailyLimitsDropAndCountEventsAsTheTableSays) {
  setting("measurement.upload.max_events_per_day", "5");
  setting("measurement.upload.max_public_events_per_day", "3");
  setting("measurement.upload.max_error_events_per_day", "2");
  struct Counts {
    std::int32_t all;
    std::int32_t publicEvents;
    std::int32_t errors;
  };
  struct Case {
    const char* what;
    const char* name;
    bool withItems;
    std::int32_t dayOffset;  // of the stored counts, from today
    Counts before;
    bool kept;
    Counts after;
    // The one limit line (23055, 23056 or 23057) the case must write, or none. The table expects
    // one at 5 and at 1005 stored events but not at 6.
    std::optional<std::int64_t> limitLine;
    // Error-event codes this case alone must add.
    std::vector<std::int64_t> errorEvents;
  };
  const Case cases[] = {
      {"at the all-events limit", "tap", false, 0, {5, 0, 0}, false, {6, 1, 0}, 23055, {}},
      {"one over the all-events limit", "tap", false, 0, {6, 0, 0}, false, {7, 1, 0}, {}, {}},
      {"1000 over the all-events limit",
       "tap",
       false,
       0,
       {1005, 0, 0},
       false,
       {1006, 1, 0},
       23055,
       {}},
      {"an array of 3 items counts 4", "view_item", true, 0, {0, 0, 0}, true, {4, 4, 0}, {}, {}},
      {"at the public limit", "tap", false, 0, {0, 3, 0}, false, {0, 4, 0}, 23057, {16}},
      {"at the public limit, 3 items",
       "view_item",
       true,
       0,
       {0, 3, 0},
       false,
       {3, 7, 0},
       23057,
       {16}},
      {"one over the public limit", "tap", false, 0, {0, 4, 0}, false, {0, 5, 0}, {}, {16}},
      {"an error event at its limit", "_err", false, 0, {0, 0, 2}, false, {0, 0, 3}, 23056, {}},
      {"an error event under its limit", "_err", false, 0, {0, 0, 1}, true, {1, 0, 2}, {}, {}},
      {"an internal event", "_x", false, 0, {0, 3, 0}, true, {1, 3, 0}, {}, {}},
      {"the day changed", "tap", false, -1, {5, 3, 2}, true, {1, 1, 0}, {}, {}},
  };
  // Every case clears raw_events and overwrites the counts, so no case depends on the one before
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedMonitor monitor;
    // Codes recorded by earlier cases; only those added after this index are compared.
    const auto errorEventsBefore = errorEvents_->codes().size();
    onWorker([&] {
      database_->sqliteStore()->deleteAllRecordsFromTableWithName("raw_events", nullptr);
    });
    storeCounts(today() + c.dayOffset, c.before.all, c.before.publicEvents, c.before.errors);
    Dictionary parameters;
    if (c.withItems) parameters.set("items", Value(threeItems()));
    // An error event carries its own "_err" parameter.
    if (std::string(c.name) == "_err") parameters.set("_err", Value(13));
    // Underscore names are logged with origin "auto", the rest with origin "app".
    const auto e = event(c.name, parameters, c.name[0] == '_' ? "auto" : "app");
    ASSERT_TRUE(e);
    // A precondition: a withItems event must carry exactly 3 items, the number the expected counts
    // assume.
    ASSERT_EQ(APMArrayParameterItemCount(e.get()), c.withItems ? 3 : 0);
    handle(e);

    EXPECT_EQ(stored().size(), c.kept ? 1u : 0u);
    const auto after = counts();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->day(), today());
    EXPECT_EQ(after->allEventsCount(), c.after.all);
    EXPECT_EQ(after->publicEventsCount(), c.after.publicEvents);
    EXPECT_EQ(after->errorEventsCount(), c.after.errors);
    std::vector<std::int64_t> limitLines;
    for (const auto& line : monitor->lines()) {
      if (line.messageCode == 23055 || line.messageCode == 23056 || line.messageCode == 23057) {
        limitLines.push_back(line.messageCode);
        EXPECT_EQ(line.level, 1);
      }
    }
    EXPECT_EQ(limitLines,
              c.limitLine ? std::vector<std::int64_t>{*c.limitLine} : std::vector<std::int64_t>{});
    const auto errorEvents = errorEvents_->codes();
    EXPECT_EQ(std::vector<std::int64_t>(errorEvents.begin() + errorEventsBefore, errorEvents.end()),
              c.errorEvents);
  }
}

TEST_F(APMMeasurementEventsTest, ANewPublicNameAtTheCardinalityLimitIsRefused) {
  onWorker([&] {
    for (int i = 0; i < 500; ++i) {
      const auto aggregates =
          APMEventAggregates::initWithName("name_" + std::to_string(i), 1, 0, 0, kStart);
      ASSERT_TRUE(database_->updateEventAggregates(aggregates.get(), nullptr));
    }
  });
  handle("one_too_many");
  handle("name_7");
  handle("_internal", {}, "auto");

  EXPECT_EQ(namesOf(stored()), (std::vector<std::string>{"name_7", "_internal"}));
  EXPECT_TRUE(logged(23065));
  EXPECT_EQ(errorEvents_->codes(), std::vector<std::int64_t>{8});
}

// The count is kept as a string and starts as none. Each stored "_f" raises it by one: none
// becomes "1", then "2".
TEST_F(APMMeasurementEventsTest, EachStoredFirstOpenRaisesTheFirstOpenCount) {
  EXPECT_EQ(core_->previousFirstOpenCount(), std::nullopt);
  handle("_f", {}, "auto");
  EXPECT_EQ(core_->previousFirstOpenCount(), "1");
  handle("_f", {}, "auto");
  EXPECT_EQ(core_->previousFirstOpenCount(), "2");
  // Stored without an advertising identifier: the consented first open is still owed.
  EXPECT_TRUE(persisted_->unmatchedFirstOpenWithoutIDFA());

  // Counts below 1 start again at 1; the largest count stays where it is.
  const struct {
    const char* stored;
    const char* next;
  } counts[] = {{"-4", "1"}, {"0", "1"}, {"9223372036854775807", "9223372036854775807"}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.stored);
    core_->setPreviousFirstOpenCount(c.stored);
    handle("_f", {}, "auto");
    EXPECT_EQ(core_->previousFirstOpenCount(), c.next);
  }
}

// The identity asks for the advertising-identifier reset marker once the identifier changed:
// the next stored event writes it first, so that the event's own metadata already carries it.
TEST_F(APMMeasurementEventsTest, AStoredEventWritesTheResetMarkerTheIdentityAsksFor) {
  // An "_id" property exists first, so two user attributes in the event's metadata show that the
  // "_lair" marker was added before that metadata was encoded.
  onWorker([&] {
    ASSERT_TRUE(database_->updateUserAttribute(
        APMUserAttribute::initWithOrigin("app", "_id", APMValue::initWithString(Value("user-1")),
                                         now()),
        nullptr));
  });
  identity_->setShouldSetLastAdvertisingIDResetUserProperty(true);
  handle("drop_files");

  const auto events = stored();
  ASSERT_EQ(namesOf(events), std::vector<std::string>{"drop_files"});
  std::shared_ptr<const APMUserAttribute> marker;
  onWorker([&] { marker = database_->userAttributeWithName("_lair", nullptr); });
  // The marker is written with origin "auto" and value 1, and the identity's request flag is
  // cleared.
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->origin(), "auto");
  EXPECT_EQ(marker->value()->int64Value(), 1);
  EXPECT_FALSE(identity_->shouldSetLastAdvertisingIDResetUserProperty());
  const auto metadata = storedMetadata();
  const auto bundle = APMPBMeasurementBundle::initWithBuffer(&metadata.at(events[0].fingerprint));
  ASSERT_TRUE(bundle);
  const auto properties = nano_get_array(bundle.get(), kMetadataUserAttributesIndex,
                                         &APMPBUserAttribute::messageClass());
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->size(), 2u);
}

// With a previous count of "3" and a consented first open owed, logFirstOpenConsentedEvent stores
// one real-time "_fx" with origin "auto". It keeps the given timestamp and carries "_pfo" 2 and
// "_uwa" 1, and the owed flag is cleared.
TEST_F(APMMeasurementEventsTest, TheConsentedFirstOpenIsAWriteOfItsOwnAfterTheEvent) {
  core_->setPreviousFirstOpenCount("3");
  persisted_->setUnmatchedFirstOpenWithoutIDFA(true);
  onWorker([&] {
    ASSERT_TRUE(database_->updateUserAttribute(
        APMUserAttribute::initWithOrigin("auto", "_fi", APMValue::initWithInt64(0), now()),
        nullptr));
  });
  onWorker([&] {
    core_->logFirstOpenConsentedEvent(kStart - 60);
    // Queued behind this block: nothing is stored yet.
    ErrorPtr error;
    // isRawEventsTableEmpty answers with Value(1) when the table is empty.
    EXPECT_EQ(database_->isRawEventsTableEmpty(&error), Value(1));
  });
  const auto events = stored();
  ASSERT_EQ(namesOf(events), std::vector<std::string>{"_fx"});
  EXPECT_TRUE(events[0].realtime);
  EXPECT_EQ(events[0].parameter("_pfo"), Value(2));
  EXPECT_EQ(events[0].parameter("_uwa"), Value(1));
  EXPECT_EQ(events[0].parameter("_o"), Value("auto"));
  EXPECT_EQ(events[0].event->timestamp(), kStart - 60);
  EXPECT_FALSE(persisted_->unmatchedFirstOpenWithoutIDFA());
}

TEST_F(APMMeasurementEventsTest, ASafelistKeepsOnlyItsEventsAndMarksThem) {
  startCore(Array{Value("a")});
  handle("b");
  handle("a");
  const auto events = stored();
  ASSERT_EQ(namesOf(events), std::vector<std::string>{"a"});
  EXPECT_EQ(events[0].parameter("da_safelisted"), Value(1));
  EXPECT_TRUE(logged(23174));
}

TEST_F(APMMeasurementEventsTest, RolloutSessionStartsAreDroppedWhenTheyRepeatTheStoredValue) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<Value> value;  // of "_ffr"
    bool kept;
    std::optional<std::string> storedAfter;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt},
      {"r1", Value("r1"), false, "r1"},
      {std::nullopt, Value(""), false, std::nullopt},
      {"r1", Value("r2"), true, "r2"},
      {std::nullopt, Value("r1"), true, "r1"},
      {"r1", std::nullopt, true, std::nullopt},
      {"r1", Value(""), true, std::nullopt},
      {"r1", Value(5), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored.value_or("(none)") << " / "
                                    << (c.value ? c.value->description() : "(none)"));
    ScopedMonitor monitor;
    // raw_events is cleared per case, so the kept check counts only this case's "_ssr".
    onWorker([&] {
      database_->sqliteStore()->deleteAllRecordsFromTableWithName("raw_events", nullptr);
    });
    persisted_->setZiruzadaFeatureRollouts(c.stored);
    Dictionary parameters;
    if (c.value) parameters.set("_ffr", *c.value);
    handle("_ssr", parameters, "auto");
    EXPECT_EQ(stored().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(persisted_->ziruzadaFeatureRollouts(), c.storedAfter);
    bool duplicateLine = false, notStringLine = false;
    for (const auto& line : monitor->lines()) {
      duplicateLine = duplicateLine || line.messageCode == 23191;
      notStringLine = notStringLine || line.messageCode == 23190;
    }
    EXPECT_EQ(duplicateLine, !c.kept);
    EXPECT_EQ(notStringLine, c.value && !c.value->isString());
  }
}

// With "r1" stored, "_s" is preceded by an "_ssr" that carries it and has origin "auto". The "_s"
// itself has no "_ffr", and "_ae" carries "_ffr" directly.
TEST_F(APMMeasurementEventsTest, StoredRolloutsGoWithSessionStartsAndAppExceptions) {
  persisted_->setZiruzadaFeatureRollouts("r1");
  handle("_s", {}, "auto");
  handle("_ae", {}, "auto");
  const auto events = stored();
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"_ssr", "_s", "_ae"}));
  EXPECT_EQ(events[0].parameter("_ffr"), Value("r1"));
  EXPECT_EQ(events[0].parameter("_o"), Value("auto"));
  EXPECT_EQ(events[1].parameter("_ffr"), std::nullopt);
  EXPECT_EQ(events[2].parameter("_ffr"), Value("r1"));
  // The session start's own rollout event does not pass the dedupe: the value stays.
  EXPECT_EQ(persisted_->ziruzadaFeatureRollouts(), "r1");
}

TEST_F(APMMeasurementEventsTest, ARepeatedSubscriptionIsDropped) {
  handle("_assc", {{"_did", Value(7)}}, "auto");
  handle("_assc", {{"_did", Value(7)}}, "auto");
  handle("_assr", {{"_did", Value(8)}}, "auto");
  // Not a subscription: the identifier is not looked at.
  handle("_iap", {{"_did", Value(7)}}, "auto");
  EXPECT_EQ(namesOf(stored()), (std::vector<std::string>{"_assc", "_assr", "_iap"}));
  EXPECT_TRUE(logged(23182));
}

// The currency "usd" is upper-cased into the "_ltv_USD" attribute, and the amount is stored scaled
// by a million: 9.99 becomes 9,990,000.
TEST_F(APMMeasurementEventsTest, APurchaseMovesItsLifetimeValueInTheSameTransaction) {
  const auto total = [&]() -> std::optional<Value> {
    std::optional<Value> result;
    onWorker([&] {
      const auto attribute = database_->userAttributeWithName("_ltv_USD", nullptr);
      if (attribute) result = attribute->value()->value();
    });
    return result;
  };
  handle("purchase", {{"currency", Value("usd")}, {"value", Value(9.99)}});
  EXPECT_EQ(total(), Value(9'990'000));
  EXPECT_EQ(namesOf(stored()), std::vector<std::string>{"purchase"});

  // A refused amount abandons the event with its counts.
  const auto before = counts();
  handle("purchase", {{"currency", Value("USD")}, {"value", Value(1e13)}});
  EXPECT_EQ(namesOf(stored()), std::vector<std::string>{"purchase"});
  EXPECT_EQ(counts()->allEventsCount(), before->allEventsCount());
  const auto line = monitor().lineWithCode(23053);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->contexts, (Array{Value("purchase"), Value("USD"), Value(1e13)}));

  // So does a database that cannot be read.
  onWorker([&] {
    ASSERT_TRUE(analytics_test::executedSQL(database_->sqliteStore()->sqliteHandle(),
                                            "DROP TABLE user_attributes"));
  });
  handle("refund", {{"currency", Value("USD")}, {"value", Value(1)}});
  EXPECT_EQ(namesOf(stored()), std::vector<std::string>{"purchase"});
  EXPECT_TRUE(logged(22003));
}

TEST_F(APMMeasurementEventsTest, BackgroundEventsExtendOrEndTheSession) {
  APMScreenViewReporter::sharedInstance()->setAppActiveForTesting(false);
  reporter_->setTimeoutSessionInterval(1800);
  const auto property = [&](const std::string& name) {
    std::shared_ptr<const APMUserAttribute> found;
    onWorker([&] { found = database_->userAttributeWithName(name, nullptr); });
    return found;
  };
  // Writes "_sid", "_sno" and "_se", each with value 1 and origin "auto", so a case can see
  // whether the session's properties are removed.
  const auto putSessionProperties = [&] {
    onWorker([&] {
      for (const char* name : {"_sid", "_sno", "_se"}) {
        ASSERT_TRUE(database_->updateUserAttribute(
            APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(1), now()),
            nullptr));
      }
    });
  };

  // A live session: "extend_session" = 1 moves its last activity to now.
  persisted_->setLastSessionActivityClockTime(kStart);
  putSessionProperties();
  clock_->advance(1000);
  handle("tap", {{"extend_session", Value(1)}});
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), kStart + 1000);
  EXPECT_TRUE(property("_sid"));

  // Another value is only reported; the session still runs out and its properties go.
  clock_->advance(1801);
  {
    ScopedMonitor monitor;
    handle("tap", {{"extend_session", Value(2)}});
    bool reserved = false;
    for (const auto& line : monitor->lines()) reserved = reserved || line.messageCode == 23179;
    EXPECT_TRUE(reserved);
  }
  // The value-2 event did not extend, so the last activity is still kStart + 1000; both background
  // taps are stored anyway.
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), kStart + 1000);
  EXPECT_FALSE(property("_sid"));
  EXPECT_FALSE(property("_sno"));
  EXPECT_FALSE(property("_se"));
  EXPECT_EQ(stored().size(), 2u);

  // An expired session with "extend_session" = 1 starts a new one, in the background, before
  // the event is stored; its properties stay.
  persisted_->setSessionNumber(4);
  handle("tap", {{"extend_session", Value(1)}});
  const auto events = stored();
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"tap", "tap", "_s", "tap"}));
  EXPECT_EQ(persisted_->sessionNumber(), 5);
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), kStart + 2801);
  ASSERT_TRUE(property("_sno"));
  EXPECT_EQ(property("_sno")->value()->int64Value(), 5);
  EXPECT_TRUE(property("_sid"));

  // While the application is active, background rules do not apply.
  APMScreenViewReporter::sharedInstance()->setAppActiveForTesting(true);
  // The clock is now kStart + 4602, an expired gap again, yet with the app active the properties
  // stay and the activity time does not move.
  clock_->advance(1801);
  putSessionProperties();
  handle("tap", {{"extend_session", Value(1)}});
  EXPECT_TRUE(property("_sid"));
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), kStart + 2801);
}

TEST_F(APMMeasurementEventsTest, ConversionsAndDebugModeDecideRealTime) {
  setting("measurement.upload.max_realtime_events_per_day", "2");
  const Dictionary purchase{{"value", Value(9.5)}, {"currency", Value("EUR")}};
  // Under the limit a conversion goes out in real time.
  handle("purchase", purchase);
  // At the limit it is still a conversion, but no longer real-time.
  storeCounts(today(), 0, 0, 0, 2);
  handle("purchase", purchase);
  // An event marked real-time loses the mark at the limit; exempt names keep it.
  auto marked = event("tap");
  marked->setRealtime(true);
  handle(marked);
  auto firstOpen = event("_fx", {}, "auto");
  firstOpen->setRealtime(true);
  handle(firstOpen);
  auto events = stored();
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"purchase", "purchase", "tap", "_fx"}));
  EXPECT_TRUE(events[0].realtime);
  EXPECT_EQ(events[0].parameter("_c"), Value(1));
  EXPECT_FALSE(events[1].realtime);
  EXPECT_EQ(events[1].parameter("_c"), Value(1));
  EXPECT_FALSE(events[2].realtime);
  EXPECT_EQ(events[2].parameter("_r"), std::nullopt);
  EXPECT_TRUE(logged(23060));
  EXPECT_TRUE(events[3].realtime);

  // In debug mode every event is real-time and debug, whatever the counts.
  monitor().setDebugModeEnabled(true);
  handle("tap");
  events = stored();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(events[4].realtime);
  EXPECT_EQ(events[4].parameter("_r"), Value(1));
  EXPECT_EQ(events[4].parameter("_dbg"), Value(1));
  EXPECT_TRUE(logged(23073));
  // Marking does not count: bundling does.
  EXPECT_EQ(counts()->realtimeCount(), 2);
}

TEST_F(APMMeasurementEventsTest, BlocklistedEventsAreRejected) {
  auto delivered = analytics_test::makeMeasurementConfig(kAppID);
  analytics_test::setEventConfigs(delivered.get(), {{"blocked_one", true, false, 0}});
  ASSERT_TRUE(config_->updateMeasurementConfig(delivered));
  handle("blocked_one");
  handle("fine");
  EXPECT_EQ(namesOf(stored()), std::vector<std::string>{"fine"});
  EXPECT_TRUE(logged(23052));
  EXPECT_EQ(errorEvents_->codes(), std::vector<std::int64_t>{11});

  // Blocked by the blanket switch: rejected without an error event.
  setting("measurement.upload.blacklist_public", "1");
  handle("fine");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(errorEvents_->codes(), std::vector<std::int64_t>{11});
}

// Edits events as a loaded program would, the way the case scripts it.
class ScriptedEditing : public analytics_test::FakeEventEditing {
 public:
  // FakeEventEditing is built with false.
  ScriptedEditing() : FakeEventEditing(false) {}

  // Records the seen name, copies the event as output with the rename applied, and takes the
  // create list. With fail set it reports error domain "APMPEventEditing" code 3 and returns
  // false, even though output and created events are already set. Otherwise it returns true only
  // when it renamed or created something.
  bool handleEvent(const APMPEvent& event, ErrorPtr* error) override {
    seen.push_back(event.name());
    output_ = event;
    if (rename) output_->setName(*rename);
    created_ = create;
    if (fail) {
      if (error != nullptr) *error = platform::makeError("APMPEventEditing", 3);
      return false;
    }
    return hasEdits() || hasCreatedEvents();
  }
  // Only a rename counts as an edit; an unchanged output copy does not.
  bool hasEdits() const override { return rename.has_value(); }
  bool hasCreatedEvents() const override { return !created_.empty(); }
  std::optional<APMPEvent> outputEvent() const override { return output_; }
  std::vector<APMPEvent> eventsToLog() const override { return created_; }

  // Set by each case before logging: the name to give, the events to create, and whether
  // handleEvent fails.
  std::optional<std::string> rename;
  std::vector<APMPEvent> create;
  bool fail = false;
  // Names passed to handleEvent, in order.
  std::vector<std::string> seen;

 private:
  std::optional<APMPEvent> output_;
  std::vector<APMPEvent> created_;
};

class ScriptedEngine : public analytics_test::FakeScriptEngine {
 public:
  // Hands out the one shared editing object every time, so a case can configure it and read back
  // what it saw.
  std::shared_ptr<APMPEventEditing> makeEventEditing() override { return editing; }
  const std::shared_ptr<ScriptedEditing> editing = std::make_shared<ScriptedEditing>();
};

class APMMeasurementEditingTest : public APMMeasurementEventsTest {
 protected:
  // The base start runs first. The scripted engine is then installed before a configuration with
  // one program is delivered, and the assertion checks that the delivered program gave the core
  // this engine's editing object.
  void SetUp() override {
    APMMeasurementEventsTest::SetUp();
    installScriptEngine(engine_);
    auto delivered = analytics_test::makeMeasurementConfig(kAppID);
    analytics_test::setPrograms(delivered.get(), 1);
    ASSERT_TRUE(config_->updateMeasurementConfig(delivered));
    ASSERT_EQ(config_->eventEditing(), engine_->editing);
  }

  ScriptedEditing& editing() { return *engine_->editing; }

  const std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
};

TEST_F(APMMeasurementEditingTest, EditingFailureStoresTheUneditedEventAndNothingItCreated) {
  editing().rename = "renamed";
  editing().create = {APMPEvent("made", kStart, {})};
  editing().fail = true;
  handle("select_content", {{"content_type", Value("photo")}});

  EXPECT_EQ(editing().seen, std::vector<std::string>{"select_content"});
  const auto events = stored();
  ASSERT_EQ(namesOf(events), std::vector<std::string>{"select_content"});
  EXPECT_EQ(events[0].parameter("content_type"), Value("photo"));
  std::vector<Array> failures;
  for (const auto& line : monitor().lines()) {
    if (line.messageCode == 23223) {
      EXPECT_EQ(line.level, 1);
      EXPECT_EQ(line.message, "Event editing failed. Event name");
      failures.push_back(line.contexts);
    }
  }
  EXPECT_EQ(failures, std::vector<Array>{Array{Value("select_content")}});
}

// The renamed "tap" is stored first, then the created events in their order. A created "_o"
// ("fiam") and timestamp (kStart - 5) are kept, and an event created without "_o" gets "app".
TEST_F(APMMeasurementEditingTest, TheEditedEventIsStoredAndCreatedEventsFollowIt) {
  editing().rename = "tapped";
  editing().create = {APMPEvent("made_here", kStart - 5, {{"_o", Value("fiam")}, {"n", Value(1)}}),
                      APMPEvent("made_there", kStart - 4, {})};
  handle("tap", {{"n", Value(7)}});

  auto events = stored();
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"tapped", "made_here", "made_there"}));
  EXPECT_EQ(events[0].parameter("n"), Value(7));
  EXPECT_EQ(events[1].parameter("_o"), Value("fiam"));
  EXPECT_EQ(events[1].parameter("n"), Value(1));
  EXPECT_EQ(events[1].event->timestamp(), kStart - 5);
  EXPECT_EQ(events[2].parameter("_o"), Value("app"));
  EXPECT_FALSE(logged(23223));

  // Without edits the logged event itself is stored.
  editing().rename.reset();
  editing().create.clear();
  handle("tap", {{"n", Value(8)}});
  events = stored();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].name, "tap");
  EXPECT_EQ(events[3].parameter("n"), Value(8));
}

TEST_F(APMMeasurementEventsTest, TheWorkerQueueEntryRoutesByInterceptionAndEnabling) {
  // The operation queue is unsuspended, so listener calls queued there run during the case.
  APMAnalytics::unsuspendOperationQueue();
  std::mutex mutex;
  std::vector<std::string> heard;
  const auto token =
      APMAnalytics::addLogEventListener([&](const std::shared_ptr<const APMEvent>& e) {
        // The listener runs on another queue, so the list is guarded by the mutex, also when read
        // at the end.
        std::lock_guard lock(mutex);
        heard.push_back(e->name());
      });
  std::vector<std::string> intercepted;
  Dictionary interceptedParameters;
  const APMMeasurement::Interceptor interceptor = [&](const std::string&, const std::string& name,
                                                      const Dictionary& parameters, double,
                                                      const Dictionary&) {
    intercepted.push_back(name);
    interceptedParameters = parameters;
  };
  const Dictionary screen{
      {"_sn", Value("Main")}, {"_sc", Value("MainView")}, {"_si", Value(std::int64_t{5})}};
  const auto log = [&](const std::string& origin, bool isPublic, const std::string& name,
                       bool enabled, bool ignoreInterceptor,
                       const Dictionary& added = Dictionary()) {
    onWorker([&] {
      core_->logEventOnWorkerQueueWithOrigin(origin, isPublic, name, {{"p", Value("v")}}, kStart,
                                             enabled, false, ignoreInterceptor, interceptor, added);
    });
  };

  log("app", true, "intercepted", true, false, screen);
  log("app", true, "let_through", true, true);
  log("am", true, "exempt_origin", true, false);
  log("app", true, "not_enabled", false, false);
  log("auto", false, "_internal", true, false);
  {
    ScopedMonitor monitor;
    log("app", true, "9_not_a_name", true, false);
    ASSERT_FALSE(monitor->lines().empty());
    EXPECT_EQ(monitor->lines().back().messageCode, 23219);
  }
  // Waiting on the operation queue and then the analytics queue lets every queued listener call
  // finish before heard is read and the listener is removed.
  APMAnalytics::queueOperationWithBlockThenWait([] {});
  APMAnalytics::queue()->sync([] {});
  APMAnalytics::removeLogEventListener(token);

  EXPECT_EQ(intercepted, std::vector<std::string>{"intercepted"});
  EXPECT_EQ(interceptedParameters["p"], Value("v"));
  EXPECT_EQ(interceptedParameters["_sn"], Value("Main"));
  const auto events = stored();
  EXPECT_EQ(namesOf(events),
            (std::vector<std::string>{"let_through", "exempt_origin", "not_enabled", "_internal"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, (std::vector<std::string>{"let_through", "_internal"}));
}

// Defaults "plan" and "level" are set. "tap" gets "plan" and keeps its own "level" 9 over the
// default 3. "direct" (interceptor ignored) and both "_err" events get no defaults, and "_au"
// through handleInternalEventOnWorkerQueue gets them beside its "_pv".
TEST_F(APMMeasurementEventsTest, DefaultParametersJoinEventsExceptErrorsAndDirectLogs) {
  onWorker([&] {
    core_->handleSetDefaultEventParametersOnWorkerQueue(
        Dictionary{{"plan", Value("pro")}, {"level", Value(3)}});
  });
  const auto log = [&](const std::string& origin, const std::string& name, bool ignoreInterceptor) {
    Dictionary parameters{{"level", Value(9)}};
    if (name == "_err") parameters.set("_err", Value(13));
    onWorker([&] {
      core_->logEventOnWorkerQueueWithOrigin(origin, origin == "app", name, parameters, kStart,
                                             true, false, ignoreInterceptor, nullptr, {});
    });
  };
  log("app", "tap", false);
  log("app", "direct", true);
  log("auto", "_err", false);
  onWorker([&] {
    core_->handleInternalEventOnWorkerQueue(event("_au", {{"_pv", Value("1.0")}}, "auto"));
    core_->handleInternalEventOnWorkerQueue(event("_err", {{"_err", Value(4)}}, "auto"));
  });

  const auto events = stored();
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"tap", "direct", "_err", "_au", "_err"}));
  EXPECT_EQ(events[0].parameter("plan"), Value("pro"));
  EXPECT_EQ(events[0].parameter("level"), Value(9));
  EXPECT_EQ(events[1].parameter("plan"), std::nullopt);
  EXPECT_EQ(events[2].parameter("plan"), std::nullopt);
  EXPECT_EQ(events[3].parameter("plan"), Value("pro"));
  EXPECT_EQ(events[3].parameter("_pv"), Value("1.0"));
  EXPECT_EQ(events[4].parameter("plan"), std::nullopt);
  // The event's own internal parameters are not checked again as if they were defaults.
  EXPECT_FALSE(logged(13003)) << testing::PrintToString(codes());
}

TEST_F(APMMeasurementEventsTest, TheRecorderHearsEachLoggedEventBeforeItIsStored) {
  class Recorder : public APMMeasurement::Recorder {
   public:
    // Keeps a reference to the fixture's database to check, at each notification, whether a raw
    // event was already stored.
    explicit Recorder(APMDatabase& database) : database_(database) {}
    void didLogEvent(const APMMeasurement::LoggedEvent& event) override {
      names.push_back(event.name);
      // isRawEventsTableEmpty answers Value(1) when empty, so true means a row already existed.
      storedBefore.push_back(database_.isRawEventsTableEmpty(nullptr) != Value(1));
    }
    void didSetUserAttribute(const std::string&, const std::optional<Value>&,
                             const std::string&) override {}
    std::vector<std::string> names;
    std::vector<bool> storedBefore;

   private:
    APMDatabase& database_;
  };
  const auto recorder = std::make_shared<Recorder>(*database_);
  // The recorder is set through a static call and cleared after the case, so it does not hear
  // later tests.
  APMMeasurement::setRecorder(recorder);
  core_->logEventWithOrigin("app", true, "app_launch", {}, kStart, true, false, false, nullptr, {});
  // logEventWithOrigin is called outside the worker queue; drain waits for the queued work before
  // the recorder is read.
  drain();
  APMMeasurement::setRecorder(nullptr);
  EXPECT_EQ(recorder->names, std::vector<std::string>{"app_launch"});
  EXPECT_EQ(recorder->storedBefore, std::vector<bool>{false});
  EXPECT_EQ(namesOf(stored()), std::vector<std::string>{"app_launch"});
}

std::shared_ptr<APMRawEventData> rawEvent(const std::string& name, Dictionary parameters = {},
                                          const std::string& origin = "app") {
  // Every raw event gets row ID 41, fingerprint -77 and previous timestamp kStart - 10, values the
  // bundling cases check are carried over when an event is rebuilt.
  auto event = APMEvent::initWithOrigin(origin, false, name, kStart, kStart - 10, parameters);
  EXPECT_TRUE(event) << name;
  return APMRawEventData::initWithRawEvent(event, 41, -77);
}

// "ad_impression" becomes "_ai" with the same row ID, fingerprint, timestamps and parameters. A
// name with no mapping, "tap", comes back as the same pointer.
TEST_F(APMMeasurementEventsTest, BundlingMapsReservedPublicNamesAndValidatesPurchases) {
  const auto impression = rawEvent("ad_impression", {{"value", Value(1.5)}});
  const auto internal = core_->internalEventFromPublicEvent(impression);
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->rawEvent()->name(), "_ai");
  EXPECT_EQ(internal->rowID(), 41);
  EXPECT_EQ(internal->metadataFingerprint(), -77);
  EXPECT_EQ(internal->rawEvent()->timestamp(), kStart);
  EXPECT_EQ(internal->rawEvent()->previousTimestamp(), kStart - 10);
  EXPECT_EQ(internal->rawEvent()->parameters(), impression->rawEvent()->parameters());
  const auto tap = rawEvent("tap");
  EXPECT_EQ(core_->internalEventFromPublicEvent(tap), tap);

  // Not a sandbox receipt here: the purchase is handed back rebuilt, without the marker.
  const auto purchase = rawEvent("_iap", {{"value", Value(2.0)}}, "auto");
  const auto validated = core_->validatePurchaseEvent(purchase);
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated->rowID(), 41);
  EXPECT_EQ(validated->metadataFingerprint(), -77);
  EXPECT_FALSE(validated->rawEvent()->parameters().contains("sandbox"));
  EXPECT_EQ(core_->validatePurchaseEvent(tap), tap);
}

TEST_F(APMMeasurementEventsTest, BundlingCountsConversionsAndRealTimeEventsUpToTheirLimits) {
  // Conversion and real-time limits are 1 each, and "signup" is delivered as a custom conversion.
  // The limits are written again after the configuration update.
  setting("measurement.upload.max_conversions_per_day", "1");
  setting("measurement.upload.max_realtime_events_per_day", "1");
  auto delivered = analytics_test::makeMeasurementConfig(kAppID);
  analytics_test::setEventConfigs(delivered.get(), {{"signup", false, true, 0}});
  ASSERT_TRUE(config_->updateMeasurementConfig(delivered));
  setting("measurement.upload.max_conversions_per_day", "1");
  setting("measurement.upload.max_realtime_events_per_day", "1");
  auto counts = APMDailyCounts::initWithDay(today(), 0, 5, 5, 0, 0, 0);

  // A custom conversion is counted once, and only as a conversion.
  const auto first = rawEvent("signup");
  EXPECT_TRUE(core_->checkConversion(first, *counts));
  EXPECT_TRUE(first->rawEvent()->isConversion());
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_EQ(counts->allEventsCount(), 5);
  EXPECT_EQ(counts->publicEventsCount(), 5);
  // Over the limit it loses the mark.
  const auto second = rawEvent("signup");
  EXPECT_FALSE(core_->checkConversion(second, *counts));
  EXPECT_FALSE(second->rawEvent()->isConversion());
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_TRUE(logged(23102));
  // Not a conversion: nothing to do.
  EXPECT_FALSE(core_->checkConversion(rawEvent("tap"), *counts));

  struct Case {
    const char* name;
    bool debug;
    std::int32_t realtimeBefore;
    std::int32_t dcuBefore;
    bool changed;
    bool realtimeAfter;
    std::int64_t line;  // 0: none
  };
  const Case cases[] = {
      {"tap", false, 0, 0, true, true, 23103},  {"tap", false, 1, 0, false, false, 23104},
      {"_fx", false, 1, 0, false, true, 23105}, {"_dcu", false, 1, 0, true, true, 0},
      {"_dcu", false, 1, 1, false, false, 0},   {"tap", true, 1, 0, false, true, 23105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.debug ? " debug" : "") << " "
                                    << c.realtimeBefore << "/" << c.dcuBefore);
    ScopedMonitor monitor;
    monitor->setDebugModeEnabled(c.debug);
    auto dailyCounts =
        APMDailyCounts::initWithDay(today(), 0, 0, 0, 0, c.realtimeBefore, c.dcuBefore);
    const auto data = rawEvent(c.name, {}, c.name[0] == '_' ? "auto" : "app");
    data->rawEvent()->setRealtime(true);
    EXPECT_EQ(core_->checkRealtime(data, *dailyCounts), c.changed);
    EXPECT_EQ(data->rawEvent()->isRealtime(), c.realtimeAfter);
    // The sum of both real-time counts rises by exactly one only when the check reports a change.
    EXPECT_EQ(dailyCounts->realtimeCount() + dailyCounts->dcuRealtimeCount(),
              c.realtimeBefore + c.dcuBefore + (c.changed ? 1 : 0));
    std::vector<std::int64_t> lines;
    for (const auto& line : monitor->lines()) lines.push_back(line.messageCode);
    EXPECT_EQ(lines, c.line ? std::vector<std::int64_t>{c.line} : std::vector<std::int64_t>{});
  }
  // Neither real-time nor a conversion: not looked at.
  EXPECT_FALSE(core_->checkRealtime(rawEvent("tap"), *counts));
}

// Each transition hands a bundle carrying the consent-signal string to the core, then checks that
// the string was persisted. After the first denial the stored lifetime count 5 for "tap" is set
// aside. Changes made while denied (9 for "tap", a new "other") stay through a further denial. On
// grant, "tap" is back at 5 and "other" is gone.
TEST_F(APMMeasurementEventsTest, AnalyticsStorageDenialSetsTheEventCountsAsideUntilGranted) {
  const auto bundleWithSignals = [](const std::string& signals) {
    // A bundle with only the consent-signals field set, built with no message info.
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    nano_set_string_field(bundle.get(), kMetadataConsentSignalsIndex, signals);
    return bundle;
  };
  const auto setLifetime = [&](const std::string& name, std::int32_t count) {
    onWorker([&] {
      const auto aggregates = APMEventAggregates::initWithName(name, count, 0, 0, kStart);
      ASSERT_TRUE(database_->updateEventAggregates(aggregates.get(), nullptr));
    });
  };
  const auto lifetime = [&](const std::string& name) -> std::optional<std::int32_t> {
    std::optional<std::int32_t> count;
    onWorker([&] {
      if (const auto aggregates = database_->eventAggregatesWithName(name, nullptr))
        count = aggregates->lifetimeCount();
    });
    return count;
  };
  const auto transition = [&](const std::string& signals) {
    onWorker([&] { core_->handleAnalyticsStorageConsentTransitions(*bundleWithSignals(signals)); });
    EXPECT_EQ(persisted_->previousBundledConsentSignals(), signals);
  };

  setLifetime("tap", 5);
  transition("G111");
  transition("G110");  // denied: the counts are set aside
  setLifetime("tap", 9);
  setLifetime("other", 1);
  transition("G11d");  // still denied: nothing moves
  EXPECT_EQ(lifetime("tap"), 9);
  transition("G111");  // granted again: the counts set aside come back
  EXPECT_EQ(lifetime("tap"), 5);
  EXPECT_EQ(lifetime("other"), std::nullopt);
  EXPECT_FALSE(logged(23266));
  EXPECT_FALSE(logged(23267));
}

}  // namespace
