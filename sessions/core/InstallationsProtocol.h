// InstallationsProtocol: the installation identifier and auth token as the session tracker and
// its settings download ask for them, joined with a bounded wait; InstallationsAdapter serves
// them from an app's ZIRInstallations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "installations/ZIRInstallations.h"
#include "platform/error.h"

struct InstallationIDAndToken {
  std::string installationID;
  // Empty when the token could not be had: the identifier alone is enough to go on.
  std::string authToken;
};

// Either the identifier with the token, or why there is no identifier.
using InstallationsResult = std::variant<InstallationIDAndToken, platform::ErrorPtr>;

class InstallationsProtocol {
 public:
  using FetchCompletion = std::function<void(const InstallationsResult& result)>;

  // How long fetchInstallationIDAndToken waits for both answers.
  static constexpr std::int64_t installationsWaitSeconds = 10;

  virtual ~InstallationsProtocol() = default;

  // Each answers once, on a queue other than the caller's.
  virtual void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) = 0;
  virtual void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) = 0;

  // Asks for both at once and blocks the calling thread until both have answered or
  // installationsWaitSeconds have passed on the installed clock. The completion runs once, on
  // the calling thread, before this returns: with the identifier and the token (empty when the
  // token request failed), or with the identifier request's error, or with the time-out error
  // (SessionInstallationsTimeOutError as an error object). An identifier request answering
  // with neither an identifier nor an error counts as a failure of its own rather than leaving
  // the caller without an answer. Answers that come after the wait change nothing.
  void fetchInstallationIDAndToken(const FetchCompletion& completion);
};

class InstallationsAdapter : public InstallationsProtocol {
 public:
  // Without an instance, both requests fail at once.
  explicit InstallationsAdapter(std::shared_ptr<ZIRInstallations> installations)
      : installations_(std::move(installations)) {}

  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override;
  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override;

 private:
  const std::shared_ptr<ZIRInstallations> installations_;
};
