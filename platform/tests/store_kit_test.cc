/*
 * Tests the platform store layer: exact decimal arithmetic for prices, delivery of purchased
 * transactions from the shared payment queue to observers, product requests answered by a scripted
 * store back end, and the stored receipt location. The queue hands each observer itself and the
 * batch. It holds observers weakly, so a test must keep its own shared_ptr to keep receiving.
 * Product requests need a store back end, supplied here by ScriptedStoreScope, and answer their
 * delegate from the store's thread. That is why the delegate guards its records with a mutex and
 * the test waits on a condition variable.
 */
#include "platform/store_kit.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scripted_store.h"

namespace store_kit_test {

using platform::PaymentQueue;
using platform::PaymentTransaction;
using platform::PaymentTransactionPtr;
using platform::StoreDecimal;

// The cases show a value compares equal to a coefficient times a power of ten with trailing zeros
// folded in: "1.50" equals 15 × 10^-1, "1200" equals 12 × 10^2, and "0.000" equals the default
// zero. Only an optional "-", digits and at most one dot are read; anything else gives nullopt. A
// coefficient past INT64_MAX also gives nullopt, though leading zeros do not count toward it.
TEST(StoreDecimalTest, ReadsPlainDecimalTextExactly) {
  struct Case {
    const char* text;
    std::optional<StoreDecimal> expected;
  } cases[] = {
      {"0.99", StoreDecimal(99, -2)},
      {"1.50", StoreDecimal(15, -1)},
      {"-12", StoreDecimal(-12, 0)},
      {"3.", StoreDecimal(3, 0)},
      {".5", StoreDecimal(5, -1)},
      {"1200", StoreDecimal(12, 2)},
      {"0.000", StoreDecimal()},
      {"000000000000000000000000000001", StoreDecimal(1, 0)},
      {"9223372036854775807", StoreDecimal(9223372036854775807, 0)},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e3", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreDecimal::fromString(c.text), c.expected) << c.text;
  }
}

// In decimal terms 0.99 is 99 × 10^-2; times 3 it is 297 × 10^-2, and times a million 297000000 ×
// 10^-2, which prints as "2970000" with no fraction.
TEST(StoreDecimalTest, MultipliesWithoutBinaryFractions) {
  const StoreDecimal price = *StoreDecimal::fromString("0.99");
  const auto micros = price.multipliedBy(3)->multipliedBy(1000000);
  ASSERT_TRUE(micros);
  EXPECT_EQ(micros->description(), "2970000");
  // The double of 0.99 times 3 times a million is 2969999.9999999995: truncation would lose one.
  EXPECT_EQ(static_cast<std::int64_t>(micros->doubleValue()), 2970000);
  EXPECT_EQ(price.description(), "0.99");
  EXPECT_EQ(StoreDecimal(-5, -3).description(), "-0.005");
  EXPECT_EQ(StoreDecimal(12, 2).description(), "1200");
  EXPECT_DOUBLE_EQ(StoreDecimal(-125, -2).doubleValue(), -1.25);

  // A product whose coefficient leaves the int64 range gives an empty result rather than wrapping:
  // INT64_MAX × 2 and INT64_MIN × -1 both overflow.
  EXPECT_FALSE(StoreDecimal(INT64_MAX, 0).multipliedBy(2));
  EXPECT_FALSE(StoreDecimal(INT64_MIN, 0).multipliedBy(-1));
}

// Keeps every queue and batch it is handed, in arrival order, so a test can count deliveries and
// inspect each one.
class RecordingObserver : public platform::PaymentTransactionObserver {
 public:
  void paymentQueue(const std::shared_ptr<PaymentQueue>& queue,
                    const std::vector<PaymentTransactionPtr>& transactions) override {
    queues.push_back(queue);
    batches.push_back(transactions);
  }
  std::vector<std::shared_ptr<PaymentQueue>> queues;
  std::vector<std::vector<PaymentTransactionPtr>> batches;
};

// Builds a purchased transaction of quantity 2 with the given identifier, shared as const the way
// observers receive it.
PaymentTransactionPtr purchase(const std::string& identifier) {
  PaymentTransaction::Description description;
  description.state = platform::PaymentTransactionState::Purchased;
  description.payment = {"product", 2};
  description.transactionIdentifier = identifier;
  return std::make_shared<const PaymentTransaction>(std::move(description));
}

// The default queue is process-wide, so observers added here stay unless removed or released.
// Adding first twice still gives it a single batch per delivery.
TEST(PaymentQueueTest, DeliversToLiveObserversOnceEachAndHoldsThemWeakly) {
  const auto& queue = PaymentQueue::defaultQueue();
  auto first = std::make_shared<RecordingObserver>();
  auto second = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(first);
  queue->addTransactionObserver(first);
  queue->addTransactionObserver(second);

  queue->deliverTransactions({purchase("1")});
  ASSERT_EQ(first->batches.size(), 1u);
  EXPECT_EQ(first->queues[0], queue);
  EXPECT_EQ(first->batches[0][0]->transactionIdentifier(), "1");
  EXPECT_EQ(first->batches[0][0]->payment().quantity, 2);

  // A released observer is dropped, a removed one hears nothing more.
  std::weak_ptr<RecordingObserver> released = second;
  second.reset();
  EXPECT_TRUE(released.expired());
  queue->removeTransactionObserver(first);
  queue->deliverTransactions({purchase("2")});
  EXPECT_EQ(first->batches.size(), 1u);
}

class RecordingDelegate : public platform::ProductsRequestDelegate {
 public:
  void productsRequest(const std::shared_ptr<platform::ProductsRequest>& request,
                       const platform::ProductsResponse& response) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    responses.push_back(response);
    changed.notify_all();
  }
  void request(const std::shared_ptr<platform::ProductsRequest>& request,
               const platform::ErrorPtr& error) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    errors.push_back(error);
    changed.notify_all();
  }
  // Waits until that many answers came, or a few seconds passed.
  std::size_t waitForAnswers(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return requests.size() >= count; });
    return requests.size();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<platform::ProductsRequest>> requests;
  std::vector<platform::ProductsResponse> responses;
  std::vector<platform::ErrorPtr> errors;
};

TEST(ProductsRequestTest, NeedsAStoreBackEnd) {
  EXPECT_EQ(platform::StoreBackEnd::current(), nullptr);
  EXPECT_EQ(platform::ProductsRequest::create({"a"}), nullptr);
}

// The scripted store answers in the order its answers were queued: the first request gets product
// "a" with "b" invalid, the second the error with code 2. Two start calls send one query, as
// requests() holds a single set. After its block only weakRequest refers to the first request, so
// its answer arriving shows a pending request keeps itself alive.
TEST(ProductsRequestTest, AnswersItsDelegateOnceAndStaysAliveUntilThen) {
  testing_support::ScriptedStoreScope scope;
  scope.store().enqueueResponse({testing_support::makeProduct("a")}, {"b"});
  scope.store().enqueueFailure(platform::makeError(platform::kStoreErrorDomain, 2));
  auto delegate = std::make_shared<RecordingDelegate>();

  std::weak_ptr<platform::ProductsRequest> weakRequest;
  {
    auto request = platform::ProductsRequest::create({"a", "b"});
    ASSERT_TRUE(request);
    request->setDelegate(delegate);
    weakRequest = request;
    request->start();
    request->start();
  }
  ASSERT_EQ(delegate->waitForAnswers(1), 1u);
  EXPECT_EQ(delegate->responses[0].products[0]->productIdentifier(), "a");
  EXPECT_EQ(delegate->responses[0].invalidProductIdentifiers, std::vector<std::string>{"b"});
  EXPECT_EQ(scope.store().requests(), (std::vector<std::set<std::string>>{{"a", "b"}}));

  auto failing = platform::ProductsRequest::create({"c"});
  failing->setDelegate(delegate);
  failing->start();
  ASSERT_EQ(delegate->waitForAnswers(2), 2u);
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_EQ(delegate->errors[0]->code(), 2);

  // The store's thread lets go of the request just after answering.
  delegate->requests.clear();
  for (int i = 0; i < 500 && !weakRequest.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weakRequest.expired());
}

// Relies on nothing in the process having set a receipt location before. Setting nullopt clears it
// again.
TEST(AppStoreReceiptTest, NoneUntilSet) {
  EXPECT_EQ(platform::appStoreReceiptURL(), std::nullopt);
  platform::setAppStoreReceiptURL("/tmp/receipt");
  EXPECT_EQ(platform::appStoreReceiptURL(), "/tmp/receipt");
  platform::setAppStoreReceiptURL(std::nullopt);
  EXPECT_EQ(platform::appStoreReceiptURL(), std::nullopt);
}

}  // namespace store_kit_test
