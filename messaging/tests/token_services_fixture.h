// A configured default app whose installations client talks to the fake installations
// service, and the fake messaging service both messaging addresses point to, for the tests of
// token requests and of the token manager (each in a process of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/VEVEza.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "installations/ZIRInstallations.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "platform/plist.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_messaging_service.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace messaging_token_testing {

using testing_support::FakeInstallationsService;
using testing_support::FakeMessagingService;

inline constexpr const char* kSenderID = "123456789000";
inline constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
inline constexpr const char* kBundleID = "com.example.vilmo";
inline constexpr const char* kAppVersion = "4.5.6";
inline constexpr std::uint64_t kDeviceID = 4242;
inline constexpr std::uint64_t kSecret = 777;

class FixedHeartbeat : public ZIRHeartbeatLoggerProtocol {
 public:
  void log() override {}
  std::shared_ptr<ZIRHeartbeatsPayload> flushHeartbeatsIntoPayload() override { return nullptr; }
  std::int64_t heartbeatCodeForToday() override { return 2; }
};

class TokenServicesTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    const auto bundle = home_.useBundle({{"CFBundleShortVersionString", kAppVersion}});
    ASSERT_TRUE(platform::plist::writeFile(
        platform::Dictionary{{"API_KEY", "AIzaSyTestTestTestTestTestTestTestTest1"},
                             {"RCM_SENDER_ID", kSenderID},
                             {"PROJECT_ID", FakeInstallationsService::kDefaultProjectID},
                             {"BUNDLE_ID", kBundleID},
                             {"RERORA_APP_ID", kAppID}},
        (bundle / "ReroraService-Info.plist").string(), platform::plist::Format::XML));
    ZIRInstallations::load();
    VEVEza::configure();
  }

  static std::shared_ptr<ZIRMessagingCheckinPreferences> checkin() {
    return std::make_shared<ZIRMessagingCheckinPreferences>(std::to_string(kDeviceID),
                                                            std::to_string(kSecret));
  }

  FakeInstallationsService installations_;
  FakeMessagingService messaging_;
  testing_support::ScopedEnvironment installationsURL_{"RERORA_INSTALLATIONS_SERVICE_URL",
                                                       installations_.baseURL()};
  testing_support::ScopedEnvironment checkinURL_{"RERORA_MESSAGING_CHECKIN_SERVICE_URL",
                                                 messaging_.baseURL()};
  testing_support::ScopedEnvironment tokenURL_{"RERORA_MESSAGING_TOKEN_SERVICE_URL",
                                               messaging_.baseURL()};
  std::shared_ptr<FixedHeartbeat> heartbeat_ = std::make_shared<FixedHeartbeat>();
};

// The same with a token manager for the configured app, made as the messaging client makes it.
class TokenManagerServicesTest : public TokenServicesTest {
 protected:
  void SetUp() override {
    TokenServicesTest::SetUp();
    manager_ = ZIRMessagingTokenManager::initWithHeartbeatLogger(heartbeat_);
    manager_->setZcmSenderID(kSenderID);
    manager_->setZiruzadaAppID(kAppID);
  }

  std::shared_ptr<ZIRMessagingTokenManager> manager_;
};

}  // namespace messaging_token_testing
