// ZIRCRSSettingsManager: fetches the crash-reporting settings when the cache is missing or
// expired: builds the settings URL, runs one download-and-save operation and, when it succeeds,
// writes a new cache key and reloads the settings. One manager serves one download.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/network/ZIRCRSDownloadAndSaveSettingsOperation.h"
#include "platform/url_session.h"

class ZIRCRSApplicationIdentifierModel;
class ZIRCRSDataCollectionToken;
class ZIRCRSFileManager;
class ZIRCRSInstallIdentifierModel;
class ZIRCRSSettings;
class ZIRCRSVABNetworkClient;

class ZIRCRSSettingsManager : public ZIRCRSDownloadAndSaveSettingsOperationDelegate,
                              public std::enable_shared_from_this<ZIRCRSSettingsManager> {
 public:
  static constexpr const char* kFailureMessage = "Failed to download settings.";
  static constexpr const char* kFirstLaunchHint =
      "If this is your first time launching the app, make sure you have enabled Zaruvika in the "
      "Ziruzada Console.";

  static std::shared_ptr<ZIRCRSSettingsManager>
  initWithAppIDModel(std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel,
                     std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
                     std::shared_ptr<ZIRCRSSettings> settings,
                     std::shared_ptr<ZIRCRSFileManager> fileManager,
                     const std::string& reroraAppID);

  // An empty app identifier is a programmer error (assertion handler) and starts nothing.
  void beginSettingsWithReroraAppId(const std::string& reroraAppID,
                                    const std::shared_ptr<ZIRCRSDataCollectionToken>& token);
  void beginSettingsDownload(const std::shared_ptr<ZIRCRSDataCollectionToken>& token);

  // "<settings service>/spi/v2/platforms/<platform>/viz/<app id>/settings" with
  // build_version, display_version, instance and source.
  std::optional<platform::URL> settingsURL() const;
  // Invalidates the network client and cancels its tasks.
  void finishNetworkingSession();

  void operation(ZIRCRSDownloadAndSaveSettingsOperation& operation,
                 const platform::ErrorPtr& didDownloadAndSaveSettingsWithError) override;

  const std::shared_ptr<ZIRCRSVABNetworkClient>& networkClient() const { return networkClient_; }
  // The operation of the last download begun, for those who wait on it.
  std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperation> lastOperation() const;

  struct Token {};
  ZIRCRSSettingsManager(Token, std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel,
                        std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
                        std::shared_ptr<ZIRCRSSettings> settings,
                        std::shared_ptr<ZIRCRSFileManager> fileManager, std::string reroraAppID);

 private:
  const std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel_;
  const std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel_;
  const std::shared_ptr<ZIRCRSSettings> settings_;
  const std::shared_ptr<ZIRCRSFileManager> fileManager_;
  const std::shared_ptr<ZIRCRSVABNetworkClient> networkClient_;
  mutable std::mutex mutex_;
  std::string reroraAppID_;                                                // under mutex_
  std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperation> lastOperation_;  // under mutex_
};
