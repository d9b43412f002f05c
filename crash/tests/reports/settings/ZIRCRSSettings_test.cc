// The crash reporter's cached settings under a temporary Caches: typed values and their defaults,
// the cache key and its three expiry tests, invalidation, and settings files that are damaged,
// oversized or no files at all (folders, pipes, loops of links). Times come from a manual clock, in seconds since 1 January 2001.
#include "crash/reports/settings/ZIRCRSSettings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/value.h"
#include "tests/support/file_privilege.h"
#include "tests/support/temp_home.h"

namespace zircrs_settings_test {

namespace fs = std::filesystem;
using platform::Dictionary;
using platform::Value;

// Executables the identifier model is built from; a different fixture gives a different build
// instance ID.
const fs::path kFixtures = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho";
constexpr const char* kAppID = "1:123:mac:abc";
// An app ID other than kAppID, for the invalidation case.
constexpr const char* kOtherAppID = "1:456:mac:def";
// The manual clock's start: 1000 s after 1 January 2001, as set-aside names spell it.
constexpr double kStart = 1000;
// 1000 s after midnight is 16 min 40 s, hence 001640 in the stamp.
constexpr const char* kStartStamp = "20010101T001640Z";

void writeText(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so it flushes and closes at the end of the statement and the file
  // is complete before the next line reads it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file byte for byte; a file that cannot be opened gives empty text.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string json(const Dictionary& object) { return platform::json::write(Value(object)).value(); }

// The lines logged from now on: the logger writes on its own queue, so lines still queued from
// earlier calls are written first, where they cannot land in the capture.
LogCapture freshCapture() {
  ZULLoggerFlush();
  return LogCapture();
}

// Every typed value, by accessor name.
Dictionary readings(const ZIRCRSSettings& settings) {
  // Each reading keeps the accessor's own value type, which expectReadings compares before the
  // value.
  return {
      {"cacheDurationSeconds", settings.cacheDurationSeconds()},
      {"errorReportingEnabled", settings.errorReportingEnabled()},
      {"customExceptionsEnabled", settings.customExceptionsEnabled()},
      {"collectReportsEnabled", settings.collectReportsEnabled()},
      {"metricKitCollectionEnabled", settings.metricKitCollectionEnabled()},
      {"logBufferSize", settings.logBufferSize()},
      {"errorLogBufferSize", settings.errorLogBufferSize()},
      {"maxCustomExceptions", settings.maxCustomExceptions()},
      {"maxCustomKeys", settings.maxCustomKeys()},
      {"onDemandUploadRate", settings.onDemandUploadRate()},
      {"onDemandBackoffBase", settings.onDemandBackoffBase()},
      {"onDemandBackoffStepDuration", settings.onDemandBackoffStepDuration()},
  };
}

// The values expected when nothing overrides them: counts are unsigned, the rate and backoff base
// are doubles, and only MetricKit collection is off by default.
const Dictionary kDefaults{
    {"cacheDurationSeconds", 3600u},
    {"errorReportingEnabled", true},
    {"customExceptionsEnabled", true},
    {"collectReportsEnabled", true},
    {"metricKitCollectionEnabled", false},
    {"logBufferSize", 64000u},
    {"errorLogBufferSize", 64000u},
    {"maxCustomExceptions", 8u},
    {"maxCustomKeys", 64u},
    {"onDemandUploadRate", 10.0},
    {"onDemandBackoffBase", 1.5},
    {"onDemandBackoffStepDuration", 6u},
};

// Each reading of its own kind, so that a Boolean read as a number (or the reverse) shows.
void expectReadings(const ZIRCRSSettings& settings, const Dictionary& expected) {
  const Dictionary actual = readings(settings);
  // Only the names in expected are checked, so a caller may pass a partial table.
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(actual[name].type(), value.type()) << name;
    EXPECT_EQ(actual[name], value) << name << ": " << actual[name].description();
  }
}

class ZIRCRSSettingsTest : public testing_support::TemporaryHomeTest {
 protected:
  // The version is set before the model and settings object are built, and the clock installed
  // before anything reads the time; debug level lets debug lines such as the "No settings were
  // cached" line reach a capture.
  void SetUp() override {
    useVersion("2.1", "45");
    platform::Clock::install(clock_);
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    model_ = modelOf("tiny-x86_64");
    ASSERT_NE(model_, nullptr);
    settings_ = std::make_shared<ZIRCRSSettings>(fileManager_, model_);
    // The tests write the cached files themselves, so their folder must exist first.
    fs::create_directories(settingsFile().parent_path());
  }
  void TearDown() override {
    // Restores the Notice level and removes the manual clock so nothing later runs on this test's
    // time.
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
    platform::Clock::install(nullptr);
  }

  // With display "2.1" and build "45", the version recorded in the cache key reads "2.1 (45)".
  void useVersion(const std::string& display, const std::string& build) {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"},
                     {"CFBundleShortVersionString", display},
                     {"CFBundleVersion", build}});
  }
  static std::shared_ptr<ZIRCRSApplicationIdentifierModel> modelOf(const std::string& fixture) {
    // A fixture that cannot be read gives null, which each caller asserts against.
    return ZIRCRSApplicationIdentifierModel::initWithExecutablePath((kFixtures / fixture).string());
  }

  fs::path settingsFile() const { return fileManager_->settingsFilePath(); }
  fs::path cacheKeyFile() const { return fileManager_->settingsCacheKeyPath(); }
  // Seconds since 1 January 2001 on the manual clock, the form every reload and cache call takes.
  double now() const { return clock_->now().timeIntervalSinceReferenceDate(); }

  // A cache key as the download left it, for this app, build and version unless told otherwise.
  void writeKey(Value createdAt, std::string appID = kAppID) {
    // The four fields the reload checks: created_at against the cache duration, and the app ID,
    // build instance and version against the current ones.
    writeText(cacheKeyFile(), json({{"created_at", createdAt},
                                    {"rerora_app_id", appID},
                                    {"build_instance_id", model_->buildInstanceID()},
                                    {"app_version", "2.1 (45)"}}));
  }
  // The state after the cache is thrown away: expired, no dictionary, every default, and both
  // paths gone; symlink_status makes a dangling link or a loop of links count as still present.
  void expectNoSettingsAndNoFiles(const ZIRCRSSettings& settings) {
    EXPECT_TRUE(settings.isCacheExpired());
    EXPECT_FALSE(settings.settingsDictionary());
    expectReadings(settings, kDefaults);
    EXPECT_FALSE(fs::exists(fs::symlink_status(settingsFile())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cacheKeyFile())));
  }

  // Starts at kStart and moves only when a test calls advance.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
      platform::Date::fromTimeIntervalSinceReferenceDate(kStart));
  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<ZIRCRSApplicationIdentifierModel> model_;
  std::shared_ptr<ZIRCRSSettings> settings_;
};

TEST_F(ZIRCRSSettingsTest, WithoutFilesEveryValueIsItsDefaultAndTheCacheIsExpired) {
  EXPECT_TRUE(settings_->isCacheExpired());
  // With no files the cache counts as expired while the key itself does not; the key reads expired
  // after deleteCachedSettings, as shown further down.
  EXPECT_FALSE(settings_->isCacheKeyExpired());
  LogCapture capture = freshCapture();
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  expectNoSettingsAndNoFiles(*settings_);
  const auto entries = capture.entries();
  // Exactly one line, at debug level, and nothing else logged by the reload.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, platform::SystemLog::Debug);
  EXPECT_NE(entries[0].message.find("[Zaruvika:Settings] No settings were cached"),
            std::string::npos);
  EXPECT_FALSE(settings_->appSettings());
  EXPECT_FALSE(settings_->featuresSettings());
}

TEST_F(ZIRCRSSettingsTest, PresentValuesAreReadWithTheNumberConversions) {
  const Dictionary app{{"status", "activated"}};
  const Dictionary vabrik{{"org_id", "abc"}};
  // Each section value is of a different kind from the default it replaces, so a missing
  // conversion shows as a wrong type or value.
  writeText(settingsFile(),
            R"({"cache_duration": 60.9, "on_demand_upload_rate_per_minute": 2,
                "on_demand_backoff_base": 2.5, "on_demand_backoff_step_duration_seconds": true,
                "app": {"status": "activated"}, "vabrik": {"org_id": "abc"},
                "features": {"collect_logged_exceptions": 0, "collect_reports": false,
                             "collect_metric_kit": 0.5},
                "session": {"log_buffer_size": -1, "max_custom_exception_events": 4294967297,
                            "max_custom_key_value_pairs": 1e12}})");
  // A key created now for this app, build and version keeps the cache fresh.
  writeKey(now());
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  // Traced: 10^12 - 232 x 2^32 = 3567587328, and 2^32 + 1 keeps 1; collect_logged_exceptions 0
  // turns off both error reporting and custom exceptions, and errorLogBufferSize reads 4294967295
  // as well although only log_buffer_size is given.
  EXPECT_FALSE(settings_->isCacheExpired());
  // Numbers narrow as C conversions do: a fraction is cut, -1 and 2^32 + 1 wrap, 10^12 keeps its
  // low 32 bits; a non-zero number is true, and true is 1.
  expectReadings(*settings_, {
                                 {"cacheDurationSeconds", 60u},
                                 {"errorReportingEnabled", false},
                                 {"customExceptionsEnabled", false},
                                 {"collectReportsEnabled", false},
                                 {"metricKitCollectionEnabled", true},
                                 {"logBufferSize", 4294967295u},
                                 {"errorLogBufferSize", 4294967295u},
                                 {"maxCustomExceptions", 1u},
                                 {"maxCustomKeys", 3567587328u},
                                 {"onDemandUploadRate", 2.0},
                                 {"onDemandBackoffBase", 2.5},
                                 {"onDemandBackoffStepDuration", 1u},
                             });
  EXPECT_EQ(settings_->appSettings(), app);
  EXPECT_EQ(settings_->vabrikSettings(), vabrik);
  // The raw session section keeps all three entries as written.
  EXPECT_EQ(settings_->sessionSettings()->size(), 3u);
}

// Values of the wrong kind are not converted: "60" is not read as 60, null is not false, and
// sections that are not objects are ignored as if absent.
TEST_F(ZIRCRSSettingsTest, AbsentOrForeignValuesGiveTheDefaults) {
  const struct Case {
    const char* label;
    const char* settings;
    bool hasFeatures;
  } cases[] = {
      {"no sections", R"({"cache_duration": null})", false},
      {"empty sections", R"({"features": {}, "session": {}, "app": {}})", true},
      {"text, null, arrays and objects where numbers belong",
       R"({"cache_duration": "60", "on_demand_backoff_base": "2.5",
           "on_demand_upload_rate_per_minute": [1], "on_demand_backoff_step_duration_seconds": {},
           "features": {"collect_logged_exceptions": "false", "collect_reports": null,
                        "collect_metric_kit": "true"},
           "session": {"log_buffer_size": "10", "max_custom_exception_events": [],
                       "max_custom_key_value_pairs": {"a": 1}}})",
       true},
      {"sections that are not objects",
       R"({"features": [{"collect_metric_kit": true}], "session": "log_buffer_size"})", false},
      {"section keys at the top level",
       R"({"collect_metric_kit": true, "collect_reports": false, "log_buffer_size": 1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh settings object per case, so nothing loaded by an earlier case can answer.
    ZIRCRSSettings settings(fileManager_, model_);
    writeText(settingsFile(), c.settings);
    writeKey(now());
    settings.reloadFromCacheWithReroraAppID(kAppID, now());
    ASSERT_TRUE(settings.settingsDictionary());
    EXPECT_FALSE(settings.isCacheExpired());
    expectReadings(settings, kDefaults);
    // featuresSettings exists only when "features" is an object at the top level.
    EXPECT_EQ(settings.featuresSettings().has_value(), c.hasFeatures);
  }
}

// With the features section present but these switches missing, reports are collected and
// MetricKit is not, each matching kDefaults.
TEST_F(ZIRCRSSettingsTest, AbsentFeatureSwitchesCollectReportsButNotMetricKit) {
  writeText(settingsFile(), R"({"features": {"collect_logged_exceptions": false}})");
  writeKey(now());
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  ASSERT_FALSE(settings_->isCacheExpired());
  EXPECT_FALSE(settings_->errorReportingEnabled());
  EXPECT_TRUE(settings_->collectReportsEnabled());
  EXPECT_FALSE(settings_->metricKitCollectionEnabled());
}

TEST_F(ZIRCRSSettingsTest, TheCacheKeyRecordsTheFetchForThisAppBuildAndVersion) {
  writeText(settingsFile(), R"({"cache_duration": 60})");
  // Expired first by another version, so that writing the key has something to clear.
  writeText(cacheKeyFile(), json({{"created_at", kStart},
                                  {"rerora_app_id", kAppID},
                                  {"build_instance_id", model_->buildInstanceID()},
                                  {"app_version", "2.0 (44)"}}));
  // The version in this key, 2.0 (44), differs from the current 2.1 (45), so the cache starts
  // expired.
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  ASSERT_TRUE(settings_->isCacheExpired());

  // A quarter second past kStart, so the written created_at shows that the fraction is kept:
  // 1000.25.
  clock_->advance(0.25);
  settings_->cacheSettingsWithReroraAppID(kAppID, now());
  EXPECT_FALSE(settings_->isCacheExpired());
  EXPECT_EQ(settings_->cacheDurationSeconds(), 60u);
  const std::optional<Value> key = platform::json::parse(readText(cacheKeyFile()));
  ASSERT_TRUE(key);
  const Dictionary expected{{"created_at", 1000.25},
                            {"rerora_app_id", kAppID},
                            {"build_instance_id", model_->buildInstanceID()},
                            {"app_version", "2.1 (45)"}};
  // Keys are compared on their own first, so a missing or extra field shows by name before the
  // whole value is compared.
  EXPECT_EQ(key->asDictionary()->keys(), expected.keys());
  EXPECT_EQ(*key, Value(expected)) << key->description();
  // The build instance ID written into the key is 40 characters long.
  EXPECT_EQ(model_->buildInstanceID().size(), 40u);
}

TEST_F(ZIRCRSSettingsTest, TheCacheHoldsForItsDurationAfterTheFetch) {
  writeText(settingsFile(), R"({"cache_duration": 60, "session": {"log_buffer_size": 100}})");
  // Writes a key created at 1000 while the file's duration is 60 s.
  settings_->cacheSettingsWithReroraAppID(kAppID, now());
  // At 1060, exactly fetch time plus duration, the cache is still fresh; half a second later it is
  // not.
  clock_->advance(60);
  LogCapture capture = freshCapture();
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  EXPECT_FALSE(settings_->isCacheExpired());
  clock_->advance(0.5);
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  EXPECT_TRUE(settings_->isCacheExpired());
  // Expired, but still answering from what was loaded until a download replaces it.
  EXPECT_EQ(settings_->logBufferSize(), 100u);
  EXPECT_TRUE(fs::exists(settingsFile()));
  EXPECT_TRUE(fs::exists(cacheKeyFile()));
  // Only the second reload found the TTL passed, so the line appears once.
  EXPECT_EQ(capture.count("[Zaruvika:Settings] Settings TTL expired"), 1);
}

// A cache is expired when now > floor(created_at) + duration: 1000.9 floors to 1000, so 1060.5 is
// past 1060, though 1060.9 would not be; the default 3600 s runs to 4600; and a missing or text
// created_at reads as 0, so 60 s runs out after 60.
TEST_F(ZIRCRSSettingsTest, ExpiryComesAtTheFetchTimeInWholeSecondsPlusTheDuration) {
  const struct Case {
    const char* label;
    std::optional<Value> createdAt;
    std::string settings;
    double now;
    bool expired;
  } cases[] = {
      {"at the boundary", Value(1000), R"({"cache_duration": 60})", 1060, false},
      {"half a second past it", Value(1000), R"({"cache_duration": 60})", 1060.5, true},
      {"a duration of 0, at the fetch", Value(1000), R"({"cache_duration": 0})", 1000, false},
      {"a duration of 0, a moment later", Value(1000), R"({"cache_duration": 0})", 1000.001, true},
      {"the fetch time read as a whole number", Value(1000.9), R"({"cache_duration": 60})", 1060.5,
       true},
      {"the default duration", Value(1000), "{}", 4600, false},
      {"past the default duration", Value(1000), "{}", 4601, true},
      {"the largest duration with the largest time", Value(4294967295.0),
       R"({"cache_duration": 4294967295})", 8589934590.0, false},
      {"no fetch time reads as 0", std::nullopt, R"({"cache_duration": 60})", 61, true},
      {"a fetch time that is text reads as 0", Value("1000"), R"({"cache_duration": 60})", 60,
       false},
  };
  // In the largest case 4294967295 + 4294967295 = 8589934590 is reached exactly and still fresh,
  // so the sum is not cut to 32 bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Dictionary key{{"rerora_app_id", kAppID},
                   {"build_instance_id", model_->buildInstanceID()},
                   {"app_version", "2.1 (45)"}};
    if (c.createdAt) key.set("created_at", *c.createdAt);
    writeText(cacheKeyFile(), json(key));
    writeText(settingsFile(), c.settings);
    ZIRCRSSettings settings(fileManager_, model_);
    settings.reloadFromCacheWithReroraAppID(kAppID, c.now);
    EXPECT_EQ(settings.isCacheExpired(), c.expired);
    // The dictionary is loaded whether or not the cache has expired.
    EXPECT_TRUE(settings.settingsDictionary());
  }
}

TEST_F(ZIRCRSSettingsTest, AnotherAppIdentifierRemovesBothFiles) {
  // Another app ID as text, a number where text belongs and no app ID at all are each taken as a
  // changed app ID.
  for (const std::optional<Value>& cachedAppID :
       {std::optional<Value>(kOtherAppID), std::optional<Value>(123), std::optional<Value>()}) {
    SCOPED_TRACE(cachedAppID ? cachedAppID->description() : "absent");
    writeText(settingsFile(), R"({"cache_duration": 60})");
    Dictionary key{{"created_at", kStart},
                   {"build_instance_id", model_->buildInstanceID()},
                   {"app_version", "2.1 (45)"}};
    if (cachedAppID) key.set("rerora_app_id", *cachedAppID);
    writeText(cacheKeyFile(), json(key));
    ZIRCRSSettings settings(fileManager_, model_);
    LogCapture capture = freshCapture();
    settings.reloadFromCacheWithReroraAppID(kAppID, now());
    // Unlike a changed build or version, a changed app ID removes both files and the loaded
    // values.
    expectNoSettingsAndNoFiles(settings);
    EXPECT_EQ(capture.count("[Zaruvika:Settings] Invalidating settings cache because "
                            "Rerora App ID changed"),
              1);
  }
}

TEST_F(ZIRCRSSettingsTest, AnotherBuildOrVersionKeepsTheValuesButExpires) {
  const struct Case {
    const char* label;
    std::function<std::shared_ptr<ZIRCRSApplicationIdentifierModel>()> nextModel;
    const char* line;
  } cases[] = {
      {"another build instance", [] { return modelOf("tiny-fat"); },
       "[Zaruvika:Settings] Settings expired because build instance changed"},
      {"another app version",
       [this] {
         // The same model under a new bundle build number, so only the app version differs from
         // the key.
         useVersion("2.1", "46");
         return model_;
       },
       "[Zaruvika:Settings] Settings expired because app version changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Restored on every pass because the version case changes it.
    useVersion("2.1", "45");
    writeText(settingsFile(),
              R"({"cache_duration": 60, "session": {"max_custom_key_value_pairs": 5}})");
    // A temporary settings object writes a key for build 45 and the first model.
    ZIRCRSSettings(fileManager_, model_).cacheSettingsWithReroraAppID(kAppID, now());

    const auto model = c.nextModel();
    ASSERT_NE(model, nullptr);
    ZIRCRSSettings settings(fileManager_, model);
    LogCapture capture = freshCapture();
    settings.reloadFromCacheWithReroraAppID(kAppID, now());
    // A changed build or version only expires the cache: the loaded values still answer and both
    // files stay for the next download to replace.
    EXPECT_TRUE(settings.isCacheExpired());
    EXPECT_EQ(settings.maxCustomKeys(), 5u);
    EXPECT_TRUE(fs::exists(settingsFile()));
    EXPECT_TRUE(fs::exists(cacheKeyFile()));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

TEST_F(ZIRCRSSettingsTest, DamagedFilesAreRefusedAndForgotten) {
  // Nested one level past the bound inside the top-level object.
  std::string tooDeep = R"({"a": )" + std::string(kZIRCRSSettingsMaximumDepth, '[') +
                        std::string(kZIRCRSSettingsMaximumDepth, ']') + "}";
  std::string tooMany = R"({"a": [0)";
  // Traced: the loop adds kZIRCRSSettingsMaximumValues - 2 zeros after the first, giving 10000 - 1
  // elements; with the array and the object that is 10001 values, one over.
  for (std::size_t i = 2; i < kZIRCRSSettingsMaximumValues; ++i) tooMany += ",0";
  tooMany += "]}";
  // Prefix of the logged line when the settings file is refused; the refusal reason follows it.
  const std::string settingsError = "Could not load settings file data with error: ";
  const std::string keyError = "Could not load settings cache key";

  const struct Case {
    const char* label;
    std::string settings;
    std::optional<std::string> key;
    std::string line;
  } cases[] = {
      {"settings not JSON", "{\"cache_duration\": ", "{}",
       settingsError + "Error Domain=NSCocoaErrorDomain Code=3840"},
      {"settings not an object", "[1, 2]", "{}",
       settingsError + "Error Domain=NSCocoaErrorDomain Code=3840 \"The operation couldn’t be "
                       "completed. (NSCocoaErrorDomain error 3840.)\" UserInfo={NSDebugDescription="
                       "The settings file does not hold a JSON object"},
      {"settings too deep", tooDeep, "{}", "nests deeper than 16 levels"},
      {"settings with too many values", tooMany, "{}", "holds more than 10000 values"},
      {"no key", R"({"cache_duration": 60})", std::nullopt, keyError},
      {"key not JSON", R"({"cache_duration": 60})", "{\"created_at\"", keyError},
      {"key a fragment", R"({"cache_duration": 60})", "3", keyError},
      {"key an array", R"({"cache_duration": 60})", "[]", keyError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeText(settingsFile(), c.settings);
    if (c.key) writeText(cacheKeyFile(), *c.key);
    ZIRCRSSettings settings(fileManager_, model_);
    LogCapture capture = freshCapture();
    settings.reloadFromCacheWithReroraAppID(kAppID, now());
    expectNoSettingsAndNoFiles(settings);
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::SystemLog::Error);
    EXPECT_NE(entries[0].message.find(c.line), std::string::npos) << entries[0].message;
  }
}

// A cached file that cannot be read (no permission, or longer than its reader takes: a sparse
// file of 10 GB) is set aside for a look by hand, never deleted unseen; the other file, read
// and found wanting, goes as before. The settings read as absent either way.
TEST_F(ZIRCRSSettingsTest, CachedFilesThatCannotBeReadAreSetAsideNotDeleted) {
  const std::string settings = R"({"cache_duration": 60})";
  const std::string key = json({{"created_at", kStart},
                                {"rerora_app_id", kAppID},
                                {"build_instance_id", model_->buildInstanceID()},
                                {"app_version", "2.1 (45)"}});
  // Mode none makes the file unreadable to anyone but root.
  const auto unreadable = [](const fs::path& path) { fs::permissions(path, fs::perms::none); };
  const auto tenGigabytes = [](const fs::path& path) {
    // 10 << 30 is 10737418240 bytes; resize_file extends the file without writing data.
    fs::resize_file(path, std::uintmax_t{10} << 30);
  };
  // One byte past each bound: 262144 + 1 for the settings file and 16384 + 1 for the key, per the
  // expected messages.
  const auto oneByteTooLong = [](std::size_t bound) {
    return [bound](const fs::path& path) { fs::resize_file(path, bound + 1); };
  };
  const struct Case {
    const char* label;
    bool settingsFileSpoilt;
    std::function<void(const fs::path&)> spoil;
    const char* why;
  } cases[] = {
      {"settings unreadable", true, unreadable, "Permission denied"},
      {"settings of 10 GB", true, tenGigabytes, "longer than 262144 bytes"},
      {"settings one byte too long", true, oneByteTooLong(kZIRCRSSettingsMaximumFileLength),
       "longer than 262144 bytes"},
      {"key unreadable", false, unreadable, "Permission denied"},
      {"key one byte too long", false, oneByteTooLong(kZIRCRSSettingsCacheKeyMaximumLength),
       "longer than 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The folder is recreated per case, so an earlier case's set-aside file cannot add to the
    // count of one.
    fs::remove_all(settingsFile().parent_path());
    fs::create_directories(settingsFile().parent_path());
    writeText(settingsFile(), settings);
    writeText(cacheKeyFile(), key);
    const fs::path spoilt = c.settingsFileSpoilt ? settingsFile() : cacheKeyFile();
    c.spoil(spoilt);
    // The size is taken before the reload, so the set-aside copy can be shown to hold the same
    // bytes.
    const std::uintmax_t spoiltSize = fs::file_size(spoilt);
    ZIRCRSSettings reloaded(fileManager_, model_);
    LogCapture capture = freshCapture();
    {
      // Root reads whatever the mode says; not while this lives.
      testing_support::WithoutFileReadPrivilege asOthers;
      reloaded.reloadFromCacheWithReroraAppID(kAppID, now());
    }
    expectNoSettingsAndNoFiles(reloaded);
    std::vector<fs::path> aside;
    // Files named after the spoilt one with ".damaged-" appended; exactly one must exist.
    for (const auto& entry : fs::directory_iterator(spoilt.parent_path())) {
      if (entry.path().filename().string().starts_with(spoilt.filename().string() +
                                                       ".damaged-")) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), spoiltSize);
    // The line names the original path, the reason in parentheses and the new path, and is logged
    // once.
    EXPECT_EQ(capture.count("The crash reporter's settings file " + spoilt.string() +
                            " cannot be read (" + c.why + "); it was set aside as " +
                            aside[0].string()),
              1);
  }
}

// A settings folder that cannot be entered is named once, however often the cache is read.
TEST_F(ZIRCRSSettingsTest, ASettingsFolderThatCannotBeEnteredIsNamedOnce) {
  const fs::path folder = settingsFile().parent_path();
  writeText(settingsFile(), R"({"cache_duration": 60})");
  // No permissions on the folder, so neither file inside can be reached.
  fs::permissions(folder, fs::perms::none);
  LogCapture capture = freshCapture();
  {
    testing_support::WithoutFileReadPrivilege asOthers;
    settings_->reloadFromCacheWithReroraAppID(kAppID, now());
    // Two reloads, yet the line is expected once.
    settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  }
  // Permissions are restored before reading the file back and before cleanup.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(settings_->isCacheExpired());
  EXPECT_EQ(capture.count("The crash reporter's settings folder " + folder.string() +
                          " cannot be entered (Permission denied)"),
            1);
  // The settings file inside was left as it was.
  EXPECT_EQ(readText(settingsFile()), R"({"cache_duration": 60})");
}

TEST_F(ZIRCRSSettingsTest, FilesAtTheBoundsAreRead) {
  // Depth 16 counting the top-level object, then padded to the longest file read.
  std::string settings = R"({"cache_duration": 60, "a": )" +
                         std::string(kZIRCRSSettingsMaximumDepth - 1, '[') +
                         std::string(kZIRCRSSettingsMaximumDepth - 1, ']') + "}";
  // JSON allows trailing whitespace, so spaces pad the file to exactly
  // kZIRCRSSettingsMaximumFileLength bytes without changing its meaning.
  settings += std::string(kZIRCRSSettingsMaximumFileLength - settings.size(), ' ');
  writeText(settingsFile(), settings);
  std::string key = json({{"created_at", kStart},
                          {"rerora_app_id", kAppID},
                          {"build_instance_id", model_->buildInstanceID()},
                          {"app_version", "2.1 (45)"}});
  // The key is padded the same way, to exactly kZIRCRSSettingsCacheKeyMaximumLength bytes.
  key += std::string(kZIRCRSSettingsCacheKeyMaximumLength - key.size(), ' ');
  writeText(cacheKeyFile(), key);
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  EXPECT_FALSE(settings_->isCacheExpired());
  EXPECT_EQ(settings_->cacheDurationSeconds(), 60u);

  // As many values as allowed: the object, its member's array and the array's elements.
  std::string many = R"({"a": [0)";
  // Starting at 3 adds one zero fewer than the too-many case: 10000 - 2 elements plus the array
  // and the object make exactly 10000 values.
  for (std::size_t i = 3; i < kZIRCRSSettingsMaximumValues; ++i) many += ",0";
  many += "]}";
  writeText(settingsFile(), many);
  ZIRCRSSettings reread(fileManager_, model_);
  reread.reloadFromCacheWithReroraAppID(kAppID, now());
  // The earlier key, padded to its bound, still matches, so the larger file alone is what is read
  // here.
  EXPECT_FALSE(reread.isCacheExpired());
}

TEST_F(ZIRCRSSettingsTest, WhatIsNoFileWhereASettingsFileBelongsIsSetAside) {
  const struct Case {
    const char* label;
    fs::path folder;
    std::function<void(ZIRCRSSettings&)> use;
    bool loaded;
  } cases[] = {
      {"settings.json, on reload", settingsFile(),
       [](ZIRCRSSettings& s) { s.reloadFromCacheWithReroraAppID(kAppID, kStart); }, false},
      {"cache-key.json, on reload", cacheKeyFile(),
       [](ZIRCRSSettings& s) { s.reloadFromCacheWithReroraAppID(kAppID, kStart); }, false},
      {"cache-key.json, on writing the key", cacheKeyFile(),
       [](ZIRCRSSettings& s) { s.cacheSettingsWithReroraAppID(kAppID, kStart); }, true},
      {"settings.json, on deletion", settingsFile(),
       [](ZIRCRSSettings& s) { s.deleteCachedSettings(); }, false},
  };
  // Each of the three kinds is tried against each of the four operations.
  for (const char* kind : {"a folder", "a pipe", "a loop of links"}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ", " + kind);
    writeText(settingsFile(), R"({"cache_duration": 60})");
    writeKey(kStart);
    // The regular file is removed so something other than a file can take its name.
    fs::remove(c.folder);
    if (kind == std::string_view("a folder")) {
      fs::create_directories(c.folder / "inside");
      writeText(c.folder / "inside" / "kept", "by hand");
    } else if (kind == std::string_view("a pipe")) {
      ASSERT_EQ(::mkfifo(c.folder.c_str(), 0600), 0);
    } else {
      // A link pointing at itself, which can never resolve to a file.
      fs::create_symlink(c.folder, c.folder);
    }
    ZIRCRSSettings settings(fileManager_, model_);
    LogCapture capture = freshCapture();
    c.use(settings);

    // The clock never moves in this test, so the set-aside name always carries kStartStamp.
    const fs::path aside = c.folder.string() + ".damaged-" + kStartStamp;
    if (kind == std::string_view("a folder")) {
      // A folder is moved whole, so anything put inside it by hand survives.
      EXPECT_EQ(readText(aside / "inside" / "kept"), "by hand");
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.folder.string() + " was " + kind + ", not a file; it was set aside as " +
                            aside.string()),
              std::string::npos)
        << lines[0];
    // Writing the key sets aside only the key path and writes a new key, while settings.json was
    // never touched, so the settings load and stay fresh.
    if (c.loaded) {
      EXPECT_FALSE(settings.isCacheExpired());
      EXPECT_EQ(settings.cacheDurationSeconds(), 60u);
    } else {
      expectNoSettingsAndNoFiles(settings);
      // The next download's files are taken again.
      writeText(settingsFile(), R"({"cache_duration": 60})");
      // Once set aside, the names are free again, so the next download's files are taken as usual.
      settings.cacheSettingsWithReroraAppID(kAppID, kStart);
      EXPECT_FALSE(settings.isCacheExpired());
    }
    // Removing the set-aside copy keeps the next kind, which gets the same stamp, from colliding
    // with it.
    fs::remove_all(aside);
  }
  }
}

TEST_F(ZIRCRSSettingsTest, DeletingRemovesBothFilesBeforeItReturns) {
  writeText(settingsFile(), R"({"cache_duration": 60})");
  settings_->cacheSettingsWithReroraAppID(kAppID, now());
  ASSERT_FALSE(settings_->isCacheExpired());

  LogCapture capture = freshCapture();
  settings_->deleteCachedSettings();
  // After deletion the key itself also reads expired.
  EXPECT_TRUE(settings_->isCacheKeyExpired());
  // Already gone: nothing left to remove later could touch what a download writes next.
  expectNoSettingsAndNoFiles(*settings_);
  // Deleting files that exist logs nothing.
  EXPECT_TRUE(capture.lines().empty());

  writeText(settingsFile(), R"({"cache_duration": 120})");
  // A new download after deletion loads as usual: the new duration of 120 s is read.
  settings_->cacheSettingsWithReroraAppID(kAppID, now());
  EXPECT_FALSE(settings_->isCacheExpired());
  EXPECT_EQ(settings_->cacheDurationSeconds(), 120u);
  // Deleting with nothing cached logs nothing either.
  settings_->deleteCachedSettings();
  settings_->deleteCachedSettings();
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ZIRCRSSettingsTest, AKeyThatCannotBeWrittenLeavesTheOldOne) {
  writeText(settingsFile(), R"({"cache_duration": 60})");
  // A key from another build, so the cache starts expired and stays so if no new key replaces it.
  writeText(cacheKeyFile(), json({{"created_at", kStart},
                                  {"rerora_app_id", kAppID},
                                  {"build_instance_id", "another build"},
                                  {"app_version", "2.1 (45)"}}));
  settings_->reloadFromCacheWithReroraAppID(kAppID, now());
  ASSERT_TRUE(settings_->isCacheExpired());
  const std::string before = readText(cacheKeyFile());

  LogCapture capture = freshCapture();
  // JSON has no NaN, so the key cannot be encoded and writing it fails.
  settings_->cacheSettingsWithReroraAppID(kAppID, std::numeric_limits<double>::quiet_NaN());
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, platform::SystemLog::Error);
  EXPECT_NE(entries[0].message.find("Could not create settings cache key with error: Error "
                                    "Domain=NSCocoaErrorDomain Code=3840"),
            std::string::npos)
      << entries[0].message;
  // The old key is still on disk byte for byte, and the cache stays expired.
  EXPECT_EQ(readText(cacheKeyFile()), before);
  EXPECT_TRUE(settings_->isCacheExpired());
}

}  // namespace zircrs_settings_test
