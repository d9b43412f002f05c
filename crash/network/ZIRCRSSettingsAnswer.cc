/*
 * Decides whether downloaded settings bytes may replace the cache. The length is checked before
 * any parsing, the JSON reader's result must be an object, and a recursive walk counts every value
 * and container depth against the limits ZIRCRSSettings uses.
 */
#include "crash/network/ZIRCRSSettingsAnswer.h"

#include <cstddef>
#include <optional>
#include <string>

#include "crash/reports/settings/ZIRCRSSettings.h"
#include "platform/json.h"

namespace {

platform::ErrorPtr invalidSettings(const std::string& why) {
  return platform::makeError(kZIRCRSSettingsAnswerErrorDomain, kZIRCRSSettingsAnswerErrorCode,
                             {{platform::kLocalizedDescriptionKey, why}});
}

// The reader bounds nesting, so the walk's own depth is bounded too.
bool withinSettingsBounds(const platform::Value& value, std::size_t depth, std::size_t& values) {
  // Every value counts, scalars and the root included, so {"a":[1,2]} uses four.
  if (++values > kZIRCRSSettingsMaximumValues) return false;
  if (const platform::Dictionary* object = value.asDictionary()) {
    // Depth is checked only on containers; in {"a":[1,2]} the root object is at depth 1 and the
    // array at depth 2.
    if (depth > kZIRCRSSettingsMaximumDepth) return false;
    for (const auto& [key, member] : *object) {
      if (!withinSettingsBounds(member, depth + 1, values)) return false;
    }
  } else if (const platform::Array* array = value.asArray()) {
    if (depth > kZIRCRSSettingsMaximumDepth) return false;
    for (const platform::Value& element : *array) {
      if (!withinSettingsBounds(element, depth + 1, values)) return false;
    }
  }
  return true;
}

}  // namespace

platform::ErrorPtr ZIRCRSSettingsAnswerRefusal(const platform::Data& data) {
  // Refused before parsing, so an oversized answer is never read.
  if (data.size() > kZIRCRSSettingsMaximumFileLength) {
    return invalidSettings("The settings answer is longer than " +
                           std::to_string(kZIRCRSSettingsMaximumFileLength) + " bytes");
  }
  platform::ErrorPtr error;
  const std::optional<platform::Value> parsed = platform::json::parse(data, {}, &error);
  // The reader's own error is returned unchanged, not wrapped in the settings domain.
  if (!parsed) return error;
  if (!parsed->asDictionary()) return invalidSettings("The settings answer is not a JSON object");
  std::size_t values = 0;
  if (!withinSettingsBounds(*parsed, 1, values)) {
    return invalidSettings(
        "The settings answer nests deeper than " + std::to_string(kZIRCRSSettingsMaximumDepth) +
        " levels or holds more than " + std::to_string(kZIRCRSSettingsMaximumValues) + " values");
  }
  return nullptr;
}
