// Event editing live in the pipeline: a program delivered with the configuration by a loopback
// analytics service, run by the script engine over every logged event before it is stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "analytics/script/APMPScriptEngine.h"
#include "analytics/script/tests/script_harness.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/main_queue.h"

namespace measurement_event_editing_test {

using namespace script_harness;
using platform::Dictionary;
using platform::Value;
using testing_support::FakeAnalyticsService;

// Checks that a script program delivered with the measurement configuration edits, fails on, or
// adds to logged events before they reach raw_events. SetUp installs a real script engine and
// starts a core served by a fake analytics service. It then serves a configuration holding
// EditingProgram, fetches it, asserts that event editing is loaded, and clears raw_events. Each
// case logs events through handle(), which runs handleEventOnWorkerQueue on the worker queue. It
// then reads the rows back in insertion order through stored() and checks the monitor's failure
// lines through linesOf().
constexpr const char* kAppID = "1:123:ios:abc";
// Fixed clock start; handle() stamps every event at kStart + 10, so created events can be checked
// for copying that timestamp.
constexpr double kStart = 1'700'000'000;

// Calls the named method on the callback's "event" argument, so each program function that uses On
// must name its parameter "event".
Entity On(const std::string& method, std::vector<Entity> args = {}) {
  return Method(Get("event"), method, std::move(args));
}
// Runs the statements only for events of the name.
Entity ForEvent(const std::string& name, std::vector<Entity> statements) {
  return Op("22", {Op("20", {On("getEventName"), Str(name)}), Block(std::move(statements))});
}

// Renames "app_launch" and marks it; fails on "broken" after renaming it; follows every "share"
// with a created event.
std::shared_ptr<APMPBProgram> EditingProgram() {
  // Builds registerCallback's third argument: a map of the callback's "type" ("edit" or "create")
  // and its numeric "priority".
  const auto options = [](const std::string& type, double priority) {
    return MapOf({Str("type"), Str(type), Str("priority"), Num(priority)});
  };
  // The two require bindings come before the functions that call them, and the three
  // registerCallback calls come after the functions they pass with Get. "fail" sets a name and
  // then a null name; the editing-error case expects the stored name "broken", so the rename made
  // before the failure is not kept.
  return Program({
      Let("registerCallback", Call("require", {Str("internal.registerCallback")})),
      Let("eventLogger", Call("require", {Str("internal.eventLogger")})),
      Function("rename", {"event"},
               {ForEvent("app_launch", {On("setEventName", {Str("app_started")}),
                                        On("setParamValue", {Str("edited"), Str("yes")})}),
                Return(Num(0))}),
      Function(
          "fail", {"event"},
          {ForEvent("broken", {On("setEventName", {Str("mended")}), On("setEventName", {Null()})}),
           Return(Num(0))}),
      Function("follow", {"event"},
               {ForEvent("share",
                         {Call("eventLogger", {Str("share_followed"), On("getTimestamp"),
                                               MapOf({Str("via"), On("getParamValue", {Str("via")}),
                                                      Str("_o"), Str("script")})})})}),
      Call("registerCallback", {Num(0), Get("rename"), options("edit", 1)}),
      Call("registerCallback", {Num(0), Get("fail"), options("edit", 2)}),
      Call("registerCallback", {Num(0), Get("follow"), options("create", 1)}),
  });
}

// One raw_events row: the name read straight from its column, and the event decoded from the row,
// which stays null when decoding fails.
struct Stored {
  std::string name;
  std::shared_ptr<APMEvent> event;

  // Returns nullopt when the event is null or lacks the parameter. A value that APMValueOf
  // recognises is unwrapped to its plain value, and any other value is returned as stored, so
  // cases can compare against a plain Value either way.
  std::optional<Value> parameter(const std::string& parameterName) const {
    const Value* value = event ? event->parameters().find(parameterName) : nullptr;
    if (value == nullptr) return std::nullopt;
    if (const auto typed = APMValueOf(*value)) return typed->value();
    return *value;
  }
};

class APMMeasurementEventEditingTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementEventEditingTest()
      : MeasurementCoreTest(
            {.suite = "com.rerora.viz.measurement.editing", .clockStart = kStart, .followUps = 1}) {
  }

  // Order matters: the engine is installed before the core starts, and the configuration carrying
  // the program is served and fetched only after the core is running.
  void SetUp() override {
    home_.useBundle();
    installScriptEngine(std::make_shared<APMPScriptEngine>());
    ASSERT_NO_FATAL_FAILURE(startServedCore(service_, kAppID));

    auto config = analytics_test::makeMeasurementConfig(kAppID, 1);
    analytics_test::setMessages(config.get(), APMPBMeasurementConfigFields::kPrograms,
                                std::vector{EditingProgram()});
    // The fake service answers the next configuration request with status 200 and the encoded
    // configuration; fetchConfiguration makes that request.
    service_.scriptConfig({200, FakeAnalyticsService::encodeConfig(*config)});
    ASSERT_NO_FATAL_FAILURE(fetchConfiguration(service_));
    // Failing here stops every case before it runs against a core with no editing program loaded.
    ASSERT_TRUE(core_->remoteConfigInstance()->eventEditing());
    // Only the events of the case itself.
    clearTables({"raw_events"});
  }

  // Every event has origin "app", the public flag and timestamp kStart + 10. ASSERT_TRUE leaves
  // the helper early when the event cannot be built.
  void handle(const std::string& name, const Dictionary& parameters = {}) {
    auto event = APMEvent::initWithOrigin("app", true, name, kStart + 10, 0, parameters);
    ASSERT_TRUE(event) << name;
    onWorker([&] { core_->handleEventOnWorkerQueue(event); });
  }

  // Rows come back in rowid order, which is the order they were stored in. The name is taken from
  // the column even when the event itself cannot be decoded.
  std::vector<Stored> stored() {
    std::vector<Stored> result;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto records = core_->database()->sqliteStore()->recordsForQuery(
          "SELECT rowid, * FROM raw_events ORDER BY rowid", {}, &error);
      ASSERT_TRUE(records) << (error ? error->description() : "");
      for (const Dictionary& record : *records) {
        Stored s;
        s.name = *record["name"].asString();
        const auto data = core_->database()->rawEventDataFromDictionary(&record, &error);
        if (data) s.event = data->rawEvent();
        result.push_back(std::move(s));
      }
    });
    return result;
  }

  // Keeps the monitor lines with the given message code; the cases use 23223, the line whose
  // message is "Event editing failed. Event name".
  std::vector<analytics_test::RecordingMonitor::Line> linesOf(std::int64_t code) const {
    std::vector<analytics_test::RecordingMonitor::Line> found;
    for (const auto& line : monitor().lines()) {
      if (line.messageCode == code) found.push_back(line);
    }
    return found;
  }

  // Built with kAppID; it serves both the core's start and the configuration fetch in SetUp.
  FakeAnalyticsService service_{kAppID};
};

// "app_launch" matches the rename callback: it is stored as "app_started", gains "edited" and
// keeps its own "count". "tap" matches no callback and is stored unchanged, and no failure line is
// written.
TEST_F(APMMeasurementEventEditingTest, TheRenamedEventIsStoredAndOthersPassAsLogged) {
  handle("app_launch", {{"count", Value(std::int64_t{2})}});
  handle("tap", {{"count", Value(std::int64_t{3})}});

  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "app_started");
  EXPECT_EQ(events[0].parameter("edited"), Value("yes"));
  EXPECT_EQ(events[0].parameter("count"), Value(std::int64_t{2}));
  EXPECT_EQ(events[1].name, "tap");
  EXPECT_FALSE(events[1].parameter("edited"));
  EXPECT_TRUE(linesOf(23223).empty());
}

// "broken" reaches the failing callback. The row keeps the logged name and parameters, and one
// failure line at level 1 names the event in its context.
TEST_F(APMMeasurementEventEditingTest, AnEditingErrorStoresTheEventAsLogged) {
  handle("broken", {{"count", Value(std::int64_t{4})}});
  // The run after a failure edits again.
  handle("app_launch");

  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "broken");
  EXPECT_EQ(events[0].parameter("count"), Value(std::int64_t{4}));
  EXPECT_EQ(events[1].name, "app_started");
  const auto failures = linesOf(23223);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, 1);
  EXPECT_EQ(failures[0].message, "Event editing failed. Event name");
  EXPECT_EQ(failures[0].contexts, platform::Array{Value("broken")});
}

// The "create" callback logs "share_followed" after the "share" it saw. It copies "via" from the
// share and takes the share's timestamp through getTimestamp.
TEST_F(APMMeasurementEventEditingTest, CreatedEventsAreStoredAfterTheEditedOne) {
  handle("share", {{"via", Value("mail")}});

  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "share");
  EXPECT_EQ(events[1].name, "share_followed");
  EXPECT_EQ(events[1].parameter("via"), Value("mail"));
  // The created event's "_o" names its origin.
  EXPECT_EQ(events[1].event->origin(), "script");
  // Equal because the program passes the share's own getTimestamp result to eventLogger.
  EXPECT_EQ(events[1].event->timestamp(), events[0].event->timestamp());
}

}  // namespace measurement_event_editing_test
