// The context manager: the init data it builds from a report, loaded settings and the file
// manager; the app-quality session identifier in the metadata record whether it arrives before or
// after the context is set up; and the error line of a rewrite that fails. The capture context is
// process-wide: each case runs in a process of its own.
#include "crash/reports/managers/ZIRCRSContextManager.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "tests/support/temp_home.h"

namespace zircrs_context_manager_test {

namespace fs = std::filesystem;
using platform::Dictionary;
using platform::Value;

// The same identifier goes into the settings cache key and into the reload in SetUp, and SetUp
// then asserts that settings were loaded from that cache.
constexpr const char* kAppID = "1:123:mac:abc";
// Names both the report directory and the report itself, so it comes back as the expected
// sessionId and as the identity's session_id.
constexpr const char* kExecutionID = "0123456789abcdef0123456789abcdef";
const fs::path kFixtures = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho";

// Writes the object as JSON text; the ofstream's default mode truncates, so an existing file is
// replaced.
void writeJSON(const fs::path& path, const Dictionary& object) {
  std::ofstream(path, std::ios::binary) << platform::json::write(Value(object)).value();
}

// The identity section of the report's metadata record, and how many sections the record holds.
struct Identity {
  std::size_t sectionCount = 0;
  Dictionary members;
};

// A missing or unreadable record yields zero sections through value_or, so the section count is 0
// and the members are empty.
Identity identityOf(const fs::path& report) {
  Identity identity;
  const auto sections = ZIRCRSFileReadSections((report / "metadata.clsrecord").c_str(), false)
                            .value_or(std::vector<Value>{});
  identity.sectionCount = sections.size();
  for (const Value& section : sections) {
    // If more than one section held "identity", the last one read would win.
    if (const Value* found = section.asDictionary()->find("identity")) {
      identity.members = *found->asDictionary();
    }
  }
  return identity;
}

std::string textOf(const Value& value) {
  // A member that is not text gives a marker with the value's description, so a failed comparison
  // shows what was there instead of an empty string.
  return value.asString() != nullptr ? *value.asString()
                                     : "(not a text: " + value.description() + ")";
}

class ZIRCRSContextManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"},
                     {"CFBundleShortVersionString", "2.1"},
                     {"CFBundleVersion", "45"}});
    // Installed before anything reads the time, so `now` below and the cache's created_at both
    // come from the manual clock, 1000 seconds after the reference date.
    platform::Clock::install(clock_);
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    const auto model = ZIRCRSApplicationIdentifierModel::initWithExecutablePath(
        (kFixtures / "tiny-x86_64").string());
    ASSERT_NE(model, nullptr);
    // Settings whose every value differs from its default and from the others it could be
    // mistaken for, so that a field filled from the wrong one shows.
    fs::create_directories(fs::path(fileManager_->settingsFilePath()).parent_path());
    writeJSON(fileManager_->settingsFilePath(),
              {{"features", Dictionary{{"collect_logged_exceptions", false}}},
               {"session", Dictionary{{"log_buffer_size", 5000},
                                      {"max_custom_exception_events", 3},
                                      {"max_custom_key_value_pairs", 17}}}});
    // The same `now` is stored as created_at and passed to the reload, so the cache is zero
    // seconds old when it is read.
    const double now = clock_->now().timeIntervalSinceReferenceDate();
    writeJSON(fileManager_->settingsCacheKeyPath(),
              {{"created_at", now},
               {"rerora_app_id", kAppID},
               {"build_instance_id", model->buildInstanceID()},
               {"app_version", "2.1 (45)"}});
    settings_ = std::make_shared<ZIRCRSSettings>(fileManager_, model);
    settings_->reloadFromCacheWithReroraAppID(kAppID, now);
    ASSERT_TRUE(settings_->settingsDictionary());

    // The directory is named by the execution identifier and the report is built from that same
    // path and identifier, so rootPath and sessionId can both be checked.
    reportPath_ = fs::path(fileManager_->activePath()) / kExecutionID;
    fs::create_directories(reportPath_);
    report_ = ZIRCRSInternalReport::initWithPath(reportPath_.string(), std::string(kExecutionID));
    ASSERT_NE(report_, nullptr);
  }
  // Uninstalled so the next process or case does not inherit this test's clock.
  void TearDown() override { platform::Clock::install(nullptr); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
      platform::Date::fromTimeIntervalSinceReferenceDate(1000));
  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<ZIRCRSSettings> settings_;
  fs::path reportPath_;
  std::shared_ptr<ZIRCRSInternalReport> report_;
  // Built fresh for each case, with no identifier and no context until a case sets them.
  ZIRCRSContextManager manager_;
};

TEST_F(ZIRCRSContextManagerTest, InitDataComesFromTheReportTheSettingsAndTheFileManager) {
  const auto describe = [](const ZIRCRSContextInitData& data) {
    // An absent string becomes a null Value, so an unset customBundleId is compared as null rather
    // than as empty text.
    const auto text = [](const std::optional<std::string>& value) {
      return value ? Value(*value) : Value();
    };
    return Dictionary{{"customBundleId", text(data.customBundleId)},
                      {"rootPath", text(data.rootPath)},
                      {"previouslyCrashedFileRootPath", text(data.previouslyCrashedFileRootPath)},
                      {"sessionId", text(data.sessionId)},
                      {"appQualitySessionId", text(data.appQualitySessionId)},
                      {"betaToken", text(data.betaToken)},
                      {"errorsEnabled", data.errorsEnabled},
                      {"customExceptionsEnabled", data.customExceptionsEnabled},
                      {"maxCustomExceptions", data.maxCustomExceptions},
                      {"maxErrorLogSize", data.maxErrorLogSize},
                      {"maxLogSize", data.maxLogSize},
                      {"maxKeyValues", data.maxKeyValues}};
  };
  // errorsEnabled and customExceptionsEnabled both follow collect_logged_exceptions (false), and
  // maxErrorLogSize and maxLogSize both take log_buffer_size (5000); betaToken is expected as
  // empty text, not null.
  const Dictionary expected{{"customBundleId", Value()},
                            {"rootPath", reportPath_.string()},
                            {"previouslyCrashedFileRootPath", fileManager_->rootPath()},
                            {"sessionId", kExecutionID},
                            {"appQualitySessionId", "aqs-1"},
                            {"betaToken", ""},
                            {"errorsEnabled", false},
                            {"customExceptionsEnabled", false},
                            {"maxCustomExceptions", 3u},
                            {"maxErrorLogSize", 5000u},
                            {"maxLogSize", 5000u},
                            {"maxKeyValues", 17u}};
  const auto check = [&](const Dictionary& actual) {
    for (const auto& [field, value] : expected) {
      // Both the type and the description are compared, so an unsigned 3 and a signed 3 with the
      // same text still count as different.
      EXPECT_EQ(actual[field].type(), value.type()) << field;
      EXPECT_EQ(actual[field].description(), value.description()) << field;
    }
  };
  // The free function is given the identifier directly; the manager's own build below must reach
  // the same result from the identifier it keeps.
  check(describe(ZIRCRSContextMakeInitData(*report_, *settings_, *fileManager_, "aqs-1")));

  // The manager's own, from what it keeps: the identifier given before set-up included.
  EXPECT_EQ(manager_.appQualitySessionId(), "");
  manager_.setAppQualitySessionId("aqs-1");
  EXPECT_FALSE(manager_.hasInitializedContext());
  // The identifier set before this call has to survive into the init data built afterwards.
  ASSERT_TRUE(manager_.setupContextWithReport(report_, settings_, fileManager_));
  EXPECT_TRUE(manager_.hasInitializedContext());
  check(describe(manager_.buildInitData()));
}

TEST_F(ZIRCRSContextManagerTest, AnIdentifierBeforeSetUpGoesIntoTheFirstMetadataRecord) {
  manager_.setAppQualitySessionId("aqs-early");
  // Only kept: there is no context, and no record to write yet.
  EXPECT_FALSE(fs::exists(reportPath_ / "metadata.clsrecord"));

  ASSERT_TRUE(manager_.setupContextWithReport(report_, settings_, fileManager_));
  const Identity identity = identityOf(reportPath_);
  EXPECT_EQ(textOf(identity.members["app_quality_session_id"]), "aqs-early");
  EXPECT_EQ(textOf(identity.members["session_id"]), kExecutionID);
}

TEST_F(ZIRCRSContextManagerTest, AnIdentifierAfterSetUpReplacesTheMetadataRecord) {
  ASSERT_TRUE(manager_.setupContextWithReport(report_, settings_, fileManager_));
  const Identity first = identityOf(reportPath_);
  // No identifier was given, so the record holds empty text for it; the section count taken here
  // is the baseline for every rewrite.
  EXPECT_EQ(textOf(first.members["app_quality_session_id"]), "");
  ASSERT_EQ(first.sectionCount, 4u);

  // Two rounds show that each later identifier replaces the previous one, not just the empty first
  // value.
  for (const char* identifier : {"aqs-second", "aqs-third"}) {
    SCOPED_TRACE(identifier);
    manager_.setAppQualitySessionId(identifier);
    // Rewritten, not appended to: still one record of four sections, carrying the new one.
    const Identity rewritten = identityOf(reportPath_);
    EXPECT_EQ(rewritten.sectionCount, first.sectionCount);
    EXPECT_EQ(textOf(rewritten.members["app_quality_session_id"]), identifier);
    EXPECT_EQ(textOf(rewritten.members["session_id"]), kExecutionID);
  }
}

TEST_F(ZIRCRSContextManagerTest, ARewriteThatFailsLogsOneErrorLine) {
  const std::string line = "Failed to write context file while updating App Quality Session ID";
  ASSERT_TRUE(manager_.setupContextWithReport(report_, settings_, fileManager_));
  // Flushed first, so lines that set-up logged do not end up in the capture.
  ZULLoggerFlush();
  LogCapture capture;
  // A rewrite that succeeds logs no error line.
  manager_.setAppQualitySessionId("aqs-kept");
  EXPECT_FALSE(capture.contains(line));

  // The report directory gone: the record cannot be opened.
  fs::remove_all(reportPath_);
  // With the directory removed, the rewrite has nowhere to write.
  manager_.setAppQualitySessionId("aqs-lost");
  int errors = 0;
  // Each entry that carries the line is counted and must be at error level, so one line logged at
  // another level would fail the test.
  for (const auto& entry : capture.entries()) {
    if (entry.message.find(line) == std::string::npos) continue;
    ++errors;
    EXPECT_EQ(entry.level, platform::SystemLog::Error);
  }
  EXPECT_EQ(errors, 1);
  // The identifier is kept for the next rewrite all the same.
  EXPECT_EQ(manager_.appQualitySessionId(), "aqs-lost");
}

}  // namespace zircrs_context_manager_test
