// DiagnosticLogScope: a capture context whose diagnostic log is "sdk.log" in a folder of the
// test, installed for the scope's lifetime; the context that was there before comes back after.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crash/capture/crashtime/ZIRCRSContext.h"

namespace crash_test_support {

class DiagnosticLogScope {
 public:
  explicit DiagnosticLogScope(const std::filesystem::path& folder)
      : logPath_((folder / "sdk.log").string()), saved_(_zircrs_context) {
    readonly_.logPath = logPath_.c_str();
    writable_.internalLogging = {-1, 1};
    _zircrs_context.readonly = &readonly_;
    _zircrs_context.writable = &writable_;
  }
  ~DiagnosticLogScope() {
    _zircrs_context = saved_;
    if (writable_.internalLogging.logFd >= 0) ::close(writable_.internalLogging.logFd);
  }
  DiagnosticLogScope(const DiagnosticLogScope&) = delete;
  DiagnosticLogScope& operator=(const DiagnosticLogScope&) = delete;

  const std::string& logPath() const { return logPath_; }
  ZIRCRSWritableContext& writable() { return writable_; }
  // Everything the log holds so far ("" before its first line).
  std::string contents() const {
    std::ifstream file(logPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

 private:
  std::string logPath_;
  ZIRCRSContext saved_;
  ZIRCRSReadOnlyContext readonly_{};
  ZIRCRSWritableContext writable_{};
};

}  // namespace crash_test_support
