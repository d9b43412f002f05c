// Conditional user properties in the analytics database: rows written and read back whole,
// the timed-out, expired and triggered queries at their time boundaries, the prefix and origin
// query with its literal matching of "%" and "_", the cap, refused arguments, and rows of a
// damaged file.

#include "analytics/data/database/APMDatabaseConditionalProperties.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/date.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Data;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;
using testing_support::ManualClockScope;

// A final subclass with only a defaulted constructor, so the fixture can hold the database by
// value; its code adds nothing to the base.
class PropertiesDatabase final : public APMDatabaseConditionalProperties {
 public:
  PropertiesDatabase() = default;
};

// Every event made here has origin "app" and one parameter "n" set to 4. The read-back test relies
// on the name, the timestamp and that parameter surviving the trip through the stored blob.
std::shared_ptr<APMEvent> event(const std::string& name, double timestamp) {
  return APMEvent::initWithOrigin("app", false, name, timestamp, 0, {{"n", Value(4)}});
}

// The defaults describe an inactive property with Int64 value 3, created at 1000 s, waiting 60 s
// for "go" and living 100 s once triggered. Tests override by position; for example
// property("living", 0, 60, true, 2000, 100) is active and was triggered at 2000 s.
APMConditionalUserProperty property(const std::string& name, double creationTimestamp = 1000,
                                    double triggerTimeout = 60, bool active = false,
                                    double triggeredTimestamp = 0, double timeToLive = 100,
                                    const std::string& triggerEventName = "go") {
  APMConditionalUserProperty p;
  p.name = name;
  p.origin = "app";
  p.value = APMValue::initWithInt64(3);
  p.triggerEventName = triggerEventName;
  p.triggerTimeout = triggerTimeout;
  p.timeToLive = timeToLive;
  p.creationTimestamp = creationTimestamp;
  p.active = active;
  p.triggeredTimestamp = triggeredTimestamp;
  return p;
}

std::vector<std::string>
names(const std::optional<std::vector<APMConditionalUserPropertyPtr>>& properties) {
  std::vector<std::string> result;
  if (!properties) return {"<none>"};
  for (const auto& p : *properties) result.push_back(p->name);
  std::sort(result.begin(), result.end());
  return result;
}

class APMDatabaseConditionalPropertiesTest : public testing_support::TemporaryHomeTest {
 protected:
  // Each test opens a fresh measurement.sql under its own temporary home. An ASSERT in SetUp stops
  // the test before its body runs, and the streamed text shows the error description when one was
  // set.
  void SetUp() override {
    ErrorPtr error;
    ASSERT_TRUE(database_.initializeDatabaseResourcesWithContext(
        "Init", (home_.path() / "measurement.sql").string(), &error))
        << (error ? error->description() : "");
  }

  // An ASSERT inside a void helper returns only from the helper, so a failed write is reported but
  // the calling test goes on to its next line.
  void write(const APMConditionalUserProperty& p) {
    ErrorPtr error;
    ASSERT_TRUE(database_.updateConditionalUserProperty(&p, &error))
        << (error ? error->description() : "");
  }

  // Runs SQL on the store's own handle, past the property API; the damaged-row test uses it to
  // empty the table between cases.
  void execute(const std::string& sql) {
    ASSERT_TRUE(analytics_test::executedSQL(database_.sqliteStore()->sqliteHandle(), sql));
  }

  analytics_test::ScopedMonitor monitor_;
  PropertiesDatabase database_;
};

TEST_F(APMDatabaseConditionalPropertiesTest, APropertyReadsBackWhole) {
  // Every numeric field gets its own fractional value (1000.5, 60.25, 99.5, 1010.75). A column
  // read back into the wrong field would therefore fail an expectation instead of matching by
  // chance.
  APMConditionalUserProperty full = property("full", 1000.5, 60.25, true, 1010.75, 99.5);
  full.value = APMValue::initWithDouble(2.5);
  full.triggeredEvent = event("triggered", 1);
  full.timedOutEvent = event("timed_out", 2);
  full.expiredEvent = event("expired", 3);
  write(full);

  ErrorPtr error;
  auto read = database_.conditionalUserPropertyWithName("full", &error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "full");
  EXPECT_EQ(read->origin, "app");
  ASSERT_TRUE(read->value);
  // A value written as a double must come back as a double and not as an integer or a string.
  EXPECT_TRUE(read->value->isDouble());
  EXPECT_EQ(read->value->doubleValue(), 2.5);
  EXPECT_EQ(read->triggerEventName, "go");
  EXPECT_EQ(read->triggerTimeout, 60.25);
  EXPECT_EQ(read->timeToLive, 99.5);
  EXPECT_EQ(read->creationTimestamp, 1000.5);
  EXPECT_TRUE(read->isActive());
  EXPECT_EQ(read->triggeredTimestamp, 1010.75);
  ASSERT_TRUE(read->triggeredEvent && read->timedOutEvent && read->expiredEvent);
  EXPECT_EQ(read->triggeredEvent->name(), "triggered");
  EXPECT_EQ(read->timedOutEvent->name(), "timed_out");
  EXPECT_EQ(read->expiredEvent->name(), "expired");
  EXPECT_EQ(read->expiredEvent->timestamp(), 3);
  EXPECT_TRUE(read->expiredEvent->parameters().contains("n"));

  // The same name written again without trigger event name or events replaces the whole row.
  APMConditionalUserProperty bare = property("full", 5, 1, false, 0, 1, "");
  // Written under the same name, this row replaces "full" in every column: the string value, the
  // inactive flag and the absent events all replace what was there before.
  bare.value = APMValue::initWithString(Value("blue"));
  write(bare);
  read = database_.conditionalUserPropertyWithName("full", &error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value->stringValue(), "blue");
  EXPECT_TRUE(read->triggerEventName.empty());
  EXPECT_FALSE(read->triggeredEvent || read->timedOutEvent || read->expiredEvent);
  EXPECT_FALSE(read->isActive());
  // Raw SQL shows the stored form, which the API read cannot show: an empty trigger event name and
  // a missing event are stored as NULL, not as an empty string or blob. It also shows that the
  // replace left one row rather than adding a second.
  auto rows = database_.sqliteStore()->recordsForQuery(
      "SELECT trigger_event_name, triggered_event FROM conditional_properties", {}, nullptr);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_TRUE((*rows)[0]["trigger_event_name"].isNull());
  EXPECT_TRUE((*rows)[0]["triggered_event"].isNull());

  // An unknown name gives nullptr rather than a failure.
  EXPECT_EQ(database_.conditionalUserPropertyWithName("missing", &error), nullptr);
  // Integers stay integers.
  write(property("int"));
  // property("int") keeps its default Int64 value 3, so this checks that integers are not widened
  // to doubles on the way through storage.
  EXPECT_TRUE(database_.conditionalUserPropertyWithName("int", &error)->value->isInt64());

  // Deleting by name removes only that row; "int" is still found afterwards.
  ASSERT_TRUE(database_.deleteConditionalUserPropertyWithName("full", &error));
  EXPECT_EQ(database_.conditionalUserPropertyWithName("full", &error), nullptr);
  EXPECT_NE(database_.conditionalUserPropertyWithName("int", &error), nullptr);
}

TEST_F(APMDatabaseConditionalPropertiesTest, QueriesAtTheirTimeBoundaries) {
  // "waiting": created at 1000 s, timeout 60 s, inactive, waiting for "go".
  // "living": active, triggered at 2000 s, time to live 100 s.
  write(property("waiting", 1000, 60));
  // The "waiting" row can be triggered while now is within 60 s of 1000, that is 940 to 1060
  // inclusive; at 939 or 1061 it has timed out. The "living" row has not expired while now is
  // within 100 s of 2000, that is 1900 to 2100 inclusive; at 1899 or 2101 it has.
  write(property("living", 0, 60, true, 2000, 100));
  struct Case {
    double now;
    std::vector<std::string> timedOut, expired, triggered;
  };
  // At 1060 "living" is still listed as expired, because 1060 is before 1900. "living" is never
  // returned as triggered because it is already active. "other" matches neither row, since both
  // wait for "go".
  const Case cases[] = {
      {1060, {}, {"living"}, {"waiting"}},
      {1061, {"waiting"}, {"living"}, {}},
      // A clock set back further than the timeout also ends the wait.
      {939, {"waiting"}, {"living"}, {}},
      {940, {}, {"living"}, {"waiting"}},
      {2100, {"waiting"}, {}, {}},
      {2101, {"waiting"}, {"living"}, {}},
      {1899, {"waiting"}, {"living"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    // The scope fixes the clock that the queries read for "now" for the length of this case only.
    ManualClockScope clock(platform::Date::fromTimeIntervalSince1970(c.now));
    ErrorPtr error;
    EXPECT_EQ(names(database_.timedOutConditionalUserPropertiesWithError(&error)), c.timedOut);
    EXPECT_EQ(names(database_.expiredConditionalUserPropertiesWithError(&error)), c.expired);
    EXPECT_EQ(names(database_.triggeredConditionalUserPropertiesWithEventName("go", &error)),
              c.triggered);
    EXPECT_EQ(names(database_.triggeredConditionalUserPropertiesWithEventName("other", &error)),
              std::vector<std::string>{});
  }
}

TEST_F(APMDatabaseConditionalPropertiesTest, PrefixAndOriginMatchLiterallyIgnoringCase) {
  // The names come in pairs that a wildcard would confuse: "a_c1" and "aXc2" differ only where "_"
  // could match any character, and "50%off" and "50xoff" differ only where "%" could. "a!b" shows
  // that "!" in a prefix also matches only itself.
  for (const char* name : {"abcd", "ABCx", "abx", "a_c1", "aXc2", "50%off", "50xoff", "a!b"})
    write(property(name));
  APMConditionalUserProperty other = property("abcother");
  other.origin = "auto";
  write(other);
  // Origin "a%" would match "app" and "auto" if it were read as a pattern. The case {"", "a%"}
  // must therefore return "wild" alone, and "_pp" must return nothing even though "app" exists.
  APMConditionalUserProperty wild = property("wild");
  wild.origin = "a%";
  write(wild);

  struct Case {
    const char* prefix;
    const char* origin;
    std::vector<std::string> expected;
  };
  // An empty prefix or origin matches every row. "APP" and "Auto" still match the stored "app" and
  // "auto", and prefix "abc" matches "ABCx", because case is ignored. The full list is in byte
  // order: digits, then upper case, then "!" < "X" < "_" < lower case.
  const std::vector<Case> cases = {
      {"abc", "", {"ABCx", "abcd", "abcother"}},
      {"abc", "APP", {"ABCx", "abcd"}},
      {"", "Auto", {"abcother"}},
      {"",
       "",
       {"50%off", "50xoff", "ABCx", "a!b", "aXc2", "a_c1", "abcd", "abcother", "abx", "wild"}},
      // "_" and "%" in the caller's text are not wildcards.
      {"a_c", "", {"a_c1"}},
      {"50%", "", {"50%off"}},
      {"a!", "", {"a!b"}},
      {"", "a%", {"wild"}},
      {"", "_pp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " / " + c.origin);
    ErrorPtr error;
    EXPECT_EQ(names(database_.conditionalUserPropertiesWithPrefix(c.prefix, c.origin, &error)),
              c.expected);
  }
}

TEST_F(APMDatabaseConditionalPropertiesTest, TheTableHoldsAtMostAThousandNames) {
  // The 1000 writes share one transaction, and the lambda returns false on the first failed write.
  // A nullptr error argument is accepted.
  ASSERT_TRUE(database_.performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      APMConditionalUserProperty p = property("p" + std::to_string(i));
      if (!database_.updateConditionalUserProperty(&p, nullptr)) return false;
    }
    return true;
  }));
  EXPECT_EQ(database_.sqliteStore()
                ->rowCountForTableWithName(kAPMConditionalPropertiesTable, nullptr)
                .value_or(-1),
            1000);
  ErrorPtr error;
  APMConditionalUserProperty extra = property("extra");
  // With 1000 names stored, a new name is refused with code 2 and the message below.
  EXPECT_FALSE(database_.updateConditionalUserProperty(&extra, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Failed to insert data type. Table is full");
  // A name already stored is still replaced at the cap, as creation timestamp 5 read back shows.
  APMConditionalUserProperty known = property("p7", 5);
  EXPECT_TRUE(database_.updateConditionalUserProperty(&known, nullptr));
  EXPECT_EQ(database_.conditionalUserPropertyWithName("p7", nullptr)->creationTimestamp, 5);
}

TEST_F(APMDatabaseConditionalPropertiesTest, RefusedArgumentsCarryTheirCodes) {
  // Each malformed property is otherwise valid, so each one trips exactly one argument check.
  APMConditionalUserProperty noName = property("");
  APMConditionalUserProperty noOrigin = property("x");
  noOrigin.origin.clear();
  APMConditionalUserProperty noValue = property("x");
  noValue.value = nullptr;
  struct Case {
    const char* what;
    std::function<bool(ErrorPtr*)> call;
    std::int64_t code;
    const char* message;
  };
  // Checks on the property passed for writing give code 3; checks on query arguments give code 1.
  // Each message is compared word for word.
  const std::vector<Case> cases = {
      {"null property",
       [&](ErrorPtr* e) { return database_.updateConditionalUserProperty(nullptr, e); }, 3,
       "Received empty conditional user property for getting dictionary representation"},
      {"empty name",
       [&](ErrorPtr* e) { return database_.updateConditionalUserProperty(&noName, e); }, 3,
       "Received conditional user property with empty name for getting dictionary "
       "representation"},
      {"empty origin",
       [&](ErrorPtr* e) { return database_.updateConditionalUserProperty(&noOrigin, e); }, 3,
       "Received conditional user property with empty origin for getting dictionary "
       "representation"},
      {"no value",
       [&](ErrorPtr* e) { return database_.updateConditionalUserProperty(&noValue, e); }, 3,
       "Received conditional user property with nil value for getting dictionary "
       "representation"},
      {"empty event name",
       [&](ErrorPtr* e) {
         // has_value turns the optional result into the bool the case expects; nullopt is how a
         // refused query shows.
         return database_.triggeredConditionalUserPropertiesWithEventName("", e).has_value();
       },
       1, "Received nil/empty event name for querying triggered conditional user properties"},
      {"empty condition",
       [&](ErrorPtr* e) {
         return database_.conditionalUserPropertiesWithCondition("", {}, e).has_value();
       },
       1, "Received empty condition for querying a conditional user property"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorPtr error;
    EXPECT_FALSE(c.call(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kAPMErrorDomain);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->localizedDescription(), c.message);
  }
  // No refused write left a row behind: the table is still empty.
  EXPECT_EQ(database_.sqliteStore()
                ->rowCountForTableWithName(kAPMConditionalPropertiesTable, nullptr)
                .value_or(-1),
            0);
}

// A row a damaged file holds: "bad" written whole, then one column overwritten.
struct Damage {
  // The column overwritten and the value stored in it after "bad" was first written whole.
  const char* what;
  std::string column;
  Value stored;
};

std::vector<Damage> damages() {
  // An Event message without its origin parameter decodes but makes no event.
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  nano_set_string_field(proto.get(), 1, "e");
  return {
      {"undecodable event", "triggered_event", Value(Data::fromString("\xff\xff\xff"))},
      {"event as text", "expired_event", Value("text")},
      {"event without origin", "timed_out_event", Value(proto->protoBuffer().value())},
      {"value as data", "value", Value(Data::fromString("v"))},
      {"name as data", "name", Value(Data::fromString("n"))},
  };
}

TEST_F(APMDatabaseConditionalPropertiesTest, ADamagedRowIsDeletedAndTheOthersAreReturned) {
  // Each query meets the damaged row among good ones; the shape written suits the query.
  const APMConditionalUserProperty waiting = property("", 1000, 60);
  const APMConditionalUserProperty living = property("", 0, 60, true, 2000, 100);
  struct Query {
    const char* what;
    APMConditionalUserProperty shape;
    double now;
    std::function<std::vector<std::string>(ErrorPtr*)> run;
    std::vector<std::string> expected;
  };
  // Each clock makes the good row match its query: 1061 is 1 s past 1000 + 60, 2101 is 1 s past
  // 2000 + 100, and 1030 is inside the window from 940 to 1060.
  const std::vector<Query> queries = {
      {"prefix",
       waiting,
       1000,
       [&](ErrorPtr* e) { return names(database_.conditionalUserPropertiesWithPrefix("", "", e)); },
       {"good"}},
      {"timed out",
       waiting,
       1061,
       [&](ErrorPtr* e) { return names(database_.timedOutConditionalUserPropertiesWithError(e)); },
       {"good"}},
      {"expired",
       living,
       2101,
       [&](ErrorPtr* e) { return names(database_.expiredConditionalUserPropertiesWithError(e)); },
       {"good"}},
      {"triggered",
       waiting,
       1030,
       [&](ErrorPtr* e) {
         return names(database_.triggeredConditionalUserPropertiesWithEventName("go", e));
       },
       {"good"}},
      // The damaged row does not hold its name for good: it reads as absent and is gone.
      {"by name",
       waiting,
       1000,
       [&](ErrorPtr* e) {
         auto found = database_.conditionalUserPropertyWithName("bad", e);
         return found ? std::vector<std::string>{found->name} : std::vector<std::string>{};
       },
       {}},
  };
  for (const Query& query : queries) {
    for (const Damage& damage : damages()) {
      // A row whose name is damaged is not found by a name, nor does it hold one.
      if (query.expected.empty() && damage.column == "name") continue;
      SCOPED_TRACE(std::string(query.what) + ", " + damage.what);
      // The lines read below come from this monitor, created inside the case, so lines from
      // earlier cases do not count.
      analytics_test::ScopedMonitor monitor;
      ManualClockScope clock(platform::Date::fromTimeIntervalSince1970(query.now));
      // Emptying the table matters because a write replaces by name, and a row whose name was
      // damaged would not be replaced. Each case therefore starts from exactly "good" and "bad".
      execute("DELETE FROM conditional_properties");
      APMConditionalUserProperty good = query.shape;
      good.name = "good";
      write(good);
      APMConditionalUserProperty bad = query.shape;
      bad.name = "bad";
      write(bad);
      // The rowid is read while the name is still intact, because the damage may overwrite the
      // name column this query matches on.
      const auto badRowID = database_.sqliteStore()->numberForQuery(
          "SELECT rowid FROM conditional_properties WHERE name = 'bad'", {}, nullptr);
      ASSERT_TRUE(badRowID);
      // The row is picked by name = 'bad', and the single column given in the dictionary is
      // overwritten.
      ASSERT_TRUE(database_.sqliteStore()->updateRecord(Dictionary{{damage.column, damage.stored}},
                                                        kAPMConditionalPropertiesTable, "name",
                                                        Value("bad"), nullptr));

      ErrorPtr error;
      // The damaged row neither fails the query nor sets an error; only the good row comes back.
      EXPECT_EQ(query.run(&error), query.expected);
      EXPECT_FALSE(error) << error->description();
      std::vector<Value> deleted;
      // The contexts of every line with code 12072 are collected. Exactly one line, carrying the
      // damaged rowid, is expected, so the row is reported once and not again by later reads.
      for (const auto& line : monitor->lines()) {
        if (line.messageCode == 12072) deleted.push_back(line.contexts.at(0));
      }
      EXPECT_EQ(deleted, std::vector<Value>{*badRowID});
      // The damage is gone from the file: an unrestricted read and the row count both see only
      // "good".
      EXPECT_EQ(names(database_.conditionalUserPropertiesWithPrefix("", "", nullptr)),
                std::vector<std::string>{"good"});
      EXPECT_EQ(database_.sqliteStore()
                    ->rowCountForTableWithName(kAPMConditionalPropertiesTable, nullptr)
                    .value_or(-1),
                1);
    }
  }
}

}  // namespace
