// SessionCoordinator: fills a session-start event's installation fields and hands the event
// to the event logger; an installation failure never holds the event back.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "sessions/core/ZiruzadaSessionsError.h"

class EventRDTLoggerProtocol;
class InstallationsProtocol;
class SessionStartEvent;

// How a session-start attempt ended: none for success, else why not.
using SessionStartResult = std::optional<ZiruzadaSessionsError>;

class SessionCoordinatorProtocol {
 public:
  using Completion = std::function<void(const SessionStartResult& result)>;
  virtual ~SessionCoordinatorProtocol() = default;
  virtual void logSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                               Completion completion) = 0;
};

class SessionCoordinator : public SessionCoordinatorProtocol {
 public:
  SessionCoordinator(std::shared_ptr<InstallationsProtocol> installations,
                     std::shared_ptr<EventRDTLoggerProtocol> fireLogger)
      : installations_(std::move(installations)), fireLogger_(std::move(fireLogger)) {}

  // Blocks the calling thread (the tracker's background queue) while it waits for the
  // installation identifier and token, up to their wait. The event goes to the logger with
  // them, or with both fields empty when they could not be had. The completion gets the
  // logger's failure as DataTransportError; after a successful send, the installation failure
  // (if any) as SessionInstallationsError, else success.
  void logSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                       Completion completion) override;

 private:
  const std::shared_ptr<InstallationsProtocol> installations_;
  const std::shared_ptr<EventRDTLoggerProtocol> fireLogger_;
};
