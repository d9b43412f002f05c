/*
 * Tests how a transport is created and how its sends reach a store. Creation is checked for
 * rejected mapping IDs and targets, logged assertions, and the events a transport makes. For
 * sends, the fixture builds its own registrar, a transformer whose application records background
 * tasks, a fake store registered for target 1000, and a transport for mapping "1249" aimed at that
 * target. Each send is queued on the transformer's writing queue, and a test waits for it by
 * running an empty block on that queue. The send tests cover copying and time stamps, QoS tiers,
 * transformer chains, store outcomes, missing stores, nil events and background tasks.
 */
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORLogCapture.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "tests/support/main_queue.h"

namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;
using transport_testing::BytesObject;
using transport_testing::FakeStorage;
using transport_testing::LogCapture;
using transport_testing::RecordingApplication;

// Answers the same object each time, recording what it was given.
class FixedTransformer : public RDTCOREventTransformer {
 public:
  // The answer may be null, which the tests use as a transformer that drops the event.
  explicit FixedTransformer(std::shared_ptr<RDTCOREvent> answer) : answer_(std::move(answer)) {}
  std::shared_ptr<RDTCOREvent>
  transformRDTEvent(const std::shared_ptr<RDTCOREvent>& event) override {
    // Each event handed in is kept, so a test can compare what every transformer of a chain was
    // given.
    received_.push_back(event);
    return answer_;
  }
  const std::vector<std::shared_ptr<RDTCOREvent>>& received() const { return received_; }

 private:
  std::shared_ptr<RDTCOREvent> answer_;
  std::vector<std::shared_ptr<RDTCOREvent>> received_;
};

// The two arguments of a store completion; the defaults (unwritten, no error) also stand in when
// no completion ran.
struct SendOutcome {
  bool written = false;
  platform::ErrorPtr error;
};

TEST(RDTCORTransportCreationTest, AnEmptyMappingIDOrATargetBelowOneMakesNoTransport) {
  struct Case {
    std::string mappingID;
    RDTCORTarget target;
    std::vector<std::string> assertions;
  } const cases[] = {
      {"", 1000, {"A mapping ID cannot be nil or empty"}},
      {"1249", 0, {"A target cannot be negative or 0"}},
      {"1249", -5, {"A target cannot be negative or 0"}},
      {"", -1, {"A mapping ID cannot be nil or empty", "A target cannot be negative or 0"}},
  };
  // Each case opens its own capture, so lines from one case are never counted against the next.
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(RDTCORTransport::initWithMappingID(c.mappingID, {}, c.target), nullptr);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.assertions.size()) << c.mappingID << " " << c.target;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // When both checks fail, as in the last case, the mapping ID message comes first and the
      // target message second.
      EXPECT_THAT(lines[i], testing::StartsWith("[ReroraDataTransport][I-RDTCOR001006] ("));
      EXPECT_THAT(lines[i], EndsWith(" : " + c.assertions[i]));
    }
  }
}

TEST(RDTCORTransportCreationTest, ATransportKeepsItsFieldsAndMakesEventsFromThem) {
  LogCapture log(RDTCORLoggingLevelDebug);
  // Only the transformer's registration on the transport is checked here: no event is sent through
  // it.
  const auto transformer = std::make_shared<FixedTransformer>(nullptr);
  const auto transport = RDTCORTransport::initWithMappingID("1206", {transformer}, 1002);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->mappingID(), "1206");
  EXPECT_EQ(transport->target(), 1002);
  EXPECT_THAT(transport->transformers(), ElementsAre(transformer));
  // A new transport uses the shared transformer, so that transformer's queue label and application
  // are checked as well.
  EXPECT_EQ(transport->transformerInstance(), RDTCORTransformer::sharedInstance());
  EXPECT_EQ(RDTCORTransformer::sharedInstance()->eventWritingQueue()->label(),
            "com.rerora.RDTCORTransformer");
  EXPECT_EQ(RDTCORTransformer::sharedInstance()->application(),
            RDTCORApplication::sharedApplication());
  EXPECT_TRUE(log.contains("[ReroraDataTransport][I-RDTCOR000000] Transport object created. "
                           "mappingID:1206 transformers:("));
  // Each transformer is printed with its class and address, so only the fixed part is matched.
  EXPECT_TRUE(log.contains("<(anonymous namespace)::FixedTransformer: 0x"));
  EXPECT_TRUE(log.contains(" target:1002"));

  // Without product data the event's product is null; with it, the event keeps the very pointer
  // given.
  const auto event = transport->eventForTransport();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->mappingID(), "1206");
  EXPECT_EQ(event->target(), 1002);
  EXPECT_EQ(event->productData(), nullptr);
  const auto product = std::make_shared<RDTCORProductData>(42);
  const auto withProduct = transport->eventForTransportWithProductData(product);
  ASSERT_NE(withProduct, nullptr);
  EXPECT_EQ(withProduct->mappingID(), "1206");
  EXPECT_EQ(withProduct->target(), 1002);
  EXPECT_EQ(withProduct->productData(), product);
}

class RDTCORTransportTest : public ::testing::Test {
 protected:
  // The store is registered for 1000, the transport's target, and the transport is pointed at the
  // fixture's transformer so sends use the recording application.
  void SetUp() override {
    registrar_->registerStorage(storage_, 1000);
    transport_->setTransformerInstance(transformer_);
  }

  std::shared_ptr<RDTCOREvent> newEvent() {
    auto event = transport_->eventForTransport();
    event->setDataObject(std::make_shared<BytesObject>());
    return event;
  }
  // Sends and waits for the completion (the fake store answers on the transformer's queue).
  SendOutcome send(const std::function<void(RDTCORStorageProtocol::StoreCompletion)>& sending) {
    // The optional stays empty unless the completion runs, so a send that never completes fails
    // the expectation below instead of passing silently.
    auto outcome = std::make_shared<std::optional<SendOutcome>>();
    sending([outcome](bool written, const platform::ErrorPtr& error) {
      *outcome = SendOutcome{written, error};
    });
    // An empty synchronous block returns only after every block queued before it, including the
    // fake store's answer.
    transformer_->eventWritingQueue()->sync([] {});
    EXPECT_TRUE(outcome->has_value());
    return outcome->value_or(SendOutcome{});
  }
  SendOutcome sendData(const std::shared_ptr<RDTCOREvent>& event) {
    // Capturing by reference is enough because send calls the lambda before it returns.
    return send([&](auto done) { transport_->sendDataEvent(event, std::move(done)); });
  }

  // Time moves only when the test advances it; advance takes seconds.
  testing_support::ManualClockScope clock_;
  // Identifier 7 is what every begun task gets and what ended() is checked against.
  std::shared_ptr<RecordingApplication> application_ = std::make_shared<RecordingApplication>(7);
  std::shared_ptr<RDTCORRegistrar> registrar_ = std::make_shared<RDTCORRegistrar>();
  std::shared_ptr<RDTCORTransformer> transformer_ =
      std::make_shared<RDTCORTransformer>(application_, registrar_);
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<RDTCORTransport> transport_ =
      RDTCORTransport::initWithMappingID("1249", {}, 1000);
};

TEST_F(RDTCORTransportTest, TheStoreGetsACopyStampedAtSendTimeInTheOrderSent) {
  const auto event = newEvent();
  const auto created = RDTCORClock::snapshot();
  event->setClockSnapshot(created);
  // advance(100) moves the clock 100 s, which the stored snapshot shows as 100'000 ms later.
  clock_.advance(100);

  const SendOutcome outcome = sendData(event);
  EXPECT_TRUE(outcome.written);
  EXPECT_EQ(outcome.error, nullptr);
  const auto stored = storage_->events();
  ASSERT_EQ(stored.size(), 1u);
  // The store holds a different object with the same ID and bytes, while the caller's event keeps
  // its original snapshot.
  EXPECT_NE(stored[0], event);
  EXPECT_EQ(stored[0]->eventID(), event->eventID());
  EXPECT_EQ(stored[0]->serializedDataObjectBytes(), event->serializedDataObjectBytes());
  ASSERT_NE(stored[0]->clockSnapshot(), nullptr);
  EXPECT_EQ(stored[0]->clockSnapshot()->timeMillis(), created->timeMillis() + 100'000);
  EXPECT_EQ(event->clockSnapshot(), created);

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    const auto next = newEvent();
    sent.push_back(next->eventID());
    transport_->sendDataEvent(next);
  }
  // One sync covers all twenty sends, since they were queued before it.
  transformer_->eventWritingQueue()->sync([] {});
  std::vector<std::string> arrived;
  for (const auto& e : storage_->events()) arrived.push_back(e->eventID());
  // Drops the event stored at the start of this test, leaving only the twenty.
  arrived.erase(arrived.begin());
  EXPECT_EQ(arrived, sent);
}

// Sending as telemetry sets the tier on the caller's own event, so sending that event again as
// data keeps the telemetry tier and logs one hint.
TEST_F(RDTCORTransportTest, TelemetryMarksTheCallersEventAndALaterDataSendKeepsTheTier) {
  const auto event = newEvent();
  EXPECT_TRUE(
      send([&](auto done) { transport_->sendTelemetryEvent(event, std::move(done)); }).written);
  EXPECT_EQ(event->qosTier(), RDTCOREventQoSTelemetry);

  // Opened after the telemetry send, so only the data send's line is counted.
  LogCapture log;
  EXPECT_TRUE(sendData(event).written);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], EndsWith(" : Use -sendTelemetryEvent, please."));
  const auto stored = storage_->events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]->qosTier(), RDTCOREventQoSTelemetry);
  EXPECT_EQ(stored[1]->qosTier(), RDTCOREventQoSTelemetry);

  // A data event of another tier goes through without a word.
  LogCapture quiet;
  const auto fast = newEvent();
  fast->setQosTier(RDTCOREventQoSFast);
  EXPECT_TRUE(sendData(fast).written);
  EXPECT_THAT(quiet.lines(), IsEmpty());
  EXPECT_EQ(storage_->events().back()->qosTier(), RDTCOREventQoSFast);
}

// Both transformers are handed the event as sent, not the first one's replacement, and only the
// second one's answer is stored.
TEST_F(RDTCORTransportTest, EveryTransformerSeesTheEventAsSentAndTheLastResultIsStored) {
  const auto replacement = newEvent();
  const auto last = newEvent();
  const auto first = std::make_shared<FixedTransformer>(replacement);
  const auto second = std::make_shared<FixedTransformer>(last);
  transport_->setTransformers({first, second});
  LogCapture log(RDTCORLoggingLevelDebug);
  EXPECT_TRUE(sendData(newEvent()).written);
  ASSERT_EQ(first->received().size(), 1u);
  // The second transformer got the same event as the first, so the replacement never reached it.
  EXPECT_THAT(second->received(), ElementsAre(first->received()[0]));
  EXPECT_THAT(storage_->events(), ElementsAre(last));
  EXPECT_TRUE(log.contains("Applying a transformer to event <RDTCOREvent: 0x"));
}

TEST_F(RDTCORTransportTest, ATransformerThatDropsOrCannotTransformStoresNothing) {
  struct Case {
    const char* name;
    RDTCOREventTransformers transformers;
    bool logsError;
  } const cases[] = {
      {"returns nothing", {std::make_shared<FixedTransformer>(nullptr)}, false},
      {"drops after a first",
       {std::make_shared<FixedTransformer>(newEvent()),
        std::make_shared<FixedTransformer>(nullptr)},
       false},
      {"null entry", {nullptr}, true},
  };
  // The transformers are replaced per case; no case writes, so the store stays empty throughout.
  for (const Case& c : cases) {
    transport_->setTransformers(c.transformers);
    LogCapture log;
    const SendOutcome outcome = sendData(newEvent());
    EXPECT_FALSE(outcome.written) << c.name;
    EXPECT_EQ(outcome.error, nullptr) << c.name;
    EXPECT_THAT(storage_->events(), IsEmpty()) << c.name;
    // Only the null entry logs; a transformer that answers null drops the event without a word.
    EXPECT_EQ(log.contains("[ReroraDataTransport][I-RDTCOR001000] Transformer doesn't implement "
                           "transformRDTEvent: (null)"),
              c.logsError)
        << c.name;
  }
}

TEST_F(RDTCORTransportTest, TheStoresOutcomeComesBackUnchanged) {
  // The completion must get this very error pointer, not an equal one.
  const auto error = platform::makeError("RDTCORFlatFileStorage", 0);
  storage_->setWriteResult(false, error);
  const SendOutcome outcome = sendData(newEvent());
  EXPECT_FALSE(outcome.written);
  EXPECT_EQ(outcome.error, error);
}

TEST_F(RDTCORTransportTest, ATargetWithoutAStoreCompletesWithAnError) {
  // Only 1000 has a store in this fixture, so 1003 gets the transformer's error with code -1.
  transport_->setTarget(1003);
  const SendOutcome outcome = sendData(newEvent());
  EXPECT_FALSE(outcome.written);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_EQ(outcome.error->domain(), "RDTCORTransformer");
  EXPECT_EQ(outcome.error->code(), -1);
  EXPECT_EQ(outcome.error->localizedFailureReason(), "No storage is registered for target 1003.");
  EXPECT_THAT(storage_->events(), IsEmpty());
}

TEST_F(RDTCORTransportTest, ANilEventIsReportedTwiceAndCompletesUnwritten) {
  LogCapture log;
  // The transport and then the transformer each log a refusal, and the completion carries a
  // transformer-domain error.
  const SendOutcome outcome = sendData(nullptr);
  EXPECT_FALSE(outcome.written);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_EQ(outcome.error->domain(), "RDTCORTransformer");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith(" : You can't send a nil event"));
  EXPECT_THAT(lines[1], EndsWith(" : You can't write a nil event"));
  EXPECT_THAT(storage_->events(), IsEmpty());
}

TEST_F(RDTCORTransportTest, EachSendHoldsABackgroundTaskUntilTheStoreAnswers) {
  // Captured at warning level so the invalid-task warning below is seen.
  LogCapture log(RDTCORLoggingLevelWarnings);
  EXPECT_TRUE(sendData(newEvent()).written);
  EXPECT_THAT(application_->names(), ElementsAre("RDTTransformer"));
  EXPECT_THAT(application_->ended(), ElementsAre(7u));
  EXPECT_THAT(log.lines(), IsEmpty());

  // The task ran out before the store answered: its handler ended it, so the answer finds
  // no task to end.
  transformer_->eventWritingQueue()->suspend();
  auto outcome = std::make_shared<std::optional<SendOutcome>>();
  transport_->sendDataEvent(newEvent(), [outcome](bool written, const platform::ErrorPtr& error) {
    *outcome = SendOutcome{written, error};
  });
  // The handler ends the task itself, so a second 7 appears before the store has answered.
  application_->expireLastTask();
  EXPECT_THAT(application_->ended(), ElementsAre(7u, 7u));
  transformer_->eventWritingQueue()->resume();
  transformer_->eventWritingQueue()->sync([] {});
  ASSERT_TRUE(outcome->has_value());
  EXPECT_TRUE((*outcome)->written);
  // No third end follows the answer; the warning is logged instead.
  EXPECT_THAT(application_->ended(), ElementsAre(7u, 7u));
  EXPECT_THAT(log.lines(),
              ElementsAre("[ReroraDataTransport][I-RDTCOR000000] Attempted to cancel invalid "
                          "background task in RDTCORTransformer."));
}

// This platform has no background tasks: every send ends with the warning, which the default
// minimum level (errors) keeps out of the log.
TEST_F(RDTCORTransportTest, WithThePlatformsApplicationEverySendWarnsOfAnInvalidTask) {
  // The platform's shared application instead of the recording one.
  const auto transformer =
      std::make_shared<RDTCORTransformer>(RDTCORApplication::sharedApplication(), registrar_);
  transport_->setTransformerInstance(transformer);
  const auto sendAndWait = [&] {
    transport_->sendDataEvent(newEvent());
    transformer->eventWritingQueue()->sync([] {});
  };
  // At the default level the warning is filtered out.
  LogCapture quiet;
  sendAndWait();
  EXPECT_THAT(quiet.lines(), IsEmpty());
  LogCapture warnings(RDTCORLoggingLevelWarnings);
  sendAndWait();
  sendAndWait();
  // One warning for each of the two sends captured at warning level.
  EXPECT_EQ(warnings.lines().size(), 2u);
  EXPECT_TRUE(
      warnings.contains("Attempted to cancel invalid background task in RDTCORTransformer."));
  // All three sends are stored despite the warnings.
  EXPECT_EQ(storage_->events().size(), 3u);
}

}  // namespace
