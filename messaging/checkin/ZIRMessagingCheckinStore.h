// ZIRMessagingCheckinStore: keeps the check-in credentials, the device identifier and secret in
// the keychain and the rest in the property-list file "g-checkin".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // From the keychain (cache first) and the file; none when neither holds credentials. Read
  // once and kept until this store saves or removes the preferences: the record is shared by
  // every caller, who must not change it.
  std::shared_ptr<ZIRMessagingCheckinPreferences> cachedCheckinPreferences();

  ZIRMessagingBackupExcludedPlist& plist() { return *plist_; }
  const std::shared_ptr<ZIRMessagingAuthKeychain>& keychain() const { return keychain_; }

 private:
  std::shared_ptr<ZIRMessagingCheckinPreferences> readCheckinPreferences();
  // Called after each change of the keychain item or the file, before anyone is told of it.
  void forgetKeptPreferences();

  std::unique_ptr<ZIRMessagingBackupExcludedPlist> plist_;
  std::shared_ptr<ZIRMessagingAuthKeychain> keychain_;
  // What cachedCheckinPreferences read, while `kept_`; a read that began before the last
  // change (the generation moved on) keeps nothing.
  std::mutex keptMutex_;
  bool kept_ = false;
  std::shared_ptr<ZIRMessagingCheckinPreferences> keptPreferences_;
  std::uint64_t keptGeneration_ = 0;
};
