/*
 * Checks the messaging token store against a real keychain inside a temporary home. Records saved
 * through the store become one keychain item per entity and scope under the bundle identifier, and
 * the installations client reads that item back as its default token. The fixture pins the clock
 * to kStart so cache times can be compared exactly. It also waits for the keychain to settle after
 * writes and at teardown, so no asynchronous write spills into a later check. Helpers read and
 * plant items with the same query the store's keychain class builds, bypassing any cache, and
 * build an archive in the older format to exercise migration on first lookup.
 */
#include "messaging/token/ZIRMessagingTokenStore.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "installations/ZIRInstallationsIIDTokenStore.h"
#include "messaging/keychain/ZIRMessagingAuthKeychain.h"
#include "messaging/tests/keychain_settling.h"
#include "platform/dispatch.h"
#include "platform/keychain.h"
#include "platform/keyed_archive.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

using platform::Data;
using platform::Date;
using platform::ErrorPtr;
using platform::Value;

namespace messaging_token_store_test {

// Third part of every keychain query built here, so direct reads and writes address the same items
// the store saves, as the first test checks.
constexpr const char* kGeneric = "com.rerora.iid-tokens";
// Account under which helpers look items up by default; items planted under any other account
// belong to another application.
constexpr const char* kBundleID = "com.example.vilmo";
// Fixed clock reading in seconds since 1970; every save in this file stamps it as the cache time
// unless a test advances the clock.
constexpr double kStart = 1'700'000'000;
// Device token on every record built here, so APNS info can be compared across a save and a read.
const Data kDeviceToken = Data::fromString("\x0a\xff");

// The item as the keychain holds it, asked directly and not through the client.
std::optional<Data> storedItem(const std::string& service, const std::string& account = kBundleID) {
  // Built with the same helper the store's keychain class provides, so the lookup goes straight to
  // the keychain and never consults a store's cache.
  platform::Dictionary query =
      ZIRMessagingAuthKeychain::keychainQueryForService(service, account, kGeneric);
  // Asks for the item's bytes; without this flag a match would return no data to unwrap.
  query.set(platform::kSecReturnData, true);
  std::optional<Value> result;
  // Any status other than success, including not found, reads as no item, so tests can assert
  // absence with EXPECT_FALSE.
  if (platform::SecItemCopyMatching(query, &result) != platform::errSecSuccess) return std::nullopt;
  return *result->asData();
}

// Plants an item the store did not write, such as another application's record or bytes that are
// not an archive, to see how the store treats it.
void storeDirectly(const std::string& service, const Data& data,
                   const std::string& account = kBundleID) {
  platform::Dictionary item =
      ZIRMessagingAuthKeychain::keychainQueryForService(service, account, kGeneric);
  item.set(platform::kSecValueData, data);
  // A duplicate or any other failing status fails the test; ASSERT in a void helper returns only
  // from the helper, so the caller carries on.
  ASSERT_EQ(platform::SecItemAdd(item), platform::errSecSuccess);
}

// A token archive in the older format, whose APNS information is an archive of its own.
class OlderRecord : public platform::SecureCodingObject {
 public:
  explicit OlderRecord(Data apnsArchive) : apnsArchive_(std::move(apnsArchive)) {}
  // Local class name; olderFormatArchive maps it to the store's archived token class name while
  // archiving.
  std::string archiveClassName() const override { return "OlderTokenRecord"; }
  // Writes the fields under the older keys, with APNS info stored as nested archive bytes rather
  // than as an object, which is the older layout the store must migrate.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeObject("authorized_entity", Value("123"));
    coder.encodeObject("scope", Value("*"));
    coder.encodeObject("token", Value("iid:old"));
    coder.encodeObject("app_version", Value("1.0"));
    coder.encodeObject("apns_info", Value(apnsArchive_));
  }

 private:
  // Already-archived APNS record bytes produced by olderFormatArchive.
  Data apnsArchive_;
};

// APNS part of the older format; it is archived on its own and its bytes are then nested into
// OlderRecord.
class OlderAPNSRecord : public platform::SecureCodingObject {
 public:
  std::string archiveClassName() const override { return "OlderAPNSRecord"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeObject("device_token", Value(kDeviceToken));
    // Sandbox is true here while record() uses false, so a migrated record's sandbox flag can only
    // have come from this archive.
    coder.encodeBool("sandbox", true);
  }
};

// Builds the older archive in two passes: the APNS record first, then the token record holding
// those bytes. Each pass renames the local class to the store's archived class name, so the store
// decodes the result as its own types.
Data olderFormatArchive() {
  const auto none = [](platform::KeyedUnarchiver&) { return platform::SecureCodingPtr(); };
  // Registered with decoders that yield null pointers, so these local names never decode to these
  // classes; the rename maps below make the archive name the store's classes instead.
  platform::registerSecureCodingClass("OlderTokenRecord", none);
  platform::registerSecureCodingClass("OlderAPNSRecord", none);
  const auto apns = platform::KeyedArchiver::archivedData(
      platform::SecureCodingPtr(std::make_shared<OlderAPNSRecord>()),
      {{"OlderAPNSRecord", ZIRMessagingAPNSInfo::kLegacyArchivedClassName}});
  // EXPECT rather than ASSERT because the function returns a value; on failure an empty Data flows
  // on and the later lookup fails.
  EXPECT_TRUE(apns);
  const auto record = platform::KeyedArchiver::archivedData(
      platform::SecureCodingPtr(std::make_shared<OlderRecord>(apns.value_or(Data()))),
      {{"OlderTokenRecord", ZIRMessagingTokenInfo::kArchivedClassName}});
  EXPECT_TRUE(record);
  return record.value_or(Data());
}

// Current-format record for entity "123" with the given scope and token, carrying non-sandbox APNS
// info.
std::shared_ptr<ZIRMessagingTokenInfo> record(const std::string& scope, const std::string& token) {
  auto info = std::make_shared<ZIRMessagingTokenInfo>("123", scope, token, "1.0", "1:123:ios:ab");
  info->setAPNSInfo(std::make_shared<ZIRMessagingAPNSInfo>(kDeviceToken, false));
  return info;
}

class ZIRMessagingTokenStoreTest : public testing_support::TemporaryHomeTest {
 protected:
  // Each test runs with an application bundle installed in its temporary home.
  void SetUp() override { home_.useBundle(); }
  // Waits out pending keychain writes so none land after the test has ended or inside the next
  // test.
  void TearDown() override { settle(); }

  // A failing ASSERT here returns only from this helper, but the test is still marked failed.
  static void settle() { ASSERT_TRUE(messaging_testing::settleKeychain()); }

  // Saves to the keychain and waits for the one answer.
  static ErrorPtr save(ZIRMessagingTokenStore& store,
                       const std::shared_ptr<ZIRMessagingTokenInfo>& info) {
    int calls = 0;
    ErrorPtr error;
    // The handler may run later, so the captured locals must outlive it; the pump below keeps this
    // frame alive until it has run.
    store.saveTokenInfo(info, [&](ErrorPtr e) {
      error = std::move(e);
      ++calls;
    });
    // Pumps the main queue until the handler has run, then settles so the item has reached the
    // keychain before callers read it directly.
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return calls > 0; }));
    settle();
    // Exactly one answer per save, not one per queue hop or retry.
    EXPECT_EQ(calls, 1);
    return error;
  }

  // Declared before store_, so the manual clock is in place when the store is constructed and is
  // destroyed after it.
  testing_support::ManualClockScope clock_{Date::fromTimeIntervalSince1970(kStart)};
  ZIRMessagingTokenStore store_;
};

TEST_F(ZIRMessagingTokenStoreTest, SavedTokenIsTheItemTheInstallationsClientReads) {
  const auto info = record("*", "iid:default");
  ASSERT_EQ(save(store_, info), nullptr);
  // Saving stamps the very record passed in with the current clock time, kStart here.
  EXPECT_EQ(info->cacheTime(), Date::fromTimeIntervalSince1970(kStart));

  // One item for (entity, scope) under the bundle identifier, holding the archived record.
  const auto item = storedItem("123:*");
  ASSERT_TRUE(item);
  // Decoded statically from the raw bytes, independent of any store instance.
  const auto read = ZIRMessagingTokenStore::tokenInfoFromKeychainItem(item);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token(), "iid:default");
  EXPECT_EQ(read->cacheTime(), Date::fromTimeIntervalSince1970(kStart));
  EXPECT_TRUE(read->APNSInfo() && read->APNSInfo()->isEqualToAPNSInfo(info->APNSInfo().get()));

  // The installations client takes over the default token from that item.
  const auto promise = ZIRInstallationsIIDTokenStore("123").existingIIDDefaultToken();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !promise->isPending(); }));
  ASSERT_TRUE(promise->isFulfilled()) << promise->description();
  EXPECT_EQ(promise->value(), ZBLObject("iid:default"));
}

TEST_F(ZIRMessagingTokenStoreTest, LookupsFindSavedRecordsAndRemovalsForgetThem) {
  // Two scopes under one entity produce two separate keychain items.
  ASSERT_EQ(save(store_, record("*", "iid:default")), nullptr);
  ASSERT_EQ(save(store_, record("topic", "iid:topic")), nullptr);

  // Another store of this process reads the keychain, not this store's cache.
  ZIRMessagingTokenStore other;
  const auto found = other.tokenInfoWithAuthorizedEntity("123", "topic");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token(), "iid:topic");
  EXPECT_FALSE(other.tokenInfoWithAuthorizedEntity("123", "none"));
  // An empty entity or scope finds nothing, even though matching items exist.
  EXPECT_FALSE(other.tokenInfoWithAuthorizedEntity("", "topic"));
  EXPECT_FALSE(other.tokenInfoWithAuthorizedEntity("123", ""));

  // An empty entity or scope removes nothing.
  store_.removeTokenWithAuthorizedEntity("", "topic");
  store_.removeTokenWithAuthorizedEntity("123", "");
  // Settling first ensures any removal the store had queued would already have reached the
  // keychain.
  settle();
  EXPECT_TRUE(storedItem("123:topic"));

  store_.removeTokenWithAuthorizedEntity("123", "topic");
  // The cache forgets the record at once, before the keychain removal has settled.
  EXPECT_FALSE(store_.tokenInfoWithAuthorizedEntity("123", "topic"));
  settle();
  EXPECT_FALSE(storedItem("123:topic"));
  // Only the named scope is removed; the default item stays.
  EXPECT_TRUE(storedItem("123:*"));

  int calls = 0;
  ErrorPtr error;
  // The handler may run later, so the main queue is pumped until it has been called.
  store_.removeAllTokensWithHandler([&](ErrorPtr e) {
    error = std::move(e);
    ++calls;
  });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return calls > 0; }));
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(storedItem("123:*"));
  EXPECT_FALSE(store_.tokenInfoWithAuthorizedEntity("123", "*"));
  // The cache is emptied too, not only the keychain.
  EXPECT_TRUE(store_.cachedTokenInfos().empty());
}

TEST_F(ZIRMessagingTokenStoreTest, ARecordIsDecodedOnceAndEveryWriteOrRemovalIsSeenByTheNextRead) {
  ASSERT_EQ(save(store_, record("topic", "iid:first")), nullptr);
  const auto first = store_.tokenInfoWithAuthorizedEntity("123", "topic");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token(), "iid:first");
  // Kept, not decoded again.
  EXPECT_EQ(store_.tokenInfoWithAuthorizedEntity("123", "topic"), first);

  // Each change, read back at once (before the keychain has even written it).
  const struct {
    const char* name;
    std::function<void()> change;
    // Token the next read should find, or none when the change removed the record.
    std::optional<std::string> token;
  } cases[] = {
      {"saved", [&] { store_.saveTokenInfo(record("topic", "iid:second"), nullptr); },
       "iid:second"},
      {"saved in the cache only",
       [&] { store_.saveTokenInfoInCache(record("topic", "iid:third")); }, "iid:third"},
      {"removed", [&] { store_.removeTokenWithAuthorizedEntity("123", "topic"); }, std::nullopt},
      {"saved again", [&] { store_.saveTokenInfo(record("topic", "iid:fourth"), nullptr); },
       "iid:fourth"},
      {"all removed", [&] { store_.removeAllTokensWithHandler(nullptr); }, std::nullopt},
  };
  // Cases run in order on one store, each starting from the state the previous case left; "saved
  // again" after "removed" shows that a removal does not block a later save.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Save handlers are null, so nothing is awaited before the read; the read must see the change
    // immediately.
    c.change();
    const auto read = store_.tokenInfoWithAuthorizedEntity("123", "topic");
    ASSERT_EQ(static_cast<bool>(read), c.token.has_value());
    if (read) {
      EXPECT_EQ(read->token(), *c.token);
    }
    // A second read returns the same pointer, or null, so the first result was cached rather than
    // rebuilt.
    EXPECT_EQ(store_.tokenInfoWithAuthorizedEntity("123", "topic"), read);
    // Settles each change before the next case, so a late keychain write from one case cannot
    // overwrite the state the next case sets up.
    settle();
  }
}

TEST_F(ZIRMessagingTokenStoreTest, CachedTokenInfosListsThisAppsReadableItem) {
  EXPECT_TRUE(store_.cachedTokenInfos().empty());

  // Items of another application and unreadable items are not listed.
  storeDirectly("123:*", ZIRMessagingTokenInfo::archivedData(record("*", "other-app")).value(),
                "com.example.other");
  // Bytes that are not an archive sit under this application's account and must be skipped rather
  // than listed.
  storeDirectly("123:broken", Data::fromString("not an archive"));
  EXPECT_TRUE(store_.cachedTokenInfos().empty());
  // Removes the planted items before the save below; settling first keeps that removal from racing
  // the save.
  store_.removeAllTokensWithHandler(nullptr);
  settle();

  ASSERT_EQ(save(store_, record("*", "iid:default")), nullptr);
  const auto infos = store_.cachedTokenInfos();
  // Only the saved default record is listed.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]->token(), "iid:default");
  // Scope "*", as record() is given here, makes the record the default token.
  EXPECT_TRUE(infos[0]->isDefaultToken());
}

TEST_F(ZIRMessagingTokenStoreTest, RecordSavedInCacheIsSeenHereOnly) {
  const auto info = record("*", "iid:cached");
  // Moves the clock 30 seconds past kStart, so the cache time shows that this call set it.
  clock_.advance(30);
  // Saved to the cache only; nothing is written to the keychain.
  store_.saveTokenInfoInCache(info);
  EXPECT_EQ(info->cacheTime(), Date::fromTimeIntervalSince1970(kStart + 30));
  const auto found = store_.tokenInfoWithAuthorizedEntity("123", "*");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token(), "iid:cached");
  EXPECT_EQ(found->cacheTime(), Date::fromTimeIntervalSince1970(kStart + 30));

  settle();
  // Even after settling there is no item, and a fresh store with an empty cache finds nothing.
  EXPECT_FALSE(storedItem("123:*"));
  EXPECT_FALSE(ZIRMessagingTokenStore().tokenInfoWithAuthorizedEntity("123", "*"));
}

TEST_F(ZIRMessagingTokenStoreTest, OlderFormatIsMigratedOnFirstLookup) {
  // Plants the older archive under the default scope's service name, where a lookup for "*" will
  // find it.
  storeDirectly("123:*", olderFormatArchive());

  const auto first = store_.tokenInfoWithAuthorizedEntity("123", "*");
  ASSERT_TRUE(first);
  // The decoded record is flagged for migration, and the lookup also rewrites the item in the
  // current format, which is checked after settling.
  EXPECT_TRUE(first->needsMigration());
  EXPECT_EQ(first->token(), "iid:old");
  ASSERT_TRUE(first->APNSInfo());
  EXPECT_TRUE(first->APNSInfo()->sandbox());

  settle();
  const auto item = storedItem("123:*");
  ASSERT_TRUE(item);
  const auto migrated = ZIRMessagingTokenStore::tokenInfoFromKeychainItem(item);
  ASSERT_TRUE(migrated);
  EXPECT_FALSE(migrated->needsMigration());
  EXPECT_EQ(migrated->token(), "iid:old");
  // The rewrite stamps the clock time, kStart, as the cache time, although the older archive
  // carried no cache time.
  EXPECT_EQ(migrated->cacheTime(), Date::fromTimeIntervalSince1970(kStart));
  // APNS info survives the rewrite, including the sandbox flag set in OlderAPNSRecord.
  EXPECT_TRUE(migrated->APNSInfo() &&
              migrated->APNSInfo()->isEqualToAPNSInfo(first->APNSInfo().get()));
}

}  // namespace messaging_token_store_test
