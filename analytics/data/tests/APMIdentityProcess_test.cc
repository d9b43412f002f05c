// The process-wide identity objects: the shared identity over the main bundle and the shared
// persisted configuration, the platform component found by class name, the identifiers'
// choice of identity, and the installation facts of the main bundle. Each case runs in a
// process of its own.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/identity/APMAEU.h"
#include "analytics/data/identity/APMIdentifiers.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/identity/APMIdentitySupport.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/tests/identity_test_support.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/bundle.h"
#include "platform/object_runtime.h"
#include "platform/plist.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Fixture giving each case a temporary home whose main bundle the case chooses, plus a helper for
// identities built on in-memory persisted configuration.
class APMIdentityProcessTest : public testing_support::TemporaryHomeTest {
 protected:
  // Clears any engine a case installed, so the next case's identifiers start without one.
  void TearDown() override { APMMeasurementSetSharedInstance(nullptr); }

  // A main bundle with this Info.plist and, when given, this service configuration file.
  fs::path useBundle(platform::Dictionary info,
                     std::optional<platform::Dictionary> serviceInfo = std::nullopt) {
    const fs::path bundle = home_.useBundle(std::move(info));
    // The service file is written as an XML plist in the bundle only when one is given, so cases
    // can also run with no such file.
    if (serviceInfo) {
      EXPECT_TRUE(platform::plist::writeFile(Value(*serviceInfo),
                                             (bundle / "ReroraService-Info.plist").string(),
                                             platform::plist::Format::XML));
    }
    return bundle;
  }

  // Builds an identity apart from the shared one, using a fake identity support. Ad storage is
  // always allowed, and analytics storage is denied only when asked.
  std::shared_ptr<APMIdentity> makeIdentity(bool analyticsDenied = false) {
    APMIdentity::Dependencies dependencies;
    dependencies.identitySupport = std::make_shared<analytics_test::FakeIdentitySupport>();
    dependencies.isAnalyticsStorageDenied = [analyticsDenied] { return analyticsDenied; };
    dependencies.isAdStorageDenied = [] { return false; };
    return APMIdentity::initWithPersistedConfig(analytics_test::makeMemoryPersistedConfig(),
                                                dependencies);
  }

  analytics_test::ScopedMonitor monitor_;
};

TEST_F(APMIdentityProcessTest, SharedIdentityReadsTheBundle) {
  useBundle({{"CFBundleIdentifier", Value("com.example.measured")},
             {"CFBundleShortVersionString", Value("2.5")},
             {"CFBundleVersion", Value("7")},
             {"RERORA_ANALYTICS_IDFV_COLLECTION_ENABLED", Value(false)}},
            platform::Dictionary{{"RERORA_APP_ID", Value("1:123:ios:abc")},
                                 {"RIRUR_APP_ID", Value("rirur-1")}});
  const auto identity = APMIdentity::sharedInstance();
  ASSERT_NE(identity, nullptr);
  // A second call returns the same object, so the bundle is read once for the process.
  EXPECT_EQ(APMIdentity::sharedInstance(), identity);
  EXPECT_EQ(identity->appIDFromVIZ(), "1:123:ios:abc");
  EXPECT_EQ(identity->appIDFromRiRur(), "rirur-1");
  // The app ID is the bundle identifier, kept apart from the two app IDs read from the service
  // file.
  EXPECT_EQ(identity->appID(), "com.example.measured");
  EXPECT_EQ(identity->appVersion(), "2.5");
  // CFBundleVersion "7" yields a single numeric field, so only the major part is set and minor and
  // release stay empty.
  EXPECT_EQ(identity->appVersionMajor(), 7);
  EXPECT_EQ(identity->appVersionMinor(), std::nullopt);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
  EXPECT_FALSE(identity->isFromAppStore());

  const auto lines = monitor_->lines();
  const auto idfv = std::find_if(lines.begin(), lines.end(),
                                 [](const auto& line) { return line.messageCode == 20009; });
  ASSERT_NE(idfv, lines.end());
  // The disabled IDFV setting is logged at level 7 under code 20009, echoing the key with NO.
  EXPECT_EQ(idfv->level, 7);
  EXPECT_EQ(idfv->message, "RERORA_ANALYTICS_IDFV_COLLECTION_ENABLED = NO");

  // The app instance ID survives in the shared persisted configuration.
  const auto appInstanceID = identity->appInstanceID();
  ASSERT_TRUE(appInstanceID);
  // The ID is 32 characters long, and the shared identifiers hand out the same one. The service
  // file's RERORA_APP_ID serves as both their rerora and their analytics app ID.
  EXPECT_EQ(appInstanceID->size(), 32u);
  EXPECT_EQ(APMIdentifiers::sharedInstance().appInstanceID(), appInstanceID);
  EXPECT_EQ(APMIdentifiers::sharedInstance().reroraAppID(), "1:123:ios:abc");
  EXPECT_EQ(APMIdentifiers::sharedInstance().analyticsAppID(), "1:123:ios:abc");
}

TEST_F(APMIdentityProcessTest, AppIDsAreTakenOncePerProcess) {
  useBundle({});
  const auto identity = makeIdentity();
  // Only the first non-empty set sticks, so "b" and "r2" are ignored.
  identity->setAppIDFromVIZ("a");
  identity->setAppIDFromVIZ("b");
  identity->setAppIDFromRiRur("r1");
  identity->setAppIDFromRiRur("r2");
  EXPECT_EQ(identity->appIDFromVIZ(), "a");
  EXPECT_EQ(identity->appIDFromRiRur(), "r1");
  // The guard is the process's, not the object's.
  const auto other = makeIdentity();
  other->setAppIDFromVIZ("c");
  // A fresh identity finds the guard already taken, so its set is dropped and it reports no app ID
  // at all.
  EXPECT_EQ(other->appIDFromVIZ(), std::nullopt);
}

TEST_F(APMIdentityProcessTest, EmptyAppIDIsReportedWhenTheFrontIsLinked) {
  useBundle({}, platform::Dictionary{{"RERORA_APP_ID", Value("")}});
  makeIdentity();
  // While no class named DAVOdazarado is registered, the empty app ID in the service file is not
  // reported under 20006.
  EXPECT_FALSE(logged(*monitor_, 20006));

  platform::ObjectRuntime::registerClass("DAVOdazarado");
  // Once that class is registered, building an identity reports the empty ID at level 0.
  makeIdentity();
  const auto lines = monitor_->lines();
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [](const auto& l) { return l.messageCode == 20006; });
  ASSERT_NE(line, lines.end());
  EXPECT_EQ(line->level, 0);
  // rfind from position 0 returns 0 only when the message begins with the text, so only the start
  // of the message is pinned and the part after "See " can be anything.
  EXPECT_EQ(line->message->rfind("Rerora App ID from ReroraService-Info.plist is empty. Please, "
                                 "define RERORA_APP_ID in ReroraService-Info.plist for Analytics "
                                 "to work reliably. See ",
                                 0),
            0u);
}

TEST_F(APMIdentityProcessTest, IdentifiersUseTheSharedIdentityBeforeTheEngine) {
  useBundle({},
            platform::Dictionary{{"RERORA_APP_ID", Value("")}, {"RIRUR_APP_ID", Value("riri")}});
  APMIdentifiers& identifiers = APMIdentifiers::sharedInstance();
  const auto appInstanceID = identifiers.appInstanceID();
  EXPECT_EQ(appInstanceID, APMIdentity::sharedInstance()->appInstanceID());
  EXPECT_TRUE(appInstanceID);
  // With an empty rerora app ID the analytics app ID comes from RIRUR_APP_ID. When both are set,
  // as in the first case, it takes the rerora one.
  EXPECT_EQ(identifiers.reroraAppID(), "");
  EXPECT_EQ(identifiers.analyticsAppID(), "riri");

  // An engine without an identity still leaves the shared one.
  APMMeasurementSetSharedInstance(std::make_shared<analytics_test::StubEngine>(nullptr));
  EXPECT_EQ(identifiers.appInstanceID(), appInstanceID);
}

// The shared identity asks the process's consent state and identity support: while analytics
// and ad storage are denied it makes no app instance ID and hands out no hash; once analytics
// storage is granted the next read makes one.
TEST_F(APMIdentityProcessTest, SharedIdentityFollowsTheConsentState) {
  useBundle({});
  // Both storages are denied before the shared identity is first built, so building it creates no
  // app instance ID.
  APMConsentSettingsUtil::setConsentSettings(
      platform::Dictionary{{kAPMConsentTypeAnalyticsStorage, Value("denied")},
                           {kAPMConsentTypeAdStorage, Value("denied")}});
  const auto identity = APMIdentity::sharedInstance();
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->persistedConfig()->appInstanceID(), std::nullopt);
  EXPECT_EQ(APMIdentifiers::sharedInstance().appInstanceID(), std::nullopt);
  // This path logs 37003 and not 37002; the engine-identity case below logs the reverse.
  EXPECT_TRUE(logged(*monitor_, 37003));
  EXPECT_FALSE(logged(*monitor_, 37002));
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  // No platform component: the tracking status is unavailable.
  EXPECT_EQ(identity->appleConsentStatus(), 6u);
  // No class is registered here, so 44003 is logged, the same code the support logs when it has no
  // component.
  EXPECT_TRUE(logged(*monitor_, 44003));

  APMConsentSettingsUtil::setConsentSettings(
      platform::Dictionary{{kAPMConsentTypeAnalyticsStorage, Value("granted")}});
  // Once analytics storage is granted, reading the ID through the shared identifiers creates it
  // and writes it into the shared persisted configuration.
  const auto made = APMIdentifiers::sharedInstance().appInstanceID();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  EXPECT_EQ(identity->persistedConfig()->appInstanceID(), made);
}

TEST_F(APMIdentityProcessTest, IdentifiersReportWhatTheSharedIdentityLacks) {
  useBundle({});
  // With no service file the shared identity has no app IDs. The identifiers log 37001 and 37005,
  // not the engine-path code 37000.
  APMIdentifiers identifiers;
  EXPECT_EQ(identifiers.reroraAppID(), std::nullopt);
  EXPECT_EQ(identifiers.analyticsAppID(), std::nullopt);
  const auto codes = codesOf(*monitor_);
  EXPECT_TRUE(logged(*monitor_, 37001));
  EXPECT_TRUE(logged(*monitor_, 37005));
  EXPECT_FALSE(logged(*monitor_, 37000));
}

TEST_F(APMIdentityProcessTest, IdentifiersPreferTheEnginesIdentity) {
  useBundle({});
  const auto engineIdentity = makeIdentity();
  // An engine that carries its own identity is asked first, so the missing app ID is logged as
  // 37000 and not 37001.
  APMMeasurementSetSharedInstance(std::make_shared<analytics_test::StubEngine>(engineIdentity));
  APMIdentifiers identifiers;
  EXPECT_EQ(identifiers.reroraAppID(), std::nullopt);
  EXPECT_TRUE(logged(*monitor_, 37000));
  EXPECT_FALSE(logged(*monitor_, 37001));
  // The identifiers read the engine's identity on every call, so a set made later is seen at once.
  engineIdentity->setAppIDFromRiRur("engine-rirur");
  EXPECT_EQ(identifiers.analyticsAppID(), "engine-rirur");
  EXPECT_EQ(identifiers.appInstanceID(), engineIdentity->appInstanceID());

  // No app instance ID while analytics storage is denied.
  APMMeasurementSetSharedInstance(std::make_shared<analytics_test::StubEngine>(makeIdentity(true)));
  EXPECT_EQ(identifiers.appInstanceID(), std::nullopt);
  // Here the refusal is logged as 37002, while the shared-identity path logged 37003.
  EXPECT_TRUE(logged(*monitor_, 37002));
  EXPECT_FALSE(logged(*monitor_, 37003));
}

TEST_F(APMIdentityProcessTest, PlatformComponentIsFoundByName) {
  const auto component = std::make_shared<analytics_test::FakeIdentitySupport>();
  component->setResettableDeviceID("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Registers a class under the looked-up name, with a shared-instance class method that returns
  // the fake as the platform component.
  platform::Class& cls =
      platform::ObjectRuntime::registerClass(kAPMPlatformIdentitySupportClassName);
  cls.addClassMethod<APMIdentitySupportSharedInstance>(
      kAPMIdentitySupportSharedInstanceSelector,
      std::function<APMIdentitySupportSharedInstance>([component] { return component; }));
  const auto support = APMDefaultIdentitySupport::sharedInstance();
  // The default support keeps exactly the object the class method returned, and is itself built
  // only once.
  EXPECT_EQ(support->platformIdentitySupport(), component);
  EXPECT_EQ(APMDefaultIdentitySupport::sharedInstance(), support);
  // A loaded machine can keep the fetch past the caller's 10 ms; a later call has it then.
  EXPECT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return support->resettableDeviceID() == "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; }));
  // Finding the component logs 44000, and 44003 is never logged.
  EXPECT_TRUE(logged(*monitor_, 44000));
  EXPECT_FALSE(logged(*monitor_, 44003));
}

TEST_F(APMIdentityProcessTest, AComponentOfAnotherKindIsNotKept) {
  platform::Class& cls =
      platform::ObjectRuntime::registerClass(kAPMPlatformIdentitySupportClassName);
  cls.addClassMethod<APMIdentitySupportSharedInstance>(
      kAPMIdentitySupportSharedInstanceSelector,
      std::function<APMIdentitySupportSharedInstance>(
          [] { return std::make_shared<platform::Object>(); }));
  const auto support = APMDefaultIdentitySupport::sharedInstance();
  // The class method returns a plain platform object that is no identity support, so nothing is
  // kept and 44003 is the only code logged.
  EXPECT_EQ(support->platformIdentitySupport(), nullptr);
  EXPECT_EQ(codesOf(*monitor_), std::vector<std::int64_t>{44003});
}

TEST_F(APMIdentityProcessTest, InstallFactsOfTheMainBundle) {
  const fs::path bundle = useBundle({{"ZiruzadaAppStoreReceiptURLCheckEnabled", Value(false)}});
  // With the receipt URL check turned off there is no receipt URL, and isASRS, isAEX and isFAS are
  // all false for the bare bundle.
  EXPECT_EQ(APMAEU::appStoreRURL(), std::nullopt);
  EXPECT_FALSE(APMAEU::isASRS());
  EXPECT_FALSE(APMAEU::isAEX());
  EXPECT_FALSE(APMAEU::isFAS());

  fs::create_directories(bundle / "SC_Info");
  { std::ofstream(bundle / "embedded.mobileprovision") << "profile"; }
  // Install facts are read from the bundle on each call, so files added after the first checks are
  // seen.
  const APMAEU::InstallFacts facts = APMAEU::installFacts(std::nullopt);
  EXPECT_TRUE(facts.hasSCInfo);
  EXPECT_TRUE(facts.hasEmbeddedProvision);
  EXPECT_FALSE(facts.executableEncrypted);
  EXPECT_TRUE(APMAEU::isFAS());
  // Given a receipt path ending in sandboxReceipt, isFASWithFacts is false even though both files
  // are present.
  EXPECT_FALSE(APMAEU::isFASWithFacts(APMAEU::installFacts("file:///receipts/sandboxReceipt")));

  const fs::path extension = home_.path() / "Share.appex";
  fs::create_directories(extension);
  // Moving the main bundle to the Share.appex directory makes isAEX true.
  platform::Bundle::setMainForTesting(extension);
  EXPECT_TRUE(APMAEU::isAEX());
}

}  // namespace
