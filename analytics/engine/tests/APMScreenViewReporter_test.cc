// The screen-view reporter in a process of its own per case: the shared reporter keeps its
// screen and its activity for the whole process.
#include "analytics/engine/reporters/APMScreenViewReporter.h"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMNotificationNames.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/engine/tests/recording_core.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace screen_view_reporter_test {

using analytics_test::RecordingCore;
using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::Value;

// The time the manual clock shows when a case starts, as the first view's timestamp confirms.
constexpr double kStart = 1'700'000'000;

// Parameters as the tests compare them: numbers and strings both as text.
using Parameters = std::map<std::string, std::string>;

// A typed analytics value gives its string if it has one, else its int64 as decimal text; a plain
// value gives its string or its integer, so an instance ID of 41 reads "41".
std::string textOf(const Value& value) {
  if (const auto typed = APMValueOf(value)) {
    if (const auto text = typed->stringValue()) return *text;
    return std::to_string(typed->int64Value());
  }
  if (value.isString()) return *value.asString();
  return std::to_string(value.integerValue());
}

Parameters textsOf(const Dictionary& dictionary) {
  Parameters result;
  for (const auto& [name, value] : dictionary) result[name] = textOf(value);
  return result;
}

std::set<std::string> keysOf(const Dictionary& dictionary) {
  std::set<std::string> keys;
  for (const auto& [name, value] : dictionary) keys.insert(name);
  return keys;
}

// One core event reduced to the fields the tests compare; operator<< lets gtest print it when an
// expectation fails.
struct Logged {
  std::string name;
  std::string origin;
  double timestamp;
  Parameters parameters;
};

std::ostream& operator<<(std::ostream& out, const Logged& logged) {
  out << logged.name << "/" << logged.origin << "@" << logged.timestamp << "{";
  for (const auto& [name, value] : logged.parameters) out << name << "=" << value << " ";
  return out << "}";
}

class APMScreenViewReporterTest : public testing_support::TemporaryHomeTest {
 protected:
  // Analytics runs until reporting, the events it produced on the way are drained, and only then
  // is config_ installed so that set() reaches the reporter.
  void SetUp() override {
    ASSERT_TRUE(analytics_test::startAnalyticsUntilReporting());
    RecordingCore::drain();
    APMMeasurementSetRemoteConfig(config_);
  }
  void TearDown() override { APMMeasurementSetRemoteConfig(nullptr); }

  // The setting is cached as decimal text; the bool passed by one test converts to 1 or 0.
  void set(const char* setting, std::int64_t value) {
    config_->cacheValue(Value(std::to_string(value)), setting);
  }

  // A public "screen_view", as the front hands it on. A sync read of the reporter's serial
  // queue then lets the reporter's work on it finish, so that it sees the clock unmoved.
  static void screenView(Dictionary parameters) {
    APMAnalytics::logEventWithOrigin("app", std::optional<std::string>("screen_view"), parameters);
    APMScreenViewReporter::sharedInstance()->getScreenName(nullptr, nullptr);
  }
  static void screenView(const std::string& name, const std::string& className) {
    screenView(Dictionary{{"screen_name", Value(name)}, {"screen_class", Value(className)}});
  }

  static void post(const std::string& name) {
    platform::NotificationCenter::defaultCenter().post(name);
  }

  // The events of the given names that reached the core since the last call.
  std::vector<Logged> logged(const std::set<std::string>& names = {"_vs"}) {
    std::vector<Logged> result;
    for (const auto& event : core_->events()) {
      if (!names.contains(event.name)) continue;
      EXPECT_FALSE(event.isPublicEvent);
      result.push_back({event.name, event.origin, event.timestamp, textsOf(event.parameters)});
    }
    core_->clear();
    return result;
  }

  // The screen-view reporter's message codes, in order.
  static std::vector<std::int64_t> codes(const analytics_test::RecordingMonitor& monitor) {
    std::vector<std::int64_t> result;
    for (const auto& line : monitor.lines()) {
      if (line.messageCode >= 31000 && line.messageCode < 32000) {
        result.push_back(line.messageCode);
      }
    }
    return result;
  }

  testing_support::ManualClockScope clock_;
  // Members start in declaration order, so the manual clock and the recording core are in place
  // before SetUp starts analytics.
  std::shared_ptr<RecordingCore> core_ = RecordingCore::install();
  ScopedMonitor monitor_;
  std::shared_ptr<APMRemoteConfig> config_ = std::make_shared<APMRemoteConfig>();
  std::shared_ptr<APMScreenViewReporter> reporter_ = APMScreenViewReporter::sharedInstance();
};

TEST_F(APMScreenViewReporterTest, EachScreenViewCarriesItsScreenAndThePreviousOne) {
  // No screen is current before the first screen view.
  EXPECT_TRUE(reporter_->screenParameters().empty());

  screenView(Dictionary{
      {"screen_name", Value("home")}, {"screen_class", Value("HomeView")}, {"tab", Value("main")}});
  clock_.advance(5);
  screenView("cart", "CartView");
  const auto views = logged();
  ASSERT_EQ(views.size(), 2u);

  // The screen-view parameters themselves are not kept; the others are.
  Parameters home = views[0].parameters;
  // The instance ID is chosen by the reporter, so it is read here and the rest compared exactly.
  ASSERT_TRUE(home.contains("_si"));
  const std::string homeID = home["_si"];
  EXPECT_EQ(
      home,
      (Parameters{
          {"_sn", "home"}, {"_sc", "HomeView"}, {"_si", homeID}, {"_mst", "1"}, {"tab", "main"}}));
  EXPECT_EQ(views[0].origin, "app");
  EXPECT_EQ(views[0].timestamp, kStart);
  // The accepted screen view is logged at level 7 with its name and class as contexts.
  const auto line = monitor_->lineWithCode(31029);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 7);
  EXPECT_EQ(line->contexts, (platform::Array{Value("home"), Value("HomeView")}));

  // Instance IDs go up by one per screen: a home ID of "5" makes the cart ID "6".
  const std::string cartID = std::to_string(std::stoll(homeID) + 1);
  EXPECT_EQ(views[1].parameters, (Parameters{{"_sn", "cart"},
                                             {"_sc", "CartView"},
                                             {"_si", cartID},
                                             {"_pn", "home"},
                                             {"_pc", "HomeView"},
                                             {"_pi", homeID},
                                             {"_mst", "1"}}));
  EXPECT_EQ(views[1].origin, "app");
  EXPECT_EQ(views[1].timestamp, kStart + 5);

  // Other events take the current screen from here.
  EXPECT_EQ(textsOf(reporter_->screenParameters()),
            (Parameters{{"_sn", "cart"}, {"_sc", "CartView"}, {"_si", cartID}}));
  std::optional<std::string> name;
  std::optional<std::string> className;
  reporter_->getScreenName(&name, &className);
  EXPECT_EQ(name, "cart");
  EXPECT_EQ(className, "CartView");
}

TEST_F(APMScreenViewReporterTest, InvalidNamesAndClassesLeaveTheCurrentScreen) {
  screenView("home", "HomeView");
  logged();
  const Parameters before = textsOf(reporter_->screenParameters());
  // A value one character over this limit is refused; one of exactly this length is accepted, as
  // the last case checks.
  const auto limit = static_cast<std::size_t>(config_->maxPublicEventParameterValueLength());

  struct Case {
    Dictionary parameters;
    std::int64_t code;  // 0: accepted
  };
  const std::vector<Case> cases{
      {{{"screen_name", Value(std::string(limit + 1, 'n'))}}, 31027},
      {{{"screen_name", Value("")}}, 31027},
      {{{"screen_name", Value(7)}}, 31027},
      {{{"screen_name", Value("cart")}, {"screen_class", Value(std::string(limit + 1, 'c'))}},
       31028},
      {{{"screen_name", Value("cart")}, {"screen_class", Value(false)}}, 31028},
      {{{"screen_name", Value(std::string(limit, 'n'))},
        {"screen_class", Value(std::string(limit, 'c'))}},
       0},
  };
  for (const Case& c : cases) {
    // A fresh monitor per case so lineWithCode finds only this case's line.
    ScopedMonitor monitor;
    screenView(c.parameters);
    const auto views = logged();
    if (c.code == 0) {
      EXPECT_EQ(views.size(), 1u);
      continue;
    }
    EXPECT_TRUE(views.empty()) << c.code;
    EXPECT_EQ(textsOf(reporter_->screenParameters()), before) << c.code;
    const auto line = monitor->lineWithCode(c.code);
    ASSERT_TRUE(line) << c.code;
    EXPECT_EQ(line->level, 3);
    ASSERT_EQ(line->contexts.size(), 1u);
    // The refused entry from the case's own parameters is the only context.
    const char* refused = c.code == 31027 ? "screen_name" : "screen_class";
    EXPECT_EQ(line->contexts[0], *c.parameters.find(refused));
  }
}

TEST_F(APMScreenViewReporterTest, ScreenParametersDependOnAUsableClassName) {
  const std::string tooLong(config_->maxPublicEventParameterValueLength() + 1, 'x');
  using Keys = std::set<std::string>;
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> className;
    Keys own;
    Keys previous;
    std::int64_t code;  // 0: nothing logged
  };
  // An unusable class (missing, empty or too long) leaves only the ID and logs 31014 or 31015; a
  // missing or too long name just drops the name and logs nothing.
  const std::vector<Case> cases{
      {"home", "HomeView", {"_si", "_sc", "_sn"}, {"_pi", "_pc", "_pn"}, 0},
      {"home", std::nullopt, {"_si"}, {"_pi", "_pn"}, 31014},
      {"home", "", {"_si"}, {"_pi", "_pn"}, 31014},
      {"home", tooLong, {"_si"}, {"_pi", "_pn"}, 31015},
      {std::nullopt, "HomeView", {"_si", "_sc"}, {"_pi", "_pc"}, 0},
      {tooLong, "HomeView", {"_si", "_sc"}, {"_pi", "_pc"}, 0},
  };
  for (const Case& c : cases) {
    ScopedMonitor monitor;
    // Built directly with instance ID 41, bypassing the reporter.
    const APMScreen screen(c.name, c.className, 41);
    const Dictionary own = screen.parameters();
    EXPECT_EQ(keysOf(own), c.own) << c.name.value_or("-") << "/" << c.className.value_or("-");
    EXPECT_EQ(textOf(*own.find("_si")), "41");
    EXPECT_EQ(keysOf(screen.previousScreenParameters()), c.previous);
    EXPECT_EQ(codes(*monitor),
              c.code ? std::vector<std::int64_t>{c.code} : std::vector<std::int64_t>{});
  }

  // A copy names the same screen without how it was tracked.
  APMScreen tracked("home", "HomeView", 41);
  tracked.setIsManuallyTracked(true);
  tracked.setIsManuallySet(true);
  tracked.setEventTimestamp(kStart);
  const auto copy = tracked.copy();
  EXPECT_EQ(copy->name(), "home");
  EXPECT_EQ(copy->className(), "HomeView");
  EXPECT_EQ(copy->instanceID(), 41);
  EXPECT_FALSE(copy->isManuallyTracked());
  EXPECT_FALSE(copy->isManuallySet());
  EXPECT_EQ(copy->eventTimestamp(), 0);
}

TEST_F(APMScreenViewReporterTest, SettingTheScreenDirectlyOnlyLogs) {
  screenView("home", "HomeView");
  logged();
  // The screen stays "home"; the call only logs 31000 at level 3, since automatic screen reporting
  // is off.
  reporter_->setScreenName("cart", "CartView");
  std::optional<std::string> name;
  std::optional<std::string> className;
  reporter_->getScreenName(&name, &className);
  EXPECT_EQ(name, "home");
  EXPECT_EQ(className, "HomeView");
  EXPECT_TRUE(logged().empty());
  const auto line = monitor_->lineWithCode(31000);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 3);
  EXPECT_EQ(line->message,
            "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
  EXPECT_FALSE(APMAutomaticScreenReportingEnabled());
}

TEST_F(APMScreenViewReporterTest, ScreenViewsAreLoggedBeforeActivationAndAfterResignation) {
  // Not active before any activation, yet the screen view below is still logged.
  EXPECT_FALSE(reporter_->isAppActive());
  EXPECT_FALSE(APMIsAppActive());
  screenView("home", "HomeView");
  EXPECT_EQ(logged().size(), 1u);

  post(APMDidBecomeActiveNotificationName());
  EXPECT_TRUE(reporter_->isAppActive());
  post(APMWindowDidResignKeyNotificationName());
  post(APMWillResignActiveNotificationName());
  // Once active, always active for this process.
  EXPECT_TRUE(reporter_->isAppActive());

  screenView("cart", "CartView");
  const auto views = logged();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].parameters.at("_pn"), "home");
  EXPECT_EQ(views[0].parameters.at("_sn"), "cart");
}

// Only reachable when something clears the flag after the first activation.
TEST_F(APMScreenViewReporterTest, AnInactiveApplicationLogsNoScreenView) {
  post(APMDidBecomeActiveNotificationName());
  screenView("home", "HomeView");
  logged();
  // The only way shown to clear the flag once it is set.
  reporter_->setAppActiveForTesting(false);

  screenView("cart", "CartView");
  const auto home = std::make_shared<const APMScreen>("home", "HomeView", 1);
  // Called once with no previous screen and once with no current screen; neither logs an event.
  reporter_->logViewScreenEventWithPreviousScreen(nullptr, home, std::nullopt);
  reporter_->logViewScreenEventWithPreviousScreen(home, nullptr, std::nullopt);
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(reporter_->screenParameters().empty());
  // 31029 is the code an accepted screen view logs in the first test; the other two come from the
  // later attempts.
  EXPECT_EQ(codes(*monitor_), (std::vector<std::int64_t>{31029, 31026, 31013}));
  std::optional<std::string> name;
  reporter_->getScreenName(&name, nullptr);
  // The current screen name is still the one set while active.
  EXPECT_EQ(name, "home");
}

TEST_F(APMScreenViewReporterTest, ActivationAndResignationReachTheSessionReporter) {
  clock_.advance(3600);
  post(APMDidBecomeActiveNotificationName());
  // Activation after an hour logs one _s or _e event.
  EXPECT_EQ(logged({"_s", "_e"}).size(), 1u);
  clock_.advance(2);
  post(APMWillResignActiveNotificationName());
  const auto events = logged({"_s", "_e"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_e");
  // Two seconds between activation and resignation give an engagement time of "2000", in
  // milliseconds.
  EXPECT_EQ(events[0].parameters.at("_et"), "2000");
}

// Under efficient reporting the screen view, not the engagement event, carries the time spent
// on the previous screen.
TEST_F(APMScreenViewReporterTest, AScreenChangeReportsTheEngagementOfThePreviousScreen) {
  struct Case {
    bool efficient;
    Parameters engagement;
    std::optional<std::string> shortViewTime;
    std::optional<std::string> viewTime;
  };
  const std::vector<Case> cases{
      {false, {{"_et", "2000"}, {"_sn", "cart"}, {"_sc", "CartView"}}, std::nullopt, std::nullopt},
      {true, {{"_et", "2000"}, {"_sn", "cart"}, {"_sc", "CartView"}, {"_fr", "1"}}, "500", "2000"},
  };
  // The engagement time a screen view carries, if any.
  const auto timeOf = [](const Logged& view) {
    return view.parameters.contains("_et") ? std::optional(view.parameters.at("_et"))
                                           : std::nullopt;
  };
  for (const Case& c : cases) {
    set("measurement.collection.efficient_engagement_reporting_enabled", c.efficient);
    // Activation starts both engagement measures afresh.
    post(APMDidBecomeActiveNotificationName());
    screenView("home", "HomeView");
    clock_.advance(0.5);
    screenView("cart", "CartView");
    auto events = logged({"_vs", "_e"});
    // Too short for an engagement event.
    ASSERT_EQ(events.size(), 2u) << c.efficient;
    // Half a second on home: under efficient reporting the cart view carries "500"; otherwise it
    // carries no time.
    EXPECT_EQ(timeOf(events[1]), c.shortViewTime) << c.efficient;
    const std::string cartID = events[1].parameters.at("_si");

    // Two seconds on cart after reactivation: the _e event comes before the home view and names
    // cart by its ID; under efficient reporting it also carries _fr "1" and the view carries
    // "2000".
    post(APMDidBecomeActiveNotificationName());
    clock_.advance(2);
    screenView("home", "HomeView");
    events = logged({"_vs", "_e"});
    ASSERT_EQ(events.size(), 2u) << c.efficient;
    EXPECT_EQ(events[0].name, "_e");
    Parameters engagement = events[0].parameters;
    EXPECT_EQ(engagement["_si"], cartID);
    engagement.erase("_si");
    EXPECT_EQ(engagement, c.engagement) << c.efficient;
    EXPECT_EQ(events[1].name, "_vs");
    EXPECT_EQ(events[1].parameters.at("_pi"), cartID);
    EXPECT_EQ(timeOf(events[1]), c.viewTime) << c.efficient;
  }
}

// Four threads of 25 views each give 100 views that race on one reporter.
TEST_F(APMScreenViewReporterTest, ScreenViewsFromManyThreadsFormOneChain) {
  constexpr int kThreads = 4;
  constexpr int kViews = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kViews; ++i) {
        screenView("screen" + std::to_string(t) + "_" + std::to_string(i), "View");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Every screen follows exactly the one numbered before it.
  std::map<std::int64_t, std::optional<std::int64_t>> previousOf;
  for (const auto& view : logged()) {
    const auto& parameters = view.parameters;
    // Keyed by instance ID, so a duplicated ID would shrink the map and fail the size check below.
    previousOf[std::stoll(parameters.at("_si"))] =
        parameters.contains("_pi") ? std::optional(std::stoll(parameters.at("_pi"))) : std::nullopt;
  }
  ASSERT_EQ(previousOf.size(), static_cast<std::size_t>(kThreads * kViews));
  int first = 0;
  for (const auto& [id, previous] : previousOf) {
    if (!previous) {
      ++first;
      continue;
    }
    EXPECT_EQ(*previous, id - 1);
  }
  // Exactly one view, the first in the chain, has no previous screen.
  EXPECT_EQ(first, 1);
}

}  // namespace screen_view_reporter_test
