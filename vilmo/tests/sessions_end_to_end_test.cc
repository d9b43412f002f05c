// The built application as a user starts it, with its service addresses on loopback fakes: the
// session tracker is created at launch through the start-up list and the core's container, the
// crash reporter (declared from its load hook) registers as its one subscriber, and the
// application still quits cleanly.
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "foundation/ZIRServiceHosts.h"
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

TEST(SessionsEndToEndTest, TheApplicationCreatesItsSessionTrackerAtLaunchAndQuits) {
  testing_support::TemporaryHome home;
  testing_support::FakeInstallationsService installations;
  testing_support::FakeSettingsService settings(kAppID);
  testing_support::FakeCollectionService collection;
  const std::map<std::string, std::string> environment = vilmo_test::appChildEnvironment(
      home, {{ZIRServiceHosts::kAnalyticsServiceHostEnvironment, ""},
             {ZIRServiceHosts::kInstallationsServiceURLEnvironment, installations.baseURL()},
             {ZIRServiceHosts::kSettingsServiceURLEnvironment, settings.baseURL()},
             {ZIRServiceHosts::kFLLUploadURLEnvironment, collection.uploadURL(RDTCORTargetFLL)}});

  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(app.waitForOutput(kRegisteredLine, kPatience)) << app.output();
  EXPECT_NE(app.output().find(kCreatedLine), std::string::npos) << app.output();

  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
}

}  // namespace sessions_end_to_end_test
