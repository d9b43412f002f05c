// Audience evaluation over a real database: the bit words of one filter, events and user
// properties against stored filters, the results handed to a bundle, the session clear, and
// what each database failure leaves behind.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/temp_home.h"

namespace {

using namespace audience_test;
using platform::Data;
using platform::Dictionary;
using platform::Value;
namespace RD = APMPBResultDataFields;
using Words = std::vector<std::uint64_t>;

// Filter n's bit lives in word n / 64 at position n % 64, so callers pass only 0 to 63, the range
// over which a shift of a 64-bit value is defined. Filter 70, for example, is bit(6) of the second
// word.
constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

// The decoded form of one result message, so that tests can compare it with EXPECT_EQ. The maps
// are keyed by filter ID and sorted, so a comparison does not depend on the order in which the
// entries were written.
struct Decoded {
  Words status;
  Words results;
  std::map<std::int32_t, std::int64_t> dynamicTimes;
  std::map<std::int32_t, std::vector<std::int64_t>> sequenceTimes;
};

// Reads the repeated field at `index` as unsigned 64-bit words. An absent array and an empty one
// both give an empty vector.
Words wordsOf(const NANOMessageBase* message, std::int32_t index) {
  Words words;
  if (auto array = nano_get_array(message, index, nullptr))
    for (const auto& element : *array)
      words.push_back(std::get<Value>(element).unsignedLongLongValue());
  return words;
}

// Fills all four parts of Decoded. Fields missing from the message leave their part empty, not
// failed.
Decoded decode(const APMPBResultData* data) {
  Decoded decoded;
  decoded.status = wordsOf(data, RD::kStatus);
  decoded.results = wordsOf(data, RD::kResults);
  // The message class is passed so that each nested timestamp entry can be decoded. If two entries
  // share a filter ID, the later one overwrites the earlier in the map.
  if (auto entries = nano_get_array(data, RD::kDynamicFilterTimestamps,
                                    &APMPBDynamicFilterResultTimestamp::messageClass()))
    for (const auto& entry : *entries) {
      const auto* message = std::get<NanoMessagePtr>(entry).get();
      decoded.dynamicTimes[nano_get_int32(message, RD::kDynamicFilterID)] =
          nano_get_int64(message, RD::kDynamicTimestamp);
    }
  // operator[] creates the filter's entry before any times are read. A sequence entry with no
  // timestamp array therefore still shows up, as its ID with an empty list.
  if (auto entries = nano_get_array(data, RD::kSequenceFilterTimestamps,
                                    &APMPBSequenceFilterResultTimestamp::messageClass()))
    for (const auto& entry : *entries) {
      const auto* message = std::get<NanoMessagePtr>(entry).get();
      auto& times = decoded.sequenceTimes[nano_get_int32(message, RD::kSequenceFilterID)];
      if (const auto values = nano_get_array(message, RD::kSequenceEvalTimestamps, nullptr))
        for (const auto& time : *values) times.push_back(std::get<Value>(time).integerValue());
    }
  return decoded;
}

// When the bytes do not parse, this records a non-fatal failure and returns an empty Decoded. The
// test goes on, and the comparisons that follow fail as well.
Decoded decode(const Data& data) {
  auto message = APMPBResultData::initWithBuffer(&data);
  EXPECT_TRUE(message);
  return message ? decode(message.get()) : Decoded{};
}

// Builds a result row in memory only; nothing is stored. A previous of nullopt stands for an
// audience whose results were never handed to a bundle.
APMFilterResultPtr row(std::int32_t audienceID, Data current,
                       std::optional<Data> previous = std::nullopt) {
  auto result = std::make_shared<APMFilterResult>();
  result->audienceID = audienceID;
  result->currentResults = std::move(current);
  result->previousResults = std::move(previous);
  return result;
}

// Each test gets a fresh database under a temporary home and an APMAudience bound to that same
// database. monitor_ records every logged line, so tests can check levels and codes.
class APMAudienceEvaluationTest : public testing_support::TemporaryHomeTest {
 protected:
  // A failed ASSERT here ends the test before its body runs, so no test ever sees a null database_
  // or audience_.
  void SetUp() override {
    platform::ErrorPtr error;
    database_ = APMDatabase::initWithDatabaseName(
        "measurement.sql", APMPersistedConfig::initWithSuiteName("audience-evaluation"), &error);
    ASSERT_TRUE(database_) << (error ? error->description() : "");
    audience_ = APMAudience::initWithDatabase(database_);
    ASSERT_TRUE(audience_);
  }

  // Writes an event filter row the way the database layer stores one. The IDs and event name are
  // taken from the message, the data is its serialized bytes, and the flag columns are read back
  // out of those bytes so that they agree with the data.
  void storeEventFilter(std::int32_t audienceID, const std::shared_ptr<APMPBEventFilter>& message) {
    auto filter = std::make_shared<APMEventFilter>();
    filter->audienceID = audienceID;
    filter->filterID = nano_get_int32(message.get(), APMPBEventFilterFields::kFilterID);
    filter->eventName = *nano_get_string(message.get(), APMPBEventFilterFields::kEventName);
    filter->data = message->protoBuffer().value();
    const auto flags = APMEventFilterFlagsFromData(filter->data);
    filter->dynamic = flags.dynamic;
    filter->sequence = flags.sequence;
    filter->sessionScoped = flags.sessionScoped;
    ASSERT_TRUE(database_->updateEventFilters({filter}, nullptr));
  }

  // Does for property filters what storeEventFilter does for event filters: the name comes from
  // the message, and the flags come from its serialized bytes.
  void storePropertyFilter(std::int32_t audienceID,
                           const std::shared_ptr<APMPBPropertyFilter>& message) {
    auto filter = std::make_shared<APMPropertyFilter>();
    filter->audienceID = audienceID;
    filter->filterID = nano_get_int32(message.get(), APMPBPropertyFilterFields::kFilterID);
    filter->propertyName =
        *nano_get_string(message.get(), APMPBPropertyFilterFields::kPropertyName);
    filter->data = message->protoBuffer().value();
    const auto flags = APMPropertyFilterFlagsFromData(filter->data);
    filter->dynamic = flags.dynamic;
    filter->sequence = flags.sequence;
    filter->sessionScoped = flags.sessionScoped;
    ASSERT_TRUE(database_->updatePropertyFilters({filter}, nullptr));
  }

  // Inserts or replaces one audience's result row. A failed write stops the test.
  void storeResult(const APMFilterResultPtr& result) {
    ASSERT_TRUE(database_->updateFilterResults({result}, nullptr));
  }

  // Returns nullptr when the audience has no result row. Several tests rely on that to tell "never
  // set" apart from "false".
  APMFilterResultPtr stored(std::int32_t audienceID) {
    return database_->filterResultForAudienceID(audienceID, nullptr);
  }

  // The stored current results of the audience, empty (and a failure) when it has no row.
  Decoded storedWords(std::int32_t audienceID) {
    auto result = stored(audienceID);
    if (result == nullptr) {
      ADD_FAILURE() << "no row for audience " << audienceID;
      return {};
    }
    return decode(result->currentResults);
  }

  // Runs raw SQL on the very connection database_ uses. Savepoints, triggers and dropped tables
  // therefore affect the audience's own statements.
  void execute(const std::string& sql) {
    ASSERT_TRUE(analytics_test::executedSQL(database_->sqliteStore()->sqliteHandle(), sql));
  }

  // Searches the whole recording since the fixture began, not only the lines logged since the last
  // call.
  bool logged(std::int64_t level, std::int64_t code) {
    for (const auto& line : monitor_->lines())
      if (line.level == level && line.messageCode == code) return true;
    return false;
  }

  // Defaults to time 100 and no timestamps cache, so each call runs outside any cache that callers
  // share.
  bool evaluateEvent(const std::string& name, Dictionary parameters,
                     const APMEventAggregates* aggregates = nullptr, double time = 100) {
    return audience_->evaluateFiltersForEventName(name, parameters, aggregates, time, nullptr);
  }

  // The property's set time is the evaluation time, and its origin is "app".
  bool evaluateProperty(const std::string& name, Value value, double time = 100) {
    auto property = APMUserAttribute::initWithOrigin("app", name, value, time);
    EXPECT_TRUE(property);
    return audience_->evaluateFiltersForUserProperty(*property, nullptr, time);
  }

  // From now on (and after a reset, again), every statement the connection runs is counted.
  void traceStatements() {
    // With SQLITE_TRACE_STMT, the fourth callback argument is the statement's SQL text. The
    // context pointer is statements_, a fixture member, so it lives as long as the connection. The
    // callback's return value is ignored for this trace type.
    sqlite3_trace_v2(
        database_->sqliteStore()->sqliteHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) {
          static_cast<std::vector<std::string>*>(context)->emplace_back(
              static_cast<const char*>(text));
          return 0;
        },
        &statements_);
  }
  // Counts traced statements whose text contains `part`. A statement counts once even if `part`
  // appears in it twice, so the tests can match "INTO audience_filter_values" to count writes.
  std::size_t ran(const std::string& part) const {
    std::size_t count = 0;
    for (const auto& sql : statements_) count += sql.find(part) != std::string::npos ? 1 : 0;
    return count;
  }

  analytics_test::ScopedMonitor monitor_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMAudience> audience_;
  // Filled only after traceStatements() is called; it keeps growing across every statement the
  // connection runs from then on.
  std::vector<std::string> statements_;
};

// A parameter filter on "value" equal to 5.
std::shared_ptr<APMPBFilter> valueIsFive() {
  // The threshold is given as text, "5", and is parsed by the number filter itself when it is
  // evaluated.
  return parameterFilter("value", numberFilter(kEqual, "5"), nullptr);
}

// Starts from status and results words of bit3|bit4. A true result sets both bits, false sets only
// the status bit and clears the result, and nullopt clears the status bit while leaving the result
// bit as it was. The previous results always pass through unchanged.
TEST(APMAudienceBitWords, OneFilterUpdateSetsOnlyItsBitsAndKeepsPrevious) {
  // An empty timestamps cache, passed to each update.
  const APMAudienceTimestampsCache cache;
  const Data previous = resultData({bit(2)}, {0});
  const auto current = row(1, resultData({bit(3) | bit(4)}, {bit(3) | bit(4)}), previous);
  struct Case {
    const char* name;
    std::int32_t filterID;
    std::optional<bool> value;
    Words status;
    Words results;
  };
  const Case cases[] = {
      {"filter 70 true extends with a zero word",
       70,
       true,
       {bit(3) | bit(4), bit(6)},
       {bit(3) | bit(4), bit(6)}},
      {"false keeps the evaluated bit", 3, false, {bit(3) | bit(4)}, {bit(4)}},
      {"none clears the evaluated bit", 4, std::nullopt, {bit(3)}, {bit(3) | bit(4)}},
      {"bit 63 is the word's top",
       63,
       true,
       {bit(3) | bit(4) | bit(63)},
       {bit(3) | bit(4) | bit(63)}},
  };
  // Every case starts from the same current row, and the expectations assume its original words.
  // This shows that updatedFilterResult does not change the row it is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = APMAudience::updatedFilterResult(c.filterID, 1, current.get(), c.value, cache);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->audienceID, 1);
    EXPECT_EQ(updated->previousResults, previous);
    const auto words = decode(updated->currentResults);
    EXPECT_EQ(words.status, c.status);
    EXPECT_EQ(words.results, c.results);
  }

  // With no row the words start empty: only filter 70 means two words, the first zero.
  auto fresh = APMAudience::updatedFilterResult(70, 2, nullptr, true, cache);
  EXPECT_EQ(decode(fresh->currentResults).status, (Words{0, bit(6)}));
  EXPECT_FALSE(fresh->previousResults);
}

// IDs below zero, and 100 or more, leave the words exactly as they were and read as false, while
// 63 and 70 are accepted elsewhere. INT32_MAX / 64 is about 2^25 words.
TEST(APMAudienceBitWords, FilterIDsNoConfigurationAllowsDoNotGrowTheWords) {
  // A damaged row may carry any int32; bit words up to word 2^25 would take 256 MB.
  const APMAudienceTimestampsCache cache;
  const auto current = row(1, resultData({bit(1)}, {bit(1)}));
  for (const std::int32_t filterID : {-1, -64, 100, 6400, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(filterID);
    auto updated = APMAudience::updatedFilterResult(filterID, 1, current.get(), true, cache);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->currentResults, current->currentResults);
    EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(current.get(), filterID));
  }
}

// A filter is true only when both its status bit and its result bit are set. A word that either
// array lacks reads as false without a log line. A missing results array, or bytes that do not
// decode, read as false and log 6023.
TEST_F(APMAudienceEvaluationTest, IsFilterResultTrueReadsBothWords) {
  struct Case {
    const char* name;
    APMFilterResultPtr result;
    std::int32_t filterID;
    bool expected;
    bool logs6023;
  };
  const Case cases[] = {
      {"no row", nullptr, 1, false, false},
      {"empty data", row(1, Data()), 1, false, false},
      {"evaluated true", row(1, resultData({0, bit(6)}, {0, bit(6)})), 70, true, false},
      {"evaluated false", row(1, resultData({0, bit(6)}, {0, 0})), 70, false, false},
      {"true but not evaluated", row(1, resultData({0, 0}, {0, bit(6)})), 70, false, false},
      {"word beyond the arrays", row(1, resultData({bit(6)}, {bit(6)})), 70, false, false},
      {"results shorter than status", row(1, resultData({0, bit(6)}, {bit(0)})), 70, false, false},
      {"no results array", row(1, resultData({bit(1)}, {})), 1, false, true},
      {"bytes that do not decode", row(1, Data::fromString("\xff\xff\xff")), 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = monitor_->lines().size();
    EXPECT_EQ(APMAudience::isFilterResultTrueForFilterID(c.result.get(), c.filterID), c.expected);
    const auto lines = monitor_->lines();
    // Only the last line is checked, and only when the call added a line, so a 6023 left over from
    // an earlier case does not count.
    const bool logs = lines.size() > before && lines.back().messageCode == 6023;
    EXPECT_EQ(logs, c.logs6023);
  }
}

// Audience 2's filter ID, 5000, lies outside the accepted range. Evaluating it writes no row at
// all, while filter 70 of audience 1 produces the two-word layout.
TEST_F(APMAudienceEvaluationTest, EvaluatingOnlyFilter70CreatesTwoWordsTheFirstZero) {
  storeEventFilter(1, eventFilter(70, "level_up"));
  // A damaged row's filter ID beyond any configuration is skipped, not turned into words.
  storeEventFilter(2, eventFilter(5000, "level_up"));
  ASSERT_TRUE(evaluateEvent("level_up", {}));
  EXPECT_FALSE(stored(2));
  auto result = stored(1);
  ASSERT_TRUE(result);
  const auto words = decode(result->currentResults);
  EXPECT_EQ(words.status, (Words{0, bit(6)}));
  EXPECT_EQ(words.results, (Words{0, bit(6)}));
}

// Filter 1 is plain, meaning neither dynamic nor sequence, and it is already true, so it is
// skipped. The row is not rewritten, which keeps the time stored for filter 7 byte for byte.
TEST_F(APMAudienceEvaluationTest, AnAlreadyTruePlainFilterIsNotEvaluatedAgain) {
  // The stored row carries a time the evaluation would rebuild; its bytes must survive.
  storeEventFilter(1, eventFilter(1, "level_up"));
  // The third argument of resultData maps filter IDs to dynamic timestamps.
  storeResult(row(1, resultData({bit(1)}, {bit(1)}, {{7, 55}})));
  const auto before = stored(1)->currentResults;
  ASSERT_TRUE(evaluateEvent("level_up", {}));
  EXPECT_EQ(stored(1)->currentResults, before);
}

// A value of 3 matches neither filter. The dynamic filter 1 keeps its true bit and its time of 100
// instead of taking 250. The plain filter 2 gets its status bit with a false result.
TEST_F(APMAudienceEvaluationTest, EventFiltersNeverTurnFalseThroughEvaluation) {
  // Filter 1 is dynamic and true since 100 s; filter 2 has never matched.
  storeEventFilter(1, eventFilter(1, "level_up", {valueIsFive()}, nullptr, {.dynamic = true}));
  storeEventFilter(1, eventFilter(2, "level_up", {valueIsFive()}));
  storeResult(row(1, resultData({bit(1)}, {bit(1)}, {{1, 100}})));
  ASSERT_TRUE(
      evaluateEvent("level_up", {{"value", Value(APMValue::initWithInt64(3))}}, nullptr, 250));
  auto words = storedWords(1);
  EXPECT_EQ(words.status, (Words{bit(1) | bit(2)}));
  EXPECT_EQ(words.results, (Words{bit(1)}));
  EXPECT_EQ(words.dynamicTimes, (std::map<std::int32_t, std::int64_t>{{1, 100}}));

  // A matching event makes the second true too; plain values are accepted beside APMValues.
  ASSERT_TRUE(evaluateEvent("level_up", {{"value", Value(5)}}, nullptr, 300));
  words = storedWords(1);
  EXPECT_EQ(words.results, (Words{bit(1) | bit(2)}));
}

// A filter whose evaluation gives nullopt sets no bit. The audience gets no row, and a line with
// the case's level and code is logged.
TEST_F(APMAudienceEvaluationTest, AFilterThatCannotBeEvaluatedIsLeftUntouched) {
  struct Case {
    const char* name;
    Dictionary parameters;
    std::int64_t level;
    std::int64_t code;
  };
  const Case cases[] = {
      {"missing parameter", {{"other", Value(5)}}, 3, 7009},
      {"string parameter against a number filter", {{"value", Value("5")}}, 3, 7010},
  };
  storeEventFilter(1, eventFilter(1, "level_up", {valueIsFive()}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(evaluateEvent("level_up", c.parameters));
    EXPECT_FALSE(stored(1)) << "nil, not false: no bit was set";
    EXPECT_TRUE(logged(c.level, c.code));
  }
}

// Each malformed input makes APMEvaluateEventFilter return nullopt and log its own code as the
// last line. A count filter needs aggregates for the same event name. The final call shows that a
// filter with only a matching name is true.
TEST_F(APMAudienceEvaluationTest, EventFilterMessageChecksGiveNil) {
  auto aggregates = APMEventAggregates::initWithName("level_up", 7, 1, 2, 90);
  auto other = APMEventAggregates::initWithName("other", 7, 1, 2, 90);
  ASSERT_TRUE(aggregates && other);
  struct Case {
    const char* name;
    std::shared_ptr<APMPBEventFilter> filter;
    std::string eventName;
    const APMEventAggregates* aggregates;
    std::int64_t code;
  };
  const Case cases[] = {
      {"no message", nullptr, "level_up", nullptr, 7004},
      {"empty event name", eventFilter(1, "level_up"), "", nullptr, 7005},
      {"other event name", eventFilter(1, "other"), "level_up", nullptr, 7006},
      {"no event name in the filter", eventFilter(1, std::nullopt), "level_up", nullptr, 7006},
      {"aggregates of another event", eventFilter(1, "level_up", {}, numberFilter(kGreater, "1")),
       "level_up", other.get(), 7007},
      {"count filter without aggregates",
       eventFilter(1, "level_up", {}, numberFilter(kGreater, "1")), "level_up", nullptr, 7007},
      {"parameter filter without name",
       eventFilter(1, "level_up", {filter(numberFilter(kEqual, "5"))}), "level_up", nullptr, 7008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(APMEvaluateEventFilter(c.filter.get(), c.eventName, {}, c.aggregates), std::nullopt);
    ASSERT_FALSE(monitor_->lines().empty());
    EXPECT_EQ(monitor_->lines().back().messageCode, c.code);
  }
  EXPECT_EQ(APMEvaluateEventFilter(eventFilter(1, "level_up").get(), "level_up", {}, nullptr),
            true);
}

// Only the sessionScoped flag changes which count the filter reads. With a lifetime count of 7 and
// a session count of 2, the test is 7 > 5, which is true, against 2 > 5, which is false.
TEST_F(APMAudienceEvaluationTest, TheCountFilterReadsSessionOrLifetimeCount) {
  // Lifetime 7, this session 2: "greater than 5" holds for the lifetime count only.
  auto aggregates = APMEventAggregates::initWithName("level_up", 7, 1, 2, 90);
  const auto lifetime = eventFilter(1, "level_up", {}, numberFilter(kGreater, "5"));
  const auto session =
      eventFilter(1, "level_up", {}, numberFilter(kGreater, "5"), {.sessionScoped = true});
  EXPECT_EQ(APMEvaluateEventFilter(lifetime.get(), "level_up", {}, aggregates.get()), true);
  EXPECT_EQ(APMEvaluateEventFilter(session.get(), "level_up", {}, aggregates.get()), false);
}

// At 5 all three filters become true. At 3 (time 200), the dynamic filter 1 turns false. The plain
// filter 2 is not evaluated again, and the dynamic, session-scoped filter 3 also keeps its true
// result.
TEST_F(APMAudienceEvaluationTest, PropertyFiltersFollowThePropertyOnlyWhenDynamic) {
  const auto isFive = filter(numberFilter(kEqual, "5"));
  storePropertyFilter(1, propertyFilter(1, "level", isFive, {.dynamic = true}));
  storePropertyFilter(1, propertyFilter(2, "level", isFive));
  storePropertyFilter(1,
                      propertyFilter(3, "level", isFive, {.dynamic = true, .sessionScoped = true}));
  ASSERT_TRUE(evaluateProperty("level", Value(APMValue::initWithInt64(5))));
  EXPECT_EQ(storedWords(1).results, (Words{bit(1) | bit(2) | bit(3)}));

  ASSERT_TRUE(evaluateProperty("level", Value(APMValue::initWithInt64(3)), 200));
  const auto words = storedWords(1);
  EXPECT_EQ(words.status, (Words{bit(1) | bit(2) | bit(3)}));
  EXPECT_EQ(words.results, (Words{bit(2) | bit(3)}));
}

// Each case logs its code as the last line and gives nullopt rather than false, so that no bit is
// set for it.
TEST_F(APMAudienceEvaluationTest, PropertyFilterMessageChecksGiveNil) {
  auto level =
      APMUserAttribute::initWithOrigin("app", "level", Value(APMValue::initWithInt64(5)), 1);
  ASSERT_TRUE(level);
  const auto isFive = filter(numberFilter(kEqual, "5"));
  struct Case {
    const char* name;
    std::shared_ptr<APMPBPropertyFilter> filter;
    const APMUserAttribute* property;
    std::int64_t code;
  };
  const Case cases[] = {
      {"no message", nullptr, level.get(), 7011},
      {"no property", propertyFilter(1, "level", isFive), nullptr, 7012},
      {"other name", propertyFilter(1, "score", isFive), level.get(), 7013},
      {"no filter", propertyFilter(1, "level", nullptr), level.get(), 7014},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(APMEvaluatePropertyFilter(c.filter.get(), c.property), std::nullopt);
    ASSERT_FALSE(monitor_->lines().empty());
    EXPECT_EQ(monitor_->lines().back().messageCode, c.code);
  }
}

// A wire property without a value is refused: the conversion gives null, and the evaluation
// returns false and logs 6039 at level 2. Once a value is set, the set time in milliseconds
// becomes seconds (12500 gives 12.5), and the origin is empty.
TEST_F(APMAudienceEvaluationTest, WireUserPropertiesConvertOrAreRefused) {
  auto wire = APMPBUserAttribute::initWithMessageInfo(nullptr);
  nano_set_string_field(wire.get(), APMPBUserAttributeFields::kName, "level");
  nano_set_int64(wire.get(), APMPBUserAttributeFields::kSetTimestampMillis, 12500);
  EXPECT_FALSE(APMUserAttributeFromNano(*wire)) << "no value";
  EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(*wire, nullptr, std::nullopt));
  EXPECT_TRUE(logged(2, 6039));

  nano_set_double_field(wire.get(), APMPBUserAttributeFields::kDoubleValue, 2.5);
  auto property = APMUserAttributeFromNano(*wire);
  ASSERT_TRUE(property);
  EXPECT_EQ(property->name(), "level");
  EXPECT_TRUE(property->value()->isDouble());
  EXPECT_EQ(property->value()->doubleValue(), 2.5);
  EXPECT_EQ(property->lastSetTimestamp(), 12.5);
  EXPECT_EQ(property->origin(), "");
  // With an integer value also set, the converted value reads as 4. With a string value also set
  // after that, it reads as "gold".
  nano_set_int64(wire.get(), APMPBUserAttributeFields::kIntValue, 4);
  EXPECT_EQ(APMUserAttributeFromNano(*wire)->value()->int64Value(), 4);
  nano_set_string_field(wire.get(), APMPBUserAttributeFields::kStringValue, "gold");
  EXPECT_EQ(APMUserAttributeFromNano(*wire)->value()->stringValue(), "gold");
}

// Five stored rows. Only the three with evaluated bits are reported. The all-zero row and the row
// that does not decode are left out, with 6021 and 6020 logged.
TEST_F(APMAudienceEvaluationTest, ResultsForBundlingCarryFieldsOneToFour) {
  const Data changedPrevious = resultData({bit(1)}, {0});
  const Data unchanged = resultData({bit(1)}, {bit(1)}, {}, {{1, {90, 95, 99}}, {2, {80, 81}}});
  storeResult(row(1, resultData({bit(1)}, {bit(1)})));                   // never reported
  storeResult(row(2, resultData({bit(1)}, {bit(1)}), changedPrevious));  // changed
  storeResult(row(3, unchanged, unchanged));                             // unchanged
  storeResult(row(4, resultData({0}, {0})));                             // nothing evaluated
  storeResult(row(5, Data::fromString("\xff\xff")));                     // damaged

  std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> results;
  ASSERT_TRUE(audience_->resultsForBundling(&results));
  ASSERT_TRUE(results);
  std::map<std::int32_t, std::shared_ptr<APMPBAudienceLeafFilterResult>> byAudience;
  for (const auto& result : *results)
    byAudience[nano_get_int32(result.get(), RD::kLeafAudienceID)] = result;
  ASSERT_EQ(byAudience.size(), 3u);
  EXPECT_TRUE(logged(2, 6021));
  EXPECT_TRUE(logged(2, 6020));

  // Decodes one reported audience's nested current results. byAudience[] inserts an empty entry
  // for an ID that was not reported.
  const auto current = [&](std::int32_t audienceID) {
    auto data = nano_get_message(byAudience[audienceID].get(), RD::kLeafCurrentResults,
                                 APMPBResultData::messageClass());
    return decode(static_cast<const APMPBResultData*>(data.get()));
  };
  // Audience 1 had no previous results: it is marked as having none and carries no previous
  // message.
  const auto* first = byAudience[1].get();
  EXPECT_TRUE(nano_get_bool(first, RD::kLeafNoPreviousResults));
  EXPECT_FALSE(nano_has_field(first, RD::kLeafPreviousResults));
  EXPECT_EQ(current(1).results, Words{bit(1)});

  // Audience 2 changed: the flag is present but false, and the old previous bytes are sent
  // unchanged.
  const auto* second = byAudience[2].get();
  EXPECT_TRUE(nano_has_field(second, RD::kLeafNoPreviousResults));
  EXPECT_FALSE(nano_get_bool(second, RD::kLeafNoPreviousResults));
  auto previous =
      nano_get_message(second, RD::kLeafPreviousResults, APMPBResultData::messageClass());
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->protoBuffer(), changedPrevious);

  // Audience 3 is unchanged, so no previous is sent. Its sequence times are cut: filter 1's {90,
  // 95, 99} becomes {99}, while filter 2's {80, 81} stays as it is.
  const auto* third = byAudience[3].get();
  EXPECT_TRUE(nano_has_field(third, RD::kLeafNoPreviousResults));
  EXPECT_FALSE(nano_get_bool(third, RD::kLeafNoPreviousResults));
  EXPECT_FALSE(nano_has_field(third, RD::kLeafPreviousResults));
  const auto cut = std::map<std::int32_t, std::vector<std::int64_t>>{{1, {99}}, {2, {80, 81}}};
  EXPECT_EQ(current(3).sequenceTimes, cut);

  // What was reported became the previous results; the cut data is what is stored.
  EXPECT_EQ(stored(2)->previousResults, resultData({bit(1)}, {bit(1)}));
  EXPECT_EQ(stored(3)->previousResults, unchanged);
  EXPECT_EQ(storedWords(3).sequenceTimes, cut);
  EXPECT_FALSE(stored(4)->previousResults);

  // The next bundle sees audiences 1 and 2 unchanged. Audience 3 keeps its uncut data as
  // previous, so it is reported once more with it.
  ASSERT_TRUE(audience_->resultsForBundling(&results));
  // On the second bundle, audience 3's current (cut) and previous (uncut) differ, so it alone
  // carries a previous message.
  ASSERT_EQ(results->size(), 3u);
  for (const auto& result : *results) {
    const auto audienceID = nano_get_int32(result.get(), RD::kLeafAudienceID);
    SCOPED_TRACE(audienceID);
    EXPECT_FALSE(nano_get_bool(result.get(), RD::kLeafNoPreviousResults));
    EXPECT_EQ(nano_has_field(result.get(), RD::kLeafPreviousResults), audienceID == 3);
  }
}

// Audience 1 had only a session-scoped filter, so its row goes. Audience 2 loses filter 1's bit
// and filter 70's bit (word 1, bit 6). The now-zero second word stays, the times of both filters
// go, and the old current results become previous. Audience 3 has no session-scoped filter and is
// left as it was.
TEST_F(APMAudienceEvaluationTest, TheSessionClearForgetsSessionScopedFiltersOnly) {
  storeEventFilter(1, eventFilter(1, "level_up", {}, nullptr, {.sessionScoped = true}));
  storeEventFilter(2, eventFilter(1, "level_up", {}, nullptr, {.sessionScoped = true}));
  storeEventFilter(2, eventFilter(2, "level_up"));
  storePropertyFilter(2, propertyFilter(70, "level", filter(numberFilter(kEqual, "5")),
                                        {.dynamic = true, .sessionScoped = true}));
  storeEventFilter(3, eventFilter(1, "level_up"));
  const Data second = resultData({bit(1) | bit(2), bit(6)}, {bit(1) | bit(2), bit(6)},
                                 {{1, 100}, {2, 110}, {70, 120}}, {{1, {100, 101}}});
  const Data third = resultData({bit(1)}, {bit(1)});
  storeResult(row(1, resultData({bit(1)}, {bit(1)})));
  storeResult(row(2, second, resultData({bit(2)}, {0})));
  storeResult(row(3, third));

  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_FALSE(stored(1)) << "emptied audience's row is deleted";
  auto cleared = stored(2);
  ASSERT_TRUE(cleared);
  const auto words = decode(cleared->currentResults);
  EXPECT_EQ(words.status, (Words{bit(2), 0}));
  EXPECT_EQ(words.results, (Words{bit(2), 0}));
  EXPECT_EQ(words.dynamicTimes, (std::map<std::int32_t, std::int64_t>{{2, 110}}));
  EXPECT_TRUE(words.sequenceTimes.empty());
  EXPECT_EQ(cleared->previousResults, second);
  EXPECT_EQ(stored(3)->currentResults, third);
  EXPECT_FALSE(stored(3)->previousResults);
}

// Each case damages the database inside a savepoint and checks that the call returns false and
// logs its level-1 code. The rollback restores the tables and the stored row for the next case.
TEST_F(APMAudienceEvaluationTest, DatabaseFailuresEndWithNoAndTheirLine) {
  storeEventFilter(1, eventFilter(1, "level_up", {}, nullptr, {.sessionScoped = true}));
  storePropertyFilter(1, propertyFilter(2, "level", filter(numberFilter(kEqual, "5"))));
  storeResult(row(1, resultData({bit(1)}, {bit(1)})));
  const auto event = [&] { return evaluateEvent("level_up", {}); };
  const auto property = [&] {
    return evaluateProperty("level", Value(APMValue::initWithInt64(5)));
  };
  // A failed bundle must also leave its out-parameter empty, not partly filled.
  const auto bundle = [&] {
    std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> results;
    const bool ok = audience_->resultsForBundling(&results);
    EXPECT_FALSE(results) << "no results on failure";
    return ok;
  };
  const auto clear = [&] { return audience_->clearEvaluationResultsForSessionScopedFilters(); };
  // Three triggers make every update, insert and delete on the results table fail, while reads
  // still work. This lets a case fail exactly at the save step.
  const auto refuseWrites =
      "CREATE TRIGGER refuse BEFORE UPDATE ON audience_filter_values BEGIN "
      "SELECT RAISE(FAIL, 'refused'); END; CREATE TRIGGER refuse_insert BEFORE INSERT ON "
      "audience_filter_values BEGIN SELECT RAISE(FAIL, 'refused'); END; CREATE TRIGGER "
      "refuse_delete BEFORE DELETE ON audience_filter_values BEGIN SELECT RAISE(FAIL, "
      "'refused'); END";
  struct Case {
    const char* name;
    std::string damage;
    std::function<bool()> call;
    std::int64_t level;
    std::int64_t code;
  };
  const Case cases[] = {
      {"event filters", "DROP TABLE event_filters", event, 1, 6000},
      {"event's audience result", "DROP TABLE audience_filter_values", event, 1, 6001},
      {"event's save", refuseWrites, event, 1, 6003},
      {"property filters", "DROP TABLE property_filters", property, 1, 6004},
      {"property's audience result", "DROP TABLE audience_filter_values", property, 1, 6005},
      {"property's save", refuseWrites, property, 1, 6007},
      {"bundle's read", "DROP TABLE audience_filter_values", bundle, 1, 6019},
      {"bundle's save", refuseWrites, bundle, 1, 6022},
      {"clear's filters", "DROP TABLE event_filters", clear, 1, 6040},
      {"clear's results", "DROP TABLE audience_filter_values", clear, 1, 6041},
      {"clear's delete", refuseWrites, clear, 1, 6042},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside a transaction, SAVEPOINT opens one. ROLLBACK TO undoes the damage, including a DROP
    // TABLE, and RELEASE ends it, so every case starts from the intact schema.
    execute("SAVEPOINT damage");
    execute(c.damage);
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(logged(c.level, c.code));
    execute("ROLLBACK TO damage; RELEASE damage");
  }
}

// The event filter of audience 1, filter 1: dynamic, so that every event evaluates it and a
// true result moves its time; true when "value" equals `value`.
std::shared_ptr<APMPBEventFilter> dynamicValueFilter(int value) {
  // Audience 1, filter 1. Its threshold is the decimal text of `value`.
  return eventFilter(1, "level_up",
                     {parameterFilter("value", numberFilter(kEqual, std::to_string(value)), {})},
                     nullptr, {.dynamic = true});
}

// A parameter dictionary holding one APMValue integer under "value".
Dictionary valueIs(int value) { return {{"value", Value(APMValue::initWithInt64(value))}}; }

// The decoded definitions are kept between events, and every way the stored ones can change
// makes the next event read them again: else it would compare against the old threshold.
TEST_F(APMAudienceEvaluationTest, KeptDefinitionsFollowEveryChangeOfTheStoredFilters) {
  // The exact text the filter read runs, counted through the trace to tell a fresh read from kept
  // definitions.
  const char* const kFilterRead = "SELECT rowid, * FROM event_filters";
  // Builds the stored row directly, with the dynamic column set by hand to match the flag in the
  // message.
  const auto rowOf = [](int value) {
    auto filter = std::make_shared<APMEventFilter>();
    filter->audienceID = 1;
    filter->filterID = 1;
    filter->eventName = "level_up";
    filter->data = dynamicValueFilter(value)->protoBuffer().value();
    filter->dynamic = true;
    return filter;
  };
  const auto writeSix = [&] { ASSERT_TRUE(database_->updateEventFilters({rowOf(6)}, nullptr)); };
  struct Case {
    const char* name;
    std::function<void()> change;
    // The value the stored filter asks for once the change is done.
    int value;
  };
  const Case cases[] = {
      {"an update of the definitions",
       [&] { ASSERT_TRUE(audience_->updateAudiences({audience(1, {dynamicValueFilter(6)})})); }, 6},
      {"a write through the database", writeSix, 6},
      {"a commit of another connection",
       [&] {
         // A separate handle on the same file commits without going through database_, so the
         // audience must notice a change it did not make.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(database_->sqliteStore()->databasePath().c_str(), &other),
                   SQLITE_OK);
         EXPECT_TRUE(analytics_test::executedSQL(other, "UPDATE event_filters SET data = X'" +
                                                            rowOf(6)->data.hexString() + "'"));
         sqlite3_close(other);
       },
       6},
      {"a reset of the database",
       [&] {
         // After the reset, tracing is registered again and the filter is written again, so that
         // reads go on being counted and there is a filter to read.
         platform::ErrorPtr error;
         ASSERT_TRUE(database_->reset(&error));
         traceStatements();
         writeSix();
       },
       6},
      {"a write that rolled back, read before it did",
       [&] {
         // The evaluation inside the savepoint reads the threshold of 6. The rollback then
         // restores 5 without any new write, so the next event must read again and see 5.
         execute("SAVEPOINT change");
         writeSix();
         ASSERT_TRUE(evaluateEvent("level_up", valueIs(6), nullptr, 10));
         execute("ROLLBACK TO change; RELEASE change");
       },
       5},
  };
  // time grows by one at each evaluation, so the stored dynamic time shows which event matched
  // last.
  traceStatements();
  double time = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting and rewriting the filters is itself a change, so the first evaluation reads them,
    // and `reads` is taken only after it.
    ASSERT_TRUE(database_->deleteAllEventFilters(nullptr));
    ASSERT_TRUE(database_->updateEventFilters({rowOf(5)}, nullptr));
    ASSERT_TRUE(evaluateEvent("level_up", valueIs(5), nullptr, ++time));
    const std::size_t reads = ran(kFilterRead);
    ASSERT_TRUE(evaluateEvent("level_up", valueIs(5), nullptr, ++time));
    EXPECT_EQ(ran(kFilterRead), reads) << "kept while nothing changed";
    EXPECT_EQ(storedWords(1).dynamicTimes[1], time);

    c.change();
    const std::size_t readsBefore = ran(kFilterRead);
    // Only the value the stored filter asks for now moves its time.
    ASSERT_TRUE(evaluateEvent("level_up", valueIs(c.value == 5 ? 6 : 5), nullptr, ++time));
    EXPECT_NE(storedWords(1).dynamicTimes[1], time);
    ASSERT_TRUE(evaluateEvent("level_up", valueIs(c.value), nullptr, ++time));
    EXPECT_EQ(storedWords(1).dynamicTimes[1], time);
    EXPECT_EQ(ran(kFilterRead), readsBefore + 1) << "read again once";
  }

  // User-property filters are kept the same way.
  storePropertyFilter(
      1, propertyFilter(2, "level", filter(numberFilter(kEqual, "5")), {.dynamic = true}));
  // Two evaluations with one property filter read run in total, so the second used the kept
  // definitions.
  ASSERT_TRUE(evaluateProperty("level", Value(APMValue::initWithInt64(5)), ++time));
  ASSERT_TRUE(evaluateProperty("level", Value(APMValue::initWithInt64(5)), ++time));
  EXPECT_EQ(ran("SELECT rowid, * FROM property_filters"), 1u);
  EXPECT_EQ(storedWords(1).dynamicTimes[2], time);
}

// Kept definitions log what reading them for every event logged: a threshold that does not
// parse, a filter that is not valid and a row that does not decode say so at every event.
TEST_F(APMAudienceEvaluationTest, KeptDefinitionsThatCannotBeEvaluatedSaySoAtEveryEvent) {
  // A threshold with far more digits than can be stored. Filter 2 uses an unknown comparison, and
  // audience 2's row holds bytes that do not decode.
  const std::string tooPrecise = "1234567890123456789012345678901234567890.1";
  storeEventFilter(1, eventFilter(1, "level_up",
                                  {parameterFilter("value", numberFilter(kEqual, tooPrecise), {})},
                                  nullptr, {.dynamic = true}));
  storeEventFilter(1, eventFilter(2, "level_up",
                                  {parameterFilter("value", numberFilter(kUnknown, "1"), {})},
                                  nullptr, {.dynamic = true}));
  auto corrupt = std::make_shared<APMEventFilter>();
  corrupt->audienceID = 2;
  corrupt->filterID = 1;
  corrupt->eventName = "level_up";
  corrupt->data = Data::fromString("\xff\xff");
  ASSERT_TRUE(database_->updateEventFilters({corrupt}, nullptr));
  traceStatements();
  // For each event, collects only the codes that event added.
  std::vector<std::vector<std::int64_t>> codes;
  for (double time : {100.0, 101.0, 102.0}) {
    const std::size_t before = monitor_->lines().size();
    ASSERT_TRUE(evaluateEvent("level_up", valueIs(5), nullptr, time));
    codes.emplace_back();
    for (std::size_t i = before; i < monitor_->lines().size(); ++i)
      codes.back().push_back(monitor_->lines()[i].messageCode);
  }
  // All three events log the same sequence in the same order, while the filters were read only
  // once.
  EXPECT_EQ(codes[0], (std::vector<std::int64_t>{26003, 8002, 8015, 8007, 6035}));
  EXPECT_EQ(codes[1], codes[0]);
  EXPECT_EQ(codes[2], codes[0]);
  EXPECT_EQ(ran("SELECT rowid, * FROM event_filters"), 1u);
}

// Within a bundle's pass each result row is read once, and only rows that changed are stored
// again; the rows stored are the bytes the message runtime writes for them.
TEST_F(APMAudienceEvaluationTest, APassReadsEachResultRowOnceAndStoresOnlyWhatChanged) {
  // Audience 1: dynamic and true at every event, with a stored time of a filter no
  // configuration has (its id negative). Audience 2: never true. Audience 3: a sequence
  // filter, true at every event.
  storeEventFilter(1, dynamicValueFilter(5));
  // Filter -3 is outside any configuration. Its stored time must survive each rewrite of the row.
  storeResult(row(1, resultData({bit(1)}, {bit(1)}, {{-3, 50}})));
  // Filter 1 is true at the first event and then, being plain, is not evaluated again. Filter 2
  // (greater than 9) is false each time, so after the first event audience 2's row never changes.
  storeEventFilter(2, eventFilter(1, "level_up", {valueIsFive()}, nullptr, {}));
  storeEventFilter(
      2, eventFilter(2, "level_up", {parameterFilter("value", numberFilter(kGreater, "9"), {})}));
  storeEventFilter(3, eventFilter(1, "level_up", {}, nullptr, {.sequence = true}));
  traceStatements();
  {
    // Everything in this block runs inside one pass. Reads and writes are counted after the pass
    // ends.
    const APMAudience::EvaluationPass pass(audience_);
    APMAudienceTimestampsCache cache;
    for (double time : {100.0, 101.0, 102.5}) {
      ASSERT_TRUE(
          audience_->evaluateFiltersForEventName("level_up", valueIs(5), nullptr, time, &cache));
    }
  }
  EXPECT_EQ(ran("SELECT rowid, * FROM audience_filter_values"), 3u) << "one read per audience";
  // The first event stores all three rows; then audience 2's does not change.
  EXPECT_EQ(ran("INTO audience_filter_values"), 7u);
  // The time 102.5 is stored as 102, next to the kept time of filter -3.
  EXPECT_EQ(stored(1)->currentResults, resultData({bit(1)}, {bit(1)}, {{-3, 50}, {1, 102}}));
  EXPECT_EQ(stored(2)->currentResults, resultData({bit(1) | bit(2)}, {bit(1)}));
  EXPECT_EQ(stored(3)->currentResults, resultData({bit(1)}, {bit(1)}, {}, {{1, {100, 101, 102}}}));
}

// What a pass keeps goes whenever the rows change otherwise: the results handed to the bundle
// move the current results to the previous ones, and another connection may write too.
TEST_F(APMAudienceEvaluationTest, APassLetsItsRowsGoWhenTheyChangeOtherwise) {
  storeEventFilter(1, dynamicValueFilter(5));
  traceStatements();
  // The pass is not scoped to a block, so every evaluation and the bundle below run inside it.
  const APMAudience::EvaluationPass pass(audience_);
  APMAudienceTimestampsCache cache;
  const auto evaluate = [&](double time) {
    return audience_->evaluateFiltersForEventName("level_up", valueIs(5), nullptr, time, &cache);
  };
  ASSERT_TRUE(evaluate(100));
  std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> results;
  ASSERT_TRUE(audience_->resultsForBundling(&results));
  // The bytes just reported, which the next evaluation must find as previous instead of
  // overwriting them.
  const Data reported = stored(1)->currentResults;
  ASSERT_TRUE(evaluate(101));
  EXPECT_EQ(stored(1)->previousResults, reported);
  EXPECT_EQ(storedWords(1).dynamicTimes[1], 101);

  // Another connection clears the filter's bit and time: the next event starts from its row.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database_->sqliteStore()->databasePath().c_str(), &other), SQLITE_OK);
  EXPECT_TRUE(
      analytics_test::executedSQL(other, "UPDATE audience_filter_values SET current_results = X'" +
                                             resultData({bit(2)}, {0}).hexString() + "'"));
  sqlite3_close(other);
  const char* const kRowRead = "SELECT rowid, * FROM audience_filter_values";
  std::size_t reads = ran(kRowRead);
  // The other connection's row is read again. Its status bit 2 survives, and filter 1 matches
  // again and sets bit 1.
  ASSERT_TRUE(evaluate(102));
  EXPECT_EQ(ran(kRowRead), reads + 1) << "read again";
  EXPECT_EQ(storedWords(1).status, (Words{bit(1) | bit(2)}));
  reads = ran(kRowRead);
  // With nothing changed since the re-read, the row is kept and not read again.
  ASSERT_TRUE(evaluate(103));
  EXPECT_EQ(ran(kRowRead), reads) << "kept again";
}

}  // namespace
