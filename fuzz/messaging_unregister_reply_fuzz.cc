// Reads the token service's answer to an unregister request as the delete operation does:
// success exactly for UTF-8 text that begins with "deleted=" or "token=", otherwise a messaging
// error of code 0 with a reason.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingTokenDeleteOperation.h"
#include "platform/text.h"
#include "platform/url_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::HTTPURLResponse response;
  response.url = "http://127.0.0.1/register";
  response.statusCode = 200;
  const auto error = ZIRMessagingTokenDeleteOperation::readDeleteTokenReply(
      platform::Data::fromString(text), response, nullptr);
  const bool accepted = platform::text::isValidUTF8(text) &&
                        (text.starts_with("deleted=") || text.starts_with("token="));
  if (accepted) {
    fuzz::fuzzCheck(error == nullptr, "a deletion answer succeeds");
  } else {
    fuzz::fuzzCheck(error && error->domain() == kZIRMessagingErrorDomain && error->code() == 0 &&
                        error->localizedFailureReason(),
                    "any other answer gives a code-0 messaging error with a reason");
  }
  return 0;
}
