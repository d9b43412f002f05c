/*
 * Runs the analytics client's own diagnostic logger. Every public entry first passes through
 * ensureStarted. The first use resolves the environment, queues the migration and load of the
 * stored sample, registers for the will-terminate notification and applies the launch switches.
 * After that, write uses the level table to decide whether a call reaches the console, the health
 * sample, both or neither. Console text and sample updates go to the serial monitor queue, which
 * alone touches the sample and its unsaved and scheduled flags. Debug and verbose switches change
 * the atomic level, the core logger level and the stored flags together under one mutex.
 */
#include "analytics/engine/monitor/APMMonitor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <utility>
#include <vector>

#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/identity/APMAEU.h"
#include "analytics/engine/monitor/APMMonitorStoredState.h"
#include "foundation/ZIRLogger.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/object_runtime.h"
#include "platform/process_info.h"

namespace {

// One row per monitor level. A silent level never reaches the console, whatever the shared logger
// allows. A monitorable level feeds the health sample.
struct LevelProperties {
  const char* severity;  // none for the verbose level
  int loggerLevel;
  bool silent;
  bool monitorable;
};

// Indexed by monitor level 0..8. The error and warning rows come in threes: console only, console
// and sample, then sample only. For example, level 4 is a WARNING that is both logged and sampled,
// while level 5 is only sampled.
constexpr std::array<LevelProperties, 9> kLevels{{
    {"ERROR", ZULLoggerLevelError, false, false},
    {"ERROR", ZULLoggerLevelError, false, true},
    {"ERROR", ZULLoggerLevelError, true, true},
    {"WARNING", ZULLoggerLevelWarning, false, false},
    {"WARNING", ZULLoggerLevelWarning, false, true},
    {"WARNING", ZULLoggerLevelWarning, true, true},
    {"NOTICE", ZULLoggerLevelNotice, false, false},
    {"DEBUG", ZULLoggerLevelDebug, false, false},
    {nullptr, ZULLoggerLevelDebug, false, false},
}};
// Levels outside the table are never written and always sampled.
constexpr LevelProperties kUnknownLevel{nullptr, ZULLoggerLevelWarning, true, true};
// The level restored when debug mode is switched off, and when verbose logging goes off with debug
// mode off.
constexpr std::int64_t kDefaultLevel = 6;
constexpr std::int64_t kDebugLevel = 7;
constexpr std::int64_t kVerboseLevel = 8;

// Any level below 0 or above 8 falls to kUnknownLevel. So -1 and 9 both act as silent, monitorable
// warnings.
const LevelProperties& propertiesOf(std::int64_t level) {
  if (level < 0 || level >= static_cast<std::int64_t>(kLevels.size())) return kUnknownLevel;
  return kLevels[static_cast<std::size_t>(level)];
}

// The decade of a number of at least 100 in magnitude. Worked out on the unsigned magnitude:
// the smallest signed number has no signed negation, and its decade's outer bound,
// -9999999999999999999, lies beyond the signed range, so bounds are written from magnitudes.
std::string encodedNumber(std::int64_t value) {
  // Subtracting in unsigned arithmetic wraps modulo 2^64, so the magnitude is right even for the
  // smallest signed number. For example, -250 gives 250.
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Values from -99 to 99 are shown as written.
  if (magnitude <= 99) return std::to_string(value);
  // Counting digits rather than taking a floating logarithm, which rounds 999999999999999999
  // up to the next decade.
  std::uint64_t lower = 1;
  while (magnitude / lower >= 10) lower *= 10;
  // Worked example: 4321 stops with lower 1000, so upper is 9999 and the result is "1000...9999".
  // The value -4321 gives "-9999...-1000". Lower never exceeds 10^18, so upper stays within the
  // unsigned range.
  const std::uint64_t upper = lower * 10 - 1;
  if (value > 0) return std::to_string(lower) + "..." + std::to_string(upper);
  return "-" + std::to_string(upper) + "...-" + std::to_string(lower);
}

// Checks every three-character window, so text shorter than three characters is false. The cast to
// unsigned char keeps toupper defined for bytes above 127.
bool containsAPMIgnoringCase(const std::string& text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) == 'A' &&
        std::toupper(static_cast<unsigned char>(text[i + 1])) == 'P' &&
        std::toupper(static_cast<unsigned char>(text[i + 2])) == 'M') {
      return true;
    }
  }
  return false;
}

// Splits on runs of whitespace, so leading, trailing and repeated spaces yield no empty pieces.
std::vector<std::string> piecesOf(const std::string& line) {
  std::vector<std::string> pieces;
  std::istringstream stream(line);
  std::string piece;
  while (stream >> piece) pieces.push_back(piece);
  return pieces;
}

// The monitor contexts that measurement errors among the contexts carry, joined by ",".
std::string monitorContextsOf(const platform::Array& contexts) {
  std::string joined;
  for (const platform::Value& context : contexts) {
    const auto error = context.asObjectOf<APMErrorContext>();
    if (!error || !error->error() || error->error()->domain() != kAPMErrorDomain) continue;
    const std::string* text = error->error()->userInfo()[kAPMMonitorContextKey].asString();
    if (text == nullptr || text->empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += *text;
  }
  return joined;
}

// Only empty members are filled in, so any member supplied at creation is kept.
APMMonitor::Environment resolved(APMMonitor::Environment environment) {
  if (!environment.isFromAppStore) environment.isFromAppStore = &APMAEU::isFAS;
  if (!environment.classExists) {
    environment.classExists = [](std::string_view name) {
      return platform::ObjectRuntime::classNamed(name) != nullptr;
    };
  }
  if (!environment.sharedDefaults)
    environment.sharedDefaults = APMUserDefaults::sharedUserDefaults();
  if (!environment.monitorDefaults) {
    environment.monitorDefaults = std::make_shared<APMUserDefaults>(kAPMMonitorSuiteName);
  }
  return environment;
}

}  // namespace

std::shared_ptr<APMMonitor> APMMonitor::initWithLibraryVersion(std::int64_t libraryVersion) {
  return initWithLogLevel(kDefaultLevel, std::make_shared<APMASLLogger>(), libraryVersion);
}

// The constructor is private and creation goes only through shared_ptr. This matters because the
// queued blocks and the observer take weak_from_this, which needs a shared owner.
std::shared_ptr<APMMonitor> APMMonitor::initWithLogLevel(std::int64_t logLevel,
                                                         std::shared_ptr<APMASLLogger> logger,
                                                         std::int64_t libraryVersion,
                                                         Environment environment) {
  return std::shared_ptr<APMMonitor>(
      new APMMonitor(logLevel, std::move(logger), libraryVersion, std::move(environment)));
}

// Does no storage or queue work. The sample starts empty and is reloaded by the start. The sample
// reads environment_.randomBelow after the move, which works only because environment_ is declared
// before monitoringSampledData_.
APMMonitor::APMMonitor(std::int64_t logLevel, std::shared_ptr<APMASLLogger> logger,
                       std::int64_t libraryVersion, Environment environment)
    : logLevel_(logLevel), logger_(std::move(logger)),
      monitorQueue_(platform::Queue::serial("APMMonitorQueue")), libraryVersion_(libraryVersion),
      environment_(std::move(environment)), logTag_("<DedArorarivuva>"),
      monitoringSampledData_(std::nullopt, environment_.randomBelow) {}

// Removing the observer keeps the notification center from calling into a destroyed monitor's
// callback.
APMMonitor::~APMMonitor() {
  if (terminationObserver_) {
    platform::NotificationCenter::defaultCenter().removeObserver(terminationObserver_);
  }
  // No block of the monitor queue runs any more: each holds the monitor while it runs.
  if (sampleUnsaved_) saveMonitoringDataToUserDefaultsOnMonitorQueue();
}

// The acquire load pairs with the release store, so a caller on the fast path sees everything the
// start wrote. Concurrent first callers block in call_once until the single start finishes. The
// const_cast lets const getters trigger the start.
void APMMonitor::ensureStarted() const {
  if (started_.load(std::memory_order_acquire)) return;
  std::call_once(startOnce_, [this] {
    const_cast<APMMonitor*>(this)->start();
    started_.store(true, std::memory_order_release);
  });
}

// The environment is resolved first because every following step reads it. On the serial queue,
// migration runs before the load, and both run before any later call's queued update.
void APMMonitor::start() {
  environment_ = resolved(std::move(environment_));
  isFromAppStore_ = environment_.isFromAppStore();
  monitorQueue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->migrateMonitorDataOnMonitorQueue();
      self->loadMonitoringDataFromUserDefaultsOnMonitorQueue();
    }
  });
  terminationObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kApplicationWillTerminateNotification, nullptr, nullptr,
      [weak = weak_from_this()](const platform::Notification&) {
        if (const auto self = weak.lock()) self->applicationWillTerminate();
      });
  // App Store builds keep both switches off and never defer to the core logger.
  if (isFromAppStore_) return;
  const std::vector<std::string> arguments = platform::ProcessInfo::processInfo().arguments();
  const bool storedDebugMode = environment_.sharedDefaults->boolForKey(kAPMDebugModeKey);
  const APMMonitorSwitches switches = APMMonitorSwitches::fromLaunch(
      arguments, storedDebugMode, environment_.sharedDefaults->boolForKey(kAPMVerboseLoggingKey),
      environment_.classExists("ZIRConfiguration"));
  // Stored before the switches are applied, because both switch methods consult it to decide
  // whether to set the core logger level.
  deferToZIRLogger_.store(switches.deferToZIRLogger);
  // Only switches the launch actually settled are applied; an absent one leaves the state
  // unchanged.
  if (switches.debugMode) switchDebugMode(*switches.debugMode);
  if (switches.verboseLogging) switchVerboseLogging(*switches.verboseLogging);
}

std::int64_t APMMonitor::logLevel() const {
  ensureStarted();
  return logLevel_.load();
}

// Starting first keeps the start's switch handling from later overwriting the level set here.
void APMMonitor::setLogLevel(std::int64_t logLevel) {
  ensureStarted();
  logLevel_.store(logLevel);
}

bool APMMonitor::deferToZIRLogger() const {
  ensureStarted();
  return deferToZIRLogger_.load();
}

bool APMMonitor::isDebugModeEnabled() const {
  ensureStarted();
  return debugModeEnabled_.load();
}

bool APMMonitor::isVerboseLoggingEnabled() const {
  ensureStarted();
  return verboseLoggingEnabled_.load();
}

void APMMonitor::setDebugModeEnabled(bool enabled) {
  ensureStarted();
  switchDebugMode(enabled);
}

// Under the mutex, the level, core logger level, stored flag and line change as one step against
// the other switch. App Store builds always land in the off branch. Both lines are written at
// debug level, so write's level checks decide whether they appear.
void APMMonitor::switchDebugMode(bool enabled) {
  std::lock_guard lock(switchesMutex_);
  const bool on = enabled && !isFromAppStore_;
  logLevel_.store(on ? kDebugLevel : kDefaultLevel);
  if (!deferToZIRLogger_.load()) ZIRLoggerSetLevel(on ? ZULLoggerLevelDebug : ZULLoggerLevelNotice);
  if (on) {
    environment_.sharedDefaults->setBool(true, kAPMDebugModeKey);
    write(kDebugLevel, 24000, "Debug mode is on", {});
  } else {
    environment_.sharedDefaults->removeObjectForKey(kAPMDebugModeKey);
    write(kDebugLevel, 24001, "Debug mode is off", {});
  }
  debugModeEnabled_.store(on);
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
  ensureStarted();
  switchVerboseLogging(enabled);
}

// When switching off, the level falls back according to debug mode. With debug on, the level
// becomes 7 and the core logger gets sharedLoggerLevelOf(7), the debug level. With debug off, it
// becomes 6 and the notice level.
void APMMonitor::switchVerboseLogging(bool enabled) {
  std::lock_guard lock(switchesMutex_);
  if (enabled && !isFromAppStore_) {
    logLevel_.store(kVerboseLevel);
    if (!deferToZIRLogger_.load()) ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    environment_.sharedDefaults->setBool(true, kAPMVerboseLoggingKey);
    // Written only when verbose logging was on already: the switch follows the line.
    write(kVerboseLevel, 24003, "Verbose logging is on", {});
    verboseLoggingEnabled_.store(true);
    return;
  }
  const std::int64_t level = debugModeEnabled_.load() ? kDebugLevel : kDefaultLevel;
  logLevel_.store(level);
  if (!deferToZIRLogger_.load()) ZIRLoggerSetLevel(sharedLoggerLevelOf(level));
  environment_.sharedDefaults->removeObjectForKey(kAPMVerboseLoggingKey);
  verboseLoggingEnabled_.store(false);
}

// Copied under the mutex because the monitor queue reads the tag while any thread may set it.
std::string APMMonitor::logTag() const {
  std::lock_guard lock(logTagMutex_);
  return logTag_;
}

void APMMonitor::setLogTag(std::string logTag) {
  std::lock_guard lock(logTagMutex_);
  logTag_ = std::move(logTag);
}

// A level that is not silent is loggable only if the shared logger currently lets its shared level
// through.
bool APMMonitor::isLoggableLevel(std::int64_t level) const {
  const LevelProperties& properties = propertiesOf(level);
  return !properties.silent && ZULLoggerLevelPasses(properties.loggerLevel);
}

void APMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode,
                              const std::optional<std::string>& message,
                              const platform::Array& contexts) {
  ensureStarted();
  write(level, messageCode, message, contexts);
}

// Each call is checked against both the console and the sample, and a call that is neither costs
// nothing more.
void APMMonitor::write(std::int64_t level, std::int64_t messageCode,
                       const std::optional<std::string>& message, const platform::Array& contexts) {
  // Console lines are stamped with the SDK version and follow the core logger's launch
  // switches, which it applies once.
  ZIRLoggerSetUpOnce();
  const bool loggable = isLoggableLevel(level);
  const bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  // Levels 8 and above are dropped unless verbose logging is on. This includes level 9, which the
  // table would otherwise treat as monitorable.
  if (level >= kVerboseLevel && !verboseLoggingEnabled_.load()) return;

  if (loggable) {
    logToConsole(messageCode, stringWithLogMessage(message, level, contexts, encodeContexts()),
                 level);
  }
  if (monitorable) {
    // The sample gets the compact encoding. For example, contexts "x" and 250 give "-,100...999",
    // followed by any monitor contexts of analytics errors.
    std::string encoded = encodedStringWithContextArray(contexts, false);
    const std::string monitorContexts = monitorContextsOf(contexts);
    if (!monitorContexts.empty()) encoded += "," + monitorContexts;
    insertOrUpdateMonitoringDataWithMessage(message, std::move(encoded), level);
  }
}

// The text is built on the caller's thread but logged on the queue, keeping console lines in call
// order. The tag is read when the block runs. A line still queued when the monitor is destroyed is
// dropped.
void APMMonitor::logToConsole(std::int64_t messageCode, std::string text, std::int64_t logLevel) {
  monitorQueue_->async([weak = weak_from_this(), messageCode, text = std::move(text), logLevel] {
    if (const auto self = weak.lock()) {
      self->logger_->logMessage(text, self->logTag(), messageCode, logLevel);
    }
  });
}

// The key is built on the caller's thread, so later changes do not affect it.
void APMMonitor::insertOrUpdateMonitoringDataWithMessage(const std::optional<std::string>& message,
                                                         std::string encodedContext,
                                                         std::int64_t logLevel) {
  std::string key = monitoringDataKeyWithMessage(message, logLevel, libraryVersion_);
  // The period starts at the call, not at the later moment the queue gets to it.
  monitorQueue_->async([weak = weak_from_this(), key = std::move(key),
                        encodedContext = std::move(encodedContext),
                        callTime = platform::Clock::current().now()] {
    if (const auto self = weak.lock()) {
      self->monitoringSampledData_.insertOrUpdateSampledDataWithKey(key, encodedContext, callTime);
      self->sampleChangedOnMonitorQueue();
    }
  });
}

// Coalesces writes. The first change schedules one delayed save, and later changes before it fires
// only mark the sample unsaved. For example, changes at 0s, 0.3s and 0.8s lead to a single write
// about a second after the first. Clearing the scheduled flag before saving lets the next change
// schedule a new write.
void APMMonitor::sampleChangedOnMonitorQueue() {
  sampleUnsaved_ = true;
  if (writesSampleAtOnce_) {
    saveMonitoringDataToUserDefaultsOnMonitorQueue();
    return;
  }
  if (sampleWriteScheduled_) return;
  sampleWriteScheduled_ = true;
  monitorQueue_->after(kSampleWriteDelaySeconds, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->sampleWriteScheduled_ = false;
    if (self->sampleUnsaved_) self->saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
}

// Runs synchronously, so the quitting thread waits for earlier queued updates. Capturing this
// directly works because sync returns before the call ends.
void APMMonitor::applicationWillTerminate() {
  // After the updates queued before: what was logged before quitting is in the sample.
  monitorQueue_->sync([this] {
    writesSampleAtOnce_ = true;
    if (sampleUnsaved_) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
}

// Runs on the queue after every update queued before it. The store is rewritten only when data is
// returned.
std::optional<std::string>
APMMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                      double lastSampledTimestamp) {
  ensureStarted();
  std::optional<std::string> result;
  monitorQueue_->sync([&] {
    result = monitoringSampledData_.monitoringDataForDispatchWithSamplePeriod(samplePeriod,
                                                                              lastSampledTimestamp);
    if (result) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
  return result;
}

// Reloading from the key just removed yields an empty sample. Clearing the unsaved flag makes any
// pending delayed write find nothing to save.
void APMMonitor::clearMonitoringData() {
  ensureStarted();
  monitorQueue_->sync([&] {
    environment_.sharedDefaults->removeObjectForKey(kAPMDebugModeKey);
    environment_.sharedDefaults->removeObjectForKey(kAPMHealthMonitorKey);
    environment_.monitorDefaults->removeObjectForKey(kAPMHealthMonitorKey);
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
    sampleUnsaved_ = false;
  });
}

// Replaces the whole in-memory sample with what the monitor suite holds, discarding any unsaved
// changes.
void APMMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  monitoringSampledData_ = APMMonitoringSampledData(
      environment_.monitorDefaults->arrayForKey(kAPMHealthMonitorKey), environment_.randomBelow);
}

// An absent sample is passed to the suite as no value. The suite is synced to disk on every save,
// which is why saves are coalesced.
void APMMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  const std::optional<platform::Array> entry = monitoringSampledData_.sampledData();
  environment_.monitorDefaults->setObject(
      entry ? std::optional<platform::Value>(platform::Value(*entry)) : std::nullopt,
      kAPMHealthMonitorKey);
  synchronizeToDiskOnMonitorQueue();
  sampleUnsaved_ = false;
}

void APMMonitor::migrateMonitorDataOnMonitorQueue() {
  APMMonitorMigrateStoredSample(*environment_.sharedDefaults, *environment_.monitorDefaults);
}

void APMMonitor::synchronizeToDiskOnMonitorQueue() { environment_.monitorDefaults->synchronize(); }

// Level 8 and anything outside 0..7 give none. Inside that range, every row has a severity.
std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(std::int64_t level) {
  if (level < 0 || level >= kVerboseLevel) return std::nullopt;
  return propertiesOf(level).severity;
}

bool APMMonitor::isSilentLevel(std::int64_t level) { return propertiesOf(level).silent; }

bool APMMonitor::isMonitorableLevel(std::int64_t level) { return propertiesOf(level).monitorable; }

int APMMonitor::sharedLoggerLevelOf(std::int64_t level) { return propertiesOf(level).loggerLevel; }

// An empty array gives an empty string, and null contexts still take a separator slot. For
// example, null then "a" gives ",-".
std::string APMMonitor::encodedStringWithContextArray(const platform::Array& contexts,
                                                      bool insertSpaces) {
  std::string joined;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) joined += insertSpaces ? ", " : ",";
    joined += encodedStringWithContextObject(contexts[i]);
  }
  return joined;
}

// Booleans and doubles are encoded through their integer value, like integers. An object that is
// neither an exception nor an error gives "?".
std::string APMMonitor::encodedStringWithContextObject(const platform::Value& context) {
  switch (context.type()) {
  case platform::Value::Type::Null:
    return "";
  case platform::Value::Type::String:
    return "-";
  case platform::Value::Type::Bool:
  case platform::Value::Type::Int:
  case platform::Value::Type::UInt:
  case platform::Value::Type::Double:
    return encodedNumber(context.integerValue());
  case platform::Value::Type::Object:
    if (const auto exception = context.asObjectOf<APMExceptionContext>()) {
      const std::optional<std::string> symbol = lastAPMSymbolFromException(exception);
      return symbol && !symbol->empty() ? *symbol : "-";
    }
    if (const auto error = context.asObjectOf<APMErrorContext>()) {
      return error->error() && !error->error()->domain().empty() ? error->error()->domain() : "-";
    }
    return "?";
  default:
    return "?";
  }
}

// The level parameter is unused. Exceptions are described with the symbol from
// lastAPMSymbolFromException as a prefix, which is the exception's name when no analytics frame is
// found.
std::string APMMonitor::stringWithLogMessage(const std::optional<std::string>& message,
                                             std::int64_t, const platform::Array& contexts,
                                             bool encodeContexts) {
  std::string text = !message           ? "(Message was nil)"
                     : message->empty() ? "(Message was empty)"
                                        : *message;
  if (contexts.empty()) return text;
  if (encodeContexts) return text + ": " + encodedStringWithContextArray(contexts, true);
  text += ": ";
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) text += ", ";
    const platform::Value& context = contexts[i];
    if (context.isNull()) {
      text += "(nil)";
    } else if (const auto exception = context.asObjectOf<APMExceptionContext>()) {
      const std::optional<std::string> symbol = lastAPMSymbolFromException(exception);
      text += symbol ? *symbol + ": " + exception->description() : exception->description();
    } else {
      text += context.description();
    }
  }
  return text;
}

std::optional<std::string> APMMonitor::lastAPMSymbolFromException(
    const std::shared_ptr<const APMExceptionContext>& exception) {
  if (!exception) return std::nullopt;
  const std::vector<std::string>& lines = exception->callStackSymbols();
  // The first two stack lines are never examined.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> pieces = piecesOf(lines[i]);
    // A frame needs at least five pieces. For example, "4 App 0x1 main + 8" gives the symbol
    // "main", which holds no "APM", so the search moves on.
    if (pieces.size() <= 4) continue;
    // A method name holds a space: "-[APMDatabase open]" splits in two.
    const std::string symbol = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
    if (containsAPMIgnoringCase(symbol)) return symbol;
  }
  return exception->name();
}

// Worked example: level 4, version 1234 and message "x" give "1W_1234:x". Levels 6 to 8 and any
// outside 0..8 give '?', and a missing message is written as "(null)".
std::string APMMonitor::monitoringDataKeyWithMessage(const std::optional<std::string>& message,
                                                     std::int64_t logLevel,
                                                     std::int64_t libraryVersion) {
  const char severity = logLevel >= 0 && logLevel <= 2   ? 'E'
                        : logLevel >= 3 && logLevel <= 5 ? 'W'
                                                         : '?';
  return std::string("1") + severity + "_" + std::to_string(libraryVersion) + ":" +
         (message ? *message : std::string("(null)"));
}
