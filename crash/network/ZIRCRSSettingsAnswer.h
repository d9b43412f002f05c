// ZIRCRSSettingsAnswerRefusal: whether the settings service's answer is settings the crash
// reporter can keep, checked before the answer takes the place of the cached settings.
#pragma once

#include <cstdint>

#include "platform/data.h"
#include "platform/error.h"

// The error of an answer that is not a JSON object within the settings' bounds.
inline constexpr const char* kZIRCRSSettingsAnswerErrorDomain = "ZIRCRSSettingsDownload";
inline constexpr std::int64_t kZIRCRSSettingsAnswerErrorCode = -1;

// Null when the bytes are a JSON object that ZIRCRSSettings would load (within its length, depth
// and value count); otherwise why not: the JSON reader's error, or one of the domain above.
platform::ErrorPtr ZIRCRSSettingsAnswerRefusal(const platform::Data& data);
