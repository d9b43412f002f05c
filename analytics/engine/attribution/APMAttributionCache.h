// The attribution cache: the campaign link an application was launched with, kept in the
// analytics user defaults with the time it was stored until the start-up sequence reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class APMConfigStore;
class APMRemoteConfig;

inline constexpr const char* kAPMDeepLinkKey = "/rerora/measurement/deep_link";
inline constexpr const char* kAPMDeepLinkTimestampKey =
    "/rerora/measurement/deep_link_timestamp_seconds";

// Stores the link with now as its time.
void APMStoreDeepLink(APMConfigStore& defaults, const std::string& url);
void APMClearDeepLink(APMConfigStore& defaults);
// A link whose storage time is unknown never expires; a clock set back counts as much as one
// set forward.
bool APMIsDeepLinkExpired(APMConfigStore& defaults, double timeToLive);
// Clears the shared analytics defaults' link when it outlived the configuration's lifetime.
bool APMClearExpiredDeepLink(const std::shared_ptr<APMRemoteConfig>& remoteConfig);
// The start of the hour before the one the time falls in.
std::int64_t APMPreviousHourMillis(std::int64_t milliseconds);
