// The registration-token and topic calls of ZIRMessaging, and how it learns of and announces a
// changed default token.
#include <utility>

#include "foundation/VEVEza.h"
#include "foundation/ZIVAzudezu.h"
#include "installations/ZIRInstallations.h"
#include "messaging/ZIRMessaging.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingTokenInfo.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "messaging/topics/ZIRMessagingPubSub.h"
#include "messaging/topics/ZIRMessagingTopicOperation.h"
#include "platform/dispatch.h"
#include "platform/format.h"
#include "platform/run_loop.h"

namespace {

// The sender ID from the default app's options. It is an empty string when there is no default
// app, no options or no sender ID, and the token calls below reject an empty sender ID with an
// error.
std::string defaultSenderID() {
  const auto app = VEVEza::defaultApp();
  const auto options = app ? app->options() : nullptr;
  return options ? options->RCMSenderID().value_or("") : std::string();
}

}  // namespace

// Asks the token manager for its cached token, or has it request one. Without a token manager
// there is no token.
std::optional<std::string> ZIRMessaging::ZCMToken() {
  const auto manager = tokenManager();
  return manager ? manager->tokenAndRequestIfNotExist() : std::nullopt;
}

// Both default-token calls use the default app's sender ID. Without one configured, they reach the
// empty-sender-ID branch and report an error to the completion.
void ZIRMessaging::tokenWithCompletion(TokenCompletion completion) {
  retrieveZCMTokenForSenderID(defaultSenderID(), std::move(completion));
}

void ZIRMessaging::deleteTokenWithCompletion(ErrorCompletion completion) {
  deleteZCMTokenForSenderID(defaultSenderID(), std::move(completion));
}

// Completions are optional throughout: each one is checked before it is called.
void ZIRMessaging::retrieveZCMTokenForSenderID(const std::string& senderID,
                                               TokenCompletion completion) {
  if (senderID.empty()) {
    static constexpr const char* kDescription =
        "Couldn't fetch token because a Sender ID was not supplied. A valid Sender ID is "
        "required to fetch an ZCM token";
    ZIRMessagingLoggerError(2020, "%@", {kDescription});
    if (completion)
      completion(std::nullopt, messagingErrorWithCode(ZIRMessagingErrorCodeMissingAuthorizedEntity,
                                                      kDescription));
    return;
  }
  // The options carry the APNS device token only when one is set. The fetch still goes ahead
  // without it, and the warning asks for another fetch once the APNS token arrives.
  platform::Dictionary options;
  if (const auto apnsToken = APNSToken()) {
    options.set(kZIRMessagingTokenOptionsAPNSKey, *apnsToken);
  } else {
    ZIRMessagingLoggerWarning(2022,
                              "APNS device token not set before retrieving ZCM Token for Sender "
                              "ID '%@'.Be sure to re-retrieve the ZCM token once the APNS device "
                              "token is set.",
                              {senderID});
  }
  const auto manager = tokenManager();
  if (!manager) return;
  // The wrapper passes the token and error on unchanged, so the caller sees exactly what the
  // manager reports.
  manager->tokenWithAuthorizedEntity(
      senderID, ZIRMessagingTokenInfo::kDefaultScope, options,
      [completion = std::move(completion)](const std::optional<std::string>& token,
                                           platform::ErrorPtr error) {
        if (completion) completion(token, std::move(error));
      });
}

// Deleting needs the installation ID first, and that lookup runs asynchronously. Only after it
// succeeds does the token manager delete the token for this sender ID and default scope.
void ZIRMessaging::deleteZCMTokenForSenderID(const std::string& senderID,
                                             ErrorCompletion completion) {
  if (senderID.empty()) {
    static constexpr const char* kDescription =
        "Couldn't delete token because a Sender ID was not supplied. A valid Sender ID is "
        "required to delete an ZCM token";
    ZIRMessagingLoggerError(2021, "%@", {kDescription});
    if (completion)
      completion(messagingErrorWithCode(ZIRMessagingErrorCodeMissingDeviceID, kDescription));
    return;
  }
  // No installations client and a failed lookup both give the same invalid-identity error, so
  // callers see one code for either case.
  const auto installations = this->installations();
  if (!installations) {
    if (completion) {
      completion(messagingErrorWithCode(ZIRMessagingErrorCodeInvalidIdentity,
                                        "Failed to get installation ID."));
    }
    return;
  }
  // The pending lookup holds only a weak reference, so it does not keep the messaging object
  // alive. If the object is gone when the lookup finishes, nothing more happens.
  std::weak_ptr<ZIRMessaging> weakSelf = weak_from_this();
  installations->installationIDWithCompletion(
      [weakSelf, senderID, completion = std::move(completion)](
          const std::optional<std::string>& identifier, platform::ErrorPtr error) {
        if (error) {
          if (completion) {
            completion(messagingErrorWithCode(ZIRMessagingErrorCodeInvalidIdentity,
                                              "Failed to get installation ID."));
          }
          return;
        }
        auto self = weakSelf.lock();
        const auto manager = self ? self->tokenManager() : nullptr;
        if (!manager) return;
        manager->deleteTokenWithAuthorizedEntity(senderID, ZIRMessagingTokenInfo::kDefaultScope,
                                                 identifier,
                                                 [completion](platform::ErrorPtr error) {
                                                   if (completion) completion(std::move(error));
                                                 });
      });
}

// Deletes all data through the token manager. On success with auto-init enabled, it fetches a new
// default token and reports only that fetch's error. Otherwise it reports success with no error.
void ZIRMessaging::deleteDataWithCompletion(ErrorCompletion completion) {
  const auto manager = tokenManager();
  if (!manager) return;
  std::weak_ptr<ZIRMessaging> weakSelf = weak_from_this();
  manager->deleteWithHandler(
      [weakSelf, completion = std::move(completion)](platform::ErrorPtr error) {
        // A delete error goes straight to the completion, and no new token is fetched.
        if (error) {
          if (completion) completion(std::move(error));
          return;
        }
        auto self = weakSelf.lock();
        if (self && self->isAutoInitEnabled()) {
          self->tokenWithCompletion(
              [completion](const std::optional<std::string>&, platform::ErrorPtr error) {
                if (completion) completion(std::move(error));
              });
          return;
        }
        if (completion) completion(nullptr);
      });
}

// A topic that already has the prefix is kept as it is; any other topic gets the prefix added. The
// prefixed form must then pass validation. An empty or invalid topic gives none.
std::optional<std::string> ZIRMessaging::normalizeTopic(const std::string& topic) {
  if (topic.empty()) return std::nullopt;
  std::string prefixed = ZIRMessagingPubSub::hasTopicsPrefix(topic)
                             ? topic
                             : ZIRMessagingPubSub::addPrefixToTopic(topic);
  if (!ZIRMessagingPubSub::isValidTopicWithPrefix(prefixed)) return std::nullopt;
  return prefixed;
}

void ZIRMessaging::subscribeToTopic(const std::string& topic, ErrorCompletion completion) {
  changeSubscription(topic, true, std::move(completion));
}

void ZIRMessaging::unsubscribeFromTopic(const std::string& topic, ErrorCompletion completion) {
  changeSubscription(topic, false, std::move(completion));
}

// Subscribing and unsubscribing share this path. A prefixed topic is still accepted, only with a
// warning. First a token is fetched for the manager's sender ID, not the default app's. Only after
// that succeeds is the topic normalized and handed to the pub/sub client.
void ZIRMessaging::changeSubscription(const std::string& topic, bool subscribe,
                                      ErrorCompletion completion) {
  if (ZIRMessagingPubSub::hasTopicsPrefix(topic)) {
    ZIRMessagingLoggerWarning(2024,
                              subscribe ? "Format '%@' is deprecated. Only '%@' should be used in "
                                          "subscribeToTopic."
                                        : "Format '%@' is deprecated. Only '%@' should be used in "
                                          "unsubscribeFromTopic.",
                              {topic, ZIRMessagingPubSub::removePrefixFromTopic(topic)});
  }
  const auto manager = tokenManager();
  if (!manager) return;
  // The callback holds only a weak reference, so a pending token fetch does not keep the messaging
  // object alive.
  std::weak_ptr<ZIRMessaging> weakSelf = weak_from_this();
  retrieveZCMTokenForSenderID(
      manager->zcmSenderID(), [weakSelf, topic, subscribe, completion = std::move(completion)](
                                  const std::optional<std::string>&, platform::ErrorPtr error) {
        // A token error is logged with the operation's own code, then handed to the completion
        // unchanged.
        if (error) {
          const std::string description = error->localizedDescription();
          if (subscribe) {
            ZIRMessagingLoggerError(2010,
                                    "The subscription operation failed due to an error getting "
                                    "the ZCM token: %@.",
                                    {description});
          } else {
            ZIRMessagingLoggerError(2012,
                                    "The unsubscription operation failed due to an error getting "
                                    "the ZCM token: %@.",
                                    {description});
          }
          if (completion) completion(std::move(error));
          return;
        }
        auto self = weakSelf.lock();
        if (!self) return;
        // Because the topic is checked only after the token arrives, an invalid name is reported
        // only once a token fetch has succeeded.
        if (const auto normalized = normalizeTopic(topic)) {
          const auto topics = self->pubsub();
          if (!topics) return;
          ZIRMessagingPubSub::Handler handler = [completion](platform::ErrorPtr error) {
            if (completion) completion(std::move(error));
          };
          if (subscribe) {
            topics->subscribeToTopic(*normalized, std::move(handler));
          } else {
            topics->unsubscribeFromTopic(*normalized, std::move(handler));
          }
          return;
        }
        // An unparsable topic gets its own error code, and the name the caller passed is quoted
        // unchanged in the description.
        const std::string description =
            platform::format(subscribe ? "Cannot parse topic name: '%@'. Will not subscribe."
                                       : "Cannot parse topic name: '%@'. Will not unsubscribe.",
                             {topic});
        ZIRMessagingLoggerError(subscribe ? 2009 : 2011, "%@", {description});
        if (completion)
          completion(messagingErrorWithCode(kZIRMessagingErrorCodeInvalidTopicName, description));
      });
}

// ---- Default token changes

void ZIRMessaging::defaultZCMTokenWasRefreshed(const platform::Notification& notification) {
  // A missing key means the token was cleared, and none is passed on. A key holding something
  // other than text is ignored with a debug log, so the saved token stays as it was.
  const platform::Value* object =
      notification.userInfo.find(kZIRMessagingRegistrationTokenRefreshTokenKey);
  if (object && !object->isString()) {
    ZIRMessagingLoggerDebug(2015, "Invalid default ZCM token type %@",
                            {ZIRMessagingClassNameOfValue(*object)});
    return;
  }
  updateDefaultZCMToken(object ? std::optional<std::string>(*object->asString()) : std::nullopt);
}

void ZIRMessaging::updateDefaultZCMToken(const std::optional<std::string>& defaultZCMToken) {
  const auto manager = tokenManager();
  if (!manager) return;
  // Refreshes come on the session's thread and the start-up check on the installations
  // client's: the manager compares and saves in one step, so only one of two callers with the
  // same token tells the delegate, and every change saved is told.
  if (!manager->saveDefaultTokenInfoInKeychain(defaultZCMToken)) return;
  notifyDelegateOfZCMTokenAvailability();
  // Only a saved change gets this far, since an unchanged token returns above. So the delegate
  // notice and the topic sync happen once for each change.
  if (const auto topics = pubsub()) topics->scheduleSync(true);
}

// Everything after this hop runs on the main thread. Calls from other threads re-enter this method
// there through a weak reference. The token is read from the manager when this runs, not passed
// in, so two quick changes may both report the latest token.
void ZIRMessaging::notifyDelegateOfZCMTokenAvailability() {
  if (!platform::RunLoop::isMainThread()) {
    std::weak_ptr<ZIRMessaging> weakSelf = weak_from_this();
    platform::Queue::main()->async([weakSelf] {
      if (auto self = weakSelf.lock()) self->notifyDelegateOfZCMTokenAvailability();
    });
    return;
  }
  const auto manager = tokenManager();
  const std::optional<std::string> token = manager ? manager->defaultZCMToken() : std::nullopt;
  // The delegate is told only if it answers the registration-token selector. The notification
  // below is posted in every case.
  if (const auto delegate = this->delegate();
      delegate && platform::ObjectRuntime::respondsToSelector(
                      *delegate, kZIRMessagingDidReceiveRegistrationTokenSelector.name)) {
    platform::ObjectRuntime::send(*delegate, kZIRMessagingDidReceiveRegistrationTokenSelector,
                                  *this, token);
  }
  platform::Dictionary userInfo;
  // With no token, the user info is left empty and has no token key.
  if (token) userInfo.set(kZIRMessagingRegistrationTokenRefreshedTokenKey, *token);
  platform::NotificationCenter::defaultCenter().post(
      kZIRMessagingRegistrationTokenRefreshedNotification, nullptr, std::move(userInfo));
}

// Takes the same path as a saved change but saves nothing, so it reports whatever token the
// manager holds now.
void ZIRMessaging::notifyRefreshedZCMToken() { notifyDelegateOfZCMTokenAvailability(); }
