// Calls a method of the script engine's strings on a receiver of any UTF-16 text (lone
// surrogates included) with arguments of any kind: numbers of any bits, texts that are regular
// expression patterns for "match" and "search", and replacement functions that answer or fail.
// The checks hold each method to its result kind, keep every string within the length bound
// and every piece of a text within that text.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPStatementValue.h"
#include "fuzz/fuzz_input.h"

namespace {

const char16_t* const kStringMethods[] = {
    u"charAt",      u"concat",   u"hasOwnProperty",    u"indexOf",
    u"lastIndexOf", u"match",    u"replace",           u"search",
    u"slice",       u"split",    u"substring",         u"toLowerCase",
    u"toUpperCase", u"toString", u"toLocaleLowerCase", u"toLocaleUpperCase",
    u"trim",        u"padStart",
};
constexpr std::size_t kStringMethodCount = sizeof kStringMethods / sizeof kStringMethods[0];

// Pieces of patterns, so that the fuzzer reaches groups, classes and nested quantifiers
// sooner than it would byte by byte.
const char16_t* const kPatternPieces[] = {u"(a+)+$", u"[0-9]+", u"(", u"\\d{2,}", u"^", u"$",
                                          u".*",     u"(?i)",   u"[", u"\\",      u"|", u"\\p{L}"};
constexpr std::size_t kPatternPieceCount = sizeof kPatternPieces / sizeof kPatternPieces[0];

// Two bytes a code unit, so that any unit (a lone surrogate among them) can come up.
std::u16string unitsOf(const std::string& bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                          static_cast<unsigned char>(bytes[i + 1])));
  }
  return units;
}

std::u16string textOf(fuzz::FuzzInput& input) {
  switch (input.byte() % 3) {
  case 0:
    return APMPUTF16FromUTF8(input.shortText());
  case 1:
    return unitsOf(input.shortText());
  default: {
    std::u16string pattern;
    for (int pieces = input.byte() % 4; pieces >= 0; --pieces)
      pattern += kPatternPieces[input.byte() % kPatternPieceCount];
    return pattern + APMPUTF16FromUTF8(input.shortText());
  }
  }
}

// A replacement function: one that hands back its first argument, and one whose body fails.
APMPValue functionOf(fuzz::FuzzInput& input, const APMPScopePtr& scope) {
  APMPValues body;
  if (input.byte() % 2 == 0) {
    body.push_back(std::make_shared<APMPStatementValue>(
        u"36",
        APMPValues{std::make_shared<APMPStatementValue>(u"15", APMPValues{APMPString(u"found")})}));
  } else {
    body.push_back(std::make_shared<APMPStatementValue>(
        u"3", APMPValues{APMPString(u"undeclared"), APMPNumber(1)}));
  }
  return APMPObjectManager::functionValueWithFunctionName(u"f", {u"found", u"at", u"whole"},
                                                          std::move(body), scope);
}

APMPValue argumentOf(fuzz::FuzzInput& input, const APMPScopePtr& scope) {
  switch (input.byte() % 7) {
  case 0:
    return APMPUndefined();
  case 1:
    return APMPNull();
  case 2:
    return APMPBoolean(input.byte() % 2 == 1);
  case 3:
    return APMPNumber(input.real());
  case 4:
    // Small integers, where positions and limits mean something.
    return APMPNumber(static_cast<double>(static_cast<std::int8_t>(input.byte())));
  case 5:
    return functionOf(input, scope);
  default:
    return APMPString(textOf(input));
  }
}

bool isOneOf(const std::u16string& method, std::initializer_list<const char16_t*> names) {
  for (const char16_t* name : names) {
    if (method == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::u16string method = kStringMethods[input.byte() % kStringMethodCount];
  APMPRuntime runtime;
  const APMPScopePtr scope = runtime.getRunScope();
  APMPValues arguments;
  for (int count = input.byte() % 4; count > 0; --count)
    arguments.push_back(argumentOf(input, scope));
  const std::u16string receiver =
      input.byte() % 2 == 0 ? APMPUTF16FromUTF8(input.rest()) : unitsOf(input.rest());

  APMPBudget::Activation activation(&runtime.budget());
  APMPStringValue value(receiver);
  APMPError error;
  const APMPValue result = value.applyWithName(method, arguments, scope, &error);
  fuzz::fuzzCheck(result != nullptr, "a method always returns a value");
  fuzz::fuzzCheck(method != u"padStart" || error.isRuntime(kAPMPErrorNoSuchMethod),
                  "an unknown method fails with error 17");
  fuzz::fuzzCheck(error.domain != APMPErrorDomain::RegularExpression ||
                      isOneOf(method, {u"match", u"search"}),
                  "only patterns give the regular-expression error");
  if (error) return 0;

  const APMPValueKind kind = result->kind();
  if (isOneOf(method, {u"indexOf", u"lastIndexOf", u"search"})) {
    fuzz::fuzzCheck(kind == APMPValueKind::Number, "positions are numbers");
    const double position = static_cast<const APMPNumberValue&>(*result).value();
    fuzz::fuzzCheck(position >= -1 && position <= static_cast<double>(receiver.size()),
                    "a position lies within the text or is -1");
  } else if (method == u"hasOwnProperty") {
    fuzz::fuzzCheck(kind == APMPValueKind::Boolean, "hasOwnProperty answers a boolean");
  } else if (isOneOf(method, {u"match", u"split"})) {
    fuzz::fuzzCheck(kind == APMPValueKind::Array ||
                        (method == u"match" && kind == APMPValueKind::Null),
                    "match and split answer arrays (match also null)");
    if (kind == APMPValueKind::Array) {
      for (const APMPValue& piece : static_cast<const APMPArrayValue&>(*result).slots()) {
        fuzz::fuzzCheck(piece->kind() == APMPValueKind::String, "pieces are strings");
        const auto& text = static_cast<const APMPStringValue&>(*piece).value();
        fuzz::fuzzCheck(text.size() <= receiver.size(), "a piece is never longer than the text");
        fuzz::fuzzCheck(receiver.find(text) != std::u16string::npos,
                        "a piece is a part of the text");
      }
    }
  } else {
    fuzz::fuzzCheck(kind == APMPValueKind::String, "the other methods answer strings");
    const auto& text = static_cast<const APMPStringValue&>(*result).value();
    fuzz::fuzzCheck(text.size() <= kAPMPMaxStringLength, "strings stay within the length bound");
    if (isOneOf(method, {u"charAt", u"slice", u"substring", u"trim"})) {
      fuzz::fuzzCheck(receiver.find(text) != std::u16string::npos, "a piece is a part of the text");
    }
    if (method == u"toString") fuzz::fuzzCheck(text == receiver, "toString keeps the text");
  }
  return 0;
}
