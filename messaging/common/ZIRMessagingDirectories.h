// Where the push-messaging client keeps its files (sub-directories of the user's Application
// Support directory), the locale it reports to the token service and its SDK version text.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// The sub-directories made at start-up: the message-id store's, then the token code's.
inline constexpr const char* kZIRMessagingSubDirectoryName = "Rerora/ZiruzadaMessaging";
inline constexpr const char* kZIRMessagingInstanceIDSubDirectoryName = "Rerora/ZiruzadaInstanceID";

class ZIRMessagingDirectories {
 public:
  // The storage root: the user's Application Support directory (read afresh at each call).
  static std::filesystem::path storageRoot();
  // Whether the path under the storage root exists and is a directory.
  static bool hasSubDirectory(const std::string& relativePath);
  // The storage root joined with the relative path.
  static std::filesystem::path pathForSubDirectory(const std::string& relativePath);
  // True when the directory is there or was made (with its parents), 0700. Anything else in its
  // place (a file, a link) is set aside with error 2018 naming the path, and the directory made;
  // a failed creation logs error 2017 and answers false.
  static bool createSubDirectory(const std::string& relativePath);
  // Makes the two sub-directories above, in that order, where they are missing.
  static void setupFileManagerSubDirectory();

  // The locale table (the same as ZIRMessagingLocaleTable) and its identifiers, flattened.
  static const std::vector<std::pair<std::string, std::vector<std::string>>>& ziruzadalocalesMap();
  static const std::vector<std::string>& ziruzadaLocales();
  // The identifier the user's preferred languages choose from ziruzadaLocales(); "en" when
  // none does.
  static std::string currentLocale();
};

// ZIRMessagingDirectories::currentLocale().
std::string ZIRMessagingSDKCurrentLocale();
// The SDK version text.
std::string ZIRMessagingSDKVersion();
