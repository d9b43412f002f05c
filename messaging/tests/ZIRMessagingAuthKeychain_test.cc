/*
 * Checks the auth keychain client against the platform keychain in a temporary home. Writes go
 * through the shared keychain queue and their answers arrive on the main queue, which the tests
 * pump. Reads are answered from an in-memory cache that is updated before a write lands. The tests
 * cover query building, wildcard look-ups, removal scopes, refused writes and threads sharing one
 * cache. After each test the keychain is settled.
 */
#include "messaging/keychain/ZIRMessagingAuthKeychain.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "messaging/tests/keychain_settling.h"
#include "platform/dispatch.h"
#include "platform/keychain.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Data;
using platform::ErrorPtr;

// The generic attribute of every item this client sees; items stored under another generic stay
// invisible to it.
constexpr const char* kGeneric = "com.rerora.iid-tokens";

// What the handlers of one call heard, shared with them so that a late answer finds it.
struct Answers {
  // The number of answers a call gave; exactly one is expected.
  std::atomic<int> calls{0};
  // Starts true and is cleared by any answer heard off the main queue.
  std::atomic<bool> onMainQueue{true};
  ErrorPtr error;
};

// The handler holds the shared record, so an answer that arrives after the test has stopped
// waiting still writes into live memory.
ZIRMessagingAuthKeychain::Handler recordInto(const std::shared_ptr<Answers>& answers) {
  return [answers](ErrorPtr error) {
    if (platform::Queue::currentLabel() != "main-thread") answers->onMainQueue = false;
    answers->error = std::move(error);
    ++answers->calls;
  };
}

// The item as the keychain holds it, asked directly and not through the client's queue.
std::optional<Data> storedItem(const std::string& service, const std::string& account,
                               const std::string& generic = kGeneric) {
  // The same query the client builds, plus the return of the data, run directly so that it passes
  // neither the cache nor the held queue.
  platform::Dictionary query =
      ZIRMessagingAuthKeychain::keychainQueryForService(service, account, generic);
  query.set(platform::kSecReturnData, true);
  std::optional<platform::Value> result;
  // Any status other than success, not found included, reads as none.
  if (platform::SecItemCopyMatching(query, &result) != platform::errSecSuccess) return std::nullopt;
  return *result->asData();
}

void storeDirectly(const std::string& service, const std::string& account, const Data& data,
                   const std::string& generic = kGeneric) {
  platform::Dictionary item =
      ZIRMessagingAuthKeychain::keychainQueryForService(service, account, generic);
  item.set(platform::kSecValueData, data);
  ASSERT_EQ(platform::SecItemAdd(item), platform::errSecSuccess);
}

class ZIRMessagingAuthKeychainTest : public testing_support::TemporaryHomeTest {
 protected:
  // Settling after every test keeps queued work from reaching the next one; if it cannot settle,
  // the test fails.
  void TearDown() override { ASSERT_TRUE(messaging_testing::settleKeychain()); }

  // Waits for the one answer of a call.
  static void awaitAnswer(const std::shared_ptr<Answers>& answers) {
    // After the first answer the main queue is drained, so a second answer would be counted before
    // the checks.
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return answers->calls > 0; }));
    ASSERT_TRUE(testing_support::drainMainQueue());
    EXPECT_EQ(answers->calls, 1);
    EXPECT_TRUE(answers->onMainQueue);
  }

  ZIRMessagingAuthKeychain keychain_{kGeneric};
};

TEST_F(ZIRMessagingAuthKeychainTest, QueriesLeaveOutEmptyAndWildcardParts) {
  struct Case {
    std::string service, account, generic;
    std::vector<std::string> present, absent;
  };
  // A "*" service leaves out the service; a "*" account leaves out the account, and an empty
  // generic leaves out the generic.
  const Case cases[] = {
      {"s",
       "a",
       "g",
       {platform::kSecAttrService, platform::kSecAttrAccount, platform::kSecAttrGeneric},
       {}},
      {"*",
       "a",
       "g",
       {platform::kSecAttrAccount, platform::kSecAttrGeneric},
       {platform::kSecAttrService}},
      {"s",
       "*",
       "",
       {platform::kSecAttrService},
       {platform::kSecAttrAccount, platform::kSecAttrGeneric}},
  };
  for (const Case& c : cases) {
    const platform::Dictionary query =
        ZIRMessagingAuthKeychain::keychainQueryForService(c.service, c.account, c.generic);
    // Every query is for a generic password, whatever its parts.
    EXPECT_EQ(*query[platform::kSecClass].asString(), platform::kSecClassGenericPassword);
    for (const auto& key : c.present)
      EXPECT_TRUE(query.contains(key)) << c.service << c.account << key;
    for (const auto& key : c.absent)
      EXPECT_FALSE(query.contains(key)) << c.service << c.account << key;
  }
}

TEST_F(ZIRMessagingAuthKeychainTest, WrittenDataIsAnsweredBeforeTheWriteCompletes) {
  const auto& queue = ZIRMessagingKeychain::sharedInstance().keychainOperationQueue();
  // Holding the shared queue keeps every queued keychain write from landing.
  queue->suspend();
  const auto answers = std::make_shared<Answers>();
  keychain_.setData(Data::fromString("token-1"), "s", "a", recordInto(answers));
  // The keychain has not been written yet, and the read answers the new data anyway. It reads
  // on a thread of its own: a read that went to the held keychain queue would wait there.
  EXPECT_FALSE(storedItem("s", "a"));
  std::atomic<bool> read{false};
  std::optional<Data> answer;
  std::thread reader([&] {
    answer = keychain_.dataForService("s", "a");
    read = true;
  });
  // The read must finish before the queue is resumed, so its answer can only have come from the
  // cache.
  EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return read.load(); }));
  queue->resume();
  reader.join();
  EXPECT_EQ(answer, Data::fromString("token-1"));

  awaitAnswer(answers);
  EXPECT_EQ(answers->error, nullptr);
  EXPECT_EQ(storedItem("s", "a"), Data::fromString("token-1"));
  // Another process (a fresh cache) reads it from the keychain.
  EXPECT_EQ(ZIRMessagingAuthKeychain(kGeneric).dataForService("s", "a"),
            Data::fromString("token-1"));
}

TEST_F(ZIRMessagingAuthKeychainTest, TwoWritesInARowLeaveTheSecond) {
  const auto first = std::make_shared<Answers>();
  const auto second = std::make_shared<Answers>();
  // Both writes are queued in order, and each answers with no error; the later value is the one
  // that stays.
  keychain_.setData(Data::fromString("old"), "s", "a", recordInto(first));
  keychain_.setData(Data::fromString("new"), "s", "a", recordInto(second));
  awaitAnswer(first);
  awaitAnswer(second);
  EXPECT_EQ(first->error, nullptr);
  EXPECT_EQ(second->error, nullptr);
  EXPECT_EQ(ZIRMessagingAuthKeychain(kGeneric).dataForService("s", "a"), Data::fromString("new"));
}

TEST_F(ZIRMessagingAuthKeychainTest, CachedNothingThereAsksNoMoreButWildcardsDo) {
  // An empty look-up caches "nothing there" for "s"/"a".
  EXPECT_EQ(keychain_.itemsMatchingService("s", "a"), std::vector<Data>{});
  // Written behind the client's back: the cached "nothing there" still answers.
  storeDirectly("s", "a", Data::fromString("behind"));
  EXPECT_EQ(keychain_.dataForService("s", "a"), std::nullopt);
  // A "*" lookup always asks, and is not cached.
  EXPECT_EQ(keychain_.itemsMatchingService("*", "a"),
            std::vector<Data>{Data::fromString("behind")});
  EXPECT_EQ(keychain_.itemsMatchingService("s", "*"),
            std::vector<Data>{Data::fromString("behind")});
  EXPECT_EQ(keychain_.dataForService("s", "a"), std::nullopt);
  // Only items of this identifier are seen.
  storeDirectly("other", "a", Data::fromString("foreign"), "com.rerora.iid");
  // An item under another generic is not found, even though no cache entry exists for it.
  EXPECT_EQ(keychain_.dataForService("other", "a"), std::nullopt);
}

TEST_F(ZIRMessagingAuthKeychainTest, DeletingAMissingItemSucceeds) {
  const auto answers = std::make_shared<Answers>();
  // Removing an item that does not exist still answers with no error.
  keychain_.removeItemsMatchingService("missing", "missing", recordInto(answers));
  awaitAnswer(answers);
  EXPECT_EQ(answers->error, nullptr);
}

TEST_F(ZIRMessagingAuthKeychainTest, RemovalsForgetCacheAndItemsOfTheirScope) {
  storeDirectly("s1", "a1", Data::fromString("11"));
  storeDirectly("s1", "a2", Data::fromString("12"));
  storeDirectly("s2", "a1", Data::fromString("21"));
  storeDirectly("s3", "a1", Data::fromString("foreign"), "com.rerora.iid");
  for (const auto& [s, a] : {std::pair{"s1", "a1"}, {"s1", "a2"}, {"s2", "a1"}}) {
    // Each read fills the cache for that pair.
    ASSERT_TRUE(keychain_.dataForService(s, a)) << s << a;  // now cached
  }

  auto answers = std::make_shared<Answers>();
  // The cache forgets "s1" at once, before the answer; "s2" stays cached.
  keychain_.removeItemsMatchingService("s1", "*", recordInto(answers));
  EXPECT_EQ(keychain_.dataForService("s1", "a1"), std::nullopt);
  EXPECT_EQ(keychain_.dataForService("s1", "a2"), std::nullopt);
  EXPECT_EQ(keychain_.dataForService("s2", "a1"), Data::fromString("21"));
  awaitAnswer(answers);
  EXPECT_EQ(answers->error, nullptr);
  EXPECT_FALSE(storedItem("s1", "a1"));
  EXPECT_FALSE(storedItem("s1", "a2"));

  answers = std::make_shared<Answers>();
  // "*"/"*" removes every item under this client's generic; the item under another generic stays.
  keychain_.removeItemsMatchingService("*", "*", recordInto(answers));
  EXPECT_EQ(keychain_.dataForService("s2", "a1"), std::nullopt);
  awaitAnswer(answers);
  EXPECT_FALSE(storedItem("s2", "a1"));
  // Another identifier's item stays.
  EXPECT_EQ(storedItem("s3", "a1", "com.rerora.iid"), Data::fromString("foreign"));
}

TEST_F(ZIRMessagingAuthKeychainTest, WildcardWritesAreRefusedAndChangeNothing) {
  storeDirectly("s", "a", Data::fromString("kept"));
  ASSERT_EQ(keychain_.dataForService("s", "a"), Data::fromString("kept"));
  for (const auto& [service, account] : {std::pair{"*", "a"}, {"s", "*"}, {"*", "*"}}) {
    const auto answers = std::make_shared<Answers>();
    // A wildcard write is refused with the client's error domain and code -1301; both the cache
    // and the keychain keep "kept".
    keychain_.setData(Data::fromString("new"), service, account, recordInto(answers));
    awaitAnswer(answers);
    ASSERT_NE(answers->error, nullptr) << service << account;
    EXPECT_EQ(answers->error->domain(), kZIRMessagingKeychainErrorDomain);
    EXPECT_EQ(answers->error->code(), -1301);
    EXPECT_EQ(keychain_.dataForService("s", "a"), Data::fromString("kept"));
    EXPECT_EQ(storedItem("s", "a"), Data::fromString("kept"));
  }
}

TEST_F(ZIRMessagingAuthKeychainTest, EmptyDataRemovesTheItem) {
  storeDirectly("s", "a", Data::fromString("old"));
  const auto answers = std::make_shared<Answers>();
  // Empty data deletes the item: the cache forgets it at once, and the keychain forgets it once
  // the queue runs.
  keychain_.setData(Data(), "s", "a", recordInto(answers));
  EXPECT_EQ(keychain_.dataForService("s", "a"), std::nullopt);
  awaitAnswer(answers);
  EXPECT_EQ(answers->error, nullptr);
  EXPECT_FALSE(storedItem("s", "a"));
}

TEST_F(ZIRMessagingAuthKeychainTest, CacheOnlyWriteLeavesTheKeychainAlone) {
  // Sets the cache only; nothing is queued for the keychain.
  keychain_.setCacheData(Data::fromString("memory"), "s", "a");
  EXPECT_EQ(keychain_.dataForService("s", "a"), Data::fromString("memory"));
  // An empty task run synchronously waits for anything queued before it, so a stray write would
  // have landed by the check.
  ZIRMessagingKeychain::sharedInstance().keychainOperationQueue()->sync([] {});
  EXPECT_FALSE(storedItem("s", "a"));
}

TEST_F(ZIRMessagingAuthKeychainTest, ManyThreadsShareOneCache) {
  // Eight threads of 4000 rounds each share the four services "s0" to "s3".
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread waits until all have started, so their work overlaps.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();  // all start together
      // All threads change the same few services; each its own accounts, so that what it
      // reads back is what it wrote.
      for (int i = 0; i < kRounds; ++i) {
        const std::string service = "s" + std::to_string(i % 4);
        // The account is unique to thread and round, for example "3-17", so a wrong read-back can
        // only come from the threads disturbing the shared cache.
        const std::string account = std::to_string(t) + "-" + std::to_string(i);
        const Data data = Data::fromString(account);
        keychain_.setCacheData(data, service, account);
        if (keychain_.dataForService(service, account) != data) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
