// The retrying client against a loopback service through the real URL session, with retries
// timed by the manual clock: how often it tries, how long it waits, and what it hands back.
#include "crash/network/ZIRCRSVABNetworkClient.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/network/ZIRCRSNetworkResponseHandler.h"
#include "platform/dispatch.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_vab_network_client_test {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeService;
using Response = ZIRCRSVABNetworkClient::Response;

// The one path every request in this file asks for, on the fake service.
constexpr const char* kPath = "/v1/settings";
// A real-time guard against a request that never completes; no test waits this long.
constexpr auto kGuard = std::chrono::seconds(20);

// With r = 0.5 the jitter is the middle of its bounds: about 1.
const double kMiddleJitter =
    ZIRCRSVABNetworkClient::kJitterMin +
    0.5 * (ZIRCRSVABNetworkClient::kJitterMax - ZIRCRSVABNetworkClient::kJitterMin);

// Builds a 503 response, with a Retry-After field only when a value is given.
std::optional<platform::HTTPURLResponse> withRetryAfter(std::optional<std::string> value) {
  platform::HTTPURLResponse response;
  response.statusCode = 503;
  if (value) response.headers["Retry-After"] = *value;
  return response;
}

// What one request handed back, once.
struct Outcome {
  // Empty for an error, and for the value get() returns when the request never completes.
  std::optional<platform::Data> data;
  Response response;
  platform::ErrorPtr error;
};

class ZIRCRSVABNetworkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client delivers completions on delegateQueue_; waitForPlannedRetry and the download test
    // sync on it.
    client_ = ZIRCRSVABNetworkClient::initWithQueue(delegateQueue_);
    ASSERT_NE(client_, nullptr);
    // The middle of the jitter, and a signal once a retry has been planned.
    client_->setRandomSource([this] {
      // fetch_add makes only the first draw set the promise. A second set_value on the same
      // promise would throw.
      if (draws_.fetch_add(1) == 0) firstDraw_.set_value();
      return 0.5;
    });
  }

  platform::URLRequest request() const { return platform::URLRequest(service_.baseURL() + kPath); }

  std::future<Outcome> start(std::uint64_t retryLimit) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    // The lambda holds its own share of the counter, so it stays valid however late the completion
    // runs.
    auto calls = calls_;
    client_->startDataTaskWithRequest(
        request(), retryLimit,
        [promise, calls](std::optional<platform::Data> data, Response response,
                         platform::ErrorPtr error) {
          // Only the first call sets the promise. calls_ still counts every call, so a test can
          // check there was exactly one.
          if (calls->fetch_add(1) == 0) {
            promise->set_value({std::move(data), std::move(response), std::move(error)});
          }
        });
    return promise->get_future();
  }

  // Returns once the first attempt failed and its retry is on the manual clock.
  ::testing::AssertionResult waitForPlannedRetry() {
    // The first draw only happens once a retry delay is being computed, so its signal means the
    // first attempt failed.
    if (firstDraw_future_.wait_for(kGuard) != std::future_status::ready) {
      return ::testing::AssertionFailure() << "no retry was planned";
    }
    // An empty block on the serial queue runs only after the block already on it, the completion
    // that planned the retry, has returned.
    delegateQueue_->sync([] {});  // the completion that planned it has returned
    return ::testing::AssertionSuccess();
  }

  // Nothing, and a failure, for a request that never completes.
  static Outcome get(std::future<Outcome>& future) {
    if (future.wait_for(kGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the request never completed";
      return {};
    }
    return future.get();
  }

  // Built first and destroyed last, so the manual clock governs every delay the service or client
  // sets up.
  testing_support::ManualClockScope clock_;
  FakeService service_;
  platform::QueuePtr delegateQueue_ = platform::Queue::serial("zircrs-client-test.delegate");
  std::shared_ptr<ZIRCRSVABNetworkClient> client_;
  std::atomic<int> draws_{0};
  std::promise<void> firstDraw_;
  // Taken once, at construction; a promise hands out only one future.
  std::future<void> firstDraw_future_ = firstDraw_.get_future();
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

// The table reads as base^max(count,1). base is the Retry-After value in seconds, or 2 when the
// field is absent, not a number or below 2. For example, 10 at count 3 gives 1000, 1 at count 3
// gives 2^3 = 8, and 120 at count 2 gives 14400.
TEST_F(ZIRCRSVABNetworkClientTest, DelayGrowsWithTheCountFromRetryAfterNeverBelowTwo) {
  const struct {
    std::optional<std::string> retryAfter;
    std::uint64_t count;
    double seconds;  // before the jitter
  } cases[] = {
      {std::nullopt, 0, 2},  {std::nullopt, 1, 2}, {std::nullopt, 2, 4}, {std::nullopt, 3, 8},
      {std::nullopt, 4, 16}, {"10", 0, 10},        {"10", 1, 10},        {"10", 2, 100},
      {"10", 3, 1000},       {"1", 0, 2},          {"1", 3, 8},          {"0", 1, 2},
      {"-5", 2, 4},          {"abc", 1, 2},        {"120", 2, 14400},
  };
  for (const auto& c : cases) {
    // With the random source fixed at 0.5, every expected delay is the table value times
    // kMiddleJitter.
    EXPECT_DOUBLE_EQ(client_->computeDelayForResponse(withRetryAfter(c.retryAfter), c.count),
                     c.seconds * kMiddleJitter)
        << c.retryAfter.value_or("(absent)") << " count " << c.count;
  }
  // An attempt that ended without an answer counts as no "Retry-After".
  EXPECT_DOUBLE_EQ(client_->computeDelayForResponse(std::nullopt, 1), 2 * kMiddleJitter);
}

TEST_F(ZIRCRSVABNetworkClientTest, JitterStaysWithinItsSinglePrecisionBounds) {
  // The float values nearest 0.9 and 1.1, widened to double.
  EXPECT_EQ(ZIRCRSVABNetworkClient::kJitterMin, 0.8999999761581421);
  EXPECT_EQ(ZIRCRSVABNetworkClient::kJitterMax, 1.100000023841858);
  client_->setRandomSource([] { return 0.0; });
  // r = 0 gives the lower bound exactly.
  EXPECT_EQ(client_->generateRandomJitter(), 0.8999999761581421);
  // The largest r may round up to the bound itself, never past it.
  client_->setRandomSource([] { return std::nextafter(1.0, 0.0); });
  // Beyond 1.1 as a double, yet not past the float bound.
  EXPECT_LE(client_->generateRandomJitter(), 1.100000023841858);
  EXPECT_GT(client_->generateRandomJitter(), 1.1);

  // The process's own generator.
  client_->setRandomSource(nullptr);
  // More than 1900 distinct values in 2000 draws, all within the bounds.
  std::set<double> seen;
  for (int i = 0; i < 2000; ++i) {
    const double jitter = client_->generateRandomJitter();
    ASSERT_GE(jitter, 0.8999999761581421);
    ASSERT_LE(jitter, 1.100000023841858);
    seen.insert(jitter);
  }
  EXPECT_GT(seen.size(), 1900u);
}

// Writes this process's first jitter factors where the parent asked.
TEST(ZIRCRSVABNetworkClientChild, DISABLED_WritesItsFirstJitters) {
  // The parent's test sets this variable; run without it, the child fails at once.
  const char* out = std::getenv("ZIRCRS_JITTER_OUT");
  ASSERT_NE(out, nullptr);
  // A client built with init(), with no random source set, so the draws come from the process's
  // own generator.
  auto client = ZIRCRSVABNetworkClient::init();
  std::ofstream file(out);
  // Seventeen significant digits keep any two different doubles different as text.
  file.precision(17);
  for (int i = 0; i < 3; ++i) file << client->generateRandomJitter() << "\n";
}

// Two processes draw different jitter: were the generator left unseeded, every client would
// retry in step with every other one.
TEST(ZIRCRSVABNetworkClientSeedTest, EachProcessDrawsItsOwnJitter) {
  testing_support::TemporaryHome home;
  std::vector<std::string> draws;
  for (int child = 0; child < 2; ++child) {
    const fs::path out = home.path() / ("jitter" + std::to_string(child));
    const auto result = testing_support::runTestInChildProcess(
        "ZIRCRSVABNetworkClientChild.DISABLED_WritesItsFirstJitters",
        {{"ZIRCRS_JITTER_OUT", out.string()}});
    ASSERT_TRUE(result.passed()) << result.output;
    std::ifstream in(out);
    draws.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file means the child wrote no draws.
    ASSERT_FALSE(draws.back().empty());
  }
  // The two children's three draws differ somewhere.
  EXPECT_NE(draws[0], draws[1]);
}

TEST_F(ZIRCRSVABNetworkClientTest, RunsARetryOnlyOnceItsDelayHasPassed) {
  const struct {
    std::optional<std::string> retryAfter;
    std::uint64_t attempts;
    double seconds;
  } cases[] = {
      // A "Retry-After" of 1 still waits about 2 s.
      {"1", 0, 2},
      {std::nullopt, 0, 2},
      {std::nullopt, 3, 8},
      {"10", 2, 100},
  };
  // A queue of its own, so the blocks run here are kept apart from the client's delegate queue.
  const platform::QueuePtr queue = platform::Queue::serial("zircrs-client-test.retry");
  for (const auto& c : cases) {
    std::atomic<bool> ran{false};
    client_->runAfterRetryValueFromResponse(withRetryAfter(c.retryAfter), c.attempts, queue,
                                            [&ran] { ran = true; });
    // The manual clock is not reset between cases; each delay counts from the moment its case
    // schedules the block.
    const double delay = c.seconds * kMiddleJitter;
    // One millisecond short of the delay: the block must still be waiting.
    clock_.advance(delay - 0.001);
    // An empty block on the serial queue returns only after any block already due on it has run.
    queue->sync([] {});
    EXPECT_FALSE(ran) << c.seconds;
    // One millisecond past the delay.
    clock_.advance(0.002);
    queue->sync([] {});
    EXPECT_TRUE(ran) << c.seconds;
  }
}

TEST_F(ZIRCRSVABNetworkClientTest, LimitZeroReportsTheLimitAfterOneAttempt) {
  // Every request is answered 503.
  service_.on("GET", kPath, {.status = 503});
  auto future = start(0);
  const Outcome outcome = get(future);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_EQ(outcome.error->domain(), kZIRCRSNetworkErrorDomain);
  EXPECT_EQ(outcome.error->code(), ZIRCRSNetworkErrorRetryLimitReached);
  EXPECT_EQ(outcome.error->userInfo(),
            (platform::Dictionary{{"retryLimit", 0u},
                                  {platform::kURLErrorFailingURLStringErrorKey, request().url}}));
  // On the limit error, neither data nor a response is handed back.
  EXPECT_FALSE(outcome.data);
  EXPECT_FALSE(outcome.response);
  EXPECT_EQ(service_.requests().size(), 1u);
  // No draw, so no retry delay was even computed.
  EXPECT_EQ(draws_, 0);
}

TEST_F(ZIRCRSVABNetworkClientTest, LimitOneRetriesOnceAfterAboutTwoSecondsThenGivesUp) {
  // A Retry-After of 1 is still raised to the floor of 2 s.
  service_.on("GET", kPath, {.status = 503, .headers = {{"Retry-After", "1"}}});
  auto future = start(1);
  ASSERT_TRUE(waitForPlannedRetry());
  // Not yet finished: the retry waits on the manual clock.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(service_.requests().size(), 1u);

  // Exactly the planned delay, 2 × kMiddleJitter.
  clock_.advance(2 * kMiddleJitter);
  const Outcome outcome = get(future);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_EQ(outcome.error->code(), ZIRCRSNetworkErrorRetryLimitReached);
  EXPECT_EQ(outcome.error->userInfo()["retryLimit"], platform::Value(1u));
  EXPECT_EQ(service_.requests().size(), 2u);
  // The second failure planned nothing more.
  EXPECT_EQ(draws_, 1);
  EXPECT_EQ(*calls_, 1);
}

TEST_F(ZIRCRSVABNetworkClientTest, AServerErrorThenSuccessDeliversTheBody) {
  // Two answers, in order: the first attempt gets the 503, the retry the 200.
  service_.on("GET", kPath, {.status = 503});
  service_.on("GET", kPath, {.status = 200, .body = "the second answer"});
  // The retry budget allows at least one retry.
  auto future = start(ZIRCRSVABNetworkClient::kDefaultRetryLimit);
  ASSERT_TRUE(waitForPlannedRetry());
  clock_.advance(2 * kMiddleJitter);
  const Outcome outcome = get(future);
  EXPECT_EQ(outcome.error, nullptr);
  ASSERT_TRUE(outcome.data);
  EXPECT_EQ(outcome.data->toString(), "the second answer");
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->statusCode, 200);
}

// A 404 is not retried: one request, no draw, and the error comes back at once.
TEST_F(ZIRCRSVABNetworkClientTest, ARejectionIsDeliveredAtOnceWithItsFourEntries) {
  service_.on("GET", kPath,
              {.status = 404,
               .headers = {{"X-Request-Id", "req-404"}, {"Content-Type", "application/json"}},
               .body = "{}"});
  auto future = start(ZIRCRSVABNetworkClient::kDefaultRetryLimit);
  const Outcome outcome = get(future);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_EQ(outcome.error->code(), ZIRCRSNetworkErrorRequestRejected);
  // The request ID and content type come from the response headers; type and status_code fill the
  // other two entries.
  EXPECT_EQ(outcome.error->userInfo(),
            (platform::Dictionary{{"type", 2},
                                  {"status_code", 404},
                                  {"request_id", "req-404"},
                                  {"content_type", "application/json"}}));
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->statusCode, 404);
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(draws_, 0);
}

TEST_F(ZIRCRSVABNetworkClientTest, ADownloadHandsOverAFileThatGoesOnceHandled) {
  // The length is given so the string keeps what follows the zero byte: 8 + 1 + 16 = 25 bytes.
  const std::string body("settings\0with a zero byte", 25);
  service_.on("GET", kPath, {.status = 200, .body = body});
  std::promise<std::string> seen;
  std::optional<std::string> location;
  client_->startDownloadTaskWithRequest(
      request(), 1,
      [&](std::optional<std::string> file, Response response, platform::ErrorPtr error) {
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(response);
        // Kept to check, after the handler has returned, that the file is gone.
        location = file;
        std::string contents;
        if (file) {
          std::ifstream in(*file, std::ios::binary);
          contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        seen.set_value(contents);
      });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(future.get(), body);
  // Waits until the block that ran the handler has returned, so any cleanup after it is done.
  delegateQueue_->sync([] {});
  ASSERT_TRUE(location);
  EXPECT_FALSE(fs::exists(*location));
}

}  // namespace
}  // namespace zircrs_vab_network_client_test
