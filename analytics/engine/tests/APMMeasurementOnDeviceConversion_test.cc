// On-device conversion against a loopback data-set service, one process per case (the outside
// client class, once registered, stays for the process): the gates, the request URL and its
// counters, back-off, a match, expiry and the hostile URLs and answers the client may hand in.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/engine/attribution/APMPrivateSetMembershipClient.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/process_info.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/main_queue.h"

namespace on_device_conversion_test {
namespace {

using platform::Value;
using testing_support::FakeAnalyticsService;
using testing_support::FakeService;

// Drives the measurement core's on-device conversion path end to end against two local services.
// Registering FakePSMClient under the client class name makes the core build clients whose request
// URL points at psm_ through the two function-local statics, and whose parsed value is the raw
// answer body. SetUp starts a served core, backdates first open by one day and empties the event
// and property tables. Each case then feeds user data through send(), which blocks until no
// request is in progress, and checks the requests psm_ saw, the conversion log codes and the
// stored user properties. Core state is always read inside onWorker, on the worker queue.
constexpr const char* kAppID = "1:123:ios:abc";
// Fake clock start in seconds since 1970; with kDay it places first open relative to "now" for the
// first-open window checks.
constexpr double kStart = 1'700'000'000;
constexpr double kDay = 86400;

// The client's URL for the identifier; a test may put its own in its place.
std::string& clientURLBase() {
  // Function-local static, so every client built during the process reads the same base; SetUp
  // rewrites it for each case.
  static std::string base;
  return base;
}
// When set, every request URL is this string as is, without id or retry; SetUp clears it so a case
// starts with the built URL.
std::optional<std::string>& clientURLOverride() {
  static std::optional<std::string> url;
  return url;
}

// A stand-in for the outside client: its request goes to the loopback service and the answer
// body is the matched value itself.
class FakePSMClient : public APMPrivateSetMembershipClient {
 public:
  FakePSMClient(std::string identifier, std::int64_t inputType)
      : identifier_(std::move(identifier)), inputType_(inputType) {}
  // The first attempt for "someone" gives base + "/psm?id=someone&retry=0", and the core appends
  // its counters after this query.
  std::optional<platform::URL> PSMRequestURLWithRetryCount(std::int32_t retryCount) override {
    if (clientURLOverride()) return *clientURLOverride();
    return clientURLBase() + "/psm?id=" + identifier_ + "&retry=" + std::to_string(retryCount);
  }
  // The type fixed at construction, chosen in registerClient by the initializer selector that
  // built the client.
  std::int64_t inputType() override { return inputType_; }
  // The whole body becomes the matched value, so an answer of "matched-7" is stored as exactly
  // that string.
  std::string parsedPSMValueFromResponse(const platform::Data& response) override {
    return response.toString();
  }
  // Constant, so the debug-key case can compare the query item with "dbg-key".
  std::optional<std::string> debugKey() override { return "dbg-key"; }

 private:
  std::string identifier_;
  std::int64_t inputType_;
};

// Every factory ignores all arguments except the identifier. The registration outlives the case,
// so cases that need a client call this first, and the no-client case depends on never calling it.
void registerClient() {
  platform::Class& cls = platform::ObjectRuntime::registerClass<FakePSMClient>(
      kAPMPrivateSetMembershipClientClassName);
  // Binds one input type into the factory of each four-argument initializer.
  const auto add = [&cls](const char* selector, std::int64_t type) {
    cls.addClassMethod<APMPSMClientInitializer>(
        selector, [type](const std::string& identifier, const std::string&, std::int32_t) {
          return std::make_shared<FakePSMClient>(identifier, type);
        });
  };
  // The email-prefix initializer gets the literal type 1; the other three get the client's named
  // constants.
  add(kAPMPSMInitWithEmailAddressPrefix, 1);
  add(kAPMPSMInitWithPhoneNumberPrefix, APMPrivateSetMembershipClient::kInputTypePhoneNumber);
  add(kAPMPSMInitWithHashedEmailAddress,
      APMPrivateSetMembershipClient::kInputTypeHashedEmailAddress);
  add(kAPMPSMInitWithHashedPhoneNumber, APMPrivateSetMembershipClient::kInputTypeHashedPhoneNumber);
  // The two-argument phone-number initializer uses the short initializer signature and also yields
  // the phone-number input type.
  cls.addClassMethod<APMPSMClientShortInitializer>(
      kAPMPSMInitWithPhoneNumber, [](const std::string& identifier, const std::string&) {
        return std::make_shared<FakePSMClient>(
            identifier, APMPrivateSetMembershipClient::kInputTypePhoneNumber);
      });
}

class APMMeasurementOnDeviceConversionTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementOnDeviceConversionTest()
      : MeasurementCoreTest(
            {.suite = "com.rerora.viz.measurement.psm", .clockStart = kStart, .followUps = 1}) {}

  void SetUp() override {
    home_.useBundle();
    // The client's base must point at this case's psm_ before the core starts, and any override
    // left by an earlier case is dropped.
    clientURLBase() = psm_.baseURL();
    clientURLOverride().reset();
    // Wrapped so a failed start ends SetUp instead of running the case against a half-started
    // core.
    ASSERT_NO_FATAL_FAILURE(startServedCore(analytics_, kAppID));
    // Set after the start, whose wipe of a first run clears the persisted values.
    persisted_->setFirstOpenTimestampMilliseconds(
        static_cast<std::int64_t>((kStart - kDay) * 1000));
    // What the start stored is not this file's concern: each case sees only its own rows.
    clearTables({"raw_events", "raw_events_metadata", "user_attributes"});
  }

  // Writes into the cached remote-config values, so a case changes a limit or a switch without a
  // config fetch.
  void setting(const std::string& key, Value value) {
    core_->remoteConfigInstance()->cachedValueByRemoteConfigKeys().setObject(std::move(value), key);
  }
  // Every later request is answered so.
  void answer(FakeService::Response response) { psm_.on("GET", "/psm", std::move(response)); }

  // Hands the user data in and waits until the request it started, if any, was answered.
  void send(const platform::Dictionary& userData) {
    // Called from the test thread; the empty worker task drains the queue so a request it started
    // already counts as in progress before waitUntilIdle polls.
    core_->setUserData(userData);
    onWorker([] {});
    waitUntilIdle();
  }
  void waitUntilIdle() {
    // Pumps the main queue so the answer can be delivered, checking the in-progress flag on the
    // worker each time; asserts if the pump gives up first.
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
      bool busy = true;
      onWorker([&] { busy = core_->isPSMRequestInProgress(); });
      return !busy;
    }));
  }

  std::shared_ptr<const APMUserAttribute> property(const std::string& name) {
    std::shared_ptr<const APMUserAttribute> found;
    onWorker([&] { found = core_->database()->userAttributeWithName(name, nullptr); });
    return found;
  }
  std::optional<std::int64_t> intProperty(const std::string& name) {
    const auto found = property(name);
    // Returns nullopt for a missing row, a missing value or a non-int64 value, so a counter
    // comparison fails instead of dereferencing nothing.
    if (!found || !found->value() || !found->value()->isInt64()) return std::nullopt;
    return found->value()->int64Value();
  }
  void setProperty(const std::string& name, Value value, double time) {
    onWorker([&] {
      // Origin "auto" matches the properties the core writes itself; the asserts inside the lambda
      // only leave the lambda.
      auto attribute = APMUserAttribute::initWithOrigin(std::string("auto"), name, value, time);
      ASSERT_TRUE(attribute);
      ASSERT_TRUE(core_->setUserPropertyInDatabaseOnWorkerQueue(attribute));
    });
  }

  // Codes of the conversion's own lines, in order.
  std::vector<std::int64_t> conversionCodes() const { return codes(23225, 23265); }
  std::vector<FakeService::Request> requests() const { return psm_.requests(); }

  // analytics_ answers config fetches for kAppID; psm_ is the data-set service the client's URLs
  // point at.
  FakeAnalyticsService analytics_{kAppID};
  FakeService psm_;
};

// No registerClient call: the core holds no client, logs only 23233, sends nothing and its start
// count stays 0.
TEST_F(APMMeasurementOnDeviceConversionTest, WithoutTheClientClassUserDataOnlyLogsNotLinked) {
  send({{"email_address", "a@b.c"}});
  EXPECT_EQ(conversionCodes(), std::vector<std::int64_t>{23233});
  EXPECT_TRUE(requests().empty());
  onWorker([&] {
    EXPECT_FALSE(core_->privateSetMembershipClient());
    EXPECT_EQ(core_->PSMStartCount(), 0);
  });
}

TEST_F(APMMeasurementOnDeviceConversionTest, EachInputTypeSendsAndCountsItsOwnCounter) {
  registerClient();
  // Raised to 10 so the four starts in this case are not refused by the start-count gate.
  setting("measurement.psm_start_count", Value("10"));
  answer({200});
  struct Case {
    const char* key;
    const char* urlKey;
    const char* property;
  };
  const Case cases[] = {
      {"email_address", "psm_count", "_psmcount"},
      {"phone_number", "psm_phone_count", "_psmcountph"},
      {"hashed_email_address", "psm_count", "_psmcounth"},
      {"hashed_phone_number", "psm_phone_count", "_psmcounthph"},
  };
  // Each case seeds a distinct counter: the first stores 4, expects psm_count=4 in the URL and 5
  // stored afterwards; the next starts at 5.
  std::int64_t stored = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    setProperty(c.property, Value(APMValue::initWithInt64(stored)), kStart);
    const std::size_t before = requests().size();
    send({{c.key, "someone"}});
    ASSERT_EQ(requests().size(), before + 1);
    const auto request = requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.queryItems.at(c.urlKey), std::to_string(stored));
    // The counter must follow the client's query directly: "id=someone&retry=0" has 18 characters,
    // so "&psm_count=4" must be found at index 18.
    EXPECT_EQ(request.query.find(std::string("&") + c.urlKey + "=" + std::to_string(stored)),
              std::string("id=someone&retry=0").size());
    // Every answered attempt counts, also one without a match.
    EXPECT_EQ(intProperty(c.property), stored + 1);
    ++stored;
  }
  // The final line after the last answered attempt, whose empty body held no match.
  EXPECT_EQ(conversionCodes().back(), 23230);
}

TEST_F(APMMeasurementOnDeviceConversionTest, FirstOpenIsSentAsTheStartOfTheFollowingMinute) {
  struct Case {
    double firstOpen;
    std::optional<std::string> sent;
  };
  // 1700000010 lies in the minute starting 1699999980, so the next minute start is 1700000040;
  // 1700000040 is itself a minute start, so 1700000100 is sent; 0 leaves the item out.
  const Case cases[] = {
      {1'700'000'010, "1700000040"},  // the middle of a minute
      {1'700'000'040, "1700000100"},  // exactly on a minute: the next one
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    // The base already has a query, so the counter is joined with "&"; no debug key is passed, so
    // none appears.
    const auto url = APMMeasurement::PSMRequestURL(std::string("https://x.test/q?a=1"), "psm_count",
                                                   2, c.firstOpen, std::nullopt);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://x.test/q?a=1&psm_count=2" +
                        (c.sent ? "&timestamp_first_open=" + *c.sent : std::string()));
  }
  // The same through a request, from the stored first open.
  registerClient();
  // 1700000010500 ms is 1700000010.5 s, which rounds up to the same 1700000040 as the first case.
  persisted_->setFirstOpenTimestampMilliseconds(1'700'000'010'500);
  send({{"email_address", "a@b.c"}});
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].queryItems.at("timestamp_first_open"), "1700000040");
}

TEST_F(APMMeasurementOnDeviceConversionTest, TheDebugKeyGoesOnlyWithDebugModeAndTheArgument) {
  registerClient();
  setting("measurement.psm_start_count", Value("10"));
  struct Case {
    bool debug;
    bool argument;
  };
  // Only the third case, with debug mode and the process argument together, may carry
  // debug_psm_key.
  const Case cases[] = {{false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.debug << c.argument);
    monitor().setDebugModeEnabled(c.debug);
    std::vector<std::string> arguments{"vilmo"};
    // The flag is added after the first argument, and setArgumentsForTesting makes it visible to
    // the core.
    if (c.argument) arguments.push_back("-DebugOnDeviceConversionMeasurement");
    platform::ProcessInfo::setArgumentsForTesting(arguments);
    const std::size_t before = requests().size();
    send({{"email_address", "a@b.c"}});
    ASSERT_EQ(requests().size(), before + 1);
    const auto items = requests().back().queryItems;
    const auto key = items.find("debug_psm_key");
    if (c.debug && c.argument) {
      ASSERT_NE(key, items.end());
      EXPECT_EQ(key->second, "dbg-key");
    } else {
      EXPECT_EQ(key, items.end());
    }
  }
}

TEST_F(APMMeasurementOnDeviceConversionTest, GatesRefuseInTheirOrder) {
  registerClient();
  // Outside the first-open window (default 60 days).
  persisted_->setFirstOpenTimestampMilliseconds(
      static_cast<std::int64_t>((kStart - 61 * kDay) * 1000));
  send({{"email_address", "a@b.c"}});
  EXPECT_EQ(conversionCodes(), std::vector<std::int64_t>{23261});
  persisted_->setFirstOpenTimestampMilliseconds(
      static_cast<std::int64_t>((kStart - 59 * kDay) * 1000));

  // Empty identifiers, each with its own line.
  send({{"email_address", ""}, {"phone_number", ""}, {"hashed_phone_number", ""}});
  EXPECT_EQ(conversionCodes(), (std::vector<std::int64_t>{23261, 23234, 23239, 23264}));
  EXPECT_TRUE(requests().empty());

  // The start-count limit of this run.
  setting("measurement.psm_start_count", Value("1"));
  send({{"email_address", "a@b.c"}});
  send({{"email_address", "a@b.c"}});
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(conversionCodes().back(), 23236);

  // Switched off: nothing at all.
  setting("measurement.psm_enabled", Value(false));
  const auto before = conversionCodes().size();
  send({{"email_address", "a@b.c"}});
  EXPECT_EQ(conversionCodes().size(), before);
}

TEST_F(APMMeasurementOnDeviceConversionTest, FailuresRetryAfterDoublingWaitsUpToTheLimit) {
  registerClient();
  answer({503});
  // Retry waits double from 300 seconds; the fifth attempt follows the fourth after 2400.
  const double waits[] = {300, 600, 1200};
  send({{"email_address", "a@b.c"}});
  ASSERT_EQ(requests().size(), 1u);
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    std::optional<double> due;
    onWorker([&] { due = core_->PSMRetryAlarm()->scheduledTimeIntervalSince1970(); });
    const double now = platform::Clock::current().now().timeIntervalSince1970();
    ASSERT_TRUE(due);
    EXPECT_DOUBLE_EQ(*due - now, waits[i]);
    // One second short of the alarm nothing fires and the request count stays at i + 1; the last
    // second triggers the retry carrying retry=i+1.
    clock_->advance(waits[i] - 1);
    onWorker([] {});
    EXPECT_EQ(requests().size(), i + 1);
    clock_->advance(1);
    ASSERT_TRUE(psm_.waitForRequests(i + 2));
    waitUntilIdle();
    EXPECT_EQ(requests().back().queryItems.at("retry"), std::to_string(i + 1));
  }
  // The first attempt and three retries are each counted, failed ones included.
  EXPECT_EQ(intProperty("_psmcount"), 4);
  // The fifth failed attempt reaches the default limit of five: no more alarms.
  clock_->advance(2400);
  ASSERT_TRUE(psm_.waitForRequests(5));
  waitUntilIdle();
  const auto lines = conversionCodes();
  // Each failed attempt logs 23228 once; after the fifth, 23231 closes the sequence and no alarm
  // remains scheduled.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), 23228), 5);
  EXPECT_EQ(lines.back(), 23231);
  onWorker([&] { EXPECT_FALSE(core_->PSMRetryAlarm()->scheduledTimeIntervalSince1970()); });
}

TEST_F(APMMeasurementOnDeviceConversionTest, AMatchIsRecordedOnceAndRefusesLaterUserData) {
  registerClient();
  // Every later request gets status 200 with body "matched-7", which the client parses as the
  // match.
  answer({200, {}, "matched-7"});
  send({{"email_address", "a@b.c"}});
  ASSERT_EQ(requests().size(), 1u);
  const auto value = property("_psmvalue");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value()->value(), Value("matched-7"));
  EXPECT_EQ(value->origin(), "auto");

  bool foundEvent = false;
  onWorker([&] {
    const auto records = core_->database()->sqliteStore()->recordsForQuery(
        "SELECT rowid, * FROM raw_events WHERE name = '_fx'", {}, nullptr);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    const platform::Dictionary& record = (*records)[0];
    // The conversion event is stored as realtime.
    EXPECT_EQ(record["is_realtime"].integerValue(), 1);
    const auto data = core_->database()->rawEventDataFromDictionary(&record, nullptr);
    ASSERT_TRUE(data);
    const Value* source = data->rawEvent()->parameters().find("_fxs");
    ASSERT_TRUE(source);
    // The parameter may be stored wrapped as an APMValue or plain; either way its inner value must
    // be "psm".
    const auto typed = APMValueOf(*source);
    EXPECT_EQ(typed ? typed->value() : *source, Value("psm"));
    EXPECT_EQ(data->rawEvent()->origin(), "auto");
    foundEvent = true;
  });
  EXPECT_TRUE(foundEvent);
  // After a match the core releases its client, so a later phone number is refused with 23237 and
  // sends nothing.
  onWorker([&] { EXPECT_FALSE(core_->privateSetMembershipClient()); });

  send({{"phone_number", "+15550100"}});
  EXPECT_EQ(conversionCodes().back(), 23237);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(APMMeasurementOnDeviceConversionTest, TheMatchExpiresAfterNinetyDaysWithTheCounters) {
  setProperty("_psmvalue", Value(APMValue::initWithString(Value("m"))), kStart);
  setProperty("_psmcount", Value(APMValue::initWithInt64(2)), kStart);
  setProperty("_psmcounthph", Value(APMValue::initWithInt64(1)), kStart);
  setProperty("_psmcountph", Value(APMValue::initWithInt64(1)), kStart);

  // 7776000 seconds is 90 days; one second short the match is kept.
  clock_->advance(7776000 - 1);
  onWorker([&] { core_->maybeDeleteExpiredPSMValueOnWorkerQueue(); });
  EXPECT_TRUE(property("_psmvalue"));

  // Without the client, stored counters are worth a warning at start-up.
  onWorker([&] { core_->checkPSMDependencyOnWorkerQueue(); });
  EXPECT_EQ(conversionCodes().back(), 23254);

  // At exactly 90 days after it was set, the match and all three counters are deleted together.
  clock_->advance(1);
  onWorker([&] { core_->maybeDeleteExpiredPSMValueOnWorkerQueue(); });
  for (const char* name : {"_psmvalue", "_psmcount", "_psmcounthph", "_psmcountph"}) {
    EXPECT_FALSE(property(name)) << name;
  }
}

TEST_F(APMMeasurementOnDeviceConversionTest, APostponedRequestRunsOnceTheUploadCompletes) {
  registerClient();
  // The first fetch answers 200 with a config and finishes, clearing the pending flag before the
  // real setup begins.
  analytics_.scriptConfig(
      {200, FakeAnalyticsService::encodeConfig(*analytics_test::makeMeasurementConfig(kAppID, 1))});
  onWorker([&] { core_->fetchRemoteConfig(); });
  ASSERT_TRUE(analytics_.waitForConfigRequests(1));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
    bool pending = true;
    onWorker([&] { pending = core_->isNetworkRequestPending(); });
    return !pending;
  }));

  // A second fetch keeps the network busy while the user data arrives.
  analytics_.scriptConfig({304, "", {}, 1.0});
  onWorker([&] { core_->fetchRemoteConfig(); });
  // Called directly rather than through send(), because the request is postponed, not started,
  // while the fetch is pending.
  core_->setUserData({{"email_address", "a@b.c"}});
  onWorker([] {});
  onWorker([&] { EXPECT_TRUE(core_->isPSMRequestPostponed()); });
  // Logged before the start of the measurement is.
  EXPECT_EQ(conversionCodes(), (std::vector<std::int64_t>{23232, 23225}));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
    bool pending = true;
    onWorker([&] { pending = core_->isNetworkRequestPending(); });
    return !pending;
  }));
  // The finished fetch alone does not release the postponed request.
  EXPECT_TRUE(requests().empty());

  // A completed upload with status 204, delivered on the worker, clears the postponement, and the
  // request then reaches psm_.
  onWorker([&] {
    platform::HTTPURLResponse response;
    response.statusCode = 204;
    core_->networkUploadCompletionHandlerWithResponse(response, nullptr);
    EXPECT_FALSE(core_->isPSMRequestPostponed());
  });
  ASSERT_TRUE(psm_.waitForRequests(1));
  waitUntilIdle();
}

TEST_F(APMMeasurementOnDeviceConversionTest, HostileURLsAndAnswersAreRefused) {
  registerClient();
  setting("measurement.psm_start_count", Value("10"));
  // Four URLs: one 9000 characters past the base, one with an unescaped space, one with a file
  // scheme and one with CR LF in it; each must add exactly one 23227 line.
  const std::string longURL = clientURLBase() + "/psm?q=" + std::string(9000, 'a');
  for (const std::string& url :
       {longURL, clientURLBase() + "/psm?q=a b", std::string("file:///etc/passwd?x=1"),
        clientURLBase() + "/psm?q=a\r\nX-Injected: 1"}) {
    clientURLOverride() = url;
    const auto lines = conversionCodes();
    const auto refusals = std::count(lines.begin(), lines.end(), 23227);
    send({{"email_address", "a@b.c"}});
    const auto after = conversionCodes();
    EXPECT_EQ(std::count(after.begin(), after.end(), 23227), refusals + 1) << url.substr(0, 60);
  }
  // None of the four URLs reached the service.
  EXPECT_TRUE(requests().empty());

  // An answer beyond any data-set reply is a failed attempt, never parsed into a match.
  clientURLOverride().reset();
  // The PSM counters are reset before the oversized-answer check.
  onWorker([&] { core_->resetPSMCounts(); });
  // One byte over kMaxPSMResponseLength counts as a failed attempt: 23228, no stored match and a
  // scheduled retry alarm.
  answer({200, {}, std::string(APMMeasurement::kMaxPSMResponseLength + 1, 'm')});
  send({{"email_address", "a@b.c"}});
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(conversionCodes().back(), 23228);
  EXPECT_FALSE(property("_psmvalue"));
  onWorker([&] { EXPECT_TRUE(core_->PSMRetryAlarm()->scheduledTimeIntervalSince1970()); });
}

TEST_F(APMMeasurementOnDeviceConversionTest, TheWipeResetsTheRunCounters) {
  registerClient();
  // One answered start raises the run's start count to 1, which the wipe must bring back to 0
  // together with the retry count.
  send({{"email_address", "a@b.c"}});
  onWorker([&] { EXPECT_EQ(core_->PSMStartCount(), 1); });
  onWorker([&] { EXPECT_TRUE(core_->wipeoutAnalyticsDataAndResetComponents()); });
  onWorker([&] {
    EXPECT_EQ(core_->PSMStartCount(), 0);
    EXPECT_EQ(core_->PSMRetryCount(), 0);
  });
}

}  // namespace
}  // namespace on_device_conversion_test
