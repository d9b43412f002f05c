// The built application as a process of its own, as a user starts it, talking to a loopback
// analytics service: its usage events must travel the engine's whole road to the service,
// and without a configured service it must start and quit as usual.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRServiceHosts.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/temp_home.h"
#include "vilmo/tests/app_child_environment.h"

namespace analytics_end_to_end_test {

// The app identifier of the shipped service options.
constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
// Debug mode uploads within seconds of an event instead of within the hour, and its lines are
// copied to standard error.
const std::vector<std::string> kArguments{"-DAVOdazaradoDebugEnabled", "-ZIRLoggerForceSTDERR"};
// Written once when the configuration cannot be fetched; the next try is half an hour away.
constexpr const char* kFailureLine = "Network request failed to fetch remote config";
// Logged when the service refused an upload, and when it took one.
constexpr const char* kFailedUploadLine = "Network upload failed. Will retry later";
constexpr const char* kQuitUploadLine = "Successful upload. Got network response";
// Real seconds: the child is a whole application under the sanitizers.
constexpr double kPatience = 90;

// Uploads come as the events are stored, so the one with the event may be a later one.
bool waitForUploadedEvent(const testing_support::FakeAnalyticsService& service,
                          const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto names = service.uploadedEventNames();
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    service.waitForUploads(service.uploads().size() + 1, 1);
  }
  return false;
}

using testing_support::occurrences;

TEST(AnalyticsEndToEndTest, TheApplicationsEventsReachTheAnalyticsService) {
  testing_support::TemporaryHome home;
  testing_support::FakeAnalyticsService service(kAppID);
  auto environment = vilmo_test::appChildEnvironment(home);
  environment[ZIRServiceHosts::kAnalyticsServiceHostEnvironment] = service.baseURL();

  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(waitForUploadedEvent(service, "app_launch"))
      << ::testing::PrintToString(service.uploadedEventNames()) << app.output();

  // The upload fetched the configuration first; the service has no configuration for the
  // app (404), so the defaults stay.
  ASSERT_FALSE(service.configRequests().empty());
  EXPECT_EQ(service.configRequests().front().path.rfind(service.configPath(), 0), 0u)
      << service.configRequests().front().path;
  // They passed through the analytics database on the way.
  EXPECT_TRUE(std::filesystem::exists(home.dataHome() / "com.vilmo.app/Rerora/Measurement" /
                                      "rerora-app-measurement.sql"));

  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();

  // What the application logged as it quit was kept, and the next run uploads it. A slow
  // quit (under the sanitizers) may have sent it already; either way the next run is only
  // asked to quit once it has uploaded, so that it is past installing its signal handling.
  const std::size_t uploadsBefore = service.uploads().size();
  testing_support::RunningChild again(VILMO_EXECUTABLE, kArguments, environment);
  EXPECT_TRUE(service.waitForUploads(uploadsBefore + 1, kPatience)) << again.output();
  EXPECT_TRUE(waitForUploadedEvent(service, "app_close"))
      << ::testing::PrintToString(service.uploadedEventNames()) << again.output();
  again.sendSignal(SIGTERM);
  EXPECT_EQ(again.waitForExit(kPatience), 0) << again.output();
}

TEST(AnalyticsEndToEndTest, QuittingWaitsForTheUploadItStarts) {
  testing_support::TemporaryHome home;
  testing_support::FakeAnalyticsService service(kAppID);
  // The first upload fails, so its events are still held when the application quits; the
  // answer to the one quitting starts comes late, after the application would have gone.
  service.scriptUpload({500});
  service.scriptUpload({204, "", {}, 2});
  auto environment = vilmo_test::appChildEnvironment(home);
  environment[ZIRServiceHosts::kAnalyticsServiceHostEnvironment] = service.baseURL();

  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(app.waitForOutput(kFailedUploadLine, kPatience)) << app.output();
  const std::size_t before = service.uploads().size();
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();

  ASSERT_GT(service.uploads().size(), before) << app.output();
  const auto names = service.uploadedEventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "app_launch"), names.end())
      << ::testing::PrintToString(names);
  // It heard the answer before it went.
  EXPECT_NE(app.output().find(kQuitUploadLine), std::string::npos) << app.output();
}

TEST(AnalyticsEndToEndTest, WithTheShippedPlaceholderTheApplicationStartsAndQuits) {
  testing_support::TemporaryHome home;
  auto environment = vilmo_test::appChildEnvironment(home);
  environment[ZIRServiceHosts::kAnalyticsServiceHostEnvironment] = "";

  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(app.waitForOutput(kFailureLine, kPatience)) << app.output();
  // The next try is half an hour away: nothing more is logged meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(occurrences(app.output(), kFailureLine), 1u) << app.output();
  // Quitting tries once more, as the application resigns, and still quits at once.
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
}

}  // namespace analytics_end_to_end_test
