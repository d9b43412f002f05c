// Reads the topic service's answer to a subscribe or unsubscribe request as any bytes, as the
// topic operation does: success exactly for UTF-8 text that begins with "token=", a code-0
// messaging error with a reason for anything else (the empty answer with its own reason).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/topics/ZIRMessagingTopicOperation.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto reply =
      ZIRMessagingTopicOperation::readTopicReply(platform::Data::fromString(text), nullptr);
  fuzz::fuzzCheck(!reply.cancelled, "only a cancelled transfer is taken as cancelled");
  if (platform::text::isValidUTF8(text) && text.starts_with("token=")) {
    fuzz::fuzzCheck(reply.error == nullptr, "a token answer succeeds");
    return 0;
  }
  const auto& error = reply.error;
  fuzz::fuzzCheck(error && error->domain() == kZIRMessagingErrorDomain && error->code() == 0 &&
                      error->localizedFailureReason(),
                  "any other answer gives a code-0 messaging error with a reason");
  if (text.empty()) {
    fuzz::fuzzCheck(error->localizedFailureReason() ==
                        "Invalid registration response - zero length.",
                    "an empty answer says so");
  }
  return 0;
}
