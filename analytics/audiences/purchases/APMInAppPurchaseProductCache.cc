/*
 * Wraps a platform products request so that its answer arrives once, on a given queue, and feeds a
 * process-wide cache of the product identifiers the store knows or rejects. APMProductsRequest
 * stores a handler and a queue, starts the platform request with itself as delegate, and sends
 * both delegate callbacks through answer. answer moves to the stored queue, calls the handler once
 * and clears the state. APMInAppPurchaseProductCache passes its own serial queue as that queue, so
 * mergeAnswer runs there alongside the lookups, which read the maps with sync. The answer then
 * goes on to the caller's queue.
 */
#include "analytics/audiences/purchases/APMInAppPurchaseProductCache.h"

#include "analytics/messages/APMServices.h"

void APMProductsRequest::requestProductsWithProductIdentifiers(
    const std::set<std::string>& identifiers, platform::QueuePtr queue,
    APMProductsCompletionHandler completionHandler) {
  // Without a queue or a handler nothing is started and no answer ever comes.
  if (!queue || !completionHandler) return;
  std::shared_ptr<APMProductsRequest> request = initWithProductIdentifiers(identifiers);
  // A failed creation still answers, asynchronously on the caller's queue, with error code 1 and
  // empty results.
  if (!request) {
    queue->async([completionHandler = std::move(completionHandler)] {
      completionHandler({}, {}, apm_errorWithCode(1, "Invalid product identifiers."));
    });
    return;
  }
  // The stored block holds the request until it has answered; clearInstance lets it go.
  request->requestWithQueue(queue, [request, completionHandler = std::move(completionHandler)](
                                       APMProductsByIdentifier validProducts,
                                       std::set<std::string> invalidIdentifiers,
                                       platform::ErrorPtr error) {
    completionHandler(std::move(validProducts), std::move(invalidIdentifiers), std::move(error));
  });
}

std::shared_ptr<APMProductsRequest>
APMProductsRequest::initWithProductIdentifiers(const std::set<std::string>& identifiers) {
  std::shared_ptr<platform::ProductsRequest> productsRequest =
      platform::ProductsRequest::create(identifiers);
  // When the platform refuses the identifiers, the caller sees null and answers with the error
  // above.
  if (!productsRequest) return nullptr;
  auto request = std::make_shared<APMProductsRequest>();
  request->productsRequest_ = std::move(productsRequest);
  return request;
}

void APMProductsRequest::requestWithQueue(platform::QueuePtr queue,
                                          APMProductsCompletionHandler completionHandler) {
  if (!queue || !completionHandler) return;
  std::shared_ptr<platform::ProductsRequest> productsRequest;
  {
    // Handler and queue are stored before the delegate is set and the request started, so an early
    // callback already finds them.
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(completionHandler);
    queue_ = std::move(queue);
    productsRequest = productsRequest_;
  }
  if (!productsRequest) return;
  // shared_from_this requires the request to be owned by a shared_ptr, which
  // initWithProductIdentifiers ensures through make_shared.
  productsRequest->setDelegate(shared_from_this());
  productsRequest->start();
}

void APMProductsRequest::clearInstance() {
  // Released outside the lock: the block may hold the last reference to this request.
  std::shared_ptr<platform::ProductsRequest> productsRequest;
  APMProductsCompletionHandler completionHandler;
  platform::QueuePtr queue;
  {
    std::lock_guard lock(mutex_);
    productsRequest = std::move(productsRequest_);
    completionHandler = std::move(completionHandler_);
    queue = std::move(queue_);
    // These resets leave the members empty regardless of the state a move leaves behind.
    productsRequest_.reset();
    completionHandler_ = nullptr;
    queue_.reset();
  }
}

void APMProductsRequest::productsRequest(const std::shared_ptr<platform::ProductsRequest>&,
                                         const platform::ProductsResponse& response) {
  APMProductsByIdentifier validProducts;
  // Products that are null or have an empty identifier are skipped; a repeated identifier keeps
  // the later product.
  for (const platform::ProductPtr& product : response.products) {
    if (!product || product->productIdentifier().empty()) continue;
    validProducts.insert_or_assign(product->productIdentifier(), product);
  }
  std::set<std::string> invalidIdentifiers(response.invalidProductIdentifiers.begin(),
                                           response.invalidProductIdentifiers.end());
  answer(std::move(validProducts), std::move(invalidIdentifiers), nullptr);
}

void APMProductsRequest::request(const std::shared_ptr<platform::ProductsRequest>&,
                                 const platform::ErrorPtr& error) {
  // A failure answers with empty results and the error.
  answer({}, {}, error);
}

void APMProductsRequest::answer(APMProductsByIdentifier validProducts,
                                std::set<std::string> invalidIdentifiers,
                                platform::ErrorPtr error) {
  platform::QueuePtr queue;
  {
    std::lock_guard lock(mutex_);
    // Without a handler or queue, whether never started or already answered, the callback is
    // dropped.
    if (!completionHandler_ || !queue_) return;
    queue = queue_;
  }
  // Held weakly: if the request is gone by the time the block runs, nothing is called.
  std::weak_ptr<APMProductsRequest> weakSelf = weak_from_this();
  queue->async([weakSelf, validProducts = std::move(validProducts),
                invalidIdentifiers = std::move(invalidIdentifiers),
                error = std::move(error)]() mutable {
    const std::shared_ptr<APMProductsRequest> self = weakSelf.lock();
    if (!self) return;
    APMProductsCompletionHandler completionHandler;
    {
      std::lock_guard lock(self->mutex_);
      completionHandler = self->completionHandler_;
    }
    // Cleared already when an earlier answer got here first.
    if (!completionHandler) return;
    completionHandler(std::move(validProducts), std::move(invalidIdentifiers), std::move(error));
    // Drops the stored handler, which holds the request, so the request can be freed after this.
    self->clearInstance();
  });
}

// The function-local static is built once, even when first called from several threads.
std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  static const std::shared_ptr<APMInAppPurchaseProductCache> instance =
      std::make_shared<APMInAppPurchaseProductCache>();
  return instance;
}

// Serial queue that guards both maps; every read and every merge runs on it.
APMInAppPurchaseProductCache::APMInAppPurchaseProductCache()
    : lockQueue_(platform::Queue::serial("com.rerora.viz.measurement.iap-cache")) {}

platform::ProductPtr
APMInAppPurchaseProductCache::cachedProductForProductIdentifier(const std::string& identifier) {
  platform::ProductPtr product;
  // Read through a sync on the serial queue, so it never overlaps mergeAnswer.
  lockQueue_->sync([&] {
    const auto found = validProducts_.find(identifier);
    if (found != validProducts_.end()) product = found->second;
  });
  return product;
}

std::size_t APMInAppPurchaseProductCache::validProductCount() {
  std::size_t count = 0;
  lockQueue_->sync([&] { count = validProducts_.size(); });
  return count;
}

std::size_t APMInAppPurchaseProductCache::invalidProductIdentifierCount() {
  std::size_t count = 0;
  lockQueue_->sync([&] { count = invalidProductIdentifiers_.size(); });
  return count;
}

void APMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& identifiers, platform::QueuePtr queue,
    APMProductsCompletionHandler completionHandler) {
  if (!queue || !completionHandler) return;
  std::weak_ptr<APMInAppPurchaseProductCache> weakSelf = weak_from_this();
  // lockQueue_ is the answer queue, so the block below and mergeAnswer run serialized with the
  // lookups.
  APMProductsRequest::requestProductsWithProductIdentifiers(
      identifiers, lockQueue_,
      [weakSelf, queue = std::move(queue), completionHandler = std::move(completionHandler)](
          APMProductsByIdentifier validProducts, std::set<std::string> invalidIdentifiers,
          platform::ErrorPtr error) {
        const std::shared_ptr<APMInAppPurchaseProductCache> self = weakSelf.lock();
        // When the cache is gone, the caller's handler is never called.
        if (!self) return;
        self->mergeAnswer(validProducts, invalidIdentifiers);
        // Called on the caller's queue after the merge, so a lookup made there already sees this
        // answer.
        queue->async([completionHandler, validProducts = std::move(validProducts),
                      invalidIdentifiers = std::move(invalidIdentifiers),
                      error = std::move(error)]() mutable {
          completionHandler(std::move(validProducts), std::move(invalidIdentifiers),
                            std::move(error));
        });
      });
}

// An identifier moves between the maps as the latest answer says: one cached as invalid and now
// answered valid ends up only in validProducts_. One listed both ways in the same answer ends up
// in neither.
void APMInAppPurchaseProductCache::mergeAnswer(const APMProductsByIdentifier& validProducts,
                                               const std::set<std::string>& invalidIdentifiers) {
  for (const auto& [identifier, product] : validProducts) {
    validProducts_.insert_or_assign(identifier, product);
  }
  for (const std::string& identifier : invalidIdentifiers) validProducts_.erase(identifier);
  invalidProductIdentifiers_.insert(invalidIdentifiers.begin(), invalidIdentifiers.end());
  for (const auto& [identifier, product] : validProducts) {
    invalidProductIdentifiers_.erase(identifier);
  }
  // Nothing else ever removes entries, so an answer past the bound starts the cache afresh.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kMaxCachedEntries) {
    // The cache shrinks to exactly this answer, even when the answer by itself exceeds the bound.
    validProducts_ = validProducts;
    invalidProductIdentifiers_ = invalidIdentifiers;
  }
}
