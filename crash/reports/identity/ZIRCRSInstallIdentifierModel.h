// ZIRCRSInstallIdentifierModel: the crash reporter's own install identifier (a UUID kept in
// ZIRCRSUserDefaults and sent with every report), replaced whenever the SDK-wide installation
// identifier changes; it also fetches that identifier and the auth token before each upload.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "installations/ZIRInstallations.h"
#include "platform/error.h"

// The two calls the model makes of the installations service. ZIRInstallations answers them in
// the application; each answers once, on any thread.
class ZIRCRSInstallationsSource {
 public:
  virtual ~ZIRCRSInstallationsSource() = default;
  virtual void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) = 0;
  virtual void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) = 0;
};

class ZIRCRSInstallIdentifierModel {
 public:
  // Keys in ZIRCRSUserDefaults::standardUserDefaults().
  static constexpr const char* kInstallUUIDKey = "com.zaruvika.iuuid";
  static constexpr const char* kInstallationIDHashKey = "com.zaruvika.install.iid";
  static constexpr const char* kLegacyADIDKey = "com.zaruvika.install.adid";
  // How long regenerateInstallIDIfNeededWithBlock waits for both answers, measured on the
  // installed platform::Clock.
  static constexpr double kInstallationsWaitSeconds = 10;

  // The installation identifier and the auth token as they stood when the wait ended: the empty
  // text for a request that had not answered, none for one that answered without a value.
  using Block = std::function<void(const std::optional<std::string>& installationID,
                                   const std::optional<std::string>& authToken)>;

  // Reads the stored install identifier, or, when there is none or it is not a UUID, generates
  // and stores one (synchronized). A null installations instance answers both requests at once
  // with nothing.
  explicit ZIRCRSInstallIdentifierModel(std::shared_ptr<ZIRInstallations> installations);
  explicit ZIRCRSInstallIdentifierModel(std::shared_ptr<ZIRCRSInstallationsSource> installations);

  // The current install identifier: an upper-case canonical UUID (36 characters).
  std::string installID() const;

  // The stored install identifier, when it is a string.
  std::optional<std::string> readInstallationUUID() const;
  // Makes a new random identifier, stores it (not synchronized) and returns it.
  std::string generateInstallationUUID();

  // Asks for the auth token and the installation identifier at once, checks the identifier for
  // a change (rotateZaruvikaInstallUUIDWithIID), waits at most kInstallationsWaitSeconds for
  // both, then calls the block on the calling thread. True when the install identifier was
  // replaced. Blocks the calling thread: never call it on the queue the answers come on.
  bool regenerateInstallIDIfNeededWithBlock(const Block& block);
  // Replaces the install identifier when the installation identifier's SHA-256 differs from the
  // one stored before; the first identifier seen only records its hash. True when replaced.
  bool rotateZaruvikaInstallUUIDWithIID(const std::optional<std::string>& installationID,
                                        const platform::ErrorPtr& error);

  ZIRCRSInstallIdentifierModel(const ZIRCRSInstallIdentifierModel&) = delete;
  ZIRCRSInstallIdentifierModel& operator=(const ZIRCRSInstallIdentifierModel&) = delete;

 private:
  // The install identifier under its lock, held apart from the model so that an answer coming
  // after the wait gave up (and after the model is gone) still finds it.
  struct Identity {
    std::mutex mutex;
    std::string installID;  // under mutex
  };
  static bool rotate(Identity& identity, const std::optional<std::string>& installationID,
                     const platform::ErrorPtr& error);

  const std::shared_ptr<ZIRCRSInstallationsSource> installations_;
  const std::shared_ptr<Identity> identity_;
};
