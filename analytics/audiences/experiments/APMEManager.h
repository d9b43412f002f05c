// APMEManager: the process-wide entry of the experiment client. An SDK registers once with
// its property and default flags and gets an APMEClient, through which it reads flag values
// (activated, then launched, then default), activates the newest fetched snapshot, asks
// whether its snapshot is stale and resets to defaults. The manager keeps per SDK name the
// client, its default flags and three snapshots in memory, all state that spans more than one
// table changed on its serial queue "APMEExperimentSerialQueue", and is the delegate of the
// task manager, which owns the database and the fetch schedule.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "analytics/audiences/experiments/APMESnapshot.h"
#include "analytics/audiences/experiments/APMETaskManager.h"
#include "analytics/data/seams/APMExperimentServices.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZULMutableDictionary.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/value.h"

class APMEManager;

// The experiment classes' monitor: the analytics monitor, forwarded unchanged.
class APMEMonitor {
 public:
  explicit APMEMonitor(std::shared_ptr<APMMonitorLogging> monitor) : monitor_(std::move(monitor)) {}
  void logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                    const platform::Array& contexts = {}) const;
  void clearMonitoringData() const;

 private:
  std::shared_ptr<APMMonitorLogging> monitor_;
};

// One line through APMEManager::monitor(), for the experiment classes' own lines.
void APMELog(std::int64_t level, std::int64_t code, const std::string& message,
             const platform::Array& contexts = {});

class APMEClient : public APMEClientInterface, public std::enable_shared_from_this<APMEClient> {
  struct Passkey {};

 public:
  // Null, logged (830000, 830001), without a property or without a flag list.
  static std::shared_ptr<APMEClient>
  initWithSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                      const std::optional<std::vector<std::shared_ptr<APMPBFlag>>>& defaultFlags,
                      const std::shared_ptr<APMEManager>& manager);
  APMEClient(Passkey, std::shared_ptr<APMESDKProperty> property,
             std::vector<std::shared_ptr<APMPBFlag>> defaultFlags,
             std::weak_ptr<APMEManager> manager);

  // Null (830002) for an empty name.
  std::optional<platform::Value> valueForFlag(const std::string& flag) const;
  std::optional<platform::Value> objectForKeyedSubscript(const std::string& flag) const override;
  bool activateLatestSnapshot(platform::ErrorPtr* error) override;
  // The status of its SDK is 1.
  bool hasStaleSnapshot() const;
  void resetToDefaults();

  std::string SDKName() const { return SDKProperty_->name(); }
  std::vector<std::shared_ptr<APMPBFlag>> defaultFlags() const { return defaultFlags_; }
  const std::shared_ptr<APMESDKProperty>& SDKProperty() const { return SDKProperty_; }
  std::shared_ptr<APMEExperimentObserverDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<APMEExperimentObserverDelegate>& delegate) override;

 private:
  const std::shared_ptr<APMESDKProperty> SDKProperty_;
  const std::vector<std::shared_ptr<APMPBFlag>> defaultFlags_;
  const std::weak_ptr<APMEManager> manager_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<APMEExperimentObserverDelegate> delegate_;
};

class APMEManager : public APMEManagerInterface,
                    public APMETaskManagerDelegate,
                    public std::enable_shared_from_this<APMEManager> {
  struct Passkey {};

 public:
  // Status of an SDK's activated snapshot.
  static constexpr std::int64_t kStatusUnregistered = -1;
  static constexpr std::int64_t kStatusNoSnapshot = -2;
  static constexpr std::int64_t kStatusFresh = 0;
  static constexpr std::int64_t kStatusStale = 1;
  static constexpr double kStaleInterval = 259200;

  // Made once with a new task manager, which is then started.
  static std::shared_ptr<APMEManager> sharedInstance();
  static std::shared_ptr<APMEMonitor> monitor();
  // 10000: the library version "10000000" without its last three digits.
  static std::int64_t version();

  static std::shared_ptr<APMEManager>
  initWithTaskManager(std::shared_ptr<APMETaskManager> taskManager);
  APMEManager(Passkey, std::shared_ptr<APMETaskManager> taskManager);

  std::shared_ptr<APMEClientInterface>
  registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                      const platform::Dictionary& defaultFlags) override;
  std::shared_ptr<APMEClient> clientForSDKName(const std::string& SDKName) const;
  platform::Array experimentIDs() override;
  // Number or string, or none. Checks of the arguments come first (800008-800011).
  std::optional<platform::Value> flagValueForFlagName(const std::optional<std::string>& flagName,
                                                      const std::optional<std::string>& SDKName);
  bool activateSnapshotOfSDK(const std::optional<std::string>& SDKName, platform::ErrorPtr* error);
  std::int64_t activatedSnapshotStatusOfSDKName(const std::string& SDKName);
  void resetToDefaultsOfSDKName(const std::string& SDKName);
  void reset() override;
  void clearAndDelete();

  // On the serial queue; the synchronous one runs inline when already on it.
  void dispatchAsyncOnSerialQueue(platform::Task block);
  void dispatchSyncOnSerialQueue(const platform::Task& block);

  bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) override;
  void taskManagerDidStart(APMETaskManager& taskManager, const APMESnapshotList& activatedSnapshots,
                           const APMESnapshotList& pendingSnapshots,
                           const APMESnapshotList& launchedSnapshots) override;
  void
  taskManagerDidFinishFetching(APMETaskManager& taskManager, const APMESnapshotList& snapshots,
                               const std::map<std::string, platform::ErrorPtr>& errors) override;
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager,
                                            const APMESnapshotList& snapshots) override;

  const std::shared_ptr<APMETaskManager>& taskManager() const { return taskManager_; }
  const platform::QueuePtr& queue() const { return queue_; }

 private:
  ZULMutableDictionary<std::string, APMESnapshotPtr> activatedSnapshotsBySDKName_;
  ZULMutableDictionary<std::string, APMESnapshotPtr> pendingSnapshotsBySDKName_;
  ZULMutableDictionary<std::string, APMESnapshotPtr> launchedSnapshotsBySDKName_;
  const std::shared_ptr<APMETaskManager> taskManager_;
  ZULMutableDictionary<std::string, std::shared_ptr<APMEClient>> registeredClientsBySDKName_;
  ZULMutableDictionary<std::string, std::map<std::string, std::shared_ptr<APMPBFlag>>>
      defaultFlagsBySDKName_;
  const platform::QueuePtr queue_;
};
