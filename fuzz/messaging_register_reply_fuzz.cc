// Reads the token service's answer to a register request as the fetch operation does: a
// non-empty one-line token, a messaging error of code 0 or 2001 with a reason, or (only for an
// answer naming "PHONE_REGISTRATION_ERROR", while the process has retries left) a retry after
// 2^retries seconds. The first byte gives the retries made so far.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingTokenFetchOperation.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const int retries = input.byte() % (ZIRMessagingTokenFetchOperation::kMaxRetries + 2);
  const std::string text = input.rest();

  std::size_t parsedBytes = 0;
  for (const auto& [key, value] : ZIRMessagingTokenFetchOperation::parseFetchTokenResponse(text)) {
    parsedBytes += key.size() + value.size();
  }
  fuzz::fuzzCheck(parsedBytes <= text.size(), "the parsed fields hold no more than the answer");

  const auto reply = ZIRMessagingTokenFetchOperation::readFetchTokenReply(
      platform::Data::fromString(text), nullptr, retries);
  const int outcomes =
      (reply.token ? 1 : 0) + (reply.error ? 1 : 0) + (reply.retryDelaySeconds ? 1 : 0);
  fuzz::fuzzCheck(outcomes == 1, "a reply gives exactly one of token, error and retry");
  if (reply.token) {
    fuzz::fuzzCheck(!reply.token->empty() && reply.token->find('\n') == std::string::npos &&
                        platform::text::isValidUTF8(*reply.token),
                    "a token read is one non-empty line of text");
  } else if (reply.retryDelaySeconds) {
    fuzz::fuzzCheck(text.find("PHONE_REGISTRATION_ERROR") != std::string::npos &&
                        retries < ZIRMessagingTokenFetchOperation::kMaxRetries &&
                        *reply.retryDelaySeconds == std::ldexp(1.0, retries),
                    "only a registration error with retries left is retried, after 2^n s");
  } else {
    fuzz::fuzzCheck(reply.error->domain() == kZIRMessagingErrorDomain &&
                        (reply.error->code() == 0 || reply.error->code() == 2001) &&
                        reply.error->localizedFailureReason(),
                    "a refused answer gives a messaging error with a reason");
  }
  return 0;
}
