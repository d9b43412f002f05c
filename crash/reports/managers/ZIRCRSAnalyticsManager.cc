#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"

namespace {

// The positions the diagnostic lines have always carried, so that logs stay comparable.
constexpr const char* kZIRCRSDictionaryToJSONFunction = "ZIRCRSZOZAZazezDictionaryToJSON";
constexpr int kZIRCRSNotValidJSONLine = 118;
constexpr int kZIRCRSUnableToConvertLine = 130;

enum class ZIRCRSEventBounds { Within, TooDeep, TooLarge };

struct ZIRCRSEventBudget {
  std::size_t values = 0;
  std::size_t textBytes = 0;
};

// Measures the value before anything else walks it, stopping at the first bound passed, so that
// neither the validity check nor the writer recurses deeper or works longer than the bounds.
ZIRCRSEventBounds measureEventValue(const platform::Value& value, std::size_t depth,
                                    ZIRCRSEventBudget& budget) {
  if (++budget.values > kZIRCRSAnalyticsEventMaximumValues) return ZIRCRSEventBounds::TooLarge;
  if (const std::string* text = value.asString()) {
    budget.textBytes += text->size();
    return budget.textBytes > kZIRCRSAnalyticsEventMaximumTextBytes ? ZIRCRSEventBounds::TooLarge
                                                                    : ZIRCRSEventBounds::Within;
  }
  const bool container = value.isArray() || value.isDictionary();
  if (!container) return ZIRCRSEventBounds::Within;
  if (depth + 1 > kZIRCRSAnalyticsEventMaximumDepth) return ZIRCRSEventBounds::TooDeep;
  if (const platform::Array* array = value.asArray()) {
    for (const platform::Value& element : *array) {
      const ZIRCRSEventBounds bounds = measureEventValue(element, depth + 1, budget);
      if (bounds != ZIRCRSEventBounds::Within) return bounds;
    }
    return ZIRCRSEventBounds::Within;
  }
  for (const auto& [key, element] : *value.asDictionary()) {
    budget.textBytes += key.size();
    if (budget.textBytes > kZIRCRSAnalyticsEventMaximumTextBytes) {
      return ZIRCRSEventBounds::TooLarge;
    }
    const ZIRCRSEventBounds bounds = measureEventValue(element, depth + 1, budget);
    if (bounds != ZIRCRSEventBounds::Within) return bounds;
  }
  return ZIRCRSEventBounds::Within;
}

void logNotValidJSON() {
  ZIRCRSSDKFileLog(ZIRCRSInternalLogLevelWarn,
                   "WARN  [%s:%d] Ziruzada Analytics event is not valid JSON\n",
                   kZIRCRSDictionaryToJSONFunction, kZIRCRSNotValidJSONLine);
}

void logUnableToConvert() {
  ZIRCRSSDKFileLog(ZIRCRSInternalLogLevelWarn,
                   "WARN  [%s:%d] Unable to convert Ziruzada Analytics event to json\n",
                   kZIRCRSDictionaryToJSONFunction, kZIRCRSUnableToConvertLine);
}

// What the interop holds: it keeps its listeners for as long as it lives, and the manager keeps
// the interop, so the manager itself is held only weakly here.
class ZIRCRSAnalyticsEventListener : public DAVOdazaradoInteropListener {
 public:
  explicit ZIRCRSAnalyticsEventListener(std::weak_ptr<ZIRCRSAnalyticsManager> manager)
      : manager_(std::move(manager)) {}
  void messageTriggered(const std::string& name, const platform::Dictionary& parameters) override {
    if (const auto manager = manager_.lock()) manager->messageTriggered(name, parameters);
  }

 private:
  std::weak_ptr<ZIRCRSAnalyticsManager> manager_;
};

}  // namespace

std::optional<std::string>
ZIRCRSZOZAZazezDictionaryToJSON(const std::optional<platform::Dictionary>& dictionary) {
  if (!dictionary) return std::nullopt;
  const platform::Value value(*dictionary);
  ZIRCRSEventBudget budget;
  switch (measureEventValue(value, 0, budget)) {
  case ZIRCRSEventBounds::TooDeep:
    logNotValidJSON();
    return std::nullopt;
  case ZIRCRSEventBounds::TooLarge:
    logUnableToConvert();
    return std::nullopt;
  case ZIRCRSEventBounds::Within:
    break;
  }
  if (!platform::json::isValidJSONObject(value)) {
    logNotValidJSON();
    return std::nullopt;
  }
  // The writer's defaults: compact, keys in the dictionary's own order.
  std::optional<std::string> text = platform::json::write(value);
  if (!text) {
    logUnableToConvert();
    return std::nullopt;
  }
  return text;
}

std::shared_ptr<ZIRCRSAnalyticsManager>
ZIRCRSAnalyticsManager::initWithAnalytics(std::shared_ptr<DAVOdazaradoInterop> analytics) {
  return std::make_shared<ZIRCRSAnalyticsManager>(std::move(analytics));
}

ZIRCRSAnalyticsManager::ZIRCRSAnalyticsManager(std::shared_ptr<DAVOdazaradoInterop> analytics)
    : analytics_(std::move(analytics)) {}

void ZIRCRSAnalyticsManager::registerAnalyticsListener() {
  if (registered_.load()) return;
  if (!analytics_) {
    ZIRCRSConsoleDebug("[Zaruvika:Crash:Reports:Event] Ziruzada Analytics SDK not detected. "
                       "Crash-free statistics and breadcrumbs will not be reported");
    return;
  }
  // Two callers racing here register once: only the one that sets the flag goes on.
  if (registered_.exchange(true)) return;
  analytics_->registerAnalyticsListener(
      std::make_shared<ZIRCRSAnalyticsEventListener>(weak_from_this()), kZIRCRSAnalyticsOrigin);
  ZIRCRSConsoleDebug("[Zaruvika:Crash:Reports:Event] Registered Ziruzada Analytics event "
                     "listener to receive breadcrumb logs");
}

void ZIRCRSAnalyticsManager::messageTriggered(const std::string& name,
                                              const platform::Dictionary& parameters) {
  platform::Dictionary event;
  event.set("name", name);
  event.set("parameters", parameters);
  if (const std::optional<std::string> text = ZIRCRSZOZAZazezDictionaryToJSON(event)) {
    ZIRCRSLog("$A$:%@", {*text});
  }
}

void ZIRCRSAnalyticsManager::logCrashWithTimeStamp(
    double secondsSince1970, const std::shared_ptr<DAVOdazaradoInterop>& analytics) {
  if (!analytics) return;
  ZIRCRSConsoleDebug("[Zaruvika:Crash:Reports:Event] Sending app_exception event to Ziruzada "
                     "Analytics for crash-free statistics");
  // Rounded, not truncated: 2.0006 s is 2001 ms. A time no 64-bit count of milliseconds can hold
  // (it comes from a record file) is sent as 0 rather than converted out of range.
  const double milliseconds = secondsSince1970 * 1000;
  const std::int64_t timestamp = std::isfinite(milliseconds) && std::fabs(milliseconds) < 9.2e18
                                     ? std::llround(milliseconds)
                                     : 0;
  analytics->logEventWithOrigin(
      kZIRCRSAnalyticsOrigin, "_ae",
      platform::Dictionary{{"timestamp", timestamp}, {"fatal", std::int64_t{1}}});
}
