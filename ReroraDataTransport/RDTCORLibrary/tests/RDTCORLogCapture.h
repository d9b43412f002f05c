// Test helpers of the transport: the lines written to the system log while a case runs, and
// the transport's minimum log level lowered for the case.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "platform/system_log.h"

namespace transport_testing {

class LogCapture {
 public:
  explicit LogCapture(int minimumLevel = RDTCORLoggingLevelErrors)
      : savedLevel_(RDTCORConsoleLoggerLoggingLevel()) {
    RDTCORSetConsoleLoggerLoggingLevel(minimumLevel);
    // The lines live as long as the sink: a line that another thread writes while the
    // capture ends (work that a case's last step queued) lands there, not in a dead object.
    previous_ = platform::SystemLog::setCaptureSink(
        [captured = captured_](const platform::SystemLog::Entry& entry) {
          std::lock_guard lock(captured->mutex);
          captured->lines.push_back(entry.message);
        });
  }
  ~LogCapture() {
    platform::SystemLog::setCaptureSink(previous_);
    RDTCORSetConsoleLoggerLoggingLevel(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(captured_->mutex);
    return captured_->lines;
  }
  bool contains(const std::string& text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int savedLevel_;
  platform::SystemLog::Sink previous_;
  struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  const std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

}  // namespace transport_testing
