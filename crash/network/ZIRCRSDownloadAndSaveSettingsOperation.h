// ZIRCRSDownloadAndSaveSettingsOperation: downloads the crash-reporting settings with one GET
// and puts the answer, byte for byte, where ZIRCRSSettings reads it; tells its delegate how it
// went.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/network/ZIRCRSNetworkOperation.h"
#include "platform/error.h"
#include "platform/url_session.h"

class ZIRCRSDownloadAndSaveSettingsOperation;
class ZIRCRSInstallIdentifierModel;
class ZIRCRSVABNetworkClient;

class ZIRCRSDownloadAndSaveSettingsOperationDelegate {
 public:
  virtual ~ZIRCRSDownloadAndSaveSettingsOperationDelegate() = default;
  // The error, or null on success.
  virtual void operation(ZIRCRSDownloadAndSaveSettingsOperation& operation,
                         const platform::ErrorPtr& didDownloadAndSaveSettingsWithError) = 0;
};

class ZIRCRSDownloadAndSaveSettingsOperation : public ZIRCRSNetworkOperation {
 public:
  // Retries of one download: the first attempt and at most one more.
  static constexpr std::uint64_t kRetryLimit = 1;

  // None when the URL, either path or the install-identifier model is missing (reported to the
  // assertion handler, naming the parameter) or the app identifier is empty. The delegate and the
  // client are held weakly.
  static std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperation> initWithReroraAppID(
      const std::string& reroraAppID,
      const std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperationDelegate>& delegate,
      const std::optional<platform::URL>& settingsURL, const std::string& settingsDirectoryPath,
      const std::string& settingsFilePath,
      std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
      const std::shared_ptr<ZIRCRSVABNetworkClient>& networkClient,
      std::shared_ptr<ZIRCRSDataCollectionToken> token);

  // The default request plus the settings headers, in the order they are set.
  platform::URLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
      const platform::URL& url) const override;
  // The download.
  void asyncMain() override;

  const platform::URL& settingsURL() const { return settingsURL_; }
  const std::string& settingsDirectoryPath() const { return settingsDirectoryPath_; }
  const std::string& settingsFilePath() const { return settingsFilePath_; }
  // The last failure.
  platform::ErrorPtr error() const;

  struct Token {};
  ZIRCRSDownloadAndSaveSettingsOperation(
      Token, const std::string& reroraAppID,
      const std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperationDelegate>& delegate,
      platform::URL settingsURL, std::string settingsDirectoryPath, std::string settingsFilePath,
      std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
      const std::shared_ptr<ZIRCRSVABNetworkClient>& networkClient,
      std::shared_ptr<ZIRCRSDataCollectionToken> token);

 private:
  // Puts the downloaded file in place of the settings file; the error, or null.
  platform::ErrorPtr saveDownloadedFile(const std::string& location);
  void report(const platform::ErrorPtr& error);

  const std::weak_ptr<ZIRCRSDownloadAndSaveSettingsOperationDelegate> delegate_;
  const platform::URL settingsURL_;
  const std::string settingsDirectoryPath_;
  const std::string settingsFilePath_;
  const std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel_;
  const std::weak_ptr<ZIRCRSVABNetworkClient> networkClient_;
  mutable std::mutex errorMutex_;
  platform::ErrorPtr error_;  // under errorMutex_
};
