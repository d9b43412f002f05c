// Raw events and their metadata in the analytics database: round trips, the bounded reads,
// trimming and stale deletion, and rows of a damaged or older file read back.

#include "analytics/data/database/APMDatabaseRawEvents.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"
#include "analytics/data/tests/typed_values.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;
using analytics_test::typed;

using namespace APMPBEventFields;

// The fixture holds this empty final subclass by value as the store under test.
class RawEventsDatabase final : public APMDatabaseRawEvents {};

// Gives 0 when there is no error, so expected codes compare without null checks.
std::int64_t codeOf(const ErrorPtr& error) { return error ? error->code() : 0; }
// Gives an empty string when there is no error, for comparing messages and for assertion output.
std::string messageOf(const ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string();
}

// A wire parameter: named (or not), with one value or nested parameters.
std::shared_ptr<APMPBEventParam> param(std::optional<std::string> name,
                                       std::optional<Value> value = std::nullopt,
                                       std::vector<std::shared_ptr<APMPBEventParam>> nested = {}) {
  // The name field is set only when given, so tests can build unnamed parameters that the reader
  // must reject or skip.
  auto p = APMPBEventParam::initWithMessageInfo(nullptr);
  if (name) nano_set_string_field(p.get(), kParamName, *name);
  if (value) {
    // The value goes to exactly one field, chosen by type: strings first, then doubles, and
    // anything else as a 64-bit integer.
    if (const std::string* text = value->asString())
      nano_set_string_field(p.get(), kParamStringValue, *text);
    else if (value->type() == Value::Type::Double)
      nano_set_double_field(p.get(), kParamDoubleValue, *value->asDouble());
    else
      nano_set_int64(p.get(), kParamIntValue, *value->asInt());
  }
  // Nested parameters become the array field; a parameter with a name but neither a value nor
  // nested parameters is how an empty array is written.
  if (!nested.empty()) {
    NanoObjectArray elements;
    for (auto& n : nested) elements.emplace_back(NanoMessagePtr(n));
    nano_set_array(p.get(), kParamParamValue, &elements);
  }
  return p;
}

Data eventBlob(const std::vector<std::shared_ptr<APMPBEventParam>>& params,
               std::int64_t previousMillis = 0) {
  // Builds an event that holds only parameters and, optionally, the previous time; the name is
  // left off, as in stored rows, where the name has its own column.
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  NanoObjectArray elements;
  for (const auto& p : params) elements.emplace_back(NanoMessagePtr(p));
  nano_set_array(event.get(), kEventParams, &elements);
  // 0 means unset; 4500 here reads back as a previous timestamp of 4.5, so this field is in
  // milliseconds while event times are in seconds.
  if (previousMillis != 0)
    nano_set_int64(event.get(), kEventPreviousTimestampMillis, previousMillis);
  return *event->protoBuffer();
}

// Builds a dictionary shaped like a raw_events row, for rawEventDataFromDictionary directly or for
// storing through insertRow; the defaults give name "e", timestamp 5.0 and fingerprint 9.
Dictionary rawRow(std::int64_t rowID, Data data, const std::string& name = "e",
                  Value timestamp = Value(5.0), std::int64_t fingerprint = 9) {
  return Dictionary{{"rowid", Value(rowID)},
                    {"name", Value(name)},
                    {"timestamp", std::move(timestamp)},
                    {"metadata_fingerprint", Value(fingerprint)},
                    {"data", Value(std::move(data))}};
}

// Distinct indexes give distinct bytes and so distinct fingerprints, which the metadata and
// stale-deletion tests rely on.
std::shared_ptr<APMPBMeasurementBundle> bundleWithIndex(std::int32_t index) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  // Field 0 of a bundle is its protocol version; any field makes the metadata distinct.
  nano_set_int32(bundle.get(), 0, index);
  return bundle;
}

class APMDatabaseRawEventsTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // A fresh remote config is installed globally before the database opens, so each test can set
    // the event limit on config_ and the store reads it; TearDown removes it so no limit leaks
    // into the next test.
    config_ = std::make_shared<APMRemoteConfig>();
    APMMeasurementSetRemoteConfig(config_);
    ErrorPtr error;
    ASSERT_TRUE(database_.initializeDatabaseResourcesWithContext(
        "Init", (home_.path() / "measurement.sql").string(), &error))
        << messageOf(error);
  }
  void TearDown() override { APMMeasurementSetRemoteConfig(nullptr); }

  // Builds events from origin "app", not flagged, with previous timestamp 0.
  std::shared_ptr<APMEvent> event(const std::string& name, double timestamp,
                                  const Dictionary& parameters = {}) {
    return APMEvent::initWithOrigin("app", false, name, timestamp, 0, parameters);
  }
  void insert(const std::string& name, double timestamp, std::int64_t fingerprint,
              bool realtime = false) {
    ErrorPtr error;
    // Goes through the store's own insert, with all its checks.
    ASSERT_TRUE(database_.insertRawEvent(event(name, timestamp), fingerprint, realtime, &error))
        << messageOf(error);
  }
  void insertRow(const Dictionary& record) {
    // The rowid is dropped so SQLite assigns the next id; insertDataType writes the dictionary as
    // given, which lets damaged rows be stored.
    Dictionary stored = record;
    stored.erase("rowid");
    ErrorPtr error;
    ASSERT_TRUE(database_.insertDataType(stored, kAPMRawEventsTable, &error)) << messageOf(error);
  }
  std::int64_t count(const std::string& table) {
    // -1 marks a failed count, so a failure never passes as an empty table.
    return database_.sqliteStore()->rowCountForTableWithName(table, nullptr).value_or(-1);
  }
  std::vector<Dictionary> rows(const std::string& query) {
    // An empty result also stands for a failed query, so tests check sizes before indexing.
    return database_.sqliteStore()
        ->recordsForQuery(query, {}, nullptr)
        .value_or(std::vector<Dictionary>{});
  }

  ScopedMonitor monitor_;
  std::shared_ptr<APMRemoteConfig> config_;
  RawEventsDatabase database_;
};

TEST_F(APMDatabaseRawEventsTest, MetadataIsStoredOncePerFingerprintAndReadBack) {
  const auto bundle = bundleWithIndex(3);
  const std::int64_t fingerprint = apm_64LSBMD5(*bundle->protoBuffer());
  ErrorPtr error;
  // The first call stores the bundle under the fingerprint computed above.
  ASSERT_TRUE(database_.insertIfNotExistsRawEventMetadata(bundle.get(), &error));
  // The second call finds the row and writes nothing, even where a write would now fail.
  database_.sqliteStore()->executeSQL(
      "CREATE TRIGGER no_writes BEFORE INSERT ON raw_events_metadata BEGIN SELECT RAISE(FAIL, "
      "'written'); END",
      nullptr);
  EXPECT_TRUE(database_.insertIfNotExistsRawEventMetadata(bundle.get(), &error));
  EXPECT_EQ(count(kAPMRawEventsMetadataTable), 1);
  // A different bundle needs an insert, which the trigger fails, so false here proves the second
  // call above wrote nothing.
  EXPECT_FALSE(database_.insertIfNotExistsRawEventMetadata(bundleWithIndex(4).get(), &error));

  const auto back = database_.queryRawEventsMetadataWithFingerprint(fingerprint, &error);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back->protoBuffer(), *bundle->protoBuffer());
  // An unknown fingerprint gives null.
  EXPECT_EQ(database_.queryRawEventsMetadataWithFingerprint(fingerprint + 1, nullptr), nullptr);

  ASSERT_TRUE(database_.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error));
  EXPECT_EQ(count(kAPMRawEventsMetadataTable), 0);
}

TEST_F(APMDatabaseRawEventsTest, EmptyOrDamagedMetadataIsRefused) {
  ErrorPtr error;
  const auto empty = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  // An empty bundle and a null pointer are refused alike, with code 3 and one message.
  for (const APMPBMeasurementBundle* bundle : {empty.get(), (APMPBMeasurementBundle*)nullptr}) {
    // The error is reset so each pass checks only its own error.
    error = nullptr;
    EXPECT_FALSE(database_.insertIfNotExistsRawEventMetadata(bundle, &error));
    EXPECT_EQ(codeOf(error), 3);
    EXPECT_EQ(messageOf(error),
              "Received empty measurement bundle metadata for getting dictionary representation");
  }

  // Rows of a damaged file: an empty blob, and bytes that do not decode.
  ASSERT_TRUE(database_.insertDataType(
      Dictionary{{"metadata_fingerprint", Value(1)}, {"metadata", Value(Data())}},
      kAPMRawEventsMetadataTable, nullptr));
  ASSERT_TRUE(database_.insertDataType(
      Dictionary{{"metadata_fingerprint", Value(2)}, {"metadata", Value(Data("\xff\xff\xff", 3))}},
      kAPMRawEventsMetadataTable, nullptr));
  error = nullptr;
  EXPECT_EQ(database_.queryRawEventsMetadataWithFingerprint(1, &error), nullptr);
  EXPECT_EQ(codeOf(error), 2);  // the generic read: no row could be converted
  error = nullptr;
  // Undecodable bytes fail too; the test checks only that an error exists, not its code.
  EXPECT_EQ(database_.queryRawEventsMetadataWithFingerprint(2, &error), nullptr);
  EXPECT_NE(error, nullptr);
}

TEST_F(APMDatabaseRawEventsTest, ADamagedMetadataRowIsReplacedByTheBytesOfItsFingerprint) {
  // Left in place, the damaged row would keep every event of its fingerprint from being
  // bundled; storing the metadata again must mend it, not find it "already there".
  const auto bundle = bundleWithIndex(7);
  const std::int64_t fingerprint = apm_64LSBMD5(*bundle->protoBuffer());
  // Three damaged forms: bytes the reader refuses, an empty blob, and text where a blob belongs.
  for (const Value& damaged : {Value(Data("\xff\xff\xff", 3)), Value(Data()), Value("text")}) {
    SCOPED_TRACE(damaged.description());
    // The upsert plants the damaged row under the real fingerprint, replacing the good row left by
    // the previous pass.
    ASSERT_TRUE(database_.sqliteStore()->upsertRecord(
        Dictionary{{"metadata_fingerprint", Value(fingerprint)}, {"metadata", damaged}},
        kAPMRawEventsMetadataTable, nullptr));
    // Confirms the row reads as nothing before it is mended.
    ASSERT_EQ(database_.queryRawEventsMetadataWithFingerprint(fingerprint, nullptr), nullptr);

    ErrorPtr error;
    ASSERT_TRUE(database_.insertIfNotExistsRawEventMetadata(bundle.get(), &error))
        << messageOf(error);
    // Still one row: the good bytes replaced the damaged ones instead of adding a second row.
    EXPECT_EQ(count(kAPMRawEventsMetadataTable), 1);
    const auto back = database_.queryRawEventsMetadataWithFingerprint(fingerprint, &error);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back->protoBuffer(), *bundle->protoBuffer());
  }
}

TEST_F(APMDatabaseRawEventsTest, RawEventsRoundTripWithTheirParametersItemsAndFlags) {
  const Array items{Value(Dictionary{{"item_id", Value("a")}, {"quantity", Value(2)}}),
                    Value(Dictionary{{"item_id", Value("b")}, {"price", Value(1.5)}})};
  // Fractional times check that both timestamp and previous timestamp keep their fractions through
  // storage.
  const auto purchase = APMEvent::initWithOrigin(
      "app", false, "purchase", 1700000000.25, 1699999999.5,
      {{"items", Value(items)}, {"d", Value(0.5)}, {"n", Value(7)}, {"s", Value("x")}});
  ASSERT_NE(purchase, nullptr);
  ErrorPtr error;
  // Stored as realtime under fingerprint 42; the two plain events below go to 42 and 43.
  ASSERT_TRUE(database_.insertRawEvent(purchase, 42, true, &error)) << messageOf(error);
  insert("_e", 1700000001, 42);
  insert("_s", 1700000002, 43);

  // The wire form is stored without its name, which has a column of its own.
  const auto stored = rows("SELECT * FROM raw_events ORDER BY rowid");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["name"], Value("purchase"));
  // The realtime flag is stored as integer 1 or 0.
  EXPECT_EQ(stored[0]["is_realtime"], Value(1));
  EXPECT_EQ(stored[1]["is_realtime"], Value(0));
  const auto wire = APMPBEvent::initWithBuffer(stored[0]["data"].asData());
  ASSERT_NE(wire, nullptr);
  EXPECT_FALSE(nano_get_string(wire.get(), kEventName).has_value());

  // Only rows of fingerprint 42 come back, oldest first, as rowids 1 and 2.
  const auto events = database_.rawEventsWithMetadataFingerprint(42, &error, nullptr);
  ASSERT_TRUE(events) << messageOf(error);
  ASSERT_EQ(events->size(), 2u);
  const auto& first = *(*events)[0];
  EXPECT_EQ(first.rowID(), 1);
  EXPECT_EQ(first.metadataFingerprint(), 42);
  const APMEvent& back = *first.rawEvent();
  EXPECT_EQ(back.name(), "purchase");
  EXPECT_EQ(back.origin(), "app");
  EXPECT_EQ(back.timestamp(), 1700000000.25);
  EXPECT_EQ(back.previousTimestamp(), 1699999999.5);
  // Each parameter keeps its kind: double, integer and string.
  EXPECT_EQ(typed(back, "d")->doubleValue(), 0.5);
  EXPECT_EQ(typed(back, "n")->int64Value(), 7);
  EXPECT_EQ(typed(back, "s")->stringValue(), "x");
  const APMValuePtr backItems = typed(back, "items");
  ASSERT_NE(backItems, nullptr);
  ASSERT_TRUE(backItems->isArray());
  ASSERT_EQ(backItems->arrayValue()->size(), 2u);
  // Item elements come back as dictionaries holding exactly their own keys.
  const Dictionary* a = (*backItems->arrayValue())[0].asDictionary();
  const Dictionary* b = (*backItems->arrayValue())[1].asDictionary();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(APMValueOf((*a)["item_id"])->stringValue(), "a");
  EXPECT_EQ(APMValueOf((*a)["quantity"])->int64Value(), 2);
  EXPECT_EQ(APMValueOf((*b)["price"])->doubleValue(), 1.5);
  EXPECT_EQ((*events)[1]->rawEvent()->name(), "_e");
  EXPECT_EQ((*events)[1]->rowID(), 2);

  // These checks answer with integer values 1 and 0, not booleans.
  EXPECT_EQ(database_.containsRawEventWithMetadataFingerprint(43, nullptr), Value(1));
  EXPECT_EQ(database_.containsRawEventWithMetadataFingerprint(44, nullptr), Value(0));
  EXPECT_EQ(database_.containsRealtimeRawEventsWithError(nullptr), Value(1));
  // The latest time is the largest timestamp stored, here 1700000002.
  EXPECT_EQ(database_.queryLatestRawEventTime(nullptr), Value(1700000002.0));
  EXPECT_EQ(database_.isRawEventsTableEmpty(nullptr), Value(0));

  // Deletes every row with rowid up to 2, including the only realtime event, so the realtime check
  // turns to 0 and one row is left.
  ASSERT_TRUE(database_.deleteRawEventsWithMaxRowID(2, &error));
  EXPECT_EQ(database_.containsRealtimeRawEventsWithError(nullptr), Value(0));
  EXPECT_EQ(count(kAPMRawEventsTable), 1);
}

TEST_F(APMDatabaseRawEventsTest, AnEventWithAnEmptyArrayReadsBack) {
  // The array's wire form is its name alone; the event must not be lost for it.
  const auto purchase = APMEvent::initWithOrigin("app", false, "purchase", 10, 0,
                                                 {{"items", Value(Array{})}, {"n", Value(1)}});
  ASSERT_NE(purchase, nullptr);
  // The empty array survives event creation, so any loss could only come from storage.
  ASSERT_NE(typed(*purchase, "items"), nullptr);
  ErrorPtr error;
  ASSERT_TRUE(database_.insertRawEvent(purchase, 5, false, &error)) << messageOf(error);
  const auto events = database_.rawEventsWithMetadataFingerprint(5, &error, nullptr);
  ASSERT_TRUE(events) << messageOf(error);
  ASSERT_EQ(events->size(), 1u);
  const APMValuePtr items = typed(*(*events)[0]->rawEvent(), "items");
  ASSERT_NE(items, nullptr);
  ASSERT_TRUE(items->isArray());
  EXPECT_TRUE(items->arrayValue()->empty());
  EXPECT_EQ(typed(*(*events)[0]->rawEvent(), "n")->int64Value(), 1);
}

TEST_F(APMDatabaseRawEventsTest, AnEmptyTableAnswersWithoutErrors) {
  ErrorPtr error;
  // On an empty table these answers come as nullopt with no error set.
  EXPECT_EQ(database_.nextMetadataFingerprintToProcess(&error), std::nullopt);
  EXPECT_EQ(database_.queryLatestRawEventTime(&error), std::nullopt);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(database_.isRawEventsTableEmpty(&error), Value(1));
  // Reading an empty table gives an empty list, not a failure.
  const auto events = database_.rawEventsWithMetadataFingerprint(1, &error, nullptr);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(error, nullptr);

  ErrorPtr refused;
  // A null event is refused with code 1.
  EXPECT_FALSE(database_.insertRawEvent(nullptr, 1, false, &refused));
  EXPECT_EQ(codeOf(refused), 1);
  EXPECT_EQ(messageOf(refused), "Received empty event for inserting in the database");
}

TEST_F(APMDatabaseRawEventsTest, TheNextFingerprintIsTheOldestEvents) {
  // Rowids 1, 2 and 3 get fingerprints -5, 8 and -5; negative values are ordinary fingerprints.
  insert("e", 1, -5);
  insert("e", 2, 8);
  insert("e", 3, -5);
  ErrorPtr error;
  // Returns the fingerprint of the oldest row, rowid 1.
  EXPECT_EQ(database_.nextMetadataFingerprintToProcess(&error), -5);
  ASSERT_TRUE(database_.deleteRawEventsWithMaxRowID(1, &error));
  // With rowid 1 gone the oldest row is 2, so 8 comes next even though row 3 still has -5.
  EXPECT_EQ(database_.nextMetadataFingerprintToProcess(&error), 8);
  EXPECT_EQ(error, nullptr);

  // A damaged fingerprint cannot be bundled, and is not passed off as an empty table.
  database_.sqliteStore()->executeSQL("UPDATE raw_events SET metadata_fingerprint = 'x'", nullptr);
  // Here nullopt comes with an error, unlike the empty table, where no error is set.
  EXPECT_EQ(database_.nextMetadataFingerprintToProcess(&error), std::nullopt);
  EXPECT_NE(error, nullptr);
}

TEST_F(APMDatabaseRawEventsTest, TrimmingKeepsTheNewestOneFewerThanTheLimit) {
  // Limit 1000 with 1005 rows: 1005 - 999 = 6 rows are deleted, rowids 1 to 6.
  config_->cachedValueByRemoteConfigKeys().setObject(Value("1000"),
                                                     "measurement.store.max_stored_events_per_app");
  ASSERT_TRUE(database_.performTransaction([&] {
    for (int i = 0; i < 1005; ++i) insert("e", i, 1);
    return true;
  }));
  ErrorPtr error;
  EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), 6);
  EXPECT_EQ(count(kAPMRawEventsTable), 999);
  const auto kept = rows("SELECT MIN(rowid) AS first, MAX(rowid) AS last FROM raw_events");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["first"], Value(7));
  EXPECT_EQ(kept[0]["last"], Value(1005));
  // At 999 rows the table is already under the limit, so nothing goes.
  EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), 0);
}

TEST_F(APMDatabaseRawEventsTest, TrimmingKeepsExactlyTheNewestRowsWhateverTheirRowIDs) {
  // Rows 1..rows are written, then the listed ones deleted, as uploads, stale deletions and
  // unreadable rows leave gaps; the limit is maxEventsStored, one fewer is kept.
  struct Case {
    const char* label;
    const char* limit;
    int rows;
    std::vector<std::int64_t> gaps;
    std::int64_t deleted;
    std::int64_t firstKept;  // every row from it on stays; 0: none stays
  };
  // Worked case "gaps among the rows over": 20 rows less gaps 5 to 9 leave 15, and 9 are kept (12
  // to 20), so rows 1 to 4, 10 and 11 go, 6 in all.
  const Case cases[] = {
      {"empty", "10", 0, {}, 0, 0},
      {"below", "10", 5, {}, 0, 1},
      {"one fewer than the limit", "10", 9, {}, 0, 1},
      {"at the limit", "10", 10, {}, 1, 2},
      {"over", "10", 15, {}, 6, 7},
      {"ids span more than the limit, rows fewer",
       "10",
       20,
       {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
       0,
       1},
      {"ids span more than the limit, rows one more",
       "10",
       20,
       {5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       1,
       2},
      {"gaps among the rows over", "10", 20, {5, 6, 7, 8, 9}, 6, 12},
      {"a gap among the kept rows", "10", 20, {15, 16}, 9, 10},
      {"limit one keeps none", "1", 3, {}, 3, 0},
      {"limit zero keeps none", "0", 3, {}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The table is emptied on each pass, and the expected ids assume numbering starts again at 1.
    ASSERT_TRUE(database_.sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr));
    config_->cachedValueByRemoteConfigKeys().setObject(
        Value(c.limit), "measurement.store.max_stored_events_per_app");
    ASSERT_TRUE(database_.performTransaction([&] {
      for (int i = 1; i <= c.rows; ++i) {
        // Timestamps rise with i, so rowid order and time order agree, and every row has
        // fingerprint 1.
        insertRow(rawRow(0, Data("x", 1), "e", Value(1.0 * i), 1));
      }
      return true;
    }));
    for (const std::int64_t gap : c.gaps) {
      // Each gap must remove exactly one row, or the case is not set up as its label says.
      ASSERT_EQ(database_.sqliteStore()->deleteRecordsFromTableWithName(
                    kAPMRawEventsTable, "rowid = ?", {Value(gap)}, nullptr),
                1);
    }
    std::vector<std::int64_t> expected;
    // The guard leaves the expected list empty when firstKept is 0; otherwise it lists every id
    // from firstKept to the last row that is not a gap.
    for (std::int64_t id = c.firstKept; c.firstKept > 0 && id <= c.rows; ++id) {
      if (std::find(c.gaps.begin(), c.gaps.end(), id) == c.gaps.end()) expected.push_back(id);
    }

    ErrorPtr error;
    // Checks the count of deleted rows as well as which rows remain.
    EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), c.deleted) << messageOf(error);
    std::vector<std::int64_t> kept;
    for (const Dictionary& row : rows("SELECT rowid FROM raw_events ORDER BY rowid")) {
      kept.push_back(row["rowid"].integerValue());
    }
    EXPECT_EQ(kept, expected);
  }
}

// Every step SQLite's machine takes for the statements the connection runs.
class StepCounter {
 public:
  // A profile callback fires as each statement finishes, adds that statement's virtual machine
  // steps and resets its counter, so a cached statement that runs again counts only its new steps.
  explicit StepCounter(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_PROFILE,
        [](unsigned, void* context, void* statement, void*) {
          static_cast<StepCounter*>(context)->steps_ += sqlite3_stmt_status(
              static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
          return 0;
        },
        this);
  }
  // Removes the callback, which holds a pointer to this object, before the object goes away.
  ~StepCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // Counts only the steps of statements that finish while work runs.
  std::int64_t stepsOf(const std::function<void()>& work) {
    steps_ = 0;
    work();
    return steps_;
  }

 private:
  sqlite3* db_;
  std::int64_t steps_ = 0;
};

TEST_F(APMDatabaseRawEventsTest, TheScheduleInputsAndTheLimitCheckDoNotGrowWithTheBacklog) {
  // Below the limit (the default), where every stored event asks all three.
  auto askAll = [&] {
    ErrorPtr error;
    EXPECT_TRUE(database_.queryLatestRawEventTime(&error));
    EXPECT_TRUE(database_.containsRealtimeRawEventsWithError(&error));
    EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), 0);
    EXPECT_EQ(error, nullptr) << messageOf(error);
  };
  const auto fill = [&](int events) {
    ASSERT_TRUE(database_.performTransaction([&] {
      // Only the middle event is realtime, so the realtime check has exactly one row to find.
      for (int i = 0; i < events; ++i) insert("e", 1000.0 + i, 1, i == events / 2);
      return true;
    }));
  };
  fill(10);
  // Counting starts once the first ten rows exist.
  StepCounter counter(database_.sqliteStore()->sqliteHandle());
  askAll();  // statements prepared and cached, as in a running process
  // Equal counts at 10 and 3010 rows mean these three calls do the same work however large the
  // backlog is.
  const std::int64_t few = counter.stepsOf(askAll);
  fill(3000);
  const std::int64_t many = counter.stepsOf(askAll);
  EXPECT_GT(few, 0);
  EXPECT_EQ(many, few);

  // At the limit, where each stored event makes one row go.
  const auto trimOne = [&] {
    // Sets the limit to the current row count so exactly one row goes: with 3010 rows the limit is
    // 3010 and 3009 are kept.
    config_->cachedValueByRemoteConfigKeys().setObject(
        Value(std::to_string(count(kAPMRawEventsTable))),
        "measurement.store.max_stored_events_per_app");
    return counter.stepsOf(
        [&] { EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(nullptr), 1); });
  };
  const std::int64_t atLimitMany = trimOne();
  // Only rows with rowid at most 10 stay, shrinking the backlog before the second trim, which must
  // cost the same steps.
  ASSERT_TRUE(
      database_.sqliteStore()->executeSQL("DELETE FROM raw_events WHERE rowid > 10", nullptr));
  const std::int64_t atLimitFew = trimOne();
  EXPECT_GT(atLimitFew, 0);
  EXPECT_EQ(atLimitMany, atLimitFew);
  // The limit is raised so the next 3000 rows all stay; their timestamps run from 1000 to 3999.
  config_->cachedValueByRemoteConfigKeys().setObject(Value("100000"),
                                                     "measurement.store.max_stored_events_per_app");
  fill(3000);

  // The answers are the table's, not a kept copy.
  ErrorPtr error;
  // 3999 is the newest timestamp just written, read from the table.
  EXPECT_EQ(database_.queryLatestRawEventTime(&error), Value(3999.0));
  EXPECT_EQ(database_.containsRealtimeRawEventsWithError(&error), Value(1));
  // Clearing every flag changes the answer at once, so no earlier result is reused.
  ASSERT_TRUE(
      database_.sqliteStore()->executeSQL("UPDATE raw_events SET is_realtime = 0", nullptr));
  EXPECT_EQ(database_.containsRealtimeRawEventsWithError(&error), Value(0));
}

TEST_F(APMDatabaseRawEventsTest, TrimmingCountsRowsThatRolledBackOrThatAnotherWriterAdded) {
  // A limit of 6 keeps 5 rows, so four rows are under it.
  config_->cachedValueByRemoteConfigKeys().setObject(Value("6"),
                                                     "measurement.store.max_stored_events_per_app");
  for (int i = 1; i <= 4; ++i) insert("e", i, 1);
  ErrorPtr error;
  EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), 0);

  // Rows written and deleted in transactions that roll back leave the count as it was.
  EXPECT_FALSE(database_.performTransaction([&] {
    // Inside the transaction, 3 more rows make 7 and trimming deletes 2; returning false rolls
    // both back.
    for (int i = 0; i < 3; ++i) insert("e", 10, 1);
    EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), 2);
    return false;
  }));
  // The && false forces a rollback after the delete succeeds.
  EXPECT_FALSE(database_.performTransaction(
      [&] { return database_.deleteRawEventsWithMaxRowID(3, &error) && false; }));
  // Both rollbacks leave the four rows, so nothing is over the limit.
  EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), 0);
  EXPECT_EQ(count(kAPMRawEventsTable), 4);

  // Another connection writes two rows: six are over a limit that keeps five.
  sqlite3* other = nullptr;
  // A second connection to the same file, separate from the store's own connection.
  ASSERT_EQ(sqlite3_open((home_.path() / "measurement.sql").c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other,
                         "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                         "VALUES ('e', 5, 1, x'00'), ('e', 6, 1, x'00')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before trimming, so its committed rows are what the store sees.
  sqlite3_close(other);
  // The count comes from the table: six rows against a keep of five, so one goes, the oldest,
  // rowid 1.
  EXPECT_EQ(database_.deleteRawEventsOverAbsoluteLimit(&error), 1);
  std::vector<std::int64_t> kept;
  for (const Dictionary& row : rows("SELECT rowid FROM raw_events ORDER BY rowid")) {
    kept.push_back(row["rowid"].integerValue());
  }
  // The other writer's rows took rowids 5 and 6.
  EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(error, nullptr) << messageOf(error);
}

TEST_F(APMDatabaseRawEventsTest, ReadsAreBoundedAndStopWhereTheFilterSays) {
  ASSERT_TRUE(database_.performTransaction([&] {
    for (int i = 0; i < 1003; ++i) insert("e", i, 1);
    return true;
  }));
  ErrorPtr error;
  // Without a filter the read stops at 1000 rows, the oldest ones, ending at rowid 1000.
  auto events = database_.rawEventsWithMetadataFingerprint(1, &error, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1000u);
  EXPECT_EQ(events->back()->rowID(), 1000);

  std::vector<std::int64_t> seen;
  // The filter gets each row's index and returns whether to keep reading; the row it refuses,
  // index 2, is seen but not returned, so two events come back.
  events = database_.rawEventsWithMetadataFingerprint(1, &error,
                                                      [&](std::int64_t index, const Dictionary&) {
                                                        seen.push_back(index);
                                                        return index < 2;
                                                      });
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(APMDatabaseRawEventsTest, StaleDeletionRemovesEventsFarFromNowBothWaysAndTheirMetadata) {
  testing_support::ManualClockScope clock;  // now is 1,700,000,000
  const double now = 1'700'000'000;
  ASSERT_TRUE(database_.insertIfNotExistsRawEventMetadata(bundleWithIndex(1).get(), nullptr));
  ASSERT_TRUE(database_.insertIfNotExistsRawEventMetadata(bundleWithIndex(2).get(), nullptr));
  const std::int64_t kept = apm_64LSBMD5(*bundleWithIndex(1)->protoBuffer());
  const std::int64_t dropped = apm_64LSBMD5(*bundleWithIndex(2)->protoBuffer());
  // Events at now and 100 seconds back use the kept bundle; those 100 seconds ahead and 1000 back
  // use the dropped one.
  insert("e", now, kept);
  insert("e", now - 100, kept);
  insert("e", now + 100, dropped);
  insert("e", now - 1000, dropped);

  ErrorPtr error;
  // A max age of 100 removes only the event 1000 back; events exactly 100 away on either side
  // stay.
  ASSERT_TRUE(database_.deleteStaleRawEventsDataOlderThanMaxAge(100, &error));
  EXPECT_EQ(count(kAPMRawEventsTable), 3);
  EXPECT_EQ(count(kAPMRawEventsMetadataTable), 2);  // still used by the future event

  // Age 0 removes the events 100 back and 100 ahead, leaving the one at now, and the dropped
  // bundle's metadata goes once no event uses it.
  ASSERT_TRUE(database_.deleteStaleRawEventsDataOlderThanMaxAge(0, &error));
  const auto left = rows("SELECT timestamp, metadata_fingerprint FROM raw_events");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["timestamp"], Value(now));
  const auto metadata = rows("SELECT metadata_fingerprint FROM raw_events_metadata");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0]["metadata_fingerprint"], Value(kept));

  // A negative age is refused with code 1.
  EXPECT_FALSE(database_.deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(codeOf(error), 1);
  EXPECT_EQ(messageOf(error), "Cannot delete stale raw events given negative time period");
}

TEST_F(APMDatabaseRawEventsTest, RowsThatDoNotRebuildAreRefusedAndLeftOutOfTheBulkRead) {
  // The origin parameter "_o" with a string value, which rebuilding an event requires.
  const auto origin = [] { return param("_o", Value("app")); };
  struct Case {
    const char* label;
    std::optional<Dictionary> record;
    std::int64_t code;
    const char* message;
  };
  // A blob that rebuilds: one integer parameter plus the origin.
  const Data good = eventBlob({param("n", Value(1)), origin()});
  // Drops one key from an otherwise good row, to test a missing column.
  auto without = [&](const char* key) {
    Dictionary record = rawRow(1, good);
    record.erase(key);
    return record;
  };
  // Keeps the key but gives it a null value, which the reader treats like a missing part.
  auto withNull = [&](const char* key) {
    Dictionary record = rawRow(1, good);
    record.set(key, Value());
    return record;
  };
  // Code 1 marks a missing part of the row, 3 bytes that do not decode, and 2 content that decodes
  // but cannot make an event.
  const Case cases[] = {
      {"no record", std::nullopt, 1, "Received empty dictionary for getting raw event data"},
      {"no row id", without("rowid"), 1, "Unable to find row ID in the database dictionary"},
      {"null data", withNull("data"), 1, "Unable to find event data in the database dictionary"},
      {"no fingerprint", without("metadata_fingerprint"), 1,
       "Unable to find event metadata in the database dictionary"},
      {"undecodable", rawRow(1, Data("\x0a\xff", 2)), 3, "Failed to parse event from data"},
      {"origin a number", rawRow(1, eventBlob({param("_o", Value(3))})), 2,
       "Cannot create an event from database. Origin parameter is not a string"},
      {"no origin", rawRow(1, eventBlob({param("n", Value(1))})), 2,
       "Cannot create an event from database. Missing origin parameter"},
      {"empty origin", rawRow(1, eventBlob({param("_o", Value(""))})), 2,
       "Cannot create an event from database. Missing origin parameter"},
      {"unnamed parameter", rawRow(1, eventBlob({param(std::nullopt, Value(1)), origin()})), 2,
       "Failed to parse event params from data"},
      {"negative row id", rawRow(-1, good), 2,
       "Failed to initialize raw event data from dictionary"},
      {"no name", without("name"), 2, "Failed to initialize raw event data from dictionary"},
      {"text for a time", rawRow(1, good, "e", Value("soon")), 2,
       "Failed to initialize raw event data from dictionary"},
      {"invalid name", rawRow(1, good, "bad name"), 2,
       "Failed to initialize raw event data from dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorPtr error;
    // nullptr stands for no record at all.
    EXPECT_EQ(database_.rawEventDataFromDictionary(c.record ? &*c.record : nullptr, &error),
              nullptr);
    EXPECT_EQ(codeOf(error), c.code);
    EXPECT_EQ(messageOf(error), c.message);
  }

  // Stored between good rows, a bad one is skipped; alone, it makes the read fail.
  insertRow(rawRow(0, good, "e", Value(1.0), 9));
  insertRow(rawRow(0, eventBlob({param("_o", Value(3))}), "e", Value(2.0), 9));
  insertRow(rawRow(0, good, "e", Value(3.0), 9));
  insertRow(rawRow(0, Data("\x0a\xff", 2), "e", Value(4.0), 10));
  ErrorPtr error;
  const auto events = database_.rawEventsWithMetadataFingerprint(9, &error, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0]->rowID(), 1);
  EXPECT_EQ((*events)[1]->rowID(), 3);
  EXPECT_EQ(error, nullptr);
  // A fingerprint whose only row fails gives no list, and the error carries that row's code 3.
  EXPECT_FALSE(database_.rawEventsWithMetadataFingerprint(10, &error, nullptr));
  EXPECT_EQ(codeOf(error), 3);
}

TEST_F(APMDatabaseRawEventsTest, RowsOfOlderFilesAndHandWrittenItemsReadBack) {
  // An integer timestamp, as older files stored it, comes back as a double.
  const Data blob = eventBlob({param("_o", Value("auto")), param("v", Value(2.5))}, 4500);
  ErrorPtr error;
  // An integer timestamp, 1234, comes back as 1234.0.
  const Dictionary olderRow = rawRow(3, blob, "_e", Value(1234));
  auto data = database_.rawEventDataFromDictionary(&olderRow, &error);
  ASSERT_NE(data, nullptr) << messageOf(error);
  EXPECT_EQ(data->rawEvent()->timestamp(), 1234.0);
  // The previous time, stored as 4500 milliseconds, comes back as 4.5 seconds.
  EXPECT_EQ(data->rawEvent()->previousTimestamp(), 4.5);
  EXPECT_EQ(data->rawEvent()->origin(), "auto");

  // Elements that each hold nested named values become dictionaries of those values; an
  // element field without a name has no place and is left out.
  const Data items =
      eventBlob({param("_o", Value("app")),
                 param("items", std::nullopt,
                       {param(std::nullopt, std::nullopt,
                              {param("item_id", Value("a")), param("price", Value(2.5)),
                               param(std::nullopt, Value(9))}),
                        param(std::nullopt, std::nullopt, {param("quantity", Value(3))})})});
  const Dictionary itemsRow = rawRow(4, items);
  data = database_.rawEventDataFromDictionary(&itemsRow, &error);
  ASSERT_NE(data, nullptr) << messageOf(error);
  const APMValuePtr array = typed(*data->rawEvent(), "items");
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(array->isArray());
  ASSERT_EQ(array->arrayValue()->size(), 2u);
  const Dictionary* first = (*array->arrayValue())[0].asDictionary();
  const Dictionary* second = (*array->arrayValue())[1].asDictionary();
  ASSERT_TRUE(first && second);
  // Keys keep their wire order, and the unnamed 9 is gone.
  EXPECT_EQ(first->keys(), (std::vector<std::string>{"item_id", "price"}));
  EXPECT_EQ(APMValueOf((*first)["item_id"])->stringValue(), "a");
  EXPECT_EQ(APMValueOf((*first)["price"])->doubleValue(), 2.5);
  EXPECT_EQ(APMValueOf((*second)["quantity"])->int64Value(), 3);
}

TEST(APMDictionaryFromEventParamTest, DecodesOneParameterByItsFirstValue) {
  ErrorPtr error;
  // A string wins over a number; a parameter with nothing is invalid.
  auto p = param("s", Value("x"));
  // Both the string field and the integer field are set on one parameter.
  nano_set_int64(p.get(), kParamIntValue, 4);
  auto entries = APMDictionaryFromEventParam(p.get(), false, &error);
  ASSERT_TRUE(entries);
  EXPECT_EQ(APMValueOf((*entries)["s"])->stringValue(), "x");

  // A null parameter is refused.
  EXPECT_FALSE(APMDictionaryFromEventParam(nullptr, false, &error));
  EXPECT_EQ(messageOf(error), "Failed to parse empty event params data");
  // With the flag false an empty name is refused; with it true the empty name becomes a key.
  EXPECT_FALSE(APMDictionaryFromEventParam(param("", Value(1)).get(), false, &error));
  EXPECT_EQ(messageOf(error), "Event parameter name is empty");
  entries = APMDictionaryFromEventParam(param("", Value(1)).get(), true, &error);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->contains(""));
  // A name alone is how an empty array is written; as an element it is nothing.
  entries = APMDictionaryFromEventParam(param("n").get(), false, &error);
  ASSERT_TRUE(entries);
  const APMValuePtr empty = APMValueOf((*entries)["n"]);
  ASSERT_TRUE(empty && empty->isArray());
  EXPECT_TRUE(empty->arrayValue()->empty());
  // With the flag set, the same name-only parameter fails with code 2 instead of reading as an
  // empty array.
  EXPECT_FALSE(APMDictionaryFromEventParam(param("n").get(), true, &error));
  EXPECT_EQ(codeOf(error), 2);
  EXPECT_EQ(messageOf(error), "Failed to parse invalid event params data");
}

}  // namespace
