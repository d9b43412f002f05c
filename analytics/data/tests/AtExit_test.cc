// Worker queues may still be running when the process exits: what they read of the analytics
// data's shared state must not be torn down under them.
#include <cstring>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/identity/APMEnvironmentInfo.h"
#include "analytics/data/identity/APMIdentifiers.h"
#include "analytics/data/identity/APMIdentitySupport.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/messages/APMPBMessages.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace {

// Runs in the parent's temporary home.
TEST(AnalyticsDataExitChild, DISABLED_WorkersReadSharedStateWhileTheProcessExits) {
  // Consent and origin are set first, so the workers read populated state rather than empty
  // defaults.
  APMConsentSettingsUtil::setConsentSettings(platform::Dictionary{{"ad_storage", "granted"}});
  APMIdentifiers::sharedInstance().setOrigin("app");
  // Each block reads one shared table or singleton, and all of them are kept running while the
  // process exits.
  testing_support::keepRunningWhileTheProcessExits({
      [] { (void)APMEventNameMap().find("ad_click"); },
      [] { (void)APMEventNameReverseMap().find("_ac"); },
      [] { (void)APMReservedEventNamesAllowedForPublicLogging().find("ad_impression"); },
      [] { (void)APMParameterNameMap().find("ad_unit_id"); },
      [] { (void)internalUserPropertyNamesByPublicName().find("first_open_time"); },
      [] { (void)APMErrorCodeNames().find(0); },
      [] { (void)APMConsentSettingsUtil::consentSettings(); },
      [] { (void)APMIdentifiers::sharedInstance().origin(); },
      [] { (void)APMEnvironmentInfo::sharedInstance(); },
      [] { (void)APMUserDefaults::sharedUserDefaults(); },
      [] { (void)APMDefaultIdentitySupport::sharedInstance(); },
      [] { (void)std::strlen(APMPBSequenceFilterResultTimestamp::messageClass().name); },
  });
}

// The fixture's temporary home is the one the child runs in.
class AnalyticsDataExitTest : public testing_support::TemporaryHomeTest {};

TEST_F(AnalyticsDataExitTest, SharedStateOutlivesWorkersStillRunningAtExit) {
  // The DISABLED_ prefix makes gtest skip this body in ordinary runs, so here it runs only inside
  // the child process.
  auto result = testing_support::runTestInChildProcess(
      "AnalyticsDataExitChild.DISABLED_WorkersReadSharedStateWhileTheProcessExits");
  // The child's output is shown on failure, so a crash during exit can be seen.
  EXPECT_TRUE(result.passed()) << result.output;
}

}  // namespace
