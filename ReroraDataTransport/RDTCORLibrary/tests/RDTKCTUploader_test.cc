// Upload operations against the loopback collection service: what the batch's fate and the
// next upload time are for each answer, what the request carries, when an operation is ready
// and which events it takes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORClock.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREndpoints.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorageFormat.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetrics.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTCompressionHelper.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploadOperation.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORLogCapture.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTKCTUploaderTestFakes.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/dispatch.h"
#include "platform/gzip.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

using platform::Data;
using testing_support::FakeCollectionService;
using transport_testing::LogCapture;
using transport_testing::RecordingApplication;
using uploader_testing::InMemoryEventStore;
using uploader_testing::makeEvent;
using uploader_testing::RecordingMetricsController;
using Answer = FakeCollectionService::Answer;

// Half the int64 range: an endless wait from the body or from Retry-After is capped here. That
// leaves room to add the current clock reading without overflow.
constexpr std::int64_t kLongestWaitMillis = std::numeric_limits<std::int64_t>::max() / 2;

// One collection service, store, metrics controller and uploader (the operations' metadata
// provider and queue), fresh for each case of a table.
struct Harness {
  FakeCollectionService service;
  std::shared_ptr<InMemoryEventStore> store = std::make_shared<InMemoryEventStore>();
  std::shared_ptr<RecordingMetricsController> metrics =
      std::make_shared<RecordingMetricsController>(RecordingMetricsController::sampleMetrics());
  // A fresh uploader per harness, not the shared one, so next upload times and unanswered-upload
  // waits never carry over between cases. It gives the operation its queue and session and also
  // serves as its metadata provider.
  std::shared_ptr<RDTKCTUploader> uploader = std::make_shared<RDTKCTUploader>();

  std::shared_ptr<RDTKCTUploadOperation> operation(RDTCORTarget target,
                                                   RDTCORUploadConditions conditions,
                                                   bool withMetricsController = false) {
    // The metrics controller is passed only on request. With null, no metrics event rides along
    // and nothing is asked of the controller.
    return std::make_shared<RDTKCTUploadOperation>(
        target, conditions, service.uploadURL(target), uploader->uploadQueue(), store, uploader,
        withMetricsController ? metrics : nullptr, uploader->uploadSession());
  }

  // The next upload time as milliseconds from now, or none.
  std::optional<std::int64_t> waitMillis(RDTCORTarget target) const {
    const auto next = uploader->nextUploadTimeForTarget(target);
    if (!next) return std::nullopt;
    // Measured on the manual clock, which does not move during a run, so an answer's wait comes
    // back exactly, e.g. 5000.
    return next->timeMillis() - RDTCORClock::snapshot()->timeMillis();
  }
};

// Starts the operation outside any queue and pumps the main queue until it finished.
::testing::AssertionResult run(const std::shared_ptr<RDTKCTUploadOperation>& operation) {
  // Started directly on the test thread. The main queue is pumped because the operation's work
  // needs it to finish; the result is a failure if pumping stops before the operation has
  // finished.
  operation->start();
  return testing_support::pumpMainQueueUntil([&] { return operation->isFinished(); });
}

std::optional<kct_testing::BatchRequest> decode(const FakeCollectionService::Upload& upload) {
  return kct_testing::DecodeBatchRequest(Data::fromString(upload.inflatedBody));
}

// (log source, payload) of every event of the request, in no particular order.
using Payloads = std::multiset<std::pair<std::int32_t, std::string>>;

Payloads payloadsBySource(const kct_testing::BatchRequest& batch) {
  Payloads payloads;
  for (const auto& source : batch.source_requests) {
    for (const auto& event : source.events) {
      // A missing log source shows as -1 and a missing payload as "", so malformed events still
      // appear in comparisons.
      payloads.emplace(source.log_source.value_or(-1), event.payload.value_or(""));
    }
  }
  return payloads;
}

class RDTKCTUploadOperationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Waits for every outstanding promise block, so no work from one case runs after its fixtures
    // are gone.
    EXPECT_TRUE(
        testing_support::pumpMainQueueUntil([] { return ZBLPromise::dispatchGroup().wait(0); }));
  }

  // The clock moves only through advance(), which makes waits and expiry times exact.
  testing_support::ManualClockScope clock_;
};

TEST_F(RDTKCTUploadOperationTest, TheStatusDecidesTheBatchAndOnlyASuccessTakesTheMetrics) {
  // Read from the table: 2xx deletes the events; 404, 429 and 5xx return them to the pool; 400
  // deletes them and reports them dropped as invalid payload; 401, 403 and 413 delete them without
  // a report.
  struct Case {
    int status;
    bool eventsKept;
    bool reportedDropped;
  } cases[] = {
      {200, false, false}, {204, false, false}, {404, true, false},  {429, true, false},
      {500, true, false},  {503, true, false},  {599, true, false},  {400, false, true},
      {401, false, false}, {403, false, false}, {413, false, false},
  };
  // Built from a fresh sample, which equals what the controller hands out, so it matches the bytes
  // sent under 1710.
  const std::string metricsPayload =
      RecordingMetricsController::sampleMetrics()->transportBytes().toString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new harness per case, so each case's batch is ID 1 again.
    Harness h;
    h.store->add(makeEvent(RDTCORTargetCSH, RDTCOREventQoSDefault, "first"));
    h.store->add(makeEvent(RDTCORTargetCSH, RDTCOREventQoSDefault, "second"));
    h.service.script(RDTCORTargetCSH, {.status = c.status});

    const auto operation = h.operation(RDTCORTargetCSH, RDTCORUploadConditionWifiData, true);
    ASSERT_TRUE(run(operation));
    EXPECT_TRUE(operation->uploadAttempted());

    const auto uploads = h.service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto batch = decode(uploads[0]);
    ASSERT_TRUE(batch);
    // The stored events under their own log source, the metrics under 1710.
    EXPECT_EQ(payloadsBySource(*batch),
              (Payloads{{1206, "first"}, {1206, "second"}, {1710, metricsPayload}}));

    const bool succeeded = c.status >= 200 && c.status < 300;
    // Example: 503 keeps the events, giving {1, false}; 200 gives {1, true}.
    EXPECT_EQ(h.store->removals(), (std::vector<InMemoryEventStore::Removal>{{1, !c.eventsKept}}));
    EXPECT_EQ(h.store->pool().size(), c.eventsKept ? 2u : 0u);
    // Kept events go back to the pool, not into a batch, so no batch is left either way.
    EXPECT_EQ(h.store->batchCount(), 0u);
    // The metrics event itself never lands in the store.
    for (const auto& event : h.store->pool()) {
      EXPECT_NE(event->mappingID(), kRDTCORMetricsMappingID);
    }

    // The counts were only looked at: they leave the store once the service took them, and
    // stay there for the next metrics event on any other answer.
    EXPECT_TRUE(h.metrics->offers().empty());
    const auto uploaded = h.metrics->uploaded();
    // One entry only for a 2xx answer.
    ASSERT_EQ(uploaded.size(), succeeded ? 1u : 0u);
    if (succeeded) {
      ASSERT_TRUE(uploaded[0]);
      EXPECT_TRUE(*uploaded[0] == *RecordingMetricsController::sampleMetrics());
    }

    const auto drops = h.metrics->drops();
    ASSERT_EQ(drops.size(), c.reportedDropped ? 1u : 0u);
    if (c.reportedDropped) {
      EXPECT_EQ(drops[0].reason, RDTCOREventDropReasonInvalidPayload);
      // The two client events, not the metrics event that rode along.
      ASSERT_EQ(drops[0].events.size(), 2u);
      for (const auto& event : drops[0].events) EXPECT_EQ(event->mappingID(), "1206");
    }
  }
}

TEST_F(RDTKCTUploadOperationTest, WithoutMetricsTheBatchGoesAlone) {
  Harness h;
  // Replaces the sample controller with one that has nothing to hand out.
  h.metrics = std::make_shared<RecordingMetricsController>(nullptr);
  h.store->add(makeEvent(RDTCORTargetCSH, RDTCOREventQoSDefault, "alone"));
  h.service.script(RDTCORTargetCSH, {.status = 500});
  // The 200 is left for the second run below; the first run takes only the 500.
  h.service.script(RDTCORTargetCSH, {.status = 200});

  const auto operation = h.operation(RDTCORTargetCSH, RDTCORUploadConditionWifiData, true);
  ASSERT_TRUE(run(operation));

  // Asked once, refused, and the upload went on without metrics.
  EXPECT_EQ(h.metrics->handedOut(), 1);
  const auto uploads = h.service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto batch = decode(uploads[0]);
  ASSERT_TRUE(batch);
  EXPECT_EQ(payloadsBySource(*batch), (Payloads{{1206, "alone"}}));
  EXPECT_TRUE(h.metrics->offers().empty());
  EXPECT_TRUE(h.metrics->uploaded().empty());
  // The 500 put the event back in the pool for the next run.
  EXPECT_EQ(h.store->pool().size(), 1u);

  // Taken by the service: a window starts for the next metrics event.
  ASSERT_TRUE(run(h.operation(
      RDTCORTargetCSH, RDTCORUploadConditionWifiData | RDTCORUploadConditionHighPriority, true)));
  // One null entry: the service took a batch that carried no metrics.
  EXPECT_EQ(h.metrics->uploaded(), std::vector<std::shared_ptr<RDTCORMetrics>>{nullptr});
}

TEST_F(RDTKCTUploadOperationTest, TheAnswerSetsTheNextUploadTime) {
  // A body the response decoder fails on.
  const std::string undecodable = "\xff\xff\xff";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> retryAfter;
    // Milliseconds from the upload's moment to the next upload time the answer leaves.
    std::int64_t expectedWait;
  } cases[] = {
      {"the body's wait", 200, kct_testing::EncodeResponse(5000).toString(), std::nullopt, 5000},
      {"the body wins over Retry-After", 503, kct_testing::EncodeResponse(2500).toString(), "120",
       2500},
      {"a zero wait", 200, kct_testing::EncodeResponse(0).toString(), "120", 0},
      {"Retry-After when the body does not decode", 503, undecodable, "120", 120'000},
      {"Retry-After when the body has no wait", 429,
       kct_testing::EncodeResponse(std::nullopt, true).toString(), "7", 7000},
      {"Retry-After keeps whole seconds", 503, "", "1.9", 1000},
      {"nothing: 15 minutes", 400, "", std::nullopt, 900'000},
      {"a negative wait is no answer", 200, kct_testing::EncodeResponse(-5000).toString(),
       std::nullopt, 900'000},
      {"a negative wait gives way to Retry-After", 503,
       kct_testing::EncodeResponse(-5000).toString(), "30", 30'000},
      {"a negative Retry-After", 503, "", "-3", 900'000},
      {"a Retry-After date", 503, "", "Wed, 21 Oct 2015 07:28:00 GMT", 900'000},
      {"a Retry-After with trailing text", 503, "", "12abc", 900'000},
      {"an endless wait stops short of overflowing", 200,
       kct_testing::EncodeResponse(std::numeric_limits<std::int64_t>::max()).toString(),
       std::nullopt, kLongestWaitMillis},
      {"an endless Retry-After too", 503, "", "999999999999999999999999", kLongestWaitMillis},
  };
  // Traces from the table: a decodable wait of at least 0 in the body always wins. Without one,
  // Retry-After counts in whole seconds ("7" gives 7000, "1.9" gives 1000). A negative, dated or
  // partly numeric value is no answer, and no answer gives 900 000 ms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault));
    h.service.script(RDTCORTargetKCT,
                     {.status = c.status, .body = c.body, .retryAfter = c.retryAfter});
    LogCapture log(RDTCORLoggingLevelDebug);
    ASSERT_TRUE(run(h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData)));

    EXPECT_EQ(h.waitMillis(RDTCORTargetKCT), c.expectedWait);
    // Only the operation's own target gets a next upload time.
    EXPECT_EQ(h.waitMillis(RDTCORTargetFLL), std::nullopt);
    if (c.body == undecodable) {
      EXPECT_TRUE(log.contains("There was a response decoding error: "));
    }
    // Fifteen minutes is the fallback wait, which comes with its own log line.
    if (c.expectedWait == 900'000) {
      EXPECT_TRUE(log.contains("KCT: The backend response failed to parse, so the next request "
                               "won't occur until 15 minutes from now"));
    }
    if (c.expectedWait == 5000) {
      EXPECT_TRUE(log.contains(
          "KCT: The backend responded asking to not upload for 5000 millis from now."));
    }
  }
}

TEST_F(RDTKCTUploadOperationTest, ATransportFailureKeepsTheEventsAndTheNextUploadTime) {
  Harness h;
  h.store->add(makeEvent(RDTCORTargetCSH, RDTCOREventQoSDefault));
  // A wait still 60 s away, so only a forced upload can run now.
  const auto earlier = RDTCORClock::clockSnapshotInTheFuture(60'000);
  h.uploader->setNextUploadTime(earlier, RDTCORTargetCSH);
  h.service.script(RDTCORTargetCSH, {.dropConnection = true});

  // Forced, as the stored wait has not passed.
  const auto operation = h.operation(
      RDTCORTargetCSH, RDTCORUploadConditionWifiData | RDTCORUploadConditionHighPriority, true);
  ASSERT_TRUE(run(operation));

  EXPECT_TRUE(operation->uploadAttempted());
  EXPECT_EQ(h.service.uploads().size(), 1u);
  // A dropped connection leaves the earlier next upload time as it was.
  EXPECT_EQ(h.uploader->nextUploadTimeForTarget(RDTCORTargetCSH), earlier);
  // The batch went back to the pool instead of being deleted.
  EXPECT_EQ(h.store->removals(), (std::vector<InMemoryEventStore::Removal>{{1, false}}));
  EXPECT_EQ(h.store->pool().size(), 1u);
  EXPECT_TRUE(h.metrics->offers().empty());
  EXPECT_TRUE(h.metrics->uploaded().empty());
  EXPECT_TRUE(h.metrics->drops().empty());
}

// An address on the loopback where nothing listens: a connection there is refused at once.
std::string refusingURL(RDTCORTarget target) {
  // Binds to port 0 so the system picks a free loopback port, reads the port back and closes the
  // socket. Nothing listens on it afterwards.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  // The target's own path is appended, so the request matches what a real upload would send.
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
         FakeCollectionService::uploadPath(target);
}

// The upload timer's requests for one target, every 30 s of the manual clock, each answered
// (or not) as the service is scripted; tells at which of them the service was reached.
class TimerTicks {
 public:
  // Holds references: the harness and the clock must outlive the ticks.
  TimerTicks(Harness& h, testing_support::ManualClockScope& clock, RDTCORTarget target)
      : h_(h), clock_(clock), target_(target) {}

  // Whether this tick's request got as far as taking a batch (every attempt does).
  bool tick(std::optional<std::string> url = std::nullopt) {
    // An attempt is recognised by a new removal, since every attempt takes a batch and then
    // removes it.
    const std::size_t before = h_.store->removals().size();
    // Like Harness::operation, but without a metrics controller and with an optional other
    // address.
    const auto operation = std::make_shared<RDTKCTUploadOperation>(
        target_, RDTCORUploadConditionWifiData, url ? *url : h_.service.uploadURL(target_),
        h_.uploader->uploadQueue(), h_.store, h_.uploader, nullptr, h_.uploader->uploadSession());
    EXPECT_TRUE(run(operation));
    const bool attempted = h_.store->removals().size() > before;
    // The operation's own flag must agree with what the store saw.
    EXPECT_EQ(operation->uploadAttempted(), attempted);
    // Each tick i runs at 30·i s on the manual clock.
    clock_.advance(30);
    return attempted;
  }
  // The ticks, counted from 0, that attempted an upload out of the next `count`.
  std::vector<int> attemptsIn(int count, std::optional<std::string> url = std::nullopt) {
    std::vector<int> attempts;
    for (int i = 0; i < count; ++i) {
      if (tick(url)) attempts.push_back(i);
    }
    return attempts;
  }

 private:
  Harness& h_;
  testing_support::ManualClockScope& clock_;
  RDTCORTarget target_;
};

TEST_F(RDTKCTUploadOperationTest, AfterUploadsWithoutAnAnswerATargetWaitsTwiceAsLongUpTo15Minutes) {
  // Refused on the loopback, and a connection the service closes without answering.
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "dropped");
    // Set before anything runs: unanswered uploads are tied to the network they happened on.
    transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable);
    Harness h;
    h.store->add(makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault));
    h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault));
    h.service.script(RDTCORTargetFLL, {.dropConnection = true});
    const std::optional<std::string> url =
        refused ? std::optional(refusingURL(RDTCORTargetFLL)) : std::nullopt;
    TimerTicks ticks(h, clock_, RDTCORTargetFLL);

    // Waits of 30, 60, 120, 240, 480 s, then 900 s (not 960) for good.
    {
      LogCapture log(RDTCORLoggingLevelDebug);
      // Tick i is at 30·i s. Attempts at 0, 30, 90, 210, 450 and 930 s come 30, 60, 120, 240 and
      // 480 s apart. The next two follow at 1830 and 2730 s, and the one after would fall past
      // tick 99.
      EXPECT_EQ(ticks.attemptsIn(100, url), (std::vector<int>{0, 1, 3, 7, 15, 31, 61, 91}));
      EXPECT_TRUE(log.contains("KCT: can't upload to target 1001 yet: its last uploads got no "
                               "answer"));
    }
    EXPECT_EQ(h.store->pool().size(), 2u);
    // Unanswered uploads never set a next upload time; their wait is kept apart from it.
    EXPECT_EQ(h.uploader->nextUploadTimeForTarget(RDTCORTargetFLL), nullptr);
    // Each target waits for its own failures only.
    TimerTicks other(h, clock_, RDTCORTargetKCT);
    EXPECT_TRUE(other.tick());
    // A forced upload does not wait, as it does not wait for the service's own wait.
    ASSERT_TRUE(run(h.operation(RDTCORTargetFLL, RDTCORUploadConditionWifiData |
                                                     RDTCORUploadConditionHighPriority)));
    // Refused attempts never reach the service. Only the KCT tick and the forced upload do, giving
    // 2. With dropped connections, the 8 attempts reach it too, giving 10.
    EXPECT_EQ(h.service.uploads().size(), refused ? 2u : 10u);
  }
}

TEST_F(RDTKCTUploadOperationTest, AnAnswerOrAnotherNetworkEndsTheWaitAfterUnansweredUploads) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> between;
    std::vector<int> attempts;
  } cases[] = {
      // Five unanswered uploads leave a wait of 480 s: still waiting 210 s later.
      {"nothing", [](Harness&) {}, {}},
      // Forced through while the target waits: answered, the wait is gone, and the next
      // failures wait 30 and 60 s again.
      {"an answer",
       [this](Harness& h) {
         // The first request that reaches the service; every earlier one went to the refusing
         // address.
         h.service.script(RDTCORTargetFLL,
                          {.status = 200, .body = kct_testing::EncodeResponse(0).toString()});
         ASSERT_TRUE(run(h.operation(RDTCORTargetFLL, RDTCORUploadConditionWifiData |
                                                          RDTCORUploadConditionHighPriority)));
         ASSERT_EQ(h.service.uploads().size(), 1u);
         // The answered upload took the only event, so a new one is needed for later ticks to
         // attempt anything.
         h.store->add(makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault));
         // Past the answer's wait of 0 ms, which the very moment it came does not end.
         clock_.advance(1);
       },
       {0, 1, 3}},
      // The failures were on another network: the next request goes at once.
      {"another network",
       [](Harness&) {
         // Different flags count as another network.
         transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable |
                                            platform::kNetworkReachabilityFlagsIsDirect);
       },
       {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, as the last case changes it.
    transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable);
    Harness h;
    h.store->add(makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault));
    const std::string refused = refusingURL(RDTCORTargetFLL);
    TimerTicks ticks(h, clock_, RDTCORTargetFLL);
    // The last attempt, at 450 s, leaves a wait of 480 s. The next 7 ticks run from 480 to 660 s.
    ASSERT_EQ(ticks.attemptsIn(16, refused), (std::vector<int>{0, 1, 3, 7, 15}));
    c.between(h);
    EXPECT_EQ(ticks.attemptsIn(7, refused), c.attempts);
  }
}

TEST_F(RDTKCTUploadOperationTest, AnUploadWithoutAnAnswerWritesNothingDurable) {
  const testing_support::TemporaryHome home;
  RDTCOREvent::load();
  RDTCORMetricsLoad();
  // The real flat-file store under a temporary home, so the test can watch its files.
  const auto storage = std::make_shared<RDTCORFlatFileStorage>(home.path() / "events", nullptr);
  const auto metrics = std::make_shared<RDTCORMetricsController>(storage);
  const auto settle = [](const ZBLPromisePtr& promise) {
    return testing_support::pumpMainQueueUntil([&] { return !promise->isPending(); });
  };
  bool written = false;
  storage->storeEvent(makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault, "waits"),
                      [&](bool wasWritten, const platform::ErrorPtr&) { written = wasWritten; });
  // An empty block on the storage queue, to wait until the write has finished.
  storage->storageQueue()->sync([] {});
  ASSERT_TRUE(written);
  // A window of counts to go with it.
  ASSERT_TRUE(settle(metrics->logEventsDroppedForReason(
      RDTCOREventDropReasonStorageFull,
      {makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault, "lost", "1974")})));

  const fs::path library = home.path() / "events/RDTCORFlatFileStorage/rdt_library_data";
  // Each file there with what tells one write of it from another (an atomic write makes a
  // new file in its place).
  using Written = std::tuple<ino_t, std::int64_t, std::string>;
  // Each file's inode, modification time in nanoseconds and content (up to 1 MiB). Equal maps mean
  // no file was rewritten or replaced.
  const auto libraryFiles = [&] {
    std::map<std::string, Written> files;
    for (const auto& entry : fs::directory_iterator(library)) {
      struct stat status {};
      EXPECT_EQ(::stat(entry.path().c_str(), &status), 0);
      files[entry.path().filename().string()] = {
          status.st_ino, status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
          platform::readFile(entry.path(), 1 << 20).value_or(Data()).toString()};
    }
    return files;
  };
  const auto before = libraryFiles();
  // Only the metrics metadata exists before any upload; the batch counter file is not yet written.
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(before.contains("metrics_metadata"));

  FakeCollectionService service;
  service.script(RDTCORTargetFLL, {.dropConnection = true});
  service.script(RDTCORTargetFLL, {.status = 200});
  const auto uploader = std::make_shared<RDTKCTUploader>();
  // Forced, so that no wait holds the next one back.
  const auto operation = [&](const std::string& url) {
    return std::make_shared<RDTKCTUploadOperation>(
        RDTCORTargetFLL, RDTCORUploadConditionWifiData | RDTCORUploadConditionHighPriority, url,
        uploader->uploadQueue(), storage, uploader, metrics, uploader->uploadSession());
  };
  // First the refused address, then the service, whose first scripted answer drops the connection.
  for (const std::string& url :
       {refusingURL(RDTCORTargetFLL), service.uploadURL(RDTCORTargetFLL)}) {
    SCOPED_TRACE(url);
    const auto unanswered = operation(url);
    ASSERT_TRUE(run(unanswered));
    EXPECT_TRUE(unanswered->uploadAttempted());
    EXPECT_EQ(libraryFiles(), before);
  }
  // The refused attempt never reached the service; the dropped one did.
  ASSERT_EQ(service.uploads().size(), 1u);

  // Taken: the batch counter moves on, and the window restarts where the metrics sent end,
  // without their counts.
  ASSERT_TRUE(run(operation(service.uploadURL(RDTCORTargetFLL))));
  // Waits for the promises that write the counter and the metrics.
  ASSERT_TRUE(
      testing_support::pumpMainQueueUntil([] { return ZBLPromise::dispatchGroup().wait(0); }));
  ASSERT_EQ(service.uploads().size(), 2u);
  const auto after = libraryFiles();
  ASSERT_TRUE(after.contains("RDTCORFlatFileStorageBatchIDCounter"));
  // One batch taken, so the counter stands at 1.
  EXPECT_EQ(RDTCORBatchIDCounterFromData(
                Data::fromString(std::get<2>(after.at("RDTCORFlatFileStorageBatchIDCounter")))),
            1);
  const auto window = metrics->metricsForUpload();
  ASSERT_TRUE(settle(window));
  const auto left = window->value().as<RDTCORMetrics>();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->logSourceMetrics()->droppedEventCounterByLogSource().empty());
  // The manual clock has not moved, so the new window starts at the present.
  EXPECT_EQ(left->collectionStartDate(), platform::Date::now());
}

TEST_F(RDTKCTUploadOperationTest, TheRequestCarriesTheTargetsHeaders) {
  // Read from the table: KCT and the test target carry no key, and the test target's User-Agent
  // names no support library.
  struct Case {
    RDTCORTarget target;
    const char* userAgent;
    bool hasAPIKey;
  } cases[] = {
      {RDTCORTargetKCT, "datatransport/0.0.1 kctsupport/0.0.1 apple/", false},
      {RDTCORTargetFLL, "datatransport/0.0.1 fllsupport/0.0.1 apple/", true},
      {RDTCORTargetCSH, "datatransport/0.0.1 cshsupport/0.0.1 apple/", true},
      {RDTCORTargetINT, "datatransport/0.0.1 intsupport/0.0.1 apple/", true},
      {RDTCORTargetTest, "datatransport/0.0.1 unknownsupport/0.0.1 apple/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Harness h;
    h.store->add(makeEvent(c.target, RDTCOREventQoSDefault));
    h.service.script(c.target, {.status = 200});
    ASSERT_TRUE(run(h.operation(c.target, RDTCORUploadConditionWifiData)));

    const auto uploads = h.service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path, FakeCollectionService::uploadPath(c.target));
    EXPECT_EQ(upload.header("User-Agent"), c.userAgent);
    EXPECT_EQ(upload.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(upload.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(upload.header("X-Rerora-Api-Key"),
              c.hasAPIKey ? std::optional<std::string>(FLLAndCSHAndINTAPIKey()) : std::nullopt);
    EXPECT_TRUE(decode(upload));
  }
}

// Read from the table: 4000 identical bytes shrink under gzip, and a one-byte payload does not.
TEST_F(RDTKCTUploadOperationTest, TheBodyIsGzippedOnlyWhenThatMakesItShorter) {
  struct Case {
    const char* name;
    std::string payload;
    bool gzipped;
  } cases[] = {
      {"a compressible payload", std::string(4000, 'x'), true},
      {"a short payload", "p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault, c.payload));
    ASSERT_TRUE(run(h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData)));

    const auto uploads = h.service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    const Data sent = Data::fromString(upload.body);
    const auto batch = decode(upload);
    ASSERT_TRUE(batch);
    EXPECT_EQ(payloadsBySource(*batch), (Payloads{{1206, c.payload}}));
    if (c.gzipped) {
      EXPECT_EQ(upload.header("Content-Encoding"), "gzip");
      EXPECT_TRUE(RDTKCTCompressionHelper::isGzipped(sent));
      EXPECT_LT(upload.body.size(), upload.inflatedBody.size());
    } else {
      EXPECT_EQ(upload.header("Content-Encoding"), std::nullopt);
      EXPECT_EQ(upload.body, upload.inflatedBody);
      // Checks that gzip would not have been shorter, so sending the body raw followed the rule.
      const auto gzipped = RDTKCTCompressionHelper::gzippedData(sent);
      ASSERT_TRUE(gzipped);
      EXPECT_GE(gzipped->size(), sent.size());
    }
  }
}

TEST_F(RDTKCTUploadOperationTest, ARedirectIsFollowedWithTheTargetsOwnHeadersAndTheSameBody) {
  // Statuses after which the request is resent as a POST with its body.
  for (const int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    Harness h;
    h.store->add(makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault, std::string(3000, 'r')));
    h.service.script(RDTCORTargetFLL, Answer::redirect(h.service.baseURL() + "/moved", status));
    h.service.script("/moved",
                     {.status = 200, .body = kct_testing::EncodeResponse(5000).toString()});
    ASSERT_TRUE(run(h.operation(RDTCORTargetFLL, RDTCORUploadConditionWifiData)));

    const auto uploads = h.service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    const auto& first = uploads[0];
    const auto& moved = uploads[1];
    EXPECT_EQ(moved.path, "/moved");
    EXPECT_EQ(moved.method, "POST");
    EXPECT_EQ(moved.header("X-Rerora-Api-Key"), FLLAndCSHAndINTAPIKey());
    EXPECT_EQ(moved.header("User-Agent"), "datatransport/0.0.1 fllsupport/0.0.1 apple/");
    EXPECT_EQ(moved.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(moved.header("Content-Encoding"), "gzip");
    // The same bytes, compressed as before.
    EXPECT_EQ(moved.body, first.body);
    // The answer at the new address is the one that counts.
    EXPECT_EQ(h.store->removals(), (std::vector<InMemoryEventStore::Removal>{{1, true}}));
    EXPECT_EQ(h.waitMillis(RDTCORTargetFLL), 5000);
  }
}

// The key is for the collection service only: a redirect to another server gets none,
// whichever status sends it there.
TEST_F(RDTKCTUploadOperationTest, ARedirectToAnotherServerCarriesNoKey) {
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    Harness h;
    h.store->add(makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault, std::string(3000, 'r')));
    // Another host name for the same loopback server: another origin as far as the key goes.
    std::string elsewhere = h.service.baseURL() + "/moved";
    // Replaces the 9 characters of the loopback address with a host name, keeping the port and
    // path.
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
    h.service.script(RDTCORTargetFLL, Answer::redirect(elsewhere, status));
    h.service.script("/moved", {.status = 200});
    ASSERT_TRUE(run(h.operation(RDTCORTargetFLL, RDTCORUploadConditionWifiData)));

    const auto uploads = h.service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].header("X-Rerora-Api-Key"), FLLAndCSHAndINTAPIKey());
    EXPECT_EQ(uploads[1].path, "/moved");
    EXPECT_EQ(uploads[1].header("X-Rerora-Api-Key"), std::nullopt);
    if (status == 303) {
      // Followed as proposed: a GET without the body.
      EXPECT_EQ(uploads[1].method, "GET");
      continue;
    }
    EXPECT_EQ(uploads[1].method, "POST");
    EXPECT_EQ(uploads[1].header("User-Agent"), "datatransport/0.0.1 kctsupport/0.0.1 apple/");
    EXPECT_EQ(uploads[1].body, uploads[0].body);
  }
}

// The order traced below: no network refuses even a forced upload, a forced upload skips the
// service's wait, and otherwise the wait must have passed.
TEST_F(RDTKCTUploadOperationTest, ReadinessNoNetworkWinsThenForcedThenTheBackendsWait) {
  Harness h;
  h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault));
  {
    LogCapture log(RDTCORLoggingLevelDebug);
    const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionNoNetwork |
                                                            RDTCORUploadConditionHighPriority);
    ASSERT_TRUE(run(operation));
    EXPECT_FALSE(operation->uploadAttempted());
    EXPECT_TRUE(log.contains("KCT: Not ready to upload without a network connection."));
  }
  // Readiness is decided before the store is asked anything.
  EXPECT_TRUE(h.store->calls().empty());

  // The service's wait ends 60 s from now.
  h.uploader->setNextUploadTime(RDTCORClock::clockSnapshotInTheFuture(60'000), RDTCORTargetKCT);
  {
    LogCapture log(RDTCORLoggingLevelDebug);
    const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
    ASSERT_TRUE(run(operation));
    EXPECT_FALSE(operation->uploadAttempted());
    EXPECT_TRUE(log.contains("KCT: can't upload to target 1000 because the backend asked to wait"));
  }
  EXPECT_TRUE(h.store->calls().empty());
  EXPECT_TRUE(h.service.uploads().empty());

  // A moment exactly at the stored time is not after it.
  clock_.advance(60);
  {
    const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
    ASSERT_TRUE(run(operation));
    EXPECT_FALSE(operation->uploadAttempted());
  }
  // One second past the stored time, the wait has passed.
  clock_.advance(1);
  {
    LogCapture log(RDTCORLoggingLevelDebug);
    const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
    ASSERT_TRUE(run(operation));
    EXPECT_TRUE(operation->uploadAttempted());
    EXPECT_TRUE(log.contains(
        "KCT: can upload to target 1000 because the request wait time has transpired"));
  }
  // The answer asked for 15 minutes; a high-priority event does not wait for them.
  ASSERT_EQ(h.waitMillis(RDTCORTargetKCT), 900'000);
  // A Fast-tier event, sent with the high-priority condition below.
  h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSFast));
  {
    LogCapture log(RDTCORLoggingLevelDebug);
    const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData |
                                                            RDTCORUploadConditionHighPriority);
    ASSERT_TRUE(run(operation));
    EXPECT_TRUE(operation->uploadAttempted());
    EXPECT_TRUE(log.contains("KCT: a high priority event is allowing an upload"));
  }
  EXPECT_EQ(h.service.uploads().size(), 2u);
}

// Read from the table: mobile data takes tiers 4 and 3; wifi, with or without mobile, adds 5, 1
// and 0; high priority sets no tier filter at all.
TEST_F(RDTKCTUploadOperationTest, TheConditionsChooseTheTiers) {
  struct Case {
    RDTCORUploadConditions conditions;
    std::optional<std::set<RDTCOREventQoS>> tiers;
  } cases[] = {
      {RDTCORUploadConditionMobileData, std::set<RDTCOREventQoS>{4, 3}},
      {RDTCORUploadConditionWifiData, std::set<RDTCOREventQoS>{4, 5, 3, 1, 0}},
      {RDTCORUploadConditionWifiData | RDTCORUploadConditionMobileData,
       std::set<RDTCOREventQoS>{4, 5, 3, 1, 0}},
      {RDTCORUploadConditionMobileData | RDTCORUploadConditionHighPriority, std::nullopt},
  };
  Harness h;
  for (const Case& c : cases) {
    // Only the selector is built; the operation never runs.
    const auto selector = h.operation(RDTCORTargetKCT, c.conditions)
                              ->eventSelectorTarget(RDTCORTargetKCT, c.conditions);
    EXPECT_EQ(selector->selectedTarget(), RDTCORTargetKCT);
    EXPECT_EQ(selector->selectedQosTiers(), c.tiers) << c.conditions;
    EXPECT_EQ(selector->selectedEventIDs(), std::nullopt);
    EXPECT_EQ(selector->selectedMappingIDs(), std::nullopt);
  }
}

TEST_F(RDTKCTUploadOperationTest, OnMobileDataOnlyTiersFourAndThreeGo) {
  Harness h;
  for (const RDTCOREventQoS tier : {0, 1, 3, 4, 5}) {
    h.store->add(makeEvent(RDTCORTargetKCT, tier, "tier" + std::to_string(tier)));
  }
  ASSERT_TRUE(run(h.operation(RDTCORTargetKCT, RDTCORUploadConditionMobileData)));

  const auto uploads = h.service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto batch = decode(uploads[0]);
  ASSERT_TRUE(batch);
  EXPECT_EQ(payloadsBySource(*batch), (Payloads{{1206, "tier3"}, {1206, "tier4"}}));
  // Tiers 0, 1 and 5 stay in the pool for a wifi upload.
  EXPECT_EQ(h.store->poolTiers(), (std::set<RDTCOREventQoS>{0, 1, 5}));
  // The batch is held for 600 seconds of the (manual) clock.
  EXPECT_EQ(h.store->lastBatchExpiration(), platform::Date::now().addingTimeInterval(600));
}

// Two processes of the user share the store's folders: while one uploads, the other must not
// take, return or delete batches.
TEST_F(RDTKCTUploadOperationTest, WhileAnotherProcessUploadsNothingIsTaken) {
  Harness h;
  h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault, "waits"));
  h.service.script(RDTCORTargetKCT, {.status = 200});
  const std::string lockPath = (RDTCORRootDirectory() / "upload.lock").string();
  // A lock taken through another open file stands for another process's.
  const int other = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  const auto blocked = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
  ASSERT_TRUE(run(blocked));
  EXPECT_FALSE(blocked->uploadAttempted());
  EXPECT_TRUE(h.service.uploads().empty());
  // The lock is checked before any store call.
  EXPECT_TRUE(h.store->calls().empty());

  ::close(other);
  const auto next = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
  ASSERT_TRUE(run(next));
  EXPECT_TRUE(next->uploadAttempted());
  EXPECT_EQ(h.service.uploads().size(), 1u);
}

TEST_F(RDTKCTUploadOperationTest, LeftoverBatchesReturnFirstAndAnEmptyTargetUploadsNothing) {
  Harness h;
  h.store->addLeftoverBatch({makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault, "leftover")});
  h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault, "new"));
  ASSERT_TRUE(run(h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData)));

  // The leftover batch goes back to the pool first. One selection then takes it with the new event
  // as batch 2, which is deleted after the answer.
  EXPECT_EQ(h.store->calls(),
            (std::vector<std::string>{"removeAllBatchesForTarget", "hasEventsForTarget",
                                      "batchWithEventSelector", "removeBatchWithID"}));
  // Leftover 1 returned without deleting; batch 2 deleted after the upload.
  EXPECT_EQ(h.store->removals(), (std::vector<InMemoryEventStore::Removal>{{1, false}, {2, true}}));
  auto uploads = h.service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto batch = decode(uploads[0]);
  ASSERT_TRUE(batch);
  EXPECT_EQ(payloadsBySource(*batch), (Payloads{{1206, "leftover"}, {1206, "new"}}));

  // Nothing left: the chain ends at the check for events (forced, past the backend's wait).
  const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData |
                                                          RDTCORUploadConditionHighPriority);
  ASSERT_TRUE(run(operation));
  EXPECT_FALSE(operation->uploadAttempted());
  // Two more calls: the leftover return, then the check that finds no events.
  EXPECT_EQ(h.store->calls().size(), 6u);
  EXPECT_EQ(h.store->calls().back(), "hasEventsForTarget");
  EXPECT_EQ(h.service.uploads().size(), 1u);
}

TEST_F(RDTKCTUploadOperationTest, ACancelledOperationNeverRuns) {
  Harness h;
  h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault));
  const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
  // Cancelled before start, so it finishes without touching the store.
  operation->cancel();
  ASSERT_TRUE(run(operation));
  EXPECT_FALSE(operation->uploadAttempted());
  EXPECT_TRUE(h.store->calls().empty());
}

TEST_F(RDTKCTUploadOperationTest, AnExpiredBackgroundTaskCancelsTheUploadInFlightAndEndsOnce) {
  Harness h;
  h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault));
  // Long enough never to answer first: the service's end cuts it short.
  h.service.script(RDTCORTargetKCT, {.status = 200, .delaySeconds = 60});
  // The application hands out identifier 7 for the background task.
  const auto application = std::make_shared<RecordingApplication>(7);
  const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
  operation->setApplication(application);

  operation->start();
  // Waits until the request has reached the service, so the expiry cuts an upload in flight.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !h.service.uploads().empty(); }));
  application->expireLastTask();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return operation->isFinished(); }));

  EXPECT_EQ(application->names(), std::vector<std::string>{"RDTKCTUploader-upload"});
  EXPECT_EQ(application->ended(), std::vector<RDTCORBackgroundIdentifier>{7});
  EXPECT_TRUE(operation->uploadAttempted());
  // Cancelled in flight is a transport failure: the events wait for the next attempt.
  EXPECT_EQ(h.store->removals(), (std::vector<InMemoryEventStore::Removal>{{1, false}}));
  // No answer, so no next upload time was set.
  EXPECT_EQ(h.uploader->nextUploadTimeForTarget(RDTCORTargetKCT), nullptr);

  // Once ended, a late expiry only warns.
  LogCapture log(RDTCORLoggingLevelWarnings);
  // The task already ended; the second expiry must not end it again.
  application->expireLastTask();
  EXPECT_TRUE(
      log.contains("Attempted to cancel invalid background task in RDTKCTUploadOperation."));
  EXPECT_EQ(application->ended().size(), 1u);
}

// The threads of this process that drive a URL session.
std::set<std::string> urlSessionThreads() {
  std::set<std::string> threads;
  // Linux-specific: each thread of the process has a directory here whose comm file holds its
  // name.
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (name == "url.session") threads.insert(entry.path().filename().string());
  }
  return threads;
}

// An idle application uploads now and then for as long as it runs: each upload must not cost
// a session and a thread of its own.
TEST_F(RDTKCTUploadOperationTest, UploadsGoThroughOneSessionAndItsOneThread) {
  Harness h;
  // Threads of sessions made before this test, left out of the count.
  const auto others = urlSessionThreads();
  std::set<std::string> first;
  for (int upload = 0; upload < 3; ++upload) {
    SCOPED_TRACE(upload);
    h.store->add(makeEvent(RDTCORTargetKCT, RDTCOREventQoSDefault));
    h.service.script(RDTCORTargetKCT, {.status = 200});
    ASSERT_TRUE(run(h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData |
                                                     RDTCORUploadConditionHighPriority)));
    std::set<std::string> threads;
    // Only the session threads this test's uploads added.
    std::ranges::set_difference(urlSessionThreads(), others, std::inserter(threads, threads.end()));
    if (upload == 0) {
      // The first upload adds exactly one thread; later uploads must reuse it.
      ASSERT_EQ(threads.size(), 1u);
      first = threads;
    } else {
      EXPECT_EQ(threads, first);
    }
  }
  EXPECT_EQ(h.service.uploads().size(), 3u);
}

// The whole upload, with the real store and metrics, runs off the main queue, which is left
// alone here: a hop onto it would never run and the operation would not finish.
TEST_F(RDTKCTUploadOperationTest, AnUploadNeedsNoMainQueue) {
  const testing_support::TemporaryHome home;
  RDTCOREvent::load();
  RDTCORMetricsLoad();
  const auto storage = std::make_shared<RDTCORFlatFileStorage>(home.path() / "events", nullptr);
  const auto metrics = std::make_shared<RDTCORMetricsController>(storage);
  bool written = false;
  storage->storeEvent(makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault, "sent"),
                      [&](bool wasWritten, const platform::ErrorPtr&) { written = wasWritten; });
  // A window of counts to go with it.
  metrics->logEventsDroppedForReason(RDTCOREventDropReasonStorageFull,
                                     {makeEvent(RDTCORTargetFLL, RDTCOREventQoSDefault, "lost")});
  storage->storageQueue()->sync([] {});
  ASSERT_TRUE(written);
  FakeCollectionService service;
  service.script(RDTCORTargetFLL, {.status = 200});
  const auto uploader = std::make_shared<RDTKCTUploader>();
  const auto operation = std::make_shared<RDTKCTUploadOperation>(
      RDTCORTargetFLL, RDTCORUploadConditionWifiData, service.uploadURL(RDTCORTargetFLL),
      uploader->uploadQueue(), storage, uploader, metrics, uploader->uploadSession());
  platform::Semaphore finished;
  // Finishing is observed through the completion block, with no main-queue pumping at all.
  operation->setCompletionBlock([finished]() mutable { finished.signal(); });

  operation->start();
  // Ten seconds, without touching the main queue.
  ASSERT_TRUE(finished.wait(10));
  EXPECT_TRUE(operation->uploadAttempted());
  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto batch = decode(uploads[0]);
  ASSERT_TRUE(batch);
  // The event, and the metrics that went with it under their own log source.
  const auto payloads = payloadsBySource(*batch);
  // The event and the metrics event.
  EXPECT_EQ(payloads.size(), 2u);
  EXPECT_TRUE(payloads.contains({1206, "sent"}));
}

TEST_F(RDTKCTUploadOperationTest, ARequestNeedsDataAndAnAddress) {
  Harness h;
  const auto operation = h.operation(RDTCORTargetKCT, RDTCORUploadConditionWifiData);
  LogCapture log(RDTCORLoggingLevelDebug);
  // Empty data gives no request, with a log line naming the target.
  EXPECT_FALSE(operation->constructRequestWithURL(h.service.uploadURL(RDTCORTargetKCT),
                                                  RDTCORTargetKCT, Data()));
  EXPECT_TRUE(log.contains("There was no data to construct a request for target 1000."));
  // No address gives no request either.
  EXPECT_FALSE(
      operation->constructRequestWithURL(std::nullopt, RDTCORTargetKCT, Data::fromString("bytes")));

  // The shape of the error that rejected promises carry: domain, code -1 and the given reason.
  const auto error = RDTKCTUploadOperation::genericRejectedPromiseErrorWithReason("why");
  EXPECT_EQ(error->domain(), "RDTKCTUploader");
  EXPECT_EQ(error->code(), -1);
  EXPECT_EQ(error->userInfo()[platform::kLocalizedFailureReasonErrorKey], platform::Value("why"));
}

TEST(RDTKCTCompressionHelperTest, GzipsNonEmptyInputAndRecognisesTheMagicBytes) {
  // Empty input gives no result rather than an empty gzip stream.
  EXPECT_EQ(RDTKCTCompressionHelper::gzippedData(Data()), std::nullopt);
  const Data text = Data::fromString(std::string(1000, 'z') + "end");
  const auto gzipped = RDTKCTCompressionHelper::gzippedData(text);
  ASSERT_TRUE(gzipped);
  EXPECT_TRUE(RDTKCTCompressionHelper::isGzipped(*gzipped));
  EXPECT_EQ(platform::gzip::decompress(*gzipped), text);

  // Read from the table: only the first two bytes, in that order, decide; fewer than two bytes
  // give false, and any later bytes are ignored.
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool gzipped;
  } cases[] = {
      {{}, false},           {{0x1F}, false},
      {{0x1F, 0x8B}, true},  {{0x1F, 0x8C, 0x08}, false},
      {{0x8B, 0x1F}, false}, {{0x1F, 0x8B, 0x08, 0x00}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RDTKCTCompressionHelper::isGzipped(Data(c.bytes)), c.gzipped) << c.bytes.size();
  }
}

// Runs in a temporary home with a bundle the test can set up.
class RDTKCTUploaderConfigurationTest : public testing_support::TemporaryHomeTest {};

TEST_F(RDTKCTUploaderConfigurationTest, UploadAddressesAndKeyComeFromTheEnvironmentOrInfoPlist) {
  using Getter = std::string (*)();
  struct Case {
    const char* key;
    const char* environment;
    const char* fallback;
    Getter get;
  } cases[] = {
      {ZIRServiceHosts::kKCTUploadURLKey, ZIRServiceHosts::kKCTUploadURLEnvironment,
       ZIRServiceHosts::kDefaultKCTUploadURL, &ZIRServiceHosts::kctUploadURL},
      {ZIRServiceHosts::kFLLUploadURLKey, ZIRServiceHosts::kFLLUploadURLEnvironment,
       ZIRServiceHosts::kDefaultFLLUploadURL, &ZIRServiceHosts::fllUploadURL},
      {ZIRServiceHosts::kCSHUploadURLKey, ZIRServiceHosts::kCSHUploadURLEnvironment,
       ZIRServiceHosts::kDefaultCSHUploadURL, &ZIRServiceHosts::cshUploadURL},
      {ZIRServiceHosts::kTransportAPIKeyKey, ZIRServiceHosts::kTransportAPIKeyEnvironment,
       ZIRServiceHosts::kDefaultTransportAPIKey, &ZIRServiceHosts::transportAPIKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // With no key in the bundle and nothing in the environment, the shipped default is returned.
    home_.useBundle();
    EXPECT_EQ(c.get(), c.fallback);
    home_.useBundle({{c.key, "from-info-plist"}});
    EXPECT_EQ(c.get(), "from-info-plist");
    {
      testing_support::ScopedEnvironment environment(c.environment, "from-environment");
      EXPECT_EQ(c.get(), "from-environment");
    }
    {
      // An empty environment value counts as unset and falls back to the bundle.
      testing_support::ScopedEnvironment environment(c.environment, "");
      EXPECT_EQ(c.get(), "from-info-plist");
    }
  }
  // The shipped values never reach a real host, and the key placeholder has a key's length.
  for (const char* url :
       {ZIRServiceHosts::kDefaultKCTUploadURL, ZIRServiceHosts::kDefaultFLLUploadURL,
        ZIRServiceHosts::kDefaultCSHUploadURL, kRDTCORINTUploadURL}) {
    // Every shipped address uses the reserved .invalid domain.
    EXPECT_NE(std::string(url).find(".invalid/"), std::string::npos) << url;
  }
  // The placeholder key has 39 characters, the length of the test key the scheduling cases use.
  EXPECT_EQ(std::string(ZIRServiceHosts::kDefaultTransportAPIKey).size(), 39u);
  EXPECT_EQ(RDTCOREndpoints::uploadURLForTarget(RDTCORTargetINT),
            "https://dummy.invalid/dummy/api/very/long");
  EXPECT_EQ(RDTCOREndpoints::uploadURLForTarget(RDTCORTargetTest), std::nullopt);
}

}  // namespace
