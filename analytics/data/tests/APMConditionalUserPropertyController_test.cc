// The conditional user property controller over a real database and worker queue: request
// checks, activation at once and by a trigger event (also by the public name of an internal
// one), the order of the events written for one event, updates of an active property,
// removal and clearing, the query with its time-out and on the worker queue itself, the
// rollback of a failed sweep, and damaged rows that must not block it.

#include "analytics/data/model/APMConditionalUserPropertyController.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/dispatch.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using platform::ErrorPtr;
using platform::Value;
using Controller = APMConditionalUserPropertyController;

// Fixed start for the manual clock. Every expected creation, trigger and event timestamp is kStart
// plus the advances made by the test.
constexpr double kStart = 1'700'000'000;

// The engine as the controller meets it: a real serial worker queue and database, and a
// write pipeline that hands each event to the controller first, then records it and the
// events it triggered, as the engine's own does.
class FakeEngine final : public APMMeasurementEngine {
 public:
  // The queue is serial. drain and runOnWorker rely on that, since a block queued last runs only
  // after everything queued before it.
  FakeEngine(std::shared_ptr<APMDatabase> database, std::shared_ptr<Controller> controller)
      : database_(std::move(database)), controller_(std::move(controller)),
        queue_(platform::Queue::serial("test.cup.worker")) {}

  // Tests switch enabled_ from the main thread while the controller reads it on the worker queue,
  // so both sides take the mutex.
  bool isEnabled() const override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  std::shared_ptr<APMIdentity> identity() const override { return nullptr; }
  std::shared_ptr<APMDatabase> database() const override { return database_; }

  // Every block ID is recorded whether the block is queued or held. Tests detect that the
  // controller scheduled work, and from which call site, by comparing these IDs.
  void scheduleOnWorkerQueueBlockID(const std::string& blockID,
                                    std::function<void()> block) override {
    std::lock_guard lock(mutex_);
    blockIDs_.push_back(blockID);
    // Holding keeps the block off the queue altogether. The time-out test uses this so the caller
    // gives up before the block ever runs.
    if (holdBlocks_) {
      held_.push_back(std::move(block));
    } else {
      queue_->async(std::move(block));
    }
  }

  platform::QueuePtr workerQueue() const override { return queue_; }

  // The controller sees the event first. Events written during that processing land before the
  // event itself, and the events it returns are written after it. That gives the order timed out,
  // expired, event, triggered.
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) override {
    auto triggered = controller_->processEventOnWorkerQueue(event);
    record(event);
    // nullopt from a failed processing still writes the event itself, but no triggered events.
    for (const auto& t : triggered.value_or(Controller::Events{}))
      writeFilteredEventOnWorkerQueue(t);
  }
  // Filtered writes go straight to the record and do not pass through the controller, so a
  // triggered event cannot trigger again.
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) override {
    record(event);
  }

  void setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  void setHoldBlocks(bool hold) {
    std::lock_guard lock(mutex_);
    holdBlocks_ = hold;
  }
  // Hands the held blocks to the test so it can run them at a time of its choosing.
  std::vector<std::function<void()>> takeHeldBlocks() {
    std::lock_guard lock(mutex_);
    return std::move(held_);
  }

  // Runs the work on the worker queue and waits for everything queued before it.
  void runOnWorker(std::function<void()> work) {
    // Because the queue is serial, draining right after queuing waits for this work as well.
    queue_->async(std::move(work));
    drain();
  }
  // Queues a signal last and waits for it. This must not be called from the worker queue itself,
  // because the signal would then sit behind the waiting block.
  void drain() {
    platform::Semaphore done;
    queue_->async([&done] { done.signal(); });
    done.wait();
  }

  std::vector<std::string> blockIDs() const {
    std::lock_guard lock(mutex_);
    return blockIDs_;
  }
  std::vector<std::shared_ptr<APMEvent>> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<std::string> writtenNames() const {
    std::vector<std::string> names;
    for (const auto& event : written()) names.push_back(event->name());
    return names;
  }

 private:
  void record(const std::shared_ptr<APMEvent>& event) {
    std::lock_guard lock(mutex_);
    written_.push_back(event);
  }

  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<Controller> controller_;
  platform::QueuePtr queue_;
  // Guards the flags and the three lists, which are written on the worker queue and read from the
  // test thread.
  mutable std::mutex mutex_;
  bool enabled_ = true;
  bool holdBlocks_ = false;
  std::vector<std::string> blockIDs_;
  std::vector<std::function<void()>> held_;
  std::vector<std::shared_ptr<APMEvent>> written_;
};

// The origin "app", timestamp 1 and previous timestamp 0 given here are not what gets written. The
// written copies carry the stored property's origin and the current clock time, while their
// parameters are kept.
std::shared_ptr<APMEvent> handedOver(const std::string& name) {
  return APMEvent::initWithOrigin("app", false, name, 1, 0, {{"k", Value("v")}});
}

// By default the trigger name is empty, so the property is active at once. The trigger time-out is
// 60 s, the time to live is 3600 s, the origin is "frc" and the value is the integer 5.
APMConditionalUserProperty request(const std::string& triggerEventName = "",
                                   double triggerTimeout = 60, double timeToLive = 3600) {
  APMConditionalUserProperty p;
  p.origin = "frc";
  p.value = APMValue::initWithInt64(5);
  p.triggerEventName = triggerEventName;
  p.triggerTimeout = triggerTimeout;
  p.timeToLive = timeToLive;
  return p;
}

class APMConditionalUserPropertyControllerTest : public testing_support::TemporaryHomeTest {
 protected:
  // controller_ is already built by its member initializer, so the engine can hold it. Installing
  // the engine as the shared instance is how the controller reaches the queue and database.
  void SetUp() override {
    ErrorPtr error;
    database_ = APMDatabase::initWithDatabaseName("cup-test.sql", nullptr, &error);
    ASSERT_TRUE(database_) << (error ? error->description() : "");
    engine_ = std::make_shared<FakeEngine>(database_, controller_);
    APMMeasurementSetSharedInstance(engine_);
  }
  // Draining first means no queued block still runs against the database after the test ends. The
  // shared instance is cleared only after that.
  void TearDown() override {
    if (engine_) engine_->drain();
    APMMeasurementSetSharedInstance(nullptr);
  }

  // Waits for the scheduled block, so that the row and the user property can be checked right
  // after.
  void set(const APMConditionalUserProperty& p, const std::string& name) {
    controller_->setConditionalUserProperty(&p, name);
    engine_->drain();
  }
  // The event is stamped with the manual clock, goes through the engine's write path on the worker
  // queue, and is waited for.
  void logEvent(const std::string& name) {
    auto event = APMEvent::initWithOrigin("app", false, name,
                                          clock_.clock().now().timeIntervalSince1970(), 0, {});
    ASSERT_TRUE(event);
    engine_->runOnWorker([this, event] { engine_->writeEventOnWorkerQueue(event); });
  }
  void execute(const std::string& sql) {
    ASSERT_TRUE(analytics_test::executedSQL(database_->sqliteStore()->sqliteHandle(), sql));
  }

  APMConditionalUserPropertyPtr stored(const std::string& name) {
    ErrorPtr error;
    auto p = database_->conditionalUserPropertyWithName(name, &error);
    EXPECT_FALSE(error) << error->description();
    return p;
  }
  std::shared_ptr<const APMUserAttribute> attribute(const std::string& name) {
    ErrorPtr error;
    auto a = database_->userAttributeWithName(name, &error);
    EXPECT_FALSE(error) << error->description();
    return a;
  }
  // Scans every line since the fixture was set up, not only those of the current step.
  bool logged(std::int64_t code) const {
    for (const auto& line : monitor_->lines()) {
      if (line.messageCode == code) return true;
    }
    return false;
  }

  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kStart)};
  analytics_test::ScopedMonitor monitor_;
  std::shared_ptr<Controller> controller_ = std::make_shared<Controller>();
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<FakeEngine> engine_;
};

// Both the trigger time-out and the time to live must lie above 0 and at most 15552000 s, and NaN
// is refused. A time-out failure logs 11000 and a time-to-live failure logs 11001, both at level
// 2. "Scheduled" means the list of block IDs grew.
TEST_F(APMConditionalUserPropertyControllerTest, IntervalBoundsDecideWhetherARequestIsScheduled) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double triggerTimeout;
    double timeToLive;
    std::int64_t expectedCode;  // 0: accepted
  };
  const Case cases[] = {
      {0.001, 0.001, 0}, {15552000, 15552000, 0}, {0, 60, 11000}, {15552000.001, 60, 11000},
      {-1, 60, 11000},   {nan, 60, 11000},        {60, 0, 11001}, {60, 15552001, 11001},
      {60, nan, 11001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.triggerTimeout << " / " << c.timeToLive);
    // A fresh monitor for each case, so back() is the last line of this case.
    analytics_test::ScopedMonitor monitor;
    const auto before = engine_->blockIDs().size();
    set(request("go", c.triggerTimeout, c.timeToLive), "bounded");
    const bool scheduled = engine_->blockIDs().size() > before;
    EXPECT_EQ(scheduled, c.expectedCode == 0);
    if (c.expectedCode != 0) {
      ASSERT_FALSE(monitor->lines().empty());
      EXPECT_EQ(monitor->lines().back().messageCode, c.expectedCode);
      EXPECT_EQ(monitor->lines().back().level, 2);
    }
  }
}

// A null property logs 11002. A missing or empty name, an empty origin, a 500-character string
// value, and a clear with no name are all refused before anything is scheduled, so no block ID
// appears.
TEST_F(APMConditionalUserPropertyControllerTest, InvalidRequestsAreNotScheduled) {
  APMConditionalUserProperty badOrigin = request();
  badOrigin.origin = "";
  APMConditionalUserProperty badValue = request();
  badValue.value = APMValue::initWithString(Value(std::string(500, 'x')));

  controller_->setConditionalUserProperty(nullptr, "name");
  EXPECT_TRUE(logged(11002));
  const APMConditionalUserProperty valid = request();
  controller_->setConditionalUserProperty(&valid, std::nullopt);
  controller_->setConditionalUserProperty(&valid, "");
  controller_->setConditionalUserProperty(&badOrigin, "name");
  controller_->setConditionalUserProperty(&badValue, "name");
  controller_->clearConditionalUserPropertyWithClearEvent(nullptr, std::nullopt);
  controller_->clearConditionalUserPropertyWithClearEvent(nullptr, "");
  engine_->drain();
  EXPECT_TRUE(engine_->blockIDs().empty());
}

TEST_F(APMConditionalUserPropertyControllerTest, APropertyWithoutTriggerIsActiveAtOnce) {
  APMConditionalUserProperty p = request();
  p.name = "ignored";  // the name given with the request wins
  p.triggeredEvent = handedOver("cup_on");
  set(p, "level");

  // The call site of the set is recorded as the block ID, and exactly one block is scheduled.
  EXPECT_EQ(engine_->blockIDs(),
            std::vector<std::string>{"APMConditionalUserPropertyController:88"});
  auto row = stored("level");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->isActive());
  // With no trigger, creation and trigger happen at the same moment, kStart.
  EXPECT_EQ(row->creationTimestamp, kStart);
  EXPECT_EQ(row->triggeredTimestamp, kStart);
  EXPECT_FALSE(stored("ignored"));

  auto a = attribute("level");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->lastSetTimestamp(), kStart);
  EXPECT_EQ(a->value()->int64Value(), 5);
  EXPECT_EQ(a->origin(), "frc");

  const auto written = engine_->written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]->name(), "cup_on");
  EXPECT_EQ(written[0]->origin(), "frc");
  EXPECT_EQ(written[0]->timestamp(), kStart);
  // The written copy has previous timestamp 0, its name and parameters come from the handed event,
  // and its origin and time come from the property.
  EXPECT_EQ(written[0]->previousTimestamp(), 0);
  EXPECT_EQ(written[0]->parameters()["k"].description(), "v");
  EXPECT_TRUE(logged(11012));
  EXPECT_TRUE(logged(11013));
}

// Advancing 20 s passes the 10 s trigger time-out of "in_vain" and the 10 s time to live of
// "short_lived", but not the 100 s time-out of "waits". So one "go" event both sweeps the first
// two and triggers the third.
TEST_F(APMConditionalUserPropertyControllerTest,
       OneEventWritesTimedOutThenExpiredThenItselfThenTriggered) {
  APMConditionalUserProperty waitsInVain = request("never", 10);
  waitsInVain.timedOutEvent = handedOver("cup_timed_out");
  set(waitsInVain, "in_vain");

  APMConditionalUserProperty shortLived = request("", 60, 10);
  shortLived.expiredEvent = handedOver("cup_expired");
  set(shortLived, "short_lived");

  APMConditionalUserProperty waitsForGo = request("go", 100);
  waitsForGo.triggeredEvent = handedOver("cup_triggered");
  set(waitsForGo, "waits");
  // "short_lived" became active at once but has no triggered event, so nothing is written yet.
  ASSERT_TRUE(engine_->written().empty());
  ASSERT_TRUE(stored("waits") && !stored("waits")->isActive());
  EXPECT_FALSE(attribute("waits"));

  clock_.advance(20);
  logEvent("go");

  EXPECT_EQ(engine_->writtenNames(),
            (std::vector<std::string>{"cup_timed_out", "cup_expired", "go", "cup_triggered"}));
  for (const auto& event : engine_->written()) {
    EXPECT_EQ(event->timestamp(), kStart + 20) << event->name();
  }
  // Timed-out and expired rows are deleted. The expired property's user property goes with it.
  EXPECT_FALSE(stored("in_vain"));
  EXPECT_FALSE(stored("short_lived"));
  EXPECT_FALSE(attribute("short_lived"));
  auto triggered = stored("waits");
  ASSERT_TRUE(triggered);
  EXPECT_TRUE(triggered->isActive());
  EXPECT_EQ(triggered->triggeredTimestamp, kStart + 20);
  ASSERT_TRUE(attribute("waits"));
  EXPECT_EQ(attribute("waits")->lastSetTimestamp(), kStart + 20);

  // Nothing is left to sweep or trigger.
  logEvent("go");
  // A second "go" adds only itself: four events from before plus this one makes five.
  EXPECT_EQ(engine_->writtenNames().size(), 5u);
}

// "_ai" is the internal name that the public "ad_impression" maps to, so the public event triggers
// the property.
TEST_F(APMConditionalUserPropertyControllerTest,
       APublicEventTriggersPropertiesWaitingForItsInternalName) {
  set(request("_ai"), "ads");
  logEvent("ad_impression");
  ASSERT_TRUE(stored("ads"));
  EXPECT_TRUE(stored("ads")->isActive());

  // Events not in the public mapping look only for their own name.
  set(request("_vs"), "screens");
  logEvent("screen_view");
  ASSERT_TRUE(stored("screens"));
  EXPECT_FALSE(stored("screens")->isActive());
}

// The update keeps the creation time, trigger time, trigger name, time-out and origin of the
// active row. It takes the new time to live and value, and logs 11010.
TEST_F(APMConditionalUserPropertyControllerTest, UpdatingAnActivePropertyKeepsHowItBecameActive) {
  APMConditionalUserProperty first = request("go", 100);
  set(first, "level");
  clock_.advance(5);
  logEvent("go");
  ASSERT_TRUE(stored("level")->isActive());

  clock_.advance(5);
  APMConditionalUserProperty second = request("other", 200, 7200);
  second.origin = "other_origin";
  second.value = APMValue::initWithInt64(9);
  set(second, "level");

  EXPECT_TRUE(logged(11010));
  auto row = stored("level");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->isActive());
  EXPECT_EQ(row->creationTimestamp, kStart);
  EXPECT_EQ(row->triggeredTimestamp, kStart + 5);
  EXPECT_EQ(row->triggerEventName, "go");
  EXPECT_EQ(row->triggerTimeout, 100);
  EXPECT_EQ(row->origin, "frc");
  EXPECT_EQ(row->timeToLive, 7200);
  EXPECT_EQ(row->value->int64Value(), 9);
  // Without the active flag on the request the user property itself stays as it was.
  EXPECT_EQ(attribute("level")->value()->int64Value(), 5);

  // Setting the active flag on the request makes the new value reach the user property too. The
  // trigger time stays kStart + 5.
  APMConditionalUserProperty third = second;
  third.active = true;
  third.value = APMValue::initWithInt64(11);
  set(third, "level");
  EXPECT_EQ(attribute("level")->value()->int64Value(), 11);
  EXPECT_EQ(stored("level")->triggeredTimestamp, kStart + 5);
}

TEST_F(APMConditionalUserPropertyControllerTest, RemovalDeletesThePropertyAndLogsTheClearEvent) {
  // Both ways of removing a property must give the same result: the row and the user property
  // gone, and one clear event written.
  for (const bool viaClear : {false, true}) {
    SCOPED_TRACE(viaClear ? "clear" : "set without value");
    set(request(), "gone");
    ASSERT_TRUE(attribute("gone"));
    const auto writtenBefore = engine_->written().size();
    // Moves the clock so the clear event's time can be told apart from the creation time.
    clock_.advance(3);

    if (viaClear) {
      controller_->clearConditionalUserPropertyWithClearEvent(handedOver("cup_cleared"), "gone");
      engine_->drain();
      // Clearing is scheduled from its own call site.
      EXPECT_EQ(engine_->blockIDs().back(), "APMConditionalUserPropertyController:113");
    } else {
      // A set with no value removes the property. Its expiredEvent is written as the clear event,
      // and its differing origin is not used for that event.
      APMConditionalUserProperty removal = request();
      removal.value = nullptr;
      removal.origin = "someone_else";
      removal.expiredEvent = handedOver("cup_cleared");
      set(removal, "gone");
    }

    EXPECT_FALSE(stored("gone"));
    EXPECT_FALSE(attribute("gone"));
    const auto written = engine_->written();
    ASSERT_EQ(written.size(), writtenBefore + 1);
    EXPECT_EQ(written.back()->name(), "cup_cleared");
    EXPECT_EQ(written.back()->origin(), "frc");  // the stored property's origin
    EXPECT_EQ(written.back()->timestamp(), clock_.clock().now().timeIntervalSince1970());
  }
}

// An unknown name logs 11018, leaves the other rows alone, and writes no event.
TEST_F(APMConditionalUserPropertyControllerTest, RemovingAnUnknownNameChangesNothing) {
  set(request("go"), "kept");
  controller_->clearConditionalUserPropertyWithClearEvent(handedOver("cup_cleared"), "unknown");
  engine_->drain();
  EXPECT_TRUE(logged(11018));
  EXPECT_TRUE(stored("kept"));
  EXPECT_TRUE(engine_->written().empty());
}

// The trigger makes deleting the expired property's user property fail. Everything the event did
// is undone: the timed-out row comes back, the expired row and its user property stay, and "waits"
// is not activated.
TEST_F(APMConditionalUserPropertyControllerTest, AFailedSweepRollsTheWholeEventBack) {
  APMConditionalUserProperty waitsInVain = request("never", 10);
  waitsInVain.timedOutEvent = handedOver("cup_timed_out");
  set(waitsInVain, "in_vain");
  APMConditionalUserProperty shortLived = request("", 60, 10);
  shortLived.expiredEvent = handedOver("cup_expired");
  set(shortLived, "short_lived");
  set(request("go", 100), "waits");
  execute("CREATE TRIGGER refuse BEFORE DELETE ON user_attributes "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  clock_.advance(20);
  // Starts engaged, so EXPECT_FALSE proves the controller itself returned nullopt.
  std::optional<Controller::Events> triggered = Controller::Events{};
  auto go = APMEvent::initWithOrigin("app", false, "go", kStart + 20, 0, {});
  // Calls the controller directly instead of using the engine's write path, so no event is
  // recorded at all.
  engine_->runOnWorker([&] { triggered = controller_->processEventOnWorkerQueue(go); });

  EXPECT_FALSE(triggered);
  EXPECT_TRUE(logged(10006));
  EXPECT_TRUE(engine_->written().empty());
  EXPECT_TRUE(stored("in_vain"));
  EXPECT_TRUE(stored("short_lived"));
  EXPECT_TRUE(attribute("short_lived"));
  ASSERT_TRUE(stored("waits"));
  EXPECT_FALSE(stored("waits")->isActive());
  EXPECT_FALSE(attribute("waits"));
}

TEST_F(APMConditionalUserPropertyControllerTest, DamagedRowsDoNotStopTheSweepsOrTheTriggers) {
  APMConditionalUserProperty waitsInVain = request("never", 10);
  waitsInVain.timedOutEvent = handedOver("cup_timed_out");
  APMConditionalUserProperty shortLived = request("", 60, 10);
  shortLived.expiredEvent = handedOver("cup_expired");
  APMConditionalUserProperty waitsForGo = request("go", 100);
  waitsForGo.triggeredEvent = handedOver("cup_triggered");
  // Each query of the sweep meets a damaged row beside the good one.
  for (const char* prefix : {"", "damaged_"}) {
    set(waitsInVain, std::string(prefix) + "in_vain");
    set(shortLived, std::string(prefix) + "short_lived");
    set(waitsForGo, std::string(prefix) + "waits");
  }
  const auto writtenBefore = engine_->written().size();
  // '!' escapes the underscore, so LIKE matches only the literal prefix "damaged_".
  execute("UPDATE conditional_properties SET triggered_event = x'ffffff' "
          "WHERE name LIKE 'damaged!_%' ESCAPE '!'");

  clock_.advance(20);
  logEvent("go");

  const auto names = engine_->writtenNames();
  EXPECT_EQ(std::vector<std::string>(names.begin() + writtenBefore, names.end()),
            (std::vector<std::string>{"cup_timed_out", "cup_expired", "go", "cup_triggered"}));
  EXPECT_FALSE(stored("in_vain"));
  EXPECT_FALSE(stored("short_lived"));
  ASSERT_TRUE(stored("waits"));
  EXPECT_TRUE(stored("waits")->isActive());
  EXPECT_TRUE(attribute("waits"));
  int deleted = 0;
  // Each of the three damaged rows is deleted with one 12072 line. Afterwards only the good
  // "waits" row remains, as the count of 1 confirms.
  for (const auto& line : monitor_->lines()) deleted += line.messageCode == 12072;
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(database_->sqliteStore()
                ->numberForQuery("SELECT count(1) FROM conditional_properties", {}, nullptr)
                .value_or(Value(-1)),
            Value(1));
}

// A "level" row with an unreadable value is removed instead of failing the request, so no 11009 or
// 11017 is logged. A set then stores a fresh row with value 5, and a clear leaves nothing.
TEST_F(APMConditionalUserPropertyControllerTest, ADamagedRowDoesNotHoldItsNameForGood) {
  struct Case {
    const char* what;
    std::function<void()> request;
    bool storedAfter;
  };
  const Case cases[] = {
      {"set", [&] { set(request("go"), "level"); }, true},
      {"clear",
       [&] {
         controller_->clearConditionalUserPropertyWithClearEvent(handedOver("cup_cleared"),
                                                                 "level");
         engine_->drain();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(request("go"), "level");
    execute("UPDATE conditional_properties SET value = x'00' WHERE name = 'level'");
    analytics_test::ScopedMonitor monitor;
    c.request();
    std::vector<std::int64_t> codes;
    for (const auto& line : monitor->lines()) codes.push_back(line.messageCode);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 12072), codes.end());
    for (const std::int64_t failure : {11009, 11017}) {
      EXPECT_EQ(std::find(codes.begin(), codes.end(), failure), codes.end()) << failure;
    }
    const auto row = stored("level");
    EXPECT_EQ(static_cast<bool>(row), c.storedAfter);
    if (row) {
      EXPECT_EQ(row->value->int64Value(), 5);
    }
  }
}

// The trigger refuses the user-property delete. The clear logs 11020, the deleted row comes back
// through the rollback, and no clear event is written.
TEST_F(APMConditionalUserPropertyControllerTest,
       AClearWhoseUserPropertyCannotGoKeepsThePropertyAndItsEvent) {
  set(request(), "kept");
  execute("CREATE TRIGGER refuse BEFORE DELETE ON user_attributes "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  controller_->clearConditionalUserPropertyWithClearEvent(handedOver("cup_cleared"), "kept");
  engine_->drain();

  EXPECT_TRUE(logged(11020));
  // The row was deleted before the user property failed: the rollback brings it back.
  ASSERT_TRUE(stored("kept"));
  EXPECT_TRUE(stored("kept")->isActive());
  EXPECT_TRUE(attribute("kept"));
  EXPECT_TRUE(engine_->written().empty());
}

// With the table dropped, each request logs its own failure codes. Nothing else changes, apart
// from the logged "go" event, which is still written even though processing failed.
TEST_F(APMConditionalUserPropertyControllerTest, UnreadableStoreEndsEachRequestWithoutChanges) {
  set(request(), "active");
  execute("DROP TABLE conditional_properties");

  struct Case {
    const char* what;
    std::function<void()> request;
    std::vector<std::int64_t> codes;
  };
  const Case cases[] = {
      {"set", [&] { set(request(), "active"); }, {11009}},
      {"clear",
       [&] {
         controller_->clearConditionalUserPropertyWithClearEvent(handedOver("cup_cleared"),
                                                                 "active");
         engine_->drain();
       },
       {11017}},
      {"event", [&] { logEvent("go"); }, {10001, 10004, 10008}},
      {"query",
       [&] {
         EXPECT_FALSE(
             controller_->conditionalUserPropertiesWithNamePrefix(Value("act"), Value("frc")));
       },
       {11006}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.request();
    for (std::int64_t code : c.codes) EXPECT_TRUE(logged(code)) << code;
  }
  // The user property of the active one stays; only the logged event itself was written.
  EXPECT_TRUE(attribute("active"));
  EXPECT_EQ(engine_->writtenNames(), std::vector<std::string>{"go"});
}

// On the worker queue a disabled engine gives 11007 or 11015. A null argument gives 11008, 11016
// or 10000. Each case logs exactly one line and stores nothing.
TEST_F(APMConditionalUserPropertyControllerTest, WorkerQueueOperationsRefuseWhatTheyCannotDo) {
  const APMConditionalUserProperty valid = [] {
    APMConditionalUserProperty p = request();
    p.name = "level";
    return p;
  }();
  struct Case {
    const char* what;
    bool enabled;
    std::function<void(Controller&)> call;
    std::int64_t code;
  };
  const Case cases[] = {
      {"set while disabled", false,
       [&](Controller& c) { c.setConditionalUserPropertyOnWorkerQueue(&valid); }, 11007},
      {"set nothing", true,
       [](Controller& c) { c.setConditionalUserPropertyOnWorkerQueue(nullptr); }, 11008},
      {"remove while disabled", false,
       [&](Controller& c) { c.removeConditionalUserPropertyOnWorkerQueue(&valid); }, 11015},
      {"remove nothing", true,
       [](Controller& c) { c.removeConditionalUserPropertyOnWorkerQueue(nullptr); }, 11016},
      {"process nothing", true,
       [](Controller& c) { EXPECT_FALSE(c.processEventOnWorkerQueue(nullptr)); }, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    analytics_test::ScopedMonitor monitor;
    engine_->setEnabled(c.enabled);
    engine_->runOnWorker([&] { c.call(*controller_); });
    ASSERT_EQ(monitor->lines().size(), 1u);
    EXPECT_EQ(monitor->lines()[0].messageCode, c.code);
  }
  EXPECT_FALSE(stored("level"));
}

// The prefix filters names and the origin filters further. A nullopt prefix matches all four rows.
// The query goes through a block scheduled from the :161 call site.
TEST_F(APMConditionalUserPropertyControllerTest, QueryAnswersFromTheWorkerQueue) {
  APMConditionalUserProperty fromA = request("go");
  set(fromA, "cup_one");
  set(fromA, "cup_two");
  APMConditionalUserProperty fromB = request("go");
  fromB.origin = "other";
  set(fromB, "cup_three");
  set(request("go"), "unrelated");

  auto names = [](const std::optional<Controller::Properties>& properties) {
    std::vector<std::string> result;
    for (const auto& p : properties.value_or(Controller::Properties{})) result.push_back(p->name);
    std::sort(result.begin(), result.end());
    return result;
  };
  EXPECT_EQ(
      names(controller_->conditionalUserPropertiesWithNamePrefix(Value("cup_"), std::nullopt)),
      (std::vector<std::string>{"cup_one", "cup_three", "cup_two"}));
  EXPECT_EQ(
      names(controller_->conditionalUserPropertiesWithNamePrefix(Value("cup_"), Value("other"))),
      std::vector<std::string>{"cup_three"});
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt))
                .size(),
            4u);
  EXPECT_EQ(engine_->blockIDs().back(), "APMConditionalUserPropertyController:161");

  // Arguments that are not strings end the query before it is scheduled.
  const auto scheduled = engine_->blockIDs().size();
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(Value(3), std::nullopt));
  EXPECT_TRUE(logged(11003));
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(Value("cup_"), Value(nullptr)));
  EXPECT_TRUE(logged(11004));
  EXPECT_EQ(engine_->blockIDs().size(), scheduled);

  // A disabled engine ends the query with 11005.
  engine_->setEnabled(false);
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(Value("cup_"), std::nullopt));
  EXPECT_TRUE(logged(11005));
}

TEST_F(APMConditionalUserPropertyControllerTest, QueryOnTheWorkerQueueRunsThereAtOnce) {
  set(request("go"), "cup_one");
  set(request("go"), "other");
  // Scheduled, the query would wait behind this very block for the whole time-out.
  std::optional<Controller::Properties> found;
  // Run on the worker queue, the query answers right away, and no :161 block ID is recorded.
  engine_->runOnWorker([&] {
    found = controller_->conditionalUserPropertiesWithNamePrefix(Value("cup_"), std::nullopt);
  });
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front()->name, "cup_one");
  EXPECT_NE(engine_->blockIDs().back(), "APMConditionalUserPropertyController:161");

  engine_->setEnabled(false);
  engine_->runOnWorker([&] {
    found = controller_->conditionalUserPropertiesWithNamePrefix(Value("cup_"), std::nullopt);
  });
  EXPECT_FALSE(found);
  EXPECT_TRUE(logged(11005));
}

TEST_F(APMConditionalUserPropertyControllerTest, AQueryThatTimesOutDropsTheLateAnswer) {
  set(request("go"), "late");
  // A zero time-out gives up at once while the worker queue holds the block back.
  auto impatient = std::make_shared<Controller>(0);
  engine_->setHoldBlocks(true);
  EXPECT_FALSE(impatient->conditionalUserPropertiesWithNamePrefix(Value("late"), std::nullopt));

  auto held = engine_->takeHeldBlocks();
  ASSERT_EQ(held.size(), 1u);
  // The late block runs after the caller returned. The answer is dropped without logging the 11006
  // failure.
  engine_->runOnWorker(held[0]);  // answers after the caller has gone
  EXPECT_FALSE(logged(11006));
}

}  // namespace
