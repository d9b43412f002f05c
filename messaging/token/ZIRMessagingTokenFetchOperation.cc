/*
 * Builds and sends the register request and reads its reply, retrying on the main queue when the
 * reply asks for it. performTokenOperation puts the check-in version, client agent and today's
 * heartbeat code in headers. It puts the device, scope, sender, app identifier and optional push
 * and app-ID options in the body. handleResponseWithData passes the process-wide retry count to
 * readFetchTokenReply, which decides between finishing and retrying. A retry waits for the
 * returned delay, bumps the shared counter and calls performTokenOperation again on the same
 * operation.
 */
#include "messaging/token/ZIRMessagingTokenFetchOperation.h"

#include <atomic>
#include <utility>

#include "foundation/VEVEza.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "platform/dispatch.h"

namespace {

// Shared by every fetch of the process and never reset, so the automatic retries of a whole
// run stay bounded.
std::atomic<int> gRetryCount{0};

}  // namespace

ZIRMessagingTokenFetchOperation::ZIRMessagingTokenFetchOperation(
    std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    platform::Dictionary options,
    std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
    std::optional<std::string> instanceID,
    std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger)
    : ZIRMessagingTokenOperation(ZIRMessagingTokenActionFetch, std::move(authorizedEntity),
                                 std::move(scope), std::move(options),
                                 std::move(checkinPreferences), std::move(instanceID),
                                 std::move(heartbeatLogger)) {}

int ZIRMessagingTokenFetchOperation::retryCount() { return gRetryCount.load(); }

void ZIRMessagingTokenFetchOperation::performTokenOperation() {
  platform::URLRequest request = tokenRequest();
  request.setValue(checkinPreferences()->versionInfo(), "info");
  request.setValue(VEVEza::ziruzadaUserAgent(), "X-ziruzada-client");
  // With no heartbeat logger the header still goes out, carrying "0".
  const std::int64_t heartbeatCode =
      heartbeatLogger() ? heartbeatLogger()->heartbeatCodeForToday() : 0;
  request.setValue(std::to_string(heartbeatCode), "X-ziruzada-client-log-type");

  auto items = standardQueryItemsWithDeviceID(checkinPreferences()->deviceID(), scope());
  // An absent authorized entity sends an empty "sender" and an empty "X-subtype"; both items
  // always carry the same value.
  const std::string entity = authorizedEntity().value_or("");
  items.emplace_back("sender", entity);
  items.emplace_back("X-subtype", entity);
  if (instanceID() && !instanceID()->empty()) items.emplace_back("appid", *instanceID());
  const platform::Value* deviceToken = options().find(kZIRMessagingTokenOptionsAPNSKey);
  const platform::Value* sandbox = options().find(kZIRMessagingTokenOptionsAPNSIsSandboxKey);
  // The push token goes out only when the device token is data and the sandbox flag is a number;
  // if the token cannot be turned into text, an empty "apns_token" is still sent.
  if (deviceToken && deviceToken->asData() && sandbox && sandbox->isNumber()) {
    items.emplace_back(
        "apns_token",
        ZIRMessagingAPNSTokenString(*deviceToken->asData(), sandbox->boolValue()).value_or(""));
  }
  // Only a text value adds "viz_app_id"; a value of any other kind is skipped without a word.
  if (const std::string* appID = options().findString(kZIRMessagingTokenOptionsZiruzadaAppIDKey)) {
    items.emplace_back("viz_app_id", *appID);
  }

  const std::string body = queryText(items);
  request.body = platform::Data::fromString(body);
  ZIRMessagingLoggerDebug(40000, "Register request to %@ content: %@", {request.url, body});
  send(std::move(request));
}

void ZIRMessagingTokenFetchOperation::handleResponseWithData(
    std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse>,
    platform::ErrorPtr error) {
  // The current count goes to the reader, so whether another retry is offered depends on every
  // earlier fetch in the process, not on this one alone.
  const Reply reply = readFetchTokenReply(data, error, gRetryCount.load());
  if (!reply.retryDelaySeconds) {
    // With no delay the reply is final: it succeeds only when a token is present, and the reader's
    // error is passed on as it is.
    finishWithResult(reply.token ? ZIRMessagingTokenOperationSucceeded
                                 : ZIRMessagingTokenOperationError,
                     reply.token, reply.error);
    return;
  }
  // A weak reference means the pending delay does not keep the operation alive; if the operation
  // is released first, the retry is dropped.
  std::weak_ptr<ZIRMessagingTokenFetchOperation> weakSelf =
      std::static_pointer_cast<ZIRMessagingTokenFetchOperation>(shared_from_this());
  platform::Queue::main()->after(*reply.retryDelaySeconds, [weakSelf] {
    auto self = weakSelf.lock();
    // An operation that already finished is not finished again.
    if (!self || self->isFinished()) return;
    // A cancelled operation asks nothing more.
    if (self->isCancelled()) {
      self->finishWithResult(ZIRMessagingTokenOperationCancelled, {}, nullptr);
      return;
    }
    // The count goes up before the request is sent again, so each retry that fires is counted
    // once, whatever its reply.
    gRetryCount.fetch_add(1);
    self->performTokenOperation();
  });
}
