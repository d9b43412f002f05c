#include "sessions/settings/SettingsDownloadClient.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace {

constexpr const char* kNotADictionary = "Failed to parse JSON to dictionary";

bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the value, with everything inside it, stays within the bounds. `values` counts what
// was seen so far. Descends no deeper than one level past the bound.
bool withinBounds(const platform::Value& value, std::size_t depth, std::size_t& values) {
  if (++values > kSettingsAnswerMaximumValues) return false;
  if (const platform::Array* array = value.asArray()) {
    if (depth > kSettingsAnswerMaximumDepth) return false;
    for (const platform::Value& element : *array) {
      if (!withinBounds(element, depth + 1, values)) return false;
    }
  } else if (const platform::Dictionary* dictionary = value.asDictionary()) {
    if (depth > kSettingsAnswerMaximumDepth) return false;
    for (const auto& [key, element] : *dictionary) {
      if (!withinBounds(element, depth + 1, values)) return false;
    }
  }
  return true;
}

// Removes from a value within the bounds what the property-list store cannot hold (a null,
// text with NUL, a member whose key holds NUL), inside arrays and objects alike; false when
// the value itself is such a thing. The settings read only what they know, so one member
// the service left null must not cost the others.
bool keepStorable(platform::Value& value) {
  if (value.isNull()) return false;
  if (const std::string* text = value.asString()) return !holdsNUL(*text);
  if (platform::Array* array = value.asArray()) {
    std::erase_if(*array, [](platform::Value& element) { return !keepStorable(element); });
  } else if (platform::Dictionary* dictionary = value.asDictionary()) {
    std::vector<bool> keeps;
    keeps.reserve(dictionary->size());
    for (auto& [key, element] : *dictionary) {
      keeps.push_back(!holdsNUL(key) && keepStorable(element));
    }
    if (std::find(keeps.begin(), keeps.end(), false) != keeps.end()) {
      // Rebuilt rather than erased member by member, which would shift the rest each time.
      platform::Dictionary kept;
      kept.reserve(dictionary->size());
      std::size_t index = 0;
      for (auto& [key, element] : *dictionary) {
        if (keeps[index++]) kept.set(key, std::move(element));
      }
      *dictionary = std::move(kept);
    }
  }
  return true;
}

}  // namespace

std::string SettingsDownloaderError::caseName() const {
  switch (case_) {
  case Case::URLError:
    return "URLError";
  case Case::URLSessionError:
    return "URLSessionError";
  case Case::JSONParseError:
    return "JSONParseError";
  case Case::InstallationIDError:
    return "InstallationIDError";
  }
  return "";
}

std::string SettingsDownloaderError::description() const {
  return caseName() + "(\"" + text_ + "\")";
}

SettingsDownloadResult settingsFromAnswer(const platform::Data& body) {
  using Case = SettingsDownloaderError::Case;
  if (body.size() > kSettingsAnswerMaximumLength) {
    return SettingsDownloaderError(Case::JSONParseError,
                                   "The settings answer is longer than " +
                                       std::to_string(kSettingsAnswerMaximumLength) + " bytes");
  }
  std::optional<platform::Value> parsed = platform::json::parse(body);
  platform::Dictionary* settings = parsed ? parsed->asDictionary() : nullptr;
  if (!settings) return SettingsDownloaderError(Case::JSONParseError, kNotADictionary);
  std::size_t values = 0;
  if (!withinBounds(*parsed, 1, values)) {
    return SettingsDownloaderError(Case::JSONParseError,
                                   "The settings answer nests deeper than " +
                                       std::to_string(kSettingsAnswerMaximumDepth) +
                                       " levels or holds more than " +
                                       std::to_string(kSettingsAnswerMaximumValues) + " values");
  }
  keepStorable(*parsed);
  return std::move(*settings);
}
