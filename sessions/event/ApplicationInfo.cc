/*
 * Answers the application facts from the values handed to the constructor: versions from the
 * optional information dictionary and the run environment from the environment map, with no
 * lookups after construction.
 */
#include "sessions/event/ApplicationInfo.h"

#include <string_view>
#include <utility>

#include "platform/text.h"

namespace {

constexpr const char* kRunEnvironmentVariable = "ZiruzadaSessionsRunEnvironment";

}  // namespace

ApplicationInfo::ApplicationInfo(std::string appID,
                                 std::shared_ptr<NetworkInfoProtocol> networkInformation,
                                 std::map<std::string, std::string> envParams,
                                 std::optional<platform::Dictionary> infoDict)
    : appID_(std::move(appID)), networkInformation_(std::move(networkInformation)),
      envParams_(std::move(envParams)), infoDict_(std::move(infoDict)) {}

std::string ApplicationInfo::infoString(const char* key) const {
  // No dictionary, or a key that is missing or not a string, gives "".
  if (!infoDict_) return "";
  const std::string* text = infoDict_->findString(key);
  return text ? *text : "";
}

std::string ApplicationInfo::buildVersion() const { return infoString("CFBundleVersion"); }

std::string ApplicationInfo::shortVersion() const {
  return infoString("CFBundleShortVersionString");
}

std::string ApplicationInfo::versionLabel() const {
  // Missing versions still keep the separators: "1.2" and "34" give "1.2 (34)", and none gives "
  // ()".
  return shortVersion() + " (" + buildVersion() + ")";
}

RunEnvironment ApplicationInfo::runEnvironment() const {
  const auto found = envParams_.find(kRunEnvironmentVariable);
  if (found == envParams_.end()) return RunEnvironment::prod;
  std::string_view value = found->second;
  const std::size_t first = value.find_first_not_of(" \t");
  // A value made only of blanks and tabs counts as missing.
  if (first == std::string_view::npos) return RunEnvironment::prod;
  // Because first was found, find_last_not_of also succeeds and the length is at least 1: "
  // Staging\t" becomes "Staging" and then "staging".
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  // ASCII case folding is enough: no other character lower-cases to a letter of these words.
  const std::string lowered = platform::text::asciiLowercased(value);
  if (lowered == "staging") return RunEnvironment::staging;
  if (lowered == "autopush") return RunEnvironment::autopush;
  return RunEnvironment::prod;
}
