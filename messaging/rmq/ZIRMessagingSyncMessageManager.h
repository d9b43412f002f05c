// ZIRMessagingSyncMessageManager: tells the facade whether a silent push was seen before,
// remembering each one in the message-id store until it expires.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/value.h"

class ZIRMessagingRmqManager;

// Message keys.
inline constexpr const char* kZIRMessagingSyncMessageIDKey = "rcm.message_id";
inline constexpr const char* kZIRMessagingSyncMessageTTLKey = "rcm.ttl";
// 28 days.
inline constexpr std::int64_t kZIRMessagingSyncMessageDefaultTTLSeconds = 2419200;

class ZIRMessagingSyncMessageManager {
 public:
  explicit ZIRMessagingSyncMessageManager(std::shared_ptr<ZIRMessagingRmqManager> rmqManager);

  // Deletes the records that expired or came through both channels.
  void removeExpiredSyncMessages();
  // True when the message is a duplicate; a new one is stored. False (and nothing stored)
  // without an identifier. Called on the caller's thread; waits for the store's queue.
  bool didReceiveAPNSSyncMessage(const platform::Dictionary& message);
  // Now (whole seconds since 1970) + "rcm.ttl" (default 2419200), kept within the range of
  // a signed 64-bit number.
  static std::int64_t expirationTimeForSyncMessage(const platform::Dictionary& message);

  const std::shared_ptr<ZIRMessagingRmqManager>& rmqManager() const { return rmqManager_; }

 private:
  std::shared_ptr<ZIRMessagingRmqManager> rmqManager_;
};
