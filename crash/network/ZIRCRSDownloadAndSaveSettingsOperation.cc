/*
 * Downloads the settings answer, checks it and stores it where the settings are kept.
 * initWithReroraAppID checks the required arguments and returns null when any is missing; the
 * network client and the delegate are held weakly. asyncMain builds a GET request carrying install
 * and host headers and starts a download with kRetryLimit retries. The download's callback passes
 * the downloaded file to saveDownloadedFile. Every outcome, including a missing client, goes
 * through report, which records the error, tells the delegate and finishes the operation.
 */
#include "crash/network/ZIRCRSDownloadAndSaveSettingsOperation.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/network/ZIRCRSNetworkResponseHandler.h"
#include "crash/network/ZIRCRSSettingsAnswer.h"
#include "crash/network/ZIRCRSVABNetworkClient.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// This only reports the failure and returns; the factory checks the same conditions again and
// returns null itself.
void assertPresent(bool present, const char* name) {
  if (present) return;
  platform::AssertionHandler::handleFailure(
      {"initWithReroraAppID", __FILE__, __LINE__,
       std::string("Invalid parameter not satisfying: ") + name});
}

}  // namespace

std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperation>
ZIRCRSDownloadAndSaveSettingsOperation::initWithReroraAppID(
    const std::string& reroraAppID,
    const std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperationDelegate>& delegate,
    const std::optional<platform::URL>& settingsURL, const std::string& settingsDirectoryPath,
    const std::string& settingsFilePath,
    std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
    const std::shared_ptr<ZIRCRSVABNetworkClient>& networkClient,
    std::shared_ptr<ZIRCRSDataCollectionToken> token) {
  assertPresent(settingsURL.has_value(), "settingsURL");
  assertPresent(!settingsDirectoryPath.empty(), "settingsDirectoryPath");
  assertPresent(!settingsFilePath.empty(), "settingsFilePath");
  assertPresent(installIDModel != nullptr, "installIDModel");
  assertPresent(!reroraAppID.empty(), "reroraAppID");
  if (!settingsURL || settingsDirectoryPath.empty() || settingsFilePath.empty() ||
      !installIDModel || reroraAppID.empty()) {
    return nullptr;
  }
  return std::make_shared<ZIRCRSDownloadAndSaveSettingsOperation>(
      Token{}, reroraAppID, delegate, *settingsURL, settingsDirectoryPath, settingsFilePath,
      std::move(installIDModel), networkClient, std::move(token));
}

ZIRCRSDownloadAndSaveSettingsOperation::ZIRCRSDownloadAndSaveSettingsOperation(
    Token, const std::string& reroraAppID,
    const std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperationDelegate>& delegate,
    platform::URL settingsURL, std::string settingsDirectoryPath, std::string settingsFilePath,
    std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
    const std::shared_ptr<ZIRCRSVABNetworkClient>& networkClient,
    std::shared_ptr<ZIRCRSDataCollectionToken> token)
    : ZIRCRSNetworkOperation(reroraAppID, std::move(token),
                             "ZIRCRSDownloadAndSaveSettingsOperation"),
      delegate_(delegate), settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)),
      settingsFilePath_(std::move(settingsFilePath)), installIDModel_(std::move(installIDModel)),
      networkClient_(networkClient) {}

platform::URLRequest
ZIRCRSDownloadAndSaveSettingsOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const platform::URL& url) const {
  platform::URLRequest request =
      ZIRCRSNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
  // The request extends the base request with the GET method, a JSON Accept header, and device, OS
  // and SDK headers whose values are read when the request is built.
  request.httpMethod = "GET";
  request.setValue("application/json", "Accept");
  request.setValue(installIDModel_->installID(), "X-Zaruvika-Installation-ID");
  request.setValue(ZULAppEnvironmentUtil::deviceSimulatorModel(), "X-Zaruvika-Device-Model");
  request.setValue(ZIRCRSHostOSBuildVersion(), "X-Zaruvika-OS-Build-Version");
  request.setValue(ZIRCRSHostOSDisplayVersion(), "X-Zaruvika-OS-Display-Version");
  request.setValue(ZIRCRSSDKVersion(), "X-Zaruvika-API-Client-Version");
  return request;
}

platform::ErrorPtr ZIRCRSDownloadAndSaveSettingsOperation::error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

void ZIRCRSDownloadAndSaveSettingsOperation::asyncMain() {
  // networkClient_ is locked once here; if the client is gone, the operation ends with a
  // task-not-created error instead of a download.
  const std::shared_ptr<ZIRCRSVABNetworkClient> client = networkClient_.lock();
  const platform::URLRequest request =
      mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_);
  if (!client) {
    report(ZIRCRSNetworkResponseHandler::errorForCode(ZIRCRSNetworkErrorTaskNotCreated));
    return;
  }
  // The callback holds a strong pointer, so the operation stays alive until the download answers,
  // even when nothing else holds it.
  auto self = std::static_pointer_cast<ZIRCRSDownloadAndSaveSettingsOperation>(shared_from_this());
  client->startDownloadTaskWithRequest(request, kRetryLimit,
                                       [self](std::optional<std::string> location,
                                              ZIRCRSVABNetworkClient::Response /*response*/,
                                              platform::ErrorPtr error) {
                                         // A failed download, or one without a file, is reported
                                         // as it came, and the stored settings are not touched.
                                         if (error || !location) {
                                           self->report(error);
                                           return;
                                         }
                                         self->report(self->saveDownloadedFile(*location));
                                       });
}

platform::ErrorPtr
ZIRCRSDownloadAndSaveSettingsOperation::saveDownloadedFile(const std::string& location) {
  // One byte more than the settings may hold tells a longer answer from one that fits.
  const std::optional<platform::Data> data =
      ZIRCRSFileManager().dataWithContentsOfFile(location, kZIRCRSSettingsMaximumFileLength + 1);
  // An unreadable file becomes a settings-answer error; a readable one is checked by
  // ZIRCRSSettingsAnswerRefusal, and only its null answer lets the save go on.
  platform::ErrorPtr error =
      data ? ZIRCRSSettingsAnswerRefusal(*data)
           : platform::makeError(
                 kZIRCRSSettingsAnswerErrorDomain, kZIRCRSSettingsAnswerErrorCode,
                 {{platform::kLocalizedDescriptionKey, "The settings answer cannot be read"}});
  if (error) {
    ZIRCRSConsoleError("Unable to complete settings download %s", error->description().c_str());
    return error;
  }
  std::error_code ignored;
  // The old settings directory is removed first so that it is rebuilt from nothing; failures, such
  // as a directory that does not exist, are ignored.
  fs::remove_all(settingsDirectoryPath_, ignored);
  // Written in place rather than moved: the downloaded file may be on another file system.
  if (!platform::createDirectory(settingsDirectoryPath_, true, &error,
                                 platform::DirectoryAccess::OwnerOnly) ||
      !platform::writeFileAtomically(settingsFilePath_, *data, &error)) {
    ZIRCRSConsoleError("Unable to complete settings download %s",
                       error ? error->description().c_str() : "(null)");
    return error;
  }
  return nullptr;
}

void ZIRCRSDownloadAndSaveSettingsOperation::report(const platform::ErrorPtr& error) {
  {
    std::lock_guard lock(errorMutex_);
    // Only a non-null error replaces error_, so a later success does not clear an earlier failure.
    if (error) error_ = error;
  }
  // The delegate, if still alive, hears the outcome before finishWithError lets the queue go on.
  if (const auto delegate = delegate_.lock()) delegate->operation(*this, error);
  finishWithError(error);
}
