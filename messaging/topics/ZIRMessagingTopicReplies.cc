// The reading of the topic service's replies, apart from the operation that sends the requests
// (and asks the token manager for the token and the check-in).
#include <string>
#include <string_view>
#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/topics/ZIRMessagingTopicOperation.h"
#include "platform/format.h"
#include "platform/text.h"

namespace {

enum : std::int64_t {
  kLogFetchError = 17001,
  kLogMissingToken = 17002,
  kLogEmptyReply = 17004,
};

constexpr const char* kEmptyReplyReason = "Invalid registration response - zero length.";

}  // namespace

ZIRMessagingTopicOperation::Reply
ZIRMessagingTopicOperation::readTopicReply(const std::optional<platform::Data>& data,
                                           platform::ErrorPtr transportError) {
  if (transportError) {
    // The cancel that caused it has finished the operation already.
    if (transportError->code() == platform::URLErrorCancelled)
      return {.cancelled = true, .error = nullptr};
    ZIRMessagingLoggerDebug(kLogFetchError, "Device registration HTTP fetch error. Error Code: %ld",
                            {transportError->code()});
    return {.error = std::move(transportError)};
  }
  if (!data || data->empty()) {
    ZIRMessagingLoggerDebug(kLogEmptyReply, "%@", {kEmptyReplyReason});
    return {.error = messagingErrorWithCode(ZIRMessagingErrorCodeUnknown, kEmptyReplyReason)};
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data->bytes()), data->size());
  const bool isText = platform::text::isValidUTF8(bytes);
  // "token" and at least one more piece once split at "=".
  if (isText && bytes.starts_with("token=")) return {};
  // Bytes that are not text have no text to show.
  const platform::Value shown =
      isText ? platform::Value(std::string(bytes)) : platform::Value(nullptr);
  const std::string reason = platform::format(
      "Invalid registration response :'%@'. It is missing 'token' field.", {shown});
  ZIRMessagingLoggerDebug(kLogMissingToken, "%@", {reason});
  return {.error = messagingErrorWithCode(ZIRMessagingErrorCodeUnknown, reason)};
}
