/*
 * A store back end whose answers tests queue ahead of time. enqueueResponse and enqueueFailure
 * wrap into an Answer. fetchProducts records each request and takes the oldest answer, all under
 * one mutex, because callers and tests may run on different threads. Its completion always runs
 * later on the global queue, never inside fetchProducts.
 */
#include "tests/support/scripted_store.h"

#include "platform/dispatch.h"

namespace testing_support {

void ScriptedStore::enqueueAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void ScriptedStore::enqueueResponse(std::vector<platform::ProductPtr> products,
                                    std::vector<std::string> invalidProductIdentifiers) {
  enqueueAnswer(
      {platform::ProductsResponse{std::move(products), std::move(invalidProductIdentifiers)},
       nullptr});
}

void ScriptedStore::enqueueFailure(platform::ErrorPtr error) {
  enqueueAnswer({std::nullopt, std::move(error)});
}

std::vector<std::set<std::string>> ScriptedStore::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedStore::fetchProducts(const std::set<std::string>& productIdentifiers,
                                  Completion completion) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(productIdentifiers);
    // With no answer queued there are no products and every identifier comes back as invalid, in
    // the set's sorted order: a request for b and a yields invalid a, b.
    if (answers_.empty()) {
      answer.response = platform::ProductsResponse{
          {}, std::vector<std::string>(productIdentifiers.begin(), productIdentifiers.end())};
    } else {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // The lock is released before dispatch. Answer and completion are moved into the task, which
  // owns them on the queue's thread.
  platform::Queue::global()->async(
      [answer = std::move(answer), completion = std::move(completion)]() mutable {
        completion(std::move(answer.response), std::move(answer.error));
      });
}

ScriptedStoreScope::ScriptedStoreScope()
    : store_(std::make_shared<ScriptedStore>()),
      previous_(platform::StoreBackEnd::install(store_)) {}

ScriptedStoreScope::~ScriptedStoreScope() { platform::StoreBackEnd::install(previous_); }

platform::ProductPtr makeProduct(const std::string& identifier,
                                 const std::optional<std::string>& price,
                                 const std::optional<std::string>& currencyCode,
                                 const std::optional<std::string>& title) {
  platform::Product::Description description;
  description.productIdentifier = identifier;
  // Price text goes through StoreDecimal::fromString; with no price the field keeps its default.
  if (price) description.price = platform::StoreDecimal::fromString(*price);
  description.currencyCode = currencyCode;
  description.localizedTitle = title;
  return std::make_shared<const platform::Product>(std::move(description));
}

}  // namespace testing_support
