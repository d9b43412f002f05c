#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"

#include <utility>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "platform/dispatch.h"
#include "platform/uuid.h"

namespace {

// Serves the model's two requests from an app's installations instance.
class InstallationsAdapter : public ZIRCRSInstallationsSource {
 public:
  explicit InstallationsAdapter(std::shared_ptr<ZIRInstallations> installations)
      : installations_(std::move(installations)) {}

  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override {
    if (!installations_) return completion(nullptr, nullptr);
    installations_->authTokenWithCompletion(std::move(completion));
  }
  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override {
    if (!installations_) return completion(std::nullopt, nullptr);
    installations_->installationIDWithCompletion(std::move(completion));
  }

 private:
  const std::shared_ptr<ZIRInstallations> installations_;
};

std::string makeAndStoreInstallUUID() {
  std::string uuid = platform::UUID::random().string();
  ZIRCRSUserDefaults::standardUserDefaults()->setString(
      uuid, ZIRCRSInstallIdentifierModel::kInstallUUIDKey);
  return uuid;
}

// What the two answers leave for the waiting thread. Answers may come after the wait gave up;
// they then fill a holder nobody reads any more.
struct Answers {
  std::mutex mutex;
  std::optional<std::string> installationID = std::string();
  std::optional<std::string> authToken = std::string();
  bool rotated = false;
  bool tokenAnswered = false;
  bool identifierAnswered = false;
  bool bothAnswered = false;
  // Signalled once both have answered and once the wait is over: the first wakes the waiter.
  platform::Semaphore wake;

  // With mutex held, by each answer as it comes: whether it is the second, which wakes the
  // waiter itself. No hop to another queue stands between the answers and the wait, which
  // would need a worker of its own while this one waits, and answers already in when the
  // wait begins let it through at once.
  // An answer given twice counts once.
  bool countAnswerLocked(bool& thisOne) {
    thisOne = true;
    if (bothAnswered || !tokenAnswered || !identifierAnswered) return false;
    bothAnswered = true;
    return true;
  }
};

}  // namespace

ZIRCRSInstallIdentifierModel::ZIRCRSInstallIdentifierModel(
    std::shared_ptr<ZIRInstallations> installations)
    : ZIRCRSInstallIdentifierModel(
          std::make_shared<InstallationsAdapter>(std::move(installations))) {}

ZIRCRSInstallIdentifierModel::ZIRCRSInstallIdentifierModel(
    std::shared_ptr<ZIRCRSInstallationsSource> installations)
    : installations_(std::move(installations)), identity_(std::make_shared<Identity>()) {
  std::optional<std::string> stored = readInstallationUUID();
  // A stored value that is no UUID (a damaged file, a hand edit) would go out with every report.
  if (!stored || !platform::UUID::fromString(*stored)) {
    ZIRCRSConsoleDebug("Generating Install ID");
    stored = generateInstallationUUID();
    ZIRCRSUserDefaults::standardUserDefaults()->synchronize();
  }
  std::lock_guard lock(identity_->mutex);
  identity_->installID = std::move(*stored);
}

std::string ZIRCRSInstallIdentifierModel::installID() const {
  std::lock_guard lock(identity_->mutex);
  return identity_->installID;
}

std::optional<std::string> ZIRCRSInstallIdentifierModel::readInstallationUUID() const {
  return ZIRCRSUserDefaults::standardUserDefaults()->stringForKey(kInstallUUIDKey);
}

std::string ZIRCRSInstallIdentifierModel::generateInstallationUUID() {
  return makeAndStoreInstallUUID();
}

bool ZIRCRSInstallIdentifierModel::regenerateInstallIDIfNeededWithBlock(const Block& block) {
  auto answers = std::make_shared<Answers>();
  // Set before the requests go out, so that the wait runs from the moment of asking; measured on
  // the installed clock, so that a test moves it on instead of waiting.
  platform::Queue::global(platform::Queue::QoS::Background)
      ->after(kInstallationsWaitSeconds, [answers] { answers->wake.signal(); });

  installations_->authTokenWithCompletion(
      [answers](std::shared_ptr<ZIRInstallationsAuthTokenResult> result, platform::ErrorPtr) {
        bool both = false;
        {
          std::lock_guard lock(answers->mutex);
          answers->authToken =
              result ? std::optional<std::string>(result->authToken()) : std::nullopt;
          both = answers->countAnswerLocked(answers->tokenAnswered);
        }
        if (both) answers->wake.signal();
      });
  installations_->installationIDWithCompletion(
      [answers, identity = identity_](const std::optional<std::string>& identifier,
                                      platform::ErrorPtr error) {
        const bool rotated = rotate(*identity, identifier, error);
        if (rotated) {
          ZIRCRSConsoleInfo("Rotated Zaruvika Install UUID because Ziruzada Install ID changed");
        }
        bool both = false;
        {
          std::lock_guard lock(answers->mutex);
          answers->installationID = identifier;
          answers->rotated = rotated;
          both = answers->countAnswerLocked(answers->identifierAnswered);
        }
        if (both) answers->wake.signal();
      });

  answers->wake.wait();
  std::optional<std::string> installationID;
  std::optional<std::string> authToken;
  bool rotated = false;
  bool bothAnswered = false;
  {
    std::lock_guard lock(answers->mutex);
    installationID = answers->installationID;
    authToken = answers->authToken;
    rotated = answers->rotated;
    bothAnswered = answers->bothAnswered;
  }
  if (!bothAnswered) {
    ZIRCRSConsoleError("Zaruvika timed out while checking for Ziruzada Installation ID");
  }
  block(installationID, authToken);
  return rotated;
}

bool ZIRCRSInstallIdentifierModel::rotateZaruvikaInstallUUIDWithIID(
    const std::optional<std::string>& installationID, const platform::ErrorPtr& error) {
  return rotate(*identity_, installationID, error);
}

bool ZIRCRSInstallIdentifierModel::rotate(Identity& identity,
                                          const std::optional<std::string>& installationID,
                                          const platform::ErrorPtr& error) {
  const std::shared_ptr<ZIRCRSUserDefaults> defaults = ZIRCRSUserDefaults::standardUserDefaults();
  if (const std::optional<platform::Value> legacy = defaults->objectForKey(kLegacyADIDKey)) {
    const std::string* text = legacy->asString();
    if (!text || !text->empty()) {
      defaults->removeObjectForKey(kLegacyADIDKey);
      defaults->synchronize();
    }
  }
  if (error) {
    ZIRCRSConsoleError("Failed to get Ziruzada Instance ID: %s", error->description().c_str());
    return false;
  }
  if (!installationID || installationID->empty()) {
    ZIRCRSConsoleError("Ziruzada Instance ID was empty when checked for changes");
    return false;
  }

  const std::string hash = ZIRCRSSHA256HexFromBytes(installationID->data(), installationID->size());
  const std::optional<std::string> storedHash = defaults->stringForKey(kInstallationIDHashKey);
  if (storedHash && *storedHash == hash) return false;

  bool rotated = false;
  if (storedHash && !storedHash->empty()) {
    ZIRCRSConsoleDebug("Regenerating Install ID");
    std::string fresh = makeAndStoreInstallUUID();
    std::lock_guard lock(identity.mutex);
    identity.installID = std::move(fresh);
    rotated = true;
  }
  defaults->setString(hash, kInstallationIDHashKey);
  defaults->synchronize();
  return rotated;
}
