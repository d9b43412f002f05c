/*
 * Decides whether a silent push that came through the push service was seen before, using the
 * records of the message-id store. didReceiveAPNSSyncMessage looks the message's identifier up, a
 * call that waits for the store's queue. On a hit it marks the push channel once and answers true.
 * On a miss it stores a record that expires at now plus the message's time to live and answers
 * false. removeExpiredSyncMessages hands the clean-up to the store.
 */
#include "messaging/rmq/ZIRMessagingSyncMessageManager.h"

#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"

namespace {

// The code logged when a message carries no usable identifier.
constexpr std::int64_t kCodeInvalidRmqID = 16002;

}  // namespace

ZIRMessagingSyncMessageManager::ZIRMessagingSyncMessageManager(
    std::shared_ptr<ZIRMessagingRmqManager> rmqManager)
    : rmqManager_(std::move(rmqManager)) {}

void ZIRMessagingSyncMessageManager::removeExpiredSyncMessages() {
  rmqManager_->deleteExpiredOrFinishedSyncMessages();
}

bool ZIRMessagingSyncMessageManager::didReceiveAPNSSyncMessage(
    const platform::Dictionary& message) {
  const std::string* rmqID = message[kZIRMessagingSyncMessageIDKey].asString();
  // A missing identifier and an empty one are treated alike: logged, nothing stored, false.
  if (!rmqID || rmqID->empty()) {
    ZIRMessagingLoggerError(kCodeInvalidRmqID, "Invalid nil rmqID for sync message.");
    return false;
  }
  const auto persistentMessage = rmqManager_->querySyncMessageWithRmqID(*rmqID);
  if (persistentMessage) {
    // Only the first push-channel delivery writes to the file; later duplicates answer true
    // without a write.
    if (!persistentMessage->apnsReceived()) {
      persistentMessage->setApnsReceived(true);
      rmqManager_->updateSyncMessageViaAPNSWithRmqID(*rmqID);
    }
    return true;
  }
  // A new identifier is stored and answered false, so the caller handles the message as new.
  rmqManager_->saveSyncMessageWithRmqID(*rmqID, expirationTimeForSyncMessage(message));
  return false;
}

std::int64_t
ZIRMessagingSyncMessageManager::expirationTimeForSyncMessage(const platform::Dictionary& message) {
  std::int64_t timeToLive = kZIRMessagingSyncMessageDefaultTTLSeconds;
  // A present key replaces the default even when it is 0 or negative; a time to live of 0 expires
  // now.
  if (message.contains(kZIRMessagingSyncMessageTTLKey)) {
    timeToLive = message[kZIRMessagingSyncMessageTTLKey].longLongValue();
  }
  // A sender's huge or very negative time to live stays within the range of the column.
  std::int64_t expiration = 0;
  // Now 1,700,000,000 with the default 2,419,200 gives 1,702,419,200; a time to live of INT64_MAX
  // overflows and is clamped.
  if (__builtin_add_overflow(ZIRMessagingNowSeconds(), timeToLive, &expiration)) {
    // The sign of the time to live picks the end that was passed; 0 cannot overflow.
    expiration = timeToLive > 0 ? INT64_MAX : INT64_MIN;
  }
  return expiration;
}
