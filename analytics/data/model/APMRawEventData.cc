/*
 * Builds APMRawEventData through a single factory. It refuses a missing event or a negative row id
 * with a logged error, and otherwise stores the three values unchanged.
 */
#include "analytics/data/model/APMRawEventData.h"

#include "analytics/data/model/APMEvent.h"
#include "analytics/messages/APMServices.h"

std::shared_ptr<APMRawEventData>
APMRawEventData::initWithRawEvent(std::shared_ptr<APMEvent> rawEvent, std::int64_t rowID,
                                  std::int64_t metadataFingerprint) {
  if (rawEvent == nullptr) {
    APMServicesMonitor()->logWithLevel(
        4, 28000, "Failed to create raw event data. Received invalid raw event.");
    return nullptr;
  }
  // Row id 0 is accepted; only negative ids are refused.
  if (rowID < 0) {
    APMServicesMonitor()->logWithLevel(
        4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID",
        {platform::Value(rowID)});
    return nullptr;
  }
  return std::shared_ptr<APMRawEventData>(
      new APMRawEventData(std::move(rawEvent), rowID, metadataFingerprint));
}
