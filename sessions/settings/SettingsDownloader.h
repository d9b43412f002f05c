// SettingsDownloader: fetches this app's session settings from the settings service and hands
// them back as a dictionary, or says why it could not.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/url_session.h"
#include "sessions/settings/SettingsDownloadClient.h"

class ApplicationInfoProtocol;
class InstallationsProtocol;

class SettingsDownloader : public SettingsDownloadClient {
 public:
  SettingsDownloader(std::shared_ptr<ApplicationInfoProtocol> appInfo,
                     std::shared_ptr<InstallationsProtocol> installations);

  // Blocks the calling thread while it waits for the installation identifier (up to the
  // installations' wait), then sends one GET on the shared URL session and completes from its
  // delegate queue. No retry, no back-off.
  void download(Completion completion) override;

  // "<settings service>/spi/v2/platforms/macos/viz/<app id>/settings?build_version=...&
  // display_version=...", the app identifier percent-encoded for a path and the versions for a
  // query value; none when that is no http(s) address.
  std::optional<platform::URL> settingsURL() const;
  // GET, 60 seconds, "Accept" and the five "X-Zaruvika-" facts; no auth token. A fact that
  // cannot go out as a header line is left out.
  platform::URLRequest settingsRequest(const platform::URL& url,
                                       const std::string& installationID) const;

 private:
  const std::shared_ptr<ApplicationInfoProtocol> appInfo_;
  const std::shared_ptr<InstallationsProtocol> installations_;
};
