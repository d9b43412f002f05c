// ApplicationInfo: the facts about the application that a session-start event and the
// settings carry: app identifier, versions from the information dictionary, and the run
// environment from the process environment.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"
#include "sessions/event/NetworkInfo.h"

// Which collection back end the events are meant for.
enum class RunEnvironment { prod, staging, autopush };

class ApplicationInfoProtocol {
 public:
  virtual ~ApplicationInfoProtocol() = default;
  virtual const std::string& appID() const = 0;
  // "CFBundleVersion" when it is a string, else "".
  virtual std::string buildVersion() const = 0;
  // "CFBundleShortVersionString" when it is a string, else "".
  virtual std::string shortVersion() const = 0;
  // shortVersion, a blank, then buildVersion in parentheses.
  virtual std::string versionLabel() const = 0;
  virtual RunEnvironment runEnvironment() const = 0;
  virtual const std::shared_ptr<NetworkInfoProtocol>& networkInformation() const = 0;
};

// Reads only what it was given at creation.
class ApplicationInfo : public ApplicationInfoProtocol {
 public:
  // The process environment for the run environment; the main bundle's information
  // dictionary, when there is one, for the versions.
  ApplicationInfo(std::string appID, std::shared_ptr<NetworkInfoProtocol> networkInformation,
                  std::map<std::string, std::string> envParams,
                  std::optional<platform::Dictionary> infoDict);

  const std::string& appID() const override { return appID_; }
  std::string buildVersion() const override;
  std::string shortVersion() const override;
  std::string versionLabel() const override;
  // "ZiruzadaSessionsRunEnvironment" without surrounding blanks and tabs, in any case:
  // "prod", "staging" or "autopush"; missing or anything else is prod.
  RunEnvironment runEnvironment() const override;
  const std::shared_ptr<NetworkInfoProtocol>& networkInformation() const override {
    return networkInformation_;
  }

 private:
  std::string infoString(const char* key) const;

  const std::string appID_;
  const std::shared_ptr<NetworkInfoProtocol> networkInformation_;
  const std::map<std::string, std::string> envParams_;
  const std::optional<platform::Dictionary> infoDict_;
};
