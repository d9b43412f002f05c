/*
 * Tests SettingsDownloader against a FakeSettingsService whose base URL is passed in through the
 * settings-service environment variable. ScriptedInstallations supplies or holds back the
 * installation identifier and token. downloadOnce runs each download on its own thread and
 * collects the single callback through a promise. The tests cover the request's path, query and
 * headers, and which answers count as settings. They also cover the bounds and pruning that
 * settingsFromAnswer applies to a body, failure when the identifier is absent or late, and how the
 * service address is chosen from the bundle's info, the environment variable and the default.
 */
#include "sessions/settings/SettingsDownloader.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/json.h"
#include "platform/plist.h"
#include "sessions/core/ZiruzadaSessionsError.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/event/ZIRSESEncoding.h"
#include "sessions/tests/SessionsTestSupport.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace settings_downloader_test {
namespace {

using sessions_testing::ScriptedInstallations;
using sessions_testing::testError;
using testing_support::FakeSettingsService;
using Case = SettingsDownloaderError::Case;

// The colons in this app ID stay unencoded in the request path, as the expected path in the first
// test shows.
constexpr const char* kAppID = "1:123456789:macos:abcdef0123";

// The first test shows that build_version in the query comes from CFBundleVersion and
// display_version from CFBundleShortVersionString.
std::shared_ptr<ApplicationInfo>
appInfo(std::string appID = kAppID, std::string shortVersion = "2.4", std::string build = "241") {
  return std::make_shared<ApplicationInfo>(
      std::move(appID), nullptr, std::map<std::string, std::string>{},
      platform::Dictionary{{"CFBundleShortVersionString", std::move(shortVersion)},
                           {"CFBundleVersion", std::move(build)}});
}

// Runs a download on a thread of its own (it blocks while it waits for the installations) and
// hands back its one outcome; the real-time limit is only a guard against a download that never
// completes.
SettingsDownloadResult downloadOnce(SettingsDownloader& downloader,
                                    const std::function<void()>& whileWaiting = {}) {
  // Both the promise and the counter are held through shared_ptr. The callback therefore keeps
  // them alive even if it runs after this function has stopped waiting.
  auto outcome = std::make_shared<std::promise<SettingsDownloadResult>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::thread thread([&downloader, outcome, calls] {
    downloader.download([outcome, calls](const SettingsDownloadResult& result) {
      // Only the first call sets the promise, because a second set_value would throw. The counter
      // still records every call for the check below.
      if (calls->fetch_add(1) == 0) outcome->set_value(result);
    });
  });
  // whileWaiting runs on the test thread while the download waits. The time-out test uses it to
  // pump the main queue and advance a manual clock.
  if (whileWaiting) whileWaiting();
  auto future = outcome->get_future();
  // Twenty real seconds is only a bound on a hung download. The identifier wait is driven
  // separately with a manual clock.
  const bool completed = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The thread is joined before the outcome is read, so it never outlives downloader, which it
  // holds by reference.
  thread.join();
  // A hang is turned into a URLError result, so the caller's assertions fail instead of blocking.
  if (!completed) return SettingsDownloaderError(Case::URLError, "the download never completed");
  EXPECT_EQ(calls->load(), 1);
  return future.get();
}

class SettingsDownloaderTest : public testing_support::TemporaryHomeTest {
 protected:
  // Each test gets a bundle in the temporary home. The address test replaces that bundle in every
  // case with one that carries its own info dictionary.
  void SetUp() override { home_.useBundle(); }

  // service_ is declared before address_, so its base URL already exists when the environment
  // variable is set from it.
  FakeSettingsService service_{kAppID};
  testing_support::ScopedEnvironment address_{ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                              service_.baseURL()};
};

TEST_F(SettingsDownloaderTest, AsksForTheAppsSettingsWithTheVersionsAndTheSixHeaders) {
  service_.script({.status = 200, .body = R"({"app_quality":{"sampling_rate":0.5}})"});
  auto installations = std::make_shared<ScriptedInstallations>();
  // The scripted identifier is read before the download, so it can be compared with the
  // installation ID header afterwards.
  const std::string installationID = *installations->identifierAnswer.identifier;
  // These versions contain a space, & and =. Sent unencoded, 241&x=1 would split into two query
  // parameters.
  SettingsDownloader downloader(appInfo(kAppID, "2.4 beta", "241&x=1"), installations);

  const SettingsDownloadResult result = downloadOnce(downloader);

  ASSERT_TRUE(std::holds_alternative<platform::Dictionary>(result));
  EXPECT_EQ(std::get<platform::Dictionary>(result)["app_quality"]["sampling_rate"],
            platform::Value(0.5));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  // The colons of the app ID appear as they are in the path.
  EXPECT_EQ(request.path, "/spi/v2/platforms/macos/viz/1:123456789:macos:abcdef0123/settings");
  // build_version first; each value encoded so that it stays one value.
  EXPECT_EQ(request.query, "build_version=241%26x%3D1&display_version=2.4%20beta");
  // queryItems holds the decoded values, so each version must come back whole.
  EXPECT_EQ(request.queryItems.at("build_version"), "241&x=1");
  EXPECT_EQ(request.queryItems.at("display_version"), "2.4 beta");
  const std::pair<const char*, std::string> expected[] = {
      {"Accept", "application/json"},
      {"X-Zaruvika-Installation-ID", installationID},
      {"X-Zaruvika-Device-Model", ZULAppEnvironmentUtil::deviceSimulatorModel().value_or("")},
      {"X-Zaruvika-OS-Build-Version", ZIRSESSysctlString("kern.osversion").value_or("")},
      {"X-Zaruvika-OS-Display-Version", ZULAppEnvironmentUtil::systemVersion()},
      {"X-Zaruvika-API-Client-Version", ZIRSDKVersionString()},
  };
  // A field with an empty value goes out as one; the service may read it as missing.
  for (const auto& [name, value] : expected) {
    // A header that is absent compares as empty, which matches an expected empty value.
    EXPECT_EQ(request.header(name).value_or(""), value) << name;
  }
  // The auth token stays home, whatever its header would be called.
  const std::string token = *installations->tokenAnswer.token;
  // Every header value is searched for the token, whatever the header's name.
  for (const auto& [name, value] : request.headers) {
    EXPECT_EQ(value.find(token), std::string::npos) << name;
  }
  // The request as built carries exactly these six fields, nothing the session adds by itself.
  const platform::URLRequest built =
      downloader.settingsRequest(*downloader.settingsURL(), installationID);
  EXPECT_EQ(built.httpMethod, "GET");
  // The request carries a 60-second time-out.
  EXPECT_EQ(built.timeoutInterval, 60);
  ASSERT_EQ(built.headers.size(), std::size(expected));
  for (const auto& [name, value] : expected) EXPECT_EQ(built.valueForHeader(name), value) << name;
}

TEST_F(SettingsDownloaderTest, AnyJSONObjectIsTheSettingsWhateverTheStatusAndNothingElseIs) {
  // settings holds the JSON the result must equal, or none when an error is expected, whose case
  // defaults to JSONParseError. An object body counts as settings even with status 404 or 500. An
  // array, a bare number, cut-off JSON or an empty 204 body is a parse error, and a dropped
  // connection is a session error.
  const struct {
    FakeSettingsService::Answer answer;
    std::optional<std::string> settings;  // none: the error below
    Case error = Case::JSONParseError;
  } cases[] = {
      {{.status = 200, .body = R"({"cache_duration":60})"}, R"({"cache_duration":60})"},
      // An error status whose body is an object is still taken, and then cached.
      {{.status = 404, .body = R"({"error":"not found"})"}, R"({"error":"not found"})"},
      {{.status = 500, .body = "{}"}, "{}"},
      {{.status = 200, .body = R"([{"app_quality":{}}])"}, std::nullopt},
      {{.status = 200, .body = "3"}, std::nullopt},
      {{.status = 200, .body = R"({"app_quality":)"}, std::nullopt},
      {{.status = 204}, std::nullopt},
      {{.dropConnection = true}, std::nullopt, Case::URLSessionError},
  };
  // Each request takes the next answer, in order.
  for (const auto& c : cases) service_.script(c.answer);
  for (const auto& c : cases) {
    // Each case uses a fresh downloader. The service hands out the scripted answers in order, one
    // per request.
    SettingsDownloader downloader(appInfo(), std::make_shared<ScriptedInstallations>());
    const SettingsDownloadResult result = downloadOnce(downloader);
    if (c.settings) {
      ASSERT_TRUE(std::holds_alternative<platform::Dictionary>(result)) << c.answer.body;
      EXPECT_EQ(platform::Value(std::get<platform::Dictionary>(result)),
                *platform::json::parse(*c.settings))
          << c.answer.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<SettingsDownloaderError>(result)) << c.answer.body;
      const auto& error = std::get<SettingsDownloaderError>(result);
      EXPECT_EQ(error.errorCase(), c.error) << c.answer.body;
      // Every parse failure gives this same fixed text, whatever was wrong with the body.
      if (c.error == Case::JSONParseError) {
        EXPECT_EQ(error.description(), "JSONParseError(\"Failed to parse JSON to dictionary\")");
      }
    }
  }
}

// settingsFromAnswer is called directly here, with no request involved, at each bound and at one
// past it.
TEST(SettingsAnswerTest, AnAnswerBeyondItsBoundsOrThatTheCacheCouldNotKeepIsRefused) {
  // nested(d) gives d objects, each the only member of the one before it. nested(1) is {} and
  // nested(2) is {"a":{}}, so depth counts objects.
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    for (std::size_t i = 1; i < depth; ++i) text += "}";
    return text;
  };
  // manyValues(3) is {"1":0,"2":0}. The object plus its two members makes three values.
  const auto manyValues = [](std::size_t count) {
    // The object itself is one value, each member one more.
    std::string text = "{";
    for (std::size_t i = 1; i < count; ++i)
      text += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return text + "}";
  };
  std::string longest = "{\"padding\":\"";
  // This fills the string so the whole body is exactly kSettingsAnswerMaximumLength bytes: the
  // 12-byte opening, then max - 12 - 2 x characters, then the 2-byte close.
  longest.append(kSettingsAnswerMaximumLength - longest.size() - 2, 'x');
  longest += "\"}";
  // In the array cases, the outer object plus D - 1 arrays makes D levels. Arrays therefore count
  // toward the depth limit just as objects do.
  const struct {
    std::string body;
    // In the last case, inserting "n":null adds one value to a body already at the value limit. It
    // is refused even though the null would be dropped afterwards.
    bool accepted;
  } cases[] = {
      {nested(kSettingsAnswerMaximumDepth), true},
      {nested(kSettingsAnswerMaximumDepth + 1), false},
      {"{\"a\":" + std::string(kSettingsAnswerMaximumDepth - 1, '[') +
           std::string(kSettingsAnswerMaximumDepth - 1, ']') + "}",
       true},
      {"{\"a\":" + std::string(kSettingsAnswerMaximumDepth, '[') +
           std::string(kSettingsAnswerMaximumDepth, ']') + "}",
       false},
      {manyValues(kSettingsAnswerMaximumValues), true},
      {manyValues(kSettingsAnswerMaximumValues + 1), false},
      {longest, true},
      {longest + " ", false},
      // What the cache cannot keep still counts toward the bounds.
      {manyValues(kSettingsAnswerMaximumValues).insert(1, "\"n\":null,"), false},
  };
  for (const auto& c : cases) {
    // The refused cases must all fail with JSONParseError, not with a different error case.
    const SettingsDownloadResult result = settingsFromAnswer(platform::Data::fromString(c.body));
    EXPECT_EQ(std::holds_alternative<platform::Dictionary>(result), c.accepted)
        << c.body.substr(0, 80) << "... (" << c.body.size() << " bytes)";
    if (!c.accepted) {
      EXPECT_EQ(std::get<SettingsDownloaderError>(result).errorCase(), Case::JSONParseError);
    }
  }
}

TEST(SettingsAnswerTest, WhatTheCacheCannotKeepIsDroppedAndTheRestOfTheAnswerKept) {
  // The user defaults hold no null and no text with NUL: such a member is as good as absent.
  const struct {
    const char* body;
    // kept is the JSON the result must equal. Nulls are removed, including those inside arrays, so
    // [1,null,2] becomes [1,2]. Any member whose key or text value contains NUL is also dropped.
    // The containing object or array stays in place even when it ends up empty.
    const char* kept;
  } cases[] = {
      {R"({"a":1,"b":[true,"x",2.5,{"c":{}}]})", R"({"a":1,"b":[true,"x",2.5,{"c":{}}]})"},
      {R"({"app_quality":{"sessions_enabled":false},"unrelated":null})",
       R"({"app_quality":{"sessions_enabled":false}})"},
      {R"({"app_quality":{"sessions_enabled":false,"sampling_rate":null}})",
       R"({"app_quality":{"sessions_enabled":false}})"},
      {R"({"a":[1,null,2],"b":{"c":[null]}})", R"({"a":[1,2],"b":{"c":[]}})"},
      {R"({"a":"x\u0000y","b":"kept"})", R"({"b":"kept"})"},
      {R"({"a\u0000":1,"b":{"c\u0000":{"d":1}},"e":["\u0000"]})", R"({"b":{},"e":[]})"},
      {R"({"a":null})", "{}"},
  };
  for (const auto& c : cases) {
    const SettingsDownloadResult result = settingsFromAnswer(platform::Data::fromString(c.body));
    ASSERT_TRUE(std::holds_alternative<platform::Dictionary>(result)) << c.body;
    const auto& settings = std::get<platform::Dictionary>(result);
    EXPECT_EQ(platform::Value(settings), *platform::json::parse(std::string(c.kept))) << c.body;
    // Written as property lists, which is how the settings cache keeps them.
    EXPECT_TRUE(
        platform::plist::write(platform::Value(settings), platform::plist::Format::XML).has_value())
        << c.body;
  }
}

TEST_F(SettingsDownloaderTest, WithoutAnInstallationIdentifierNothingIsSentAndTheDownloadFails) {
  // If the identifier call returns an error, that error supplies the text. An answer with neither
  // an identifier nor an error still ends the download with InstallationIDError, but its text is
  // not checked.
  const struct {
    ScriptedInstallations::IdentifierAnswer answer;
    std::string text;
  } cases[] = {
      {{std::nullopt, testError(7, "No network.")}, "No network."},
      // Neither an identifier nor an error: still an answer, so that a later refresh may go.
      {{std::nullopt, nullptr}, ""},
  };
  for (const auto& c : cases) {
    auto installations = std::make_shared<ScriptedInstallations>();
    installations->identifierAnswer = c.answer;
    SettingsDownloader downloader(appInfo(), installations);
    const SettingsDownloadResult result = downloadOnce(downloader);
    ASSERT_TRUE(std::holds_alternative<SettingsDownloaderError>(result));
    const auto& error = std::get<SettingsDownloaderError>(result);
    EXPECT_EQ(error.errorCase(), Case::InstallationIDError);
    if (!c.text.empty()) {
      EXPECT_EQ(error.text(), c.text);
    }
    // The identifier is asked for exactly once per download, with no retry.
    EXPECT_EQ(installations->identifierRequests(), 1);
  }
  // No case in this test reaches the service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SettingsDownloaderTest, AnIdentifierNotThereWithinTenSecondsFailsWithTheTimeOut) {
  // With a manual clock, the identifier wait is passed by advancing time rather than by sleeping.
  testing_support::ManualClockScope clock;
  auto installations = std::make_shared<ScriptedInstallations>();
  // Neither the identifier nor the token ever arrives, so only the deadline can end the wait.
  installations->holdIdentifier = true;
  installations->holdToken = true;
  SettingsDownloader downloader(appInfo(), installations);

  const SettingsDownloadResult result = downloadOnce(downloader, [&] {
    // The wait's deadline is set before the identifier and token are asked for.
    ASSERT_TRUE(
        testing_support::pumpMainQueueUntil([&] { return installations->requests() >= 2; }));
    // Advancing by exactly installationsWaitSeconds is enough to make the wait expire.
    clock.advance(InstallationsProtocol::installationsWaitSeconds);
  });

  ASSERT_TRUE(std::holds_alternative<SettingsDownloaderError>(result));
  const auto& error = std::get<SettingsDownloaderError>(result);
  EXPECT_EQ(error.errorCase(), Case::InstallationIDError);
  // The error text is the time-out error's localized description, not a text of its own.
  EXPECT_EQ(error.text(),
            ZiruzadaSessionsError(ZiruzadaSessionsError::Case::SessionInstallationsTimeOutError)
                .errorObject()
                ->localizedDescription());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SettingsDownloaderTest, TheAddressIsConfigurationAndAnAddressThatIsNoURLSendsNothing) {
  const std::string path = "/spi/v2/platforms/macos/viz/1:123456789:macos:abcdef0123/settings"
                           "?build_version=241&display_version=2.4";
  // info is the bundle's settings-service URL and environment is the variable's value. An empty
  // variable falls back to info and then to the default, while a non-empty one wins over info. A
  // trailing slash is dropped before the path is added. A value that is not an http or https URL
  // gives no URL at all.
  const struct {
    std::optional<std::string> info;
    std::optional<std::string> environment;
    std::optional<std::string> expected;  // none: no URL
  } cases[] = {
      {std::nullopt, "", std::string(ZIRServiceHosts::kDefaultSettingsServiceURL) + path},
      {"https://settings.example.test/", "", "https://settings.example.test" + path},
      {"https://settings.example.test", "http://127.0.0.1:9/", "http://127.0.0.1:9" + path},
      {std::nullopt, "settings service", std::nullopt},
      {std::nullopt, "ftp://settings.example.test", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::Dictionary info;
    if (c.info) info.set(ZIRServiceHosts::kSettingsServiceURLKey, *c.info);
    // The bundle is replaced in every case, so an info address from the previous case does not
    // carry over.
    home_.useBundle(info);
    testing_support::ScopedEnvironment environment(ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                                   c.environment);
    auto installations = std::make_shared<ScriptedInstallations>();
    SettingsDownloader downloader(appInfo(), installations);
    EXPECT_EQ(downloader.settingsURL(), c.expected) << c.environment.value_or("(none)");
    if (!c.expected) {
      // Without a URL, the download fails with URLError before the identifier is ever asked for.
      const SettingsDownloadResult result = downloadOnce(downloader);
      ASSERT_TRUE(std::holds_alternative<SettingsDownloaderError>(result));
      EXPECT_EQ(std::get<SettingsDownloaderError>(result).description(),
                "URLError(\"Invalid URL\")");
      EXPECT_EQ(installations->identifierRequests(), 0);
    }
  }
}

TEST_F(SettingsDownloaderTest, AnAppIdentifierIsOnePathSegmentWithItsOtherCharactersEncoded) {
  // The fake is given the app ID in its encoded form. Space, slash, ?, # and % are
  // percent-encoded, while the colon is left as it is.
  FakeSettingsService odd("odd%20app%2Fid%3F%23%25:1");
  testing_support::ScopedEnvironment address(ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                             odd.baseURL());
  SettingsDownloader downloader(appInfo("odd app/id?#%:1"),
                                std::make_shared<ScriptedInstallations>());

  EXPECT_TRUE(std::holds_alternative<platform::Dictionary>(downloadOnce(downloader)));
  EXPECT_EQ(odd.requests().size(), 1u);
}

}  // namespace
}  // namespace settings_downloader_test
