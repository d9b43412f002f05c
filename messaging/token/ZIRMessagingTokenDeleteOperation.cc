/*
 * Builds the unregister request for one token, or for every token along with the installation
 * identifier's registration, then turns the server's reply into a finish result.
 * performTokenOperation reads the device identifier from the check-in credentials, so those
 * credentials must be set before it runs. It adds the scope and the optional sender and app
 * identifier to the body, then sends the request. handleResponseWithData leaves the reading of the
 * reply to readDeleteTokenReply and never finishes with a token.
 */
#include "messaging/token/ZIRMessagingTokenDeleteOperation.h"

#include <utility>

#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"

ZIRMessagingTokenDeleteOperation::ZIRMessagingTokenDeleteOperation(
    std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
    std::optional<std::string> instanceID, ZIRMessagingTokenAction action,
    std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger)
    : ZIRMessagingTokenOperation(action, std::move(authorizedEntity), std::move(scope), {},
                                 std::move(checkinPreferences), std::move(instanceID),
                                 std::move(heartbeatLogger)) {}

void ZIRMessagingTokenDeleteOperation::performTokenOperation() {
  platform::URLRequest request = tokenRequest();
  // Every unregister body starts from the standard items and carries "delete=true"; the
  // credentials pointer is dereferenced without a check.
  auto items = standardQueryItemsWithDeviceID(checkinPreferences()->deviceID(), scope());
  items.emplace_back("delete", "true");
  // Only the delete-everything action adds "iid-operation=delete"; any other action removes just
  // the token for this entity and scope.
  if (action() == ZIRMessagingTokenActionDeleteTokenAndIID) {
    items.emplace_back("iid-operation", "delete");
  }
  if (authorizedEntity()) items.emplace_back("sender", *authorizedEntity());
  // An empty instance identifier counts as absent, so no "appid" item is sent.
  if (instanceID() && !instanceID()->empty()) items.emplace_back("appid", *instanceID());

  const std::string body = queryText(items);
  request.body = platform::Data::fromString(body);
  ZIRMessagingLoggerDebug(41000, "Unregister request to %@ content: %@", {request.url, body});
  send(std::move(request));
}

void ZIRMessagingTokenDeleteOperation::handleResponseWithData(
    std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
    platform::ErrorPtr error) {
  // A null refusal means success, and the operation then finishes with an empty token.
  platform::ErrorPtr refusal = readDeleteTokenReply(data, response, error);
  const auto result =
      refusal ? ZIRMessagingTokenOperationError : ZIRMessagingTokenOperationSucceeded;
  finishWithResult(result, {}, std::move(refusal));
}
