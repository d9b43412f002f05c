#include "foundation/ZULLogger.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/dispatch.h"
#include "platform/system_log.h"

namespace {

constexpr int kMinimumLevel = ZULLoggerLevelError;
constexpr int kMaximumLevel = ZULLoggerLevelDebug;

// Read on the caller's thread without a lock, as the level test comes before the set-up
// and any formatting; atomics keep those reads well defined. Constant-initialised, so the
// test needs no guard of its own. Until the set-up has run the level is notice, which is
// what the set-up sets, so testing it first drops nothing the set-up would have passed.
constinit std::atomic<int> maximumLevel{ZULLoggerLevelNotice};
constinit std::atomic<bool> debugMode{false};
constinit std::atomic<bool> clientSetUpDone{false};
constinit std::atomic<bool> coreSetUpPending{true};

bool levelPasses(int level) {
  return maximumLevel.load(std::memory_order_relaxed) >= level ||
         debugMode.load(std::memory_order_relaxed);
}

// Recomputes the inline entries' level word after a change of what it sums up; the lock
// keeps two changes from publishing in the opposite order of their own.
void publishLevelWord() {
  static constinit std::mutex mutex;
  std::lock_guard lock(mutex);
  int word = debugMode.load() ? zul_logger_internal::kEveryLevel : maximumLevel.load();
  if (coreSetUpPending.load()) word |= zul_logger_internal::kCoreSetUpPending;
  zul_logger_internal::levelWord.store(word, std::memory_order_relaxed);
}

struct LoggerState {
  std::mutex versionMutex;
  std::optional<std::string> version;

  platform::QueuePtr queue;
  // Touched only on the queue, so that lines queued before the switch are not copied.
  bool toStandardError = false;
};

// Never destroyed: a line still queued at exit must find the state in place.
LoggerState& state() {
  static LoggerState* const loggerState = new LoggerState;
  return *loggerState;
}

void runClientSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    maximumLevel = ZULLoggerLevelNotice;
    publishLevelWord();
    state().queue = platform::Queue::serial("ZULLoggingClientQueue");
    clientSetUpDone.store(true, std::memory_order_release);
  });
}

// Once the set-up is done this is one load, not a trip through the once-flag, and it stays
// inline in this file's entries.
void clientSetUpOnce() {
  if (!clientSetUpDone.load(std::memory_order_acquire)) runClientSetUp();
}

}  // namespace

namespace zul_logger_internal {

constinit std::atomic<int> levelWord{ZULLoggerLevelNotice | kCoreSetUpPending};

void coreSetUpDone() {
  coreSetUpPending = false;
  publishLevelWord();
}

// Takes its parameters by value: the arguments that do not fit in registers are then stored
// by the call itself, after the level test, rather than before it by the caller.
void writeWithArgs(int level, std::string_view service, bool force, std::string_view code,
                   std::string_view format, std::initializer_list<ZULLogArgument> args) {
  const std::vector<platform::FormatArg> formatArgs = ZULLogArgument::formatArgs(args);
  ZULLogMessage(level, service, force, code, format, formatArgs);
}

}  // namespace zul_logger_internal

std::vector<platform::FormatArg>
ZULLogArgument::formatArgs(std::initializer_list<ZULLogArgument> args) {
  std::vector<platform::FormatArg> formatArgs;
  formatArgs.reserve(args.size());
  for (const ZULLogArgument& arg : args) formatArgs.push_back(arg.makeFormatArg_(arg.value_));
  return formatArgs;
}

void ZULLoggerSetUpOnce() { clientSetUpOnce(); }

void ZULLoggerAddStderr() {
  clientSetUpOnce();
  platform::SystemLog::copyToStandardError();
  state().queue->async([] { state().toStandardError = true; });
}

void ZULLoggerForceDebugLevel() {
  if (ZULAppEnvironmentUtil::isFromAppStore()) return;
  debugMode = true;
  publishLevelWord();
  ZULLoggerSetLevel(ZULLoggerLevelDebug);
}

void ZULLoggerSetLevel(int level) {
  if (level < kMinimumLevel || level > kMaximumLevel) {
    ZULLogAtError("[ZULLogger]", false, "I-COR000023", "Invalid logger level, %ld", {level});
    return;
  }
  clientSetUpOnce();
  if (level >= ZULLoggerLevelNotice && ZULAppEnvironmentUtil::isFromAppStore()) return;
  maximumLevel = level;
  publishLevelWord();
}

bool ZULLoggerLevelPasses(int level) {
  clientSetUpOnce();
  return levelPasses(level);
}

void ZULLoggerRegisterSDKVersion(std::string version) {
  LoggerState& s = state();
  std::lock_guard lock(s.versionMutex);
  s.version = std::move(version);
}

void ZULLogMessage(int level, std::string_view service, bool force, std::string_view code,
                   std::string_view format, ZULLogArguments arguments) {
  if (!force && !levelPasses(level)) return;
  clientSetUpOnce();
  LoggerState& s = state();

  const std::string text = arguments ? platform::format(format, *arguments) : std::string(format);
  std::optional<std::string> version;
  {
    std::lock_guard lock(s.versionMutex);
    version = s.version;
  }
  // The version is null until registered, and prints so.
  std::string line =
      platform::format("%@ - %@[%@] %@", {version ? platform::Value(*version) : platform::Value(),
                                          service, code, text});
  s.queue->async([level, line = std::move(line)] {
    platform::SystemLog::write(level, line, state().toStandardError);
  });
}

void ZULLoggerFlush() {
  clientSetUpOnce();
  state().queue->sync([] {});
}
