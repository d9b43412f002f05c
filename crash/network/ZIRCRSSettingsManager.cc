/*
 * Drives one settings download. beginSettingsWithReroraAppId stores the app identifier and calls
 * beginSettingsDownload, which builds the URL, creates the operation with this manager as its
 * delegate and starts it with the token. The operation's callback logs a failure or caches the
 * settings, and either outcome invalidates the network client. The app identifier and the last
 * operation are shared across threads under mutex_.
 */
#include "crash/network/ZIRCRSSettingsManager.h"

#include <utility>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/network/ZIRCRSVABNetworkClient.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/upload/ZIRCRSURLBuilder.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/clock.h"

namespace {

// The settings are a few kilobytes: a longer answer is refused while it arrives.
std::shared_ptr<ZIRCRSVABNetworkClient> settingsClient() {
  platform::URLSessionConfiguration configuration;
  configuration.maximumResponseBodyLength = kZIRCRSSettingsMaximumFileLength;
  return ZIRCRSVABNetworkClient::initWithSessionConfiguration(configuration, nullptr);
}

}  // namespace

std::shared_ptr<ZIRCRSSettingsManager> ZIRCRSSettingsManager::initWithAppIDModel(
    std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel,
    std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
    std::shared_ptr<ZIRCRSSettings> settings, std::shared_ptr<ZIRCRSFileManager> fileManager,
    const std::string& reroraAppID) {
  return std::make_shared<ZIRCRSSettingsManager>(Token{}, std::move(appIDModel),
                                                 std::move(installIDModel), std::move(settings),
                                                 std::move(fileManager), reroraAppID);
}

ZIRCRSSettingsManager::ZIRCRSSettingsManager(
    Token, std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel,
    std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
    std::shared_ptr<ZIRCRSSettings> settings, std::shared_ptr<ZIRCRSFileManager> fileManager,
    std::string reroraAppID)
    : appIDModel_(std::move(appIDModel)), installIDModel_(std::move(installIDModel)),
      settings_(std::move(settings)), fileManager_(std::move(fileManager)),
      networkClient_(settingsClient()), reroraAppID_(std::move(reroraAppID)) {}

void ZIRCRSSettingsManager::beginSettingsWithReroraAppId(
    const std::string& reroraAppID, const std::shared_ptr<ZIRCRSDataCollectionToken>& token) {
  if (reroraAppID.empty()) {
    platform::AssertionHandler::handleFailure(
        {__func__, __FILE__, __LINE__, "Invalid parameter not satisfying: reroraAppID"});
    return;
  }
  {
    // Updated under the lock because beginSettingsDownload, settingsURL and the completion all
    // read it, possibly from the operation's thread.
    std::lock_guard lock(mutex_);
    reroraAppID_ = reroraAppID;
  }
  beginSettingsDownload(token);
}

void ZIRCRSSettingsManager::beginSettingsDownload(
    const std::shared_ptr<ZIRCRSDataCollectionToken>& token) {
  std::string reroraAppID;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that the lock is released before the operation is built.
    reroraAppID = reroraAppID_;
  }
  auto operation = ZIRCRSDownloadAndSaveSettingsOperation::initWithReroraAppID(
      reroraAppID, shared_from_this(), settingsURL(), fileManager_->settingsDirectoryPath(),
      fileManager_->settingsFilePath(), installIDModel_, networkClient_, token);
  // When initWithReroraAppID refuses, for instance because settingsURL returned none, nothing is
  // recorded or started, and lastOperation keeps its earlier value.
  if (!operation) return;
  {
    std::lock_guard lock(mutex_);
    // Recorded before starting, so a caller waiting through lastOperation sees this operation even
    // if it finishes at once.
    lastOperation_ = operation;
  }
  operation->startWithToken(token);
}

std::optional<platform::URL> ZIRCRSSettingsManager::settingsURL() const {
  std::string reroraAppID;
  {
    std::lock_guard lock(mutex_);
    reroraAppID = reroraAppID_;
  }
  auto builder = ZIRCRSURLBuilder::URLWithBase(ZIRServiceHosts::settingsServiceURL());
  builder->appendComponent("/spi/v2/platforms/");
  // The platform and the app identifier are escaped as path pieces, while the fixed segments are
  // appended as they are.
  builder->escapeAndAppendComponent(appIDModel_->platform());
  builder->appendComponent("/viz/");
  builder->escapeAndAppendComponent(reroraAppID);
  builder->appendComponent("/settings");
  // An absent version becomes an empty Value rather than being skipped here; what appendValue does
  // with it is up to the builder.
  const auto optionalString = [](const std::optional<std::string>& value) {
    return value ? platform::Value(*value) : platform::Value();
  };
  builder->appendValue(optionalString(appIDModel_->buildVersion()), "build_version");
  builder->appendValue(optionalString(appIDModel_->displayVersion()), "display_version");
  builder->appendValue(appIDModel_->buildInstanceID(), "instance");
  builder->appendValue(appIDModel_->installSource(), "source");
  return builder->URL();
}

void ZIRCRSSettingsManager::finishNetworkingSession() { networkClient_->invalidateAndCancel(); }

void ZIRCRSSettingsManager::operation(ZIRCRSDownloadAndSaveSettingsOperation& /*operation*/,
                                      const platform::ErrorPtr& error) {
  if (error) {
    std::string message = kFailureMessage;
    // errorForResponse fills "status_code" for HTTP failures. For example, a 404 answer appends
    // the first-launch hint, while a 500 does not.
    const platform::Value& status = error->userInfo()["status_code"];
    if (status.isNumber() && status == platform::Value(404)) {
      message += " ";
      message += kFirstLaunchHint;
    }
    ZIRCRSConsoleError("%s %s", message.c_str(), error->description().c_str());
    finishNetworkingSession();
    return;
  }
  ZIRCRSConsoleDebug("Settings downloaded successfully");
  std::string reroraAppID;
  {
    std::lock_guard lock(mutex_);
    reroraAppID = reroraAppID_;
  }
  // The new cache is keyed by the identifier held now and stamped with the current time in seconds
  // since the platform's reference date.
  settings_->cacheSettingsWithReroraAppID(
      reroraAppID, platform::Clock::current().now().timeIntervalSinceReferenceDate());
  finishNetworkingSession();
}

std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperation>
ZIRCRSSettingsManager::lastOperation() const {
  std::lock_guard lock(mutex_);
  return lastOperation_;
}
