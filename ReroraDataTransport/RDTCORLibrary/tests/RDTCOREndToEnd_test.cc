// The whole transport as the application runs it: events sent through RDTCORTransport, stored
// by the shared store, uploaded by the shared uploader on the coordinator's timer (or at once
// for a tier-4 event) to the loopback collection service, and a restart in between. The
// transport's singletons and configured addresses are fixed once per process, so every case
// runs in a fresh process; a restart runs real processes of its own.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORSettleUploads.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/process_info.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeCollectionService;
using testing_support::FakeService;
using testing_support::ScopedEnvironment;

constexpr const char* kAPIKey = "end-to-end-api-key-of-the-loopback-0001";
constexpr std::int32_t kLogSource = 1974;
constexpr std::int32_t kCrashLogSource = 1206;
constexpr std::int32_t kMetricsLogSource = 1710;
// The manual clock's start, in milliseconds.
constexpr std::int64_t kStartMillis = 1'700'000'000'000;

using transport_testing::BytesObject;

std::size_t filesBelow(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) ++count;
  }
  return count;
}

fs::path eventFolder(RDTCORTarget target) {
  return fs::path(RDTCORFlatFileStorage::eventDataStoragePath()) / std::to_string(target);
}

std::optional<kct_testing::BatchRequest> decode(const FakeCollectionService::Upload& upload) {
  return kct_testing::DecodeBatchRequest(platform::Data::fromString(upload.inflatedBody));
}

const kct_testing::SourceRequest* sourceOf(const kct_testing::BatchRequest& batch,
                                           std::int32_t logSource) {
  for (const auto& source : batch.source_requests) {
    if (source.log_source == logSource) return &source;
  }
  return nullptr;
}

// The payloads of an upload by log source; empty (after a failure) when the body is no batch.
std::map<std::int32_t, std::multiset<std::string>>
payloadsBySource(const FakeCollectionService::Upload& upload) {
  std::map<std::int32_t, std::multiset<std::string>> payloads;
  const auto batch = decode(upload);
  if (!batch) {
    ADD_FAILURE() << "the upload to " << upload.path << " is not a batch request";
    return payloads;
  }
  for (const auto& source : batch->source_requests) {
    for (const auto& event : source.events) {
      payloads[source.log_source.value_or(-1)].insert(event.payload.value_or("(none)"));
    }
  }
  return payloads;
}

std::optional<kct_testing::MetricsReport> metricsReportOf(const kct_testing::BatchRequest& batch) {
  const auto* source = sourceOf(batch, kMetricsLogSource);
  if (source == nullptr || source->events.size() != 1 || !source->events[0].payload) {
    return std::nullopt;
  }
  return kct_testing::DecodeMetricsReport(platform::Data::fromString(*source->events[0].payload));
}

// One process of the application as far as the transport goes: a bundle, a reachable network,
// a manual clock that only the test moves, and the start-up list's transport part once a case
// calls loadTheTransport.
class TransportProcessTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle(platform::Dictionary{{"CFBundleVersion", "77"}});
    transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable);
  }

  // Time runs again once the manual clock goes: the timer stops first, and the uploads and
  // the store finish before the home is taken down.
  void TearDown() override {
    if (!loaded_) return;
    RDTCORUploadCoordinator::sharedInstance()->stopTimer();
    if (!uploadLeftRunning_) {
      EXPECT_TRUE(transport_testing::settleUploads());
      EXPECT_TRUE(
          testing_support::pumpMainQueueUntil([] { return ZBLPromise::dispatchGroup().wait(0); }));
    }
    RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
  }

  void loadTheTransport() {
    RDTCOREvent::load();
    RDTCORApplication::load();
    RDTCORLifecycle::load();
    RDTKCTUploader::load();
    RDTCORFlatFileStorage::load();
    RDTCORMetricsController::load();
    loaded_ = true;
    // The timer is made on the coordinator's queue; reading it there waits for it, so that
    // its first firing is due half a second after this moment of the manual clock.
    ASSERT_TRUE(RDTCORUploadCoordinator::sharedInstance()->hasTimer());
  }

  // Sends a new event of the transport and waits for the store's answer.
  static bool send(RDTCORTransport& transport, const std::string& payload, RDTCOREventQoS tier) {
    auto event = transport.eventForTransport();
    event->setDataObject(std::make_shared<BytesObject>(payload));
    event->setQosTier(tier);
    struct Answer {
      platform::Semaphore stored;
      std::atomic<bool> written{false};
    };
    const auto answer = std::make_shared<Answer>();
    transport.sendDataEvent(event, [answer](bool wasWritten, const platform::ErrorPtr&) {
      answer->written = wasWritten;
      answer->stored.signal();
    });
    return answer->stored.wait(10) && answer->written;
  }

  testing_support::ManualClockScope clock_;
  // Set by a process that ends with its upload still in flight, as a killed one would.
  bool uploadLeftRunning_ = false;

 private:
  bool loaded_ = false;
};

// The configured addresses and key point at a loopback service before the process reads them.
class RDTCOREndToEndTest : public TransportProcessTest {
 protected:
  FakeCollectionService service_;
  ScopedEnvironment kct_{ZIRServiceHosts::kKCTUploadURLEnvironment,
                         service_.uploadURL(RDTCORTargetKCT)};
  ScopedEnvironment fll_{ZIRServiceHosts::kFLLUploadURLEnvironment,
                         service_.uploadURL(RDTCORTargetFLL)};
  ScopedEnvironment csh_{ZIRServiceHosts::kCSHUploadURLEnvironment,
                         service_.uploadURL(RDTCORTargetCSH)};
  ScopedEnvironment key_{ZIRServiceHosts::kTransportAPIKeyEnvironment, kAPIKey};
};

TEST_F(RDTCOREndToEndTest, EventsTravelFromTheTransportToTheServiceOnTheTimersTicks) {
  // Another log source's event that expired while the process was away: the first tick sweeps
  // it before it uploads, so that tick's metrics event reports it and it is never sent.
  RDTCOREvent::load();
  auto expired = RDTCOREvent::initWithMappingID("1975", RDTCORTargetFLL);
  expired->setDataObject(std::make_shared<BytesObject>("stale"));
  expired->setExpirationDate(platform::Clock::current().now().addingTimeInterval(-1));
  ASSERT_TRUE(RDTCORArchiveToPath(
      expired,
      RDTCORFlatFileStorage::pathForTarget(RDTCORTargetFLL, expired->eventID(), expired->qosTier(),
                                           expired->expirationDate(), expired->mappingID())));

  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  const auto transport =
      RDTCORTransport::initWithMappingID(std::to_string(kLogSource), {}, RDTCORTargetFLL);
  ASSERT_NE(transport, nullptr);
  const std::string payload("\x08\x96\x01\x00\xff\x7f known bytes", 18);
  ASSERT_TRUE(send(*transport, payload, RDTCOREventQoSDefault));
  service_.script(RDTCORTargetFLL,
                  {.status = 200, .body = kct_testing::EncodeResponse(10'000).toString()});
  ASSERT_TRUE(transport_testing::settleUploads());
  EXPECT_TRUE(service_.uploads().empty());
  EXPECT_EQ(filesBelow(eventFolder(RDTCORTargetFLL)), 2u);

  clock_.advance(0.5);
  ASSERT_TRUE(transport_testing::settleUploads());
  auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].path, FakeCollectionService::uploadPath(RDTCORTargetFLL));
  EXPECT_EQ(uploads[0].header("X-Rerora-Api-Key"), kAPIKey);
  EXPECT_EQ(uploads[0].header("User-Agent"), "datatransport/0.0.1 fllsupport/0.0.1 apple/");
  EXPECT_EQ(uploads[0].header("Content-Type"), "application/x-protobuf");

  const auto batch = decode(uploads[0]);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->source_requests.size(), 2u);
  const auto* source = sourceOf(*batch, kLogSource);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(source->events.size(), 1u);
  EXPECT_EQ(source->events[0].payload, payload);
  // Stamped when sent; the request when it went out, half a second later.
  EXPECT_EQ(source->events[0].event_time_millis, kStartMillis);
  EXPECT_EQ(source->events[0].event_uptime_millis, 1'000'000);
  EXPECT_EQ(source->request_time_millis, kStartMillis + 500);
  ASSERT_TRUE(source->client);
  EXPECT_EQ(source->client->client_type, 15);
  EXPECT_FALSE(source->client->has_mobile_client);
  ASSERT_TRUE(source->client->desktop_client);
  const auto& desktop = *source->client->desktop_client;
  const platform::OperatingSystemVersion os =
      platform::ProcessInfo::processInfo().operatingSystemVersion();
  const std::string osMajor =
      std::to_string(os.majorVersion) + "." + std::to_string(os.minorVersion);
  EXPECT_EQ(desktop.os_major_version, osMajor);
  EXPECT_EQ(desktop.os_full_version, osMajor + "." + std::to_string(os.patchVersion));
  EXPECT_EQ(desktop.application_build, "77");
  EXPECT_EQ(desktop.application_bundle_id, "com.example.vilmo");

  auto report = metricsReportOf(*batch);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->log_source_metrics.size(), 1u);
  EXPECT_EQ(report->log_source_metrics[0].log_source, "1975");
  ASSERT_EQ(report->log_source_metrics[0].dropped_events.size(), 1u);
  EXPECT_EQ(report->log_source_metrics[0].dropped_events[0].reason,
            RDTCOREventDropReasonMessageTooOld);
  EXPECT_EQ(report->log_source_metrics[0].dropped_events[0].events_dropped_count, 1);
  EXPECT_TRUE(report->has_window);
  EXPECT_EQ(report->start_millis, kStartMillis);
  EXPECT_EQ(report->end_millis, kStartMillis);
  EXPECT_TRUE(report->has_storage_metrics);
  EXPECT_EQ(report->max_cache_size_bytes,
            static_cast<std::int64_t>(kRDTCORFlatFileStorageSizeLimit));
  EXPECT_GT(report->current_cache_size_bytes, 0);

  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), 0u);

  // The next tick comes 30 seconds after the first, and sends only what came since.
  ASSERT_TRUE(send(*transport, "second", RDTCOREventQoSDefault));
  clock_.advance(29.9);
  ASSERT_TRUE(transport_testing::settleUploads());
  EXPECT_EQ(service_.uploads().size(), 1u);
  clock_.advance(0.1);
  ASSERT_TRUE(transport_testing::settleUploads());
  uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(payloadsBySource(uploads[1])[kLogSource], std::multiset<std::string>{"second"});
  const auto second = decode(uploads[1]);
  ASSERT_TRUE(second);
  report = metricsReportOf(*second);
  ASSERT_TRUE(report);
  // The first tick took the counts: a new window, with nothing lost in it.
  EXPECT_TRUE(report->log_source_metrics.empty());
  EXPECT_EQ(report->start_millis, kStartMillis);
  EXPECT_EQ(report->end_millis, kStartMillis + 30'000);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
}

TEST_F(RDTCOREndToEndTest, ATierFourEventIsUploadedAtOnceWithEverythingItsTargetHolds) {
  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  const auto transport =
      RDTCORTransport::initWithMappingID(std::to_string(kLogSource), {}, RDTCORTargetKCT);
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(send(*transport, "waiting", RDTCOREventQoSDefault));
  ASSERT_TRUE(transport_testing::settleUploads());
  EXPECT_TRUE(service_.uploads().empty());

  // The clock never moves: no tick ever comes.
  ASSERT_TRUE(send(*transport, "urgent", RDTCOREventQoSFast));
  ASSERT_TRUE(transport_testing::settleUploads());
  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, FakeCollectionService::uploadPath(RDTCORTargetKCT));
  EXPECT_EQ(uploads[0].header("X-Rerora-Api-Key"), std::nullopt);
  EXPECT_EQ(uploads[0].header("User-Agent"), "datatransport/0.0.1 kctsupport/0.0.1 apple/");
  // No metrics controller serves 1000, so no metrics event either.
  const std::map<std::int32_t, std::multiset<std::string>> expected{
      {kLogSource, {"waiting", "urgent"}}};
  EXPECT_EQ(payloadsBySource(uploads[0]), expected);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), 0u);
}

// Idle, the transport wakes nobody: once the first tick found every target empty the timer is
// not armed, however long the process runs; the next event stored arms it for the schedule's
// next tick (3600.5 s after the start), and once it left the timer sleeps again.
TEST_F(RDTCOREndToEndTest, TheTimerSleepsWhileNothingIsStoredAndTheNextEventWakesIt) {
  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  const auto coordinator = RDTCORUploadCoordinator::sharedInstance();
  const auto settle = [&] {
    EXPECT_TRUE(transport_testing::settleUploads());
    RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
    coordinator->coordinationQueue()->sync([] {});
  };
  clock_.advance(0.5);
  settle();
  EXPECT_FALSE(coordinator->isTimerArmed());
  clock_.advance(3590);
  settle();
  EXPECT_FALSE(coordinator->isTimerArmed());

  const auto transport =
      RDTCORTransport::initWithMappingID(std::to_string(kLogSource), {}, RDTCORTargetFLL);
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(send(*transport, "after an hour", RDTCOREventQoSDefault));
  settle();
  EXPECT_TRUE(coordinator->isTimerArmed());
  clock_.advance(9.9);
  settle();
  EXPECT_TRUE(service_.uploads().empty());
  clock_.advance(0.1);
  settle();
  ASSERT_EQ(service_.uploads().size(), 1u);
  EXPECT_EQ(payloadsBySource(service_.uploads()[0])[kLogSource],
            std::multiset<std::string>{"after an hour"});
  settle();
  EXPECT_FALSE(coordinator->isTimerArmed());
}

// With the service away, the timer is set for the tick after the wait an unanswered upload
// starts (30 s, then 60, then 120) while that upload is still under way: its failure moves
// nothing, so it wakes no thread to move a deadline. An answer ends the waits, and a target
// left empty leaves the timer unarmed.
TEST_F(RDTCOREndToEndTest, AnUnansweredUploadFindsTheTimerSetForTheWaitItStarts) {
  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  const double start = platform::Clock::current().uptime();
  const auto coordinator = RDTCORUploadCoordinator::sharedInstance();
  const auto settle = [&] {
    EXPECT_TRUE(transport_testing::settleUploads());
    RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
    coordinator->coordinationQueue()->sync([] {});
  };
  const auto advanceTo = [&](double sinceStart) {
    clock_.advance(start + sinceStart - platform::Clock::current().uptime());
  };
  // As in the application, the first tick finds every target empty; then an event comes.
  advanceTo(0.5);
  settle();
  const auto transport =
      RDTCORTransport::initWithMappingID(std::to_string(kLogSource), {}, RDTCORTargetFLL);
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(send(*transport, "kept", RDTCOREventQoSDefault));
  service_.script(RDTCORTargetFLL, {.delaySeconds = 1, .dropConnection = true}, 3);
  service_.script(RDTCORTargetFLL, {.status = 200});
  settle();
  EXPECT_NEAR(coordinator->nextFiringUptime().value_or(0), start + 30.5, 1e-6);

  struct Attempt {
    double firing;
    double next;
  };
  std::size_t uploads = 0;
  for (const Attempt attempt : {Attempt{30.5, 60.5}, Attempt{60.5, 120.5}, Attempt{120.5, 240.5}}) {
    advanceTo(attempt.firing);
    ++uploads;
    ASSERT_TRUE(service_.waitForUploads(uploads)) << attempt.firing;
    // The firing's own scheduling, queued behind its uploads, is done; the upload is not.
    coordinator->coordinationQueue()->sync([] {});
    coordinator->coordinationQueue()->sync([] {});
    EXPECT_NEAR(coordinator->nextFiringUptime().value_or(0), start + attempt.next, 1e-6)
        << attempt.firing;
    settle();
    EXPECT_EQ(service_.uploads().size(), uploads);
    EXPECT_NEAR(coordinator->nextFiringUptime().value_or(0), start + attempt.next, 1e-6)
        << attempt.firing;
  }

  advanceTo(240.5);
  ASSERT_TRUE(service_.waitForUploads(4));
  settle();
  EXPECT_EQ(payloadsBySource(service_.uploads()[3])[kLogSource],
            std::multiset<std::string>{"kept"});
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
  EXPECT_EQ(coordinator->nextFiringUptime(), std::nullopt);
}

// A crash report is stored as an event to go at once. The timer's first tick (half a second
// into the launch) starts an upload of another target, whose answer takes a while: the report,
// stored meanwhile, still leaves in that launch, long before the next tick.
TEST_F(RDTCOREndToEndTest, AnEventToGoAtOnceLeavesWhileAnotherTargetsUploadIsInFlight) {
  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  const auto sessions =
      RDTCORTransport::initWithMappingID(std::to_string(kLogSource), {}, RDTCORTargetFLL);
  const auto crashes =
      RDTCORTransport::initWithMappingID(std::to_string(kCrashLogSource), {}, RDTCORTargetCSH);
  ASSERT_TRUE(sessions && crashes);
  ASSERT_TRUE(send(*sessions, "session", RDTCOREventQoSDefault));
  service_.script(RDTCORTargetFLL, {.status = 200, .delaySeconds = 0.5});

  clock_.advance(0.5);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !service_.uploads().empty(); }));
  ASSERT_TRUE(send(*crashes, "crash report", RDTCOREventQoSFast));
  ASSERT_TRUE(transport_testing::settleUploads());

  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].path, FakeCollectionService::uploadPath(RDTCORTargetFLL));
  EXPECT_EQ(payloadsBySource(uploads[0])[kLogSource], std::multiset<std::string>{"session"});
  EXPECT_EQ(uploads[1].path, FakeCollectionService::uploadPath(RDTCORTargetCSH));
  EXPECT_EQ(payloadsBySource(uploads[1])[kCrashLogSource],
            std::multiset<std::string>{"crash report"});
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
}

// An earlier run stored two crash reports (events to go at once) and could not send them: one
// waits in the pool, the other in the batch of an upload the run's end cut short. This launch
// sends them at once, although the first tick's upload of another target goes first.
TEST_F(RDTCOREndToEndTest, EventsToGoAtOnceThatAnEarlierRunLeftGoAtLaunch) {
  {
    // The earlier run's store, over the same folders.
    const auto earlier = std::make_shared<RDTCORFlatFileStorage>(RDTCORRootDirectory(), nullptr);
    const auto storeEvent = [&](RDTCORTarget target, const std::string& payload,
                                RDTCOREventQoS tier) {
      auto event = RDTCOREvent::initWithMappingID(
          std::to_string(target == RDTCORTargetCSH ? kCrashLogSource : kLogSource), target);
      event->setDataObject(std::make_shared<BytesObject>(payload));
      event->setQosTier(tier);
      platform::Semaphore stored;
      bool written = false;
      earlier->storeEvent(event, [&](bool wasWritten, const platform::ErrorPtr&) {
        written = wasWritten;
        stored.signal();
      });
      return stored.wait(10) && written;
    };
    ASSERT_TRUE(storeEvent(RDTCORTargetCSH, "crash 1", RDTCOREventQoSFast));
    platform::Semaphore taken;
    earlier->batchWithEventSelector(
        RDTCORStorageEventSelector::eventSelectorForTarget(RDTCORTargetCSH),
        platform::Date::now().addingTimeInterval(600),
        [&](std::optional<std::int64_t>, std::optional<RDTCOREventSet>) { taken.signal(); });
    ASSERT_TRUE(taken.wait(10));
    ASSERT_TRUE(storeEvent(RDTCORTargetCSH, "crash 2", RDTCOREventQoSFast));
    ASSERT_TRUE(storeEvent(RDTCORTargetFLL, "session", RDTCOREventQoSDefault));
    earlier->storageQueue()->sync([] {});
    ASSERT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), 1u);
  }

  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  clock_.advance(0.5);
  ASSERT_TRUE(transport_testing::settleUploads());

  std::map<std::string, std::multiset<std::string>> received;
  for (const auto& upload : service_.uploads()) {
    for (const auto& [source, payloads] : payloadsBySource(upload)) {
      if (source != kMetricsLogSource)
        received[upload.path].insert(payloads.begin(), payloads.end());
    }
  }
  const std::map<std::string, std::multiset<std::string>> expected{
      {FakeCollectionService::uploadPath(RDTCORTargetCSH), {"crash 1", "crash 2"}},
      {FakeCollectionService::uploadPath(RDTCORTargetFLL), {"session"}}};
  EXPECT_EQ(received, expected);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), 0u);
}

// ---- Restart

const std::multiset<std::string> kStoredBeforeRestart{"before restart 1", "before restart 2",
                                                      "before restart 3"};
// A loopback port nothing listens on.
constexpr const char* kNothingListens = "http://127.0.0.1:1/upload/1001";
constexpr const char* kHomeEnvironment = "VILMO_TEST_HOME";
// Written into the shared home by the service when it holds the first process's upload.
constexpr const char* kUploadReceivedMarker = "upload-received";

// The processes a restart case starts, each in the home of the case that starts it.
class RDTCORRestartedProcessTest : public TransportProcessTest {
 protected:
  void joinTheSharedHome() {
    const char* home = std::getenv(kHomeEnvironment);
    ASSERT_NE(home, nullptr);
    sharedHome_ = home;
    for (const auto& [name, folder] :
         {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/.local/share"},
          std::pair{"XDG_CACHE_HOME", "/.cache"}, std::pair{"XDG_CONFIG_HOME", "/.config"}}) {
      environment_.push_back(std::make_unique<ScopedEnvironment>(name, sharedHome_ + folder));
    }
  }

  void storeEventsOfTheFirstProcess() {
    ASSERT_NO_FATAL_FAILURE(loadTheTransport());
    const auto transport =
        RDTCORTransport::initWithMappingID(std::to_string(kLogSource), {}, RDTCORTargetFLL);
    ASSERT_NE(transport, nullptr);
    for (const std::string& payload : kStoredBeforeRestart) {
      ASSERT_TRUE(send(*transport, payload, RDTCOREventQoSDefault));
    }
    clock_.advance(0.5);
  }

  std::string sharedHome_;
  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

TEST_F(RDTCORRestartedProcessTest, DISABLED_StoresEventsItCannotUpload) {
  ASSERT_NO_FATAL_FAILURE(joinTheSharedHome());
  ASSERT_NO_FATAL_FAILURE(storeEventsOfTheFirstProcess());
  ASSERT_TRUE(transport_testing::settleUploads());
  // The failed attempt gave its batch back to the pool.
  EXPECT_EQ(filesBelow(eventFolder(RDTCORTargetFLL)), kStoredBeforeRestart.size());
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), 0u);
}

TEST_F(RDTCORRestartedProcessTest, DISABLED_EndsWhileItsUploadIsUnanswered) {
  ASSERT_NO_FATAL_FAILURE(joinTheSharedHome());
  ASSERT_NO_FATAL_FAILURE(storeEventsOfTheFirstProcess());
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return fs::exists(fs::path(sharedHome_) / kUploadReceivedMarker); }));
  EXPECT_EQ(filesBelow(eventFolder(RDTCORTargetFLL)), 0u);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), kStoredBeforeRestart.size());
  uploadLeftRunning_ = true;
}

TEST_F(RDTCORRestartedProcessTest, DISABLED_UploadsWhatAnEarlierProcessLeftBehind) {
  ASSERT_NO_FATAL_FAILURE(joinTheSharedHome());
  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  EXPECT_EQ(filesBelow(eventFolder(RDTCORTargetFLL)) +
                filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()),
            kStoredBeforeRestart.size());
  clock_.advance(0.5);
  ASSERT_TRUE(transport_testing::settleUploads());
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), 0u);
}

// ---- A crash loop: launches that each die within their first second

constexpr const char* kLaunchEnvironment = "VILMO_TEST_LAUNCH";

// A launch as a crash loop has it: its session event goes out on the first tick, the crash
// reporter stores the last run's report (an event to go at once) meanwhile, and a moment later
// the process dies with nothing cleaned up.
TEST_F(RDTCORRestartedProcessTest, DISABLED_StoresAReportAndDiesInItsFirstSecond) {
  ASSERT_NO_FATAL_FAILURE(joinTheSharedHome());
  const char* launch = std::getenv(kLaunchEnvironment);
  ASSERT_NE(launch, nullptr);
  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  const auto sessions =
      RDTCORTransport::initWithMappingID(std::to_string(kLogSource), {}, RDTCORTargetFLL);
  const auto crashes =
      RDTCORTransport::initWithMappingID(std::to_string(kCrashLogSource), {}, RDTCORTargetCSH);
  ASSERT_TRUE(sessions && crashes);
  ASSERT_TRUE(send(*sessions, std::string("session ") + launch, RDTCOREventQoSDefault));
  clock_.advance(0.5);
  ASSERT_TRUE(send(*crashes, std::string("report ") + launch, RDTCOREventQoSFast));
  ASSERT_TRUE(transport_testing::settleUploads());
  std::fflush(nullptr);
  ::raise(SIGKILL);
}

// A clean launch of ten seconds: the timer's ticks within them, and nothing else.
TEST_F(RDTCORRestartedProcessTest, DISABLED_RunsTenSecondsCleanly) {
  ASSERT_NO_FATAL_FAILURE(joinTheSharedHome());
  ASSERT_NO_FATAL_FAILURE(loadTheTransport());
  for (int step = 0; step < 20; ++step) {
    clock_.advance(0.5);
    ASSERT_TRUE(transport_testing::settleUploads());
  }
}

// Five launches in a row that each die within their first second, with the collection service
// up, or down for the first three and then up; then two clean launches of ten seconds. Every
// report reaches the service exactly once, each in its own launch once the service is up (those
// of the launches it was down for in the first launch it is up), and nothing is left behind.
TEST(RDTCORCrashLoopTest, EveryReportOfLaunchesThatDieInTheirFirstSecondArrivesOnce) {
  for (const int launchesWithServiceDown : {0, 3}) {
    SCOPED_TRACE(testing::Message()
                 << launchesWithServiceDown << " launches with the service down");
    testing_support::TemporaryHome home;
    FakeCollectionService service;
    const auto reportsReceived = [&] {
      std::multiset<std::string> reports;
      for (const auto& upload : service.uploads()) {
        const auto payloads = payloadsBySource(upload)[kCrashLogSource];
        reports.insert(payloads.begin(), payloads.end());
      }
      return reports;
    };
    const auto environment = [&](int launch) {
      const bool down = launch <= launchesWithServiceDown;
      const auto address = [&](RDTCORTarget target) {
        return down ? "http://127.0.0.1:1" + FakeCollectionService::uploadPath(target)
                    : service.uploadURL(target);
      };
      return std::map<std::string, std::string>{
          {kHomeEnvironment, home.path().string()},
          {kLaunchEnvironment, std::to_string(launch)},
          {ZIRServiceHosts::kFLLUploadURLEnvironment, address(RDTCORTargetFLL)},
          {ZIRServiceHosts::kCSHUploadURLEnvironment, address(RDTCORTargetCSH)},
          {ZIRServiceHosts::kKCTUploadURLEnvironment, address(RDTCORTargetKCT)},
          {ZIRServiceHosts::kTransportAPIKeyEnvironment, kAPIKey}};
    };

    std::multiset<std::string> expected;
    for (int launch = 1; launch <= 5; ++launch) {
      SCOPED_TRACE(testing::Message() << "launch " << launch);
      const auto result = testing_support::runTestInChildProcess(
          "RDTCORRestartedProcessTest.DISABLED_StoresAReportAndDiesInItsFirstSecond",
          environment(launch));
      ASSERT_EQ(result.termSignal, SIGKILL) << result.output;
      ASSERT_EQ(result.output.find("Failure"), std::string::npos) << result.output;
      if (launch > launchesWithServiceDown) {
        for (int earlier = 1; earlier <= launch; ++earlier) {
          const std::string report = "report " + std::to_string(earlier);
          if (!expected.contains(report)) expected.insert(report);
        }
      }
      EXPECT_EQ(reportsReceived(), expected);
    }
    for (int launch = 6; launch <= 7; ++launch) {
      const auto result = testing_support::runTestInChildProcess(
          "RDTCORRestartedProcessTest.DISABLED_RunsTenSecondsCleanly", environment(launch));
      ASSERT_TRUE(result.passed()) << result.output;
    }
    EXPECT_EQ(reportsReceived(), (std::multiset<std::string>{"report 1", "report 2", "report 3",
                                                             "report 4", "report 5"}));
    std::size_t left = 0;
    for (fs::recursive_directory_iterator it(home.path()), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      if (name == "rdt_event_data" || name == "rdt_batch_data") left += filesBelow(it->path());
    }
    EXPECT_EQ(left, 0u);
  }
}

struct RestartCase {
  const char* name;
  // What the service does with the first process's upload; none: that process is given an
  // address where nothing listens.
  std::optional<FakeService::Response> firstAnswer;
  const char* firstProcess;
};

const RestartCase kRestartCases[] = {
    {"unreachable", std::nullopt, "DISABLED_StoresEventsItCannotUpload"},
    {"503", FakeService::Response{.status = 503}, "DISABLED_StoresEventsItCannotUpload"},
    {"connection dropped", FakeService::Response{.dropConnection = true},
     "DISABLED_StoresEventsItCannotUpload"},
    // Held for longer than the first process lives; the service's end cuts it short.
    {"ended with the upload unanswered", FakeService::Response{.status = 200, .delaySeconds = 60},
     "DISABLED_EndsWhileItsUploadIsUnanswered"},
};

// Runs the first process of the case, then a second one, in a home of their own.
void expectEventsDeliveredOnceAfterRestart(const RestartCase& restart) {
  testing_support::TemporaryHome home;
  const fs::path marker = home.path() / kUploadReceivedMarker;
  std::atomic<bool> firstProcessRuns{true};
  FakeCollectionService service;
  service.service().respond(
      "POST", FakeCollectionService::uploadPath(RDTCORTargetFLL), [&](const FakeService::Request&) {
        if (!firstProcessRuns) return FakeService::Response{};
        std::ofstream(marker) << "\n";
        return restart.firstAnswer.value_or(FakeService::Response{.status = 500});
      });
  const auto environment = [&](const std::string& uploadURL) {
    return std::map<std::string, std::string>{
        {kHomeEnvironment, home.path().string()},
        {ZIRServiceHosts::kFLLUploadURLEnvironment, uploadURL},
        {ZIRServiceHosts::kKCTUploadURLEnvironment, service.uploadURL(RDTCORTargetKCT)},
        {ZIRServiceHosts::kCSHUploadURLEnvironment, service.uploadURL(RDTCORTargetCSH)},
        {ZIRServiceHosts::kTransportAPIKeyEnvironment, kAPIKey}};
  };

  const auto first = testing_support::runTestInChildProcess(
      std::string("RDTCORRestartedProcessTest.") + restart.firstProcess,
      environment(restart.firstAnswer ? service.uploadURL(RDTCORTargetFLL) : kNothingListens));
  ASSERT_TRUE(first.passed()) << first.output;
  const auto attempts = service.uploads();
  if (restart.firstAnswer) {
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(payloadsBySource(attempts[0])[kLogSource], kStoredBeforeRestart);
  } else {
    EXPECT_TRUE(attempts.empty());
  }

  firstProcessRuns = false;
  const auto second = testing_support::runTestInChildProcess(
      "RDTCORRestartedProcessTest.DISABLED_UploadsWhatAnEarlierProcessLeftBehind",
      environment(service.uploadURL(RDTCORTargetFLL)));
  ASSERT_TRUE(second.passed()) << second.output;
  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), attempts.size() + 1);
  EXPECT_EQ(uploads.back().path, FakeCollectionService::uploadPath(RDTCORTargetFLL));
  auto delivered = payloadsBySource(uploads.back());
  EXPECT_EQ(delivered[kLogSource], kStoredBeforeRestart);
  delivered.erase(kLogSource);
  delivered.erase(kMetricsLogSource);
  EXPECT_TRUE(delivered.empty());
}

TEST(RDTCOREndToEndRestartTest, EventsAFirstProcessCouldNotDeliverAreUploadedOnceByTheNext) {
  for (const RestartCase& restart : kRestartCases) {
    SCOPED_TRACE(restart.name);
    expectEventsDeliveredOnceAfterRestart(restart);
  }
}

}  // namespace
