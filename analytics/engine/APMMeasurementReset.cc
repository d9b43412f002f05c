// Resetting the analytics state to a fresh install, and the store queries the upload step
// relies on.
#include "analytics/engine/APMMeasurement.h"

bool APMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>&) {
  return true;
}

bool APMMeasurement::hasDataToUpload() { return false; }

bool APMMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>&) {
  return false;
}

double APMMeasurement::firstOpenTimestamp() { return 0; }
