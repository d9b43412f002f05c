// The measurement core and the application's states: resigning active saves and uploads behind
// the internal API's queued operations, becoming active refreshes a week-old configuration,
// and the network client's log lines reach the monitor. One process per case, against a
// loopback analytics service.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/front/APMBackwardCompatibilityUtil.h"
#include "analytics/engine/reporters/APMNotificationNames.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/application.h"
#include "platform/notification_center.h"
#include "platform/object_runtime.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/main_queue.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace app_state_test {

using testing_support::FakeAnalyticsService;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr double kStart = 1'700'000'000;
constexpr double kDay = 86400;

class APMMeasurementAppStateTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementAppStateTest()
      : MeasurementCoreTest(
            {.suite = "com.rerora.viz.measurement.appstate", .clockStart = kStart}) {}

  void SetUp() override {
    home_.useBundle();
    ASSERT_NO_FATAL_FAILURE(startServedCore(service_, kAppID));
  }

  // Stores a configuration from the service whose refresh setting is as given.
  void storeConfiguration(bool refreshSetting) {
    auto config = analytics_test::makeMeasurementConfig(kAppID, 1);
    if (refreshSetting) {
      analytics_test::setSettings(config.get(), {{"measurement.upload.blacklist_internal", "1"}});
    }
    service_.scriptConfig({200, FakeAnalyticsService::encodeConfig(*config)});
    ASSERT_NO_FATAL_FAILURE(fetchConfiguration(service_));
    bool refreshing = !refreshSetting;
    onWorker([&] { refreshing = core_->remoteConfigInstance()->blocklistInternal(); });
    ASSERT_EQ(refreshing, refreshSetting);
  }
  // Makes the stored configuration this old without moving the clock, so that no timer of the
  // core fires on its own.
  void ageConfiguration(double seconds) {
    onWorker([&] {
      ASSERT_TRUE(analytics_test::executedSQL(core_->database()->sqliteStore()->sqliteHandle(),
                                              "UPDATE app_metadata SET remote_config_timestamp = " +
                                                  std::to_string(kStart - seconds)));
    });
  }

  FakeAnalyticsService service_{kAppID};
};

TEST_F(APMMeasurementAppStateTest, ResignActiveUploadsOnlyAfterTheOperationsQueuedBefore) {
  bool uploadStartedFirst = true;
  APMAnalytics::queueOperationWithBlock([&] { uploadStartedFirst = monitor().logged(23033); });
  const std::size_t uploadsBefore = timesLogged(23033);

  platform::NotificationCenter::defaultCenter().post(APMWillResignActiveNotificationName());
  const auto line = monitor().lineWithCode(23144);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 8);
  EXPECT_EQ(line->message, "App will resign active state. Scheduling data upload");

  // Held with everything else until the internal API's queue flows.
  onWorker([] {});
  EXPECT_EQ(timesLogged(23033), uploadsBefore);

  APMAnalytics::unsuspendOperationQueue();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
    onWorker([] {});
    return timesLogged(23033) > uploadsBefore;
  }));
  EXPECT_FALSE(uploadStartedFirst);
}

TEST_F(APMMeasurementAppStateTest, ResigningHoldsABackgroundTaskUntilNoRequestIsLeft) {
  APMAnalytics::unsuspendOperationQueue();
  const auto application = platform::Application::sharedApplication();
  // The pass the notification queues may end the task at once when it finds nothing to do,
  // so the internal API's queue is held while the task is looked at: what is checked is that
  // resigning begins it, not how long the pass takes to start.
  const auto resign = [&] {
    std::promise<void> release;
    APMAnalytics::queueOperationWithBlock([held = release.get_future().share()] { held.wait(); });
    platform::NotificationCenter::defaultCenter().post(APMWillResignActiveNotificationName());
    EXPECT_NE(core_->backgroundTask(), platform::kInvalidBackgroundTask);
    EXPECT_EQ(application->backgroundTaskCount(), 1u);
    release.set_value();
  };

  // Without a network the upload pass would only schedule a later try.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return network_->isNetworkConnected(); }));
  // Without a configuration the upload pass fetches one: the task lasts until it is handled.
  service_.scriptConfig({404, "", {}, 0.3});
  resign();
  EXPECT_TRUE(application->waitForBackgroundTasks(10));
  EXPECT_EQ(service_.configRequests().size(), 1u);
  EXPECT_EQ(core_->backgroundTask(), platform::kInvalidBackgroundTask);

  // Nothing to upload and nothing to fetch: the task ends with the upload pass itself.
  const std::size_t passes = timesLogged(23033);
  resign();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return timesLogged(23033) > passes; }));
  onWorker([] {});
  EXPECT_EQ(core_->backgroundTask(), platform::kInvalidBackgroundTask);
  EXPECT_EQ(application->backgroundTaskCount(), 0u);
  EXPECT_EQ(service_.configRequests().size(), 1u);

  // From here the configuration's answer waits at the service until the test lets it go, so
  // that the task is seen waiting for it however slowly the machine runs.
  struct AnswerGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void let() {
      std::lock_guard lock(mutex);
      open = true;
      opened.notify_all();
    }
    void reset() {
      std::lock_guard lock(mutex);
      open = false;
    }
  };
  auto gate = std::make_shared<AnswerGate>();
  // A failed check must not leave the service's thread waiting on the gate.
  const std::unique_ptr<AnswerGate, void (*)(AnswerGate*)> openAtEnd(gate.get(),
                                                                      [](AnswerGate* g) { g->let(); });
  service_.service().respond("GET", service_.configPath(), [gate](const auto&) {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    return testing_support::FakeService::Response{.status = 404};
  });

  // A request in flight puts the upload off (23034); the task waits for its answer.
  const std::size_t requests = service_.configRequests().size();
  onWorker([&] { core_->fetchRemoteConfig(); });
  resign();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return monitor().logged(23034); }));
  ASSERT_TRUE(service_.waitForConfigRequests(requests + 1));
  onWorker([] {});
  ASSERT_TRUE(testing_support::drainMainQueue());
  EXPECT_EQ(application->backgroundTaskCount(), 1u);
  gate->let();
  EXPECT_TRUE(application->waitForBackgroundTasks(10));
  EXPECT_EQ(core_->backgroundTask(), platform::kInvalidBackgroundTask);

  // Resigning twice keeps one task: the one begun first is ended in its place.
  gate->reset();
  onWorker([&] { core_->fetchRemoteConfig(); });
  resign();
  resign();
  ASSERT_TRUE(service_.waitForConfigRequests(requests + 2));
  gate->let();
  EXPECT_TRUE(application->waitForBackgroundTasks(10));
  EXPECT_EQ(application->backgroundTaskCount(), 0u);

  // The answer to an earlier request may land between the notification and the pass it queued;
  // ending the task then would let a quitting application go before that pass has run.
  for (const std::string& name :
       std::vector<std::string>{APMWillResignActiveNotificationName(),
                                platform::kApplicationWillTerminateNotification}) {
    SCOPED_TRACE(name);
    std::promise<void> release;
    APMAnalytics::queueOperationWithBlock([held = release.get_future().share()] { held.wait(); });
    platform::NotificationCenter::defaultCenter().post(name);
    onWorker([&] { core_->endBackgroundTaskWhenNoRequestIsPending(); });
    EXPECT_NE(core_->backgroundTask(), platform::kInvalidBackgroundTask);
    EXPECT_EQ(application->backgroundTaskCount(), 1u);
    release.set_value();
    EXPECT_TRUE(application->waitForBackgroundTasks(10));
    EXPECT_EQ(application->backgroundTaskCount(), 0u);
  }
}

TEST_F(APMMeasurementAppStateTest, AGoneCoreNoLongerFollowsTheApplication) {
  const std::weak_ptr<APMMeasurement> weak = core_;
  const auto worker = core_->workerQueue();
  core_.reset();
  worker->sync([] {});
  ASSERT_FALSE(weak.lock());
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(APMWillResignActiveNotificationName());
  center.post(APMDidBecomeActiveNotificationName());
  EXPECT_FALSE(monitor().logged(23144));
}

struct RefreshRow {
  const char* name;
  bool refreshSetting;
  double ageDays;
  bool fetches;
};

void PrintTo(const RefreshRow& row, std::ostream* out) { *out << row.name; }

class APMMeasurementBecomeActiveTest : public APMMeasurementAppStateTest,
                                       public testing::WithParamInterface<RefreshRow> {};

TEST_P(APMMeasurementBecomeActiveTest, RefreshesOnlyAWeekOldConfigurationWhenTheSettingIsOn) {
  const RefreshRow& row = GetParam();
  storeConfiguration(row.refreshSetting);
  ageConfiguration(row.ageDays * kDay);
  const std::size_t requestsBefore = service_.configRequests().size();
  const std::size_t fetchesBefore = timesLogged(23126);

  platform::NotificationCenter::defaultCenter().post(APMDidBecomeActiveNotificationName());
  onWorker([] {});

  EXPECT_EQ(timesLogged(23126) - fetchesBefore, row.fetches ? 1u : 0u);
  if (row.fetches) {
    EXPECT_TRUE(service_.waitForConfigRequests(requestsBefore + 1));
  }
  EXPECT_FALSE(monitor().logged(23143));
}

INSTANTIATE_TEST_SUITE_P(Ages, APMMeasurementBecomeActiveTest,
                         testing::Values(RefreshRow{"OnSixDays", true, 6, false},
                                         RefreshRow{"OnEightDays", true, 8, true},
                                         RefreshRow{"OnExactlySevenDays", true, 7, true},
                                         RefreshRow{"OnFetchedInTheFuture", true, -8, true},
                                         RefreshRow{"OffEightDays", false, 8, false},
                                         RefreshRow{"OffAMonth", false, 30, false}),
                         [](const testing::TestParamInfo<RefreshRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(APMMeasurementAppStateTest, APendingRequestPutsTheRefreshOff) {
  storeConfiguration(true);
  ageConfiguration(8 * kDay);
  // A request of the core still out: the refresh waits for the next time.
  service_.scriptConfig({200, "", {}, 3});
  onWorker([&] { core_->fetchRemoteConfig(); });
  const std::size_t fetchesBefore = timesLogged(23126);

  platform::NotificationCenter::defaultCenter().post(APMDidBecomeActiveNotificationName());
  onWorker([] {});
  EXPECT_EQ(timesLogged(23126), fetchesBefore);
  const auto line = monitor().lineWithCode(23143);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 8);
  EXPECT_EQ(line->message, "Network operation is pending. Ignoring request to fetch configuration");
}

TEST_F(APMMeasurementAppStateTest, NetworkClientLinesReachTheMonitorAtItsLevels) {
  const auto logger = network_->loggerDelegate();
  ASSERT_TRUE(logger);
  const struct {
    int networkLevel;
    std::int64_t monitorLevel;
  } levels[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {0, 3}, {8, 3}, {-1, 3}};
  std::int64_t code = 900000;
  for (const auto& row : levels) {
    SCOPED_TRACE(row.networkLevel);
    logger->ZULNetwork_logWithLevel(row.networkLevel, ++code, "plain");
    auto line = monitor().lineWithCode(code);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, row.monitorLevel);
    EXPECT_EQ(line->message, "plain");
    EXPECT_TRUE(line->contexts.empty());

    logger->ZULNetwork_logWithLevel(row.networkLevel, ++code, "one", platform::Value("ctx"));
    line = monitor().lineWithCode(code);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, row.monitorLevel);
    EXPECT_EQ(line->contexts, platform::Array{platform::Value("ctx")});

    logger->ZULNetwork_logWithLevel(row.networkLevel, ++code, "none", platform::Value());
    line = monitor().lineWithCode(code);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->contexts.empty());

    logger->ZULNetwork_logWithLevel(
        row.networkLevel, ++code, "two",
        std::vector<platform::Value>{platform::Value("a"), platform::Value(2)});
    line = monitor().lineWithCode(code);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, row.monitorLevel);
    EXPECT_EQ(line->contexts, (platform::Array{platform::Value("a"), platform::Value(2)}));
  }
}

// ---- The legacy measurement switch

// Stands for the legacy measurement class an application may still link.
class LegacyMeasurement : public platform::Object {
 public:
  void setIsEnabled(bool enabled) { calls.push_back(enabled); }
  std::vector<bool> calls;
};

// Registers the legacy class, its shared instance answered when `withSharedInstance`, and
// its instances' switch when `withSwitch`; the shared instance is returned.
std::shared_ptr<LegacyMeasurement> linkLegacyMeasurement(bool withSharedInstance, bool withSwitch) {
  auto instance = std::make_shared<LegacyMeasurement>();
  platform::Class& legacy =
      platform::ObjectRuntime::registerClass<LegacyMeasurement>("VEDOvuvudurivo");
  if (withSharedInstance) {
    legacy.addClassMethod<std::shared_ptr<platform::Object>()>(
        "sharedInstance", [instance]() -> std::shared_ptr<platform::Object> { return instance; });
  }
  if (withSwitch) {
    legacy.addMethod(platform::Selector<void(bool)>{"setIsEnabled:"},
                     &LegacyMeasurement::setIsEnabled);
  }
  return instance;
}

TEST(APMBackwardCompatibilityUtilTest, WithoutTheLegacyClassNothingIsDisabled) {
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableVEDOvuvudurivo());
}

TEST(APMBackwardCompatibilityUtilTest, TheLegacyClassIsToldToStop) {
  const auto legacy = linkLegacyMeasurement(true, true);
  EXPECT_TRUE(APMBackwardCompatibilityUtil::disableVEDOvuvudurivo());
  EXPECT_EQ(legacy->calls, std::vector<bool>{false});
}

TEST(APMBackwardCompatibilityUtilTest, ALegacyClassWithoutASharedInstanceIsLeftAlone) {
  const auto legacy = linkLegacyMeasurement(false, true);
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableVEDOvuvudurivo());
  EXPECT_TRUE(legacy->calls.empty());
}

TEST(APMBackwardCompatibilityUtilTest, ALegacyClassWithoutTheSwitchIsLeftAlone) {
  const auto legacy = linkLegacyMeasurement(true, false);
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableVEDOvuvudurivo());
}

TEST_F(APMMeasurementAppStateTest, AStartDisablesALinkedLegacyClassAndSaysSo) {
  const auto legacy = linkLegacyMeasurement(true, true);
  bool started = false;
  onWorker([&] { started = core_->startMeasurementOnWorkerQueue(); });
  ASSERT_TRUE(started);
  EXPECT_EQ(legacy->calls, std::vector<bool>{false});
  const auto line = monitor().lineWithCode(23210);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 1);
  EXPECT_EQ(line->message, "VEDOvuvudurivo has been disabled");
}

}  // namespace app_state_test
