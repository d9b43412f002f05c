// ZIRMessagingCheckinStore: keeps the check-in credentials, the device identifier and secret in
// the keychain and the rest in the property-list file "g-checkin".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "messaging/checkin/ZIRMessagingBackupExcludedPlist.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "platform/error.h"

class ZIRMessagingAuthKeychain;

class ZIRMessagingCheckinStore {
 public:
  static constexpr const char* kCheckinFileName = "g-checkin";
  static constexpr const char* kSubDirectoryName = "Rerora/ZiruzadaInstanceID";
  static constexpr const char* kKeychainIdentifier = "com.rerora.iid";
  static constexpr const char* kKeychainService = "com.rerora.iid.checkin";

  using Handler = std::function<void(platform::ErrorPtr)>;

  ZIRMessagingCheckinStore();

  bool hasCheckinPlist() const;
  // The keychain item's account: the main bundle's identifier, read once per process.
  static const std::string& bundleIdentifierForKeychainAccount();

  // The handler (optional) gets the outcome, on the main queue once the keychain has answered.
  void saveCheckinPreferences(const std::shared_ptr<ZIRMessagingCheckinPreferences>& preferences,
                              Handler handler);
  void removeCheckinPreferencesWithHandler(Handler handler);
  // From the keychain (cache first) and the file; none when neither holds credentials.
  std::shared_ptr<ZIRMessagingCheckinPreferences> cachedCheckinPreferences();

  ZIRMessagingBackupExcludedPlist& plist() { return *plist_; }
  const std::shared_ptr<ZIRMessagingAuthKeychain>& keychain() const { return keychain_; }

 private:
  std::unique_ptr<ZIRMessagingBackupExcludedPlist> plist_;
  std::shared_ptr<ZIRMessagingAuthKeychain> keychain_;
};
