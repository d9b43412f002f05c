// Records assertion failures instead of throwing, for the life of the object.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace foundation_test {

// Collects platform assertion failures in failures while it lives.
class RecordingAssertions {
 public:
  RecordingAssertions() {
    // The handler captures this, so copying is deleted; the old handler is kept to put back.
    previous_ = platform::AssertionHandler::setHandler(
        [this](const platform::AssertionHandler::Failure& failure) {
          failures.push_back(failure);
        });
  }
  // Restores the handler that was installed before this object.
  ~RecordingAssertions() { platform::AssertionHandler::setHandler(std::move(previous_)); }
  RecordingAssertions(const RecordingAssertions&) = delete;
  RecordingAssertions& operator=(const RecordingAssertions&) = delete;

  std::vector<std::string> descriptions() const {
    std::vector<std::string> texts;
    for (const auto& failure : failures) texts.push_back(failure.description);
    return texts;
  }

  // Public so tests can inspect failures directly; descriptions() returns their texts in the same
  // order.
  std::vector<platform::AssertionHandler::Failure> failures;

 private:
  platform::AssertionHandler::Handler previous_;
};

}  // namespace foundation_test
