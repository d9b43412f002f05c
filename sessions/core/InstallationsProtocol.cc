#include "sessions/core/InstallationsProtocol.h"

#include <mutex>
#include <optional>
#include <utility>

#include "installations/ZIRInstallationsErrors.h"
#include "platform/dispatch.h"
#include "sessions/core/ZiruzadaSessionsError.h"

namespace {

// What the two answers leave for the waiting thread. The answers may come after the wait has
// given up; they then fill a holder nobody reads any more.
struct Answers {
  std::mutex mutex;
  std::string token;
  std::optional<std::string> identifier;
  platform::ErrorPtr error;
  bool bothAnswered = false;
  // Signalled once both have answered, and once the wait is over: the first wakes the waiter.
  platform::Semaphore wake;
};

platform::ErrorPtr noIdentifierError() {
  return ZIRInstallationsErrorUtil::installationsErrorWithCode(
      ZIRInstallationsErrorCodeUnknown,
      "The installation identifier request answered with neither an identifier nor an error.",
      nullptr);
}

platform::ErrorPtr noInstallationsError() {
  return ZIRInstallationsErrorUtil::installationsErrorWithCode(
      ZIRInstallationsErrorCodeUnknown, "The app has no installations component.", nullptr);
}

}  // namespace

void InstallationsProtocol::fetchInstallationIDAndToken(const FetchCompletion& completion) {
  auto answers = std::make_shared<Answers>();
  platform::Group group;
  // The deadline is set before the requests go out, so that it runs from the moment of
  // asking; it is measured on the installed clock, so a test moves it on instead of waiting.
  platform::Queue::global(platform::Queue::QoS::Background)
      ->after(static_cast<double>(installationsWaitSeconds), [answers] { answers->wake.signal(); });

  group.enter();
  authTokenWithCompletion([answers, group](std::shared_ptr<ZIRInstallationsAuthTokenResult> result,
                                           platform::ErrorPtr) mutable {
    {
      std::lock_guard lock(answers->mutex);
      // A token error is not the caller's concern: the identifier alone is enough.
      answers->token = result ? result->authToken() : std::string();
    }
    group.leave();
  });
  group.enter();
  installationIDWithCompletion([answers, group](const std::optional<std::string>& identifier,
                                                platform::ErrorPtr error) mutable {
    {
      std::lock_guard lock(answers->mutex);
      if (identifier) {
        answers->identifier = identifier;
      } else if (error) {
        answers->error = std::move(error);
      }
    }
    group.leave();
  });
  group.notify(platform::Queue::global(platform::Queue::QoS::Background), [answers] {
    {
      std::lock_guard lock(answers->mutex);
      answers->bothAnswered = true;
    }
    answers->wake.signal();
  });

  answers->wake.wait();
  InstallationsResult result;
  {
    std::lock_guard lock(answers->mutex);
    if (!answers->bothAnswered) {
      result = ZiruzadaSessionsError(ZiruzadaSessionsError::Case::SessionInstallationsTimeOutError)
                   .errorObject();
    } else if (answers->identifier) {
      result = InstallationIDAndToken{*answers->identifier, answers->token};
    } else if (answers->error) {
      result = answers->error;
    } else {
      result = noIdentifierError();
    }
  }
  completion(result);
}

// An app without an installations component (its library not linked) answers at once.
void InstallationsAdapter::authTokenWithCompletion(
    ZIRInstallations::AuthTokenCompletion completion) {
  if (!installations_) return completion(nullptr, noInstallationsError());
  installations_->authTokenWithCompletion(std::move(completion));
}

void InstallationsAdapter::installationIDWithCompletion(ZIRInstallations::IDCompletion completion) {
  if (!installations_) return completion(std::nullopt, noInstallationsError());
  installations_->installationIDWithCompletion(std::move(completion));
}
