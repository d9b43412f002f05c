// The pending topics list with a recording delegate: batches keep the order of actions, a topic
// added twice shares one request, network errors keep a topic for later, the archive is read
// back with its bounds, and the delegate is never called with the list's lock held.
#include "messaging/topics/ZIRMessagingPendingTopicsList.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZULSecureCoding.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "tests/support/main_queue.h"

namespace pending_topics_list_test {

using List = ZIRMessagingPendingTopicsList;
using Batches = std::vector<std::pair<std::int64_t, std::set<std::string>>>;

// One request the list asked its delegate for.
struct Request {
  std::string topic;
  std::int64_t action = 0;
  // The test keeps the completion instead of calling it, so answer() decides when and how the list
  // learns the request finished.
  ZIRMessagingTopicOperationCompletion completion;
};

// Stands in for the network: it stores each request with its completion and writes requests and
// answers into one ordered log, so tests can check sequencing across threads.
class RecordingDelegate : public ZIRMessagingPendingTopicsListDelegate {
 public:
  void pendingTopicsList(const std::shared_ptr<List>& list, const std::string& topic,
                         std::int64_t action,
                         ZIRMessagingTopicOperationCompletion completion) override {
    // The probe runs before mutex_ is taken, so a probe that waits on another thread does not also
    // hold this delegate's lock.
    if (onCallback) onCallback(list);
    std::lock_guard lock(mutex_);
    log_.push_back("request " + topic + "/" + std::to_string(action));
    requests_.push_back({topic, action, std::move(completion)});
  }
  void pendingTopicsListDidUpdate(const std::shared_ptr<List>& list) override {
    if (onCallback) onCallback(list);
    ++updates;
  }
  // Returning false here keeps batches queued; the tests then flip canRequest and call
  // resumeOperationsIfNeeded to send them.
  bool pendingTopicsListCanRequestTopicUpdates(const std::shared_ptr<List>& list) override {
    if (onCallback) onCallback(list);
    return canRequest.load();
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Answers the index-th request (as the test's own step in the log).
  void answer(std::size_t index, platform::ErrorPtr error) {
    ZIRMessagingTopicOperationCompletion completion;
    {
      std::lock_guard lock(mutex_);
      // at() throws for an index that has no request yet, so answering too early fails the test
      // instead of reading out of range.
      log_.push_back("answer " + requests_.at(index).topic + "/" +
                     std::to_string(requests_.at(index).action));
      // The completion is copied out under the lock but called after it is released. If the list
      // reacts by asking for its next request on this thread, pendingTopicsList takes the
      // non-recursive mutex_ again.
      completion = requests_.at(index).completion;
    }
    completion(std::move(error));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool waitForRequests(std::size_t count) {
    // Pumps the main queue, where the list delivers its work, and returns what pumpMainQueueUntil
    // returns; each test asserts that this is true.
    return testing_support::pumpMainQueueUntil([&] { return requests().size() >= count; });
  }

  // Both counters are atomic because the list may call the delegate from a thread other than the
  // test's.
  std::atomic<bool> canRequest{true};
  std::atomic<int> updates{0};
  // This stays empty except in the lock test, which sets it to probe the list from inside each
  // callback.
  std::function<void(const std::shared_ptr<List>&)> onCallback;

 private:
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::string> log_;
};

// What the handlers of one topic heard, in order, and whether on the main thread.
struct Heard {
  // One entry per handler call: nullopt for success, otherwise the error's code. A topic that was
  // answered once should show exactly one entry.
  std::vector<std::optional<std::int64_t>> codes;  // none: no error
  bool allOnMainThread = true;

  ZIRMessagingTopicOperationCompletion handler() {
    // The handler captures this, so each Heard must outlive every call the list makes to it; the
    // tests keep them on the stack until the pumps below finish.
    return [this](platform::ErrorPtr error) {
      // Once any call comes from a thread other than the main one, this stays false.
      allOnMainThread = allOnMainThread && platform::RunLoop::isMainThread();
      codes.push_back(error ? std::optional(error->code()) : std::nullopt);
    };
  }
};

class PendingTopicsListTest : public ::testing::Test {
 protected:
  // Every fixture test starts with its list wired to the recording delegate.
  void SetUp() override { list_->setDelegate(delegate_); }

  std::shared_ptr<List> list_ = std::make_shared<List>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

std::ptrdiff_t indexOf(const std::vector<std::string>& log, const std::string& entry) {
  const auto found = std::find(log.begin(), log.end(), entry);
  // A missing entry gives -1, so EXPECT_GT fails when the request it compares is absent.
  return found == log.end() ? -1 : found - log.begin();
}

TEST_F(PendingTopicsListTest, BatchesKeepTheOrderOfActions) {
  Heard subscribeA, subscribeB, unsubscribeA, subscribeC;
  list_->addOperationForTopic("/topics/A", 0, subscribeA.handler());
  list_->addOperationForTopic("/topics/B", 0, subscribeB.handler());
  list_->addOperationForTopic("/topics/A", 1, unsubscribeA.handler());
  list_->addOperationForTopic("/topics/C", 0, subscribeC.handler());
  // Adds with the same action as the last batch join it, and a change of action opens a new batch.
  // The actions 0, 0, 1, 0 therefore give three batches, and A appears in two of them. Topics are
  // sets, so they compare regardless of insertion order.
  EXPECT_EQ(list_->batchesSnapshot(),
            (Batches{{0, {"/topics/A", "/topics/B"}}, {1, {"/topics/A"}}, {0, {"/topics/C"}}}));
  // The delegate hears one update per add, four in all.
  EXPECT_EQ(delegate_->updates.load(), 4);

  // The first batch goes out one request per topic.
  ASSERT_TRUE(delegate_->waitForRequests(2));
  auto requests = delegate_->requests();
  // The two requests of one batch may arrive in either order, so the test finds A's index instead
  // of assuming it.
  const std::size_t a = requests[0].topic == "/topics/A" ? 0 : 1;
  EXPECT_EQ(requests[a].topic, "/topics/A");
  EXPECT_EQ(requests[1 - a].topic, "/topics/B");
  EXPECT_EQ(requests[0].action, 0);
  EXPECT_EQ(requests[1].action, 0);
  // Both topics of the first batch are in flight together; the unsubscribe of A is not sent yet.
  EXPECT_EQ(list_->topicsInFlight(), (std::set<std::string>{"/topics/A", "/topics/B"}));

  delegate_->answer(a, nullptr);
  // After A is answered, the batch still holds B, so no third request may appear until B is
  // answered too.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !subscribeA.codes.empty(); }));
  delegate_->answer(1 - a, nullptr);
  ASSERT_TRUE(delegate_->waitForRequests(3));
  EXPECT_EQ(delegate_->requests()[2].topic, "/topics/A");
  EXPECT_EQ(delegate_->requests()[2].action, 1);
  // Code 77 is not a network error, so the unsubscribe handler receives it and the topic is not
  // kept for a retry.
  delegate_->answer(2, messagingErrorWithCode(77, "refused"));
  ASSERT_TRUE(delegate_->waitForRequests(4));
  EXPECT_EQ(delegate_->requests()[3].topic, "/topics/C");
  delegate_->answer(3, nullptr);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !subscribeC.codes.empty(); }));
  // Zero batches shows that every batch emptied and was removed.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return list_->numberOfBatches() == 0; }));

  // The unsubscribe started only once both topics of the first batch were done.
  const auto log = delegate_->log();
  EXPECT_GT(indexOf(log, "request /topics/A/1"), indexOf(log, "answer /topics/A/0"));
  EXPECT_GT(indexOf(log, "request /topics/A/1"), indexOf(log, "answer /topics/B/0"));
  EXPECT_EQ(delegate_->requests().size(), 4u);
  // Each handler must have heard exactly one result, on the main thread.
  const struct {
    const Heard& heard;
    std::optional<std::int64_t> code;
  } expected[] = {{subscribeA, std::nullopt},
                  {subscribeB, std::nullopt},
                  {unsubscribeA, 77},
                  {subscribeC, std::nullopt}};
  for (const auto& e : expected) {
    EXPECT_EQ(e.heard.codes, std::vector<std::optional<std::int64_t>>{e.code});
    EXPECT_TRUE(e.heard.allOnMainThread);
  }
}

TEST_F(PendingTopicsListTest, ATopicAddedAgainSharesItsRequest) {
  Heard first, second, whileInFlight;
  // With consent withheld nothing is sent, so the second add of the same topic and action joins
  // the existing entry: one batch, one topic, one update.
  delegate_->canRequest = false;
  list_->addOperationForTopic("/topics/A", 0, first.handler());
  list_->addOperationForTopic("/topics/A", 0, second.handler());
  EXPECT_EQ(list_->batchesSnapshot(), (Batches{{0, {"/topics/A"}}}));
  EXPECT_EQ(delegate_->updates.load(), 1);

  delegate_->canRequest = true;
  list_->resumeOperationsIfNeeded();
  ASSERT_TRUE(delegate_->waitForRequests(1));
  // A topic added again while its request is in flight joins that request. The resume sends
  // nothing new, so the delegate sees one request, and all three handlers hear its single answer.
  list_->addOperationForTopic("/topics/A", 0, whileInFlight.handler());
  list_->resumeOperationsIfNeeded();
  delegate_->answer(0, nullptr);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return whileInFlight.codes.size() == 1; }));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return list_->numberOfBatches() == 0; }));
  EXPECT_EQ(delegate_->requests().size(), 1u);
  for (const Heard* heard : {&first, &second, &whileInFlight}) {
    EXPECT_EQ(heard->codes, std::vector<std::optional<std::int64_t>>{std::nullopt});
  }
}

TEST_F(PendingTopicsListTest, OnlyNetworkErrorsKeepATopicForLater) {
  const struct {
    const char* name;
    platform::ErrorPtr error;
    bool kept;
  } cases[] = {
      {"cannot connect", platform::makeError(platform::kURLErrorDomain, -1004), true},
      {"timed out", platform::makeError(platform::kURLErrorDomain, -1001), true},
      {"bad reply", messagingErrorWithCode(0, "Invalid registration response - zero length."),
       false},
      {"other domain", platform::makeError("SomeOtherDomain", -1004), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list and delegate per case, so batches left over from one case cannot change the
    // next.
    auto list = std::make_shared<List>();
    auto delegate = std::make_shared<RecordingDelegate>();
    list->setDelegate(delegate);
    Heard heard;
    list->addOperationForTopic("/topics/A", 0, heard.handler());
    ASSERT_TRUE(delegate->waitForRequests(1));
    delegate->answer(0, c.error);
    if (c.kept) {
      // No handler yet; the topic stays and the next resume sends it again.
      ASSERT_TRUE(
          testing_support::pumpMainQueueUntil([&] { return list->topicsInFlight().empty(); }));
      EXPECT_EQ(list->batchesSnapshot(), (Batches{{0, {"/topics/A"}}}));
      // A kept topic is not sent again by itself; the next resume sends it.
      list->resumeOperationsIfNeeded();
      ASSERT_TRUE(delegate->waitForRequests(2));
      EXPECT_EQ(delegate->requests()[1].topic, "/topics/A");
      delegate->answer(1, nullptr);
      ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !heard.codes.empty(); }));
      EXPECT_EQ(heard.codes, std::vector<std::optional<std::int64_t>>{std::nullopt});
    } else {
      ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !heard.codes.empty(); }));
      EXPECT_EQ(heard.codes, std::vector<std::optional<std::int64_t>>{c.error->code()});
    }
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return list->numberOfBatches() == 0; }));
  }
}

TEST_F(PendingTopicsListTest, NothingIsSentWithoutADelegateOrItsConsent) {
  auto orphan = std::make_shared<List>();
  // Without a delegate nothing goes in flight, and a null handler is accepted.
  orphan->addOperationForTopic("/topics/A", 0, nullptr);
  orphan->resumeOperationsIfNeeded();
  EXPECT_EQ(orphan->topicsInFlight(), std::set<std::string>{});

  delegate_->canRequest = false;
  list_->addOperationForTopic("/topics/A", 0, nullptr);
  list_->resumeOperationsIfNeeded();
  EXPECT_TRUE(delegate_->requests().empty());
  EXPECT_EQ(list_->topicsInFlight(), std::set<std::string>{});
  delegate_->canRequest = true;
  list_->resumeOperationsIfNeeded();
  // This is checked right after the resume, without pumping, so the test expects the request to be
  // asked for before resume returns.
  EXPECT_EQ(delegate_->requests().size(), 1u);
}

// The answer a delegate gives is taken once: a second answer to a finished request must not
// complete the same topic of a later batch.
TEST_F(PendingTopicsListTest, ASecondAnswerToARequestIsIgnored) {
  Heard subscribe, unsubscribe;
  list_->addOperationForTopic("/topics/A", 0, subscribe.handler());
  list_->addOperationForTopic("/topics/A", 1, unsubscribe.handler());
  ASSERT_TRUE(delegate_->waitForRequests(1));
  delegate_->answer(0, nullptr);
  ASSERT_TRUE(delegate_->waitForRequests(2));
  // Request 0 is answered again while the unsubscribe of the same topic is in flight. The list
  // must ignore it, or the unsubscribe would complete with success instead of 77.
  delegate_->answer(0, nullptr);
  delegate_->answer(1, messagingErrorWithCode(77, "refused"));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !unsubscribe.codes.empty(); }));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return list_->numberOfBatches() == 0; }));
  EXPECT_EQ(subscribe.codes, std::vector<std::optional<std::int64_t>>{std::nullopt});
  EXPECT_EQ(unsubscribe.codes, std::vector<std::optional<std::int64_t>>{77});
}

// From each of its callbacks the delegate asks the list something from another thread, as an
// archive written on another queue would: the list's lock must be free then.
TEST_F(PendingTopicsListTest, TheDelegateIsCalledOutsideTheListsLock) {
  // Shared by pointer because the delegate's callback copy outlives this scope's statements and
  // runs on whatever thread the list uses.
  struct Probes {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::atomic<int> callbacks{0};
    std::atomic<int> blocked{0};
  };
  auto probes = std::make_shared<Probes>();
  delegate_->onCallback = [probes](const std::shared_ptr<List>& list) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread asker([done, list] {
      // If the callback's thread holds the list's lock, this call blocks until the callback
      // returns.
      list->numberOfBatches();
      *done = true;
    });
    // With the lock free it answers at once; with the lock held by this thread it cannot
    // answer before this callback returns, however long it is given.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*done && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    // Counts callbacks in which the asker could not finish within five seconds, which is taken as
    // the lock being held.
    if (!*done) ++probes->blocked;
    std::lock_guard lock(probes->mutex);
    // Threads are kept and joined at the end, since destroying a joinable std::thread calls
    // std::terminate.
    probes->threads.push_back(std::move(asker));
    ++probes->callbacks;
  };
  Heard heard;
  list_->addOperationForTopic("/topics/A", 0, heard.handler());
  ASSERT_TRUE(delegate_->waitForRequests(1));
  delegate_->answer(0, nullptr);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !heard.codes.empty(); }));
  // did-update, can-request, the request, did-update after the answer.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return probes->callbacks == 4; }));
  EXPECT_EQ(probes->blocked.load(), 0);
  std::lock_guard lock(probes->mutex);
  for (auto& thread : probes->threads) thread.join();
}

// ---- The archive

// A record written under the list's class name with whatever batches a test gives, as a
// damaged or hostile archive would hold them.
class ForgedList : public platform::SecureCodingObject {
 public:
  // With nullopt no batches key is written at all, as in the "no batches" case.
  explicit ForgedList(std::optional<platform::Value> batches) : batches_(std::move(batches)) {}
  // Using the list's class name makes the reader decode this record as a list.
  std::string archiveClassName() const override { return List::kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    if (batches_) coder.encodeObject(List::kBatchesKey, *batches_);
  }

 private:
  std::optional<platform::Value> batches_;
};

platform::Value batch(platform::Value action, platform::Array topics) {
  return platform::Value(
      platform::Dictionary{{"action", std::move(action)}, {"topics", std::move(topics)}});
}

struct Decoded {
  std::shared_ptr<List> list;
  platform::ErrorPtr error;
};

Decoded decode(const platform::Data& data) {
  Decoded decoded;
  decoded.list = platform::recordAs<List>(
      ZULSecureCoding::unarchivedObjectOfClasses({List::kClassName}, data, &decoded.error));
  return decoded;
}

TEST(PendingTopicsListArchiveTest, ArchivedListsAreReadBackWithinBounds) {
  // Registration is needed before the reader can decode a list.
  List::registerSecureCodingClass();
  // One batch more than the reader accepts.
  platform::Array tooManyBatches(List::kMaxArchivedBatches + 1,
                                 batch(platform::Value(0), {"/topics/a"}));
  platform::Array tooManyTopics;
  // The <= gives kMaxArchivedTopics + 1 topics, one over the bound.
  for (std::size_t i = 0; i <= List::kMaxArchivedTopics; ++i) {
    tooManyTopics.push_back(platform::Value("/topics/t" + std::to_string(i)));
  }
  const struct {
    const char* name;
    std::optional<platform::Value> batches;
    // nullopt means decoding must yield no list.
    std::optional<Batches> expected;  // none: refused
    bool error = false;               // refused by the reader itself, with an error
  } cases[] = {
      {"empty batches pruned, actions other than 1 read as 0",
       platform::Value(platform::Array{
           batch(platform::Value(0), {"/topics/a", "/topics/b"}), batch(platform::Value(1), {}),
           batch(platform::Value(1), {"/topics/a"}), batch(platform::Value(7), {"/topics/c"}),
           batch(platform::Value("1"), {"/topics/d"})}),
       Batches{{0, {"/topics/a", "/topics/b"}},
               {1, {"/topics/a"}},
               {0, {"/topics/c"}},
               {0, {"/topics/d"}}}},
      {"no batches", std::nullopt, Batches{}},
      {"batches not a list", platform::Value("batches"), std::nullopt},
      {"a batch not a dictionary", platform::Value(platform::Array{platform::Value(1)}),
       std::nullopt},
      {"topics not a list",
       platform::Value(platform::Array{
           platform::Value(platform::Dictionary{{"action", 0}, {"topics", "/topics/a"}})}),
       std::nullopt},
      {"a topic not text",
       platform::Value(platform::Array{batch(platform::Value(0), {platform::Value(5)})}),
       std::nullopt},
      {"a topic too long",
       platform::Value(platform::Array{
           batch(platform::Value(0),
                 {platform::Value("/topics/" + std::string(List::kMaxArchivedTopicLength, 'a'))})}),
       std::nullopt},
      {"too many batches", platform::Value(tooManyBatches), std::nullopt},
      {"too many topics",
       platform::Value(platform::Array{batch(platform::Value(0), tooManyTopics)}), std::nullopt},
      {"a class the list does not read",
       platform::Value(platform::Array{
           batch(platform::Value(0), {platform::Value(platform::Data::fromString("/topics/a"))})}),
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = ZULSecureCoding::archivedDataWithRootObject(platform::ArchivedObject(
        platform::SecureCodingPtr(std::make_shared<ForgedList>(c.batches))));
    ASSERT_TRUE(data);
    const Decoded decoded = decode(*data);
    // An error is expected only for the case marked error; the other refusals come back as a null
    // list.
    EXPECT_EQ(decoded.error != nullptr, c.error);
    if (!c.expected) {
      EXPECT_EQ(decoded.list, nullptr);
      continue;
    }
    ASSERT_NE(decoded.list, nullptr);
    EXPECT_EQ(decoded.list->batchesSnapshot(), *c.expected);
  }
}

// A list read back has no current batch: a topic added then waits for the batches before it.
TEST(PendingTopicsListArchiveTest, ARestoredListSendsItsOldBatchesFirst) {
  List::registerSecureCodingClass();
  // The archive holds one unsubscribe batch for A.
  const auto data = ZULSecureCoding::archivedDataWithRootObject(
      platform::ArchivedObject(platform::SecureCodingPtr(std::make_shared<ForgedList>(
          platform::Value(platform::Array{batch(platform::Value(1), {"/topics/A"})})))));
  ASSERT_TRUE(data);
  const auto list = decode(*data).list;
  ASSERT_NE(list, nullptr);
  auto delegate = std::make_shared<RecordingDelegate>();
  list->setDelegate(delegate);
  Heard heard;
  list->addOperationForTopic("/topics/C", 0, heard.handler());
  ASSERT_TRUE(delegate->waitForRequests(1));
  // The restored batch is sent first, although C was added after decoding.
  EXPECT_EQ(delegate->requests()[0].topic, "/topics/A");
  EXPECT_EQ(delegate->requests()[0].action, 1);
  delegate->answer(0, nullptr);
  ASSERT_TRUE(delegate->waitForRequests(2));
  EXPECT_EQ(delegate->requests()[1].topic, "/topics/C");
  delegate->answer(1, nullptr);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !heard.codes.empty(); }));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return list->numberOfBatches() == 0; }));
  EXPECT_EQ(delegate->requests().size(), 2u);
}

TEST(PendingTopicsListArchiveTest, AnArchivedListComesBackWithItsBatchesAndDate) {
  // A manual clock makes the archive date comparable exactly.
  testing_support::ManualClockScope clock;
  List::registerSecureCodingClass();
  auto list = std::make_shared<List>();
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->canRequest = false;
  list->setDelegate(delegate);
  // Handlers and in-flight topics are present at archive time; neither should come back.
  list->addOperationForTopic("/topics/a", 0, [](platform::ErrorPtr) {});
  list->addOperationForTopic("/topics/b", 0, nullptr);
  list->addOperationForTopic("/topics/a", 1, nullptr);
  delegate->canRequest = true;
  list->resumeOperationsIfNeeded();
  // a and b of the first batch are in flight when the list is archived.
  ASSERT_EQ(list->topicsInFlight().size(), 2u);

  platform::ErrorPtr error;
  const auto data = ZULSecureCoding::archivedDataWithRootObject(
      platform::ArchivedObject(platform::SecureCodingPtr(list)), &error);
  ASSERT_TRUE(data) << error->description();
  const Decoded decoded = decode(*data);
  ASSERT_NE(decoded.list, nullptr);
  // Batches come back as they were, including the topics that were in flight.
  EXPECT_EQ(decoded.list->batchesSnapshot(), list->batchesSnapshot());
  // The manual clock does not advance, so the stored date equals its current time.
  EXPECT_EQ(decoded.list->archiveDate(), clock.clock().now());
  // The decoded list starts with nothing in flight and no delegate, so it must be given a delegate
  // and resumed before it sends.
  EXPECT_EQ(decoded.list->topicsInFlight(), std::set<std::string>{});
  EXPECT_EQ(decoded.list->delegate(), nullptr);
}

}  // namespace pending_topics_list_test
