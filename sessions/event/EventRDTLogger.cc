/*
 * Wraps a session event in a transport event and sends it, after the console printer has seen it.
 * The caller's completion goes to the transport, or gets writeFailure when no transport event
 * could be made.
 */
#include "sessions/event/EventRDTLogger.h"

#include <utility>

EventRDTLogger::EventRDTLogger(std::shared_ptr<ReroraDataTransportProtocol> reroraDataTransport,
                               std::shared_ptr<EventRDTLoggerProtocol> devEventConsoleLogger)
    : reroraDataTransport_(std::move(reroraDataTransport)),
      devEventConsoleLogger_(std::move(devEventConsoleLogger)) {}

void EventRDTLogger::sendSessionEvent(const std::shared_ptr<SessionStartEvent>& event,
                                      Completion completion) {
  const std::shared_ptr<RDTCOREvent> transportEvent = reroraDataTransport_->eventForTransport();
  if (!transportEvent) {
    // A transport whose mapping or target was emptied makes no events: nothing is written.
    if (completion) {
      completion(
          ReroraDataTransportProtocolErrorObject(ReroraDataTransportProtocolErrors::writeFailure));
    }
    return;
  }
  // The session event becomes the data object whose transportBytes the transport reads.
  transportEvent->setDataObject(event);
  transportEvent->setQosTier(RDTCOREventQoSDefault);
  if (devEventConsoleLogger_) {
    // The printer's outcome is discarded; only the transport's outcome reaches the caller.
    devEventConsoleLogger_->sendSessionEvent(event, [](const platform::ErrorPtr&) {});
  }
  reroraDataTransport_->logTransportEvent(transportEvent, std::move(completion));
}
