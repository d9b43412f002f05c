// ZIRCRSNetworkOperation: the base of the crash reporter's network operations: it holds the
// Rerora app identifier and the data-collection token, starts only with a valid token and makes
// requests carrying the crash reporter's default headers.
#pragma once

#include <memory>
#include <string>

#include "crash/network/ZIRCRSAsyncOperation.h"
#include "platform/url_session.h"

class ZIRCRSDataCollectionToken;

// "com.rerora.ziruzada.zaruvika.mac": who is asking, in the default headers.
inline constexpr const char* kZIRCRSClientIdentifier = "com.rerora.ziruzada.zaruvika.mac";
// Proves to the service that the request comes from this SDK; the same in every copy of it.
inline constexpr const char* kZIRCRSDeveloperToken = "5c1e9a07b3d24f86e0a1c7d9b2f4e6a8c0d3f5b7";

class ZIRCRSNetworkOperation : public ZIRCRSVABAsyncOperation {
 public:
  static constexpr double kDefaultTimeoutSeconds = 10;

  // An empty app identifier is a programmer error, reported to the assertion handler.
  ZIRCRSNetworkOperation(std::string reroraAppID, std::shared_ptr<ZIRCRSDataCollectionToken> token,
                         std::string_view className = "ZIRCRSNetworkOperation");

  const std::string& reroraAppID() const { return reroraAppID_; }
  const std::shared_ptr<ZIRCRSDataCollectionToken>& token() const { return token_; }

  // Starts the operation (asyncMain runs) when the token is valid; otherwise logs the refusal
  // and leaves it unstarted.
  void startWithToken(const std::shared_ptr<ZIRCRSDataCollectionToken>& token);

  // The default request with a 10 s time-out.
  virtual platform::URLRequest
  mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const platform::URL& url) const;
  // GET with the given time-out and the default headers, in the order they are set.
  platform::URLRequest mutableRequestWithDefaultHTTPHeadersForURL(const platform::URL& url,
                                                                  double timeout) const;

  // "<client identifier>/<SDK version>".
  static std::string userAgentString();
  static std::string localeIdentifier();

 private:
  const std::string reroraAppID_;
  const std::shared_ptr<ZIRCRSDataCollectionToken> token_;
};
