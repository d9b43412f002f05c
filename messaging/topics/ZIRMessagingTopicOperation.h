// ZIRMessagingTopicOperation: one asynchronous request that subscribes the device's registration
// token to a topic, or unsubscribes it, at the topic service ("/iid/register"). Its completion
// runs exactly once, whichever of reply, cancel and queue shutdown comes first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/operation_queue.h"
#include "platform/url_session.h"
#include "platform/value.h"

class ZIRMessagingTokenManager;

// Actions of topic requests and of the pending topics list.
enum ZIRMessagingTopicAction : std::int64_t {
  ZIRMessagingTopicActionSubscribe = 0,
  ZIRMessagingTopicActionUnsubscribe = 1,
};

// Codes of the messaging error domain that the topic code produces.
inline constexpr std::int64_t kZIRMessagingErrorCodeInvalidTopicName = 8;
inline constexpr std::int64_t kZIRMessagingErrorCodeMissingCheckin = 501;
inline constexpr std::int64_t kZIRMessagingErrorCodePubSubOperationIsCancelled = 3005;

// Overrides the topic address for the whole process when set and non-empty.
inline constexpr const char* kZIRMessagingTopicEndpointEnvironment = "ZCM_SERVER_ENDPOINT";
inline constexpr const char* kZIRMessagingTopicRegisterPath = "/iid/register";

class ZIRMessagingTopicOperation : public platform::Operation {
 public:
  using Completion = std::function<void(platform::ErrorPtr error)>;

  ZIRMessagingTopicOperation(std::string topic, std::int64_t action,
                             std::shared_ptr<ZIRMessagingTokenManager> tokenManager,
                             platform::Dictionary options, Completion completion);
  ~ZIRMessagingTopicOperation() override;

  // The address every topic request of this process goes to, fixed on first use: the
  // environment's override, else the configured topic service plus "/iid/register".
  static const std::string& topicEndpoint();
  // The process-wide session of topic requests (resource time-out 60 s).
  static std::shared_ptr<platform::URLSession> sharedSession();

  bool isAsynchronous() const override { return true; }
  // Started by its queue (or by Operation::start): a cancelled operation finishes with error
  // 3005, any other sends its request.
  void main() override;
  // Cancels the operation and its request and calls the completion with error 3005 at once.
  // Hides the base class's cancel, which a queue calls: an operation cancelled that way still
  // completes with 3005 (when its queue starts it, or when its reply comes). An operation
  // cancelled before it started is marked finished when its queue gets to it.
  void cancel();
  // The first call calls the completion and, once started, finishes the operation; later
  // calls do nothing.
  void finishWithError(platform::ErrorPtr error);
  void performSubscriptionChange();

  // The request's form body for this operation, as sent, for the device of the check-in the
  // request's authorization comes from (the current one when none is given).
  std::string requestBody() const;
  std::string requestBody(const std::optional<std::string>& deviceID) const;

  const std::string& topic() const { return topic_; }
  std::int64_t action() const { return action_; }
  // Kept for callers that read it; nothing sets it, the request takes the manager's token.
  const std::optional<std::string>& token() const { return token_; }
  const platform::Dictionary& options() const { return options_; }
  const std::shared_ptr<ZIRMessagingTokenManager>& tokenManager() const { return tokenManager_; }
  std::shared_ptr<platform::URLSessionDataTask> dataTask() const;

  // The reply handling, on the session's delegate queue.
  void handleResponse(const std::optional<platform::Data>& data, platform::ErrorPtr error);

  // What a reply means for the operation: the request was cancelled (nothing more to do), or
  // the operation finishes with the error (none for success). The reply body is "token=..."
  // whatever the HTTP status; a transport error passes through unchanged.
  struct Reply {
    bool cancelled = false;
    platform::ErrorPtr error;
  };
  // Kept apart from the operation (and from the token manager it asks), so that a reader of the
  // bytes alone can be run on any input.
  static Reply readTopicReply(const std::optional<platform::Data>& data,
                              platform::ErrorPtr transportError);

 private:
  const std::string topic_;
  const std::int64_t action_;
  const std::shared_ptr<ZIRMessagingTokenManager> tokenManager_;
  const platform::Dictionary options_;
  const std::optional<std::string> token_;

  mutable std::mutex mutex_;
  Completion completion_;
  bool finished_ = false;
  // main() has run: from then on finishing the completion also finishes the operation.
  bool started_ = false;
  std::shared_ptr<platform::URLSessionDataTask> dataTask_;
};
