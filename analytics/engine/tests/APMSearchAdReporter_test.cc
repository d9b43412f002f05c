// The search-ads reporter in a process of its own per case: the attribution class is
// registered for the process, and "_cmp" reaches the recording core only once analytics has
// started, which happens once per process.
#include "analytics/engine/attribution/APMSearchAdReporter.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/tests/recording_core.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/object_runtime.h"
#include "tests/support/fake_ad_services.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace search_ad_reporter_test {

using analytics_test::RecordingCore;
using analytics_test::RecordingMonitor;
using platform::Value;
using testing_support::FakeAdServices;
using Answer = FakeAdServices::Answer;

// Seconds since 1970 where the manual clock starts; the first attempt's look-up timestamp is
// expected to equal it exactly.
constexpr double kStart = 1'700'000'000;
// The token the fake attribution class hands out. The first-attempt test expects it as the request
// body byte for byte, so its slash, plus and equals signs must reach the server unchanged.
constexpr const char* kToken = "token-Zm9vYmFy/+==";
// Label of the serial worker queue. The monitor below records labels so a test can compare them
// with this one and see which queue a line was logged on.
constexpr const char* kWorkerLabel = "searchads.worker";

// Every line with the queue it was logged on.
class QueueRecordingMonitor : public RecordingMonitor {
 public:
  // Stores the current queue's label under the message code, then hands the line to the base
  // monitor. labels(code) therefore holds one entry per logged line, in arrival order.
  void logWithLevel(std::int64_t level, std::int64_t messageCode,
                    const std::optional<std::string>& message,
                    const platform::Array& contexts) override {
    {
      // Lines may arrive from other queues while the test thread reads, hence the lock. Its scope
      // closes before the base call, so the two monitors' locks are never held together.
      std::lock_guard lock(labelsMutex_);
      labels_[messageCode].push_back(platform::Queue::currentLabel());
    }
    RecordingMonitor::logWithLevel(level, messageCode, message, contexts);
  }
  // Returns a copy, so the caller reads it after the lock is released. An unseen code gives an
  // empty vector and inserts no key.
  std::vector<std::string> labels(std::int64_t messageCode) const {
    std::lock_guard lock(labelsMutex_);
    const auto found = labels_.find(messageCode);
    return found == labels_.end() ? std::vector<std::string>{} : found->second;
  }
  // waitForCode polls this count until it reaches the number a test waits for.
  std::size_t count(std::int64_t messageCode) const { return labels(messageCode).size(); }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex labelsMutex_;
  std::map<std::int64_t, std::vector<std::string>> labels_;
};

// What the fake attribution class hands out next.
struct TokenScript {
  // Guards both fields below. The test thread writes them, and the registered class method reads
  // them when the reporter asks for a token.
  std::mutex mutex;
  // Handed out whenever error is null.
  std::optional<std::string> token = kToken;
  // When set, it wins over token: the class method fills the out-parameter and returns no token.
  platform::ErrorPtr error;
};
// A function-local static, so every fixture in the process shares one script. It is built on first
// use, which may be the first call from the class method.
TokenScript& tokenScript() {
  static TokenScript script;
  return script;
}

// Registers a class under the name the reporter looks up, with the token selector answered from
// tokenScript(). The creation tests skip this, so there the reporter finds no attribution class.
void registerAttributionClass() {
  platform::Class& cls =
      platform::ObjectRuntime::registerClass(APMSearchAdReporter::kAttributionClassName);
  cls.addClassMethod<APMSearchAdReporter::AttributionTokenMethod>(
      APMSearchAdReporter::kAttributionTokenSelector,
      [](platform::ErrorPtr* error) -> std::optional<std::string> {
        TokenScript& script = tokenScript();
        std::lock_guard lock(script.mutex);
        // With an error scripted, the token-error test expects one attempt counted, 32018 logged
        // and nothing sent.
        if (script.error) {
          *error = script.error;
          return std::nullopt;
        }
        return script.token;
      });
}

// Each case gets a temporary home, a manual clock at kStart, a recording core, a fake ad service
// that the attribution host variable points at, and a serial worker queue the reporter lives on.
class SearchAdReporterFixture : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // Starting analytics lets "_cmp" reach the recording core. The drain runs right after, before
    // the case's own work.
    APMAnalytics::startWithAppID("1:123:ios:abc", "fa", {});
    RecordingCore::drain();
    // Installed after the start, so this monitor holds only the lines logged from here on.
    APMServicesSetMonitor(monitor_);
    persisted_ = APMPersistedConfig::initWithSuiteName("com.rerora.viz.measurement.searchads");
    ASSERT_TRUE(persisted_);
  }
  void TearDown() override {
    // Released on the worker queue it was made and used on. The reporter is dropped between worker
    // jobs, not while one of them runs.
    if (reporter_) onWorker([this] { reporter_.reset(); });
    APMServicesSetMonitor(nullptr);
  }

  // sync blocks until the work has run. Whatever it sets is visible to the test afterwards, and
  // every job queued before it has finished.
  void onWorker(const std::function<void()>& work) { queue_->sync(work); }

  // Makes, enables and starts the reporter on the worker queue, as the core does. Whether the
  // start armed an attempt is read in the same job: an attempt already due fires on the worker
  // queue as soon as that job returns, clock or no clock.
  void startReporter() {
    onWorker([this] {
      reporter_ = APMSearchAdReporter::initWithWorkerQueue(queue_, persisted_);
      ASSERT_TRUE(reporter_);
      // Enabled before start. The switched-off test shows that a disabled reporter arms nothing
      // when asked to schedule.
      reporter_->setSearchAdReporterEnabled(true);
      reporter_->start();
      scheduledAtStart_ = reporter_->isScheduled();
    });
  }

  // Moves the clock on and lets the worker queue run what fell due.
  void advance(double seconds) {
    clock_.advance(seconds);
    // An empty job queued behind whatever the clock move made due; once it returns, those jobs
    // have run. Answers from the fake service can arrive later, so tests wait for them separately.
    onWorker([] {});
  }

  // Waits until the monitor saw the code that many times.
  ::testing::AssertionResult waitForCode(std::int64_t code, std::size_t times = 1) {
    // Pumps the main queue while polling the monitor. The result is an AssertionResult that
    // callers check with ASSERT_TRUE, rather than a bare bool.
    return testing_support::pumpMainQueueUntil([&] { return monitor_->count(code) >= times; });
  }

  // Only "_cmp" events, in recording order. The recording core may hold other events as well.
  std::vector<RecordingCore::Event> campaignEvents() const {
    std::vector<RecordingCore::Event> found;
    for (const auto& event : core_->events()) {
      if (event.name == "_cmp") found.push_back(event);
    }
    return found;
  }

  // Declared first, because members are built in declaration order; the clock is in place before
  // anything below reads the time.
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kStart)};
  std::shared_ptr<RecordingCore> core_ = RecordingCore::install();
  std::shared_ptr<QueueRecordingMonitor> monitor_ = std::make_shared<QueueRecordingMonitor>();
  FakeAdServices service_;
  // Built after service_, whose base URL it reads. Reordering these two members would read a
  // service that is not built yet.
  testing_support::ScopedEnvironment host_{ZIRServiceHosts::kAdAttributionHostEnvironment,
                                           service_.baseURL()};
  platform::QueuePtr queue_ = platform::Queue::serial(kWorkerLabel);
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<APMSearchAdReporter> reporter_;
  // Written inside the start job, so it shows the state at the moment start returned, before an
  // attempt that is already due can run.
  bool scheduledAtStart_ = false;
};

// Without the platform's attribution class.
using SearchAdReporterCreationTest = SearchAdReporterFixture;

// Each case builds a reporter from fresh stored state, then compares the codes logged by creation
// alone with the one expected. Ten attempts are refused silently while nine are accepted. A stored
// campaign value, true or false alike, is refused with 32002.
TEST_F(SearchAdReporterCreationTest, RefusesWhatCannotOrNeedNotReport) {
  struct Case {
    const char* name;
    bool queue;
    bool config;
    std::int64_t retries;
    std::optional<Value> campaign;
    bool made;
    std::optional<std::int64_t> code;
  };
  const Case cases[] = {
      {"no queue", false, true, 0, std::nullopt, false, 32000},
      {"no configuration", true, false, 0, std::nullopt, false, 32001},
      {"ten attempts made", true, true, 10, std::nullopt, false, std::nullopt},
      {"nine attempts made", true, true, 9, std::nullopt, true, std::nullopt},
      {"attributed before", true, true, 0, Value(true), false, 32002},
      {"not attributed before", true, true, 3, Value(false), false, 32002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A suite name per case, so no case sees another's retry count or campaign value.
    auto config = APMPersistedConfig::initWithSuiteName(std::string("searchads.") + c.name);
    ASSERT_TRUE(config);
    config->setSearchAdRetryCount(c.retries);
    if (c.campaign) config->setSearchAdCampaignValue(c.campaign);
    // Only lines logged after this point count toward the case.
    const auto before = monitor_->lines().size();
    const auto reporter = APMSearchAdReporter::initWithWorkerQueue(c.queue ? queue_ : nullptr,
                                                                   c.config ? config : nullptr);
    EXPECT_EQ(reporter != nullptr, c.made);
    const auto lines = monitor_->lines();
    std::vector<std::int64_t> codes;
    for (std::size_t i = before; i < lines.size(); ++i) codes.push_back(lines[i].messageCode);
    EXPECT_EQ(codes, c.code ? std::vector<std::int64_t>{*c.code} : std::vector<std::int64_t>{});
    // A reporter that is made starts disabled but already holds its alarm; enabling it is the
    // caller's job.
    if (reporter) {
      EXPECT_FALSE(reporter->isSearchAdReporterEnabled());
      EXPECT_TRUE(reporter->hasAlarm());
    }
  }
}

// The shared core's reporter exists and was enabled at start, yet nothing is scheduled without the
// class. Disabling the core switches it off as well.
TEST_F(SearchAdReporterCreationTest, WithoutTheAttributionClassNothingIsScheduledOrSent) {
  // The core made its own at start, switched on, and found no attribution class.
  const auto core = APMMeasurement::sharedInstance();
  ASSERT_TRUE(core);
  std::shared_ptr<APMSearchAdReporter> own;
  // The core's reporter is read on the core's own worker queue.
  core->workerQueue()->sync([&] { own = core->searchAdReporter(); });
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->isSearchAdReporterEnabled());
  EXPECT_FALSE(own->isScheduled());
  core->setEnabled(false);
  // An empty job flushes the disable through the worker queue before the check.
  core->workerQueue()->sync([] {});
  EXPECT_FALSE(own->isSearchAdReporterEnabled());

  startReporter();
  // Starting without the class logs 32014 once and arms nothing.
  EXPECT_EQ(monitor_->count(32014), 1u);
  EXPECT_FALSE(scheduledAtStart_);
  EXPECT_FALSE(reporter_->isScheduled());
  // Even a direct call records no attempt, stamps no time and sends no request.
  onWorker([this] { reporter_->maybeLogIAdCampaignEvent(); });
  EXPECT_EQ(persisted_->searchAdRetryCount(), 0);
  EXPECT_EQ(persisted_->lastSearchAdLookUpTimestamp(), 0);
  EXPECT_TRUE(service_.attributionRequests().empty());
}

class SearchAdReporterTest : public SearchAdReporterFixture {
 protected:
  void SetUp() override {
    SearchAdReporterFixture::SetUp();
    // Registered after the base SetUp, before any case makes a reporter.
    registerAttributionClass();
  }
};

// No last look-up is stored, so the attempt armed at start is already due. advance(0) is enough to
// run it.
TEST_F(SearchAdReporterTest, FirstAttemptPostsTheTokenAsPlainTextAtOnce) {
  service_.scriptAttribution({200, "{}"});
  startReporter();
  EXPECT_TRUE(scheduledAtStart_);
  advance(0);
  ASSERT_TRUE(service_.waitForAttributionRequests(1));

  const auto request = service_.attributionRequests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v1/");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.body, kToken);
  // One attempt is counted and stamped with the clock's time, kStart.
  EXPECT_EQ(persisted_->searchAdRetryCount(), 1);
  EXPECT_EQ(persisted_->lastSearchAdLookUpTimestamp(), kStart);

  // The request is built directly to check what the fake server cannot see: the 10-second timeout
  // and the full URL.
  const auto built = APMSearchAdReporter::attributionRequestWithToken(kToken);
  EXPECT_EQ(built.timeoutInterval, 10);
  EXPECT_EQ(built.url, service_.baseURL() + "/api/v1/");
}

// The last look-up is at kStart − 3600, so the attempt is due at kStart + 82800. After 82799
// seconds nothing has been sent; one more second sends it. The next attempt comes 86400 seconds
// after that one.
TEST_F(SearchAdReporterTest, NextAttemptComesADayAfterTheLastLookUp) {
  service_.scriptAttribution({200, "{}"});
  // The last look-up was an hour ago.
  persisted_->setLastSearchAdLookUpTimestamp(kStart - 3600);
  startReporter();
  // 86400 − 3600 − 1 = 82799 seconds, one short of due.
  advance(86400 - 3600 - 1);
  EXPECT_TRUE(service_.attributionRequests().empty());
  advance(1);
  ASSERT_TRUE(service_.waitForAttributionRequests(1));
  // The empty answer asks again; the attempt itself already armed the next one.
  ASSERT_TRUE(waitForCode(32005));
  EXPECT_TRUE(reporter_->isScheduled());

  // One second short of a day after the first attempt's stamp.
  advance(86399);
  EXPECT_EQ(service_.attributionRequests().size(), 1u);
  advance(1);
  ASSERT_TRUE(service_.waitForAttributionRequests(2));
  EXPECT_EQ(persisted_->searchAdRetryCount(), 2);
  // "{}" stores no campaign value, although it counts as the second attempt.
  EXPECT_FALSE(persisted_->searchAdCampaignValue());
}

// A 500 answer is scripted for every attempt. The first attempt fires at once and each later one a
// day after, until the tenth ends the reporter.
TEST_F(SearchAdReporterTest, TenFailedAttemptsEndTheReporterForGood) {
  service_.scriptAttribution({500, "{}"});
  startReporter();
  for (std::size_t attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    // No last look-up, so the first attempt needs no wait; each later one is a full day after its
    // predecessor.
    advance(attempt == 1 ? 0 : 86400);
    ASSERT_TRUE(service_.waitForAttributionRequests(attempt));
    ASSERT_TRUE(waitForCode(32015, attempt));
  }
  EXPECT_EQ(persisted_->searchAdRetryCount(), 10);
  // 32007 is logged once, at the tenth failure, and the alarm is dropped.
  EXPECT_EQ(monitor_->count(32007), 1u);
  EXPECT_FALSE(reporter_->hasAlarm());
  advance(86400 * 2);
  EXPECT_EQ(service_.attributionRequests().size(), 10u);
  EXPECT_FALSE(persisted_->searchAdCampaignValue());
  // Nor at the next launch.
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(queue_, persisted_));
}

// The answers that settle the install, each for an install of its own.
TEST_F(SearchAdReporterTest, ADefiniteAnswerIsStoredAndEndsScheduling) {
  // The cases are scripted in order, and each install's only attempt takes the next one. Case two
  // expects click_timestamp one less than its first-open millis: 1699000000000 − 1 =
  // 1698999999999. Its empty keywordId gives no "term", and adId and orgId appear nowhere. Case
  // three's empty campaignId gives no "campaign" and a first-open of 0 gives no click_timestamp.
  struct Case {
    const char* body;
    bool attributed;
    std::int64_t firstOpenMillis;
    std::map<std::string, std::string> parameters;  // empty: no "_cmp"
  };
  const Case cases[] = {
      {R"({"attribution":false,"campaignId":77,"adId":5})", false, 1'699'000'000'000, {}},
      {R"({"attribution":true,"campaignId":123,"keywordId":"","adId":9,"orgId":1})",
       true,
       1'699'000'000'000,
       {{"source", "Apple"},
        {"medium", "search"},
        {"campaign", "123"},
        {"click_timestamp", "1698999999999"}}},
      {R"({"attribution":true,"campaignId":"","keywordId":"kw 7","adId":"9"})",
       true,
       0,
       {{"source", "Apple"}, {"medium", "search"}, {"term", "kw 7"}}},
  };
  // One attempt per install, each taking the next answer.
  for (const Case& c : cases) service_.scriptAttribution({200, c.body});
  int install = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The previous install's reporter is dropped on the worker queue before the new stored state
    // replaces it.
    if (reporter_) onWorker([this] { reporter_.reset(); });
    persisted_ =
        APMPersistedConfig::initWithSuiteName("searchads.install." + std::to_string(++install));
    ASSERT_TRUE(persisted_);
    persisted_->setFirstOpenTimestampMilliseconds(c.firstOpenMillis);
    // Cleared so that campaignEvents() shows only this install's events.
    core_->clear();
    const std::size_t requests = service_.attributionRequests().size();
    startReporter();
    advance(0);
    ASSERT_TRUE(service_.waitForAttributionRequests(requests + 1));
    // The answer is handled asynchronously. The stored value is the sign that handling has reached
    // the store.
    ASSERT_TRUE(testing_support::pumpMainQueueUntil(
        [&] { return persisted_->searchAdCampaignValue().has_value(); }));
    // Lets the rest of the handling job finish before checking the event and the alarm.
    onWorker([] {});
    EXPECT_EQ(persisted_->searchAdCampaignValue(), Value(c.attributed));
    EXPECT_FALSE(reporter_->hasAlarm());

    const auto events = campaignEvents();
    if (c.parameters.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].origin, "auto");
      std::map<std::string, std::string> parameters;
      for (const auto& [name, value] : events[0].parameters) {
        const auto typed = APMValueOf(value);
        // Integer-typed APM values compare as their digits, which is how click_timestamp is
        // written in the cases; all other values compare by description.
        parameters[name] = typed && !typed->stringValue() ? std::to_string(typed->int64Value())
                                                          : value.description();
      }
      EXPECT_EQ(parameters, c.parameters);
    }
    // A first-open time below 2 ms is expected to log 32009 once, as the third case's 0 does; the
    // other cases log none.
    EXPECT_EQ(monitor_->count(32009), c.firstOpenMillis < 2 ? 1u : 0u);
    // Settled: no more attempts, however long the application runs.
    advance(86400 * 3);
    EXPECT_EQ(service_.attributionRequests().size(), requests + 1);
  }
}

// Only the first call stores true and logs "_cmp". The next two, even the one with false, each log
// 32008 and leave the stored value as it is.
TEST_F(SearchAdReporterTest, ASecondAnswerForTheSameInstallOnlyLogsThatItIsTracked) {
  persisted_->setFirstOpenTimestampMilliseconds(1'699'000'000'000);
  startReporter();
  onWorker([this] {
    reporter_->logCampaignEventWithSearchAdCampaign(true, "123", "");
    reporter_->logCampaignEventWithSearchAdCampaign(true, "456", "kw");
    reporter_->logCampaignEventWithSearchAdCampaign(false, "", "");
  });
  EXPECT_EQ(campaignEvents().size(), 1u);
  EXPECT_EQ(monitor_->count(32008), 2u);
  EXPECT_EQ(persisted_->searchAdCampaignValue(), Value(true));
}

// Answers that settle nothing: each counts as an attempt, stores nothing and the next day's
// attempt stays armed.
TEST_F(SearchAdReporterTest, AnAnswerThatSettlesNothingIsRetriedTheNextDay) {
  struct Case {
    const char* name;
    Answer answer;
    std::int64_t code;
  };
  // Each case pairs an answer with the code it is expected to log. The test-data answer carries
  // 1234567890 in both adId and campaignId, the pattern readAttributionAnswer flags. A body padded
  // with 20000 characters is refused with the same 32017 as malformed JSON.
  const Case cases[] = {
      // An error page says nothing about the install, whatever its body.
      {"server error", {500, R"({"attribution":false})"}, 32015},
      {"not found", {404, R"({"attribution":false})"}, 32015},
      {"dropped connection", {.dropConnection = true}, 32015},
      {"test data",
       {200, R"({"attribution":true,"adId":1234567890,"campaignId":"1234567890"})"},
       32016},
      {"not JSON", {200, "<html>busy</html>"}, 32017},
      {"an array", {200, R"([{"attribution":false}])"}, 32017},
      {"no flag", {200, R"({"campaignId":5})"}, 32017},
      {"flag as text", {200, R"({"attribution":"false"})"}, 32017},
      {"too large",
       {200, R"({"attribution":false,"pad":")" + std::string(20000, 'x') + "\"}"},
       32017},
  };
  // Each daily attempt takes the next answer.
  for (const Case& c : cases) service_.scriptAttribution(c.answer);
  startReporter();
  std::int64_t attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a code, so the wait counts from the lines already logged.
    const std::size_t lines = monitor_->count(c.code);
    // The first answer needs no wait; each later one comes a full day after the one before.
    advance(attempts == 0 ? 0 : 86400);
    ++attempts;
    ASSERT_TRUE(service_.waitForAttributionRequests(static_cast<std::size_t>(attempts)));
    ASSERT_TRUE(waitForCode(c.code, lines + 1));
    // Lets the handling job finish before the stored state is read.
    onWorker([] {});
    EXPECT_EQ(persisted_->searchAdRetryCount(), attempts);
    EXPECT_FALSE(persisted_->searchAdCampaignValue());
    // After every such answer the next day's attempt is still armed.
    EXPECT_TRUE(reporter_->isScheduled());
  }
  EXPECT_TRUE(campaignEvents().empty());
}

// A 503 is scripted. The failure's 32015 and the 32005 from the rescheduling that follows must
// each appear exactly once, and both labelled with the worker queue.
TEST_F(SearchAdReporterTest, TheAnswerIsHandledOnTheWorkerQueue) {
  service_.scriptAttribution({503, "{}"});
  startReporter();
  advance(0);
  ASSERT_TRUE(waitForCode(32015));
  // The rescheduling that follows the failure finds the next attempt armed.
  ASSERT_TRUE(waitForCode(32005));
  EXPECT_EQ(monitor_->labels(32015), std::vector<std::string>{kWorkerLabel});
  EXPECT_EQ(monitor_->labels(32005), std::vector<std::string>{kWorkerLabel});
}

TEST_F(SearchAdReporterTest, ATokenErrorSendsNothing) {
  {
    std::lock_guard lock(tokenScript().mutex);
    // Set before start, so the first attempt meets the error. The script is static and keeps the
    // error for the rest of the process.
    tokenScript().error = platform::makeError("AttributionErrorDomain", 3);
  }
  startReporter();
  advance(0);
  EXPECT_EQ(monitor_->count(32018), 1u);
  // An attempt whose token fails still counts and keeps the next day's attempt armed.
  EXPECT_EQ(persisted_->searchAdRetryCount(), 1);
  EXPECT_TRUE(reporter_->isScheduled());
  EXPECT_TRUE(service_.attributionRequests().empty());
}

// The last look-up was an hour ago, so the armed attempt is 23 hours away and cannot fire before
// it is disarmed.
TEST_F(SearchAdReporterTest, ASwitchedOffReporterSendsNothingUntilScheduledAgain) {
  service_.scriptAttribution({200, "{}"});
  persisted_->setLastSearchAdLookUpTimestamp(kStart - 3600);
  startReporter();
  ASSERT_TRUE(reporter_->isScheduled());
  // Switching collection off disarms an attempt already armed.
  onWorker([this] { reporter_->setSearchAdReporterEnabled(false); });
  EXPECT_FALSE(reporter_->isScheduled());
  // Scheduling while disabled arms nothing, but the alarm itself stays.
  onWorker([this] { reporter_->scheduleSearchAdReport(); });
  EXPECT_FALSE(reporter_->isScheduled());
  EXPECT_TRUE(reporter_->hasAlarm());
  advance(86400);
  EXPECT_TRUE(service_.attributionRequests().empty());

  // Once enabled again, the due time kStart − 3600 + 86400 has already passed, so advance(0) sends
  // the attempt.
  onWorker([this] {
    reporter_->setSearchAdReporterEnabled(true);
    reporter_->scheduleSearchAdReport();
  });
  advance(0);
  ASSERT_TRUE(service_.waitForAttributionRequests(1));
}

TEST_F(SearchAdReporterTest, CancelledSchedulingStaysCancelled) {
  // The first attempt an hour from now, so that it cannot fire before it is cancelled.
  persisted_->setLastSearchAdLookUpTimestamp(kStart - 86400 + 3600);
  startReporter();
  onWorker([this] {
    // Cancelling drops the alarm. The schedule call that follows logs 32013 once and arms nothing.
    reporter_->cancelScheduling();
    reporter_->scheduleSearchAdReport();
  });
  EXPECT_FALSE(reporter_->hasAlarm());
  EXPECT_EQ(monitor_->count(32013), 1u);
  advance(86400);
  EXPECT_TRUE(service_.attributionRequests().empty());
}

TEST(SearchAdAnswerTest, ReadsIdentifiersAsTextAndRefusesWhatIsNotAnAnswer) {
  // Each read must give either an answer or an error, never both and never neither.
  const auto read = [](const std::string& body) {
    platform::ErrorPtr error;
    auto answer =
        APMSearchAdReporter::readAttributionAnswer(platform::Data::fromString(body), &error);
    EXPECT_EQ(answer.has_value(), error == nullptr) << body;
    return answer;
  };
  const auto full = read(R"({"attribution":true,"campaignId":12,"keywordId":"k","adId":3})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->attribution);
  EXPECT_FALSE(full->empty || full->testData);
  EXPECT_EQ(full->campaignID, "12");
  EXPECT_EQ(full->keywordID, "k");
  // A numeric flag of 1 is read as true, while ids that are neither text nor number read as empty
  // text. By contrast, the reporter test refuses a flag given as the text "false".
  const auto odd = read(R"({"attribution":1,"campaignId":[1],"keywordId":null})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->attribution);
  EXPECT_EQ(odd->campaignID, "");
  EXPECT_EQ(odd->keywordID, "");
  // "{}" is an empty answer, not a refusal.
  EXPECT_TRUE(read("{}")->empty);
  EXPECT_TRUE(read(R"({"adId":"1234567890","campaignId":1234567890})")->testData);

  // 100000 levels of nesting must be refused with an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& bad :
       {std::string(), std::string("null"), std::string("true"), std::string("{\"attribution\""),
        std::string(R"({"attribution":null})"), deep,
        R"({"attribution":true,"x":")" + std::string(APMSearchAdReporter::kMaxAnswerSize, 'x') +
            "\"}"}) {
    // Only the first 40 characters are printed, so the deep and oversized bodies do not flood the
    // failure output.
    EXPECT_FALSE(read(bad)) << bad.substr(0, 40);
  }
}

}  // namespace search_ad_reporter_test
