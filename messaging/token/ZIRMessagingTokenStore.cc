/*
 * Keeps each registration token record as an archived ZIRMessagingTokenInfo in one keychain item,
 * keyed by service "<entity>:<scope>" and by the bundle identifier as account. Lookups go through
 * the keychain wrapper's decoded-item cache and rewrite old-format records in the background.
 * Saves stamp the cache time before archiving, then write either to the keychain with a handler or
 * to the in-process cache only. Removal targets one service or the "*" wildcard covering every
 * item of the account.
 */
#include "messaging/token/ZIRMessagingTokenStore.h"

#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/keychain/ZIRMessagingAuthKeychain.h"
#include "platform/date.h"
#include "platform/dispatch.h"

namespace {

constexpr std::int64_t kLogCodeTokenMigration = 34001;
constexpr std::int64_t kLogCodeInvalidTokenToDelete = 33012;

}  // namespace

ZIRMessagingTokenStore::ZIRMessagingTokenStore()
    : keychain_(std::make_shared<ZIRMessagingAuthKeychain>(kKeychainIdentifier)),
      account_(ZIRMessagingBundleID()) {}

std::string
ZIRMessagingTokenStore::serviceKeyForAuthorizedEntity(const std::string& authorizedEntity,
                                                      const std::string& scope) {
  // No escaping: entity "e" and scope "s" give "e:s".
  return authorizedEntity + ":" + scope;
}

std::shared_ptr<ZIRMessagingTokenInfo>
ZIRMessagingTokenStore::tokenInfoFromKeychainItem(const std::optional<platform::Data>& item) {
  if (!item) return nullptr;
  return ZIRMessagingTokenInfo::fromArchivedData(*item);
}

std::shared_ptr<ZIRMessagingTokenInfo>
ZIRMessagingTokenStore::tokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                                      const std::string& scope) {
  // Empty arguments never reach the keychain.
  if (authorizedEntity.empty() || scope.empty()) return nullptr;
  const std::string& account = account_;
  const std::string service = serviceKeyForAuthorizedEntity(authorizedEntity, scope);
  // Decoded once and kept beside the cached item until it is written or removed: the token
  // manager looks its tokens up far more often than they change.
  auto info = keychain_->decodedItemForService(service, account, &tokenInfoFromKeychainItem);
  // saveTokenInfo stamps the record with the current time, and this is the shared cached record,
  // so the caller gets back a record whose cache time is the migration time.
  if (info && info->needsMigration()) {
    // Written back in the current format; the caller does not wait for it.
    const std::string token = info->token();
    // Values are captured by copy because the handler runs later on the main queue, after this
    // call has returned.
    saveTokenInfo(info, [token, account, service](platform::ErrorPtr error) {
      if (error) {
        ZIRMessagingLoggerDebug(kLogCodeTokenMigration,
                                "Failed to migrate token: %@ account: %@ service %@",
                                {token, account, service});
      } else {
        ZIRMessagingLoggerDebug(kLogCodeTokenMigration,
                                "Successful token migration: %@ account: %@ service %@",
                                {token, account, service});
      }
    });
  }
  return info;
}

std::vector<std::shared_ptr<ZIRMessagingTokenInfo>> ZIRMessagingTokenStore::cachedTokenInfos() {
  std::vector<std::shared_ptr<ZIRMessagingTokenInfo>> infos;
  for (const auto& item : keychain_->itemsMatchingService("*", account_)) {
    if (auto info = tokenInfoFromKeychainItem(item)) infos.push_back(std::move(info));
  }
  return infos;
}

void ZIRMessagingTokenStore::saveTokenInfo(const std::shared_ptr<ZIRMessagingTokenInfo>& tokenInfo,
                                           Handler handler) {
  // Stamped before archiving so the stored data carries the save time.
  tokenInfo->setCacheTime(platform::Date::now());
  platform::ErrorPtr error;
  const auto data = ZIRMessagingTokenInfo::archivedData(tokenInfo, &error);
  // With no handler an archiving failure goes unreported.
  if (!data) {
    // Answered where the keychain would have answered.
    if (handler) platform::Queue::main()->async([handler, error] { handler(error); });
    return;
  }
  keychain_->setData(
      *data, serviceKeyForAuthorizedEntity(tokenInfo->authorizedEntity(), tokenInfo->scope()),
      account_, std::move(handler));
}

void ZIRMessagingTokenStore::saveTokenInfoInCache(
    const std::shared_ptr<ZIRMessagingTokenInfo>& tokenInfo) {
  tokenInfo->setCacheTime(platform::Date::now());
  // An archiving failure is ignored here; the record stays stamped though nothing was cached.
  const auto data = ZIRMessagingTokenInfo::archivedData(tokenInfo);
  if (!data) return;
  keychain_->setCacheData(
      *data, serviceKeyForAuthorizedEntity(tokenInfo->authorizedEntity(), tokenInfo->scope()),
      account_);
}

void ZIRMessagingTokenStore::removeTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                             const std::string& scope) {
  // Logged as an error and nothing is removed.
  if (authorizedEntity.empty() || scope.empty()) {
    ZIRMessagingLoggerError(kLogCodeInvalidTokenToDelete,
                            "Will not delete token with invalid entity: %@, scope: %@",
                            {authorizedEntity, scope});
    return;
  }
  // No handler: the result of the removal is not reported.
  keychain_->removeItemsMatchingService(serviceKeyForAuthorizedEntity(authorizedEntity, scope),
                                        account_, nullptr);
}

void ZIRMessagingTokenStore::removeAllTokensWithHandler(Handler handler) {
  // "*" matches every service of this account, whatever entity and scope.
  keychain_->removeItemsMatchingService("*", account_, std::move(handler));
}
