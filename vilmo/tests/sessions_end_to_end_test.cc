// The built application as a user starts it, with its service addresses on loopback fakes: the
// session tracker is created at launch through the start-up list and the core's container, the
// crash reporter (declared from its load hook) registers as its one subscriber, and the
// application still quits cleanly.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/bundle.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/temp_home.h"
#include "vilmo/tests/app_child_environment.h"

namespace sessions_end_to_end_test {

// The app identifier of the shipped service options.
constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
// Debug lines, copied to standard error.
const std::vector<std::string> kArguments{"-ZIRDebugEnabled", "-ZIRLoggerForceSTDERR"};
constexpr const char* kCreatedLine =
    "[ZiruzadaSessions][I-SES000000] Version 10.27.0. Expecting subscriptions from: [Zaruvika]";
constexpr const char* kRegisteredLine =
    "[ZiruzadaSessions][I-SES000000] Registering Sessions SDK subscriber with name: Zaruvika";
// Real seconds: the child is a whole application under the sanitizers.
constexpr double kPatience = 90;

// A home of its own and the services the launch talks to, on loopback.
struct Launch {
  testing_support::TemporaryHome home;
  testing_support::FakeInstallationsService installations;
  testing_support::FakeSettingsService settings{kAppID};
  testing_support::FakeCollectionService collection;

  std::map<std::string, std::string> environment() const {
    return vilmo_test::appChildEnvironment(
        home, {{ZIRServiceHosts::kAnalyticsServiceHostEnvironment, ""},
               {ZIRServiceHosts::kInstallationsServiceURLEnvironment, installations.baseURL()},
               {ZIRServiceHosts::kSettingsServiceURLEnvironment, settings.baseURL()},
               {ZIRServiceHosts::kFLLUploadURLEnvironment, collection.uploadURL(RDTCORTargetFLL)}});
  }
};

TEST(SessionsEndToEndTest, TheApplicationCreatesItsSessionTrackerAtLaunchAndQuits) {
  Launch launch;
  const std::map<std::string, std::string> environment = launch.environment();

  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(app.waitForOutput(kRegisteredLine, kPatience)) << app.output();
  EXPECT_NE(app.output().find(kCreatedLine), std::string::npos) << app.output();

  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
}

// The window reads the settings (and sets a damaged file aside) before the SDK's log learns of
// -ZIRLoggerForceSTDERR: the line naming the file went to the system log only. It reaches the
// terminal, once.
TEST(SessionsEndToEndTest, TheLineAboutADamagedSettingsFileReachesTheTerminal) {
  Launch launch;
  const std::map<std::string, std::string> environment = launch.environment();
  const std::string identifier = platform::Bundle(VILMO_TEST_BUNDLE).bundleIdentifier();
  const std::filesystem::path file =
      launch.home.configHome() / identifier / (identifier + ".plist");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "not a property list";

  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(app.waitForOutput(kRegisteredLine, kPatience)) << app.output();
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
  const std::string line = "Settings file " + file.string() + " is damaged (";
  const std::string output = app.output();
  const auto first = output.find(line);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
}

}  // namespace sessions_end_to_end_test
