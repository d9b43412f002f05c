/*
 * Handles topic subscriptions: the public subscribe and unsubscribe calls only queue the topic in
 * a pending topics list, and this object, as that list's delegate, turns each topic the list sends
 * into a topic operation on a bounded operation queue. The list is archived into standard user
 * defaults on every change and restored at creation, so queued requests outlive the process.
 * Topics the list sends pass the same name and options checks as direct calls and fail at once
 * without check-in info. One mutex guards the list pointer and the record of queued operations,
 * and a second serializes archive writes. Creation goes through initWithTokenManager, which
 * restores the list once the object is owned by a shared pointer.
 */
#include "messaging/topics/ZIRMessagingPubSub.h"

#include <algorithm>
#include <utility>

#include "foundation/ZULSecureCoding.h"
#include "foundation/ZULUserDefaults.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "messaging/topics/ZIRMessagingTopicOperation.h"
#include "platform/format.h"

namespace {

enum : std::int64_t {
  kLogTopicFailed = 4001,
  kLogUnsubscribed = 4002,
  kLogSubscribed = 4003,
  kLogInvalidSubscriptionTopic = 9000,
  kLogInvalidSubscriptionOptions = 9001,
  kLogInvalidUnsubscriptionTopic = 9002,
  kLogInvalidUnsubscriptionOptions = 9003,
  kLogArchiveFailed = 9004,
  kLogUnarchiveFailed = 9005,
  kLogNoCheckin = 11000,
};

constexpr const char* kTopicPattern = "/topics/([a-zA-Z0-9-_.~%]+)";
constexpr const char* kInvalidOptionsText =
    "Invalid options passed to ZIRMessagingPubSub with non-string keys or values.";
constexpr const char* kNoCheckinText =
    "Device ID and checkin info is not found. Will not proceed with subscription/unsubscription.";

}  // namespace

// Token is private, so only member code can name it; make_shared still reaches this public
// constructor, yet outside code must use initWithTokenManager.
ZIRMessagingPubSub::ZIRMessagingPubSub(Token,
                                       std::shared_ptr<ZIRMessagingTokenManager> tokenManager)
    : tokenManager_(std::move(tokenManager)) {
  // At most 10 topic operations run at once; the rest wait in the queue.
  topicOperations_.setMaxConcurrentOperationCount(kMaxConcurrentTopicOperations);
}

std::shared_ptr<ZIRMessagingPubSub>
ZIRMessagingPubSub::initWithTokenManager(std::shared_ptr<ZIRMessagingTokenManager> tokenManager) {
  auto pubsub = std::make_shared<ZIRMessagingPubSub>(Token{}, std::move(tokenManager));
  // Restoring sets the list's delegate from weak_from_this, which stays empty until make_shared
  // has finished, so it cannot run in the constructor.
  pubsub->restorePendingTopicsList();
  return pubsub;
}

ZIRMessagingPubSub::~ZIRMessagingPubSub() {
  std::vector<std::weak_ptr<ZIRMessagingTopicOperation>> operations;
  {
    std::lock_guard lock(mutex_);
    // Cancel is called without the mutex held, and operations already gone are skipped.
    operations.swap(operations_);
  }
  for (const auto& weak : operations) {
    if (auto operation = weak.lock()) operation->cancel();
  }
}

std::shared_ptr<ZIRMessagingPendingTopicsList> ZIRMessagingPubSub::pendingTopicUpdates() const {
  std::lock_guard lock(mutex_);
  return pendingTopicUpdates_;
}

void ZIRMessagingPubSub::subscribeToTopic(const std::string& topic, Handler handler) {
  pendingTopicUpdates()->addOperationForTopic(topic, ZIRMessagingTopicActionSubscribe,
                                              std::move(handler));
}

void ZIRMessagingPubSub::unsubscribeFromTopic(const std::string& topic, Handler handler) {
  pendingTopicUpdates()->addOperationForTopic(topic, ZIRMessagingTopicActionUnsubscribe,
                                              std::move(handler));
}

void ZIRMessagingPubSub::scheduleSync(bool) {
  // An empty token counts as none, and the list is left waiting.
  const auto token = tokenManager_ ? tokenManager_->defaultZCMToken() : std::nullopt;
  if (token && !token->empty()) pendingTopicUpdates()->resumeOperationsIfNeeded();
}

void ZIRMessagingPubSub::subscribeWithToken(const std::optional<std::string>& token,
                                            const std::string& topic,
                                            const std::optional<platform::Dictionary>& options,
                                            Handler handler) {
  // A bad name fails at once on the caller's thread: "news" is rejected, while "/topics/news"
  // passes.
  if (!isValidTopicWithPrefix(topic)) {
    const std::string reason = platform::format("Invalid subscription topic :'%@'", {topic});
    ZIRMessagingLoggerError(kLogInvalidSubscriptionTopic, "%@", {reason});
    if (handler) handler(messagingErrorWithCode(kZIRMessagingErrorCodeInvalidTopicName, reason));
    return;
  }
  const platform::Dictionary given = options.value_or(platform::Dictionary());
  // Options with non-string entries are only logged; the request goes ahead with the options
  // passed through zcm_trimNonStringValues.
  if (!verifyPubSubOptions(given)) {
    ZIRMessagingLoggerError(kLogInvalidSubscriptionOptions, kInvalidOptionsText);
  }
  updateSubscriptionWithToken(token, topic, zcm_trimNonStringValues(given), false,
                              std::move(handler));
}

void ZIRMessagingPubSub::unsubscribeWithToken(const std::optional<std::string>& token,
                                              const std::string& topic,
                                              const std::optional<platform::Dictionary>& options,
                                              Handler handler) {
  if (!isValidTopicWithPrefix(topic)) {
    const std::string reason =
        platform::format("Invalid topic name : '%@' for unsubscription.", {topic});
    ZIRMessagingLoggerError(kLogInvalidUnsubscriptionTopic, "%@", {reason});
    if (handler) handler(messagingErrorWithCode(kZIRMessagingErrorCodeInvalidTopicName, reason));
    return;
  }
  const platform::Dictionary given = options.value_or(platform::Dictionary());
  if (!verifyPubSubOptions(given)) {
    ZIRMessagingLoggerError(kLogInvalidUnsubscriptionOptions, kInvalidOptionsText);
  }
  updateSubscriptionWithToken(token, topic, zcm_trimNonStringValues(given), true,
                              std::move(handler));
}

void ZIRMessagingPubSub::updateSubscriptionWithToken(const std::optional<std::string>&,
                                                     const std::string& topic,
                                                     const platform::Dictionary& options,
                                                     bool shouldDelete, Handler handler) {
  // Without a manager or check-in info the handler gets the missing-check-in error at once and no
  // operation is made.
  if (!tokenManager_ || !tokenManager_->hasValidCheckinInfo()) {
    ZIRMessagingLoggerDebug(kLogNoCheckin, "%@", {kNoCheckinText});
    if (handler)
      handler(messagingErrorWithCode(kZIRMessagingErrorCodeMissingCheckin, kNoCheckinText));
    return;
  }
  const std::int64_t action =
      shouldDelete ? ZIRMessagingTopicActionUnsubscribe : ZIRMessagingTopicActionSubscribe;
  // The completion holds nothing of this object: the queue that holds the operation is ours.
  auto operation = std::make_shared<ZIRMessagingTopicOperation>(
      topic, action, tokenManager_, options,
      [topic, shouldDelete, handler = std::move(handler)](platform::ErrorPtr error) {
        if (error) {
          ZIRMessagingLoggerError(kLogTopicFailed, "Failed to subscribe to topic %@", {topic});
        } else if (shouldDelete) {
          ZIRMessagingLoggerInfo(kLogUnsubscribed, "Successfully unsubscribed from topic %@",
                                 {topic});
        } else {
          ZIRMessagingLoggerInfo(kLogSubscribed, "Successfully subscribed to topic %@", {topic});
        }
        if (handler) handler(std::move(error));
      });
  // The operation is recorded for cancellation at teardown before it is queued.
  addOperation(operation);
}

void ZIRMessagingPubSub::addOperation(
    const std::shared_ptr<ZIRMessagingTopicOperation>& operation) {
  {
    std::lock_guard lock(mutex_);
    // Entries of finished operations are pruned on each add, so the record does not grow without
    // bound.
    std::erase_if(operations_, [](const auto& weak) { return weak.expired(); });
    // A weak entry: the queue owns the operation, and the record never keeps it alive.
    operations_.push_back(operation);
  }
  topicOperations_.addOperation(operation);
}

void ZIRMessagingPubSub::pendingTopicsList(const std::shared_ptr<ZIRMessagingPendingTopicsList>&,
                                           const std::string& topic, std::int64_t action,
                                           ZIRMessagingTopicOperationCompletion completion) {
  const auto token = tokenManager_ ? tokenManager_->defaultZCMToken() : std::nullopt;
  // Any action other than unsubscribe, including 0 read back from an archive, subscribes; list
  // requests carry no options.
  if (action == ZIRMessagingTopicActionUnsubscribe) {
    unsubscribeWithToken(token, topic, std::nullopt, std::move(completion));
  } else {
    subscribeWithToken(token, topic, std::nullopt, std::move(completion));
  }
}

void ZIRMessagingPubSub::pendingTopicsListDidUpdate(
    const std::shared_ptr<ZIRMessagingPendingTopicsList>& list) {
  archivePendingTopicsList(list);
}

bool ZIRMessagingPubSub::pendingTopicsListCanRequestTopicUpdates(
    const std::shared_ptr<ZIRMessagingPendingTopicsList>&) {
  const auto token = tokenManager_ ? tokenManager_->defaultZCMToken() : std::nullopt;
  // The list sends nothing until a non-empty default token exists.
  return token && !token->empty();
}

void ZIRMessagingPubSub::archivePendingTopicsList(
    const std::shared_ptr<ZIRMessagingPendingTopicsList>& list) {
  if (!list) return;
  // The class is registered before archiving so the coder knows it; repeat calls do nothing
  // further.
  ZIRMessagingPendingTopicsList::registerSecureCodingClass();
  // Changes come from several threads; the list is read and written as one step so that the
  // last archive written holds the latest list.
  std::lock_guard lock(archiveMutex_);
  platform::ErrorPtr error;
  const auto data = ZULSecureCoding::archivedDataWithRootObject(
      platform::ArchivedObject(platform::SecureCodingPtr(list)), &error);
  // On failure the earlier archive stays in user defaults unchanged.
  if (!data) {
    ZIRMessagingLoggerError(kLogArchiveFailed, "Failed to archive topic list data %@",
                            {error ? error->description() : std::string()});
    return;
  }
  const auto defaults = ZULUserDefaults::standardUserDefaults();
  // Each archive replaces the previous one under the one key, and synchronize writes it out.
  defaults->setObject(platform::Value(*data), kZIRMessagingPendingSubscriptionsKey);
  defaults->synchronize();
}

void ZIRMessagingPubSub::restorePendingTopicsList() {
  ZIRMessagingPendingTopicsList::registerSecureCodingClass();
  std::shared_ptr<ZIRMessagingPendingTopicsList> list;
  const auto stored =
      ZULUserDefaults::standardUserDefaults()->objectForKey(kZIRMessagingPendingSubscriptionsKey);
  // Anything stored under the key that is not data is ignored, and a new list is used.
  if (stored && stored->isData()) {
    platform::ErrorPtr error;
    const auto object = ZULSecureCoding::unarchivedObjectOfClasses(
        {ZIRMessagingPendingTopicsList::kClassName}, *stored->asData(), &error);
    // list stays null when the unarchived object cannot be taken as a pending topics list,
    // including when initWithCoder refused the archive.
    list = platform::recordAs<ZIRMessagingPendingTopicsList>(object);
    // An error is logged, yet a list returned alongside it is still used.
    if (error) {
      ZIRMessagingLoggerError(kLogUnarchiveFailed, "Failed to unarchive topic list data %@",
                              {error->description()});
    } else if (!list) {
      ZIRMessagingLoggerError(kLogUnarchiveFailed, "Failed to unarchive topic list data %@",
                              {"(the archive holds no usable topic list)"});
    }
  }
  // The fallback means pendingTopicUpdates never returns null after creation.
  if (!list) list = std::make_shared<ZIRMessagingPendingTopicsList>();
  // A weak delegate: the list does not keep this object alive, and it sees no delegate once this
  // object is gone.
  list->setDelegate(weak_from_this());
  std::lock_guard lock(mutex_);
  pendingTopicUpdates_ = std::move(list);
}

bool ZIRMessagingPubSub::verifyPubSubOptions(const platform::Dictionary& options) {
  return !zcm_hasNonStringKeysOrValues(options);
}

std::string ZIRMessagingPubSub::addPrefixToTopic(const std::string& topic) {
  // Adding the prefix twice is harmless: "news" becomes "/topics/news", and "/topics/news" stays
  // as it is.
  if (hasTopicsPrefix(topic)) return topic;
  return platform::format("%@%@", {kZIRMessagingTopicsPrefix, topic});
}

std::string ZIRMessagingPubSub::removePrefixFromTopic(const std::string& topic) {
  // "/topics/news" becomes "news"; a name without the prefix comes back unchanged.
  if (hasTopicsPrefix(topic))
    return topic.substr(std::string_view(kZIRMessagingTopicsPrefix).size());
  return topic;
}

bool ZIRMessagingPubSub::hasTopicsPrefix(const std::string& topic) {
  // The comparison is byte for byte, so "/Topics/news" has no prefix.
  return topic.starts_with(kZIRMessagingTopicsPrefix);
}

std::shared_ptr<const platform::RegularExpression> ZIRMessagingPubSub::topicRegex() {
  // A function-local static is built once even when first called from several threads at once.
  static const auto expression = platform::RegularExpression::make(kTopicPattern, false);
  return expression;
}

bool ZIRMessagingPubSub::isValidTopicWithPrefix(const std::string& topic) {
  // Every character the pattern allows is ASCII and the match must cover the whole name, so a
  // name with any other byte is not valid; the rest widens to UTF-16 byte for byte.
  if (std::any_of(topic.begin(), topic.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  const auto expression = topicRegex();
  // When the pattern cannot be compiled, every name is invalid.
  if (!expression) return false;
  const std::u16string text(topic.begin(), topic.end());
  const auto match = expression->firstMatch(text);
  // The match must start at 0 and span the whole text: in "/topics/a b" it covers 9 of 11
  // characters, and in "x/topics/a" it starts at 1, so both are rejected.
  return match && match->found && match->location == 0 && match->length == text.size();
}
