/*
 * Keeps subscribe and unsubscribe requests as an ordered queue of batches, each batch holding
 * topics that share one action, and sends the current batch's topics through the delegate, one
 * request per topic. addOperationForTopic appends to the last batch when its action matches and
 * otherwise starts a new one. resumeOperationsIfNeeded picks the oldest batch as current, marks
 * its topics in flight and asks the delegate for each of them. topicRequestFinished removes a
 * finished topic, drops the batch once it is empty, then archives the list through the delegate
 * and schedules the next resume. One mutex guards the batches, the current batch and the in-flight
 * set, and every delegate call is made outside it.
 */
#include "messaging/topics/ZIRMessagingPendingTopicsList.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/dispatch.h"
#include "platform/text.h"
#include "platform/url_session.h"

namespace {

constexpr std::int64_t kLogNoDelegate = 8000;

}  // namespace

ZIRMessagingPendingTopicsList::~ZIRMessagingPendingTopicsList() = default;

void ZIRMessagingPendingTopicsList::registerSecureCodingClass() {
  static std::once_flag once;
  // call_once makes registration from several archiving threads at once happen a single time.
  std::call_once(once, [] {
    platform::registerSecureCodingClass(kClassName, &ZIRMessagingPendingTopicsList::initWithCoder);
  });
}

// Records cannot sit inside an archived array, so each batch is archived as a dictionary of its
// two fields under the batch's own keys.
void ZIRMessagingPendingTopicsList::encodeWithCoder(platform::KeyedArchiver& coder) const {
  platform::Array batches;
  {
    // The lock covers only the copy into plain values; the coder is written after it is released.
    std::lock_guard lock(mutex_);
    for (const auto& batch : topicBatches_) {
      platform::Array topics;
      for (const auto& topic : batch->topics()) topics.push_back(platform::Value(topic));
      platform::Dictionary fields;
      fields.set(ZIRMessagingTopicBatch::kActionKey, platform::Value(batch->action()));
      fields.set(ZIRMessagingTopicBatch::kTopicsKey, platform::Value(std::move(topics)));
      batches.push_back(platform::Value(std::move(fields)));
    }
  }
  // The date is the moment of encoding, not a stored field; it comes back as archiveDate_ when the
  // list is read.
  coder.encodeObject(kArchiveDateKey, platform::Value(platform::Date::now()));
  coder.encodeObject(kBatchesKey, platform::Value(std::move(batches)));
}

platform::SecureCodingPtr
ZIRMessagingPendingTopicsList::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto list = std::make_shared<ZIRMessagingPendingTopicsList>();
  list->archiveDate_ = coder.decodeDate(kArchiveDateKey);
  const auto decoded =
      coder.decodeObject(kBatchesKey, {platform::kArrayClassName, platform::kDictionaryClassName,
                                       platform::kStringClassName, platform::kNumberClassName});
  const platform::Value* value = platform::valueOf(decoded);
  // A missing batches entry yields an empty list, while a present value that is not an array, or
  // holds more than kMaxArchivedBatches batches, refuses the whole archive.
  if (!value) return list;
  const platform::Array* batches = value->asArray();
  if (!batches || batches->size() > kMaxArchivedBatches) return nullptr;
  std::size_t topicCount = 0;
  for (const platform::Value& element : *batches) {
    const platform::Dictionary* fields = element.asDictionary();
    if (!fields) return nullptr;
    const platform::Value* action = fields->find(ZIRMessagingTopicBatch::kActionKey);
    // Any action other than the integer 1 (missing, text, 5) is read as 0, so such a batch becomes
    // a subscribe batch.
    auto batch = std::make_shared<ZIRMessagingTopicBatch>(
        action && action->asInt() == std::optional<std::int64_t>(1) ? 1 : 0);
    if (const platform::Value* topics = fields->find(ZIRMessagingTopicBatch::kTopicsKey)) {
      const platform::Array* names = topics->asArray();
      if (!names) return nullptr;
      // The count runs across all batches: three batches of 4000 topics pass the first two checks
      // (4000, 8000) and fail at the third (12000 > 10000).
      topicCount += names->size();
      if (topicCount > kMaxArchivedTopics) return nullptr;
      for (const platform::Value& name : *names) {
        const std::string* topic = name.asString();
        // A topic that is not text could not be archived again: every later change would be
        // lost with it.
        if (!topic || topic->size() > kMaxArchivedTopicLength ||
            !platform::text::isValidUTF8(*topic)) {
          return nullptr;
        }
        // The set drops a name repeated within one batch.
        batch->topics().insert(*topic);
      }
    }
    list->topicBatches_.push_back(std::move(batch));
  }
  // A batch without topics has nothing left to send.
  for (auto it = list->topicBatches_.size(); it-- > 0;) {
    if (list->topicBatches_[it]->topics().empty()) {
      list->topicBatches_.erase(list->topicBatches_.begin() + static_cast<std::ptrdiff_t>(it));
    }
  }
  return list;
}

std::shared_ptr<ZIRMessagingPendingTopicsListDelegate>
ZIRMessagingPendingTopicsList::delegate() const {
  std::lock_guard lock(mutex_);
  // Null once the delegate has been destroyed.
  return delegate_.lock();
}

void ZIRMessagingPendingTopicsList::setDelegate(
    std::weak_ptr<ZIRMessagingPendingTopicsListDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::optional<platform::Date> ZIRMessagingPendingTopicsList::archiveDate() const {
  std::lock_guard lock(mutex_);
  return archiveDate_;
}

std::size_t ZIRMessagingPendingTopicsList::numberOfBatches() const {
  std::lock_guard lock(mutex_);
  return topicBatches_.size();
}

std::vector<std::pair<std::int64_t, std::set<std::string>>>
ZIRMessagingPendingTopicsList::batchesSnapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::int64_t, std::set<std::string>>> batches;
  // Copies actions and topics only; handlers are left out.
  for (const auto& batch : topicBatches_) batches.emplace_back(batch->action(), batch->topics());
  return batches;
}

std::set<std::string> ZIRMessagingPendingTopicsList::topicsInFlight() const {
  std::lock_guard lock(mutex_);
  return topicsInFlight_;
}

void ZIRMessagingPendingTopicsList::addOperationForTopic(
    const std::string& topic, std::int64_t action,
    ZIRMessagingTopicOperationCompletion completion) {
  bool added = false;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<ZIRMessagingTopicBatch> batch;
    // Only the last batch is merged into: subscribe a, unsubscribe b, subscribe c makes three
    // batches, so no action moves past a later one of the other kind.
    if (!topicBatches_.empty() && topicBatches_.back()->action() == action) {
      batch = topicBatches_.back();
    } else {
      batch = std::make_shared<ZIRMessagingTopicBatch>(action);
      topicBatches_.push_back(batch);
    }
    // A topic already in the batch is not added again, yet its completion is still appended, so
    // both callers hear the one result; nothing is archived or resumed then.
    added = batch->topics().insert(topic).second;
    if (completion) batch->topicHandlers()[topic].push_back(std::move(completion));
    // With no current batch (a list read back, or between a finished batch and the next
    // resume) the oldest batch is next, not the one just added: batches keep their order.
    const bool choseCurrent = !currentBatch_;
    if (choseCurrent) currentBatch_ = topicBatches_.front();
    // A topic joining a later batch waits; only one joining the current batch, or a batch just
    // made current, starts a resume.
    resume = added && (batch == currentBatch_ || choseCurrent);
  }
  // The delegate archives the list, which takes the lock again: never call it holding the lock.
  if (added) notifyDidUpdate();
  if (resume) resumeLater();
}

void ZIRMessagingPendingTopicsList::resumeLater() {
  // The queued task holds a weak pointer, so a pending resume does not keep the list alive.
  std::weak_ptr<ZIRMessagingPendingTopicsList> weakSelf = shared_from_this();
  platform::Queue::global(platform::Queue::QoS::Background)->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->resumeOperationsIfNeeded();
  });
}

void ZIRMessagingPendingTopicsList::resumeOperationsIfNeeded() {
  std::shared_ptr<ZIRMessagingPendingTopicsListDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (!currentBatch_ && !topicBatches_.empty()) currentBatch_ = topicBatches_.front();
    // A current batch with no topics sends nothing.
    if (!currentBatch_ || currentBatch_->topics().empty()) return;
    delegate = delegate_.lock();
  }
  // Without a delegate the topics stay queued for a later resume.
  if (!delegate) {
    ZIRMessagingLoggerError(kLogNoDelegate,
                            "Attempted to update pending topics without a delegate");
    return;
  }
  const auto self = shared_from_this();
  // When the delegate refuses, nothing is marked in flight, so a later resume can send everything.
  if (!delegate->pendingTopicsListCanRequestTopicUpdates(self)) return;
  std::vector<std::string> topics;
  std::int64_t action = 0;
  {
    // Taking a topic into flight and choosing it are one step, so two resumes at once never
    // send the same topic twice.
    std::lock_guard lock(mutex_);
    // The lock was released in between, so another thread may have finished and cleared the batch.
    if (!currentBatch_) return;
    action = currentBatch_->action();
    for (const auto& topic : currentBatch_->topics()) {
      // insert reports false for a topic already in flight, which is then skipped.
      if (topicsInFlight_.insert(topic).second) topics.push_back(topic);
    }
  }
  for (const auto& topic : topics) requestUpdate(delegate, topic, action);
}

void ZIRMessagingPendingTopicsList::beginUpdateForCurrentBatchTopic(const std::string& topic) {
  std::int64_t action = 0;
  {
    std::lock_guard lock(mutex_);
    if (!currentBatch_) return;
    action = currentBatch_->action();
    // The topic takes the current batch's action and is sent without asking the delegate whether
    // requests are allowed.
    topicsInFlight_.insert(topic);
  }
  if (auto delegate = this->delegate()) requestUpdate(delegate, topic, action);
}

void ZIRMessagingPendingTopicsList::requestUpdate(
    const std::shared_ptr<ZIRMessagingPendingTopicsListDelegate>& delegate,
    const std::string& topic, std::int64_t action) {
  auto self = shared_from_this();
  // A delegate that answers twice is heard once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  delegate->pendingTopicsList(
      self, topic, action, [self, topic, answered](platform::ErrorPtr error) {
        // exchange returns the previous value, so only the first answer sees false and goes on.
        if (answered->exchange(true)) return;
        // Finishing runs on a background queue rather than on the thread the delegate answers on,
        // and self is held strongly until it runs.
        platform::Queue::global(platform::Queue::QoS::Background)->async([self, topic, error] {
          self->topicRequestFinished(topic, error);
        });
      });
}

void ZIRMessagingPendingTopicsList::topicRequestFinished(const std::string& topic,
                                                         platform::ErrorPtr error) {
  std::vector<ZIRMessagingTopicOperationCompletion> handlers;
  {
    std::lock_guard lock(mutex_);
    // The topic leaves the in-flight set first, so a recoverable failure frees it for a later
    // resume.
    topicsInFlight_.erase(topic);
    // A network failure leaves the topic and its handlers in the batch, with no archive and no
    // resume; it is sent again on the next resumeOperationsIfNeeded.
    if (error && subscriptionErrorIsRecoverable(error)) return;
    if (!currentBatch_) return;
    auto& allHandlers = currentBatch_->topicHandlers();
    if (auto found = allHandlers.find(topic); found != allHandlers.end()) {
      handlers = std::move(found->second);
      allHandlers.erase(found);
    }
    // Success or any other error removes the topic for good, and its handlers get that error.
    currentBatch_->topics().erase(topic);
    if (currentBatch_->topics().empty()) {
      // Batches are removed by pointer, which matches only this batch.
      std::erase(topicBatches_, currentBatch_);
      currentBatch_.reset();
    }
  }
  if (!handlers.empty()) {
    // Handlers were moved out under the lock and run on the main queue without it.
    platform::Queue::main()->async([handlers = std::move(handlers), error] {
      for (const auto& handler : handlers) handler(error);
    });
  }
  // The delegate archives the shortened list, and the resume moves on to the next batch.
  notifyDidUpdate();
  resumeLater();
}

void ZIRMessagingPendingTopicsList::notifyDidUpdate() {
  if (auto delegate = this->delegate()) delegate->pendingTopicsListDidUpdate(shared_from_this());
}

bool ZIRMessagingPendingTopicsList::subscriptionErrorIsRecoverable(
    const platform::ErrorPtr& error) {
  // Only the URL error domain counts; a null error is not recoverable.
  return error && error->domain() == platform::kURLErrorDomain;
}
