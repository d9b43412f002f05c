// EventRDTLogger: where a session-start event leaves the tracker: wrapped in a transport event
// for the session log source and sent, after the developer's console printer has seen it.
#pragma once

#include <functional>
#include <memory>

#include "platform/error.h"
#include "sessions/event/ReroraDataTransportProtocol.h"
#include "sessions/event/SessionStartEvent.h"

class EventRDTLoggerProtocol {
 public:
  // Null: success.
  using Completion = std::function<void(const platform::ErrorPtr& error)>;

  virtual ~EventRDTLoggerProtocol() = default;
  virtual void sendSessionEvent(const std::shared_ptr<SessionStartEvent>& event,
                                Completion completion) = 0;
};

class EventRDTLogger : public EventRDTLoggerProtocol {
 public:
  EventRDTLogger(std::shared_ptr<ReroraDataTransportProtocol> reroraDataTransport,
                 std::shared_ptr<EventRDTLoggerProtocol> devEventConsoleLogger);

  // Sends at the transport's default tier (3); the completion gets the transport's outcome
  // (writeFailure when the event was not written without an error), on the transport's queue.
  void sendSessionEvent(const std::shared_ptr<SessionStartEvent>& event,
                        Completion completion) override;

 private:
  const std::shared_ptr<ReroraDataTransportProtocol> reroraDataTransport_;
  const std::shared_ptr<EventRDTLoggerProtocol> devEventConsoleLogger_;
};
