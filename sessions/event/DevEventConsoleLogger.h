// DevEventConsoleLogger: prints each session-start event, decoded back from its bytes, as an
// info line when the process was launched with its command-line argument, for a developer
// checking what is sent.
#pragma once

#include <memory>
#include <string>

#include "sessions/event/EventRDTLogger.h"

class DevEventConsoleLogger : public EventRDTLoggerProtocol {
 public:
  explicit DevEventConsoleLogger(std::string commandLineArgument)
      : commandLineArgument_(std::move(commandLineArgument)) {}

  // Prints only when a launch argument equals the command-line argument exactly. Never calls
  // the completion.
  void sendSessionEvent(const std::shared_ptr<SessionStartEvent>& event,
                        Completion completion) override;

  // The printed text of an event: one field per line, absent strings as "<NULL>", empty ones
  // as "<EMPTY>", enumerations by name.
  std::string description(const ziruzada_appquality_sessions_SessionEvent& event) const;

  const std::string& commandLineArgument() const { return commandLineArgument_; }

 private:
  const std::string commandLineArgument_;
};
