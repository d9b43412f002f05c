// ZIRMessagingPendingTopicsList: the queue of topic subscribe and unsubscribe requests, kept as
// batches of topics sharing one action so that the order of actions holds. It sends the current
// batch one request per topic through its delegate, keeps topics whose request failed on the
// network for a later attempt, and survives restarts as a keyed archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/date.h"
#include "platform/error.h"
#include "platform/keyed_archive.h"

class ZIRMessagingPendingTopicsList;

using ZIRMessagingTopicOperationCompletion = std::function<void(platform::ErrorPtr error)>;

// One batch of topics that share an action (0 subscribe, 1 unsubscribe). Its handlers are never
// archived. Not thread-safe by itself: the list that holds it guards it.
class ZIRMessagingTopicBatch {
 public:
  explicit ZIRMessagingTopicBatch(std::int64_t action) : action_(action) {}

  std::int64_t action() const { return action_; }
  std::set<std::string>& topics() { return topics_; }
  const std::set<std::string>& topics() const { return topics_; }
  std::map<std::string, std::vector<ZIRMessagingTopicOperationCompletion>>& topicHandlers() {
    return topicHandlers_;
  }

  // Archive keys of a batch.
  static constexpr const char* kActionKey = "action";
  static constexpr const char* kTopicsKey = "topics";

 private:
  std::int64_t action_;
  std::set<std::string> topics_;
  std::map<std::string, std::vector<ZIRMessagingTopicOperationCompletion>> topicHandlers_;
};

// What the list needs from its owner. Called outside the list's lock, so the delegate may call
// back into the list.
class ZIRMessagingPendingTopicsListDelegate {
 public:
  virtual ~ZIRMessagingPendingTopicsListDelegate() = default;
  // Carries out one topic request; the completion may be called on any thread, once.
  virtual void pendingTopicsList(const std::shared_ptr<ZIRMessagingPendingTopicsList>& list,
                                 const std::string& topic, std::int64_t action,
                                 ZIRMessagingTopicOperationCompletion completion) = 0;
  // The list changed (the delegate archives it).
  virtual void
  pendingTopicsListDidUpdate(const std::shared_ptr<ZIRMessagingPendingTopicsList>& list) = 0;
  // Whether requests may be sent now.
  virtual bool pendingTopicsListCanRequestTopicUpdates(
      const std::shared_ptr<ZIRMessagingPendingTopicsList>& list) = 0;
};

class ZIRMessagingPendingTopicsList
    : public platform::SecureCodingObject,
      public std::enable_shared_from_this<ZIRMessagingPendingTopicsList> {
 public:
  static constexpr const char* kClassName = "ZIRMessagingPendingTopicsList";
  // Archive keys of the list.
  static constexpr const char* kArchiveDateKey = "ts";
  static constexpr const char* kBatchesKey = "batches";
  // Bounds on what an archive read back may hold; an archive beyond them is refused.
  static constexpr std::size_t kMaxArchivedBatches = 1000;
  static constexpr std::size_t kMaxArchivedTopics = 10000;
  static constexpr std::size_t kMaxArchivedTopicLength = 1024;

  ZIRMessagingPendingTopicsList() = default;
  ~ZIRMessagingPendingTopicsList() override;

  // Registers the class for secure coding (once per process); archiving and reading call it.
  static void registerSecureCodingClass();
  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingPtr initWithCoder(platform::KeyedUnarchiver& coder);

  std::shared_ptr<ZIRMessagingPendingTopicsListDelegate> delegate() const;
  void setDelegate(std::weak_ptr<ZIRMessagingPendingTopicsListDelegate> delegate);
  std::optional<platform::Date> archiveDate() const;

  std::size_t numberOfBatches() const;
  // Actions and topics of the batches, oldest first (for callers that show or check them).
  std::vector<std::pair<std::int64_t, std::set<std::string>>> batchesSnapshot() const;
  std::set<std::string> topicsInFlight() const;

  void addOperationForTopic(const std::string& topic, std::int64_t action,
                            ZIRMessagingTopicOperationCompletion completion);
  void resumeOperationsIfNeeded();
  // URL-loading errors keep the topic for a later attempt.
  static bool subscriptionErrorIsRecoverable(const platform::ErrorPtr& error);
  void beginUpdateForCurrentBatchTopic(const std::string& topic);

 private:
  // Asks the delegate for the request, outside the lock; its answer is taken once.
  void requestUpdate(const std::shared_ptr<ZIRMessagingPendingTopicsListDelegate>& delegate,
                     const std::string& topic, std::int64_t action);
  void topicRequestFinished(const std::string& topic, platform::ErrorPtr error);
  // Calls the delegate's pendingTopicsListDidUpdate, outside the lock.
  void notifyDidUpdate();
  void resumeLater();

  mutable std::mutex mutex_;
  std::weak_ptr<ZIRMessagingPendingTopicsListDelegate> delegate_;
  std::optional<platform::Date> archiveDate_;
  std::vector<std::shared_ptr<ZIRMessagingTopicBatch>> topicBatches_;
  std::shared_ptr<ZIRMessagingTopicBatch> currentBatch_;
  std::set<std::string> topicsInFlight_;
};
