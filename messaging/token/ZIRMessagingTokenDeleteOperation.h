// ZIRMessagingTokenDeleteOperation: the unregister request, which deletes one token or all of
// them (with the installation identifier's registration for the delete-everything action).
#pragma once

#include "messaging/token/ZIRMessagingTokenOperation.h"

class ZIRMessagingTokenDeleteOperation : public ZIRMessagingTokenOperation {
 public:
  ZIRMessagingTokenDeleteOperation(
      std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
      std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
      std::optional<std::string> instanceID, ZIRMessagingTokenAction action,
      std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger);

  void performTokenOperation() override;
  void handleResponseWithData(std::optional<platform::Data> data,
                              std::optional<platform::HTTPURLResponse> response,
                              platform::ErrorPtr error) override;

  // Reads a reply: no error for success, else the error to finish with. Logs as the reply
  // handler does; defined apart from the operation so that the reading alone can be fuzzed.
  static platform::ErrorPtr
  readDeleteTokenReply(const std::optional<platform::Data>& data,
                       const std::optional<platform::HTTPURLResponse>& response,
                       const platform::ErrorPtr& error);
};
