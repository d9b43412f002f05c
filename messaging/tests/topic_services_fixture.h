// The token services fixture with the topic service address pointing at the same fake, and a
// token manager that has checked in and holds a default registration token, as the topic
// requests need (each test in a process of its own: the topic address is fixed once).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "messaging/tests/token_services_fixture.h"
#include "messaging/token/ZIRMessagingAuthService.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"

namespace messaging_topic_testing {

using messaging_token_testing::FakeMessagingService;
using messaging_token_testing::kAppID;
using messaging_token_testing::kSenderID;
inline constexpr const char* kDefaultToken = "default-registration-token";

class TopicServicesTest : public messaging_token_testing::TokenManagerServicesTest {
 protected:
  // Checks the device in with the fake and gives the manager its default token.
  void checkInWithToken(const std::optional<std::string>& token = kDefaultToken) {
    bool done = false;
    manager_->authService()->fetchCheckinInfoWithHandler([&](auto, auto) { done = true; });
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return done; }));
    ASSERT_TRUE(manager_->hasValidCheckinInfo());
    if (token) manager_->saveDefaultTokenInfoInKeychain(*token);
  }

  testing_support::ScopedEnvironment topicURL_{"RERORA_MESSAGING_TOPIC_SERVICE_URL",
                                               messaging_.baseURL()};
};

}  // namespace messaging_topic_testing
