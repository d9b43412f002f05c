/*
 * Fills a session-start event's installation fields from a blocking fetch, then sends the event
 * through the event logger. It turns the send's outcome, and any installation failure, into a
 * single call of the caller's completion.
 */
#include "sessions/core/SessionCoordinator.h"

#include <utility>
#include <variant>

#include "sessions/core/InstallationsProtocol.h"
#include "sessions/core/SessionsLog.h"
#include "sessions/event/EventRDTLogger.h"
#include "sessions/event/SessionStartEvent.h"

void SessionCoordinator::logSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                                         Completion completion) {
  platform::ErrorPtr installationsError;
  // Capturing by reference works because fetchInstallationIDAndToken runs this completion on the
  // calling thread before it returns, so installationsError is set before the send below.
  installations_->fetchInstallationIDAndToken([&](const InstallationsResult& result) {
    if (const auto* found = std::get_if<InstallationIDAndToken>(&result)) {
      event->setInstallationID(found->installationID);
      event->setAuthenticationToken(found->authToken);
    } else {
      // Present and empty, not absent: the event still goes, without installation data.
      event->setInstallationID("");
      event->setAuthenticationToken("");
      installationsError = std::get<platform::ErrorPtr>(result);
    }
  });

  fireLogger_->sendSessionEvent(event, [installationsError, completion = std::move(completion)](
                                           const platform::ErrorPtr& error) {
    if (error) {
      completion(ZiruzadaSessionsError(ZiruzadaSessionsError::Case::DataTransportError, error));
      return;
    }
    ZIRSESLog(ZULLoggerLevelDebug, "Successfully logged Session Start event to "
                                   "ReroraDataTransport");
    // A transport error outranks an installation error: the installation failure is reported only
    // once the event was sent successfully.
    if (installationsError) {
      completion(ZiruzadaSessionsError(ZiruzadaSessionsError::Case::SessionInstallationsError,
                                       installationsError));
    } else {
      completion(std::nullopt);
    }
  });
}
