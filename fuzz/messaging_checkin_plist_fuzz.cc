// Reads the check-in property list "g-checkin" of any bytes as the check-in store does at start:
// with credentials in the keychain, the file's fields of the right kind are taken and the rest
// ignored; without them, credentials come only from both older fields being non-empty text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "messaging/checkin/ZIRMessagingCheckinStore.h"
#include "messaging/keychain/ZIRMessagingAuthKeychain.h"
#include "platform/files.h"
#include "platform/set_aside.h"

namespace {

// The file's place under an Application Support of the target's own (removed at exit), its
// folders made once.
const std::filesystem::path& plistPath() {
  static const std::filesystem::path* const path = [] {
    const std::string folder = fuzz::temporaryFolder("vilmo-fuzz-checkin-plist").string();
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ZIRMessagingBackupExcludedPlist plist(ZIRMessagingCheckinStore::kCheckinFileName,
                                          ZIRMessagingCheckinStore::kSubDirectoryName);
    auto* made = new std::filesystem::path(plist.plistPathInDirectory());
    fuzz::fuzzCheck(platform::createDirectory(made->parent_path(), true), "the folder is made");
    return made;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const bool withKeychainCredentials = input.byte() & 1;
  fuzz::fuzzCheck(
      platform::writeFileAtomically(plistPath(), platform::Data::fromString(input.rest())),
      "the file is written");

  ZIRMessagingCheckinStore store;
  // Set in the cache only: the keychain itself is never touched, so inputs stay apart.
  store.keychain()->setCacheData(
      platform::Data::fromString(withKeychainCredentials ? "123|456" : ""),
      ZIRMessagingCheckinStore::kKeychainService,
      ZIRMessagingCheckinStore::bundleIdentifierForKeychainAccount());
  const auto preferences = store.cachedCheckinPreferences();
  if (withKeychainCredentials) {
    fuzz::fuzzCheck(preferences && preferences->deviceID() == "123" &&
                        preferences->secretToken() == "456",
                    "keychain credentials win over anything in the file");
  }
  if (preferences) {
    fuzz::fuzzCheck(preferences->hasCheckinInfo(), "preferences loaded have both credentials");
    // What was read survives a save and a reload unchanged.
    ZIRMessagingCheckinPreferences reloaded("1", "2");
    reloaded.updateWithCheckinPlistContents(preferences->checkinPlistContents());
    fuzz::fuzzCheck(reloaded.checkinPlistContents() == preferences->checkinPlistContents(),
                    "the fields read are kept as they were read");
  }
  // A list that cannot be read is set aside beside its place, never lost; what was set aside
  // is cleared so that runs stay apart.
  bool setAside = false;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(plistPath().parent_path(), error)) {
    if (!platform::isSetAsideName(entry.path().filename().string())) continue;
    setAside = true;
    std::filesystem::remove_all(entry.path(), error);
  }
  fuzz::fuzzCheck(store.hasCheckinPlist() != setAside,
                  "reading leaves the file in place or sets it aside");
  return 0;
}
