/*
 * Forwards both reads to ZULNetworkInfo on every call, with no caching.
 */
#include "sessions/event/NetworkInfo.h"

#include "foundation/ZULNetworkInfo.h"

std::int32_t NetworkInfo::networkType() const { return ZULNetworkInfo::getNetworkType(); }

std::string NetworkInfo::mobileSubtype() const { return ZULNetworkInfo::getNetworkRadioType(); }
