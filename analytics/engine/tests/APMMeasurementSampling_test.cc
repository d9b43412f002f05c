// Event sampling over a started core: which events of a configured rate are kept, the
// parameters they carry, the day boundary, the per-name state written back to the events
// table, and the calls that a failing table ends.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/date.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace sampling_test {
namespace {

using namespace APMPBEventFields;
using analytics_test::EventConfigRow;
using platform::Value;

constexpr const char* kAppID = analytics_test::kSharedProcessAppID;
// 2023-11-14 00:00 UTC, day 19675.
constexpr double kDayStart = 1'699'920'000;
// Stored rows and expected rows use this as the UTC day. kDayStart + 25 * kHour falls on kDay + 1,
// and kDayStart - kHour falls on kDay - 1.
constexpr std::int32_t kDay = 19675;
constexpr double kHour = 3600;

using Parameters = std::vector<std::pair<std::string, std::int64_t>>;

// The name is left unset when it is empty, which gives a nameless event. Times are given in
// seconds and stored in milliseconds, so 1.5 s becomes 1500. A previous time of 0 or less is not
// set at all.
std::shared_ptr<APMPBEvent> makeEvent(const std::string& name, double seconds,
                                      double previousSeconds = 0, const Parameters& params = {}) {
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  if (!name.empty()) nano_set_string_field(event.get(), kEventName, name);
  nano_set_int64(event.get(), kEventTimestampMillis, static_cast<std::int64_t>(seconds * 1000));
  if (previousSeconds > 0) {
    nano_set_int64(event.get(), kEventPreviousTimestampMillis,
                   static_cast<std::int64_t>(previousSeconds * 1000));
  }
  NanoObjectArray elements;
  for (const auto& [paramName, value] : params) {
    auto param = APMPBEventParam::initWithMessageInfo(nullptr);
    nano_set_string_field(param.get(), kParamName, paramName);
    nano_set_int64(param.get(), kParamIntValue, value);
    elements.emplace_back(NanoMessagePtr(param));
  }
  nano_set_array(event.get(), kEventParams, &elements);
  return event;
}

// Reads the parameters back as name and integer pairs, in their stored order. A missing name reads
// as "", elements that are not messages are skipped, and an event with no array gives an empty
// list.
Parameters parametersOf(const APMPBEvent& event) {
  Parameters result;
  const auto array = nano_get_array(&event, kEventParams, &APMPBEventParam::messageClass());
  if (!array) return result;
  for (const NanoObject& element : *array) {
    const auto* param = std::get_if<NanoMessagePtr>(&element);
    if (param == nullptr || !*param) continue;
    result.emplace_back(nano_get_string(param->get(), kParamName).value_or(""),
                        nano_get_int64(param->get(), kParamIntValue));
  }
  return result;
}

// The sampling columns of one stored row.
struct Row {
  double lastBundledTimestamp = 0;
  std::int32_t lastBundledDay = 0;
  std::int32_t lastSamplingRate = 1;
  std::optional<Value> lastSampledComplexEventID;
  bool lastExemptFromSampling = false;

  bool operator==(const Row&) const = default;
};

// gtest calls this to print a Row when a comparison fails.
void PrintTo(const Row& row, std::ostream* out) {
  *out << "{timestamp " << row.lastBundledTimestamp << ", day " << row.lastBundledDay << ", rate "
       << row.lastSamplingRate << ", complex "
       << (row.lastSampledComplexEventID
               ? std::to_string(row.lastSampledComplexEventID->integerValue())
               : "none")
       << ", exempt " << row.lastExemptFromSampling << "}";
}

class APMMeasurementSamplingTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementSamplingTest()
      : MeasurementCoreTest({.suite = "sampling-test", .monitorFromStart = false, .followUps = 1}) {
  }

  void SetUp() override {
    home_.useBundle({{"CFBundleShortVersionString", Value("1.0")}});
    ASSERT_NO_FATAL_FAILURE(openPersistedConfig());
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID}));
    database_ = core_->database();
    config_ = core_->remoteConfigInstance();
    ASSERT_TRUE(database_ && config_);
    // The start recorded its own events; each case sees only the rows it stores.
    clearTables({"events"});
    // Unless a case says otherwise every roll is lost.
    core_->setRandomSourceForTesting([this](std::uint32_t bound) {
      bounds_.push_back(bound);
      if (rolls_.empty()) return 1u;
      const std::uint32_t roll = rolls_.front();
      rolls_.pop_front();
      return roll;
    });
    // Recorded after setup, so that lines from the core's start are not among those checked.
    recordMonitor();
  }

  APMSqliteStore* store() const { return database_->sqliteStore(); }
  void execute(const std::string& sql) {
    onWorker([&] {
      platform::ErrorPtr error;
      ASSERT_TRUE(store()->executeSQL(sql, &error)) << (error ? error->description() : sql);
    });
  }

  // Pushes a config with the sampling switch, the account offset in minutes and the per-name rows
  // through the core's remote config, and fails the test if the update is refused. The monitor is
  // recorded again afterwards, so later checks see only lines that come after the change.
  void configure(bool samplingEnabled, std::int32_t offsetMinutes,
                 const std::vector<EventConfigRow>& events) {
    auto config = analytics_test::makeMeasurementConfig(kAppID);
    analytics_test::setSettings(
        config.get(),
        {{"measurement.event_sampling_enabled", samplingEnabled ? "1" : "0"},
         {"measurement.account.time_zone_offset_minutes", std::to_string(offsetMinutes)}});
    analytics_test::setEventConfigs(config.get(), events);
    bool updated = false;
    onWorker([&] { updated = config_->updateMeasurementConfig(config); });
    ASSERT_TRUE(updated);
    recordMonitor();
  }
  // Sampling on, no offset, "sampled" at rate 10.
  void configureRate10(std::int32_t offsetMinutes = 0) {
    configure(true, offsetMinutes, {{"sampled", std::nullopt, std::nullopt, 10}});
  }

  // Writes an aggregates row with count 1, created at kDayStart, carrying the sampling columns of
  // row.
  void storeRow(const std::string& name, const Row& row) {
    onWorker([&] {
      auto aggregates = APMEventAggregates::initWithName(name, 1, 0, 0, kDayStart);
      ASSERT_TRUE(aggregates);
      aggregates->setLastBundledTimestamp(row.lastBundledTimestamp);
      aggregates->setLastBundledDay(row.lastBundledDay);
      aggregates->setLastSamplingRate(row.lastSamplingRate);
      aggregates->setLastSampledComplexEventID(row.lastSampledComplexEventID);
      aggregates->setLastExemptFromSampling(row.lastExemptFromSampling);
      ASSERT_TRUE(database_->updateEventAggregates(aggregates.get(), nullptr));
    });
  }
  // Gives nullopt when the name has no row. A read error fails the test.
  std::optional<Row> storedRow(const std::string& name) {
    std::optional<Row> row;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto aggregates = database_->eventAggregatesWithName(name, &error);
      ASSERT_FALSE(error);
      if (!aggregates) return;
      row = Row{aggregates->lastBundledTimestamp(), aggregates->lastBundledDay(),
                aggregates->lastSamplingRate(), aggregates->lastSampledComplexEventID(),
                aggregates->lastExemptFromSampling()};
    });
    return row;
  }

  // nullopt is the failure answer; error is filled in when a pointer is passed.
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
  sample(const std::vector<std::shared_ptr<APMPBEvent>>& events,
         platform::ErrorPtr* error = nullptr) {
    std::optional<std::vector<std::shared_ptr<APMPBEvent>>> result;
    onWorker([&] { result = core_->sampleEvents(events, error); });
    return result;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> levelsAndCodes() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> result;
    // A sync onto the worker queue runs on the test thread, which is the main thread: the
    // scheduler's notice about that is not the sampling's.
    for (const auto& line : monitor().lines()) {
      if (line.messageCode != 30001) result.emplace_back(line.level, line.messageCode);
    }
    return result;
  }
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
  // rolls_ gives up one roll per call of the source; bounds_ keeps every bound asked for.
  std::deque<std::uint32_t> rolls_;
  std::vector<std::uint32_t> bounds_;
};

// No rate, rate 1, rate 65536 and sampling switched off all take no roll and pass the event
// unchanged. Only rate 1 and 65536 log a level-5 line.
TEST_F(APMMeasurementSamplingTest, EventsWithoutAUsableRatePassUnchangedAndRecordTheirDay) {
  const struct {
    const char* label;
    bool samplingEnabled;
    std::optional<std::int32_t> rate;
    bool logsInvalidRate;
  } cases[] = {
      {"no rate configured", true, std::nullopt, false},
      {"rate 1", true, 1, true},
      {"rate above 65535", true, 65536, true},
      {"sampling switched off", false, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    configure(c.samplingEnabled, 0, {{"plain", std::nullopt, std::nullopt, c.rate}});
    // A row from the day before, with state that is not the default, so the check can show which
    // columns the call overwrites.
    storeRow("plain", {kDayStart - 24 * kHour, kDay - 1, 7, Value(5), true});
    const double at = kDayStart + 2 * kHour;
    const auto event = makeEvent("plain", at, 0, {{"count", 3}});

    const auto output = sample({event});
    ASSERT_TRUE(output);
    ASSERT_EQ(output->size(), 1u);
    EXPECT_EQ(parametersOf(*output->front()), (Parameters{{"count", 3}}));
    EXPECT_TRUE(bounds_.empty()) << "no roll without a rate";
    // Only the bundled time and day move; the rest of the sampling state is kept.
    EXPECT_EQ(storedRow("plain"), (Row{at, kDay, 7, Value(5), true}));
    EXPECT_EQ(line(23154).has_value(), c.logsInvalidRate);
    if (c.logsInvalidRate) {
      EXPECT_EQ(line(23154)->level, 5);
    }
  }
}

// Rate 10 and rolls that are lost unless listed: the first event of a name on a new day is
// kept as exempt, later ones that day are dropped, a won roll keeps an event with the rate
// only, and the stored state follows each step.
TEST_F(APMMeasurementSamplingTest, RateTenKeepsTheFirstEventOfADayAndDropsTheRest) {
  // Each step queues one roll with bound 10, and every step uses it, including those kept as first
  // of the day. The _eid of a dropped event is stored as the complex event. A won roll adds only
  // _sr, and the exempt flag stays set. 25 hours past kDayStart is kDay + 1, so the last event is
  // exempt again.
  configureRate10();
  storeRow("sampled", {});
  const struct {
    const char* label;
    double at;
    std::uint32_t roll;
    Parameters parameters;
    bool kept;
    Parameters expected;
    Row stored;
  } steps[] = {
      {"first of the day: exempt",
       kDayStart + kHour,
       1,
       {},
       true,
       Parameters{{"_sr", 10}, {"_efs", 1}},
       Row{kDayStart + kHour, kDay, 10, std::nullopt, true}},
      {"same day: dropped, complex event remembered",
       kDayStart + 2 * kHour,
       9,
       Parameters{{"_eid", 77}},
       false,
       {},
       Row{kDayStart + kHour, kDay, 10, Value(77), true}},
      {"same day: dropped",
       kDayStart + 23 * kHour,
       3,
       {},
       false,
       {},
       Row{kDayStart + kHour, kDay, 10, Value(77), true}},
      {"won roll: kept with the rate, complex event cleared", kDayStart + 23.5 * kHour, 0,
       Parameters{{"n", 1}}, true, Parameters{{"n", 1}, {"_sr", 10}},
       Row{kDayStart + 23.5 * kHour, kDay, 10, std::nullopt, true}},
      {"next day: exempt again",
       kDayStart + 25 * kHour,
       1,
       {},
       true,
       Parameters{{"_sr", 10}, {"_efs", 1}},
       Row{kDayStart + 25 * kHour, kDay + 1, 10, std::nullopt, true}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    rolls_ = {step.roll};
    bounds_.clear();
    const auto event = makeEvent("sampled", step.at, 0, step.parameters);
    const auto output = sample({event});
    ASSERT_TRUE(output);
    EXPECT_EQ(bounds_, std::vector<std::uint32_t>{10});
    ASSERT_EQ(output->size(), step.kept ? 1u : 0u);
    if (step.kept) {
      EXPECT_EQ(parametersOf(*output->front()), step.expected);
    }
    EXPECT_EQ(storedRow("sampled"), step.stored);
  }
}

// The second "sampled" event falls on the same day as the first and loses its roll, so it is
// dropped. The one 30 hours in falls on kDay + 1 and is kept. "plain" has no rate, so it passes
// and only its time and day are stored.
TEST_F(APMMeasurementSamplingTest, OneBatchKeepsTheFirstOfEachDayInInputOrder) {
  configure(true, 0,
            {{"sampled", std::nullopt, std::nullopt, 10},
             {"plain", std::nullopt, std::nullopt, std::nullopt}});
  storeRow("sampled", {});
  storeRow("plain", {});
  const auto first = makeEvent("sampled", kDayStart + kHour);
  const auto plain = makeEvent("plain", kDayStart + 3 * kHour);
  const auto second = makeEvent("sampled", kDayStart + 4 * kHour);
  const auto nextDay = makeEvent("sampled", kDayStart + 30 * kHour);

  const auto output = sample({first, plain, second, nextDay});
  ASSERT_TRUE(output);
  ASSERT_EQ(*output, (std::vector<std::shared_ptr<APMPBEvent>>{first, plain, nextDay}));
  // The parameters are checked on the input event, since the output holds the same objects,
  // changed in place.
  EXPECT_EQ(parametersOf(*nextDay), (Parameters{{"_sr", 10}, {"_efs", 1}}));
  EXPECT_EQ(storedRow("sampled"), (Row{kDayStart + 30 * kHour, kDay + 1, 10, std::nullopt, true}));
  EXPECT_EQ(storedRow("plain"), (Row{kDayStart + 3 * kHour, kDay, 1, std::nullopt, false}));
}

// The stored day is compared with the event's day in the account's time zone; before any day
// is stored, the event's previous time stands in for it.
TEST_F(APMMeasurementSamplingTest, TheDayBoundaryFollowsTheAccountOffset) {
  // 23:30 UTC moved 60 minutes forward is 00:30 on kDay + 1, a new day, so the event is kept.
  // 00:30 UTC moved 60 minutes back is 23:30 on kDay - 1, the stored day, so it is dropped. With
  // stored day 0, a previous time of 01:00 on the same day drops the event and leaves the day at
  // 0.
  const struct {
    const char* label;
    std::int32_t offsetMinutes;
    double at;
    std::int32_t storedDay;
    double previous;
    bool kept;
    std::int32_t dayAfter;
  } cases[] = {
      {"23:30 UTC, no offset: same day", 0, kDayStart + 23.5 * kHour, kDay, 0, false, kDay},
      {"23:30 UTC, offset 60: next day", 60, kDayStart + 23.5 * kHour, kDay, 0, true, kDay + 1},
      {"00:30 UTC, offset -60: previous day", -60, kDayStart + 0.5 * kHour, kDay - 1, 0, false,
       kDay - 1},
      {"no stored day, previous time the same day", 0, kDayStart + 5 * kHour, 0, kDayStart + kHour,
       false, 0},
      {"no stored day, previous time the day before", 0, kDayStart + 5 * kHour, 0,
       kDayStart - kHour, true, kDay},
      {"no stored day, no previous time", 0, kDayStart + 5 * kHour, 0, 0, true, kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    configureRate10(c.offsetMinutes);
    // The stored rate 1 shows that the call writes rate 10 whether the event is kept or dropped.
    // The exempt flag is set only for kept events.
    storeRow("sampled", {0, c.storedDay, 1, std::nullopt, false});
    const auto output = sample({makeEvent("sampled", c.at, c.previous)});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), c.kept ? 1u : 0u);
    const auto row = storedRow("sampled");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->lastBundledDay, c.dayAfter);
    EXPECT_EQ(row->lastExemptFromSampling, c.kept);
    EXPECT_EQ(row->lastSamplingRate, 10);
  }
}

// The nameless event takes no roll: won gets the queued 0 and is kept. Existing _sr and _efs
// values are kept, and each event that already carries _sr logs one level-4 line. The nameless
// event logs a level-2 line between them.
TEST_F(APMMeasurementSamplingTest, ParametersAlreadyThereKeepTheirValuesAndNamelessEventsDrop) {
  configureRate10();
  storeRow("sampled", {});
  const auto exempt = makeEvent("sampled", kDayStart + kHour, 0, {{"_sr", 3}});
  const auto nameless = makeEvent("", kDayStart + kHour);
  rolls_ = {1, 0};
  const auto won = makeEvent("sampled", kDayStart + 2 * kHour, 0, {{"_sr", 4}, {"_efs", 0}});

  const auto output = sample({exempt, nameless, won});
  ASSERT_TRUE(output);
  ASSERT_EQ(*output, (std::vector<std::shared_ptr<APMPBEvent>>{exempt, won}));
  EXPECT_EQ(parametersOf(*exempt), (Parameters{{"_sr", 3}, {"_efs", 1}}));
  EXPECT_EQ(parametersOf(*won), (Parameters{{"_sr", 4}, {"_efs", 0}}));
  EXPECT_EQ(levelsAndCodes(), (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                  {4, 23156}, {2, 23155}, {4, 23156}}));
  ASSERT_TRUE(line(23156));
  EXPECT_EQ(line(23156)->contexts, platform::Array{Value("_sr")});
}

// A name without a stored row is sampled from a blank state each time, and nothing is stored
// for it.
TEST_F(APMMeasurementSamplingTest, ANameWithoutStoredAggregatesIsSampledWithoutMemory) {
  configureRate10();
  const auto output = sample({makeEvent("sampled", kDayStart + kHour, kDayStart + 0.5 * kHour),
                              makeEvent("sampled", kDayStart + 2 * kHour)});
  ASSERT_TRUE(output);
  // The first is dropped by its previous time's day; the second has no previous time and so
  // is kept, although a kept one with state would have been remembered for the day.
  ASSERT_EQ(output->size(), 1u);
  EXPECT_EQ(parametersOf(*output->front()), (Parameters{{"_sr", 10}, {"_efs", 1}}));
  // Nothing is written for a name that had no row.
  EXPECT_FALSE(storedRow("sampled"));
}

TEST_F(APMMeasurementSamplingTest, TheSystemSourceRollsBelowTheRate) {
  // Passing nullptr puts the core back on the system source.
  core_->setRandomSourceForTesting(nullptr);
  bool always = true;
  int won = 0;
  onWorker([&] {
    // With bound 1 every roll keeps the event. With bound 2, between 1 and 1999 of the 2000 rolls
    // are won.
    for (int i = 0; i < 200; ++i) always = always && core_->isEventBundledAfterRoll(1);
    for (int i = 0; i < 2000; ++i) won += core_->isEventBundledAfterRoll(2) ? 1 : 0;
  });
  EXPECT_TRUE(always);
  // Chance of either bound failing is below 2^-1000.
  EXPECT_GT(won, 0);
  EXPECT_LT(won, 2000);
}

// A failing read or write ends the call with nothing to upload and the database's error; rows
// written for names before the failure stay written.
TEST_F(APMMeasurementSamplingTest, ADatabaseFailureEndsTheCallWithTheError) {
  // The cases fail, in turn, the first read, the read at write-back, and the write of "untouched"
  // through triggers that abort both its update and its insert.
  const struct {
    const char* label;
    std::vector<std::string> before;  // run before the call
    std::string during;               // run from the first roll
    std::int64_t code;
    bool earlierNameWritten;
  } cases[] = {
      {"the first read", {"DROP TABLE events"}, "", 23157, false},
      {"the read at write-back", {}, "DROP TABLE events", 23151, false},
      {"the write of a name the batch did not touch",
       {"CREATE TRIGGER refuse BEFORE UPDATE ON events WHEN NEW.name = 'untouched' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON events WHEN NEW.name = 'untouched' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END"},
       "",
       23152,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new file: the earlier case's dropped table or triggers go with the old one.
    onWorker([&] { ASSERT_TRUE(database_->reset(nullptr)); });
    configureRate10();
    storeRow("sampled", {});
    storeRow("untouched", {});
    for (const std::string& sql : c.before) execute(sql);
    const std::string during = c.during;
    // Replaces the source set in SetUp. The during SQL runs at the first roll, which comes after
    // the first read, so dropping the table there fails only the write-back read. Every roll is
    // lost.
    core_->setRandomSourceForTesting([this, during](std::uint32_t) {
      if (!during.empty()) {
        // The roll already runs on the worker queue inside sampleEvents, so the SQL runs here
        // directly.
        EXPECT_TRUE(store()->executeSQL(during, nullptr));
      }
      return 1u;
    });

    platform::ErrorPtr error;
    const auto output = sample({makeEvent("sampled", kDayStart + kHour)}, &error);
    EXPECT_FALSE(output);
    EXPECT_TRUE(error);
    ASSERT_TRUE(line(c.code));
    EXPECT_EQ(line(c.code)->level, 1);
    ASSERT_FALSE(line(c.code)->contexts.empty());
    EXPECT_FALSE(line(c.code)->contexts.back().isNull()) << "the error is a context";
    // The row for "sampled" was written before the write of "untouched" failed, so it keeps its
    // exempt state.
    if (c.earlierNameWritten) {
      EXPECT_EQ(storedRow("sampled"), (Row{kDayStart + kHour, kDay, 10, std::nullopt, true}));
    }
  }
}

}  // namespace
}  // namespace sampling_test
