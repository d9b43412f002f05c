/*
 * Tests for the transport's platform layer, covering five areas. The shared application's
 * background tasks and terminate notification are checked first. RDTCORBackgroundTask must end
 * exactly once, whether expiry or completion comes first or they race on two threads. Next come
 * the text used in log lines and the rule by which reachability picks its current flags. The
 * archive file helpers are checked for the modes they write, their atomic writes, and the errors
 * reading returns, which tell corrupt archives apart from files that simply could not be read. The
 * shared application and reachability instance persist across the whole process, while each
 * archive test gets a fresh temporary home and loads RDTCORClock first.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORClock.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORLogCapture.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "platform/files.h"
#include "platform/notification_center.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Data;
using testing::ElementsAre;
using transport_testing::LogCapture;
using transport_testing::RecordingApplication;

// The shared application is one instance, and beginning a task here only answers the invalid
// identifier. Ending that identifier logs nothing, but ending any other (12) logs one success
// line.
TEST(RDTCORApplicationTest, BackgroundTasksAreNoneOnThisPlatform) {
  const auto app = RDTCORApplication::sharedApplication();
  EXPECT_EQ(app, RDTCORApplication::sharedApplication());
  EXPECT_FALSE(app->isRunningInBackground());
  // Lines are collected only from here on, so the earlier calls to sharedApplication cannot add to
  // what is compared below.
  LogCapture log(RDTCORLoggingLevelDebug);
  bool expired = false;
  EXPECT_EQ(app->beginBackgroundTaskWithName("RDTStorage", [&] { expired = true; }),
            RDTCORBackgroundIdentifierInvalid);
  // Checked straight after: ending the invalid identifier leaves the log empty and does not call
  // the expiry handler.
  app->endBackgroundTask(RDTCORBackgroundIdentifierInvalid);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(expired);
  app->endBackgroundTask(12);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[ReroraDataTransport][I-RDTCOR000000] Ending background task with "
                             "ID:12 was successful"});
}

// The shared application is created first; the observer then counts how many relayed
// kRDTCORApplicationWillTerminateNotification posts follow one platform post.
TEST(RDTCORApplicationTest, ThePlatformsTerminateNotificationIsPassedOn) {
  RDTCORApplication::sharedApplication();
  std::atomic<int> heard{0};
  const auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kRDTCORApplicationWillTerminateNotification, nullptr, nullptr,
      [&](const platform::Notification&) { ++heard; });
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationWillTerminateNotification);
  // Removed before the check because the handler holds `heard` by reference, and a later post
  // after this test returns would touch a dead variable.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  // The count is read right after post, so delivery is expected synchronously and exactly once.
  EXPECT_EQ(heard.load(), 1);
}

TEST(RDTCORBackgroundTaskTest, TheTaskEndsOnceWhicheverOfExpiryAndWorkComesFirst) {
  // identifier is what RecordingApplication hands back on begin; expireFirst decides whether
  // expiry fires before the first end() or between the two.
  struct Case {
    const char* name;
    RDTCORBackgroundIdentifier identifier;
    bool expireFirst;
    std::vector<bool> ends;                         // what each end() answers
    std::vector<bool> expiries;                     // what onExpiry heard
    std::vector<RDTCORBackgroundIdentifier> ended;  // what the application was told
  } const cases[] = {
      {"work first", 7, false, {true, false}, {false}, {7}},
      {"expiry first", 7, true, {false, false}, {true}, {7}},
      {"no task begun", RDTCORBackgroundIdentifierInvalid, false, {false, false}, {false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "work first" trace: task.end() answers true and tells the application 7, the later expiry
    // reports wasRunning false, and copy.end() answers false.
    const auto application = std::make_shared<RecordingApplication>(c.identifier);
    std::vector<bool> expiries;
    // The handler records the wasRunning flag passed on expiry; "expiry first" hears true, and the
    // other cases hear false.
    const RDTCORBackgroundTask task(application, "RDTTest",
                                    [&](bool wasRunning) { expiries.push_back(wasRunning); });
    // A copy, as the work's completion holds one, shares the task.
    const RDTCORBackgroundTask copy = task;
    std::vector<bool> ends;
    if (c.expireFirst) application->expireLastTask();
    // In "expiry first" the task is already over, so even this first end answers false.
    ends.push_back(task.end());
    if (!c.expireFirst) application->expireLastTask();
    // The copy shares the ended state, so in every case a second end answers false.
    ends.push_back(copy.end());
    // Begin is asked once, with the given name, even when the application answers the invalid
    // identifier.
    EXPECT_THAT(application->names(), ElementsAre("RDTTest"));
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(expiries, c.expiries);
    EXPECT_EQ(application->ended(), c.ended);
  }

  // Without an application there is no task, and nothing to end.
  EXPECT_FALSE(RDTCORBackgroundTask(nullptr, "RDTTest").end());
  // The application gone before the end: nothing is told, the task is still over.
  auto gone = std::make_shared<RecordingApplication>(3);
  const RDTCORBackgroundTask orphan(gone, "RDTTest");
  gone.reset();
  // The first end still answers true and a second one false, the same as with a live application.
  EXPECT_TRUE(orphan.end());
  EXPECT_FALSE(orphan.end());
}

// The expiry and the end run at the same moment 200 times; the application must hear of 9 exactly
// once in every round, and ASSERT stops at the first round that fails.
TEST(RDTCORBackgroundTaskTest, ExpiryAndWorkRacingOnTwoThreadsEndTheTaskOnce) {
  for (int round = 0; round < 200; ++round) {
    const auto application = std::make_shared<RecordingApplication>(9);
    const RDTCORBackgroundTask task(application, "RDTTest");
    std::atomic<bool> go{false};
    std::thread expiring([&] {
      while (!go) std::this_thread::yield();
      application->expireLastTask();
    });
    go = true;
    task.end();
    expiring.join();
    ASSERT_EQ(application->ended(), std::vector<RDTCORBackgroundIdentifier>{9}) << round;
    // Whichever side won the race, the task is over afterwards.
    EXPECT_FALSE(task.end());
  }
}

TEST(RDTCORLogTextTest, ErrorsAndObjectsReadTheSameWhereverTheyAreLogged) {
  // A null error reads "(null)"; any other error reads the same as its own description().
  EXPECT_EQ(RDTCORErrorText(nullptr), "(null)");
  const auto error = platform::makeError("RDTCORFlatFileStorage", 0);
  EXPECT_EQ(RDTCORErrorText(error), error->description());

  EXPECT_EQ(RDTCORDescribe(std::shared_ptr<RDTCORApplicationProtocol>()), "(null)");
  // Under the object's own type, whatever the pointer's type says.
  const std::shared_ptr<RDTCORApplicationProtocol> application =
      std::make_shared<RecordingApplication>();
  // The text names the object's dynamic type, namespace included, then its address in hex, all
  // inside angle brackets.
  const std::string text = RDTCORDescribe(application);
  EXPECT_THAT(text, testing::StartsWith("<transport_testing::RecordingApplication: 0x"));
  EXPECT_THAT(text, testing::EndsWith(">"));
}

TEST(RDTCORReachabilityTest, CurrentFlagsAreTheStartFlagsUntilAChangeOtherThanZero) {
  const auto reachability = RDTCORReachability::sharedInstance();
  // The platform delivers the first flags it finds as a change, from its own poll; let that
  // one land first (one of 0 would change nothing), so that only this case's changes follow.
  const auto routes = [](const char* file) {
    // Reads the whole file; a file that cannot be opened gives an empty string.
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (platform::NetworkReachabilityFlagsForHost("0.0.0.0", routes("/proc/net/route"),
                                                routes("/proc/net/ipv6_route")) != 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reachability->callbackFlags() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A first report must have landed, or it could overwrite the flags this case sets.
    ASSERT_NE(reachability->callbackFlags(), 0u);
  }
  reachability->setFlags(platform::kNetworkReachabilityFlagsReachable |
                         platform::kNetworkReachabilityFlagsIsDirect);
  // With callback flags at 0, currentFlags falls back to the start flags set just above.
  reachability->setCallbackFlags(0);
  EXPECT_EQ(RDTCORReachability::currentFlags(), platform::kNetworkReachabilityFlagsReachable |
                                                    platform::kNetworkReachabilityFlagsIsDirect);
  // Any nonzero callback flags replace the start flags outright, here to ConnectionRequired alone.
  reachability->setCallbackFlags(platform::kNetworkReachabilityFlagsConnectionRequired);
  EXPECT_EQ(RDTCORReachability::currentFlags(),
            platform::kNetworkReachabilityFlagsConnectionRequired);
  // Going back to 0 restores the start flags; they were never overwritten.
  reachability->setCallbackFlags(0);
  EXPECT_EQ(RDTCORReachability::currentFlags(), platform::kNetworkReachabilityFlagsReachable |
                                                    platform::kNetworkReachabilityFlagsIsDirect);
}

TEST(RDTCORReachabilityTest, ReachableMeansBitTwoWithoutBitFour) {
  struct Case {
    platform::NetworkReachabilityFlags flags;
    bool reachable;
  } const cases[] = {{0, false}, {2, true}, {2 | 4, false}, {4, false}, {2 | 1 | (1u << 17), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(RDTCORFlagsSayReachable(c.flags), c.reachable) << c.flags;
    EXPECT_FALSE(RDTCORFlagsSayCellular(c.flags));
  }
}

class RDTCORArchiveFilesTest : public testing_support::TemporaryHomeTest {
 protected:
  // Runs before every test, ahead of any archiving or unarchiving of clock_.
  void SetUp() override { RDTCORClock::load(); }
  // The value every test archives, and that decoded copies are compared against.
  std::shared_ptr<RDTCORClock> clock_ = std::make_shared<RDTCORClock>(1, 2, 3, 4);
};

TEST_F(RDTCORArchiveFilesTest, AnArchiveIsWrittenOwnerOnlyAndReadsBack) {
  // Both a/ and b/ are missing, so writing must also create the parent folders.
  const auto path = home_.path() / "a/b/clock";
  platform::ErrorPtr error;
  const auto data = RDTCORArchiveToPath(clock_, path, &error);
  ASSERT_TRUE(data);
  EXPECT_FALSE(error);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The 0777 mask drops the file-type bits, leaving only the permissions: owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  // The created parent folder is owner-only as well.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const auto decoded = RDTCORUnarchiveFromPath<RDTCORClock>(kRDTCORClockClassName, path, &error);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isEqual(*clock_));

  // Without a path only the bytes are made.
  EXPECT_EQ(RDTCORArchiveToPath(clock_, {}), data);
}

TEST_F(RDTCORArchiveFilesTest, AParentThatCannotBeMadeWritesNothing) {
  // A plain file stands where a parent folder is needed, so no folder can be made under it.
  std::ofstream(home_.path() / "file") << "in the way";
  const auto path = home_.path() / "file/sub/clock";
  LogCapture log(RDTCORLoggingLevelDebug);
  platform::ErrorPtr error;
  EXPECT_FALSE(RDTCORArchiveToPath(clock_, path, &error));
  EXPECT_TRUE(error);
  // The failure leaves no partial folder tree behind.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "file/sub"));
  EXPECT_TRUE(log.contains("Attempt to create directory failed: path:" + path.string()));

  error.reset();
  // The atomic write alone fails at the same path and also reports an error.
  EXPECT_FALSE(RDTCORWriteFileAtomically(Data::fromString("x"), path, &error));
  EXPECT_TRUE(error);
}

TEST_F(RDTCORArchiveFilesTest, AFailedWriteStillHandsBackTheArchive) {
  const auto path = home_.path() / "folder";
  // The target is a folder with content, which the write must leave intact.
  std::filesystem::create_directories(path / "inside");
  platform::ErrorPtr error;
  // The write fails with an error, yet the archive bytes are still returned.
  EXPECT_TRUE(RDTCORArchiveToPath(clock_, path, &error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(RDTCORArchiveFilesTest, WritingToAnEmptyPathFailsWithoutAnError) {
  platform::ErrorPtr error;
  // An empty path answers false and leaves the error untouched.
  EXPECT_FALSE(RDTCORWriteFileAtomically(Data::fromString("x"), {}, &error));
  EXPECT_FALSE(error);

  const auto path = home_.path() / "lib/counter";
  // The same error pointer is reused and stays null on success; the missing folder lib/ is
  // created.
  EXPECT_TRUE(RDTCORWriteFileAtomically(Data::fromString("abcd"), path, &error));
  EXPECT_FALSE(error);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcd");
}

TEST_F(RDTCORArchiveFilesTest, FilesThatCannotBeReadAreToldApartFromFilesThatHoldNoArchive) {
  namespace fs = std::filesystem;
  const fs::path archive = home_.path() / "archive";
  ASSERT_TRUE(RDTCORArchiveToPath(clock_, archive));
  const fs::path unreadable = home_.path() / "unreadable";
  fs::copy_file(archive, unreadable);
  fs::permissions(unreadable, fs::perms::none);
  const fs::path huge = home_.path() / "huge";
  std::ofstream(huge) << "x";
  // One byte over the limit, so the size alone must be refused before any decoding.
  fs::resize_file(huge, kRDTCORMaxArchiveFileSize + 1);
  const fs::path garbage = home_.path() / "garbage";
  std::ofstream(garbage) << "bplist00 but not really";
  const fs::path pipe = home_.path() / "pipe";
  // A FIFO with no writer.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(home_.path() / "none", home_.path() / "dangling");
  // A link to a real archive is followed and decodes.
  fs::create_symlink(archive, home_.path() / "link");

  struct Case {
    const char* name;
    fs::path path;
    bool decodes;
    std::int64_t code;
    bool corrupt;
  } const cases[] = {
      {"an archive", archive, true, 0, false},
      {"a link to one", home_.path() / "link", true, 0, false},
      {"missing", home_.path() / "missing", false, platform::kFileReadNoSuchFileError, false},
      {"a link to nothing", home_.path() / "dangling", false, platform::kFileReadNoSuchFileError,
       false},
      {"without permission", unreadable, false, platform::kFileReadUnknownError, false},
      {"too large", huge, false, platform::kCoderReadCorruptError, true},
      {"not an archive", garbage, false, platform::kCoderReadCorruptError, true},
      // Opened, a pipe without a writer would block the caller for ever.
      {"a pipe", pipe, false, platform::kCoderReadCorruptError, true},
      {"a folder", home_.path(), false, platform::kCoderReadCorruptError, true},
  };
  // Held for the whole loop, so the file with no permissions is refused by the reads below.
  transport_testing::WithoutFileReadPrivilege asUser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ErrorPtr error;
    const auto decoded =
        RDTCORUnarchiveFromPath<RDTCORClock>(kRDTCORClockClassName, c.path, &error);
    EXPECT_EQ(decoded != nullptr, c.decodes);
    // Successful decodes carry no error to check.
    if (c.decodes) continue;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(error->code(), c.code);
    // Only the too-large, garbage, pipe and folder cases are judged corrupt; missing or unreadable
    // files are not.
    EXPECT_EQ(RDTCORIsCorruptArchiveError(error), c.corrupt);
  }
}

// The store opens what its listing says is a plain file without examining it first; an entry
// replaced meanwhile by a pipe or a folder must still be refused without blocking, and the size
// check comes before any read either way.
TEST_F(RDTCORArchiveFilesTest, AnEntryOfAnOpenFolderIsSizedBeforeItIsRead) {
  namespace fs = std::filesystem;
  const fs::path archive = home_.path() / "archive";
  ASSERT_TRUE(RDTCORArchiveToPath(clock_, archive));
  // The archive's size sets both the size of "longer" and the size admit is expected to see.
  const std::uint64_t archiveBytes = fs::file_size(archive);
  ASSERT_EQ(::mkfifo((home_.path() / "pipe").c_str(), 0600), 0);
  fs::create_directories(home_.path() / "folder");
  fs::create_symlink(archive, home_.path() / "link");
  // Three times the archive's size, and read first in the table, so the shared buffer holds extra
  // bytes when "archive" is read next.
  std::ofstream(home_.path() / "longer") << std::string(archiveBytes * 3, 'x');
  std::ofstream(home_.path() / "huge") << "x";
  fs::resize_file(home_.path() / "huge", kRDTCORMaxArchiveFileSize + 1);
  // Entries are opened relative to this folder's descriptor, by bare name.
  const auto folder = platform::FolderHandle::open(home_.path());
  ASSERT_TRUE(folder);

  // One buffer for every read, as a batch uses it: what a longer file left in it must not
  // show in the next.
  platform::Data buffer;
  // All bits set, a size no case offers, to mark that admit was never called.
  constexpr std::uint64_t kNotSized = ~std::uint64_t{0};
  struct Case {
    const char* name;
    bool listedAsFile;
    bool decodes;
    bool corrupt;
    std::uint64_t sized;
    bool namedInError;
  } const cases[] = {
      {"longer", true, false, true, archiveBytes * 3, false},
      {"archive", true, true, false, archiveBytes, false},
      {"archive", false, true, false, archiveBytes, false},
      {"link", false, true, false, archiveBytes, false},
      {"pipe", true, false, true, 0, true},
      {"pipe", false, false, true, 0, true},
      {"folder", true, false, true, 0, true},
      {"huge", true, false, true, kRDTCORMaxArchiveFileSize + 1, true},
      {"missing", true, false, false, kNotSized, true},
  };
  for (const Case& c : cases) {
    // Each case runs twice, with admit accepting the entry and then refusing it.
    for (const bool admitted : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (c.listedAsFile ? " listed as a file" : "") +
                   (admitted ? "" : ", refused"));
      std::uint64_t sized = kNotSized;
      // admit records the size it is offered and answers whether the entry may be read now.
      const std::function<bool(std::uint64_t)> admit = [&](std::uint64_t size) {
        sized = size;
        return admitted;
      };
      platform::ErrorPtr error;
      // The result comes back untyped and is cast to RDTCORClock; a decode of any other class
      // would come out null.
      const auto decoded = std::dynamic_pointer_cast<RDTCORClock>(
          RDTCORUnarchiveFromFileAt(kRDTCORClockClassName, folder->descriptor(), c.name,
                                    c.listedAsFile, admit, folder->path(), buffer, &error));
      EXPECT_EQ(sized, c.sized);
      // Refused after sizing, even "huge" yields neither an object nor an error. "missing" is
      // never sized, so it always goes on to the checks below.
      if (!admitted && c.sized != kNotSized) {
        EXPECT_FALSE(decoded);
        EXPECT_FALSE(error) << "what waits is no failure";
        continue;
      }
      EXPECT_EQ(decoded != nullptr, c.decodes);
      if (decoded) {
        EXPECT_TRUE(decoded->isEqual(*clock_));
      }
      if (c.decodes) continue;
      ASSERT_TRUE(error);
      EXPECT_EQ(RDTCORIsCorruptArchiveError(error), c.corrupt);
      if (c.namedInError) {
        // The error names the full path: the folder's path joined with the entry's name.
        EXPECT_EQ(error->userInfo()[platform::kFilePathErrorKey],
                  platform::Value((home_.path() / c.name).string()));
      }
    }
  }
}

TEST_F(RDTCORArchiveFilesTest, AProcessOutOfDescriptorsReadsNothingButCondemnsNothing) {
  const auto path = home_.path() / "archive";
  ASSERT_TRUE(RDTCORArchiveToPath(clock_, path));
  platform::ErrorPtr error;
  {
    // Inside this block no descriptor can be opened, and the limit is lifted when the block ends.
    transport_testing::DescriptorLimit limit(0);
    EXPECT_FALSE(RDTCORUnarchiveFromPath(kRDTCORClockClassName, path, &error));
  }
  ASSERT_TRUE(error);
  // Running out of descriptors is a plain read failure, not corruption, so the archive is not
  // condemned.
  EXPECT_EQ(error->code(), platform::kFileReadUnknownError);
  EXPECT_FALSE(RDTCORIsCorruptArchiveError(error));
  EXPECT_FALSE(RDTCORIsCorruptArchiveError(nullptr));
  // Once descriptors are available again, the same file decodes.
  EXPECT_TRUE(RDTCORUnarchiveFromPath(kRDTCORClockClassName, path));
}

}  // namespace
