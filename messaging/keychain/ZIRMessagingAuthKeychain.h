// ZIRMessagingAuthKeychain: generic-password items of one identifier (the item's generic
// attribute), addressed by service and account, with an in-memory cache of what this process
// read or wrote. "*" as service or account matches every value. The token store and the
// check-in store each own one.
//
// Any thread may call; the cache is guarded by a lock that is never held while a handler
// runs or the keychain is asked. Handlers run once, on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/keychain/ZIRMessagingKeychain.h"
#include "platform/data.h"
#include "platform/value.h"

// The status a write addressed with "*" fails with (kZIRMessagingKeychainErrorDomain).
inline constexpr std::int64_t kZIRMessagingKeychainWildcardWriteError = -1301;
inline constexpr const char* kZIRMessagingKeychainWildcardIdentifier = "*";

class ZIRMessagingAuthKeychain {
 public:
  using Handler = ZIRMessagingKeychain::Handler;

  explicit ZIRMessagingAuthKeychain(std::string identifier);

  // A generic-password query; generic, account and service are set only when not empty and
  // not "*".
  static platform::Dictionary keychainQueryForService(const std::string& service,
                                                      const std::string& account,
                                                      const std::string& generic);
  platform::Dictionary keychainQueryForService(const std::string& service,
                                               const std::string& account) const;

  // The items stored for (service, account): at most one. Without "*" the answer comes from
  // the cache when it holds one (an empty list is a cached "nothing there") and is cached
  // otherwise; a "*" lookup always asks the keychain and is not cached.
  std::vector<platform::Data> itemsMatchingService(const std::string& service,
                                                   const std::string& account);
  // The first of them, or none.
  std::optional<platform::Data> dataForService(const std::string& service,
                                               const std::string& account);
  // The first item of (service, account) as `decode` reads it (given none when there is no
  // item), kept beside the cached item and handed out again until the item is written, removed
  // or read anew from the keychain: a record is decoded once, however often it is asked for.
  // The record is shared by every caller. Not for "*".
  template <typename Record>
  std::shared_ptr<Record>
  decodedItemForService(const std::string& service, const std::string& account,
                        std::shared_ptr<Record> (*decode)(const std::optional<platform::Data>&)) {
    return std::static_pointer_cast<Record>(
        decodedItem(service, account, reinterpret_cast<std::uintptr_t>(decode),
                    [decode](const std::optional<platform::Data>& item) -> std::shared_ptr<void> {
                      return decode(item);
                    }));
  }

  // Forgets (service, account) in the cache ("*" service: everything; "*" account: every
  // account of the service) and deletes the matching items. A missing item is success.
  void removeItemsMatchingService(const std::string& service, const std::string& account,
                                  Handler handler);
  // Replaces the item of (service, account) by the data; reads in this process see the data
  // at once, before the keychain write completes. "*" in service or account is refused with
  // kZIRMessagingKeychainWildcardWriteError and changes nothing. Empty data removes the item
  // and adds none (the cache then holds "nothing there"; the handler gets the removal's
  // result).
  void setData(const platform::Data& data, const std::string& service, const std::string& account,
               Handler handler);
  // Sets the cache entry only; the keychain is not touched.
  void setCacheData(const platform::Data& data, const std::string& service,
                    const std::string& account);

  const std::string& generic() const { return generic_; }

 private:
  // What the cache knows of one (service, account).
  struct CachedItems {
    CachedItems() = default;
    explicit CachedItems(std::vector<platform::Data> read) : items(std::move(read)) {}

    std::vector<platform::Data> items;
    // The first item decoded, by the decoder `decodedBy` names (0: not decoded).
    std::shared_ptr<void> decoded;
    std::uintptr_t decodedBy = 0;
  };
  using Decode = std::function<std::shared_ptr<void>(const std::optional<platform::Data>&)>;
  std::shared_ptr<void> decodedItem(const std::string& service, const std::string& account,
                                    std::uintptr_t decoder, const Decode& decode);

  const std::string generic_;
  mutable std::mutex cacheMutex_;
  // service → account → items.
  std::map<std::string, std::map<std::string, CachedItems>, std::less<>> cachedKeychainData_;
  // Counts the cache's changes, so that a keychain answer older than a change is not cached.
  std::uint64_t cacheGeneration_ = 0;
};
