// The push-messaging client inside the built application, with its service addresses on
// loopback fakes: the stand-in device token reaches the facade, which checks the device in and
// registers it once, keeps the registration token across launches, and takes a notification as
// the platform delivers it (recorded, de-duplicated, no analytics event). With the shipped
// placeholder addresses the application still starts, says once that the check-in failed, and
// quits.
#include <QApplication>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/model/APMEvent.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "foundation/ZIRServiceHosts.h"
#include "messaging/ZIRMessaging.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"
#include "messaging/tests/message_id_store_rows.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/user_notifications.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_messaging_service.h"
#include "tests/support/temp_home.h"
#include "vilmo/LoadHooks.h"
#include "vilmo/tests/app_child_environment.h"
#include "vilmo/vilmo_test_app_newApp.h"

namespace messaging_end_to_end_test {

namespace fs = std::filesystem;
using testing_support::FakeMessagingService;

// Debug lines, copied to standard error.
const std::vector<std::string> kArguments{"-ZIRDebugEnabled", "-ZIRLoggerForceSTDERR"};
// Logged when the token manager is first handed the device push token in a run: it then
// tells the token's environment.
constexpr const char* kTokenHandedOverLine =
    "[ZiruzadaMessaging][I-ZCM023013] APNS Environment in profile: production";
// Said once the registration token the service answered with is stored.
constexpr const char* kTokenStoredLine = "[ZiruzadaMessaging][I-ZCM034001] Token fetch successful";
constexpr const char* kStartedLine =
    "[ZiruzadaMessaging][I-ZCM002000] ZIRMessaging library version 10.27.0";
constexpr const char* kCheckinFailedLine =
    "[ZiruzadaMessaging][I-ZCM025003] Failed to checkin device";
constexpr const char* kChildTest =
    "MessagingEndToEndChild.DISABLED_TakesANotificationAsThePlatformDeliversIt";
// Real seconds: the child is a whole application under the sanitizers.
constexpr double kPatience = 90;

using testing_support::occurrences;

std::vector<std::string> pathsAsked(const FakeMessagingService& service) {
  std::vector<std::string> paths;
  for (const auto& request : service.requests()) paths.push_back(request.path);
  return paths;
}

class MessagingEndToEndTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment(bool placeholders = false) const {
    std::map<std::string, std::string> result = vilmo_test::appChildEnvironment(
        home_, {{ZIRServiceHosts::kAnalyticsServiceHostEnvironment, ""},
                {ZIRServiceHosts::kInstallationsServiceURLEnvironment, installations_.baseURL()},
                {ZIRServiceHosts::kMessagingCheckinServiceURLEnvironment, messaging_.baseURL()},
                {ZIRServiceHosts::kMessagingTokenServiceURLEnvironment, messaging_.baseURL()},
                {ZIRServiceHosts::kMessagingTopicServiceURLEnvironment, messaging_.baseURL()}});
    if (placeholders) {
      // Unset: the shipped placeholder addresses apply.
      for (const char* name : {ZIRServiceHosts::kMessagingCheckinServiceURLEnvironment,
                               ZIRServiceHosts::kMessagingTokenServiceURLEnvironment,
                               ZIRServiceHosts::kMessagingTopicServiceURLEnvironment}) {
        result.erase(name);
      }
    }
    return result;
  }

  // The stand-in device token the platform made for this home, as the token service sees it.
  std::string standInTokenText() const {
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.path().filename() != platform::LocalRemoteNotificationService::kTokenFileName) {
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      return "p_" + ZIRMessagingHexStringFromData(platform::Data::fromString(bytes));
    }
    return {};
  }

  testing_support::TemporaryHome home_;
  // The project of the shipped service options.
  testing_support::FakeInstallationsService installations_{"vilmo-placeholder"};
  FakeMessagingService messaging_;
};

// First launch: check-in, then one registration carrying the stand-in token. Second launch in
// the same home: the kept token serves, so the services hear nothing.
TEST_F(MessagingEndToEndTest, TheStandInTokenIsRegisteredOnceAndKeptAcrossLaunches) {
  {
    testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment());
    ASSERT_TRUE(messaging_.waitForRequests(FakeMessagingService::Endpoint::Register, 1, kPatience))
        << app.output();
    // Ended before it stored the answer, the launch would leave the next one nothing to keep.
    ASSERT_TRUE(app.waitForOutput(kTokenStoredLine, kPatience)) << app.output();
    app.sendSignal(SIGTERM);
    ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
    EXPECT_EQ(occurrences(app.output(), kTokenHandedOverLine), 1u) << app.output();
  }
  EXPECT_EQ(pathsAsked(messaging_), (std::vector<std::string>{"/checkin", "/register"}));
  const auto registered = messaging_.requests(FakeMessagingService::Endpoint::Register);
  ASSERT_EQ(registered.size(), 1u);
  const std::string standIn = standInTokenText();
  ASSERT_EQ(standIn.size(), 2 + 2 * platform::LocalRemoteNotificationService::kTokenLength);
  EXPECT_EQ(FakeMessagingService::formField(registered[0], "apns_token"), standIn)
      << registered[0].body;
  ASSERT_EQ(messaging_.tokens().size(), 1u);

  testing_support::RunningChild again(VILMO_EXECUTABLE, kArguments, environment());
  ASSERT_TRUE(again.waitForOutput(kTokenHandedOverLine, kPatience)) << again.output();
  again.sendSignal(SIGTERM);
  ASSERT_EQ(again.waitForExit(kPatience), 0) << again.output();
  EXPECT_EQ(pathsAsked(messaging_).size(), 2u) << again.output();
  EXPECT_EQ(messaging_.tokens().size(), 1u);
}

// The shipped placeholder addresses resolve nowhere: the application starts, says once that
// the check-in failed, and quits when asked.
TEST_F(MessagingEndToEndTest, PlaceholderAddressesFailOnceWithoutStalling) {
  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment(true));
  ASSERT_TRUE(app.waitForOutput(kCheckinFailedLine, kPatience)) << app.output();
  EXPECT_NE(app.output().find(kStartedLine), std::string::npos) << app.output();
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
  EXPECT_EQ(occurrences(app.output(), kCheckinFailedLine), 1u) << app.output();
  EXPECT_TRUE(messaging_.requests().empty());
}

// A pipe or a device where the check-in list or the stand-in device token belongs: read as they
// were, the pipe held the main thread at start for good and the device was read without end.
// Each is set aside with a line, and the application starts, registers and quits when asked.
TEST_F(MessagingEndToEndTest, APipeOrADeviceAtAStartUpFileIsSetAsideAndStartUpGoesOn) {
  const fs::path data = home_.dataHome() / platform::Bundle(VILMO_TEST_BUNDLE).bundleIdentifier();
  const fs::path checkin = data / "Rerora/ZiruzadaInstanceID/g-checkin.plist";
  const fs::path token = data / platform::LocalRemoteNotificationService::kTokenFileName;
  const struct {
    const char* what;
    fs::path path;
    bool pipe;  // else a link to /dev/zero
    const char* line;
  } cases[] = {
      {"a pipe at the check-in list", checkin, true, "The file g-checkin.plist is damaged (a pipe"},
      {"a device at the check-in list", checkin, false,
       "The file g-checkin.plist is damaged (a pipe"},
      {"a pipe at the device token", token, true, "Device token file "},
      {"a device at the device token", token, false, "Device token file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.dataHome());
    fs::create_directories(c.path.parent_path());
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", c.path);
    }
    testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment());
    ASSERT_TRUE(app.waitForOutput(kTokenHandedOverLine, kPatience)) << app.output();
    app.sendSignal(SIGTERM);
    ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
    EXPECT_EQ(occurrences(app.output(), c.line), 1u) << app.output();
    EXPECT_EQ(occurrences(app.output(), "set aside as " + c.path.string() + ".damaged-"), 1u)
        << app.output();
  }
}

// A child of this program runs the application's start-up path; once the facade has the device
// token and its registration token, two deliveries of one notification come through the
// platform's notification centre.
TEST_F(MessagingEndToEndTest, ANotificationDeliveredByThePlatformIsRecordedOnce) {
  const auto child = testing_support::runTestInChildProcess(kChildTest, environment());
  ASSERT_TRUE(child.passed()) << child.output;
  // The child registered once before the notifications; they asked nothing more.
  EXPECT_EQ(pathsAsked(messaging_), (std::vector<std::string>{"/checkin", "/register"}));
}

// ---- The child

struct ChildState {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // origin, name
  bool sawControl = false;
};

TEST(MessagingEndToEndChild, DISABLED_TakesANotificationAsThePlatformDeliversIt) {
  runClassLoadHooks();
  platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  int argc = 1;
  char name[] = "vilmo";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // Should the application never get that far, the child ends failed instead of running on.
  ::alarm(120);

  const auto state = std::make_shared<ChildState>();
  const auto listening =
      DAVOdazarado::addLogEventListener([state](const std::shared_ptr<const APMEvent>& event) {
        std::lock_guard lock(state->mutex);
        state->events.emplace_back(event->origin(), event->name());
        if (event->name() != "e2e_control") return;
        // Everything logged before it has been seen: finish on the main queue.
        platform::Queue::main()->async([state] {
          {
            std::lock_guard lock(state->mutex);
            state->sawControl = true;
          }
          platform::Application::sharedApplication()->terminate();
          QApplication::quit();
        });
      });

  // A notification the analytics builders would log if this platform sent notification events.
  platform::UserNotification notification;
  notification.request.identifier = "e2e-request";
  notification.request.content.title = "Hello";
  notification.request.content.userInfo = {{"rcm.message_id", "0:1700000000%e2e"},
                                           {"aps", platform::Dictionary{{"alert", "Hello"}}},
                                           {"rerora.c.a.e", "1"},
                                           {"rerora.c.a.c_id", "123"}};
  const auto deliver = [&notification] {
    platform::UserNotificationCenter::currentNotificationCenter()->presentNotification(
        notification, [](platform::UserNotificationPresentationOptions) {});
  };

  bool started = false;
  std::vector<std::string> afterFirst, afterSecond;
  std::set<std::string> logged;
  ZIRMessagingMessageStatus again = ZIRMessagingMessageStatusUnknown;
  std::vector<std::pair<std::string, std::string>> messagingEvents;

  const auto tokenArrived = platform::NotificationCenter::defaultCenter().addObserver(
      kZIRMessagingRegistrationTokenRefreshedNotification, nullptr, nullptr,
      [&](const platform::Notification&) {
        if (started) return;
        started = true;
        platform::Queue::main()->async([&] {
          const auto messaging = ZIRMessaging::messaging();
          deliver();
          afterFirst = messaging_testing::storedMessageIDs(messaging->rmq2Manager());
          deliver();
          afterSecond = messaging_testing::storedMessageIDs(messaging->rmq2Manager());
          logged = messaging->loggedMessageIDs();
          again = messaging->appDidReceiveMessage(notification.request.content.userInfo).status();
          // Whatever the facade gave analytics went ahead of this event on the same road.
          ASSERT_NE(messaging->analytics(), nullptr);
          DAVOdazarado::logEventWithName("e2e_control", {});
        });
      });

  vilmo_test_app_newApp::main();
  platform::NotificationCenter::defaultCenter().removeObserver(tokenArrived);
  DAVOdazarado::removeLogEventListener(listening);

  ASSERT_TRUE(state->sawControl);
  for (const auto& event : state->events) {
    if (event.first == "zcm") messagingEvents.push_back(event);
  }
  // Taken and recorded as it came in, and recorded again the second time.
  ASSERT_FALSE(afterFirst.empty());
  EXPECT_TRUE(std::all_of(afterFirst.begin(), afterFirst.end(),
                          [](const std::string& id) { return id == "0:1700000000%e2e"; }));
  EXPECT_GT(afterSecond.size(), afterFirst.size());
  EXPECT_EQ(logged, std::set<std::string>{"0:1700000000%e2e"});
  EXPECT_EQ(again, ZIRMessagingMessageStatusNew);
  // No notification event on this platform.
  EXPECT_TRUE(messagingEvents.empty()) << testing::PrintToString(messagingEvents);
}

}  // namespace messaging_end_to_end_test
