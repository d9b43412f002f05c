// The analytics manager against the real analytics engine and the connector the default app's
// container gives: events the application logs becoming "$A$:" breadcrumbs in the report's log,
// parameters JSON cannot hold (or too large to be event parameters) refused with their diagnostic
// line, one registration however often asked, and the crash event with its rounded time reaching
// analytics. The capture context and analytics are process-wide: each case runs in a process of
// its own.
#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/engine/connector/DAVOdazaradoConnector.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "analytics/engine/tests/recording_core.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRComponentType.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/date.h"
#include "platform/json.h"
#include "tests/support/child_process.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_analytics_manager_test {

namespace fs = std::filesystem;
using analytics_test::integerOf;
using analytics_test::RecordingCore;
using platform::Array;
using platform::Dictionary;
using platform::Value;

const std::string kNotValidJSON =
    "WARN  [ZIRCRSZOZAZazezDictionaryToJSON:118] Ziruzada Analytics event is not valid JSON\n";
const std::string kUnableToConvert = "WARN  [ZIRCRSZOZAZazezDictionaryToJSON:130] Unable to "
                                     "convert Ziruzada Analytics event to json\n";

using testing_support::occurrences;

// An interop that only counts registrations, for what the real connector hides: it keeps one
// listener per origin whoever asks, so a second registration would not show through it.
class CountingInterop : public DAVOdazaradoInterop {
 public:
  void logEventWithOrigin(const std::string&, const std::string&,
                          const std::optional<Dictionary>&) override {}
  void setUserPropertyWithOrigin(const std::string&, const std::string&,
                                 const std::optional<Value>&) override {}
  void getUserPropertiesWithCallback(UserPropertiesCallback) override {}
  std::int32_t maxUserProperties(const std::string&) override { return 0; }
  void setConditionalUserProperty(const Dictionary&) override {}
  void clearConditionalUserProperty(const std::string&, const std::string&, const std::string&,
                                    const Dictionary&) override {}
  std::vector<Dictionary> conditionalUserProperties(const std::string&,
                                                    const std::string&) override {
    return {};
  }
  void registerAnalyticsListener(std::shared_ptr<DAVOdazaradoInteropListener> listener,
                                 const std::string& origin) override {
    registrations.push_back({std::move(listener), origin});
  }
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}

  struct Registration {
    std::shared_ptr<DAVOdazaradoInteropListener> listener;
    std::string origin;
  };
  std::vector<Registration> registrations;
};

// Values nested `depth` deep: the dictionary {"p": [[...[1]...]]} counts the dictionary as 1.
Dictionary nestedArrays(std::size_t depth) {
  Value inner = Array{Value(1)};
  for (std::size_t level = 2; level < depth; ++level) inner = Array{inner};
  return Dictionary{{"p", inner}};
}

TEST(ZIRCRSZOZAZazezDictionaryToJSONTest, ConvertsWhatJSONHoldsAndRefusesTheRestWithItsLine) {
  const testing_support::TemporaryHome home;
  Array manyValues(kZIRCRSAnalyticsEventMaximumValues, Value(0));
  struct Case {
    const char* label;
    std::optional<Dictionary> input;
    std::optional<std::string> text;  // none: refused
    std::string line;                 // the diagnostic line, "" for none
  };
  const std::vector<Case> cases = {
      {"no dictionary", std::nullopt, std::nullopt, ""},
      {"empty", Dictionary{}, "{}", ""},
      // The dictionary's own order, compact, with the writer's escapes.
      {"order kept", Dictionary{{"z", "a/b"}, {"a", 1.5}, {"m", Array{true, Value()}}},
       R"({"z":"a\/b","a":1.5,"m":[true,null]})", ""},
      {"date", Dictionary{{"when", platform::Date::fromTimeIntervalSince1970(1)}}, std::nullopt,
       kNotValidJSON},
      {"data inside an array", Dictionary{{"a", Array{platform::Data()}}}, std::nullopt,
       kNotValidJSON},
      {"not a number", Dictionary{{"n", std::nan("")}}, std::nullopt, kNotValidJSON},
      {"infinite", Dictionary{{"n", std::numeric_limits<double>::infinity()}}, std::nullopt,
       kNotValidJSON},
      {"nested as deep as JSON is read", nestedArrays(kZIRCRSAnalyticsEventMaximumDepth),
       std::string(kZIRCRSAnalyticsEventMaximumDepth - 1, '[').insert(0, R"({"p":)") + "1" +
           std::string(kZIRCRSAnalyticsEventMaximumDepth - 1, ']') + "}",
       ""},
      {"nested deeper", nestedArrays(kZIRCRSAnalyticsEventMaximumDepth + 1), std::nullopt,
       kNotValidJSON},
      {"text that is not UTF-8", Dictionary{{"s", std::string("\xff\xfe", 2)}}, std::nullopt,
       kUnableToConvert},
      {"too many values", Dictionary{{"a", manyValues}}, std::nullopt, kUnableToConvert},
      {"too much text", Dictionary{{"s", std::string(kZIRCRSAnalyticsEventMaximumTextBytes, 'x')}},
       std::nullopt, kUnableToConvert},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path logFolder = home.path() / std::to_string(folder++);
    fs::create_directories(logFolder);
    crash_test_support::DiagnosticLogScope log(logFolder);
    EXPECT_EQ(ZIRCRSZOZAZazezDictionaryToJSON(c.input), c.text);
    // The line exactly, once, and nothing else.
    EXPECT_EQ(log.contents(), c.line);
  }
}

class ZIRCRSAnalyticsManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    fs::create_directories(report_);
    const ZIRCRSContextInitData data = crash_test::contextInitData(report_, home_.path());
    ASSERT_TRUE(ZIRCRSContextInitialize(&data));
    ASSERT_TRUE(ZIRCRSContextIsInitialized());

    // The real analytics front and core, started by configuring the default app, and the
    // connector its container gives the crash reporter.
    DAVOdazaradoConnector::load();
    VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
    RecordingCore::drain();
    analytics_ = ZIRComponentType<DAVOdazaradoInterop>::instanceForProtocol(
        DAVOdazaradoInterop::protocol(), VEVEza::defaultApp()->container());
    ASSERT_NE(analytics_, nullptr);
  }
  void TearDown() override {
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
    APMMeasurement::setRecorder(nullptr);
  }

  // The messages of the report's log that are breadcrumbs, in order.
  std::vector<std::string> breadcrumbs() const {
    std::vector<std::string> found;
    for (const char* name : {"log_a.clsrecord", "log_b.clsrecord"}) {
      const auto sections =
          ZIRCRSFileReadSections((report_ / name).c_str(), false).value_or(std::vector<Value>{});
      for (const Value& section : sections) {
        const std::string* hex = section["log"]["msg"].asString();
        if (hex == nullptr) continue;
        const auto message = ZIRCRSFileHexDecodeString(*hex);
        if (message && message->rfind("$A$:", 0) == 0) found.push_back(*message);
      }
    }
    return found;
  }
  std::string diagnosticLog() const {
    std::ifstream file(report_ / "sdk.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  const fs::path report_ = home_.path() / "reports" / "active" / "report-1";
  std::shared_ptr<RecordingCore> core_ = RecordingCore::install();
  std::shared_ptr<DAVOdazaradoInterop> analytics_;
};

TEST_F(ZIRCRSAnalyticsManagerTest, AnEventLoggedThroughAnalyticsBecomesABreadcrumb) {
  const auto manager = ZIRCRSAnalyticsManager::initWithAnalytics(analytics_);
  manager->registerAnalyticsListener();
  ASSERT_TRUE(manager->registeredAnalyticsEventListener());

  DAVOdazarado::logEventWithName("share_file", {{"kind", "pdf"}, {"count", 3}});
  // Heard on the main queue, written before the callback returns.
  const auto heard = [&] {
    for (const std::string& line : breadcrumbs()) {
      if (line.find("share_file") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(heard));

  std::vector<std::string> lines;
  for (const std::string& line : breadcrumbs()) {
    if (line.find("share_file") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  // "name" first, then "parameters", as the manager builds them.
  const std::string prefix = R"($A$:{"name":"share_file","parameters":{)";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const auto object = platform::json::parse(lines[0].substr(4));
  ASSERT_TRUE(object) << lines[0];
  const Value& parameters = (*object)["parameters"];
  EXPECT_EQ(parameters["kind"], Value("pdf")) << lines[0];
  EXPECT_EQ(parameters["count"], Value(3)) << lines[0];
  // In the order logged, not sorted (analytics may add its own parameters after them).
  ASSERT_NE(parameters.asDictionary(), nullptr);
  const std::vector<std::string> keys = parameters.asDictionary()->keys();
  ASSERT_GE(keys.size(), 2u) << lines[0];
  EXPECT_EQ(keys[0], "kind") << lines[0];
  EXPECT_EQ(keys[1], "count") << lines[0];
  EXPECT_EQ(occurrences(diagnosticLog(), "ZIRCRSZOZAZazezDictionaryToJSON"), 0u);
}

TEST_F(ZIRCRSAnalyticsManagerTest, ADateParameterWritesNoBreadcrumbAndOneDiagnosticLine) {
  const auto manager = ZIRCRSAnalyticsManager::initWithAnalytics(analytics_);
  manager->registerAnalyticsListener();
  // Straight into the callback: the connector hands on numbers and strings only, but the
  // callback is the manager's public face and may be given anything.
  manager->messageTriggered(
      "opened", {{"when", platform::Date::fromTimeIntervalSince1970(5)}, {"kind", "pdf"}});
  EXPECT_TRUE(breadcrumbs().empty());
  EXPECT_EQ(occurrences(diagnosticLog(), kNotValidJSON), 1u) << diagnosticLog();
  EXPECT_EQ(occurrences(diagnosticLog(), "ZIRCRSZOZAZazezDictionaryToJSON"), 1u);

  // The log itself still works: the next good event is written.
  manager->messageTriggered("opened", {{"kind", "pdf"}});
  EXPECT_EQ(breadcrumbs(),
            std::vector<std::string>{R"($A$:{"name":"opened","parameters":{"kind":"pdf"}})"});
}

TEST_F(ZIRCRSAnalyticsManagerTest, RegisteringTwiceRegistersOneListener) {
  LogCapture capture;
  const auto counting = std::make_shared<CountingInterop>();
  const auto manager = ZIRCRSAnalyticsManager::initWithAnalytics(counting);
  manager->registerAnalyticsListener();
  manager->registerAnalyticsListener();
  ASSERT_EQ(counting->registrations.size(), 1u);
  EXPECT_EQ(counting->registrations[0].origin, "clx");
  EXPECT_EQ(capture.count("[Zaruvika:Crash:Reports:Event] Registered Ziruzada Analytics "
                          "event listener to receive breadcrumb logs"),
            1);

  // What was registered reaches the manager.
  counting->registrations[0].listener->messageTriggered("seen", {});
  EXPECT_EQ(breadcrumbs(), std::vector<std::string>{R"($A$:{"name":"seen","parameters":{}})"});

  // Without analytics: the line that says so, nothing registered, and asked again, said again.
  const auto without = ZIRCRSAnalyticsManager::initWithAnalytics(nullptr);
  without->registerAnalyticsListener();
  without->registerAnalyticsListener();
  EXPECT_FALSE(without->registeredAnalyticsEventListener());
  EXPECT_EQ(capture.count("[Zaruvika:Crash:Reports:Event] Ziruzada Analytics SDK not "
                          "detected. Crash-free statistics and breadcrumbs will not be "
                          "reported"),
            2);

  // With the real connector as well, twice asked gives one breadcrumb per event.
  const auto real = ZIRCRSAnalyticsManager::initWithAnalytics(analytics_);
  real->registerAnalyticsListener();
  real->registerAnalyticsListener();
  DAVOdazarado::logEventWithName("twice_asked", {});
  const auto count = [&] {
    std::size_t n = 0;
    for (const std::string& line : breadcrumbs())
      n += line.find("twice_asked") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return count() > 0; }));
  EXPECT_EQ(count(), 1u);
}

TEST_F(ZIRCRSAnalyticsManagerTest, TheCrashEventReachesAnalyticsWithItsRoundedTime) {
  LogCapture capture;
  struct Case {
    double seconds;
    std::int64_t timestamp;
  };
  // Rounded to the nearest millisecond, not truncated.
  const std::vector<Case> cases = {
      {2.0006, 2001}, {2.0004, 2000}, {1'700'000'000.1237, 1'700'000'000'124}};
  for (const Case& c : cases) ZIRCRSAnalyticsManager::logCrashWithTimeStamp(c.seconds, analytics_);
  ZIRCRSAnalyticsManager::logCrashWithTimeStamp(3, nullptr);  // no analytics: nothing

  std::vector<RecordingCore::Event> crashes;
  for (const auto& event : core_->events()) {
    if (event.name == "_ae") crashes.push_back(event);
  }
  ASSERT_EQ(crashes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].seconds);
    const Dictionary& parameters = crashes[i].parameters;
    EXPECT_EQ(crashes[i].origin, "clx");
    EXPECT_EQ(integerOf(parameters["timestamp"]), cases[i].timestamp);
    EXPECT_EQ(integerOf(parameters["fatal"]), 1);
    // Added by the connector for the crash reporter's origin.
    EXPECT_EQ(integerOf(parameters["_r"]), 1);
  }
  EXPECT_EQ(capture.count("[Zaruvika:Crash:Reports:Event] Sending app_exception event "
                          "to Ziruzada Analytics for crash-free statistics"),
            static_cast<int>(cases.size()));
}

}  // namespace zircrs_analytics_manager_test
