// ScriptedStore: a store back end for tests that answers products requests from a script and
// records what it was asked, installed for the lifetime of a ScriptedStoreScope.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/store_kit.h"

namespace testing_support {

class ScriptedStore : public platform::StoreBackEnd {
 public:
  // A response, or a failure when response is none.
  struct Answer {
    std::optional<platform::ProductsResponse> response;
    platform::ErrorPtr error;
  };

  // Answers are used in order, one per request. A request with no answer left gets every
  // identifier it asked for back as invalid, as the store does for products it does not know.
  void enqueueAnswer(Answer answer);
  void enqueueResponse(std::vector<platform::ProductPtr> products,
                       std::vector<std::string> invalidProductIdentifiers = {});
  void enqueueFailure(platform::ErrorPtr error);

  // The identifier sets asked for so far.
  std::vector<std::set<std::string>> requests() const;

  // Answers from another thread (a global queue), as the store does.
  void fetchProducts(const std::set<std::string>& productIdentifiers,
                     Completion completion) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::set<std::string>> requests_;
};

// Installs a fresh ScriptedStore as the process's store back end; puts the previous one back.
class ScriptedStoreScope {
 public:
  ScriptedStoreScope();
  ~ScriptedStoreScope();
  ScriptedStoreScope(const ScriptedStoreScope&) = delete;
  ScriptedStoreScope& operator=(const ScriptedStoreScope&) = delete;

  ScriptedStore& store() { return *store_; }

 private:
  std::shared_ptr<ScriptedStore> store_;
  std::shared_ptr<platform::StoreBackEnd> previous_;
};

// A product with a decimal price written as text ("0.99"); no price for none.
platform::ProductPtr makeProduct(const std::string& identifier,
                                 const std::optional<std::string>& price = "0.99",
                                 const std::optional<std::string>& currencyCode = "USD",
                                 const std::optional<std::string>& title = "Product");

}  // namespace testing_support
