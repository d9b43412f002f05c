// The ad-exposure reporter in a process of its own per case: the shared reporter keeps its open
// ad units, and the screen-view reporter the application's activity, for the whole process.
#include "analytics/engine/reporters/APMAdExposureReporter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMNotificationNames.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/engine/tests/recording_core.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/notification_center.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace ad_exposure_reporter_test {

using analytics_test::RecordingCore;
using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::Value;

// Parameters as the tests compare them: numbers and strings both as text.
using Parameters = std::map<std::string, std::string>;

// Typed analytics values give their string if they have one, otherwise their int64. Raw values
// give their string or integer, so 5000 compares as "5000".
std::string textOf(const Value& value) {
  if (const auto typed = APMValueOf(value)) {
    if (const auto text = typed->stringValue()) return *text;
    return std::to_string(typed->int64Value());
  }
  if (value.isString()) return *value.asString();
  return std::to_string(value.integerValue());
}

// The defaulted equality lets whole vectors be compared, and operator<< makes gtest print readable
// failures.
struct Logged {
  std::string name;
  Parameters parameters;
  bool operator==(const Logged&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Logged& logged) {
  out << logged.name << "{";
  for (const auto& [name, value] : logged.parameters) out << name << "=" << value << " ";
  return out << "}";
}

// Screen parameters merged with the event's own.
Parameters with(Parameters screen, const Parameters& own) {
  // std::map::insert keeps existing keys, so on a clash the screen's value wins over the event's
  // own.
  screen.insert(own.begin(), own.end());
  return screen;
}

class APMAdExposureReporterTest : public testing_support::TemporaryHomeTest {
 protected:
  // Draining and clearing after start-up keeps start-up events out of the first logged() call.
  void SetUp() override {
    ASSERT_TRUE(analytics_test::startAnalyticsUntilReporting());
    ASSERT_TRUE(reporter_->isReportingEnabled());
    RecordingCore::drain();
    core_->clear();
  }

  static void post(const std::string& name) {
    platform::NotificationCenter::defaultCenter().post(name);
  }
  static void activate() { post(APMDidBecomeActiveNotificationName()); }

  // A public "screen_view"; the sync read lets the screen-view reporter finish its work on it,
  // the ad-exposure flush of the screen change included.
  static void screenView(const std::string& name, const std::string& className) {
    APMAnalytics::logEventWithOrigin(
        "app", std::optional<std::string>("screen_view"),
        Dictionary{{"screen_name", Value(name)}, {"screen_class", Value(className)}});
    APMScreenViewReporter::sharedInstance()->getScreenName(nullptr, nullptr);
  }

  // The current screen's parameters in text form, to compare with the events that carry them.
  static Parameters currentScreen() {
    Parameters result;
    for (const auto& [name, value] : APMScreenViewReporter::sharedInstance()->screenParameters())
      result[name] = textOf(value);
    return result;
  }

  // The exposure events that reached the core since the last call, all with origin "am".
  std::vector<Logged> logged() {
    // Events other than "_xu" and "_xa" are skipped, and the core is cleared so the next call sees
    // only newer events.
    std::vector<Logged> result;
    for (const auto& event : core_->events()) {
      if (event.name != "_xu" && event.name != "_xa") continue;
      EXPECT_EQ(event.origin, "am");
      EXPECT_FALSE(event.isPublicEvent);
      Parameters parameters;
      for (const auto& [name, value] : event.parameters) parameters[name] = textOf(value);
      result.push_back({event.name, parameters});
    }
    core_->clear();
    return result;
  }

  // The reporter's message codes, in order.
  std::vector<std::int64_t> codes() const {
    // Only codes 1000 to 1011 are kept; lines of other components are ignored.
    std::vector<std::int64_t> result;
    for (const auto& line : monitor_->lines()) {
      if (line.messageCode >= 1000 && line.messageCode <= 1011) result.push_back(line.messageCode);
    }
    return result;
  }

  // The manual clock makes every elapsed time exact, so durations can be compared as millisecond
  // strings.
  testing_support::ManualClockScope clock_;
  std::shared_ptr<RecordingCore> core_ = RecordingCore::install();
  ScopedMonitor monitor_;
  std::shared_ptr<APMAdExposureReporter> reporter_ = APMAdExposureReporter::sharedInstance();
};

TEST_F(APMAdExposureReporterTest, TheLastEndReportsTheUnitAndTheOverallExposure) {
  activate();
  screenView("home", "HomeView");
  const Parameters home = currentScreen();
  // The three screen parameters: "_si", "_sc" and "_sn".
  ASSERT_EQ(home.size(), 3u);

  reporter_->beginAdUnitExposure("A");
  clock_.advance(5);
  reporter_->endAdUnitExposure("A");
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(home, {{"_ai", "A"}, {"_xt", "5000"}})},
                                           {"_xa", with(home, {{"_xt", "5000"}})}}));

  // Two begins need two ends; the overall exposure runs while any unit is open.
  reporter_->beginAdUnitExposure("A");
  // Unit A runs 1 + 2 + 1.5 s and B runs 2 s, giving the 2000 and 4500 below. The overall "_xa"
  // matches A because A is open throughout.
  clock_.advance(1);
  reporter_->beginAdUnitExposure("A");
  reporter_->beginAdUnitExposure("B");
  clock_.advance(2);
  reporter_->endAdUnitExposure("A");
  EXPECT_TRUE(logged().empty());
  reporter_->endAdUnitExposure("B");
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(home, {{"_ai", "B"}, {"_xt", "2000"}})}}));
  clock_.advance(1.5);
  reporter_->endAdUnitExposure("A");
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(home, {{"_ai", "A"}, {"_xt", "4500"}})},
                                           {"_xa", with(home, {{"_xt", "4500"}})}}));
  // Closed for good: a further end is refused.
  reporter_->endAdUnitExposure("A");
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{1004}));
}

TEST_F(APMAdExposureReporterTest, ExposureUnderOneSecondIsNotReported) {
  activate();
  struct Case {
    double seconds;
    bool reported;
  };
  // The boundary case: exactly 1.0 s is reported, but 0.999 s is not. A reported case gives both
  // "_xu" and "_xa".
  for (const Case& c : {Case{0.8, false}, Case{0.999, false}, Case{1.0, true}}) {
    // A fresh monitor per case keeps each case's codes separate.
    ScopedMonitor monitor;
    reporter_->beginAdUnitExposure("A");
    clock_.advance(c.seconds);
    reporter_->endAdUnitExposure("A");
    EXPECT_EQ(logged().size(), c.reported ? 2u : 0u) << c.seconds;
    EXPECT_EQ(monitor->logged(1009), !c.reported) << c.seconds;
    EXPECT_EQ(monitor->logged(1006), !c.reported) << c.seconds;
    if (!c.reported) {
      EXPECT_EQ(monitor->lineWithCode(1009)->level, 8);
    }
  }
}

TEST_F(APMAdExposureReporterTest, AScreenChangeCreditsTheStretchToThePreviousScreen) {
  activate();
  screenView("home", "HomeView");
  const Parameters home = currentScreen();
  reporter_->beginAdUnitExposure("A");
  // The 3 s before the change go to home, flushed by the screen view itself without any end.
  clock_.advance(3);
  screenView("cart", "CartView");
  const Parameters cart = currentScreen();
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(home, {{"_ai", "A"}, {"_xt", "3000"}})},
                                           {"_xa", with(home, {{"_xt", "3000"}})}}));

  // A later end reports only the time since the change, on the screen shown then.
  clock_.advance(2);
  reporter_->endAdUnitExposure("A");
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(cart, {{"_ai", "A"}, {"_xt", "2000"}})},
                                           {"_xa", with(cart, {{"_xt", "2000"}})}}));
}

TEST_F(APMAdExposureReporterTest, TicksAndResignationCutSegmentsAndInactiveTimeIsNotCounted) {
  activate();
  screenView("home", "HomeView");
  const Parameters home = currentScreen();
  reporter_->beginAdUnitExposure("A");
  clock_.advance(2);
  // The engagement tick cuts a segment and reports it without closing the unit.
  post(APMSessionReporter::kEngagementTimerDidFireNotification);
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(home, {{"_ai", "A"}, {"_xt", "2000"}})},
                                           {"_xa", with(home, {{"_xt", "2000"}})}}));

  clock_.advance(1.5);
  post(APMWillResignActiveNotificationName());
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(home, {{"_ai", "A"}, {"_xt", "1500"}})},
                                           {"_xa", with(home, {{"_xt", "1500"}})}}));

  // A resignation that names its screen credits that one.
  clock_.advance(1.25);
  reporter_->handleAppWillResignActiveWithScreen(
      std::make_shared<APMScreen>("promo", "PromoView", 7));
  const Parameters promo{{"_sn", "promo"}, {"_sc", "PromoView"}, {"_si", "7"}};
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(promo, {{"_ai", "A"}, {"_xt", "1250"}})},
                                           {"_xa", with(promo, {{"_xt", "1250"}})}}));

  // Ten seconds in the background, then one in front: only the second counts.
  clock_.advance(10);
  // Reactivation restores the current screen's parameters, which are still home's, and restarts
  // counting, so the 10 s spent inactive add nothing.
  activate();
  clock_.advance(1);
  reporter_->endAdUnitExposure("A");
  EXPECT_EQ(logged(), (std::vector<Logged>{{"_xu", with(home, {{"_ai", "A"}, {"_xt", "1000"}})},
                                           {"_xa", with(home, {{"_xt", "1000"}})}}));

  // Without an open unit a tick reports nothing.
  clock_.advance(5);
  post(APMSessionReporter::kEngagementTimerDidFireNotification);
  EXPECT_TRUE(logged().empty());
  // No codes either: a tick with nothing open is not an error.
  EXPECT_TRUE(codes().empty());
}

TEST_F(APMAdExposureReporterTest, EmptyAndUnknownIDsAndTheHundredAndFirstUnitAreRefused) {
  activate();
  reporter_->beginAdUnitExposure("");
  reporter_->endAdUnitExposure("");
  reporter_->endAdUnitExposure("never");
  // One hundred open units fill the reporter.
  for (int unit = 0; unit < 100; ++unit)
    reporter_->beginAdUnitExposure("unit" + std::to_string(unit));
  // Full: neither a new unit nor a further begin of an open one is counted.
  reporter_->beginAdUnitExposure("unit100");
  reporter_->beginAdUnitExposure("unit7");
  clock_.advance(2);
  reporter_->endAdUnitExposure("unit100");
  reporter_->endAdUnitExposure("unit7");
  // In order: empty begin, empty end, unknown end, the two refused begins, and the end of the
  // never-opened unit100.
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{1000, 1003, 1004, 1002, 1002, 1004}));
  for (const std::int64_t code : {1000, 1003, 1004, 1002}) {
    EXPECT_EQ(monitor_->lineWithCode(code)->level, 5) << code;
  }
  EXPECT_EQ(monitor_->lineWithCode(1004)->contexts, (platform::Array{Value("never")}));
  EXPECT_EQ(monitor_->lineWithCode(1002)->contexts, (platform::Array{Value("unit100")}));
  const auto units = logged();
  // unit7 alone reports, without "_xa", because 99 units stay open.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].parameters.at("_ai"), "unit7");

  // With one unit closed there is room again.
  reporter_->beginAdUnitExposure("unit100");
  clock_.advance(1);
  reporter_->endAdUnitExposure("unit100");
  // Only "_xu" again, since the other units remain open.
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(APMAdExposureReporterTest, DisabledReportingDropsExposureAndNeverReportsItLater) {
  activate();
  reporter_->beginAdUnitExposure("A");
  clock_.advance(3);
  APMMeasurement::sharedInstance()->setEnabled(false);
  RecordingCore::drain();
  ASSERT_FALSE(reporter_->isReportingEnabled());
  post(APMSessionReporter::kEngagementTimerDidFireNotification);
  EXPECT_TRUE(logged().empty());
  // The disable and the tick each log one code, in this order.
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{1007, 1005}));

  APMMeasurement::sharedInstance()->setEnabled(true);
  RecordingCore::drain();
  ASSERT_TRUE(reporter_->isReportingEnabled());
  clock_.advance(2);
  // Only the 2 s after re-enabling count; the 3 s before the disable never reappear.
  reporter_->endAdUnitExposure("A");
  const auto events = logged();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].parameters.at("_xt"), "2000");
  EXPECT_EQ(events[1].parameters.at("_xt"), "2000");
}

// Before the first activation the application does not count as active here, unlike for
// screen views.
TEST_F(APMAdExposureReporterTest, NothingIsReportedBeforeTheApplicationIsActive) {
  // Without activate() the begin and the end are both refused.
  reporter_->beginAdUnitExposure("A");
  clock_.advance(3);
  reporter_->endAdUnitExposure("A");
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{1011, 1010}));
  EXPECT_EQ(monitor_->lineWithCode(1011)->level, 8);
}

}  // namespace ad_exposure_reporter_test
