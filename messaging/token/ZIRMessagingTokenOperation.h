// ZIRMessagingTokenOperation: one request to the token service ("/register"), run on the
// token manager's one-at-a-time queue. It obtains an installations auth token, sends the
// request and hands (result, token, error) to its completion handlers exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/operation_queue.h"
#include "platform/url_session.h"
#include "platform/value.h"

class ZIRHeartbeatLoggerProtocol;
class ZIRMessagingCheckinPreferences;

enum ZIRMessagingTokenOperationResult : std::int64_t {
  ZIRMessagingTokenOperationSucceeded = 0,
  ZIRMessagingTokenOperationError = 1,
  ZIRMessagingTokenOperationCancelled = 2,
};

enum ZIRMessagingTokenAction : std::int64_t {
  ZIRMessagingTokenActionFetch = 0,
  ZIRMessagingTokenActionDeleteToken = 1,
  ZIRMessagingTokenActionDeleteTokenAndIID = 2,
};

class ZIRMessagingTokenOperation : public platform::Operation {
 public:
  using CompletionHandler =
      std::function<void(ZIRMessagingTokenOperationResult result,
                         const std::optional<std::string>& token, platform::ErrorPtr error)>;

  ZIRMessagingTokenOperation(ZIRMessagingTokenAction action,
                             std::optional<std::string> authorizedEntity,
                             std::optional<std::string> scope, platform::Dictionary options,
                             std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
                             std::optional<std::string> instanceID,
                             std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger);
  ~ZIRMessagingTokenOperation() override;

  // Handlers run in the order added, on the thread that finishes the operation, outside any
  // lock of the operation. A handler added after the operation finished is never called.
  void addCompletionHandler(CompletionHandler handler);

  bool isAsynchronous() const override { return true; }
  // The start checks: cancelled, no check-in credentials, then the installations auth token.
  void main() override;
  // Cancels the operation and its data task and finishes it as cancelled. Hides the base
  // class's cancel, which a queue calls: an operation cancelled that way still finishes as
  // cancelled (before it starts, or when its reply or its retry comes).
  void cancel();
  // The first call wins; later calls do nothing.
  void finishWithResult(ZIRMessagingTokenOperationResult result,
                        const std::optional<std::string>& token, platform::ErrorPtr error);
  virtual void performTokenOperation() {}

  platform::URLRequest tokenRequest() const;
  // "AidLogin <device identifier>:<secret>".
  static std::string HTTPAuthHeaderFromCheckin(const ZIRMessagingCheckinPreferences& checkin);
  static platform::URLRequest requestWithAuthHeader(const std::string& authHeader,
                                                    const std::optional<std::string>& ZISAuthToken);
  // Fields "X-osv", "device", "X-scope", "plat", "app", "app_ver", "X-cliv", in that order
  // (a field without a value left out).
  static std::vector<std::pair<std::string, std::string>>
  standardQueryItemsWithDeviceID(const std::optional<std::string>& deviceID,
                                 const std::optional<std::string>& scope);
  // The pairs as "name=value" joined by "&", without percent-encoding.
  static std::string queryText(const std::vector<std::pair<std::string, std::string>>& items);

  ZIRMessagingTokenAction action() const { return action_; }
  const std::optional<std::string>& authorizedEntity() const { return authorizedEntity_; }
  const std::optional<std::string>& scope() const { return scope_; }
  const platform::Dictionary& options() const { return options_; }
  const std::shared_ptr<ZIRMessagingCheckinPreferences>& checkinPreferences() const {
    return checkinPreferences_;
  }
  const std::optional<std::string>& instanceID() const { return instanceID_; }
  // Meaningful once finished.
  ZIRMessagingTokenOperationResult result() const;
  std::optional<std::string> ZISAuthToken() const;

 protected:
  // Sends the request with a new session (resource time-out 60 s), keeps the task until the
  // operation finishes; the reply goes to the handler unless the operation is gone.
  void send(platform::URLRequest request);
  virtual void handleResponseWithData(std::optional<platform::Data> data,
                                      std::optional<platform::HTTPURLResponse> response,
                                      platform::ErrorPtr error) = 0;
  const std::shared_ptr<ZIRHeartbeatLoggerProtocol>& heartbeatLogger() const {
    return heartbeatLogger_;
  }

 private:
  const ZIRMessagingTokenAction action_;
  const std::optional<std::string> authorizedEntity_;
  const std::optional<std::string> scope_;
  const platform::Dictionary options_;
  const std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences_;
  const std::optional<std::string> instanceID_;
  const std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger_;

  mutable std::mutex mutex_;
  std::vector<CompletionHandler> completionHandlers_;
  bool finished_ = false;
  ZIRMessagingTokenOperationResult result_ = ZIRMessagingTokenOperationSucceeded;
  std::shared_ptr<platform::URLSessionDataTask> dataTask_;
  std::optional<std::string> ZISAuthToken_;
};
