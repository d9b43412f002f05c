/*
 * Runs the experiment fetch cycle on one serial worker queue. A request is built from the
 * registered SDK properties and the app's own properties, then posted. The gzipped answer is
 * inflated and checked against a snapshot budget from its wire bytes before anything is decoded.
 * The snapshots are stored as pending, and the delegate is told. The next fetch time comes from
 * success, failure and back-off stamps in persistent storage and is armed on an alarm.
 * startTaskManager must run first, because it opens the database, and every later database step
 * returns early while there is none. Database work that finds the file locked by another process
 * waits in a FIFO queue and is retried on a timer; that queue and its retry flag are only touched
 * on the worker queue.
 */
#include "analytics/audiences/experiments/APMETaskManager.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "analytics/audiences/experiments/APMEManager.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/identity/APMEnvironmentInfo.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "foundation/ZULGzip.h"
#include "platform/bundle.h"
#include "platform/date.h"
#include "platform/locale.h"
#include "platform/system_log.h"

namespace {

using platform::Value;

// Fetch times closer to zero than this count as zero, which is the value meaning "no further
// fetch".
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// The number of retry steps after a failure. Step n adds kRetryStep times 2^n, so the sixth step
// ends 63 kRetryStep after the base; a failure beyond that stops fetching.
constexpr int kLadderSteps = 6;

// Fields by index of the request and response messages.
enum ExperimentRequestField : std::int32_t { kRequestAppProperty = 0, kRequestClients = 1 };
// These are field indexes in the message runtime, not wire numbers; indexes 1 and 2 are never set
// by this builder.
enum AppPropertyField : std::int32_t {
  kAppPlatform = 0,
  kAppLanguage = 3,
  kAppBundleID = 4,
  kAppFromAppStore = 5,
  kAppSDKVersion = 6,
};
// Index 0 here is wire field 1 and index 1 is wire field 2, as the constants below restate.
// Likewise kSDKSnapshot at index 2 is wire field 3.
enum ExperimentResponseField : std::int32_t { kResponseSnapshots = 0, kResponseSDKResponses = 1 };
enum SdkResponseField : std::int32_t { kSDKName = 0, kSDKStatus = 1, kSDKSnapshot = 2 };
// The same fields by their numbers on the wire.
constexpr std::uint32_t kWireResponseSnapshots = 1;
constexpr std::uint32_t kWireResponseSDKResponses = 2;
constexpr std::uint32_t kWireSDKSnapshot = 3;

// Seconds since 1970 as a double; every stored stamp and schedule in this file uses this scale.
double dateNow() { return platform::Date::now().timeIntervalSince1970(); }

// A stored time is a setting on disk, so anything but a finite number reads as none: a NaN
// or infinity would otherwise survive every comparison of the schedule and arm the alarm
// with a delay that is no number.
double storedTime(APMConfigStore& storage, const char* key) {
  const double value = storage.doubleForKey(key);
  return std::isfinite(value) ? value : 0;
}

// Maps an SDK status from the answer to an error code: 1 gives -2, 2 gives -3, 3 gives -4, and any
// other value gives -1. For example, status 7 gives -1. Status 0 never gets here, because the
// caller skips it.
std::int64_t errorCodeForStatus(std::uint32_t status) {
  switch (status) {
  case 1:
    return -2;
  case 2:
    return -3;
  case 3:
    return -4;
  default:
    return -1;
  }
}

}  // namespace

// APMEExperimentRequestBuilder

std::shared_ptr<APMEExperimentRequestBuilder> APMEExperimentRequestBuilder::sharedInstance() {
  // Never destroyed: the experiment queues may still build a request at exit.
  static const auto* const shared = new std::shared_ptr<APMEExperimentRequestBuilder>(
      std::make_shared<APMEExperimentRequestBuilder>());
  // Every caller shares this one builder, so properties added through any caller reach every
  // request.
  return *shared;
}

// Properties are keyed by their name, so adding a second property with the same name replaces the
// first.
void APMEExperimentRequestBuilder::addSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property) {
  if (!property) {
    APMELog(2, 880000, "Cannot add an empty SDK property.");
    return;
  }
  clientPropertyBySDKName_.setObject(property, property->name());
}

// Returns null only when the message cannot be made. The language field is left unset when no
// language can be derived from the preferred list.
std::shared_ptr<APMPBAppProperty> APMEExperimentRequestBuilder::appPropertyProto() const {
  auto app = APMPBAppProperty::initWithMessageInfo(nullptr);
  if (!app) return nullptr;
  nano_set_string_field(app.get(), kAppPlatform, "macos");
  if (const auto language = APMEnvironmentInfo::userDefaultLanguageFromPreferredLanguages(
          platform::Locale::preferredLanguages())) {
    nano_set_string_field(app.get(), kAppLanguage, *language);
  }
  nano_set_string_field(app.get(), kAppBundleID, platform::Bundle::main().bundleIdentifier());
  nano_set_bool_field(app.get(), kAppFromAppStore, ZULAppEnvironmentUtil::isFromAppStore());
  nano_set_int64(app.get(), kAppSDKVersion, APMEManager::version());
  return app;
}

// Clients follow the dictionary's order, and a property whose proto is null is skipped. The
// clients field is set only when at least one client remains, and the app property is added when
// it could be built.
std::shared_ptr<APMPBExperimentRequest> APMEExperimentRequestBuilder::request() const {
  auto request = APMPBExperimentRequest::initWithMessageInfo(nullptr);
  if (!request) return nullptr;
  NanoObjectArray clients;
  for (const auto& [name, property] : clientPropertyBySDKName_.dictionary()) {
    if (auto client = property->proto()) clients.emplace_back(NanoMessagePtr(std::move(client)));
  }
  if (!clients.empty()) nano_set_array(request.get(), kRequestClients, &clients);
  if (const auto app = appPropertyProto())
    nano_set_message(request.get(), kRequestAppProperty, app.get());
  return request;
}

// APMETaskManager

std::shared_ptr<APMETaskManager> APMETaskManager::init() {
  // Every step of the manager runs on this one serial queue, which is what keeps the database, the
  // waiting work and the retry flag single-threaded.
  auto queue = platform::Queue::serial("APMExperimentWorkerQueue");
  auto alarm = APMMakeAlarm(queue, kAlarmName);
  // With no alarm, scheduleFetchingExperimentsOnWorkerQueue returns before arming anything.
  // Fetches then happen only through direct calls.
  if (!alarm) {
    // Only the engine makes alarms; a process without it still serves stored snapshots.
    static std::once_flag once;
    // The warning is written once per process, however many managers are made.
    std::call_once(once, [] {
      platform::SystemLog::write(platform::SystemLog::Warning,
                                 "Experiments: no alarm available, fetches are never scheduled");
    });
  }
  // The production wiring; initTimestamp becomes the base of the retry ladder while no fetch has
  // ever succeeded.
  return initWithQueue(std::move(queue), std::move(alarm), ZULNetwork::init(),
                       std::make_shared<APMUserDefaults>(std::string(kSuiteName)),
                       APMApplicationSupportPath(APMEDatabase::kFileName), dateNow());
}

// The injection point for each collaborator, so tests can supply a queue, alarm, network, store,
// path and clock start of their own.
std::shared_ptr<APMETaskManager>
APMETaskManager::initWithQueue(platform::QueuePtr workerQueue, std::shared_ptr<APMAlarmTimer> alarm,
                               std::shared_ptr<ZULNetwork> network,
                               std::shared_ptr<APMConfigStore> persistedStorage,
                               std::string databasePath, double initTimestamp) {
  return std::make_shared<APMETaskManager>(Passkey(), std::move(workerQueue), std::move(alarm),
                                           std::move(network), std::move(persistedStorage),
                                           std::move(databasePath), initTimestamp);
}

APMETaskManager::APMETaskManager(Passkey, platform::QueuePtr workerQueue,
                                 std::shared_ptr<APMAlarmTimer> alarm,
                                 std::shared_ptr<ZULNetwork> network,
                                 std::shared_ptr<APMConfigStore> persistedStorage,
                                 std::string databasePath, double initTimestamp)
    : alarm_(std::move(alarm)), network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)), workerQueue_(std::move(workerQueue)),
      databasePath_(std::move(databasePath)), initializationTimestamp_(initTimestamp) {}

// The delegate is held weakly, so this returns null once it is gone. The mutex guards the weak
// pointer against a concurrent setDelegate.
std::shared_ptr<APMETaskManagerDelegate> APMETaskManager::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void APMETaskManager::setDelegate(const std::weak_ptr<APMETaskManagerDelegate>& delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = delegate;
}

// The flag is also consumed by fetchTimeFromLastSuccessfulTimestamp, whose first call in the
// process sets it.
bool APMETaskManager::hasMadeInitialFetch() const { return hasMadeInitialFetch_.load(); }

void APMETaskManager::setHasMadeInitialFetch(bool hasMadeInitialFetch) {
  hasMadeInitialFetch_.store(hasMadeInitialFetch);
}

// The task captures a weak pointer, so a queued start neither keeps the manager alive nor runs
// after it is destroyed.
void APMETaskManager::startTaskManager() {
  dispatchAsyncOnWorkerQueue([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

// The database is opened on the worker queue. Stored snapshots are handed over before the first
// fetch is scheduled, so the delegate starts from what is on disk.
void APMETaskManager::startTaskManagerOnWorkerQueue() {
  APMSchedulerCheckOnBackgroundThread("startTaskManagerOnWorkerQueue");
  database_ = APMEDatabase::initWithPath(databasePath_);
  // Without its file the client keeps the defaults: fetched snapshots could not be kept.
  if (!database_) return;
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

// The start goes through the waiting queue, so a locked file delays it rather than losing it.
void APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  APMSchedulerCheckOnBackgroundThread("fetchAllSnapshotsOnWorkerQueue");
  if (!database_) return;
  // A file another process holds is no failed start: the start waits for it, and the delegate
  // hears of the stored snapshots once it could read them.
  whenDatabaseFree([this] {
    if (!database_) return DatabaseWork::Done;
    // Done when the start worked or failed for a reason other than a busy file; only a busy file
    // is retried.
    return startOnWorkerQueue() || !database_->lastTransactionFoundFileBusy() ? DatabaseWork::Done
                                                                              : DatabaseWork::Busy;
  });
}

// One transaction deletes stale activated rows and activates pending ones automatically. After it
// commits, three reads share one budget. Returns false only when that transaction failed.
bool APMETaskManager::startOnWorkerQueue() {
  APMEDatabase& database = *database_;
  // What this start reads, over the activation and the three reads together.
  APMESnapshotBudget budget;
  const bool started = database.performTransaction([&database, &budget] {
    platform::ErrorPtr error;
    // A false result that comes with no error is not treated as a failure, and the transaction
    // goes on.
    if (!database.deleteStaleActivatedSnapshots(&error) && error) {
      APMELog(1, 820006, "Cannot delete stale activated snapshots. Error",
              {APMErrorDescriptionContext(error)});
      return false;
    }
    error = nullptr;
    const bool activated = database.activatePendingSnapshotsAutomatically(&error, &budget);
    // Rows that could not be activated were deleted; the others went on.
    if (error) {
      APMELog(1, 820007, "Cannot activate pending snapshots automatically. Error",
              {APMErrorDescriptionContext(error)});
    }
    // The transaction commits when activation succeeded, or when it reported failure without an
    // error.
    return activated || !error;
  });
  // A busy file is not logged here: whenDatabaseFree reports the wait itself, and the start is
  // retried.
  if (!started) {
    if (!database.lastTransactionFoundFileBusy()) {
      APMELog(2, 820008, "Failed to start the task manager");
    }
    return false;
  }
  APMELog(8, 820009, "Successfully start the task manager");
  const auto target = delegate();
  // Without a delegate, nothing is read, and the start still counts as done.
  if (!target) return true;
  // A read that had to delete rows still hands over the others, and says why.
  const auto read = [](std::optional<APMESnapshotList> snapshots, const platform::ErrorPtr& error,
                       std::int64_t code, const char* message) {
    if (error) APMELog(2, code, message, {APMErrorDescriptionContext(error)});
    return snapshots ? std::move(*snapshots) : APMESnapshotList();
  };
  platform::ErrorPtr activatedError;
  platform::ErrorPtr pendingError;
  platform::ErrorPtr launchedError;
  const APMESnapshotList activated =
      read(database.fetchAllActivatedSnapshots(&activatedError, &budget), activatedError, 820010,
           "Error in fetching all activated snapshots. Error");
  const APMESnapshotList pending =
      read(database.fetchAllPendingSnapshots(&pendingError, &budget), pendingError, 820011,
           "Error in fetching all pending snapshots. Error");
  const APMESnapshotList launched =
      read(database.fetchAllLaunchedSnapshots(&launchedError, &budget), launchedError, 820012,
           "Error in fetching all launched snapshots. Error");
  // Activated, pending and launched lists are passed in that order, all read after the activation
  // above.
  target->taskManagerDidStart(*this, activated, pending, launched);
  return true;
}

// When nothing is waiting, the work runs at once and is queued only if it reports Busy. Otherwise
// new work is queued behind the rest, without running, so it cannot overtake work already waiting.
// Once kMaxWaitingDatabaseWork entries wait, new work is dropped with a log.
void APMETaskManager::whenDatabaseFree(std::function<DatabaseWork()> work) {
  if (waitingDatabaseWork_.empty()) {
    if (work() == DatabaseWork::Done) return;
    APMELog(2, 820026,
            "Experiment snapshots wait for the database " + database_->databasePath() +
                ": another process holds its lock. They are stored once it is free");
  } else if (waitingDatabaseWork_.size() >= kMaxWaitingDatabaseWork) {
    APMELog(1, 820027, "Experiment snapshot not stored: " + database_->databasePath() + " is busy");
    return;
  }
  waitingDatabaseWork_.push_back(std::move(work));
  armDatabaseRetry();
}

// At most one retry is pending at any time; further calls while it is armed do nothing.
void APMETaskManager::armDatabaseRetry() {
  if (databaseRetryArmed_) return;
  databaseRetryArmed_ = true;
  workerQueue_->after(kDatabaseRetrySeconds, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->retryWaitingDatabaseWork();
  });
}

// Work runs in FIFO order. The first entry still Busy stays at the front and re-arms the timer, so
// nothing behind it runs before it.
void APMETaskManager::retryWaitingDatabaseWork() {
  databaseRetryArmed_ = false;
  while (!waitingDatabaseWork_.empty()) {
    if (waitingDatabaseWork_.front()() == DatabaseWork::Busy) {
      armDatabaseRetry();
      return;
    }
    waitingDatabaseWork_.pop_front();
  }
}

// A success stamp of 1200 with current time 1000 is read as 800. The first call in the process
// returns next, but never earlier than kFirstFetchDelay from now. With no failure it returns
// success plus kFetchInterval. After a failure, the ladder from base B with step R tries B+R,
// B+3R, B+7R, ... B+63R and returns the first time past the failure. If none is past it, the
// result is 0, which means stop.
double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp,
                                                             double lastFailedTimestamp) {
  const double current = dateNow();
  // A success stamped in the future (a clock set back) counts as lying that far in the past.
  const double success = current - std::fabs(lastSuccessfulTimestamp - current);
  double next = success + kFetchInterval;
  if (!hasMadeInitialFetch_.exchange(true)) return std::max(next, current + kFirstFetchDelay);
  if (lastFailedTimestamp <= 0) return next;
  // A stored success of 0 (none) makes success exactly 0. The ladder then counts from the
  // manager's creation time rather than from 1970.
  if (success == 0) next = initializationTimestamp_;
  for (int step = 0; step < kLadderSteps; ++step) {
    next += std::ldexp(kRetryStep, step);
    if (next > lastFailedTimestamp) return next;
  }
  return 0;
}

// Computes the next fetch time from the stored stamps and arms the alarm for it, unless an earlier
// alarm is already set.
void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  APMSchedulerCheckOnBackgroundThread("scheduleFetchingExperimentsOnWorkerQueue");
  APMConfigStore& storage = *persistedStorage_;
  double next = fetchTimeFromLastSuccessfulTimestamp(storedTime(storage, kSuccessTimestampKey),
                                                     storedTime(storage, kFailureTimestampKey));
  // Removing the success stamp makes later schedules take their ladder base from the
  // initialization time.
  if (std::fabs(next) < kEpsilon) {
    storage.removeObjectForKey(kSuccessTimestampKey);
    APMELog(2, 820024, "Network attempted too many times. Will not schedule new network.");
    return;
  }
  if (!alarm_) return;
  const double current = dateNow();
  const double scheduled = alarm_->scheduledTimeIntervalSince1970().value_or(0);
  // A scheduled time of 0 means no alarm is armed. An armed alarm is replaced only by a strictly
  // earlier time.
  if (scheduled != 0 && next >= scheduled) {
    APMELog(8, 820017,
            "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
            {Value(scheduled - current)});
    return;
  }
  // Like a success, a back-off stamped in the future (a clock set back, or a planted value)
  // counts as lying that far in the past: taken as it stands, it would hold fetching off
  // until that time and 43200 s more, however far away.
  double backoff = storedTime(storage, kBackoffTimestampKey);
  // For example, a back-off of 1300 with current time 1000 becomes 700.
  if (backoff > current) backoff = current - (backoff - current);
  // A back-off holds for kBackoffInterval from its stamp. Within that window the fetch is moved to
  // its end, if that is later than the time already computed.
  if (std::fabs(backoff) >= kEpsilon && current - backoff < kBackoffInterval) {
    next = std::max(backoff + kBackoffInterval, next);
  }
  double delay = next - current;
  // A time already past, or now, becomes a 1 ms delay, so the alarm fires at once with a positive
  // delay.
  if (delay < 0 || std::fabs(delay) < kEpsilon) delay = 0.001;
  // When a delegate declines, the fetch is postponed. With no delegate at all, the fetch goes
  // ahead.
  alarm_->runAfterDelay(delay, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    const auto target = self->delegate();
    if (target && !target->taskManagerShouldFetchExperiments(*self)) {
      self->postponeFetchExperiments();
    } else {
      self->fetchExperiments();
    }
  });
}

// Records a success now and clears failure and back-off, so the next fetch is a full
// kFetchInterval away.
void APMETaskManager::postponeFetchExperiments() {
  persistedStorage_->setDouble(dateNow(), kSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kBackoffTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// A request that could not be built is sent with an empty body. The reply is delivered on the
// worker queue.
void APMETaskManager::fetchExperiments() {
  const auto request = APMEExperimentRequestBuilder::sharedInstance()->request();
  const auto payload = request ? request->protoBuffer() : std::nullopt;
  APMELog(8, 820001, "Fetching new experiments. Request", {APMMessageContext(request.get())});
  if (!network_) {
    // No client to send with: the attempt fails like one that found no connection.
    handleFetchingExperimentsResponse(std::nullopt, std::nullopt, nullptr);
    return;
  }
  const std::string url =
      ZIRServiceHosts::analyticsServiceBaseURL(ZIRServiceHosts::analyticsServiceHost()) +
      kFetchPath;
  network_->postURL(
      url, payload.value_or(platform::Data()), workerQueue_, false,
      [weak = weak_from_this()](std::optional<platform::HTTPURLResponse> response,
                                std::optional<platform::Data> data, platform::ErrorPtr error) {
        const auto self = weak.lock();
        if (!self) return;
        std::optional<platform::Data> inflated;
        // An empty body is not inflated, and inflation is capped at kMaxInflatedAnswerSize. A
        // failed inflation leaves no data, which a 200 or 204 then decodes as an empty answer.
        if (data && data->length() > 0) {
          platform::ErrorPtr inflateError;
          inflated = zul_dataByInflatingGzippedData(*data, &inflateError, kMaxInflatedAnswerSize);
          if (!inflated && inflateError) {
            APMELog(2, 820023, "Cannot inflate downloaded experiment data. Error",
                    {APMErrorDescriptionContext(inflateError)});
          }
        }
        self->handleFetchingExperimentsResponse(response, inflated, error);
      });
}

void APMETaskManager::handleFetchingExperimentsResponse(
    const std::optional<platform::HTTPURLResponse>& response,
    const std::optional<platform::Data>& data, const platform::ErrorPtr& error) {
  // No response at all counts as code 0 and takes the failure path.
  const long code = response ? response->statusCode : 0;
  const double current = dateNow();
  APMConfigStore& storage = *persistedStorage_;
  // The stamps are written before decoding, so even an answer refused by the budget counts as a
  // success for scheduling.
  if (code == 200 || code == 204) {
    // No body (204, or one that did not inflate) decodes as an empty answer.
    const auto decoded = decodeAnswer(data.value_or(platform::Data()));
    APMELog(8, 820003, "Successful fetch. Got network response. Code, data",
            {Value(static_cast<std::int64_t>(code)), APMMessageContext(decoded.get())});
    storage.setDouble(current, kSuccessTimestampKey);
    storage.removeObjectForKey(kFailureTimestampKey);
    storage.removeObjectForKey(kBackoffTimestampKey);
    const APMESnapshotList snapshots =
        experimentSnapshotsFromExperimentResponse(decoded.get()).value_or(APMESnapshotList());
    const std::map<std::string, platform::ErrorPtr> errors =
        errorsFromExperimentResponse(decoded.get())
            .value_or(std::map<std::string, platform::ErrorPtr>());
    // The delegate below receives the snapshots even when storing them failed.
    if (!snapshots.empty() && database_) {
      platform::ErrorPtr upsertError;
      if (!database_->upsertPendingExperimentSnapshots(snapshots, &upsertError) && upsertError) {
        platform::Array names;
        for (const auto& snapshot : snapshots) names.push_back(Value(snapshot->SDKName()));
        APMELog(1, 820022, "Cannot upsert pending snapshots. Error, snapshots",
                {APMErrorDescriptionContext(upsertError), Value(std::move(names))});
      }
    }
    if (const auto target = delegate())
      target->taskManagerDidFinishFetching(*this, snapshots, errors);
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  // Only 503 and 429 start a back-off. Every other failure code, including 0, only moves the retry
  // ladder.
  storage.setDouble(current, kFailureTimestampKey);
  if (code == 503 || code == 429) storage.setDouble(current, kBackoffTimestampKey);
  APMELog(1, 820002, "Network fetch failed. Will retry later. Code, error",
          {Value(static_cast<std::int64_t>(code)), APMErrorDescriptionContext(error)});
  scheduleFetchingExperimentsOnWorkerQueue();
}

// A null snapshot is refused here, before anything is queued.
void APMETaskManager::activatePendingSnapshot(const APMESnapshotPtr& snapshot, double timestamp) {
  if (!snapshot) {
    APMELog(0, 820013, "Cannot activate an empty snapshot");
    return;
  }
  // The snapshot and timestamp are captured by value, so the queued work holds its own reference
  // until it runs.
  dispatchAsyncOnWorkerQueue([weak = weak_from_this(), snapshot, timestamp] {
    const auto self = weak.lock();
    if (!self || !self->database_) return;
    // The manager has activated it already: the file must follow, or the next start would
    // find it pending still.
    self->whenDatabaseFree([self = self.get(), snapshot, timestamp] {
      return self->activateOnWorkerQueue(snapshot, timestamp);
    });
  });
}

// Done unless the transaction failed because the file was busy, so only a busy file is retried.
APMETaskManager::DatabaseWork
APMETaskManager::activateOnWorkerQueue(const APMESnapshotPtr& snapshot, double timestamp) {
  if (!database_) return DatabaseWork::Done;
  APMEDatabase& database = *database_;
  const bool stored = database.performTransaction([&] {
    platform::ErrorPtr error;
    if (!database.activateSnapshot(snapshot, timestamp, &error) && error) {
      APMELog(1, 820014, "Cannot activate snapshot for SDK Name. Error",
              {Value(snapshot->SDKName()), APMErrorDescriptionContext(error)});
      return false;
    }
    return true;
  });
  // Any other failure said why, with the file's name, and would fail the same way again.
  return stored || !database.lastTransactionFoundFileBusy() ? DatabaseWork::Done
                                                            : DatabaseWork::Busy;
}

// An empty name is refused at once. Otherwise the activated experiments of that SDK are deleted on
// the worker queue.
void APMETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    APMELog(1, 820018, "Cannot reset to defaults for empty SDK name");
    return;
  }
  dispatchAsyncOnWorkerQueue([weak = weak_from_this(), SDKName] {
    const auto self = weak.lock();
    if (!self || !self->database_) return;
    platform::ErrorPtr error;
    if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error) && error) {
      APMELog(1, 820019, "Cannot reset to defaults in the database. SDK Name, error",
              {Value(SDKName), APMErrorDescriptionContext(error)});
    }
  });
}

// The delegate hears of the snapshots only when the upsert succeeded; a failure is logged instead.
void APMETaskManager::upsertPendingSnapshots(const APMESnapshotList& snapshots) {
  if (snapshots.empty()) {
    APMELog(2, 820020, "Cannot upsert empty pending snapshot list");
    return;
  }
  dispatchAsyncOnWorkerQueue([weak = weak_from_this(), snapshots] {
    const auto self = weak.lock();
    if (!self || !self->database_) return;
    platform::ErrorPtr error;
    if (self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
      if (const auto target = self->delegate()) {
        target->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
      }
    } else {
      APMELog(1, 820021, "Cannot upsert pending snapshots into the database. Error",
              {APMErrorDescriptionContext(error)});
    }
  });
}

// The stamps are cleared after the database reset, so the schedule reads a success of 0 and no
// failure. After the process's first schedule, next is kFetchInterval seconds after 1970, long
// past. The delay becomes 1 ms, replacing any later alarm, so a fetch follows at once.
void APMETaskManager::reset() {
  dispatchAsyncOnWorkerQueue([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    // What waited for the file belonged to what is reset.
    self->waitingDatabaseWork_.clear();
    if (self->database_) self->database_->reset();
    APMConfigStore& storage = *self->persistedStorage_;
    storage.removeObjectForKey(kBackoffTimestampKey);
    storage.removeObjectForKey(kFailureTimestampKey);
    storage.removeObjectForKey(kSuccessTimestampKey);
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

// Like reset, but the file is closed and deleted, and no new fetch is scheduled.
void APMETaskManager::clearAndDelete() {
  dispatchAsyncOnWorkerQueue([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->waitingDatabaseWork_.clear();
    if (self->database_) self->database_->closeAndDelete();
    APMConfigStore& storage = *self->persistedStorage_;
    storage.removeObjectForKey(kBackoffTimestampKey);
    storage.removeObjectForKey(kFailureTimestampKey);
    storage.removeObjectForKey(kSuccessTimestampKey);
  });
}

// Top-level snapshots are used first. Only when there are none are the per-SDK answers read. A
// non-empty name in an answer overwrites the name in its snapshot. Snapshots that fail to convert
// are logged and skipped, so the list may be empty but is never none for a non-null response.
std::optional<APMESnapshotList> APMETaskManager::experimentSnapshotsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  if (response == nullptr) {
    APMELog(2, 820015, "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<APMPBSnapshot>> protos =
      APMMessagesAt<APMPBSnapshot>(response, kResponseSnapshots);
  if (protos.empty() && nano_has_field(response, kResponseSDKResponses)) {
    for (const auto& answer : APMMessagesAt<APMPBSdkResponse>(response, kResponseSDKResponses)) {
      auto snapshot = APMMessageAt<APMPBSnapshot>(answer.get(), kSDKSnapshot);
      if (!snapshot) continue;
      const auto name = nano_get_string(answer.get(), kSDKName);
      if (name && !name->empty())
        nano_set_string_field(snapshot.get(), APMPBSnapshotFields::kSDKName, *name);
      protos.push_back(std::move(snapshot));
    }
  }
  APMESnapshotList snapshots;
  snapshots.reserve(protos.size());
  for (const auto& proto : protos) {
    if (auto snapshot = APMESnapshot::initWithProtobuf(*proto)) {
      snapshots.push_back(std::move(snapshot));
    } else {
      APMELog(2, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

// None when the answer has no per-SDK part. Status 0 and nameless answers are skipped, and a
// repeated name keeps the last answer's error.
std::optional<std::map<std::string, platform::ErrorPtr>>
APMETaskManager::errorsFromExperimentResponse(const APMPBExperimentResponse* response) {
  if (response == nullptr || !nano_has_field(response, kResponseSDKResponses)) return std::nullopt;
  std::map<std::string, platform::ErrorPtr> errors;
  for (const auto& answer : APMMessagesAt<APMPBSdkResponse>(response, kResponseSDKResponses)) {
    // The status is unsigned on the wire; read as such, a large code stays "4 and above".
    const auto status = static_cast<std::uint32_t>(nano_get_int32(answer.get(), kSDKStatus));
    const auto name = nano_get_string(answer.get(), kSDKName);
    if (status == 0 || !name || name->empty()) continue;
    errors[*name] = platform::makeError(kAPMExperimentErrorDomain, errorCodeForStatus(status));
  }
  return errors;
}

// Empty data is refused before decoding. Data that fails the budget decodes as null and yields
// none through the null check.
std::optional<APMESnapshotList>
APMETaskManager::experimentSnapshotsFromData(const platform::Data& data) {
  if (data.length() == 0) {
    APMELog(2, 820025, "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  const auto response = decodeAnswer(data);
  return experimentSnapshotsFromExperimentResponse(response.get());
}

// Walks the encoded bytes twice, without decoding, and charges every snapshot's shape to one
// shared budget. A malformed part, or one that would exceed the budget, drops the whole answer as
// null. Only answers that pass are decoded.
std::shared_ptr<APMPBExperimentResponse> APMETaskManager::decodeAnswer(const platform::Data& data) {
  // Every snapshot, and every per-SDK answer (one SDK each, with or without its snapshot),
  // takes its share, so that nothing is decoded that would be refused afterwards.
  APMESnapshotBudget budget;
  const auto take = [&budget](const std::optional<APMESnapshotShape>& shape) {
    if (!shape || budget.check(*shape) != APMESnapshotBudget::Verdict::Fits) return false;
    budget.spend(*shape);
    return true;
  };
  const bool fits =
      data.length() <= kMaxInflatedAnswerSize &&
      APMEForEachEncodedMessage(data.vector(), kWireResponseSnapshots,
                                [&take](std::span<const std::uint8_t> snapshot) {
                                  return take(APMESnapshot::shapeOfEncodedSnapshot(snapshot));
                                }) &&
      APMEForEachEncodedMessage(
          data.vector(), kWireResponseSDKResponses, [&take](std::span<const std::uint8_t> answer) {
            // A snapshot given in several pieces is decoded as one.
            APMESnapshotShape whole;
            const bool wellFormed = APMEForEachEncodedMessage(
                answer, kWireSDKSnapshot, [&whole](std::span<const std::uint8_t> piece) {
                  const auto shape = APMESnapshot::shapeOfEncodedSnapshot(piece);
                  if (!shape) return false;
                  whole.bytes += shape->bytes;
                  whole.experiments += shape->experiments;
                  whole.flags += shape->flags;
                  return true;
                });
            // An answer with no snapshot pieces still charges a shape of all zeros, which goes
            // through the same budget check.
            return wellFormed && take(whole);
          });
  if (!fits) return nullptr;
  return APMPBExperimentResponse::initWithBuffer(&data);
}

// Runs the block later on the serial worker queue, in the order it was queued.
void APMETaskManager::dispatchAsyncOnWorkerQueue(platform::Task block) {
  workerQueue_->async(std::move(block));
}

// Blocks the caller until the block has run on the worker queue.
void APMETaskManager::dispatchSyncOnWorkerQueue(const platform::Task& block) {
  workerQueue_->sync(block);
}
