#include "sessions/settings/SettingsDownloadClient.h"

#include <optional>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace {

constexpr const char* kNotADictionary = "Failed to parse JSON to dictionary";

enum class Refusal { None, TooLarge, NotStorable };

bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Why the value, with everything inside it, cannot be kept as settings: beyond the bounds, or
// holding what the property-list store cannot hold (null, or text with NUL). `values` counts
// what was seen so far. Descends no deeper than one level past the bound.
Refusal refusalOf(const platform::Value& value, std::size_t depth, std::size_t& values) {
  if (++values > kSettingsAnswerMaximumValues) return Refusal::TooLarge;
  if (value.isNull()) return Refusal::NotStorable;
  if (const std::string* text = value.asString()) {
    return holdsNUL(*text) ? Refusal::NotStorable : Refusal::None;
  }
  if (const platform::Array* array = value.asArray()) {
    if (depth > kSettingsAnswerMaximumDepth) return Refusal::TooLarge;
    for (const platform::Value& element : *array) {
      if (const Refusal refusal = refusalOf(element, depth + 1, values); refusal != Refusal::None) {
        return refusal;
      }
    }
  } else if (const platform::Dictionary* dictionary = value.asDictionary()) {
    if (depth > kSettingsAnswerMaximumDepth) return Refusal::TooLarge;
    for (const auto& [key, element] : *dictionary) {
      if (holdsNUL(key)) return Refusal::NotStorable;
      if (const Refusal refusal = refusalOf(element, depth + 1, values); refusal != Refusal::None) {
        return refusal;
      }
    }
  }
  return Refusal::None;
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
  switch (refusalOf(*parsed, 1, values)) {
  case Refusal::None:
    break;
  case Refusal::TooLarge:
    return SettingsDownloaderError(Case::JSONParseError,
                                   "The settings answer nests deeper than " +
                                       std::to_string(kSettingsAnswerMaximumDepth) +
                                       " levels or holds more than " +
                                       std::to_string(kSettingsAnswerMaximumValues) + " values");
  case Refusal::NotStorable:
    return SettingsDownloaderError(Case::JSONParseError,
                                   "The settings answer holds a null or text with NUL, which the "
                                   "settings cache cannot keep");
  }
  return std::move(*settings);
}
