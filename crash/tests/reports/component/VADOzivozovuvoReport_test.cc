// The application's view of an unsent report: before the capture context exists every call
// leaves the report's files alone and says once which call failed; once it exists, logs and keys
// go into that report's own files, with the limits of the live stores. The context is
// process-wide: each case runs in a process of its own.
#include "crash/reports/component/VADOzivozovuvoReport.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "crash/tests/record_files.h"
#include "foundation/tests/log_capture.h"
#include "platform/dispatch.h"
#include "tests/support/temp_home.h"

namespace vado_report_test {

namespace fs = std::filesystem;

class VADOzivozovuvoReportTest : public testing_support::TemporaryHomeTest {};

TEST_F(VADOzivozovuvoReportTest, WithoutContextEachCallWritesNothingAndLogsOnce) {
  const fs::path reportPath = home_.path() / "report";
  fs::create_directories(reportPath);
  // A capture context that is not (yet) initialised.
  crash_test_support::DiagnosticLogScope scope(home_.path());
  auto internal = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath),
                                                     std::optional<std::string>("abc"));
  ASSERT_TRUE(internal);
  VADOzivozovuvoReport report(internal);
  EXPECT_EQ(report.reportID(), "abc");
  EXPECT_FALSE(report.hasCrash());

  LogCapture log;
  report.log("line");
  report.logWithFormat("%d", {1});
  const platform::FormatArg args[] = {2};
  report.logWithFormatArguments("%d", args);
  report.setUserID("user");
  report.setCustomValue(platform::Value("v"), "k");
  report.setCustomKeysAndValues(platform::Dictionary{{"k", platform::Value("v")}});

  std::vector<std::string> expected;
  for (const char* method : {"log:", "logWithFormat:", "logWithFormat:arguments:", "setUserID:",
                             "setCustomValue:forKey:", "setCustomKeysAndValues:"}) {
    expected.push_back(std::string(method) +
                       " failed for VADOzivozovuvoReport because Zaruvika context isn't "
                       "initialized.");
  }
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t index = 0; index < lines.size(); ++index) {
    EXPECT_NE(lines[index].find(expected[index]), std::string::npos) << lines[index];
  }
  EXPECT_TRUE(fs::is_empty(reportPath));
}

// ---- With the capture context of the live report set up.

using crash_test::keysIn;
using crash_test::loggedMessages;

class VADOzivozovuvoReportWithContextTest : public testing_support::TemporaryHomeTest {
 protected:
  void initialize(ZIRCRSContextInitData data) {
    fs::create_directories(live_);
    fs::create_directories(earlier_);
    ASSERT_TRUE(ZIRCRSContextInitialize(&data));
    ASSERT_TRUE(ZIRCRSContextIsInitialized());
    internal_ = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(earlier_.string()),
                                                   std::optional<std::string>("earlier"));
    ASSERT_TRUE(internal_);
  }
  ZIRCRSContextInitData defaultData() const {
    return crash_test::contextInitData(live_, home_.path());
  }
  // Key writes queue their compaction on the logging queue.
  static void settle() {
    ZIRCRSContextLoggingQueue()->sync([] {});
  }

  const fs::path live_ = home_.path() / "live";
  const fs::path earlier_ = home_.path() / "earlier";
  std::shared_ptr<ZIRCRSInternalReport> internal_;
};

TEST_F(VADOzivozovuvoReportWithContextTest, LogsAndKeysGoToTheReportsOwnFiles) {
  initialize(defaultData());
  VADOzivozovuvoReport report(internal_);
  report.log("first line");
  report.logWithFormat("%@ line, %d of them", {"second", 3});
  const platform::FormatArg args[] = {3};
  report.logWithFormatArguments("line %d", args);
  report.setUserID("user-7");
  report.setCustomValue(platform::Value(42), "answer");
  report.setCustomKeysAndValues(
      platform::Dictionary{{"colour", platform::Value("blue")}, {"size", platform::Value("L")}});
  settle();

  EXPECT_EQ(loggedMessages(earlier_ / "log_a.clsrecord"),
            (std::vector<std::string>{"first line", "second line, 3 of them", "line 3"}));
  EXPECT_EQ(keysIn(earlier_, "internal"),
            (platform::Dictionary{{"com.zaruvika.user-id", platform::Value("user-7")}}));
  EXPECT_EQ(keysIn(earlier_, "user"), (platform::Dictionary{{"answer", platform::Value("42")},
                                                            {"colour", platform::Value("blue")},
                                                            {"size", platform::Value("L")}}));

  // The live report got none of it.
  EXPECT_TRUE(loggedMessages(live_ / "log_a.clsrecord").empty());
  EXPECT_EQ(keysIn(live_, "internal").find("com.zaruvika.user-id"), nullptr);
  EXPECT_TRUE(keysIn(live_, "user").empty());
}

TEST_F(VADOzivozovuvoReportWithContextTest, TheReportsStoresHaveTheLiveLimitsAndTheirOwnCounters) {
  ZIRCRSContextInitData data = defaultData();
  data.maxLogSize = 8;
  data.maxKeyValues = 4;
  initialize(data);
  VADOzivozovuvoReport report(internal_);

  report.log("0123456789abcdef");
  EXPECT_EQ(loggedMessages(earlier_ / "log_a.clsrecord"), std::vector<std::string>{"01234567"});

  // Keys of the live report do not count towards the report's compaction.
  ZIRCRSUserLoggingRecordUserKeyValue("live", platform::Value("1"));
  platform::Dictionary keys;
  for (int index = 0; index < 63; ++index) {
    char key[8];
    std::snprintf(key, sizeof key, "k%02d", index);
    keys.set(key, platform::Value("v"));
  }
  report.setCustomKeysAndValues(keys);
  settle();
  EXPECT_FALSE(fs::exists(earlier_ / "user_compacted_kv.clsrecord"));
  EXPECT_EQ(keysIn(earlier_, "user").size(), 63u);

  // The 64th entry reaches the live compaction threshold; the merged set is cut to the live
  // store's number of keys.
  report.setCustomValue(platform::Value("v"), "k63");
  settle();
  EXPECT_TRUE(fs::exists(earlier_ / "user_compacted_kv.clsrecord"));
  EXPECT_FALSE(fs::exists(earlier_ / "user_incremental_kv.clsrecord"));
  EXPECT_EQ(keysIn(earlier_, "user").size(), 4u);
  EXPECT_EQ(keysIn(live_, "user"), (platform::Dictionary{{"live", platform::Value("1")}}));
}

}  // namespace vado_report_test
