// A launch over a home where something else stands in the analytics folder's place: the
// configuration files are the folder's first readers, and analytics runs in that same launch.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "analytics/engine/tests/stored_events.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIVAzudezu.h"
#include "platform/files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace store_folder_test {

namespace fs = std::filesystem;

constexpr const char* kAppID = "1:123:ios:abc";

// The launch, in a process of its own (the persisted configuration is made once per process),
// in the parent's home and bundle: the app is configured as the application does it, which
// starts analytics, and what it logs is stored.
TEST(APMMeasurementStoreFolderChild, DISABLED_LaunchesAndLogsAnEvent) {
  DAVOdazarado::load();
  VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID(kAppID, "123"));
  DAVOdazarado::logEventWithName("folder_check", {{"n", 1}});
  APMAnalytics::queue()->sync([] {});
  ASSERT_TRUE(APMPersistedConfig::sharedInstance());
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  const auto core = APMMeasurement::sharedInstance();
  for (int round = 0; round < 3; ++round) core->workerQueue()->sync([] {});
  ASSERT_TRUE(core->database());
  bool stored = false;
  for (const auto& event : analytics_test::storedEvents(core)) {
    stored = stored || (event.name == "folder_check" && event.integer("n") == 1);
  }
  EXPECT_TRUE(stored);
}

TEST(APMMeasurementStoreFolderTest, SomethingInTheFoldersPlaceIsSetAsideAndAnalyticsRuns) {
  const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> kinds[] = {
      {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "not a folder"; }},
      {"a link to a folder elsewhere",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    testing_support::TemporaryHome home;
    const fs::path bundle = home.useBundle({});
    const fs::path folder = fs::path(APMApplicationSupportPath("any")).parent_path();
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(folder.parent_path());
    fs::create_directories(elsewhere);
    make(folder, elsewhere);

    const auto result = testing_support::runTestInChildProcess(
        "APMMeasurementStoreFolderChild.DISABLED_LaunchesAndLogsAnEvent",
        {{"VILMO_BUNDLE_PATH", bundle.string()}});
    EXPECT_TRUE(result.passed()) << result.output;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(APMApplicationSupportPath(APMMeasurement::kDatabaseName)));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    bool setAside = false;
    for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
      setAside = setAside || entry.path().filename().string().starts_with("Measurement.damaged-");
    }
    EXPECT_TRUE(setAside);
  }
}

}  // namespace store_folder_test
