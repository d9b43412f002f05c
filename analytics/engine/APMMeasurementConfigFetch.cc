// The configuration fetch: one GET of the measurement configuration, and applying its answer.
#include "analytics/engine/APMMeasurement.h"

void APMMeasurement::fetchRemoteConfig() {}

void APMMeasurement::networkRemoteConfigFetchCompletionHandler(
    const std::optional<platform::HTTPURLResponse>&, const platform::Data&,
    const platform::ErrorPtr&) {}
