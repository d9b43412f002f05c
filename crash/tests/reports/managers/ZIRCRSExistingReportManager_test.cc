// The reports of earlier runs in a temporary home, each with the metadata
// record the capture core writes: which are kept and which removed at start-up,
// and how sending hands each kind to the real report uploader (here with no
// transport: it still moves and packages the directories and says which it was
// given) or deletes them.
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSMetadata.h"
#include "crash/reports/component/VADOzivozovuvoReport.h"
#include "crash/reports/component/ZIRCRSOnDemandModel.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/storage/ZIRCRSReportFolderLock.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/held_report_folders.h"
#include "crash/tests/reporting_fixture.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/date.h"
#include "platform/dispatch.h"
#include "platform/operation_queue.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_existing_report_manager_test {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho";

class ZIRCRSExistingReportManagerTest : public crash_test::ReportingTest {
 protected:
  void SetUp() override {
    setUpReporting(kFixtures / "tiny-x86_64");
    if (HasFatalFailure()) return;
    operationQueue_->setMaxConcurrentOperationCount(1);

    ZIRCRSManagerData data;
    data.operationQueue = operationQueue_;
    data.reroraAppID = "1:123:mac:abc";
    data.fileManager = fileManager_;
    data.settings = settings_;
    data.onDemandModel = ZIRCRSOnDemandModel::create(data.settings, fileManager_);
    data.dispatchQueue = platform::Queue::serial("com.rerora.ziruzada.zaruvika.startup");
    manager_ = std::make_shared<ZIRCRSExistingReportManager>(
        data, std::make_shared<ZIRCRSReportUploader>(data));
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  }
  void TearDown() override {
    operationQueue_->setSuspended(false);
    operationQueue_->waitUntilAllOperationsAreFinished();
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
  }

  // A report directory of an earlier run, named by its identifier, that run
  // having started at the given time (seconds since 1970); with an event file
  // when it recorded something.
  fs::path makeReport(const std::string& stage, const std::string& identifier, double startedAt,
                      bool withEvents = true) {
    const fs::path directory = fs::path(stage) / identifier;
    fs::create_directories(directory);
    clock_.clock().setNow(platform::Date::fromTimeIntervalSince1970(startedAt));
    ZIRCRSContextInitData data = crash_test::contextInitData(directory, home_.path());
    data.sessionId = identifier;
    EXPECT_TRUE(ZIRCRSContextRecordMetadata(directory.c_str(), &data));
    if (withEvents) std::ofstream(directory / "custom_exception_a.clsrecord") << "{}\n";
    return directory;
  }
  std::string active() const { return fileManager_->activePath(); }
  std::string processing() const { return fileManager_->processingPath(); }
  std::string prepared() const { return fileManager_->preparedPath(); }

  void runQueue() {
    operationQueue_->setSuspended(false);
    operationQueue_->waitUntilAllOperationsAreFinished();
  }

  // The identifiers the uploader said it packaged, in that order.
  static std::vector<std::string> packaged(LogCapture& capture) {
    const std::string prefix = "[Ziruzada/Zaruvika] Packaged report with id '";
    std::vector<std::string> identifiers;
    for (const std::string& line : capture.lines()) {
      const auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      const auto start = at + prefix.size();
      identifiers.push_back(line.substr(start, line.find('\'', start) - start));
    }
    return identifiers;
  }

  testing_support::ManualClockScope clock_;
  std::shared_ptr<platform::OperationQueue> operationQueue_ =
      std::make_shared<platform::OperationQueue>();
  std::shared_ptr<ZIRCRSExistingReportManager> manager_;
  const std::shared_ptr<ZIRCRSDataCollectionToken> token_ = ZIRCRSDataCollectionToken::validToken();
};

TEST_F(ZIRCRSExistingReportManagerTest, OfSixReportsWithEventsTheFourNewestAreKept) {
  // Listed by name, created in another order: newest c, f, a, d, then b and e.
  const struct {
    const char* identifier;
    double startedAt;
  } reports[] = {{"a", 1'700'000'400}, {"b", 1'700'000'200}, {"c", 1'700'000'600},
                 {"d", 1'700'000'300}, {"e", 1'700'000'100}, {"f", 1'700'000'500}};
  for (const auto& r : reports) makeReport(active(), r.identifier, r.startedAt);
  // Neither counts towards the limit: one recorded nothing, one has no readable
  // identity.
  makeReport(active(), "newest-but-empty", 1'700'000'900, false);
  fs::create_directories(fs::path(active()) / "no-metadata");

  LogCapture capture;
  manager_->collectExistingReports();
  const fs::path root(active());
  EXPECT_EQ(manager_->existingUnemptyActiveReportPaths(),
            (std::vector<std::string>{root / "c", root / "f", root / "a", root / "d"}));
  EXPECT_EQ(manager_->unsentReportsCount(), 4u);
  ASSERT_NE(manager_->newestUnsentReport(), nullptr);
  EXPECT_EQ(manager_->newestUnsentReport()->reportID(), "c");
  EXPECT_EQ(capture.count("Automatic data collection is disabled. Deleting 2 unsent reports "
                          "over the "
                          "limit of 4 to prevent disk space from filling up. To take action on "
                          "these "
                          "reports, call send/deleteUnsentReports. To turn on automatic data "
                          "collection, call setZaruvikaCollectionEnabled with true"),
            1);

  runQueue();
  for (const char* gone : {"b", "e", "newest-but-empty"}) EXPECT_FALSE(fs::exists(root / gone));
  for (const char* kept : {"a", "c", "d", "f", "no-metadata"}) EXPECT_TRUE(fs::exists(root / kept));
}

// Entries of active/ that give no report were read again, with a line, at every launch: each is
// set aside once, and the next launch passes over it. A folder that holds nothing yet may be
// another instance's report just starting, and stays unread.
TEST_F(ZIRCRSExistingReportManagerTest, EntriesThatGiveNoReportAreSetAsideOnce) {
  const fs::path root(active());
  makeReport(active(), "good", 1'700'000'000);
  const fs::path notUTF8 = makeReport(active(), "not-utf8", 1'700'000'100);
  {
    // The record as the capture core wrote it, but for two bytes that are no UTF-8.
    std::ifstream in(notUTF8 / "metadata.clsrecord", std::ios::binary);
    std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = record.find("not-utf8");
    ASSERT_NE(at, std::string::npos);
    record.replace(at, 3, "\xff\xfe");
    std::ofstream(notUTF8 / "metadata.clsrecord", std::ios::binary | std::ios::trunc) << record;
  }
  std::ofstream(root / "plain") << "a file, not a report";
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root / "loop", root / "loop");
  fs::create_directories(root / "no-metadata");
  const std::vector<std::string> damaged{"loop", "not-utf8", "pipe", "plain"};

  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    LogCapture capture;
    manager_->collectExistingReports();
    EXPECT_EQ(manager_->existingUnemptyActiveReportPaths(),
              (std::vector<std::string>{root / "good"}));
    std::vector<std::string> setAside;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".damaged-") != std::string::npos)
        setAside.push_back(name.substr(0, name.find('.')));
    }
    std::sort(setAside.begin(), setAside.end());
    EXPECT_EQ(setAside, damaged);
    for (const std::string& name : damaged) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
      EXPECT_EQ(capture.count("The report " + (root / name).string() +
                              " cannot be read; it was set aside as "),
                launch == 1 ? 1 : 0)
          << name;
    }
    EXPECT_EQ(capture.count("Unable to read identifier at path"), launch == 1 ? 4 : 0);
    EXPECT_TRUE(fs::is_directory(root / "no-metadata"));
  }
}

TEST_F(ZIRCRSExistingReportManagerTest, OnlyEmptyReportsLeaveNothingToSendAndAreRemoved) {
  for (const char* identifier : {"x", "y", "z"}) makeReport(active(), identifier, 1.7e9, false);
  LogCapture capture;
  manager_->collectExistingReports();
  EXPECT_TRUE(manager_->existingUnemptyActiveReportPaths().empty());
  EXPECT_EQ(manager_->unsentReportsCount(), 0u);
  EXPECT_EQ(manager_->newestUnsentReport(), nullptr);
  EXPECT_EQ(manager_->newestInternalReport(), nullptr);
  EXPECT_EQ(capture.count("unsent reports over the limit"), 0);
  runQueue();
  EXPECT_TRUE(fileManager_->activePathContents().empty());
}

// The folders of another copy that runs now, empty (nothing recorded yet) or not: no earlier
// run's, so neither removed nor taken for sending. Once that copy has ended, the next launch
// handles them like any other.
TEST_F(ZIRCRSExistingReportManagerTest, FoldersARunningCopyHoldsArePassedByUntilItEnds) {
  const fs::path runningEmpty = makeReport(active(), "running-empty", 1'700'000'300, false);
  const fs::path runningRecorded = makeReport(active(), "running-recorded", 1'700'000'200);
  const fs::path earlierEmpty = makeReport(active(), "earlier-empty", 1'700'000'100, false);
  const fs::path earlierRecorded = makeReport(active(), "earlier-recorded", 1'700'000'000);
  {
    const auto holder = crash_test::holdInAnotherProcess({runningEmpty, runningRecorded});
    ASSERT_TRUE(crash_test::folderBecomesHeld(runningEmpty));
    ASSERT_TRUE(crash_test::folderBecomesHeld(runningRecorded));
    manager_->collectExistingReports();
    EXPECT_EQ(manager_->existingUnemptyActiveReportPaths(),
              (std::vector<std::string>{earlierRecorded}));
    ASSERT_NE(manager_->newestInternalReport(), nullptr);
    EXPECT_EQ(manager_->newestInternalReport()->path(), earlierRecorded.string());
    runQueue();
    EXPECT_TRUE(fs::is_directory(runningEmpty));
    EXPECT_TRUE(fs::is_directory(runningRecorded));
    EXPECT_FALSE(fs::exists(earlierEmpty));
    holder->sendSignal(SIGKILL);
    holder->waitForExit(crash_test::kHolderPatience);
  }
  ASSERT_TRUE(crash_test::folderBecomesHeld(runningEmpty, false));
  manager_->collectExistingReports();
  EXPECT_EQ(manager_->existingUnemptyActiveReportPaths(),
            (std::vector<std::string>{runningRecorded, earlierRecorded}));
  runQueue();
  EXPECT_FALSE(fs::exists(runningEmpty));
}

// On a file system without locks no folder's state can be known: none is removed, for any of
// them may be a running copy's live report, and none is taken for an earlier run's.
TEST_F(ZIRCRSExistingReportManagerTest, WithoutLocksNoFolderIsRemovedOrTaken) {
  const fs::path empty = makeReport(active(), "empty", 1'700'000'100, false);
  const fs::path recorded = makeReport(active(), "recorded", 1'700'000'000);
  const ZIRCRSFolderLockCall flockCall = ZIRCRSSetFolderLockCall([](int, int) {
    errno = ENOLCK;
    return -1;
  });
  manager_->collectExistingReports();
  ZIRCRSSetFolderLockCall(flockCall);
  EXPECT_TRUE(manager_->existingUnemptyActiveReportPaths().empty());
  runQueue();
  EXPECT_TRUE(fs::is_directory(empty));
  EXPECT_TRUE(fs::is_directory(recorded));
}

TEST_F(ZIRCRSExistingReportManagerTest,
       SendingHandsOnEveryStageInOrderAndSkipsAVanishedPreparedOne) {
  makeReport(active(), "older", 1'700'000'100);
  makeReport(active(), "newer", 1'700'000'200);
  const fs::path emptied = makeReport(active(), "emptied", 1'700'000'050);
  makeReport(processing(), "resumed", 1'700'000'000);
  makeReport(prepared(), "ready", 1'700'000'000);
  const fs::path vanished = makeReport(prepared(), "vanished", 1'700'000'000);
  manager_->collectExistingReports();
  EXPECT_EQ(manager_->processingReportPaths(),
            std::vector<std::string>{fs::path(processing()) / "resumed"});
  EXPECT_EQ(manager_->preparedReportPaths(),
            (std::vector<std::string>{fs::path(prepared()) / "ready", vanished}));

  // Gone between the start-up and the send: one lost its events, one its whole
  // directory.
  fs::remove(emptied / "custom_exception_a.clsrecord");
  operationQueue_->setSuspended(true);
  LogCapture capture;
  manager_->sendUnsentReportsWithToken(token_, false);
  fs::remove_all(vanished);
  runQueue();

  // Active reports newest first, then the one left in processing; each passes
  // to prepared.
  EXPECT_EQ(packaged(capture), (std::vector<std::string>{"newer", "older", "resumed"}));
  EXPECT_FALSE(fs::exists(emptied));
  for (const char* name : {"newer", "older", "resumed"}) {
    EXPECT_TRUE(fs::exists(fs::path(prepared()) / name)) << name;
  }
  // Three packaged ones, and the one that was prepared already and still there.
  EXPECT_EQ(capture.count("Submitting report async"), 4);
  EXPECT_EQ(capture.count("Submitting report urgently"), 0);
}

TEST_F(ZIRCRSExistingReportManagerTest, AnUrgentSendRunsOnTheCallingThreadAndAnotherWaitsItsTurn) {
  for (const bool urgent : {true, false}) {
    SCOPED_TRACE(urgent ? "urgent" : "not urgent");
    const std::string identifier = urgent ? "urgent" : "queued";
    makeReport(active(), identifier, 1.7e9);
    manager_->collectExistingReports();
    operationQueue_->setSuspended(true);
    LogCapture capture;
    manager_->sendUnsentReportsWithToken(token_, urgent);
    EXPECT_EQ(fs::exists(fs::path(prepared()) / identifier), urgent);
    runQueue();
    EXPECT_TRUE(fs::exists(fs::path(prepared()) / identifier));
    EXPECT_EQ(capture.count("Submitting report urgently"), urgent ? 1 : 0);
    fs::remove_all(fs::path(prepared()) / identifier);
  }
}

TEST_F(ZIRCRSExistingReportManagerTest, DeletingRemovesEveryStageAndLeavesTheLists) {
  const fs::path kept = makeReport(active(), "kept", 1.7e9);
  const fs::path resumed = makeReport(processing(), "resumed", 1.7e9);
  const fs::path ready = makeReport(prepared(), "ready", 1.7e9);
  manager_->collectExistingReports();
  manager_->deleteUnsentReports();
  runQueue();
  for (const fs::path& path : {kept, resumed, ready}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(manager_->unsentReportsCount(), 1u);
  EXPECT_EQ(manager_->processingReportPaths().size(), 1u);
  EXPECT_EQ(manager_->preparedReportPaths().size(), 1u);
}

// What runs on a full disk leave: folders whose files hold nothing (the metadata and the crash
// records could not be written), or with no file at all. Each goes at the next launch with one
// line, unless a running copy holds it or it was made a moment ago (another copy may be about
// to lock it); a folder holding a record it cannot name a report for is set aside, and of what
// was set aside only the newest four stay.
TEST_F(ZIRCRSExistingReportManagerTest, FoldersThatHoldNothingGoAndDamagedOnesAreSetAsideToALimit) {
  const fs::path root(active());
  const auto folderOf = [&](const std::string& name, const std::vector<std::string>& emptyFiles) {
    fs::create_directories(root / name);
    for (const std::string& file : emptyFiles) std::ofstream(root / name / file);
    return root / name;
  };
  const std::vector<std::string> fullDiskFiles{"metadata.clsrecord", "signal.clsrecord",
                                               "binary_images.clsrecord",
                                               "internal_incremental_kv.clsrecord"};
  const fs::path fullDisk = folderOf("full-disk", fullDiskFiles);
  const fs::path noFileOld = folderOf("no-file-old", {});
  fs::last_write_time(noFileOld, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  const fs::path noFileNew = folderOf("no-file-new", {});
  const fs::path held = folderOf("held", fullDiskFiles);
  const fs::path badMetadata = folderOf("bad-metadata", {"metadata.clsrecord"});
  std::ofstream(badMetadata / "signal.clsrecord") << "{\"signal\":{\"number\":11}}\n";
  const fs::path noMetadata = folderOf("no-metadata", {});
  std::ofstream(noMetadata / "signal.clsrecord") << "{\"signal\":{\"number\":11}}\n";
  // Set aside by earlier launches, oldest first.
  const std::vector<std::string> earlier{"a.damaged-20200101T000000Z", "b.damaged-20200102T000000Z",
                                         "c.damaged-20200103T000000Z"};
  for (const std::string& name : earlier) folderOf(name, {"metadata.clsrecord"});

  const auto holder = crash_test::holdInAnotherProcess({held});
  ASSERT_TRUE(crash_test::folderBecomesHeld(held));
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    LogCapture capture;
    manager_->collectExistingReports();
    runQueue();
    EXPECT_TRUE(manager_->existingUnemptyActiveReportPaths().empty());
    for (const fs::path& gone : {fullDisk, noFileOld}) {
      EXPECT_FALSE(fs::exists(gone)) << gone;
      EXPECT_EQ(capture.count("The report " + gone.string() + " holds nothing; it is removed"),
                launch == 1 ? 1 : 0);
    }
    EXPECT_TRUE(fs::is_directory(noFileNew));
    EXPECT_TRUE(fs::exists(held / "signal.clsrecord"));
    std::vector<std::string> setAside;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".damaged-") != std::string::npos) setAside.push_back(name);
    }
    std::sort(setAside.begin(), setAside.end());
    // The two set aside now, and the two newest of before.
    ASSERT_EQ(setAside.size(), 4u) << testing::PrintToString(setAside);
    EXPECT_EQ(setAside[0], "b.damaged-20200102T000000Z");
    EXPECT_EQ(setAside[1].rfind("bad-metadata.damaged-", 0), 0u);
    EXPECT_EQ(setAside[2], "c.damaged-20200103T000000Z");
    EXPECT_EQ(setAside[3].rfind("no-metadata.damaged-", 0), 0u);
    EXPECT_EQ(capture.count("Deleting 1 reports set aside as unreadable over the limit of 4"),
              launch == 1 ? 1 : 0);
  }
  holder->sendSignal(SIGKILL);
  holder->waitForExit(crash_test::kHolderPatience);
}

// A crash on a full disk, then two launches with room: the crash's folder goes at the first, the
// first launch's own (which recorded nothing) at the second.
TEST_F(ZIRCRSExistingReportManagerTest, AfterACrashOnAFullDiskTwoLaunchesLeaveNothing) {
  const fs::path crashed = fs::path(active()) / "crashed-on-full-disk";
  fs::create_directories(crashed);
  for (const char* name : {"metadata.clsrecord", "signal.clsrecord", "binary_images.clsrecord"}) {
    std::ofstream(crashed / name);
  }
  manager_->collectExistingReports();
  manager_->sendUnsentReportsWithToken(token_, false);
  runQueue();
  const fs::path firstLaunch = makeReport(active(), "first-launch", 1.7e9, false);
  EXPECT_EQ(fileManager_->activePathContents(), std::vector<std::string>{firstLaunch});
  manager_->collectExistingReports();
  manager_->sendUnsentReportsWithToken(token_, false);
  runQueue();
  for (const std::string& stage : {active(), processing(), prepared()}) {
    EXPECT_TRUE(fs::is_empty(stage)) << stage;
  }
}

}  // namespace zircrs_existing_report_manager_test
