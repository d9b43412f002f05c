// APMETaskManager: the experiment client's background work on its own serial worker queue
// "APMExperimentWorkerQueue": it opens the experiment database at start, applies the pending
// snapshots that need no manual activation, reports what is stored to its delegate (the
// manager), and keeps one fetch of experiments scheduled on the alarm "APMExperimentAlarm":
// every 14400 s after a success, failures retried on a doubling ladder of 1800 s steps, and a
// 43200 s back-off after 429 or 503. Fetch times live in the suite "APMExperimentSuiteName".
//
// APMEExperimentRequestBuilder: the registered SDK properties, turned into the request.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/audiences/experiments/APMEDatabase.h"
#include "analytics/audiences/experiments/APMESnapshot.h"
#include "analytics/data/configuration/APMConfigStore.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/seams/APMExperimentServices.h"
#include "analytics/messages/APMPBMessages.h"
#include "foundation/ZULMutableDictionary.h"
#include "foundation/ZULNetwork.h"
#include "platform/data.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/url_session.h"

class APMETaskManager;

inline constexpr const char* kAPMExperimentErrorDomain =
    "com.rerora.viz.measurement.experiment.ErrorDomain";

// What the task manager tells the manager. Called on the task manager's worker queue.
class APMETaskManagerDelegate {
 public:
  virtual ~APMETaskManagerDelegate() = default;
  virtual bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) = 0;
  virtual void taskManagerDidStart(APMETaskManager& taskManager,
                                   const APMESnapshotList& activatedSnapshots,
                                   const APMESnapshotList& pendingSnapshots,
                                   const APMESnapshotList& launchedSnapshots) = 0;
  // Snapshots of a successful fetch, and the per-SDK errors (SDK name to error).
  virtual void
  taskManagerDidFinishFetching(APMETaskManager& taskManager, const APMESnapshotList& snapshots,
                               const std::map<std::string, platform::ErrorPtr>& errors) = 0;
  // After upsertPendingSnapshots stored them with their manual flags.
  virtual void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager,
                                                    const APMESnapshotList& snapshots) = 0;
};

class APMEExperimentRequestBuilder {
 public:
  static std::shared_ptr<APMEExperimentRequestBuilder> sharedInstance();

  // Stored under its name, replacing an earlier one; null is logged (880000).
  void addSDKProperty(const std::shared_ptr<APMESDKProperty>& property);
  std::shared_ptr<APMPBAppProperty> appPropertyProto() const;
  std::shared_ptr<APMPBExperimentRequest> request() const;

 private:
  ZULMutableDictionary<std::string, std::shared_ptr<APMESDKProperty>> clientPropertyBySDKName_;
};

class APMETaskManager : public std::enable_shared_from_this<APMETaskManager> {
  struct Passkey {};

 public:
  static constexpr const char* kSuiteName = "APMExperimentSuiteName";
  static constexpr const char* kAlarmName = "APMExperimentAlarm";
  static constexpr const char* kSuccessTimestampKey = "APMExperimentFetchSuccessTimestamp";
  static constexpr const char* kFailureTimestampKey = "APMExperimentFetchFailureTimestamp";
  static constexpr const char* kBackoffTimestampKey = "APMExperimentFetchBackoffTimestamp";
  static constexpr const char* kFetchPath = "/sdk-exp";
  static constexpr double kFetchInterval = 14400;
  static constexpr double kRetryStep = 1800;
  static constexpr double kBackoffInterval = 43200;
  static constexpr double kFirstFetchDelay = 10;
  // Database work that found the file held by another process (a sqlite3 shell left in a read
  // transaction) waits, in memory and in order, and is tried again this often (each try first
  // waits out the store's own busy wait). A few activations at most in practice: one SDK here.
  static constexpr double kDatabaseRetrySeconds = 1;
  static constexpr std::size_t kMaxWaitingDatabaseWork = 100;
  // Most bytes an answer may inflate to; inflation stops there, and a larger answer is one
  // that does not inflate. An answer holds one snapshot per registered SDK, a few kilobytes
  // of flags in practice and one SDK in this program, and a snapshot larger than the store
  // takes could not be kept anyway: the bound of one stored snapshot is the bound of the
  // answer.
  static constexpr std::size_t kMaxInflatedAnswerSize = APMEDatabase::kMaxSnapshotBytes;

  // Its own worker queue, the alarm on it, a network client watching the analytics host, the
  // suite "APMExperimentSuiteName", now, and the database in Application Support.
  static std::shared_ptr<APMETaskManager> init();
  static std::shared_ptr<APMETaskManager>
  initWithQueue(platform::QueuePtr workerQueue, std::shared_ptr<APMAlarmTimer> alarm,
                std::shared_ptr<ZULNetwork> network,
                std::shared_ptr<APMConfigStore> persistedStorage, std::string databasePath,
                double initTimestamp);
  APMETaskManager(Passkey, platform::QueuePtr workerQueue, std::shared_ptr<APMAlarmTimer> alarm,
                  std::shared_ptr<ZULNetwork> network,
                  std::shared_ptr<APMConfigStore> persistedStorage, std::string databasePath,
                  double initTimestamp);

  std::shared_ptr<APMETaskManagerDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<APMETaskManagerDelegate>& delegate);
  bool hasMadeInitialFetch() const;
  void setHasMadeInitialFetch(bool hasMadeInitialFetch);
  double initializationTimestamp() const { return initializationTimestamp_; }
  const platform::QueuePtr& workerQueue() const { return workerQueue_; }

  // Asynchronously on the worker queue: open the database, apply pending snapshots, tell the
  // delegate, schedule the first fetch.
  void startTaskManager();
  void startTaskManagerOnWorkerQueue();
  void fetchAllSnapshotsOnWorkerQueue();

  // The time of the next fetch from the last success and failure times, or 0 to stop.
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp,
                                              double lastFailedTimestamp);
  void scheduleFetchingExperimentsOnWorkerQueue();
  void postponeFetchExperiments();
  void fetchExperiments();
  // The response (none without one), the inflated body and the transport error.
  void handleFetchingExperimentsResponse(const std::optional<platform::HTTPURLResponse>& response,
                                         const std::optional<platform::Data>& data,
                                         const platform::ErrorPtr& error);

  // Requests of the manager: argument checked here, database work on the worker queue.
  void activatePendingSnapshot(const APMESnapshotPtr& snapshot, double timestamp);
  void resetToDefaultsForSDKName(const std::string& SDKName);
  void upsertPendingSnapshots(const APMESnapshotList& snapshots);
  void reset();
  void clearAndDelete();

  std::optional<APMESnapshotList>
  experimentSnapshotsFromExperimentResponse(const APMPBExperimentResponse* response);
  std::optional<std::map<std::string, platform::ErrorPtr>>
  errorsFromExperimentResponse(const APMPBExperimentResponse* response);
  std::optional<APMESnapshotList> experimentSnapshotsFromData(const platform::Data& data);
  // The answer decoded, or null when it does not decode or brings more than one start could
  // read back (APMESnapshotBudget): its snapshots and per-SDK answers are measured on the
  // wire before anything is decoded.
  static std::shared_ptr<APMPBExperimentResponse> decodeAnswer(const platform::Data& data);

  void dispatchAsyncOnWorkerQueue(platform::Task block);
  // Inline when already on the worker queue.
  void dispatchSyncOnWorkerQueue(const platform::Task& block);

  // The open database, or null (before start, or when it could not be opened). Worker queue.
  APMEDatabase* database() const { return database_.get(); }

 private:
  // Database work, done or not to be done (Done), or to be tried again once the file's lock
  // passes (Busy).
  enum class DatabaseWork { Done, Busy };
  // Runs the work now when nothing waits for the file, else behind what waits. Worker queue.
  void whenDatabaseFree(std::function<DatabaseWork()> work);
  // Runs what waits, in order, until nothing is left or the file is busy again.
  void retryWaitingDatabaseWork();
  void armDatabaseRetry();
  bool startOnWorkerQueue();
  DatabaseWork activateOnWorkerQueue(const APMESnapshotPtr& snapshot, double timestamp);

  const std::shared_ptr<APMAlarmTimer> alarm_;
  const std::shared_ptr<ZULNetwork> network_;
  const std::shared_ptr<APMConfigStore> persistedStorage_;
  const platform::QueuePtr workerQueue_;
  std::unique_ptr<APMEDatabase> database_;
  const std::string databasePath_;
  std::atomic<bool> hasMadeInitialFetch_{false};
  mutable std::mutex delegateMutex_;
  std::weak_ptr<APMETaskManagerDelegate> delegate_;
  const double initializationTimestamp_;
  // Worker queue only.
  std::deque<std::function<DatabaseWork()>> waitingDatabaseWork_;
  bool databaseRetryArmed_ = false;
};
