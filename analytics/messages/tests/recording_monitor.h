// RecordingMonitor: a monitor for tests that keeps every line it is handed, installed for
// the lifetime of a ScopedMonitor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/messages/APMServices.h"
#include "platform/value.h"

namespace analytics_test {

class RecordingMonitor : public APMMonitorLogging {
 public:
  struct Line {
    std::int64_t level;
    std::int64_t messageCode;
    std::optional<std::string> message;
    platform::Array contexts;
  };

  void logWithLevel(std::int64_t level, std::int64_t messageCode,
                    const std::optional<std::string>& message,
                    const platform::Array& contexts) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, messageCode, message, contexts});
  }
  bool isDebugModeEnabled() const override { return debugMode_; }
  void setDebugModeEnabled(bool enabled) { debugMode_ = enabled; }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The first line logged with the code; none when there is none.
  std::optional<Line> lineWithCode(std::int64_t messageCode) const {
    std::lock_guard lock(mutex_);
    for (const Line& line : lines_) {
      if (line.messageCode == messageCode) return line;
    }
    return std::nullopt;
  }
  bool logged(std::int64_t messageCode) const { return lineWithCode(messageCode).has_value(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  bool debugMode_ = false;
};

// Whether the monitor was handed a line with the message code.
inline bool logged(const RecordingMonitor& monitor, std::int64_t code) {
  for (const auto& line : monitor.lines()) {
    if (line.messageCode == code) return true;
  }
  return false;
}

// The message codes of the lines the monitor was handed, in order.
inline std::vector<std::int64_t> codesOf(const RecordingMonitor& monitor) {
  std::vector<std::int64_t> codes;
  for (const auto& line : monitor.lines()) codes.push_back(line.messageCode);
  return codes;
}

// The contexts of the lines the monitor was handed that are texts holding the given one (a
// file's path, say), in order.
inline std::vector<std::string> contextsHolding(const RecordingMonitor& monitor,
                                                const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : monitor.lines()) {
    for (const platform::Value& context : line.contexts) {
      const std::string* said = context.asString();
      if (said && said->find(text) != std::string::npos) found.push_back(*said);
    }
  }
  return found;
}

// Installs a fresh RecordingMonitor process-wide and takes it out again.
class ScopedMonitor {
 public:
  ScopedMonitor() : monitor_(std::make_shared<RecordingMonitor>()) {
    APMServicesSetMonitor(monitor_);
  }
  ~ScopedMonitor() { APMServicesSetMonitor(nullptr); }
  ScopedMonitor(const ScopedMonitor&) = delete;
  ScopedMonitor& operator=(const ScopedMonitor&) = delete;

  RecordingMonitor& operator*() const { return *monitor_; }
  RecordingMonitor* operator->() const { return monitor_.get(); }

 private:
  std::shared_ptr<RecordingMonitor> monitor_;
};

inline std::vector<std::int64_t> codesOf(const ScopedMonitor& monitor) { return codesOf(*monitor); }

}  // namespace analytics_test
