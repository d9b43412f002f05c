/*
 * Exercises the experiment manager: which source a flag lookup uses (activated, then launched,
 * then registered defaults), registration, status by snapshot age, experiment ID listing, manual
 * activation, observer delivery, resets, and the path from a fetch answer through the task
 * manager's database to the remote configuration. ManagerTest builds a task manager with no alarm
 * and a manager over it in a temporary home. Tests either seed the manager directly through
 * taskManagerDidStart or hand an encoded response to handleFetchingExperimentsResponse on the
 * worker queue, then drain both serial queues before asserting. restart() rebuilds both objects on
 * the same database file and the same fetch-time store, so a test can act as a new process.
 * ManagerServiceTest runs the real alarm and network client against a fake service, and the last
 * test checks how the experiments' monitor clears monitoring data.
 */
#include "analytics/audiences/experiments/APMEManager.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/tests/identity_test_support.h"
#include "analytics/data/tests/memory_config_store.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/monitor/APMMonitor.h"
#include "analytics/engine/monitor/APMMonitorStoredState.h"
#include "analytics/messages/APMPBFlags.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/clock.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace apmemanager_test {

using platform::Value;
using Selector = APMEExperimentObserverDelegate::Selector;

// Fixed clock reading in seconds since 1970. It is both the manual clock's starting time and the
// default snapshot timestamp, so seeded snapshots count as fresh unless a test gives another
// timestamp.
constexpr double kNow = 1'700'000'000;

// Wraps the plain string name in a Value and builds the flag proto through flagWithNameAndValue.
std::shared_ptr<APMPBFlag> flag(const std::string& name, const Value& value) {
  return flagWithNameAndValue(Value(name), value);
}

// A flag that has a name and no value, as the service may send one.
std::shared_ptr<APMPBFlag> valuelessFlag(const std::string& name) {
  // Starts from a proto with no message info and sets only the name field, so the value field
  // stays unset and lookups must fall through to the next source.
  auto flag = APMPBFlag::initWithMessageInfo(nullptr);
  nano_set_string_field(flag.get(), kAPMPBFlagName, name);
  return flag;
}

// One experiment of a snapshot: its ID and its flags. In these tests ID 0 is the experiment that
// activation splits into the launched snapshot, and other IDs go to the activated one.
struct ExperimentRow {
  std::int64_t id;
  std::vector<std::shared_ptr<APMPBFlag>> flags;
};

// Builds the experiments in the order of the rows and stamps the snapshot with the given time,
// which is what status checks measure the snapshot's age from.
APMESnapshotPtr snapshot(const std::string& sdk, const std::vector<ExperimentRow>& experiments,
                         double timestamp = kNow) {
  std::vector<std::shared_ptr<APMEExperiment>> built;
  for (const auto& row : experiments) {
    built.push_back(APMEExperiment::initWithExperimentID(row.id, row.flags));
  }
  auto result = APMESnapshot::initWithSDKName(sdk, built);
  result->setTimestamp(timestamp);
  return result;
}

// Turns an array of values into int64s through integerValue, so the results of experimentIDs() can
// be compared with a plain vector.
std::vector<std::int64_t> ids(const platform::Array& values) {
  std::vector<std::int64_t> result;
  for (const auto& value : values) result.push_back(value.integerValue());
  return result;
}

// The IDs of a snapshot's experiments, in the snapshot's own order.
std::vector<std::int64_t> ids(const APMESnapshotPtr& snapshot) {
  std::vector<std::int64_t> result;
  for (const auto& experiment : snapshot->experiments())
    result.push_back(experiment->experimentID());
  return result;
}

// The SDK names of a request's client properties.
std::set<std::string> propertyNames(const APMPBExperimentRequest& request) {
  std::set<std::string> names;
  // Field 1 of the request holds the client property messages. When the field is absent, the
  // result is an empty set rather than a failure.
  const auto properties = nano_get_array(&request, 1, &APMPBClientProperty::messageClass());
  if (!properties) return names;
  for (const auto& element : *properties) {
    // Elements that are not messages are skipped. Field 0 of each property message is read as its
    // SDK name.
    if (const auto* message = std::get_if<NanoMessagePtr>(&element)) {
      if (auto name = nano_get_string(message->get(), 0)) names.insert(*name);
    }
  }
  return names;
}

// An observer that implements only the selectors a test gives it.
class Observer : public APMEExperimentObserverDelegate {
 public:
  // A null queue means queue() returns null. Whether the manager asks for the queue at all depends
  // on Selector::queue being in implemented.
  explicit Observer(std::set<Selector> implemented, platform::QueuePtr queue = nullptr)
      : implemented_(std::move(implemented)), queue_(std::move(queue)) {}

  // The manager learns which callbacks exist only through this check. A selector left out of
  // implemented makes the manager skip that callback even though the override exists.
  bool respondsToSelector(Selector selector) const override {
    return implemented_.count(selector) > 0;
  }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClientInterface>& client) override {
    {
      // The queue flags are recorded under the lock because the callback runs on another thread
      // than the test's assertions.
      std::lock_guard lock(mutex_);
      newSnapshotOnMainQueue_ = platform::Queue::main()->isCurrent();
      newSnapshotOnObserverQueue_ = queue_ && queue_->isCurrent();
    }
    // onNewSnapshot runs outside the lock, so it can call back into the client (as the
    // inline-activation test does) without mutex_ held.
    if (onNewSnapshot) onNewSnapshot(client);
    // Incremented last, so a test that polls newSnapshots until it is above zero also sees the
    // queue flags already set.
    ++newSnapshots;
  }
  void client(const std::shared_ptr<APMEClientInterface>&,
              const platform::ErrorPtr& error) override {
    std::lock_guard lock(mutex_);
    fetchErrors_.push_back(error);
  }
  // Answers with shouldFetch, which tests set before the manager asks.
  bool shouldFetchExperimentsForClient(const std::shared_ptr<APMEClientInterface>&) override {
    return shouldFetch;
  }
  platform::QueuePtr queue() const override { return queue_; }

  bool newSnapshotOnMainQueue() const {
    std::lock_guard lock(mutex_);
    return newSnapshotOnMainQueue_;
  }
  bool newSnapshotOnObserverQueue() const {
    std::lock_guard lock(mutex_);
    return newSnapshotOnObserverQueue_;
  }
  std::vector<platform::ErrorPtr> fetchErrors() const {
    std::lock_guard lock(mutex_);
    return fetchErrors_;
  }

  // Atomic because tests poll it from the main queue while the callback runs on the observer's
  // queue.
  std::atomic<int> newSnapshots{0};
  // A plain bool, written only before the observer is attached to a client.
  bool shouldFetch = true;
  std::function<void(const std::shared_ptr<APMEClientInterface>&)> onNewSnapshot;

 private:
  const std::set<Selector> implemented_;
  const platform::QueuePtr queue_;
  mutable std::mutex mutex_;
  bool newSnapshotOnMainQueue_ = false;
  bool newSnapshotOnObserverQueue_ = false;
  std::vector<platform::ErrorPtr> fetchErrors_;
};

// A manager over a task manager of its own on the test's database path. The task manager has
// no alarm, so no fetch is ever scheduled; tests hand it answers themselves.
class ManagerTest : public ::testing::Test {
 protected:
  // Each test begins with a fresh manager. The task manager is not started here; tests that need
  // database state call start().
  void SetUp() override { makeManager(); }

  void makeManager() {
    // A null alarm leaves fetching to the test. storage_ is shared across restarts, and the start
    // time is read from the manual clock, so it follows any advance.
    taskManager_ = APMETaskManager::initWithQueue(
        platform::Queue::serial("APMExperimentWorkerQueue"), nullptr, ZULNetwork::init(), storage_,
        databasePath(), platform::Clock::current().now().timeIntervalSince1970());
    manager_ = APMEManager::initWithTaskManager(taskManager_);
  }

  // Starts the task manager and waits until the manager holds what it read.
  void start() {
    taskManager_->startTaskManager();
    // The empty synchronous block returns only after what startTaskManager queued on the worker
    // queue has run. drain() then waits for the manager's queue, where the loaded snapshots
    // arrive.
    taskManager_->dispatchSyncOnWorkerQueue([] {});
    drain();
  }

  // A new process on the same database: a new task manager and manager, started.
  void restart() {
    // Lets queued worker work finish before the old objects are released, so the new task manager
    // opens the database after that work. The manager is dropped before the task manager it was
    // built over.
    drainWorker();
    manager_.reset();
    taskManager_.reset();
    makeManager();
    start();
  }

  // The database file lives in the temporary home, so each test begins without one and restart()
  // reopens the same file.
  std::string databasePath() const { return (home_.path() / APMEDatabase::kFileName).string(); }

  std::shared_ptr<APMEClient> registerSDK(const std::string& name,
                                          const platform::Dictionary& defaults = {},
                                          std::optional<std::string> diversionKey = std::nullopt) {
    // std::nullopt leaves the property without a diversion key of its own. The experiment ID test
    // shows that an empty string is treated the same way.
    auto property = APMESDKProperty::initWithName(name);
    property->setDiversionKey(std::move(diversionKey));
    // registerSDKProperty returns the client interface. The cast yields null when registration is
    // refused.
    auto client =
        std::dynamic_pointer_cast<APMEClient>(manager_->registerSDKProperty(property, defaults));
    // Waits for the registration work queued on the manager's serial queue, so lookups that follow
    // see the new client.
    drain();
    return client;
  }

  void seed(const APMESnapshotList& activated, const APMESnapshotList& pending = {},
            const APMESnapshotList& launched = {}) {
    // Calls the delegate method directly, as if the task manager had loaded these three lists. The
    // database is never touched.
    manager_->taskManagerDidStart(*taskManager_, activated, pending, launched);
    drain();
  }

  // The empty block returns only after every block queued before it on the manager's serial queue
  // has run.
  void drain() {
    manager_->dispatchSyncOnSerialQueue([] {});
  }
  void drainWorker() {
    taskManager_->dispatchSyncOnWorkerQueue([] {});
  }

  // Both names are passed as present strings. RefusedLookUpsGiveNilWithTheirCode calls the manager
  // directly to pass missing ones.
  std::optional<Value> lookUp(const std::string& flag, const std::string& sdk) {
    return manager_->flagValueForFlagName(flag, sdk);
  }

  // The rows of one table, read on the worker queue.
  APMESnapshotList rows(const std::string& table) {
    // Drains the manager's queue and then the worker, so writes queued by earlier calls are
    // visible to the read.
    drain();
    drainWorker();
    APMESnapshotList result;
    taskManager_->dispatchSyncOnWorkerQueue([&] {
      APMEDatabase* database = taskManager_->database();
      // A failed ASSERT inside the lambda returns only from the lambda. The failure is still
      // recorded, and rows() returns an empty list.
      ASSERT_NE(database, nullptr);
      platform::ErrorPtr error;
      std::optional<APMESnapshotList> read;
      // The table name picks the fetch. A name that matches none leaves read empty, which fails
      // the assertion below.
      if (table == APMEDatabase::kPendingTable) read = database->fetchAllPendingSnapshots(&error);
      if (table == APMEDatabase::kActivatedTable) {
        read = database->fetchAllActivatedSnapshots(&error);
      }
      if (table == APMEDatabase::kLaunchedTable) read = database->fetchAllLaunchedSnapshots(&error);
      ASSERT_TRUE(read.has_value()) << (error ? error->description() : "no error");
      result = *read;
    });
    return result;
  }

  // A successful answer carrying these snapshots, handled as the fetch handles it.
  void answerFetch(const APMESnapshotList& snapshots) {
    // Puts the snapshot protos into field 0 of a response and passes its encoded bytes, with
    // status 200 and a null error, to the same handler a network reply reaches. The handler runs
    // on the worker queue it expects.
    auto response = APMPBExperimentResponse::initWithMessageInfo(nullptr);
    NanoObjectArray protos;
    for (const auto& snapshot : snapshots) protos.emplace_back(NanoMessagePtr(snapshot->proto()));
    nano_set_array(response.get(), 0, &protos);
    platform::HTTPURLResponse answer;
    answer.statusCode = 200;
    taskManager_->dispatchSyncOnWorkerQueue([&] {
      taskManager_->handleFetchingExperimentsResponse(answer, response->protoBuffer(), nullptr);
    });
    // Drains the manager's queue, where notifications and activations land, then the worker again,
    // so anything queued there up to that point has finished.
    drain();
    drainWorker();
  }

  testing_support::TemporaryHome home_;
  // The clock stays at kNow for the whole test unless a test advances it to age a snapshot.
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
  // Records the codes the code logs, so tests can check them with logged().
  analytics_test::ScopedMonitor monitor_;
  // Fetch times of this test only, kept across its restarts.
  std::shared_ptr<MemoryConfigStore> storage_ = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
};

// Each case uses its own SDK, so one seed covers them all. Activated snapshots hold experiment 7
// and launched ones experiment 0. In "launched only", activated has no x, so the launched value
// wins. A valueless activated x falls through to launched 2.5. Valueless x in both falls through
// to the default.
TEST_F(ManagerTest, LookUpTakesActivatedThenLaunchedThenDefault) {
  struct Case {
    const char* sdk;
    std::vector<std::shared_ptr<APMPBFlag>> activated;
    std::vector<std::shared_ptr<APMPBFlag>> launched;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"both", {flag("x", Value("activated"))}, {flag("x", Value("launched"))}, Value("activated")},
      {"launched only", {flag("y", Value(1))}, {flag("x", Value("launched"))}, Value("launched")},
      {"neither", {flag("y", Value(1))}, {flag("y", Value(2))}, Value("default")},
      {"valueless activated", {valuelessFlag("x")}, {flag("x", Value(2.5))}, Value(2.5)},
      {"valueless both", {valuelessFlag("x")}, {valuelessFlag("x")}, Value("default")},
  };
  APMESnapshotList activated;
  APMESnapshotList launched;
  for (const auto& c : cases) {
    registerSDK(c.sdk, {{"x", Value("default")}});
    activated.push_back(snapshot(c.sdk, {{7, c.activated}}));
    launched.push_back(snapshot(c.sdk, {{0, c.launched}}));
  }
  seed(activated, {}, launched);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdk);
    EXPECT_EQ(lookUp("x", c.sdk), c.expected);
  }
  EXPECT_TRUE(monitor_->logged(800019));
}

// A default must come back with its own kind: 3 stays Int and 1.5 stays Double. The type is
// checked apart from equality.
TEST_F(ManagerTest, DefaultFlagsKeepTheirKindOfValue) {
  const std::vector<std::pair<Value, Value::Type>> cases = {
      {Value(1.5), Value::Type::Double},
      {Value(3), Value::Type::Int},
      {Value("a"), Value::Type::String},
  };
  for (const auto& [value, type] : cases) {
    SCOPED_TRACE(value.description());
    // Each iteration registers "sdk" again, which replaces the earlier registration and its
    // defaults.
    const auto client = registerSDK("sdk", {{"x", value}});
    const auto found = client->valueForFlag("x");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, value);
    EXPECT_EQ(found->type(), type);
  }
}

// The cases cover a missing SDK name, a missing flag name, an empty SDK name, an empty flag name,
// an unregistered SDK and an unknown flag. Each one gives nullopt and logs its own code.
TEST_F(ManagerTest, RefusedLookUpsGiveNilWithTheirCode) {
  registerSDK("sdk", {{"x", Value(1)}});
  struct Case {
    std::optional<std::string> flag;
    std::optional<std::string> sdk;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"x", std::nullopt, 800008}, {std::nullopt, "sdk", 800009}, {"x", "", 800010},
      {"", "sdk", 800011},         {"x", "other", 800012},        {"unknown", "sdk", 800014},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(manager_->flagValueForFlagName(c.flag, c.sdk), std::nullopt);
    EXPECT_TRUE(monitor_->logged(c.code));
  }
  // The client refuses an empty flag name too, with a client-level code.
  EXPECT_EQ(manager_->clientForSDKName("sdk")->valueForFlag(""), std::nullopt);
  EXPECT_TRUE(monitor_->logged(830002));
}

// 259200 seconds is 3 × 86400. A snapshot exactly that old is still fresh, and one second older is
// stale. A zero timestamp counts as no snapshot. A timestamp more than three days ahead of the
// clock is also stale, so age counts in both directions.
TEST_F(ManagerTest, StatusFollowsTheAgeOfTheActivatedSnapshot) {
  struct Case {
    const char* sdk;
    std::optional<double> timestamp;  // none: no activated snapshot
    std::int64_t status;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, APMEManager::kStatusNoSnapshot},
      {"zero", 0, APMEManager::kStatusNoSnapshot},
      {"fresh", kNow - 10, APMEManager::kStatusFresh},
      {"exactly three days", kNow - 259200, APMEManager::kStatusFresh},
      {"older", kNow - 259201, APMEManager::kStatusStale},
      {"far in the future", kNow + 259201, APMEManager::kStatusStale},
  };
  APMESnapshotList activated;
  for (const auto& c : cases) {
    registerSDK(c.sdk);
    // The "none" case is registered but gets no activated snapshot.
    if (c.timestamp)
      activated.push_back(snapshot(c.sdk, {{7, {flag("x", Value(1))}}}, *c.timestamp));
  }
  seed(activated);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdk);
    EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName(c.sdk), c.status);
    // hasStaleSnapshot is true only for the stale status. With no snapshot it reads as not stale.
    EXPECT_EQ(manager_->clientForSDKName(c.sdk)->hasStaleSnapshot(),
              c.status == APMEManager::kStatusStale);
  }
  // An unregistered name and an empty name both give kStatusUnregistered.
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("unregistered"),
            APMEManager::kStatusUnregistered);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName(""), APMEManager::kStatusUnregistered);
  EXPECT_TRUE(monitor_->logged(800024));
}

// Only activated snapshots of SDKs without a key of their own count. That means "plain" (9, 3) and
// "empty key" (5, 3), since an empty key counts as none. Sorted, with duplicates kept, that gives
// {3, 3, 5, 9}. The pending 2 and the launched 0 do not appear.
TEST_F(ManagerTest, ExperimentIDsComeSortedFromSDKsWithoutADiversionKeyOfTheirOwn) {
  registerSDK("plain");
  registerSDK("own key", {}, "abcde");
  registerSDK("empty key", {}, "");
  seed(
      {
          snapshot("plain", {{9, {flag("a", Value(1))}}, {3, {flag("b", Value(1))}}}),
          snapshot("own key", {{1, {flag("a", Value(1))}}}),
          snapshot("empty key", {{5, {flag("a", Value(1))}}, {3, {flag("c", Value(1))}}}),
      },
      {snapshot("plain", {{2, {flag("a", Value(1))}}})},
      {snapshot("plain", {{0, {flag("a", Value(1))}}})});
  EXPECT_EQ(ids(manager_->experimentIDs()), (std::vector<std::int64_t>{3, 3, 5, 9}));
}

// A null property, an empty name and defaults holding an array are each refused with their own
// code. None of them leaves a client registered.
TEST_F(ManagerTest, RegistrationRefusesUnusableInputAndReplacesAnEarlierOne) {
  EXPECT_EQ(manager_->registerSDKProperty(nullptr, {}), nullptr);
  EXPECT_TRUE(monitor_->logged(800000));
  EXPECT_EQ(manager_->registerSDKProperty(std::make_shared<APMESDKProperty>(""), {}), nullptr);
  EXPECT_TRUE(monitor_->logged(800001));
  EXPECT_EQ(manager_->registerSDKProperty(APMESDKProperty::initWithName("sdk"),
                                          {{"x", Value(platform::Array{})}}),
            nullptr);
  EXPECT_TRUE(monitor_->logged(800002));
  EXPECT_EQ(manager_->clientForSDKName("sdk"), nullptr);

  // Only the second registration logs the replacement code.
  const auto first = registerSDK("sdk", {{"x", Value(1)}, {"y", Value(2)}});
  EXPECT_FALSE(monitor_->logged(800003));
  const auto second = registerSDK("sdk", {{"x", Value(10)}});
  EXPECT_TRUE(monitor_->logged(800003));
  EXPECT_TRUE(monitor_->logged(800005));
  // The second client replaces the first, and its defaults replace the first defaults whole, so y
  // from the first is gone.
  EXPECT_EQ(manager_->clientForSDKName("sdk"), second);
  EXPECT_NE(first, second);
  EXPECT_EQ(lookUp("x", "sdk"), Value(10));
  EXPECT_EQ(lookUp("y", "sdk"), std::nullopt);
  // The property goes into the requests of later fetches.
  EXPECT_TRUE(
      propertyNames(*APMEExperimentRequestBuilder::sharedInstance()->request()).count("sdk"));
}

TEST_F(ManagerTest, ClientRefusesMissingPropertyOrFlags) {
  EXPECT_EQ(
      APMEClient::initWithSDKProperty(nullptr, std::vector<std::shared_ptr<APMPBFlag>>{}, manager_),
      nullptr);
  EXPECT_TRUE(monitor_->logged(830000));
  EXPECT_EQ(
      APMEClient::initWithSDKProperty(APMESDKProperty::initWithName("sdk"), std::nullopt, manager_),
      nullptr);
  EXPECT_TRUE(monitor_->logged(830001));
  EXPECT_EQ(APMEManager::version(), 10000);
}

// "split" has a pending snapshot with experiments 0, 7 and 9. "launch only" has an old activated
// 7, an old launched 0, and a pending snapshot with only experiment 0.
TEST_F(ManagerTest, ManualActivationSplitsLaunchedFromActivated) {
  registerSDK("split", {{"x", Value("default")}});
  registerSDK("launch only", {{"x", Value("default")}});
  seed({snapshot("launch only", {{7, {flag("x", Value("old activated"))}}})},
       {snapshot("split", {{0, {flag("l", Value("launched"))}},
                           {7, {flag("x", Value("seven"))}},
                           {9, {flag("y", Value("nine"))}}}),
        snapshot("launch only", {{0, {flag("x", Value("new launched"))}}})},
       {snapshot("launch only", {{0, {flag("x", Value("old launched"))}}})});

  platform::ErrorPtr error;
  // Activation puts experiment 0 into the launched snapshot and 7 and 9 into the activated one. So
  // x comes from experiment 7 and l from the launched snapshot.
  ASSERT_TRUE(manager_->activateSnapshotOfSDK("split", &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(lookUp("x", "split"), Value("seven"));
  EXPECT_EQ(lookUp("l", "split"), Value("launched"));

  // Only a launched experiment: the launched snapshot is replaced and the activated one is
  // left empty, so the new launched value shows through.
  ASSERT_TRUE(manager_->clientForSDKName("launch only")->activateLatestSnapshot(&error));
  EXPECT_EQ(lookUp("x", "launch only"), Value("new launched"));
  // The emptied activated snapshot still counts as present and fresh.
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("launch only"), APMEManager::kStatusFresh);
  // Only split's 7 and 9 remain, because the old activated 7 of "launch only" was replaced.
  EXPECT_EQ(ids(manager_->experimentIDs()), (std::vector<std::int64_t>{7, 9}));
  EXPECT_TRUE(monitor_->logged(800028));

  // The pending snapshot is used up.
  EXPECT_FALSE(manager_->activateSnapshotOfSDK("split", &error));
  EXPECT_TRUE(monitor_->logged(800023));
}

// A missing name and an empty name both fail with error code 1, its own description and its own
// monitor code.
TEST_F(ManagerTest, ManualActivationRefusesAMissingName) {
  const std::vector<std::tuple<std::optional<std::string>, std::int64_t, std::string>> cases = {
      {std::nullopt, 800021, "SDK name cannot be nil"},
      {"", 800022, "SDK name cannot be empty"},
  };
  for (const auto& [name, code, description] : cases) {
    SCOPED_TRACE(code);
    platform::ErrorPtr error;
    EXPECT_FALSE(manager_->activateSnapshotOfSDK(name, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), description);
    EXPECT_TRUE(monitor_->logged(code));
  }
}

// With no clients the answer is false. A single observer that answers false keeps it false. A
// client whose observer lacks the selector counts as wanting a fetch, and one willing client is
// enough.
TEST_F(ManagerTest, ShouldFetchWhenAnyObserverWantsIt) {
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  const auto declining =
      std::make_shared<Observer>(std::set<Selector>{Selector::shouldFetchExperimentsForClient});
  declining->shouldFetch = false;
  registerSDK("declining")->setDelegate(declining);
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));

  const auto silent = std::make_shared<Observer>(std::set<Selector>{});
  const auto other = registerSDK("silent");
  other->setDelegate(silent);
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));

  const auto accepting =
      std::make_shared<Observer>(std::set<Selector>{Selector::shouldFetchExperimentsForClient});
  other->setDelegate(accepting);
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
}

// Errors are keyed by SDK name. Only the observer that implements the error selector gets its one
// error. The entry for the unregistered "nobody" reaches no one.
TEST_F(ManagerTest, FetchErrorsReachOnlyObserversThatTakeThem) {
  const auto taking =
      std::make_shared<Observer>(std::set<Selector>{Selector::clientDidReceiveFetchError});
  const auto ignoring = std::make_shared<Observer>(std::set<Selector>{});
  registerSDK("taking")->setDelegate(taking);
  registerSDK("ignoring")->setDelegate(ignoring);
  const auto error = platform::makeError(kAPMExperimentErrorDomain, -3);
  manager_->taskManagerDidFinishFetching(
      *taskManager_, {}, {{"taking", error}, {"ignoring", error}, {"nobody", error}});
  // Errors are delivered through the manager's serial queue, so the test drains it before
  // checking.
  drain();
  ASSERT_EQ(taking->fetchErrors().size(), 1u);
  EXPECT_EQ(taking->fetchErrors()[0]->code(), -3);
  EXPECT_TRUE(ignoring->fetchErrors().empty());

  manager_->taskManagerDidFinishFetching(*taskManager_, {}, {});
  EXPECT_TRUE(monitor_->logged(800020));
}

// The state that spans the database: start, fetch, activation and reset through the real task
// manager.

TEST_F(ManagerTest, FetchedSnapshotReachesAnObserverOnItsQueueAndWaitsForActivation) {
  // The real task manager is started here, so the answer is written to the database.
  start();
  const auto observerQueue = platform::Queue::serial("observer");
  const auto observer = std::make_shared<Observer>(
      std::set<Selector>{Selector::clientDidReceiveNewSnapshot, Selector::queue}, observerQueue);
  const auto client = registerSDK("sdk", {{"x", Value("default")}});
  client->setDelegate(observer);

  answerFetch({snapshot("sdk", {{7, {flag("x", Value("fetched"))}}})});
  // The empty synchronous block on the observer's queue waits for the callback that was dispatched
  // there.
  observerQueue->sync([] {});
  EXPECT_EQ(observer->newSnapshots.load(), 1);
  EXPECT_TRUE(observer->newSnapshotOnObserverQueue());

  const auto pending = rows(APMEDatabase::kPendingTable);
  ASSERT_EQ(pending.size(), 1u);
  // Because the client's observer implements the new-snapshot selector, the pending row is marked
  // for manual activation and the client keeps its default.
  EXPECT_TRUE(pending[0]->manuallyActivated());
  EXPECT_EQ(client->valueForFlag("x"), Value("default"));

  // The flag stays pending across a restart until the client activates it.
  restart();
  // Registering after the restart gives a new client. The pending row read back from the database
  // still waits.
  const auto again = registerSDK("sdk", {{"x", Value("default")}});
  EXPECT_EQ(again->valueForFlag("x"), Value("default"));
  platform::ErrorPtr error;
  // Activation moves the pending row into the activated table, as the two row checks below show.
  ASSERT_TRUE(again->activateLatestSnapshot(&error));
  EXPECT_EQ(again->valueForFlag("x"), Value("fetched"));
  EXPECT_TRUE(rows(APMEDatabase::kPendingTable).empty());
  const auto activated = rows(APMEDatabase::kActivatedTable);
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(ids(activated[0]), (std::vector<std::int64_t>{7}));
}

// The observer does not implement the queue selector, so its callback runs on the main queue.
// pumpMainQueueUntil runs the main queue until the predicate holds.
TEST_F(ManagerTest, ObserverWithoutAQueueIsToldOnTheMainQueue) {
  start();
  const auto observer =
      std::make_shared<Observer>(std::set<Selector>{Selector::clientDidReceiveNewSnapshot});
  registerSDK("sdk")->setDelegate(observer);
  answerFetch({snapshot("sdk", {{7, {flag("x", Value(1))}}})});
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return observer->newSnapshots > 0; }));
  EXPECT_TRUE(observer->newSnapshotOnMainQueue());
}

// Without an observer, the pending row is not marked for manual activation and is not applied at
// once. The next start activates it, putting 0 into launched and 7 into activated, and empties the
// pending table.
TEST_F(ManagerTest, FetchedSnapshotWithoutAnObserverIsActivatedAtTheNextStart) {
  start();
  const auto client = registerSDK("sdk", {{"x", Value("default")}});
  answerFetch(
      {snapshot("sdk", {{0, {flag("l", Value("launched"))}}, {7, {flag("x", Value("fetched"))}}})});
  const auto pending = rows(APMEDatabase::kPendingTable);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending[0]->manuallyActivated());
  EXPECT_EQ(client->valueForFlag("x"), Value("default"));
  EXPECT_TRUE(manager_->experimentIDs().empty());

  restart();
  const auto again = registerSDK("sdk", {{"x", Value("default")}});
  EXPECT_EQ(again->valueForFlag("x"), Value("fetched"));
  EXPECT_EQ(again->valueForFlag("l"), Value("launched"));
  EXPECT_EQ(ids(manager_->experimentIDs()), (std::vector<std::int64_t>{7}));
  EXPECT_TRUE(rows(APMEDatabase::kPendingTable).empty());
}

TEST_F(ManagerTest, LoadedSnapshotsKeepTheirStoredTime) {
  start();
  registerSDK("sdk");
  // The snapshot is stored with kNow, and restarts read that time back.
  answerFetch({snapshot("sdk", {{7, {flag("x", Value(1))}}})});
  // Two days later the activated snapshot is still young enough to survive the start...
  clock_.advance(2 * 86400);
  // Two days after kNow is within the three days, so the start keeps the snapshot fresh.
  restart();
  registerSDK("sdk");
  ASSERT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), APMEManager::kStatusFresh);
  // ...and a day later it is stale, counted from when it was stored, not from the restart.
  clock_.advance(86400 + 1);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), APMEManager::kStatusStale);
  EXPECT_TRUE(manager_->clientForSDKName("sdk")->hasStaleSnapshot());
}

TEST_F(ManagerTest, SynchronousCallsFromTheManagersOwnQueueRunInline) {
  start();
  const auto client = registerSDK("sdk", {{"x", Value("default")}});
  // An observer that takes its calls on the manager's queue and activates there at once.
  const auto observer = std::make_shared<Observer>(
      std::set<Selector>{Selector::clientDidReceiveNewSnapshot, Selector::queue},
      manager_->queue());
  // Set from the observer's callback on the manager's queue, so it is atomic for the read on the
  // test thread.
  std::atomic<bool> activated{false};
  observer->onNewSnapshot = [&](const std::shared_ptr<APMEClientInterface>& told) {
    platform::ErrorPtr error;
    activated = told->activateLatestSnapshot(&error);
  };
  client->setDelegate(observer);
  answerFetch({snapshot("sdk", {{7, {flag("x", Value("fetched"))}}})});
  drain();
  EXPECT_TRUE(activated.load());

  std::optional<Value> seen;
  platform::Array seenIDs;
  std::int64_t status = 0;
  platform::Semaphore done;
  // Each call here runs while already on the manager's queue. done.wait(10) bounds the wait, so a
  // call that blocks fails the test instead of hanging it.
  manager_->dispatchAsyncOnSerialQueue([&] {
    seen = client->valueForFlag("x");
    seenIDs = manager_->experimentIDs();
    status = manager_->activatedSnapshotStatusOfSDKName("sdk");
    manager_->resetToDefaultsOfSDKName("sdk");
    done.signal();
  });
  ASSERT_TRUE(done.wait(10));
  EXPECT_EQ(seen, Value("fetched"));
  EXPECT_EQ(ids(seenIDs), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(status, APMEManager::kStatusFresh);
  // The reset made inside the block took effect after the block ran.
  EXPECT_EQ(client->valueForFlag("x"), Value("default"));
}

// "without" has no activated snapshot, so resetting it leaves the one activated row alone.
// Resetting "sdk" then removes only its activated snapshot: x returns to the default, l still
// comes from launched, and the launched row stays.
TEST_F(ManagerTest, ResetToDefaultsRemovesOnlyTheActivatedSnapshot) {
  start();
  const auto client = registerSDK("sdk", {{"x", Value("default")}});
  registerSDK("without");
  answerFetch(
      {snapshot("sdk", {{0, {flag("l", Value("launched"))}}, {7, {flag("x", Value("fetched"))}}})});
  restart();
  const auto again = registerSDK("sdk", {{"x", Value("default")}});
  registerSDK("without");
  ASSERT_EQ(again->valueForFlag("x"), Value("fetched"));

  manager_->resetToDefaultsOfSDKName("without");
  EXPECT_TRUE(monitor_->logged(800026));
  EXPECT_EQ(rows(APMEDatabase::kActivatedTable).size(), 1u);

  again->resetToDefaults();
  EXPECT_TRUE(monitor_->logged(800027));
  EXPECT_EQ(again->valueForFlag("x"), Value("default"));
  EXPECT_EQ(again->valueForFlag("l"), Value("launched"));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), APMEManager::kStatusNoSnapshot);
  EXPECT_TRUE(rows(APMEDatabase::kActivatedTable).empty());
  EXPECT_EQ(rows(APMEDatabase::kLaunchedTable).size(), 1u);
}

// reset() drops the activated and launched snapshots, so l has no value left, but the registered
// client object stays the same.
TEST_F(ManagerTest, ResetForgetsEverySnapshotButKeepsRegistrations) {
  start();
  const auto client = registerSDK("sdk", {{"x", Value("default")}});
  answerFetch(
      {snapshot("sdk", {{0, {flag("l", Value("launched"))}}, {7, {flag("x", Value("fetched"))}}})});
  restart();
  const auto again = registerSDK("sdk", {{"x", Value("default")}});
  ASSERT_EQ(again->valueForFlag("l"), Value("launched"));

  manager_->reset();
  drain();
  EXPECT_EQ(again->valueForFlag("x"), Value("default"));
  EXPECT_EQ(again->valueForFlag("l"), std::nullopt);
  EXPECT_EQ(manager_->clientForSDKName("sdk"), again);
  EXPECT_TRUE(rows(APMEDatabase::kActivatedTable).empty());
  EXPECT_TRUE(rows(APMEDatabase::kLaunchedTable).empty());

  // clearAndDelete is followed by a drain of both queues before the file is checked.
  manager_->clearAndDelete();
  drain();
  drainWorker();
  EXPECT_FALSE(std::filesystem::exists(databasePath()));
}

// The remote configuration registers "app_measurement" with the manager. Its flag keeps the
// default through the fetch and changes only after activateNewSnapshot succeeds, which needs the
// notification on the main queue.
TEST_F(ManagerTest, RemoteConfigurationReadsAFetchedFlagOnceItActivates) {
  start();
  const auto persisted = APMPersistedConfig::initWithSuiteName("experiment-manager-test");
  platform::ErrorPtr error;
  const auto database =
      APMDatabase::initWithDatabaseName("rerora-app-measurement.sql", persisted, &error);
  ASSERT_TRUE(database) << (error ? error->description() : "");
  const auto config =
      APMRemoteConfig::initWithAppID(std::string("1:123:macos:abc"), database, manager_);
  ASSERT_TRUE(config);
  drain();
  ASSERT_TRUE(config->dcuEventFeatureEnabled());

  answerFetch({snapshot("app_measurement", {{7, {flag("dcu_event_feature_enabled", Value(0))}}})});
  EXPECT_TRUE(config->dcuEventFeatureEnabled());
  // The configuration is told on the main queue and activates when asked to.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return config->activateNewSnapshot(); }));
  EXPECT_FALSE(config->dcuEventFeatureEnabled());
  EXPECT_EQ(ids(config->experimentIDs()), (std::vector<std::int64_t>{7}));
}

// The whole road on the real alarm and network client: the service's answer becomes the
// remote configuration's flag once the configuration activates it.
class ManagerServiceTest : public testing_support::TemporaryHomeTest {
 protected:
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
  // The engine's monitor installs the alarm factory; the recording monitor then takes the lines.
  bool engineReady_ = (APMMeasurement::monitor(), true);
  analytics_test::ScopedMonitor monitor_;
  testing_support::FakeAnalyticsService service_{"1:123:macos:abc"};
  // Points the analytics service host at the fake service for the fixture's lifetime.
  testing_support::ScopedEnvironment host_{ZIRServiceHosts::kAnalyticsServiceHostEnvironment,
                                           service_.baseURL()};
};

// The remote configuration wants experiments only while measurement is enabled.
class EnabledEngineScope {
 public:
  // A shared stub engine makes measurement count as enabled. The destructor clears the shared
  // instance again.
  EnabledEngineScope() {
    APMMeasurementSetSharedInstance(std::make_shared<analytics_test::StubEngine>(nullptr));
  }
  ~EnabledEngineScope() { APMMeasurementSetSharedInstance(nullptr); }
};

TEST_F(ManagerServiceTest, AFetchedFlagReachesTheRemoteConfigurationOnceItActivates) {
  const EnabledEngineScope engine;
  auto response = APMPBExperimentResponse::initWithMessageInfo(nullptr);
  const NanoObjectArray protos = {NanoMessagePtr(
      snapshot("app_measurement", {{7, {flag("dcu_event_feature_enabled", Value(0))}}})->proto())};
  nano_set_array(response.get(), 0, &protos);
  // Scripts a 200 answer with the encoded response, packed with gzip.
  service_.scriptExperiments(
      {200,
       testing_support::FakeAnalyticsService::encodeExperimentResponse(*response),
       {},
       0,
       false,
       testing_support::FakeAnalyticsService::Answer::Packing::Gzip});

  const auto queue = platform::Queue::serial("APMExperimentWorkerQueue");
  // Unlike ManagerTest, this one has a real alarm on the worker queue, a fresh memory store and a
  // start time of kNow.
  const auto taskManager =
      APMETaskManager::initWithQueue(queue, APMMakeAlarm(queue, APMETaskManager::kAlarmName),
                                     ZULNetwork::init(), std::make_shared<MemoryConfigStore>(),
                                     (home_.path() / APMEDatabase::kFileName).string(), kNow);
  const auto manager = APMEManager::initWithTaskManager(taskManager);
  taskManager->startTaskManager();
  const auto persisted = APMPersistedConfig::initWithSuiteName("experiment-manager-test");
  platform::ErrorPtr error;
  const auto database =
      APMDatabase::initWithDatabaseName("rerora-app-measurement.sql", persisted, &error);
  ASSERT_TRUE(database) << (error ? error->description() : "");
  const auto config =
      APMRemoteConfig::initWithAppID(std::string("1:123:macos:abc"), database, manager);
  ASSERT_TRUE(config);
  // Waits for the work that starting queued on the worker queue before the clock moves.
  taskManager->dispatchSyncOnWorkerQueue([] {});

  // The first fetch of a first start comes ten seconds after it.
  clock_.advance(10 + 1);
  ASSERT_TRUE(service_.waitForExperimentRequests(1));
  // The answer arrives on the main queue, so the test pumps it until the configuration can
  // activate.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return config->activateNewSnapshot(); }));
  EXPECT_FALSE(config->dcuEventFeatureEnabled());
  EXPECT_EQ(ids(config->experimentIDs()), (std::vector<std::int64_t>{7}));

  const auto request = testing_support::FakeAnalyticsService::decodeExperimentRequest(
      service_.experimentRequests().at(0));
  ASSERT_TRUE(request);
  // The request builder is shared by the process, so it also holds what other tests registered.
  EXPECT_TRUE(propertyNames(*request).count("app_measurement"));
}

// The experiments' monitor clears the analytics monitor it forwards to: its own, or the one
// installed for the process when it has none.
TEST(APMEMonitorTest, ClearingReachesTheAnalyticsMonitor) {
  // The loop runs the same checks twice. Once the analytics monitor is passed in directly; once it
  // is installed for the process and APMEMonitor gets null.
  testing_support::ManualClockScope clock;
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "its own");
    const auto shared = std::make_shared<MemoryConfigStore>();
    APMMonitor::Environment environment;
    // The environment's functions are fixed, so the monitor behaves the same on every run.
    environment.isFromAppStore = [] { return true; };
    environment.classExists = [](std::string_view) { return false; };
    environment.sharedDefaults = shared;
    environment.monitorDefaults = std::make_shared<MemoryConfigStore>();
    // Always returns the largest value below the bound.
    environment.randomBelow = [](std::uint64_t bound) { return bound - 1; };
    const auto analytics = APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(), 102700,
                                                        std::move(environment));
    if (installed) APMServicesSetMonitor(analytics);
    const APMEMonitor experiments(installed ? nullptr : analytics);
    // Sets the debug mode key in the shared store, so the test can see that clearing removes it.
    shared->setBool(true, kAPMDebugModeKey);
    // A line that feeds the health sample.
    experiments.logWithLevel(1, 820008, "Failed to start the task manager");
    experiments.clearMonitoringData();
    // Uninstalled before the checks, so the next iteration and other tests do not see this
    // monitor.
    APMServicesSetMonitor(nullptr);

    EXPECT_FALSE(shared->objectForKey(kAPMDebugModeKey));
    // One second past the sample period, no monitoring data is left to dispatch.
    clock.advance(3600 + 1);
    EXPECT_EQ(analytics->monitoringDataForDispatchWithSamplePeriod(3600, 0), std::nullopt);
  }
}

}  // namespace apmemanager_test
