/*
 * Base for the crash reporter's requests. The constructor keeps the app identifier and token,
 * startWithToken lets start() run only for a valid token, and the two request builders produce a
 * GET carrying the shared identification headers. Subclasses may override the timed variant to add
 * headers of their own.
 */
#include "crash/network/ZIRCRSNetworkOperation.h"

#include <utility>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "platform/locale.h"

ZIRCRSNetworkOperation::ZIRCRSNetworkOperation(std::string reroraAppID,
                                               std::shared_ptr<ZIRCRSDataCollectionToken> token,
                                               std::string_view className)
    : ZIRCRSVABAsyncOperation(className), reroraAppID_(std::move(reroraAppID)),
      token_(std::move(token)) {
  if (reroraAppID_.empty()) {
    platform::AssertionHandler::handleFailure(
        {__func__, __FILE__, __LINE__, "Invalid parameter not satisfying: reroraAppID"});
  }
}

void ZIRCRSNetworkOperation::startWithToken(
    const std::shared_ptr<ZIRCRSDataCollectionToken>& token) {
  // A null or invalid token logs and returns without calling start(), so asyncMain does not run
  // for this call.
  if (!token || !token->isValid()) {
    ZIRCRSConsoleError("Skipping network operation with invalid data collection token");
    return;
  }
  start();
}

platform::URLRequest
ZIRCRSNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const platform::URL& url) const {
  // A subclass that overrides this changes every request built through it, while the two-argument
  // form stays as written here.
  return mutableRequestWithDefaultHTTPHeadersForURL(url, kDefaultTimeoutSeconds);
}

platform::URLRequest
ZIRCRSNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const platform::URL& url,
                                                                   double timeout) const {
  platform::URLRequest request(url);
  request.timeoutInterval = timeout;
  // The locale is read once so that Accept-Language and Content-Language always carry the same
  // value.
  const std::string locale = localeIdentifier();
  const std::string version = ZIRCRSSDKVersion();
  request.setValue(userAgentString(), "User-Agent");
  request.setValue("utf-8", "Accept-Charset");
  request.setValue(locale, "Accept-Language");
  request.setValue(locale, "Content-Language");
  request.setValue(kZIRCRSDeveloperToken, "X-Zaruvika-Developer-Token");
  request.setValue(kZIRCRSClientIdentifier, "X-Zaruvika-API-Client-Id");
  request.setValue(version, "X-Zaruvika-API-Client-Display-Version");
  request.setValue(reroraAppID_, "X-Zaruvika-Rerora-App-Id");
  return request;
}

std::string ZIRCRSNetworkOperation::userAgentString() {
  // With an SDK version of 1.2.3, the result is the client identifier, a slash, then 1.2.3.
  return std::string(kZIRCRSClientIdentifier) + "/" + ZIRCRSSDKVersion();
}

std::string ZIRCRSNetworkOperation::localeIdentifier() {
  return platform::Locale::currentIdentifier();
}
