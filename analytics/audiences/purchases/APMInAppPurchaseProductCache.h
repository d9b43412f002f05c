// APMInAppPurchaseProductCache: the store's descriptions of the products purchased so far, kept
// in memory by product identifier, and APMProductsRequest, a one-shot request that asks the
// store for products and answers once on a queue of the caller's choice.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/store_kit.h"

using APMProductsByIdentifier = std::map<std::string, platform::ProductPtr>;
// Valid products by identifier, the identifiers the store called invalid, and the store's error;
// a failed request has no products and no identifiers.
using APMProductsCompletionHandler =
    std::function<void(APMProductsByIdentifier validProducts,
                       std::set<std::string> invalidProductIdentifiers, platform::ErrorPtr error)>;

class APMProductsRequest : public platform::ProductsRequestDelegate,
                           public std::enable_shared_from_this<APMProductsRequest> {
 public:
  // Does nothing without a queue or a block. When no store request can be made, the block gets
  // an error of code 1, "Invalid product identifiers.", asynchronously on the queue.
  static void requestProductsWithProductIdentifiers(const std::set<std::string>& identifiers,
                                                    platform::QueuePtr queue,
                                                    APMProductsCompletionHandler completionHandler);
  // Nil when no store request can be made for the identifiers.
  static std::shared_ptr<APMProductsRequest>
  initWithProductIdentifiers(const std::set<std::string>& identifiers);

  // With both given: keeps them and starts the store request.
  void requestWithQueue(platform::QueuePtr queue, APMProductsCompletionHandler completionHandler);
  // Drops the store request, the block and the queue.
  void clearInstance();

  void productsRequest(const std::shared_ptr<platform::ProductsRequest>& request,
                       const platform::ProductsResponse& response) override;
  void request(const std::shared_ptr<platform::ProductsRequest>& request,
               const platform::ErrorPtr& error) override;

 private:
  // Runs the stored block with the answer on the stored queue, then clears.
  void answer(APMProductsByIdentifier validProducts, std::set<std::string> invalidIdentifiers,
              platform::ErrorPtr error);

  std::mutex mutex_;
  std::shared_ptr<platform::ProductsRequest> productsRequest_;
  APMProductsCompletionHandler completionHandler_;
  platform::QueuePtr queue_;
};

class APMInAppPurchaseProductCache
    : public std::enable_shared_from_this<APMInAppPurchaseProductCache> {
 public:
  // The cache that answered products stay in once merged, above which an answer replaces the
  // whole content.
  static constexpr std::size_t kMaxCachedEntries = 100;

  static std::shared_ptr<APMInAppPurchaseProductCache> sharedInstance();
  // An empty cache of its own; the process uses the shared one.
  APMInAppPurchaseProductCache();

  platform::ProductPtr cachedProductForProductIdentifier(const std::string& identifier);
  // Asks the store and merges its answer, then calls the block once, asynchronously on the
  // queue. Does nothing without a queue or a block.
  void requestProductsWithProductIdentifiers(const std::set<std::string>& identifiers,
                                             platform::QueuePtr queue,
                                             APMProductsCompletionHandler completionHandler);

  // Counts of the cached entries, read on the lock queue.
  std::size_t validProductCount();
  std::size_t invalidProductIdentifierCount();

 private:
  void mergeAnswer(const APMProductsByIdentifier& validProducts,
                   const std::set<std::string>& invalidIdentifiers);

  std::set<std::string> invalidProductIdentifiers_;
  APMProductsByIdentifier validProducts_;
  platform::QueuePtr lockQueue_;
};
