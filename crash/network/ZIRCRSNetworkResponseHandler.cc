/*
 * Classifies a finished HTTP exchange for the crash reporter's operations. handleCompletedResponse
 * first looks for a transport error; otherwise it asks clientResponseType for the kind of status.
 * For an OK answer it checks the content type against the request's Accept header, and it builds
 * any error through errorForResponse. The anonymous-namespace helpers supply the header names,
 * status lists, ASCII case folding and splitting those steps need. Nothing is kept between calls.
 */
#include "crash/network/ZIRCRSNetworkResponseHandler.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kRetryAfterHeader = "Retry-After";
constexpr const char* kRequestIDHeader = "X-Request-Id";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kAcceptHeader = "Accept";
constexpr const char* kAcceptCharsetHeader = "Accept-Charset";
// The space after the semicolon is part of the separator. "application/json;charset=utf-8"
// therefore does not split, and its whole text is compared with Accept.
constexpr std::string_view kCharsetSeparator = "; charset=";
constexpr double kDefaultRetryValue = 2;

// 408, 420 and 429 are not here; clientResponseType sends them to the retrying kinds.
constexpr std::array<long, 11> kRejectedStatuses = {400, 401, 403, 404, 406, 410,
                                                    411, 413, 419, 422, 431};
// Only these count as success; any other status such as 206 or 302 falls through to Unexpected.
constexpr std::array<long, 5> kOKStatuses = {200, 201, 202, 204, 304};

template <std::size_t N> bool contains(const std::array<long, N>& list, long status) {
  return std::find(list.begin(), list.end(), status) != list.end();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Only the ASCII letters A to Z are folded, so any other byte must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The pieces between every occurrence of the separator, as the platform's split gives them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Each pass records the text before the next separator and moves past it. "a; charset=b" gives
  // "a" and "b", while text without the separator gives one piece, so the result is never empty.
  // The separator must be non-empty, or start would never advance.
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos;
       start = at + separator.size()) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::optional<std::string> ZIRCRSNetworkResponseHandler::headerForResponse(const Response& response,
                                                                           const std::string& key) {
  if (!response) return std::nullopt;
  return response->valueForHeaderField(key);
}

double ZIRCRSNetworkResponseHandler::retryValueForResponse(const Response& response) {
  const std::optional<std::string> header = headerForResponse(response, kRetryAfterHeader);
  if (!header) return kDefaultRetryValue;
  // A numeric reading of 0 passes the negative check and is returned as 0 seconds.
  const double value = platform::Value(*header).doubleValue();
  return value < 0 ? kDefaultRetryValue : value;
}

std::optional<std::string>
ZIRCRSNetworkResponseHandler::requestIdForResponse(const Response& response) {
  return headerForResponse(response, kRequestIDHeader);
}

bool ZIRCRSNetworkResponseHandler::contentTypeForResponse(const Response& response,
                                                          const platform::URLRequest& request) {
  const std::optional<std::string> accept = request.valueForHeader(kAcceptHeader);
  // A request that names no Accept type takes any content type, even a missing one.
  if (!accept) return true;
  const std::optional<std::string> contentType = headerForResponse(response, kContentTypeHeader);
  if (!contentType) return false;
  const std::vector<std::string_view> pieces = split(*contentType, kCharsetSeparator);
  // pieces[0] always exists because split returns at least one piece. For example,
  // "application/json; charset=UTF-8" against Accept "application/json" passes here, and "UTF-8"
  // then matches "utf-8" below.
  if (!equalsIgnoringCase(pieces[0], *accept)) return false;
  const std::optional<std::string> acceptCharset = request.valueForHeader(kAcceptCharsetHeader);
  // A content type with no charset part passes even when the request named a charset.
  if (acceptCharset && pieces.size() >= 2) return equalsIgnoringCase(pieces[1], *acceptCharset);
  return true;
}

std::int64_t
ZIRCRSNetworkResponseHandler::cancelReasonFromURLError(const platform::ErrorPtr& error) {
  if (!error || error->domain() != platform::kURLErrorDomain ||
      error->code() != platform::URLErrorCancelled) {
    return -1;
  }
  // Reached only for a cancelled request in the URL error domain; a missing or non-numeric reason
  // still yields -1.
  const platform::Value& reason =
      error->userInfo()[kZIRCRSURLErrorBackgroundTaskCancelledReasonKey];
  return reason.isNumber() ? reason.integerValue() : -1;
}

bool ZIRCRSNetworkResponseHandler::retryableURLError(const platform::ErrorPtr& error) {
  if (!error || error->domain() != platform::kURLErrorDomain) return false;
  const std::int64_t code = error->code();
  // Codes in this list are never retried, and the line below also excludes -1206 through -1200
  // inclusive. Any other URL-domain code, for example -1001, is retryable, while errors of every
  // other domain are not.
  static constexpr std::array<std::int64_t, 11> kNotRetryable = {
      -995, -1000, -1002, -1007, -1010, -1012, -1013, -1022, -1100, -1101, -1103};
  if (std::find(kNotRetryable.begin(), kNotRetryable.end(), code) != kNotRetryable.end()) {
    return false;
  }
  return !(code <= -1200 && code >= -1206);
}

platform::ErrorPtr ZIRCRSNetworkResponseHandler::errorForCode(std::int64_t code,
                                                              platform::Dictionary userInfo) {
  return platform::makeError(kZIRCRSNetworkErrorDomain, code, std::move(userInfo));
}

platform::ErrorPtr ZIRCRSNetworkResponseHandler::errorForResponse(const Response& response,
                                                                  ZIRCRSHTTPResponseKind kind,
                                                                  long status) {
  std::int64_t code;
  // Retry and SlowDown both take the default branch and become code -1; the kind itself stays in
  // the "type" entry, so callers can still tell them apart.
  switch (kind) {
  case ZIRCRSHTTPResponseKindOK:
    return nullptr;
  case ZIRCRSHTTPResponseKindUnexpected:
    code = ZIRCRSNetworkErrorUnexpectedResponse;
    break;
  case ZIRCRSHTTPResponseKindRejected:
    code = ZIRCRSNetworkErrorRequestRejected;
    break;
  default:
    code = ZIRCRSNetworkErrorRetryableStatus;
    break;
  }
  // A missing request ID or content type is stored as an empty string, so all four keys are always
  // present.
  return errorForCode(
      code, platform::Dictionary{
                {kZIRCRSNetworkErrorTypeKey, static_cast<std::int64_t>(kind)},
                {kZIRCRSNetworkErrorStatusCodeKey, static_cast<std::int64_t>(status)},
                {kZIRCRSNetworkErrorRequestIDKey, requestIdForResponse(response).value_or("")},
                {kZIRCRSNetworkErrorContentTypeKey,
                 headerForResponse(response, kContentTypeHeader).value_or("")},
            });
}

void ZIRCRSNetworkResponseHandler::clientResponseType(
    const Response& response, const std::function<void(ZIRCRSHTTPResponseKind, long)>& handler) {
  if (!response) {
    handler(ZIRCRSHTTPResponseKindUnexpected, 0);
    return;
  }
  const long status = response->statusCode;
  ZIRCRSHTTPResponseKind kind = ZIRCRSHTTPResponseKindUnexpected;
  // The tests run in order. For example, 503 misses the first four and lands in the 5xx range as
  // Retry, while 418 matches nothing and stays Unexpected.
  if (contains(kRejectedStatuses, status)) {
    kind = ZIRCRSHTTPResponseKindRejected;
  } else if (status == 420 || status == 429) {
    kind = ZIRCRSHTTPResponseKindSlowDown;
  } else if (status == 408) {
    kind = ZIRCRSHTTPResponseKindRetry;
  } else if (contains(kOKStatuses, status)) {
    kind = ZIRCRSHTTPResponseKindOK;
  } else if (status >= 500 && status <= 599) {
    kind = ZIRCRSHTTPResponseKindRetry;
  }
  handler(kind, status);
}

void ZIRCRSNetworkResponseHandler::handleCompletedResponse(
    const Response& response, const platform::URLRequest& originalRequest,
    const platform::ErrorPtr& error, const std::function<void(bool, platform::ErrorPtr)>& block) {
  if (error) {
    // A transport error decides on its own; the response is not classified even when present.
    block(retryableURLError(error), error);
    return;
  }
  clientResponseType(response, [&](ZIRCRSHTTPResponseKind kind, long status) {
    switch (kind) {
    case ZIRCRSHTTPResponseKindOK:
      // An OK status whose content type does not match is reported as Unexpected with the real
      // status, and it is not retried.
      if (contentTypeForResponse(response, originalRequest)) {
        block(false, nullptr);
      } else {
        block(false, errorForResponse(response, ZIRCRSHTTPResponseKindUnexpected, status));
      }
      return;
    case ZIRCRSHTTPResponseKindUnexpected:
    case ZIRCRSHTTPResponseKindRejected:
      block(false, errorForResponse(response, kind, status));
      return;
    case ZIRCRSHTTPResponseKindRetry:
    case ZIRCRSHTTPResponseKindSlowDown:
      block(true, errorForResponse(response, kind, status));
      return;
    }
  });
}
