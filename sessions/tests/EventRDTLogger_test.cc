/*
 * Tests the logger that hands a session-start event to the data transport and also to a console
 * printer. The fixture builds a transport by mapping identifier over a fake store registered for
 * its target, then wraps it in an adapter for the logger. send waits for the store's answer by
 * draining the transformer's writing queue. The tests check what the store receives and how its
 * write answer becomes the logger's outcome.
 */
#include "sessions/event/EventRDTLogger.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "sessions/core/ZiruzadaSessionsError.h"
#include "sessions/event/ReroraDataTransportProtocol.h"
#include "sessions/tests/SessionEventTestSupport.h"
#include "sessions/tests/SessionsTestSupport.h"

namespace event_rdt_logger_test {

using session_event_testing::makeEvent;

// The session tracker's transport ("1974" to target 1001) over a store that records.
class EventRDTLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport is created by mapping identifier and may come back null; the assertion stops
    // the test before SetUp uses it.
    ASSERT_NE(transport_, nullptr);
    // The fake store must be registered for the target before any event is sent, or nothing would
    // record the write.
    registrar_->registerStorage(storage_, RDTCORTargetFLL);
    transport_->setTransformerInstance(transformer_);
  }

  // Sends and waits for the outcome, which the fake store gives on the transformer's queue.
  std::optional<platform::ErrorPtr> send(const std::shared_ptr<SessionStartEvent>& event) {
    // Empty means the callback never ran, which is different from a null error, which means
    // success.
    auto outcome = std::make_shared<std::optional<platform::ErrorPtr>>();
    logger_.sendSessionEvent(event,
                             [outcome](const platform::ErrorPtr& error) { *outcome = error; });
    // An empty synchronous block returns only after the work queued before it, so the store's
    // answer has arrived by now.
    transformer_->eventWritingQueue()->sync([] {});
    return *outcome;
  }

  std::shared_ptr<RDTCORRegistrar> registrar_ = std::make_shared<RDTCORRegistrar>();
  std::shared_ptr<RDTCORTransformer> transformer_ = std::make_shared<RDTCORTransformer>(
      std::make_shared<transport_testing::RecordingApplication>(), registrar_);
  std::shared_ptr<transport_testing::FakeStorage> storage_ =
      std::make_shared<transport_testing::FakeStorage>();
  std::shared_ptr<RDTCORTransport> transport_ =
      RDTCORTransport::initWithMappingID("1974", {}, RDTCORTargetFLL);
  // In place of the console printer.
  std::shared_ptr<sessions_testing::RecordingEventLogger> console_ =
      std::make_shared<sessions_testing::RecordingEventLogger>();
  // console_ is declared above logger_, so it exists when it is handed to the logger.
  EventRDTLogger logger_{std::make_shared<ReroraDataTransportAdapter>(transport_), console_};
};

TEST_F(EventRDTLoggerTest,
       TheEventIsStoredForTheSessionSourceAtTheDefaultTierAndShownToThePrinter) {
  const auto event = makeEvent();
  const std::optional<platform::ErrorPtr> outcome = send(event);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, nullptr);

  const auto stored = storage_->events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->mappingID(), "1974");
  EXPECT_EQ(stored[0]->target(), 1001);
  EXPECT_EQ(stored[0]->qosTier(), 3);
  // The stored object is the very event sent, not a copy.
  EXPECT_EQ(stored[0]->dataObject(), event);
  // The bytes stored are the ones the event itself serialises to for transport.
  EXPECT_EQ(stored[0]->serializedDataObjectBytes(), event->transportBytes());
  ASSERT_EQ(console_->sent().size(), 1u);
  EXPECT_EQ(console_->sent()[0].event, event);
}

TEST_F(EventRDTLoggerTest, TheStoresAnswerBecomesTheOutcome) {
  const platform::ErrorPtr diskFull = platform::makeError("NSPOSIXErrorDomain", 28);
  const platform::ErrorPtr writeFailure =
      ReroraDataTransportProtocolErrorObject(ReroraDataTransportProtocolErrors::writeFailure);
  struct Case {
    const char* label;
    bool written;
    platform::ErrorPtr error;
    // Null: success.
    platform::ErrorPtr expected;
  } const cases[] = {
      {"written", true, nullptr, nullptr},
      {"refused with an error", false, diskFull, diskFull},
      {"an error wins over written", true, diskFull, diskFull},
      {"not written, no error", false, nullptr, writeFailure},
  };
  for (const Case& c : cases) {
    // The fake store is told how to answer the next write: whether it was written and which error
    // to give.
    storage_->setWriteResult(c.written, c.error);
    const std::optional<platform::ErrorPtr> outcome = send(makeEvent());
    ASSERT_TRUE(outcome.has_value()) << c.label;
    // A null expected error means the outcome must be success.
    if (!c.expected) {
      EXPECT_EQ(*outcome, nullptr) << c.label;
      continue;
    }
    ASSERT_NE(*outcome, nullptr) << c.label;
    // Errors are compared by value, since the logger may build its own error object for the
    // refused write.
    EXPECT_EQ(**outcome, *c.expected) << c.label;
  }
  // How the tracker's outcome line names the refused write.
  EXPECT_EQ(writeFailure->domain(), "ReroraDataTransportProtocolErrors");
  EXPECT_EQ(writeFailure->code(), 0);
  EXPECT_EQ(ZiruzadaSessionsError::textOf(writeFailure), "writeFailure");
}

}  // namespace event_rdt_logger_test
