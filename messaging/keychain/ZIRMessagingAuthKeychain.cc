/*
 * Gives one keychain identifier a cached view of its generic-password items, keyed by service and
 * then account. A read first checks the cache. On a miss it asks the shared keychain synchronously
 * and stores the answer only if cacheGeneration_ is unchanged since the read began. Every write,
 * removal and cache set raises that counter under cacheMutex_ before it queues any keychain call,
 * so an answer that raced a change is dropped. A decoded record lives beside its cached item and
 * is handed out again while the same decoder asks and the entry stays as it was.
 */
#include "messaging/keychain/ZIRMessagingAuthKeychain.h"

#include "platform/keychain.h"

namespace {

// An exact match against the wildcard constant; a string that only contains "*" is treated as a
// specific value.
bool isWildcard(const std::string& text) { return text == kZIRMessagingKeychainWildcardIdentifier; }

// An empty string, like "*", leaves its attribute out of a query, so both widen the match instead
// of narrowing it.
bool isSpecific(const std::string& text) { return !text.empty() && !isWildcard(text); }

}  // namespace

ZIRMessagingAuthKeychain::ZIRMessagingAuthKeychain(std::string identifier)
    : generic_(std::move(identifier)) {}

// Built afresh on each call. Example: service "s", account "*", generic "g" gives the class,
// generic "g", service "s" and the data-protection flag, which matches every account stored under
// "s" for "g".
platform::Dictionary ZIRMessagingAuthKeychain::keychainQueryForService(const std::string& service,
                                                                       const std::string& account,
                                                                       const std::string& generic) {
  platform::Dictionary query{{platform::kSecClass, platform::kSecClassGenericPassword}};
  if (isSpecific(generic)) query.set(platform::kSecAttrGeneric, generic);
  if (isSpecific(account)) query.set(platform::kSecAttrAccount, account);
  if (isSpecific(service)) query.set(platform::kSecAttrService, service);
  // Every query this function builds carries this flag, so reads, deletions and additions all
  // address the same keychain.
  query.set(platform::kSecUseDataProtectionKeychain, true);
  return query;
}

platform::Dictionary
ZIRMessagingAuthKeychain::keychainQueryForService(const std::string& service,
                                                  const std::string& account) const {
  // Supplies this instance's identifier, so each instance only ever sees items carrying its own
  // generic attribute.
  return keychainQueryForService(service, account, generic_);
}

std::vector<platform::Data>
ZIRMessagingAuthKeychain::itemsMatchingService(const std::string& service,
                                               const std::string& account) {
  // With "*" the stored pair the keychain picks is not known, so such an answer is neither read
  // from nor written into the cache.
  const bool cacheable = !isWildcard(service) && !isWildcard(account);
  std::uint64_t generation = 0;
  if (cacheable) {
    std::lock_guard lock(cacheMutex_);
    // The snapshot is taken under the same lock as the cache miss, which ties the later store to
    // the state seen here.
    generation = cacheGeneration_;
    if (const auto byService = cachedKeychainData_.find(service);
        byService != cachedKeychainData_.end()) {
      if (const auto items = byService->second.find(account); items != byService->second.end()) {
        return items->second.items;
      }
    }
  }
  // Asked without the lock: the read waits for every keychain call queued before it.
  platform::Dictionary query = keychainQueryForService(service, account);
  query.set(platform::kSecReturnData, true);
  // At most one item is returned, so results holds zero or one entries.
  query.set(platform::kSecMatchLimit, platform::kSecMatchLimitOne);
  std::vector<platform::Data> results;
  if (std::optional<platform::Data> item =
          ZIRMessagingKeychain::sharedInstance().itemWithQuery(query)) {
    // A failing status or a result that is not data leaves results empty; a cacheable empty list
    // is still stored below as "nothing there".
    results.push_back(std::move(*item));
  }
  if (cacheable) {
    std::lock_guard lock(cacheMutex_);
    // A write or removal made while the keychain was asked is newer than what the keychain
    // answered: the answer is then not kept.
    if (generation == cacheGeneration_)
      cachedKeychainData_[service][account] = CachedItems(results);
  }
  return results;
}

std::optional<platform::Data> ZIRMessagingAuthKeychain::dataForService(const std::string& service,
                                                                       const std::string& account) {
  std::vector<platform::Data> items = itemsMatchingService(service, account);
  if (items.empty()) return std::nullopt;
  return std::move(items.front());
}

void ZIRMessagingAuthKeychain::removeItemsMatchingService(const std::string& service,
                                                          const std::string& account,
                                                          Handler handler) {
  {
    std::lock_guard lock(cacheMutex_);
    // Raised before the cache is touched, so a read already waiting on the keychain cannot put
    // back what is removed here.
    ++cacheGeneration_;
    if (isWildcard(service)) {
      // A "*" service matches every stored service, so the whole cache is dropped and later reads
      // go to the keychain.
      cachedKeychainData_.clear();
    } else if (isWildcard(account)) {
      if (const auto byService = cachedKeychainData_.find(service);
          byService != cachedKeychainData_.end()) {
        // The service stays in the map with no accounts, so each of its accounts is a miss and is
        // asked anew.
        byService->second.clear();
      }
    } else {
      // An empty entry is stored rather than erased, so the next read answers "nothing there"
      // without asking the keychain.
      cachedKeychainData_[service][account] = CachedItems();
    }
  }
  // The query drops "*", so the deletion spans every value of a wildcard key, matching what the
  // cache forgot above.
  ZIRMessagingKeychain::sharedInstance().removeItemWithQuery(
      keychainQueryForService(service, account), std::move(handler));
}

void ZIRMessagingAuthKeychain::setData(const platform::Data& data, const std::string& service,
                                       const std::string& account, Handler handler) {
  // The refusal is posted to the main queue like every other handler call, and neither the cache
  // nor the keychain changes.
  if (isWildcard(service) || isWildcard(account)) {
    if (handler) {
      platform::ErrorPtr error = platform::makeError(kZIRMessagingKeychainErrorDomain,
                                                     kZIRMessagingKeychainWildcardWriteError);
      platform::Queue::main()->async([handler = std::move(handler), error] { handler(error); });
    }
    return;
  }
  std::optional<platform::Dictionary> addQuery;
  // Without addQuery, replaceItemWithQuery only deletes, which is how empty data removes the item.
  if (data.length() > 0) {
    addQuery = keychainQueryForService(service, account);
    addQuery->set(platform::kSecValueData, data);
    addQuery->set(platform::kSecAttrAccessible,
                  platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  }
  // The cache changes under the lock before the write is queued, so that a read on any
  // thread after this call sees the new data.
  {
    std::lock_guard lock(cacheMutex_);
    ++cacheGeneration_;
    // Example: three bytes of data cache {data}, while empty data caches {}. Either way a fresh
    // CachedItems drops any decoded record.
    cachedKeychainData_[service][account] =
        CachedItems(addQuery ? std::vector{data} : std::vector<platform::Data>{});
  }
  // The removal query carries neither the data nor the accessibility attribute, so it matches the
  // existing item whatever its value.
  ZIRMessagingKeychain::sharedInstance().replaceItemWithQuery(
      keychainQueryForService(service, account), std::move(addQuery), std::move(handler));
}

void ZIRMessagingAuthKeychain::setCacheData(const platform::Data& data, const std::string& service,
                                            const std::string& account) {
  std::lock_guard lock(cacheMutex_);
  // The counter is raised here too, so a keychain read in flight cannot overwrite this value with
  // what it fetched.
  ++cacheGeneration_;
  cachedKeychainData_[service][account] = CachedItems({data});
}

std::shared_ptr<void> ZIRMessagingAuthKeychain::decodedItem(const std::string& service,
                                                            const std::string& account,
                                                            std::uintptr_t decoder,
                                                            const Decode& decode) {
  {
    // The fast path only returns a record made by the same decoder pointer. A different decoder
    // falls through and its record replaces the earlier one.
    std::lock_guard lock(cacheMutex_);
    if (const auto byService = cachedKeychainData_.find(service);
        byService != cachedKeychainData_.end()) {
      if (const auto found = byService->second.find(account);
          found != byService->second.end() && found->second.decodedBy == decoder) {
        return found->second.decoded;
      }
    }
  }
  // Read (and cached) first, then decoded without the lock; the record is kept only when
  // nothing changed the entry meanwhile.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cacheMutex_);
    // Taken before the read. itemsMatchingService stores its answer without raising the counter,
    // so a fresh read alone does not fail the check below.
    generation = cacheGeneration_;
  }
  // Either a cache hit or a keychain read, which also fills the cache for a specific pair.
  std::optional<platform::Data> item = dataForService(service, account);
  // Runs outside the lock, so a slow decoder does not hold up other cache users.
  std::shared_ptr<void> decoded = decode(item);
  std::lock_guard lock(cacheMutex_);
  // Something was written, removed or set meanwhile, so the record may describe older data: it is
  // returned to this caller but not kept.
  if (generation != cacheGeneration_) return decoded;
  const auto byService = cachedKeychainData_.find(service);
  if (byService == cachedKeychainData_.end()) return decoded;
  const auto found = byService->second.find(account);
  // A "*" lookup is never cached, so its entry is missing here and no record is kept for it.
  if (found == byService->second.end()) return decoded;
  const std::optional<platform::Data> cached =
      found->second.items.empty() ? std::nullopt : std::optional(found->second.items.front());
  // Keeps the record only when the cached first item is still exactly the data that was decoded,
  // with both absent counting as equal.
  if (cached != item) return decoded;
  found->second.decoded = decoded;
  found->second.decodedBy = decoder;
  return decoded;
}
