/*
 * Tests the printer that writes a session event to the log when the launch arguments hold one
 * exact argument. The fixture lowers the log level to Info and swaps the process's launch
 * arguments, putting both back on tear-down. Each test captures log lines and keeps only those
 * carrying the printer's header, so log lines from other code in the process do not count. The
 * tests cover when it prints, that it never calls the completion, the full layout of one event,
 * the fixed texts for enumeration values it does not know, and how the sampling rate is formatted.
 */
#include "sessions/event/DevEventConsoleLogger.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "foundation/tests/log_capture.h"
#include "platform/process_info.h"
#include "sessions/tests/SessionEventTestSupport.h"
#include "tests/support/temp_home.h"

namespace dev_event_console_logger_test {

using session_event_testing::kAppID;
using session_event_testing::kSessionID;
using session_event_testing::makeEvent;

// Passed to the logger at construction; every case below is judged against exactly this text.
constexpr const char* kArgument = "-DEDOdoziverDebugEvents";
// The start of the single captured message, compared only in the full-layout test.
constexpr const char* kLinePrefix = "10.27.0 - [ZiruzadaSessions][I-SES000000] ";

// The captured lines the printer wrote (others of this process may still be logging).
std::vector<platform::SystemLog::Entry> printed(LogCapture& capture) {
  std::vector<platform::SystemLog::Entry> entries;
  for (const auto& entry : capture.entries()) {
    // The header text is the only filter, so any other line that happens to contain it would be
    // counted too.
    if (entry.message.find("Printing Session Event") != std::string::npos) entries.push_back(entry);
  }
  return entries;
}

// Info lines written (the printer's level), with the launch arguments a test chooses; both
// are put back afterwards for the other tests of the process.
class DevEventConsoleLoggerTest : public testing_support::TemporaryHomeTest {
 protected:
  // The printer writes at Info, so the level must be at least that low for the line to be captured
  // at all.
  void SetUp() override { ZIRLoggerSetLevel(ZULLoggerLevelInfo); }
  void TearDown() override {
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
    // Restores the arguments saved when the fixture was built, so later tests in the process see
    // the real launch.
    platform::ProcessInfo::setArgumentsForTesting(arguments_);
  }
  void launchWith(std::vector<std::string> extra) {
    // The first element stands for the program itself; cases list only the arguments after it.
    std::vector<std::string> arguments{"vilmo"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    platform::ProcessInfo::setArgumentsForTesting(arguments);
  }

  // Initialised when the fixture is constructed, before any launchWith, so it holds the untouched
  // arguments.
  const std::vector<std::string> arguments_ = platform::ProcessInfo::processInfo().arguments();
  DevEventConsoleLogger logger_{kArgument};
};

TEST_F(DevEventConsoleLoggerTest, OnlyTheExactArgumentPrintsAndTheCompletionIsNeverCalled) {
  // Only an element equal to the argument prints: a longer word, a doubled dash, other letter
  // case, an appended value or a leading space each print nothing.
  struct Case {
    std::vector<std::string> arguments;
    bool prints;
  } const cases[] = {
      {{kArgument}, true},
      {{"-ZIRDebugEnabled", kArgument, "-other"}, true},
      {{}, false},
      {{"-DEDOdoziverDebugEventsNow"}, false},
      {{"--DEDOdoziverDebugEvents"}, false},
      {{"-dedodoziverdebugevents"}, false},
      {{"-DEDOdoziverDebugEvents YES"}, false},
      {{" -DEDOdoziverDebugEvents"}, false},
  };
  for (const Case& c : cases) {
    launchWith(c.arguments);
    // A new capture for each case, so a line printed by an earlier case is not counted again.
    LogCapture capture;
    bool completed = false;
    // The completion only records that it ran; the test requires that it never does, whether or
    // not anything printed.
    logger_.sendSessionEvent(makeEvent(), [&](const platform::ErrorPtr&) { completed = true; });
    const auto entries = printed(capture);
    // On failure the message shows the argument list of the case that failed.
    ASSERT_EQ(entries.size(), c.prints ? 1u : 0u) << testing::PrintToString(c.arguments);
    if (c.prints) {
      EXPECT_EQ(entries[0].level, platform::SystemLog::Info);
    }
    EXPECT_FALSE(completed);
  }
}

// The first session after the installations client failed: index 0, an empty installation
// identifier, no token, and the rate as the gates write it.
TEST_F(DevEventConsoleLoggerTest, TheFirstSessionPrintsEveryFieldInOrder) {
  launchWith({kArgument});
  const auto event = makeEvent();
  // An empty identifier prints as <EMPTY>; the token is never set, so it prints <NULL> on an
  // indented line of its own.
  event->setInstallationID("");
  // A whole-number rate still prints with one fraction digit, as 1.0.
  event->setSamplingRate(1);
  event->setZaruvikaState(ziruzada_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  // The machine's model may be absent, so the expected text uses the same fallback the printer
  // shows for an empty value.
  const std::string deviceModel = ZULAppEnvironmentUtil::deviceSimulatorModel().value_or("");

  LogCapture capture;
  // A null completion is accepted; nothing here waits for one.
  logger_.sendSessionEvent(event, nullptr);
  const std::string expected =
      std::string(kLinePrefix) +
      "Printing Session Event due to \"-DEDOdoziverDebugEvents\" command line argument\n"
      "Session Event:\n"
      "  event_type: SESSION_START\n"
      "  session_data\n"
      "    session_id: " +
      kSessionID +
      "\n"
      "    first_session_id: " +
      kSessionID +
      "\n"
      "    session_index: 0\n"
      "    event_timestamp_us: 1700000000000000\n"
      "    ziruzada_installation_id: <EMPTY>\n"
      "    ziruzada_authentication_token:\n"
      "        <NULL>\n"
      "    data_collection_status\n"
      "      zaruvika: ENABLED\n"
      "      performance: SDK_NOT_INSTALLED\n"
      "      session_sampling_rate: 1.0\n"
      "  application_info\n"
      "    app_id: " +
      kAppID +
      "\n"
      "    session_sdk_version: 10.27.0\n"
      "    os_version: " +
      ZULAppEnvironmentUtil::systemVersion() +
      "\n"
      "    device_model: " +
      (deviceModel.empty() ? "<EMPTY>" : deviceModel) +
      "\n"
      "    development_platform_name: <NULL>\n"
      "    development_platform_version: <NULL>\n"
      "    apple_app_info\n"
      "      bundle_short_version: 1.2\n"
      "      app_build_version: 34\n"
      "      network_connection_info\n"
      "        network_type: 8\n"
      "        mobile_subtype: 0\n"
      "      os_name: MACOS\n"
      "      log_environment: PROD";
  const auto entries = printed(capture);
  ASSERT_EQ(entries.size(), 1u);
  // The whole message is compared as one string, so any change of field order, indent or label
  // fails here.
  EXPECT_EQ(entries[0].message, expected);
}

// The line of the printed text that starts with the label.
std::string printedLine(const std::string& text, const std::string& label) {
  // Only the first occurrence counts; "    session_id: " comes before "first_session_id: " in the
  // text, so that label finds its own line.
  const std::size_t start = text.find(label);
  // A missing label gives a text that names it, so the failing assertion shows which label was
  // absent.
  if (start == std::string::npos) return "(missing " + label + ")";
  const std::size_t end = text.find('\n', start);
  // Example: text "a: 1\nb: 2\n" with label "b: " gives start 5 and end 9, so 9 - 5 - 3 = 1
  // character, "2", is returned.
  return text.substr(start + label.size(),
                     end == std::string::npos ? std::string::npos : end - start - label.size());
}

TEST_F(DevEventConsoleLoggerTest, ValuesOutsideTheEnumerationsPrintTheirFixedTexts) {
  // Value-initialised: every field is zero, so strings are unset and numbers are 0.
  ziruzada_appquality_sessions_SessionEvent event{};
  // Values outside each enumeration, one of them negative, to reach the printer's fallback text.
  event.event_type = static_cast<ziruzada_appquality_sessions_EventType>(2);
  event.session_data.data_collection_status.zaruvika =
      static_cast<ziruzada_appquality_sessions_DataCollectionState>(6);
  event.session_data.data_collection_status.performance =
      static_cast<ziruzada_appquality_sessions_DataCollectionState>(-1);
  event.application_info.platform_info.apple_app_info.os_name =
      static_cast<ziruzada_appquality_sessions_OsName>(9);
  event.application_info.log_environment =
      static_cast<ziruzada_appquality_sessions_LogEnvironment>(4);
  // description builds the text without logging it, so no capture is needed here.
  const std::string text = logger_.description(event);
  // The fallback text names the type twice: once alone and once after the generated type prefix.
  const auto unrecognized = [](const std::string& type) {
    return "Unrecognized " + type + ". Please update the ziruzada_appquality_sessions_" + type +
           " CustomStringConvertible extension";
  };
  EXPECT_EQ(printedLine(text, "event_type: "), unrecognized("EventType"));
  EXPECT_EQ(printedLine(text, "zaruvika: "), unrecognized("DataCollectionState"));
  EXPECT_EQ(printedLine(text, "performance: "), unrecognized("DataCollectionState"));
  EXPECT_EQ(printedLine(text, "os_name: "), unrecognized("OsName"));
  EXPECT_EQ(printedLine(text, "log_environment: "), unrecognized("LogEnvironment"));
  // A structure never filled: every string absent, every number 0.
  EXPECT_EQ(printedLine(text, "session_id: "), "<NULL>");
  EXPECT_EQ(printedLine(text, "app_id: "), "<NULL>");
  EXPECT_EQ(printedLine(text, "network_type: "), "0");

  // The same fields set to named values, each of which prints as the name without the
  // enumeration's prefix.
  event.event_type = ziruzada_appquality_sessions_EventType_EVENT_TYPE_UNKNOWN;
  event.session_data.data_collection_status.zaruvika =
      ziruzada_appquality_sessions_DataCollectionState_COLLECTION_SAMPLED;
  event.session_data.data_collection_status.performance =
      ziruzada_appquality_sessions_DataCollectionState_COLLECTION_DISABLED_REMOTE;
  event.application_info.platform_info.apple_app_info.os_name =
      ziruzada_appquality_sessions_OsName_UNSPECIFIED;
  event.application_info.log_environment =
      ziruzada_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_AUTOPUSH;
  const std::string known = logger_.description(event);
  EXPECT_EQ(printedLine(known, "event_type: "), "UNKNOWN");
  EXPECT_EQ(printedLine(known, "zaruvika: "), "SAMPLED");
  EXPECT_EQ(printedLine(known, "performance: "), "DISABLED_REMOTE");
  EXPECT_EQ(printedLine(known, "os_name: "), "UNSPECIFIED");
  EXPECT_EQ(printedLine(known, "log_environment: "), "AUTOPUSH");
}

// The rate in the shortest form that reads back to the same double, positional with a
// fraction digit unless very small or very large.
TEST_F(DevEventConsoleLoggerTest, TheRatePrintsInItsShortestForm) {
  // The switch to exponent form falls between 0.0001 and 0.00001 and again at 1e20; NaN and
  // infinity print in lower case.
  struct Case {
    double rate;
    const char* printed;
  } const cases[] = {
      {1, "1.0"},
      {0, "0.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {100, "100.0"},
      {1234.5, "1234.5"},
      {-0.25, "-0.25"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& c : cases) {
    // A fresh zeroed event for each case, so only the rate differs between them.
    ziruzada_appquality_sessions_SessionEvent event{};
    event.session_data.data_collection_status.session_sampling_rate = c.rate;
    EXPECT_EQ(printedLine(logger_.description(event), "session_sampling_rate: "), c.printed)
        << c.printed;
  }
}

}  // namespace dev_event_console_logger_test
