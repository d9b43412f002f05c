/*
 * Tests the installations ID controller of one app against a fake loopback installations service,
 * with a real keychain store and real user defaults kept under the test's temporary home. The
 * tests cover a first registration, the sharing of concurrent requests, the one-hour token refresh
 * threshold, forced refresh, a 401 on refresh leading to a fresh installation, a service-assigned
 * identifier, a 403 leading to throttling, and deletion. Each promise is driven to completion by
 * pumping the main queue. A later launch is stood in for by a new controller or a new store on the
 * same keychain service.
 */
#include "installations/ZIRInstallationsIDController.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZULKeychainStorage.h"
#include "foundation/tests/log_capture.h"
#include "installations/ZIRInstallationsAPIService.h"
#include "installations/ZIRInstallationsBackoffController.h"
#include "installations/ZIRInstallationsErrors.h"
#include "installations/ZIRInstallationsIIDStore.h"
#include "installations/ZIRInstallationsIIDTokenStore.h"
#include "installations/ZIRInstallationsItem.h"
#include "installations/ZIRInstallationsStore.h"
#include "platform/date.h"
#include "platform/notification_center.h"
#include "platform/url_session.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using testing_support::FakeInstallationsService;
using Operation = FakeInstallationsService::Operation;
using ItemPtr = std::shared_ptr<ZIRInstallationsItem>;

// Used as the app ID of both the keychain service and the heartbeat logger, so every store and
// controller made here shares one set of stored data.
constexpr const char* kSecondAppID = "1:123:ios:abc";
constexpr const char* kSecondAppName = "second-app";

// A settled promise's outcome.
struct Outcome {
  // Null when the promise failed or its value is not an item.
  ItemPtr item;
  platform::ErrorPtr error;
};

// The controller of one app against a loopback installations service, with a real keychain
// store and user defaults in the test's own home. Every identifier-change notification for
// any app is counted.
class InstallationsControllerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle();
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        ZIRInstallationIDDidChangeNotification, nullptr, nullptr,
        [this](const platform::Notification& notification) {
          const platform::Value* name =
              notification.userInfo.find(kZIRInstallationIDDidChangeNotificationAppNameKey);
          // A missing or non-string app name is recorded as "", so the notification is still
          // counted and shows up as a mismatch in vector comparisons.
          notifiedAppNames_.push_back(name && name->asString() ? *name->asString() : "");
        });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
  }

  // A new store each call, reading and writing the same keychain service as the controllers.
  std::shared_ptr<ZIRInstallationsStore> makeStore() const {
    return std::make_shared<ZIRInstallationsStore>(
        std::make_shared<ZULKeychainStorage>(
            ZIRInstallationsIDController::keychainServiceWithAppID(kSecondAppID)),
        std::nullopt);
  }

  std::shared_ptr<ZIRInstallationsIDController>
  makeController(const std::string& appName = kSecondAppName,
                 std::shared_ptr<ZIRInstallationsBackoffControllerProtocol> backoff = nullptr) {
    auto APIService = std::make_shared<ZIRInstallationsAPIService>(
        platform::URLSession::create({}), "AKey", service_.projectID(),
        std::make_shared<ZIRHeartbeatLogger>(kSecondAppID), service_.baseURL());
    // A new backoff controller for each controller unless the test passes its own.
    if (!backoff) backoff = std::make_shared<ZIRInstallationsBackoffController>();
    return ZIRInstallationsIDController::initWithReroraAppID(
        kSecondAppID, appName, makeStore(), std::move(APIService),
        std::make_shared<ZIRInstallationsIIDStore>(),
        std::make_shared<ZIRInstallationsIIDTokenStore>("123"), std::move(backoff));
  }

  static Outcome settle(const ZBLPromisePtr& promise) {
    // A timeout fails the test, yet the value and error are still read so that later assertions
    // report too.
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return !promise->isPending(); }));
    return {promise->value().as<ZIRInstallationsItem>(), promise->error()};
  }

  // A registered installation on the device and on the service, whose token has this long
  // left.
  ItemPtr storeRegisteredInstallation(double secondsLeft) {
    auto item = std::make_shared<ZIRInstallationsItem>(kSecondAppID, kSecondAppName);
    item->setZiruzadaInstallationID("cAAAAAAAAAAAAAAAAAAAAA");
    item->setRefreshToken("refresh-1");
    auto token = std::make_shared<ZIRInstallationsStoredAuthToken>();
    token->setStatus(ZIRInstallationsAuthTokenStatusTokenReceived);
    token->setToken("old-token");
    // A negative secondsLeft gives a token that has already expired.
    token->setExpirationDate(platform::Date::now().addingTimeInterval(secondsLeft));
    item->setAuthToken(token);
    item->setRegistrationStatus(ZIRInstallationStatusRegistered);
    // Saved through a separate store, so a controller made later finds it the way a later launch
    // would.
    const Outcome saved = settle(makeStore()->saveInstallation(item));
    EXPECT_EQ(saved.error, nullptr);
    // The service knows the same identifier and refresh token, so token and delete requests for it
    // are accepted.
    service_.addInstallation("cAAAAAAAAAAAAAAAAAAAAA", "refresh-1", kSecondAppID);
    return item;
  }

  std::size_t requestCount(Operation operation) const {
    return service_.requests(operation).size();
  }

  FakeInstallationsService service_;
  std::vector<std::string> notifiedAppNames_;
  platform::ObserverToken observer_;
};

TEST_F(InstallationsControllerTest, FirstTokenOnAFreshDeviceRegistersOnceAndStoresIt) {
  const auto controller = makeController();
  const Outcome outcome = settle(controller->getAuthTokenForcingRefresh(false));

  ASSERT_EQ(outcome.error, nullptr) << outcome.error->description();
  ASSERT_TRUE(outcome.item->ziruzadaInstallationID());
  const std::string fid = *outcome.item->ziruzadaInstallationID();
  // A freshly generated identifier is 22 characters long.
  EXPECT_EQ(fid.size(), 22u);
  EXPECT_EQ(outcome.item->registrationStatus(), ZIRInstallationStatusRegistered);
  ASSERT_TRUE(outcome.item->authToken());
  EXPECT_EQ(outcome.item->authToken()->token(), service_.installation(fid)->authToken);
  EXPECT_EQ(requestCount(Operation::Create), 1u);
  // The token of the registration answer is valid for a week: no token request.
  EXPECT_EQ(requestCount(Operation::GenerateToken), 0u);
  // Exactly one change notification, for this app's name.
  EXPECT_EQ(notifiedAppNames_, std::vector<std::string>{kSecondAppName});

  // A second controller (a later launch) finds the registered installation without asking.
  const Outcome again = settle(makeController()->getAuthTokenForcingRefresh(false));
  ASSERT_EQ(again.error, nullptr);
  EXPECT_EQ(again.item->ziruzadaInstallationID(), fid);
  EXPECT_EQ(again.item->authToken()->token(), outcome.item->authToken()->token());
  // One request in total across both controllers, so the second controller made none.
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(InstallationsControllerTest, ConcurrentCallsShareOneCreationAndOneRegistration) {
  const auto controller = makeController();
  const ZBLPromisePtr first = controller->getInstallationItem();
  // While the first call is pending, a second call returns the very same promise object.
  EXPECT_EQ(controller->getInstallationItem(), first);
  std::vector<ZBLPromisePtr> tokens;
  // All 100 token requests are made before anything settles, so they can only join the
  // registration already in flight.
  for (int i = 0; i < 100; ++i) tokens.push_back(controller->getAuthTokenForcingRefresh(false));

  const Outcome identifier = settle(first);
  ASSERT_EQ(identifier.error, nullptr);
  for (const ZBLPromisePtr& token : tokens) {
    const Outcome outcome = settle(token);
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_EQ(outcome.item->ziruzadaInstallationID(), identifier.item->ziruzadaInstallationID());
  }
  EXPECT_EQ(service_.requests().size(), 1u);
  // One notification, for the single new installation.
  EXPECT_EQ(notifiedAppNames_.size(), 1u);
}

// Seconds left on the stored token, whether the refresh is forced, and whether one GenerateToken
// request is expected.
struct RefreshCase {
  double secondsLeft;
  bool force;
  bool refreshed;
};

class InstallationsTokenRefreshTest : public InstallationsControllerTest,
                                      public testing::WithParamInterface<RefreshCase> {};

TEST_P(InstallationsTokenRefreshTest, RefreshesOnlyWithLessThanAnHourLeftOrWhenForced) {
  const RefreshCase& c = GetParam();
  storeRegisteredInstallation(c.secondsLeft);

  const Outcome outcome = settle(makeController()->getAuthTokenForcingRefresh(c.force));

  ASSERT_EQ(outcome.error, nullptr) << outcome.error->description();
  EXPECT_EQ(requestCount(Operation::Create), 0u);
  EXPECT_EQ(requestCount(Operation::GenerateToken), c.refreshed ? 1u : 0u);
  if (c.refreshed) {
    const auto requests = service_.requests(Operation::GenerateToken);
    // The scheme "ZIS_v2" followed by the stored refresh token.
    EXPECT_EQ(requests[0].header("Authorization"), "ZIS_v2 refresh-1");
    const std::string issued = service_.installation("cAAAAAAAAAAAAAAAAAAAAA")->authToken;
    EXPECT_EQ(outcome.item->authToken()->token(), issued);
    // The new token is what the next launch finds.
    const Outcome stored = settle(makeStore()->installationForAppID(kSecondAppID, kSecondAppName));
    ASSERT_EQ(stored.error, nullptr);
    EXPECT_EQ(stored.item->authToken()->token(), issued);
  } else {
    EXPECT_EQ(outcome.item->authToken()->token(), "old-token");
  }
  // A token refresh keeps the identifier, so no change is notified.
  EXPECT_TRUE(notifiedAppNames_.empty());
}

// The hour threshold lies between the 59-minute case (refreshed) and the 61-minute case (kept);
// forcing overrides it, and an already expired token (-10 s) is refreshed.
INSTANTIATE_TEST_SUITE_P(Expiry, InstallationsTokenRefreshTest,
                         testing::Values(RefreshCase{59 * 60, false, true},
                                         RefreshCase{61 * 60, false, false},
                                         RefreshCase{61 * 60, true, true},
                                         RefreshCase{-10, false, true}));

TEST_F(InstallationsControllerTest, AForcedRequestInProgressServesANonForcedOne) {
  // A week left, so only the forced call can cause a refresh.
  storeRegisteredInstallation(7 * 24 * 3600);
  const auto controller = makeController();
  const ZBLPromisePtr forced = controller->getAuthTokenForcingRefresh(true);
  // A non-forced call made while a forced one is pending gets the forced promise.
  EXPECT_EQ(controller->getAuthTokenForcingRefresh(false), forced);
  ASSERT_EQ(settle(forced).error, nullptr);
  EXPECT_EQ(requestCount(Operation::GenerateToken), 1u);
}

TEST_F(InstallationsControllerTest, RefreshAnswered401StartsAFreshInstallation) {
  // 60 seconds left, below the threshold, so a refresh is attempted and meets the scripted 401.
  storeRegisteredInstallation(60);
  service_.scriptStatus(Operation::GenerateToken, 401);

  const Outcome outcome = settle(makeController()->getAuthTokenForcingRefresh(false));

  ASSERT_EQ(outcome.error, nullptr) << outcome.error->description();
  const std::string fid = outcome.item->ziruzadaInstallationID().value_or("");
  EXPECT_NE(fid, "cAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(outcome.item->authToken()->token(), service_.installation(fid)->authToken);
  // The old installation is dropped and exactly one new one is created.
  EXPECT_EQ(requestCount(Operation::Create), 1u);
  // One for the local deletion, one for the new installation.
  EXPECT_EQ(notifiedAppNames_, (std::vector<std::string>{kSecondAppName, kSecondAppName}));
  const Outcome stored = settle(makeStore()->installationForAppID(kSecondAppID, kSecondAppName));
  ASSERT_EQ(stored.error, nullptr);
  EXPECT_EQ(stored.item->ziruzadaInstallationID(), fid);
}

TEST_F(InstallationsControllerTest, AServiceThatKeepsForgettingIsReportedAfterOneRegeneration) {
  storeRegisteredInstallation(60);
  service_.scriptStatus(Operation::GenerateToken, 401);
  // Creation also fails, so the new installation cannot be registered.
  service_.scriptStatus(Operation::Create, 404, 10);

  const Outcome outcome = settle(makeController()->getAuthTokenForcingRefresh(false));

  ASSERT_NE(outcome.error, nullptr);
  EXPECT_TRUE(ZIRInstallationsErrorUtil::isAPIError(outcome.error, 404));
  // Regeneration is tried once and not retried; the Create error's 404 is what reaches the caller.
  EXPECT_EQ(requestCount(Operation::Create), 1u);
}

TEST_F(InstallationsControllerTest, TheServiceMayAssignAnotherIdentifierAtRegistration) {
  // The service answers creation with an identifier other than the one the controller sent, and
  // the controller stores the service's.
  service_.assignFIDAtRegistration("dBBBBBBBBBBBBBBBBBBBBB");

  const Outcome outcome = settle(makeController()->getAuthTokenForcingRefresh(false));

  ASSERT_EQ(outcome.error, nullptr);
  EXPECT_EQ(outcome.item->ziruzadaInstallationID(), "dBBBBBBBBBBBBBBBBBBBBB");
  const Outcome stored = settle(makeStore()->installationForAppID(kSecondAppID, kSecondAppName));
  EXPECT_EQ(stored.item->ziruzadaInstallationID(), "dBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_EQ(notifiedAppNames_.size(), 2u);  // the new installation, then the changed identifier
}

TEST_F(InstallationsControllerTest, ARegistrationRefusedWith403WaitsADayAndSaysWhy) {
  // Started before the request, so the log message about the refusal is captured.
  LogCapture log;
  service_.scriptStatus(Operation::Create, 403);
  const auto controller = makeController();

  const Outcome refused = settle(controller->getAuthTokenForcingRefresh(false));
  ASSERT_NE(refused.error, nullptr);
  EXPECT_TRUE(ZIRInstallationsErrorUtil::isAPIError(refused.error, 403));
  EXPECT_TRUE(log.waitFor("I-ZIS002003"));

  // The identifier is still handed out; the next token request waits without asking.
  const Outcome identifier = settle(controller->getInstallationItem());
  ASSERT_EQ(identifier.error, nullptr);
  // The refused installation is still handed out, with its status left unregistered.
  EXPECT_EQ(identifier.item->registrationStatus(), ZIRInstallationStatusUnregistered);
  const Outcome throttled = settle(controller->getAuthTokenForcingRefresh(false));
  ASSERT_NE(throttled.error, nullptr);
  EXPECT_EQ(throttled.error->domain(), ZIRInstallationsErrorDomain);
  EXPECT_EQ(throttled.error->code(), ZIRInstallationsErrorCodeServerUnreachable);
  // The throttled request failed without reaching the service: still a single Create.
  EXPECT_EQ(requestCount(Operation::Create), 1u);
}

TEST_F(InstallationsControllerTest, DeleteRemovesTheInstallationHereAndOnTheService) {
  // Both passes run in one fixture; the second pass stores the installation again after the first
  // pass deleted it.
  for (const bool serviceForgotIt : {false, true}) {
    SCOPED_TRACE(serviceForgotIt ? "service answers 404" : "service deletes");
    storeRegisteredInstallation(7 * 24 * 3600);
    // A 404 on deletion means the service has already forgotten it, and still counts as success.
    if (serviceForgotIt) service_.scriptStatus(Operation::Delete, 404);
    notifiedAppNames_.clear();
    // Counted before each pass, since the fake service keeps requests across passes.
    const std::size_t deletesBefore = requestCount(Operation::Delete);

    const ZBLPromisePtr deletion = makeController()->deleteInstallation();
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !deletion->isPending(); }));

    EXPECT_EQ(deletion->error(), nullptr);
    EXPECT_EQ(requestCount(Operation::Delete), deletesBefore + 1);
    EXPECT_EQ(service_.requests(Operation::Delete).back().header("Authorization"),
              "ZIS_v2 refresh-1");
    // After deletion the store reports an error, since nothing is stored for the app.
    EXPECT_NE(settle(makeStore()->installationForAppID(kSecondAppID, kSecondAppName)).error,
              nullptr);
    // One change notification per deletion.
    EXPECT_EQ(notifiedAppNames_.size(), 1u);
  }
}

TEST_F(InstallationsControllerTest, DeleteWithNothingStoredReportsNotFound) {
  const ZBLPromisePtr deletion = makeController()->deleteInstallation();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !deletion->isPending(); }));
  ASSERT_NE(deletion->error(), nullptr);
  // The failure reason names both the app ID and the app name.
  EXPECT_EQ(deletion->error()->localizedFailureReason(), std::string("Installation for appID ") +
                                                             kSecondAppID + " appName " +
                                                             kSecondAppName + " not found");
  // With nothing stored, no request reaches the service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(InstallationsControllerTest, KeychainServiceNamesTheApp) {
  // A fixed prefix followed by the app ID exactly as given.
  EXPECT_EQ(ZIRInstallationsIDController::keychainServiceWithAppID("1:2:ios:3"),
            "com.ziruzada.ZIRInstallations.installations.1:2:ios:3");
}

}  // namespace
