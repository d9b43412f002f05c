// The measurement core's read side of user properties: the queries and where they are
// answered, the session identifier and its errors, the ad-personalization decisions and the
// advertising-identifier reset marker, on a started core in a temporary home.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace user_property_queries_test {

using platform::Dictionary;
using platform::Value;

// The fixture's clock also starts here, so set times and session-activity times written relative
// to kNow line up with the core's clock.
constexpr double kNow = 1'700'000'000;

// One answer handed over from another thread, with the label of the queue it came on.
template <typename T> class Answer {
 public:
  // Stores the value and records the label of the queue the caller is on. It counts the call and
  // wakes every waiter. A later call overwrites both the value and the label.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    label_ = platform::Queue::currentLabel();
    ++calls_;
    ready_.notify_all();
  }
  // None when nothing came within the time.
  std::optional<T> wait(double seconds = 10) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return calls_ > 0; });
    return value_;
  }
  // The queries below compare this label with the worker queue's label, to show that answers are
  // not delivered on the worker queue.
  std::string label() {
    std::lock_guard lock(mutex_);
    return label_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::string label_;
  int calls_ = 0;
};

// The default of -1 tells a missing answer, via value_or, apart from the 0 that the core returns
// alongside its errors.
struct SessionAnswer {
  std::int64_t sessionID = -1;
  platform::ErrorPtr error;
};

// Takes an already-typed APMValue, so that doubles such as 0.25 can be stored as they are. Every
// attribute is stamped with kNow.
std::shared_ptr<const APMUserAttribute> property(const std::string& origin, const std::string& name,
                                                 APMValuePtr value) {
  return APMUserAttribute::initWithOrigin(origin, name, Value(std::move(value)), kNow);
}

// One monitor line a case must have written.
struct ExpectedLine {
  std::int64_t code;
  std::int64_t level;
  const char* message;
};

// For each row, the monitor must hold a line with that code, at the given level, carrying exactly
// the given message. A failed ASSERT returns from this helper, so the remaining rows go unchecked.
template <std::size_t N>
void ExpectLines(analytics_test::ScopedMonitor& monitor, const ExpectedLine (&expected)[N]) {
  for (const auto& row : expected) {
    SCOPED_TRACE(row.code);
    const auto line = monitor->lineWithCode(row.code);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, row.level);
    EXPECT_EQ(line->message, row.message);
  }
}

class APMMeasurementUserPropertyQueriesTest : public analytics_test::MeasurementCoreTest {
 protected:
  // The clock starts at kNow, so "kNow - 10" in the session tests means ten seconds of idleness on
  // the core's own clock.
  APMMeasurementUserPropertyQueriesTest()
      : MeasurementCoreTest({.suite = "com.rerora.viz.measurement.queries", .clockStart = kNow}) {}

  void SetUp() override { openPersistedConfig(); }

  // Unlike the other fixture, this one does not call startMeasurementOnWorkerQueue itself. It only
  // checks that the database exists when collection is on.
  void startCore(bool collectionEnabled = true) {
    ASSERT_NO_FATAL_FAILURE(
        makeCore({.appID = "1:123:ios:abc", .collectionEnabled = collectionEnabled}));
    // Collection off sets up no components.
    if (collectionEnabled) {
      ASSERT_TRUE(core_->database());
    }
  }
  void store(const std::shared_ptr<const APMUserAttribute>& attribute) {
    ASSERT_TRUE(attribute);
    bool stored = false;
    onWorker([&] { stored = core_->setUserPropertyInDatabaseOnWorkerQueue(attribute); });
    ASSERT_TRUE(stored);
  }
  // Runs raw SQL on the core's SQLite handle, on the worker queue. This bypasses the core's own
  // checks, and it is used to plant rows the core would never write.
  void executeSQL(const std::string& sql) {
    onWorker([&] {
      ASSERT_TRUE(
          analytics_test::executedSQL(core_->database()->sqliteStore()->sqliteHandle(), sql));
    });
  }
  // The callback must arrive within wait's time and off the worker queue. On a timeout, an empty
  // dictionary is returned after the EXPECT has failed.
  Dictionary userProperties(bool includeInternal) {
    Answer<Dictionary> answer;
    core_->userPropertiesIncludingInternal(
        includeInternal, [&](const Dictionary& properties) { answer.set(properties); });
    auto properties = answer.wait();
    EXPECT_TRUE(properties);
    EXPECT_NE(answer.label(), APMMeasurement::kWorkerQueueLabel);
    return properties.value_or(Dictionary{});
  }
  SessionAnswer sessionID() {
    Answer<SessionAnswer> answer;
    core_->sessionIDWithCompletion([&](std::int64_t sessionID, platform::ErrorPtr error) {
      answer.set({sessionID, std::move(error)});
    });
    auto result = answer.wait();
    EXPECT_TRUE(result);
    return result.value_or(SessionAnswer{});
  }
};

// ---- The user-property limit

TEST_F(APMMeasurementUserPropertyQueriesTest, EveryNonEmptyOriginMayHoldTwentyFiveProperties) {
  // Five origins, including one the code does not name anywhere else, all answer 25.
  startCore();
  // The limit is answered while the worker queue is busy: it never waits for it.
  platform::Semaphore release;
  // The block holds the worker queue for up to 10 seconds, or until it is released. The answers
  // below must arrive while it is held.
  core_->scheduleOnWorkerQueueBlockID("test", [release]() mutable { release.wait(10); });
  for (const char* origin : {"app", "auto", "am", "fdl", "any other"}) {
    SCOPED_TRACE(origin);
    Answer<std::int32_t> answer;
    core_->maxUserPropertiesForOrigin(origin, [&](std::int32_t limit) { answer.set(limit); });
    EXPECT_EQ(answer.wait(), 25);
  }
  // Releases the blocked worker, so it is not left holding the queue after the test.
  release.signal();
}

TEST_F(APMMeasurementUserPropertyQueriesTest, CallerMistakesAreLoggedAndAnswerNothing) {
  startCore();
  Answer<std::int32_t> limit;
  core_->maxUserPropertiesForOrigin("", [&](std::int32_t value) { limit.set(value); });
  core_->maxUserPropertiesForOrigin("app", nullptr);
  core_->userAttributeWithName("level", nullptr);
  core_->userPropertiesIncludingInternal(true, nullptr);
  // Flushing the worker queue lets any logging the calls queued there finish before the lines are
  // checked.
  onWorker([] {});
  // The empty origin is logged and gets no answer at all. The short wait only confirms that no
  // callback came.
  EXPECT_FALSE(limit.wait(0.2));
  const ExpectedLine expected[] = {
      {23093, 0, "Origin for querying MaxUserProperties cannot be nil"},
      {23094, 0, "MaxUserProperties callback cannot be nil. Origin"},
      {23088, 0, "userAttributeWithName callback is nil"},
      {23090, 0, "Unable to retrieve user properties. Callback is nil"},
  };
  ExpectLines(*monitor_, expected);
  // The "nil callback" line for the limit query carries the origin it was asked for as its
  // context.
  EXPECT_EQ(monitor().lineWithCode(23094)->contexts, platform::Array{Value("app")});
}

// ---- Reading properties back

TEST_F(APMMeasurementUserPropertyQueriesTest, PropertiesComeBackWithTheirKindsPublicOnesApart) {
  startCore();
  store(property("app", "colour", APMValue::initWithString(Value("teal"))));
  store(property("app", "level", APMValue::initWithInt64(7)));
  store(property("app", "ratio", APMValue::initWithDouble(0.25)));
  store(property("auto", "_fot", APMValue::initWithInt64(3'600'000)));

  // The public query leaves out the underscore-named "_fot". It keeps the kinds that were stored:
  // 7 comes back as an Int and 0.25 as a Double.
  const Dictionary publicOnes = userProperties(false);
  EXPECT_EQ(publicOnes.size(), 3u);
  EXPECT_EQ(*publicOnes.find("colour"), Value("teal"));
  EXPECT_EQ(publicOnes.find("level")->type(), Value::Type::Int);
  EXPECT_EQ(publicOnes.find("level")->integerValue(), 7);
  EXPECT_EQ(publicOnes.find("ratio")->type(), Value::Type::Double);
  EXPECT_DOUBLE_EQ(publicOnes.find("ratio")->doubleValue(), 0.25);
  EXPECT_FALSE(publicOnes.contains("_fot"));

  const Dictionary all = userProperties(true);
  ASSERT_TRUE(all.contains("_fot"));
  EXPECT_EQ(all.find("_fot")->integerValue(), 3'600'000);

  Answer<std::shared_ptr<const APMUserAttribute>> one;
  // A single lookup returns the attribute together with its origin. It is answered off the worker
  // queue, like the dictionary query.
  core_->userAttributeWithName("level", [&](auto attribute) { one.set(attribute); });
  const auto level = one.wait();
  ASSERT_TRUE(level && *level);
  EXPECT_EQ((*level)->origin(), "app");
  EXPECT_EQ((*level)->value()->int64Value(), 7);
  EXPECT_NE(one.label(), APMMeasurement::kWorkerQueueLabel);

  Answer<std::shared_ptr<const APMUserAttribute>> missing;
  // An absent name still calls back, with nullptr, and it is not logged as a failed read (23089).
  // Compare this with the damaged row in the next test.
  core_->userAttributeWithName("absent", [&](auto attribute) { missing.set(attribute); });
  // wait() is called twice. The second call returns at once, because the stored answer persists.
  ASSERT_TRUE(missing.wait());
  EXPECT_EQ(*missing.wait(), nullptr);
  EXPECT_EQ(timesLogged(23089), 0u);
}

// Rows changed behind the core's back: each one that could never have been stored is left out
// of the answer, and every other property is still answered.
TEST_F(APMMeasurementUserPropertyQueriesTest, DamagedRowsAreRefusedAndTheOthersStillAnswered) {
  startCore();
  store(property("app", "colour", APMValue::initWithString(Value("teal"))));
  // The planted rows are a blob value, an empty name, a long name and a 300-character value. Only
  // the properly stored "colour" may come back from the dictionary query.
  executeSQL("INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES "
             "('blob', 1, x'00ff', 'app'), "
             "('', 1, 'x', 'app'), "
             "('much_too_long_a_property_name', 1, 'x', 'app'), "
             "('long_value', 1, '" +
             std::string(300, 'v') + "', 'app')");
  EXPECT_EQ(userProperties(false), (Dictionary{{"colour", "teal"}}));

  // A name that matches only a damaged row is answered as a failed read.
  Answer<std::shared_ptr<const APMUserAttribute>> damaged;
  // Unlike an absent name, a name that matches only a damaged row is answered with nullptr and
  // logs 23089 at level 1, with the name as its context.
  core_->userAttributeWithName("blob", [&](auto attribute) { damaged.set(attribute); });
  ASSERT_TRUE(damaged.wait());
  EXPECT_EQ(*damaged.wait(), nullptr);
  const auto line = monitor().lineWithCode(23089);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 1);
  EXPECT_EQ(line->contexts, platform::Array{Value("blob")});
}

TEST_F(APMMeasurementUserPropertyQueriesTest, AQueryReachingAGoneCoreAnswersNothing) {
  startCore();
  platform::Semaphore release;
  // The worker is held so that the query is still queued when the core is destroyed.
  core_->scheduleOnWorkerQueueBlockID("test", [release]() mutable { release.wait(10); });
  Answer<Dictionary> answer;
  core_->userPropertiesIncludingInternal(true, [&](const Dictionary& all) { answer.set(all); });
  // The queue pointer is kept so the worker queue can be synced after core_ is gone.
  const auto worker = core_->workerQueue();
  core_.reset();
  release.signal();
  // The sync returns after the queued work has run. So when no answer came, the query ran (or was
  // dropped) without calling back.
  worker->sync([] {});
  EXPECT_FALSE(answer.wait(0.2));
}

// ---- The session identifier

TEST_F(APMMeasurementUserPropertyQueriesTest, SessionIdentifierErrorsEachCarryCodeThirteen) {
  // Each row names the error description it must produce. Every error must also carry code 13 and
  // a session ID of 0.
  const struct {
    const char* description;
    bool collectionEnabled;
    bool expired;
    bool storeSessionID;
    bool coreGone;
  } rows[] = {
      {"Analytics deallocated", true, false, true, true},
      {"Analytics disabled", false, false, true, false},
      {"Session expired", true, true, true, false},
      {"Session ID not found", true, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    home_.useBundle();
    startCore(row.collectionEnabled);
    // An expired row was last active 4000 seconds before kNow, and a live one 10 seconds before.
    // The expiry threshold lies between the two.
    persisted_->setLastSessionActivityClockTime(row.expired ? kNow - 4000 : kNow - 10);
    if (row.collectionEnabled) {
      if (row.storeSessionID) {
        store(property("auto", "_sid", APMValue::initWithInt64(1'699'999)));
      } else {
        // With no "_sid" row, the session is live but has no identifier to report.
        onWorker([&] { core_->database()->deleteUserAttributeWithName("_sid", nullptr); });
      }
    }

    Answer<SessionAnswer> answer;
    // The query is queued behind a held worker, and the core is destroyed before it runs. Unlike
    // the properties query above, this path still calls back, with the "deallocated" error.
    if (row.coreGone) {
      platform::Semaphore release;
      core_->scheduleOnWorkerQueueBlockID("test", [release]() mutable { release.wait(10); });
      core_->sessionIDWithCompletion([&](std::int64_t sessionID, platform::ErrorPtr error) {
        answer.set({sessionID, std::move(error)});
      });
      core_.reset();
      release.signal();
    } else {
      core_->sessionIDWithCompletion([&](std::int64_t sessionID, platform::ErrorPtr error) {
        answer.set({sessionID, std::move(error)});
      });
    }
    const auto result = answer.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sessionID, 0);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->code(), 13);
    EXPECT_EQ(result->error->localizedDescription(), row.description);
    // When the core still exists, its pending worker work is flushed. It is then dropped, so the
    // next row builds a fresh core.
    if (core_) onWorker([] {});
    core_.reset();
  }
}

TEST_F(APMMeasurementUserPropertyQueriesTest, ALiveSessionAnswersItsStoredIdentifier) {
  startCore();
  persisted_->setLastSessionActivityClockTime(kNow - 10);
  store(property("auto", "_sid", APMValue::initWithInt64(1'699'999)));
  const SessionAnswer answer = sessionID();
  // With activity 10 seconds ago and a stored "_sid", the stored number comes back with no error.
  EXPECT_EQ(answer.sessionID, 1'699'999);
  EXPECT_FALSE(answer.error);
}

// ---- Ad personalization

TEST_F(APMMeasurementUserPropertyQueriesTest, AdPersonalizationFollowsTheFirstRuleThatSpeaks) {
  const struct {
    const char* name;
    std::optional<Value> persisted;
    std::optional<Value> plist;
    std::optional<bool> disable;
    bool plistFlagFound;
  } rows[] = {
      // Once a number was found in the property list, the core remembers it.
      {"nothing says", std::nullopt, std::nullopt, std::nullopt, false},
      {"property-list string", std::nullopt, Value("NO"), false, false},
      {"persisted YES over property-list NO", Value(true), Value(false), false, false},
      {"persisted NO", Value(false), std::nullopt, true, false},
      {"property-list NO", std::nullopt, Value(false), true, true},
      {"property-list YES", std::nullopt, Value(true), false, true},
  };
  // The rows share one core and run in order. The property-list flag found by an earlier row can
  // therefore still be reported by a later one.
  startCore();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Dictionary info;
    if (row.plist)
      info.set("RERORA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", *row.plist);
    home_.useBundle(info);
    persisted_->setAllowPersonalizedAds(row.persisted);
    // A persisted value decides before the property list does: persisted YES over property-list NO
    // gives false. A property-list string such as "NO" yields false and sets no flag, while a
    // boolean NO yields true and sets the flag.
    EXPECT_EQ(core_->shouldDisableAdPersonalization(), row.disable);
    EXPECT_EQ(core_->foundAdPersonalizationPlistFlag(), row.plistFlagFound);
  }
}

TEST_F(APMMeasurementUserPropertyQueriesTest, AdNetworkRegistrationIsOnUnlessANumberTurnsItOff) {
  const struct {
    std::optional<Value> plist;
    bool allowed;
  } rows[] = {{std::nullopt, true},
              {Value(false), false},
              {Value(0), false},
              {Value(true), true},
              {Value("NO"), true}};
  startCore();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.plist ? row.plist->description() : "absent");
    Dictionary info;
    if (row.plist) info.set("RERORA_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED", *row.plist);
    home_.useBundle(info);
    // Only a numeric false, whether false or 0, turns registration off. A missing key, true, or
    // the string "NO" all leave it on.
    EXPECT_EQ(core_->shouldAllowAdNetworkRegistration(), row.allowed);
  }
}

// ---- The advertising-identifier reset marker

TEST_F(APMMeasurementUserPropertyQueriesTest, ResetMarkerIsWrittenOnceAndOnlyForAKnownUser) {
  startCore();
  const auto marker = [&] {
    std::shared_ptr<const APMUserAttribute> stored;
    onWorker([&] { stored = core_->database()->userAttributeWithName("_lair", nullptr); });
    return stored;
  };
  bool hasUserID = true;
  onWorker([&] {
    // The identity is told the marker is due, but with no "_id" stored, nothing is written and the
    // request stays pending.
    core_->identity()->setShouldSetLastAdvertisingIDResetUserProperty(true);
    core_->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
    hasUserID = core_->hasUserPropertyUserIDOnWorkerQueue();
  });
  EXPECT_FALSE(hasUserID);
  EXPECT_FALSE(marker());
  EXPECT_TRUE(core_->identity()->shouldSetLastAdvertisingIDResetUserProperty());

  // Once a user ID exists, the same call writes "_lair" with origin "auto", value 1 and set time
  // kNow, and clears the pending request.
  store(property("app", "_id", APMValue::initWithString(Value("user-1"))));
  onWorker([&] {
    core_->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
    hasUserID = core_->hasUserPropertyUserIDOnWorkerQueue();
  });
  EXPECT_TRUE(hasUserID);
  const auto written = marker();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->origin(), "auto");
  EXPECT_EQ(written->value()->int64Value(), 1);
  EXPECT_DOUBLE_EQ(written->lastSetTimestamp(), kNow);
  EXPECT_FALSE(core_->identity()->shouldSetLastAdvertisingIDResetUserProperty());

  // A second call finds the marker and leaves it as it was.
  clock_->advance(60);
  onWorker([&] { core_->setLastAdvertisingIDResetUserPropertyOnWorkerQueue(); });
  ASSERT_TRUE(marker());
  EXPECT_DOUBLE_EQ(marker()->lastSetTimestamp(), kNow);
}

// ---- Through the internal API

class APMAnalyticsUserPropertiesQueryTest : public testing_support::TemporaryHomeTest {
 protected:
  // The answer, and whether it came on the main queue.
  std::optional<std::pair<Dictionary, bool>> ask(bool includeInternal,
                                                 const platform::QueuePtr& queue) {
    // The answer comes on another thread; the test reads it only under the lock.
    auto answer =
        std::make_shared<std::pair<std::mutex, std::optional<std::pair<Dictionary, bool>>>>();
    // The answer is captured as a shared pointer, so a callback that arrives after ask has
    // returned still writes into live memory.
    APMAnalytics::userPropertiesIncludingInternal(
        includeInternal, queue, [answer](const Dictionary& properties) {
          // Whether the callback ran on the main thread is recorded with the answer. The tests use
          // it to tell the main-queue fallback from the given queue.
          const bool onMain = platform::RunLoop::isMainThread();
          const std::lock_guard lock(answer->first);
          answer->second.emplace(properties, onMain);
        });
    // The main queue is pumped while waiting, so an answer delivered on main can run. When the
    // wait gives up, nullopt is returned.
    if (!testing_support::pumpMainQueueUntil([&] {
          const std::lock_guard lock(answer->first);
          return answer->second.has_value();
        })) {
      return std::nullopt;
    }
    const std::lock_guard lock(answer->first);
    return answer->second;
  }

  // The comma expression runs APMMeasurement::load() during member initialization. Members are
  // built in declaration order, so this happens before monitor_ is constructed.
  bool monitorMade_ = (APMMeasurement::load(), true);
  analytics_test::ScopedMonitor monitor_;
  platform::QueuePtr queue_ = platform::Queue::serial("user-properties-query-test");
};

TEST_F(APMAnalyticsUserPropertiesQueryTest, MistakesAndAnOffSwitchAnswerEmpty) {
  // The operation queue is unsuspended first, so the queries below are actually carried out.
  APMAnalytics::unsuspendOperationQueue();
  // A nil callback gets no answer and is only logged, at level 2 with code 25006.
  APMAnalytics::userPropertiesIncludingInternal(true, queue_, nullptr);

  // A nil queue is logged, and an empty answer is delivered on the main thread.
  const auto withoutQueue = ask(true, nullptr);
  ASSERT_TRUE(withoutQueue);
  EXPECT_TRUE(withoutQueue->first.empty());
  EXPECT_TRUE(withoutQueue->second);

  // Not started: collection is off.
  const auto whileOff = ask(true, queue_);
  ASSERT_TRUE(whileOff);
  EXPECT_TRUE(whileOff->first.empty());
  EXPECT_FALSE(whileOff->second);

  const ExpectedLine expected[] = {
      {25006, 2, "Analytics userProperties callback cannot be nil"},
      {25007, 2, "Cannot query for Analytics user properties. Queue cannot be nil"},
      {25008, 5, "Cannot query for public user properties when Analytics is disabled"},
  };
  ExpectLines(monitor_, expected);
}

TEST_F(APMAnalyticsUserPropertiesQueryTest, AStartedCoreAnswersOnTheGivenQueue) {
  DAVOdazarado::load();
  // The start happens before the property is set, so the front's write goes to a running core.
  APMAnalytics::startWithAppID("1:123:ios:abc", "fa", {});
  APMAnalytics::setUserPropertyString(Value("teal"), "colour");

  const auto publicOnes = ask(false, queue_);
  ASSERT_TRUE(publicOnes);
  EXPECT_EQ(publicOnes->first, (Dictionary{{"colour", "teal"}}));
  // The public answer holds only the property that was set, and it is delivered on the given queue
  // rather than main.
  EXPECT_FALSE(publicOnes->second);

  const auto all = ask(true, queue_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->first.contains("colour"));
  // Including internal properties returns more than "colour" alone. The public query left those
  // extra entries out.
  EXPECT_GT(all->first.size(), 1u);
}

}  // namespace user_property_queries_test
