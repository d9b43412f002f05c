// The methods of string values. Every index, length and position counts UTF-16 code units;
// every string a method makes is bounded by kAPMPMaxStringLength and charged to the budget
// before it is built, so no method can be driven into filling memory.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPBuiltinEvaluators.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPValueFunctions.h"
#include "platform/locale.h"
#include "platform/regex.h"

namespace {

// Refuses a string of `units` code units that would be too long, and charges the budget for
// it; to be called before the string is built.
bool mayMakeString(std::size_t units, APMPError* error) {
  // The length is checked before charging, so an over-long request is refused with the length
  // error and charges nothing.
  if (units > kAPMPMaxStringLength) return APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
  return APMPBudget::chargeCurrent(units, error);
}

// The view is copied only after the check and the charge succeed, so a refused string is never
// built.
APMPValue newString(std::u16string_view text, APMPError* error) {
  if (!mayMakeString(text.size(), error)) return APMPUndefined();
  return APMPString(std::u16string(text));
}

// The strings become a new array of the calling scope; its slots are charged like any growth.
APMPValue newArrayOfStrings(std::vector<std::u16string_view> pieces, std::size_t units,
                            const APMPScopePtr& scope, APMPError* error) {
  // Too many pieces is a length error, found before anything is charged.
  if (pieces.size() > kAPMPMaxArrayLength) {
    APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
    return APMPUndefined();
  }
  // One unit per slot plus the code units of all the strings; for example, three pieces of 2 units
  // each charge 3 + 6 = 9.
  if (!APMPBudget::chargeCurrent(pieces.size() + units, error)) return APMPUndefined();
  APMPValues elements;
  elements.reserve(pieces.size());
  for (const auto piece : pieces) elements.push_back(APMPString(std::u16string(piece)));
  return APMPObjectManager::arrayValueWithArray(std::move(elements), scope);
}

// The number reading, truncated: NaN gives 0, 2.7 gives 2 and −2.7 gives −2, while infinities pass
// through for the callers to clamp.
double integerOf(const APMPValue& value, APMPError* error) {
  return APMPToInteger(value->doubleValueOrError(error));
}

// The first argument's string, or "undefined" when there is none.
std::u16string searchStringOf(const APMPValues& arguments, APMPError* error) {
  // A missing search value is read as the text "undefined", so calling indexOf with no argument on
  // "undefined" finds it at 0.
  if (arguments.empty()) return u"undefined";
  return arguments[0]->stringValueOrError(error);
}

// Positions as "slice" reads them: negative ones count back from the end; the result lies in
// 0 … len. Clamping happens on doubles, so infinities and huge values land on the ends.
std::size_t relativePosition(double position, std::size_t length) {
  // With length 5: −2 gives 3, −10 gives 0, 3 gives 3, 7 gives 5, and +∞ gives 5.
  const double len = static_cast<double>(length);
  if (position < 0) return static_cast<std::size_t>(std::max(position + len, 0.0));
  return static_cast<std::size_t>(std::min(position, len));
}

std::size_t clampedPosition(double position, std::size_t length) {
  // Clamps without counting back from the end: with length 5, −3 gives 0 and 9 gives 5.
  return static_cast<std::size_t>(std::clamp(position, 0.0, static_cast<double>(length)));
}

// Patterns come from the program and the receiver from events: both are hostile, so a pattern
// that does not compile and a search that runs out of time or stack end alike, with the
// platform's error for an unusable regular expression.
std::shared_ptr<const platform::RegularExpression> compiledPattern(const std::u16string& pattern,
                                                                   APMPError* error) {
  // Null when the pattern does not compile; the error is set here, so callers only need to test
  // the pointer.
  auto expression = platform::RegularExpression::make(APMPUTF8FromUTF16(pattern), false);
  if (!expression) APMPSetRegularExpressionError(error);
  return expression;
}

std::optional<platform::RegularExpression::Match>
firstMatch(const std::u16string& pattern, const std::u16string& receiver, APMPError* error) {
  auto expression = compiledPattern(pattern, error);
  if (!expression) return std::nullopt;
  // An empty optional means the search itself failed and carries the regular expression error; a
  // match whose found flag is false is an ordinary miss with no error.
  auto match = expression->firstMatch(receiver);
  if (!match) APMPSetRegularExpressionError(error);
  return match;
}

using CaseMapping = std::int32_t (*)(UChar* destination, std::int32_t capacity, const UChar* source,
                                     std::int32_t length, const char* locale, UErrorCode* status);

// Full case mapping, where one unit may become several; `locale` "" is the root locale.
APMPValue caseMapped(const std::u16string& receiver, CaseMapping mapping, const char* locale,
                     APMPError* error) {
  // ICU takes int32_t lengths, so longer receivers are refused before any cast.
  if (receiver.size() > static_cast<std::size_t>(INT32_MAX)) {
    APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
    return APMPUndefined();
  }
  const auto length = static_cast<std::int32_t>(receiver.size());
  // The first attempt uses a buffer the size of the receiver, which is enough whenever the mapping
  // keeps the length.
  std::u16string mapped(receiver.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t needed = mapping(mapped.data(), length, receiver.data(), length, locale, &status);
  // The mapped text is longer than the buffer: for example, "ß" upper-cased in the root locale
  // becomes "SS" (2 needed for a capacity of 1). The needed length is charged, and the mapping
  // runs again into a buffer of exactly that size.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    if (!mayMakeString(static_cast<std::size_t>(needed), error)) return APMPUndefined();
    mapped.assign(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    needed = mapping(mapped.data(), needed, receiver.data(), length, locale, &status);
  } else if (!mayMakeString(static_cast<std::size_t>(std::max(needed, 0)), error)) {
    return APMPUndefined();
  }
  // ICU fails only for want of memory here; the engine has nothing better to offer than the
  // length error.
  if (U_FAILURE(status) || needed < 0) {
    APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
    return APMPUndefined();
  }
  // When the mapping shortens the text, the buffer is longer than the result, so it is cut to the
  // length ICU reported.
  mapped.resize(static_cast<std::size_t>(needed));
  return APMPString(std::move(mapped));
}

// ---- The handlers

APMPValue charAt(const std::u16string& receiver, const APMPValues& arguments, const APMPScopePtr&,
                 APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 1, error)) return APMPUndefined();
  // No argument reads as index 0.
  const double index = arguments.empty() ? 0 : integerOf(arguments[0], error);
  if (*error) return APMPUndefined();
  // An index out of range gives the empty string without charging anything; for example, charAt(2)
  // and charAt(−1) on "ab" both give "".
  if (index < 0 || index >= static_cast<double>(receiver.size())) return APMPString(u"");
  return newString(std::u16string_view(receiver).substr(static_cast<std::size_t>(index), 1), error);
}

APMPValue concat(const std::u16string& receiver, const APMPValues& arguments, const APMPScopePtr&,
                 APMPError* error) {
  // joined starts as a copy of the receiver, and the arguments are converted and appended in
  // order; the first conversion that fails ends the call.
  std::u16string joined = receiver;
  for (const auto& argument : arguments) {
    const std::u16string text = argument->stringValueOrError(error);
    if (*error) return APMPUndefined();
    // The room left is the maximum minus the current length, with the length capped at the maximum
    // so the subtraction never wraps. An argument longer than that room is a length error before
    // anything is appended.
    if (text.size() > kAPMPMaxStringLength - std::min(joined.size(), kAPMPMaxStringLength)) {
      APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
      return APMPUndefined();
    }
    joined += text;
  }
  // The whole result is charged once, at the end, after every piece has fit.
  if (!mayMakeString(joined.size(), error)) return APMPUndefined();
  return APMPString(std::move(joined));
}

APMPValue hasOwnProperty(const std::u16string& receiver, const APMPValues& arguments,
                         const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 1, error)) return APMPUndefined();
  const std::u16string key = arguments[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  // "length" always counts as own. Any other key counts only when its number reading is an integer
  // index inside the text: on "ab", the keys "1" and 1 give true, while 2, −1 and 1.5 give false.
  if (key == u"length") return APMPBoolean(true);
  const double index = arguments[0]->doubleValueOrError(error);
  if (*error) return APMPUndefined();
  return APMPBoolean(index >= 0 && std::trunc(index) == index &&
                     index < static_cast<double>(receiver.size()));
}

APMPValue indexOf(const std::u16string& receiver, const APMPValues& arguments, const APMPScopePtr&,
                  APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  const std::u16string search = searchStringOf(arguments, error);
  if (*error) return APMPUndefined();
  const double position = arguments.size() < 2 ? 0 : integerOf(arguments[1], error);
  if (*error) return APMPUndefined();
  if (search.empty()) return APMPNumber(-1);
  // The start is clamped to 0 … len, so a negative position searches from the front and one past
  // the end finds nothing.
  const std::size_t found = receiver.find(search, clampedPosition(position, receiver.size()));
  return APMPNumber(found == std::u16string::npos ? -1 : static_cast<double>(found));
}

APMPValue lastIndexOf(const std::u16string& receiver, const APMPValues& arguments,
                      const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  const std::u16string search = searchStringOf(arguments, error);
  if (*error) return APMPUndefined();
  // With no position, or a NaN one, a match may start anywhere up to the end.
  double position = std::numeric_limits<double>::infinity();
  if (arguments.size() >= 2) {
    const double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    if (!std::isnan(number)) position = APMPToInteger(number);
  }
  if (search.empty()) return APMPNumber(-1);
  // The occurrence may start at the position and run past it.
  const std::size_t end =
      std::min(clampedPosition(position, receiver.size()) + search.size(), receiver.size());
  // A search longer than the reachable text cannot occur; returning here also keeps end −
  // search.size() from wrapping.
  if (search.size() > end) return APMPNumber(-1);
  // rfind returns the last start not beyond end − search.size(). For "abcab" searching "ab" from
  // position 1: end = min(1 + 2, 5) = 3, so the last allowed start is 1 and the match at 0 is
  // found. From +∞, end is 5 and the match at 3 is found.
  const std::size_t found = receiver.rfind(search, end - search.size());
  return APMPNumber(found == std::u16string::npos ? -1 : static_cast<double>(found));
}

APMPValue match(const std::u16string& receiver, const APMPValues& arguments,
                const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 1, error)) return APMPUndefined();
  std::u16string pattern;
  if (!arguments.empty()) {
    pattern = arguments[0]->stringValueOrError(error);
    if (*error) return APMPUndefined();
  }
  // An empty pattern gives [""] without compiling anything.
  if (pattern.empty()) return newArrayOfStrings({u""}, 0, scope, error);
  const auto found = firstMatch(pattern, receiver, error);
  // A failed search (with its error set) and a miss both give null here; the caller still sees the
  // error when one was set.
  if (!found || !found->found) return APMPNull();
  // The result array holds only the whole match, charged by its length.
  return newArrayOfStrings({std::u16string_view(receiver).substr(found->location, found->length)},
                           found->length, scope, error);
}

APMPValue search(const std::u16string& receiver, const APMPValues& arguments, const APMPScopePtr&,
                 APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 1, error)) return APMPUndefined();
  const std::u16string pattern = searchStringOf(arguments, error);
  if (*error) return APMPUndefined();
  // An empty pattern gives 0 without compiling anything.
  if (pattern.empty()) return APMPNumber(0);
  const auto found = firstMatch(pattern, receiver, error);
  // A failed search gives undefined with the regular expression error; a miss gives −1 instead.
  if (!found) return APMPUndefined();
  return APMPNumber(found->found ? static_cast<double>(found->location) : -1);
}

APMPValue replace(const std::u16string& receiver, const APMPValues& arguments,
                  const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  const std::u16string search = searchStringOf(arguments, error);
  if (*error) return APMPUndefined();
  // A function as the second argument computes the replacement. Any other second argument is
  // converted to text, and a missing one leaves the text "undefined".
  const bool replacedByFunction =
      arguments.size() == 2 && arguments[1]->kind() == APMPValueKind::Function;
  std::u16string replacement = u"undefined";
  if (arguments.size() == 2 && !replacedByFunction) {
    replacement = arguments[1]->stringValueOrError(error);
    if (*error) return APMPUndefined();
  }
  // The empty search string occurs at the front.
  const std::size_t position = receiver.find(search);
  // The search is plain text, not a pattern, and only its first occurrence is replaced; when there
  // is none, a charged copy of the receiver is returned.
  if (position == std::u16string::npos) return newString(receiver, error);
  if (replacedByFunction) {
    // The function is called with the matched text, its position and the whole receiver, each
    // string charged like any other made string; its result is then converted to text.
    APMPValues callArguments{newString(search, error)};
    if (*error) return APMPUndefined();
    callArguments.push_back(APMPNumber(static_cast<double>(position)));
    callArguments.push_back(newString(receiver, error));
    if (*error) return APMPUndefined();
    auto& function = static_cast<APMPFunctionValue&>(*arguments[1]);
    const APMPValue result = function.invokeWithArguments(callArguments, scope, error);
    if (*error) return APMPUndefined();
    replacement = result->stringValueOrError(error);
    if (*error) return APMPUndefined();
  }
  // The units kept around the match. For example, replacing "b" in "abc" by "XY" keeps 2 units and
  // builds 2 + 2 = 4.
  const std::size_t kept = receiver.size() - search.size();
  if (replacement.size() > kAPMPMaxStringLength ||
      !mayMakeString(kept + replacement.size(), error)) {
    // When mayMakeString refused, it has already set its error; only the separate
    // replacement-length test still needs one.
    if (!*error) APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
    return APMPUndefined();
  }
  std::u16string replaced;
  replaced.reserve(kept + replacement.size());
  replaced.append(receiver, 0, position);
  replaced += replacement;
  replaced.append(receiver, position + search.size());
  return APMPString(std::move(replaced));
}

APMPValue slice(const std::u16string& receiver, const APMPValues& arguments, const APMPScopePtr&,
                APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  const double startNumber = arguments.empty() ? 0 : integerOf(arguments[0], error);
  if (*error) return APMPUndefined();
  // For "hello", slice(−3, −1) gives start 2 and end 4, which is "ll"; an end before the start
  // gives the empty string.
  const std::size_t start = relativePosition(startNumber, receiver.size());
  std::size_t end = receiver.size();
  if (arguments.size() >= 2) {
    const double endNumber = integerOf(arguments[1], error);
    if (*error) return APMPUndefined();
    end = relativePosition(endNumber, receiver.size());
  }
  return newString(std::u16string_view(receiver).substr(start, end > start ? end - start : 0),
                   error);
}

// Both positions are clamped to 0 … len as doubles, as "slice" does, so an infinite or huge
// end position reaches the end of the text instead of wrapping to a negative 32-bit value.
APMPValue substring(const std::u16string& receiver, const APMPValues& arguments,
                    const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  const double startNumber = arguments.empty() ? 0 : integerOf(arguments[0], error);
  if (*error) return APMPUndefined();
  double endNumber = static_cast<double>(receiver.size());
  if (arguments.size() >= 2) {
    endNumber = integerOf(arguments[1], error);
    if (*error) return APMPUndefined();
  }
  const std::size_t start = clampedPosition(startNumber, receiver.size());
  const std::size_t end = clampedPosition(endNumber, receiver.size());
  // The two positions are swapped when needed: substring(4, 1) on "hello" takes 1 … 4, which is
  // "ell".
  const auto [from, to] = std::minmax(start, end);
  return newString(std::u16string_view(receiver).substr(from, to - from), error);
}

APMPValue split(const std::u16string& receiver, const APMPValues& arguments,
                const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  // An empty receiver, or a call without a separator, gives a one-element array holding the whole
  // receiver, so splitting "" on "," gives [""].
  if (receiver.empty() || arguments.empty())
    return newArrayOfStrings({receiver}, receiver.size(), scope, error);
  const std::u16string separator = arguments[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (arguments.size() >= 2) {
    const double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    // The limit is the unsigned 32-bit reading of the number: 2 keeps two pieces, 0 gives [], and
    // −1 becomes 4294967295.
    limit = APMPToUint32(number);
  }
  // The pieces point into the receiver until the array is made, so a refused split has built
  // nothing.
  std::vector<std::u16string_view> pieces;
  std::size_t units = 0;
  const std::u16string_view text(receiver);
  if (separator.empty()) {
    // An empty separator splits into single code units, up to the limit; each piece is one unit,
    // so the unit total equals the piece count.
    for (std::size_t i = 0; i < text.size() && pieces.size() < limit; ++i)
      pieces.push_back(text.substr(i, 1));
    units = pieces.size();
  } else {
    std::size_t start = 0;
    // Past the array bound the array is refused anyway; stop collecting there.
    while (pieces.size() < limit && pieces.size() <= kAPMPMaxArrayLength) {
      // For example, "a,b,,c" split on "," gives "a", "b", "" and "c", with units 3; when no
      // separator is left, the last piece runs to the end of the text.
      const std::size_t found = text.find(separator, start);
      const std::u16string_view piece = text.substr(
          start, found == std::u16string_view::npos ? std::u16string_view::npos : found - start);
      pieces.push_back(piece);
      units += piece.size();
      if (found == std::u16string_view::npos) break;
      start = found + separator.size();
    }
  }
  // The pieces are copied into strings only inside newArrayOfStrings, after its length check and
  // charge.
  return newArrayOfStrings(std::move(pieces), units, scope, error);
}

// The methods without arguments.
template <APMPValue (*Method)(const std::u16string&, APMPError*)>
APMPValue withoutArguments(const std::u16string& receiver, const APMPValues& arguments,
                           const APMPScopePtr&, APMPError* error) {
  // Fits a receiver-only method to the handler signature, refusing any argument with the count
  // error.
  if (!APMPCheckMaximumArgumentCount(arguments, 0, error)) return APMPUndefined();
  return Method(receiver, error);
}

APMPValue toLowerCase(const std::u16string& receiver, APMPError* error) {
  // Uses the root locale, so the result does not depend on the current locale.
  return caseMapped(receiver, u_strToLower, "", error);
}
APMPValue toUpperCase(const std::u16string& receiver, APMPError* error) {
  return caseMapped(receiver, u_strToUpper, "", error);
}
APMPValue toLocaleLowerCase(const std::u16string& receiver, APMPError* error) {
  // Uses the platform's current locale identifier; the temporary string returned for it lives
  // until the end of the full expression, which covers the whole call.
  return caseMapped(receiver, u_strToLower, platform::Locale::currentIdentifier().c_str(), error);
}
APMPValue toLocaleUpperCase(const std::u16string& receiver, APMPError* error) {
  return caseMapped(receiver, u_strToUpper, platform::Locale::currentIdentifier().c_str(), error);
}
APMPValue toString(const std::u16string& receiver, APMPError* error) {
  // Returns a fresh, charged copy of the receiver.
  return newString(receiver, error);
}

APMPValue trim(const std::u16string& receiver, APMPError* error) {
  const std::u16string_view text(receiver);
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && APMPIsBlank(text[from])) ++from;
  while (to > from && APMPIsBlank(text[to - 1])) --to;
  // Blank units are dropped from both ends; an all-blank text gives "".
  return newString(text.substr(from, to - from), error);
}

}  // namespace

// Maps each method name to its handler; evaluateMethod looks names up in this table.
APMPStringCommandEvaluator::APMPStringCommandEvaluator()
    : handlers_{
          {u"charAt", charAt},
          {u"concat", concat},
          {u"hasOwnProperty", hasOwnProperty},
          {u"indexOf", indexOf},
          {u"lastIndexOf", lastIndexOf},
          {u"match", match},
          {u"replace", replace},
          {u"search", search},
          {u"slice", slice},
          {u"split", split},
          {u"substring", substring},
          {u"toLowerCase", withoutArguments<toLowerCase>},
          {u"toLocaleLowerCase", withoutArguments<toLocaleLowerCase>},
          {u"toUpperCase", withoutArguments<toUpperCase>},
          {u"toLocaleUpperCase", withoutArguments<toLocaleUpperCase>},
          {u"toString", withoutArguments<toString>},
          {u"trim", withoutArguments<trim>},
      } {}

const APMPStringCommandEvaluator& APMPStringCommandEvaluator::sharedInstance() {
  // Built once on first use and never destroyed, so it stays usable during static destruction; the
  // table is only read after construction.
  static const APMPStringCommandEvaluator* const instance = new APMPStringCommandEvaluator;
  return *instance;
}

APMPValue APMPStringCommandEvaluator::evaluateMethod(const std::u16string& name,
                                                     const std::u16string& receiver,
                                                     const APMPValues& arguments,
                                                     const APMPScopePtr& scope,
                                                     APMPError* error) const {
  // The name is looked up before the arguments are evaluated, so an unknown method runs none of
  // its argument statements.
  const auto handler = handlers_.find(name);
  if (handler == handlers_.end()) {
    APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
    return APMPUndefined();
  }
  // Arguments arrive as statements and are evaluated here, in order, in the caller's scope; the
  // handlers see only the resulting values.
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  // A method may walk the whole text; what it walks is paid for, like what it makes.
  if (!APMPBudget::chargeCurrent(receiver.size(), error)) return APMPUndefined();
  // The scope is passed on because split and match make arrays in it, and replace calls functions
  // with it.
  return handler->second(receiver, values, scope, error);
}
