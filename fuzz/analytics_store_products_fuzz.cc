// The store's answers to products requests, as a store back end hands them over (products with
// any identifiers, prices as any text, currencies and titles, invalid identifiers, failures),
// merged answer after answer into one product cache: nothing crashes or hangs, the caller
// hears every answer once, an identifier the last answer called invalid is not cached, one it
// described is cached as described, and the cache never holds more than its bound or the last
// answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "analytics/audiences/purchases/APMInAppPurchaseProductCache.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/scripted_store.h"

namespace {

// Identifiers from a small set most of the time, so that answers meet each other.
std::string askedProductID(fuzz::FuzzInput& input) {
  const std::uint8_t choice = input.byte();
  if (choice < 192) return "p" + std::to_string(choice % 24);
  if (choice < 200) return "";
  return input.shortText();
}

std::optional<std::string> optionalText(fuzz::FuzzInput& input) {
  if (input.byte() % 4 == 0) return std::nullopt;
  return input.shortText();
}

platform::ProductPtr answeredProduct(fuzz::FuzzInput& input) {
  platform::Product::Description description;
  description.productIdentifier = askedProductID(input);
  if (const auto price = optionalText(input)) {
    description.price = platform::StoreDecimal::fromString(*price);
    if (description.price) {
      // What reads back from its own text is the same amount.
      fuzz::fuzzCheck(platform::StoreDecimal::fromString(description.price->description()) ==
                          description.price,
                      "a price reads back from its text");
      if (const auto micros = description.price->multipliedBy(1000000)) {
        (void)micros->doubleValue();
      }
    }
  }
  description.currencyCode = optionalText(input);
  description.localizedTitle = optionalText(input);
  if (input.byte() % 2) {
    platform::ProductDiscount discount;
    if (const auto price = optionalText(input)) {
      discount.price = platform::StoreDecimal::fromString(*price);
    }
    discount.paymentMode = static_cast<platform::ProductDiscountPaymentMode>(input.byte() % 4);
    description.introductoryPrice = discount;
  }
  return std::make_shared<const platform::Product>(std::move(description));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  testing_support::ScriptedStoreScope scope;
  const auto cache = std::make_shared<APMInAppPurchaseProductCache>();
  const platform::QueuePtr caller = platform::Queue::serial("fuzz-caller");

  const int answers = 1 + input.byte() % 8;
  for (int round = 0; round < answers; ++round) {
    const bool fails = input.byte() % 8 == 0;
    std::vector<platform::ProductPtr> products;
    std::vector<std::string> invalid;
    if (fails) {
      scope.store().enqueueFailure(platform::makeError(platform::kStoreErrorDomain, input.byte()));
    } else {
      // Up to 120 products and 40 identifiers, so that answers alone pass the bound.
      const int productCount = input.byte() % 121;
      for (int i = 0; i < productCount; ++i) products.push_back(answeredProduct(input));
      const int invalidCount = input.byte() % 41;
      for (int i = 0; i < invalidCount; ++i) invalid.push_back(askedProductID(input));
      scope.store().enqueueResponse(products, invalid);
    }

    std::mutex mutex;
    std::condition_variable answered;
    int calls = 0;
    APMProductsByIdentifier valid;
    std::set<std::string> invalidSet;
    platform::ErrorPtr error;
    cache->requestProductsWithProductIdentifiers(
        {"p0"}, caller,
        [&](APMProductsByIdentifier v, std::set<std::string> i, platform::ErrorPtr e) {
          std::lock_guard lock(mutex);
          ++calls;
          valid = std::move(v);
          invalidSet = std::move(i);
          error = std::move(e);
          answered.notify_all();
        });
    {
      std::unique_lock lock(mutex);
      answered.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; });
      fuzz::fuzzCheck(calls == 1, "the caller hears the answer");
    }
    caller->sync([] {});
    fuzz::fuzzCheck(calls == 1, "the caller hears the answer once");
    fuzz::fuzzCheck((error != nullptr) == fails, "only a failure carries an error");

    for (const auto& [id, answeredProduct] : valid) {
      fuzz::fuzzCheck(!id.empty() && answeredProduct->productIdentifier() == id,
                      "products come under their own non-empty identifier");
      if (!invalidSet.contains(id)) {
        fuzz::fuzzCheck(cache->cachedProductForProductIdentifier(id) == answeredProduct,
                        "a described product is cached as described");
      }
    }
    // An identifier an answer both described and called invalid is left out of both checks:
    // which side it ends on depends on whether the answer started the cache afresh.
    for (const std::string& id : invalidSet) {
      if (valid.contains(id)) continue;
      fuzz::fuzzCheck(cache->cachedProductForProductIdentifier(id) == nullptr,
                      "an invalid identifier is not cached");
    }
    const std::size_t held = cache->validProductCount() + cache->invalidProductIdentifierCount();
    fuzz::fuzzCheck(held <= APMInAppPurchaseProductCache::kMaxCachedEntries ||
                        held <= valid.size() + invalidSet.size(),
                    "the cache holds no more than its bound or the last answer");
  }
  return 0;
}
