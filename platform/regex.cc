/*
 * Compiles a pattern once with ICU and runs each search on a fresh matcher held to a time and
 * stack limit, so one immutable RegularExpression can serve many callers. UTF-8 patterns and texts
 * become ICU's UTF-16 text, while firstMatch reads UTF-16 in place. Every search goes through
 * firstMatchIn, which keeps the time units spent and the last ICU status in a SearchRecord and
 * gives none on any ICU failure.
 */
#include "platform/regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>

namespace platform {
namespace {

// The one error make gives for every refusal, too long or not compiling, with the refused pattern
// under NSInvalidValue.
ErrorPtr invalidPatternError(std::string_view pattern) {
  Dictionary userInfo;
  userInfo.set("NSInvalidValue", Value(std::string(pattern)));
  return makeError(kCocoaErrorDomain, RegularExpression::kInvalidPatternErrorCode,
                   std::move(userInfo));
}

}  // namespace

// The pattern object is immutable once compiled and ICU allows matchers to be made from it on
// any thread; matchers themselves are not shared.
struct RegularExpression::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

RegularExpression::RegularExpression(std::string pattern, bool caseInsensitive,
                                     std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), caseInsensitive_(caseInsensitive),
      compiled_(std::move(compiled)) {}

RegularExpression::~RegularExpression() = default;

std::shared_ptr<const RegularExpression>
RegularExpression::make(std::string_view pattern, bool caseInsensitive, ErrorPtr* error) {
  auto refuse = [&]() -> std::shared_ptr<const RegularExpression> {
    if (error != nullptr) *error = invalidPatternError(pattern);
    return nullptr;
  };
  // Checked before conversion, which also keeps the length within the int32 that the cast below
  // hands ICU.
  if (pattern.size() > kMaxPatternLength) return refuse();
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size())));
  UParseError parseError{};
  UErrorCode status = U_ZERO_ERROR;
  auto compiled = std::make_unique<Compiled>();
  compiled->pattern.reset(icu::RegexPattern::compile(
      source, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  if (U_FAILURE(status) || !compiled->pattern) return refuse();
  return std::shared_ptr<const RegularExpression>(
      new RegularExpression(std::string(pattern), caseInsensitive, std::move(compiled)));
}

namespace {

// What one search spent and why it ended.
struct SearchRecord {
  std::int32_t timeUnits = 0;
  UErrorCode status = U_ZERO_ERROR;
};

// The matcher calls this once per time unit it spends; the search goes on.
UBool U_CALLCONV countTimeUnit(const void* context, int32_t timeUnits) {
  // ICU passes the running total so far, so the record holds the latest total rather than summing;
  // returning true lets only the limit stop the search.
  static_cast<SearchRecord*>(const_cast<void*>(context))->timeUnits = timeUnits;
  return true;
}

std::optional<RegularExpression::Match> firstMatchIn(const icu::RegexPattern& pattern,
                                                     const icu::UnicodeString& text,
                                                     std::int32_t timeLimit, SearchRecord& record) {
  // One status runs through every ICU call below and ends in the record, so a time-out reported by
  // find stays visible to hasMatchWithin.
  UErrorCode& status = record.status;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  // ICU calls do nothing once the status holds a failure, so one check after these three settings
  // covers all of them.
  matcher->setTimeLimit(timeLimit, status);
  matcher->setStackLimit(RegularExpression::kStackLimit, status);
  matcher->setMatchCallback(countTimeUnit, &record, status);
  if (U_FAILURE(status)) return std::nullopt;
  RegularExpression::Match match;
  // Unanchored from index 0; hitting the time or stack limit sets a failure status, so the answer
  // is none rather than a false no.
  match.found = matcher->find(0, status);
  if (U_FAILURE(status)) return std::nullopt;
  if (match.found) {
    const std::int32_t start = matcher->start(status);
    const std::int32_t end = matcher->end(status);
    if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
    match.location = static_cast<std::size_t>(start);
    match.length = static_cast<std::size_t>(end - start);
  }
  return match;
}

icu::UnicodeString textOf(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

}  // namespace

std::optional<bool> RegularExpression::hasMatch(std::string_view utf8) const {
  // ICU takes lengths as int32, so longer text gives none, the same answer as a search that gave
  // up.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  SearchRecord record;
  const auto match = firstMatchIn(*compiled_->pattern, textOf(utf8), kTimeLimit, record);
  if (!match) return std::nullopt;
  return match->found;
}

RegularExpression::BoundedSearch RegularExpression::hasMatchWithin(std::string_view utf8,
                                                                   std::int32_t timeLimit) const {
  BoundedSearch search;
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return search;
  SearchRecord record;
  // A limit of 0 would mean none at all to the matcher.
  const auto match = firstMatchIn(*compiled_->pattern, textOf(utf8),
                                  std::clamp(timeLimit, std::int32_t{1}, kTimeLimit), record);
  search.timeUnitsUsed = record.timeUnits;
  // A stack give-up leaves found empty with ranOutOfTime false, which is how a caller tells the
  // two apart.
  search.ranOutOfTime = record.status == U_REGEX_TIME_OUT;
  if (match) search.found = match->found;
  return search;
}

std::optional<RegularExpression::Match>
RegularExpression::firstMatch(std::u16string_view utf16) const {
  if (utf16.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // A read-only alias: the text is not copied, and ICU neither writes to nor keeps it beyond
  // the matcher, which ends within this call.
  const icu::UnicodeString text(false, utf16.data(), static_cast<std::int32_t>(utf16.size()));
  SearchRecord record;
  return firstMatchIn(*compiled_->pattern, text, kTimeLimit, record);
}

}  // namespace platform
