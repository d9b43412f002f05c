// The experiment database: opening and the checks of its three tables, the moves of a
// snapshot from pending to activated and launched, stale deletion, and how rows read back
// from a file that is not ours are refused.

#include "analytics/audiences/experiments/APMEDatabase.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/messages/APMPBFlags.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace APMEDatabase_test {

using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;
using ExperimentList = std::vector<std::shared_ptr<APMEExperiment>>;

// The manual clock is pinned at this many seconds since 1970, and it is also the default snapshot
// timestamp, so every staleness bound below is worked out from kNow.
constexpr double kNow = 1'700'000'000;

// A snapshot whose experiment n holds the flag "f<n>" = n.
APMESnapshotPtr snapshot(const std::string& SDKName, const std::vector<std::int64_t>& ids,
                         double timestamp = kNow, bool manual = false) {
  ExperimentList experiments;
  for (const std::int64_t id : ids) {
    // Each experiment gets exactly one flag named after its ID, so the decoded rows can be told
    // apart by their IDs alone.
    experiments.push_back(APMEExperiment::initWithExperimentID(
        id, {{flagWithNameAndValue(Value("f" + std::to_string(id)), Value(id))}}));
  }
  auto made = APMESnapshot::initWithSDKName(SDKName, experiments);
  // Timestamp and manual flag are set after construction; by default a snapshot is stamped kNow
  // and is not manual.
  made->setTimestamp(timestamp);
  made->setManuallyActivated(manual);
  return made;
}

// A snapshot of `experiments` experiments (IDs from 1), each with `flagsEach` flags whose
// string values are `valueBytes` long.
APMESnapshotPtr shapedSnapshot(const std::string& SDKName, std::size_t experiments,
                               std::size_t flagsEach, std::size_t valueBytes) {
  ExperimentList made;
  // IDs start at 1, so no experiment here is ID 0, and a shaped snapshot always lands whole in one
  // table.
  for (std::size_t e = 1; e <= experiments; ++e) {
    std::vector<std::shared_ptr<APMPBFlag>> flags;
    for (std::size_t f = 0; f < flagsEach; ++f) {
      // Flag names repeat across experiments; only the counts and the value length matter to the
      // size bounds tested below.
      flags.push_back(flagWithNameAndValue(Value("f" + std::to_string(f)),
                                           Value(std::string(valueBytes, 'v'))));
    }
    made.push_back(APMEExperiment::initWithExperimentID(static_cast<std::int64_t>(e), flags));
  }
  return APMESnapshot::initWithSDKName(SDKName, made);
}

std::vector<std::int64_t> experimentIDs(const APMESnapshot& snapshot) {
  std::vector<std::int64_t> ids;
  // IDs are kept in the snapshot's own experiment order, so expectations list them as stored.
  for (const auto& each : snapshot.experiments()) ids.push_back(each->experimentID());
  return ids;
}

// Each snapshot as name, IDs and timestamp, in row order.
struct Row {
  std::string SDKName;
  std::vector<std::int64_t> ids;
  double timestamp;
  bool manual;
  // The defaulted comparison includes the exact double timestamp and the manual flag, so expected
  // rows must give both exactly.
  friend bool operator==(const Row&, const Row&) = default;
  // Lets gtest print a readable row when an expectation fails.
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    out << row.SDKName << " [";
    for (const auto id : row.ids) out << id << ' ';
    return out << "] at " << row.timestamp << (row.manual ? " manual" : "");
  }
};

std::vector<Row> rows(const std::optional<APMESnapshotList>& snapshots) {
  std::vector<Row> result;
  // A failed fetch (nullopt) reads as an empty list, so it compares equal to {}; tests that must
  // tell the two apart also check the error.
  for (const auto& each : snapshots.value_or(APMESnapshotList{})) {
    result.push_back(
        {each->SDKName(), experimentIDs(*each), each->timestamp(), each->manuallyActivated()});
  }
  return result;
}

// Runs statements on the file with a connection of its own, outside the store.
void runSQL(const std::filesystem::path& path, const std::string& sql) {
  // The file gets a separate SQLite connection, so the store's own checks on open and read are
  // bypassed.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  char* message = nullptr;
  // sqlite3_exec runs every semicolon-separated statement in the string, which lets one call
  // create a table and insert into it.
  const int result = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(result, SQLITE_OK) << (message ? message : "");
  // sqlite3_free accepts null, so this is needed only when an error message was set.
  sqlite3_free(message);
  sqlite3_close(handle);
}

// Wraps the bytes as an SQLite blob literal, so an encoded proto can be pasted into INSERT text.
std::string hexOf(const platform::Data& data) { return "x'" + data.hexString() + "'"; }

class APMEDatabaseTest : public ::testing::Test {
 protected:
  // Every open goes through the same path under the temporary home, so a reopen sees the file as
  // the previous run left it.
  std::unique_ptr<APMEDatabase> open() { return APMEDatabase::initWithPath(path_.string()); }

  // The database closed, then the statement run on its file, then the database opened again.
  void reopenAfter(const std::string& sql) {
    // The store is closed first, so the outside write happens while no store connection is open,
    // and reopening runs the opening checks on the changed file.
    database_.reset();
    runSQL(path_, sql);
    database_ = open();
    // The inserted rows keep the table's shape, so the reopened store is expected to pass its
    // checks and then meet those rows only when it reads them.
    ASSERT_NE(database_, nullptr);
  }

  std::size_t rowCount(const std::string& table) {
    ErrorPtr error;
    // Reads undecoded raw rows, so it counts what is left in the table after a fetch has deleted
    // rows it could not use.
    const auto stored =
        database_->allDataTypesFromTableWithName(table, APMEDatabase::kTableLimit, &error);
    EXPECT_TRUE(stored);
    // On failure the EXPECT above has already recorded it, and 0 is returned so the caller's count
    // check fails too.
    return stored ? stored->size() : 0;
  }

  // Members are built in declaration order: home, clock and monitor exist before path_ and the
  // database are made, and the database is destroyed before the home.
  testing_support::TemporaryHome home_;
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
  ScopedMonitor monitor_;
  std::filesystem::path path_ = home_.path() / APMEDatabase::kFileName;
  std::unique_ptr<APMEDatabase> database_ = open();
};

TEST_F(APMEDatabaseTest, PendingSnapshotsKeepTheirTimeAndManualFlag) {
  ASSERT_NE(database_, nullptr);
  ErrorPtr error;
  ASSERT_TRUE(database_->upsertPendingExperimentSnapshots(
      {snapshot("a", {1}, 10, true), snapshot("b", {2, 3}, 20, false)}, &error));
  // A second write of one SDK replaces its row.
  ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({snapshot("a", {4}, 30, false)}, &error));
  // The rewritten "a" row now reads after "b", so a replacing write moves a row to the end of row
  // order; its manual flag is replaced too, from true to false.
  EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)),
            (std::vector<Row>{{"b", {2, 3}, 20, false}, {"a", {4}, 30, false}}));
  EXPECT_EQ(error, nullptr);
  // Writing pending rows touches neither of the other two tables.
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)), std::vector<Row>{});
  EXPECT_EQ(rows(database_->fetchAllLaunchedSnapshots(&error)), std::vector<Row>{});
}

TEST_F(APMEDatabaseTest, ActivationSplitsLaunchedFromActivated) {
  ErrorPtr error;
  const double T = 500;
  ASSERT_TRUE(database_->upsertPendingExperimentSnapshots(
      {snapshot("sdk", {0, 7, 9}, T - 1), snapshot("other", {5}, T - 1)}, &error));
  // The activated snapshot carries kNow, but both resulting rows are stamped with the time passed
  // in, T.
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {0, 7, 9}), T, &error));

  // ID 0 goes to the launched table and the nonzero IDs 7 and 9 to the activated table, each as
  // its own row for "sdk".
  EXPECT_EQ(rows(database_->fetchAllLaunchedSnapshots(&error)),
            (std::vector<Row>{{"sdk", {0}, T, false}}));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)),
            (std::vector<Row>{{"sdk", {7, 9}, T, false}}));
  // Only the activated SDK's pending row is removed; "other" keeps its row and time.
  EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)),
            (std::vector<Row>{{"other", {5}, T - 1, false}}));

  // The moved rows carry no manual flag.
  const auto stored =
      database_->allDataTypesFromTableWithName(APMEDatabase::kActivatedTable, 10, &error);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The raw read shows that the column is present but null, and the typed fetch reports that null
  // as false.
  EXPECT_TRUE((*stored)[0]["manually_activated"].isNull());
  EXPECT_EQ((*stored)[0]["sdk_name"], Value("sdk"));
}

TEST_F(APMEDatabaseTest, ActivationDeletesOnlyPendingRowsNotNewerThanItsTime) {
  const double T = 500;
  struct Case {
    double pendingTime;
    bool kept;
  };
  // A pending row stamped T-1 or T is deleted by activation at T, and one stamped T+1 survives, so
  // the bound is inclusive of T.
  for (const Case& c : {Case{T - 1, false}, Case{T, false}, Case{T + 1, true}}) {
    SCOPED_TRACE(c.pendingTime);
    ErrorPtr error;
    ASSERT_TRUE(
        database_->upsertPendingExperimentSnapshots({snapshot("sdk", {3}, c.pendingTime)}, &error));
    ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {3}), T, &error));
    EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)).size(), c.kept ? 1u : 0u);
    // Clears the survivor so each case starts with no pending row for "sdk".
    ASSERT_TRUE(database_->deletePendingExperimentsOfSDKName("sdk", &error));
  }
}

TEST_F(APMEDatabaseTest, ALaunchedOnlySnapshotLeavesTheActivatedRowAlone) {
  ErrorPtr error;
  // A snapshot without ID 0 writes only an activated row.
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {4}), 100, &error));
  // A snapshot with only ID 0 writes only a launched row, and the activated row from time 100 is
  // left as it was.
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {0}), 200, &error));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)),
            (std::vector<Row>{{"sdk", {4}, 100, false}}));
  EXPECT_EQ(rows(database_->fetchAllLaunchedSnapshots(&error)),
            (std::vector<Row>{{"sdk", {0}, 200, false}}));

  // A later activation replaces both rows of the SDK.
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {0, 6}), 300, &error));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)),
            (std::vector<Row>{{"sdk", {6}, 300, false}}));
  EXPECT_EQ(rows(database_->fetchAllLaunchedSnapshots(&error)),
            (std::vector<Row>{{"sdk", {0}, 300, false}}));
}

TEST_F(APMEDatabaseTest, AutomaticActivationSkipsManualRows) {
  ErrorPtr error;
  ASSERT_TRUE(database_->upsertPendingExperimentSnapshots(
      {snapshot("manual", {1}, 10, true), snapshot("auto", {0, 2}, 20, false)}, &error));
  // The automatic activation runs inside a transaction; the lambda's result decides whether it
  // commits.
  ASSERT_TRUE(database_->performTransaction(
      [&] { return database_->activatePendingSnapshotsAutomatically(&error); }));
  // The manual row stays pending, untouched by automatic activation.
  EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)),
            (std::vector<Row>{{"manual", {1}, 10, true}}));
  // Moved at the time the row was fetched.
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)),
            (std::vector<Row>{{"auto", {2}, 20, false}}));
  EXPECT_EQ(rows(database_->fetchAllLaunchedSnapshots(&error)),
            (std::vector<Row>{{"auto", {0}, 20, false}}));
}

TEST_F(APMEDatabaseTest, AnUndecodablePendingRowIsDeletedAndTheOthersActivated) {
  // A pending row whose proto does not decode, stamped 30 and not manual, is placed before the
  // good rows in row order.
  reopenAfter("INSERT INTO pending_snapshot_table VALUES ('bad', x'ffff', 30, 0)");
  ErrorPtr error;
  ASSERT_TRUE(database_->upsertPendingExperimentSnapshots(
      {snapshot("good", {2}, 20), snapshot("manual", {3}, 25, true)}, &error));

  // The transaction still commits: the bad row is reported through `error`, not through the
  // transaction's result.
  EXPECT_TRUE(database_->performTransaction(
      [&] { return database_->activatePendingSnapshotsAutomatically(&error); }));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Received an invalid snapshot from database");
  // Because the lambda returned true, no transaction-failure line (the 810007 of a refused
  // transaction below) is written.
  EXPECT_FALSE(monitor_->logged(810007));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)),
            (std::vector<Row>{{"good", {2}, 20, false}}));
  // The undecodable row is gone with the activated one; the manual one waits.
  EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)),
            (std::vector<Row>{{"manual", {3}, 25, true}}));
}

// Rows that cannot be used are deleted as they are met; the rows after them are still read.
TEST_F(APMEDatabaseTest, AnUnusableRowIsDeletedAndTheOthersRead) {
  // A well-formed encoded proto, used where only another column of the row is bad.
  const auto valid = snapshot("sdk", {1})->proto()->protoBuffer();
  ASSERT_TRUE(valid);
  // A snapshot message without its SDK name (field 1): it decodes but makes no snapshot.
  const auto nameless = APMPBSnapshot::initWithMessageInfo(nullptr)->protoBuffer();
  // Encodes a snapshot over the experiment or flag count bounds; the store itself would refuse to
  // write it, so the tests insert it raw.
  const auto tooMany = [](std::size_t experiments, std::size_t flags) {
    return *shapedSnapshot("bad", experiments, flags, 1)->proto()->protoBuffer();
  };
  // One second past the farthest time an activated row may be stamped ahead of the clock.
  const std::string ahead = std::to_string(kNow + APMEDatabase::kStaleInterval + 1);
  struct Case {
    const char* name;
    std::string values;
    bool activatedOnly;
  };
  // Each case is one raw row in column order: name, proto, timestamp, manual flag.
  const Case cases[] = {
      {"proto is text", "'bad', 'not a blob', 1, 0", false},
      {"proto does not decode", "'bad', x'0a05ff', 1, 0", false},
      {"proto has no SDK name", "'bad', " + hexOf(*nameless) + ", 1, 0", false},
      {"timestamp is text", "'bad', " + hexOf(*valid) + ", 'noon', 0", false},
      {"too many experiments", "'bad', " + hexOf(tooMany(1001, 1)) + ", 1, 0", false},
      {"too many flags", "'bad', " + hexOf(tooMany(1, 10001)) + ", 1, 0", false},
      {"proto too large", "'bad', zeroblob(1048577), 1, 0", false},
      // The name counts with the proto: a row is read whole.
      {"name too large", "hex(zeroblob(524288)), " + hexOf(*valid) + ", 1, 0", false},
      // It would never grow stale.
      {"stamped beyond the staleness window ahead",
       "'bad', " + hexOf(*valid) + ", " + ahead + ", 0", true},
  };
  // Every case except the last runs on all three tables; the future-stamp case applies only to
  // activated rows.
  for (const char* table :
       {APMEDatabase::kPendingTable, APMEDatabase::kActivatedTable, APMEDatabase::kLaunchedTable}) {
    for (const Case& c : cases) {
      if (c.activatedOnly && table != std::string(APMEDatabase::kActivatedTable)) continue;
      SCOPED_TRACE(std::string(table) + ": " + c.name);
      // The bad row is inserted first, so the good row written next follows it in row order.
      reopenAfter(std::string("INSERT INTO ") + table + " VALUES (" + c.values + ")");
      ErrorPtr error;
      ASSERT_TRUE(
          database_->upsertSnapshot(*snapshot("good", {1})->proto(), table, kNow, false, &error));
      const auto fetched = table == std::string(APMEDatabase::kPendingTable)
                               ? database_->fetchAllPendingSnapshots(&error)
                           : table == std::string(APMEDatabase::kActivatedTable)
                               ? database_->fetchAllActivatedSnapshots(&error)
                               : database_->fetchAllLaunchedSnapshots(&error);
      ASSERT_TRUE(fetched);
      ASSERT_EQ(fetched->size(), 1u);
      EXPECT_EQ((*fetched)[0]->SDKName(), "good");
      // Code 2 with this text marks a stored row that could not be used, as distinct from code 1
      // for refused input.
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code(), 2);
      EXPECT_EQ(error->localizedDescription(), "Received an invalid snapshot from database");
      // Only the good row remains, so the bad row was deleted during the fetch.
      EXPECT_EQ(rowCount(table), 1u);
      // Empties the tables so the next case starts clean.
      database_->reset();
    }
  }

  // At the window's edge an activated row is still read.
  ErrorPtr error;
  // Stamped exactly kStaleInterval ahead, the row is at the edge and is read with no error, so
  // only times beyond it are refused.
  ASSERT_TRUE(database_->activateSnapshot(snapshot("edge", {1}),
                                          kNow + APMEDatabase::kStaleInterval, &error));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)).size(), 1u);
  EXPECT_EQ(error, nullptr);
}

// What could not be read back is never written.
TEST_F(APMEDatabaseTest, SnapshotsOverTheBoundsOfOneAreNeverWritten) {
  // One such value fits, two do not, so the size bound lies between about 600 and 1200 KiB of flag
  // data.
  constexpr std::size_t kLargeValue = 600 * 1024;
  struct Case {
    const char* name;
    std::size_t experiments, flagsEach, valueBytes;
    bool fits;
  };
  // Each bound is checked just at and just past it: 1000 experiments or 10000 flags fit, and one
  // more does not.
  const Case cases[] = {
      {"one 600 kB flag", 1, 1, kLargeValue, true}, {"two 600 kB flags", 1, 2, kLargeValue, false},
      {"1000 experiments", 1000, 1, 1, true},       {"1001 experiments", 1001, 1, 1, false},
      {"10000 flags", 1, 10000, 1, true},           {"10001 flags", 1, 10001, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorPtr error;
    EXPECT_EQ(database_->upsertPendingExperimentSnapshots(
                  {shapedSnapshot("sdk", c.experiments, c.flagsEach, c.valueBytes)}, &error),
              c.fits);
    // A refused snapshot leaves no row at all, and the call returns false with code 1.
    EXPECT_EQ(rowCount(APMEDatabase::kPendingTable), c.fits ? 1u : 0u);
    if (!c.fits) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code(), 1);
      EXPECT_EQ(error->localizedDescription(), "Snapshot is too large to store");
    }
    database_->reset();
  }
}

// One budget over the reads of a start: the rows it has room for are read, in row order, and
// every row from the first it has no room for is deleted.
TEST_F(APMEDatabaseTest, AStartReadsNoMoreThanItsBudget) {
  // At 900 KiB per row, four rows (3600 KiB) fit the byte budget and a fifth (4500 KiB) does not.
  constexpr std::size_t kLargeValue = 900 * 1024;
  struct Case {
    const char* name;
    std::size_t pendingRows, launchedRows, experiments, flagsEach, valueBytes;
    std::size_t pendingRead, launchedRead;
  };
  // In "snapshots", 256 of the 300 pending rows are read and the launched rows get nothing; in the
  // shared case, 3 pending rows plus 1 launched row make the same four as in "bytes".
  const Case cases[] = {
      {"snapshots", 300, 2, 1, 1, 1, 256, 0},
      {"bytes", 6, 0, 1, 1, kLargeValue, 4, 0},
      {"experiments", 5, 0, 1000, 1, 1, 4, 0},
      {"flags", 5, 0, 1, 10000, 1, 4, 0},
      {"shared by the tables", 3, 2, 1, 1, kLargeValue, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorPtr error;
    // The first pendingRows rows go to the pending table and the rest to launched, each manual and
    // named sdk0, sdk1, and so on in insertion order.
    for (std::size_t row = 0; row < c.pendingRows + c.launchedRows; ++row) {
      const auto made =
          shapedSnapshot("sdk" + std::to_string(row), c.experiments, c.flagsEach, c.valueBytes);
      ASSERT_TRUE(database_->upsertSnapshot(*made->proto(),
                                            row < c.pendingRows ? APMEDatabase::kPendingTable
                                                                : APMEDatabase::kLaunchedTable,
                                            kNow, true, &error));
    }
    // One budget is passed to both fetches, and pending is fetched first, so launched rows get
    // only what pending left.
    APMESnapshotBudget budget;
    ErrorPtr pendingError;
    ErrorPtr launchedError;
    const auto pending = database_->fetchAllPendingSnapshots(&pendingError, &budget);
    const auto launched = database_->fetchAllLaunchedSnapshots(&launchedError, &budget);
    ASSERT_TRUE(pending && launched);
    ASSERT_EQ(pending->size(), c.pendingRead);
    EXPECT_EQ(launched->size(), c.launchedRead);
    // The first rows, in row order.
    for (std::size_t row = 0; row < pending->size(); ++row) {
      EXPECT_EQ((*pending)[row]->SDKName(), "sdk" + std::to_string(row));
    }
    // Rows a fetch had no room for are deleted, so each table keeps exactly what was read.
    EXPECT_EQ(rowCount(APMEDatabase::kPendingTable), c.pendingRead);
    EXPECT_EQ(rowCount(APMEDatabase::kLaunchedTable), c.launchedRead);
    for (const auto& [error, deleted] :
         {std::pair{pendingError, c.pendingRead < c.pendingRows},
          std::pair{launchedError, c.launchedRead < c.launchedRows}}) {
      // A table gets an error only when some of its rows were dropped.
      ASSERT_EQ(error != nullptr, deleted);
      if (deleted) {
        EXPECT_EQ(error->localizedDescription(), "Snapshots beyond what one start reads");
      }
    }
    database_->reset();
  }
}

TEST_F(APMEDatabaseTest, StaleActivatedRowsGoAndLaunchedRowsStay) {
  ErrorPtr error;
  // Activated rows stamped at or before kNow minus the interval count as stale.
  const double stale = kNow - APMEDatabase::kStaleInterval;
  ASSERT_TRUE(database_->activateSnapshot(snapshot("old", {0, 1}), stale - 1, &error));
  ASSERT_TRUE(database_->activateSnapshot(snapshot("edge", {2}), stale, &error));
  ASSERT_TRUE(database_->activateSnapshot(snapshot("fresh", {3}), stale + 1, &error));
  ASSERT_TRUE(database_->deleteStaleActivatedSnapshots(&error));
  // "old" and "edge" are both gone, so a row exactly at the bound is stale; only "fresh", one
  // second newer, stays.
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)),
            (std::vector<Row>{{"fresh", {3}, stale + 1, false}}));
  // The launched half of "old" survives: stale deletion reaches only the activated table.
  EXPECT_EQ(rows(database_->fetchAllLaunchedSnapshots(&error)),
            (std::vector<Row>{{"old", {0}, stale - 1, false}}));

  // The fresh row ages past the bound as the clock moves on.
  clock_.advance(1);
  // After one second "fresh" sits exactly at the bound, and like "edge" it is deleted.
  ASSERT_TRUE(database_->deleteStaleActivatedSnapshots(&error));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)), std::vector<Row>{});
}

TEST_F(APMEDatabaseTest, DeletesTakeOneSDKFromOneTable) {
  ErrorPtr error;
  for (const char* table :
       {APMEDatabase::kPendingTable, APMEDatabase::kActivatedTable, APMEDatabase::kLaunchedTable}) {
    for (const char* name : {"a", "b"}) {
      // A manual flag of nullopt reads back as false.
      ASSERT_TRUE(
          database_->upsertSnapshot(*snapshot(name, {1})->proto(), table, 1, std::nullopt, &error));
    }
  }
  // Each delete names one SDK in one table; the other SDK, and the same SDK in the other tables,
  // are kept.
  ASSERT_TRUE(database_->deletePendingExperimentsOfSDKName("a", &error));
  ASSERT_TRUE(database_->deleteActivatedExperimentsOfSDKName("b", &error));
  ASSERT_TRUE(database_->deleteLaunchedExperimentSDKName("a", &error));
  EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)),
            (std::vector<Row>{{"b", {1}, 1, false}}));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)),
            (std::vector<Row>{{"a", {1}, 1, false}}));
  EXPECT_EQ(rows(database_->fetchAllLaunchedSnapshots(&error)),
            (std::vector<Row>{{"b", {1}, 1, false}}));

  // An empty name is refused before anything is deleted, with code 1.
  EXPECT_FALSE(database_->deleteActivatedExperimentsOfSDKName("", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Received empty SDK Name");
}

TEST_F(APMEDatabaseTest, NilSnapshotsAreRefusedWithCodeOne) {
  ErrorPtr error;
  // A null snapshot is refused with code 1, not written.
  EXPECT_FALSE(database_->activateSnapshot(nullptr, 1, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Received nil pending snapshot");
}

TEST_F(APMEDatabaseTest, ReadsStopAtTheLimitInRowOrder) {
  ErrorPtr error;
  // Written in the order c, a, b, so row order and name order differ.
  for (const char* name : {"c", "a", "b"}) {
    ASSERT_TRUE(database_->upsertSnapshot(*snapshot(name, {1})->proto(),
                                          APMEDatabase::kPendingTable, 1, true, &error));
  }
  const auto stored =
      database_->allDataTypesFromTableWithName(APMEDatabase::kPendingTable, 2, &error);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0]["sdk_name"], Value("c"));
  EXPECT_EQ((*stored)[1]["sdk_name"], Value("a"));
  // A manual flag of true is stored as the integer 1.
  EXPECT_EQ((*stored)[1]["manually_activated"], Value(1));
}

TEST_F(APMEDatabaseTest, ARefusedTransactionRollsBackAndIsLogged) {
  ErrorPtr error;
  EXPECT_FALSE(database_->performTransaction([&] {
    // The write inside succeeds, but the lambda then returns false, so the transaction is rolled
    // back.
    EXPECT_TRUE(database_->upsertPendingExperimentSnapshots({snapshot("sdk", {1})}, &error));
    return false;
  }));
  EXPECT_TRUE(monitor_->logged(810007));
  // rfind at position 0 checks that the message begins with this prefix.
  EXPECT_EQ(monitor_->lineWithCode(810007)->message.value_or("").rfind("Transaction failed. ", 0),
            0u);
  // Named, so that a person knows which file to look at.
  EXPECT_EQ(monitor_->lineWithCode(810007)->contexts,
            platform::Array{Value(database_->databasePath())});
  // The rollback undid the pending write.
  EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)), std::vector<Row>{});
}

TEST_F(APMEDatabaseTest, ResetEmptiesTheFileAndCloseAndDeleteRemovesIt) {
  ErrorPtr error;
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {0, 1}), 1, &error));
  // Reset empties the tables but leaves the store open and usable.
  ASSERT_TRUE(database_->reset());
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)), std::vector<Row>{});
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {1}), 2, &error));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)).size(), 1u);

  // Deleting succeeds here, so the line that the locked-folder test shows for a failed delete
  // (810005) is not logged.
  database_->closeAndDelete();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(monitor_->logged(810005));
}

TEST_F(APMEDatabaseTest, ATableMissingAColumnSetsTheFileAside) {
  database_.reset();
  std::filesystem::remove(path_);
  // The activated table lacks the manual flag column, which the opening check is expected to
  // refuse.
  runSQL(path_, "CREATE TABLE activated_snapshot_table (sdk_name TEXT NOT NULL PRIMARY KEY, "
                "snapshotProto BLOB NOT NULL, timestamp REAL NOT NULL)");
  // Opening fails, and the table named in the log is the one that failed the check.
  EXPECT_EQ(open(), nullptr);
  ASSERT_TRUE(monitor_->logged(810004));
  EXPECT_EQ(monitor_->lineWithCode(810004)->contexts[0], Value("activated_snapshot_table"));
  ASSERT_TRUE(monitor_->logged(810002));
  EXPECT_EQ(monitor_->lineWithCode(810002)->message,
            "Failed to create or validate required database tables (Init)");
  // The failed-delete line is absent because the file could be moved away.
  EXPECT_FALSE(monitor_->logged(810003));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Exactly one log context names the file's new path under the damaged suffix.
  EXPECT_EQ(analytics_test::contextsHolding(*monitor_, path_.string() + ".damaged-").size(), 1u);

  // The next start makes the file anew.
  EXPECT_NE(open(), nullptr);
}

TEST_F(APMEDatabaseTest, AFileThatCannotBeDeletedIsLogged) {
  database_.reset();
  const auto folder = home_.path() / "locked";
  const auto path = folder / APMEDatabase::kFileName;
  std::filesystem::create_directories(folder);
  // A one-column table that will fail the opening checks.
  runSQL(path, "CREATE TABLE pending_snapshot_table (sdk_name TEXT NOT NULL PRIMARY KEY)");
  // An immutable folder stops the file inside from being removed or moved; where the platform has
  // no such flag, the test is skipped.
  if (!testing_support::setImmutable(folder, true)) GTEST_SKIP() << "no immutable flag here";
  EXPECT_EQ(APMEDatabase::initWithPath(path.string()), nullptr);
  // Cleared before any assertion, so a failing check cannot leave the temporary home undeletable.
  testing_support::setImmutable(folder, false);
  EXPECT_TRUE(monitor_->logged(810002));
  ASSERT_TRUE(monitor_->logged(810003));
  // The failure to delete is logged at level 4, alongside the failed check.
  EXPECT_EQ(monitor_->lineWithCode(810003)->level, 4);
  EXPECT_EQ(monitor_->lineWithCode(810003)->message,
            "Failed to delete old database file after failed validation. Error (Init)");

  std::filesystem::remove(path);
  auto database = APMEDatabase::initWithPath(path.string());
  ASSERT_NE(database, nullptr);
  // Locks the folder again so that closeAndDelete cannot remove the new file.
  testing_support::setImmutable(folder, true);
  database->closeAndDelete();
  testing_support::setImmutable(folder, false);
  // The failed delete is logged and the file is still there.
  EXPECT_TRUE(monitor_->logged(810005));
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A link at the file, even one to nothing, is set aside with one line: SQLite would make the
// file it names wherever that is.
TEST_F(APMEDatabaseTest, ALinkAtTheFileIsSetAsideAndNothingIsMadeOutside) {
  database_.reset();
  std::filesystem::remove(path_);
  // A sibling of the temporary home that does not exist, so the link is dangling.
  const auto outside = home_.path().parent_path() / (home_.path().filename().string() + "-out");
  std::filesystem::create_symlink(outside, path_);
  database_ = open();
  ASSERT_NE(database_, nullptr);
  ErrorPtr error;
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {1}), 1, &error));
  EXPECT_EQ(rows(database_->fetchAllActivatedSnapshots(&error)).size(), 1u);
  // symlink_status checks the path itself without following links: nothing was created outside.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside)));
  // The link was replaced by a regular database file at the same path.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path_)));
  const auto said = analytics_test::contextsHolding(*monitor_, path_.string());
  ASSERT_EQ(said.size(), 1u);
  // A single log context names the path as a damaged link and says where it was moved.
  EXPECT_NE(said[0].find(" is damaged (a link); set aside as "), std::string::npos) << said[0];
}

TEST_F(APMEDatabaseTest, AFileOfAnotherShapeIsSetAsideAndStartsEmpty) {
  database_.reset();
  std::filesystem::remove(path_);
  // An extra fifth column holding a row, as opposed to the missing column above.
  runSQL(path_, "CREATE TABLE pending_snapshot_table (sdk_name TEXT, snapshotProto BLOB, "
                "timestamp REAL, manually_activated INTEGER, extra TEXT);"
                "INSERT INTO pending_snapshot_table VALUES ('x', x'00', 1, 0, 'y')");
  // Unlike a missing column, this file opens successfully.
  database_ = open();
  ASSERT_NE(database_, nullptr);
  ErrorPtr error;
  // The stray row is not read, and the pending table starts empty.
  EXPECT_EQ(rows(database_->fetchAllPendingSnapshots(&error)), std::vector<Row>{});
}

TEST_F(APMEDatabaseTest, UnusablePathsAreRefused) {
  // A missing path is refused with its own logged code, before any file is touched.
  EXPECT_EQ(APMEDatabase::initWithPath(std::nullopt), nullptr);
  EXPECT_TRUE(monitor_->logged(810000));

  // A path below a plain file cannot be opened: the file is not where the database's own folder
  // belongs (a file there would be set aside), but above it.
  const auto blocker = home_.path() / "file";
  std::ofstream(blocker) << "x";
  // The folder and file cannot be created under a plain file, so opening fails with the
  // open-failure line rather than the table-check one.
  EXPECT_EQ(APMEDatabase::initWithPath((blocker / "folder" / "db.sql").string()), nullptr);
  ASSERT_TRUE(monitor_->logged(810001));
  EXPECT_EQ(monitor_->lineWithCode(810001)->message, "Failed to open database (Init)");
}

}  // namespace APMEDatabase_test
