// ZIRMessagingPubSub: the topic side of the messaging client. It checks topic names, queues
// subscribe and unsubscribe requests in the pending topics list (archived in user defaults so
// that they survive restarts), turns each into a topic operation on its own queue, and resumes
// them once a registration token exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/topics/ZIRMessagingPendingTopicsList.h"
#include "platform/error.h"
#include "platform/operation_queue.h"
#include "platform/regex.h"
#include "platform/value.h"

class ZIRMessagingTokenManager;
class ZIRMessagingTopicOperation;

inline constexpr const char* kZIRMessagingTopicsPrefix = "/topics/";
// Where the archived pending topics list is kept, in the standard user defaults.
inline constexpr const char* kZIRMessagingPendingSubscriptionsKey =
    "com.ziruzada.messaging.pending-subscriptions";

class ZIRMessagingPubSub : public ZIRMessagingPendingTopicsListDelegate,
                           public std::enable_shared_from_this<ZIRMessagingPubSub> {
 public:
  using Handler = std::function<void(platform::ErrorPtr error)>;
  static constexpr long kMaxConcurrentTopicOperations = 10;

  // Makes the operation queue, keeps the manager and restores the archived list.
  static std::shared_ptr<ZIRMessagingPubSub>
  initWithTokenManager(std::shared_ptr<ZIRMessagingTokenManager> tokenManager);
  // Cancels the topic operations still queued or running (their handlers get error 3005).
  ~ZIRMessagingPubSub() override;
  ZIRMessagingPubSub(const ZIRMessagingPubSub&) = delete;
  ZIRMessagingPubSub& operator=(const ZIRMessagingPubSub&) = delete;

  // Queue the request in the pending list (action 0 / 1); the handler runs on the main queue
  // once the topic is done (or at once, on the caller's thread, for a rejected request).
  void subscribeToTopic(const std::string& topic, Handler handler);
  void unsubscribeFromTopic(const std::string& topic, Handler handler);
  // Resumes the pending list when a default token exists.
  void scheduleSync(bool immediately);

  void subscribeWithToken(const std::optional<std::string>& token, const std::string& topic,
                          const std::optional<platform::Dictionary>& options, Handler handler);
  void unsubscribeWithToken(const std::optional<std::string>& token, const std::string& topic,
                            const std::optional<platform::Dictionary>& options, Handler handler);
  void updateSubscriptionWithToken(const std::optional<std::string>& token,
                                   const std::string& topic, const platform::Dictionary& options,
                                   bool shouldDelete, Handler handler);

  // The list's delegate.
  void pendingTopicsList(const std::shared_ptr<ZIRMessagingPendingTopicsList>& list,
                         const std::string& topic, std::int64_t action,
                         ZIRMessagingTopicOperationCompletion completion) override;
  void
  pendingTopicsListDidUpdate(const std::shared_ptr<ZIRMessagingPendingTopicsList>& list) override;
  bool pendingTopicsListCanRequestTopicUpdates(
      const std::shared_ptr<ZIRMessagingPendingTopicsList>& list) override;

  void archivePendingTopicsList(const std::shared_ptr<ZIRMessagingPendingTopicsList>& list);
  void restorePendingTopicsList();
  // True when every value is text (keys always are).
  static bool verifyPubSubOptions(const platform::Dictionary& options);

  // The list as restored from the archive (or new) at creation.
  std::shared_ptr<ZIRMessagingPendingTopicsList> pendingTopicUpdates() const;
  platform::OperationQueue& topicOperations() { return topicOperations_; }
  const std::shared_ptr<ZIRMessagingTokenManager>& tokenManager() const { return tokenManager_; }

  // Topic names.
  static std::string addPrefixToTopic(const std::string& topic);
  static std::string removePrefixFromTopic(const std::string& topic);
  static bool hasTopicsPrefix(const std::string& topic);
  // "/topics/([a-zA-Z0-9-_.~%]+)", compiled once per process.
  static std::shared_ptr<const platform::RegularExpression> topicRegex();
  // Whether the whole name is the prefix and one or more allowed characters.
  static bool isValidTopicWithPrefix(const std::string& topic);

 private:
  struct Token {};

 public:
  ZIRMessagingPubSub(Token, std::shared_ptr<ZIRMessagingTokenManager> tokenManager);

 private:
  void addOperation(const std::shared_ptr<ZIRMessagingTopicOperation>& operation);

  const std::shared_ptr<ZIRMessagingTokenManager> tokenManager_;
  platform::OperationQueue topicOperations_;

  mutable std::mutex mutex_;
  // Held while one archive is made and stored (taken before the list's own lock).
  std::mutex archiveMutex_;
  std::shared_ptr<ZIRMessagingPendingTopicsList> pendingTopicUpdates_;
  // The operations handed to the queue, so that teardown can cancel them through their own
  // cancel (the queue's cancel cannot reach it).
  std::vector<std::weak_ptr<ZIRMessagingTopicOperation>> operations_;
};
