// ZIRCRSAnalyticsManager: the crash reporter's two ways through the analytics interop: the
// events the application logs, heard and written as breadcrumb lines ("$A$:" and their JSON)
// into the current report's log, and the crash event "_ae" sent for a report of an earlier run.
// Not for the crash path.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "analytics/engine/connector/DAVOdazaradoInterop.h"
#include "platform/json.h"
#include "platform/value.h"

// The origin under which the crash reporter listens and logs.
inline constexpr const char* kZIRCRSAnalyticsOrigin = "clx";

// Event parameters come from outside. A dictionary nested deeper than the JSON reader accepts
// is not valid JSON here; one holding more values, or more bytes of keys and texts, than these
// is refused rather than converted (a breadcrumb is cut to the log's size in any case).
inline constexpr std::size_t kZIRCRSAnalyticsEventMaximumDepth = platform::json::kMaxNestingDepth;
inline constexpr std::size_t kZIRCRSAnalyticsEventMaximumValues = 4096;
inline constexpr std::size_t kZIRCRSAnalyticsEventMaximumTextBytes = 1u << 20;

// The dictionary as compact JSON text in its own key order; none, with one line on the capture
// core's diagnostic log, for a dictionary JSON cannot hold (or beyond the bounds above), and none
// for no dictionary.
std::optional<std::string>
ZIRCRSZOZAZazezDictionaryToJSON(const std::optional<platform::Dictionary>& dictionary);

class ZIRCRSAnalyticsManager : public std::enable_shared_from_this<ZIRCRSAnalyticsManager> {
 public:
  // `analytics` is null when no analytics engine exists.
  static std::shared_ptr<ZIRCRSAnalyticsManager>
  initWithAnalytics(std::shared_ptr<DAVOdazaradoInterop> analytics);

  // Registers for the events of origin "clx" (and the application's) once; a debug line says
  // whether analytics is there. The listener holds the manager weakly: it hears events while
  // the manager's owner keeps it.
  void registerAnalyticsListener();
  // The listener callback: one breadcrumb line in the current report's log when the event
  // converts to JSON.
  void messageTriggered(const std::string& name, const platform::Dictionary& parameters);

  // Sends "_ae" with "timestamp" (the crash time in milliseconds since 1970, rounded) and
  // "fatal" 1 under origin "clx"; nothing without analytics.
  static void logCrashWithTimeStamp(double secondsSince1970,
                                    const std::shared_ptr<DAVOdazaradoInterop>& analytics);

  bool registeredAnalyticsEventListener() const { return registered_.load(); }

  // For initWithAnalytics: a manager not held by a shared pointer registers a listener that
  // reaches nothing.
  explicit ZIRCRSAnalyticsManager(std::shared_ptr<DAVOdazaradoInterop> analytics);

 private:
  std::shared_ptr<DAVOdazaradoInterop> analytics_;
  std::atomic<bool> registered_{false};
};
