// ZIRMessagingTokenStore: the registration tokens of this application, one keychain item per
// (authorized entity, scope), with the keychain wrapper's in-memory cache in front.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/token/ZIRMessagingTokenInfo.h"
#include "platform/data.h"
#include "platform/error.h"

class ZIRMessagingAuthKeychain;

// Adds no lock of its own: the keychain wrapper guards its cache and serialises keychain calls.
class ZIRMessagingTokenStore {
 public:
  // The keychain identifier (the items' generic attribute).
  static constexpr const char* kKeychainIdentifier = "com.rerora.iid-tokens";
  // The handler runs once, on the main queue.
  using Handler = std::function<void(platform::ErrorPtr)>;

  ZIRMessagingTokenStore();

  // "<entity>:<scope>".
  static std::string serviceKeyForAuthorizedEntity(const std::string& authorizedEntity,
                                                   const std::string& scope);
  // The record of a keychain item, or none for no data or unreadable data.
  static std::shared_ptr<ZIRMessagingTokenInfo>
  tokenInfoFromKeychainItem(const std::optional<platform::Data>& item);

  // The stored record, or none (also for an empty entity or scope). The record is the one
  // decoded when the item was first read and is shared by every caller until the item is
  // written or removed. A record read from the older archive format is written back in the
  // current one, without waiting for it.
  std::shared_ptr<ZIRMessagingTokenInfo>
  tokenInfoWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope);
  // The records of this application the keychain finds: at most one, since the keychain
  // answers a wildcard lookup with a single match. Unreadable items are skipped.
  std::vector<std::shared_ptr<ZIRMessagingTokenInfo>> cachedTokenInfos();

  // Stamps the record with the current time and writes it to the keychain (and cache).
  void saveTokenInfo(const std::shared_ptr<ZIRMessagingTokenInfo>& tokenInfo, Handler handler);
  // Stamps the record and puts it in this process's cache only.
  void saveTokenInfoInCache(const std::shared_ptr<ZIRMessagingTokenInfo>& tokenInfo);
  // Removes the item (cache and keychain); nothing for an empty entity or scope.
  void removeTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                       const std::string& scope);
  // Removes every item of this application.
  void removeAllTokensWithHandler(Handler handler);

  const std::shared_ptr<ZIRMessagingAuthKeychain>& keychain() const { return keychain_; }

 private:
  std::shared_ptr<ZIRMessagingAuthKeychain> keychain_;
  // The items' account: the main bundle's identifier, read when the store is made.
  const std::string account_;
};
