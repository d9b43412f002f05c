#include "platform/system_log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: worker queues may still log while the process exits.
SystemLog::Sink& installedSink() {
  static auto* const sink = new SystemLog::Sink;
  return *sink;
}

// Guarded by sinkMutex().
bool copyingToStandardError = false;

// The lines that would have gone to standard error had the copy been on already: settings are
// read (and a damaged file set aside) before the SDK log learns from the launch arguments that
// the user asked for the copy. Bounded, since the copy may never be asked for.
constexpr std::size_t kMaxEarlyLines = 64;
// Never destroyed, like the sink. Guarded by sinkMutex().
std::vector<std::string>& earlyLines() {
  static auto* const lines = new std::vector<std::string>;
  return *lines;
}

void writeToStandardError(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace

void SystemLog::copyToStandardError() {
  std::vector<std::string> early;
  {
    std::lock_guard lock(sinkMutex());
    if (copyingToStandardError) return;
    copyingToStandardError = true;
    early.swap(earlyLines());
  }
  for (const std::string& line : early) writeToStandardError(line);
}

void SystemLog::write(int level, std::string_view message,
                      std::optional<bool> alsoToStandardError) {
  SystemLog::Sink sink;
  bool toStandardError = alsoToStandardError.value_or(false);
  {
    std::lock_guard lock(sinkMutex());
    sink = installedSink();
    if (!alsoToStandardError) {
      toStandardError = copyingToStandardError;
      if (!toStandardError && earlyLines().size() < kMaxEarlyLines) {
        earlyLines().emplace_back(message);
      }
    }
  }
  if (sink) {
    sink(Entry{level, std::string(message)});
  } else {
    syslog(level, "%.*s", static_cast<int>(message.size()), message.data());
  }
  if (toStandardError) writeToStandardError(message);
}

SystemLog::Sink SystemLog::setCaptureSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(installedSink(), std::move(sink));
}

}  // namespace platform
