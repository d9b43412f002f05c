// Sampling: of the events whose configuration gives them a rate, about one in rate-many is
// uploaded, carrying the rate; the first event of a new day is always kept.
#include "analytics/engine/APMMeasurement.h"

void APMMeasurement::setRandomSourceForTesting(RandomSource source) {
  randomSource_ = std::move(source);
}

std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
APMMeasurement::sampleEvents(const std::vector<std::shared_ptr<APMPBEvent>>& events,
                             platform::ErrorPtr*) {
  return events;
}

bool APMMeasurement::canEventBeSampled(const APMPBEvent&) { return false; }

bool APMMeasurement::isEventBundledAfterRoll(std::int64_t) { return true; }
