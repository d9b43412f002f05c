// The measurement core's writes of user properties and default event parameters, on a core
// with its own database and persisted configuration in a temporary home.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/tests/error_events.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/tests/recording_monitor.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// Every attribute made below is stamped with this fixed set time, so stored rows carry the same
// timestamp on every run.
constexpr double kNow = 1'700'000'000;

using analytics_test::ErrorEvents;

// Builds a user attribute from a loose Value. A string becomes a string APMValue, and anything
// else is read through integerValue() and stored as a 64-bit integer. The set time is always kNow.
std::shared_ptr<const APMUserAttribute> attribute(const std::string& origin,
                                                  const std::string& name, Value value) {
  // The type of the stored value follows the Value's kind. So attribute("app", "_id", "first")
  // stores text, while attribute("auto", "_lair", 1) stores an int64.
  auto typed = value.isString() ? APMValue::initWithString(value)
                                : APMValue::initWithInt64(value.integerValue());
  return APMUserAttribute::initWithOrigin(origin, name, Value(typed), kNow);
}

// Each test builds its own core through the MeasurementCoreTest helpers. The core's database and
// persisted configuration live in that fixture's temporary home.
class APMMeasurementUserPropertiesTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementUserPropertiesTest()
      : MeasurementCoreTest({.suite = "com.rerora.viz.measurement.tests"}) {}

  void SetUp() override {
    // Recording starts before any core is made, so error events emitted while the core starts up
    // also land in errors_.
    errors_ = recordErrorEvents();
    openPersistedConfig();
  }

  // A started core; collection as given.
  void startCore(bool collectionEnabled = true) {
    // A fatal failure inside makeCore stops here, instead of going on with an empty core_.
    ASSERT_NO_FATAL_FAILURE(
        makeCore({.appID = "1:123:ios:abc", .collectionEnabled = collectionEnabled}));
    bool started = false;
    // The flag is read straight after onWorker returns, so this relies on onWorker having run the
    // block by then. The same pattern is used in every helper below.
    onWorker([&] { started = core_->startMeasurementOnWorkerQueue(); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(core_->database());
    ASSERT_TRUE(core_->identity());
  }

  // Returns the core's own verdict on the write. The limit test shows false for a 26th new name,
  // and true for a replacement.
  bool write(const std::shared_ptr<const APMUserAttribute>& property) {
    bool stored = false;
    onWorker([&] { stored = core_->setUserPropertyInDatabaseOnWorkerQueue(property); });
    return stored;
  }

  // The optional stays empty if the block never ran, and value_or then answers false. Passing
  // nullptr means no error is collected.
  bool isStored(const std::string& name) {
    std::optional<bool> contains;
    onWorker([&] { contains = core_->database()->containsUserAttributeWithName(name, nullptr); });
    return contains.value_or(false);
  }

  // Returns "(none)" when no row has the name. Otherwise it returns the stored value's
  // description, for example "300" for an int64 of 300, as the limit test checks.
  std::string storedText(const std::string& name) {
    std::string text = "(none)";
    onWorker([&] {
      if (auto stored = core_->database()->userAttributeWithName(name, nullptr)) {
        text = stored->value()->value().description();
      }
    });
    return text;
  }

  // The token the identity hands out for an unchanged session: a new one only after a reset.
  std::string stitchingToken() {
    std::string token;
    onWorker([&] {
      token =
          core_->identity()->sessionStitchingTokenWithSessionNumber(1, false, true).value_or("");
    });
    return token;
  }

  // Reads the monitor message codes that codes() finds between 23000 and 23267, the range these
  // tests check against.
  std::vector<std::int64_t> codesLogged() const { return codes(23000, 23267); }

  std::shared_ptr<ErrorEvents> errors_;
};

// Defaults only fill names that the event does not carry. With default b="default" and event
// b="event", the merged result keeps "event".
TEST_F(APMMeasurementUserPropertiesTest, DefaultsLieUnderTheEventsOwnParameters) {
  startCore();
  const Dictionary given{{"b", "event"}, {"c", 3}};
  // With no defaults stored, the event's parameters come back unchanged.
  EXPECT_EQ(core_->parametersWithAddedDefaultEventParameters(given), given);

  persisted_->setDefaultEventParameters(Dictionary{{"a", 1}, {"b", "default"}});
  EXPECT_EQ(core_->parametersWithAddedDefaultEventParameters(given),
            (Dictionary{{"a", 1}, {"b", "event"}, {"c", 3}}));

  // A changed file: what could not have been stored stays out of every event.
  persisted_->setDefaultEventParameters(Dictionary{{"a", 1},
                                                   {"_o", "forged"},
                                                   {"nested", Dictionary{{"k", 1}}},
                                                   {"blob", platform::Data::fromString("x")}});
  // Only "a" survives. "_o" starts with an underscore, and the nested dictionary and the data blob
  // are kinds the defaults setter refuses.
  EXPECT_EQ(core_->parametersWithAddedDefaultEventParameters(given),
            (Dictionary{{"a", 1}, {"b", "event"}, {"c", 3}}));
  // With 101 stored entries, the whole stored set is ignored rather than trimmed. The result is
  // therefore exactly the event's own parameters.
  Dictionary tooMany;
  for (int i = 0; i < 101; ++i) tooMany.set("p" + std::to_string(i), i);
  persisted_->setDefaultEventParameters(tooMany);
  EXPECT_EQ(core_->parametersWithAddedDefaultEventParameters(given), given);
}

// Indices below 10 get a leading zero (p00…p09, p10…), so the names sort in index order.
// numbered(30) trimmed to its first 25 names is then exactly numbered(25).
Dictionary numbered(int count) {
  Dictionary parameters;
  for (int i = 0; i < count; ++i) {
    parameters.set((i < 10 ? "p0" : "p") + std::to_string(i), i);
  }
  return parameters;
}

// stored is what the persisted configuration holds before the call, where nullopt means nothing.
// given is the argument passed, and expected is the persisted result. The two code lists hold only
// what this one case emitted.
struct DefaultsCase {
  const char* what;
  std::optional<Dictionary> stored;
  std::optional<Dictionary> given;
  Dictionary expected;
  std::vector<std::int64_t> errorEvents;
  std::vector<std::int64_t> warnings;  // monitor codes at level 4
};

TEST_F(APMMeasurementUserPropertiesTest, DefaultParametersAreCheckedMergedAndCapped) {
  // The cases run in order on one core. Each begins by overwriting the stored defaults, so no case
  // depends on what an earlier one left behind.
  const DefaultsCase cases[] = {
      {"no dictionary clears every default",
       Dictionary{{"a", 1}, {"b", "x"}},
       std::nullopt,
       Dictionary{},
       {},
       {}},
      {"a null value removes only its own name",
       Dictionary{{"x", 1}, {"y", 2}},
       Dictionary{{"x", nullptr}},
       Dictionary{{"y", 2}},
       {},
       {}},
      {"new names join the stored ones, a given one replaces",
       Dictionary{{"a", 1}},
       Dictionary{{"a", 2}, {"b", 2.5}},
       Dictionary{{"a", 2}, {"b", 2.5}},
       {},
       {}},
      {"an array is refused with error event 27",
       std::nullopt,
       Dictionary{{"a", 1}, {"b", Array{Value(1), Value(2)}}},
       Dictionary{{"a", 1}},
       {27},
       {23213}},
      {"a dictionary is refused without an error event",
       std::nullopt,
       Dictionary{{"a", 1}, {"d", Dictionary{{"k", 1}}}},
       Dictionary{{"a", 1}},
       {},
       {23213}},
      {"names that are not public are refused",
       std::nullopt,
       Dictionary{{"_x", 1}, {"1a", 1}, {"ziruzada_a", 1}, {"ok", 1}},
       Dictionary{{"ok", 1}},
       {},
       {23214, 23214, 23214}},
      {"a value too long is dropped quietly",
       std::nullopt,
       Dictionary{{"long", std::string(101, 'v')}, {"short", std::string(100, 'v')}},
       Dictionary{{"short", std::string(100, 'v')}},
       {},
       {}},
      {"stored entries that could not have been stored are dropped",
       Dictionary{{"ok", 1}, {"_o", "forged"}, {"list", Array{Value(1)}}},
       Dictionary{{"b", 2}},
       Dictionary{{"ok", 1}, {"b", 2}},
       {},
       {}},
      {"thirty are trimmed to twenty-five, the last names first",
       std::nullopt,
       numbered(30),
       numbered(25),
       {26},
       {23215}},
  };
  startCore();
  for (const DefaultsCase& c : cases) {
    SCOPED_TRACE(c.what);
    persisted_->setDefaultEventParameters(c.stored);
    // The error and monitor recorders keep everything since SetUp. The sizes taken here let each
    // case compare only the entries that came after them.
    const std::size_t errorsBefore = errors_->codes().size();
    const std::size_t linesBefore = monitor().lines().size();

    // The handler is called directly on the worker queue, so its refusals and trimming are checked
    // without the front's collection gate.
    onWorker([&] { core_->handleSetDefaultEventParametersOnWorkerQueue(c.given); });

    EXPECT_EQ(persisted_->defaultEventParameters(), c.expected);
    const auto errors = errors_->codes();
    EXPECT_EQ(std::vector<std::int64_t>(errors.begin() + errorsBefore, errors.end()),
              c.errorEvents);
    std::vector<std::int64_t> warnings;
    const auto lines = monitor().lines();
    // Only level-4 lines with codes from 23000 up count as warnings here. Any other monitor output
    // written during the case is ignored.
    for (auto line = lines.begin() + linesBefore; line != lines.end(); ++line) {
      if (line->level == 4 && line->messageCode >= 23000) warnings.push_back(line->messageCode);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// With collection off, a call that would clear every default (compare the first case above) leaves
// the stored defaults as they were.
TEST_F(APMMeasurementUserPropertiesTest, ADisabledCoreKeepsItsDefaults) {
  startCore(false);
  persisted_->setDefaultEventParameters(Dictionary{{"a", 1}});
  core_->setDefaultEventParameters(std::nullopt);
  // Running an empty block through the worker queue makes sure that whatever the call above queued
  // there has run before the check.
  onWorker([] {});
  EXPECT_EQ(persisted_->defaultEventParameters(), (Dictionary{{"a", 1}}));
  EXPECT_THAT(codesLogged(), Contains(23211));
}

// A different user ID deletes the "_lair" marker and yields a new stitching token. Writing the
// same ID again changes neither.
TEST_F(APMMeasurementUserPropertiesTest, ANewUserIDResetsTheStitchingTokenAndTheResetMarker) {
  startCore();
  ASSERT_TRUE(write(attribute("app", "_id", "first")));
  ASSERT_TRUE(write(attribute("auto", "_lair", 1)));
  const std::string before = stitchingToken();

  ASSERT_TRUE(write(attribute("app", "_id", "second")));
  EXPECT_FALSE(isStored("_lair"));
  const std::string after = stitchingToken();
  EXPECT_NE(after, before);
  EXPECT_EQ(storedText("_id"), "second");

  // The same identifier again touches neither.
  ASSERT_TRUE(write(attribute("auto", "_lair", 1)));
  ASSERT_TRUE(write(attribute("app", "_id", "second")));
  EXPECT_TRUE(isStored("_lair"));
  EXPECT_EQ(stitchingToken(), after);
}

// Removing "_id" rotates the token even when no "_id" row exists. The value carried with a removal
// plays no part here.
TEST_F(APMMeasurementUserPropertiesTest, RemovingTheUserIDResetsTheTokenEvenWhenNoneIsStored) {
  startCore();
  const std::string before = stitchingToken();
  onWorker([&] { core_->removeUserAttributeOnWorkerQueue(attribute("app", "_id", 0)); });
  EXPECT_NE(stitchingToken(), before);
  EXPECT_THAT(codesLogged(), Contains(23078));
}

struct LimitCase {
  const char* what;
  const char* origin;
  // The prefix is prepended to each index, giving "_c0", "_c1"… for the internal case and "c0",
  // "c1"… for the application case.
  const char* prefix;  // "" for names the application gives
};

// Both cases run on one core. Once 25 "am" properties are stored, the "app" case still accepts 25
// of its own, which shows that the two counts are separate.
TEST_F(APMMeasurementUserPropertiesTest, TheTwentySixthNewPropertyIsRefusedAReplacementIsNot) {
  const LimitCase cases[] = {
      {"internal properties, counted per origin", "am", "_c"},
      {"the application's properties, counted together", "app", "c"},
  };
  startCore();
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto name = [&](int i) { return std::string(c.prefix) + std::to_string(i); };
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(write(attribute(c.origin, name(i), i)));
    const std::size_t errorsBefore = errors_->codes().size();

    // The 26th new name is refused with nothing stored. It logs monitor code 23084 and exactly one
    // error event with code 9.
    EXPECT_FALSE(write(attribute(c.origin, name(25), 25)));
    EXPECT_FALSE(isStored(name(25)));
    EXPECT_THAT(codesLogged(), Contains(23084));
    const auto errors = errors_->codes();
    EXPECT_THAT(std::vector<std::int64_t>(errors.begin() + errorsBefore, errors.end()),
                ElementsAre(9));

    // Rewriting an existing name at the limit is accepted, and it replaces the value: 3 becomes
    // 300.
    EXPECT_TRUE(write(attribute(c.origin, name(3), 300)));
    EXPECT_EQ(storedText(name(3)), "300");
  }
  // Another origin's internal properties have their own count.
  EXPECT_TRUE(write(attribute("fa", "_other", 1)));
}

// The worker-queue write comes from the core itself and is stored even with collection off. The
// front's set and remove are refused, each logging its own code, and neither emits an error event.
TEST_F(APMMeasurementUserPropertiesTest, WithCollectionOffOnlyTheCoresOwnWritesGoThrough) {
  startCore(false);
  ASSERT_TRUE(write(attribute("auto", "_kept", 1)));
  EXPECT_TRUE(isStored("_kept"));

  core_->setUserAttribute(attribute("app", "added", "v"));
  core_->removeUserAttribute(attribute("app", "_kept", 0));
  EXPECT_FALSE(isStored("added"));
  EXPECT_TRUE(isStored("_kept"));
  EXPECT_THAT(codesLogged(), Contains(23081));
  EXPECT_THAT(codesLogged(), Contains(23076));
  EXPECT_THAT(errors_->codes(), IsEmpty());
}

// "colour" is written twice, so the later value, blue, must be the one stored. "gone" is set and
// then removed, and code 23077 must never be logged along the way.
TEST_F(APMMeasurementUserPropertiesTest, TheFrontsWritesReachTheDatabaseInOrder) {
  startCore();
  core_->setUserAttribute(attribute("app", "colour", "red"));
  core_->setUserAttribute(attribute("app", "colour", "blue"));
  core_->setUserAttribute(attribute("app", "gone", "x"));
  core_->removeUserAttribute(attribute("app", "gone", 0));
  EXPECT_EQ(storedText("colour"), "blue");
  EXPECT_FALSE(isStored("gone"));
  EXPECT_THAT(codesLogged(), Not(Contains(23077)));
}

TEST_F(APMMeasurementUserPropertiesTest, TheNonPersonalizedAdsPropertySetsTheConsentItMeans) {
  startCore();
  // An "_npa" of 1 maps to an adPersonalization of 0, and 0 maps to 1. The third pair repeats 1,
  // to show the setting switches back rather than sticking.
  for (const auto& [npa, consent] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 0}}) {
    SCOPED_TRACE(npa);
    ASSERT_TRUE(write(attribute("auto", "_npa", npa)));
    EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), consent);
  }
}

}  // namespace
