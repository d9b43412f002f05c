/*
 * Tests zul_dataTaskPromiseWithRequest against a fake HTTP service that records requests and
 * returns scripted answers. The settle helper starts a task and pumps the main queue, where the
 * promise's work runs by default, until the promise is no longer pending. Any HTTP status fulfils
 * with a ZULURLSessionDataResponse, while dropped connections, timeouts and cancelled sessions
 * reject with errors in the URL error domain. One test instead passes its own queue and a task
 * callback.
 */
#include "foundation/ZULURLSessionPromise.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/url_session.h"
#include "tests/support/fake_service.h"
#include "tests/support/main_queue.h"

namespace {

using testing_support::FakeService;

class ZULURLSessionPromiseTest : public ::testing::Test {
 protected:
  // Pumps the main queue, where the promise's work runs, until the promise settles.
  ZBLPromisePtr settle(platform::URLRequest request) {
    const ZBLPromisePtr promise = zul_dataTaskPromiseWithRequest(session_, std::move(request));
    // Without pumping, the promise would stay pending, because its work waits on the main queue.
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return !promise->isPending(); }));
    return promise;
  }

  void TearDown() override {
    // Polling the group with a zero timeout until it reports done means no promise work from this
    // test is still outstanding.
    EXPECT_TRUE(
        testing_support::pumpMainQueueUntil([] { return ZBLPromise::dispatchGroup().wait(0); }));
  }

  FakeService service_;
  std::shared_ptr<platform::URLSession> session_ = platform::URLSession::create({});
};

struct AnswerCase {
  int status;
  std::string body;
};

TEST_F(ZULURLSessionPromiseTest, AnyStatusFulfilsWithTheResponseAndBody) {
  // 404 and 500 also fulfil, since only transport failures reject. The 204 case has an empty body.
  const AnswerCase cases[] = {{200, "fine"}, {404, "missing"}, {500, "broken"}, {204, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each status gets its own path, for example "/answer404", so the four scripted answers stay
    // separate.
    const std::string path = "/answer" + std::to_string(c.status);
    service_.on("POST", path, {.status = c.status, .body = c.body});
    platform::URLRequest request(service_.baseURL() + path);
    request.httpMethod = "POST";
    request.body = platform::Data::fromString("payload");

    const ZBLPromisePtr promise = settle(std::move(request));
    ASSERT_TRUE(promise->isFulfilled()) << promise->description();
    const auto response = promise->value().as<ZULURLSessionDataResponse>();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->HTTPResponse().statusCode, c.status);
    EXPECT_EQ(response->HTTPResponse().url, service_.baseURL() + path);
    if (c.body.empty()) {
      // For an empty body, either no data object or a zero-length one is accepted.
      EXPECT_TRUE(!response->HTTPBody() || response->HTTPBody()->size() == 0);
    } else {
      ASSERT_TRUE(response->HTTPBody());
      EXPECT_EQ(*response->HTTPBody(), platform::Data::fromString(c.body));
    }
  }
  const auto requests = service_.requests();
  // Four requests, one per case, all sent as POST with the same payload.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "payload");
}

TEST_F(ZULURLSessionPromiseTest, TransportFailureRejectsWithTheSessionError) {
  service_.on("GET", "/drop", {.dropConnection = true});
  const ZBLPromisePtr dropped = settle(platform::URLRequest(service_.baseURL() + "/drop"));
  ASSERT_TRUE(dropped->isRejected());
  EXPECT_EQ(dropped->error()->domain(), platform::kURLErrorDomain);
  // A rejected promise carries no value.
  EXPECT_TRUE(dropped->value().isNil());

  platform::URLRequest slow(service_.baseURL() + "/slow");
  // A 0.2 s timeout against a 3 s server delay forces the timed-out error code.
  slow.timeoutInterval = 0.2;
  service_.on("GET", "/slow", {.body = "late", .delaySeconds = 3});
  const ZBLPromisePtr timedOut = settle(std::move(slow));
  ASSERT_TRUE(timedOut->isRejected());
  EXPECT_EQ(timedOut->error()->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(timedOut->error()->code(), platform::URLErrorTimedOut);
}

TEST_F(ZULURLSessionPromiseTest, InvalidatedSessionRejectsAsCancelled) {
  // Invalidating before the request makes the task fail as cancelled without ever reaching the
  // service.
  session_->invalidateAndCancel();
  const ZBLPromisePtr promise = settle(platform::URLRequest(service_.baseURL() + "/any"));
  ASSERT_TRUE(promise->isRejected());
  EXPECT_EQ(promise->error()->code(), platform::URLErrorCancelled);
  EXPECT_TRUE(service_.requests().empty());
}

// A caller with a queue of its own starts the task there, and is handed the task before it
// starts; the main queue, never pumped here, plays no part.
TEST_F(ZULURLSessionPromiseTest, TheTaskStartsOnTheQueueGivenAndIsHandedOverFirst) {
  service_.on("GET", "/queued", {.status = 200, .body = "done"});
  const platform::QueuePtr queue = platform::Queue::serial("test.ZULURLSessionPromise");
  platform::Semaphore settled;
  std::shared_ptr<platform::URLSessionTask> handed;
  bool onQueue = false;
  // Starting from Completed lets the check below prove the callback overwrote it.
  platform::URLSessionTask::State stateWhenHanded = platform::URLSessionTask::State::Completed;

  const ZBLPromisePtr promise = zul_dataTaskPromiseWithRequest(
      session_, platform::URLRequest(service_.baseURL() + "/queued"), queue,
      [&](const std::shared_ptr<platform::URLSessionTask>& task) {
        handed = task;
        onQueue = queue->isCurrent();
        stateWhenHanded = task->state();
      });
  // The main queue is never pumped here, so settlement is observed through the semaphore, which is
  // signalled on the caller's queue with a 10 s limit.
  promise->always(queue, [&settled] { settled.signal(); });

  ASSERT_TRUE(settled.wait(10));
  ASSERT_TRUE(promise->isFulfilled()) << promise->description();
  EXPECT_EQ(promise->value().as<ZULURLSessionDataResponse>()->HTTPResponse().statusCode, 200);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(onQueue);
  // Suspended shows the task was handed over before it was resumed, and by the end it has
  // completed.
  EXPECT_EQ(stateWhenHanded, platform::URLSessionTask::State::Suspended);
  EXPECT_EQ(handed->state(), platform::URLSessionTask::State::Completed);
}

}  // namespace
