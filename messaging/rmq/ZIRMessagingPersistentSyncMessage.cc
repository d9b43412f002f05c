/*
 * Builds the text form of a silent-push record: its identifier, its two receipt flags printed as 0
 * or 1, and its expiry printed as a date.
 */
#include "messaging/rmq/ZIRMessagingPersistentSyncMessage.h"

#include <utility>

#include "platform/date.h"
#include "platform/format.h"
#include "platform/value.h"

ZIRMessagingPersistentSyncMessage::ZIRMessagingPersistentSyncMessage(std::string rmqID,
                                                                     std::int64_t expirationTime)
    : rmqID_(std::move(rmqID)), expirationTime_(expirationTime) {}

std::string ZIRMessagingPersistentSyncMessage::description() const {
  // The stored seconds since 1970 become a date, so the expiry prints as a point in time rather
  // than as a bare count.
  const platform::Value expiry(
      platform::Date::fromTimeIntervalSince1970(static_cast<double>(expirationTime_)));
  return platform::format("%@: (rmqID: %@, apns: %d, mcs: %d, expiry: %@",
                          {"ZIRMessagingPersistentSyncMessage", rmqID_, apnsReceived_ ? 1 : 0,
                           mcsReceived_ ? 1 : 0, expiry.description()});
}
