// The upload of the measurement core: when the upload alarm fires next, and one upload step
// from queued bundles to the analytics service's answer.
#include "analytics/engine/APMMeasurement.h"

#include "analytics/data/APMDatabase.h"

double APMMeasurement::nextUploadingTime(const UploadTimeInputs&) { return 0; }

double APMMeasurement::nextUploadingTime() { return 0; }

void APMMeasurement::updateSchedule() {}

void APMMeasurement::uploadDataOrRegisterAlarm() {}

void APMMeasurement::uploadData() {}

bool APMMeasurement::isNetworkReadyForRequest() { return false; }

std::vector<APMQueuedBundle>
APMMeasurement::filteredBundlesWithCompatibleAppID(const std::string&, const std::string&,
                                                   const std::string&,
                                                   const std::vector<APMQueuedBundle>&) {
  return {};
}

void APMMeasurement::networkUploadCompletionHandlerWithResponse(
    const std::optional<platform::HTTPURLResponse>&, const platform::ErrorPtr&) {}

void APMMeasurement::incrementRetryCounter() {}

void APMMeasurement::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>&) {}

void APMMeasurement::terminateBackgroundTask() {}

double APMMeasurement::secondsSinceBoot() { return -1; }
