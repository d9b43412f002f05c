#include "analytics/audiences/APMEManager.h"

#include <string>

namespace {

// The experiment library's version string; the last three digits are a build number the
// service does not look at.
constexpr const char* kExperimentLibraryVersion = "10000000";

}  // namespace

void APMEMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode,
                               const std::string& message, const platform::Array& contexts) const {
  // Without a monitor of its own, the one installed process-wide at the time of the line:
  // the engine installs its monitor when it starts, which may be after the first line here.
  const auto& target = monitor_ ? monitor_ : APMServicesMonitor();
  target->logWithLevel(level, messageCode, message, contexts);
}

std::shared_ptr<APMEMonitor> APMEManager::monitor() {
  // Never destroyed: lines may still come from the experiment queues at exit.
  static const auto* const shared =
      new std::shared_ptr<APMEMonitor>(std::make_shared<APMEMonitor>(nullptr));
  return *shared;
}

std::int64_t APMEManager::version() {
  const std::string version = kExperimentLibraryVersion;
  if (version.size() < 4) return 0;
  return std::stoll(version.substr(0, version.size() - 3));
}
