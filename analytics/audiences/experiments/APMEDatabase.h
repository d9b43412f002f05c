// APMEDatabase: the experiment snapshots on disk, in three tables of one SQLite file:
// "pending_snapshot_table" (fetched, not applied), "activated_snapshot_table" (in force,
// experiments with a non-zero ID) and "launched_snapshot_table" (the experiment with ID 0).
// One row per SDK name in each. Used only on the experiment worker queue; no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/audiences/experiments/APMESnapshot.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "platform/error.h"
#include "platform/value.h"

// How much snapshots from outside (the rows of the file, the service's answers) may cost once
// made into objects, judged from their encoded shape before any object is built. Read and
// copied by the manager, an experiment costs about 2.5 kB and a flag under 1 kB, so the
// counts matter as much as the bytes: a megabyte of six-byte experiments makes 170,000 of
// them, and five such rows would make a start take 2 GB and 13 s.
class APMESnapshotBudget {
 public:
  enum class Verdict {
    Fits,
    // Over the bounds of one snapshot: never written, and a row that is so is damaged.
    TooLarge,
    // Within them, but past what is left.
    Exhausted,
  };

  // Largest encoded snapshot (a row's name included) written or read back. Real snapshots
  // are a few kilobytes: one SDK's handful of running experiments with their flags.
  static constexpr std::size_t kMaxSnapshotBytes = 1 << 20;
  // Experiments of one snapshot. An app takes part in a handful of experiments at once,
  // seldom dozens; a thousand cost a few megabytes.
  static constexpr std::size_t kMaxExperimentsPerSnapshot = 1000;
  // Flags of one snapshot, over all its experiments: ten per experiment at the bound on
  // experiments, or a launched experiment carrying every launched flag of the app.
  static constexpr std::size_t kMaxFlagsPerSnapshot = 10000;
  // One start reads, over all three tables, and one answer brings (nothing is fetched that a
  // start could not read back): at most this many snapshots, one row each...
  static constexpr std::size_t kMaxSnapshots = 256;
  // ...and in bytes, experiments and flags together no more than this many snapshots of the
  // largest kind. In this program one SDK registers, which makes three rows of a few
  // kilobytes; a start that meets every bound holds about 35 MB at its peak
  // (bench/analytics_experiment_start_bench.cc).
  static constexpr std::size_t kLargestSnapshots = 4;

  // The bounds of one start (or one answer), nothing spent.
  APMESnapshotBudget() = default;
  // What a snapshot of that shape would meet; a row whose shape is not known yet is judged
  // by its bytes alone.
  Verdict check(const APMESnapshotShape& shape) const;
  // Takes a snapshot off what is left. A row found damaged takes only its place among the
  // snapshots: it is deleted once met, so it holds no memory and costs its work once.
  void spend(const APMESnapshotShape& shape);
  std::size_t snapshotsLeft() const { return snapshots_; }

 private:
  std::size_t snapshots_ = kMaxSnapshots;
  std::size_t bytes_ = kLargestSnapshots * kMaxSnapshotBytes;
  std::size_t experiments_ = kLargestSnapshots * kMaxExperimentsPerSnapshot;
  std::size_t flags_ = kLargestSnapshots * kMaxFlagsPerSnapshot;
};

class APMEDatabase {
  struct Passkey {};

 public:
  static constexpr const char* kFileName = "rerora_experimentation_database.sql";
  static constexpr const char* kPendingTable = "pending_snapshot_table";
  static constexpr const char* kActivatedTable = "activated_snapshot_table";
  static constexpr const char* kLaunchedTable = "launched_snapshot_table";
  // Rows read per table.
  static constexpr std::int64_t kTableLimit = 100000;
  static constexpr std::size_t kMaxSnapshotBytes = APMESnapshotBudget::kMaxSnapshotBytes;
  // Age after which an activated snapshot is deleted at start. An activated row stamped
  // further than this ahead of now would never age, so it counts as damaged.
  static constexpr double kStaleInterval = 259200;

  // Null (logged 810000-810004) when the path is missing, the store does not open, or the
  // tables cannot be made or have a foreign shape (then the file is deleted).
  static std::unique_ptr<APMEDatabase> initWithPath(const std::optional<std::string>& path);
  APMEDatabase(Passkey, std::unique_ptr<APMSqliteStore> store);
  ~APMEDatabase();

  // One exclusive transaction; the block's false rolls back. False on failure, logged 810007
  // with the file's path, except when another process held the file's lock past the busy wait
  // (lastTransactionFoundFileBusy): nothing failed then, and the same work can be done later.
  bool performTransaction(const std::function<bool()>& block);
  bool lastTransactionFoundFileBusy() const;
  // The file's path, empty when the store is not open.
  std::string databasePath() const;

  // The table's rows as snapshots, in row order, as far as the budget goes (a budget of
  // their own when none is given); none (with the error) when the table cannot be read. One
  // damaged row never hides the others: a row that does not make a snapshot, is over the
  // bounds of one, or (activated) is stamped too far ahead, is deleted, and so is every row
  // from the first the budget has no room for; the rest come back with the error set (code
  // 2, the table as its context).
  std::optional<APMESnapshotList> fetchAllPendingSnapshots(platform::ErrorPtr* error,
                                                           APMESnapshotBudget* budget = nullptr);
  std::optional<APMESnapshotList> fetchAllActivatedSnapshots(platform::ErrorPtr* error,
                                                             APMESnapshotBudget* budget = nullptr);
  std::optional<APMESnapshotList> fetchAllLaunchedSnapshots(platform::ErrorPtr* error,
                                                            APMESnapshotBudget* budget = nullptr);

  // Each with its own timestamp and manual flag; stops at the first failure.
  bool upsertPendingExperimentSnapshots(const APMESnapshotList& snapshots,
                                        platform::ErrorPtr* error);
  // The experiment with ID 0 to the launched table, the others to the activated table, both
  // at the time given; then the SDK's pending rows not newer than that time are deleted.
  bool activateSnapshot(const APMESnapshotPtr& snapshot, double timestamp,
                        platform::ErrorPtr* error);
  // Activates every pending row without the manual flag, at its own time, and deletes it.
  // Rows that cannot be read are deleted as by the fetches: true with the error set.
  bool activatePendingSnapshotsAutomatically(platform::ErrorPtr* error,
                                             APMESnapshotBudget* budget = nullptr);
  // Activated rows 259200 s old or older.
  bool deleteStaleActivatedSnapshots(platform::ErrorPtr* error);
  // Error code 1 for an empty name.
  bool deleteActivatedExperimentsOfSDKName(const std::string& SDKName, platform::ErrorPtr* error);
  bool deletePendingExperimentsOfSDKName(const std::string& SDKName, platform::ErrorPtr* error);
  bool deleteLaunchedExperimentSDKName(const std::string& SDKName, platform::ErrorPtr* error);

  // The row {sdk_name, snapshotProto, timestamp[, manually_activated]}, replacing the SDK's
  // row of that table; no manual flag leaves the column NULL. A snapshot over the bounds of
  // one is refused (code 1): it could not be read back.
  bool upsertSnapshot(const APMPBSnapshot& snapshot, const std::string& tableName, double timestamp,
                      const std::optional<bool>& manuallyActivated, platform::ErrorPtr* error);
  // At most `limit` rows in row order, each column name to value.
  std::optional<std::vector<platform::Dictionary>>
  allDataTypesFromTableWithName(const std::string& tableName, std::int64_t limit,
                                platform::ErrorPtr* error);
  bool deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& tableName,
                                  platform::ErrorPtr* error);

  // Deletes the file and opens a fresh database at the same path (logged 810006 when that
  // fails, after which every call fails).
  bool reset();
  // Closes and deletes the file (810005 when it cannot be deleted).
  void closeAndDelete();

 private:
  // The store, or null with the error set after a reset that could not open it again.
  APMSqliteStore* openStoreOrError(platform::ErrorPtr* error) const;
  struct StoredSnapshot {
    std::int64_t rowID;
    APMESnapshotPtr snapshot;
  };
  // The rows of the table that match `condition` (SQL, with `parameters`), read as the
  // fetches describe, deleting what cannot be used.
  std::optional<std::vector<StoredSnapshot>> readSnapshots(const std::string& tableName,
                                                           const std::string& condition,
                                                           const platform::Array& parameters,
                                                           APMESnapshotBudget* budget,
                                                           platform::ErrorPtr* error);
  std::optional<APMESnapshotList> fetchAllSnapshotsFromTableWithName(const std::string& tableName,
                                                                     APMESnapshotBudget* budget,
                                                                     platform::ErrorPtr* error);
  // Null when the row's proto is not a decodable Snapshot or its timestamp not a number.
  static APMESnapshotPtr snapshotFromRow(const platform::Dictionary& row);

  std::unique_ptr<APMSqliteStore> sqliteStore_;
};
