// The product cache over a scripted store: how answers merge, the bound on what it keeps, and
// how requests answer (once, on the caller's queue) or fail.

#include "analytics/audiences/purchases/APMInAppPurchaseProductCache.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "analytics/messages/APMServices.h"
#include "tests/support/scripted_store.h"

namespace APMInAppPurchaseProductCache_test {

using testing_support::makeProduct;
using testing_support::ScriptedStoreScope;

// The calls a completion block received, with the label of the queue each ran on.
class Answers {
 public:
  struct Call {
    APMProductsByIdentifier validProducts;
    std::set<std::string> invalidIdentifiers;
    platform::ErrorPtr error;
    // The queue label is read inside the block as it runs, so it shows where the cache delivered
    // the answer and not where the request was made.
    std::string queueLabel;
  };

  // The returned block captures this object by pointer. Each run appends its call under mutex_ and
  // wakes waitFor, so a block that runs on another queue is still seen by the waiting thread.
  APMProductsCompletionHandler handler() {
    return [this](APMProductsByIdentifier valid, std::set<std::string> invalid,
                  platform::ErrorPtr error) {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(valid), std::move(invalid), std::move(error),
                        platform::Queue::currentLabel()});
      changed_.notify_all();
    };
  }
  // The calls once there are that many, or after a few seconds.
  std::vector<Call> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate also covers spurious wake-ups. After five seconds it stops waiting and returns
    // whatever has arrived, which may be fewer calls than requested; the caller must check the
    // size.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

class APMInAppPurchaseProductCacheTest : public ::testing::Test {
 protected:
  // Asks the cache for the identifiers and waits for the answer.
  Answers::Call request(const std::set<std::string>& identifiers) {
    Answers answers;
    cache_->requestProductsWithProductIdentifiers(identifiers, queue_, answers.handler());
    auto calls = answers.waitFor(1);
    // Exactly one answer is expected. If none arrived, the failure is recorded here and an empty
    // Call is returned, so later checks fail instead of indexing an empty vector.
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? Answers::Call{} : calls[0];
  }

  // Declared before cache_, so the scripted store is set up before the cache is built and is
  // destroyed after it.
  ScriptedStoreScope scope_;
  std::shared_ptr<APMInAppPurchaseProductCache> cache_ =
      std::make_shared<APMInAppPurchaseProductCache>();
  // The "caller" label of this serial queue is what each queueLabel is compared with.
  platform::QueuePtr queue_ = platform::Queue::serial("caller");
};

TEST_F(APMInAppPurchaseProductCacheTest, LaterAnswersDecideBetweenValidAndInvalid) {
  const auto product = makeProduct("a");
  // The three scripted answers are used in order, one per request: "a" valid, then "a" invalid,
  // then "a" valid again at price 1.99.
  scope_.store().enqueueResponse({product});
  scope_.store().enqueueResponse({}, {"a"});
  scope_.store().enqueueResponse({makeProduct("a", "1.99")});

  const Answers::Call first = request({"a"});
  EXPECT_EQ(first.validProducts, (APMProductsByIdentifier{{"a", product}}));
  EXPECT_EQ(first.queueLabel, "caller");
  EXPECT_EQ(first.error, nullptr);
  EXPECT_EQ(cache_->cachedProductForProductIdentifier("a"), product);

  // A later answer that names "a" invalid removes the cached product and counts the identifier as
  // invalid instead.
  const Answers::Call second = request({"a"});
  EXPECT_EQ(second.invalidIdentifiers, std::set<std::string>{"a"});
  EXPECT_EQ(cache_->cachedProductForProductIdentifier("a"), nullptr);
  EXPECT_EQ(cache_->invalidProductIdentifierCount(), 1u);

  request({"a"});
  ASSERT_NE(cache_->cachedProductForProductIdentifier("a"), nullptr);
  EXPECT_EQ(cache_->cachedProductForProductIdentifier("a")->price(),
            platform::StoreDecimal::fromString("1.99"));
  EXPECT_EQ(cache_->invalidProductIdentifierCount(), 0u);
  // All three requests went to the store, even while "a" was already cached.
  EXPECT_EQ(scope_.store().requests().size(), 3u);
}

TEST_F(APMInAppPurchaseProductCacheTest, AnAnswerPastOneHundredEntriesReplacesTheCache) {
  std::vector<platform::ProductPtr> products;
  std::vector<std::string> invalid;
  for (int i = 0; i < 60; ++i) products.push_back(makeProduct("valid." + std::to_string(i)));
  for (int i = 0; i < 40; ++i) invalid.push_back("invalid." + std::to_string(i));
  // 60 valid plus 40 invalid makes exactly 100 entries, and the cache keeps all of them.
  scope_.store().enqueueResponse(products, invalid);
  request({"many"});
  EXPECT_EQ(cache_->validProductCount() + cache_->invalidProductIdentifierCount(), 100u);

  // An identifier moving from invalid to valid keeps the total at 100, which is within bounds.
  scope_.store().enqueueResponse({makeProduct("invalid.0")});
  request({"invalid.0"});
  EXPECT_EQ(cache_->validProductCount(), 61u);
  EXPECT_EQ(cache_->invalidProductIdentifierCount(), 39u);

  // Adding "new" and "gone" would bring the total to 102. Past the bound, the cache is replaced by
  // this answer alone, so 1 valid and 1 invalid remain and "valid.0" is gone.
  scope_.store().enqueueResponse({makeProduct("new")}, {"gone"});
  request({"new", "gone"});
  EXPECT_EQ(cache_->validProductCount(), 1u);
  EXPECT_EQ(cache_->invalidProductIdentifierCount(), 1u);
  EXPECT_NE(cache_->cachedProductForProductIdentifier("new"), nullptr);
  EXPECT_EQ(cache_->cachedProductForProductIdentifier("valid.0"), nullptr);
}

TEST_F(APMInAppPurchaseProductCacheTest, ProductsWithoutIdentifierAreNeitherCachedNorPassedOn) {
  const auto kept = makeProduct("kept");
  const auto first = makeProduct("twice", "1");
  const auto second = makeProduct("twice", "2");
  // The product with an empty identifier and the null product are dropped. "twice" appears twice,
  // and the later one, price "2", is both cached and passed on.
  scope_.store().enqueueResponse({makeProduct(""), kept, nullptr, first, second});
  const Answers::Call call = request({"kept", "twice"});
  EXPECT_EQ(call.validProducts, (APMProductsByIdentifier{{"kept", kept}, {"twice", second}}));
  EXPECT_EQ(cache_->cachedProductForProductIdentifier(""), nullptr);
  EXPECT_EQ(cache_->validProductCount(), 2u);
}

TEST_F(APMInAppPurchaseProductCacheTest, StoreFailureReachesTheCallerAndChangesNothing) {
  scope_.store().enqueueResponse({makeProduct("a")});
  request({"a"});
  const auto storeError = platform::makeError(platform::kStoreErrorDomain, 2);
  // The store's own error object reaches the completion with both collections empty, and "a",
  // cached by the earlier answer, stays.
  scope_.store().enqueueFailure(storeError);
  const Answers::Call call = request({"b"});
  EXPECT_EQ(call.error, storeError);
  EXPECT_TRUE(call.validProducts.empty());
  EXPECT_TRUE(call.invalidIdentifiers.empty());
  EXPECT_EQ(call.queueLabel, "caller");
  EXPECT_NE(cache_->cachedProductForProductIdentifier("a"), nullptr);
}

TEST_F(APMInAppPurchaseProductCacheTest, CallsWithoutQueueOrBlockDoNothing) {
  Answers answers;
  // A null block or a null queue turns the call into a no-op, on the cache and on
  // APMProductsRequest alike: nothing goes to the store and no completion runs.
  cache_->requestProductsWithProductIdentifiers({"a"}, queue_, nullptr);
  cache_->requestProductsWithProductIdentifiers({"a"}, nullptr, answers.handler());
  APMProductsRequest::requestProductsWithProductIdentifiers({"a"}, queue_, nullptr);
  APMProductsRequest::requestProductsWithProductIdentifiers({"a"}, nullptr, answers.handler());
  // A request that does go through comes back after anything the ignored ones could have done.
  request({"b"});
  EXPECT_EQ(scope_.store().requests(), (std::vector<std::set<std::string>>{{"b"}}));
  // An empty synchronous block on the caller's queue waits for everything already queued there, so
  // any stray completion would have been recorded before the next check.
  queue_->sync([] {});
  EXPECT_TRUE(answers.waitFor(0).empty());
}

TEST(APMInAppPurchaseProductCacheNoStoreTest, WithoutAStoreEveryRequestFailsWithCodeOne) {
  // No ScriptedStoreScope exists here, so there is no store back end. The request cannot even be
  // built, and the cache answers with code 1 in kAPMErrorDomain on the caller's queue and keeps
  // nothing.
  ASSERT_EQ(platform::StoreBackEnd::current(), nullptr);
  EXPECT_EQ(APMProductsRequest::initWithProductIdentifiers({"a"}), nullptr);
  const auto cache = std::make_shared<APMInAppPurchaseProductCache>();
  Answers answers;
  cache->requestProductsWithProductIdentifiers({"a"}, platform::Queue::serial("caller"),
                                               answers.handler());
  const auto calls = answers.waitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_NE(calls[0].error, nullptr);
  EXPECT_EQ(calls[0].error->domain(), kAPMErrorDomain);
  EXPECT_EQ(calls[0].error->code(), 1);
  EXPECT_EQ(calls[0].error->localizedDescription(), "Invalid product identifiers.");
  EXPECT_EQ(calls[0].queueLabel, "caller");
  EXPECT_EQ(cache->validProductCount() + cache->invalidProductIdentifierCount(), 0u);
}

}  // namespace APMInAppPurchaseProductCache_test
