/*
 * Builds the settings-service address from the app's identifier and versions, gets the
 * installation identifier synchronously, then sends one GET on the shared URL session and parses
 * the answer. settingsURL and settingsRequest are pure builders that download calls in that order.
 * Each branch of download gives the completion one result: a URL error, an installation error, a
 * session error, or whatever settingsFromAnswer makes of the body.
 */
#include "sessions/settings/SettingsDownloader.h"

#include <utility>

#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/text.h"
#include "sessions/core/InstallationsProtocol.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/event/ZIRSESEncoding.h"

SettingsDownloader::SettingsDownloader(std::shared_ptr<ApplicationInfoProtocol> appInfo,
                                       std::shared_ptr<InstallationsProtocol> installations)
    : appInfo_(std::move(appInfo)), installations_(std::move(installations)) {}

std::optional<platform::URL> SettingsDownloader::settingsURL() const {
  // Each segment and query value is appended already encoded, so the finished string needs no
  // further escaping before the origin check below.
  platform::URL url = ZIRServiceHosts::settingsServiceURL();
  url += "/spi/v2/platforms/";
  url +=
      platform::text::percentEncodedForURLPathSegment(ZULAppEnvironmentUtil::appleDevicePlatform());
  url += "/viz/";
  // One segment: a "/" in the identifier is encoded too, rather than taken as a step of the path.
  url += platform::text::percentEncodedForURLPathSegment(appInfo_->appID());
  url += "/settings?build_version=";
  url += platform::text::percentEncodedForURLQueryValue(appInfo_->buildVersion());
  url += "&display_version=";
  url += platform::text::percentEncodedForURLQueryValue(appInfo_->shortVersion());
  // The whole address is checked once it is complete, so a service host with no usable origin
  // stops download before the installations' wait is spent.
  if (!platform::urlOrigin(url)) return std::nullopt;
  return url;
}

platform::URLRequest SettingsDownloader::settingsRequest(const platform::URL& url,
                                                         const std::string& installationID) const {
  platform::URLRequest request(url);
  request.httpMethod = "GET";
  // Seconds; the request fails through the task's error if the service has not answered by then.
  request.timeoutInterval = 60;
  request.setValue("application/json", "Accept");
  request.setValue(installationID, "X-Zaruvika-Installation-ID");
  // An unknown model goes out as an empty value rather than stopping the request.
  request.setValue(ZULAppEnvironmentUtil::deviceSimulatorModel().value_or(""),
                   "X-Zaruvika-Device-Model");
  // The kernel's OS build string; when sysctl gives nothing the header is sent empty.
  request.setValue(ZIRSESSysctlString("kern.osversion").value_or(""),
                   "X-Zaruvika-OS-Build-Version");
  request.setValue(ZULAppEnvironmentUtil::systemVersion(), "X-Zaruvika-OS-Display-Version");
  request.setValue(ZIRSDKVersionString(), "X-Zaruvika-API-Client-Version");
  return request;
}

void SettingsDownloader::download(Completion completion) {
  using Case = SettingsDownloaderError::Case;
  // The address is built first, so a bad one fails at once without asking the installations for
  // anything.
  const std::optional<platform::URL> url = settingsURL();
  if (!url) {
    completion(SettingsDownloaderError(Case::URLError, "Invalid URL"));
    return;
  }

  // Both locals are written by reference inside the callback, so the fetch must have called back
  // before it returns; download reads them right after.
  std::optional<std::string> installationID;
  platform::ErrorPtr installationError;
  installations_->fetchInstallationIDAndToken([&](const InstallationsResult& result) {
    // Only the identifier is used; the token in the same answer is dropped and never sent.
    if (const auto* answer = std::get_if<InstallationIDAndToken>(&result)) {
      installationID = answer->installationID;
    } else {
      // The other alternative of the result; it may still hold a null error, which the check below
      // turns into its own message.
      installationError = std::get<platform::ErrorPtr>(result);
    }
  });
  // Any answer but an identifier is a failure, also one that came without an error: the
  // caller sends nothing else until this download completes.
  if (!installationID) {
    completion(SettingsDownloaderError(Case::InstallationIDError,
                                       installationError ? installationError->localizedDescription()
                                                         : "No installation identifier"));
    return;
  }

  // The completion moves into the task's callback, so from here on only that callback can answer
  // the caller.
  auto task = platform::URLSession::sharedSession()->dataTask(
      settingsRequest(*url, *installationID),
      [completion = std::move(completion)](std::optional<platform::Data> data,
                                           std::optional<platform::HTTPURLResponse>,
                                           platform::ErrorPtr error) {
        // Any body goes to settingsFromAnswer whatever the HTTP status, as the response argument
        // is never read.
        if (data) {
          completion(settingsFromAnswer(*data));
        } else {
          // A task ending with neither a body nor an error would otherwise leave the caller
          // waiting for good.
          completion(SettingsDownloaderError(Case::URLSessionError,
                                             error ? error->localizedDescription()
                                                   : "The request ended without an answer"));
        }
      });
  // download returns right after starting the task; the answer comes later through the callback
  // above.
  task->resume();
}
