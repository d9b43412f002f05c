// The built application while another program holds its analytics database, as a sqlite3
// shell left in a transaction does: asked to quit meanwhile, it still quits at once, with one
// line naming the file the waiting events were for and one counting those not stored.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRServiceHosts.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/temp_home.h"
#include "vilmo/tests/app_child_environment.h"

namespace analytics_busy_store_test {

constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
// Debug mode copies the analytics lines to standard error.
const std::vector<std::string> kArguments{"-DAVOdazaradoDebugEnabled", "-ZIRLoggerForceSTDERR"};
// Real seconds: the child is a whole application under the sanitizers.
constexpr double kPatience = 90;
// The one bound of a whole quit, and what a loaded machine running the sanitizers adds to it.
constexpr double kQuitBoundSeconds = 10;
constexpr double kSlack = 10;

using testing_support::occurrences;

// A temporary home whose launches send analytics to a loopback fake, and the path of its
// analytics database.
class AnalyticsBusyStoreTest : public ::testing::Test {
 protected:
  AnalyticsBusyStoreTest() {
    environment_[ZIRServiceHosts::kAnalyticsServiceHostEnvironment] = service_.baseURL();
  }

  testing_support::TemporaryHome home_;
  testing_support::FakeAnalyticsService service_{kAppID};
  std::map<std::string, std::string> environment_ = vilmo_test::appChildEnvironment(home_);
  const std::filesystem::path database_ =
      home_.dataHome() / "com.vilmo.app/Rerora/Measurement/rerora-app-measurement.sql";
};

TEST_F(AnalyticsBusyStoreTest, AQuitWhileAnotherProgramHoldsTheDatabaseIsShortAndCountsWhatWaited) {
  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
  // Analytics has started and stored its first events.
  ASSERT_TRUE(service_.waitForUploads(1, kPatience)) << app.output();
  ASSERT_TRUE(std::filesystem::exists(database_)) << app.output();

  // The user's shell, in a transaction that keeps every other program out; it waits its turn
  // while the application writes.
  sqlite3* shell = nullptr;
  const int opened = sqlite3_open(database_.c_str(), &shell);
  sqlite3_busy_timeout(shell, 60000);
  const int began = sqlite3_exec(shell, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (opened != SQLITE_OK || began != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(shell);
    sqlite3_close(shell);
    return;
  }

  const auto asked = std::chrono::steady_clock::now();
  app.sendSignal(SIGTERM);
  const auto status = app.waitForExit(kPatience);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
  sqlite3_exec(shell, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(shell);

  ASSERT_EQ(status, 0) << app.output();
  EXPECT_LT(took.count(), kQuitBoundSeconds + kSlack) << app.output();
  // What the application logged as it quit could not be stored, and says so once, by name.
  const std::string output = app.output();
  EXPECT_EQ(occurrences(output, "Events wait for the analytics database " + database_.string()), 1u)
      << output;
  EXPECT_EQ(occurrences(output, " events not stored: " + database_.string() + " is busy"), 1u)
      << output;
  EXPECT_EQ(occurrences(output, "Unable to process conditional user property"), 0u) << output;
}

std::size_t count(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// A launch while the user's shell reads the database for 15 s: the launch's events wait for the
// file, said once by its name, and every one is stored and sent once the shell lets go.
TEST_F(AnalyticsBusyStoreTest, ALaunchWhileAnotherProgramReadsTheDatabaseLosesNoEvent) {
  const auto launches = [&] { return count(service_.uploadedEventNames(), "app_launch"); };
  const auto waitForLaunches = [&](std::size_t wanted) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    while (launches() < wanted && std::chrono::steady_clock::now() < deadline) {
      service_.waitForUploads(service_.uploads().size() + 1, 1);
    }
    return launches() >= wanted;
  };
  {
    testing_support::RunningChild first(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_TRUE(waitForLaunches(1)) << first.output();
    first.sendSignal(SIGTERM);
    ASSERT_EQ(first.waitForExit(kPatience), 0) << first.output();
  }

  // A query in a transaction, as a shell leaves it: others may read, nobody may write.
  sqlite3* shell = nullptr;
  ASSERT_EQ(sqlite3_open(database_.c_str(), &shell), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(shell, "BEGIN; SELECT count(*) FROM raw_events;", nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(shell);
  testing_support::RunningChild second(VILMO_EXECUTABLE, kArguments, environment_);
  const bool waited = second.waitForOutput("Events wait for the analytics database", kPatience);
  std::this_thread::sleep_for(std::chrono::seconds(15));
  sqlite3_exec(shell, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(shell);
  ASSERT_TRUE(waited) << second.output();

  EXPECT_TRUE(waitForLaunches(2)) << ::testing::PrintToString(service_.uploadedEventNames())
                                  << second.output();
  second.sendSignal(SIGTERM);
  ASSERT_EQ(second.waitForExit(kPatience), 0) << second.output();
  const std::string output = second.output();
  EXPECT_EQ(occurrences(output, "Events wait for the analytics database " + database_.string()), 1u)
      << output;
  EXPECT_EQ(occurrences(output, " events not stored"), 0u) << output;
}

}  // namespace analytics_busy_store_test
