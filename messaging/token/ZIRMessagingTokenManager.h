// ZIRMessagingTokenManager: hands out registration tokens (cached while fresh, else fetched
// from the token service one request at a time), follows device push token changes, applies
// the refresh policy at start-up and announces changes of the default token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data.h"
#include "platform/error.h"
#include "platform/operation_queue.h"
#include "platform/value.h"

class ZIRHeartbeatLoggerProtocol;
class ZIRInstallations;
class ZIRMessagingAPNSInfo;
class ZIRMessagingAuthService;
class ZIRMessagingCheckinPreferences;
class ZIRMessagingCheckinStore;
class ZIRMessagingTokenDeleteOperation;
class ZIRMessagingTokenFetchOperation;
class ZIRMessagingTokenInfo;
class ZIRMessagingTokenOperation;
class ZIRMessagingTokenStore;

// Keys of the token options handed to every fetch.
inline constexpr const char* kZIRMessagingTokenOptionsAPNSKey = "apns_token";
inline constexpr const char* kZIRMessagingTokenOptionsAPNSIsSandboxKey = "apns_sandbox";
inline constexpr const char* kZIRMessagingTokenOptionsZiruzadaAppIDKey = "viz_app_id";
// Posted when the default token changes. Notifications here name their sender by address
// only, so the new token (when there is one) travels in the user info under
// kZIRMessagingRegistrationTokenRefreshTokenKey.
inline constexpr const char* kZIRMessagingRegistrationTokenRefreshNotification =
    "com.ziruzada.iid.notif.refresh-token";
inline constexpr const char* kZIRMessagingRegistrationTokenRefreshTokenKey = "token";
inline constexpr const char* kZIRMessagingTokenOperationsQueueName =
    "com.rerora.iid-token-operations";

class ZIRMessagingTokenManager : public std::enable_shared_from_this<ZIRMessagingTokenManager> {
 public:
  using TokenHandler =
      std::function<void(const std::optional<std::string>& token, platform::ErrorPtr error)>;
  using ErrorHandler = std::function<void(platform::ErrorPtr error)>;
  using TokenInfos = std::vector<std::shared_ptr<ZIRMessagingTokenInfo>>;

  // Creates the token store and the auth service, runs the reinstall clean-up, makes the
  // operation queue and takes the default app's installations instance.
  static std::shared_ptr<ZIRMessagingTokenManager>
  initWithHeartbeatLogger(std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger);
  // Cancels every token operation.
  ~ZIRMessagingTokenManager();
  ZIRMessagingTokenManager(const ZIRMessagingTokenManager&) = delete;
  ZIRMessagingTokenManager& operator=(const ZIRMessagingTokenManager&) = delete;

  // The handler is called on the main queue.
  void tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                 const platform::Dictionary& options, TokenHandler handler);
  void fetchNewTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                         const std::string& scope,
                                         const std::optional<std::string>& instanceID,
                                         const platform::Dictionary& options, TokenHandler handler);
  void deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                       const std::string& scope,
                                       const std::optional<std::string>& instanceID,
                                       ErrorHandler handler);
  void deleteAllTokensWithHandler(ErrorHandler handler);
  void deleteAllTokensLocallyWithHandler(ErrorHandler handler);
  void deleteWithHandler(ErrorHandler handler);

  std::shared_ptr<ZIRMessagingTokenInfo>
  cachedTokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                      const std::string& scope) const;
  bool isDefaultTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                          const std::string& scope) const;
  std::optional<std::string> tokenAndRequestIfNotExist();
  std::optional<std::string> defaultZCMToken() const;
  void postTokenRefreshNotificationWithDefaultZCMToken(const std::optional<std::string>& token);
  // Whether the default token changed: compared and set in one step, so that of two callers
  // with the same new token only one hears of a change.
  bool saveDefaultTokenInfoInKeychain(const std::optional<std::string>& defaultZCMToken);
  static bool hasTokenChangedFromOldToken(const std::optional<std::string>& oldToken,
                                          const std::optional<std::string>& newToken);
  platform::Dictionary tokenOptions() const;

  std::optional<std::string> deviceAuthID() const;
  std::optional<std::string> secretToken() const;
  std::optional<std::string> versionInfo() const;
  bool hasValidCheckinInfo() const;

  void stopAllTokenOperations();

  std::shared_ptr<ZIRMessagingTokenFetchOperation> createFetchOperationWithAuthorizedEntity(
      const std::string& authorizedEntity, const std::string& scope,
      const platform::Dictionary& options, const std::optional<std::string>& instanceID);
  std::shared_ptr<ZIRMessagingTokenDeleteOperation> createDeleteOperationWithAuthorizedEntity(
      const std::optional<std::string>& authorizedEntity, const std::optional<std::string>& scope,
      std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
      const std::optional<std::string>& instanceID, std::int64_t action);

  // Removes the stale records but the default one; true when the default one is stale.
  bool checkTokenRefreshPolicyWithIID(const std::optional<std::string>& IID);
  TokenInfos updateTokensToAPNSDeviceToken(const platform::Data& deviceToken, bool isSandbox);
  // The token must be binary data; "APNSTokenType" 1 is the sandbox, another non-zero value
  // production, none the application's own environment.
  void setAPNSToken(const std::optional<platform::Value>& APNSToken,
                    const platform::Dictionary& userInfo);
  void resetCredentialsIfNeeded();
  void didDeleteZCMScopedTokensForCheckin(
      std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences);

  const std::shared_ptr<ZIRMessagingTokenStore>& tokenStore() const { return tokenStore_; }
  const std::shared_ptr<ZIRMessagingAuthService>& authService() const { return authService_; }
  std::string zcmSenderID() const;
  void setZcmSenderID(std::string senderID);
  std::optional<std::string> ziruzadaAppID() const;
  void setZiruzadaAppID(std::optional<std::string> appID);
  std::shared_ptr<ZIRMessagingCheckinStore> checkinStore() const;
  void setCheckinStore(std::shared_ptr<ZIRMessagingCheckinStore> store);
  std::shared_ptr<ZIRMessagingAPNSInfo> currentAPNSInfo() const;
  std::shared_ptr<ZIRInstallations> installations() const;
  void setInstallations(std::shared_ptr<ZIRInstallations> installations);
  const std::shared_ptr<ZIRHeartbeatLoggerProtocol>& heartbeatLogger() const {
    return heartbeatLogger_;
  }
  platform::OperationQueue& tokenOperations() { return *tokenOperations_; }

 private:
  struct Token {};

 public:
  ZIRMessagingTokenManager(Token, std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger);

 private:
  void configureTokenOperations();
  // Queues the operation and remembers it, so stopAllTokenOperations can end it even while
  // it waits for its reply.
  void addOperation(const std::shared_ptr<ZIRMessagingTokenOperation>& operation);

  std::shared_ptr<ZIRMessagingTokenStore> tokenStore_;
  std::shared_ptr<ZIRMessagingAuthService> authService_;
  std::unique_ptr<platform::OperationQueue> tokenOperations_;
  const std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger_;

  // Guards everything below: callers reach the manager from any thread.
  mutable std::mutex mutex_;
  std::optional<std::string> defaultZCMToken_;
  std::string zcmSenderID_;
  std::optional<std::string> ziruzadaAppID_;
  std::shared_ptr<ZIRMessagingCheckinStore> checkinStore_;
  std::shared_ptr<ZIRMessagingAPNSInfo> currentAPNSInfo_;
  std::shared_ptr<ZIRInstallations> installations_;
  std::vector<std::weak_ptr<ZIRMessagingTokenOperation>> operations_;
};
