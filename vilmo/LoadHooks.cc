#include "vilmo/LoadHooks.h"

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORLifecycle.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "analytics/engine/connector/DAVOdazaradoConnector.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "analytics/script/APMPScriptEngine.h"
#include "crash/reports/component/VADOzivozovuvo.h"
#include "installations/ZIRInstallations.h"
#include "messaging/ZIRMessaging.h"
#include "platform/application.h"
#include "platform/object_runtime.h"
#include "platform/user_notifications.h"
#include "sessions/core/Sessions.h"
#include "vilmo/AppDelegate.h"

namespace {

// What the window needs: the application object, the notification centre, the delegate.
constexpr platform::ObjectRuntime::LoadHook kApplicationHooks[] = {
    &platform::Application::load,
    &platform::UserNotificationCenter::load,
    &AppDelegate::load,
};

// The SDK libraries, in the order their classes load. Nothing of them shows in the window, and
// the first of them reads the event store and starts the transport's threads and upload timer.
constexpr platform::ObjectRuntime::LoadHook kLibraryHooks[] = {
    // The event transport: its uploader, store and metrics controller register in this
    // order, so that the controller ends up as the store's delegate.
    &RDTCOREvent::load,
    &RDTCORApplication::load,
    &RDTCORLifecycle::load,
    &RDTKCTUploader::load,
    &RDTCORFlatFileStorage::load,
    &RDTCORMetricsController::load,
    &ZIRInstallations::load,
    &APMPScriptEngine::load,
    &APMMeasurement::load,
    &DAVOdazarado::load,
    &DAVOdazaradoConnector::load,
    &ZIRMessaging::load,
    // The crash reporter: declares itself a session subscriber here, before the tracker
    // exists, so that the tracker created at the first configure waits for it.
    &VADOzivozovuvo::load,
    // The session tracker: the core looks its class up by name at the first configure.
    &Sessions::load,
};

}  // namespace

// The one place that names the libraries' hooks: static initialisers in static libraries
// are dropped by the linker, so nothing may register itself.
void runApplicationLoadHooks() { platform::ObjectRuntime::runLoadHooks(kApplicationHooks); }

void runClassLoadHooks() {
  runApplicationLoadHooks();
  platform::ObjectRuntime::runLoadHooks(kLibraryHooks);
}
