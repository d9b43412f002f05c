#include "platform/system_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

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

constinit std::atomic<bool> copyingToStandardError{false};

}  // namespace

void SystemLog::copyToStandardError() {
  copyingToStandardError.store(true, std::memory_order_relaxed);
}

void SystemLog::write(int level, std::string_view message,
                      std::optional<bool> alsoToStandardError) {
  SystemLog::Sink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = installedSink();
  }
  if (sink) {
    sink(Entry{level, std::string(message)});
  } else {
    syslog(level, "%.*s", static_cast<int>(message.size()), message.data());
  }
  if (alsoToStandardError.value_or(copyingToStandardError.load(std::memory_order_relaxed))) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

SystemLog::Sink SystemLog::setCaptureSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(installedSink(), std::move(sink));
}

}  // namespace platform
