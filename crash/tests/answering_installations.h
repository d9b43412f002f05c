// An installations source that answers at once with a fixed identifier and token, counting the
// requests: the identity rotation of an upload that is not urgent asks it, an urgent one does
// not. While gated, each identifier answer waits for a signal of the gate.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "platform/date.h"
#include "platform/dispatch.h"

namespace crash_test {

class AnsweringInstallations : public ZIRCRSInstallationsSource {
 public:
  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override {
    ++requests;
    completion(std::make_shared<ZIRInstallationsAuthTokenResult>(
                   "auth-token-1", platform::Date::fromTimeIntervalSince1970(2e9)),
               nullptr);
  }
  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override {
    ++requests;
    if (gated) gate.wait();
    completion(std::string("installation-id-1"), nullptr);
  }
  std::atomic<int> requests{0};
  std::atomic<bool> gated{false};
  platform::Semaphore gate;
};

}  // namespace crash_test
