// The client over the app's real preferences and its own suite, as the engine makes it.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "analytics/data/consent/APMTCFClient.h"
#include "analytics/data/consent/APMTCFData.h"
#include "analytics/data/seams/APMDataServices.h"
#include "platform/user_defaults.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Dictionary;
using platform::Value;

// CountingEvents ignores origin and parameters and counts only events named "_tcf", so the test
// can see how many times a client reported a change in the TCF values.
class CountingEvents : public APMInternalEventLogging {
 public:
  void logInternalEventWithOrigin(const std::string&, const std::string& name,
                                  const Dictionary&) override {
    if (name == "_tcf") ++count;
  }
  int count = 0;
};

class APMTCFClientSuiteTest : public testing_support::TemporaryHomeTest {};

TEST_F(APMTCFClientSuiteTest, TheStoredCopySurvivesARestart) {
  // The switch is set explicitly in the bundle, which is why the stored representation begins with
  // isTCFDataEnabled=1.
  home_.useBundle({{"RERORA_ANALYTICS_TCF_DATA_ENABLED", true}});
  auto events = std::make_shared<CountingEvents>();
  // Event logging is a process-wide seam, so it is reset to nullptr at the end to keep later tests
  // from reporting into this counter.
  APMSetInternalEventLogging(events);
  auto appDefaults = platform::UserDefaults::standard();
  appDefaults->setObject("IABTCF_CmpSdkID", Value(300));
  appDefaults->setObject("IABTCF_PurposeConsents", Value("1"));

  // The suite starts empty here, so the first client sees a change: it logs one event and copies
  // the raw values and their representation into the suite named kSuiteName.
  APMTCFClient().setConsentFromTCFData();
  EXPECT_EQ(events->count, 1);
  auto suite = platform::UserDefaults::suite(APMTCFClient::kSuiteName);
  EXPECT_EQ(suite->objectForKey("tcf_StringRepresentation"),
            Value("isTCFDataEnabled=1,cmpSDKID=300,purposeConsents=1"));
  EXPECT_EQ(suite->objectForKey("IABTCF_CmpSdkID"), Value(300));

  // A client made later, as at the next launch, finds nothing new.
  APMTCFClient().setConsentFromTCFData();
  EXPECT_EQ(events->count, 1);
  // Going from "1" to "11" changes the representation compared with the stored copy, so a fresh
  // client logs a second event.
  appDefaults->setObject("IABTCF_PurposeConsents", Value("11"));
  APMTCFClient().setConsentFromTCFData();
  EXPECT_EQ(events->count, 2);
  APMSetInternalEventLogging(nullptr);
}

}  // namespace
