// ZIRMessagingPersistentSyncMessage: a silent-push record as the message-id store keeps it.
#pragma once

#include <cstdint>
#include <string>

class ZIRMessagingPersistentSyncMessage {
 public:
  // expirationTime: seconds since 1970.
  ZIRMessagingPersistentSyncMessage(std::string rmqID, std::int64_t expirationTime);

  const std::string& rmqID() const { return rmqID_; }
  std::int64_t expirationTime() const { return expirationTime_; }
  // Received through the push service.
  bool apnsReceived() const { return apnsReceived_; }
  void setApnsReceived(bool value) { apnsReceived_ = value; }
  // Received through a direct connection; this client has none, so it stays false.
  bool mcsReceived() const { return mcsReceived_; }
  void setMcsReceived(bool value) { mcsReceived_ = value; }

  // "ZIRMessagingPersistentSyncMessage: (rmqID: <id>, apns: <0|1>, mcs: <0|1>, expiry: <date>".
  std::string description() const;
  std::string debugDescription() const { return description(); }

 private:
  std::string rmqID_;
  bool apnsReceived_ = false;
  bool mcsReceived_ = false;
  std::int64_t expirationTime_ = 0;
};
