/*
 * Implements the native functions scripts can call, and the module values built from them.
 * "require" evaluates its argument and asks a provider for a module by name. It keeps each answer
 * in a cache that takes part in the collector's mark and sweep cycle, and registers each new
 * module and its nested native functions with the scope's object manager. The settings store reads
 * through a lookup block and falls back to the caller's default. The object provider converts its
 * block's dictionary into script values. The log functions evaluate a level, a message and
 * context, then hand them to a logger delegate that turns script levels into monitor levels.
 */
#include "analytics/script/APMPNativeFunctions.h"

#include <cmath>
#include <limits>

#include "analytics/messages/APMServices.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntimeEntityConverter.h"
#include "analytics/script/APMPScope.h"
#include "analytics/script/APMPValueFunctions.h"

namespace {

// A module is made outside the runtime, yet a program can hang values on it and on its
// functions, closing cycles only the collector can break: so it and every native function it
// holds are tracked by the runtime that hands it out. Values of any other kind were made
// through a collector's factories and are tracked already.
void trackModule(const APMPValue& module, const APMPScopePtr& scope) {
  // Without a scope or an object manager nothing is tracked, and claimTracking is not used up, so
  // a later call that has a manager can still track the module.
  APMPObjectManager* manager = scope ? scope->objectManager() : nullptr;
  if (manager == nullptr) return;
  APMPValues pending{module};
  // The walk uses a work list rather than recursion, and claimTracking refuses any function
  // already seen, so properties that refer back to one another cannot loop forever.
  while (!pending.empty()) {
    const APMPValue value = std::move(pending.back());
    pending.pop_back();
    // Only native functions are registered and searched for properties; any other value is skipped
    // along with everything it holds.
    auto* native = dynamic_cast<APMPNativeFunctionValue*>(value.get());
    if (native == nullptr || !native->claimTracking()) continue;
    manager->addObject(value);
    for (const auto& name : native->allPropertyNames()) {
      const APMPValue& property = native->valueForProperty(name);
      if (property->kind() == APMPValueKind::Function) pending.push_back(property);
    }
  }
}

// The script level of a log call: NaN counts as 0, and a level beyond 32 bits as the nearest
// one, which like 0 is none of the levels that map specially.
std::int32_t scriptLevel(double number) {
  // The clamping runs before the cast because converting a double outside the int32 range is
  // undefined behaviour; for example 1e10 becomes 2147483647 and -1e10 becomes -2147483648.
  const double level = APMPToInteger(number);
  if (level <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (level >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(level);
}

}  // namespace

APMPRequire::APMPRequire(std::shared_ptr<APMPDynamicProvider> provider)
    : APMPNativeFunctionValue(u"require"), provider_(std::move(provider)) {}

APMPValue APMPRequire::invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                           APMPError* error) {
  // All arguments are evaluated before the count is checked, so the side effects of extra
  // arguments happen even when the call then fails with a count error.
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!APMPCheckArgumentCount(values, 1, error)) return APMPUndefined();
  std::u16string name = values[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  // A cached name returns the same value each time, an undefined answer included, and the provider
  // is not asked again.
  if (const auto cached = cache_.find(name); cached != cache_.end()) return cached->second;
  // With no provider, every name yields undefined and nothing is cached.
  if (!provider_) return APMPUndefined();

  APMPValue module = provider_->moduleForName(APMPUTF8FromUTF16(name), error);
  if (*error) return APMPUndefined();
  // Modules the provider found are always cached. An unknown name is cached only while there is
  // room and the name is short enough; otherwise every later require of it goes back to the
  // provider.
  if (module->kind() == APMPValueKind::Undefined &&
      (cache_.size() >= kMaxCachedNames || name.size() > kMaxCachedNameLength))
    return module;
  // Tracking comes before caching so the cached module is already known to the collector; an
  // undefined result is not a native function and registers nothing.
  trackModule(module, scope);
  cache_.emplace(std::move(name), module);
  return module;
}

// Marks itself through the base class first. The flag then makes sure the cached modules are
// pushed only once per cycle, however many times mark is called before sweep.
void APMPRequire::mark(APMPMarkStack& stack) {
  APMPNativeFunctionValue::mark(stack);
  if (cacheMarked_) return;
  cacheMarked_ = true;
  for (const auto& [name, module] : cache_) stack.push(module);
}

// Runs after mark in each cycle. A cache that was not marked belongs to an unreachable require, so
// it is cleared to drop its hold on the modules; a marked cache only resets the flag for the next
// cycle.
void APMPRequire::sweep() {
  if (cacheMarked_) {
    cacheMarked_ = false;
  } else {
    cache_.clear();
  }
  APMPNativeFunctionValue::sweep();
}

APMPRuntimePlatform::APMPRuntimePlatform() : APMPNativeFunctionValue(u"internal.platform") {
  // Stored as a function-valued property, so the tracking walk also reaches and registers it.
  setValue(std::make_shared<APMPFunctionGetVersion>(), u"getVersion");
}

APMPValue APMPRuntimePlatform::invokeWithArguments(const APMPValues&, const APMPScopePtr&,
                                                   APMPError*) {
  return APMPUndefined();
}

APMPFunctionGetVersion::APMPFunctionGetVersion() : APMPNativeFunctionValue(u"getVersion") {}

APMPValue APMPFunctionGetVersion::invokeWithArguments(const APMPValues&, const APMPScopePtr&,
                                                      APMPError*) {
  // The only work here is returning the runtime version as a number; any arguments are left
  // unevaluated.
  return APMPNumber(APMPRuntime::runtimeVersion());
}

APMPScriptKeyValueStore::APMPScriptKeyValueStore(std::u16string functionName,
                                                 APMPGetValueBlock getValueBlock)
    : APMPNativeFunctionValue(std::move(functionName)) {
  // The lookup block moves into the "getValue" child, and the store keeps no copy of it.
  setValue(std::make_shared<APMPKeyValueStoreGetValue>(std::move(getValueBlock)), u"getValue");
}

APMPValue APMPScriptKeyValueStore::invokeWithArguments(const APMPValues&, const APMPScopePtr&,
                                                       APMPError*) {
  return APMPUndefined();
}

APMPKeyValueStoreGetValue::APMPKeyValueStoreGetValue(APMPGetValueBlock block)
    : APMPNativeFunctionValue(u"getValue"), block_(std::move(block)) {}

APMPValue APMPKeyValueStoreGetValue::invokeWithArguments(const APMPValues& arguments,
                                                         const APMPScopePtr& scope,
                                                         APMPError* error) {
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!APMPCheckArgumentCount(values, 2, error)) return APMPUndefined();
  const std::u16string key = values[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  // A store without a block acts as if no key were stored, so every read returns the default.
  const std::optional<std::string> stored = block_ ? block_(APMPUTF8FromUTF16(key)) : std::nullopt;
  // The default comes back exactly as given and is not turned into a string: getValue("k", 5) with
  // nothing stored yields the number 5.
  if (!stored) return values[1];
  return APMPString(APMPUTF16FromUTF8(*stored));
}

APMPScriptObjectProvider::APMPScriptObjectProvider(std::u16string name,
                                                   std::function<platform::Dictionary()> block)
    : APMPNativeFunctionValue(std::move(name)), block_(std::move(block)) {}

APMPValue APMPScriptObjectProvider::invokeWithArguments(const APMPValues&,
                                                        const APMPScopePtr& scope,
                                                        APMPError* error) {
  // Without a block there is no object: the null a missing object converts to.
  if (!block_) return APMPNull();
  // The block's dictionary is wrapped as a single value and converted in the caller's scope;
  // conversion failures are reported through error.
  return APMPRuntimeEntityConverter::runtimeValueFromNSObject(platform::Value(block_()), scope,
                                                              error);
}

std::int64_t APMPScriptPixieLogger::monitorLevel(std::int32_t level, bool silent, bool monitored) {
  // Silent is tested before monitored, so silent and monitored logging maps like silent alone:
  // level 5 gives 5, monitored only gives 4, and neither gives 3. Level 4, the default, falls
  // through to 6.
  switch (level) {
  case 2:
    return 8;
  case 3:
    return 7;
  case 5:
    return silent ? 5 : monitored ? 4 : 3;
  case 6:
    return silent ? 2 : monitored ? 1 : 0;
  default:
    return 6;
  }
}

void APMPScriptPixieLogger::logWithLevel(std::int32_t level, const std::u16string& message,
                                         const std::vector<std::u16string>& context, bool silent,
                                         bool monitored) {
  platform::Array contexts;
  contexts.reserve(context.size());
  for (const auto& text : context) contexts.emplace_back(APMPUTF8FromUTF16(text));
  // Every script line goes out with the same message code, and only its level and text vary.
  APMLog(monitorLevel(level, silent, monitored), kMessageCode, APMPUTF8FromUTF16(message),
         contexts);
}

APMPFunctionLog::APMPFunctionLog(std::shared_ptr<APMPLoggerDelegate> logger, bool silent,
                                 bool monitored)
    : APMPNativeFunctionValue(u"log"), logger_(std::move(logger)), silent_(silent),
      monitored_(monitored) {}

APMPValue APMPFunctionLog::invokeWithArguments(const APMPValues& arguments,
                                               const APMPScopePtr& scope, APMPError* error) {
  // Checked on the unevaluated arguments, so a call with no arguments fails before anything is
  // evaluated.
  if (!APMPCheckMinimumArgumentCount(arguments, 1, error)) return APMPUndefined();
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();

  // A message alone is logged at level 4.
  std::int32_t level = 4;
  std::size_t messageIndex = 0;
  // With two or more values, the first is read as the level and the second as the message. A lone
  // value is the message, so log(7) logs "7" at level 4.
  if (values.size() >= 2) {
    const double number = values[0]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    level = scriptLevel(number);
    messageIndex = 1;
  }
  const std::u16string message = values[messageIndex]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  std::vector<std::u16string> context;
  // Context always starts at index 2. Past three entries, values are still evaluated but are not
  // turned into strings, so log(1, "m", a, b, c, d) drops d.
  for (std::size_t i = 2; i < values.size() && context.size() < kMaxContextCount; ++i) {
    context.push_back(values[i]->stringValueOrError(error));
    if (*error) return APMPUndefined();
  }
  // Without a logger, the arguments are still evaluated and checked and their errors reported;
  // only the output is skipped.
  if (logger_) logger_->logWithLevel(level, message, context, silent_, monitored_);
  return APMPUndefined();
}

APMPFunctionLogSilent::APMPFunctionLogSilent(const std::shared_ptr<APMPLoggerDelegate>& logger)
    : APMPNativeFunctionValue(u"silent") {
  // The "log" of "silent" passes silent and monitored, so level 5 becomes monitor level 5.
  setValue(std::make_shared<APMPFunctionLog>(logger, true, true), u"log");
}

APMPValue APMPFunctionLogSilent::invokeWithArguments(const APMPValues&, const APMPScopePtr&,
                                                     APMPError*) {
  // Calling it returns the same value, so its "log" is still reachable through the result.
  return shared_from_this();
}

APMPFunctionLogUnmonitored::APMPFunctionLogUnmonitored(
    const std::shared_ptr<APMPLoggerDelegate>& logger)
    : APMPNativeFunctionValue(u"unmonitored") {
  // Neither silent nor monitored, so level 5 becomes monitor level 3 and level 6 becomes 0.
  setValue(std::make_shared<APMPFunctionLog>(logger, false, false), u"log");
}

APMPValue APMPFunctionLogUnmonitored::invokeWithArguments(const APMPValues&, const APMPScopePtr&,
                                                          APMPError*) {
  return shared_from_this();
}

APMPScriptMessageLogger::APMPScriptMessageLogger(const std::shared_ptr<APMPLoggerDelegate>& logger)
    : APMPNativeFunctionValue(u"internal.logger") {
  // The plain "log" is monitored but not silent, so level 5 becomes monitor level 4.
  setValue(std::make_shared<APMPFunctionLog>(logger, false, true), u"log");
  setValue(std::make_shared<APMPFunctionLogSilent>(logger), u"silent");
  setValue(std::make_shared<APMPFunctionLogUnmonitored>(logger), u"unmonitored");
}

APMPValue APMPScriptMessageLogger::invokeWithArguments(const APMPValues&, const APMPScopePtr&,
                                                       APMPError*) {
  return APMPUndefined();
}
