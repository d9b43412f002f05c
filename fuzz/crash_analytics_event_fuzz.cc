// An analytics event's parameters as the crash reporter's listener may be handed them: values of
// every kind (dates, data, numbers that are not finite, text that is not UTF-8), nested past the
// JSON reader's depth, many of them or long texts, through ZIRCRSZOZAZazezDictionaryToJSON.
// Nothing crashes, hangs or fills memory; what converts reads back as the same dictionary; a
// dictionary holding a kind JSON cannot carry, or nested deeper than the bound, converts to
// nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"
#include "platform/date.h"
#include "platform/json.h"
#include "platform/value.h"

namespace {

using fuzz::FuzzInput;
using platform::Value;

// Past the converter's depth bound, so that both sides of it come up, and few enough values that
// one input stays small in memory.
constexpr std::size_t kBuildDepth = kZIRCRSAnalyticsEventMaximumDepth + 8;
constexpr std::size_t kBuildValues = 3 * kZIRCRSAnalyticsEventMaximumValues;
constexpr std::size_t kBuildTextBytes = 3 * kZIRCRSAnalyticsEventMaximumTextBytes;

struct Builder {
  FuzzInput& in;
  std::size_t values = 0;
  std::size_t textBytes = 0;
  // What makes a dictionary not JSON, whatever its size.
  bool notJSON = false;
  // Of the containers, the top dictionary being 1.
  std::size_t deepest = 0;

  std::string text(std::string made) {
    textBytes += made.size();
    return textBytes > kBuildTextBytes ? std::string() : made;
  }

  // A value inside a container at depth - 1; a container made here is at depth.
  Value value(std::size_t depth) {
    if (++values > kBuildValues) return Value();
    const std::uint8_t kind = in.byte();
    switch (kind % 12) {
    case 0:
      return Value();
    case 1:
      return Value((kind & 0x10) != 0);
    case 2:
      return Value(static_cast<std::int64_t>(in.integer(8)));
    case 3:
      return Value(in.integer(8));
    case 4: {
      const double real = in.real();
      if (!std::isfinite(real)) notJSON = true;
      return Value(real);
    }
    case 5:
      return Value(text(in.shortText()));
    case 6:
      // A long text without a long input: a byte repeated up to 2 MiB.
      return Value(text(std::string(in.integer(3) % (2u << 20), static_cast<char>(in.byte()))));
    case 7:
      notJSON = true;
      return Value(platform::Date::fromTimeIntervalSince1970(in.real()));
    case 8: {
      notJSON = true;
      const std::string bytes = in.shortText();
      return Value(platform::Data(bytes.data(), bytes.size()));
    }
    case 9:
    case 10: {
      if (depth > kBuildDepth) return Value();
      if (depth > deepest) deepest = depth;
      platform::Array array;
      const std::size_t count = in.integer(2) % (kZIRCRSAnalyticsEventMaximumValues + 16);
      for (std::size_t i = 0; i < count && values < kBuildValues; ++i) {
        array.push_back(value(depth + 1));
      }
      return Value(std::move(array));
    }
    default:
      if (depth > kBuildDepth) return Value();
      return Value(dictionary(depth));
    }
  }

  platform::Dictionary dictionary(std::size_t depth) {
    if (depth > deepest) deepest = depth;
    platform::Dictionary dictionary;
    const std::size_t count = in.byte();
    for (std::size_t i = 0; i < count && values < kBuildValues; ++i) {
      std::string key = text(in.shortText());
      // A repeated key would replace a value already counted in the flags above.
      if (dictionary.contains(key)) continue;
      dictionary.set(std::move(key), value(depth + 1));
    }
    return dictionary;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const bool absent = in.byte() == 0xff;
  Builder builder{in};
  // The dictionary itself is depth 1, as the converter counts.
  const platform::Dictionary parameters = builder.dictionary(1);
  const std::optional<std::string> text =
      ZIRCRSZOZAZazezDictionaryToJSON(absent ? std::nullopt : std::optional(parameters));
  if (absent) {
    fuzz::fuzzCheck(!text, "no dictionary converts to nothing");
    return 0;
  }
  if (builder.notJSON || builder.deepest > kZIRCRSAnalyticsEventMaximumDepth) {
    fuzz::fuzzCheck(!text, "what JSON cannot carry, or deeper than the bound, converts to nothing");
  }
  if (text) {
    const std::optional<Value> read = platform::json::parse(*text);
    fuzz::fuzzCheck(read.has_value(), "what converts is JSON the reader takes");
    fuzz::fuzzCheck(*read == Value(parameters), "what converts reads back as the same dictionary");
  }
  return 0;
}
