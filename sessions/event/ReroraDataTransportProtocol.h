// ReroraDataTransportProtocol: what the session tracker needs of the event transport (a new
// transport event, and a send whose outcome is success or an error); ReroraDataTransportAdapter
// serves it from an RDTCORTransport.
#pragma once

#include <functional>
#include <memory>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "platform/error.h"

// The adapter's own failure: the transport answered "not written" without an error.
enum class ReroraDataTransportProtocolErrors { writeFailure };

inline constexpr const char* kReroraDataTransportProtocolErrorsDomain =
    "ReroraDataTransportProtocolErrors";

// The case as a platform error: the type's name as domain, the case's position as code.
platform::ErrorPtr ReroraDataTransportProtocolErrorObject(ReroraDataTransportProtocolErrors error);

class ReroraDataTransportProtocol {
 public:
  // Null: success.
  using Completion = std::function<void(const platform::ErrorPtr& error)>;

  virtual ~ReroraDataTransportProtocol() = default;
  // Sends the event; the completion runs once, on the transport's queue.
  virtual void logTransportEvent(const std::shared_ptr<RDTCOREvent>& event,
                                 Completion completion) = 0;
  virtual std::shared_ptr<RDTCOREvent> eventForTransport() = 0;
};

class ReroraDataTransportAdapter : public ReroraDataTransportProtocol {
 public:
  explicit ReroraDataTransportAdapter(std::shared_ptr<RDTCORTransport> transport)
      : transport_(std::move(transport)) {}

  // Through sendDataEvent: an error is the failure; no error and not written is writeFailure.
  void logTransportEvent(const std::shared_ptr<RDTCOREvent>& event, Completion completion) override;
  std::shared_ptr<RDTCOREvent> eventForTransport() override;

  const std::shared_ptr<RDTCORTransport>& transport() const { return transport_; }

 private:
  const std::shared_ptr<RDTCORTransport> transport_;
};
