/*
 * Keeps, per SDK name, the registered clients, their default flags and the activated, pending and
 * launched snapshots in memory, and answers flag look-ups from them. Most reads and writes of
 * these maps run as blocks on one serial queue: registration and the task manager's reports are
 * queued asynchronously, while look-ups, activation and status checks wait for their block. The
 * task manager, whose delegate the manager becomes, reports the stored snapshots at start and
 * fetched ones after each fetch; activation and resets are passed back to it. A flag's value comes
 * from the activated snapshot, then the launched one, then the SDK's defaults. Log lines go
 * through a monitor that falls back to the process-wide one.
 */
#include "analytics/audiences/experiments/APMEManager.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "analytics/messages/APMPBFlags.h"
#include "platform/clock.h"

namespace {

// The experiment library's version string; the last three digits are a build number the
// service does not look at.
constexpr const char* kExperimentLibraryVersion = "10000000";
// The gap between 1.0 and the next double; a stored timestamp at or below it, such as an unset 0,
// counts as no snapshot at all in activatedSnapshotStatusOfSDKName.
constexpr double kTimestampEpsilon = 2.220446049250313e-16;

using Selector = APMEExperimentObserverDelegate::Selector;

// Seconds since 1970 from the clock platform::Clock::current() returns; activation stamps and the
// staleness test both read it, so they measure against the same clock.
double now() { return platform::Clock::current().now().timeIntervalSince1970(); }

// A snapshot as a monitor line shows it: its SDK, experiment IDs and time.
platform::Value snapshotContext(const APMESnapshotPtr& snapshot) {
  // A missing snapshot still fills its slot in the line's contexts, as a null value.
  if (!snapshot) return platform::Value(nullptr);
  platform::Array ids;
  for (const auto& experiment : snapshot->experiments())
    ids.emplace_back(experiment->experimentID());
  // IDs follow the snapshot's own experiment order.
  return platform::Value(platform::Dictionary{{"SDKName", snapshot->SDKName()},
                                              {"experimentIDs", std::move(ids)},
                                              {"timestamp", snapshot->timestamp()}});
}

// The observer of a client, when it implements the selector.
std::shared_ptr<APMEExperimentObserverDelegate>
observerImplementing(const std::shared_ptr<APMEClient>& client, Selector selector) {
  // Null unless there is a client, its weakly held observer is still alive and it implements the
  // selector, so callers test one pointer.
  if (!client) return nullptr;
  auto observer = client->delegate();
  if (!observer || !observer->respondsToSelector(selector)) return nullptr;
  return observer;
}

}  // namespace

// Monitor

void APMEMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode,
                               const std::string& message, const platform::Array& contexts) const {
  // Without a monitor of its own, the one installed process-wide at the time of the line:
  // the engine installs its monitor when it starts, which may be after the first line here.
  const auto& target = monitor_ ? monitor_ : APMServicesMonitor();
  target->logWithLevel(level, messageCode, message, contexts);
}

void APMEMonitor::clearMonitoringData() const {
  // Resolved on each call, like logWithLevel, so a monitor installed later is used from then on.
  const auto& target = monitor_ ? monitor_ : APMServicesMonitor();
  target->clearMonitoringData();
}

// Client

std::shared_ptr<APMEClient> APMEClient::initWithSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property,
    const std::optional<std::vector<std::shared_ptr<APMPBFlag>>>& defaultFlags,
    const std::shared_ptr<APMEManager>& manager) {
  if (!property) {
    APMELog(0, 830000, "Cannot initialize the client with nil property");
    return nullptr;
  }
  // Only a missing list is refused; an empty list of defaults is accepted.
  if (!defaultFlags) {
    APMELog(0, 830001, "Cannot initialize the client with nil default flags");
    return nullptr;
  }
  // The manager arrives as a shared pointer but the constructor keeps it weak, so a client never
  // keeps the manager alive.
  return std::make_shared<APMEClient>(Passkey{}, property, *defaultFlags, manager);
}

APMEClient::APMEClient(Passkey, std::shared_ptr<APMESDKProperty> property,
                       std::vector<std::shared_ptr<APMPBFlag>> defaultFlags,
                       std::weak_ptr<APMEManager> manager)
    : SDKProperty_(std::move(property)), defaultFlags_(std::move(defaultFlags)),
      manager_(std::move(manager)) {}

std::optional<platform::Value> APMEClient::valueForFlag(const std::string& flag) const {
  // Empty names are refused here, before the manager's own checks; a client whose manager is gone
  // returns nothing without logging.
  if (flag.empty()) {
    APMELog(0, 830002, "Cannot get value for empty flag name");
    return std::nullopt;
  }
  const auto manager = manager_.lock();
  if (!manager) return std::nullopt;
  return manager->flagValueForFlagName(flag, SDKName());
}

std::optional<platform::Value> APMEClient::objectForKeyedSubscript(const std::string& flag) const {
  return valueForFlag(flag);
}

// When the manager is gone this returns false and leaves the error untouched.
bool APMEClient::activateLatestSnapshot(platform::ErrorPtr* error) {
  const auto manager = manager_.lock();
  if (!manager) return false;
  return manager->activateSnapshotOfSDK(SDKName(), error);
}

// False both when the manager is gone and for every status but stale, including an unregistered
// SDK.
bool APMEClient::hasStaleSnapshot() const {
  const auto manager = manager_.lock();
  return manager &&
         manager->activatedSnapshotStatusOfSDKName(SDKName()) == APMEManager::kStatusStale;
}

void APMEClient::resetToDefaults() {
  if (const auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

std::shared_ptr<APMEExperimentObserverDelegate> APMEClient::delegate() const {
  // The observer is held weakly behind a mutex, since setDelegate may run on any thread; an
  // observer already destroyed reads as null.
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void APMEClient::setDelegate(const std::weak_ptr<APMEExperimentObserverDelegate>& delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = delegate;
}

// Manager: process-wide pieces

std::shared_ptr<APMEManager> APMEManager::sharedInstance() {
  // Never destroyed: the task manager's queue and alarm may still run at exit.
  static const auto* const shared = [] {
    // initWithTaskManager makes the manager the task manager's delegate before startTaskManager
    // runs, so whatever the start reports reaches it. The static is initialized once even under
    // concurrent first calls.
    auto taskManager = APMETaskManager::init();
    auto* manager = new std::shared_ptr<APMEManager>(initWithTaskManager(taskManager));
    taskManager->startTaskManager();
    return manager;
  }();
  return *shared;
}

std::shared_ptr<APMEMonitor> APMEManager::monitor() {
  // Never destroyed: lines may still come from the experiment queues at exit.
  static const auto* const shared =
      new std::shared_ptr<APMEMonitor>(std::make_shared<APMEMonitor>(nullptr));
  // Built with no monitor of its own, so every line goes to the process-wide monitor current at
  // that time.
  return *shared;
}

void APMELog(std::int64_t level, std::int64_t code, const std::string& message,
             const platform::Array& contexts) {
  APMEManager::monitor()->logWithLevel(level, code, message, contexts);
}

std::int64_t APMEManager::version() {
  const std::string version = kExperimentLibraryVersion;
  // Drops the last three characters and parses the rest: "1234567" gives 1234; a string shorter
  // than four characters gives 0.
  if (version.size() < 4) return 0;
  return std::stoll(version.substr(0, version.size() - 3));
}

std::shared_ptr<APMEManager>
APMEManager::initWithTaskManager(std::shared_ptr<APMETaskManager> taskManager) {
  auto manager = std::make_shared<APMEManager>(Passkey{}, std::move(taskManager));
  // A null task manager is allowed: every later call into it is guarded, so the manager then works
  // in memory only.
  if (manager->taskManager_) manager->taskManager_->setDelegate(manager);
  return manager;
}

APMEManager::APMEManager(Passkey, std::shared_ptr<APMETaskManager> taskManager)
    : taskManager_(std::move(taskManager)),
      queue_(platform::Queue::serial("APMEExperimentSerialQueue")) {}

void APMEManager::dispatchAsyncOnSerialQueue(platform::Task block) {
  queue_->async(std::move(block));
}

void APMEManager::dispatchSyncOnSerialQueue(const platform::Task& block) {
  // A synchronous call from a block already on the queue (an observer answering on it, a
  // look-up inside a registration) would otherwise wait for itself.
  if (queue_->isCurrent()) {
    block();
    return;
  }
  // From any other thread the caller blocks until the block has run on the queue.
  queue_->sync(block);
}

// Registration and look-up

std::shared_ptr<APMEClientInterface>
APMEManager::registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                                 const platform::Dictionary& defaultFlags) {
  if (!property) {
    APMELog(0, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  const std::string name = property->name();
  if (name.empty()) {
    APMELog(0, 800001, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  std::map<std::string, std::shared_ptr<APMPBFlag>> flagsByName;
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  // One default that cannot be made into a flag refuses the whole registration; nothing has been
  // stored by then.
  for (const auto& [key, value] : defaultFlags) {
    auto flag = flagWithNameAndValue(platform::Value(key), value);
    if (!flag) {
      APMELog(0, 800002, "Cannot register experiment client invalid flags. Flag name, value",
              {platform::Value(key), value});
      return nullptr;
    }
    flagsByName.insert_or_assign(key, flag);
    flags.push_back(std::move(flag));
  }
  // The client is returned before the maps are updated; a look-up made after this returns is
  // queued behind the registration block on the same serial queue, so it sees the client.
  auto client = APMEClient::initWithSDKProperty(property, flags, shared_from_this());
  if (!client) {
    APMELog(1, 800004, "Cannot register client. SDK name", {platform::Value(name)});
    return nullptr;
  }
  dispatchAsyncOnSerialQueue([weak = weak_from_this(), name, client, property,
                              flagsByName = std::move(flagsByName)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    // Registering a name again replaces its client and defaults, with a warning.
    if (self->registeredClientsBySDKName_.objectForKey(name)) {
      APMELog(3, 800003,
              "Registered an SDK that has already registered. Default flags will be overwritten. "
              "SDK name",
              {platform::Value(name)});
    }
    self->registeredClientsBySDKName_.setObject(client, name);
    self->defaultFlagsBySDKName_.setObject(std::move(flagsByName), name);
    // The property is handed to the request builder, which assembles the fetch requests.
    APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(property);
    APMELog(8, 800005, "Registered client", {platform::Value(name)});
  });
  return client;
}

std::shared_ptr<APMEClient> APMEManager::clientForSDKName(const std::string& SDKName) const {
  std::shared_ptr<APMEClient> client;
  // Read on the queue, so a registration queued earlier is already applied.
  queue_->sync([&] { client = registeredClientsBySDKName_.objectForKey(SDKName); });
  return client;
}

std::optional<platform::Value>
APMEManager::flagValueForFlagName(const std::optional<std::string>& flagName,
                                  const std::optional<std::string>& SDKName) {
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? platform::Value(*text) : platform::Value(nullptr);
  };
  // Checks run nil SDK name, nil flag name, empty SDK name, empty flag name, each with its own
  // code.
  if (!SDKName) {
    APMELog(0, 800008, "Cannot get flag value for an invalid SDK name", {orNull(SDKName)});
    return std::nullopt;
  }
  if (!flagName) {
    APMELog(0, 800009, "Cannot get flag value for invalid flag name. SDK name, flag name",
            {orNull(SDKName), orNull(flagName)});
    return std::nullopt;
  }
  if (SDKName->empty()) {
    APMELog(0, 800010, "Cannot retrieve flag value for empty SDK name");
    return std::nullopt;
  }
  if (flagName->empty()) {
    APMELog(0, 800011, "Cannot retrieve flag value for empty flag name");
    return std::nullopt;
  }
  const std::string& sdk = *SDKName;
  const std::string& name = *flagName;
  std::optional<platform::Value> result;
  // Example: a flag present in the activated snapshot and in the defaults gives the activated
  // value; one only in the launched snapshot and the defaults gives the launched value; a flag a
  // snapshot lacks falls through to the next source.
  dispatchSyncOnSerialQueue([&] {
    if (!registeredClientsBySDKName_.objectForKey(sdk)) {
      APMELog(3, 800012, "SDK is not registered yet", {platform::Value(sdk)});
      return;
    }
    const auto defaults = defaultFlagsBySDKName_.objectForKey(sdk);
    if (!defaults) {
      APMELog(3, 800013, "Cannot get flag for unregistered SDK. SDK name, flag name",
              {platform::Value(sdk), platform::Value(name)});
      return;
    }
    const auto activated = activatedSnapshotsBySDKName_.objectForKey(sdk);
    APMELog(8, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot",
            {platform::Value(sdk), platform::Value(name), snapshotContext(activated)});
    if (activated) {
      if (auto value = flagValueObject(activated->flagByName(name).get())) {
        result = std::move(value);
        return;
      }
    }
    const auto launched = launchedSnapshotsBySDKName_.objectForKey(sdk);
    APMELog(8, 800016,
            "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched "
            "flag",
            {platform::Value(sdk), platform::Value(name), snapshotContext(launched)});
    if (launched) {
      if (auto value = flagValueObject(launched->flagByName(name).get())) {
        result = std::move(value);
        return;
      }
    }
    const auto found = defaults->find(name);
    // A registered SDK asking for a flag in no source gets nothing.
    if (found == defaults->end()) {
      APMELog(8, 800014, "No default flag value. SDK name, flag name",
              {platform::Value(sdk), platform::Value(name)});
      return;
    }
    result = flagValueObject(found->second.get());
    APMELog(
        8, 800019,
        "Cannot find launched flag. Returned the default flag value. SDK name, flag name, "
        "default flag",
        {platform::Value(sdk), platform::Value(name), result.value_or(platform::Value(nullptr))});
  });
  return result;
}

// Activation, status and resets

bool APMEManager::activateSnapshotOfSDK(const std::optional<std::string>& SDKName,
                                        platform::ErrorPtr* error) {
  // A nil or empty name sets error code 1; the no-pending case below returns false with only a log
  // line and the error untouched.
  if (!SDKName) {
    APMSetError(error, 1, "SDK name cannot be nil");
    APMELog(3, 800021, "Cannot activate a pending snapshot for a nil SDK name");
    return false;
  }
  if (SDKName->empty()) {
    APMSetError(error, 1, "SDK name cannot be empty");
    APMELog(3, 800022, "Cannot activate a pending snapshot for an empty SDK name");
    return false;
  }
  const std::string& name = *SDKName;
  bool activated = false;
  dispatchSyncOnSerialQueue([&] {
    const auto pending = pendingSnapshotsBySDKName_.objectForKey(name);
    if (!pending) {
      APMELog(3, 800023, "No pending snapshot to activate. SDK name", {platform::Value(name)});
      return;
    }
    // One stamp serves the launched snapshot, the activated snapshot and the task manager's copy.
    const double timestamp = now();
    std::vector<std::shared_ptr<APMEExperiment>> activatedExperiments;
    for (const auto& experiment : pending->experiments()) {
      // Example: pending experiments with IDs {0, 7, 9} give a launched snapshot of {0} and an
      // activated one of {7, 9}. With several ID-0 experiments, each replaces the launched entry
      // and the last one stays.
      if (experiment->experimentID() == 0) {
        if (auto launched = APMESnapshot::initWithSDKName(
                name, std::vector<std::shared_ptr<APMEExperiment>>{experiment})) {
          launched->setTimestamp(timestamp);
          launchedSnapshotsBySDKName_.setObject(std::move(launched), name);
        }
      } else {
        activatedExperiments.push_back(experiment);
      }
    }
    // Built from the experiments themselves rather than from their flags, so that an
    // experiment without flags keeps its ID in memory as it does in the database.
    auto newActivated = APMESnapshot::initWithSDKName(name, activatedExperiments);
    // A null result keeps the pending snapshot and returns false.
    if (!newActivated) return;
    newActivated->setTimestamp(timestamp);
    // The new activated snapshot replaces the SDK's previous one whole; nothing is merged.
    activatedSnapshotsBySDKName_.setObject(std::move(newActivated), name);
    pendingSnapshotsBySDKName_.removeObjectForKey(name);
    // The task manager receives the pending snapshot as it was, ID-0 experiment included, with the
    // same stamp.
    if (taskManager_) taskManager_->activatePendingSnapshot(pending, timestamp);
    activated = true;
  });
  if (activated)
    APMELog(8, 800028, "Successfully activated a snapshot of SDK", {platform::Value(name)});
  return activated;
}

std::int64_t APMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
  // An empty name is answered without touching the queue.
  if (SDKName.empty()) {
    APMELog(0, 800024, "Cannot check activated snapshot for empty SDK Name");
    return kStatusUnregistered;
  }
  std::int64_t status = kStatusUnregistered;
  dispatchSyncOnSerialQueue([&] {
    if (!registeredClientsBySDKName_.objectForKey(SDKName)) {
      status = kStatusUnregistered;
      return;
    }
    const auto activated = activatedSnapshotsBySDKName_.objectForKey(SDKName);
    if (!activated || activated->timestamp() <= kTimestampEpsilon) {
      status = kStatusNoSnapshot;
      return;
    }
    status =
        std::fabs(now() - activated->timestamp()) > kStaleInterval ? kStatusStale : kStatusFresh;
  });
  return status;
}

platform::Array APMEManager::experimentIDs() {
  std::vector<std::int64_t> ids;
  dispatchSyncOnSerialQueue([&] {
    // IDs are taken from activated snapshots only, so launched experiments never appear here.
    for (const auto& [name, client] : registeredClientsBySDKName_.dictionary()) {
      // An SDK with a diversion key of its own is in experiments the analytics client does not
      // report; an empty key is no key, as the request also treats it.
      const auto diversionKey = client->SDKProperty()->diversionKey();
      if (diversionKey && !diversionKey->empty()) continue;
      const auto activated = activatedSnapshotsBySDKName_.objectForKey(name);
      if (!activated) continue;
      for (const auto& experiment : activated->experiments()) {
        ids.push_back(experiment->experimentID());
      }
    }
  });
  // Sorted ascending outside the queue; an ID shared by two SDKs appears twice.
  std::sort(ids.begin(), ids.end());
  platform::Array result;
  result.reserve(ids.size());
  for (const std::int64_t id : ids) result.emplace_back(id);
  return result;
}

void APMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    APMELog(0, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  dispatchSyncOnSerialQueue([&] {
    // Returns whenever the SDK has no activated snapshot, whether it is registered or not.
    if (!activatedSnapshotsBySDKName_.objectForKey(SDKName)) {
      APMELog(0, 800026, "Cannot reset to defaults for unregistered SDK name",
              {platform::Value(SDKName)});
      return;
    }
    // Only the activated snapshot goes; look-ups then fall back to the launched snapshot and the
    // defaults, and the pending snapshot stays.
    activatedSnapshotsBySDKName_.removeObjectForKey(SDKName);
    if (taskManager_) taskManager_->resetToDefaultsForSDKName(SDKName);
    APMELog(8, 800027, "Reset all experiments to default. SDK name", {platform::Value(SDKName)});
  });
}

void APMEManager::reset() {
  // Queued, not awaited; registered clients and their defaults survive, only the three snapshot
  // maps are emptied.
  dispatchAsyncOnSerialQueue([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->taskManager_) self->taskManager_->reset();
    self->activatedSnapshotsBySDKName_.removeAllObjects();
    self->pendingSnapshotsBySDKName_.removeAllObjects();
    self->launchedSnapshotsBySDKName_.removeAllObjects();
  });
}

void APMEManager::clearAndDelete() {
  // Clears the in-memory snapshots exactly as reset does; the two differ only in what the task
  // manager is asked to do.
  dispatchAsyncOnSerialQueue([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->taskManager_) self->taskManager_->clearAndDelete();
    self->activatedSnapshotsBySDKName_.removeAllObjects();
    self->pendingSnapshotsBySDKName_.removeAllObjects();
    self->launchedSnapshotsBySDKName_.removeAllObjects();
  });
}

// What the task manager tells the manager

bool APMEManager::taskManagerShouldFetchExperiments(APMETaskManager&) {
  // True as soon as one registered client has no observer, an observer without the selector, or
  // one that agrees; false only when every client declines, and when none is registered.
  for (const auto& [name, client] : registeredClientsBySDKName_.dictionary()) {
    const auto observer = client->delegate();
    if (!observer || !observer->respondsToSelector(Selector::shouldFetchExperimentsForClient)) {
      return true;
    }
    if (observer->shouldFetchExperimentsForClient(client)) return true;
  }
  return false;
}

void APMEManager::taskManagerDidStart(APMETaskManager&, const APMESnapshotList& activatedSnapshots,
                                      const APMESnapshotList& pendingSnapshots,
                                      const APMESnapshotList& launchedSnapshots) {
  dispatchAsyncOnSerialQueue(
      [weak = weak_from_this(), activatedSnapshots, pendingSnapshots, launchedSnapshots] {
        const auto self = weak.lock();
        if (!self) return;
        const auto store = [](const APMESnapshotList& snapshots,
                              ZULMutableDictionary<std::string, APMESnapshotPtr>& table) {
          for (const auto& snapshot : snapshots) {
            if (!snapshot) continue;
            auto copy = snapshot->copy();
            if (!copy) continue;
            // A copy is stamped with the time of copying; a stored snapshot keeps the time it was
            // stored, or staleness would start again at every launch.
            copy->setTimestamp(snapshot->timestamp());
            // Keyed by SDK name, so of two snapshots for one SDK in a list the later one stays.
            table.setObject(std::move(copy), snapshot->SDKName());
          }
        };
        store(activatedSnapshots, self->activatedSnapshotsBySDKName_);
        store(pendingSnapshots, self->pendingSnapshotsBySDKName_);
        store(launchedSnapshots, self->launchedSnapshotsBySDKName_);
      });
}

void APMEManager::taskManagerDidFinishFetching(
    APMETaskManager&, const APMESnapshotList& snapshots,
    const std::map<std::string, platform::ErrorPtr>& errors) {
  // An empty report is logged and nothing is queued.
  if (snapshots.empty() && errors.empty()) {
    APMELog(3, 800020, "No pending snapshots to notify the clients");
    return;
  }
  dispatchAsyncOnSerialQueue([weak = weak_from_this(), snapshots, errors] {
    const auto self = weak.lock();
    if (!self) return;
    APMESnapshotList manual;
    for (const auto& snapshot : snapshots) {
      if (!snapshot) continue;
      auto copy = snapshot->copy();
      if (!copy) continue;
      const auto client = self->registeredClientsBySDKName_.objectForKey(copy->SDKName());
      // A snapshot becomes manual only when its client's observer implements
      // clientDidReceiveNewSnapshot; other snapshots stay automatic.
      if (observerImplementing(client, Selector::clientDidReceiveNewSnapshot)) {
        copy->setManuallyActivated(true);
        manual.push_back(copy);
      }
      // Every copy, manual or not, replaces the SDK's pending entry in memory.
      self->pendingSnapshotsBySDKName_.setObject(copy, copy->SDKName());
    }
    for (const auto& [name, error] : errors) {
      const auto client = self->registeredClientsBySDKName_.objectForKey(name);
      if (const auto observer =
              observerImplementing(client, Selector::clientDidReceiveFetchError)) {
        // Called on the experiment queue, so a synchronous look-up from inside the observer runs
        // at once through dispatchSyncOnSerialQueue; errors for clients without this selector are
        // dropped.
        observer->client(client, error);
      }
    }
    // Only the manual snapshots are handed back to be stored with their flag.
    if (!manual.empty() && self->taskManager_) self->taskManager_->upsertPendingSnapshots(manual);
  });
}

void APMEManager::taskManagerDidUpsertPendingSnapshots(APMETaskManager&,
                                                       const APMESnapshotList& snapshots) {
  for (const auto& snapshot : snapshots) {
    if (!snapshot) continue;
    // Each snapshot is matched to its client by SDK name; a snapshot with no observer implementing
    // the selector is logged and skipped.
    const auto client = registeredClientsBySDKName_.objectForKey(snapshot->SDKName());
    const auto observer = observerImplementing(client, Selector::clientDidReceiveNewSnapshot);
    if (!observer) {
      APMELog(0, 800021,
              "Cannot notify new snapshot for SDK because the delegate does not implement "
              "-clientDidReceiveNewSnapshot:",
              {platform::Value(snapshot->SDKName())});
      continue;
    }
    // An observer that names no queue is told on the main queue, where an SDK's own state
    // usually lives.
    platform::QueuePtr queue;
    if (observer->respondsToSelector(Selector::queue)) queue = observer->queue();
    if (!queue) queue = platform::Queue::main();
    // The observer is captured weakly, so a queued notice neither keeps it alive nor reaches it
    // once it is gone; the client is captured strongly.
    queue->async([weakObserver = std::weak_ptr<APMEExperimentObserverDelegate>(observer), client] {
      if (const auto observer = weakObserver.lock()) observer->clientDidReceiveNewSnapshot(client);
    });
  }
}
