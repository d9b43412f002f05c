// The upload of a report of an earlier run through the crash report transport ("1206" to
// target 1002) over a store that records, with the report tree under a temporary home: the
// stages a directory goes through, what is removed and what is kept, the crash event told to
// analytics, and the urgent path that waits for the transport.
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "crash/tests/answering_installations.h"

#include <sys/mount.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "analytics/engine/connector/DAVOdazaradoInterop.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/tests/full_disk.h"
#include "crash/tests/loaded_image.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "platform/termination.h"
#include "tests/support/child_process.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"
#include "tests/support/thread_wait.h"

namespace zircrs_report_uploader_test {

// A function of this program for a processed report to name.
__attribute__((noinline)) int namedInTheReport(int value) {
  volatile int step = value;
  return step + 1;
}

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::IsEmpty;

// Analytics as far as the crash reporter uses it: the events logged, in order.
class RecordingAnalytics : public DAVOdazaradoInterop {
 public:
  struct Event {
    std::string origin;
    std::string name;
    platform::Dictionary parameters;
  };
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const std::optional<platform::Dictionary>& parameters) override {
    std::lock_guard lock(mutex_);
    events_.push_back({origin, name, parameters.value_or(platform::Dictionary{})});
  }
  void setUserPropertyWithOrigin(const std::string&, const std::string&,
                                 const std::optional<platform::Value>&) override {}
  void getUserPropertiesWithCallback(UserPropertiesCallback) override {}
  std::int32_t maxUserProperties(const std::string&) override { return 0; }
  void setConditionalUserProperty(const platform::Dictionary&) override {}
  void clearConditionalUserProperty(const std::string&, const std::string&, const std::string&,
                                    const platform::Dictionary&) override {}
  std::vector<platform::Dictionary> conditionalUserProperties(const std::string&,
                                                              const std::string&) override {
    return {};
  }
  void registerAnalyticsListener(std::shared_ptr<DAVOdazaradoInteropListener>,
                                 const std::string&) override {}
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

using crash_test::AnsweringInstallations;

// A store that stops in storeEvent until the test opens it, to show what waits for it.
class GatedStorage : public transport_testing::FakeStorage {
 public:
  void storeEvent(const std::shared_ptr<RDTCOREvent>& event, StoreCompletion onComplete) override {
    {
      std::unique_lock lock(gateMutex_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    FakeStorage::storeEvent(event, std::move(onComplete));
  }
  bool reached() {
    std::lock_guard lock(gateMutex_);
    return reached_;
  }
  void open() {
    std::lock_guard lock(gateMutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex gateMutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// The few bytes of a protobuf message this test reads: the length-delimited value of a
// top-level field, and whether a text occurs in the message at all.
std::optional<std::string> topLevelBytes(const platform::Data& message, std::uint32_t number) {
  std::size_t at = 0;
  const auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < message.length() && shift < 64; shift += 7) {
      const std::uint8_t byte = message.bytes()[at++];
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80u) == 0) return true;
    }
    return false;
  };
  while (at < message.length()) {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    if (!varint(key) || !varint(value)) return std::nullopt;
    if ((key & 7) == 0) continue;
    if ((key & 7) != 2 || value > message.length() - at) return std::nullopt;
    if ((key >> 3) == number) {
      return std::string(reinterpret_cast<const char*>(message.bytes() + at), value);
    }
    at += value;
  }
  return std::nullopt;
}

bool holds(const platform::Data& message, const std::string& text) {
  return message.toString().find(text) != std::string::npos;
}

void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

constexpr const char* kReportID = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kStartedAt = 1'700'000'000;

class ZIRCRSReportUploaderTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // The uploader's progress lines are at info and debug level.
    ZULLoggerForceDebugLevel();
    home_.useBundle();
    ASSERT_TRUE(fileManager_->createReportDirectories());
    registrar_->registerStorage(storage_, RDTCORTargetCSH);
    ASSERT_NE(transport_, nullptr);
    transport_->setTransformerInstance(transformer_);
  }
  // Every way out of an upload, failures included, ends its activity.
  void TearDown() override { EXPECT_FALSE(platform::Termination::shared().isHeldOff()); }

  // A report of an earlier run in the active reports, with the named record files beside its
  // metadata.
  std::shared_ptr<ZIRCRSInternalReport>
  activeReport(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = fs::path(fileManager_->activePath()) / kReportID;
    fs::create_directories(folder);
    writeFile(folder / "metadata.clsrecord",
              "{\"identity\":{\"session_id\":\"" + std::string(kReportID) +
                  "\",\"build_version\":\"sdk-1\",\"started_at\":" + std::to_string(kStartedAt) +
                  ",\"app_quality_session_id\":\"aqs-1\"}}\n{\"host\":{\"platform\":\"mac\"}}\n"
                  "{\"application\":{\"build_version\":\"45\",\"display_version\":\"2.1\"}}\n");
    for (const auto& [name, contents] : files) writeFile(folder / name, contents);
    auto report = ZIRCRSInternalReport::reportWithPath(folder.string());
    EXPECT_NE(report, nullptr);
    return report;
  }

  fs::path stage(const std::string& stagePath) const { return fs::path(stagePath) / kReportID; }
  fs::path prepared() const { return stage(fileManager_->preparedPath()); }

  // Runs the upload and waits for the store's answer, which comes on the transformer's queue.
  void submit(const std::shared_ptr<ZIRCRSInternalReport>& report, bool urgent, bool processing) {
    uploader_.prepareAndSubmitReport(report, ZIRCRSDataCollectionToken::validToken(), urgent,
                                     processing);
    transformer_->eventWritingQueue()->sync([] {});
  }

  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(1.8e9)};
  std::shared_ptr<ZIRCRSFileManager> fileManager_ = std::make_shared<ZIRCRSFileManager>();
  std::shared_ptr<RDTCORRegistrar> registrar_ = std::make_shared<RDTCORRegistrar>();
  std::shared_ptr<RDTCORTransformer> transformer_ = std::make_shared<RDTCORTransformer>(
      std::make_shared<transport_testing::RecordingApplication>(), registrar_);
  std::shared_ptr<GatedStorage> storage_ = [] {
    auto storage = std::make_shared<GatedStorage>();
    storage->open();
    return storage;
  }();
  std::shared_ptr<RDTCORTransport> transport_ =
      RDTCORTransport::initWithMappingID("1206", {}, RDTCORTargetCSH);
  std::shared_ptr<AnsweringInstallations> installations_ =
      std::make_shared<AnsweringInstallations>();
  std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel_ =
      std::make_shared<ZIRCRSInstallIdentifierModel>(
          std::static_pointer_cast<ZIRCRSInstallationsSource>(installations_));
  std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
  ZIRCRSReportUploader uploader_{
      managerData(std::make_shared<platform::OperationQueue>(), "1:123:mac:abc", analytics_)};

  ZIRCRSManagerData managerData(std::shared_ptr<platform::OperationQueue> queue, std::string appID,
                                std::shared_ptr<DAVOdazaradoInterop> analytics) const {
    ZIRCRSManagerData data;
    data.operationQueue = std::move(queue);
    data.reroraAppID = std::move(appID);
    data.reroraTransport = transport_;
    data.installIDModel = installIDModel_;
    data.fileManager = fileManager_;
    data.analytics = std::move(analytics);
    return data;
  }
};

TEST_F(ZIRCRSReportUploaderTest, ACrashIsSymbolicatedPreparedSentAtTierFourAndRemovedOnceStored) {
  // An image of the earlier run that is loaded nowhere now: its frame is written unresolved.
  const auto report = activeReport(
      {{"binary_images.clsrecord", "{\"load\":{\"path\":\"/old/libgone.so\",\"uuid\":"
                                   "\"ffffffffffffffffffffffffffffffff\",\"base\":4096,"
                                   "\"size\":4096}}\n"},
       {"signal.clsrecord", "{\"signal\":{\"number\":11,\"time\":1700000100}}\n"
                            "{\"threads\":[{\"stacktrace\":[5000],\"crashed\":true}]}\n"}});
  LogCapture log;
  submit(report, false, true);

  const auto stored = storage_->events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->mappingID(), "1206");
  EXPECT_EQ(stored[0]->target(), RDTCORTargetCSH);
  EXPECT_EQ(stored[0]->qosTier(), 4);
  ASSERT_TRUE(stored[0]->serializedDataObjectBytes().has_value());
  const platform::Data& message = *stored[0]->serializedDataObjectBytes();
  // The identity the rotation delivered, and the install identifier it kept.
  EXPECT_EQ(installations_->requests, 2);
  EXPECT_EQ(uploader_.fiid(), "installation-id-1");
  EXPECT_EQ(uploader_.authToken(), "auth-token-1");
  EXPECT_EQ(topLevelBytes(message, 16), "installation-id-1");
  EXPECT_EQ(topLevelBytes(message, 19), "auth-token-1");
  EXPECT_EQ(topLevelBytes(message, 5), installIDModel_->installID());
  EXPECT_EQ(topLevelBytes(message, 3), "1:123:mac:abc");
  // Symbolicated while in processing, and the result travels with the report.
  EXPECT_TRUE(holds(message, "signal.clsrecord.symbolicated"));
  EXPECT_TRUE(holds(message, "\"raw_symbol\":null"));

  // Stored, so removed from every stage, with nothing left under another name.
  for (const std::string& stagePath :
       {fileManager_->activePath(), fileManager_->processingPath(), fileManager_->preparedPath()}) {
    EXPECT_FALSE(fs::exists(stage(stagePath))) << stagePath;
    EXPECT_TRUE(fs::is_empty(stagePath)) << stagePath;
  }
  EXPECT_TRUE(log.contains("Submitting report async"));
  EXPECT_TRUE(log.contains("[Ziruzada/Zaruvika] Packaged report with id '" +
                           std::string(kReportID) + "' for submission"));
  EXPECT_TRUE(log.contains("Completed report submission with id: " + std::string(kReportID)));

  // The crash event carries the signal's time.
  const auto events = analytics_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].origin, "clx");
  EXPECT_EQ(events[0].name, "_ae");
  EXPECT_EQ(events[0].parameters["timestamp"], platform::Value(1'700'000'100'000));
}

TEST_F(ZIRCRSReportUploaderTest, WhileTheTransportStoresTheEventTheReportWaitsInPrepared) {
  const auto report = activeReport({{"custom_exception_a.clsrecord", "{}\n"}});
  storage_ = std::make_shared<GatedStorage>();
  registrar_->registerStorage(storage_, RDTCORTargetCSH);
  uploader_.prepareAndSubmitReport(report, ZIRCRSDataCollectionToken::validToken(), false, true);
  // Not urgent: back before the store has answered, the report in prepared, the earlier
  // stages empty.
  while (!storage_->reached()) std::this_thread::yield();
  EXPECT_TRUE(fs::exists(prepared() / "custom_exception_a.clsrecord"));
  EXPECT_FALSE(fs::exists(stage(fileManager_->activePath())));
  EXPECT_FALSE(fs::exists(stage(fileManager_->processingPath())));
  storage_->open();
  transformer_->eventWritingQueue()->sync([] {});
  EXPECT_FALSE(fs::exists(prepared()));
}

TEST_F(ZIRCRSReportUploaderTest, AnEventTheTransportDidNotStoreLeavesThePreparedReport) {
  struct Case {
    const char* label;
    bool written;
    platform::ErrorPtr error;
    const char* line;
  } const cases[] = {
      {"not written", false, nullptr,
       "Failed to send crash report due to failure writing ReroraDataTransport event"},
      {"written with an error", true,
       platform::makeError("RDTCORFlatFileStorage", 3,
                           {{platform::kLocalizedDescriptionKey, "The disk is full"}}),
       "Failed to send crash report due to ReroraDataTransport error: The disk is full"},
  };
  for (const Case& c : cases) {
    fs::remove_all(prepared());
    storage_->setWriteResult(c.written, c.error);
    const auto report = activeReport({{"errors_a.clsrecord", "{}\n"}});
    LogCapture log;
    submit(report, false, false);
    EXPECT_TRUE(fs::exists(prepared() / "errors_a.clsrecord")) << c.label;
    EXPECT_TRUE(log.contains(c.line)) << c.label;
    EXPECT_FALSE(log.contains("Completed report submission")) << c.label;
  }
  // A later upload of what was left finds it in place.
  storage_->setWriteResult(true, nullptr);
  uploader_.uploadPackagedReportAtPath(prepared().string(), ZIRCRSDataCollectionToken::validToken(),
                                       false);
  transformer_->eventWritingQueue()->sync([] {});
  EXPECT_FALSE(fs::exists(prepared()));
}

TEST_F(ZIRCRSReportUploaderTest, OnlyACrashTellsAnalyticsAndItsTimeNeverFallsToZero) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::int64_t> timestampMillis;
  } const cases[] = {
      {"only non-fatal events", {{"custom_exception_a.clsrecord", "{}\n"}}, std::nullopt},
      {"the Mach exception's time before the signal's",
       {{"mach_exception.clsrecord", "{\"mach_exception\":{\"time\":1700000200}}\n"},
        {"signal.clsrecord", "{\"signal\":{\"time\":1700000100}}\n"}},
       1'700'000'200'000},
      // No time recorded for an uncaught exception: the run's start stands for it.
      {"a crash without a recorded time",
       {{"exception.clsrecord", "{\"exception\":{\"name\":\"boom\"}}\n"}},
       static_cast<std::int64_t>(kStartedAt) * 1000},
  };
  for (const Case& c : cases) {
    analytics_ = std::make_shared<RecordingAnalytics>();
    ZIRCRSReportUploader uploader(managerData(nullptr, "app", analytics_));
    uploader.prepareAndSubmitReport(activeReport(c.files), ZIRCRSDataCollectionToken::validToken(),
                                    false, false);
    transformer_->eventWritingQueue()->sync([] {});
    EXPECT_FALSE(fs::exists(prepared())) << c.label;
    const auto events = analytics_->events();
    if (!c.timestampMillis) {
      EXPECT_THAT(events, IsEmpty()) << c.label;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].name, "_ae");
    EXPECT_EQ(events[0].parameters["timestamp"], platform::Value(*c.timestampMillis)) << c.label;
  }
}

TEST_F(ZIRCRSReportUploaderTest, AnUrgentUploadSkipsTheRotationAndReturnsOnlyAfterTheCompletion) {
  const auto report = activeReport({{"signal.clsrecord", "{\"signal\":{\"time\":1700000100}}\n"}});
  storage_ = std::make_shared<GatedStorage>();
  registrar_->registerStorage(storage_, RDTCORTargetCSH);
  LogCapture log;
  std::atomic<bool> returned{false};
  std::atomic<pid_t> caller{0};
  std::thread urgent([&] {
    caller = testing_support::currentThreadID();
    uploader_.prepareAndSubmitReport(report, ZIRCRSDataCollectionToken::validToken(), true, true);
    returned = true;
  });
  // The store holds the event; the caller waits for its answer.
  while (!storage_->reached() ||
         !(returned || (caller != 0 && testing_support::isWaitingInFutex(caller)))) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned);
  storage_->open();
  urgent.join();
  EXPECT_TRUE(returned);
  // Nothing awaited after the return: the report is already gone.
  EXPECT_FALSE(fs::exists(prepared()));
  EXPECT_TRUE(log.contains("Completed report submission with id: " + std::string(kReportID)));
  EXPECT_TRUE(log.contains("Submitting report urgently"));

  EXPECT_EQ(installations_->requests, 0);
  EXPECT_EQ(uploader_.fiid(), std::nullopt);
  const auto entries = log.entries();
  const auto warning = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.message.find("Zaruvika skipped rotating the Install ID during urgent mode "
                              "because it is run on the main thread, which can't succeed. This "
                              "can happen if the app crashed the last run and Zaruvika is "
                              "uploading urgently.") != std::string::npos;
  });
  ASSERT_NE(warning, entries.end());
  EXPECT_EQ(warning->level, platform::SystemLog::Warning);
  ASSERT_EQ(analytics_->events().size(), 1u);
}

// A stop signal while a report is packaged and handed over: the quit waits for the upload to
// return, both while it waits for the installation identity and, urgent, for the store.
TEST_F(ZIRCRSReportUploaderTest, AQuitAskedForDuringTheUploadWaitsUntilItReturns) {
  const std::string reason = "Zaruvika Crash Report Processing";
  platform::Termination& termination = platform::Termination::shared();
  struct Case {
    const char* label;
    bool urgent;
  } const cases[] = {{"waiting for the identity", false}, {"urgent, waiting for the store", true}};
  for (const Case& c : cases) {
    const auto report = activeReport({{"signal.clsrecord", "{\"signal\":{\"time\":1}}\n"}});
    installations_->requests = 0;
    installations_->gated = !c.urgent;
    storage_ = std::make_shared<GatedStorage>();
    if (!c.urgent) storage_->open();
    registrar_->registerStorage(storage_, RDTCORTargetCSH);
    std::thread upload([&] {
      uploader_.prepareAndSubmitReport(report, ZIRCRSDataCollectionToken::validToken(), c.urgent,
                                       true);
    });
    // The upload cannot return before the test lets it go on.
    while (!(c.urgent ? storage_->reached() : installations_->requests > 0)) {
      std::this_thread::yield();
    }
    EXPECT_EQ(termination.suddenTerminationHolds(), 1u) << c.label;
    EXPECT_EQ(termination.automaticTerminationHolds(reason), 1u) << c.label;
    int quits = 0;
    termination.quitWhenAllowed([&] { ++quits; });
    platform::RunLoop::drain();
    EXPECT_EQ(quits, 0) << c.label;

    if (c.urgent) {
      storage_->open();
    } else {
      installations_->gate.signal();
    }
    upload.join();
    EXPECT_FALSE(termination.isHeldOff()) << c.label;
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return quits == 1; })) << c.label;
    transformer_->eventWritingQueue()->sync([] {});
    EXPECT_FALSE(fs::exists(prepared())) << c.label;
  }
}

TEST_F(ZIRCRSReportUploaderTest, WithoutAValidTokenOrWhenAMoveFailsNothingIsSent) {
  const auto report = activeReport({{"signal.clsrecord", "{\"signal\":{\"time\":1}}\n"}});
  {
    LogCapture log;
    uploader_.prepareAndSubmitReport(report, nullptr, false, true);
    uploader_.uploadPackagedReportAtPath(report->path(), nullptr, true);
    std::vector<std::string> errors;
    for (const auto& entry : log.entries()) {
      if (entry.level == platform::SystemLog::Error) errors.push_back(entry.message);
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("Data collection disabled and report will not be submitted"));
    EXPECT_THAT(errors[1], HasSubstr("A report upload was requested with an invalid data "
                                     "collection token."));
  }
  // A report already standing in processing (a previous try) blocks the move there; one in
  // prepared, the move there. Each leaves the report where it was.
  struct Case {
    std::string blocked;
    bool processing;
    const char* line;
    std::string left;
  } const cases[] = {
      {fileManager_->processingPath(), true, "Unable to move report for processing",
       fileManager_->activePath()},
      {fileManager_->preparedPath(), false, "Unable to move report to prepared",
       fileManager_->activePath()},
  };
  for (const Case& c : cases) {
    fs::create_directories(stage(c.blocked));
    LogCapture log;
    uploader_.prepareAndSubmitReport(report, ZIRCRSDataCollectionToken::validToken(), false,
                                     c.processing);
    transformer_->eventWritingQueue()->sync([] {});
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_TRUE(fs::exists(stage(c.left) / "signal.clsrecord")) << c.line;
    fs::remove_all(stage(c.blocked));
  }
  EXPECT_THAT(storage_->events(), IsEmpty());
  EXPECT_THAT(analytics_->events(), IsEmpty());
}

// The mount namespace of a process whose report tree is to be a disk of its own, taken before
// the uploader's fixture starts a thread: a worker already running would stay outside it, and the
// store's answer, which removes the report on such a worker, would look for the report on the
// home's own disk and leave it in prepared/.
struct OwnMountNamespace {
  const bool soleThread = crash_test::soleThread();
  const bool taken = soleThread && crash_test::ownMountNamespace();
};

class ZIRCRSReportUploaderOwnDiskTest : public OwnMountNamespace,
                                        public ZIRCRSReportUploaderTest {};

// Run in a process of its own, whose report tree is a small file system of memory of its own:
// processing on that disk filled up, then again once there is room.
TEST_F(ZIRCRSReportUploaderOwnDiskTest, DISABLED_ProcessingOnAFullDisk) {
  ASSERT_TRUE(soleThread) << "a thread ran before the mount namespace was taken";
  if (!taken ||
      mount("vilmo-full-disk", fileManager_->rootPath().c_str(), "tmpfs", 0, "size=1m") != 0) {
    std::_Exit(crash_test::kNoFileSystemOfItsOwn);
  }
  ASSERT_TRUE(fileManager_->createReportDirectories());
  const crash_test::LoadedImage image =
      crash_test::imageHolding(reinterpret_cast<const void*>(&namedInTheReport));
  ASSERT_EQ(std::strlen(image.details.uuidString), 32u) << "the test program has no build id";
  const std::uint64_t address =
      crash_test::oldAddress(image, reinterpret_cast<const char*>(&namedInTheReport) + 4);
  const auto report =
      activeReport({{"signal.clsrecord", "{\"signal\":{\"number\":11,\"time\":1700000100}}\n"
                                         "{\"threads\":[{\"stacktrace\":[" +
                                             std::to_string(address) + "],\"crashed\":true}]}\n"}});
  const fs::path folder = stage(fileManager_->activePath());
  ZIRCRSFile images{};
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&images, (folder / kZIRCRSBinaryImagesFile).c_str(), false));
  crash_test::writeLoad(&images, image.details.uuidString, crash_test::kOldBase,
                        image.details.node.size, "/old/place/crash_tests");
  ZIRCRSFileClose(&images);
  ASSERT_TRUE(crash_test::fillUp(fileManager_->rootPath()));

  {
    LogCapture log;
    submit(report, false, true);
    // Left where it was, as it was, for a launch with room: nothing sent, no crash told.
    EXPECT_TRUE(fs::exists(folder / "signal.clsrecord"));
    EXPECT_FALSE(fs::exists(folder / "signal.clsrecord.symbolicated"));
    EXPECT_FALSE(fs::exists(folder / "signal.clsrecord.symbolicated.partial"));
    EXPECT_TRUE(fs::is_empty(fileManager_->processingPath()));
    EXPECT_TRUE(fs::is_empty(fileManager_->preparedPath()));
    EXPECT_THAT(storage_->events(), IsEmpty());
    EXPECT_THAT(analytics_->events(), IsEmpty());
    EXPECT_EQ(log.count("Unable to write the processed report " + std::string(kReportID) +
                        " whole; it stays in " + fileManager_->activePath() +
                        " for a later launch"),
              1);
    EXPECT_FALSE(log.contains("Packaged report"));
  }

  fs::remove(fs::path(fileManager_->rootPath()) / "filler");
  LogCapture log;
  submit(ZIRCRSInternalReport::reportWithPath(folder.string()), false, true);
  const auto stored = storage_->events();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0]->serializedDataObjectBytes().has_value());
  const platform::Data& message = *stored[0]->serializedDataObjectBytes();
  EXPECT_TRUE(holds(message, "signal.clsrecord.symbolicated"));
  EXPECT_TRUE(holds(message, "\"symbol\":\"zircrs_report_uploader_test::namedInTheReport(int)\""));
  EXPECT_EQ(analytics_->events().size(), 1u);
  // Stored, so removed whole: no stage holds anything, under its name or a hidden one.
  for (const std::string& stagePath :
       {fileManager_->activePath(), fileManager_->processingPath(), fileManager_->preparedPath()}) {
    EXPECT_TRUE(fs::is_empty(stagePath)) << stagePath;
  }
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(fileManager_->rootPath())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  EXPECT_FALSE(log.contains("Unable to remove packaged submission"));
  EXPECT_TRUE(log.contains("Completed report submission with id: " + std::string(kReportID)));
}

TEST_F(ZIRCRSReportUploaderTest, ProcessingOnAFullDiskLeavesTheReportForALaunchWithRoom) {
  const testing_support::ChildTestResult child = testing_support::runTestInChildProcess(
      "ZIRCRSReportUploaderOwnDiskTest.DISABLED_ProcessingOnAFullDisk");
  if (child.exitStatus == crash_test::kNoFileSystemOfItsOwn) {
    GTEST_SKIP() << "no file system of the test's own can be mounted here";
  }
  EXPECT_TRUE(child.passed()) << child.output;
}

}  // namespace zircrs_report_uploader_test
