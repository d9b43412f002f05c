// The installed script engine as the analytics configuration uses it: a delivered program
// that reads the settings, the application's facts and logs through its modules loads.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "analytics/script/APMPScriptEngine.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "analytics/script/tests/script_harness.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace apmp_script_engine_test {

using script_harness::Call;
using script_harness::Get;
using script_harness::Let;
using script_harness::Method;
using script_harness::Num;
using script_harness::Op;
using script_harness::Str;

// The same identifier builds the remote config and the delivered measurement config.
constexpr const char* kAppID = "1:123:macos:abc";

// A call to the script's require with a module name. The program below loads its remote-config,
// app-metadata and logger modules through it.
script_harness::Entity Require(std::string name) { return Call("require", {Str(std::move(name))}); }

class ScriptEngineInstallTest : public testing_support::TemporaryHomeTest {
 protected:
  // Order matters: the database is built on the persisted config, and APMPScriptEngine::load()
  // installs the engine that APMPInstalledScriptEngine() later returns.
  void SetUp() override {
    home_.useBundle();
    persisted_ = APMPersistedConfig::initWithSuiteName("script-engine-test");
    ASSERT_TRUE(persisted_);
    platform::ErrorPtr error;
    database_ =
        APMDatabase::initWithDatabaseName("script-engine-measurement.sql", persisted_, &error);
    ASSERT_TRUE(database_) << (error ? error->description() : "");
    APMPScriptEngine::load();
  }
  // Uninstalls the engine so no later test finds it still in place.
  void TearDown() override { APMPSetScriptEngine(nullptr); }

  // The codes of the lines logged so far, without the scheduler's main-thread notice.
  std::vector<std::int64_t> codes() const {
    std::vector<std::int64_t> result;
    for (const auto& line : monitor_->lines()) {
      if (line.messageCode != 30001) result.push_back(line.messageCode);
    }
    return result;
  }

  // Records every logged line, for codes() and lineWithCode().
  analytics_test::ScopedMonitor monitor_;
  testing_support::ManualClockScope clock_;
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(ScriptEngineInstallTest, TheLoadHookInstallsTheEngineThatRunsADeliveredProgram) {
  ASSERT_TRUE(std::dynamic_pointer_cast<APMPScriptEngine>(APMPInstalledScriptEngine()));
  const auto config = APMRemoteConfig::initWithAppID(std::string(kAppID), database_, nullptr);
  ASSERT_TRUE(config);

  // The program reads "custom.text" from these settings. It falls back to its second argument for
  // the absent key, so greeting becomes "hello" and missing becomes 0.
  auto delivered = analytics_test::makeMeasurementConfig(kAppID);
  analytics_test::setSettings(delivered.get(), {{"custom.text", "hello"}});
  const auto program = script_harness::Program({
      Let("greeting",
          Method(Require("internal.remoteConfig"), "getValue", {Str("custom.text"), Str("none")})),
      Let("missing",
          Method(Require("internal.remoteConfig"), "getValue", {Str("custom.absent"), Num(0)})),
      Let("meta", Require("internal.appMetadata")),
      Let("facts", Call("meta")),
      Method(Require("internal.logger"), "log",
             {Num(3), Str("loaded"), Get("greeting"), Op("16", {Get("facts"), Str("platform")}),
              Op("16", {Get("facts"), Str("package_name")})}),
  });
  ASSERT_TRUE(program);
  analytics_test::setMessages(delivered.get(), APMPBMeasurementConfigFields::kPrograms,
                              std::vector<std::shared_ptr<APMPBProgram>>{program});
  // The delivered program runs during this update, so its globals and its log line can be checked
  // only after it.
  ASSERT_TRUE(config->updateMeasurementConfig(delivered));

  const auto editing = std::dynamic_pointer_cast<APMPScriptEventEditing>(config->eventEditing());
  ASSERT_TRUE(editing);
  const auto all = codes();
  EXPECT_EQ(std::count(all.begin(), all.end(), 29026), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), 29027), 1);

  const auto& global = editing->runtime().globalScope();
  EXPECT_EQ(script_harness::Describe(global->valueForName(u"greeting")), "\"hello\"");
  EXPECT_EQ(script_harness::Describe(global->valueForName(u"missing")), "0");

  // The script logs at level 3 and the line is recorded at level 7. The extra log arguments become
  // the line's contexts in call order: the greeting, then the two app facts.
  const auto line = monitor_->lineWithCode(24005);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 7);
  EXPECT_EQ(line->message, "loaded");
  EXPECT_EQ(line->contexts, (platform::Array{platform::Value("hello"), platform::Value("macos"),
                                             platform::Value("com.example.vilmo")}));
}

}  // namespace apmp_script_engine_test
