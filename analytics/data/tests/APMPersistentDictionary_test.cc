/*
 * Tests the file helpers around APMPersistentDictionary and the dictionary itself. The helpers
 * cover paths in the application-support analytics folder and the preferences directory, deletion
 * and backup exclusion, and one-time migration of a suite plist. The dictionary cases cover
 * loading that falls back to empty content on unreadable files, and recovery when a file or a link
 * occupies the analytics folder's path. Further cases cover typed reads, refused keys and values,
 * a delayed write one second after the first change that folds bursts into one, whole-file
 * replacement with an immediate write at disposal, filtering of hostile file bytes, and finding
 * the service info plist in the main bundle. A manual clock and settle(), which drains the
 * dictionary's serial queue, decide when delayed writes run.
 */
#include "analytics/data/configuration/APMInfoPlistFileUtil.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "analytics/data/tests/store_test_support.h"
#include "analytics/messages/APMServices.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/tests/log_capture.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::inodeOf;
using analytics_test::OpaqueObject;
using platform::Value;
namespace fs = std::filesystem;

// Parent folders are created first so the stream can open. The text is flushed when the temporary
// ofstream is destroyed at the end of the statement.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class APMPersistentDictionaryTest : public testing_support::TemporaryHomeTest {
 protected:
  // This is where every dictionary file is expected to land inside the temporary home.
  static fs::path analyticsDirectory() {
    return platform::applicationSupportDirectory() / "Rerora" / "Measurement";
  }
  // Lets every delayed write that is due run to its end.
  static void settle(APMPersistentDictionary& dictionary) {
    dictionary.serialQueue()->sync([] {});
  }

  testing_support::ManualClockScope clock_;
};

TEST_F(APMPersistentDictionaryTest, PathsLiveInTheAnalyticsDirectoryAndPreferences) {
  EXPECT_EQ(APMApplicationSupportPath("data.sql"), (analyticsDirectory() / "data.sql").string());
  // An empty name gives an empty path, not the folder itself.
  EXPECT_EQ(APMApplicationSupportPath(""), "");
  // A lowercase .plist suffix is kept and anything else gets .plist appended, so "config.PLIST"
  // becomes "config.PLIST.plist".
  const struct {
    const char* name;
    const char* file;
  } plistCases[] = {{"config", "config.plist"},
                    {"config.plist", "config.plist"},
                    {"config.PLIST", "config.PLIST.plist"},
                    {"com.rerora.viz.measurement", "com.rerora.viz.measurement.plist"}};
  for (const auto& c : plistCases) {
    EXPECT_EQ(APMApplicationSupportPlistPath(c.name), (analyticsDirectory() / c.file).string());
  }
  EXPECT_EQ(APMApplicationSupportPlistPath(""), "");
  EXPECT_EQ(APMPreferencesPlistPath("suite"),
            (platform::preferencesDirectory() / "suite.plist").string());
  EXPECT_EQ(APMPreferencesPlistPath(""), "");
}

TEST_F(APMPersistentDictionaryTest, DeletingAndExcludingFiles) {
  platform::ErrorPtr error;
  // An empty path fails with an error in kAPMErrorDomain, code 1.
  EXPECT_FALSE(APMDeleteFileAtPath("", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kAPMErrorDomain);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Received empty path for deleting file");

  const fs::path file = home_.path() / "file";
  writeText(file, "x");
  // Exclusion succeeds only while the file exists; after the delete, both delete and exclusion
  // fail.
  EXPECT_TRUE(APMExcludePathFromBackup(file.string()));
  EXPECT_TRUE(APMDeleteFileAtPath(file.string()));
  EXPECT_FALSE(fs::exists(file));
  error.reset();
  // Deleting a file that is already gone fails and fills in the error.
  EXPECT_FALSE(APMDeleteFileAtPath(file.string(), &error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(APMExcludePathFromBackup(file.string()));
}

TEST_F(APMPersistentDictionaryTest, MigrationMovesASuiteFileOnce) {
  const fs::path source = APMPreferencesPlistPath("suite");
  const fs::path target = APMApplicationSupportPlistPath("suite");
  // An empty suite name is refused.
  EXPECT_FALSE(APMMigrateDefaultsPlist(""));

  // Neither file: nothing to do.
  EXPECT_TRUE(APMMigrateDefaultsPlist("suite"));
  EXPECT_FALSE(fs::exists(target));

  // Five bytes go to the source; the target's size of 5 shows they came across and the source is
  // gone.
  writeText(source, "first");
  EXPECT_TRUE(APMMigrateDefaultsPlist("suite"));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(platform::readFile(target, 1 << 20)->size(), 5u);

  // Moved before: the stale source goes, the target stays.
  writeText(source, "stale");
  EXPECT_TRUE(APMMigrateDefaultsPlist("suite"));
  EXPECT_FALSE(fs::exists(source));
  // The target still holds the first migration's bytes, not "stale".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(platform::readFile(target, 1 << 20)->bytes()), 5),
            "first");

  // Folders where files belong are left alone.
  fs::create_directories(source);
  // With a folder at the source path, migration returns false.
  EXPECT_FALSE(APMMigrateDefaultsPlist("suite"));
  fs::remove(source);
  writeText(source, "again");
  fs::remove(target);
  fs::create_directories(target);
  // With a folder at the target, migration fails and the source file is kept, so nothing is lost.
  EXPECT_FALSE(APMMigrateDefaultsPlist("suite"));
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(APMPersistentDictionaryTest, CreationReadsTheFileAndStartsEmptyOverBadOnes) {
  // An empty file name gives no dictionary.
  EXPECT_EQ(APMPersistentDictionary::initWithFileName(""), nullptr);

  auto fresh = APMPersistentDictionary::initWithFileName("store");
  ASSERT_TRUE(fresh);
  // Creation makes the analytics folder, while the file itself waits for the first write.
  EXPECT_TRUE(fs::is_directory(analyticsDirectory()));
  EXPECT_FALSE(fresh->objectForKey("k"));
  EXPECT_FALSE(fs::exists(fresh->filePath()));  // made at the first write
  fresh.reset();

  const fs::path path = analyticsDirectory() / "store.plist";
  ASSERT_TRUE(platform::plist::writeFile(
      Value(platform::Dictionary{{"k", Value("v")}, {"", Value(1)}, {"n", Value(2)}}),
      path.string(), platform::plist::Format::XML));
  auto read = APMPersistentDictionary::initWithFileName("store");
  EXPECT_EQ(read->stringForKey("k"), "v");
  EXPECT_EQ(read->integerForKey("n"), 2);
  read.reset();

  // Text that is no plist, a plist whose root is an array, and an empty file each give an empty
  // but working dictionary, not a failed creation.
  for (const char* bad :
       {"not a property list", "<?xml version=\"1.0\"?><plist><array/></plist>", ""}) {
    writeText(path, bad);
    // The name with its .plist suffix maps to the same store.plist path.
    auto dictionary = APMPersistentDictionary::initWithFileName("store.plist");
    ASSERT_TRUE(dictionary) << bad;
    EXPECT_FALSE(dictionary->objectForKey("k")) << bad;
  }
}

// The configuration files are the analytics folder's first readers in a launch. Something else
// in the folder's place made them fail ("Cannot create subdirectories for config plist files"),
// which left analytics off for the launch, or read and wrote them through a link: it is set
// aside with one line, and the files are read and written in a folder of our own.
TEST_F(APMPersistentDictionaryTest, SomethingInTheFoldersPlaceIsSetAsideByTheFirstReader) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  // Three things that can occupy the folder's path: a plain file, a link to a real folder outside,
  // and a link to nothing.
  const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
      {"a file", [](const fs::path& at) { writeText(at, "not a folder"); }},
      {"a link to a folder elsewhere",
       [&](const fs::path& at) {
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(elsewhere, at);
       }},
      {"a link to nothing",
       [&](const fs::path& at) {
         fs::create_directories(at.parent_path());
         fs::create_symlink(elsewhere / "gone", at);
       }},
  };
  // The two first readers: the migration of an older suite file, and the dictionary itself.
  const std::pair<const char*, bool> readers[] = {{"migration", true}, {"dictionary", false}};
  for (const auto& [kind, make] : kinds) {
    for (const auto& [reader, migrates] : readers) {
      SCOPED_TRACE(std::string(kind) + ", " + reader);
      // Each combination starts from nothing: the whole Rerora folder is removed and the outside
      // folder is rebuilt with its foreign file.
      fs::remove_all(analyticsDirectory().parent_path());
      fs::remove_all(elsewhere);
      fs::create_directories(elsewhere);
      // What a link would have carried in: a configuration that is not ours.
      ASSERT_TRUE(platform::plist::writeFile(Value(platform::Dictionary{{"k", Value("foreign")}}),
                                             (elsewhere / "suite.plist").string(),
                                             platform::plist::Format::XML));
      make(analyticsDirectory());
      // For the migration reader, a five-byte suite file waits in the preferences directory.
      if (migrates) writeText(APMPreferencesPlistPath("suite"), "older");
      LogCapture capture;

      if (migrates) {
        // Migration succeeds and its bytes land in the new real folder. The target is then removed
        // so the dictionary below starts without a file.
        EXPECT_TRUE(APMMigrateDefaultsPlist("suite"));
        EXPECT_EQ(platform::readFile(APMApplicationSupportPlistPath("suite"), 1 << 20)->size(),
                  5u);
        fs::remove(APMApplicationSupportPlistPath("suite"));
      }
      auto dictionary = APMPersistentDictionary::initWithFileName("suite");
      ASSERT_TRUE(dictionary);
      // The foreign value is not seen, so nothing was read through a link.
      EXPECT_FALSE(dictionary->objectForKey("k"));
      dictionary->setObject(Value("ours"), "k");
      dictionary.reset();  // writes at once

      // symlink_status looks at the path itself, so this must be a real directory and not a link
      // to one, with owner-only 0700 permissions.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(analyticsDirectory())));
      EXPECT_EQ(fs::status(analyticsDirectory()).permissions(), fs::perms(0700));
      EXPECT_EQ(APMPersistentDictionary::initWithFileName("suite")->stringForKey("k"), "ours");
      // Exactly one line reports setting the old thing aside, and the earlier failure message
      // never appears.
      EXPECT_EQ(capture.count("Analytics folder " + analyticsDirectory().string() + " was "), 1);
      EXPECT_EQ(capture.count("Cannot create subdirectories"), 0);
      // The outside folder is untouched: same content and still just its one file.
      EXPECT_EQ(platform::plist::readFile((elsewhere / "suite.plist").string(), 1 << 20),
                Value(platform::Dictionary{{"k", Value("foreign")}}));
      EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(APMPersistentDictionaryTest, TypedAccessReadsOnlyItsOwnKind) {
  auto dictionary = APMPersistentDictionary::initWithFileName("store");
  dictionary->setObject(Value("12"), "string");
  dictionary->setInteger(7, "integer");
  dictionary->setDouble(2.5, "double");
  dictionary->setFloat(1.5F, "float");
  dictionary->setBool(true, "bool");
  dictionary->setObject(Value(platform::Array{Value(1)}), "array");
  dictionary->setObject(Value(platform::Dictionary{{"a", Value(1)}}), "dictionary");

  // The string "12" is never converted: integer and double read 0, bool reads false and number
  // reads absent.
  EXPECT_EQ(dictionary->integerForKey("string"), 0);
  EXPECT_EQ(dictionary->doubleForKey("string"), 0.0);
  EXPECT_FALSE(dictionary->boolForKey("string"));
  EXPECT_FALSE(dictionary->stringForKey("integer"));
  EXPECT_FALSE(dictionary->numberForKey("string"));
  EXPECT_FALSE(dictionary->arrayForKey("dictionary"));
  EXPECT_FALSE(dictionary->dictionaryForKey("array"));
  EXPECT_EQ(dictionary->integerForKey("integer"), 7);
  EXPECT_EQ(dictionary->doubleForKey("double"), 2.5);
  EXPECT_EQ(dictionary->floatForKey("float"), 1.5F);
  EXPECT_TRUE(dictionary->boolForKey("bool"));
  EXPECT_EQ(dictionary->arrayForKey("array")->size(), 1u);
  EXPECT_EQ(dictionary->dictionaryForKey("dictionary")->size(), 1u);
  // A missing key reads 0, the same as a wrong kind.
  EXPECT_EQ(dictionary->integerForKey("missing"), 0);
}

TEST_F(APMPersistentDictionaryTest, RefusedKeysAndValuesAreLoggedAndChangeNothing) {
  LogCapture capture;
  auto dictionary = APMPersistentDictionary::initWithFileName("store");
  dictionary->setObject(Value("kept"), "k");
  // The write of "kept" reaches disk first, so no write is pending before the refused calls.
  clock_.advance(1);
  settle(*dictionary);
  ASSERT_FALSE(dictionary->hasPendingPersistence());

  // An empty key, an opaque object and a null value are each refused with a log line. They leave
  // "kept" in place and schedule no write.
  dictionary->setObject(Value("v"), "");
  EXPECT_FALSE(dictionary->objectForKey(""));
  dictionary->setObject(Value(std::make_shared<OpaqueObject>()), "k");
  dictionary->setObject(Value(nullptr), "k");
  EXPECT_EQ(dictionary->stringForKey("k"), "kept");
  EXPECT_FALSE(dictionary->hasPendingPersistence());
  EXPECT_TRUE(capture.contains("<DedArorarivuva>[I-ACS043002] Cannot set object for invalid "
                               "config key."));
  EXPECT_TRUE(capture.contains("<DedArorarivuva>[I-ACS043001] Cannot get object for invalid "
                               "config key."));
  EXPECT_TRUE(capture.contains("[I-ACS043003] Cannot set invalid object to config. Must be a "
                               "string, number, array, dictionary, date, or data. Value opaque"));

  // Only the top level is checked: the file cannot take this, and says so at the write.
  dictionary->setObject(Value(platform::Array{Value(std::make_shared<OpaqueObject>())}), "k");
  // The nested opaque value is accepted in memory, as arrayForKey shows. The write then fails and
  // logs, so the file still holds "kept".
  clock_.advance(1);
  settle(*dictionary);
  EXPECT_TRUE(capture.contains("[I-ACS043000] Cannot persist configs to disk"));
  EXPECT_TRUE(dictionary->arrayForKey("k"));
  const auto onDisk = platform::plist::readDictionaryFile(dictionary->filePath(), 1 << 20);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ((*onDisk)["k"], Value("kept"));
}

TEST_F(APMPersistentDictionaryTest, OnlyChangesScheduleAWriteAndABurstMakesOne) {
  auto dictionary = APMPersistentDictionary::initWithFileName("store");
  // Removing a missing key and clearing an empty dictionary change nothing, so no write is
  // scheduled.
  dictionary->removeObjectForKey("missing");
  dictionary->clearAllData();
  EXPECT_FALSE(dictionary->hasPendingPersistence());

  // Ten changes within half a second.
  for (int i = 0; i < 10; ++i) {
    // Changes land at 0, 0.05 … 0.45, and the clock ends at 0.5.
    dictionary->setInteger(i, "key" + std::to_string(i));
    clock_.advance(0.05);
  }
  EXPECT_TRUE(dictionary->hasPendingPersistence());
  // At 0.99 nothing is on disk yet, though the last change was at 0.45.
  clock_.advance(0.49);
  settle(*dictionary);
  EXPECT_FALSE(fs::exists(dictionary->filePath()));
  clock_.advance(0.01);  // one second after the first change
  settle(*dictionary);
  ASSERT_TRUE(fs::exists(dictionary->filePath()));
  EXPECT_FALSE(dictionary->hasPendingPersistence());
  const auto written = platform::plist::readDictionaryFile(dictionary->filePath(), 1 << 20);
  ASSERT_TRUE(written);
  // All ten keys arrive in the one write.
  EXPECT_EQ(written->size(), 10u);
  const std::uint64_t firstWrite = inodeOf(dictionary->filePath());
  clock_.advance(10);
  settle(*dictionary);
  // Ten seconds on, the inode is the same, so the burst made exactly one file write.
  EXPECT_EQ(inodeOf(dictionary->filePath()), firstWrite);

  // The same value again changes nothing; a new one makes one more write.
  dictionary->setInteger(3, "key3");
  // key3 already holds 3, so nothing is scheduled.
  EXPECT_FALSE(dictionary->hasPendingPersistence());
  dictionary->removeObjectForKey("key3");
  EXPECT_TRUE(dictionary->hasPendingPersistence());
  clock_.advance(1);
  settle(*dictionary);
  // After the removal, 9 keys remain on disk.
  EXPECT_EQ(platform::plist::readDictionaryFile(dictionary->filePath(), 1 << 20)->size(), 9u);
  dictionary->clearAllData();
  // Clearing a non-empty dictionary is a change, so a write is pending again.
  EXPECT_TRUE(dictionary->hasPendingPersistence());
}

TEST_F(APMPersistentDictionaryTest, AWriteReplacesTheFileWholeAndDisposalWritesAtOnce) {
  auto dictionary = APMPersistentDictionary::initWithFileName("store");
  dictionary->setObject(Value("one"), "k");
  clock_.advance(1);
  settle(*dictionary);
  const std::string path = dictionary->filePath();
  const auto before = platform::readFile(path, 1 << 20);
  // A reader that opened the file before the next write keeps reading the whole old file.
  const int reader = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  dictionary->setObject(Value("two"), "k");
  dictionary.reset();  // with the write pending
  // The disposal write is on disk by the time reset returns.
  EXPECT_EQ((*platform::plist::readDictionaryFile(path, 1 << 20))["k"], Value("two"));
  // The buffer is 16 bytes larger than the old file, so a longer file would show. Reading exactly
  // the old size and bytes means the file was replaced, not rewritten in place.
  std::string old(before->size() + 16, '\0');
  const ssize_t got = ::pread(reader, old.data(), old.size(), 0);
  ::close(reader);
  ASSERT_EQ(got, static_cast<ssize_t>(before->size()));
  EXPECT_EQ(0, std::memcmp(old.data(), before->bytes(), before->size()));
  // Nothing left behind beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(analyticsDirectory()), fs::directory_iterator{}),
            1);
  clock_.advance(5);  // the delayed write finds its dictionary gone
}

TEST_F(APMPersistentDictionaryTest, HostileFileBytesAreRefusedOrFiltered) {
  // Refused inputs: only a binary plist header, an empty buffer, and a buffer one byte over
  // kMaxFileSize.
  EXPECT_FALSE(
      APMPersistentDictionary::contentFromFileData(platform::Data::fromString("bplist00")));
  EXPECT_FALSE(APMPersistentDictionary::contentFromFileData(platform::Data::fromString("")));
  const auto big = std::string(APMPersistentDictionary::kMaxFileSize + 1, ' ');
  EXPECT_FALSE(APMPersistentDictionary::contentFromFileData(platform::Data::fromString(big)));
  // A valid binary plist loads, but its empty key is dropped.
  const auto kept = APMPersistentDictionary::contentFromFileData(
      *platform::plist::write(Value(platform::Dictionary{{"", Value(1)}, {"a", Value(2)}}),
                              platform::plist::Format::Binary));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->keys(), std::vector<std::string>{"a"});

  // An entry that could not be written again would stop every later write of the file.
  const std::string unwritable =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>bad</key><string>\xff\xfe</string><key>good</key><integer>1</integer>"
      "</dict></plist>";
  // The entry "bad" is dropped and "good" is kept, so the rest of the file still loads.
  const auto filtered =
      APMPersistentDictionary::contentFromFileData(platform::Data::fromString(unwritable));
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->keys(), std::vector<std::string>{"good"});
}

// Makes the bundle the main one for the rest of the process: this file's cases each run in a
// process of their own.
TEST_F(APMPersistentDictionaryTest, TheServiceInfoFileIsFoundInTheMainBundle) {
  // Before the file exists, both lookups return nothing.
  const fs::path bundle = home_.useBundle();
  EXPECT_FALSE(APMInfoPlistFileUtil::reroraServiceInfoPlistPath());
  EXPECT_FALSE(APMInfoPlistFileUtil::dictionaryFromReroraServiceInfoPlist());

  const fs::path file = bundle / "ReroraService-Info.plist";
  // An unparsable file is still found by path but gives no dictionary.
  writeText(file, "not a property list");
  EXPECT_EQ(APMInfoPlistFileUtil::reroraServiceInfoPlistPath(), file.string());
  EXPECT_FALSE(APMInfoPlistFileUtil::dictionaryFromReroraServiceInfoPlist());

  ASSERT_TRUE(platform::plist::writeFile(Value(platform::Dictionary{{"APP_ID", Value("1:2")}}),
                                         file.string(), platform::plist::Format::XML));
  // Once the file holds a real plist, its entries are returned as stored.
  const auto info = APMInfoPlistFileUtil::dictionaryFromReroraServiceInfoPlist();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["APP_ID"], Value("1:2"));
}

}  // namespace
