// The crash reporter's own defaults file under a temporary home, one process per case (the store
// is process-wide and fixes its path at first use): where it lives, typed reads, writes only on
// change, damaged files and folders in its place set aside, failed writes, and values moved over
// from the application's user defaults.
#include "crash/reports/storage/ZIRCRSUserDefaults.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/user_defaults.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_user_defaults_test {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;

constexpr const char* kDirectoryLine =
    "Found directory where file expected. Removing conflicting directory";
constexpr const char* kUnreadableLine = "Failed to read existing UserDefaults file";

// Where the store puts its file, worked out before the store exists so that a test can plant
// something there first.
fs::path expectedFileURL() {
  return platform::applicationSupportDirectory() / ZIRCRSApplicationGetBundleIdentifier() /
         "com.zaruvika" / "CRSUserDefaults.plist";
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string xmlPlist(const Value& value) {
  const auto data = platform::plist::write(value, platform::plist::Format::XML);
  return std::string(reinterpret_cast<const char*>(data->bytes()), data->size());
}

// The entries beside the file that were set aside as damaged.
std::vector<fs::path> setAsideBeside(const fs::path& file) {
  std::vector<fs::path> found;
  if (!fs::exists(file.parent_path())) return found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Identifies one version of the file: an atomic write makes a new inode and a new time.
struct Stamp {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const Stamp& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

Stamp stampOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mtim};
}

class ZIRCRSUserDefaultsTest : public testing_support::TemporaryHomeTest {
 protected:
  // Lines already queued by earlier calls are written before the capture starts.
  static std::unique_ptr<LogCapture> freshCapture() {
    ZULLoggerFlush();
    return std::make_unique<LogCapture>();
  }
};

TEST_F(ZIRCRSUserDefaultsTest, LivesUnderApplicationSupportNamedForTheBundleWithSlashesReplaced) {
  home_.useBundle({{"CFBundleIdentifier", "com.example/tools/app"}});
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  EXPECT_EQ(store, ZIRCRSUserDefaults::standardUserDefaults());
  EXPECT_EQ(store->directoryURL(),
            platform::applicationSupportDirectory() / "com.example_tools_app" / "com.zaruvika");
  EXPECT_EQ(store->fileURL(), store->directoryURL() / "CRSUserDefaults.plist");
  EXPECT_TRUE(store->dictionaryRepresentation().empty());
  EXPECT_FALSE(fs::exists(store->directoryURL())) << "nothing is written before a change";
}

TEST_F(ZIRCRSUserDefaultsTest, TypedReadsAnswerOnlyForTheirOwnKindOfValue) {
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  store->setObject(Value("YES"), "yes-text");
  store->setObject(Value("42"), "number-text");
  store->setBool(true, "flag");
  store->setInteger(-7, "count");
  store->setObject(Value(2.9), "real");
  store->setObject(Value(Array{1}), "list");

  struct Case {
    const char* key;
    std::optional<std::string> string;
    bool boolean;
    std::int64_t integer;
  };
  const Case cases[] = {
      {"yes-text", "YES", false, 0},      {"number-text", "42", false, 0},
      {"flag", std::nullopt, true, 1},    {"count", std::nullopt, true, -7},
      {"real", std::nullopt, true, 2},    {"list", std::nullopt, false, 0},
      {"absent", std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store->stringForKey(c.key), c.string);
    EXPECT_EQ(store->boolForKey(c.key), c.boolean);
    EXPECT_EQ(store->integerForKey(c.key), c.integer);
  }
  EXPECT_EQ(store->objectForKey("list"), Value(Array{1}));
  EXPECT_FALSE(store->objectForKey("absent"));

  store->setObject(std::nullopt, "list");
  store->setObject(Value(), "real");
  store->setString(std::nullopt, "yes-text");
  store->removeObjectForKey("count");
  EXPECT_EQ(store->dictionaryRepresentation().keys(),
            (std::vector<std::string>{"number-text", "flag"}));
  store->removeAllObjects();
  EXPECT_TRUE(store->dictionaryRepresentation().empty());
}

TEST_F(ZIRCRSUserDefaultsTest, SynchronizeWritesOnlyWhenTheValuesDifferFromTheFile) {
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  store->setString("A1B2", "com.zaruvika.iuuid");
  store->setInteger(2, "com.zaruvika.data_collection");
  store->synchronize();
  EXPECT_TRUE(store->synchronizeWroteToDisk());
  const Dictionary written{{"com.zaruvika.iuuid", "A1B2"}, {"com.zaruvika.data_collection", 2}};
  EXPECT_EQ(platform::plist::readDictionaryFile(store->fileURL().string(), 1 << 20), written);
  EXPECT_EQ(store->persistedDataDictionary(), written);
  struct stat info {};
  ASSERT_EQ(::stat(store->fileURL().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store->directoryURL().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Setting a value again, or changing one and changing it back, leaves nothing to write.
  const Stamp before = stampOf(store->fileURL());
  store->setInteger(2, "com.zaruvika.data_collection");
  store->setString("other", "com.zaruvika.iuuid");
  store->setString("A1B2", "com.zaruvika.iuuid");
  store->synchronize();
  EXPECT_FALSE(store->synchronizeWroteToDisk());
  EXPECT_TRUE(stampOf(store->fileURL()) == before);

  store->removeObjectForKey("com.zaruvika.iuuid");
  store->synchronize();
  EXPECT_TRUE(store->synchronizeWroteToDisk());
  EXPECT_EQ(platform::plist::readDictionaryFile(store->fileURL().string(), 1 << 20),
            (Dictionary{{"com.zaruvika.data_collection", 2}}));
}

TEST_F(ZIRCRSUserDefaultsTest, StartsWithTheValuesOfAnExistingFile) {
  const Dictionary stored{{"com.zaruvika.iuuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                          {"com.zaruvika.data_collection", 1}};
  writeBytes(expectedFileURL(), xmlPlist(Value(stored)));
  const Stamp planted = stampOf(expectedFileURL());

  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  EXPECT_EQ(store->dictionaryRepresentation(), stored);
  EXPECT_EQ(store->persistedDataDictionary(), stored);
  EXPECT_EQ(store->integerForKey("com.zaruvika.data_collection"), 1);
  store->synchronize();
  EXPECT_FALSE(store->synchronizeWroteToDisk());
  EXPECT_TRUE(stampOf(store->fileURL()) == planted);
}

TEST_F(ZIRCRSUserDefaultsTest,
       AFolderInTheFilesPlaceIsSetAsideWithItsContentsAndTheStoreStartsEmpty) {
  const fs::path file = expectedFileURL();
  writeBytes(file / "kept.txt", "what the folder held");
  auto capture = freshCapture();

  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  EXPECT_TRUE(store->dictionaryRepresentation().empty());
  EXPECT_EQ(capture->count(kDirectoryLine), 1);
  const std::vector<fs::path> aside = setAsideBeside(file);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readBytes(aside[0] / "kept.txt"), "what the folder held");

  store->setBool(true, "flag");
  store->synchronize();
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(platform::plist::readDictionaryFile(file.string(), 1 << 20), (Dictionary{{"flag", true}}));
}

TEST_F(ZIRCRSUserDefaultsTest, AnUnreadableFileIsReportedSetAsideAndNotWrittenOver) {
  const fs::path file = expectedFileURL();
  writeBytes(file, "not a property list");
  auto capture = freshCapture();

  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  EXPECT_TRUE(store->dictionaryRepresentation().empty());
  EXPECT_EQ(capture->count(kUnreadableLine), 1);

  store->setInteger(1, "com.zaruvika.data_collection");
  store->synchronize();
  EXPECT_EQ(platform::plist::readDictionaryFile(file.string(), 1 << 20),
            (Dictionary{{"com.zaruvika.data_collection", 1}}));
  const std::vector<fs::path> aside = setAsideBeside(file);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readBytes(aside[0]), "not a property list");
}

// The reader alone, on every kind of file it refuses: each one reads as empty, is reported once
// and keeps its bytes beside the file's place.
TEST_F(ZIRCRSUserDefaultsTest, TheReaderRefusesDamagedFilesAndKeepsTheirBytes) {
  std::string deepXML = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  for (int i = 0; i < 600; ++i) deepXML += "<array>";
  for (int i = 0; i < 600; ++i) deepXML += "</array>";
  deepXML += "</plist>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 not a list"},
      {"empty", ""},
      {"an array at the top", xmlPlist(Value(Array{1, 2}))},
      {"a string at the top", xmlPlist(Value("text"))},
      {"truncated binary", std::string("bplist00\xd1\x01\x02", 11)},
      {"nested past the bound", deepXML},
      {"longer than the bound",
       xmlPlist(
           Value(Dictionary{{"big", std::string(kZIRCRSUserDefaultsMaximumFileLength, 'x')}}))},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file =
        home_.path() / ("case" + std::to_string(++index)) / "CRSUserDefaults.plist";
    writeBytes(file, c.bytes);
    auto capture = freshCapture();
    EXPECT_TRUE(ZIRCRSUserDefaults::loadDictionaryFromFile(file).empty());
    EXPECT_EQ(capture->count(kUnreadableLine), 1);
    EXPECT_FALSE(fs::exists(file));
    const std::vector<fs::path> aside = setAsideBeside(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readBytes(aside[0]), c.bytes);
  }

  // Things that are no file at all: read, the pipe and the device never ended; left in place,
  // the loop of links was written over without a word.
  const std::pair<const char*, std::function<void(const fs::path&)>> places[] = {
      {"a pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"a loop of links", [](const fs::path& file) { fs::create_symlink(file, file); }},
  };
  for (const auto& [what, make] : places) {
    SCOPED_TRACE(what);
    const fs::path file =
        home_.path() / ("case" + std::to_string(++index)) / "CRSUserDefaults.plist";
    fs::create_directories(file.parent_path());
    make(file);
    auto capture = freshCapture();
    EXPECT_TRUE(ZIRCRSUserDefaults::loadDictionaryFromFile(file).empty());
    EXPECT_EQ(capture->count(kUnreadableLine), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(setAsideBeside(file).size(), 1u);
  }

  // Nothing there is nothing to report.
  auto capture = freshCapture();
  EXPECT_TRUE(
      ZIRCRSUserDefaults::loadDictionaryFromFile(home_.path() / "none" / "x.plist").empty());
  EXPECT_TRUE(capture->lines().empty());
  // A binary list reads like an XML one.
  const fs::path binary = home_.path() / "binary.plist";
  const auto data =
      platform::plist::write(Value(Dictionary{{"k", 3}}), platform::plist::Format::Binary);
  writeBytes(binary, std::string(reinterpret_cast<const char*>(data->bytes()), data->size()));
  EXPECT_EQ(ZIRCRSUserDefaults::loadDictionaryFromFile(binary), (Dictionary{{"k", 3}}));
}

TEST_F(ZIRCRSUserDefaultsTest, AFailedWriteKeepsTheValuesInMemoryAndIsTriedAgain) {
  const fs::path file = expectedFileURL();
  // A plain file where the store's folder's parent belongs: neither the folder nor the file can
  // be made.
  const fs::path blocker = file.parent_path().parent_path();
  writeBytes(blocker, "in the way");
  auto capture = freshCapture();

  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  store->setString("value", "key");
  store->synchronize();
  EXPECT_TRUE(store->synchronizeWroteToDisk());
  EXPECT_EQ(capture->count("Failed to create directory with error: "), 1);
  EXPECT_EQ(capture->count("Unable to open file for writing at path " + file.string()), 1);
  EXPECT_EQ(store->stringForKey("key"), "value");
  EXPECT_TRUE(store->persistedDataDictionary().empty());

  fs::remove(blocker);
  store->synchronize();
  EXPECT_TRUE(store->synchronizeWroteToDisk());
  EXPECT_EQ(platform::plist::readDictionaryFile(file.string(), 1 << 20), (Dictionary{{"key", "value"}}));
}

// Something that is no folder where the store's own folder belongs: left there, it failed every
// write without a word at every launch, and the values were lost. Each kind is set aside, what a
// file held kept beside it, and the write goes through.
TEST_F(ZIRCRSUserDefaultsTest, SomethingThatIsNoFolderInTheFoldersPlaceIsSetAsideAndWrittenPast) {
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  const fs::path folder = store->directoryURL();
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::pair<const char*, std::function<void(const fs::path&)>> places[] = {
      {"a file", [](const fs::path& at) { writeBytes(at, "what the file held"); }},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"a loop of links", [](const fs::path& at) { fs::create_symlink(at, at); }},
      {"a link to nothing", [](const fs::path& at) { fs::create_symlink(at / "gone", at); }},
      // A link to a real folder would carry the file out of the user's folders.
      {"a link to a folder",
       [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); }},
  };
  std::int64_t round = 0;
  for (const auto& [what, make] : places) {
    SCOPED_TRACE(what);
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder.parent_path());
    make(folder);
    auto capture = freshCapture();
    store->setInteger(++round, "com.zaruvika.data_collection");
    store->synchronize();
    EXPECT_EQ(platform::plist::readDictionaryFile(store->fileURL().string(), 1 << 20),
              (Dictionary{{"com.zaruvika.data_collection", round}}));
    EXPECT_EQ(store->persistedDataDictionary(), store->dictionaryRepresentation());
    const std::vector<fs::path> aside = setAsideBeside(folder);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(capture->count(folder.string() + " was "), 1);
    EXPECT_EQ(capture->count(", not a folder; it was set aside as " + aside[0].string()), 1);
    if (round == 1) {
      EXPECT_EQ(readBytes(aside[0]), "what the file held");
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// One launch of the crash reporter's identity: the install identifier it settles on, and how
// many lines named the defaults file.
TEST(ZIRCRSUserDefaultsLaunch, DISABLED_PrintInstallIdentifier) {
  testing_support::ActingAsAnotherUser::settleInChild();
  ZULLoggerFlush();
  LogCapture capture;
  ZIRCRSInstallIdentifierModel model(std::shared_ptr<ZIRInstallations>{});
  ZULLoggerFlush();
  std::printf("install identifier: %s\nlines naming the file: %d\n", model.installID().c_str(),
              capture.count(expectedFileURL().string()));
}

struct Launch {
  std::string installID;
  int linesNamingTheFile = -1;
};

Launch launchOnce() {
  const auto result = testing_support::runTestInChildProcess(
      "ZIRCRSUserDefaultsLaunch.DISABLED_PrintInstallIdentifier");
  EXPECT_TRUE(result.passed()) << result.output;
  Launch launch;
  const std::string idLabel = "install identifier: ", linesLabel = "lines naming the file: ";
  if (const auto at = result.output.find(idLabel); at != std::string::npos) {
    launch.installID = result.output.substr(at + idLabel.size(), 36);
  }
  if (const auto at = result.output.find(linesLabel); at != std::string::npos) {
    launch.linesNamingTheFile = std::atoi(result.output.c_str() + at + linesLabel.size());
  }
  return launch;
}

// A defaults file its user may not read (mode 000, as root never meets it: the launches act as
// an unprivileged user) holds the install identifier: it was written over at every launch, with
// the old mode kept, so that a new identifier came at every launch for good. Now each such
// launch leaves it as it is, says so once, and once the file is readable again every launch
// reads the identifier it always held.
TEST_F(ZIRCRSUserDefaultsTest, AnUnreadableFileKeepsTheInstallIdentifierForWhenItIsReadable) {
  testing_support::ActingAsAnotherUser nobody(home_);
  if (!nobody.acting()) GTEST_SKIP() << "cannot act as another user here";
  const fs::path file = expectedFileURL();
  const std::string original = launchOnce().installID;
  ASSERT_EQ(original.size(), 36u);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const Stamp before = stampOf(file);
  for (int launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE("unreadable, launch " + std::to_string(launch));
    const Launch unreadable = launchOnce();
    EXPECT_EQ(unreadable.installID.size(), 36u);
    EXPECT_NE(unreadable.installID, original);
    EXPECT_EQ(unreadable.linesNamingTheFile, 1);
    EXPECT_TRUE(stampOf(file) == before);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::none);
    EXPECT_TRUE(setAsideBeside(file).empty());
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  for (int launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE("readable, launch " + std::to_string(launch));
    const Launch readable = launchOnce();
    EXPECT_EQ(readable.installID, original);
    EXPECT_EQ(readable.linesNamingTheFile, 0);
  }
}

TEST_F(ZIRCRSUserDefaultsTest, MigrationMovesValuesOverFromTheApplicationsDefaults) {
  const auto appDefaults = platform::UserDefaults::standard();
  appDefaults->setObject("com.zaruvika.iuuid", Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  appDefaults->setObject("unlisted", Value(5));
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();

  // Nothing listed is there: nothing is written.
  store->migrateFromNSUserDefaults({"com.zaruvika.data_collection"});
  EXPECT_FALSE(fs::exists(store->fileURL()));

  store->migrateFromNSUserDefaults({"com.zaruvika.iuuid", "com.zaruvika.data_collection"});
  const Dictionary moved{{"com.zaruvika.iuuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}};
  EXPECT_EQ(store->dictionaryRepresentation(), moved);
  EXPECT_EQ(platform::plist::readDictionaryFile(store->fileURL().string(), 1 << 20), moved);
  EXPECT_FALSE(appDefaults->objectForKey("com.zaruvika.iuuid"));
  EXPECT_EQ(appDefaults->objectForKey("unlisted"), Value(5));
}

TEST_F(ZIRCRSUserDefaultsTest, ReadingByMigratingPrefersThisStoreThenMovesTheApplicationsValue) {
  const auto appDefaults = platform::UserDefaults::standard();
  appDefaults->setObject("both", Value("theirs"));
  appDefaults->setObject("theirs-only", Value(7));
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  store->setString("ours", "both");

  EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("both"), Value("ours"));
  EXPECT_EQ(appDefaults->objectForKey("both"), Value("theirs"));

  EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("theirs-only"), Value(7));
  EXPECT_FALSE(appDefaults->objectForKey("theirs-only"));
  EXPECT_EQ((*platform::plist::readDictionaryFile(store->fileURL().string(), 1 << 20))["theirs-only"],
            Value(7));

  EXPECT_FALSE(store->objectForKeyByMigratingFromNSUserDefaults("nowhere"));
  EXPECT_FALSE(store->objectForKeyByMigratingFromNSUserDefaults(""));
}

}  // namespace zircrs_user_defaults_test
