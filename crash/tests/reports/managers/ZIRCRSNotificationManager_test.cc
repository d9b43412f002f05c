// The application-state listener: "com.zaruvika.in-background" of the current report follows the
// application from start-up through resigning active and becoming active again, as read back
// from the report's internal key files. The capture context and the default notification centre
// are process-wide: each case runs in a process of its own.
#include "crash/reports/managers/ZIRCRSNotificationManager.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/tests/context_init_data.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "tests/support/temp_home.h"

namespace zircrs_notification_manager_test {

namespace fs = std::filesystem;

class ZIRCRSNotificationManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    fs::create_directories(report_);
    const ZIRCRSContextInitData data = crash_test::contextInitData(report_, home_.path());
    ASSERT_TRUE(ZIRCRSContextInitialize(&data));
    ASSERT_TRUE(ZIRCRSContextIsInitialized());
  }

  // The key as the report holds it, once the writes queued so far are done; none when absent.
  static std::optional<std::string> inBackground() {
    ZIRCRSContextLoggingQueue()->sync([] {});
    const auto entries = ZIRCRSUserLoggingGetCompactedKVEntries(
        &_zircrs_context.readonly->logging.internalKVStorage, true);
    if (!entries) return std::nullopt;
    const std::string* text = entries->findString(kZIRCRSInBackgroundKey);
    if (text == nullptr) return std::nullopt;
    return *text;
  }

  const fs::path report_ = home_.path() / "reports" / "active" / "report-1";
};

TEST_F(ZIRCRSNotificationManagerTest, TheKeyFollowsTheApplicationsActiveState) {
  const auto application = platform::Application::sharedApplication();
  application->setActive(true);  // launched in the foreground
  ASSERT_EQ(inBackground(), std::nullopt);

  {
    ZIRCRSNotificationManager manager;
    manager.registerNotificationListener();
  }  // the observers outlive the object that registered them
  EXPECT_EQ(inBackground(), "0");

  application->setActive(false);
  EXPECT_EQ(inBackground(), "1");
  application->setActive(true);
  EXPECT_EQ(inBackground(), "0");

  // Any sender will do, and each notification is recorded again, not only changes.
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationDidResignActiveNotification, this);
  EXPECT_EQ(inBackground(), "1");
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationWillBecomeActiveNotification, nullptr);
  EXPECT_EQ(inBackground(), "0");
}

TEST_F(ZIRCRSNotificationManagerTest, TheHandlersRecordTheStateTheyAreCalledFor) {
  ZIRCRSNotificationManager manager;
  manager.didBecomeInactive({});
  EXPECT_EQ(inBackground(), "1");
  manager.willBecomeActive({});
  EXPECT_EQ(inBackground(), "0");
  manager.didBecomeInactive({});
  manager.captureInitialNotificationStates();
  EXPECT_EQ(inBackground(), "0");
}

}  // namespace zircrs_notification_manager_test
