// The topic operation against the fake messaging service: the request it sends, how it reads
// the topic service's replies, and a completion that runs exactly once however it is cancelled.
#include "messaging/topics/ZIRMessagingTopicOperation.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/tests/topic_services_fixture.h"
#include "platform/operation_queue.h"
#include "platform/url_session.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"

namespace topic_operation_test {

using namespace messaging_topic_testing;
using Endpoint = FakeMessagingService::Endpoint;

// What the completion heard; it may run on any thread.
struct Outcome {
  // Guards calls and error, because the completion may fire on a session or queue thread while the
  // test thread reads them.
  std::mutex mutex;
  int calls = 0;
  platform::ErrorPtr error;

  // Captures this, so the Outcome must outlive every call of the completion; each test keeps it
  // alive until the queue has finished.
  ZIRMessagingTopicOperation::Completion completion() {
    return [this](platform::ErrorPtr error) {
      std::lock_guard lock(mutex);
      ++calls;
      // Only the last error is kept, so callCount is what reveals a second call.
      this->error = std::move(error);
    };
  }
  int callCount() {
    std::lock_guard lock(mutex);
    return calls;
  }
  platform::ErrorPtr heard() {
    std::lock_guard lock(mutex);
    return error;
  }
};

class TopicOperationTest : public TopicServicesTest {
 protected:
  void SetUp() override {
    TopicServicesTest::SetUp();
    // Runs checkInWithToken before every test, so the manager's device ID and secret token, which
    // the checks dereference, are present.
    checkInWithToken();
  }

  std::shared_ptr<ZIRMessagingTopicOperation> make(const std::string& topic, std::int64_t action,
                                                   Outcome& outcome) {
    // Empty options dictionary; the completion writes into the given outcome.
    return std::make_shared<ZIRMessagingTopicOperation>(
        topic, action, manager_, platform::Dictionary{}, outcome.completion());
  }

  // Runs the operation on a queue until its completion ran.
  void run(const std::shared_ptr<ZIRMessagingTopicOperation>& operation, Outcome& outcome) {
    // Waits for the completion and then for the queue, since the completion alone does not show
    // that the operation has left the queue.
    queue_.addOperation(operation);
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return outcome.callCount() > 0; }));
    queue_.waitUntilAllOperationsAreFinished();
  }

  // Waits until everything the shared session handed its delegate queue so far has run.
  static void drainReplies() {
    ZIRMessagingTopicOperation::sharedSession()->delegateQueue()->sync([] {});
  }

  platform::OperationQueue queue_;
};

TEST_F(TopicOperationTest, TheRequestCarriesTheCheckinTheTokenAndTheTopic) {
  // Prefix shared by every body: sender token, bundle identifier, device ID and app version.
  const std::string common =
      "sender=" + std::string(kDefaultToken) + "&app=" + ZIRMessagingBundleID() +
      "&device=" + *manager_->deviceAuthID() + "&app_ver=" + messaging_token_testing::kAppVersion;
  // In the second case '-', '_', '.' and '~' pass unchanged while '%' is escaped to %25, so "%20"
  // is sent as "%2520" and the service records that escaped name. Action 1 in the third case
  // appends "&delete=true" and drops the first case's subscription.
  const struct {
    const char* topic;
    std::int64_t action;
    std::string body;
    std::vector<std::string> subscribedAfter;
  } cases[] = {
      {"/topics/news",
       0,
       common + "&X-rcm.topic=/topics/news&X-scope=/topics/news",
       {"/topics/news"}},
      {"/topics/a-b_c.d~e%20",
       0,
       common + "&X-rcm.topic=/topics/a-b_c.d~e%2520&X-scope=/topics/a-b_c.d~e%2520",
       {"/topics/news", "/topics/a-b_c.d~e%2520"}},
      {"/topics/news",
       1,
       common + "&X-rcm.topic=/topics/news&X-scope=/topics/news&delete=true",
       {"/topics/a-b_c.d~e%2520"}},
  };
  // Requests pile up across cases on the shared fake service, so the expected count grows by one
  // per case.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome outcome;
    auto operation = make(c.topic, c.action, outcome);
    // The body is fixed at construction, before the operation runs.
    EXPECT_EQ(operation->requestBody(), c.body);
    run(operation, outcome);
    EXPECT_EQ(outcome.heard(), nullptr);
    EXPECT_EQ(outcome.callCount(), 1);
    EXPECT_TRUE(operation->isFinished());
    // A finished operation no longer holds a data task.
    EXPECT_EQ(operation->dataTask(), nullptr);

    const auto requests = messaging_.requests(Endpoint::Topic);
    ASSERT_EQ(requests.size(), ++sent);
    const auto& request = requests.back();
    EXPECT_EQ(request.body, c.body);
    // Authorization pairs the device ID and secret token obtained from the checkin.
    EXPECT_EQ(request.header("Authorization"),
              "AidLogin " + *manager_->deviceAuthID() + ":" + *manager_->secretToken());
    EXPECT_EQ(request.header("app"), ZIRMessagingBundleID());
    EXPECT_EQ(request.header("info"), FakeMessagingService::kVersionInfo);
    std::vector<std::string> subscribed;
    for (const auto& subscription : messaging_.subscriptions()) {
      EXPECT_EQ(subscription.sender, kDefaultToken);
      subscribed.push_back(subscription.topic);
    }
    EXPECT_EQ(subscribed, c.subscribedAfter);
  }
}

TEST_F(TopicOperationTest, RepliesAreReadAsTokenEqualsValueWhateverTheStatus) {
  const std::string missing = "It is missing 'token' field.";
  const struct {
    const char* name;
    FakeMessagingService::Answer answer;
    std::optional<std::int64_t> code;  // none: success
    // Defaults for cases that do not set them: the messaging domain, and an empty reason, which
    // skips the reason check.
    const char* domain = kZIRMessagingErrorDomain;
    std::string reason = "";
  } cases[] = {
      {"a token", {.body = "token=abc"}, std::nullopt},
      {"a token with HTTP 500", {.status = 500, .body = "token=x"}, std::nullopt},
      {"an empty token", {.body = "token="}, std::nullopt},
      {"an error",
       {.body = "Error=TOO_MANY_TOPICS"},
       0,
       kZIRMessagingErrorDomain,
       "Invalid registration response :'Error=TOO_MANY_TOPICS'. " + missing},
      {"the bare word",
       {.body = "token"},
       0,
       kZIRMessagingErrorDomain,
       "Invalid registration response :'token'. " + missing},
      {"another field first",
       {.body = "tokens=abc"},
       0,
       kZIRMessagingErrorDomain,
       "Invalid registration response :'tokens=abc'. " + missing},
      {"no body",
       {.body = ""},
       0,
       kZIRMessagingErrorDomain,
       "Invalid registration response - zero length."},
      {"bytes that are not text", {.body = "token=\xff\xfe"}, 0},
      {"a dropped connection",
       {.dropConnection = true},
       platform::URLErrorNetworkConnectionLost,
       platform::kURLErrorDomain},
  };
  // Each iteration scripts the next reply before running, so every operation reads exactly one
  // scripted answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messaging_.script(Endpoint::Topic, c.answer);
    Outcome outcome;
    run(make("/topics/news", 0, outcome), outcome);
    EXPECT_EQ(outcome.callCount(), 1);
    const auto error = outcome.heard();
    // No code means success is expected; the HTTP 500 case shows that only a body starting with
    // "token=" decides, whatever the status.
    if (!c.code) {
      EXPECT_EQ(error, nullptr) << error->description();
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), c.domain);
    // Only messaging-domain errors have a fixed code, 0 for every malformed body here.
    if (c.domain == std::string(kZIRMessagingErrorDomain)) {
      EXPECT_EQ(error->code(), *c.code);
    } else {
      // Transport errors pass through as the session gave them.
      EXPECT_LT(error->code(), 0);
    }
    // Cases without a reason, the non-text bytes and the dropped connection, skip this check.
    if (!c.reason.empty()) {
      EXPECT_EQ(error->localizedFailureReason(), c.reason);
    }
  }
}

TEST_F(TopicOperationTest, CancellingCompletesOnceWith3005) {
  // Replies are handled on the shared session's delegate queue; suspending that queue holds a
  // reply back.
  const auto delegateQueue = ZIRMessagingTopicOperation::sharedSession()->delegateQueue();
  const struct {
    const char* name;
    // How the operation is cancelled once its reply is waiting to be read.
    void (*cancel)(ZIRMessagingTopicOperation&, platform::OperationQueue&);
    const char* reason;
  } cases[] = {
      {"its own cancel, twice",
       [](ZIRMessagingTopicOperation& operation, platform::OperationQueue&) {
         // A second cancel must not produce a second completion.
         operation.cancel();
         operation.cancel();
       },
       "The topic operation is cancelled."},
      {"its queue's cancel",
       [](ZIRMessagingTopicOperation&, platform::OperationQueue& queue) {
         // Cancelling through the queue ends with the same reason as the operation's own cancel.
         queue.cancelAllOperations();
       },
       "The topic operation is cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = messaging_.requests(Endpoint::Topic).size();
    // The reply waits on the session's queue until the operation is cancelled.
    delegateQueue->suspend();
    Outcome outcome;
    auto operation = make("/topics/news", 0, outcome);
    queue_.addOperation(operation);
    // Waits until the fake service has received this request, so the cancel lands after sending
    // but before the reply is read.
    ASSERT_TRUE(messaging_.waitForRequests(Endpoint::Topic, before + 1));
    c.cancel(*operation, queue_);
    // Resuming delivers the held reply to the cancelled operation, which must not complete again
    // because of it.
    delegateQueue->resume();
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return outcome.callCount() > 0; }));
    // Drains reply handling still queued, so a late second completion would show in the count
    // below.
    drainReplies();
    queue_.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(outcome.callCount(), 1);
    const auto error = outcome.heard();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), kZIRMessagingErrorDomain);
    EXPECT_EQ(error->code(), 3005);
    EXPECT_EQ(error->localizedFailureReason(), c.reason);
    EXPECT_TRUE(operation->isFinished());
  }
}

TEST_F(TopicOperationTest, AnOperationCancelledBeforeItStartsSendsNothing) {
  // Suspended so neither operation starts before both are cancelled.
  queue_.setSuspended(true);
  Outcome queued, own;
  auto byQueue = make("/topics/news", 0, queued);
  auto byItself = make("/topics/sport", 0, own);
  queue_.addOperation(byQueue);
  queue_.addOperation(byItself);
  queue_.cancelAllOperations();
  // byItself was already marked cancelled by the queue; its own cancel call is what completes it
  // at once.
  byItself->cancel();
  EXPECT_EQ(own.callCount(), 1);
  // The queue still gets to both and ends them.
  queue_.setSuspended(false);
  // Cancelled operations still have to be started and finished by the queue, so the main queue is
  // pumped until the queue is empty.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return queue_.operationCount() == 0; }));
  EXPECT_TRUE(byQueue->isFinished());
  EXPECT_TRUE(byItself->isFinished());
  // The reason shows where cancellation was noticed: the queue-cancelled operation reports it when
  // started, while the self-cancelled one keeps the reason from its cancel call.
  const struct {
    Outcome& outcome;
    const char* reason;
  } cases[] = {
      {queued, "Failed to start the pubsub service as the topic operation is cancelled."},
      {own, "The topic operation is cancelled."},
  };
  for (const auto& c : cases) {
    // Each completes exactly once, even though byItself was cancelled both by its queue and by
    // itself.
    EXPECT_EQ(c.outcome.callCount(), 1);
    ASSERT_NE(c.outcome.heard(), nullptr);
    EXPECT_EQ(c.outcome.heard()->code(), 3005);
    EXPECT_EQ(c.outcome.heard()->localizedFailureReason(), c.reason);
  }
  // Neither operation reached the service.
  EXPECT_TRUE(messaging_.requests(Endpoint::Topic).empty());
}

TEST_F(TopicOperationTest, TheEnvironmentsEndpointWinsForTheWholeProcess) {
  // Points the variable at another path on the same fake server; the scope restores the previous
  // value when the test ends.
  testing_support::ScopedEnvironment endpoint(kZIRMessagingTopicEndpointEnvironment,
                                              messaging_.baseURL() + "/elsewhere/topics");
  // Answers the new path with a token, so the run succeeds.
  messaging_.service().on("POST", "/elsewhere/topics", {.body = "token=z"});
  EXPECT_EQ(ZIRMessagingTopicOperation::topicEndpoint(),
            messaging_.baseURL() + "/elsewhere/topics");
  Outcome outcome;
  run(make("/topics/news", 0, outcome), outcome);
  EXPECT_EQ(outcome.heard(), nullptr);
  EXPECT_EQ(messaging_.service().requestsTo("POST", "/elsewhere/topics").size(), 1u);
  // The default topic endpoint received nothing.
  EXPECT_TRUE(messaging_.requests(Endpoint::Topic).empty());
}

TEST_F(TopicOperationTest, TheTopicServiceIsConfiguredByItsBaseAddress) {
  // Without the variable, the endpoint is the fake service's base address plus the register path.
  EXPECT_EQ(ZIRMessagingTopicOperation::topicEndpoint(), messaging_.baseURL() + "/iid/register");
}

}  // namespace topic_operation_test
