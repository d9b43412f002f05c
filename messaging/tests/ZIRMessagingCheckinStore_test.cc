/*
 * Checks the check-in store, which splits saved preferences between a keychain item holding the
 * device ID and secret joined by "|" and a plist holding every other check-in field. A new store
 * reads both back on its first cachedCheckinPreferences call and then keeps the result. Saving and
 * removal answer through a handler, and answerOf pumps the main queue until that handler has run
 * exactly once. The cases cover caching after each save or removal, pre-cached credentials that
 * leave the keychain alone, and refusal without a secret. They also cover a failed file write that
 * rolls the keychain back, plus unreadable, damaged and older files and a non-folder in the
 * folder's place.
 */
#include "messaging/checkin/ZIRMessagingCheckinStore.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/log_capture.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/keychain/ZIRMessagingAuthKeychain.h"
#include "messaging/tests/keychain_settling.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/keychain.h"
#include "platform/plist.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace checkin_store_test {

using Preferences = ZIRMessagingCheckinPreferences;
using Store = ZIRMessagingCheckinStore;

// The keychain item of the check-in credentials, read directly and not through any cache.
std::optional<std::string> storedCredentials() {
  // Builds the same service, account and identifier query the store uses, so the test reads
  // exactly the store's item.
  platform::Dictionary query = ZIRMessagingAuthKeychain::keychainQueryForService(
      Store::kKeychainService, Store::bundleIdentifierForKeychainAccount(),
      Store::kKeychainIdentifier);
  // Asks for the item's bytes rather than its attributes.
  query.set(platform::kSecReturnData, true);
  std::optional<platform::Value> result;
  // Any status other than success, including no item at all, reads as no stored credentials.
  if (platform::SecItemCopyMatching(query, &result) != platform::errSecSuccess) return std::nullopt;
  // Read as text, so device "123" with secret "456" comes back as "123|456".
  return result->asData()->toString();
}

// Fills every plist field, so comparing checkinPlistContents after a round trip checks each field,
// not just the credentials.
std::shared_ptr<Preferences> credentials(std::string deviceID, std::string secret) {
  auto preferences = std::make_shared<Preferences>(std::move(deviceID), std::move(secret));
  preferences->updateWithCheckinPlistContents({
      {Preferences::kDigestKey, "digest"},
      {Preferences::kVersionInfoKey, "version info"},
      {Preferences::kDeviceDataVersionKey, "data version"},
      {Preferences::kLastCheckinTimestampKey, std::int64_t{1'700'000'000'000}},
      {Preferences::kGServicesDataKey, platform::Dictionary{{"checkin_interval", "604800"}}},
  });
  return preferences;
}

class ZIRMessagingCheckinStoreTest : public testing_support::TemporaryHomeTest {
 protected:
  // Keychain work runs on its own queue; failing here keeps a test's unfinished keychain writes
  // from carrying into the next test.
  void TearDown() override { ASSERT_TRUE(messaging_testing::settleKeychain()); }

  // Runs the call with a handler and waits for its one answer.
  static platform::ErrorPtr answerOf(const std::function<void(Store::Handler)>& call) {
    // Counts calls rather than using a flag, so a second answer would be caught.
    int calls = 0;
    platform::ErrorPtr answer;
    call([&](platform::ErrorPtr error) {
      answer = std::move(error);
      ++calls;
    });
    // The handler is called from the main queue, which the test thread must pump itself.
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return calls > 0; }));
    // Draining after the first answer gives any late, duplicate answer the chance to run before
    // the count is checked.
    EXPECT_TRUE(testing_support::drainMainQueue());
    EXPECT_EQ(calls, 1);
    return answer;
  }

  std::filesystem::path plistPath() const {
    // The path the store is expected to use; the tests write, damage and lock this file directly.
    return platform::applicationSupportDirectory() / "Rerora/ZiruzadaInstanceID/g-checkin.plist";
  }
  void writeFile(const std::string& bytes) {
    // The folder may not exist yet when a test writes the file before any store has saved.
    std::filesystem::create_directories(plistPath().parent_path());
    std::ofstream(plistPath(), std::ios::binary) << bytes;
  }
};

// The cases run in order against one store, and each starts from the state the previous case left.
TEST_F(ZIRMessagingCheckinStoreTest, PreferencesAreReadOnceAndEverySaveOrRemovalIsSeenNext) {
  Store store;
  // With nothing saved yet, the first read finds neither file nor keychain credentials.
  EXPECT_EQ(store.cachedCheckinPreferences(), nullptr);
  const struct {
    const char* name;
    std::shared_ptr<Preferences> saved;  // none: removed
    bool preCached = false;
  } cases[] = {
      {"saved", credentials("9300000000000000001", "17000000000000000001")},
      {"saved again", credentials("9300000000000000002", "17000000000000000002")},
      // Only the file is written when the keychain already holds these credentials.
      {"the file only", credentials("9300000000000000002", "17000000000000000002"), true},
      {"removed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved) {
      // Set on every case so the flag from one case never carries into the next.
      c.saved->setHasPreCachedAuthCredentials(c.preCached);
      if (c.preCached) {
        // The credentials equal the previous case's, so only the changed digest, which lives in
        // the file, can show that this save reached the file.
        c.saved->updateWithCheckinPlistContents({{Preferences::kDigestKey, "another digest"}});
      }
      EXPECT_EQ(answerOf([&](auto handler) { store.saveCheckinPreferences(c.saved, handler); }),
                nullptr);
    } else {
      EXPECT_EQ(answerOf([&](auto handler) { store.removeCheckinPreferencesWithHandler(handler); }),
                nullptr);
    }
    const auto read = store.cachedCheckinPreferences();
    // After the removal case the cache must be empty, not the last saved preferences.
    ASSERT_EQ(read != nullptr, c.saved != nullptr);
    if (read) {
      EXPECT_EQ(read->deviceID(), c.saved->deviceID());
      EXPECT_EQ(read->secretToken(), c.saved->secretToken());
      EXPECT_EQ(read->checkinPlistContents(), c.saved->checkinPlistContents());
    }
    // Kept, not read and parsed again.
    EXPECT_EQ(store.cachedCheckinPreferences(), read);
  }
}

TEST_F(ZIRMessagingCheckinStoreTest, SavedCredentialsSplitBetweenKeychainAndFileAndLoadAgain) {
  Store store;
  EXPECT_FALSE(store.hasCheckinPlist());
  EXPECT_EQ(store.cachedCheckinPreferences(), nullptr);

  const auto saved = credentials("9300000000000000001", "17000000000000000001");
  // A null error means the save succeeded.
  EXPECT_EQ(answerOf([&](auto handler) { store.saveCheckinPreferences(saved, handler); }), nullptr);
  EXPECT_TRUE(store.hasCheckinPlist());
  EXPECT_EQ(store.plist().plistPathInDirectory(), plistPath().string());
  // The keychain item holds only the two credentials, joined with "|".
  EXPECT_EQ(storedCredentials(), "9300000000000000001|17000000000000000001");
  // The file holds the rest, and no credential.
  const auto file = platform::plist::readDictionaryFile(plistPath(), 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, saved->checkinPlistContents());

  // A new store (as in the next run) has no cache and reads both places.
  const auto loaded = Store().cachedCheckinPreferences();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->deviceID(), "9300000000000000001");
  EXPECT_EQ(loaded->secretToken(), "17000000000000000001");
  EXPECT_EQ(loaded->checkinPlistContents(), saved->checkinPlistContents());

  // Removal clears both places: the file and the keychain item.
  EXPECT_EQ(answerOf([&](auto handler) { store.removeCheckinPreferencesWithHandler(handler); }),
            nullptr);
  EXPECT_FALSE(store.hasCheckinPlist());
  EXPECT_EQ(storedCredentials(), std::nullopt);
  // A new store finds neither, so nothing of the removed check-in is left on disk.
  EXPECT_EQ(Store().cachedCheckinPreferences(), nullptr);
  // Removing what is not there succeeds.
  EXPECT_EQ(answerOf([&](auto handler) { store.removeCheckinPreferencesWithHandler(handler); }),
            nullptr);
}

// The check-in file is the instance-ID folder's first reader when the store is made. Something
// else in the folder's place was passed over by that read (or read through, for a link), so the
// store started from what stood there: it is set aside with one line by the first read, and the
// check-in is read and written in a folder of our own in that same launch.
TEST_F(ZIRMessagingCheckinStoreTest, SomethingInTheFoldersPlaceIsSetAsideByTheFirstRead) {
  namespace fs = std::filesystem;
  const fs::path folder = plistPath().parent_path();
  const fs::path elsewhere = home_.path() / "elsewhere";
  // Both kinds put something other than a real folder at the folder's path; the link points at a
  // folder holding foreign credentials.
  const std::pair<const char*, std::function<void()>> kinds[] = {
      {"a file", [&] { std::ofstream(folder) << "not a folder"; }},
      {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(elsewhere, folder); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    // Each kind starts from an empty tree, so the first kind's folder cannot hide the second
    // kind's setup.
    fs::remove_all(folder.parent_path());
    fs::remove_all(elsewhere);
    fs::create_directories(folder.parent_path());
    fs::create_directories(elsewhere);
    // Credentials that are not ours, in a file a link would have carried in.
    const auto foreign = platform::plist::write(
        platform::Value(platform::Dictionary{{Preferences::kLegacyDeviceAuthIDKey, "111"},
                                             {Preferences::kLegacySecretTokenKey, "222"}}),
        platform::plist::Format::XML);
    std::ofstream(elsewhere / "g-checkin.plist", std::ios::binary) << foreign->toString();
    make();
    // Capture starts before the store is made, because the folder is set aside during the store's
    // first read.
    LogCapture capture;

    Store store;
    EXPECT_EQ(store.cachedCheckinPreferences(), nullptr);
    // symlink_status does not follow links, so a link to a folder fails this check; only a real
    // folder passes.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    // 0700 gives the owner read, write and search access and no one else any.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
    EXPECT_FALSE(store.hasCheckinPlist());
    EXPECT_EQ(answerOf([&](auto handler) {
                store.saveCheckinPreferences(credentials("123", "456"), handler);
              }),
              nullptr);
    // A new store reads back what was saved into the replacement folder.
    const auto loaded = Store().cachedCheckinPreferences();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->deviceID(), "123");
    EXPECT_EQ(capture.count("Check-in folder " + folder.string() + " was "), 1);
    // The linked folder keeps exactly its one file with its original bytes, so the store neither
    // wrote through the link nor deleted its target.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    EXPECT_EQ(platform::readFile(elsewhere / "g-checkin.plist", 1 << 20)->toString(),
              foreign->toString());
    // Clears the keychain item so the next kind starts without credentials.
    EXPECT_EQ(answerOf([&](auto handler) { store.removeCheckinPreferencesWithHandler(handler); }),
              nullptr);
  }
}

TEST_F(ZIRMessagingCheckinStoreTest, PreCachedCredentialsAreNotWrittenToTheKeychainAgain) {
  Store store;
  auto preferences = credentials("123", "456");
  // Marks the credentials as already in the keychain, so the save writes only the file.
  preferences->setHasPreCachedAuthCredentials(true);
  EXPECT_EQ(answerOf([&](auto handler) { store.saveCheckinPreferences(preferences, handler); }),
            nullptr);
  EXPECT_TRUE(store.hasCheckinPlist());
  // No item was written, so the lookup still finds nothing.
  EXPECT_EQ(storedCredentials(), std::nullopt);
}

TEST_F(ZIRMessagingCheckinStoreTest, PreferencesWithoutCredentialsAreRefused) {
  Store store;
  const auto error = answerOf(
      [&](auto handler) { store.saveCheckinPreferences(credentials("123", ""), handler); });
  ASSERT_NE(error, nullptr);
  // The exact domain, code and reason are checked, so changing them breaks this test.
  EXPECT_EQ(error->domain(), kZIRMessagingErrorDomain);
  EXPECT_EQ(error->code(), 6);
  EXPECT_EQ(error->localizedFailureReason(), "Failed to get checkin keychain content from memory.");
  // The refusal comes before any file is written.
  EXPECT_FALSE(store.hasCheckinPlist());
}

TEST_F(ZIRMessagingCheckinStoreTest, AFailedFileWriteRemovesTheKeychainCredentials) {
  Store store;
  ASSERT_EQ(answerOf([&](auto handler) {
              store.saveCheckinPreferences(credentials("123", "456"), handler);
            }),
            nullptr);
  // The first save succeeded in both places, so the rollback below has an item to remove.
  ASSERT_EQ(storedCredentials(), "123|456");

  // A file where the folder holding the file's folder should be: the file cannot be written.
  const auto above = plistPath().parent_path().parent_path();
  // Removes the whole tree below that folder so a regular file can stand in its place.
  std::filesystem::remove_all(above);
  // Creating the plist's folder now fails, because a path component is a regular file.
  std::ofstream(above) << "in the way";
  const auto error = answerOf(
      [&](auto handler) { store.saveCheckinPreferences(credentials("789", "012"), handler); });
  EXPECT_NE(error, nullptr);
  // Queuing an empty block and waiting for it lets the keychain removal queued by the failed save
  // finish before the item is checked.
  ZIRMessagingKeychain::sharedInstance().keychainOperationQueue()->sync([] {});
  EXPECT_EQ(storedCredentials(), std::nullopt);
  // The failed save also leaves no cached preferences behind.
  EXPECT_EQ(store.cachedCheckinPreferences(), nullptr);
}

// A check-in file its user may not read (mode 000: the test acts as an unprivileged user, since
// root reads it all the same) was made again at every launch, still 000. Now it is not written
// over: saving fails with the read's error, one line names the file however often it is tried,
// and the credentials that belong with it stay in the keychain, so that once it is readable the
// two load together as they were.
TEST_F(ZIRMessagingCheckinStoreTest, AnUnreadableFileIsNotWrittenOverAndItsCredentialsStay) {
  {
    Store store;
    ASSERT_EQ(answerOf([&](auto handler) {
                store.saveCheckinPreferences(credentials("123", "456"), handler);
              }),
              nullptr);
  }
  // The saved file's bytes are kept so the file can later be shown to be unchanged.
  const std::string bytes = [&] {
    std::ifstream in(plistPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  // Mode 0 takes away every permission, including the owner's own read access.
  ASSERT_EQ(::chmod(plistPath().c_str(), 0), 0);
  {
    testing_support::ActingAsAnotherUser nobody(home_);
    // Without a second user the chmod has no effect on reading, so the test cannot run.
    if (!nobody.acting()) GTEST_SKIP() << "cannot act as another user here";
    LogCapture capture;
    Store store;
    // The credentials still load from the keychain although the file cannot be read.
    const auto loaded = store.cachedCheckinPreferences();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->deviceID(), "123");
    // Three failing saves show that repeated attempts add no log lines beyond the first.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_NE(answerOf([&](auto handler) {
                  store.saveCheckinPreferences(credentials("789", "012"), handler);
                }),
                nullptr);
    }
    ZIRMessagingKeychain::sharedInstance().keychainOperationQueue()->sync([] {});
    // The keychain item still holds the first credentials, not the "789|012" the failed saves
    // offered.
    EXPECT_EQ(storedCredentials(), "123|456");
    EXPECT_EQ(capture.count(plistPath().string()), 1);
    // The file was not made again, since it still has mode 000.
    EXPECT_EQ(std::filesystem::status(plistPath()).permissions(), std::filesystem::perms::none);
  }
  // Restores the owner's read and write access so the original bytes can be compared.
  ASSERT_EQ(::chmod(plistPath().c_str(), 0600), 0);
  std::ifstream in(plistPath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            bytes);
  Store later;
  const auto loaded = later.cachedCheckinPreferences();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->deviceID(), "123");
  // The digest comes from the file, so file and keychain loaded together as they were saved.
  EXPECT_EQ(loaded->digest(), "digest");
}

TEST_F(ZIRMessagingCheckinStoreTest, TheCheckinFileIsLeftOutOfBackups) {
  const auto mark = [&] {
    // Sixteen bytes is ample for the expected "false".
    char buffer[16] = {};
    const ssize_t got =
        ::getxattr(plistPath().c_str(), "user.xdg.robots.backup", buffer, sizeof buffer);
    return got < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(got));
  };
  // Built with the same name and folder the store uses, so it writes the store's plist path.
  ZIRMessagingBackupExcludedPlist plist("g-checkin", "Rerora/ZiruzadaInstanceID");
  platform::ErrorPtr error;
  ASSERT_TRUE(plist.writeDictionary({{"a", "1"}}, &error));
  EXPECT_EQ(error, nullptr);
  // The write set the backup attribute to "false" on the file.
  EXPECT_EQ(mark(), "false");
  // Every write puts a new file in place: it is marked again.
  ASSERT_TRUE(plist.writeDictionary({{"a", "2"}}, &error));
  EXPECT_EQ(mark(), "false");
}

TEST_F(ZIRMessagingCheckinStoreTest, AnOlderFileStillGivesItsCredentials) {
  // A file in the older layout carries the credentials itself under the legacy keys.
  writeFile(platform::plist::write(platform::Value(platform::Dictionary{
                                       {Preferences::kLegacyDeviceAuthIDKey, "123"},
                                       {Preferences::kLegacySecretTokenKey, "456"},
                                       {Preferences::kDigestKey, "old digest"},
                                   }),
                                   platform::plist::Format::XML)
                ->toString());
  // The credentials come from the file's legacy keys and the digest from the same file.
  const auto loaded = Store().cachedCheckinPreferences();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->deviceID(), "123");
  EXPECT_EQ(loaded->secretToken(), "456");
  EXPECT_EQ(loaded->digest(), "old digest");

  // Only one of the two is no credentials.
  writeFile(platform::plist::write(platform::Value(platform::Dictionary{
                                       {Preferences::kLegacyDeviceAuthIDKey, "123"},
                                   }),
                                   platform::plist::Format::XML)
                ->toString());
  // A lone device ID without its secret yields nothing.
  EXPECT_EQ(Store().cachedCheckinPreferences(), nullptr);
}

TEST_F(ZIRMessagingCheckinStoreTest, ADamagedFileLosesOnlyTheFileFields) {
  Store store;
  // The keychain now holds "123|456", which must survive every kind of damage to the file.
  ASSERT_EQ(answerOf([&](auto handler) {
              store.saveCheckinPreferences(credentials("123", "456"), handler);
            }),
            nullptr);
  std::string deep;
  // Builds a document that opens 100,000 nested arrays and never closes them.
  for (int i = 0; i < 100'000; ++i) deep += "<array>";
  const std::vector<std::pair<std::string, std::function<void()>>> damages{
      {"garbage", [&] { writeFile("not a property list"); }},
      {"empty", [&] { writeFile(""); }},
      {"no dictionary",
       [&] { writeFile("<?xml version=\"1.0\"?><plist><array><string>a</string></array></plist>"); }},
      {"a broken binary list", [&] { writeFile(std::string("bplist00") + std::string(40, '\xff')); }},
      {"larger than any file of ours", [&] { writeFile(std::string(2 << 20, ' ')); }},
      {"nested 100,000 deep", [&] { writeFile("<plist>" + deep); }},
      {"a folder", [&] { std::filesystem::create_directories(plistPath() / "inside"); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(plistPath().c_str(), 0600), 0); }},
      {"a device", [&] { std::filesystem::create_symlink("/dev/zero", plistPath()); }},
      {"a loop of links", [&] { std::filesystem::create_symlink(plistPath(), plistPath()); }},
  };
  const std::filesystem::path folder = plistPath().parent_path();
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    // Removes the plist and any earlier ".damaged-" copies, so each case starts with only its own
    // damage.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("g-checkin")) {
        std::filesystem::remove_all(entry.path());
      }
    }
    damage();
    LogCapture capture;
    // A new store reads, so the damage is met on a first read and not hidden by a cache.
    const auto loaded = Store().cachedCheckinPreferences();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->deviceID(), "123");
    // The keychain credentials survive, but every field from the file is lost, shown by the empty
    // digest.
    EXPECT_EQ(loaded->digest(), "");
    // Moved out of the way once, with a line, so that the next check-in can be written.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[I-ZCM026002] The file g-checkin.plist is damaged ("), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("set aside as " + plistPath().string() + ".damaged-"),
              std::string::npos)
        << lines[0];
    // Nothing is left at the path, not even a link, so the next save can write a new file.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(plistPath())));
    EXPECT_EQ(answerOf([&](auto handler) {
                store.saveCheckinPreferences(credentials("123", "456"), handler);
              }),
              nullptr);
    // After the new save, file fields such as the digest load again.
    EXPECT_EQ(Store().cachedCheckinPreferences()->digest(), "digest");
  }
}

TEST_F(ZIRMessagingCheckinStoreTest, KeychainBytesThatAreNotTwoPartsOfTextGiveNoCredentials) {
  for (const std::string& bytes :
       {std::string("123|4\xff"), std::string("123"), std::string("1|2|3")}) {
    platform::Dictionary item = ZIRMessagingAuthKeychain::keychainQueryForService(
        Store::kKeychainService, Store::bundleIdentifierForKeychainAccount(),
        Store::kKeychainIdentifier);
    // Any earlier item is deleted first; adding an item that already exists would fail.
    platform::SecItemDelete(item);
    item.set(platform::kSecValueData, platform::Data::fromString(bytes));
    ASSERT_EQ(platform::SecItemAdd(item), platform::errSecSuccess);
    // Each malformed value gives no preferences, rather than partial or guessed credentials.
    EXPECT_EQ(Store().cachedCheckinPreferences(), nullptr) << bytes;
  }
}

}  // namespace checkin_store_test
