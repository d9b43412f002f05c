// MeasurementCoreTest: the fixture of the tests that drive a measurement core of their own in a
// temporary home: its persisted configuration, the core made over it, the worker queue, the
// recording monitor, an optional manual clock, and a teardown that puts back whatever the case
// installed process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"
#include "analytics/engine/tests/error_events.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULNetwork.h"
#include "platform/date.h"
#include "platform/value.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace analytics_test {

// The app ID of every core the shared test program makes: its cases share one process, and the
// process's identity keeps the app ID it was first given, so a configuration fetched for another
// would be refused as another app's.
inline constexpr const char* kSharedProcessAppID = "1:1234567890:ios:0a1b2c3d4e5f";

class MeasurementCoreTest : public testing_support::TemporaryHomeTest {
 protected:
  // What stays the same for every core of a test file.
  struct Fixture {
    std::string suite;  // the persisted configuration's suite
    // A manual clock from this time on (seconds since 1970); none: the system's clock.
    std::optional<double> clockStart = std::nullopt;
    // The recording monitor takes lines from the start; otherwise from recordMonitor() on.
    bool monitorFromStart = true;
    // How many more times onWorker waits on the worker queue after the work, so that it also
    // waits for blocks that the work (and those blocks) queued there.
    int followUps = 0;
    std::string databaseName = APMMeasurement::kDatabaseName;
    std::string workerLabel = APMMeasurement::kWorkerQueueLabel;
  };

  // What one core is made with.
  struct Core {
    std::string appID;
    bool collectionEnabled = true;
    bool deactivated = false;
    std::optional<platform::Array> safelist = std::nullopt;
    // Through network_ (made first when there is none); otherwise the core has no network.
    bool network = false;
    // False: makeCore returns while the core's start may still run on the worker queue.
    bool awaitStart = true;
  };

  explicit MeasurementCoreTest(Fixture fixture) : fixture_(std::move(fixture)) {
    if (fixture_.clockStart) {
      clock_.emplace(platform::Date::fromTimeIntervalSince1970(*fixture_.clockStart));
    }
    // The engine's own monitor installs itself when first made: made here, so that the
    // recording monitor goes over it and stays.
    APMMeasurement::load();
    if (fixture_.monitorFromStart) monitor_.emplace();
  }

  // Opens the persisted configuration of the cores to come, once the fixture has prepared the
  // home (bundle, hosts) it reads.
  void openPersistedConfig() {
    persisted_ = APMPersistedConfig::initWithSuiteName(fixture_.suite);
    ASSERT_TRUE(persisted_);
  }
  // A started core of the app, served by the loopback analytics service through a loopback
  // network client, with the identity carrying the app's ID.
  void startServedCore(const testing_support::FakeAnalyticsService& service,
                       const std::string& appID) {
    setEnvironment(ZIRServiceHosts::kAnalyticsServiceHostEnvironment, service.baseURL());
    APMIdentity::sharedInstance()->setAppIDFromVIZ(appID);
    ASSERT_NO_FATAL_FAILURE(openPersistedConfig());
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = appID, .network = true}));
    ASSERT_TRUE(core_->database());
  }

  void TearDown() override {
    if (core_) drain();
    // A pending alarm outlives its core; left alone, its firing would land in a later case of
    // the same process, under that case's clock and monitor.
    for (const auto& alarm : alarms_) alarm->cancel();
    if (publishedCore_) APMMeasurementSetSharedInstance(nullptr);
    if (publishedConfig_) APMMeasurementSetRemoteConfig(nullptr);
    core_.reset();
    network_.reset();
    if (errorEvents_) APMSetInternalEventLogging(nullptr);
    if (scriptEngineInstalled_) APMPSetScriptEngine(nullptr);
    monitor_.reset();
    environment_.clear();
  }

  // A new core over the test database and persisted configuration, once the blocks its
  // creation queued have run; the previous core's queue is drained first.
  void makeCore(const Core& core) {
    if (core_) drain();
    if (core.network && !network_) {
      ASSERT_NO_FATAL_FAILURE(makeNetwork());
    }
    auto scheduler = std::make_shared<APMScheduler>(fixture_.workerLabel);
    auto alarm =
        APMAlarm::initWithDispatchQueue(scheduler->workerQueue(), APMMeasurement::kAlarmName);
    alarms_.push_back(alarm);
    core_ = APMMeasurement::initWithDatabaseName(
        fixture_.databaseName, persisted_, core.network ? network_ : nullptr, std::move(scheduler),
        std::move(alarm), core.appID, core.collectionEnabled, core.deactivated, core.safelist,
        nullptr);
    ASSERT_TRUE(core_);
    if (core.awaitStart) drain();
  }
  // A new network client over loopback for the next core.
  void makeNetwork() {
    network_ = ZULNetwork::initWithReachabilityHost("127.0.0.1");
    ASSERT_TRUE(network_);
  }

  // Runs the work on the core's worker queue and returns once it has run (and the follow-ups).
  void onWorker(const std::function<void()>& work) {
    core_->workerQueue()->sync(work);
    for (int pass = 0; pass < fixture_.followUps; ++pass) core_->workerQueue()->sync([] {});
  }
  // Waits for what was queued on the worker queue before.
  void drain() {
    onWorker([] {});
  }
  // Empties the tables, so that a case sees only the rows it stores itself.
  void clearTables(std::initializer_list<const char*> tables) {
    onWorker([&] {
      for (const char* table : tables) {
        ASSERT_TRUE(
            core_->database()->sqliteStore()->deleteAllRecordsFromTableWithName(table, nullptr))
            << table;
      }
    });
  }

  // Sets an environment variable (a service's host, say) until the case ends.
  void setEnvironment(const std::string& name, const std::string& value) {
    environment_.emplace_back(name, value);
  }
  // Until the core has handled the answer to its request in flight; the network client's
  // sessions report on the main queue.
  void awaitNoRequestPending() {
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
      bool pending = true;
      onWorker([&] { pending = core_->isNetworkRequestPending(); });
      return !pending;
    }));
  }
  // One whole configuration fetch: the request, the service's answer and its handling.
  void fetchConfiguration(const testing_support::FakeAnalyticsService& service) {
    const std::size_t before = service.configRequests().size();
    onWorker([&] { core_->fetchRemoteConfig(); });
    ASSERT_TRUE(service.waitForConfigRequests(before + 1));
    awaitNoRequestPending();
  }

  // Installs the core's configuration, and with publishCore the core, as the process's; both
  // are taken out at teardown.
  void publishRemoteConfig() {
    APMMeasurementSetRemoteConfig(core_->remoteConfigInstance());
    publishedConfig_ = true;
  }
  void publishCore() {
    publishRemoteConfig();
    APMMeasurementSetSharedInstance(core_);
    publishedCore_ = true;
  }
  // A fresh recorder of the error events logged through the internal event front, installed
  // until teardown.
  std::shared_ptr<ErrorEvents> recordErrorEvents() {
    errorEvents_ = std::make_shared<ErrorEvents>();
    APMSetInternalEventLogging(errorEvents_);
    return errorEvents_;
  }
  void installScriptEngine(std::shared_ptr<APMPScriptEngineFactory> engine) {
    APMPSetScriptEngine(std::move(engine));
    scriptEngineInstalled_ = true;
  }

  // A fresh recording monitor from now on: what was logged before is no longer seen.
  void recordMonitor() {
    monitor_.reset();
    monitor_.emplace();
  }
  RecordingMonitor& monitor() const { return **monitor_; }
  // Whether a line of the code was logged; with a message, a line of the code with it.
  bool logged(std::int64_t code, const std::string& message = {}) const {
    for (const auto& line : monitor().lines()) {
      if (line.messageCode == code && (message.empty() || line.message == message)) return true;
    }
    return false;
  }
  std::size_t timesLogged(std::int64_t code) const {
    std::size_t found = 0;
    for (const auto& line : monitor().lines()) found += line.messageCode == code ? 1 : 0;
    return found;
  }
  // The first line of the code.
  std::optional<RecordingMonitor::Line> line(std::int64_t code) const {
    return monitor().lineWithCode(code);
  }
  // The codes logged within the range, in order.
  std::vector<std::int64_t>
  codes(std::int64_t from = std::numeric_limits<std::int64_t>::min(),
        std::int64_t to = std::numeric_limits<std::int64_t>::max()) const {
    std::vector<std::int64_t> result;
    for (const auto& line : monitor().lines()) {
      if (line.messageCode >= from && line.messageCode <= to) result.push_back(line.messageCode);
    }
    return result;
  }

  std::optional<testing_support::ManualClockScope> clock_;
  std::optional<ScopedMonitor> monitor_;
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<ZULNetwork> network_;
  std::shared_ptr<APMMeasurement> core_;

 private:
  const Fixture fixture_;
  std::list<testing_support::ScopedEnvironment> environment_;
  std::vector<std::shared_ptr<APMAlarm>> alarms_;
  std::shared_ptr<ErrorEvents> errorEvents_;
  bool publishedConfig_ = false;
  bool publishedCore_ = false;
  bool scriptEngineInstalled_ = false;
};

}  // namespace analytics_test
