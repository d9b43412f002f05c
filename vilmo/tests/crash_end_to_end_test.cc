// A crash of the built application comes back as an uploaded report on its next launch. One row
// per cause, each in a temporary home of its own with its service addresses on loopback fakes:
// the application sent SIGSEGV or SIGABRT from outside, or a child of this program that runs
// the application's start-up and then faults on the main queue (a null write, abort, a
// std::runtime_error escaping a block). The program has no way to make itself crash; the faults
// live here. Real faults: this program runs from the plain build, without the sanitizers.
#include <QApplication>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "crash/capture/ZIRCRSContext.h"
#include "crash/reports/ZIRCRSFileManager.h"
#include "crash/reports/ZIRCRSInternalReport.h"
#include "crash/tests/report_message_files.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/temp_home.h"
#include "vilmo/LoadHooks.h"
#include "vilmo/tests/app_child_environment.h"
#include "vilmo/vilmo_test_app_newApp.h"

namespace crash_end_to_end_test {

namespace fs = std::filesystem;

// The app identifier of the shipped service options.
constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
// The crash report's log source.
constexpr std::int32_t kCrashLogSource = 1206;
const std::vector<std::string> kArguments{"-ZIRDebugEnabled", "-ZIRLoggerForceSTDERR"};
// Logged once the capture core is set up for this run and collection is on.
constexpr const char* kStartedLine =
    "[ZiruzadaZaruvika][I-CRS000000] Unsent reports will be uploaded at startup";
constexpr const char* kChildTest = "CrashEndToEndChild.DISABLED_FaultsOnTheMainQueueOnceStarted";
// Real seconds: each row starts the whole application twice.
constexpr double kPatience = 90;

// ---- The child: the application's start-up path, then the fault named in VILMO_TEST_FAULT.

void faultNow(const std::string& fault) {
  if (fault == "null-write") {
    // Both volatile: neither the address nor the write may be reasoned away.
    volatile int* volatile target = nullptr;
    *target = 1;
  } else if (fault == "abort") {
    std::abort();
  } else if (fault == "exception") {
    throw std::runtime_error("escaped a block of the main queue");
  }
  std::_Exit(4);
}

TEST(CrashEndToEndChild, DISABLED_FaultsOnTheMainQueueOnceStarted) {
  const char* named = std::getenv("VILMO_TEST_FAULT");
  ASSERT_NE(named, nullptr);
  const std::string fault = named;
  runClassLoadHooks();
  platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  int argc = 1;
  char name[] = "vilmo";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // Should the fault not end it, the child ends failed instead of running on.
  ::alarm(60);
  // The launch configures the SDK, which creates the crash reporter and sets up its capture
  // core; the fault comes on a later turn of the main queue.
  const auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kApplicationDidFinishLaunchingNotification, nullptr, nullptr,
      [fault](const platform::Notification&) {
        platform::Queue::main()->async([fault] {
          if (!ZIRCRSContextIsInitialized()) std::_Exit(3);
          faultNow(fault);
        });
      });
  vilmo_test_app_newApp::main();
  ADD_FAILURE() << "the application ran to its end";
}

// ---- The rows

struct Cause {
  const char* name;
  // Sent to the running application with kill; 0 for a fault of the child's own.
  int sentSignal;
  const char* fault;
  // The signal the first run dies by.
  int endingSignal;
  const char* crashRecord;
  // The record symbolicated on the next launch, sent beside it.
  bool symbolicated;
};

void PrintTo(const Cause& cause, std::ostream* out) { *out << cause.name; }

const Cause kCauses[] = {
    {"SIGSEGV sent to the application", SIGSEGV, nullptr, SIGSEGV, "signal.clsrecord", true},
    {"SIGABRT sent to the application", SIGABRT, nullptr, SIGABRT, "signal.clsrecord", true},
    {"a null write on the main queue", 0, "null-write", SIGSEGV, "signal.clsrecord", true},
    {"abort on the main queue", 0, "abort", SIGABRT, "signal.clsrecord", true},
    {"a std::runtime_error escaping a main-queue block", 0, "exception", SIGABRT,
     "exception.clsrecord", false},
};

// The report directories of a stage, by name.
std::vector<std::string> directoriesIn(const std::string& stage) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(stage, error)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool holdsACrash(const fs::path& report) {
  for (const char* name : {"signal.clsrecord", "exception.clsrecord", "mach_exception.clsrecord"}) {
    if (fs::exists(report / name)) return true;
  }
  return false;
}

// The file names of each crash report the collection fake received, in order.
std::vector<std::vector<std::string>>
crashReportsReceived(const testing_support::FakeCollectionService& collection) {
  std::vector<std::vector<std::string>> reports;
  for (const auto& event : collection.eventsOfLogSource(kCrashLogSource, RDTCORTargetCSH)) {
    reports.push_back(crash_testing::reportFileNames(event.payload.value_or(""))
                          .value_or(std::vector<std::string>{"(not a report)"}));
  }
  return reports;
}

class CrashEndToEndTest : public ::testing::TestWithParam<Cause> {
 protected:
  CrashEndToEndTest() { platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE); }

  testing_support::TemporaryHome home_;
  testing_support::FakeInstallationsService installations_;
  testing_support::FakeSettingsService settings_{kAppID};
  testing_support::FakeCollectionService collection_;
  const std::map<std::string, std::string> environment_ = vilmo_test::appChildEnvironment(
      home_, {{ZIRServiceHosts::kAnalyticsServiceHostEnvironment, ""},
              {ZIRServiceHosts::kInstallationsServiceURLEnvironment, installations_.baseURL()},
              {ZIRServiceHosts::kSettingsServiceURLEnvironment, settings_.baseURL()},
              {ZIRServiceHosts::kFLLUploadURLEnvironment, collection_.uploadURL(RDTCORTargetFLL)},
              {ZIRServiceHosts::kCSHUploadURLEnvironment, collection_.uploadURL(RDTCORTargetCSH)}});
};

TEST_P(CrashEndToEndTest, TheCrashIsUploadedOnTheNextLaunchWhichThenQuitsCleanly) {
  const Cause& cause = GetParam();
  ZIRCRSFileManager files;
  const fs::path marker = fs::path(files.rootPath()) / "previously-crashed";

  // The first run, to its crash.
  if (cause.sentSignal != 0) {
    testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_TRUE(app.waitForOutput(kStartedLine, kPatience)) << app.output();
    app.sendSignal(cause.sentSignal);
    // -1: ended by a signal, not by an exit.
    ASSERT_EQ(app.waitForExit(kPatience), -1) << app.output();
  } else {
    std::map<std::string, std::string> childEnvironment = environment_;
    childEnvironment["VILMO_TEST_FAULT"] = cause.fault;
    // The escaping exception must reach the end of the process, not the test framework.
    childEnvironment["GTEST_CATCH_EXCEPTIONS"] = "0";
    const auto child = testing_support::runTestInChildProcess(kChildTest, childEnvironment);
    ASSERT_EQ(child.termSignal, cause.endingSignal) << child.output;
  }
  const std::vector<std::string> crashed = directoriesIn(files.activePath());
  ASSERT_EQ(crashed.size(), 1u);
  const fs::path crashedReport = fs::path(files.activePath()) / crashed[0];
  EXPECT_TRUE(fs::exists(crashedReport / cause.crashRecord));
  EXPECT_TRUE(fs::exists(marker));
  if (std::string(cause.crashRecord) == "signal.clsrecord") {
    // The signal the run died by is the one recorded.
    const auto sections =
        ZIRCRSInternalReport::readZIRCRSFileAtPath((crashedReport / cause.crashRecord).string());
    ASSERT_TRUE(sections.has_value());
    ASSERT_FALSE(sections->empty());
    EXPECT_EQ((*sections)[0]["signal"]["number"].description(), std::to_string(cause.endingSignal));
  }

  // The next run sends it.
  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
  std::vector<std::vector<std::string>> received;
  for (std::size_t seen = 0; received.empty(); ++seen) {
    ASSERT_TRUE(collection_.waitForUploads(seen + 1, kPatience)) << "no crash report uploaded\n"
                                                                 << app.output();
    received = crashReportsReceived(collection_);
  }
  ASSERT_EQ(received.size(), 1u);
  std::vector<std::string> expected{"metadata.clsrecord", cause.crashRecord};
  if (cause.symbolicated) expected.push_back(std::string(cause.crashRecord) + ".symbolicated");
  for (const std::string& name : expected) {
    EXPECT_NE(std::find(received[0].begin(), received[0].end(), name), received[0].end())
        << name << " not in " << testing::PrintToString(received[0]);
  }

  // A stop signal quits it the usual way, and leaves no report of its own.
  ASSERT_TRUE(app.waitForOutput(kStartedLine, kPatience)) << app.output();
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
  EXPECT_FALSE(fs::exists(crashedReport));
  EXPECT_TRUE(directoriesIn(files.processingPath()).empty());
  EXPECT_TRUE(directoriesIn(files.preparedPath()).empty());
  const std::vector<std::string> after = directoriesIn(files.activePath());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], crashed[0]);
  EXPECT_FALSE(holdsACrash(fs::path(files.activePath()) / after[0]));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(crashReportsReceived(collection_).size(), 1u);
}

// With the shipped placeholder addresses (hosts that never resolve) the crash reporter's settings
// cannot be fetched: the application starts all the same, says so once, and quits cleanly.
TEST(CrashReporterPlaceholderTest, TheApplicationStartsAndLogsTheSettingsFailureOnce) {
  platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  testing_support::TemporaryHome home;
  const std::map<std::string, std::string> environment = vilmo_test::appChildEnvironment(home);
  constexpr const char* kFailureLine =
      "[ZiruzadaZaruvika][I-CRS000000] Failed to download settings.";
  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(app.waitForOutput(kStartedLine, kPatience)) << app.output();
  ASSERT_TRUE(app.waitForOutput(kFailureLine, kPatience)) << app.output();
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
  const std::string output = app.output();
  const std::size_t first = output.find(kFailureLine);
  EXPECT_EQ(output.find(kFailureLine, first + 1), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(EachCause, CrashEndToEndTest, testing::ValuesIn(kCauses),
                         [](const testing::TestParamInfo<Cause>& info) {
                           return std::string("Cause") + std::to_string(info.index);
                         });

}  // namespace crash_end_to_end_test
