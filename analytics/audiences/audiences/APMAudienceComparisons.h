// The leaf tests of audience filters: a Filter message holds a number filter or a string
// filter and a complement flag, and is applied to one value (an event parameter or a user
// property). Every function is pure apart from its monitor lines. A result of none means the
// filter was not evaluated, which leaves its stored bits unchanged.
//
// The same tests come in two forms: functions over the messages, and decoded tests
// (APMNumberFilterTest, APMStringFilterTest, APMFilterTest) that read a message once and can
// then be applied any number of times. The functions decode a test and apply it, so both give
// the same results and log the same lines; the evaluator keeps the decoded form of the stored
// definitions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/messages/APMPBMessages.h"

class APMAudienceEvaluationWork;

namespace platform {
class RegularExpression;
}

// A message or filter the caller keeps alive, in the shared form the decoded tests and the
// stored filters hold: the pointer owns nothing.
template <typename Held> std::shared_ptr<const Held> APMUnownedPointer(const Held* held) {
  return std::shared_ptr<const Held>(std::shared_ptr<const Held>(), held);
}

// Comparison types of a number filter and match types of a string filter, as the service
// sends them.
namespace APMNumberFilterComparisonTypes {
enum : std::int32_t { kUnknown = 0, kLess = 1, kGreater = 2, kEqual = 3, kBetween = 4 };
}  // namespace APMNumberFilterComparisonTypes
namespace APMStringFilterMatchTypes {
enum : std::int32_t {
  kUnknown = 0,
  kRegex = 1,
  kBeginsWith = 2,
  kEndsWith = 3,
  kContains = 4,
  kExact = 5,
  kInList = 6
};
}  // namespace APMStringFilterMatchTypes

// The parsed values of one number filter for the decimal path.
struct APMAudienceComparisonValues {
  std::optional<APMDecimalNumber> comparisonValue;
  std::optional<APMDecimalNumber> minComparisonValue;
  std::optional<APMDecimalNumber> maxComparisonValue;
  bool valid = true;
  bool isValid() const { return valid; }
};

// A number filter read once. Its validity is found when it is made; the values of the double
// path are parsed then too, those of the decimal path at their first use (their parse logs
// its failures, which belong to a comparison). A comparison of a filter that cannot be
// compared logs the same lines every time, as the message functions do.
class APMNumberFilterTest {
 public:
  // A null filter is a test that is never valid.
  explicit APMNumberFilterTest(std::shared_ptr<const APMPBNumberFilter> filter);

  const APMPBNumberFilter* message() const { return filter_.get(); }
  std::optional<bool> compareDouble(double value) const;
  std::optional<bool> compareInt64(std::int64_t value) const;
  std::optional<bool> compareDecimal(const APMDecimalNumber& value) const;

 private:
  struct Doubles {
    double value = 0;
    double below = 0;
    double above = 0;
    double minimum = 0;
    double maximum = 0;
  };
  // The decimal values as integers, each when it is one that fits: an integer compares with
  // them without a decimal.
  struct WholeNumbers {
    std::optional<std::int64_t> value;
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;
  };

  // What the validity check logs, one bit per line in the order they are logged.
  std::uint32_t faults_ = 0;
  std::int32_t type_ = 0;
  std::shared_ptr<const APMPBNumberFilter> filter_;
  // None when the filter is invalid or a value does not parse as a double.
  std::optional<Doubles> doubles_;
  // Both filled by the first decimal comparison whose values parse; the whole numbers are
  // kept beside the rest, which a comparison of integers does not need.
  mutable std::shared_ptr<const APMAudienceComparisonValues> decimals_;
  mutable WholeNumbers wholeNumbers_;

  void logFaults() const;
  const APMAudienceComparisonValues* decimals() const;
};

// A string filter read once; regular expressions are compiled (or found in the
// configuration's cache) when they are used, as the message functions do.
class APMStringFilterTest {
 public:
  explicit APMStringFilterTest(std::shared_ptr<const APMPBStringFilter> filter);

  const APMPBStringFilter* message() const { return filter_.get(); }
  // APMStringFilterIsValid's check.
  bool isValid(std::shared_ptr<const platform::RegularExpression>* expression,
               APMAudienceEvaluationWork* work) const;
  // APMEvaluateStringFilter's result; a null string is a missing one.
  std::optional<bool> evaluate(const std::string* string, APMAudienceEvaluationWork* work) const;

 private:
  // What the validity check logs before any compilation; 0 for none.
  std::int64_t fault_ = 0;
  std::shared_ptr<const APMPBStringFilter> filter_;
  std::int32_t matchType_ = 0;
  bool caseSensitive_ = false;
  std::string expression_;
  // The entries of an in-list filter; none for an entry that is not a string.
  std::vector<std::optional<std::string>> list_;
};

// A Filter message read once: its number or string filter, complement flag and, for the
// parameter filters of an event filter, the parameter's name.
class APMFilterTest {
 public:
  explicit APMFilterTest(std::shared_ptr<const APMPBFilter> filter);

  const APMPBFilter* message() const { return filter_.get(); }
  const std::optional<std::string>& parameterName() const { return parameterName_; }
  // Whether the message has the string filter field.
  bool hasStringFilter() const { return hasStringFilter_; }
  // APMEvaluateFilter's result.
  std::optional<bool> evaluate(const APMValue* value, APMAudienceEvaluationWork* work) const;

 private:
  std::shared_ptr<const APMPBFilter> filter_;
  std::optional<APMNumberFilterTest> number_;
  std::optional<APMStringFilterTest> string_;
  bool hasStringFilter_ = false;
  bool complement_ = false;
  std::optional<std::string> parameterName_;
};

// The filter applied to the value; the number filter wins when both are present. With `work`,
// each comparison is charged to it (none once it is spent) and regular expressions are taken
// from its configuration's cache and searched within what it has left.
std::optional<bool> APMEvaluateFilter(const APMPBFilter* filter, const APMValue* value,
                                      APMAudienceEvaluationWork* work = nullptr);

// Whether the filter can be compared at all; each refusal logs its reason.
bool APMNumberFilterIsValid(const APMPBNumberFilter* filter);
bool APMStringFilterIsValid(const APMPBStringFilter* filter);
// The same check; a valid regular-expression filter also hands back its compiled expression,
// compiled through `work`'s cache when given.
bool APMStringFilterIsValid(const APMPBStringFilter* filter,
                            std::shared_ptr<const platform::RegularExpression>* expression,
                            APMAudienceEvaluationWork* work = nullptr);

std::optional<bool> APMCompareDouble(const APMPBNumberFilter* filter, double value);
std::optional<bool> APMCompareInt64(const APMPBNumberFilter* filter, std::int64_t value);
std::optional<bool> APMCompareDecimal(const APMPBNumberFilter* filter,
                                      const APMDecimalNumber& value);

std::optional<bool> APMEvaluateStringFilter(const APMPBStringFilter* filter,
                                            const std::optional<std::string>& string,
                                            APMAudienceEvaluationWork* work = nullptr);
