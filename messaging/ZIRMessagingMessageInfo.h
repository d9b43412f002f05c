// ZIRMessagingMessageInfo: what ZIRMessaging::appDidReceiveMessage tells about a received
// notification.
#pragma once

#include <cstdint>

enum ZIRMessagingMessageStatus : std::int64_t {
  // The dictionary was empty; nothing was done.
  ZIRMessagingMessageStatusUnknown = 0,
  // The message was taken (new or already seen).
  ZIRMessagingMessageStatusNew = 1,
};

class ZIRMessagingMessageInfo {
 public:
  // The only way to make one: a result always carries its status.
  explicit ZIRMessagingMessageInfo(ZIRMessagingMessageStatus status) : status_(status) {}
  ZIRMessagingMessageInfo() = delete;
  ZIRMessagingMessageStatus status() const { return status_; }

 private:
  ZIRMessagingMessageStatus status_;
};
