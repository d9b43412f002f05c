// When the measurement core uploads and what it sends: the next upload time, the upload alarm
// on a manual clock, and upload steps against a loopback analytics service (the request, each
// class of answer, the edits of queued bundles, and how a queue is cut into requests).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMRealtimeCountedEvents.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULGzip.h"
#include "platform/clock.h"
#include "platform/date.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/main_queue.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace upload_test {
namespace {

using analytics_test::ScopedMonitor;
using platform::Value;
using testing_support::FakeAnalyticsService;
using Inputs = APMMeasurement::UploadTimeInputs;
using namespace APMPBMeasurementBundleFields;

// The manual clock starts here (the fixture passes it as clockStart), and every expected time in
// this file is an offset from it, so changing it moves no expectation.
constexpr double kStart = 1'700'000'000;
// The app the core is configured with and the loopback service is built for.
constexpr const char* kConfiguredAppID = analytics_test::kSharedProcessAppID;
// The default app identifier written into queued bundles; the compatibility filter test passes it
// as the app to match.
constexpr const char* kBundleAppID = "com.example.vilmo";

// ---- The next upload time, without a core ------------------------------------------------

struct TimeCase {
  // Label printed when a row fails.
  const char* what;
  Inputs inputs;
  // Next upload time in seconds; 0 is what the rows expect when nothing is to be scheduled.
  double expected;
};

// Only now and the newest data time are set; every other field keeps UploadTimeInputs' defaults,
// whose retry limit the table treats as allowing six retries.
Inputs at(double now, double latest) {
  Inputs inputs;
  inputs.now = now;
  inputs.latestDataTime = latest;
  return inputs;
}

// A time of 0 stands for no such upload, as the "never uploaded" row relies on.
Inputs with(Inputs inputs, double success, double failure) {
  inputs.lastSuccessfulUpload = success;
  inputs.lastFailedUpload = failure;
  return inputs;
}

// Debug mode only takes effect together with real-time data in these rows.
Inputs realtime(Inputs inputs, bool debug = false) {
  inputs.realtime = true;
  inputs.debugMode = debug;
  return inputs;
}

// Overrides the retry limit, which the last three rows set to zero, negative and very large
// values.
Inputs retries(Inputs inputs, std::int64_t count) {
  inputs.retryCount = count;
  return inputs;
}

// Each row below is checked with the worked numbers it names. For example, a success at t-600 with
// data at t waits for the hour after that success, t+3000. A first failure at t+15 retries at
// t+15+1800, and each later retry waits twice as long as the one before. After five failures the
// sixth retry lands at t+15+1800*63, and a failure then leaves 0.
TEST(APMMeasurementNextUploadTimeTest, FollowsTheDataTheLastAnswersAndTheIntervals) {
  const double t = kStart;
  const TimeCase cases[] = {
      {"no data", at(t, 0), 0},
      {"first data long after the last success", with(at(t, t), t - 86400, 0), t + 15},
      {"never uploaded", at(t, t - 5), t - 5 + 15},
      {"data ten minutes after a success", with(at(t, t), t - 600, 0), t - 600 + 3600},
      {"real-time data after a recent success", realtime(with(at(t, t), t - 4, 0)), t - 4 + 10},
      {"real-time data without a recent success", realtime(with(at(t, t), t - 60, 0)), t + 15},
      {"debug mode uploads at most a second after the data",
       realtime(with(at(t, t), t - 4, 0), true), t + 1},
      {"data stamped in the future counts as that far in the past", at(t, t + 100), t - 85},
      {"a failure before the newest data is forgotten", with(at(t, t), 0, t - 1), t + 15},
      {"first retry 30 minutes after the failed attempt", with(at(t + 15, t), 0, t + 15),
       t + 15 + 1800},
      {"second retry 60 minutes after that", with(at(t, t), 0, t + 15 + 1800),
       t + 15 + 1800 + 3600},
      {"sixth retry 960 minutes after the fifth",
       with(at(t, t), 0, t + 15 + 1800 * (1 + 2 + 4 + 8 + 16)), t + 15 + 1800 * 63},
      {"nothing after the sixth retry failed", with(at(t, t), 0, t + 15 + 1800 * 63), 0},
      {"a failure exactly at a retry moment moves on to the next", with(at(t, t), 0, t + 15 + 1800),
       t + 15 + 1800 + 3600},
      {"no retries configured", retries(with(at(t, t), 0, t + 15), 0), 0},
      {"a negative retry count", retries(with(at(t, t), 0, t + 15), -3), 0},
      {"a huge retry count stays finite", retries(with(at(t, t), 0, 1e300), 1'000'000), 0},
  };
  // EXPECT_DOUBLE_EQ allows for rounding in sums such as t + 15 + 1800 * 63.
  for (const TimeCase& c : cases) {
    EXPECT_DOUBLE_EQ(APMMeasurement::nextUploadingTime(c.inputs), c.expected) << c.what;
  }
}

TEST(APMRealtimeCountedEventsTest, NamesAndDebugModeDecideWhatIsCounted) {
  // Debug mode is read from the monitor, so each case sets it there before building its event.
  ScopedMonitor monitor;
  struct Case {
    const char* name;
    bool debug;
    bool counted;
    bool dcuCounted;
  };
  // Outside debug mode "purchase" counts and the underscore names do not, except "_dcu" for the
  // DCU check; in debug mode neither check counts anything.
  const Case cases[] = {
      {"purchase", false, true, false}, {"_iap", false, false, false},
      {"_f", false, false, false},      {"_fx", false, false, false},
      {"_dcu", false, false, true},     {"purchase", true, false, false},
      {"_dcu", true, false, false},
  };
  for (const Case& c : cases) {
    monitor->setDebugModeEnabled(c.debug);
    // A null event would make the checks below meaningless, hence the ASSERT.
    const auto event = APMEvent::initWithOrigin("app", false, c.name, kStart, 0, {});
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(APMIsRealtimeCountedEvent(*event), c.counted) << c.name << " debug " << c.debug;
    EXPECT_EQ(APMIsDCURealtimeCountedEvent(*event), c.dcuCounted) << c.name << " debug " << c.debug;
  }
}

// ---- A core against the loopback service -------------------------------------------------

// A queued bundle as bundling would store one; an empty app identifier leaves it out.
struct BundleShape {
  // Compared against the core's configured app only through the filter; the upload tests still see
  // these bundles sent.
  std::string appID = kBundleAppID;
  // Seconds; makeBundle writes it as the end time in milliseconds and starts the bundle one second
  // earlier.
  double endTime = kStart;
  // Absent leaves the consent signals field unset rather than empty.
  std::optional<std::string> signals;
  std::optional<std::string> resettableDeviceID;
  std::vector<std::string> events{"screen_view"};
  std::vector<std::pair<std::string, std::int64_t>> properties;

  // Each setter returns the shape so calls can be chained, as in
  // BundleShape().at(t).withEvent("x").
  BundleShape& forApp(std::string app) {
    appID = std::move(app);
    return *this;
  }
  BundleShape& at(double time) {
    endTime = time;
    return *this;
  }
  BundleShape& withSignals(std::string text) {
    signals = std::move(text);
    return *this;
  }
  BundleShape& withResettableDeviceID(std::string id) {
    resettableDeviceID = std::move(id);
    return *this;
  }
  // Replaces the default event by the first one given.
  BundleShape& withEvent(std::string name) {
    // The test is equality with the default list, so a list that happens to be exactly
    // {"screen_view"} is cleared too.
    if (events == std::vector<std::string>{"screen_view"}) events.clear();
    events.push_back(std::move(name));
    return *this;
  }
  BundleShape& withProperty(std::string name, std::int64_t value) {
    properties.emplace_back(std::move(name), value);
    return *this;
  }
};

// The set timestamp is fixed at 1; only name and value matter to the tests that read properties
// back.
std::shared_ptr<APMPBUserAttribute> property(const std::string& name, std::int64_t value) {
  auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
  nano_set_string_field(attribute.get(), APMPBUserAttributeFields::kName, name);
  nano_set_int64(attribute.get(), APMPBUserAttributeFields::kIntValue, value);
  nano_set_int64(attribute.get(), APMPBUserAttributeFields::kSetTimestampMillis, 1);
  return attribute;
}

// The fixed OS version, device model, stitching token and leaf audience 7 give the consent and
// data control tests something to see removed or shortened; for example OS "14.2.1" comes back as
// "14".
std::shared_ptr<APMPBMeasurementBundle> makeBundle(const BundleShape& shape) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  NANOMessageBase* b = bundle.get();
  nano_set_int32(b, kProtocolVersion, 1);
  nano_set_string_field(b, kPlatform, "macos");
  if (!shape.appID.empty())
    nano_set_string_field(b, APMPBMeasurementBundleFields::kAppID, shape.appID);
  // With endTime kStart the end is kStart*1000 ms and the start 1000 ms earlier; the cast
  // truncates any fractional millisecond.
  nano_set_int64(b, kStartTimestampMillis, static_cast<std::int64_t>(shape.endTime * 1000) - 1000);
  nano_set_int64(b, kEndTimestampMillis, static_cast<std::int64_t>(shape.endTime * 1000));
  nano_set_string_field(b, kOSVersion, "14.2.1");
  nano_set_string_field(b, kDeviceModel, "Mac14,2");
  nano_set_string_field(b, kSessionStitchingToken, "stitch");
  if (shape.signals) nano_set_string_field(b, kConsentSignals, *shape.signals);
  if (shape.resettableDeviceID) {
    nano_set_string_field(b, kResettableDeviceID, *shape.resettableDeviceID);
  }
  NanoObjectArray events;
  for (const std::string& name : shape.events) {
    auto event = APMPBEvent::initWithMessageInfo(nullptr);
    nano_set_string_field(event.get(), APMPBEventFields::kEventName, name);
    nano_set_int64(event.get(), APMPBEventFields::kEventTimestampMillis,
                   static_cast<std::int64_t>(shape.endTime * 1000));
    events.emplace_back(NanoMessagePtr(event));
  }
  nano_set_array(b, kEvents, &events);
  NanoObjectArray properties;
  for (const auto& [name, value] : shape.properties) {
    properties.emplace_back(NanoMessagePtr(property(name, value)));
  }
  // The user attribute array is only written when there are properties, so a default bundle
  // carries none.
  if (!properties.empty()) nano_set_array(b, kUserAttributes, &properties);
  auto audience = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
  nano_set_int32(audience.get(), APMPBResultDataFields::kLeafAudienceID, 7);
  NanoObjectArray audiences{NanoMessagePtr(audience)};
  nano_set_array(b, kAudienceEvaluationResults, &audiences);
  return bundle;
}

// Returns nullopt for an absent field, so an absent field and an empty string compare differently.
std::optional<std::string> text(const NANOMessageBase* bundle, std::int32_t index) {
  if (!nano_has_field(bundle, index)) return std::nullopt;
  return nano_get_string(bundle, index);
}

std::vector<std::string> userPropertyNames(const NANOMessageBase* bundle) {
  std::vector<std::string> names;
  for (const auto& attribute : APMMessagesAt<APMPBUserAttribute>(bundle, kUserAttributes)) {
    // A missing name reads as "", keeping one entry per attribute.
    names.push_back(nano_get_string(attribute.get(), APMPBUserAttributeFields::kName).value_or(""));
  }
  return names;
}

std::string firstEventName(const NANOMessageBase* bundle) {
  const auto events = APMMessagesAt<APMPBEvent>(bundle, kEvents);
  // An empty event list gives "", which no shape produces.
  if (events.empty()) return "";
  return nano_get_string(events.front().get(), APMPBEventFields::kEventName).value_or("");
}

class APMMeasurementUploadTest : public analytics_test::MeasurementCoreTest {
 protected:
  // The monitor does not record from the start; SetUp turns recording on last, so logged() and
  // line() see only what a test itself causes.
  APMMeasurementUploadTest()
      : MeasurementCoreTest(
            {.suite = "upload-test", .clockStart = kStart, .monitorFromStart = false}) {}

  void SetUp() override {
    // The service host is set before the network and core exist, so every request goes to the
    // loopback service.
    setEnvironment(ZIRServiceHosts::kAnalyticsServiceHostEnvironment, service_.baseURL());
    home_.useBundle({{"CFBundleShortVersionString", Value("3.1.4")}});
    ASSERT_NO_FATAL_FAILURE(openPersistedConfig());
    ASSERT_NO_FATAL_FAILURE(makeNetwork());
    // The core is made only once the network reports connected, so upload steps in the tests find
    // it connected.
    ASSERT_TRUE(
        testing_support::pumpMainQueueUntil([&] { return network_->isNetworkConnected(); }));
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kConfiguredAppID, .network = true}));
    database_ = core_->database();
    config_ = core_->remoteConfigInstance();
    ASSERT_TRUE(database_ && config_);
    // Published before the tables are cleared and the success timestamp is written, so what the
    // start stored never reaches a test.
    publishRemoteConfig();
    // What the start stored is not this case's data.
    clearTables({"raw_events", "raw_events_metadata", "queue", "user_attributes"});
    onWorker([&] {
      // A fresh configuration: an upload step bundles and does not fetch.
      ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(kStart, nullptr));
      // Any alarm the start set is dropped; alarmDue() then reports only what a test schedules.
      core_->alarm()->cancel();
    });
    // Consent and all three upload timestamps start empty, so the next upload time depends only on
    // a test's own data; 0 means none.
    APMConsentSettingsUtil::clearAllSettings();
    persisted_->setLastSuccessfulUploadTimestamp(0);
    persisted_->setLastFailedUploadTimestamp(0);
    persisted_->setLastBackoffTimestamp(0);
    recordMonitor();
  }

  void TearDown() override {
    // A failed SetUp can leave core_ null, so the cancel and wait are guarded; otherwise an answer
    // could arrive after the base teardown.
    if (core_) {
      onWorker([&] { core_->alarm()->cancel(); });
      awaitNoRequestPending();
    }
    MeasurementCoreTest::TearDown();
  }

  // Values are strings even when numeric, e.g. a back-off period of "3600000" milliseconds.
  void setting(const std::string& key, const std::string& value) {
    config_->cachedValueByRemoteConfigKeys().setObject(Value(value), key);
  }

  // isRealtime is stored with the bundle and changes how its upload is timed.
  std::int64_t queue(const BundleShape& shape = BundleShape(), bool isRealtime = false) {
    const auto bundle = makeBundle(shape);
    std::int64_t rowID = 0;
    onWorker([&] {
      platform::ErrorPtr error;
      ASSERT_TRUE(database_->insertBundle(*bundle, isRealtime, &error))
          << (error ? error->description() : "");
      // MAX(rowid) is the row just inserted, as long as nothing else inserts on the worker in
      // between.
      const auto rows = database_->sqliteStore()->recordsForQuery(
          "SELECT MAX(rowid) AS id FROM queue", {}, nullptr);
      ASSERT_TRUE(rows && !rows->empty());
      rowID = (*rows)[0].find("id")->integerValue();
    });
    return rowID;
  }

  // Every queued bundle, with its row id, oldest first.
  std::vector<APMQueuedBundle> queued() {
    std::vector<APMQueuedBundle> result;
    onWorker([&] {
      platform::ErrorPtr error;
      // Limits of 1000 rows and 1 << 30 are large enough to return the whole queue in these tests.
      auto rows = database_->queryBundlesWithCountLimit(1000, 1 << 30, &error);
      // A null result without an error counts as an empty queue.
      ASSERT_TRUE(rows || !error);
      if (rows) result = std::move(*rows);
    });
    return result;
  }

  // One upload step, up to the handling of its answer.
  void upload() {
    // The drain after the request is finished lets the handling of the answer run before a test
    // checks its effects.
    onWorker([&] { core_->uploadData(); });
    awaitNoRequestPending();
    drain();
  }

  // nullopt when no alarm is scheduled; otherwise the due time in seconds since 1970, comparable
  // with kStart offsets.
  std::optional<double> alarmDue() {
    std::optional<double> due;
    onWorker([&] {
      if (const auto at = core_->alarm()->scheduledTimestamp()) due = at->timeIntervalSince1970();
    });
    return due;
  }

  // Recomputes the next upload time and sets, keeps or cancels the alarm accordingly.
  void schedule() {
    onWorker([&] { core_->updateSchedule(); });
  }

  // Moves the manual clock on; a firing alarm hands its upload to the worker queue.
  void advance(double seconds) {
    // Draining twice lets the work the alarm hands on run too; the request is then awaited and its
    // answer handled.
    clock_->advance(seconds);
    drain();
    drain();
    awaitNoRequestPending();
    drain();
  }

  // Records each request in uploads() and answers with the answers queued by scriptUpload, in
  // order.
  FakeAnalyticsService service_{kConfiguredAppID};
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
};

// Two bundles queued ten seconds apart go out in one request, oldest first.
TEST_F(APMMeasurementUploadTest, PostsTheQueuedBundlesAsOneGzipBatchAndDeletesThemOn204) {
  queue(BundleShape().at(kStart - 20));
  queue(BundleShape().at(kStart - 10).withEvent("second"));
  upload();

  ASSERT_EQ(service_.uploads().size(), 1u);
  const auto request = service_.uploads()[0];
  EXPECT_EQ(request.path, "/a");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  const auto batch = FakeAnalyticsService::decodeBatch(request);
  ASSERT_TRUE(batch);
  const auto bundles = APMMessagesAt<APMPBMeasurementBundle>(batch.get(), 0);
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(firstEventName(bundles[0].get()), "screen_view");
  EXPECT_EQ(firstEventName(bundles[1].get()), "second");
  for (const auto& bundle : bundles) {
    // The upload time stamped on each bundle is the clock's now when sending, kStart in
    // milliseconds, not the bundle's own time.
    EXPECT_EQ(nano_get_int64(bundle.get(), kUploadTimestampMillis),
              static_cast<std::int64_t>(kStart * 1000));
    EXPECT_EQ(nano_get_int64(bundle.get(), kUploadLibraryVersion),
              APMIdentity::dedArorarivuvaLibraryVersion());
    // No checksum unless measurement.quality.checksum is set, as the checksum test does.
    EXPECT_FALSE(nano_has_field(bundle.get(), kChecksum));
  }

  EXPECT_TRUE(queued().empty());
  // A success records the clock's now and leaves the failure time at 0.
  EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), kStart);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  EXPECT_TRUE(logged(23033));
  EXPECT_TRUE(logged(23039));
  ASSERT_TRUE(line(23044));
  // The first context of this line is the status code of the answer.
  EXPECT_EQ(line(23044)->contexts[0], Value(204));
  // Nothing left: no alarm.
  EXPECT_FALSE(alarmDue());
}

// Events handled on the worker are stored, bundled and sent by a single upload step.
TEST_F(APMMeasurementUploadTest, StoredEventsAreBundledAndSentInTheSameStep) {
  onWorker([&] {
    for (const char* name : {"tap", "swipe"}) {
      const auto event = APMEvent::initWithOrigin("app", true, name, kStart - 5, 0, {});
      ASSERT_TRUE(event);
      core_->handleEventOnWorkerQueue(event);
    }
  });
  // Storing the events scheduled their upload.
  EXPECT_EQ(alarmDue(), kStart - 5 + 15);
  upload();
  const auto bundles = service_.uploadedBundles();
  ASSERT_EQ(bundles.size(), 1u);
  std::vector<std::string> names;
  for (const auto& event : APMMessagesAt<APMPBEvent>(bundles[0].get(), kEvents)) {
    names.push_back(nano_get_string(event.get(), APMPBEventFields::kEventName).value_or(""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tap", "swipe"}));
  // The bundle carries the core's own app identifier, not kBundleAppID.
  EXPECT_EQ(text(bundles[0].get(), APMPBMeasurementBundleFields::kAppID),
            core_->identity()->appID());
  EXPECT_TRUE(queued().empty());
}

// Answers 200 and 204 delete the bundle and record the success; 429 and 503 keep it and start a
// back-off; the other answers only keep it as a failure.
TEST_F(APMMeasurementUploadTest, EachClassOfAnswerKeepsOrDeletesTheBundles) {
  struct Case {
    const char* what;
    FakeAnalyticsService::Answer answer;
    bool deleted;
    bool backoff;
  };
  FakeAnalyticsService::Answer dropped;
  dropped.dropConnection = true;
  const Case cases[] = {
      {"200", {200, "ok"}, true, false},
      {"204", {204}, true, false},
      {"429", {429}, false, true},
      {"503", {503}, false, true},
      {"500", {500}, false, false},
      {"400", {400}, false, false},
      {"301 without a place to go", {301}, false, false},
      {"a dropped connection", dropped, false, false},
  };
  // One request per case, each taking the next answer.
  for (const Case& c : cases) service_.scriptUpload(c.answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Distinct preset times show which of the three timestamps each answer changed.
    persisted_->setLastSuccessfulUploadTimestamp(kStart - 7);
    persisted_->setLastFailedUploadTimestamp(kStart - 9);
    persisted_->setLastBackoffTimestamp(kStart - 8);
    // The queue is emptied first so each case uploads only the bundle it queues.
    onWorker(
        [&] { database_->sqliteStore()->deleteAllRecordsFromTableWithName("queue", nullptr); });
    const std::int64_t rowID = queue();
    upload();

    const auto left = queued();
    if (c.deleted) {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), kStart);
      EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
      EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rowID, rowID);
      // A kept bundle has its retry count raised from 0 to 1.
      EXPECT_EQ(nano_get_int32(left[0].bundle.get(), kRetryCount), 1);
      EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), kStart - 7);
      EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kStart);
      EXPECT_EQ(persisted_->lastBackoffTimestamp(), c.backoff ? kStart : kStart - 8);
      EXPECT_TRUE(logged(23043));
    }
    // No bundle stays marked as in flight once the answer is handled.
    EXPECT_TRUE(core_->uploadingBundleIDs().empty());
  }
}

TEST_F(APMMeasurementUploadTest, RetriesFollowDoublingStepsUntilNewerDataArrives) {
  service_.scriptUpload({500});
  // Data at kStart, never uploaded, gives the first attempt at kStart+15.
  queue(BundleShape().at(kStart));
  schedule();
  ASSERT_EQ(alarmDue(), kStart + 15);

  double attempt = kStart + 15;
  advance(15);
  ASSERT_EQ(service_.uploads().size(), 1u);
  // After the attempt at kStart+15, each retry waits twice as long as the one before:
  // kStart+15+1800, then +3600, and so on.
  for (const double minutes : {30, 60, 120, 240, 480, 960}) {
    SCOPED_TRACE(minutes);
    const double next = attempt + minutes * 60;
    ASSERT_EQ(alarmDue(), next);
    // The clock is moved by the gap from its current time, so each step lands exactly on the
    // alarm.
    advance(next - platform::Clock::current().now().timeIntervalSince1970());
    attempt = next;
  }
  // One first attempt and six retries make seven requests.
  EXPECT_EQ(service_.uploads().size(), 7u);
  // Six retries failed: nothing is scheduled, however long one waits.
  EXPECT_FALSE(alarmDue());
  EXPECT_TRUE(logged(23025));
  advance(86400);
  EXPECT_EQ(service_.uploads().size(), 7u);
  const auto kept = queued();
  ASSERT_EQ(kept.size(), 1u);
  // Each of the seven failed requests raised the retry count by one.
  EXPECT_EQ(nano_get_int32(kept[0].bundle.get(), kRetryCount), 7);

  // A newer bundle starts over, 15 seconds after it.
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  // Data newer than the last failure makes the failure forgotten, so the schedule restarts at the
  // data time plus 15.
  queue(BundleShape().at(now));
  schedule();
  EXPECT_EQ(alarmDue(), now + 15);
}

TEST_F(APMMeasurementUploadTest, ABackoffAnswerHoldsUploadsForTheBackoffPeriod) {
  service_.scriptUpload({429});
  queue();
  upload();
  // The back-off is stamped with the clock's now, which has not moved.
  ASSERT_EQ(persisted_->lastBackoffTimestamp(), kStart);
  // The retry schedule would come back after 30 minutes; the back-off holds for 12 hours.
  EXPECT_EQ(alarmDue(), kStart + 43200);

  // With a shorter period configured, the retry time wins once the period is over.
  setting("measurement.upload.backoff_period", "3600000");
  // The 12-hour alarm is cancelled so the due time comes only from the new schedule.
  onWorker([&] { core_->alarm()->cancel(); });
  schedule();
  EXPECT_EQ(alarmDue(), kStart + 3600);
}

TEST_F(APMMeasurementUploadTest, AnEarlierPendingAlarmIsKeptALaterOneReplaced) {
  queue();
  // A pending alarm at kStart+5, earlier than the computed kStart+15, is left in place.
  onWorker([&] { core_->alarm()->runAfterDelay(5, [] {}); });
  schedule();
  EXPECT_EQ(alarmDue(), kStart + 5);
  ASSERT_TRUE(line(23027));

  // A pending alarm at kStart+1000 is later than kStart+15, so scheduling replaces it.
  onWorker([&] { core_->alarm()->runAfterDelay(1000, [] {}); });
  schedule();
  EXPECT_EQ(alarmDue(), kStart + 15);
  ASSERT_TRUE(line(23028));
}

TEST_F(APMMeasurementUploadTest, DataTenMinutesAfterASuccessWaitsForTheIntervalRealtimeDoesNot) {
  // Data at kStart comes ten minutes after this success, so a normal bundle waits until
  // kStart+3000.
  persisted_->setLastSuccessfulUploadTimestamp(kStart - 600);
  queue(BundleShape().at(kStart));
  schedule();
  EXPECT_EQ(alarmDue(), kStart - 600 + 3600);

  // A real-time bundle ignores the hourly interval, since the last success is not recent, and is
  // due 15 seconds after its data.
  queue(BundleShape().at(kStart), true);
  schedule();
  EXPECT_EQ(alarmDue(), kStart + 15);
}

TEST_F(APMMeasurementUploadTest, WithoutNetworkTheAlarmIsCancelledAndReachabilityReschedules) {
  queue();
  schedule();
  ASSERT_TRUE(alarmDue());

  // The test calls the reachability callback directly with a null first argument.
  network_->reachability(nullptr, ZULReachabilityStatusDisconnected);
  drain();
  // Cleared by the last schedule, the delegate was not told; the next schedule stands down.
  schedule();
  EXPECT_FALSE(alarmDue());
  EXPECT_TRUE(logged(23026));
  // While standing down, the core registers for reachability changes.
  EXPECT_TRUE(network_->reachabilityDelegate());

  network_->reachability(nullptr, ZULReachabilityStatusConnected);
  // Draining twice lets the connected notice reach the worker and reschedule; the clock has not
  // moved, so the alarm is again kStart+15.
  drain();
  drain();
  EXPECT_EQ(alarmDue(), kStart + 15);
  // Once connected, the core no longer holds the delegate.
  EXPECT_FALSE(network_->reachabilityDelegate());
}

TEST_F(APMMeasurementUploadTest, WithNothingToUploadNoAlarmIsSet) {
  // With an empty queue, scheduling logs and sets no alarm, and an upload step sends nothing.
  schedule();
  EXPECT_FALSE(alarmDue());
  EXPECT_TRUE(logged(23024));

  upload();
  EXPECT_TRUE(service_.uploads().empty());
  EXPECT_TRUE(logged(23037));
}

TEST_F(APMMeasurementUploadTest, ASecondUploadWaitsForTheRequestInFlight) {
  FakeAnalyticsService::Answer slow{204};
  // The 0.3 s delay keeps the first request in flight while the second uploadData runs on the same
  // worker task.
  slow.delaySeconds = 0.3;
  service_.scriptUpload(slow);
  queue();
  onWorker([&] {
    core_->uploadData();
    EXPECT_FALSE(core_->isNetworkReadyForRequest());
    core_->uploadData();
  });
  EXPECT_TRUE(logged(23034));
  awaitNoRequestPending();
  drain();
  EXPECT_EQ(service_.uploads().size(), 1u);
  // The single answer, a 204, removes the one queued bundle.
  EXPECT_TRUE(queued().empty());
}

TEST_F(APMMeasurementUploadTest, ARequestThatCannotBeMadeCountsAsFailed) {
  // A compressor that fails means no request is sent at all, yet the attempt is handled as a
  // failed upload.
  network_->setPayloadCompressorForTesting(
      [](const platform::Data&, platform::ErrorPtr* error) -> std::optional<platform::Data> {
        *error = platform::makeError("test", 1);
        return std::nullopt;
      });
  queue();
  upload();
  EXPECT_TRUE(service_.uploads().empty());
  EXPECT_TRUE(logged(23040));
  EXPECT_TRUE(logged(23043));
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kStart);
  // The failure at kStart is no earlier than the data at kStart, so it is not forgotten and the
  // alarm moves to the first retry, kStart+15+1800.
  EXPECT_EQ(alarmDue(), kStart + 15 + 1800);
}

TEST_F(APMMeasurementUploadTest, ASuspensionHoldsUploadsForAnHourOfUptime) {
  queue();
  // The mark is taken in seconds since boot, which follows the manual clock in this fixture.
  onWorker([&] { core_->setSuspendedUploadTimestamp(APMMeasurement::secondsSinceBoot()); });
  schedule();
  EXPECT_FALSE(alarmDue());
  ASSERT_TRUE(line(23023));
  // The hold is reported as 3600 seconds.
  EXPECT_EQ(line(23023)->contexts[0], Value(3600.0));
  upload();
  EXPECT_TRUE(service_.uploads().empty());

  // At 3599 seconds the hold still stands; one more second ends it and clears the mark to 0.
  clock_->advance(3599);
  schedule();
  EXPECT_FALSE(alarmDue());
  EXPECT_FALSE(logged(23028));
  clock_->advance(1);
  schedule();
  EXPECT_TRUE(logged(23028));
  EXPECT_EQ(core_->suspendedUploadTimestamp(), 0);
}

TEST_F(APMMeasurementUploadTest, AMarkTakenWithoutABootTimeSuspendsNothing) {
  queue();
  // What a failed deletion leaves when the boot time could not be read. Measured as a time
  // since boot, it would hold uploads for as long as the boot time stays unreadable.
  onWorker([&] { core_->setSuspendedUploadTimestamp(-1); });
  schedule();
  EXPECT_FALSE(logged(23023));
  EXPECT_EQ(alarmDue(), kStart + 15);
  EXPECT_EQ(core_->suspendedUploadTimestamp(), 0);
}

TEST_F(APMMeasurementUploadTest, ConsentDecidesWhichIdentifiersGoOut) {
  struct Case {
    const char* what;
    platform::Dictionary consent;
    bool appInstanceID;
    bool sessionToken;
    bool audiences;
  };
  const Case cases[] = {
      {"nothing denied", {}, true, true, true},
      {"ad storage denied", {{"ad_storage", "denied"}}, true, true, true},
      {"analytics storage denied", {{"analytics_storage", "denied"}}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    APMConsentSettingsUtil::setConsentSettings(c.consent);
    // Counting the requests first lets each case look only at the request it caused.
    const std::size_t before = service_.uploads().size();
    queue(BundleShape().withResettableDeviceID("AD-ID"));
    upload();
    ASSERT_EQ(service_.uploads().size(), before + 1);
    const auto batch = FakeAnalyticsService::decodeBatch(service_.uploads().back());
    ASSERT_TRUE(batch);
    const auto bundles = APMMessagesAt<APMPBMeasurementBundle>(batch.get(), 0);
    ASSERT_EQ(bundles.size(), 1u);
    const NANOMessageBase* bundle = bundles[0].get();
    EXPECT_EQ(text(bundle, kConsentSignals), APMConsentSettingsUtil::consentSignals());
    // This platform has no advertising identifier to stand behind a stored one.
    EXPECT_FALSE(nano_has_field(bundle, kResettableDeviceID));
    // Denying analytics storage removes the app instance ID, the stitching token and the audience
    // results; denying ad storage removes none of them.
    EXPECT_EQ(nano_has_field(bundle, kAppInstanceID), c.appInstanceID);
    EXPECT_EQ(nano_has_field(bundle, kSessionStitchingToken), c.sessionToken);
    EXPECT_EQ(
        APMMessagesAt<APMPBAudienceLeafFilterResult>(bundle, kAudienceEvaluationResults).size(),
        c.audiences ? 1u : 0u);
  }
}

TEST_F(APMMeasurementUploadTest, DMAFieldsAndTheNonPersonalizedAdsProperty) {
  // A stored "_npa" of 1 is what uploads add to bundles that lack their own.
  onWorker([&] {
    const auto npa =
        APMUserAttribute::initWithOrigin("auto", "_npa", Value(APMValue::initWithInt64(1)), kStart);
    ASSERT_TRUE(database_->updateUserAttribute(npa, nullptr));
  });
  const auto npaValues = [](const NANOMessageBase* bundle) {
    std::vector<std::int64_t> values;
    for (const auto& attribute : APMMessagesAt<APMPBUserAttribute>(bundle, kUserAttributes)) {
      if (nano_get_string(attribute.get(), APMPBUserAttributeFields::kName) == "_npa")
        values.push_back(nano_get_int64(attribute.get(), APMPBUserAttributeFields::kIntValue));
    }
    return values;
  };

  // Granted everywhere: each bundle keeps its own "_npa", so the two differ and go apart.
  APMConsentSettingsUtil::setConsentSettings(
      platform::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
  queue(BundleShape().withProperty("colour", 3));
  queue(BundleShape().withProperty("_npa", 0));
  upload();
  ASSERT_EQ(service_.uploads().size(), 2u);
  auto bundles = service_.uploadedBundles();
  ASSERT_EQ(bundles.size(), 2u);
  for (const auto& bundle : bundles) {
    EXPECT_EQ(text(bundle.get(), kConsentDiagnostics),
              APMConsentSettingsUtil::consentDiagnostics());
    EXPECT_TRUE(nano_has_field(bundle.get(), kDMARegion));
    // No core platform services configured.
    EXPECT_EQ(text(bundle.get(), kCorePlatformServices), "-");
  }
  // The first bundle gets the stored "_npa" after its own "colour"; the second keeps its own value
  // 0.
  EXPECT_EQ(userPropertyNames(bundles[0].get()), (std::vector<std::string>{"colour", "_npa"}));
  EXPECT_EQ(npaValues(bundles[0].get()), std::vector<std::int64_t>{1});
  EXPECT_EQ(npaValues(bundles[1].get()), std::vector<std::int64_t>{0});

  // A denial rewrites the consent of every bundle, "_npa" included: one request again.
  APMConsentSettingsUtil::setConsentSettings(platform::Dictionary{{"ad_storage", "denied"}});
  queue(BundleShape().withProperty("colour", 3));
  queue(BundleShape().withProperty("_npa", 0));
  upload();
  ASSERT_EQ(service_.uploads().size(), 3u);
  bundles = service_.uploadedBundles();
  ASSERT_EQ(bundles.size(), 4u);
  EXPECT_EQ(npaValues(bundles[2].get()), std::vector<std::int64_t>{1});
  EXPECT_EQ(npaValues(bundles[3].get()), std::vector<std::int64_t>{1});
}

TEST_F(APMMeasurementUploadTest, DataControlsRedactAndAreListed) {
  auto delivered = analytics_test::makeMeasurementConfig(kConfiguredAppID);
  // These four controls should show up below, in order, in the redacted fields list.
  analytics_test::setDataControls(
      delivered.get(), {"app_instance_id", "user_id", "device_info", "enhanced_user_id"});
  ASSERT_TRUE(config_->updateMeasurementConfig(delivered));
  // Refreshed after the config update so the upload step bundles instead of fetching.
  onWorker([&] { ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(kStart, nullptr)); });
  // Both "_id" properties are dropped and only "colour" remains.
  queue(BundleShape().withProperty("_id", 5).withProperty("colour", 3).withProperty("_id", 6));
  upload();
  ASSERT_EQ(service_.uploads().size(), 1u);
  const auto batch = FakeAnalyticsService::decodeBatch(service_.uploads()[0]);
  const auto bundles = APMMessagesAt<APMPBMeasurementBundle>(batch.get(), 0);
  ASSERT_EQ(bundles.size(), 1u);
  const NANOMessageBase* bundle = bundles[0].get();
  EXPECT_FALSE(nano_has_field(bundle, kAppInstanceID));
  // The app instance ID is swapped for the identity's ephemeral one.
  EXPECT_EQ(text(bundle, kEphemeralAppInstanceID), core_->identity()->ephemeralAppInstanceID());
  EXPECT_EQ(userPropertyNames(bundle), std::vector<std::string>{"colour"});
  // "14.2.1" is cut to its first part, "14".
  EXPECT_EQ(text(bundle, kOSVersion), "14");
  EXPECT_FALSE(nano_has_field(bundle, kDeviceModel));
  EXPECT_FALSE(nano_has_field(bundle, kSessionStitchingToken));
  const auto redacted = nano_get_array(bundle, kRedactedFields, nullptr);
  ASSERT_TRUE(redacted);
  ASSERT_EQ(redacted->size(), 4u);
  EXPECT_EQ(std::get<Value>((*redacted)[0]), Value("app_instance_id"));
  EXPECT_EQ(std::get<Value>((*redacted)[3]), Value("enhanced_user_id"));
}

// The checksum is compared with apm_64LSBMD5 of the bundle's bytes once the checksum field is
// cleared.
TEST_F(APMMeasurementUploadTest, TheChecksumIsTheFingerprintOfTheBundleWithoutIt) {
  setting("measurement.quality.checksum", "1");
  queue();
  queue(BundleShape().withEvent("other"));
  upload();
  const auto batch = FakeAnalyticsService::decodeBatch(service_.uploads().at(0));
  const auto bundles = APMMessagesAt<APMPBMeasurementBundle>(batch.get(), 0);
  ASSERT_EQ(bundles.size(), 2u);
  std::vector<std::int64_t> checksums;
  for (const auto& bundle : bundles) {
    ASSERT_TRUE(nano_has_field(bundle.get(), kChecksum));
    const std::int64_t sent = nano_get_int64(bundle.get(), kChecksum);
    nano_clear_field(bundle.get(), kChecksum);
    EXPECT_EQ(sent, apm_64LSBMD5(*bundle->protoBuffer()));
    checksums.push_back(sent);
  }
  // Bundles with different events must give different checksums.
  EXPECT_NE(checksums[0], checksums[1]);
}

TEST_F(APMMeasurementUploadTest, ABundleOfAnotherAppOrDeviceEndsTheBatchBeforeIt) {
  // Queue order is app, app, other app, app, so requests of 2, 1 and 1 follow: each request takes
  // only the leading run of one app.
  queue();
  queue();
  queue(BundleShape().forApp("com.example.other"));
  queue();
  upload();
  // Each success uploads what is left at once.
  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : uploads) {
    sizes.push_back(
        APMMessagesAt<APMPBMeasurementBundle>(FakeAnalyticsService::decodeBatch(request).get(), 0)
            .size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_EQ(text(service_.uploadedBundles()[2].get(), APMPBMeasurementBundleFields::kAppID),
            "com.example.other");
  EXPECT_TRUE(queued().empty());
}

TEST_F(APMMeasurementUploadTest, TheCompatibilityFilterTakesTheLeadingRunOfOneAppAndDevice) {
  // Bundles are made directly with row ids 1 to 4; nothing is queued.
  const auto made = [](BundleShape shape, std::int64_t rowID) {
    return APMQueuedBundle{makeBundle(shape), rowID, 0};
  };
  const std::vector<APMQueuedBundle> bundles{
      made(BundleShape().withResettableDeviceID("A"), 1), made(BundleShape(), 2),
      made(BundleShape().withResettableDeviceID("B"), 3), made(BundleShape(), 4)};
  struct Case {
    const char* what;
    std::string app;
    std::string resettable;
    std::string vendor;
    std::vector<std::int64_t> rows;
  };
  // Device A runs until device B at row 3. With no device, the whole app is taken. The bundles
  // have no vendor field, so "V" matches all of them. Another app, no app, or both identifiers
  // give nothing.
  const Case cases[] = {
      {"up to another device", kBundleAppID, "A", "", {1, 2}},
      {"no device: all of the app", kBundleAppID, "", "", {1, 2, 3, 4}},
      {"vendor identifiers compared with the vendor field", kBundleAppID, "", "V", {1, 2, 3, 4}},
      {"another app", "com.example.other", "", "", {}},
      {"no app", "", "", "", {}},
      {"both identifiers", kBundleAppID, "A", "V", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> rows;
    onWorker([&] {
      for (const auto& bundle :
           core_->filteredBundlesWithCompatibleAppID(c.app, c.resettable, c.vendor, bundles)) {
        rows.push_back(bundle.rowID);
      }
    });
    EXPECT_EQ(rows, c.rows) << c.what;
  }
  EXPECT_TRUE(logged(23042));
}

TEST_F(APMMeasurementUploadTest, DifferentConsentGoesInSeparateRequestsOnlyUnderDMA) {
  // Signals without a '0' keep each bundle's own consent state.
  APMConsentSettingsUtil::setConsentSettings(platform::Dictionary{{"ad_storage", "granted"}});
  ASSERT_EQ(APMConsentSettingsUtil::consentSignals().find('0'), std::string::npos);
  // G111 and G110 differ, so with DMA consent on they go in two requests.
  queue(BundleShape().withSignals("G111"));
  queue(BundleShape().withSignals("G110"));
  upload();
  ASSERT_EQ(service_.uploads().size(), 2u);
  EXPECT_EQ(service_.uploadedBundles().size(), 2u);
  // The second bundle kept its denial of analytics storage.
  const auto second = service_.uploadedBundles()[1];
  EXPECT_EQ(text(second.get(), kConsentSignals), "G110");
  EXPECT_FALSE(nano_has_field(second.get(), kAppInstanceID));

  // With DMA consent turned off the same two bundles share one request, the third in all.
  setting("measurement.upload.dma_consent_enabled", "0");
  queue(BundleShape().withSignals("G111"));
  queue(BundleShape().withSignals("G110"));
  upload();
  ASSERT_EQ(service_.uploads().size(), 3u);
  const auto together = FakeAnalyticsService::decodeBatch(service_.uploads()[2]);
  EXPECT_EQ(APMMessagesAt<APMPBMeasurementBundle>(together.get(), 0).size(), 2u);
}

TEST_F(APMMeasurementUploadTest, AFirstOpenRewritesConsentFromItsBundleOn) {
  APMConsentSettingsUtil::setConsentSettings(platform::Dictionary{{"ad_storage", "granted"}});
  const std::string current = APMConsentSettingsUtil::consentSignals();
  // From the bundle holding the "_f" event on, bundles get the current signals; the earlier bundle
  // keeps "G1xx".
  queue(BundleShape().withSignals("G1xx"));
  queue(BundleShape().withSignals("G1yy").withEvent("_f"));
  queue(BundleShape().withSignals("G1zz"));
  upload();
  const auto bundles = service_.uploadedBundles();
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(text(bundles[0].get(), kConsentSignals), "G1xx");
  EXPECT_EQ(text(bundles[1].get(), kConsentSignals), current);
  EXPECT_EQ(text(bundles[2].get(), kConsentSignals), current);
}

TEST_F(APMMeasurementUploadTest, AnEmptyBatchIsNeverPostedNorRetriedAtOnce) {
  // A damaged row without an app identifier, which bundling never writes.
  auto bundle = makeBundle(BundleShape().forApp(""));
  const auto compressed = zul_dataByGzippingData(*bundle->protoBuffer());
  ASSERT_TRUE(compressed);
  onWorker([&] {
    const platform::Dictionary record{{"bundle_end_timestamp", kStart},
                                      {"data", *compressed},
                                      {"is_realtime", std::int64_t{0}},
                                      {"retry_count", std::int64_t{0}}};
    ASSERT_TRUE(database_->sqliteStore()->upsertRecord(record, "queue", nullptr));
  });
  upload();
  // The batch ends up empty, so nothing is posted, yet the step is recorded as a failure at
  // kStart.
  EXPECT_TRUE(service_.uploads().empty());
  EXPECT_TRUE(logged(23046));
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kStart);
  const auto due = alarmDue();
  ASSERT_TRUE(due);
  // The alarm is at least 30 minutes away, so the empty batch is not retried at once.
  EXPECT_GE(*due, kStart + 1800);
}

}  // namespace
}  // namespace upload_test
