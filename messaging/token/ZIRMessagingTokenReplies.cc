// The reading of the token service's replies, apart from the operations that send the
// requests (and ask installations for an auth token first).
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingTokenDeleteOperation.h"
#include "messaging/token/ZIRMessagingTokenFetchOperation.h"
#include "platform/text.h"

namespace {

// Replies are read as "key=value" lines; a fetch succeeds on a non-empty "token" value, otherwise
// "Error" is inspected.
constexpr const char* kTokenKey = "token";
constexpr const char* kErrorKey = "Error";
// Matched against the parts of the Error value split at ':'.
constexpr const char* kPhoneRegistrationError = "PHONE_REGISTRATION_ERROR";
constexpr const char* kIdentityResetError = "RST";

// The reply as text: bytes that are not UTF-8 read as none, like an empty reply.
std::string replyText(const std::optional<platform::Data>& data) {
  // No data gives the empty string, which the readers report as an empty response.
  std::string text = data ? data->toString() : std::string();
  if (!platform::text::isValidUTF8(text)) text.clear();
  return text;
}

// Always returns at least one part: "a:b:" gives "a", "b", "", and an empty text gives one empty
// part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::map<std::string, std::string>
ZIRMessagingTokenFetchOperation::parseFetchTokenResponse(std::string_view response) {
  std::map<std::string, std::string> parsed;
  // Example: "token=abc\nx=1=2\nbad" yields token→abc and x→1; the line without '=' is skipped and
  // a repeated key keeps its last value.
  for (std::string_view line : split(response, '\n')) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = line.substr(equals + 1);
    // What follows a second "=" is dropped.
    value = value.substr(0, value.find('='));
    parsed[std::string(line.substr(0, equals))] = std::string(value);
  }
  return parsed;
}

ZIRMessagingTokenFetchOperation::Reply ZIRMessagingTokenFetchOperation::readFetchTokenReply(
    const std::optional<platform::Data>& data, const platform::ErrorPtr& error, int retriesSoFar) {
  if (error) {
    // A transport error is returned unchanged, with no retry delay.
    const std::int64_t code = error->code();
    ZIRMessagingLoggerDebug(40001, "Token fetch HTTP error. Error Code: %ld", {code});
    return {std::nullopt, error, std::nullopt};
  }
  const std::string text = replyText(data);
  if (text.empty()) {
    return {std::nullopt, messagingErrorWithCode(ZIRMessagingErrorCodeUnknown, "Empty response."),
            std::nullopt};
  }
  const auto parsed = parseFetchTokenResponse(text);
  // The token wins even when an Error key is also present; an empty token value falls through to
  // the Error check.
  if (auto token = parsed.find(kTokenKey); token != parsed.end() && !token->second.empty()) {
    return {token->second, nullptr, std::nullopt};
  }
  if (auto found = parsed.find(kErrorKey); found != parsed.end() && !found->second.empty()) {
    bool phoneRegistrationError = false;
    bool identityReset = false;
    // A value such as "PHONE_REGISTRATION_ERROR:RST" sets both flags; the retry takes precedence
    // while retries remain.
    for (std::string_view part : split(found->second, ':')) {
      phoneRegistrationError = phoneRegistrationError || part == kPhoneRegistrationError;
      identityReset = identityReset || part == kIdentityResetError;
    }
    if (phoneRegistrationError && retriesSoFar < kMaxRetries) {
      // The delay is 2 to the power retriesSoFar: 1, 2, 4 for 0, 1, 2 retries. Once retriesSoFar
      // reaches kMaxRetries a phone-registration error no longer retries and goes on to the RST
      // check or the generic error.
      return {std::nullopt, nullptr, std::ldexp(1.0, retriesSoFar)};
    }
    if (identityReset) {
      const char* reason = "Identity is invalid. Server request identity reset.";
      ZIRMessagingLoggerDebug(22001, reason);
      return {std::nullopt, messagingErrorWithCode(ZIRMessagingErrorCodeInvalidIdentity, reason),
              std::nullopt};
    }
  }
  // Reached when neither key has a value or the Error value names neither recognised part.
  const char* reason = "Invalid fetch response, expected 'token' or 'Error' key";
  ZIRMessagingLoggerDebug(40002, reason);
  return {std::nullopt, messagingErrorWithCode(ZIRMessagingErrorCodeUnknown, reason), std::nullopt};
}

platform::ErrorPtr ZIRMessagingTokenDeleteOperation::readDeleteTokenReply(
    const std::optional<platform::Data>& data,
    const std::optional<platform::HTTPURLResponse>& response, const platform::ErrorPtr& error) {
  if (error) {
    const std::int64_t code = error->code();
    ZIRMessagingLoggerDebug(41001, "Device unregister HTTP fetch error. Error code: %ld", {code});
    return error;
  }
  const std::string text = replyText(data);
  if (text.empty()) return messagingErrorWithCode(ZIRMessagingErrorCodeUnknown, "Empty response.");
  // Only the prefix is checked; the rest of the reply is ignored.
  if (text.starts_with("deleted=") || text.starts_with("token=")) return nullptr;
  // The response as the platform describes it: its address and status.
  const std::string described = response ? "<HTTPURLResponse " + response->url + " status " +
                                               std::to_string(response->statusCode) + ">"
                                         : std::string("(null)");
  const std::string reason = "Invalid unregister response " + described;
  ZIRMessagingLoggerDebug(41002, "%@", {reason});
  return messagingErrorWithCode(ZIRMessagingErrorCodeUnknown, reason);
}
