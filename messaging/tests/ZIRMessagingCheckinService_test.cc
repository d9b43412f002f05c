/*
 * Tests ZIRMessagingCheckinService, which sends check-in requests and turns the replies into
 * ZIRMessagingCheckinPreferences. The fixture fixes the clock, time zone and language, and points
 * a service at a fake messaging service. Its checkin helper moves each completion's result onto
 * the main queue and pumps until it lands, counting completion calls. The tests cover the request
 * body of a first check-in, exact transfer of IDs beyond the signed 64-bit range, clamping of a
 * future check-in time, reply parsing and its errors, transport failures and stopping, and taking
 * the service address from the environment.
 */
#include "messaging/checkin/ZIRMessagingCheckinService.h"

#include <gtest/gtest.h>

#include "foundation/ZULAppEnvironmentUtil.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "tests/support/fake_messaging_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace checkin_service_test {

using Preferences = ZIRMessagingCheckinPreferences;
using Service = ZIRMessagingCheckinService;
using testing_support::FakeMessagingService;
using testing_support::ScopedEnvironment;

// Milliseconds since 1970; the clock is set to kNowMillis / 1000 seconds, so times the service
// stores can be compared with this exact value.
constexpr std::int64_t kNowMillis = 1'700'000'000'000;

// What one check-in's completion got.
struct Outcome {
  std::shared_ptr<Preferences> preferences;
  platform::ErrorPtr error;
};

class ZIRMessagingCheckinServiceTest : public testing_support::TemporaryHomeTest {
 protected:
  // Checks in and waits for the one answer.
  Outcome checkin(Service& service, std::shared_ptr<Preferences> existing = nullptr) {
    // Shared so the completion, and the block it posts, can still write them even if the wait
    // below fails and the helper returns first.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    service.checkinWithExistingCheckin(
        std::move(existing), [outcome, calls](auto preferences, auto error) {
          ++*calls;
          // The result is handed to the main queue, so it is read on the thread that pumps it.
          platform::Queue::main()->async([outcome, preferences, error] {
            *outcome = Outcome{preferences, error};
          });
        });
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return outcome->has_value(); }));
    EXPECT_EQ(*calls, 1);
    // On timeout an empty Outcome is returned, with null preferences and a null error.
    return outcome->value_or(Outcome{});
  }

  testing_support::ManualClockScope clock_{
      platform::Date::fromTimeIntervalSince1970(kNowMillis / 1000)};
  // A fixed time zone and language make the request's time_zone and locale fields predictable.
  ScopedEnvironment timeZone_{"TZ", "Europe/Paris"};
  ScopedEnvironment language_{"LANGUAGE", "de"};
  FakeMessagingService fake_;
  // Built after fake_ so that fake_'s base URL exists, and destroyed before it.
  Service service_{fake_.baseURL()};
};

// A first check-in has no earlier credentials, so id, security_token, digest, the last check-in
// time and the other counters go out as zeros or empty text, and the credentials the fake issues
// come back.
TEST_F(ZIRMessagingCheckinServiceTest, AFirstCheckinSendsZerosAndTakesTheServicesCredentials) {
  const Outcome outcome = checkin(service_);
  ASSERT_EQ(outcome.error, nullptr);

  const auto requests = fake_.requests(FakeMessagingService::Endpoint::Checkin);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const platform::Dictionary body = FakeMessagingService::checkinBodyOf(requests[0]);
  const platform::Dictionary expected{
      {"checkin",
       platform::Dictionary{
           {"iosbuild",
            platform::Dictionary{
                {"model", ZULAppEnvironmentUtil::deviceModel()},
                {"os_version", "IOS_" + ZULAppEnvironmentUtil::systemVersion()},
            }},
           {"type", 2},
           {"user_number", 0},
           {"last_checkin_msec", 0},
       }},
      {"fragment", 0},
      {"locale", "de"},
      {"version", 2},
      {"digest", ""},
      {"time_zone", "Europe/Paris"},
      {"user_serial_number", 0},
      {"id", 0},
      {"security_token", 0},
  };
  // description() prints the whole body when it differs.
  EXPECT_EQ(body, expected) << platform::Value(body).description();

  ASSERT_NE(outcome.preferences, nullptr);
  EXPECT_EQ(outcome.preferences->deviceID(), "9300000000000000001");
  EXPECT_EQ(outcome.preferences->secretToken(), "17000000000000000001");
  EXPECT_EQ(outcome.preferences->digest(), FakeMessagingService::kDigest);
  EXPECT_EQ(outcome.preferences->versionInfo(), FakeMessagingService::kVersionInfo);
  EXPECT_EQ(outcome.preferences->deviceDataVersion(), FakeMessagingService::kDeviceDataVersion);
  EXPECT_EQ(outcome.preferences->gServicesData(),
            (platform::Dictionary{{"checkin_interval", "604800"}}));
}

TEST_F(ZIRMessagingCheckinServiceTest, CredentialsAboveTheSignedRangeGoBackExactly) {
  // The service's own credentials lie above 2^63 - 1: the second check-in must name the same
  // device, or the service makes a new one.
  const Outcome first = checkin(service_);
  ASSERT_NE(first.preferences, nullptr);
  const Outcome second = checkin(service_, first.preferences);
  ASSERT_NE(second.preferences, nullptr);
  // Still one device at the fake, because the second request named the first one's ID exactly.
  EXPECT_EQ(fake_.devices().size(), 1u);
  EXPECT_EQ(second.preferences->deviceID(), first.preferences->deviceID());

  const struct {
    const char* deviceID;
    const char* secret;
    platform::Value sentID;
    platform::Value sentSecret;
  } cases[] = {
      {"18446744073709551615", "9223372036854775808", platform::Value(UINT64_MAX),
       platform::Value(std::uint64_t{9223372036854775808u})},
      {"9223372036854775807", "123", platform::Value(INT64_MAX), platform::Value(123)},
      {"-5", "12abc", platform::Value(-5), platform::Value(12)},
  };
  // Each case pairs the stored text with the number the body carries: unsigned above INT64_MAX,
  // signed up to it, and for "-5" and "12abc" the number read from the start of the text.
  for (const auto& c : cases) {
    auto existing = std::make_shared<Preferences>(c.deviceID, c.secret);
    existing->updateWithCheckinPlistContents(
        {{Preferences::kDigestKey, "digest"}, {Preferences::kLastCheckinTimestampKey, 123}});
    // Only the body is built; nothing is sent.
    const platform::Dictionary body = service_.checkinParametersWithExistingCheckin(existing.get());
    // Compared as written, so that 2^64 - 1 is not taken for a nearby double or a clamped value.
    const auto written = platform::json::write(platform::Value(body));
    ASSERT_TRUE(written);
    const auto reread = platform::json::parse(*written);
    // The re-read number must print like the expected value, for example 18446744073709551615 and
    // not a rounded double.
    EXPECT_EQ((*reread)["id"].description(), c.sentID.description()) << c.deviceID;
    EXPECT_EQ((*reread)["security_token"].description(), c.sentSecret.description()) << c.secret;
    EXPECT_EQ(body["digest"], platform::Value("digest"));
    // The stored digest and last check-in time (123 ms) go into the body as they are.
    EXPECT_EQ(body["checkin"]["last_checkin_msec"], platform::Value(123));
  }
}

// A check-in time later than the clock is stored as now, and earlier or equal times are kept:
// kNowMillis + 1 and kNowMillis + 86'400'000 (one day) both store kNowMillis, while kNowMillis -
// 5000 stays.
TEST_F(ZIRMessagingCheckinServiceTest, ACheckinTimeInTheFutureIsStoredAsNow) {
  const struct {
    std::int64_t serviceMillis;
    std::int64_t storedMillis;
  } cases[] = {
      {kNowMillis + 1, kNowMillis},
      {kNowMillis + 86'400'000, kNowMillis},
      {kNowMillis, kNowMillis},
      {kNowMillis - 5000, kNowMillis - 5000},
  };
  for (const auto& c : cases) {
    // Each case sets the time the fake reports, then checks in afresh.
    fake_.setCheckinTimeMillis(c.serviceMillis);
    const Outcome outcome = checkin(service_);
    ASSERT_NE(outcome.preferences, nullptr);
    EXPECT_EQ(outcome.preferences->lastCheckinTimestampMillis(), c.storedMillis) << c.serviceMillis;
  }
}

// preferencesFromReply refuses text that is not a JSON object with a JSON error, and a missing or
// non-numeric android_id with code 7. Otherwise it takes android_id, and security_token only when
// it is numeric, and leaves fields of the wrong type empty.
TEST(ZIRMessagingCheckinReplyTest, RepliesAreReadOrRefusedWithTheirError) {
  testing_support::ManualClockScope clock(platform::Date::fromTimeIntervalSince1970(1'700'000'000));
  const struct {
    const char* reply;
    std::optional<std::pair<std::string, std::int64_t>> error;  // domain and code
    const char* deviceID = "";
    const char* secret = "";
  } cases[] = {
      {"not json", std::pair{platform::kCocoaErrorDomain, platform::json::kJSONErrorCode}},
      {"[1, 2]", std::pair{platform::kCocoaErrorDomain, platform::json::kJSONErrorCode}},
      {"", std::pair{platform::kCocoaErrorDomain, platform::json::kJSONErrorCode}},
      {"{}", std::pair{kZIRMessagingErrorDomain, 7}},
      {R"({"android_id": 0})", std::nullopt, "0", ""},
      {R"({"android_id": "123", "security_token": 456})", std::pair{kZIRMessagingErrorDomain, 7}},
      {R"({"android_id": 123})", std::nullopt, "123", ""},
      {R"({"android_id": 123, "security_token": "456"})", std::nullopt, "123", ""},
      {R"({"android_id": 18446744073709551615, "security_token": 9223372036854775808})",
       std::nullopt, "18446744073709551615", "9223372036854775808"},
      {R"({"android_id": 123, "security_token": 456, "digest": 5, "setting": "x"})", std::nullopt,
       "123", "456"},
  };
  for (const auto& c : cases) {
    platform::ErrorPtr error;
    const auto preferences =
        Service::preferencesFromReply(platform::Data::fromString(c.reply), &error);
    if (c.error) {
      EXPECT_EQ(preferences, nullptr) << c.reply;
      ASSERT_NE(error, nullptr) << c.reply;
      EXPECT_EQ(error->domain(), c.error->first) << c.reply;
      EXPECT_EQ(error->code(), c.error->second) << c.reply;
      if (error->code() == 7) {
        EXPECT_EQ(error->localizedFailureReason(), "Invalid device auth ID.");
      }
      continue;
    }
    ASSERT_NE(preferences, nullptr) << c.reply;
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(preferences->deviceID(), c.deviceID) << c.reply;
    EXPECT_EQ(preferences->secretToken(), c.secret) << c.reply;
    // Check-in info is present only when a secret was read.
    EXPECT_EQ(preferences->hasCheckinInfo(), std::string(c.secret) != "") << c.reply;
    // No case supplies a text digest or a usable setting, so both stay empty.
    EXPECT_EQ(preferences->digest(), "") << c.reply;
    EXPECT_TRUE(preferences->gServicesData().empty()) << c.reply;
  }
}

// A setting needs a text name and a value that can be stored. Entries with no name or value, a
// non-text name, a null at any depth, or that are not objects are skipped; nested objects and
// arrays are kept.
TEST(ZIRMessagingCheckinReplyTest, SettingsWithoutANameOrAStorableValueAreSkipped) {
  // Passing nullptr for the error pointer is accepted.
  const auto preferences = Service::preferencesFromReply(platform::Data::fromString(R"({
      "android_id": 1, "security_token": 2,
      "setting": [
        {"name": "a", "value": "1"},
        {"name": "no value"},
        {"value": "no name"},
        {"name": 5, "value": "name not text"},
        {"name": "null", "value": null},
        {"name": "nested null", "value": [1, null]},
        "not an object",
        {"name": "b", "value": {"list": [1, 2]}}
      ]})"),
                                                         nullptr);
  ASSERT_NE(preferences, nullptr);
  EXPECT_EQ(preferences->gServicesData(),
            (platform::Dictionary{
                {"a", "1"},
                {"b", platform::Dictionary{{"list", platform::Array{1, 2}}}},
            }));
}

// A dropped connection surfaces as a URL-domain error and a reply without android_id as code 7.
// stopFetching cancels the request in flight and makes every later check-in fail at once with code
// 6, sending no request.
TEST_F(ZIRMessagingCheckinServiceTest, TransportErrorsAndAStoppedServiceReachTheCompletion) {
  fake_.script(FakeMessagingService::Endpoint::Checkin, {.dropConnection = true});
  const Outcome dropped = checkin(service_);
  EXPECT_EQ(dropped.preferences, nullptr);
  ASSERT_NE(dropped.error, nullptr);
  EXPECT_EQ(dropped.error->domain(), platform::kURLErrorDomain);

  // A reply without a device identifier.
  fake_.script(FakeMessagingService::Endpoint::Checkin, {.body = R"({"security_token": 1})"});
  const Outcome refused = checkin(service_);
  ASSERT_NE(refused.error, nullptr);
  EXPECT_EQ(refused.error->code(), 7);

  // Stopped while a check-in waits for its answer: the running one ends cancelled.
  fake_.script(FakeMessagingService::Endpoint::Checkin, {.delaySeconds = 60});
  auto outcome = std::make_shared<std::optional<Outcome>>();
  service_.checkinWithExistingCheckin(nullptr, [outcome](auto preferences, auto error) {
    platform::Queue::main()->async([outcome, preferences, error] {
      *outcome = Outcome{preferences, error};
    });
  });
  // Three requests so far (dropped, refused and this delayed one); waiting for it means the stop
  // happens while it is in flight.
  ASSERT_TRUE(fake_.waitForRequests(FakeMessagingService::Endpoint::Checkin, 3));
  service_.stopFetching();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return outcome->has_value(); }));
  ASSERT_NE((*outcome)->error, nullptr);
  EXPECT_EQ((*outcome)->error->code(), platform::URLErrorCancelled);

  // Every later one fails at once, without a request.
  bool answered = false;
  service_.checkinWithExistingCheckin(nullptr, [&](auto preferences, auto error) {
    answered = true;
    EXPECT_EQ(preferences, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), kZIRMessagingErrorDomain);
    EXPECT_EQ(error->code(), 6);
    EXPECT_EQ(error->localizedFailureReason(), "Failed to checkin. NSURLSession is invalid.");
  });
  // Checked right away, because the completion ran before checkinWithExistingCheckin returned.
  EXPECT_TRUE(answered);
  // Still three: nothing was sent after the stop.
  EXPECT_EQ(fake_.requests(FakeMessagingService::Endpoint::Checkin).size(), 3u);
}

// A service made with no address reads the check-in service URL from the environment and appends
// /checkin.
TEST_F(ZIRMessagingCheckinServiceTest, AServiceMadeWithoutAnAddressTakesTheConfiguredOne) {
  ScopedEnvironment environment(ZIRServiceHosts::kMessagingCheckinServiceURLEnvironment,
                                fake_.baseURL());
  Service configured;
  EXPECT_EQ(configured.checkinURL(), fake_.baseURL() + "/checkin");
  EXPECT_NE(checkin(configured).preferences, nullptr);
}

}  // namespace checkin_service_test
