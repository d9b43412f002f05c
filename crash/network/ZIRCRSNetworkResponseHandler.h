// ZIRCRSNetworkResponseHandler: the crash reporter's rules for a finished HTTP exchange: the
// server's "Retry-After", whether the content type is the one the request accepted, which
// transport errors are worth another try, the kind of a status code and the errors of the
// "ZIRCRSNetworkError" domain. Stateless; every call answers on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/url_session.h"

inline constexpr const char* kZIRCRSNetworkErrorDomain = "ZIRCRSNetworkError";

enum ZIRCRSNetworkErrorCode : std::int64_t {
  ZIRCRSNetworkErrorRetryableStatus = -1,
  ZIRCRSNetworkErrorTaskNotCreated = -3,
  ZIRCRSNetworkErrorUnexpectedResponse = -4,
  ZIRCRSNetworkErrorRequestRejected = -5,
  ZIRCRSNetworkErrorRetryLimitReached = -6,
};

enum ZIRCRSHTTPResponseKind : std::int64_t {
  ZIRCRSHTTPResponseKindOK = 0,
  ZIRCRSHTTPResponseKindUnexpected = 1,
  ZIRCRSHTTPResponseKindRejected = 2,
  ZIRCRSHTTPResponseKindRetry = 3,
  ZIRCRSHTTPResponseKindSlowDown = 4,
};

// The four user-info entries of a response error.
inline constexpr const char* kZIRCRSNetworkErrorTypeKey = "type";
inline constexpr const char* kZIRCRSNetworkErrorStatusCodeKey = "status_code";
inline constexpr const char* kZIRCRSNetworkErrorRequestIDKey = "request_id";
inline constexpr const char* kZIRCRSNetworkErrorContentTypeKey = "content_type";

// Where the platform keeps why a background task was cancelled.
inline constexpr const char* kZIRCRSURLErrorBackgroundTaskCancelledReasonKey =
    "NSURLErrorBackgroundTaskCancelledReasonKey";

class ZIRCRSNetworkResponseHandler {
 public:
  // A response the exchange may lack (an attempt that failed before any answer).
  using Response = std::optional<platform::HTTPURLResponse>;

  // The header's value, none without a response or without the header. Header names are
  // matched without regard to case, as HTTP defines them.
  static std::optional<std::string> headerForResponse(const Response& response,
                                                      const std::string& key);
  // Seconds: 2 without "Retry-After" or for a negative value, else the header's decimal
  // reading (0 for text that is not a number; very large values may read as infinity).
  static double retryValueForResponse(const Response& response);
  static std::optional<std::string> requestIdForResponse(const Response& response);
  static bool contentTypeForResponse(const Response& response, const platform::URLRequest& request);
  // The background-cancellation reason of a cancelled request, else -1.
  static std::int64_t cancelReasonFromURLError(const platform::ErrorPtr& error);
  static bool retryableURLError(const platform::ErrorPtr& error);
  static platform::ErrorPtr errorForCode(std::int64_t code, platform::Dictionary userInfo = {});
  // None for kind 0; otherwise -4, -5 or -1 with "type", "status_code", "request_id" and
  // "content_type".
  static platform::ErrorPtr errorForResponse(const Response& response, ZIRCRSHTTPResponseKind kind,
                                             long status);
  // Calls the handler once, synchronously, with the kind and the status (0 without a response).
  static void clientResponseType(const Response& response,
                                 const std::function<void(ZIRCRSHTTPResponseKind, long)>& handler);
  // Calls the block once, synchronously, with whether to try again and the error, if any.
  static void
  handleCompletedResponse(const Response& response, const platform::URLRequest& originalRequest,
                          const platform::ErrorPtr& error,
                          const std::function<void(bool retry, platform::ErrorPtr)>& block);
};
