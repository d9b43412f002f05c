// ZIRMessagingTokenFetchOperation: the register request, which fetches a registration token.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "messaging/token/ZIRMessagingTokenOperation.h"

class ZIRMessagingTokenFetchOperation : public ZIRMessagingTokenOperation {
 public:
  // The most automatic retries after "PHONE_REGISTRATION_ERROR" in the whole process.
  static constexpr int kMaxRetries = 10;

  ZIRMessagingTokenFetchOperation(
      std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
      platform::Dictionary options,
      std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
      std::optional<std::string> instanceID,
      std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger);

  void performTokenOperation() override;
  void handleResponseWithData(std::optional<platform::Data> data,
                              std::optional<platform::HTTPURLResponse> response,
                              platform::ErrorPtr error) override;

  // Lines split at "\n", each at "=": the first part is the key, the second the value; lines
  // with fewer than two parts are ignored, a later line with the same key wins.
  static std::map<std::string, std::string> parseFetchTokenResponse(std::string_view response);

  // What a reply says: a token, an error, or a retry after retryDelaySeconds.
  struct Reply {
    std::optional<std::string> token;
    platform::ErrorPtr error;
    std::optional<double> retryDelaySeconds;
  };
  // Reads a reply (transport error, body) given how many retries the process has made; logs
  // as the reply handler does. Defined apart from the operation, which asks installations, so
  // that the reading alone can be fuzzed.
  static Reply readFetchTokenReply(const std::optional<platform::Data>& data,
                                   const platform::ErrorPtr& error, int retriesSoFar);

  // The process-wide count of retries fired so far.
  static int retryCount();
};
