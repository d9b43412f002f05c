#include "analytics/audiences/experiments/APMETaskManager.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "analytics/audiences/experiments/APMEDatabase.h"
#include "analytics/audiences/experiments/APMEManager.h"
#include "analytics/audiences/experiments/APMESnapshot.h"
#include "analytics/data/tests/memory_config_store.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMPBFlags.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/date.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace APMETaskManager_test {

using analytics_test::ScopedMonitor;
using platform::Value;
using testing_support::FakeAnalyticsService;
using Packing = FakeAnalyticsService::Answer::Packing;

constexpr double kStart = 1'700'000'000;
constexpr double kInterval = APMETaskManager::kFetchInterval;
constexpr double kBackoff = APMETaskManager::kBackoffInterval;
constexpr const char* kSuccess = APMETaskManager::kSuccessTimestampKey;
constexpr const char* kFailure = APMETaskManager::kFailureTimestampKey;
constexpr const char* kBackoffKey = APMETaskManager::kBackoffTimestampKey;
// The alarm's due time is a wall-clock double; a step of the clock lands a hair past it.
constexpr double kSlack = 1e-3;

// Request and response fields by index.
enum : std::int32_t { kAppProperty = 0, kClients = 1 };
enum : std::int32_t {
  kPlatform = 0,
  kLanguage = 3,
  kBundleID = 4,
  kFromAppStore = 5,
  kVersion = 6
};
enum : std::int32_t { kClientName = 0, kClientDiversion = 1, kClientVersion = 2 };
enum : std::int32_t { kSnapshots = 0, kSDKResponses = 1 };
enum : std::int32_t { kSDKName = 0, kSDKStatus = 1, kSDKSnapshot = 2 };

// What the task manager told its delegate, and what it answers when asked to fetch.
class RecordingDelegate : public APMETaskManagerDelegate {
 public:
  struct Fetch {
    APMESnapshotList snapshots;
    std::map<std::string, platform::ErrorPtr> errors;
  };
  struct Start {
    APMESnapshotList activated, pending, launched;
  };

  bool taskManagerShouldFetchExperiments(APMETaskManager&) override { return shouldFetch; }
  void taskManagerDidStart(APMETaskManager&, const APMESnapshotList& activated,
                           const APMESnapshotList& pending,
                           const APMESnapshotList& launched) override {
    std::lock_guard lock(mutex_);
    starts_.push_back({activated, pending, launched});
  }
  void
  taskManagerDidFinishFetching(APMETaskManager&, const APMESnapshotList& snapshots,
                               const std::map<std::string, platform::ErrorPtr>& errors) override {
    std::lock_guard lock(mutex_);
    fetches_.push_back({snapshots, errors});
  }
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager&,
                                            const APMESnapshotList& snapshots) override {
    std::lock_guard lock(mutex_);
    upserts_.push_back(snapshots);
  }

  std::vector<Fetch> fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  std::vector<Start> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<APMESnapshotList> upserts() const {
    std::lock_guard lock(mutex_);
    return upserts_;
  }

  std::atomic<bool> shouldFetch{true};

 private:
  mutable std::mutex mutex_;
  std::vector<Fetch> fetches_;
  std::vector<Start> starts_;
  std::vector<APMESnapshotList> upserts_;
};

// A snapshot of one SDK whose experiments each hold one integer flag named after the ID.
APMESnapshotPtr snapshotOf(const std::string& SDKName, const std::vector<std::int64_t>& IDs) {
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  for (const std::int64_t ID : IDs) {
    const auto flag = flagWithNameAndValue(Value("flag_" + std::to_string(ID)), Value(ID));
    experiments.push_back(
        APMEExperiment::initWithExperimentID(ID, std::vector<std::shared_ptr<APMPBFlag>>{flag}));
  }
  return APMESnapshot::initWithSDKName(SDKName, experiments);
}

struct SDKAnswer {
  std::string name;
  std::uint32_t status;
  APMESnapshotPtr snapshot;
};

std::string encodedResponse(const std::vector<APMESnapshotPtr>& snapshots,
                            const std::vector<SDKAnswer>& answers = {}) {
  auto response = APMPBExperimentResponse::initWithMessageInfo(nullptr);
  NanoObjectArray listed;
  for (const auto& snapshot : snapshots) listed.emplace_back(NanoMessagePtr(snapshot->proto()));
  nano_set_array(response.get(), kSnapshots, &listed);
  NanoObjectArray perSDK;
  for (const auto& answer : answers) {
    auto message = APMPBSdkResponse::initWithMessageInfo(nullptr);
    nano_set_string_field(message.get(), kSDKName, answer.name);
    nano_set_int32(message.get(), kSDKStatus, static_cast<std::int32_t>(answer.status));
    if (answer.snapshot)
      nano_set_message(message.get(), kSDKSnapshot, answer.snapshot->proto().get());
    perSDK.emplace_back(NanoMessagePtr(message));
  }
  nano_set_array(response.get(), kSDKResponses, &perSDK);
  return FakeAnalyticsService::encodeExperimentResponse(*response);
}

std::set<std::string> namesOf(const APMESnapshotList& snapshots) {
  std::set<std::string> names;
  for (const auto& snapshot : snapshots) names.insert(snapshot->SDKName());
  return names;
}

double now() { return platform::Date::now().timeIntervalSince1970(); }

class APMETaskManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  // An alarm left armed fires in a later test of the program once that test's clock passes its
  // time, and logs into that test's monitor.
  void TearDown() override {
    if (manager_) drain();
    if (alarm_) alarm_->cancel();
  }

  std::shared_ptr<APMETaskManager> make(std::string path = {}) {
    if (path.empty()) path = databasePath();
    auto queue = platform::Queue::serial("APMExperimentWorkerQueue");
    alarm_ = APMMakeAlarm(queue, APMETaskManager::kAlarmName);
    EXPECT_NE(alarm_, nullptr);
    manager_ =
        APMETaskManager::initWithQueue(queue, alarm_, ZULNetwork::init(), storage_, path, now());
    manager_->setDelegate(delegate_);
    return manager_;
  }
  std::string databasePath() const { return (home_.path() / APMEDatabase::kFileName).string(); }
  void start() {
    if (!manager_) make();
    manager_->startTaskManager();
    drain();
  }
  void drain() {
    manager_->dispatchSyncOnWorkerQueue([] {});
  }
  std::optional<double> alarmTime() const { return alarm_->scheduledTimeIntervalSince1970(); }

  std::size_t answersHandled() const {
    std::size_t count = 0;
    for (const auto& line : monitor_->lines()) {
      if (line.messageCode == 820002 || line.messageCode == 820003) ++count;
    }
    return count;
  }
  std::size_t linesWithCode(std::int64_t code) const {
    std::size_t count = 0;
    for (const auto& line : monitor_->lines()) count += line.messageCode == code ? 1 : 0;
    return count;
  }

  // Moves the clock to the pending alarm and waits until the fetch it starts has its answer
  // handled.
  void fireAndWaitForAnswer() {
    const std::size_t before = answersHandled();
    const auto due = alarmTime();
    ASSERT_TRUE(due.has_value());
    clock_.advance(*due - now() + kSlack);
    drain();
    // The network client hands its answer over through the main queue.
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return answersHandled() > before; }));
    drain();
  }

  std::optional<double> stored(const char* key) const {
    const auto value = storage_->objectForKey(key);
    if (!value) return std::nullopt;
    return value->doubleValue();
  }

  APMESnapshotList pendingInDatabase() {
    APMESnapshotList pending;
    manager_->dispatchSyncOnWorkerQueue([&] {
      ASSERT_NE(manager_->database(), nullptr);
      platform::ErrorPtr error;
      pending = manager_->database()->fetchAllPendingSnapshots(&error).value_or(APMESnapshotList());
    });
    return pending;
  }

  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kStart)};
  // The engine's monitor installs the alarm factory; the recording monitor then takes the lines.
  bool engineReady_ = (APMMeasurement::monitor(), true);
  ScopedMonitor monitor_;
  FakeAnalyticsService service_{"1:1:ios:exfetch"};
  testing_support::ScopedEnvironment host_{ZIRServiceHosts::kAnalyticsServiceHostEnvironment,
                                           service_.baseURL()};
  std::shared_ptr<MemoryConfigStore> storage_ = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<APMAlarmTimer> alarm_;
  std::shared_ptr<APMETaskManager> manager_;
};

// The next fetch time from the stored success S and failure F, with the process started at I.
TEST_F(APMETaskManagerTest, NextFetchTimeFollowsTheIntervalAndTheRetryLadder) {
  const double init = kStart - 5000;
  auto manager = APMETaskManager::initWithQueue(platform::Queue::serial("APMExperimentWorkerQueue"),
                                                nullptr, nullptr, storage_, databasePath(), init);
  struct Case {
    const char* name;
    bool initialFetchMade;
    double success, failure, next;
  } cases[] = {
      {"first start ever", false, 0, 0, kStart + 10},
      {"first start, success 1000 s ago", false, kStart - 1000, 0, kStart + 13400},
      {"first start, success long ago", false, kStart - 90000, 0, kStart + 10},
      {"success, no failure", true, kStart - 100, 0, kStart + kInterval - 100},
      {"success in the future counts as past", true, kStart + 1000, 0, kStart - 1000 + kInterval},
      {"failure before any success: ladder from the start", true, 0, kStart - 4000, init + 1800},
      {"failure before any success, later", true, 0, init + 1800, init + 3 * 1800},
  };
  for (const Case& c : cases) {
    manager->setHasMadeInitialFetch(c.initialFetchMade);
    EXPECT_DOUBLE_EQ(manager->fetchTimeFromLastSuccessfulTimestamp(c.success, c.failure), c.next)
        << c.name;
    EXPECT_TRUE(manager->hasMadeInitialFetch()) << c.name;
  }

  // "The retry points thus lie 1, 3, 7, 15, 31 and 63 times 1800 s after the base"; the
  // first one strictly later than the last failure is taken, and after the sixth none is.
  const double success = kStart - 300000;
  const double base = success + kInterval;
  const double points[] = {1, 3, 7, 15, 31, 63};
  double previous = base;
  for (const double multiple : points) {
    const double point = base + multiple * 1800;
    EXPECT_DOUBLE_EQ(manager->fetchTimeFromLastSuccessfulTimestamp(success, previous), point)
        << multiple;
    EXPECT_DOUBLE_EQ(manager->fetchTimeFromLastSuccessfulTimestamp(success, point - 1), point)
        << multiple;
    previous = point;
  }
  EXPECT_EQ(manager->fetchTimeFromLastSuccessfulTimestamp(success, previous), 0);
}

// Where the first alarm of a process lands, from what the suite holds at start. Stored times
// are a file on disk: what is not a finite number reads as none.
TEST_F(APMETaskManagerTest, StartSchedulesTheFirstFetchFromTheStoredTimes) {
  struct Case {
    const char* name;
    std::map<std::string, Value> stored;
    double due;
  } cases[] = {
      {"nothing stored", {}, kStart + 10},
      {"success 1000 s ago", {{kSuccess, Value(kStart - 1000)}}, kStart + 13400},
      {"young back-off",
       {{kSuccess, Value(kStart - 90000)}, {kBackoffKey, Value(kStart - 100)}},
       kStart - 100 + kBackoff},
      {"old back-off", {{kBackoffKey, Value(kStart - kBackoff)}}, kStart + 10},
      {"back-off 100 s ahead", {{kBackoffKey, Value(kStart + 100)}}, kStart - 100 + kBackoff},
      {"back-off years ahead", {{kBackoffKey, Value(kStart + 1e9)}}, kStart + 10},
      {"success as text", {{kSuccess, Value("1699999000")}}, kStart + 10},
      {"success NaN", {{kSuccess, Value(std::numeric_limits<double>::quiet_NaN())}}, kStart + 10},
      {"success infinite",
       {{kSuccess, Value(std::numeric_limits<double>::infinity())}},
       kStart + 10},
      {"back-off as data",
       {{kBackoffKey, Value(platform::Data::fromString("\x01\x02"))}},
       kStart + 10},
  };
  for (const Case& c : cases) {
    storage_->clearAllData();
    for (const auto& [key, value] : c.stored) storage_->setObject(value, key);
    manager_.reset();
    start();
    ASSERT_TRUE(alarmTime().has_value()) << c.name;
    EXPECT_NEAR(*alarmTime(), c.due, kSlack) << c.name;
    alarm_->cancel();
  }
  EXPECT_TRUE(service_.experimentRequests().empty());
}

// A first start fetches 10 s later; 204 is a success without snapshots that the delegate
// still hears about, and the next fetch comes 14400 s after it.
TEST_F(APMETaskManagerTest, FirstFetchTenSecondsAfterStartAnd204IsASuccessWithoutSnapshots) {
  storage_->setDouble(kStart - 50, kFailure);
  start();
  ASSERT_TRUE(alarmTime().has_value());
  EXPECT_NEAR(*alarmTime(), kStart + 10, kSlack);
  clock_.advance(9);
  drain();
  EXPECT_FALSE(monitor_->logged(820001));

  fireAndWaitForAnswer();
  ASSERT_EQ(service_.experimentRequests().size(), 1u);
  const double answeredAt = kStart + 10;
  EXPECT_NEAR(stored(kSuccess).value_or(0), answeredAt, kSlack);
  EXPECT_FALSE(stored(kFailure).has_value());
  EXPECT_FALSE(stored(kBackoffKey).has_value());
  const auto fetches = delegate_->fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_TRUE(fetches[0].snapshots.empty());
  EXPECT_TRUE(fetches[0].errors.empty());
  EXPECT_EQ(monitor_->lineWithCode(820003)->contexts.at(0), Value(std::int64_t{204}));
  ASSERT_TRUE(alarmTime().has_value());
  EXPECT_NEAR(*alarmTime(), answeredAt + kInterval, 2 * kSlack);
}

// The request goes to "/sdk-exp" gzipped, naming the platform, the first preferred language
// lower-cased, the bundle, the store flag, the library version and the registered SDKs.
TEST_F(APMETaskManagerTest, RequestDescribesTheAppAndTheRegisteredSDKs) {
  home_.useBundle({{"CFBundleIdentifier", Value("com.example.exfetch")}});
  testing_support::ScopedEnvironment language{"LANGUAGE", "de-AT:en"};
  auto property = APMESDKProperty::initWithName("exfetch_sdk");
  property->setVersion(77);
  property->setDiversionKey("abcde");
  APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(property);
  APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(nullptr);
  EXPECT_TRUE(monitor_->logged(880000));

  start();
  fireAndWaitForAnswer();
  const auto requests = service_.experimentRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  const auto request = FakeAnalyticsService::decodeExperimentRequest(requests[0]);
  ASSERT_NE(request, nullptr);
  const auto app = APMMessageAt<APMPBAppProperty>(request.get(), kAppProperty);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(nano_get_string(app.get(), kPlatform), "macos");
  EXPECT_EQ(nano_get_string(app.get(), kLanguage), "de-at");
  EXPECT_EQ(nano_get_string(app.get(), kBundleID), "com.example.exfetch");
  EXPECT_TRUE(nano_has_field(app.get(), kFromAppStore));
  EXPECT_FALSE(nano_get_bool(app.get(), kFromAppStore));
  EXPECT_EQ(nano_get_int64(app.get(), kVersion), 10000);
  EXPECT_FALSE(nano_has_field(app.get(), 1));
  EXPECT_FALSE(nano_has_field(app.get(), 2));

  bool found = false;
  for (const auto& client : APMMessagesAt<APMPBClientProperty>(request.get(), kClients)) {
    if (nano_get_string(client.get(), kClientName) != "exfetch_sdk") continue;
    found = true;
    EXPECT_EQ(nano_get_string(client.get(), kClientDiversion), "abcde-exfetch_sdk");
    EXPECT_EQ(nano_get_int64(client.get(), kClientVersion), 77);
  }
  EXPECT_TRUE(found);
}

TEST_F(APMETaskManagerTest, WithoutLanguagesTheRequestLeavesTheLanguageOut) {
  testing_support::ScopedEnvironment language{"LANGUAGE", std::nullopt};
  testing_support::ScopedEnvironment all{"LC_ALL", std::nullopt};
  testing_support::ScopedEnvironment messages{"LC_MESSAGES", std::nullopt};
  testing_support::ScopedEnvironment lang{"LANG", std::nullopt};
  const auto app = APMEExperimentRequestBuilder::sharedInstance()->appPropertyProto();
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(nano_has_field(app.get(), kLanguage));
  EXPECT_EQ(nano_get_string(app.get(), kPlatform), "macos");
}

// Failures after a success at S retry at the ladder points after S + 14400; after the sixth
// the schedule gives up (820024), forgets the success and fetches no more in this process.
TEST_F(APMETaskManagerTest, FailuresClimbTheLadderThenStop) {
  service_.scriptExperiments({500});
  const double success = kStart + 10 - kInterval;
  storage_->setDouble(success, kSuccess);
  start();
  const double base = success + kInterval;
  ASSERT_NEAR(alarmTime().value_or(0), base, kSlack);
  fireAndWaitForAnswer();

  for (const double multiple : {1, 3, 7, 15, 31, 63}) {
    ASSERT_TRUE(alarmTime().has_value()) << multiple;
    EXPECT_NEAR(*alarmTime(), base + multiple * 1800, kSlack) << multiple;
    fireAndWaitForAnswer();
    // A plain failure is no back-off.
    EXPECT_FALSE(stored(kBackoffKey).has_value());
    EXPECT_NEAR(stored(kFailure).value_or(0), now(), kSlack);
  }
  EXPECT_TRUE(monitor_->logged(820024));
  EXPECT_FALSE(stored(kSuccess).has_value());
  EXPECT_FALSE(alarmTime().has_value());
  const auto failed = monitor_->lineWithCode(820002);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->contexts.at(0), Value(std::int64_t{500}));

  clock_.advance(10 * kInterval);
  drain();
  EXPECT_EQ(service_.experimentRequests().size(), 7u);
  EXPECT_TRUE(delegate_->fetches().empty());
}

// 429 and 503 hold the next fetch until 43200 s after the answer, later than the ladder's
// first point; a success afterwards clears the failure and the back-off.
TEST_F(APMETaskManagerTest, TooManyRequestsAndUnavailableBackOffFor43200Seconds) {
  // Each request takes the next scripted answer.
  for (const int status : {429, 503}) {
    service_.scriptExperiments({status});
    service_.scriptExperiments({204});
  }
  for (const int status : {429, 503}) {
    storage_->clearAllData();
    manager_.reset();
    const double success = now() + 10 - kInterval;
    storage_->setDouble(success, kSuccess);
    start();
    fireAndWaitForAnswer();
    const double answeredAt = now();
    EXPECT_NEAR(stored(kBackoffKey).value_or(0), answeredAt, kSlack) << status;
    EXPECT_NEAR(stored(kFailure).value_or(0), answeredAt, kSlack) << status;
    ASSERT_TRUE(alarmTime().has_value()) << status;
    EXPECT_NEAR(*alarmTime(), answeredAt + kBackoff, kSlack) << status;

    fireAndWaitForAnswer();
    EXPECT_FALSE(stored(kBackoffKey).has_value()) << status;
    EXPECT_FALSE(stored(kFailure).has_value()) << status;
    EXPECT_NEAR(stored(kSuccess).value_or(0), now(), kSlack) << status;
    alarm_->cancel();
  }
}

// Answers that succeed: their snapshots (from the list, or from the per-SDK answers when the
// list is empty) are stored as pending and handed to the delegate with the per-SDK errors. An
// answer that does not inflate (not compressed, or larger than the bound) logs 820023 and
// counts as a success with no snapshots.
TEST_F(APMETaskManagerTest, SuccessfulAnswersStoreTheirSnapshotsAndReportErrors) {
  const std::string listed =
      encodedResponse({snapshotOf("sdk_a", {0, 7}), snapshotOf("sdk_b", {9})});
  const std::string perSDK = encodedResponse({}, {{"outer", 0, snapshotOf("inner", {3})},
                                                  {"sdk_c", 2, nullptr},
                                                  {"sdk_d", 7, snapshotOf("sdk_d", {4})}});
  struct Case {
    const char* name;
    FakeAnalyticsService::Answer answer;
    std::set<std::string> snapshots;
    std::map<std::string, std::int64_t> errors;
    bool notInflated;
  } cases[] = {
      {"gzip", {200, listed, {}, 0, false, Packing::Gzip}, {"sdk_a", "sdk_b"}, {}, false},
      {"zlib framing", {200, listed, {}, 0, false, Packing::Zlib}, {"sdk_a", "sdk_b"}, {}, false},
      {"per-SDK answers",
       {200, perSDK, {}, 0, false, Packing::Gzip},
       {"outer", "sdk_d"},
       {{"sdk_c", -3}, {"sdk_d", -1}},
       false},
      {"not compressed", {200, listed, {}, 0, false, Packing::Plain}, {}, {}, true},
      {"inflates past the bound",
       {200,
        std::string(APMETaskManager::kMaxInflatedAnswerSize + 1, '\0'),
        {},
        0,
        false,
        Packing::Gzip},
       {},
       {},
       true},
  };
  // Each request takes the next scripted answer.
  for (const Case& c : cases) service_.scriptExperiments(c.answer);
  start();
  for (const Case& c : cases) {
    manager_->dispatchSyncOnWorkerQueue([&] { manager_->database()->reset(); });
    const std::size_t notInflatedBefore = linesWithCode(820023);
    fireAndWaitForAnswer();

    EXPECT_EQ(linesWithCode(820023) - notInflatedBefore, c.notInflated ? 1u : 0u) << c.name;
    EXPECT_NEAR(stored(kSuccess).value_or(0), now(), kSlack) << c.name;
    const auto fetches = delegate_->fetches();
    ASSERT_FALSE(fetches.empty()) << c.name;
    EXPECT_EQ(namesOf(fetches.back().snapshots), c.snapshots) << c.name;
    std::map<std::string, std::int64_t> codes;
    for (const auto& [name, error] : fetches.back().errors) {
      EXPECT_EQ(error->domain(), kAPMExperimentErrorDomain) << c.name;
      codes[name] = error->code();
    }
    EXPECT_EQ(codes, c.errors) << c.name;
    const auto pending = pendingInDatabase();
    EXPECT_EQ(namesOf(pending), c.snapshots) << c.name;
    for (const auto& snapshot : pending) EXPECT_FALSE(snapshot->manuallyActivated()) << c.name;
  }
}

TEST_F(APMETaskManagerTest, SDKStatusesMapToErrorCodes) {
  auto manager = APMETaskManager::initWithQueue(platform::Queue::serial("APMExperimentWorkerQueue"),
                                                nullptr, nullptr, storage_, "", kStart);
  const std::string encoded = encodedResponse({}, {{"ok", 0, nullptr},
                                                   {"one", 1, nullptr},
                                                   {"two", 2, nullptr},
                                                   {"three", 3, nullptr},
                                                   {"four", 4, nullptr},
                                                   {"seven", 7, nullptr},
                                                   {"largest", 0xFFFFFFFFu, nullptr},
                                                   {"", 2, nullptr},
                                                   {"twice", 1, nullptr},
                                                   {"twice", 3, nullptr}});
  const auto bytes = platform::Data::fromString(encoded);
  const auto response = APMPBExperimentResponse::initWithBuffer(&bytes);
  ASSERT_NE(response, nullptr);
  const auto errors = manager->errorsFromExperimentResponse(response.get());
  ASSERT_TRUE(errors.has_value());
  std::map<std::string, std::int64_t> codes;
  for (const auto& [name, error] : *errors) codes[name] = error->code();
  const std::map<std::string, std::int64_t> expected{{"one", -2},  {"two", -3},   {"three", -4},
                                                     {"four", -1}, {"seven", -1}, {"largest", -1},
                                                     {"twice", -4}};
  EXPECT_EQ(codes, expected);
  EXPECT_FALSE(manager->errorsFromExperimentResponse(nullptr).has_value());

  EXPECT_FALSE(manager->experimentSnapshotsFromExperimentResponse(nullptr).has_value());
  EXPECT_TRUE(monitor_->logged(820015));
  EXPECT_FALSE(manager->experimentSnapshotsFromData(platform::Data()).has_value());
  EXPECT_TRUE(monitor_->logged(820025));
}

// While no client wants experiments the fetch is put off: it counts as a success, and the
// next check comes 14400 s later.
TEST_F(APMETaskManagerTest, AFetchNoClientWantsIsPostponed) {
  delegate_->shouldFetch = false;
  storage_->setDouble(kStart - 60000, kFailure);
  storage_->setDouble(kStart - 60000, kBackoffKey);
  start();
  const double due = alarmTime().value_or(0);
  clock_.advance(due - now() + kSlack);
  drain();
  EXPECT_NEAR(stored(kSuccess).value_or(0), now(), kSlack);
  EXPECT_FALSE(stored(kFailure).has_value());
  EXPECT_FALSE(stored(kBackoffKey).has_value());
  EXPECT_NEAR(alarmTime().value_or(0), now() + kInterval, kSlack);
  EXPECT_FALSE(monitor_->logged(820001));
  EXPECT_TRUE(service_.experimentRequests().empty());
}

// Scheduling while an earlier alarm is pending keeps it; an earlier time replaces it.
TEST_F(APMETaskManagerTest, AnEarlierPendingAlarmIsKept) {
  start();
  ASSERT_NEAR(alarmTime().value_or(0), kStart + 10, kSlack);
  storage_->setDouble(kStart - 100, kSuccess);
  manager_->dispatchSyncOnWorkerQueue(
      [&] { manager_->scheduleFetchingExperimentsOnWorkerQueue(); });
  EXPECT_TRUE(monitor_->logged(820017));
  EXPECT_NEAR(alarmTime().value_or(0), kStart + 10, kSlack);
}

// Reset empties the database and forgets the times; the fetch is then due at once.
TEST_F(APMETaskManagerTest, ResetSchedulesAFetchAtOnce) {
  start();
  fireAndWaitForAnswer();
  manager_->upsertPendingSnapshots({snapshotOf("sdk_r", {5})});
  drain();
  ASSERT_EQ(pendingInDatabase().size(), 1u);
  ASSERT_NEAR(alarmTime().value_or(0), now() + kInterval, kSlack);

  manager_->reset();
  drain();
  EXPECT_FALSE(stored(kSuccess).has_value());
  EXPECT_TRUE(pendingInDatabase().empty());
  ASSERT_TRUE(alarmTime().has_value());
  EXPECT_NEAR(*alarmTime(), now() + 0.001, kSlack);
  fireAndWaitForAnswer();
  EXPECT_EQ(service_.experimentRequests().size(), 2u);
}

TEST_F(APMETaskManagerTest, ClearAndDeleteRemovesTheFileAndTheTimes) {
  start();
  fireAndWaitForAnswer();
  alarm_->cancel();
  storage_->setDouble(kStart, kFailure);
  storage_->setDouble(kStart, kBackoffKey);
  ASSERT_TRUE(std::filesystem::exists(databasePath()));
  manager_->clearAndDelete();
  drain();
  EXPECT_FALSE(std::filesystem::exists(databasePath()));
  EXPECT_TRUE(storage_->contents().empty());
  EXPECT_FALSE(alarmTime().has_value());
}

// The manager's requests: bad arguments are refused on the caller's thread; the others reach
// the database on the worker queue.
TEST_F(APMETaskManagerTest, ManagerRequestsReachTheDatabase) {
  start();
  alarm_->cancel();
  manager_->activatePendingSnapshot(nullptr, kStart);
  manager_->resetToDefaultsForSDKName("");
  manager_->upsertPendingSnapshots({});
  EXPECT_EQ(monitor_->lineWithCode(820013)->level, 0);
  EXPECT_EQ(monitor_->lineWithCode(820018)->level, 1);
  EXPECT_EQ(monitor_->lineWithCode(820020)->level, 2);

  auto manual = snapshotOf("sdk_m", {0, 7});
  manual->setManuallyActivated(true);
  manager_->upsertPendingSnapshots({manual});
  drain();
  ASSERT_EQ(delegate_->upserts().size(), 1u);
  EXPECT_EQ(namesOf(delegate_->upserts()[0]), std::set<std::string>{"sdk_m"});
  auto pending = pendingInDatabase();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0]->manuallyActivated());

  manager_->activatePendingSnapshot(manual, now() + 1);
  drain();
  EXPECT_TRUE(pendingInDatabase().empty());
  std::size_t activated = 0;
  std::size_t launched = 0;
  const auto count = [&] {
    manager_->dispatchSyncOnWorkerQueue([&] {
      platform::ErrorPtr error;
      activated = manager_->database()->fetchAllActivatedSnapshots(&error)->size();
      launched = manager_->database()->fetchAllLaunchedSnapshots(&error)->size();
    });
  };
  count();
  EXPECT_EQ(activated, 1u);
  EXPECT_EQ(launched, 1u);

  manager_->resetToDefaultsForSDKName("sdk_m");
  drain();
  count();
  EXPECT_EQ(activated, 0u);
  EXPECT_EQ(launched, 1u);
}

// Another program reading the experiment database, as a sqlite3 shell left in a read
// transaction does: an activation the manager asks for and a start wait for the file, say so
// once by its name, and are stored (the start: handed over) once the program lets go. Before,
// the activation was dropped, and the file still held the snapshot as pending.
TEST_F(APMETaskManagerTest, WorkThatFindsTheFileHeldByAnotherProgramWaitsAndIsDoneAfter) {
  start();
  alarm_->cancel();
  auto manual = snapshotOf("sdk_m", {0, 7});
  manual->setManuallyActivated(true);
  manager_->upsertPendingSnapshots({manual});
  drain();
  ASSERT_EQ(pendingInDatabase().size(), 1u);

  sqlite3* shell = nullptr;
  ASSERT_EQ(sqlite3_open(databasePath().c_str(), &shell), SQLITE_OK);
  const auto hold = [&] {
    ASSERT_EQ(sqlite3_exec(shell, "BEGIN; SELECT count(*) FROM pending_snapshot_table;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(shell);
  };
  const auto release = [&] { sqlite3_exec(shell, "COMMIT", nullptr, nullptr, nullptr); };
  const auto retry = [&] {
    clock_.advance(APMETaskManager::kDatabaseRetrySeconds + kSlack);
    drain();
  };
  const std::string waiting = "Experiment snapshots wait for the database " + databasePath() +
                              ": another process holds its lock. They are stored once it is free";

  hold();
  manager_->activatePendingSnapshot(manual, now() + 1);
  drain();
  EXPECT_EQ(linesWithCode(820026), 1u);
  const auto said = monitor_->lineWithCode(820026);
  EXPECT_EQ(said ? said->message : std::nullopt, waiting);
  // Still held at the first retry: still waiting, nothing said again.
  retry();
  release();
  EXPECT_EQ(pendingInDatabase().size(), 1u);
  retry();
  EXPECT_TRUE(pendingInDatabase().empty());
  std::size_t activated = 0;
  manager_->dispatchSyncOnWorkerQueue([&] {
    platform::ErrorPtr error;
    activated = manager_->database()->fetchAllActivatedSnapshots(&error)->size();
  });
  EXPECT_EQ(activated, 1u);
  EXPECT_EQ(linesWithCode(820026), 1u);
  // Nothing failed.
  EXPECT_EQ(linesWithCode(810007), 0u);
  EXPECT_EQ(linesWithCode(820014), 0u);

  // The next launch's start, while the program reads.
  manager_.reset();
  hold();
  start();
  alarm_->cancel();
  EXPECT_EQ(delegate_->starts().size(), 1u);
  EXPECT_EQ(linesWithCode(820026), 2u);
  EXPECT_EQ(linesWithCode(820008), 0u);
  release();
  retry();
  const auto starts = delegate_->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(namesOf(starts[1].activated), std::set<std::string>{"sdk_m"});
  sqlite3_close(shell);
}

// A restart activates the pending snapshots that wait for no client and hands everything
// stored to the delegate.
TEST_F(APMETaskManagerTest, StartActivatesAutomaticSnapshotsAndReportsTheStoredOnes) {
  start();
  alarm_->cancel();
  auto manual = snapshotOf("sdk_manual", {2});
  manual->setManuallyActivated(true);
  manager_->upsertPendingSnapshots({snapshotOf("sdk_auto", {0, 5}), manual});
  drain();
  ASSERT_EQ(delegate_->starts().size(), 1u);
  EXPECT_TRUE(monitor_->logged(820009));

  manager_.reset();
  start();
  const auto starts = delegate_->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(namesOf(starts[1].activated), std::set<std::string>{"sdk_auto"});
  EXPECT_EQ(namesOf(starts[1].launched), std::set<std::string>{"sdk_auto"});
  EXPECT_EQ(namesOf(starts[1].pending), std::set<std::string>{"sdk_manual"});
}

// Without a database file the client keeps its defaults and never fetches in this process.
TEST_F(APMETaskManagerTest, StartWithoutADatabaseSchedulesNothing) {
  // Above the database's own folder, where a file is not set aside.
  const auto blocker = home_.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  make((blocker / "folder" / APMEDatabase::kFileName).string());
  start();
  EXPECT_EQ(manager_->database(), nullptr);
  EXPECT_FALSE(alarmTime().has_value());
  EXPECT_TRUE(delegate_->starts().empty());
}

// Wire bytes written by hand, for messages whose shape the helpers above would take too long
// to build as objects.
void putVarint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
}
std::string field(std::uint32_t number, const std::string& bytes) {
  std::string out;
  putVarint(out, number << 3 | 2);
  putVarint(out, bytes.size());
  return out + bytes;
}
// A Snapshot message of `experiments` experiments without flags, six bytes each, their IDs
// all distinct (so that none replaces another).
std::string rawSnapshot(const std::string& SDKName, std::size_t experiments) {
  std::string out = field(1, SDKName);
  out.reserve(out.size() + experiments * 6);
  for (std::size_t e = 0; e < experiments; ++e) {
    std::string experiment("\x08", 1);
    putVarint(experiment, 0x4000 + e);
    out += field(2, experiment);
  }
  return out;
}

// Answers are measured before they are decoded: one that inflates past its bound stops
// inflating there (zlib is refused the memory, Z_MEM_ERROR), and one that brings more than a
// start reads back counts as one that does not decode. Either way the fetch is a success
// with no snapshots, and nothing is stored.
TEST_F(APMETaskManagerTest, AnswersBeyondTheirBoundsAreRefusedBeforeTheyAreDecoded) {
  std::string manySDKs;
  for (int sdk = 0; sdk < 257; ++sdk) {
    std::string answer = field(1, "sdk_" + std::to_string(sdk));
    answer += std::string("\x10\x02", 2);
    manySDKs += field(2, answer);
  }
  const auto snapshots = [](std::size_t count, std::size_t experiments) {
    std::string out;
    for (std::size_t s = 0; s < count; ++s) {
      out += field(1, rawSnapshot("sdk_" + std::to_string(s), experiments));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string answer;
    bool inflates;
    std::size_t stored;
  } cases[] = {
      // 1.8 MB of experiments in a small compressed answer.
      {"inflates past its bound", snapshots(1, 300000), false, 0},
      {"a snapshot of 1001 experiments", snapshots(1, 1001), true, 0},
      {"257 per-SDK answers", manySDKs, true, 0},
      {"more experiments than a start reads", snapshots(5, 1000), true, 0},
      {"within every bound", snapshots(4, 1000), true, 4},
  };
  for (const Case& c : cases)
    service_.scriptExperiments({200, c.answer, {}, 0, false, Packing::Gzip});
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->dispatchSyncOnWorkerQueue([&] { manager_->database()->reset(); });
    const std::size_t notInflated = linesWithCode(820023);
    const std::size_t undecoded = linesWithCode(820015);
    fireAndWaitForAnswer();

    ASSERT_EQ(linesWithCode(820023) - notInflated, c.inflates ? 0u : 1u);
    if (!c.inflates) {
      const auto line = monitor_->lines();
      const auto refused = std::find_if(
          line.rbegin(), line.rend(), [](const auto& each) { return each.messageCode == 820023; });
      ASSERT_EQ(refused->contexts.size(), 1u);
      EXPECT_NE(refused->contexts[0].description().find("ZULNSDataZlibErrorKey=-4"),
                std::string::npos)
          << refused->contexts[0].description();
    }
    // An answer that did not inflate is no answer, which decodes as an empty one.
    EXPECT_EQ(linesWithCode(820015) - undecoded, c.inflates && c.stored == 0 ? 1u : 0u);
    EXPECT_NEAR(stored(kSuccess).value_or(0), now(), kSlack);
    const auto fetches = delegate_->fetches();
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(fetches.back().snapshots.size(), c.stored);
    EXPECT_TRUE(fetches.back().errors.empty());
    EXPECT_EQ(pendingInDatabase().size(), c.stored);
  }
}

// Runs statements on the file with a connection of its own, outside the task manager's.
void runSQL(const std::string& path, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(handle);
}

std::string hexOf(const std::string& bytes) {
  return "x'" + platform::Data::fromString(bytes).hexString() + "'";
}

// One damaged row never blocks the feature: at the next start it is logged with the code of
// the step that met it and deleted, and everything else is activated and delivered. Rows
// past what one start reads go the same way.
TEST_F(APMETaskManagerTest, DamagedRowsAreDeletedAndTheOthersDelivered) {
  const std::string ahead = std::to_string(kStart + APMEDatabase::kStaleInterval + 1);
  const std::string readable = hexOf(rawSnapshot("sdk_bad", 1));
  std::vector<std::string> huge;
  for (int row = 0; row < 5; ++row) {
    huge.push_back("'sdk_huge" + std::to_string(row) + "', " +
                   hexOf(rawSnapshot("sdk_huge" + std::to_string(row), 170000)) + ", 1, 0");
  }
  std::vector<std::string> large;
  const std::string largeValue = field(3, std::string(900 * 1024, 'v'));
  for (int row = 0; row < 6; ++row) {
    const std::string name = "sdk_large" + std::to_string(row);
    const std::string flag = field(1, "f") + largeValue;
    large.push_back("'" + name + "', " +
                    hexOf(field(1, name) + field(2, std::string("\x08\x05", 2) + field(2, flag))) +
                    ", " + std::to_string(kStart) + ", NULL");
  }
  struct Case {
    const char* name;
    const char* table;
    std::vector<std::string> rows;
    std::int64_t code;
    std::size_t rowsLeft;
  } cases[] = {
      {"an undecodable pending row of another SDK",
       APMEDatabase::kPendingTable,
       {"'sdk_bad', x'ffff', 1, 0"},
       820007,
       0},
      {"pending rows of 170,000 experiments", APMEDatabase::kPendingTable, huge, 820007, 0},
      {"an undecodable launched row",
       APMEDatabase::kLaunchedTable,
       {"'sdk_bad', x'ffff', 1, NULL"},
       820012,
       1},
      {"an undecodable activated row stamped far ahead",
       APMEDatabase::kActivatedTable,
       {"'sdk_bad', x'ffff', " + ahead + ", NULL"},
       820010,
       1},
      {"an activated row stamped beyond the staleness window ahead",
       APMEDatabase::kActivatedTable,
       {"'sdk_bad', " + readable + ", " + ahead + ", NULL"},
       820010,
       1},
      // The good row and four large ones fit; the last two do not.
      {"activated rows past what a start reads", APMEDatabase::kActivatedTable, large, 820010, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    std::filesystem::remove(databasePath());
    start();
    alarm_->cancel();
    manager_->dispatchSyncOnWorkerQueue([&] {
      platform::ErrorPtr error;
      ASSERT_TRUE(
          manager_->database()->activateSnapshot(snapshotOf("sdk_good", {0, 7}), now(), &error));
    });
    std::string inserts;
    for (const std::string& row : c.rows) {
      inserts += std::string("INSERT INTO ") + c.table + " VALUES (" + row + ");";
    }
    runSQL(databasePath(), inserts);
    const std::size_t logged = linesWithCode(c.code);
    const std::size_t failed = linesWithCode(820008);
    const std::size_t starts = delegate_->starts().size();
    manager_.reset();
    start();
    alarm_->cancel();

    EXPECT_EQ(linesWithCode(c.code), logged + 1);
    EXPECT_EQ(linesWithCode(820008), failed);
    const auto delivered = delegate_->starts();
    ASSERT_EQ(delivered.size(), starts + 1);
    EXPECT_EQ(namesOf(delivered.back().activated).count("sdk_good"), 1u);
    EXPECT_EQ(namesOf(delivered.back().launched), std::set<std::string>{"sdk_good"});
    EXPECT_EQ(namesOf(delivered.back().pending), std::set<std::string>{});
    manager_->dispatchSyncOnWorkerQueue([&] {
      platform::ErrorPtr error;
      EXPECT_EQ(manager_->database()
                    ->allDataTypesFromTableWithName(c.table, APMEDatabase::kTableLimit, &error)
                    ->size(),
                c.rowsLeft);
    });
  }
}

}  // namespace APMETaskManager_test
