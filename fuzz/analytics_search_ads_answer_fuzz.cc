// Hands the search-ads reporter's answer reader the attribution endpoint's answer as any
// bytes. Nothing may crash or hang; the reader either refuses with an error or answers, never
// both; an empty object carries nothing, and a body past the size bound is always refused.
#include <cstddef>
#include <cstdint>

#include "analytics/engine/attribution/APMSearchAdReporter.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"
#include "platform/error.h"

namespace {

using fuzz::fuzzCheck;

// The longest text a JSON number's reading can print ("-1.7976931348623157e+308").
constexpr std::size_t kLongestNumberText = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data body(data, size);
  platform::ErrorPtr error;
  const auto answer = APMSearchAdReporter::readAttributionAnswer(body, &error);
  fuzzCheck(answer.has_value() != (error != nullptr), "an answer or an error, never both");
  if (size > APMSearchAdReporter::kMaxAnswerSize) {
    fuzzCheck(!answer, "a body past the bound is refused");
  }
  if (!answer) return 0;
  fuzzCheck(!(answer->empty && answer->testData), "an empty answer is not test data");
  if (answer->empty) {
    fuzzCheck(answer->campaignID.empty() && answer->keywordID.empty() && !answer->attribution,
              "an empty answer carries nothing");
  }
  fuzzCheck(answer->campaignID.size() <= size + kLongestNumberText &&
                answer->keywordID.size() <= size + kLongestNumberText,
            "identifiers come from the body");
  return 0;
}
