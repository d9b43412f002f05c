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

#include "analytics/audiences/APMESnapshot.h"
#include "analytics/data/APMSqliteStore.h"
#include "platform/error.h"
#include "platform/value.h"

class APMEDatabase {
  struct Passkey {};

 public:
  static constexpr const char* kFileName = "rerora_experimentation_database.sql";
  static constexpr const char* kPendingTable = "pending_snapshot_table";
  static constexpr const char* kActivatedTable = "activated_snapshot_table";
  static constexpr const char* kLaunchedTable = "launched_snapshot_table";
  // Rows read per table.
  static constexpr std::int64_t kTableLimit = 100000;
  // Largest encoded snapshot written or read back. Real snapshots are a few kilobytes; the
  // bound keeps a planted row from costing more than a second of decoding and experiment
  // objects (a larger row reads as one that does not decode, a larger write is refused).
  static constexpr std::size_t kMaxSnapshotBytes = 1 << 20;
  // Age after which an activated snapshot is deleted at start.
  static constexpr double kStaleInterval = 259200;

  // Null (logged 810000-810004) when the path is missing, the store does not open, or the
  // tables cannot be made or have a foreign shape (then the file is deleted).
  static std::unique_ptr<APMEDatabase> initWithPath(const std::optional<std::string>& path);
  APMEDatabase(Passkey, std::unique_ptr<APMSqliteStore> store);
  ~APMEDatabase();

  // One exclusive transaction; the block's false rolls back. False (logged 810007) on failure.
  bool performTransaction(const std::function<bool()>& block);

  // Every row of the table as snapshots, in row order; none (with the error) when the query
  // fails or any row does not decode.
  std::optional<APMESnapshotList> fetchAllPendingSnapshots(platform::ErrorPtr* error);
  std::optional<APMESnapshotList> fetchAllActivatedSnapshots(platform::ErrorPtr* error);
  std::optional<APMESnapshotList> fetchAllLaunchedSnapshots(platform::ErrorPtr* error);

  // Each with its own timestamp and manual flag; stops at the first failure.
  bool upsertPendingExperimentSnapshots(const APMESnapshotList& snapshots,
                                        platform::ErrorPtr* error);
  // The experiment with ID 0 to the launched table, the others to the activated table, both
  // at the time given; then the SDK's pending rows not newer than that time are deleted.
  bool activateSnapshot(const APMESnapshotPtr& snapshot, double timestamp,
                        platform::ErrorPtr* error);
  // Activates every pending row without the manual flag, at its own time, and deletes it.
  bool activatePendingSnapshotsAutomatically(platform::ErrorPtr* error);
  // Activated rows 259200 s old or older.
  bool deleteStaleActivatedSnapshots(platform::ErrorPtr* error);
  // Error code 1 for an empty name.
  bool deleteActivatedExperimentsOfSDKName(const std::string& SDKName, platform::ErrorPtr* error);
  bool deletePendingExperimentsOfSDKName(const std::string& SDKName, platform::ErrorPtr* error);
  bool deleteLaunchedExperimentSDKName(const std::string& SDKName, platform::ErrorPtr* error);

  // The row {sdk_name, snapshotProto, timestamp[, manually_activated]}, replacing the SDK's
  // row of that table; no manual flag leaves the column NULL.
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
  std::optional<APMESnapshotList> fetchAllSnapshotsFromTableWithName(const std::string& tableName,
                                                                     platform::ErrorPtr* error);
  // Null when the row's proto is not a decodable Snapshot or its timestamp not a number.
  static APMESnapshotPtr snapshotFromRow(const platform::Dictionary& row);

  std::unique_ptr<APMSqliteStore> sqliteStore_;
};
