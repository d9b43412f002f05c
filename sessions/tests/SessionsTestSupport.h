// Stand-ins for the session tracker's collaborators: installations that answer as a test says
// (or only when it says), an event logger that keeps what it was handed, settings with values a
// test sets, and a subscriber that records what it is told.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "installations/ZIRInstallations.h"
#include "platform/date.h"
#include "platform/error.h"
#include "sessions/core/InstallationsProtocol.h"
#include "sessions/core/SessionsSubscriber.h"
#include "sessions/event/EventRDTLogger.h"
#include "sessions/settings/SettingsProvider.h"

namespace sessions_testing {

inline platform::ErrorPtr testError(std::int64_t code, const std::string& text) {
  return platform::makeError("SessionsTest", code, {{platform::kLocalizedDescriptionKey, text}});
}

// Answers each request at once, on the asking thread, as scripted; or keeps the completion
// (held) for the test to call later. An identifier answer of {std::nullopt, nullptr} is one with
// neither an identifier nor an error; held requests the test never answers are installations
// that never answer.
class ScriptedInstallations : public InstallationsProtocol {
 public:
  struct IdentifierAnswer {
    std::optional<std::string> identifier;
    platform::ErrorPtr error;
  };
  struct TokenAnswer {
    std::optional<std::string> token;
    platform::ErrorPtr error;
  };

  IdentifierAnswer identifierAnswer{"fInstallationId0123456", nullptr};
  TokenAnswer tokenAnswer{"auth-token", nullptr};
  // Held requests are answered by the test through answerHeld.
  bool holdIdentifier = false;
  bool holdToken = false;

  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override {
    std::unique_lock lock(mutex_);
    ++requests_;
    if (holdToken) {
      heldToken_ = std::move(completion);
      return;
    }
    const TokenAnswer answer = tokenAnswer;
    lock.unlock();
    completion(answer.token ? std::make_shared<ZIRInstallationsAuthTokenResult>(
                                  *answer.token, platform::Date::fromTimeIntervalSince1970(2e9))
                            : nullptr,
               answer.error);
  }

  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override {
    std::unique_lock lock(mutex_);
    ++requests_;
    ++identifierRequests_;
    if (holdIdentifier) {
      heldIdentifier_ = std::move(completion);
      return;
    }
    const IdentifierAnswer answer = identifierAnswer;
    lock.unlock();
    completion(answer.identifier, answer.error);
  }

  // Token and identifier requests together.
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Identifier requests alone: one per fetch.
  int identifierRequests() {
    std::lock_guard lock(mutex_);
    return identifierRequests_;
  }

  // Answers the held requests now with the scripted answers.
  void answerHeld() {
    ZIRInstallations::IDCompletion identifier;
    ZIRInstallations::AuthTokenCompletion token;
    {
      std::lock_guard lock(mutex_);
      identifier = std::move(heldIdentifier_);
      token = std::move(heldToken_);
    }
    if (token) {
      token(std::make_shared<ZIRInstallationsAuthTokenResult>(
                tokenAnswer.token.value_or(""), platform::Date::fromTimeIntervalSince1970(2e9)),
            nullptr);
    }
    if (identifier) identifier(identifierAnswer.identifier, identifierAnswer.error);
  }

 private:
  std::mutex mutex_;
  int requests_ = 0;
  int identifierRequests_ = 0;
  ZIRInstallations::IDCompletion heldIdentifier_;
  ZIRInstallations::AuthTokenCompletion heldToken_;
};

// Keeps each event it is handed, with the installation fields as they were at that moment,
// and answers with the scripted error (none: success).
class RecordingEventLogger : public EventRDTLoggerProtocol {
 public:
  struct Sent {
    std::shared_ptr<SessionStartEvent> event;
    // Absent when the field was absent.
    std::optional<std::string> installationID;
    std::optional<std::string> authToken;
  };

  platform::ErrorPtr answer;

  void sendSessionEvent(const std::shared_ptr<SessionStartEvent>& event,
                        Completion completion) override {
    const auto& data = event->proto().session_data;
    auto text = [](const RDTCORByteArray* bytes) {
      return bytes ? std::optional<std::string>(RDTCORStringFromBytes(bytes)) : std::nullopt;
    };
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(
          {event, text(data.ziruzada_installation_id), text(data.ziruzada_authentication_token)});
    }
    completion(answer);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// Values a test sets; counts the refreshes.
class ScriptedSettings : public SettingsProvider {
 public:
  std::atomic<bool> enabledValue{true};
  std::atomic<double> sampleRateValue{1.0};
  std::atomic<double> timeoutValue{1800};
  std::atomic<int> refreshes{0};

  bool enabled() const override { return enabledValue; }
  double sampleRate() const override { return sampleRateValue; }
  double timeoutSeconds() const override { return timeoutValue; }
  void refresh(platform::Date) override { ++refreshes; }
};

// Records the session identifiers it is told, on any thread.
class RecordingSubscriber : public DEDOdoziverSubscriber {
 public:
  RecordingSubscriber(SessionsSubscriberName name, bool collecting)
      : name_(name), collecting_(collecting) {}

  void onSessionChanged(const ZIRSessionDetails& session) override {
    std::lock_guard lock(mutex_);
    told_.push_back(session.sessionId());
  }
  bool isDataCollectionEnabled() const override { return collecting_; }
  SessionsSubscriberName sessionsSubscriberName() const override { return name_; }

  std::vector<std::optional<std::string>> told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  const SessionsSubscriberName name_;
  const bool collecting_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> told_;
};

}  // namespace sessions_testing
