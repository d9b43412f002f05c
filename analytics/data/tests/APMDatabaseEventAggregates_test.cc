// The per-event counters in the analytics database and their snapshot: round trips, rows of
// older files, the cap, the public-name count, and taking and restoring the snapshot.

#include "analytics/data/database/APMDatabaseEventAggregates.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// An empty final subclass of the database type; the fixture holds and drives the database through
// it.
class AggregatesDatabase final : public APMDatabaseEventAggregates {};

// Turns a null error into an empty string, so that failure messages can always stream the result.
std::string descriptionOf(const ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string();
}

class APMDatabaseEventAggregatesTest : public testing_support::TemporaryHomeTest {
 protected:
  // Each test opens a new measurement.sql file under the temporary home, so no rows carry over
  // between tests; a failed ASSERT here stops the test before its body runs.
  void SetUp() override {
    ErrorPtr error;
    ASSERT_TRUE(database_.initializeDatabaseResourcesWithContext(
        "Init", (home_.path() / "measurement.sql").string(), &error))
        << descriptionOf(error);
  }

  // Writes one row through the public API, with current bundle count 0 and last fire timestamp 1.
  // A fatal assertion inside this void helper returns only from the helper, not from the calling
  // test.
  void put(const std::string& name, std::int32_t lifetimeCount, std::int32_t sessionCount = 0) {
    const auto aggregates =
        APMEventAggregates::initWithName(name, lifetimeCount, 0, sessionCount, 1);
    ASSERT_NE(aggregates, nullptr);
    ErrorPtr error;
    ASSERT_TRUE(database_.updateEventAggregates(aggregates.get(), &error)) << descriptionOf(error);
  }
  // Reads back only the lifetime count, with nullopt meaning no row, so tests can compare against
  // a missing name directly.
  std::optional<std::int32_t> lifetime(const std::string& name) {
    const auto row = database_.eventAggregatesWithName(name, nullptr);
    if (row == nullptr) return std::nullopt;
    return row->lifetimeCount();
  }
  // Runs raw SQL on the underlying store, bypassing the aggregates API, so tests can write rows
  // the API would refuse or never produce.
  void sql(const std::string& statement) {
    ErrorPtr error;
    ASSERT_TRUE(database_.sqliteStore()->executeSQL(statement, &error)) << descriptionOf(error);
  }
  // Many names at once, each with a lifetime count of 1.
  void fill(const std::string& table, int count, const std::string& prefix) {
    // All inserts share one transaction, which commits because the lambda returns true. Names are
    // the prefix plus an index, e.g. "n0" to "n995" for 996 rows, each matching the defaults of
    // put with lifetime 1.
    ASSERT_TRUE(database_.performTransaction([&] {
      for (int i = 0; i < count; ++i) {
        sql("INSERT INTO " + table +
            " (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('" +
            prefix + std::to_string(i) + "', 1, 0, 1)");
      }
      return true;
    }));
  }

  // Records logged lines; the last test reads them after a failed snapshot.
  ScopedMonitor monitor_;
  AggregatesDatabase database_;
};

TEST_F(APMDatabaseEventAggregatesTest, EveryFieldRoundTrips) {
  auto aggregates = APMEventAggregates::initWithName("purchase", 5, 2, 3, 100.5);
  ASSERT_NE(aggregates, nullptr);
  aggregates->setLastBundledTimestamp(90.25);
  // 1 << 40 is 1099511627776, above any 32-bit value, so the round trip checks that the full
  // 64-bit ID survives.
  aggregates->setLastSampledComplexEventID(Value(std::int64_t{1} << 40));
  aggregates->setLastSamplingRate(7);
  aggregates->setLastExemptFromSampling(true);
  aggregates->setLastBundledDay(19000);
  ErrorPtr error;
  ASSERT_TRUE(database_.updateEventAggregates(aggregates.get(), &error)) << descriptionOf(error);
  // "_e" gets no complex event ID, so the later check can confirm that an unset ID reads back as
  // absent rather than as 0.
  put("_e", 1);

  const auto back = database_.eventAggregatesWithName("purchase", &error);
  ASSERT_NE(back, nullptr) << descriptionOf(error);
  EXPECT_EQ(back->name(), "purchase");
  EXPECT_EQ(back->lifetimeCount(), 5);
  EXPECT_EQ(back->currentBundleCount(), 2);
  EXPECT_EQ(back->currentSessionCount(), 3);
  EXPECT_EQ(back->lastFireTimestamp(), 100.5);
  EXPECT_EQ(back->lastBundledTimestamp(), 90.25);
  EXPECT_EQ(back->lastSampledComplexEventID(), Value(std::int64_t{1} << 40));
  EXPECT_EQ(back->lastSamplingRate(), 7);
  EXPECT_TRUE(back->lastExemptFromSampling());
  EXPECT_EQ(back->lastBundledDay(), 19000);

  const auto plain = database_.eventAggregatesWithName("_e", &error);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->lastSampledComplexEventID().has_value());
  EXPECT_EQ(database_.eventAggregatesWithName("missing", &error), nullptr);

  // The expected order is insertion order: "purchase" was written before "_e".
  const auto all = database_.allEventAggregates(&error);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->name(), "purchase");
  EXPECT_EQ((*all)[1]->name(), "_e");

  ErrorPtr refused;
  // A null object is refused with an error rather than written.
  EXPECT_FALSE(database_.updateEventAggregates(nullptr, &refused));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code(), 3);
  EXPECT_EQ(descriptionOf(refused),
            "Received empty event aggregates object for getting dictionary representation");
}

TEST_F(APMDatabaseEventAggregatesTest, RowsOfOlderFilesTakeTheDefaultsAndDamagedRowsAreSkipped) {
  // Written as a release without the add-on columns would have: they stay null.
  sql("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
      "VALUES ('_s', 4, 1, 2.5)");
  // SQLite keeps the text 'many' in the count column because it is not numeric. The readers below
  // treat that row as damaged and skip it rather than failing.
  sql("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
      "VALUES ('_e', 'many', 1, 2.5)");
  ErrorPtr error;
  // Null add-on columns read back as defaults: sampling rate 1, and 0, false or absent for the
  // rest.
  const auto old = database_.eventAggregatesWithName("_s", &error);
  ASSERT_NE(old, nullptr) << descriptionOf(error);
  EXPECT_EQ(old->lifetimeCount(), 4);
  EXPECT_EQ(old->lastSamplingRate(), 1);
  EXPECT_FALSE(old->lastExemptFromSampling());
  EXPECT_EQ(old->lastBundledDay(), 0);
  EXPECT_EQ(old->currentSessionCount(), 0);
  EXPECT_EQ(old->lastBundledTimestamp(), 0);
  EXPECT_FALSE(old->lastSampledComplexEventID().has_value());

  // The damaged row yields no object, and the full listing leaves it out.
  EXPECT_EQ(database_.eventAggregatesWithName("_e", &error), nullptr);
  const auto all = database_.allEventAggregates(&error);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->name(), "_s");
}

TEST_F(APMDatabaseEventAggregatesTest, PublicNamesAreCountedAndAThousandNamesFillTheTable) {
  put("_s", 1);
  put("_e", 1);
  put("purchase", 1);
  // Of "_s", "_e" and "purchase", only "purchase" is counted here, so names starting with an
  // underscore are not counted as public.
  EXPECT_EQ(database_.publicEventCount(nullptr), Value(1));

  // 996 filler names plus "_s", "_e" and "purchase" make 999 rows.
  fill("events", 996, "n");
  // Replacing an existing name adds no row, so the count stays at 999 and "last" brings it to
  // exactly 1000.
  put("_s", 2);    // an existing name is replaced
  put("last", 1);  // the thousandth name
  const auto extra = APMEventAggregates::initWithName("extra", 1, 0, 0, 1);
  ErrorPtr error;
  // A new name beyond 1000 rows is refused with the table-full message.
  EXPECT_FALSE(database_.updateEventAggregates(extra.get(), &error));
  EXPECT_EQ(descriptionOf(error), "Failed to insert data type. Table is full");
  // Updating a name that already exists still succeeds at the cap.
  put("_e", 7);
  EXPECT_EQ(lifetime("_e"), 7);
  // 996 fillers plus "purchase" and "last" give 998 public names.
  EXPECT_EQ(database_.publicEventCount(nullptr), Value(998));
  EXPECT_EQ(database_.allEventAggregates(nullptr)->size(), 1000u);
}

TEST_F(APMDatabaseEventAggregatesTest, SessionCountsClearForAllNamesAndEverythingCanBeDeleted) {
  put("a", 1, 4);
  put("b", 1, 9);
  ErrorPtr error;
  // Only session counts are reset; the lifetime check below shows that other fields stay as they
  // were.
  ASSERT_TRUE(database_.clearCurrentSessionCounts(&error));
  EXPECT_EQ(database_.eventAggregatesWithName("a", nullptr)->currentSessionCount(), 0);
  EXPECT_EQ(database_.eventAggregatesWithName("b", nullptr)->currentSessionCount(), 0);
  EXPECT_EQ(lifetime("b"), 1);
  ASSERT_TRUE(database_.deleteAllEventAggregates(&error));
  EXPECT_TRUE(database_.allEventAggregates(nullptr)->empty());
}

TEST_F(APMDatabaseEventAggregatesTest, TheSnapshotIsOneCopyOfTheLiveRows) {
  ErrorPtr error;
  // Before any snapshot there is nothing to read, and that is no error.
  EXPECT_EQ(database_.eventAggregatesSnapshotWithName("a", &error), nullptr);
  EXPECT_EQ(error, nullptr);

  put("a", 2);
  put("b", 3);
  ASSERT_TRUE(database_.createEventsSnapshotTable(&error)) << descriptionOf(error);
  put("a", 5);
  // A second snapshot replaces the first instead of adding to it: two rows, not four, and "a"
  // shows the newer value 5.
  ASSERT_TRUE(database_.createEventsSnapshotTable(&error)) << descriptionOf(error);
  EXPECT_EQ(database_.sqliteStore()->rowCountForTableWithName(kAPMEventsSnapshotTable, nullptr), 2);
  const auto a = database_.eventAggregatesSnapshotWithName("a", &error);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->lifetimeCount(), 5);
  EXPECT_EQ(lifetime("a"), 5);

  // Deleting from the snapshot leaves the live rows untouched.
  ASSERT_TRUE(database_.deleteAllEventAggregatesInSnapshot(&error));
  EXPECT_EQ(database_.sqliteStore()->rowCountForTableWithName(kAPMEventsSnapshotTable, nullptr), 0);
}

TEST_F(APMDatabaseEventAggregatesTest, RestoringKeepsAFirstOpenRecordedSinceTheSnapshot) {
  struct Case {
    const char* label;
    std::optional<std::int32_t> snapshotFirstOpen;
    std::optional<std::int32_t> liveFirstOpen;
    std::optional<std::int32_t> restored;
  };
  // Expected "_f" after a restore: a nonzero snapshot value wins (3 over 1). A live value replaces
  // a snapshot value of 0 or a missing one. With no live value, the snapshot value stays.
  const Case cases[] = {
      {"snapshot at 0, live at 1", 0, 1, 1},
      {"snapshot at 3, live at 1", 3, 1, 3},
      {"none in the snapshot, live at 1", std::nullopt, 1, 1},
      {"snapshot at 0, none live", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorPtr error;
    // Each case starts from an empty live table, and the next snapshot replaces whatever an
    // earlier case left.
    ASSERT_TRUE(database_.deleteAllEventAggregates(&error));
    put("kept", 8);
    if (c.snapshotFirstOpen) put("_f", *c.snapshotFirstOpen);
    ASSERT_TRUE(database_.createEventsSnapshotTable(&error));
    ASSERT_TRUE(database_.deleteAllEventAggregates(&error));
    put("gone", 1);
    if (c.liveFirstOpen) put("_f", *c.liveFirstOpen);

    // The restore swaps the live rows for the snapshot rows ("kept" returns and "gone" is
    // dropped), then empties the snapshot.
    ASSERT_TRUE(database_.restoreFromEventsSnapshotTable(&error)) << descriptionOf(error);
    EXPECT_EQ(lifetime("_f"), c.restored);
    EXPECT_EQ(lifetime("kept"), 8);
    EXPECT_EQ(lifetime("gone"), std::nullopt);
    EXPECT_EQ(database_.sqliteStore()->rowCountForTableWithName(kAPMEventsSnapshotTable, nullptr),
              0);
  }
}

TEST_F(APMDatabaseEventAggregatesTest, RestoringWithoutOrFromAnEmptySnapshotChangesNothing) {
  put("a", 2);
  ErrorPtr error;
  // With no snapshot table, the restore succeeds and leaves the live rows alone.
  ASSERT_TRUE(database_.restoreFromEventsSnapshotTable(&error));  // no snapshot table
  ASSERT_TRUE(database_.createEventsSnapshotTable(&error));
  // An empty snapshot is treated like a missing one: the restore keeps "b", which was written
  // after the snapshot.
  ASSERT_TRUE(database_.deleteAllEventAggregatesInSnapshot(&error));
  put("b", 1);
  ASSERT_TRUE(database_.restoreFromEventsSnapshotTable(&error));
  EXPECT_EQ(lifetime("a"), 2);
  EXPECT_EQ(lifetime("b"), 1);
}

TEST_F(APMDatabaseEventAggregatesTest, AFirstOpenThatCannotBeWrittenBackFailsTheRestore) {
  // A full snapshot without "_f" leaves no room for the live one: the restore must say so,
  // and inside the caller's transaction nothing changes.
  fill("events", 1000, "n");
  ErrorPtr error;
  ASSERT_TRUE(database_.createEventsSnapshotTable(&error));
  ASSERT_TRUE(database_.deleteAllEventAggregates(&error));
  put("_f", 1);
  // The snapshot holds 1000 names and no "_f", so writing back the live "_f" would exceed the cap.
  // The restore returns false, which rolls back the whole transaction.
  EXPECT_FALSE(database_.performTransaction(
      [&] { return database_.restoreFromEventsSnapshotTable(&error); }));
  EXPECT_EQ(descriptionOf(error), "Failed to insert data type. Table is full");
  // After the rollback, the live "_f" and all 1000 snapshot rows are still there.
  EXPECT_EQ(lifetime("_f"), 1);
  EXPECT_EQ(database_.sqliteStore()->rowCountForTableWithName(kAPMEventsSnapshotTable, nullptr),
            1000);
}

TEST_F(APMDatabaseEventAggregatesTest, ASnapshotThatCannotBeMadeIsLogged) {
  // Dropping the live table leaves nothing to copy, which forces the snapshot to fail.
  sql("DROP TABLE events");
  ErrorPtr error;
  EXPECT_FALSE(database_.createEventsSnapshotTable(&error));
  EXPECT_NE(error, nullptr);
  const auto lines = monitor_->lines();
  ASSERT_FALSE(lines.empty());
  // The failure must be the last logged line, with this level, code and message.
  EXPECT_EQ(lines.back().level, 4);
  EXPECT_EQ(lines.back().messageCode, 12058);
  EXPECT_EQ(lines.back().message, "Failed to ensure event snapshot table");
}

}  // namespace
