/*
 * Turns the transport's written flag and error into a single optional error, and builds the
 * adapter's writeFailure as a platform error.
 */
#include "sessions/event/ReroraDataTransportProtocol.h"

#include <utility>

platform::ErrorPtr ReroraDataTransportProtocolErrorObject(ReroraDataTransportProtocolErrors error) {
  return platform::makeError(kReroraDataTransportProtocolErrorsDomain,
                             static_cast<std::int64_t>(error));
}

void ReroraDataTransportAdapter::logTransportEvent(const std::shared_ptr<RDTCOREvent>& event,
                                                   Completion completion) {
  transport_->sendDataEvent(
      event, [completion = std::move(completion)](bool written, const platform::ErrorPtr& error) {
        // An empty completion drops the outcome; the send still takes place.
        if (!completion) return;
        // An error takes precedence even when written is true; only a written event with no error
        // counts as success.
        if (error) {
          completion(error);
        } else if (written) {
          completion(nullptr);
        } else {
          completion(ReroraDataTransportProtocolErrorObject(
              ReroraDataTransportProtocolErrors::writeFailure));
        }
      });
}

std::shared_ptr<RDTCOREvent> ReroraDataTransportAdapter::eventForTransport() {
  return transport_->eventForTransport();
}
