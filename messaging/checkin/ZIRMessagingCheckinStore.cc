/*
 * Keeps the check-in preferences in two places and hands out one shared record read from both. The
 * device credentials live in a keychain item whose account is the main bundle's identifier, and
 * the rest lives in a property-list file. Saving writes the file first and the keychain item
 * second. Removing deletes the file first and the keychain items second. After every write or
 * delete, forgetKeptPreferences moves a generation counter on, so a read that began earlier cannot
 * keep a stale record. Reads merge the keychain credentials with the file's contents, and fall
 * back to the file's legacy keys when the keychain yields none.
 */
#include "messaging/checkin/ZIRMessagingCheckinStore.h"

#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/keychain/ZIRMessagingAuthKeychain.h"
#include "platform/bundle.h"
#include "platform/data.h"
#include "platform/text.h"

ZIRMessagingCheckinStore::ZIRMessagingCheckinStore()
    : plist_(
          std::make_unique<ZIRMessagingBackupExcludedPlist>(kCheckinFileName, kSubDirectoryName)),
      keychain_(std::make_shared<ZIRMessagingAuthKeychain>(kKeychainIdentifier)) {}

bool ZIRMessagingCheckinStore::hasCheckinPlist() const { return plist_->doesFileExist(); }

const std::string& ZIRMessagingCheckinStore::bundleIdentifierForKeychainAccount() {
  // A function-local static is initialised once and thread-safely under C++ rules, so a later
  // change to the bundle identifier is never seen here.
  static const std::string bundleIdentifier = platform::Bundle::main().bundleIdentifier();
  return bundleIdentifier;
}

void ZIRMessagingCheckinStore::saveCheckinPreferences(
    const std::shared_ptr<ZIRMessagingCheckinPreferences>& preferences, Handler handler) {
  // A null record is treated like a record without keychain content, so both end in the same
  // error.
  const auto keychainContent =
      preferences ? preferences->checkinKeychainContent() : std::optional<std::string>();
  if (!keychainContent) {
    constexpr const char* kReason = "Failed to get checkin keychain content from memory.";
    ZIRMessagingLoggerDebug(28000, kReason);
    if (handler) {
      handler(messagingErrorWithCode(ZIRMessagingErrorCodeRegistrarFailedToCheckIn, kReason));
    }
    return;
  }
  const platform::Dictionary plistContents = preferences->checkinPlistContents();
  // An empty dictionary is refused before anything is written, so neither the file nor the
  // keychain is touched.
  if (plistContents.empty()) {
    constexpr const char* kReason = "Failed to get checkin plist contents from memory.";
    ZIRMessagingLoggerDebug(28001, kReason);
    if (handler) {
      handler(messagingErrorWithCode(ZIRMessagingErrorCodeRegistrarFailedToCheckIn, kReason));
    }
    return;
  }
  platform::ErrorPtr error;
  const bool written = plist_->writeDictionary(plistContents, &error);
  // Forgets the kept record after the write attempt, whatever its result, because the file may
  // have changed either way.
  forgetKeptPreferences();
  if (!written && plist_->fileIsUnreadable()) {
    // The file that could not be read belongs with the credentials the keychain holds: both
    // stay, to be read together once the file is readable again.
    if (handler) handler(error);
    return;
  }
  if (!written) {
    // The file could be read but not written, so the keychain credentials are removed to keep the
    // two places from disagreeing. The removal's own result is ignored, and the handler gets the
    // write error.
    ZIRMessagingLoggerDebug(28003,
                            "Failed to save checkin plist contents.Will delete auth credentials");
    keychain_->removeItemsMatchingService(kKeychainService, bundleIdentifierForKeychainAccount(),
                                          nullptr);
    forgetKeptPreferences();
    if (handler) handler(error);
    return;
  }
  ZIRMessagingLoggerDebug(28010, "Checkin plist file is saved");
  // With pre-cached credentials the keychain item is not rewritten, and the handler is told of
  // success at once.
  if (preferences->hasPreCachedAuthCredentials()) {
    if (handler) handler(nullptr);
    return;
  }
  // The keychain wrapper's cache takes the new item before the call returns; the handler
  // runs later, on the main queue.
  keychain_->setData(platform::Data::fromString(*keychainContent), kKeychainService,
                     bundleIdentifierForKeychainAccount(), std::move(handler));
  // Forgets again after the keychain cache has taken the new item, so a read between the file
  // write and this point, which saw the old keychain item, is not kept.
  forgetKeptPreferences();
}

void ZIRMessagingCheckinStore::removeCheckinPreferencesWithHandler(Handler handler) {
  platform::ErrorPtr error;
  // The file goes first. If it cannot be deleted, the keychain stays as it is and the handler gets
  // the delete error; otherwise the handler reports the keychain removal's outcome.
  const bool deleted = plist_->deleteFile(&error);
  forgetKeptPreferences();
  if (!deleted) {
    if (handler) handler(error);
    return;
  }
  ZIRMessagingLoggerDebug(28009, "Deleted checkin plist file.");
  keychain_->removeItemsMatchingService(kKeychainService, bundleIdentifierForKeychainAccount(),
                                        std::move(handler));
  forgetKeptPreferences();
}

void ZIRMessagingCheckinStore::forgetKeptPreferences() {
  std::lock_guard lock(keptMutex_);
  // A read that captured the old generation will not store its result, because its captured value
  // no longer matches.
  ++keptGeneration_;
  kept_ = false;
  keptPreferences_.reset();
}

std::shared_ptr<ZIRMessagingCheckinPreferences>
ZIRMessagingCheckinStore::cachedCheckinPreferences() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(keptMutex_);
    if (kept_) return keptPreferences_;
    generation = keptGeneration_;
  }
  // The keychain and file are read outside the lock. For example, a read captures generation 3 and
  // a save during the read moves it to 4; since 3 ≠ 4, nothing is kept, but this caller still gets
  // what it read.
  auto preferences = readCheckinPreferences();
  std::lock_guard lock(keptMutex_);
  if (generation == keptGeneration_) {
    kept_ = true;
    keptPreferences_ = preferences;
  }
  return preferences;
}

std::shared_ptr<ZIRMessagingCheckinPreferences> ZIRMessagingCheckinStore::readCheckinPreferences() {
  std::shared_ptr<ZIRMessagingCheckinPreferences> preferences;
  if (const auto data =
          keychain_->dataForService(kKeychainService, bundleIdentifierForKeychainAccount())) {
    // Bytes that are not UTF-8 decode to no text, as the platform's decoding gave none.
    const std::string content = data->toString();
    // Bytes that are not valid UTF-8 give no keychain record, so the legacy keys in the file are
    // tried instead.
    if (platform::text::isValidUTF8(content)) {
      preferences = ZIRMessagingCheckinPreferences::preferencesFromKeychainContents(content);
    }
  }
  // A missing or unreadable file gives an empty dictionary, so the legacy lookup below finds
  // nothing.
  const platform::Dictionary contents =
      plist_->contentAsDictionary().value_or(platform::Dictionary{});
  if (!preferences) {
    const auto* deviceID =
        contents[ZIRMessagingCheckinPreferences::kLegacyDeviceAuthIDKey].asString();
    const auto* secret = contents[ZIRMessagingCheckinPreferences::kLegacySecretTokenKey].asString();
    // Both legacy values must be non-empty strings; otherwise there is no record, even when the
    // file holds other entries.
    if (!deviceID || !secret || deviceID->empty() || secret->empty()) return nullptr;
    preferences = std::make_shared<ZIRMessagingCheckinPreferences>(*deviceID, *secret);
  }
  // The file's contents are applied on top in both paths, whether the credentials came from the
  // keychain or from the legacy keys.
  preferences->updateWithCheckinPlistContents(contents);
  return preferences;
}
