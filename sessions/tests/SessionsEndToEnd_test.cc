// The session tracker as the SDK's configure creates it, talking to loopback services: the
// launch session's settings request carries the installation identifier, and its start event
// travels through the event transport to the collection service's target 1001. A subscriber
// declared before configure stands in for the crash reporter, the tracker's one subscriber in
// the product. The transport's and the core's singletons are fixed once per process, so the case
// runs in a process of its own.
#include <atomic>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORLifecycle.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORUploadCoordinator.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRComponentType.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/tests/log_capture.h"
#include "installations/ZIRInstallations.h"
#include "promises/zbl_promise.h"
#include "sessions/core/Sessions.h"
#include "sessions/core/SessionsDependencies.h"
#include "sessions/event/ZIRSESEncoding.h"
#include "sessions/tests/SessionsTestSupport.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace sessions_end_to_end_test {

using testing_support::FakeCollectionService;
using testing_support::ScopedEnvironment;

constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
constexpr const char* kAPIKey = "AIzaSyTestTestTestTestTestTestTestTest1";
constexpr std::int32_t kSessionLogSource = 1974;

class SessionsEndToEndTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"}});
    transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable);
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  }

  // The upload timer stops, and the uploads and the store finish, before the home goes.
  void TearDown() override {
    RDTCORUploadCoordinator::sharedInstance()->stopTimer();
    RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([] {
      return RDTKCTUploader::sharedInstance()->uploadOperationQueue().operationCount() == 0 &&
             ZBLPromise::dispatchGroup().wait(0);
    }));
  }

  // The start-up list's part that the tracker needs: the transport, installations, itself.
  static void runLoadHooks() {
    RDTCOREvent::load();
    RDTCORApplication::load();
    RDTCORLifecycle::load();
    RDTKCTUploader::load();
    RDTCORFlatFileStorage::load();
    RDTCORMetricsController::load();
    ZIRInstallations::load();
    Sessions::load();
  }

  testing_support::ManualClockScope clock_;
  testing_support::FakeInstallationsService installations_;
  testing_support::FakeSettingsService settings_{kAppID};
  FakeCollectionService collection_;
  ScopedEnvironment installationsURL_{ZIRServiceHosts::kInstallationsServiceURLEnvironment,
                                      installations_.baseURL()};
  ScopedEnvironment settingsURL_{ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                 settings_.baseURL()};
  ScopedEnvironment fllURL_{ZIRServiceHosts::kFLLUploadURLEnvironment,
                            collection_.uploadURL(RDTCORTargetFLL)};
};

TEST_F(SessionsEndToEndTest, TheLaunchSessionsSettingsRequestAndEventReachTheServices) {
  runLoadHooks();
  SessionsDependencies::addDependencyWithName(
      static_cast<std::int64_t>(SessionsSubscriberName::Zaruvika));
  auto options = ZIVAzudezu::initWithReroraAppID(kAppID, "123456789000");
  options->setAPIKey(kAPIKey);
  options->setProjectID(installations_.projectID());
  LogCapture capture;
  VEVEza::configureWithOptions(options);

  const auto tracker = ZIRComponentType<DEDOdoziverProvider>::instanceForProtocol(
      DEDOdoziverProvider::protocol(), VEVEza::defaultApp()->container());
  ASSERT_NE(tracker, nullptr);
  const auto subscriber = std::make_shared<sessions_testing::RecordingSubscriber>(
      SessionsSubscriberName::Zaruvika, true);
  tracker->registerWithSubscriber(subscriber);
  ASSERT_EQ(subscriber->told().size(), 1u);
  const std::string sessionId = subscriber->told()[0].value_or("");

  // The settings cache is empty, so the launch session asks the service, with the identifier
  // the installations service registered.
  ASSERT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return !settings_.requests().empty(); }, 60))
      << testing::PrintToString(capture.lines());
  ASSERT_EQ(installations_.installations().size(), 1u);
  const std::string fid = installations_.installations()[0].fid;
  const auto request = settings_.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, settings_.settingsPath());
  EXPECT_EQ(request.queryItems, (std::map<std::string, std::string>{{"build_version", "34"},
                                                                    {"display_version", "1.2"}}));
  EXPECT_EQ(request.header("X-Zaruvika-Installation-ID"), fid);

  // Stored by the transport; the upload timer's first tick, half a second after it started,
  // sends it.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return capture.contains("Successfully logged Session Start event"); }, 60))
      << testing::PrintToString(capture.lines());
  clock_.advance(0.5);
  ASSERT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return !collection_.uploads().empty(); }, 60));
  const auto upload = collection_.uploads()[0];
  EXPECT_EQ(upload.path, FakeCollectionService::uploadPath(RDTCORTargetFLL));
  const auto batch =
      kct_testing::DecodeBatchRequest(platform::Data::fromString(upload.inflatedBody));
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->source_requests.size(), 1u);
  const auto& source = batch->source_requests[0];
  EXPECT_EQ(source.log_source, kSessionLogSource);
  ASSERT_EQ(source.events.size(), 1u);

  std::string errorText;
  const ZIRSESDecodedSessionEvent event = ZIRSESDecodeSessionEvent(
      platform::Data::fromString(source.events[0].payload.value_or("")), &errorText);
  ASSERT_EQ(errorText, "");
  EXPECT_EQ(event->event_type, ziruzada_appquality_sessions_EventType_SESSION_START);
  EXPECT_EQ(RDTCORStringFromBytes(event->session_data.session_id), sessionId);
  EXPECT_EQ(RDTCORStringFromBytes(event->session_data.first_session_id), sessionId);
  EXPECT_EQ(event->session_data.session_index, 0);
  EXPECT_EQ(RDTCORStringFromBytes(event->session_data.ziruzada_installation_id), fid);
  EXPECT_FALSE(RDTCORStringFromBytes(event->session_data.ziruzada_authentication_token).empty());
  EXPECT_EQ(event->session_data.data_collection_status.zaruvika,
            ziruzada_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  EXPECT_EQ(RDTCORStringFromBytes(event->application_info.app_id), kAppID);
}

}  // namespace sessions_end_to_end_test
