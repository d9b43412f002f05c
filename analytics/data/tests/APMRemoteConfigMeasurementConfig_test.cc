// The delivered configuration of one app: checked, stored in the database, parsed into the
// caches that the engine asks, the event-editing program handed to the script engine, and the
// experiment client's snapshots.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentifiers.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/tests/identity_test_support.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZIRServiceHosts.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using namespace analytics_test;
using platform::Dictionary;
using platform::Value;

// The delivered configurations below must carry this app ID to be accepted, and it also appears
// unchanged in the path of the configuration URL.
constexpr const char* kAppID = "1:123:macos:abc";
// The database file is opened in SetUp and holds the stored configuration row that later instances
// read back.
constexpr const char* kDatabaseName = "rerora-app-measurement.sql";

// Each test gets its own temporary home, a log monitor, a manual clock and a fresh database, and a
// shared app origin that SetUp and TearDown reset.
class APMRemoteConfigMeasurementConfigTest : public testing_support::TemporaryHomeTest {
 protected:
  // The database is built on the persisted config made just before it, so the persisted config
  // must exist first.
  void SetUp() override {
    persisted_ = APMPersistedConfig::initWithSuiteName("remote-config-test");
    ASSERT_TRUE(persisted_);
    platform::ErrorPtr error;
    database_ = APMDatabase::initWithDatabaseName(kDatabaseName, persisted_, &error);
    ASSERT_TRUE(database_) << (error ? error->description() : "");
    // The origin decides which app-ID checks an update applies, and the update cases change it, so
    // each test starts from "app".
    APMIdentifiers::sharedInstance().setOrigin("app");
    // Log lines written while the database is set up are counted as already seen, so the first
    // codes() call returns only what the test itself logs.
    skipped_ = monitor_->lines().size();
  }
  void TearDown() override {
    // Some tests install a shared measurement engine, and this call removes it before the next
    // test.
    APMMeasurementSetSharedInstance(nullptr);
    APMIdentifiers::sharedInstance().setOrigin("app");
  }

  // A null manager gives the instance no experiment client; each call makes a new instance on the
  // same database, so it reads whatever row earlier updates stored.
  std::shared_ptr<APMRemoteConfig> make(std::shared_ptr<APMEManagerInterface> manager = nullptr) {
    auto config = APMRemoteConfig::initWithAppID(std::string(kAppID), database_, manager);
    EXPECT_TRUE(config);
    return config;
  }

  // The codes logged since the last call, without the scheduler's main-thread notice (the
  // test thread is the main thread).
  std::vector<std::int64_t> codes() {
    const auto lines = monitor_->lines();
    std::vector<std::int64_t> result;
    for (std::size_t i = skipped_; i < lines.size(); ++i) {
      // Code 30001 is dropped here but left in monitor_->lines(), where one test looks for it
      // directly.
      if (lines[i].messageCode != 30001) result.push_back(lines[i].messageCode);
    }
    // Advancing the mark means each call returns only new codes, so a call whose result is thrown
    // away discards what was logged before it.
    skipped_ = lines.size();
    return result;
  }
  RecordingMonitor::Line lastLine() { return monitor_->lines().back(); }

  // A second SQLite connection to the same file lets a test damage or drop tables behind the
  // instance's back; it returns false if the file cannot be opened.
  bool execute(const std::string& sql) {
    sqlite3* db = nullptr;
    const std::string path = database_->sqliteStore()->databasePath();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    const bool done = executedSQL(db, sql);
    sqlite3_close(db);
    return done;
  }

  // Every log line written during a test is recorded here and read through codes() and lastLine().
  ScopedMonitor monitor_;
  // With the clock held still, Date::now returns one fixed time, so stored timestamps compare
  // exactly and the expiry test can move "now" by hand.
  testing_support::ManualClockScope clock_;
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<APMDatabase> database_;
  // This is the number of monitor lines that codes() has already returned.
  std::size_t skipped_ = 0;
};

using Codes = std::vector<std::int64_t>;

// A missing or empty app ID logs 29000 at level 1, and a null database logs 29001; each returns a
// null instance.
TEST_F(APMRemoteConfigMeasurementConfigTest, CreationNeedsAnAppIDAndADatabase) {
  EXPECT_FALSE(APMRemoteConfig::initWithAppID(std::nullopt, database_, nullptr));
  EXPECT_FALSE(APMRemoteConfig::initWithAppID(std::string(), database_, nullptr));
  EXPECT_EQ(codes(), (Codes{29000, 29000}));
  EXPECT_EQ(lastLine().level, 1);
  EXPECT_EQ(lastLine().message, "Cannot init remote configuration without valid Rerora App ID");
  EXPECT_FALSE(APMRemoteConfig::initWithAppID(std::string(kAppID), nullptr, nullptr));
  EXPECT_EQ(codes(), Codes{29001});
  EXPECT_EQ(lastLine().message, "Cannot init remote configuration without valid database");

  // Nothing stored yet: said at level 7, and the instance starts without a configuration.
  const auto config = make();
  // Only defaultInstance() marks an instance as default; one built from an app ID does not.
  EXPECT_FALSE(config->isDefaultInstance());
  // The 29017 line comes from finding no stored row when the instance is created.
  EXPECT_EQ(codes(), Codes{29017});
  EXPECT_EQ(lastLine().level, 7);
  // A version of -1 and no upload subdomain are what an instance reads when it has no
  // configuration.
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->uploadSubdomain(), std::nullopt);
}

// defaultInstance returns the same shared object on every call, and each question it cannot answer
// logs one code of its own.
TEST_F(APMRemoteConfigMeasurementConfigTest, TheDefaultInstanceRefusesEveryConfigurationQuestion) {
  const auto instance = APMRemoteConfig::defaultInstance();
  ASSERT_TRUE(instance);
  EXPECT_EQ(APMRemoteConfig::defaultInstance(), instance);
  EXPECT_TRUE(instance->isDefaultInstance());

  // The four refusals log 29002, 29015, 29008 and 29007 in call order; the timestamp reads 0, and
  // isExpired answers false, whereas a regular instance with nothing stored counts as expired.
  EXPECT_FALSE(instance->updateMeasurementConfig(makeMeasurementConfig(std::nullopt)));
  EXPECT_EQ(instance->measurementConfigFromDatabase(), nullptr);
  EXPECT_EQ(instance->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_FALSE(instance->isExpired());
  EXPECT_EQ(codes(), (Codes{29002, 29015, 29008, 29007}));
  const auto lines = monitor_->lines();
  // The helper returns the message of the first line with the code, or an empty string if the code
  // is missing or the line has no message.
  const auto texts = [&](std::int64_t code) {
    for (const auto& line : lines)
      if (line.messageCode == code) return line.message.value_or("");
    return std::string();
  };
  EXPECT_EQ(texts(29002), "Cannot update the default measurement configuration");
  EXPECT_EQ(texts(29015),
            "Cannot retrieve a measurement configuration from the database for the default "
            "instance");
  EXPECT_EQ(texts(29008),
            "Cannot fetch the last configuration update timestamp from the default instance");
  EXPECT_EQ(texts(29007), "Cannot fetch the last update timestamp from the default configuration");
  // Cached queries still answer with default values: version -1, no event configuration and an
  // upload interval of 3600 seconds.
  EXPECT_EQ(instance->version(), -1);
  EXPECT_EQ(instance->eventConfigWithName("purchase"), nullptr);
  EXPECT_EQ(instance->uploadingInterval(), 3600);
}

// Under origin "app" only the app ID must equal kAppID, and the RiRur ID is ignored (the "no app
// ID" case fails on 29004 despite a matching RiRur ID). Under "am" both must match: a missing or
// different RiRur ID gives 29022, and a matching RiRur ID with a wrong app ID gives 29004.
TEST_F(APMRemoteConfigMeasurementConfigTest, UpdateTakesOnlyAConfigurationOfThisApp) {
  struct Case {
    const char* what;
    std::optional<std::string> origin;
    std::optional<std::string> appID;
    std::optional<std::string> riRurAppID;
    bool accepted;
    std::int64_t code;
  } cases[] = {
      {"another app", "app", "1:999:macos:other", std::nullopt, false, 29004},
      {"no app ID", "app", std::nullopt, kAppID, false, 29004},
      {"this app", "app", kAppID, std::nullopt, true, 0},
      {"am: no RiRur app ID", "am", kAppID, std::nullopt, false, 29022},
      {"am: another RiRur app ID", "am", kAppID, "other", false, 29022},
      {"am: RiRur matches, app ID does not", "am", "1:999:macos:other", kAppID, false, 29004},
      {"am: both match", "am", kAppID, kAppID, true, 0},
  };
  // Each case gets a new instance, and codes() then discards the 29017 logged at its creation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto config = make();
    codes();
    // setOrigin takes an optional value, so the table's origins go straight into it.
    APMIdentifiers::sharedInstance().setOrigin(c.origin);
    // The second argument becomes the configuration's version, which an accepted update reports as
    // 42.
    auto delivered = makeMeasurementConfig(c.appID, 42);
    if (c.riRurAppID) {
      nano_set_string_field(delivered.get(), APMPBMeasurementConfigFields::kRiRurAppID,
                            *c.riRurAppID);
    }
    // The interval setting is given in milliseconds and read back in seconds: 60000 / 1000 = 60. A
    // refused update leaves the default of 3600.
    setSettings(delivered.get(), {{"measurement.upload.interval", "60000"}});
    EXPECT_EQ(config->updateMeasurementConfig(delivered), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(config->version(), 42);
      EXPECT_EQ(config->uploadingInterval(), 60);
    } else {
      // A refusal logs its code first and at level 2, and leaves version and interval at their
      // defaults.
      EXPECT_EQ(codes().front(), c.code);
      EXPECT_EQ(lastLine().level, 2);
      EXPECT_EQ(config->version(), -1);
      EXPECT_EQ(config->uploadingInterval(), 3600);
    }
    // Start the next case from an empty database.
    platform::ErrorPtr error;
    // Clearing the database lets the next case's make() find nothing stored, as at the start.
    ASSERT_TRUE(database_->reset(&error));
  }

  const auto config = make();
  codes();
  // A null configuration logs 29003 at level 5 and returns false.
  EXPECT_FALSE(config->updateMeasurementConfig(nullptr));
  EXPECT_EQ(codes(), Codes{29003});
  EXPECT_EQ(lastLine().level, 5);
  EXPECT_EQ(lastLine().message, "Cannot set empty measurement config to database");
}

// The row stored by one instance is read back in full by the next, and a row that no longer
// decodes leaves a new instance empty.
TEST_F(APMRemoteConfigMeasurementConfigTest, AnAcceptedConfigurationIsStoredAndTakenUpNextTime) {
  // Refused work on the main thread is only logged: the update still goes on.
  auto delivered = makeMeasurementConfig(kAppID, 7);
  setSettings(delivered.get(), {{"measurement.upload.retry_count", "9"}});
  setEventConfigs(delivered.get(), {{"purchase", true, std::nullopt, std::nullopt}});
  // The test thread is the main thread, so the update logs 30001, which codes() filters out, and
  // still returns true.
  EXPECT_TRUE(make()->updateMeasurementConfig(delivered));
  const auto lines = monitor_->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const RecordingMonitor::Line& line) {
    return line.messageCode == 30001 &&
           line.message == "Method updateMeasurementConfig: should execute on background thread";
  }));

  // The new instance reads the stored row at creation, which restores version, retry count and the
  // event blocklist.
  const auto next = make();
  EXPECT_EQ(next->version(), 7);
  EXPECT_EQ(next->uploadingRetryCount(), 9);
  EXPECT_TRUE(next->isEventBlocklisted("purchase"));
  const auto stored = next->measurementConfigFromDatabase();
  ASSERT_TRUE(stored);
  // The stored bytes equal the delivered message, so nothing is rewritten between update and
  // storage.
  EXPECT_EQ(stored->protoBuffer(), delivered->protoBuffer());

  // A stored configuration that no longer decodes is an error, and the instance starts empty.
  ASSERT_TRUE(execute("UPDATE app_metadata SET remote_config_data = x'ffffffff'"));
  codes();
  // The damaged row logs 29016 with the decode error as a string context, and the instance keeps
  // defaults: version -1 and retry count 6.
  const auto damaged = make();
  EXPECT_EQ(damaged->version(), -1);
  EXPECT_EQ(damaged->uploadingRetryCount(), 6);
  EXPECT_EQ(codes(), Codes{29016});
  EXPECT_EQ(lastLine().message, "Cannot retrieve configuration data from database. Error");
  ASSERT_EQ(lastLine().contexts.size(), 1u);
  EXPECT_TRUE(lastLine().contexts[0].isString());
}

// A configuration given at creation goes through the same checks and store as an update, and it
// takes the place of the stored row.
TEST_F(APMRemoteConfigMeasurementConfigTest,
       CreationWithAConfigurationStoresItInsteadOfTheStoredOne) {
  auto stored = makeMeasurementConfig(kAppID, 1);
  setSettings(stored.get(), {{"measurement.upload.retry_count", "9"}});
  ASSERT_TRUE(make()->updateMeasurementConfig(stored));

  auto given = makeMeasurementConfig(kAppID, 2);
  setSettings(given.get(), {{"measurement.upload.retry_count", "3"}});
  codes();
  // The six-argument creation uses the given configuration instead of reading the database, so no
  // 29017 is logged.
  const auto config =
      APMRemoteConfig::initWithAppID(std::string(kAppID), database_, given, nullptr);
  ASSERT_TRUE(config);
  EXPECT_EQ(codes(), Codes{29014});  // parsed, and the database was not asked
  EXPECT_EQ(config->version(), 2);
  EXPECT_EQ(config->uploadingRetryCount(), 3);
  // A later instance reads version 2, so the given configuration replaced the version-1 row in
  // storage.
  EXPECT_EQ(make()->version(), 2);  // stored for the next start

  // A given configuration of another app is refused like any update: the instance starts
  // without one rather than with the stored one.
  auto other = makeMeasurementConfig("1:999:macos:other", 3);
  setSettings(other.get(), {});
  codes();
  // The given configuration fails the app check with 29004; the instance keeps defaults rather
  // than falling back to the stored version 2.
  const auto refused =
      APMRemoteConfig::initWithAppID(std::string(kAppID), database_, other, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(codes(), Codes{29004});
  EXPECT_EQ(refused->version(), -1);
  EXPECT_EQ(refused->uploadingRetryCount(), 6);
  // The refused configuration did not touch storage, and the stored row is still version 2.
  EXPECT_EQ(make()->version(), 2);
}

TEST_F(APMRemoteConfigMeasurementConfigTest, AnInstanceOutlivingItsDatabaseStillTakesUpdates) {
  // The database is held weakly: once it is gone a store fails without an error, which
  // still takes the configuration up for this run.
  const auto config = make();
  // Only the test's reference goes away here; the instance keeps none that holds the database
  // alive.
  database_.reset();
  codes();
  auto delivered = makeMeasurementConfig(kAppID, 4);
  setSettings(delivered.get(), {{"measurement.upload.retry_count", "9"}});
  // The update returns true and applies version 4 and retry count 9, although nothing could be
  // stored.
  EXPECT_TRUE(config->updateMeasurementConfig(delivered));
  EXPECT_EQ(config->version(), 4);
  EXPECT_EQ(config->uploadingRetryCount(), 9);
  // With no database, the timestamp reads 0 (never stored), so the instance counts as expired and
  // returns no stored configuration.
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_TRUE(config->isExpired());
  EXPECT_EQ(config->measurementConfigFromDatabase(), nullptr);
  // The update logs its parse code 29014, and one 29017 follows from finding nothing stored.
  EXPECT_EQ(codes(), (Codes{29014, 29017}));
}

// The store happens before the caches change, so a store that fails leaves the earlier
// configuration in effect.
TEST_F(APMRemoteConfigMeasurementConfigTest, AFailedStoreKeepsThePreviousConfiguration) {
  const auto config = make();
  auto first = makeMeasurementConfig(kAppID, 1);
  setSettings(first.get(), {{"measurement.upload.retry_count", "9"}});
  ASSERT_TRUE(config->updateMeasurementConfig(first));
  // Dropping the table under the instance makes every later read and write of the stored row fail.
  ASSERT_TRUE(execute("DROP TABLE app_metadata"));
  codes();

  auto second = makeMeasurementConfig(kAppID, 2);
  setSettings(second.get(), {{"measurement.upload.retry_count", "3"}});
  // The failed store returns false and logs 29005 first, at level 1.
  EXPECT_FALSE(config->updateMeasurementConfig(second));
  EXPECT_EQ(codes().front(), 29005);
  EXPECT_EQ(lastLine().level, 1);
  EXPECT_EQ(lastLine().message, "Cannot store config into the database");
  // Version 1 and retry count 9 show that the second configuration was not parsed.
  EXPECT_EQ(config->version(), 1);
  EXPECT_EQ(config->uploadingRetryCount(), 9);

  // The stored time cannot be read either: logged, and read as never stored.
  codes();
  // A read failure logs 29009 at level 4 and returns 0, the same value as "never stored".
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_EQ(codes(), Codes{29009});
  EXPECT_EQ(lastLine().level, 4);
}

// A cache time of 600000 ms is 600 s. The configuration expires once now is 600 or more seconds
// from the stored time in either direction, so a clock moved back by 600 s also expires it.
TEST_F(APMRemoteConfigMeasurementConfigTest, ExpiryFollowsTheStoredTimeAndTheCacheTime) {
  const auto config = make();
  // With nothing stored the timestamp is 0, which counts as expired.
  EXPECT_TRUE(config->isExpired());  // never stored

  auto delivered = makeMeasurementConfig(kAppID, 1);
  setSettings(delivered.get(), {{"measurement.config.cache_time", "600000"}});
  ASSERT_TRUE(config->updateMeasurementConfig(delivered));
  // The manual clock makes this equal to the time the update recorded.
  const double storedAt = platform::Date::now().timeIntervalSince1970();
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), storedAt);

  // Offsets 599 and -599 keep the configuration, while 600 and -600 expire it, which fixes the
  // bound at exactly 600 s.
  const struct {
    double offset;
    bool expired;
  } cases[] = {{0, false}, {599, false}, {600, true}, {-599, false}, {-600, true}};
  for (const auto& c : cases) {
    clock_.clock().setNow(platform::Date::fromTimeIntervalSince1970(storedAt + c.offset));
    EXPECT_EQ(config->isExpired(), c.expired) << c.offset;
  }
}

// One configuration fills every cache, including duplicate, empty and missing entries, so these
// checks show which entry wins and which are skipped.
TEST_F(APMRemoteConfigMeasurementConfigTest, ParsingFillsEveryCacheFromTheConfiguration) {
  const auto config = make();
  codes();
  // With no configuration yet, isDMARegion reads true.
  EXPECT_TRUE(config->isDMARegion());
  auto delivered = makeMeasurementConfig(kAppID, 12);
  // A repeated key is overwritten by the later value (4), the empty name and the missing value are
  // each logged as 29019 and skipped, and max_bundles therefore keeps its default of 100.
  setSettings(delivered.get(), {{"measurement.upload.retry_count", "3"},
                                {"measurement.upload.retry_count", "4"},
                                {std::string(), "5"},
                                {"measurement.upload.max_bundles", std::nullopt},
                                {"measurement.psm_prefix_email", "8"},
                                {"measurement.psm_prefix_phone", "8"}});
  // The unnamed event is skipped with 29013. The second "my_event" replaces the first, so its rate
  // of 20 is the one kept.
  setEventConfigs(delivered.get(), {{"first_open", std::nullopt, true, 10},
                                    {"my_event", false, false, std::nullopt},
                                    {"", true, std::nullopt, std::nullopt},
                                    {"my_event", true, std::nullopt, 20}});
  nano_set_string_field(delivered.get(), APMPBMeasurementConfigFields::kUploadSubdomain, "eu");
  // Missing entries are skipped, so two of the three data controls remain, in their delivered
  // order.
  setDataControls(delivered.get(), {"user_id", std::nullopt, "device_model"});
  // The tuple holds default pairs, delegation pairs, services, a DMA flag and regional pairs. The
  // type given twice keeps its later pair, and the pairs that yield no key are dropped, as the
  // two-entry dictionary below shows.
  setConsent(delivered.get(), {{{1, 2}, {2, 1}, {5, 1}, {3, 9}, {1, 1}},
                               {{3, 1}, {4, 7}},
                               {"svc_a", std::nullopt, "svc_b"},
                               std::nullopt,
                               {{4, 2}}});
  // Present PSM values override the matching settings, and the missing one leaves the setting at
  // 8.
  setPsm(delivered.get(), 12, std::nullopt, 30);
  ASSERT_TRUE(config->updateMeasurementConfig(delivered));

  // Two logs for the empty name and the missing value, one for the unnamed event, then the
  // version.
  EXPECT_EQ(codes(), (Codes{29019, 29019, 29013, 29014}));
  // The last line is the parse's 29014, and its only context is the version, 12.
  EXPECT_EQ(lastLine().contexts, platform::Array{Value(12)});

  EXPECT_EQ(config->uploadingRetryCount(), 4);
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 100);
  // The present PSM values replace the settings; the absent one leaves its setting.
  EXPECT_EQ(config->hashPrefixBitLengthEmail(), 12);
  EXPECT_EQ(config->hashPrefixBitLengthPhone(), 8);
  EXPECT_EQ(config->maxSignInDelayInDays(), 30);

  // Event configurations are keyed by the mapped name from APMEventNameMap, which differs from the
  // public name, so only the mapped name finds them.
  const std::string firstOpen = *APMEventNameMap().find("first_open")->asString();
  EXPECT_NE(firstOpen, "first_open");
  EXPECT_EQ(config->eventConfigWithName("first_open"), nullptr);
  EXPECT_TRUE(config->eventConfigWithName(firstOpen));
  EXPECT_TRUE(config->isEventCustomConversion(firstOpen));
  EXPECT_EQ(config->samplingRateForEvent(firstOpen), 10);
  EXPECT_EQ(config->samplingRateForEvent("my_event"), 20);  // the later one

  EXPECT_EQ(config->uploadSubdomain(), "eu");
  EXPECT_EQ(config->dataControls(), (std::vector<std::string>{"user_id", "device_model"}));
  // Only the two default types with known pairs appear, each granted.
  EXPECT_EQ(config->consentDefaults(), (Dictionary{{"ad_storage", Value("granted")},
                                                   {"analytics_storage", Value("granted")}}));
  EXPECT_EQ(config->consentDelegations(), (Dictionary{{"ad_user_data", Value("ad_storage")}}));
  EXPECT_EQ(config->corePlatformServices(), (std::set<std::string>{"svc_a", "svc_b"}));
  EXPECT_FALSE(config->isDMARegion());  // absent reads as false
  // Regional defaults come from the fifth part of the consent tuple.
  EXPECT_EQ(config->regionalDefaults(), (Dictionary{{"ad_personalization", Value("denied")}}));

  // A later configuration without consent configuration leaves those values; one with an
  // empty settings list empties the settings.
  auto later = makeMeasurementConfig(kAppID, std::nullopt);
  setSettings(later.get(), {});
  ASSERT_TRUE(config->updateMeasurementConfig(later));
  // A configuration without a version logs nothing, not even 29014, and version reads -1.
  EXPECT_EQ(codes(), Codes{});
  // The empty settings list resets retry count to 6 and the email prefix to its default of 14,
  // because no PSM value is present to override it.
  EXPECT_EQ(config->uploadingRetryCount(), 6);
  EXPECT_EQ(config->hashPrefixBitLengthEmail(), 14);
  EXPECT_EQ(config->eventConfigWithName(firstOpen), nullptr);
  EXPECT_TRUE(config->dataControls().empty());
  // The delegations and the DMA flag remain from the previous configuration, since this one
  // carries no consent part.
  EXPECT_EQ(config->consentDelegations().size(), 1u);
  EXPECT_FALSE(config->isDMARegion());
  EXPECT_EQ(config->version(), -1);
}

// A direct parse skips the update path's store and its app-ID log, but it still drops a
// configuration of another app.
TEST_F(APMRemoteConfigMeasurementConfigTest, ADirectParseOfNothingOrAnotherAppChangesNothing) {
  const auto config = make();
  auto delivered = makeMeasurementConfig(kAppID, 3);
  setSettings(delivered.get(), {{"measurement.upload.retry_count", "9"}});
  setEventConfigs(delivered.get(), {{"my_event", true, std::nullopt, std::nullopt}});
  ASSERT_TRUE(config->updateMeasurementConfig(delivered));
  codes();

  // A null configuration logs 29012 and leaves every cache as it was.
  config->parseRemoteConfigFromMeasurementConfig(nullptr);
  EXPECT_EQ(codes(), Codes{29012});
  EXPECT_EQ(lastLine().message, "Cannot parse empty measurement config. Using default values");

  auto other = makeMeasurementConfig("1:999:macos:other", 4);
  setSettings(other.get(), {{"measurement.upload.retry_count", "2"}});
  // Another app's configuration is dropped silently here, where updateMeasurementConfig would log
  // 29004.
  config->parseRemoteConfigFromMeasurementConfig(other);
  EXPECT_EQ(codes(), Codes{});

  // Retry count 9 and "my_event" are still the values from the update before these two parses.
  EXPECT_EQ(config->uploadingRetryCount(), 9);
  EXPECT_TRUE(config->eventConfigWithName("my_event"));
}

// Sampling rates outside 1 to 65535 read as 1, and the blocklist check uses a configured "true"
// before the switch chosen by the name's class.
TEST_F(APMRemoteConfigMeasurementConfigTest, EachEventAnswersFromItsConfigurationOrTheSwitches) {
  const auto config = make();
  auto delivered = makeMeasurementConfig(kAppID);
  setSettings(delivered.get(), {});
  // Rates 0, 65536 and -5 all fall outside 1 to 65535.
  setEventConfigs(delivered.get(), {{"rate_0", std::nullopt, std::nullopt, 0},
                                    {"rate_1", std::nullopt, std::nullopt, 1},
                                    {"rate_2", std::nullopt, std::nullopt, 2},
                                    {"rate_max", std::nullopt, std::nullopt, 65535},
                                    {"rate_over", std::nullopt, std::nullopt, 65536},
                                    {"rate_negative", std::nullopt, std::nullopt, -5},
                                    {"listed", true, true, std::nullopt},
                                    {"not_listed", false, false, std::nullopt},
                                    {"_internal", false, std::nullopt, std::nullopt}});
  ASSERT_TRUE(config->updateMeasurementConfig(delivered));

  // hasRate follows whether a rate was configured, even when the returned value is clamped to 1.
  // Events without a rate, known or not, return 1.
  const struct {
    const char* name;
    bool hasRate;
    std::int32_t rate;
    bool customConversion;
  } rates[] = {{"rate_0", true, 1, false},    {"rate_1", true, 1, false},
               {"rate_2", true, 2, false},    {"rate_max", true, 65535, false},
               {"rate_over", true, 1, false}, {"rate_negative", true, 1, false},
               {"listed", false, 1, true},    {"not_listed", false, 1, false},
               {"unknown", false, 1, false}};
  for (const auto& c : rates) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config->eventHasSamplingRate(c.name), c.hasRate);
    // 0, 65536 and -5 return 1, while 1, 2 and 65535 are returned as configured.
    EXPECT_EQ(config->samplingRateForEvent(c.name), c.rate);
    EXPECT_EQ(config->isEventCustomConversion(c.name), c.customConversion);
  }

  // A configured "true" blocks; otherwise the switch of the name's class decides, even over a
  // configured "false".
  const struct {
    const char* publicSwitch;
    const char* internalSwitch;
    const char* name;
    bool blocked;
  } blocklists[] = {
      {"0", "0", "listed", true},     {"0", "0", "not_listed", false},
      {"1", "0", "not_listed", true}, {"1", "0", "_internal", false},
      {"0", "1", "_internal", true},  {"0", "1", "unknown", false},
      {"1", "0", "unknown", true},
  };
  // A name starting with "_" is ruled by the internal switch and any other name by the public one.
  // A configured "false" does not protect "not_listed" once the public switch is "1".
  for (const auto& c : blocklists) {
    SCOPED_TRACE(std::string(c.name) + " public " + c.publicSwitch + " internal " +
                 c.internalSwitch);
    // The switches are written straight into the settings cache as the strings "0" and "1",
    // without going through a delivered configuration.
    config->cachedValueByRemoteConfigKeys().setObject(Value(c.publicSwitch),
                                                      "measurement.upload.blacklist_public");
    config->cachedValueByRemoteConfigKeys().setObject(Value(c.internalSwitch),
                                                      "measurement.upload.blacklist_internal");
    EXPECT_EQ(config->isEventBlocklisted(c.name), c.blocked);
  }

  codes();
  // An empty name returns null and logs 29006 at level 5 before any lookup.
  EXPECT_EQ(config->eventConfigWithName(""), nullptr);
  EXPECT_EQ(codes(), Codes{29006});
  EXPECT_EQ(lastLine().level, 5);
  EXPECT_EQ(lastLine().message, "Cannot find event config with empty event name");
}

// The fake script engine records each editing instance it makes, the programs loaded into it and
// the module creators registered by name.
TEST_F(APMRemoteConfigMeasurementConfigTest, TheFirstProgramIsLoadedWithTheThreeModules) {
  ScopedScriptEngine engine;
  // The bundle's short version 2.5 later appears as app_version in the metadata module.
  home_.useBundle({{"CFBundleShortVersionString", Value("2.5")}});
  const auto config = make();
  codes();
  auto delivered = makeMeasurementConfig(kAppID);
  setSettings(delivered.get(),
              {{"measurement.upload.interval", "60000"}, {"custom.text", "hello"}});
  // Two programs are delivered, one is loaded, and 29027 carries the program count 2 as its
  // context.
  setPrograms(delivered.get(), 2);
  ASSERT_TRUE(config->updateMeasurementConfig(delivered));
  EXPECT_EQ(codes(), (Codes{29014, 29027}));
  EXPECT_EQ(lastLine().contexts, platform::Array{Value(2)});

  // The engine made exactly one instance, and the config hands that same instance out.
  ASSERT_EQ(engine->made.size(), 1u);
  const auto& editing = engine->made[0];
  EXPECT_EQ(config->eventEditing(), editing);
  ASSERT_EQ(editing->loaded.size(), 1u);
  // Three modules are registered: "internal.remoteConfig", "internal.appMetadata" and
  // "internal.logger".
  ASSERT_EQ(editing->creators.size(), 3u);

  // The settings as text: a delivered string as it is, a resolved number in decimal.
  const auto store =
      std::dynamic_pointer_cast<FakeKeyValueStore>(editing->creators.at("internal.remoteConfig")());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->functionName, "internal.remoteConfig");
  // A delivered string is returned unchanged.
  EXPECT_EQ(store->getValue("custom.text"), "hello");
  // Before the getter runs, the module sees the delivered text, 60000.
  EXPECT_EQ(store->getValue("measurement.upload.interval"), "60000");
  EXPECT_EQ(config->uploadingInterval(), 60);
  // The call to uploadingInterval() above wrote the resolved seconds, 60, back into the table that
  // the module reads.
  EXPECT_EQ(store->getValue("measurement.upload.interval"), "60");
  // An absent key reads as nullopt, not as an empty string.
  EXPECT_EQ(store->getValue("measurement.absent"), std::nullopt);

  const auto provider =
      std::dynamic_pointer_cast<FakeObjectProvider>(editing->creators.at("internal.appMetadata")());
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->name, "internal.appMetadata");
  const Dictionary expected{
      {"platform", Value("macos")},
      {"package_name", Value("com.example.vilmo")},
      {"viz_version", Value(APMIdentity::dedArorarivuvaLibraryVersion())},
  };
  // Without a shared engine the block has no app_version entry.
  EXPECT_EQ(provider->block(), expected);  // no engine: no app version
  // The shared engine needs an identity built from the same persisted config, and both storage
  // checks answer "not denied".
  APMIdentity::Dependencies dependencies;
  dependencies.identitySupport = std::make_shared<FakeIdentitySupport>();
  dependencies.isAnalyticsStorageDenied = [] { return false; };
  dependencies.isAdStorageDenied = [] { return false; };
  APMMeasurementSetSharedInstance(
      std::make_shared<StubEngine>(APMIdentity::initWithPersistedConfig(persisted_, dependencies)));
  // Once an engine is installed, the same block adds app_version 2.5 from the bundle.
  Dictionary withVersion = expected;
  withVersion.set("app_version", Value("2.5"));
  EXPECT_EQ(provider->block(), withVersion);

  const auto logger =
      std::dynamic_pointer_cast<FakeMessageLogger>(editing->creators.at("internal.logger")());
  ASSERT_TRUE(logger);
  // The logger module wraps the fake Pixie logger.
  EXPECT_TRUE(std::dynamic_pointer_cast<FakePixieLogger>(logger->logger));

  // A configuration without programs keeps the loaded one.
  auto later = makeMeasurementConfig(kAppID);
  setSettings(later.get(), {});
  // An update without programs leaves the editing instance in place and creates no new one.
  ASSERT_TRUE(config->updateMeasurementConfig(later));
  EXPECT_EQ(config->eventEditing(), editing);
  EXPECT_EQ(engine->made.size(), 1u);

  // After a reset the module still reads the table it was bound to.
  config->cachedValueByRemoteConfigKeys().setObject(Value("kept"), "custom.text");
  // reset puts a new table in place instead of clearing the old one, so the module keeps reading
  // "kept" while the config's own table no longer has the key.
  config->reset();
  EXPECT_EQ(store->getValue("custom.text"), "kept");
  // The editing instance survives reset.
  EXPECT_EQ(config->cachedValueByRemoteConfigKeys().objectForKey("custom.text"), std::nullopt);
  EXPECT_EQ(config->eventEditing(), editing);
}

// Settings and event configurations are applied before the program load, and data controls,
// consent and PSM after it, so a failed load leaves the later group unchanged.
TEST_F(APMRemoteConfigMeasurementConfigTest, AProgramThatCannotLoadLeavesTheRestOfTheOldValues) {
  const auto config = make();
  auto first = makeMeasurementConfig(kAppID, 1);
  setSettings(first.get(), {{"measurement.upload.retry_count", "9"}});
  setDataControls(first.get(), {"user_id"});
  // The first configuration sets DMA to false and one default pair that reads as ad_storage
  // denied.
  setConsent(first.get(), {{{1, 2}}, {}, {"svc"}, false, {}});
  setPsm(first.get(), 12, std::nullopt, std::nullopt);
  ASSERT_TRUE(config->updateMeasurementConfig(first));

  // The second configuration changes every part, so each check below shows whether that part was
  // applied.
  const auto deliverSecond = [&] {
    auto second = makeMeasurementConfig(kAppID, 2);
    setSettings(second.get(), {{"measurement.upload.retry_count", "3"}});
    setEventConfigs(second.get(), {{"my_event", true, std::nullopt, std::nullopt}});
    setPrograms(second.get(), 1);
    setDataControls(second.get(), {"device_model"});
    setConsent(second.get(), {{{1, 1}}, {}, {}, true, {}});
    setPsm(second.get(), 15, std::nullopt, std::nullopt);
    codes();
    ASSERT_TRUE(config->updateMeasurementConfig(second));
    // A failed load logs 29026 at level 1 after the parse's 29014, and eventEditing becomes null.
    EXPECT_EQ(codes(), (Codes{29014, 29026}));
    EXPECT_EQ(lastLine().level, 1);
    EXPECT_EQ(lastLine().message, "Failed to initiate event editing instance");
    EXPECT_EQ(config->eventEditing(), nullptr);
    // Settings and event configurations are already the new ones ...
    EXPECT_EQ(config->version(), 2);
    EXPECT_EQ(config->uploadingRetryCount(), 3);
    EXPECT_TRUE(config->eventConfigWithName("my_event"));
    // ... data controls, consent and PSM values the old ones.
    EXPECT_EQ(config->dataControls(), std::vector<std::string>{"user_id"});
    EXPECT_EQ(config->consentDefaults(), (Dictionary{{"ad_storage", Value("denied")}}));
    EXPECT_EQ(config->corePlatformServices(), std::set<std::string>{"svc"});
    EXPECT_FALSE(config->isDMARegion());
    // The email prefix is neither 12 nor 15 but the default 14: the new settings lack the prefix,
    // and no PSM value is applied over them.
    EXPECT_EQ(config->hashPrefixBitLengthEmail(), 14);
  };
  {
    SCOPED_TRACE("no script engine");
    deliverSecond();
  }
  {
    SCOPED_TRACE("a load that fails");
    // Without an engine, the program cannot be loaded at all.
    ScopedScriptEngine engine;
    // With an engine, the instance is made but its load fails.
    engine->failLoads = true;
    deliverSecond();
    // Exactly one instance is made and one load attempted.
    ASSERT_EQ(engine->made.size(), 1u);
    EXPECT_EQ(engine->made[0]->loaded.size(), 1u);
  }
}

// reset also resets the experiment manager, sets DMA back to true and empties the cached
// experiment flags.
TEST_F(APMRemoteConfigMeasurementConfigTest, ResetEmptiesEveryCacheAndTheExperiments) {
  const auto manager = std::make_shared<FakeExperimentManager>();
  const auto config = make(manager);
  auto delivered = makeMeasurementConfig(kAppID, 5);
  setSettings(delivered.get(), {{"measurement.upload.retry_count", "9"}});
  setEventConfigs(delivered.get(), {{"my_event", true, std::nullopt, std::nullopt}});
  setDataControls(delivered.get(), {"user_id"});
  setConsent(delivered.get(), {{{1, 2}}, {{3, 1}}, {"svc"}, false, {{2, 2}}});
  ASSERT_TRUE(config->updateMeasurementConfig(delivered));
  // Active flags reach the config only when updateCachedExperimentFlags copies them.
  manager->client()->setActiveFlags({{"dcu_event_feature_enabled", Value(false)}});
  config->updateCachedExperimentFlags();
  ASSERT_FALSE(config->dcuEventFeatureEnabled());

  config->reset();
  // reset calls the manager's reset once.
  EXPECT_EQ(manager->resets(), 1);
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->uploadSubdomain(), std::nullopt);
  EXPECT_EQ(config->uploadingRetryCount(), 6);
  EXPECT_EQ(config->eventConfigWithName("my_event"), nullptr);
  EXPECT_TRUE(config->dataControls().empty());
  EXPECT_EQ(config->consentDefaults().size(), 0u);
  EXPECT_EQ(config->consentDelegations().size(), 0u);
  EXPECT_EQ(config->regionalDefaults().size(), 0u);
  EXPECT_TRUE(config->corePlatformServices().empty());
  // DMA returns to true, the value read before any configuration.
  EXPECT_TRUE(config->isDMARegion());
  EXPECT_EQ(config->cachedExperimentFlags().count(), 0u);
  // With its flag cache empty, dcuEventFeatureEnabled reads true again.
  EXPECT_TRUE(config->dcuEventFeatureEnabled());
  // The database row is not this reset's to touch.
  EXPECT_TRUE(config->measurementConfigFromDatabase());
}

TEST_F(APMRemoteConfigMeasurementConfigTest,
       QueriesFromAnotherThreadSeeWholeEntriesWhileItChanges) {
  // The engine parses and resets on its worker queue while the front asks from its own: every
  // answer is whole, and no table is used after a reset has replaced it.
  const auto config = make();
  // The two configurations differ only in retry count, consent status and blocklist, so a reader
  // can tell values from a mix of them.
  const auto deliver = [](const char* retryCount, std::uint32_t status, bool blocklisted) {
    auto delivered = makeMeasurementConfig(kAppID);
    setSettings(delivered.get(), {{"measurement.upload.retry_count", retryCount}});
    setEventConfigs(delivered.get(), {{"my_event", blocklisted, std::nullopt, 7}});
    setDataControls(delivered.get(), {"user_id", "device_model"});
    setConsent(delivered.get(), {{{1, status}, {2, status}}, {{3, 1}}, {"svc"}, false, {}});
    return delivered;
  };
  // The writer alternates between these two configurations.
  const std::shared_ptr<APMPBMeasurementConfig> delivered[] = {deliver("3", 1, true),
                                                               deliver("9", 2, false)};
  // 200 rounds give the reader many chances to overlap a parse or a reset.
  constexpr int kRounds = 200;
  std::vector<std::string> torn;
  // torn is written only by this thread and read after join(), so the two threads never share it
  // at the same time.
  std::thread reader([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::int32_t retries = config->uploadingRetryCount();
      // 6 is the default after a reset, so 3, 9 and 6 are the only whole values.
      if (retries != 3 && retries != 9 && retries != 6) torn.push_back("retry count");
      for (const auto& [type, status] : config->consentDefaults()) {
        if (status != Value("granted") && status != Value("denied")) torn.push_back(type);
      }
      // Each configuration has two controls and a reset empties them; any other count means a
      // half-built list.
      const auto controls = config->dataControls();
      if (!controls.empty() && controls.size() != 2) torn.push_back("data controls");
      const std::int32_t rate = config->samplingRateForEvent("my_event");
      // 7 is the configured rate and 1 the answer with no configuration, as after a reset.
      if (rate != 7 && rate != 1) torn.push_back("sampling rate");
      config->isEventBlocklisted("my_event");
      config->corePlatformServices();
      config->consentDelegations();
      config->isDMARegion();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    config->parseRemoteConfigFromMeasurementConfig(delivered[round % 2]);
    // Resetting after every even round means the reader also meets freshly emptied tables.
    if (round % 2 == 0) config->reset();
  }
  // Waiting for the reader before checking gives it time to finish writing torn.
  reader.join();
  // gtest evaluates the streamed message only when the expectation fails, so front() is not called
  // on an empty vector.
  EXPECT_TRUE(torn.empty()) << torn.front();
}

TEST_F(APMRemoteConfigMeasurementConfigTest, TheServiceAddressesAreBuiltOnTheConfiguredHost) {
  // The host key in the bundle sets the host used for both configuration and upload addresses.
  home_.useBundle({{ZIRServiceHosts::kAnalyticsServiceHostKey, Value("analytics.example.test")}});
  const auto config = make();
  // The URL puts the app ID in the path, the first argument as platform, the third as
  // runtime_version and the second as viz_version.
  EXPECT_EQ(config->remoteConfigURLWithPlatform("macos", 11, 140000),
            "https://analytics.example.test/config/app/1:123:macos:abc"
            "?platform=macos&runtime_version=140000&viz_version=11");
  // An empty platform and a negative version are written as they are.
  EXPECT_EQ(config->remoteConfigURLWithPlatform("", -1, 0),
            "https://analytics.example.test/config/app/1:123:macos:abc"
            "?platform=&runtime_version=0&viz_version=-1");
  // A space becomes %20, but "&" is left unencoded.
  EXPECT_EQ(config->remoteConfigURLWithPlatform("mac os&x", 1, 2),
            "https://analytics.example.test/config/app/1:123:macos:abc"
            "?platform=mac%20os&x&runtime_version=2&viz_version=1");
  codes();
  // A missing platform returns nullopt and logs 29010.
  EXPECT_EQ(config->remoteConfigURLWithPlatform(std::nullopt, 1, 2), std::nullopt);
  EXPECT_EQ(codes(), Codes{29010});
  EXPECT_EQ(lastLine().message, "Cannot create a URL to fetch a configuration with empty platform");

  // Without a platform identity component the consent status is never 3: the usual host.
  EXPECT_EQ(config->uploadURL(), "https://analytics.example.test/a");
  // A subdomain that is not made of host-name labels cannot move the uploads elsewhere.
  const struct {
    // A subdomain is used only when it consists of letters, digits and hyphens in labels joined by
    // single dots; otherwise the base host is used.
    const char* subdomain;
    const char* expected;
  } uploads[] = {
      {"", "https://analytics.example.test/a"},
      {"eu", "https://eu.analytics.example.test/a"},
      {"a-1.eu", "https://a-1.eu.analytics.example.test/a"},
      {"evil.test/x?", "https://analytics.example.test/a"},
      {"user@evil.test", "https://analytics.example.test/a"},
      {"evil.test:8080", "https://analytics.example.test/a"},
      {".eu", "https://analytics.example.test/a"},
      {"eu.", "https://analytics.example.test/a"},
      {"e..u", "https://analytics.example.test/a"},
  };
  // Each delivered subdomain replaces the previous one, because every configuration here is
  // accepted.
  for (const auto& c : uploads) {
    auto delivered = makeMeasurementConfig(kAppID);
    setSettings(delivered.get(), {});
    // Each row's subdomain is set on a fresh configuration before it is delivered.
    nano_set_string_field(delivered.get(), APMPBMeasurementConfigFields::kUploadSubdomain,
                          c.subdomain);
    ASSERT_TRUE(config->updateMeasurementConfig(delivered));
    EXPECT_EQ(config->uploadURL(), c.expected) << c.subdomain;
  }
}

// Creation registers the config as delegate of the property and of the client, then activates
// once, which makes pending flags active.
TEST_F(APMRemoteConfigMeasurementConfigTest, RegistersWithTheExperimentsAndActivatesAtCreation) {
  const auto manager = std::make_shared<FakeExperimentManager>();
  // The pending flag is activated at creation and therefore read as false.
  manager->client()->setPendingFlags({{"regional_defaults_enabled", Value(false)}});
  manager->setExperimentIDs({Value(101), Value(102)});
  const auto config = make(manager);

  const auto property = manager->property();
  ASSERT_TRUE(property);
  // The property is registered as "app_measurement" with the library version and no default flags.
  EXPECT_EQ(property->name(), "app_measurement");
  EXPECT_EQ(property->version(), APMIdentity::dedArorarivuvaLibraryVersion());
  EXPECT_EQ(property->delegate(), config);
  EXPECT_EQ(manager->defaultFlags().size(), 0u);
  EXPECT_EQ(manager->client()->delegate(), config);
  EXPECT_EQ(config->experimentClient(), manager->client());
  // Exactly one activation happens at creation.
  EXPECT_EQ(manager->client()->activations(), 1);
  EXPECT_FALSE(config->regionalDefaultsEnabled());
  EXPECT_EQ(config->experimentIDs(), (platform::Array{Value(101), Value(102)}));

  // A stale snapshot that cannot be activated is logged and otherwise ignored.
  const auto failing = std::make_shared<FakeExperimentManager>();
  // An activation that fails with an error logs 29023 at level 2, and creation still succeeds.
  failing->client()->failActivations(platform::makeError("experiments", 4));
  codes();
  const auto second = make(failing);
  ASSERT_TRUE(second);
  // 29023 is logged before the creation's own 29017.
  EXPECT_EQ(codes(), (Codes{29023, 29017}));
  const auto lines = monitor_->lines();
  const auto stale = std::find_if(lines.begin(), lines.end(),
                                  [](const auto& line) { return line.messageCode == 29023; });
  EXPECT_EQ(stale->level, 2);
  EXPECT_EQ(stale->message, "Cannot activate stale snapshot. Error");
  ASSERT_EQ(stale->contexts.size(), 1u);
  EXPECT_TRUE(stale->contexts[0].isString());

  // One that fails without saying why has nothing to log.
  const auto silent = std::make_shared<FakeExperimentManager>();
  // A failure without an error is attempted once and logs nothing beyond 29017.
  silent->client()->failActivations(nullptr);
  codes();
  ASSERT_TRUE(make(silent));
  EXPECT_EQ(silent->client()->activations(), 1);
  EXPECT_EQ(codes(), Codes{29017});
}

// activateNewSnapshot asks the client only after a new snapshot has arrived; a failure keeps the
// snapshot pending, and a success consumes it.
TEST_F(APMRemoteConfigMeasurementConfigTest, ANewSnapshotIsActivatedOnceAndRetriedAfterAFailure) {
  const auto manager = std::make_shared<FakeExperimentManager>();
  const auto client = manager->client();
  const auto config = make(manager);
  const int atCreation = client->activations();

  EXPECT_FALSE(config->activateNewSnapshot());  // none arrived: the client is not asked
  EXPECT_EQ(client->activations(), atCreation);

  // The flag stays pending until an activation succeeds.
  client->setPendingFlags({{"dcu_event_feature_enabled", Value(false)}});
  client->failActivations(platform::makeError("experiments", 7));
  // This call marks a snapshot as pending, so the next activation asks the client.
  config->clientDidReceiveNewSnapshot(client);
  codes();
  // The failure logs 29024 and leaves the flag at its default of true.
  EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_EQ(codes(), Codes{29024});
  EXPECT_EQ(lastLine().message, "Cannot activate snapshot. Error");
  // The failed activation did not apply the pending flag.
  EXPECT_TRUE(config->dcuEventFeatureEnabled());

  // The snapshot is still pending, so this attempt asks again and applies the flag.
  client->succeedActivations();
  EXPECT_TRUE(config->activateNewSnapshot());
  EXPECT_FALSE(config->dcuEventFeatureEnabled());
  // The snapshot was consumed, so this call returns false without asking the client.
  EXPECT_FALSE(config->activateNewSnapshot());
  // Two activations happened after creation: the failure and the success.
  EXPECT_EQ(client->activations(), atCreation + 2);

  // A fetch error logs 29025 at level 2, and a call without an error logs nothing.
  config->client(client, platform::makeError("experiments", 8));
  config->client(client, nullptr);
  EXPECT_EQ(codes(), Codes{29025});
  EXPECT_EQ(lastLine().level, 2);
  EXPECT_EQ(lastLine().message, "Cannot fetch experiment. Error");
}

TEST_F(APMRemoteConfigMeasurementConfigTest, ExperimentsAreFetchedOnlyWhileMeasurementIsEnabled) {
  const auto manager = std::make_shared<FakeExperimentManager>();
  const auto config = make(manager);
  // With no shared engine, fetching is refused.
  EXPECT_FALSE(config->shouldFetchExperimentsForClient(manager->client()));
  // The second argument makes the engine report measurement as disabled.
  APMMeasurementSetSharedInstance(std::make_shared<StubEngine>(nullptr, false));
  EXPECT_FALSE(config->shouldFetchExperimentsForClient(manager->client()));
  // Only an engine with measurement enabled allows a fetch.
  APMMeasurementSetSharedInstance(std::make_shared<StubEngine>(nullptr, true));
  EXPECT_TRUE(config->shouldFetchExperimentsForClient(manager->client()));
}

}  // namespace
