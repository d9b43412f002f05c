// Waits for the messaging keychain: every call on its queue has landed (in the test's home) and
// every answer it put on the main queue has reached its handler. Tests settle it before they
// read the keychain directly and before their home goes.
#pragma once

#include <gtest/gtest.h>

#include "messaging/keychain/ZIRMessagingKeychain.h"
#include "tests/support/main_queue.h"

namespace messaging_testing {

[[nodiscard]] inline ::testing::AssertionResult settleKeychain() {
  ZIRMessagingKeychain::sharedInstance().keychainOperationQueue()->sync([] {});
  return testing_support::drainMainQueue();
}

}  // namespace messaging_testing
