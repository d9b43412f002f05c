/*
 * Manages registration tokens for each authorized entity and scope. A request is answered from the
 * token store when its cached record still fits the current APNS info and installation ID;
 * otherwise it waits for check-in and the installation ID, then queues a fetch operation whose
 * result is saved before the caller hears it. Fetch and delete operations run one at a time on a
 * serial operation queue and are also tracked weakly so they can be cancelled. A changed APNS
 * device token removes cached records that no longer match it and fetches them again, and a fresh
 * install deletes the server registrations of the earlier install. The sender ID, app ID, current
 * APNS info, default token, installations and tracked operations are shared state behind `mutex_`;
 * callbacks hold a weak pointer to the manager, and every handler is answered on the main queue.
 */
#include "messaging/token/ZIRMessagingTokenManager.h"

#include <utility>

#include "foundation/ZIRHeartbeatLogger.h"
#include "installations/ZIRInstallations.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingAuthService.h"
#include "messaging/token/ZIRMessagingTokenDeleteOperation.h"
#include "messaging/token/ZIRMessagingTokenFetchOperation.h"
#include "messaging/token/ZIRMessagingTokenInfo.h"
#include "messaging/token/ZIRMessagingTokenStore.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/url_session.h"

namespace {

// Shared message for the missing-input errors of token fetches and of deleting all tokens.
constexpr const char* kMissingCriticalInfo = "Failed to send token request, missing critical info.";

// Handlers are always run asynchronously on the main queue, even for errors known at once, so a
// handler never runs inside the caller's own call.
void onMain(platform::Task task) { platform::Queue::main()->async(std::move(task)); }

// What a caller hears of a fetch that was cancelled before it produced a token.
platform::ErrorPtr cancelledError() {
  platform::Dictionary userInfo;
  userInfo.set(platform::kLocalizedFailureReasonErrorKey, "The token request was cancelled.");
  return platform::makeError(platform::kURLErrorDomain, platform::URLErrorCancelled,
                             std::move(userInfo));
}

}  // namespace

// Factory that owns the manager through a shared_ptr. The methods rely on `weak_from_this`, which
// yields an empty pointer for an object not owned by a shared_ptr.
std::shared_ptr<ZIRMessagingTokenManager> ZIRMessagingTokenManager::initWithHeartbeatLogger(
    std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger) {
  auto manager = std::make_shared<ZIRMessagingTokenManager>(Token{}, std::move(heartbeatLogger));
  // Runs after construction rather than in the constructor, because its reset callback captures
  // `weak_from_this`. Inside the constructor that pointer would be empty, and the old
  // registrations would never be deleted.
  manager->resetCredentialsIfNeeded();
  std::shared_ptr<ZIRInstallations> installations;
  try {
    installations = ZIRInstallations::installations();
  } catch (const platform::Exception&) {
    // Without a configured default app token requests answer error 504.
  }
  // Stored even when null; later requests then answer `MissingInstallations` instead of throwing.
  manager->setInstallations(std::move(installations));
  return manager;
}

ZIRMessagingTokenManager::ZIRMessagingTokenManager(
    Token, std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger)
    : tokenStore_(std::make_shared<ZIRMessagingTokenStore>()),
      authService_(std::make_shared<ZIRMessagingAuthService>()),
      heartbeatLogger_(std::move(heartbeatLogger)) {
  // Made before the reinstall clean-up, whose completion may queue a delete operation.
  configureTokenOperations();
}

// Cancels the check-in request and every tracked operation. Callbacks still pending find the weak
// pointer expired and report a lost reference.
ZIRMessagingTokenManager::~ZIRMessagingTokenManager() { stopAllTokenOperations(); }

void ZIRMessagingTokenManager::configureTokenOperations() {
  tokenOperations_ = std::make_unique<platform::OperationQueue>();
  tokenOperations_->setName(kZIRMessagingTokenOperationsQueueName);
  // One operation at a time, so fetches and deletes run in the order they were added.
  tokenOperations_->setMaxConcurrentOperationCount(1);
  tokenOperations_->setUnderlyingQueue(platform::Queue::global(platform::Queue::QoS::Utility));
}

void ZIRMessagingTokenManager::addOperation(
    const std::shared_ptr<ZIRMessagingTokenOperation>& operation) {
  {
    std::lock_guard lock(mutex_);
    // Drops expired or finished entries on each add, so the list only holds operations that are
    // still worth cancelling.
    std::erase_if(operations_, [](const auto& weak) {
      auto held = weak.lock();
      return !held || held->isFinished();
    });
    operations_.push_back(operation);
  }
  // Handed to the queue after the lock is released; the queue is not guarded by `mutex_`.
  tokenOperations_->addOperation(operation);
}

// ---- Token requests

void ZIRMessagingTokenManager::tokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                         const std::string& scope,
                                                         const platform::Dictionary& options,
                                                         TokenHandler handler) {
  // A null handler ends the request here: nothing is fetched and nothing is reported.
  if (!handler) {
    ZIRMessagingLoggerError(23000, "Invalid nil handler");
    return;
  }
  // Works on a copy, so the defaults added below never change the caller's dictionary.
  platform::Dictionary tokenOptions = options;
  if (!tokenOptions.find(kZIRMessagingTokenOptionsAPNSKey)) {
    ZIRMessagingLoggerWarning(2022,
                              "Declining request for ZCM Token since no APNS Token specified");
    onMain([handler] {
      handler(std::nullopt,
              messagingErrorWithCode(ZIRMessagingErrorCodeMissingDeviceToken,
                                     "No APNS token specified before fetching ZCM Token"));
    });
    return;
  }
  // The sandbox flag is filled in only when the caller left it out; a caller's value is kept.
  if (!tokenOptions.find(kZIRMessagingTokenOptionsAPNSIsSandboxKey)) {
    tokenOptions.set(kZIRMessagingTokenOptionsAPNSIsSandboxKey, ZIRMessagingUsesSandboxAPNS());
  }
  if (auto appID = ziruzadaAppID()) {
    tokenOptions.set(kZIRMessagingTokenOptionsZiruzadaAppIDKey, *appID);
  }

  // Only the first missing input is reported, checked as entity, then scope, then installations.
  // For example, an empty entity and an empty scope yield `MissingAuthorizedEntity`.
  std::optional<std::int64_t> missing;
  const auto installations = this->installations();
  if (authorizedEntity.empty()) {
    missing = ZIRMessagingErrorCodeMissingAuthorizedEntity;
  } else if (scope.empty()) {
    missing = ZIRMessagingErrorCodeMissingScope;
  } else if (!installations) {
    missing = ZIRMessagingErrorCodeMissingInstallations;
  }
  if (missing) {
    onMain([handler, code = *missing] {
      handler(std::nullopt, messagingErrorWithCode(code, kMissingCriticalInfo));
    });
    return;
  }

  auto answer = [handler](const std::optional<std::string>& token, platform::ErrorPtr error) {
    onMain([handler, token, error] { handler(token, error); });
  };
  std::weak_ptr<ZIRMessagingTokenManager> weakSelf = weak_from_this();
  // The check-in must finish before the installation ID is asked for. The preferences passed here
  // are ignored, because the fetch operation reads `authService_->checkinPreferences()` when it is
  // created.
  authService_->fetchCheckinInfoWithHandler(
      [weakSelf, installations, authorizedEntity, scope, tokenOptions, handler,
       answer](std::shared_ptr<ZIRMessagingCheckinPreferences>, platform::ErrorPtr error) {
        if (error) return answer(std::nullopt, error);
        // This only tests that the manager is still alive; the inner callback locks again, because
        // the manager may be gone by then.
        if (!weakSelf.lock()) {
          return answer(std::nullopt,
                        messagingErrorWithCode(ZIRMessagingErrorCodeInternal,
                                               "Unable to fetch token. Lost Reference to "
                                               "TokenManager"));
        }
        installations->installationIDWithCompletion(
            [weakSelf, authorizedEntity, scope, tokenOptions, handler,
             answer](const std::optional<std::string>& identifier, platform::ErrorPtr error) {
              if (error) return answer(std::nullopt, error);
              auto self = weakSelf.lock();
              if (!self) {
                return answer(std::nullopt,
                              messagingErrorWithCode(ZIRMessagingErrorCodeInternal,
                                                     "Unable to fetch token. Lost Reference to "
                                                     "TokenManager"));
              }
              const auto cached =
                  self->tokenStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope);
              const auto optionsInfo =
                  ZIRMessagingAPNSInfo::initWithTokenOptionsDictionary(tokenOptions);
              const auto cachedInfo = cached ? cached->APNSInfo() : nullptr;
              // Both null gives unchanged; exactly one null gives changed; both set gives changed
              // unless they are equal. For example, a cached record without APNS info and options
              // carrying one count as changed.
              const bool APNSInfoChanged =
                  (optionsInfo || cachedInfo) &&
                  !(optionsInfo && optionsInfo->isEqualToAPNSInfo(cachedInfo.get()));
              // A new token is fetched when the APNS info changed, when nothing is cached, or when
              // the cached record is not fresh for this installation ID; otherwise the cached
              // token is answered.
              if (APNSInfoChanged || !cached || !cached->isFreshWithIID(identifier)) {
                self->fetchNewTokenWithAuthorizedEntity(authorizedEntity, scope, identifier,
                                                        tokenOptions, handler);
              } else {
                answer(cached->token(), nullptr);
              }
            });
      });
}

// Queues a fetch whose completion notifies about the default token, saves the new record, and only
// then answers. `handler` may be null (the APNS token path passes none), so the answer wrapper
// checks it.
void ZIRMessagingTokenManager::fetchNewTokenWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope,
    const std::optional<std::string>& instanceID, const platform::Dictionary& options,
    TokenHandler handler) {
  ZIRMessagingLoggerDebug(34000, "Fetch new token for authorizedEntity: %@, scope: %@",
                          {authorizedEntity, scope});
  auto operation =
      createFetchOperationWithAuthorizedEntity(authorizedEntity, scope, options, instanceID);
  // This wrapper tolerates a null handler, unlike the one in `tokenWithAuthorizedEntity`, which is
  // only reached with a handler.
  auto answer = [handler](const std::optional<std::string>& token, platform::ErrorPtr error) {
    if (handler) onMain([handler, token, error] { handler(token, error); });
  };
  std::weak_ptr<ZIRMessagingTokenManager> weakSelf = weak_from_this();
  operation->addCompletionHandler([weakSelf, authorizedEntity, scope, options,
                                   answer](ZIRMessagingTokenOperationResult,
                                           const std::optional<std::string>& token,
                                           platform::ErrorPtr error) {
    if (error) return answer(std::nullopt, error);
    auto self = weakSelf.lock();
    if (!self) {
      return answer(std::nullopt, messagingErrorWithCode(ZIRMessagingErrorCodeInternal,
                                                         "Lost Reference to TokenManager"));
    }
    // Cancelled before a reply: there is nothing to store, and the caller learns why.
    if (!token) return answer(std::nullopt, cancelledError());
    // The refresh notification is posted only for the sender ID with the default scope, and before
    // the save has finished.
    if (self->isDefaultTokenWithAuthorizedEntity(authorizedEntity, scope)) {
      self->postTokenRefreshNotificationWithDefaultZCMToken(token);
    }
    std::optional<std::string> appID;
    // The app ID comes from the request options, not from the manager's current value.
    if (const std::string* text = options.findString(kZIRMessagingTokenOptionsZiruzadaAppIDKey)) {
      appID = *text;
    }
    auto tokenInfo = std::make_shared<ZIRMessagingTokenInfo>(
        authorizedEntity, scope, *token, ZIRMessagingCurrentAppVersion(), appID);
    // The APNS info is stored with the record, so later requests can compare it against their own
    // options.
    tokenInfo->setAPNSInfo(ZIRMessagingAPNSInfo::initWithTokenOptionsDictionary(options));
    // The caller is answered only after the save; a save error replaces the token with that error.
    self->tokenStore_->saveTokenInfo(
        tokenInfo, [authorizedEntity, scope, token, answer](platform::ErrorPtr error) {
          if (error) return answer(std::nullopt, error);
          ZIRMessagingLoggerDebug(34001,
                                  "Token fetch successful, token: %@, authorizedEntity: %@, "
                                  "scope:%@",
                                  {*token, authorizedEntity, scope});
          answer(token, nullptr);
        });
  });
  // Queued last, once the completion handler is attached.
  addOperation(operation);
}

// ---- Deleting

void ZIRMessagingTokenManager::deleteTokenWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope,
    const std::optional<std::string>& instanceID, ErrorHandler handler) {
  // The local record goes first, so the cache misses at once even if the server delete later
  // fails.
  if (tokenStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope)) {
    tokenStore_->removeTokenWithAuthorizedEntity(authorizedEntity, scope);
  }
  // Uses the check-in preferences as they are at this call, not when the operation runs.
  auto operation = createDeleteOperationWithAuthorizedEntity(
      authorizedEntity, scope, authService_->checkinPreferences(), instanceID,
      ZIRMessagingTokenActionDeleteToken);
  // Without a handler, no completion is attached, so no refresh notification is posted for the
  // default token either.
  if (handler) {
    std::weak_ptr<ZIRMessagingTokenManager> weakSelf = weak_from_this();
    operation->addCompletionHandler(
        [weakSelf, authorizedEntity, scope, handler](ZIRMessagingTokenOperationResult,
                                                     const std::optional<std::string>&,
                                                     platform::ErrorPtr error) {
          auto self = weakSelf.lock();
          if (self && self->isDefaultTokenWithAuthorizedEntity(authorizedEntity, scope)) {
            // Posting with no token leaves the token key out, which tells listeners the default
            // token is gone.
            self->postTokenRefreshNotificationWithDefaultZCMToken(std::nullopt);
          }
          onMain([handler, error] { handler(error); });
        });
  }
  addOperation(operation);
}

// Deletes the token and installation ID on the server once the installation ID is known. The
// in-memory default token is cleared only in the completion handler, which is attached only when a
// handler is given.
void ZIRMessagingTokenManager::deleteAllTokensWithHandler(ErrorHandler handler) {
  auto answer = [handler](platform::ErrorPtr error) {
    if (handler) onMain([handler, error] { handler(error); });
  };
  const auto installations = this->installations();
  if (!installations) {
    return answer(
        messagingErrorWithCode(ZIRMessagingErrorCodeMissingInstallations, kMissingCriticalInfo));
  }
  std::weak_ptr<ZIRMessagingTokenManager> weakSelf = weak_from_this();
  installations->installationIDWithCompletion(
      [weakSelf, answer, handler](const std::optional<std::string>& identifier,
                                  platform::ErrorPtr error) {
        if (error) return answer(error);
        auto self = weakSelf.lock();
        if (!self) {
          return answer(messagingErrorWithCode(ZIRMessagingErrorCodeInternal,
                                               "Lost Reference to TokenManager"));
        }
        auto checkin = self->authService_->checkinPreferences();
        // Without check-in preferences no server call is made, and success is reported.
        if (!checkin) return answer(nullptr);
        // The default scope constant is passed as both entity and scope, together with the action
        // that also deletes the installation ID.
        auto operation = self->createDeleteOperationWithAuthorizedEntity(
            ZIRMessagingTokenInfo::kDefaultScope, ZIRMessagingTokenInfo::kDefaultScope, checkin,
            identifier, ZIRMessagingTokenActionDeleteTokenAndIID);
        if (handler) {
          operation->addCompletionHandler([weakSelf, answer](ZIRMessagingTokenOperationResult,
                                                             const std::optional<std::string>&,
                                                             platform::ErrorPtr error) {
            if (auto self = weakSelf.lock()) {
              std::lock_guard lock(self->mutex_);
              self->defaultZCMToken_.reset();
            }
            answer(error);
          });
        }
        self->addOperation(operation);
      });
}

void ZIRMessagingTokenManager::deleteAllTokensLocallyWithHandler(ErrorHandler handler) {
  // Purely local; the handler goes straight to the store and is not wrapped for the main queue
  // here.
  tokenStore_->removeAllTokensWithHandler(std::move(handler));
}

// Runs the server delete, then local removal, then a no-token notification and clearing of the
// default token, then a check-in reset. A server error stops everything before local removal.
void ZIRMessagingTokenManager::deleteWithHandler(ErrorHandler handler) {
  auto answer = [handler](platform::ErrorPtr error) {
    if (handler) onMain([handler, error] { handler(error); });
  };
  std::weak_ptr<ZIRMessagingTokenManager> weakSelf = weak_from_this();
  // `answer` already wraps the handler, so this inner handler is never null and the completion
  // below is attached.
  deleteAllTokensWithHandler([weakSelf, answer](platform::ErrorPtr error) {
    if (error) return answer(error);
    auto self = weakSelf.lock();
    if (!self) {
      return answer(messagingErrorWithCode(ZIRMessagingErrorCodeInternal,
                                           "Cannot delete token. Lost reference to TokenManager"));
    }
    self->deleteAllTokensLocallyWithHandler([weakSelf, answer](platform::ErrorPtr error) {
      auto self = weakSelf.lock();
      if (self) {
        // The notification and the clearing happen even when local removal failed.
        self->postTokenRefreshNotificationWithDefaultZCMToken(std::nullopt);
        std::lock_guard lock(self->mutex_);
        self->defaultZCMToken_.reset();
      }
      // A local error, or a manager that is gone, ends here with the local result, and check-in is
      // not reset.
      if (error || !self) return answer(error);
      // The check-in reset's result becomes the final answer.
      self->authService_->resetCheckinWithHandler(answer);
    });
  });
}

// ---- Cached tokens

std::shared_ptr<ZIRMessagingTokenInfo>
ZIRMessagingTokenManager::cachedTokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                                              const std::string& scope) const {
  return tokenStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope);
}

// The default token is the one for the current sender ID with the default scope; a later change of
// the sender ID changes which records count as default.
bool ZIRMessagingTokenManager::isDefaultTokenWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope) const {
  return authorizedEntity == zcmSenderID() && scope == ZIRMessagingTokenInfo::kDefaultScope;
}

// Answers synchronously. It gives no token for an empty sender ID; otherwise it tries the
// in-memory default, then a cached record with non-empty text. If neither exists, it starts a
// fetch and returns no token; the fetched token reaches the store and the refresh notification,
// not this caller.
std::optional<std::string> ZIRMessagingTokenManager::tokenAndRequestIfNotExist() {
  const std::string senderID = zcmSenderID();
  if (senderID.empty()) return std::nullopt;
  if (auto token = defaultZCMToken(); token && !token->empty()) return token;
  // A record without a token (the default token was deleted) is no cached token.
  if (auto cached =
          cachedTokenInfoWithAuthorizedEntity(senderID, ZIRMessagingTokenInfo::kDefaultScope);
      cached && !cached->token().empty()) {
    return cached->token();
  }
  // `tokenOptions()` is empty when no APNS info is set, so the request is then declined for a
  // missing device token, unheard because the handler is empty.
  tokenWithAuthorizedEntity(senderID, ZIRMessagingTokenInfo::kDefaultScope, tokenOptions(),
                            [](const std::optional<std::string>&, platform::ErrorPtr) {});
  return std::nullopt;
}

std::optional<std::string> ZIRMessagingTokenManager::defaultZCMToken() const {
  std::lock_guard lock(mutex_);
  return defaultZCMToken_;
}

void ZIRMessagingTokenManager::postTokenRefreshNotificationWithDefaultZCMToken(
    const std::optional<std::string>& token) {
  platform::Dictionary userInfo;
  // With no token, the key is left out of userInfo; listeners read that as the default token being
  // removed.
  if (token) userInfo.set(kZIRMessagingRegistrationTokenRefreshTokenKey, *token);
  platform::NotificationCenter::defaultCenter().post(
      kZIRMessagingRegistrationTokenRefreshNotification, nullptr, std::move(userInfo));
}

// Returns false and writes nothing when the token has not changed. Otherwise it updates memory and
// writes a cache record; a no-token value is saved as a record with empty text, which
// `tokenAndRequestIfNotExist` treats as no cached token.
bool ZIRMessagingTokenManager::saveDefaultTokenInfoInKeychain(
    const std::optional<std::string>& defaultZCMToken) {
  std::optional<std::string> appID;
  std::string senderID;
  {
    std::lock_guard lock(mutex_);
    if (!hasTokenChangedFromOldToken(defaultZCMToken_, defaultZCMToken)) return false;
    // Empty text is no token, as the refresh notification tells a deleted one.
    defaultZCMToken_ =
        defaultZCMToken && !defaultZCMToken->empty() ? defaultZCMToken : std::nullopt;
    // The app ID and sender ID are read under the same lock as the update, so the record matches
    // one consistent state.
    appID = ziruzadaAppID_;
    senderID = zcmSenderID_;
  }
  auto tokenInfo = std::make_shared<ZIRMessagingTokenInfo>(
      senderID, ZIRMessagingTokenInfo::kDefaultScope, defaultZCMToken.value_or(""),
      ZIRMessagingCurrentAppVersion(), appID);
  tokenInfo->setAPNSInfo(ZIRMessagingAPNSInfo::initWithTokenOptionsDictionary(tokenOptions()));
  tokenStore_->saveTokenInfoInCache(tokenInfo);
  return true;
}

bool ZIRMessagingTokenManager::hasTokenChangedFromOldToken(
    const std::optional<std::string>& oldToken, const std::optional<std::string>& newToken) {
  // No token and empty text count alike. For example, no token against "" gives lengths 0 and 0,
  // so unchanged; "ab" against "abc" is changed; "abc" against "abd" has the same length but
  // differs, so changed.
  const std::size_t oldLength = oldToken ? oldToken->size() : 0;
  const std::size_t newLength = newToken ? newToken->size() : 0;
  if (oldLength != newLength) return true;
  return oldLength > 0 && *oldToken != *newToken;
}

// Built from the current APNS info only; empty when none is set, and it never carries the app ID.
platform::Dictionary ZIRMessagingTokenManager::tokenOptions() const {
  platform::Dictionary options;
  if (auto info = currentAPNSInfo()) {
    options.set(kZIRMessagingTokenOptionsAPNSKey, info->deviceToken());
    options.set(kZIRMessagingTokenOptionsAPNSIsSandboxKey, info->sandbox());
  }
  return options;
}

// ---- Check-in facts

std::optional<std::string> ZIRMessagingTokenManager::deviceAuthID() const {
  auto checkin = authService_->checkinPreferences();
  // Each check-in accessor gives no value when no check-in preferences are stored.
  return checkin ? std::optional(checkin->deviceID()) : std::nullopt;
}

std::optional<std::string> ZIRMessagingTokenManager::secretToken() const {
  auto checkin = authService_->checkinPreferences();
  return checkin ? std::optional(checkin->secretToken()) : std::nullopt;
}

std::optional<std::string> ZIRMessagingTokenManager::versionInfo() const {
  auto checkin = authService_->checkinPreferences();
  return checkin ? std::optional(checkin->versionInfo()) : std::nullopt;
}

bool ZIRMessagingTokenManager::hasValidCheckinInfo() const {
  auto checkin = authService_->checkinPreferences();
  return checkin && checkin->hasValidCheckinInfo();
}

// ---- Operations

void ZIRMessagingTokenManager::stopAllTokenOperations() {
  authService_->stopCheckinRequest();
  std::vector<std::weak_ptr<ZIRMessagingTokenOperation>> operations;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out under the lock, and `cancel` runs without `mutex_` held.
    operations.swap(operations_);
  }
  for (const auto& weak : operations) {
    if (auto operation = weak.lock()) operation->cancel();
  }
  // Also cancels queued operations whose tracking entry was pruned or has expired.
  tokenOperations_->cancelAllOperations();
}

std::shared_ptr<ZIRMessagingTokenFetchOperation>
ZIRMessagingTokenManager::createFetchOperationWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope,
    const platform::Dictionary& options, const std::optional<std::string>& instanceID) {
  // Captures the check-in preferences and heartbeat logger as they are when the operation is
  // created.
  return std::make_shared<ZIRMessagingTokenFetchOperation>(authorizedEntity, scope, options,
                                                           authService_->checkinPreferences(),
                                                           instanceID, heartbeatLogger_);
}

std::shared_ptr<ZIRMessagingTokenDeleteOperation>
ZIRMessagingTokenManager::createDeleteOperationWithAuthorizedEntity(
    const std::optional<std::string>& authorizedEntity, const std::optional<std::string>& scope,
    std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
    const std::optional<std::string>& instanceID, std::int64_t action) {
  return std::make_shared<ZIRMessagingTokenDeleteOperation>(
      authorizedEntity, scope, std::move(checkinPreferences), instanceID,
      static_cast<ZIRMessagingTokenAction>(action), heartbeatLogger_);
}

// ---- Refresh policy and device push token changes

bool ZIRMessagingTokenManager::checkTokenRefreshPolicyWithIID(
    const std::optional<std::string>& IID) {
  bool defaultTokenNeedsRefresh = false;
  TokenInfos stale;
  for (const auto& tokenInfo : tokenStore_->cachedTokenInfos()) {
    if (tokenInfo->isFreshWithIID(IID)) continue;
    ZIRMessagingLoggerDebug(34012,
                            "Invalidating cached token for %@ (%@) due to token is no longer "
                            "fresh.",
                            {tokenInfo->authorizedEntity(), tokenInfo->scope()});
    if (tokenInfo->isDefaultToken()) {
      defaultTokenNeedsRefresh = true;
    } else {
      stale.push_back(tokenInfo);
    }
  }
  // Stale records are collected first and removed after the scan.
  for (const auto& tokenInfo : stale) {
    tokenStore_->removeTokenWithAuthorizedEntity(tokenInfo->authorizedEntity(), tokenInfo->scope());
  }
  return defaultTokenNeedsRefresh;
}

// Returns an empty list when the new info equals the current one. Otherwise it stores the new info
// and removes, then returns, every cached record that has no APNS info or a different one.
ZIRMessagingTokenManager::TokenInfos
ZIRMessagingTokenManager::updateTokensToAPNSDeviceToken(const platform::Data& deviceToken,
                                                        bool isSandbox) {
  auto info = std::make_shared<ZIRMessagingAPNSInfo>(deviceToken, isSandbox);
  {
    std::lock_guard lock(mutex_);
    if (info->isEqualToAPNSInfo(currentAPNSInfo_.get())) return {};
    currentAPNSInfo_ = info;
  }
  TokenInfos invalidated;
  for (const auto& tokenInfo : tokenStore_->cachedTokenInfos()) {
    const auto stored = tokenInfo->APNSInfo();
    if (!stored || !info->isEqualToAPNSInfo(stored.get())) invalidated.push_back(tokenInfo);
  }
  for (const auto& tokenInfo : invalidated) {
    ZIRMessagingLoggerDebug(34011,
                            "Invalidating cached token for %@ (%@) due to APNs token change.",
                            {tokenInfo->authorizedEntity(), tokenInfo->scope()});
    tokenStore_->removeTokenWithAuthorizedEntity(tokenInfo->authorizedEntity(), tokenInfo->scope());
  }
  return invalidated;
}

void ZIRMessagingTokenManager::setAPNSToken(const std::optional<platform::Value>& APNSToken,
                                            const platform::Dictionary& userInfo) {
  // Anything but data is logged and ignored, and the current APNS info is left unchanged.
  if (!APNSToken || !APNSToken->asData()) {
    if (APNSToken) {
      const std::string name = ZIRMessagingClassNameOfValue(*APNSToken);
      ZIRMessagingLoggerDebug(22002, "Invalid APNS token type %@", {name});
    } else {
      ZIRMessagingLoggerDebug(22002, "Empty APNS token type");
    }
    return;
  }
  const platform::Data deviceToken = *APNSToken->asData();
  // Only the device token is compared here; the same token with a different sandbox flag also
  // returns early.
  if (auto current = currentAPNSInfo(); current && current->deviceToken() == deviceToken) {
    ZIRMessagingLoggerDebug(23011, "Trying to reset APNS token to the same value. Will return");
    return;
  }
  std::int64_t tokenType = 0;
  if (const platform::Value* type = userInfo.find("APNSTokenType"))
    tokenType = type->integerValue();
  // Type 1 means sandbox, type 0 or a missing type falls back to the app's sandbox check, and any
  // other value means production. For example, type 2 gives false.
  const bool isSandbox = tokenType == 1 || (tokenType == 0 && ZIRMessagingUsesSandboxAPNS());

  const TokenInfos invalidated = updateTokensToAPNSDeviceToken(deviceToken, isSandbox);
  {
    std::lock_guard lock(mutex_);
    currentAPNSInfo_ = std::make_shared<ZIRMessagingAPNSInfo>(deviceToken, isSandbox);
  }
  // Goes on only when records were invalidated or the store is empty, the case in which a default
  // token must be requested.
  if (invalidated.empty() && !tokenStore_->cachedTokenInfos().empty()) return;
  const auto installations = this->installations();
  if (!installations) return;
  std::weak_ptr<ZIRMessagingTokenManager> weakSelf = weak_from_this();
  // An installation ID error is ignored; the identifier, possibly none, is passed on to the
  // fetches.
  installations->installationIDWithCompletion([weakSelf, invalidated](
                                                  const std::optional<std::string>& identifier,
                                                  platform::ErrorPtr) {
    auto self = weakSelf.lock();
    if (!self) {
      ZIRMessagingLoggerError(23017, "Instance ID shut down during token reset. Aborting");
      return;
    }
    // Read again in the callback, so device token changes made in the meantime are used.
    const auto current = self->currentAPNSInfo();
    if (!current) {
      ZIRMessagingLoggerError(23018, "apnsTokenData was set to nil during token reset. Aborting");
      return;
    }
    platform::Dictionary options;
    options.set(kZIRMessagingTokenOptionsAPNSKey, current->deviceToken());
    options.set(kZIRMessagingTokenOptionsAPNSIsSandboxKey, current->sandbox());
    if (auto appID = self->ziruzadaAppID()) {
      options.set(kZIRMessagingTokenOptionsZiruzadaAppIDKey, *appID);
    }
    // Refetches each removed record without a handler; results reach the store and the refresh
    // notification.
    for (const auto& tokenInfo : invalidated) {
      self->fetchNewTokenWithAuthorizedEntity(tokenInfo->authorizedEntity(), tokenInfo->scope(),
                                              identifier, options, nullptr);
    }
    // With no cached records at all, the default token is requested for the current sender ID.
    if (self->tokenStore_->cachedTokenInfos().empty()) {
      self->tokenWithAuthorizedEntity(self->zcmSenderID(), ZIRMessagingTokenInfo::kDefaultScope,
                                      options,
                                      [](const std::optional<std::string>&, platform::ErrorPtr) {});
    }
  });
}

// ---- Reinstall clean-up

void ZIRMessagingTokenManager::resetCredentialsIfNeeded() {
  // A stored check-in plist means this is not a fresh install, so there is nothing to clean up.
  if (authService_->hasCheckinPlist()) return;
  auto checkin = authService_->checkinPreferences();
  if (!checkin) {
    ZIRMessagingLoggerDebug(33009,
                            "App reset detected but no valid checkin auth preferences found. Will "
                            "not delete server token registrations.");
    return;
  }
  // The credentials of the earlier install, kept to delete its registrations once they are
  // gone from storage.
  auto kept =
      std::make_shared<ZIRMessagingCheckinPreferences>(checkin->deviceID(), checkin->secretToken());
  std::weak_ptr<ZIRMessagingTokenManager> weakSelf = weak_from_this();
  authService_->resetCheckinWithHandler([weakSelf, kept](platform::ErrorPtr error) {
    if (error) {
      ZIRMessagingLoggerError(33003,
                              "Couldn't remove cached checkin preferences for a fresh install. "
                              "Error: %@",
                              {error->description()});
    } else {
      ZIRMessagingLoggerDebug(33002,
                              "Removed cached checkin preferences from Keychain because this is a "
                              "fresh install.");
    }
    // The server clean-up needs both credentials; if either is empty, only the reset is done.
    if (kept->deviceID().empty() || kept->secretToken().empty()) return;
    ZIRMessagingLoggerDebug(33006,
                            "Resetting old checkin and deleting server token registrations.");
    if (auto self = weakSelf.lock()) self->didDeleteZCMScopedTokensForCheckin(kept);
  });
}

void ZIRMessagingTokenManager::didDeleteZCMScopedTokensForCheckin(
    std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences) {
  // No entity, scope or instance ID is given; the delete relies only on the kept credentials of
  // the earlier install.
  auto operation = createDeleteOperationWithAuthorizedEntity(
      std::nullopt, std::nullopt, std::move(checkinPreferences), std::nullopt,
      ZIRMessagingTokenActionDeleteToken);
  // The result is only logged; no caller is waiting on it.
  operation->addCompletionHandler([](ZIRMessagingTokenOperationResult,
                                     const std::optional<std::string>&, platform::ErrorPtr error) {
    if (error) {
      ZIRMessagingLoggerDebug(34006, "Failed to delete RCM server registrations on app reset.");
    } else {
      ZIRMessagingLoggerDebug(34007, "Successfully deleted RCM server registrations on app reset");
    }
  });
  addOperation(operation);
}

// ---- Properties

std::string ZIRMessagingTokenManager::zcmSenderID() const {
  // Each property accessor copies under `mutex_`, so callbacks on other queues never read a
  // half-written value.
  std::lock_guard lock(mutex_);
  return zcmSenderID_;
}

void ZIRMessagingTokenManager::setZcmSenderID(std::string senderID) {
  std::lock_guard lock(mutex_);
  zcmSenderID_ = std::move(senderID);
}

std::optional<std::string> ZIRMessagingTokenManager::ziruzadaAppID() const {
  std::lock_guard lock(mutex_);
  return ziruzadaAppID_;
}

void ZIRMessagingTokenManager::setZiruzadaAppID(std::optional<std::string> appID) {
  std::lock_guard lock(mutex_);
  ziruzadaAppID_ = std::move(appID);
}

std::shared_ptr<ZIRMessagingCheckinStore> ZIRMessagingTokenManager::checkinStore() const {
  std::lock_guard lock(mutex_);
  return checkinStore_;
}

void ZIRMessagingTokenManager::setCheckinStore(std::shared_ptr<ZIRMessagingCheckinStore> store) {
  std::lock_guard lock(mutex_);
  checkinStore_ = std::move(store);
}

std::shared_ptr<ZIRMessagingAPNSInfo> ZIRMessagingTokenManager::currentAPNSInfo() const {
  std::lock_guard lock(mutex_);
  return currentAPNSInfo_;
}

std::shared_ptr<ZIRInstallations> ZIRMessagingTokenManager::installations() const {
  std::lock_guard lock(mutex_);
  return installations_;
}

void ZIRMessagingTokenManager::setInstallations(std::shared_ptr<ZIRInstallations> installations) {
  std::lock_guard lock(mutex_);
  installations_ = std::move(installations);
}
